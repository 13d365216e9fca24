#!/usr/bin/python3
"""Runs the Windows engine test program under Wine with COM3 on a pty pair, and plays the far end.

Usage: run_engine_wine.py ENGINE_TEST_EXE

A fresh Wine prefix and a socat pty pair are made in a temporary directory;
COM3 of the prefix is one end, this script holds the other. The program runs
once per suite group, each run under `timeout`, with its output in a file.
Exit status: 0 passed, 1 failed, 77 skipped (wine or socat missing).
"""

import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import tty

SKIP = 77
PROGRAM_TIMEOUT = 120  # seconds for one run of the program
PEER_TIMEOUT = 60      # seconds the peer waits for any expected bytes


class Failure(Exception):
    pass


def log(text):
    print(text, flush=True)


class Peer:
    """The far end of the line: raw reads with deadlines."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)
        self.pending = b""

    def close(self):
        os.close(self.fd)

    def write(self, data):
        view = memoryview(data)
        while view:
            select.select([], [self.fd], [], 5)
            try:
                n = os.write(self.fd, view)
            except BlockingIOError:
                continue
            view = view[n:]

    def read_exact(self, count, what, timeout=PEER_TIMEOUT):
        deadline = time.monotonic() + timeout
        while len(self.pending) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("peer: %s: got %d of %d bytes, last %r"
                              % (what, len(self.pending), count, self.pending[-32:]))
            ready, _, _ = select.select([self.fd], [], [], min(left, 0.5))
            if ready:
                try:
                    chunk = os.read(self.fd, 65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError as e:
                    raise Failure("peer: %s: %s" % (what, e))
                self.pending += chunk
        data, self.pending = self.pending[:count], self.pending[count:]
        return data

    def expect(self, text, what):
        got = self.read_exact(len(text), what)
        if got != text:
            raise Failure("peer: %s: expected %r, got %r" % (what, text, got))

    def expect_within(self, text, seconds, what):
        got = self.read_exact(len(text), what, timeout=seconds)
        if got != text:
            raise Failure("peer: %s: expected %r, got %r" % (what, text, got))

    def drain(self, quiet_seconds, limit=120):
        """Everything that arrives until the line has been quiet for quiet_seconds."""
        data = self.pending
        self.pending = b""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            ready, _, _ = select.select([self.fd], [], [], quiet_seconds)
            if not ready:
                break
            try:
                data += os.read(self.fd, 65536)
            except (BlockingIOError, InterruptedError):
                continue
        return data

    def quiet(self, seconds):
        """Bytes that arrive within seconds (there should be none)."""
        end = time.monotonic() + seconds
        extra = self.pending
        self.pending = b""
        while time.monotonic() < end:
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if ready:
                try:
                    extra += os.read(self.fd, 65536)
                except (BlockingIOError, OSError):
                    break
        return extra


def pattern(count):
    return bytes((i * 7 + 3) & 0xFF for i in range(count))


def peer_wire(peer):
    """The line's far end for the WirePeer suite, in the program's order."""
    peer.expect(b"HELLO\n", "first bytes after open (a send made before open must be dropped)")
    sent = bytes(range(256))
    peer.write(sent)
    echo = peer.read_exact(256, "echo of 0..255")
    if echo != sent:
        raise Failure("peer: echo differs: %r" % echo)
    big = peer.read_exact(10239, "10239-byte send")
    if big != pattern(10239):
        first = next(i for i in range(10239) if big[i] != pattern(10239)[i])
        raise Failure("peer: 10239-byte send differs from byte %d" % first)
    peer.expect(b"END1\n", "marker after the 10239 bytes (the 10240-byte send must go nowhere)")

    next_seq = {ord("A"): 0, ord("B"): 0}
    for _ in range(80):
        head = peer.read_exact(4, "frame header")
        tag, seq, length = head[0], head[1], head[2] | (head[3] << 8)
        if tag not in next_seq:
            raise Failure("peer: frame with tag %#x: frames were split or mixed" % tag)
        if seq != next_seq[tag]:
            raise Failure("peer: frame %c%d where %c%d was due" % (tag, seq, tag, next_seq[tag]))
        want = 1 + (seq * 797 + tag) % 4000
        if length != want:
            raise Failure("peer: frame %c%d says %d bytes, not %d" % (tag, seq, length, want))
        body = peer.read_exact(length, "frame body")
        if body != bytes([tag ^ seq]) * length:
            raise Failure("peer: frame %c%d body mixed with other bytes" % (tag, seq))
        next_seq[tag] += 1
    peer.expect(b"END2\n", "marker after the two threads' frames")
    log("peer: echo, 10239/10240 and 80 frames from two threads as expected")

    peer.expect(b"FIRST\n", "first open of CloseThenReopen")
    peer.expect(b"AGAIN\n", "second open of CloseThenReopen")
    peer.write(b"Z")
    peer.expect(b"LINK\n", "SerialLink::open(3)")

    peer.expect(b"FILL\n", "StopWhileTheCallbackWaitsForTheLine")
    peer.write(b"F" * 20)
    time.sleep(8)  # not reading: the program's callback waits for the full line
    marker = b"REOPENED\n"
    blocks = bytearray()
    while not blocks.endswith(marker):
        blocks += peer.read_exact(1, "0x5A blocks, then the reopened port's first send")
    blocks = bytes(blocks[:-len(marker)])
    if not blocks or blocks.strip(b"\x5a"):
        raise Failure("peer: expected only 0x5A blocks after FILL, got %d bytes: %r"
                      % (len(blocks), blocks.strip(b"\x5a")[:64]))
    log("peer: %d bytes of answer blocks after FILL, then the reopened port" % len(blocks))
    peer.write(b"Y")

    peer.expect(b"BURST\n", "AReadTakesAllThatHasCome")
    peer.write(b"a")
    peer.expect(b"NEXT\n", "AReadTakesAllThatHasCome, after the first byte")
    peer.write(b"bcd")
    peer.expect(b"DONE\n", "AReadTakesAllThatHasCome, after the burst")

    peer.expect(b"HOLD\n", "ASendLeavesWhileTheIoThreadIsBusy")
    time.sleep(0.5)  # the program has collected its write and set its hold by then
    peer.write(b"h")
    peer.expect_within(b"DIRECT\n", 1.5, "a send while the I/O thread is held in its callback")
    log("peer: a burst as one read; a send while the I/O thread was busy")


class Run:
    def __init__(self, exe):
        self.exe = exe
        self.tmp = tempfile.mkdtemp(prefix="win32engine-")
        self.prefix = os.path.join(self.tmp, "prefix")
        self.tty_a = os.path.join(self.tmp, "ttyA")
        self.tty_b = os.path.join(self.tmp, "ttyB")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEARCH="win64",
                        WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        self.socat = None
        self.app = None
        self.booted = False

    def file(self, name):
        return open(os.path.join(self.tmp, name), "wb")

    def boot(self):
        with self.file("wineboot.log") as out:
            rc = subprocess.call(["timeout", "180", "wine", "wineboot", "--init"],
                                 stdout=out, stderr=out, stdin=subprocess.DEVNULL, env=self.env)
            self.booted = True
            # The registry files are written when the server goes down.
            subprocess.call(["timeout", "60", "wineserver", "-w"], stdout=out, stderr=out,
                            stdin=subprocess.DEVNULL, env=self.env)
        if rc != 0 or not os.path.exists(os.path.join(self.prefix, "system.reg")):
            raise Failure("wineboot failed (%d): %s" % (rc, self.tail("wineboot.log")))
        # Only COM3 may lead anywhere: the tests rely on COM7 and COM98 being absent.
        dosdevices = os.path.join(self.prefix, "dosdevices")
        for name in os.listdir(dosdevices):
            if name.startswith("com"):
                os.remove(os.path.join(dosdevices, name))

    def start_pty_pair(self):
        out = self.file("socat.log")
        self.socat = subprocess.Popen(
            ["socat", "-d", "-d", "pty,raw,echo=0,link=" + self.tty_a,
             "pty,raw,echo=0,link=" + self.tty_b],
            stdout=out, stderr=out, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not (os.path.exists(self.tty_a) and os.path.exists(self.tty_b)):
            if time.monotonic() > deadline or self.socat.poll() is not None:
                raise Failure("socat made no pty pair: " + self.tail("socat.log"))
            time.sleep(0.05)
        os.symlink(self.tty_a, os.path.join(self.prefix, "dosdevices", "com3"))

    def stop_pty_pair(self):
        if self.socat is not None and self.socat.poll() is None:
            self.socat.terminate()  # socat removes its links on SIGTERM
            try:
                self.socat.wait(10)
            except subprocess.TimeoutExpired:
                self.socat.kill()
                self.socat.wait(10)
        # No dangling link: its /dev/pts number may soon belong to someone else.
        for path in (self.tty_a, self.tty_b, os.path.join(self.prefix, "dosdevices", "com3")):
            if os.path.islink(path):
                os.remove(path)

    def tail(self, name, lines=30):
        try:
            with open(os.path.join(self.tmp, name), "rb") as f:
                text = f.read().decode("utf-8", "replace").replace("\r", "")
        except OSError:
            return ""
        return "\n".join(text.splitlines()[-lines:])

    def start_program(self, name, gtest_filter):
        out = self.file(name + ".out")
        self.app = subprocess.Popen(
            ["timeout", "-k", "5", str(PROGRAM_TIMEOUT), "wine", self.exe,
             "--gtest_filter=" + gtest_filter],
            stdout=out, stderr=out, stdin=subprocess.DEVNULL, env=self.env)
        self.app_name = name

    def finish_program(self):
        try:
            rc = self.app.wait(PROGRAM_TIMEOUT + 30)
        except subprocess.TimeoutExpired:
            self.app.kill()
            rc = self.app.wait(10)
        self.app = None
        log("---- %s (exit %d)" % (self.app_name, rc))
        log(self.tail(self.app_name + ".out", 200))
        if rc != 0:
            raise Failure("%s: the Windows program failed (exit %d)" % (self.app_name, rc))

    def cleanup(self):
        if self.app is not None and self.app.poll() is None:
            self.app.kill()
            self.app.wait(10)
        if self.booted:
            subprocess.call(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
            subprocess.call(["timeout", "10", "wineserver", "-w"], env=self.env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.stop_pty_pair()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def main(self):
        self.boot()
        self.start_pty_pair()

        self.start_program("alone", "LineSettings.*:LinkOpen.*:EngineOpen.*")
        self.finish_program()

        peer = Peer(self.tty_b)
        # Only EngineOpen.StopReleasesASenderWaitingForTheLine sends, and only 0x5A.
        extra = peer.drain(1.0)
        if extra.strip(b"\x5a"):
            raise Failure("peer: stray bytes from the tests without a peer: %r"
                          % extra.strip(b"\x5a")[:64])
        log("peer: drained %d bytes left by the filled line" % len(extra))
        self.start_program("wire", "WirePeer.*")
        self.play(peer_wire, peer)
        extra = peer.quiet(0.5)
        if extra:
            raise Failure("peer: unexpected bytes after the wire tests: %r" % extra[:64])

        self.start_program("gone", "PeerGone.*")

        def peer_gone(peer):
            try:
                peer.expect(b"READY\n", "PeerGone start")
            finally:
                peer.close()
                self.stop_pty_pair()  # the far end goes away under the open port
            log("peer: pty pair stopped after READY")

        self.play(peer_gone, peer)

    def play(self, script, peer):
        """Plays script against the running program; reports the first fault of either."""
        peer_fault = None
        try:
            script(peer)
        except Failure as e:
            peer_fault = e
        try:
            self.finish_program()
        except Failure as e:
            if peer_fault is not None:
                log("FAIL: %s" % peer_fault)
            raise
        if peer_fault is not None:
            raise peer_fault


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    for tool in ("wine", "wineserver", "socat"):
        if shutil.which(tool) is None:
            print("SKIP: %s is not installed" % tool)
            return SKIP
    run = Run(os.path.abspath(sys.argv[1]))
    # ctest stops a test with SIGTERM on its time-out; clean up on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        run.main()
        log("PASS")
        return 0
    except Failure as e:
        log("FAIL: %s" % e)
        return 1
    finally:
        run.cleanup()


if __name__ == "__main__":
    sys.exit(main())
