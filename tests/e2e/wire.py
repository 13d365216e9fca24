"""The controller's side of the serial line for the end-to-end tests: frame encoder, decoder, port,
and the socat pair that stands in for the cable."""
import os
import subprocess
import time

import crcmod.predefined
import serial

# CRC-16/ARC from crcmod, independent of the service's own table-driven one.
crc16_arc = crcmod.predefined.mkCrcFun("crc-16")

SYNC = bytes([0xAA, 0x55, 0xAA, 0x55])
REQUEST = 0x3E
REPLY = 0x3C
ACK = 0x2B


def frame(code, data=b"", direction=REQUEST):
    """A frame as it travels: sync, direction, code, length digits, data, CRC low byte first."""
    covered = bytes([code]) + b"%04d" % (len(data) + 8) + bytes(data)
    crc = crc16_arc(covered)
    return SYNC + bytes([direction]) + covered + bytes([crc & 0xFF, crc >> 8])


def h(text):
    """'AA 55 3C' -> bytes"""
    return bytes.fromhex(text)


def block_designation(number, prefix=b"BLOCK_DESIG"):
    """The 15 bytes that address a block: 12 bytes of anything, then three digits."""
    head = (prefix + b" " * 12)[:12]
    return head + b"%03d" % number


def sealed_block(content, length=2560):
    """A block of the given length whose last two bytes hold the 16-bit sum of the others."""
    body = bytearray(content[: length - 2].ljust(length - 2, b"\0"))
    total = sum(body) & 0xFFFF
    return bytes(body) + bytes([total & 0xFF, total >> 8])


def formatted_image():
    """What Format leaves on a disk, as a 409600-byte raw image."""
    image = bytearray(160 * 2560)
    image[0:7] = b"\xB0" * 7
    image[2558:2560] = b"\xD0\x04"
    return bytes(image)


class Controller:
    """The test's end of the line, opened with pyserial."""

    def __init__(self, path, timeout=0.05):
        # A pseudo-terminal has no parity; 8N1 keeps pyserial's settings acceptable to it.
        self.port = serial.Serial(path, 9600, timeout=timeout)
        self.port.reset_input_buffer()

    def close(self):
        self.port.close()

    def send(self, data):
        self.port.write(data)
        self.port.flush()
        return time.monotonic()

    def request(self, code, data=b""):
        return self.send(frame(code, data))

    def read_exact(self, count, timeout=5.0):
        """count bytes, or AssertionError naming what did arrive."""
        deadline = time.monotonic() + timeout
        got = bytearray()
        while len(got) < count:
            if time.monotonic() > deadline:
                raise AssertionError("expected %d bytes within %.1f s, got %d: %s"
                                     % (count, timeout, len(got), got.hex(" ")))
            got += self.port.read(count - len(got))
        return bytes(got), time.monotonic()

    def read_ack(self, timeout=5.0):
        byte, at = self.read_exact(1, timeout)
        assert byte == bytes([ACK]), "expected the acknowledge 2B, got %s" % byte.hex()
        return at

    def read_frame(self, timeout=5.0):
        """One reply frame, checked: returns (code, data, raw bytes, time of its last byte)."""
        head, _ = self.read_exact(10, timeout)
        assert head[:4] == SYNC, "no sync bytes: %s" % head.hex(" ")
        assert head[4] == REPLY, "not a reply: %s" % head.hex(" ")
        digits = head[6:10]
        assert digits.isdigit(), "length field %r" % digits
        length = int(digits)
        rest, at = self.read_exact(max(length - 8, 0) + 2, timeout)
        raw = head + rest
        covered = raw[5:-2]
        crc = crc16_arc(covered)
        assert raw[-2:] == bytes([crc & 0xFF, crc >> 8]), "bad CRC in %s" % raw.hex(" ")
        return head[5], raw[10:-2], raw, at

    def answer(self, code, data=b"", timeout=5.0):
        """Sends a request; returns (reply code, reply data, raw reply) after the acknowledge."""
        self.request(code, data)
        self.read_ack(timeout)
        reply_code, reply_data, raw, _ = self.read_frame(timeout)
        return reply_code, reply_data, raw

    def expect_silence(self, seconds):
        """Nothing at all arrives for this long."""
        deadline = time.monotonic() + seconds
        got = bytearray()
        while time.monotonic() < deadline:
            got += self.port.read(64)
        assert not got, "expected silence, got %s" % bytes(got).hex(" ")


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(0.02)


class SocatPair:
    """Two linked pseudo-terminals at fixed paths: stopping it pulls the device, starting it
    restores it."""

    def __init__(self, directory):
        self.a = os.path.join(directory, "ttyA")
        self.b = os.path.join(directory, "ttyB")
        self.log = os.path.join(directory, "socat.log")
        self.process = None

    def start(self):
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen(
                ["socat", "-d", "-d", "pty,raw,echo=0,link=" + self.a,
                 "pty,raw,echo=0,link=" + self.b],
                stdout=log, stderr=log)
        wait_until(lambda: os.path.exists(self.a) and os.path.exists(self.b), 10, "socat's links")

    def stop(self):
        if self.process is not None:
            self.process.terminate()
            self.process.wait(10)
            self.process = None
