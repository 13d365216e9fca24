"""The control socket of vestran-emu: the requests, frames beside the controller's, who is let in,
and that no client holds up the controller's line."""
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import threading
import time

import pytest

import command_table as commands
import wire
from unit_model import UnitModel

ME = "root (uid 0)" if os.geteuid() == 0 else None


class Client:
    """A client of the control socket, as vestran-disk would be one."""

    def __init__(self, path, hello=True, timeout=10.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buffer = b""
        if hello:
            assert self.ask("HELLO 1").startswith("OK 1 vestran-emu ")

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        got = self.sock.recv(65536)
        if not got:
            raise EOFError("the service closed the connection")
        self.buffer += got

    def line(self):
        while b"\n" not in self.buffer:
            self._fill()
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.decode()

    def exact(self, count):
        while len(self.buffer) < count:
            self._fill()
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def ask(self, request):
        self.send(request.encode() + b"\n")
        return self.line()

    def payload(self, request):
        answer = self.ask(request)
        assert re.fullmatch(r"OK \d+", answer), "%s: %s" % (request, answer)
        return self.exact(int(answer[3:]))

    def closed(self):
        """True when the service has closed the connection (after what it sent)."""
        try:
            while True:
                self._fill()
        except EOFError:
            return True
        except socket.timeout:
            return False

    # FRAMES mode: the unit's protocol, without the pauses.
    def frames(self):
        assert self.ask("FRAMES") == "OK frames"

    def reply(self):
        """One acknowledge and reply frame: (code, payload)."""
        assert self.exact(1) == bytes([wire.ACK])
        head = self.exact(10)
        assert head[:5] == wire.SYNC + bytes([wire.REPLY]), head.hex(" ")
        rest = self.exact(int(head[6:10]) - 8 + 2)
        raw = head + rest
        crc = wire.crc16_arc(raw[5:-2])
        assert raw[-2:] == bytes([crc & 0xFF, crc >> 8])
        return raw[5], raw[10:-2]


def program(name, info=b"INFO", content=b""):
    """A Write Program request: name, info, one short block of data."""
    name = name.ljust(15, b"\0")
    data = (content or name * 170)[:wire_short()]
    return name + info.ljust(15, b"\0") + data.ljust(wire_short(), b"\0")


def wire_short():
    return 2560


@pytest.fixture
def control(start_service, socat_pair, blank_image, workdir):
    """A service with its control socket in the test's own runtime folder; yields (service,
    controller, socket path)."""
    def start(*extra):
        service = start_service("--device", socat_pair.a, "--no-autosave", "--name", "press-1",
                                *extra, blank_image)
        service.wait_line(re.escape("Serial interface set to %s " % socat_pair.a))
        return service, os.path.join(service.runtime, "press-1.sock")
    return start


def select_readable(sock):
    import select
    return bool(select.select([sock], [], [], 0)[0])


def answered_beside_a_command(path):
    """A new client's STATUS and BACKUPS, each with the seconds it took to be answered."""
    timed = []
    started = time.monotonic()
    other = Client(path)
    timed.append(("HELLO", time.monotonic() - started))
    for request in ("STATUS", "BACKUPS"):
        started = time.monotonic()
        answer = other.payload(request)
        timed.append((request, time.monotonic() - started))
        assert answer.startswith(b"{" if request == "STATUS" else b"[")
    other.close()
    return timed


def test_frames_beside_the_controller(control, socat_pair, blank_image):
    service, path = control()
    controller = wire.Controller(socat_pair.b)
    client = Client(path)
    client.frames()
    line_model = UnitModel(wire.formatted_image())
    # The socket client has a request store of its own over the same disk.
    socket_model = UnitModel(wire.formatted_image())
    socket_model.disk = line_model.disk
    socket_model.blocks = line_model.blocks
    socket_model.long = line_model.long

    def on_line(command, data=b""):
        expected, _ = line_model.request(command, data)
        controller.request(command, data)
        for code, payload in expected:
            controller.read_ack()
            got_code, got, _, _ = controller.read_frame()
            assert (got_code, got) == (code, payload), "line %c" % command

    def on_socket(command, data=b""):
        expected, _ = socket_model.request(command, data)
        client.send(wire.frame(command, data))
        for code, payload in expected:
            assert client.reply() == (code, payload), "socket %c" % command

    block = wire.block_designation(7)
    steps = [
        ("line", ord("w"), program(b"MOULD-1")),
        ("socket", ord("w"), program(b"MOULD-2")),
        ("socket", ord("d"), b""),
        ("line", ord("d"), b""),
        ("line", ord("r"), program(b"MOULD-2")[:15]),
        ("socket", ord("r"), program(b"MOULD-1")[:15]),
        ("socket", ord("e"), program(b"MOULD-1")[:15]),
        ("line", ord("e"), program(b"MOULD-1")[:15]),  # gone already: not found
        ("socket", ord("s"), block + wire.sealed_block(b"SOCKET BLOCK")),
        ("line", ord("l"), block),
        ("line", ord("s"), wire.block_designation(8) + wire.sealed_block(b"LINE BLOCK")),
        ("socket", ord("l"), wire.block_designation(8)),
        ("socket", ord("d"), b""),
    ]
    for side, command, data in steps:
        (on_line if side == "line" else on_socket)(command, data)

    # A Format from the controller; socket requests sent meanwhile wait for its end, and the
    # other requests of the socket are answered all the while.
    expected_format, _ = line_model.request(ord("f"), b"")
    controller.request(ord("f"))
    controller.read_ack()
    client.send(wire.frame(ord("w"), program(b"AFTER-FORMAT")))
    answered_during = []
    beside = threading.Thread(target=lambda: answered_during.extend(
        answered_beside_a_command(path)))
    for i, (code, payload) in enumerate(expected_format):
        if i > 0:
            controller.read_ack()
        if i == 20:
            beside.start()
        if i == len(expected_format) - 1:
            # The Format's last acknowledge is out and its reply not yet: the socket's request
            # still waits. (Once that reply is out, it may be answered at any moment.)
            assert client.buffer == b"" and not select_readable(client.sock)
        got_code, got, _, _ = controller.read_frame()
        assert (got_code, got) == (code, payload)
    expected, _ = socket_model.request(ord("w"), program(b"AFTER-FORMAT"))
    assert [client.reply()] == expected
    beside.join(20)
    # Seconds of the Format against a generous half second for each answer.
    assert answered_during and all(seconds < 0.5 for _, seconds in answered_during), \
        answered_during
    on_line(ord("d"), b"")
    on_socket(ord("r"), program(b"AFTER-FORMAT")[:15])

    # The change made through the socket is shown with who made it.
    service.wait_line(re.escape("Write Program <AFTER-FORMAT> by %s" % ME) if ME
                      else r"Write Program <AFTER-FORMAT> by .*\(uid \d+\)")
    client.close()
    controller.close()
    assert service.stop() == 0
    with open(blank_image, "rb") as saved:
        assert saved.read() == line_model.image()


def test_requests_round_trip(control, socat_pair, blank_image):
    service, path = control()
    client = Client(path)
    status = json.loads(client.payload("STATUS"))
    assert status["name"] == "press-1" and status["device"] == socat_pair.a
    assert status["image"] == blank_image and status["line"] == "up"
    assert (status["read_only"], status["journal"], status["unsaved_changes"]) == (False, True, 0)
    assert status["last_request"] is None and status["last_save"] is None
    assert status["protocol"] == 1 and status["alerts"] == []

    assert client.ask("SAVE") == "OK unchanged"
    assert json.loads(client.payload("BACKUPS")) == []

    controller = wire.Controller(socat_pair.b)
    follower = Client(path)
    assert follower.ask("TRACE") == "OK following"
    controller.answer(ord("w"), program(b"TRACED"))
    for pattern in (r"\s*\d+ > request WriteProgram 0x77 len 2598 crc good data\(2590\).*",
                    r"\s*\d+ < ack 0x2B", r"\s*\d+ < reply WriteProgram 0x77 len 0023 .*"):
        assert re.fullmatch(pattern, follower.line())

    status = json.loads(client.payload("STATUS"))
    assert status["last_request"] == "WriteProgram" and status["unsaved_changes"] == 1
    assert 0 <= status["last_request_age_s"] <= 5 and status["requests"] == 1

    snapshot = client.payload("SNAPSHOT")
    assert snapshot[:8] == b"ZVBLOCKS" and len(snapshot) == 652 + 160 * 2560
    model = UnitModel(wire.formatted_image())
    model.request(ord("w"), program(b"TRACED"))
    assert snapshot[652:] == model.image()

    assert client.ask("SAVE") == "OK saved"
    assert client.ask("SAVE") == "OK unchanged"
    status = json.loads(client.payload("STATUS"))
    assert status["unsaved_changes"] == 0 and status["last_save_ok"] is True
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", status["last_save"])
    backups = json.loads(client.payload("BACKUPS"))
    assert len(backups) == 1 and backups[0]["size"] == 409600
    assert client.payload("FETCH " + backups[0]["name"]) == wire.formatted_image()

    # Only a listed name: never a path, nor a file of the folder that is no backup.
    with open(os.path.join(os.path.dirname(blank_image), "x"), "wb") as other:
        other.write(b"secret")
    folder = blank_image + ".backups"
    with open(os.path.join(folder, "notes.txt"), "wb") as other:
        other.write(b"secret")
    for name in ("../x", "notes.txt", "../disk.img", backups[0]["name"] + "x", "/etc/passwd"):
        assert client.ask("FETCH " + name).startswith("ERR not-found"), name

    for request, word in (("STATUS now", "bad-request"), ("FETCH", "bad-request"),
                          ("HELLO 1", "bad-request"), ("LIST", "unknown"), ("status", "unknown"),
                          ("x" * 1100, "bad-request")):
        assert client.ask(request).startswith("ERR %s " % word), request
    assert json.loads(client.payload("STATUS\r"))["name"] == "press-1"  # CR before LF passed over
    client.close()
    follower.close()
    controller.close()
    assert service.stop() == 0
    errors = "\n".join(service.error_texts())
    assert "bad request from" in errors and "connection from" in errors


def test_read_only_save(control):
    service, path = control("--read-only")
    client = Client(path)
    assert client.ask("SAVE").startswith("ERR read-only ")
    assert json.loads(client.payload("STATUS"))["read_only"] is True


@pytest.mark.parametrize("first, answer", [
    ("HELLO 2", "ERR version "),
    ("HELLO", "ERR bad-request "),
    ("STATUS", "ERR bad-request "),
    ("HELLO one", "ERR version "),
])
def test_hello_first(control, first, answer):
    service, path = control()
    client = Client(path, hello=False)
    assert client.ask(first).startswith(answer)
    assert client.closed()
    # The service still serves the next one.
    assert json.loads(Client(path).payload("STATUS"))["name"] == "press-1"


@pytest.mark.skipif(os.geteuid() != 0, reason="running a client as another user needs root")
def test_outsider_refused(control):
    service, path = control()
    # The folder and the socket made reachable for nobody: the service's own check must refuse.
    os.chmod(os.path.dirname(path), 0o711)
    os.chmod(path, 0o666)
    script = ("import socket; s = socket.socket(socket.AF_UNIX); s.connect(%r); "
              "print(s.recv(200).decode().strip())" % path)
    result = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                             "/usr/bin/python3", "-c", script], capture_output=True, timeout=20)
    assert result.stdout.decode().startswith("ERR denied "), result
    # The refusal is logged with the peer.
    deadline = time.monotonic() + 5
    while not any("refused nobody (uid" in t for t in service.error_texts()):
        assert time.monotonic() < deadline, service.error_texts()
        time.sleep(0.05)


def test_second_service_on_the_socket(control, start_service, workdir, service_binary):
    service, path = control()
    other_image = os.path.join(workdir, "other.img")
    with open(other_image, "wb") as file:
        file.write(wire.formatted_image())
    second = start_service("--pty", "--control", path, other_image)
    assert second.finish() == 10
    assert any("another service answers on the control socket" in t for t in second.error_texts())
    assert Client(path).ask("QUIT") == "OK bye"
    # A socket file left by a service that was killed is replaced.
    service.process.kill()
    service.process.wait(10)
    assert os.path.exists(path)
    third = start_service("--pty", "--control", path, other_image)
    third.wait_line(r"Serial interface set to .*")
    assert Client(path).ask("QUIT") == "OK bye"
    assert third.stop() == 0
    assert not os.path.exists(path)


def ack_delays(controller, count):
    """Seconds from each ReadEntries request's last byte to its acknowledge."""
    delays = []
    for _ in range(count):
        sent = controller.request(ord("d"))
        delays.append(controller.read_ack() - sent)
        controller.read_frame()
    return delays


def test_clients_never_hold_up_the_line(control, socat_pair):
    service, path = control()
    controller = wire.Controller(socat_pair.b)
    alone = statistics.median(ack_delays(controller, 5))

    half = Client(path)
    half.send(b"STAT")  # half a line, and never more
    stalled = Client(path)
    stalled.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.send(b"SNAPSHOT\nSNAPSHOT\nSNAPSHOT\n")  # never read
    flood = Client(path)
    stop = threading.Event()
    answered = []

    def flooding():
        while not stop.is_set():
            flood.send(b"NONSENSE\n" * 50)
            for _ in range(50):
                answered.append(flood.line())

    thread = threading.Thread(target=flooding)
    thread.start()
    try:
        fourth = Client(path)
        # The fifth slot is kept for root and the service's own user, which this test is.
        fifth = Client(path)
        sixth = Client(path, hello=False)
        assert sixth.line().startswith("ERR busy ")
        assert sixth.closed()
        crowded = statistics.median(ack_delays(controller, 5))
    finally:
        stop.set()
        thread.join(20)
    assert answered and all(a.startswith("ERR unknown ") for a in answered)
    # Generous: the line's pause is 100 ms, a client must not add a noticeable part of it.
    assert crowded < alone + 0.05, (alone, crowded)
    assert 0.09 < crowded < 0.3
    # The flood is logged in part, then counted.
    flood.ask("QUIT")
    deadline = time.monotonic() + 5
    while not any(re.search(r"\d+ more bad requests from", t) for t in service.error_texts()):
        assert time.monotonic() < deadline, service.error_texts()[-10:]
        time.sleep(0.05)
    assert sum("bad request from" in t for t in service.error_texts()) == 5
    assert fourth.ask("QUIT") == "OK bye"
    controller.close()
    assert service.stop() == 0


def wait_logged(service, pattern, timeout):
    """Seconds until a message matching pattern is logged; AssertionError after timeout."""
    start = time.monotonic()
    while not any(re.search(pattern, t) for t in service.error_texts()):
        assert time.monotonic() - start < timeout, service.error_texts()[-10:]
        time.sleep(0.05)
    return time.monotonic() - start


def test_stalled_reader_is_dropped(control, socat_pair):
    service, path = control()
    controller = wire.Controller(socat_pair.b)
    stalled = Client(path)
    stalled.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.send(b"SNAPSHOT\n")  # 400 KB, never read
    asked = time.monotonic()
    # The line is served all the while.
    while not any("could not be written" in t for t in service.error_texts()):
        assert time.monotonic() - asked < 20, service.error_texts()[-10:]
        code, _, _ = controller.answer(ord("d"))
        assert code == ord("d")
        time.sleep(0.2)
    waited = time.monotonic() - asked
    assert 9.5 <= waited <= 15, waited
    assert any(re.search(r"closed .*\(uid \d+\): its answer could not be written for 10 s", t)
               for t in service.error_texts())
    # What was in the socket already is readable, then the end: no more of the answer.
    stalled.sock.settimeout(5)
    assert stalled.closed()
    assert len(stalled.buffer) < 652 + 160 * 2560
    assert json.loads(Client(path).payload("STATUS"))["name"] == "press-1"
    controller.close()
    assert service.stop() == 0


def test_slow_follower_is_told_what_it_missed(control, socat_pair, workdir):
    # Whole ReadBlock replies in the trace: about 7.7 KB a line.
    service, path = control("--trace", os.path.join(workdir, "trace.txt"), "--trace-full")
    controller = wire.Controller(socat_pair.b)
    follower = Client(path)
    assert follower.ask("TRACE") == "OK following"
    follower.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    # More than the socket holds and the 64 KiB kept for the follower.
    for _ in range(60):
        code, data, _ = controller.answer(ord("l"), wire.block_designation(3))
        assert code == ord("l") and len(data) == 2560 + 15
    # Reading again: what waited comes, and where lines did not fit, a count of them before the
    # next line that did. A ReadEntries after it all gives the last count its line.
    follower.sock.settimeout(0.5)
    lines = []
    try:
        while True:
            lines.append(follower.line())
    except socket.timeout:
        pass
    controller.answer(ord("d"))
    follower.sock.settimeout(5)
    while not re.fullmatch(r"\s*\d+ < reply ReadEntries .*", lines[-1]):
        lines.append(follower.line())
    notes = [int(m.group(1)) for m in
             (re.fullmatch(r"# (\d+) trace lines dropped", line) for line in lines) if m]
    shown = [line for line in lines if not line.startswith("#")]
    assert notes and all(n > 0 for n in notes)
    # Three lines a ReadBlock (request, acknowledge, reply), three for the ReadEntries: every one
    # shown or counted, none lost without word.
    assert len(shown) + sum(notes) == 3 * 60 + 3, (len(shown), notes)
    assert all(re.fullmatch(r"\s*\d+ [<>] (request|reply|ack) .*", line) for line in shown)
    controller.close()
    assert service.stop() == 0


@pytest.mark.parametrize("side, crc_errors", [("socket", 0), ("line", 1)])
def test_bad_crc_frame(control, socat_pair, side, crc_errors):
    service, path = control()
    controller = wire.Controller(socat_pair.b)
    client = Client(path)
    sender = Client(path)
    sender.frames()
    bad = bytearray(wire.frame(ord("d")))
    bad[-1] ^= 0x01
    if side == "socket":
        sender.send(bytes(bad))
        sender.sock.settimeout(1.0)
        assert not sender.closed() and sender.buffer == b""  # nothing answered, still connected
        wait_logged(service, r"a frame with a bad CRC from .*\(uid \d+\) \(ReadEntries\), "
                             r"not answered", 5)
        sender.sock.settimeout(10)
        sender.send(wire.frame(ord("d")))
        assert sender.reply()[0] == ord("d")
    else:
        controller.send(bytes(bad))
        time.sleep(0.5)
        controller.port.reset_input_buffer()
        assert controller.answer(ord("d"))[0] == ord("d")
    assert json.loads(client.payload("STATUS"))["crc_errors"] == crc_errors
    controller.close()
    assert service.stop() == 0


def unique_keys(pairs):
    """A JSON object's pairs as a dict; a key given twice fails."""
    keys = [key for key, _ in pairs]
    assert len(keys) == len(set(keys)), "a key twice: %s" % keys
    return dict(pairs)


def test_status_counts_each_command_once(control, socat_pair):
    """requests_by_command has one key per command; every byte that is no command, a failure
    code (E4) among them, counts under "unknown", never as the command it resembles."""
    service, path = control()
    controller = wire.Controller(socat_pair.b)
    client = Client(path)

    def status():
        return json.loads(client.payload("STATUS"), object_pairs_hook=unique_keys)

    assert controller.answer(commands.READ_ENTRIES)[0] == commands.READ_ENTRIES
    # One at a time: the unit takes no request while it is busy with one.
    for count, code in enumerate((commands.failed(commands.READ_ENTRIES), ord("a"), ord("D")), 2):
        controller.request(code)
        wire.wait_until(lambda: status()["requests"] == count, 10, "%d requests counted" % count)
    controller.expect_silence(0.3)
    answer = status()
    assert answer["requests_by_command"] == {"ReadEntries": {"done": 1},
                                             "unknown": {"no_reply": 3}}, answer
    assert answer["last_request"] == "unknown"
    controller.close()
    assert service.stop() == 0


def test_idle_client_is_dropped_and_a_follower_is_not(control):
    # A minute's wait: the whole of the idle rule in one run.
    service, path = control()
    idle = Client(path)
    follower = Client(path)
    assert follower.ask("TRACE") == "OK following"
    started = time.monotonic()
    # A quiet line: the follower is sent a sign of life each half minute, and reads it.
    follower.sock.settimeout(40)
    assert follower.line() == "# still following"
    wire.wait_until(lambda: any("it sent nothing for 60 s" in t for t in service.error_texts()),
                    80, "the idle client dropped")
    assert 59 <= time.monotonic() - started <= 75
    idle.sock.settimeout(5)
    assert idle.closed()
    # The follower sent nothing either, and is still followed.
    assert follower.line() == "# still following"
    assert sum("it sent nothing for 60 s" in t for t in service.error_texts()) == 1
    assert not any("not read" in t for t in service.error_texts())
    follower.sock.setblocking(False)
    try:
        assert follower.sock.recv(1) != b""
    except BlockingIOError:
        pass  # open, and nothing to read: still there
    follower.close()
    assert service.stop() == 0


def test_clients_that_leave_while_their_requests_wait(control, socat_pair):
    service, path = control()
    controller = wire.Controller(socat_pair.b)
    controller.request(ord("f"))
    controller.read_ack()
    # Sent whole while the Format holds the unit, then gone before any answer: the request is
    # carried out, the answers are let go, and the service serves on.
    writer = Client(path)
    writer.frames()
    writer.send(wire.frame(ord("w"), program(b"LEFT-BEHIND")))
    started = time.monotonic()
    copier = Client(path)
    copier.send(b"SNAPSHOT\nSTATUS\n")
    writer.close()
    copier.close()
    stayer = Client(path)
    stayer.frames()
    stayer.send(wire.frame(ord("d")))
    time.sleep(0.2)  # the service takes what they sent
    assert json.loads(Client(path).payload("STATUS"))["name"] == "press-1"
    # New clients served, against the Format's seconds.
    assert time.monotonic() - started < 0.2 + 0.5
    for block in range(160):
        if block > 0:
            controller.read_ack()
        code, data, _, _ = controller.read_frame()
        assert code == ord("f"), block
    assert stayer.reply()[0] == ord("d")
    service.wait_line(r"Write Program <LEFT-BEHIND> by .*\(uid \d+\)")
    stayer.send(wire.frame(ord("r"), program(b"LEFT-BEHIND")[:15]))
    code, data = stayer.reply()
    assert code == ord("r") and data[:11] == b"LEFT-BEHIND"
    stayer.close()
    controller.close()
    assert service.stop() == 0
