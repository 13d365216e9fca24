"""Standard output that nobody reads (a stalled log reader): every request is still answered on
time, and once the output is read again each stream says how many of its lines could not be
written, in their place."""
import fcntl
import os
import re
import signal
import socket
import subprocess
import threading
import time

import wire
from conftest import runtime_folder

F_SETPIPE_SZ = 1031  # fcntl's command, from <fcntl.h>
PIPE_BYTES = 4096
REQUESTS = 600
# The controller's patience: the acknowledge within 1 s of the request, the reply's head within
# 1 s of the acknowledge.
ON_TIME = 1.0
DROPPED = re.compile(r"\((\d+) lines? not shown: the output was not read\)")
# Well after the queue is full: the request at which a control socket client comes and goes.
VISIT_AT = 500


def content(n):
    return wire.sealed_block(b"block %d" % n)


def written(block):
    return "Write Block %d (2560 bytes)..." % block


class PipeReader:
    """Reads the service's standard output once started; lines as they come."""

    def __init__(self, fd):
        self.fd = fd
        self.lines = []
        self.changed = threading.Condition()
        self.thread = None

    def first_line(self, pattern, timeout=10.0):
        """Reads just up to the first line matching pattern, leaving the pipe unread after it."""
        deadline = time.monotonic() + timeout
        got = b""
        while not re.search(pattern.encode(), got):
            assert time.monotonic() < deadline, "no line %r; output %r" % (pattern, got)
            chunk = os.read(self.fd, 1)
            assert chunk, "the service closed its output: %r" % got
            got += chunk
        os.read(self.fd, 1)  # the line's newline

    def start(self):
        self.thread = threading.Thread(target=self._collect)
        self.thread.start()

    def _collect(self):
        pending = b""
        while True:
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return
            pending += chunk
            *whole, pending = pending.split(b"\n")
            with self.changed:
                self.lines.extend(line.decode("utf-8", "replace") for line in whole)
                self.changed.notify_all()

    def wait_for(self, what, done, timeout=10.0):
        """The lines read once done(lines) holds."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while not done(self.lines):
                left = deadline - time.monotonic()
                assert left > 0, "no %s; last lines %r" % (what, self.lines[-5:])
                self.changed.wait(left)
            return list(self.lines)


def visit(path):
    """A control socket client that greets and leaves; returns once the service closed its end,
    by then the service has queued both its lines on standard error (the connection, the leave)."""
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.settimeout(10.0)
    try:
        client.connect(path)
        client.sendall(b"HELLO 1\nQUIT\n")
        got = b""
        while True:
            chunk = client.recv(4096)
            if not chunk:
                break
            got += chunk
        assert got.startswith(b"OK 1 ") and got.endswith(b"OK bye\n"), got
    finally:
        client.close()


def test_requests_are_answered_while_nobody_reads_the_output(service_binary, socat_pair,
                                                            blank_image, workdir):
    runtime = runtime_folder()
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, F_SETPIPE_SZ, PIPE_BYTES)
    assert fcntl.fcntl(write_end, F_SETPIPE_SZ, PIPE_BYTES) == PIPE_BYTES
    # A control socket folder of its own: another service or tool looking in the shared one
    # would add its connection's lines to the queue this test counts.
    with open(os.path.join(workdir, "stderr.txt"), "wb") as errors:
        service = subprocess.Popen([service_binary, "--device", socat_pair.a, "--no-autosave",
                                    blank_image], stdout=write_end, stderr=errors, cwd=workdir,
                                   env=dict(os.environ, TMPDIR=workdir,
                                            VESTRAN_RUNTIME_DIR=runtime))
    os.close(write_end)
    reader = PipeReader(read_end)
    controller = None
    try:
        reader.first_line(re.escape("Serial interface set to %s " % socat_pair.a))
        controller = wire.Controller(socat_pair.b)
        # One status line of 32 bytes each: the pipe is full after some 130 of them, the
        # service's own queue some 250 later.
        late = []
        for n in range(REQUESTS):
            if n == VISIT_AT:
                # Lines on standard error while the queue is full are dropped too, and counted
                # on their own stream, not in the standard output's count.
                visit(os.path.join(runtime, os.path.basename(socat_pair.a) + ".sock"))
            designation = wire.block_designation(n % 160)
            sent = controller.request(ord("s"), designation + content(n))
            try:
                acked = controller.read_ack(timeout=5.0)
                code, data, _, done = controller.read_frame(timeout=5.0)
            except AssertionError as error:
                raise AssertionError("request %d of %d: %s" % (n + 1, REQUESTS, error))
            assert code == 0x73 and data == designation, "request %d: reply %02X" % (n, code)
            if acked - sent > ON_TIME or done - acked > ON_TIME:
                late.append((n, round(acked - sent, 3), round(done - acked, 3)))
        assert not late, "answered late (request, to ack s, ack to reply s): %r" % late[:10]
        assert service.poll() is None

        # Read again: what was kept comes first, then the count of what was not, then the line of
        # the next request in its place.
        reader.start()
        controller.answer(ord("s"), wire.block_designation(7) + content(7))
        # Block 7's line stands among the kept ones too: the one that counts comes after the notice.
        def request_shown(lines):
            at = [i for i, line in enumerate(lines) if DROPPED.fullmatch(line)]
            return at and written(7) in lines[at[0] + 1:]

        lines = reader.wait_for("line of the last request after the notice", request_shown)
        notices = [i for i, line in enumerate(lines) if DROPPED.fullmatch(line)]
        assert len(notices) == 1, "expected one notice of dropped lines: %r" % lines[-5:]
        at = notices[0]
        dropped = int(DROPPED.fullmatch(lines[at]).group(1))
        kept, after = lines[:at], lines[at + 1:]
        assert kept == [written(n % 160) for n in range(len(kept))], \
            "the lines before the notice are not the first ones in order: %r" % kept[-3:]
        # The newest line waiting stands for the ones dropped before it; the next request's
        # line may have taken its place already.
        last = written((REQUESTS - 1) % 160)
        assert after in ([written(7)], [last, written(7)]), after
        assert len(kept) + dropped + len(after) == REQUESTS + 1, (len(kept), dropped, after)
        service.send_signal(signal.SIGTERM)
        assert service.wait(20) == 0
        with open(os.path.join(workdir, "stderr.txt"), encoding="utf-8", errors="replace") as f:
            errors = f.read().splitlines()
        # The visitor's two lines came while the queue was full, each replaced in its turn.
        assert errors == ["(2 lines not shown: the output was not read)"], errors
    finally:
        if controller is not None:
            controller.close()
        if service.poll() is None:
            service.kill()
            service.wait(10)
        if reader.thread is None:
            reader.start()  # takes what is left, so the service is not held at its exit
        reader.thread.join(10)
        os.close(read_end)


def test_failures_reach_the_journal_as_errors(service_binary, workdir):
    """Under systemd standard error is the journal's stream (JOURNAL_STREAM names it), which
    takes a line at priority info unless it opens with its own: the reason of a failure carries
    <3>, so "journalctl -p err" shows it. A stream that is not the one named gets plain lines."""
    missing = os.path.join(workdir, "missing.img")
    for named in (True, False):
        read_end, write_end = os.pipe()
        other_read, other_write = os.pipe()
        stream = os.fstat(write_end if named else other_write)
        try:
            result = subprocess.run(
                [service_binary, "--pty", missing], stdout=subprocess.DEVNULL, stderr=write_end,
                env=dict(os.environ, TMPDIR=workdir, JOURNAL_STREAM="%d:%d" % (stream.st_dev,
                                                                              stream.st_ino)),
                cwd=workdir, timeout=20)
            os.close(write_end)
            with os.fdopen(read_end, "rb") as errors:
                lines = errors.read().decode().splitlines()
        finally:
            os.close(other_read)
            os.close(other_write)
        assert result.returncode == 3
        assert lines and all(line.startswith("<3>vestran-emu: " if named else "vestran-emu: ")
                             for line in lines), lines
        assert any(missing in line for line in lines), lines
