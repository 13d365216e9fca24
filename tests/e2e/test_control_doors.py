"""The control socket's doors against a hostile local user: backups reached by link, output that
is never read, slots held and connection floods, and the group rule judged on the right process."""
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

import pytest

import wire
from test_control import Client, program

AS_ROOT = pytest.mark.skipif(os.geteuid() != 0, reason="clients as other users need root")

# A client run as another user (through setpriv): connects COUNT times, says HELLO on each,
# prints each first answer line, holds the connections until its standard input closes.
HOLDER = r"""
import socket, sys
path, count = sys.argv[1], int(sys.argv[2])
held = []
for _ in range(count):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    try:
        s.sendall(b"HELLO 1\n")
    except OSError:
        pass  # refused and closed already: the refusal waits to be read
    answer = b""
    while not answer.endswith(b"\n"):
        try:
            got = s.recv(200)
        except OSError:
            break
        if not got:
            break
        answer += got
    print(answer.decode().strip() or "(closed)", flush=True)
    held.append(s)
sys.stdin.read()
"""

# Connects COUNT times as fast as it is answered, and prints how many were refused busy.
FLOOD = r"""
import socket, sys
path, count = sys.argv[1], int(sys.argv[2])
busy = 0
for _ in range(count):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.settimeout(10)
    busy += s.recv(200).startswith(b"ERR busy ")
    s.close()
print(busy, flush=True)
"""


def as_user(user, group, groups, script, *args, stdin=None):
    """A Python script run as user with primary group and supplementary groups (None: none)."""
    command = ["setpriv", "--reuid=" + user, "--regid=" + group]
    command += ["--groups=" + groups] if groups else ["--clear-groups"]
    return subprocess.Popen(command + [sys.executable, "-c", script] + [str(a) for a in args],
                            stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


class Holder:
    """count connections held by another user; answers: each one's first line."""

    def __init__(self, path, user, group, groups, count):
        self.process = as_user(user, group, groups, HOLDER, path, count, stdin=subprocess.PIPE)
        self.answers = [self.process.stdout.readline().strip() for _ in range(count)]

    def close(self):
        self.process.stdin.close()
        self.process.wait(20)


@pytest.fixture
def control(start_service, socat_pair, blank_image):
    """A service on a socat pair with its control socket; yields (service, socket path)."""
    def start(*extra, image=blank_image):
        service = start_service("--device", socat_pair.a, "--no-autosave", "--name", "press-1",
                                *extra, image)
        service.wait_line(re.escape("Serial interface set to %s " % socat_pair.a))
        return service, os.path.join(service.runtime, "press-1.sock")
    return start


def open_to_others(path):
    """The socket's folder and the socket reachable for any user: the service's own check is
    then the only door."""
    os.chmod(os.path.dirname(path), 0o711)
    os.chmod(path, 0o666)


def peak_rss_mb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    raise AssertionError("no VmHWM for %d" % pid)


def test_backups_are_only_regular_files_of_a_folder_of_the_service(control, socat_pair,
                                                                     blank_image, workdir):
    service, path = control()
    controller = wire.Controller(socat_pair.b)
    client = Client(path)
    controller.answer(ord("w"), program(b"BACKED-UP"))
    assert client.ask("SAVE") == "OK saved"
    [real] = json.loads(client.payload("BACKUPS"))
    folder = blank_image + ".backups"
    secret = os.path.join(workdir, "secret")
    with open(secret, "wb") as file:
        file.write(b"not for the control socket")
    os.mkdir(os.path.join(workdir, "elsewhere"))
    # Names a backup could have, planted as links: to a file, to a folder, dangling, and a FIFO.
    planted = {"disk-000099-20270101-000000.img": secret,
               "disk-000098-20270101-000000.img": os.path.join(workdir, "elsewhere"),
               "disk-000097-20270101-000000.img": os.path.join(workdir, "nothing")}
    for name, target in planted.items():
        os.symlink(target, os.path.join(folder, name))
    os.mkfifo(os.path.join(folder, "disk-000096-20270101-000000.img"))
    listed = json.loads(client.payload("BACKUPS"))
    assert listed == [real], listed
    for name in list(planted) + ["disk-000096-20270101-000000.img"]:
        assert client.ask("FETCH " + name).startswith("ERR not-found"), name
    assert client.payload("FETCH " + real["name"]) == wire.formatted_image()
    assert json.loads(client.payload("STATUS"))["backups_kept"] == 1

    # The folder itself writable by others than the service: nothing in it is trusted.
    for mode in (0o770, 0o757):
        os.chmod(folder, mode)
        for request in ("BACKUPS", "FETCH " + real["name"]):
            answer = client.ask(request)
            assert re.fullmatch(r"ERR failed the backups folder .* is writable by others than "
                                r"the service \(mode 0%o\)" % mode, answer), answer
    os.chmod(folder, 0o750)
    assert json.loads(client.payload("BACKUPS")) == [real]

    # The folder a link to another: refused, and said at the next start.
    client.close()
    controller.close()
    assert service.stop() == 0
    moved = os.path.join(workdir, "moved.backups")
    os.rename(folder, moved)
    os.symlink(moved, folder)
    service, path = control()
    wire.wait_until(lambda: any(re.search(r"the backups folder .*disk\.img\.backups is a "
                                          r"symbolic link", t) for t in service.error_texts()),
                    5, "the start's word on the linked folder")
    client = Client(path)
    answer = client.ask("BACKUPS")
    assert re.fullmatch(r"ERR failed the backups folder .* is a symbolic link", answer), answer
    assert client.ask("FETCH " + real["name"]).startswith("ERR failed ")
    client.close()
    assert service.stop() == 0


def test_pipelined_snapshots_never_read_stay_within_the_output_bound(start_service, socat_pair,
                                                                      blank_image):
    # Under AddressSanitizer freed memory waits in a quarantine of 256 MB: kept small here, so
    # that the figure is the service's own. The bound is on the growth, which the sanitizers'
    # own memory leaves out.
    asan = [o for o in os.environ.get("ASAN_OPTIONS", "").split(":") if o]
    service = start_service("--device", socat_pair.a, "--no-autosave", "--name", "press-1",
                            blank_image,
                            env={"ASAN_OPTIONS": ":".join(asan + ["quarantine_size_mb=4"])})
    service.wait_line(re.escape("Serial interface set to %s " % socat_pair.a))
    path = os.path.join(service.runtime, "press-1.sock")
    pid = service.process.pid
    before = peak_rss_mb(pid)
    requests = 150  # 60 MB of answers each, were they all made
    clients = [Client(path) for _ in range(4)]
    for client in clients:
        client.sock.sendall(b"SNAPSHOT\n" * requests)
    # Two seconds of a client that does not read: the service makes no more answers than its
    # bound holds, whatever is asked.
    time.sleep(2)
    held = peak_rss_mb(pid)
    assert held - before < 64, (before, held)
    # Read, every answer comes, whole, and the bound still holds.
    for client in clients:
        for _ in range(requests):
            answer = client.line()
            assert answer == "OK %d" % (652 + 160 * 2560), answer
            assert client.exact(652 + 160 * 2560)[:8] == b"ZVBLOCKS"
        client.sock.settimeout(0.2)
        assert not client.closed() and client.buffer == b""
    after = peak_rss_mb(pid)
    assert after - before < 64, (before, held, after)
    for client in clients:
        client.close()
    assert service.stop() == 0


def test_followers_that_do_not_read_are_dropped_and_readers_stay(control, socat_pair):
    # Two quiet half-minutes: the follower's keep-alive line, then its stall.
    service, path = control()
    reader = Client(path)
    assert reader.ask("TRACE") == "OK following"
    deaf = Client(path)
    assert deaf.ask("TRACE") == "OK following"
    started = time.monotonic()
    reader.sock.settimeout(45)
    assert reader.line() == "# still following"
    assert 29 <= time.monotonic() - started <= 35
    wire.wait_until(lambda: any(re.search(r"closed .*\(uid \d+\): what was sent was not read "
                                          r"for 10 s", t) for t in service.error_texts()),
                    20, "the deaf follower dropped")
    assert 39 <= time.monotonic() - started <= 50
    deaf.sock.settimeout(5)
    assert deaf.closed()
    # The reader is still followed: the line's requests come to it.
    controller = wire.Controller(socat_pair.b)
    controller.answer(ord("d"))
    reader.sock.settimeout(10)
    assert re.fullmatch(r"\s*\d+ > request ReadEntries .*", reader.line())
    assert sum("was not read for 10 s" in t for t in service.error_texts()) == 1
    controller.close()
    reader.close()
    assert service.stop() == 0


@AS_ROOT
def test_slots_per_user_and_the_one_kept_for_root(control):
    service, path = control("--control-group", "daemon")
    open_to_others(path)
    # Members by their primary group (the group rule is tested on its own below).
    member = Holder(path, "nobody", "daemon", None, 3)
    other = Holder(path, "daemon", "daemon", None, 3)
    try:
        for held in (member, other):
            assert [a[:6] for a in held.answers] == ["OK 1 v", "OK 1 v", "ERR bu"], held.answers
            assert "2 connections of this user are served already" in held.answers[2]
        # The four slots for all are taken; the fifth is root's and the service's user's.
        third = Holder(path, "bin", "daemon", None, 1)
        assert third.answers[0].startswith("ERR busy "), third.answers
        third.close()
        root = Client(path)
        assert root.ask("STATUS").startswith("OK ")
        extra = Client(path, hello=False)
        assert extra.line().startswith("ERR busy ")
        root.close()
    finally:
        member.close()
        other.close()
    assert service.stop() == 0


@AS_ROOT
def test_a_flood_of_connections_neither_starves_others_nor_floods_the_log(control):
    service, path = control("--control-group", "daemon")
    open_to_others(path)
    holder = Holder(path, "nobody", "daemon", None, 2)
    flood = as_user("nobody", "daemon", None, FLOOD, path, 3000)
    started = time.monotonic()
    served = 0
    try:
        # Others are served all the while.
        while flood.poll() is None and served < 200:
            client = socket.socket(socket.AF_UNIX)
            client.connect(path)
            client.settimeout(5)
            client.sendall(b"HELLO 1\nQUIT\n")
            answer = b""
            while answer.count(b"\n") < 2:
                got = client.recv(200)
                assert got, answer
                answer += got
            assert answer.startswith(b"OK 1 vestran-emu ") and answer.endswith(b"OK bye\n")
            client.close()
            served += 1
        out, err = flood.communicate(timeout=120)
        windows = 1 + int((time.monotonic() - started) // 10)
        assert int(out) == 3000, (out, err)
        assert served > 0
        # Each refusal logged or counted (the holder's two connections logged first), the log
        # bounded.
        pattern = re.compile(r"control socket: (\d+) more lines about connections of nobody "
                             r"\(uid 65534\) left out of the log")

        def accounted():
            texts = service.error_texts()
            logged = sum("control socket: refused nobody" in t for t in texts)
            counted = sum(int(m.group(1)) for m in map(pattern.search, texts) if m)
            return logged, counted
        wire.wait_until(lambda: sum(accounted()) >= 3000, 25, "every refusal logged or counted")
        logged, counted = accounted()
        assert logged + counted == 3000, (logged, counted)
    finally:
        holder.close()
    # Ten lines a user in each window of 10 s.
    assert logged + 2 <= 10 * windows, (logged, windows)
    assert service.stop() == 0


@AS_ROOT
@pytest.mark.parametrize("user, group, groups, admitted", [
    # daemon's own group in /etc/passwd, but the connecting process dropped it.
    ("daemon", "nogroup", None, False),
    # Not a member in /etc/group, but the process was given the group.
    ("nobody", "nogroup", "daemon", True),
    ("nobody", "daemon", None, True),
    ("nobody", "nogroup", None, False),
])
def test_the_group_rule_is_read_from_the_connecting_process(control, user, group, groups,
                                                            admitted):
    service, path = control("--control-group", "daemon")
    open_to_others(path)
    held = Holder(path, user, group, groups, 1)
    held.close()
    answer = held.answers[0]
    if admitted:
        assert answer.startswith("OK 1 vestran-emu "), answer
    else:
        assert answer.startswith("ERR denied ") and "group daemon" in answer, answer
    assert service.stop() == 0
