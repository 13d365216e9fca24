"""What the long-running tools share (soak, crash-save, unplug): the service process, a controller that
checks every answer against the independent disk model, a random request mix, and /proc readings.

Uses the end-to-end tests' frame encoder, CRC and port (tests/e2e/wire.py) and model
(disk_model.py), never the project's C++.
"""
import argparse
import atexit
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import command_table as commands  # noqa: E402
import disk_model  # noqa: E402
import wire  # noqa: E402
import proc_figures  # noqa: E402

DEFAULT_SERVICE = os.path.join(ROOT, "build", "linux", "shell", "cli", "vestran-emu")
# What a controller waits for an answer before it gives up and sends again.
CONTROLLER_TIMEOUT = 0.3
ANSWER_TIMEOUT = 5.0
NAMES = [(b"PRG%02d" % i).ljust(15, b"\0") for i in range(18)] + \
        [b"FULL-LENGTH-%03d" % i for i in range(6)]


def pauses(command):
    """The protocol's own pauses in an answer, in seconds: what the overhead is measured beyond."""
    row = commands.BY_CODE[command]
    if command == commands.FORMAT:
        return (row.pause_before_ack + 160 * (commands.PAUSE_FORMAT_BLOCK +
                                              commands.PAUSE_AFTER_ACK)) / 1000
    return (row.pause_before_ack + commands.PAUSE_AFTER_ACK) / 1000


def parser(doc):
    """An argument parser whose help is the tool's docstring: what it does, then its usage line and
    the lines that explain it."""
    what, usage = doc.split("\n\n")[:2]
    lines = usage.split("\n")
    return argparse.ArgumentParser(usage=lines[0][len("Usage: "):], description=what,
                                   epilog="\n".join(lines[1:]),
                                   formatter_class=argparse.RawDescriptionHelpFormatter)


def service_binary(path):
    binary = os.path.abspath(path or DEFAULT_SERVICE)
    if not os.access(binary, os.X_OK):
        sys.exit("no service at %s (build it first, or give --service)" % binary)
    return binary


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(round(fraction * (len(ordered) - 1)))))]


def median(values):
    return statistics.median(values) if values else float("nan")


class Service:
    """vestran-emu in the background; its status lines go to a file that is searched as needed."""

    def __init__(self, binary, args, directory, tag="service"):
        self.log_path = os.path.join(directory, tag + ".log")
        self.error_path = os.path.join(directory, tag + ".err")
        # The control socket goes to a short folder of the run's own: paths under a deep run
        # folder outgrow a socket's name, and runs side by side must not meet.
        runtime = tempfile.mkdtemp(prefix="vrt-")
        self.runtime = runtime
        atexit.register(shutil.rmtree, runtime, True)
        env = dict(os.environ, TMPDIR=directory, VESTRAN_RUNTIME_DIR=runtime)
        with open(self.log_path, "ab") as log, open(self.error_path, "ab") as errors:
            self.start_offset = log.tell()
            self.process = subprocess.Popen([binary] + list(args), cwd=directory, env=env,
                                            stdout=log, stderr=errors)

    def text(self):
        with open(self.log_path, "rb") as log:
            log.seek(self.start_offset)
            return log.read().decode("latin-1")

    def errors(self):
        with open(self.error_path, "rb") as errors:
            return errors.read().decode("latin-1")

    def wait_line(self, pattern, timeout=10.0, after=0):
        """The first match of pattern (a regular expression on whole lines) past offset after."""
        expression = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        while True:
            text = self.text()
            match = expression.search(text, after)
            if match:
                return match
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("no line %r within %.1f s (exit %s); output ends: %r; errors: %r"
                                   % (pattern, timeout, self.process.poll(), text[-600:],
                                      self.errors()[-600:]))
            time.sleep(0.02)

    def pty_path(self):
        return self.wait_line(r"^Serial interface set to (\S+) $").group(1)

    def stop(self, number=signal.SIGTERM, timeout=30):
        if self.process.poll() is None:
            self.process.send_signal(number)
        return self.process.wait(timeout)


class Requests:
    """A random mix of all nine commands, shaped so that they find programs and blocks to work on."""

    def __init__(self, rng):
        self.rng = rng

    def name(self):
        if self.rng.random() < 0.05:
            return bytes(self.rng.randrange(0x20, 0x7F) for _ in range(15))  # most likely unknown
        return self.rng.choice(NAMES)

    def designation(self):
        r = self.rng.random()
        if r < 0.90:
            number = b"%03d" % self.rng.randrange(160)
        elif r < 0.95:
            number = b"%03d" % self.rng.randrange(160, 1000)
        else:
            number = bytes(self.rng.randrange(256) for _ in range(3))
        return b"SOAK-BLOCK-" + bytes([self.rng.randrange(0x41, 0x5B)]) + number

    def content(self, length, sealed=True):
        body = bytes(self.rng.getrandbits(8) for _ in range(length))
        return wire.sealed_block(body, length) if sealed else body

    def make(self, allow_long=True):
        """(command, data)"""
        r = self.rng.random() * 100
        if r < 25:
            return commands.READ_BLOCK, self.designation()
        if r < 50:
            designation = self.designation()
            n = designation[12] * 100 + designation[13] * 10 + designation[14] - 5328
            kind = self.rng.random()
            if 4 <= n <= 6 or kind < 0.85:  # directory blocks stay readable
                return commands.WRITE_BLOCK, designation + self.content(2560)
            if kind < 0.90:
                return commands.WRITE_BLOCK, designation + self.content(2560, sealed=False)
            if kind < 0.95 or not allow_long:
                return (commands.WRITE_BLOCK,
                        designation + self.content(self.rng.randrange(0, 200)))
            return commands.WRITE_BLOCK, designation + self.content(3840)
        if r < 62:
            info = bytes(self.rng.randrange(256) for _ in range(15))
            return commands.WRITE_PROGRAM, self.name() + info + self.content(2560, sealed=False)
        if r < 74:
            return commands.READ_PROGRAM, self.name()
        if r < 81:
            return commands.READ_ENTRIES, b""
        if r < 88:
            return commands.RENAME_PROGRAM, self.name() + self.name()
        if r < 95:
            return commands.DELETE_PROGRAM, self.name()
        return commands.REPAIR, b""

    def shorten(self, model):
        """Requests that make every long block short again, so the disk fits a raw layout."""
        return [(commands.WRITE_BLOCK, b"SOAK-SHORTEN" + b"%03d" % n + self.content(2560))
                for n in range(disk_model.BLOCKS) if model.long[n]]


class Mismatch(Exception):
    pass


class Controller(wire.Controller):
    """Sends requests and checks every answer against the model; counts what went wrong."""

    def __init__(self, path, model):
        super().__init__(path, timeout=0.02)
        self.model = model
        self.receiver = disk_model.ReceiverModel()
        self.wrong = []          # descriptions of answers that differ from the model
        self.bad_frame_answers = 0
        self.timeouts = 0
        self.overheads = []      # seconds beyond the pauses, per answered request
        self.replied_changes = 0

    def read_bytes(self, count, timeout):
        """count bytes; Mismatch when they do not all arrive in time."""
        deadline = time.monotonic() + timeout
        got = bytearray()
        while len(got) < count:
            if time.monotonic() > deadline:
                raise Mismatch("expected %d bytes, got %d: %s" % (count, len(got), got[:40].hex(" ")))
            got += self.port.read(count - len(got))
        return bytes(got)

    def read_reply(self, timeout=ANSWER_TIMEOUT):
        ack = self.read_bytes(1, timeout)
        if ack != bytes([wire.ACK]):
            raise Mismatch("acknowledge %s" % ack.hex())
        head = self.read_bytes(10, timeout)
        if head[:4] != wire.SYNC or head[4] != wire.REPLY or not head[6:10].isdigit():
            raise Mismatch("frame head %s" % head.hex(" "))
        rest = self.read_bytes(max(int(head[6:10]) - 8, 0) + 2, timeout)
        crc = wire.crc16_arc(head[5:] + rest[:-2])
        if rest[-2:] != bytes([crc & 0xFF, crc >> 8]):
            raise Mismatch("bad CRC")
        return head[5], rest[:-2]

    def silence(self, seconds):
        """True when nothing arrives for this long; what does arrive is drained."""
        deadline = time.monotonic() + seconds
        got = b""
        while time.monotonic() < deadline:
            got += self.port.read(256)
        return got

    def drain(self):
        while self.silence(0.5):
            pass

    def expect(self, command, data, sent):
        """Reads the answers the model gives for a request the unit has just taken."""
        expected = self.model.answer(command, data)
        if not expected:
            if self.silence(CONTROLLER_TIMEOUT):
                self.wrong.append("an answer to unknown command %02X" % command)
            return
        try:
            for code, payload in expected:
                got = self.read_reply()
                if got != (code, payload):
                    raise Mismatch("%c: expected %02X with %d bytes, got %02X with %d bytes" % (
                        command, code, len(payload), got[0], len(got[1])))
        except Mismatch as mismatch:
            self.wrong.append(str(mismatch))
            self.drain()
            return
        self.overheads.append(time.monotonic() - sent - pauses(command))
        if code == command and command in (commands.WRITE_PROGRAM, commands.DELETE_PROGRAM,
                                           commands.RENAME_PROGRAM, commands.WRITE_BLOCK,
                                           commands.FORMAT):
            self.replied_changes += 1

    def exchange(self, command, data, damaged=None):
        """One request as a controller makes it: damaged bytes first when given, then the good frame
        again after each time-out until it is answered. What the unit's receiver makes of the bytes
        follows from the receiver model: bytes that complete no good frame must get no answer."""
        good = wire.frame(command, data)
        attempt = damaged if damaged is not None else good
        for tries in range(8):
            if tries >= 2:
                # Backing off: the unit forgets a frame whose bytes stopped for STALL, so the next
                # attempt meets an idle receiver even when the damage left it inside a sync (a frame
                # ending in 0xAA, sent again and again right away, could otherwise never get in).
                if self.silence(disk_model.STALL + 0.3 - CONTROLLER_TIMEOUT):
                    self.bad_frame_answers += 1
                    self.drain()
            began = time.monotonic()
            sent = self.send(attempt)
            frames = self.receiver.feed(attempt, began, sent)
            if frames:
                if frames != [(command, data)]:
                    raise RuntimeError("the receiver model took bytes as another frame; "
                                       "run again with another seed")
                self.expect(command, data, sent)
                return
            self.timeouts += 1
            if self.silence(CONTROLLER_TIMEOUT):
                self.bad_frame_answers += 1
                self.drain()
            attempt = good
        raise RuntimeError("request %c not answered after 8 attempts" % command)


def corrupt(frame, rng):
    """(kind, bytes): the frame damaged as a noisy line damages it."""
    kind = rng.choice(["flip", "cut", "sync", "noise"])
    if kind == "flip":
        damaged = bytearray(frame)
        damaged[rng.randrange(len(damaged))] ^= 1 << rng.randrange(8)
    elif kind == "cut":
        damaged = frame[:rng.randrange(1, len(frame))]
    elif kind == "sync":
        damaged = (wire.SYNC if rng.random() < 0.5 else wire.SYNC[:1]) + frame
    else:
        noise = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 24)))
        damaged = noise + frame
    return kind, bytes(damaged)


def proc_cpu_seconds(pid):
    return proc_figures.cpu_seconds(pid)


def proc_schedstat_seconds(pid):
    return proc_figures.thread_cpu_ns(pid) / 1e9


def proc_counts(pid):
    """(open file descriptors, threads)"""
    return proc_figures.counts(pid)


def proc_fds(pid):
    """{descriptor: what it refers to}, so a count that grew can say what it grew by."""
    folder = "/proc/%d/fd" % pid
    fds = {}
    for name in os.listdir(folder):
        try:
            fds[int(name)] = os.readlink(os.path.join(folder, name))
        except OSError:
            pass  # closed between the listing and the look
    return fds


def fd_difference(first, last):
    """The descriptors open at last and not at first (or to something else), as text."""
    grown = ["%d -> %s" % (fd, last[fd]) for fd in sorted(last) if first.get(fd) != last[fd]]
    gone = ["%d -> %s" % (fd, first[fd]) for fd in sorted(first) if last.get(fd) != first[fd]]
    return "new: %s; gone: %s" % (", ".join(grown) or "none", ", ".join(gone) or "none")


def leftovers(image):
    """Names beside the image that a clean service leaves none of."""
    folder, name = os.path.split(image)
    return sorted(entry for entry in os.listdir(folder)
                  if entry != name and entry != name + ".backups")
