"""A small stand-in for a VESTRAN unit on a pty that misbehaves on cue: drops acknowledges,
corrupts CRCs and checksums, answers late or not at all, refuses with any error byte, puts noise
before a reply, or goes through a reset (silent, then "no image" while it reloads)."""
import os
import select
import threading
import time
import tty

import command_table as commands
import wire


def checksum_holds(block):
    return (sum(block[:-2]) & 0xFFFF) == block[-2] | block[-1] << 8


class FakeUnit:
    """Programs in 100 entries of blocks 4 and 5, raw blocks, and faults per command or per block.

    Without load(), programs live in `entries` and blocks in `blocks` apart; after load(image),
    both come from the image's blocks as on a real disk."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.entries = [None] * 100  # (name, info, data) by entry index
        self.blocks = {n: wire.sealed_block(bytes([n]) * 100) for n in range(160)}
        self.image_backed = False
        self.faults = {}        # command byte -> list of faults for its next requests, in order
        self.block_faults = {}  # block number -> list of faults for its next ReadBlocks
        self.script = None      # f(command letter, block number or None) -> fault or None, first
        self.dead = False       # the line is connected to nothing: no request is ever answered
        self.seen = []          # (command byte, block number or None) of the requests received
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        self.stopping = True
        self.thread.join(5)
        os.close(self.master)
        os.close(self.slave)

    def load(self, image, lengths):
        """The unit's disk: image's bytes, block n of lengths[n] bytes, back to back."""
        at = 0
        for n in range(160):
            self.blocks[n] = bytes(image[at:at + lengths[n]])
            at += lengths[n]
        assert at == len(image)
        self.image_backed = True

    def fault(self, command, *faults):
        self.faults[ord(command)] = list(faults)

    def fault_block(self, n, *faults):
        self.block_faults[n] = list(faults)

    def requests(self, command, block=None):
        with self.lock:
            return sum(1 for c, b in self.seen if c == ord(command) and block in (None, b))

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
        block = int(data[12:15]) if chr(command) in "ls" and len(data) >= 15 else None
        with self.lock:
            self.seen.append((command, block))
        if self.dead:
            return
        fault = self.script(chr(command), block) if self.script is not None else None
        if fault is None:
            queue = self.block_faults.get(block, []) if block is not None else []
            if not queue:
                queue = self.faults.get(command, [])
            fault = queue.pop(0) if queue else None
        if fault == "silent":
            return
        if fault == "no_image":
            replies = [(commands.failed(command), b"1")]
        elif fault is not None and fault.startswith("error:"):
            replies = [(commands.failed(command), fault[6:].encode("latin-1"))]
        else:
            replies = self._execute(command, data)
        if fault == "bad_checksum":
            code, payload = replies[0]
            replies = [(code, payload[:20] + bytes([payload[20] ^ 0x01]) + payload[21:])]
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

    def _read_program(self, command, name):
        """ReadProgram on the disk's own blocks: the entry in blocks 4 and 5, its data block's
        first 2560 bytes, refused as a bad block when their checksum fails."""
        for d in range(2):
            directory = self.blocks[4 + d]
            for i in range(50):
                entry = directory[50 * i:50 * i + 50]
                if entry[0] != 0 and entry[2:17].split(b"\0")[0] == name.split(b"\0")[0]:
                    data = self.blocks[10 + 50 * d + i][:2560]
                    if not checksum_holds(data):
                        return [(commands.failed(command), b"3")]
                    return [(command, entry[2:17] + entry[22:37] + data)]
        return [(commands.failed(command), b"7")]

    def _execute(self, command, data):
        if command == commands.READ_ENTRIES:
            listing = b"".join(bytes([15, 0]) + e[0] + bytes(5) + e[1] + bytes(13)
                               for e in self.entries if e is not None)
            return [(command, listing + b"\0\0")]
        if command == commands.READ_PROGRAM:
            if self.image_backed:
                return self._read_program(command, data[:15])
            index = self._find(data[:15])
            if index < 0:
                return [(commands.failed(command), b"7")]
            name, info, body = self.entries[index]
            return [(command, name + info + body)]
        if command == commands.WRITE_PROGRAM:
            index = self._find(data[:15])
            if index < 0:
                index = self.entries.index(None)
            self.entries[index] = (data[:15], data[15:30], wire.sealed_block(data[30:2590]))
            return [(command, data[:15])]
        if command == commands.RENAME_PROGRAM:
            index = self._find(data[:15])
            if index < 0:
                return [(commands.failed(command), b"7")]
            name, info, body = self.entries[index]
            self.entries[index] = (data[15:30], info, body)
            return [(command, data[:30])]
        if command == commands.READ_BLOCK:
            n = int(data[12:15])
            if not checksum_holds(self.blocks[n]):
                return [(commands.failed(command), b"3")]
            return [(command, data[:15] + self.blocks[n])]
        if command == commands.WRITE_BLOCK:
            n = int(data[12:15])
            self.blocks[n] = bytes(data[15:])
            return [(command, data[:15])]
        if command == commands.FORMAT:
            self.entries = [None] * 100
            return [(command, bytes([n])) for n in range(160)]
        return []
