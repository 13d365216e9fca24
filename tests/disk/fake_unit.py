"""A small stand-in for a VESTRAN unit on a pty that misbehaves on cue: drops acknowledges,
corrupts CRCs, answers late, puts noise before a reply."""
import os
import select
import threading
import time
import tty

import wire


class FakeUnit:
    """Programs in 100 entries of blocks 4 and 5, raw blocks, and a list of faults per command."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.entries = [None] * 100  # (name, info, data) by entry index
        self.blocks = {n: wire.sealed_block(bytes([n]) * 100) for n in range(160)}
        self.faults = {}  # command byte -> list of faults for its next requests, in order
        self.seen = []    # command bytes of the requests received
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        self.stopping = True
        self.thread.join(5)
        os.close(self.master)
        os.close(self.slave)

    def fault(self, command, *faults):
        self.faults[ord(command)] = list(faults)

    def requests(self, command):
        with self.lock:
            return self.seen.count(ord(command))

    def _serve(self):
        buffer = bytearray()
        while not self.stopping:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if ready:
                buffer += os.read(self.master, 65536)
            while True:
                start = buffer.find(wire.SYNC + bytes([wire.REQUEST]))
                if start < 0 or len(buffer) < start + 10:
                    break
                length = int(buffer[start + 6:start + 10])
                end = start + max(length, 8) + 4
                if len(buffer) < end:
                    break
                frame = bytes(buffer[start:end])
                del buffer[:end]
                crc = wire.crc16_arc(frame[5:-2])
                if frame[-2:] == bytes([crc & 0xFF, crc >> 8]):
                    self._answer(frame[5], frame[10:-2])

    def _send(self, data):
        os.write(self.master, data)

    def _answer(self, command, data):
        with self.lock:
            self.seen.append(command)
        queue = self.faults.get(command, [])
        fault = queue.pop(0) if queue else None
        if fault == "silent":
            return
        replies = self._execute(command, data)
        if fault == "late":
            time.sleep(0.7)
        for code, payload in replies:
            reply = wire.frame(code, payload, wire.REPLY)
            if fault == "bad_crc":
                reply = reply[:-1] + bytes([reply[-1] ^ 0xFF])
            if fault != "no_ack":
                self._send(bytes([wire.ACK]))
            if fault == "noise_before_reply":
                reply = b"\xAA\x55" + reply  # a torn start of a frame, just before the real one
            if fault != "lose_reply":
                self._send(reply)

    def _find(self, name):
        for index, entry in enumerate(self.entries):
            if entry is not None and entry[0].split(b"\0")[0] == name.split(b"\0")[0]:
                return index
        return -1

    def _execute(self, command, data):
        c = chr(command)
        if c == "d":
            listing = b"".join(bytes([15, 0]) + e[0] + bytes(5) + e[1] + bytes(13)
                               for e in self.entries if e is not None)
            return [(command, listing + b"\0\0")]
        if c == "r":
            index = self._find(data[:15])
            if index < 0:
                return [(command | 0x80, b"7")]
            name, info, body = self.entries[index]
            return [(command, name + info + body)]
        if c == "w":
            index = self._find(data[:15])
            if index < 0:
                index = self.entries.index(None)
            self.entries[index] = (data[:15], data[15:30], wire.sealed_block(data[30:2590]))
            return [(command, data[:15])]
        if c == "x":
            index = self._find(data[:15])
            if index < 0:
                return [(command | 0x80, b"7")]
            name, info, body = self.entries[index]
            self.entries[index] = (data[15:30], info, body)
            return [(command, data[:30])]
        if c == "l":
            n = int(data[12:15])
            return [(command, data[:15] + self.blocks[n])]
        if c == "f":
            self.entries = [None] * 100
            return [(command, bytes([n])) for n in range(160)]
        return []
