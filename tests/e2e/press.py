"""A press's controller on a network line: one request at a time, its 1 s time-out, and every reply checked against the request it answers."""
import time

import serial

import wire

TIME_OUT = 1.0


class Press:
    """Sends requests and gives each up after TIME_OUT, as the controller does; nothing is
    emptied between requests, so a late reply to a request given up meets the next one and is
    counted as wrong (it is what the controller would have taken for its answer)."""

    def __init__(self, path):
        self.port = serial.Serial(path, 9600, timeout=0.01)
        self.port.reset_input_buffer()
        self.buffer = bytearray()
        self.wrong = []   # (time, what was asked, what came)
        self.answered = []  # (time asked, time answered, request tag)
        self.given_up = []  # (time, request tag)

    def close(self):
        self.port.close()

    def _frames(self):
        """Complete reply frames taken from the buffer (acknowledges and noise passed over)."""
        frames = []
        while True:
            start = self.buffer.find(wire.SYNC + bytes([wire.REPLY]))
            if start < 0:
                del self.buffer[:max(0, len(self.buffer) - 4)]
                return frames
            del self.buffer[:start]
            if len(self.buffer) < 10:
                return frames
            digits = bytes(self.buffer[6:10])
            if not digits.isdigit():
                del self.buffer[:1]
                continue
            size = 10 + max(int(digits) - 8, 0) + 2
            if len(self.buffer) < size:
                return frames
            raw = bytes(self.buffer[:size])
            del self.buffer[:size]
            frames.append((raw[5], raw[10:-2]))

    def ask(self, code, data, tag, expect):
        """One request; expect(code, data) tells whether a reply is this request's. True when it
        was answered within the time-out."""
        asked = time.monotonic()
        self.port.write(wire.frame(code, data))
        self.port.flush()
        deadline = asked + TIME_OUT
        while time.monotonic() < deadline:
            self.buffer += self.port.read(4096)
            for reply_code, reply_data in self._frames():
                if expect(reply_code, reply_data):
                    self.answered.append((asked, time.monotonic(), tag))
                    return True
                self.wrong.append((time.monotonic(), tag, reply_code, bytes(reply_data[:15])))
        self.given_up.append((time.monotonic(), tag))
        return False

    def read_block(self, attempt, number=20):
        """ReadBlock with a designation of this attempt's own: its reply echoes it."""
        designation = wire.block_designation(number, b"R%06d" % attempt)
        return self.ask(ord("l"), designation, "read %d" % attempt,
                        lambda code, data: code == 0x6C and data[:15] == designation)

    def format(self, tag="format"):
        """True when the Format was answered; then its 160 block replies are all read (1 s for
        each), as the controller reads them."""
        if not self.ask(ord("f"), b"", tag, lambda code, data: code == 0x66 and data[:1] == b"\0"):
            return False
        block = 1
        deadline = time.monotonic() + TIME_OUT
        while block < 160 and time.monotonic() < deadline:
            self.buffer += self.port.read(4096)
            for reply_code, reply_data in self._frames():
                if reply_code == 0x66 and reply_data[:1] == bytes([block]):
                    block += 1
                    deadline = time.monotonic() + TIME_OUT
                else:
                    self.wrong.append((time.monotonic(), tag, reply_code, bytes(reply_data[:15])))
        return True
