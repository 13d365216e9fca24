"""vestran-web under test: real vestran-emu services on pseudo-terminals, each with its control
socket in the test's own runtime folder, and vestran-web over them on 127.0.0.1."""
import os
import socket
import subprocess
import sys
import time

import pytest
import requests
import urllib3

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import wire  # noqa: E402

urllib3.disable_warnings(urllib3.exceptions.InsecureRequestWarning)


def pytest_addoption(parser):
    parser.addoption("--service", required=True, help="the vestran-emu binary")
    parser.addoption("--web", required=True, help="the vestran-web binary")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def program_file(name, info=b"INFO", fill=b"G-CODE"):
    """A program file as WriteProgram takes it: name, info, a sealed 2560-byte data block."""
    return (name.ljust(15, b"\0")[:15] + info.ljust(15, b"\0")[:15]
            + wire.sealed_block(fill * 400))


class Box:
    """Units on pseudo-terminals, their sockets in runtime/, found as the web finds them."""

    def __init__(self, service, folder):
        self.service = service
        self.folder = folder
        self.runtime = os.path.join(folder, "runtime")
        os.makedirs(self.runtime, mode=0o700)
        self.units = {}

    def env(self):
        env = dict(os.environ)
        env["VESTRAN_RUNTIME_DIR"] = self.runtime
        return env

    def add(self, name, save_delay="0.2", image=None):
        image = image or os.path.join(self.folder, name + ".img")
        link = os.path.join(self.folder, name + ".tty")
        log = open(os.path.join(self.folder, name + ".log"), "wb")
        process = subprocess.Popen(
            [self.service, "--pty", "--pty-link", link, "--create", "--name", name,
             "--save-delay", save_delay, image],
            cwd=self.folder, env=self.env(), stdout=log, stderr=subprocess.STDOUT)
        self.units[name] = {"process": process, "tty": link, "image": image, "log": log}
        sock = os.path.join(self.runtime, name + ".sock")
        wire.wait_until(lambda: os.path.exists(sock) and os.path.exists(link), 10,
                        "the socket and pty of " + name)
        return self.units[name]

    def log(self, name):
        with open(os.path.join(self.folder, name + ".log"), "rb") as f:
            return f.read().decode("latin-1")

    def controller(self, name):
        return wire.Controller(self.units[name]["tty"])

    def stop(self):
        for unit in self.units.values():
            if unit["process"].poll() is None:
                unit["process"].terminate()
                try:
                    unit["process"].wait(20)
                except subprocess.TimeoutExpired:
                    unit["process"].kill()
                    unit["process"].wait()
            unit["log"].close()


class Web:
    """One vestran-web process and a requests session on it."""

    def __init__(self, binary, box, args, scheme):
        self.port = free_port()
        self.scheme = scheme
        self.base = "%s://127.0.0.1:%d" % (scheme, self.port)
        self.log_path = os.path.join(box.folder, "web-%d.log" % self.port)
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            [binary, "--listen", "127.0.0.1:%d" % self.port] + args, cwd=box.folder,
            env=box.env(), stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("vestran-web did not start: " + self.text())
                time.sleep(0.05)

    def text(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def client(self):
        s = requests.Session()
        # The test's own certificate; no proxy or CA bundle from the environment.
        s.trust_env = False
        s.verify = False
        return s

    def url(self, path):
        return self.base + path

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


@pytest.fixture
def box(request, tmp_path):
    b = Box(request.config.getoption("--service"), str(tmp_path))
    yield b
    b.stop()


def add_account(binary, users, name, role):
    """An account in the users file, its password the name twice."""
    subprocess.run([binary, "--users", users, "--add-user", name, "--role", role,
                    "--password-stdin"], input=(name * 2 + "\n").encode(), check=True,
                   stdout=subprocess.DEVNULL)


@pytest.fixture
def start_web(request, box, tmp_path):
    """start_web(): on the loopback over plain HTTP; start_web(tls=True): over TLS. Both with a
    users file holding operator alice and viewer victor (password: the name twice)."""
    binary = request.config.getoption("--web")
    users = str(tmp_path / "web-users")
    started = []

    def start(tls=False, args=()):
        if not os.path.exists(users):
            for name, role in (("alice", "operator"), ("victor", "viewer")):
                add_account(binary, users, name, role)
        options = ["--users", users] + list(args)
        scheme = "http"
        if tls:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                            "-keyout", str(tmp_path / "key.pem"), "-out",
                            str(tmp_path / "cert.pem"), "-days", "1", "-subj", "/CN=127.0.0.1"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            options += ["--tls-cert", str(tmp_path / "cert.pem"), "--tls-key",
                        str(tmp_path / "key.pem")]
            scheme = "https"
        web = Web(binary, box, options, scheme)
        started.append(web)
        return web

    yield start
    for web in started:
        web.stop()


def login(web, user):
    s = web.client()
    r = s.post(web.url("/login"), data={"user": user, "password": user * 2},
               headers={"Origin": web.base}, allow_redirects=False)
    assert r.status_code == 303, (r.status_code, r.text[:200])
    s.csrf = s.get(web.url("/api/v1/session")).json()["csrf"]
    return s


def change(s, web, path, **kwargs):
    headers = kwargs.pop("headers", {})
    headers.setdefault("X-CSRF-Token", s.csrf)
    headers.setdefault("Origin", web.base)
    return s.post(web.url(path), headers=headers, **kwargs)
