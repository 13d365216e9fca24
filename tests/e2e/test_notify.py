"""systemd's notification protocol, for real: a datagram socket of the test's as NOTIFY_SOCKET gets
READY=1 once the line is served, every status line as STATUS=, and STOPPING=1 at the stop."""
import os
import re
import signal
import socket
import subprocess
import time

import pytest

import wire


def built_with_libsystemd(binary):
    needed = subprocess.run(["readelf", "-d", binary], stdout=subprocess.PIPE, text=True).stdout
    return "[libsystemd.so.0]" in needed


@pytest.fixture
def notify_socket(monkeypatch):
    """An abstract datagram socket, as systemd makes one, named in NOTIFY_SOCKET."""
    name = "vestran-notify-test-%d-%d" % (os.getpid(), time.monotonic_ns())
    receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    receiver.bind("\0" + name)
    receiver.settimeout(0.2)
    monkeypatch.setenv("NOTIFY_SOCKET", "@" + name)
    yield receiver
    receiver.close()


def receive_until(receiver, messages, wanted, timeout=10.0):
    """Collects datagrams (one assignment each from this service) until wanted is among them."""
    deadline = time.monotonic() + timeout
    while wanted not in messages:
        assert time.monotonic() < deadline, "no %s within %.0f s; got %r" % (wanted, timeout, messages)
        try:
            messages.append(receiver.recv(4096).decode("utf-8"))
        except socket.timeout:
            pass


def test_ready_status_and_stopping(service_binary, notify_socket, start_service, workdir):
    if not built_with_libsystemd(service_binary):
        pytest.skip("vestran-emu was built without libsystemd: it notifies nobody")
    service = start_service("--pty", "--create", "--no-autosave", os.path.join(workdir, "disk.img"))
    messages = []
    receive_until(notify_socket, messages, "READY=1")
    served = [m for m in messages if re.fullmatch(r"STATUS=Serial interface set to /dev/pts/\d+ ", m)]
    assert served and messages.index(served[0]) < messages.index("READY=1"), \
        "ready before the line was served: %r" % messages
    pty = served[0][len("STATUS=Serial interface set to "):-1]

    controller = wire.Controller(pty)
    try:
        assert controller.answer(ord("d"))[0] == 0x64
        name = b"NOTIFY_ME".ljust(15, b"\0")
        code, _, _ = controller.answer(ord("w"), name + b"\0" * 15 + b"program text")
        assert code == 0x77
    finally:
        controller.close()
    service.wait_line(r"Write Program <NOTIFY_ME>")
    service.send_signal(signal.SIGTERM)
    receive_until(notify_socket, messages, "STOPPING=1")
    assert service.finish() == 0
    # Nothing else is sent after the stop begins but what the final save shows.
    try:
        while True:
            messages.append(notify_socket.recv(4096).decode("utf-8"))
    except socket.timeout:
        pass

    # Every status line went out as STATUS=, in the order shown, so the last one stays in
    # "systemctl status".
    statuses = [m[len("STATUS="):] for m in messages if m.startswith("STATUS=")]
    assert statuses == service.texts(), (statuses, service.texts())
    assert "Write Program <NOTIFY_ME>" in statuses and statuses[-1] == "Disk changes saved..."
    assert messages.count("READY=1") == 1
    assert set(messages) <= {"READY=1", "STOPPING=1"} | {"STATUS=" + s for s in statuses}


def test_ready_while_waiting_for_the_device(service_binary, notify_socket, start_service, workdir,
                                            blank_image):
    """At boot an adapter may come late: waiting for it is the started state, not a start that hangs."""
    if not built_with_libsystemd(service_binary):
        pytest.skip("vestran-emu was built without libsystemd: it notifies nobody")
    device = os.path.join(workdir, "ttyLater")
    service = start_service("--device", device, "--wait-for-device", "--no-autosave", blank_image)
    messages = []
    receive_until(notify_socket, messages, "READY=1")
    assert messages[messages.index("READY=1") - 1] == "STATUS=waiting for %s" % device, messages
    service.send_signal(signal.SIGTERM)
    receive_until(notify_socket, messages, "STOPPING=1")
    assert service.finish() == 0


def test_a_notify_socket_that_is_not_read_stalls_nothing(service_binary, notify_socket, start_service,
                                                         workdir):
    """A busy systemd reads its socket late; the socket holds ten datagrams. Requests go on being
    answered and their status lines shown, and the stop still ends the process."""
    if not built_with_libsystemd(service_binary):
        pytest.skip("vestran-emu was built without libsystemd: it notifies nobody")
    service = start_service("--pty", "--create", "--no-autosave", os.path.join(workdir, "disk.img"))
    match, _ = service.wait_line(r"Serial interface set to (/dev/pts/\d+) ")
    controller = wire.Controller(match.group(1))
    try:
        for _ in range(20):  # a status line each
            assert controller.answer(ord("k"), timeout=2.0)[0] == 0x6B
    finally:
        controller.close()
    assert service.texts().count("Repair") == 20, service.texts()
    started = time.monotonic()
    assert service.stop() == 0
    assert time.monotonic() - started < 10
