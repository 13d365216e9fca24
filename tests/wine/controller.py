"""A test controller on the far end of the serial line: builds requests, reads acknowledges and replies."""
# The CRC comes from crcmod, not from the program's own code, so a shared mistake cannot hide.
import os
import sys
import time

import crcmod.predefined
import serial

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from command_table import (READ_BLOCK, READ_ENTRIES, READ_PROGRAM,  # noqa: E402,F401
                           WRITE_BLOCK, WRITE_PROGRAM)

crc_arc = crcmod.predefined.mkCrcFun("crc-16")  # CRC-16/ARC
assert crc_arc(b"123456789") == 0xBB3D

ACK = 0x2B
ERROR_NO_IMAGE = 0x31


def frame(direction, code, data=b""):
    """AA 55 AA 55, direction, code, four length digits (data + 8), data, CRC low byte first."""
    body = bytes([code]) + b"%04d" % (len(data) + 8) + bytes(data)
    crc = crc_arc(body)
    return b"\xAA\x55\xAA\x55" + bytes([direction]) + body + bytes([crc & 0xFF, crc >> 8])


def request(code, data=b""):
    return frame(0x3E, code, data)


class Controller:
    def __init__(self, path):
        self.path = path
        self.port = None
        self.reopen()

    def reopen(self):
        if self.port is not None:
            try:
                self.port.close()
            except OSError:
                pass
        self.port = serial.Serial(self.path, 9600, timeout=0.1)

    def close(self):
        if self.port is not None:
            self.port.close()
            self.port = None

    def _read(self, n, deadline):
        out = bytearray()
        while len(out) < n and time.time() < deadline:
            out += self.port.read(n - len(out))
        return bytes(out)

    def ask(self, code, data=b"", timeout=8.0):
        """Sends one request; returns (code, payload) of the reply, or None when nothing came.
        Raises AssertionError when the answer is not an acknowledge followed by a good frame."""
        self.port.reset_input_buffer()
        self.port.write(request(code, data))
        self.port.flush()
        deadline = time.time() + timeout
        ack = self._read(1, deadline)
        if not ack:
            return None
        assert ack[0] == ACK, "expected the acknowledge 2B, got %02X" % ack[0]
        head = self._read(10, deadline)
        assert len(head) == 10, "reply header cut short: %s" % head.hex()
        assert head[:5] == b"\xAA\x55\xAA\x55\x3C", "bad reply header %s" % head.hex()
        n = int(head[6:10])
        rest = self._read(max(n - 8, 0) + 2, deadline)
        assert len(rest) == max(n - 8, 0) + 2, "reply cut short"
        payload, crc = rest[:-2], rest[-2:]
        want = crc_arc(head[5:10] + payload)
        assert crc == bytes([want & 0xFF, want >> 8]), "bad reply CRC"
        return head[5], payload

    def silent(self, code=READ_ENTRIES, wait=1.5):
        """True when a request gets no answer at all within wait seconds (no port open)."""
        self.port.reset_input_buffer()
        self.port.write(request(code))
        self.port.flush()
        got = self._read(1, time.time() + wait)
        return got == b""
