"""Fixtures of the end-to-end tests: the built service, socat pseudo-terminal pairs, the service process."""
import atexit
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest

import wire
from wire import SocatPair


def pytest_addoption(parser):
    parser.addoption("--service", required=True, help="path of the built vestran-emu")
    parser.addoption("--project-version", required=True, help="the version the build gives")


@pytest.fixture(scope="session")
def project_version(request):
    return request.config.getoption("--project-version")


@pytest.fixture(scope="session")
def service_binary(request):
    path = os.path.abspath(request.config.getoption("--service"))
    assert os.access(path, os.X_OK), "no service binary at %s" % path
    return path


_runtime_folders = []


@atexit.register
def _remove_runtime_folders():
    for folder in _runtime_folders:
        shutil.rmtree(folder, ignore_errors=True)


def runtime_folder():
    """A short folder of this run's own for control sockets (a socket path holds 107 bytes at
    most, and services started side by side on same-named devices must not meet)."""
    folder = tempfile.mkdtemp(prefix="vrt-")
    _runtime_folders.append(folder)
    return folder


class ServiceProcess:
    """vestran-emu running in the background, its output collected line by line."""

    def __init__(self, binary, args, cwd, env=None):
        self.lines = []
        self.changed = threading.Condition()
        # Its private working directory goes under the test's, where leftovers show; its control
        # socket in a runtime folder of its own unless the test names one.
        env = dict(dict(os.environ, TMPDIR=cwd, VESTRAN_RUNTIME_DIR=runtime_folder()), **(env or {}))
        self.runtime = env["VESTRAN_RUNTIME_DIR"]
        self.process = subprocess.Popen([binary] + args, cwd=cwd, env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.errors = []
        self.readers = [threading.Thread(target=self._collect, args=(self.process.stdout, self.lines)),
                        threading.Thread(target=self._collect, args=(self.process.stderr, self.errors))]
        for reader in self.readers:
            reader.start()

    def _collect(self, stream, into):
        for raw in stream:
            with self.changed:
                into.append((raw.decode("latin-1").rstrip("\n"), time.monotonic()))
                self.changed.notify_all()

    def texts(self):
        with self.changed:
            return [text for text, _ in self.lines]

    def error_texts(self):
        with self.changed:
            return [text for text, _ in self.errors]

    def wait_line(self, pattern, timeout=10.0, count=1):
        """The count-th stdout line matching pattern (a regular expression): (match, time shown)."""
        expression = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                found = [(expression.fullmatch(t), at) for t, at in self.lines if expression.fullmatch(t)]
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None and not self._readers_alive():
                    raise AssertionError("no line %r (x%d) within %.1f s; output: %r; errors: %r"
                                         % (pattern, count, timeout, [t for t, _ in self.lines],
                                            [t for t, _ in self.errors]))
                self.changed.wait(min(left, 0.1))

    def _readers_alive(self):
        return any(reader.is_alive() for reader in self.readers)

    def send_signal(self, number):
        self.process.send_signal(number)

    def stop(self, number=signal.SIGTERM, timeout=20):
        """Signals the service and returns its exit code."""
        if self.process.poll() is None:
            self.process.send_signal(number)
        code = self.process.wait(timeout)
        for reader in self.readers:
            reader.join(5)
        return code

    def finish(self, timeout=20):
        """Waits for a service that ends by itself; returns its exit code."""
        code = self.process.wait(timeout)
        for reader in self.readers:
            reader.join(5)
        return code


@pytest.fixture
def workdir(tmp_path):
    return str(tmp_path)


@pytest.fixture
def socat_pair(workdir):
    pair = SocatPair(workdir)
    pair.start()
    yield pair
    pair.stop()


@pytest.fixture
def start_service(service_binary, workdir):
    """Starts services in the test's directory; kills whatever is still running at the end."""
    started = []

    def start(*args, env=None):
        service = ServiceProcess(service_binary, list(args), workdir, env)
        started.append(service)
        return service

    yield start
    for service in started:
        if service.process.poll() is None:
            service.process.terminate()
            try:
                service.process.wait(20)
            except subprocess.TimeoutExpired:
                service.process.kill()
                service.process.wait(10)
        for reader in service.readers:
            reader.join(5)


@pytest.fixture
def blank_image(workdir):
    path = os.path.join(workdir, "disk.img")
    with open(path, "wb") as file:
        file.write(wire.formatted_image())
    return path


@pytest.fixture
def served(socat_pair, start_service, blank_image):
    """A service on end A of a socat pair serving a formatted image, and a controller on end B."""
    service = start_service("--device", socat_pair.a, "--no-autosave", blank_image)
    service.wait_line(re.escape("Serial interface set to %s " % socat_pair.a))
    controller = wire.Controller(socat_pair.b)
    yield service, controller
    controller.close()
