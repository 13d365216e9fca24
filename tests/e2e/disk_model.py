"""An independent model of the unit: its disk and answers, and its frame receiver; the long tools'
model, and the disk under the hostile test's unit model.

Written from the protocol's description, not from the service's code, so that a fault in the service
shows as a difference. The disk holds 160 blocks of 3840 bytes, each short (2560) or long (3840).
"""
import command_table as commands
import wire

BLOCKS = 160
SHORT = 2560
LONG = 3840
DIRECTORY = 4          # blocks 4 and 5 are searched, 4 to 6 listed
ENTRY = 50
ENTRIES = 50
FAILURE = commands.FAILURE


def checksum(data, length):
    return sum(data[:length - 2]) & 0xFFFF


def good(data, length):
    total = checksum(data, length)
    return data[length - 2] == total & 0xFF and data[length - 1] == total >> 8


def seal(data, length):
    total = checksum(data, length)
    data[length - 2] = total & 0xFF
    data[length - 1] = total >> 8


def same_name(a, b):
    for i in range(15):
        if a[i] != b[i]:
            return False
        if a[i] == 0:
            return True
    return True


class DiskModel:
    def __init__(self, raw):
        self.data = [bytearray(LONG) for _ in range(BLOCKS)]
        self.long = [False] * BLOCKS
        if len(raw) == 160 * SHORT:
            lengths = [SHORT] * BLOCKS
        elif len(raw) == 10 * SHORT + 150 * LONG:
            lengths = [SHORT] * 10 + [LONG] * 150
        else:
            raise ValueError("not a raw image: %d bytes" % len(raw))
        at = 0
        for n, length in enumerate(lengths):
            self.data[n][:length] = raw[at:at + length]
            self.long[n] = length == LONG
            at += length

    def length(self, n):
        return LONG if self.long[n] else SHORT

    def raw(self):
        """The image file a save writes."""
        return b"".join(bytes(self.data[n][:self.length(n)]) for n in range(BLOCKS))

    def copy(self):
        other = DiskModel.__new__(DiskModel)
        other.data = [bytearray(block) for block in self.data]
        other.long = list(self.long)
        return other

    def entry(self, d, e):
        block = self.data[DIRECTORY + d]
        return block, e * ENTRY

    def find_program(self, name):
        for d in (0, 1):
            block = self.data[DIRECTORY + d]
            if not good(block, SHORT):
                return -2, None
            for e in range(ENTRIES):
                if same_name(name, block[e * ENTRY + 2:e * ENTRY + 17]):
                    return e, d
        return -1, None

    def find_free(self):
        for d in (0, 1):
            block = self.data[DIRECTORY + d]
            if not good(block, SHORT):
                return -2, None
            for e in range(ENTRIES):
                if block[e * ENTRY] == 0:
                    return e, d
        return -1, None

    def answer(self, command, data):
        """Applies a request; returns its replies as (code, payload) pairs, [] for no answer.

        data must carry every byte the command reads (the tests always send whole requests).
        """
        data = bytes(data)
        fail = lambda error: [(command | FAILURE, error)]
        if command == commands.READ_ENTRIES:
            listing = b""
            for d in (0, 1, 2):
                block = self.data[DIRECTORY + d]
                if not good(block, SHORT):
                    return fail(b"3")
                for e in range(ENTRIES):
                    if block[e * ENTRY] != 0:
                        listing += bytes(block[e * ENTRY:(e + 1) * ENTRY])
            return [(command, listing + b"\0\0")]
        if command == commands.READ_PROGRAM:
            e, d = self.find_program(data[0:15])
            if e == -2:
                return fail(b"3")
            if e < 0:
                return fail(b"7")
            block = self.data[10 + 50 * d + e]
            if not good(block, SHORT):
                return fail(b"3")
            directory, at = self.entry(d, e)
            return [(command, bytes(directory[at + 2:at + 17]) + bytes(directory[at + 22:at + 37])
                     + bytes(block[:SHORT]))]
        if command == commands.WRITE_PROGRAM:
            e, d = self.find_program(data[0:15])
            if e == -2:
                return fail(b"3")
            if e == -1:
                e, d = self.find_free()
                if e == -2:
                    return fail(b"3")
                if e < 0:
                    return fail(b"8")
            block = self.data[10 + 50 * d + e]
            block[:SHORT] = data[30:30 + SHORT]
            seal(block, SHORT)
            directory, at = self.entry(d, e)
            directory[at + 2:at + 17] = data[0:15]
            directory[at + 22:at + 37] = data[15:30]
            directory[at] = 15
            seal(directory, SHORT)
            return [(command, data[0:15])]
        if command in (commands.DELETE_PROGRAM, commands.RENAME_PROGRAM):
            e, d = self.find_program(data[0:15])
            if e == -2:
                return fail(b"3")
            if e < 0:
                return fail(b"7")
            directory, at = self.entry(d, e)
            if command == commands.DELETE_PROGRAM:
                directory[at] = 0
            else:
                directory[at + 2:at + 17] = data[15:30]
            seal(directory, SHORT)
            return [(command, data[0:15] if command == commands.DELETE_PROGRAM else data[0:30])]
        if command in (commands.READ_BLOCK, commands.WRITE_BLOCK):
            n = data[12] * 100 + data[13] * 10 + data[14] - 5328
            echo = data[0:15]
            if not 0 <= n < BLOCKS:
                return [(command, echo)]
            if command == commands.READ_BLOCK:
                length = self.length(n)
                if not good(self.data[n], length):
                    return fail(b"3")
                return [(command, echo + bytes(self.data[n][:length]))]
            if len(data) in (15 + SHORT, 15 + LONG):
                length = len(data) - 15
                self.data[n][:length] = data[15:]
                self.long[n] = length == LONG
            return [(command, echo)]
        if command == commands.FORMAT:
            replies = []
            for n in range(BLOCKS):
                self.data[n][:] = bytes(LONG)
                self.long[n] = False
                if n == 0:
                    self.data[0][0:7] = b"\xB0" * 7
                seal(self.data[n], SHORT)
                replies.append((command, bytes([n])))
            return replies
        if command == commands.REPAIR:
            return [(command, b"\0")]
        return []  # unknown: no acknowledge, no frame


# The unit forgets a frame in progress when its bytes stop for this long (a frame cut off by a pulled
# cable would otherwise swallow the next requests).
STALL = 2.0


class ReceiverModel:
    """The unit's frame parser, byte by byte: which good request frames a byte stream yields."""

    def __init__(self):
        self.state = 0
        self.last = None
        self.reset()

    def reset(self):
        self.state = 0
        self.command = 0
        self.length = 0
        self.data = bytearray()
        self.covered = bytearray()

    def feed(self, stream, began=None, ended=None):
        """The good frames (command, data) that these bytes complete, in order. began and ended
        (seconds of a monotonic clock) say when they were sent, for the stall rule."""
        if began is not None:
            if self.state != 0 and self.last is not None and began - self.last >= STALL:
                self.reset()
            self.last = ended
        frames = []
        for b in stream:
            s = self.state
            if s < 4:
                self.state = s + 1 if b == wire.SYNC[s] else 0
            elif s == 4:
                self.state = 5 if b == wire.REQUEST else 0
                self.covered = bytearray()
            elif s == 5:
                self.command = b
                self.covered.append(b)
                self.length = 0
                self.state = 6
            elif s <= 9:
                if not 0x30 <= b <= 0x39:
                    self.state = 0
                    continue
                self.covered.append(b)
                self.length = self.length * 10 + b - 0x30
                if s < 9:
                    self.state = s + 1
                else:
                    self.data = bytearray()
                    self.state = 10 if self.length > 8 else 11
            elif s == 10:
                self.data.append(b)
                self.covered.append(b)
                if len(self.data) == self.length - 8:
                    self.state = 11
            elif s == 11:
                self.crc = [b]
                self.state = 12
            else:
                self.crc.append(b)
                crc = wire.crc16_arc(bytes(self.covered))
                if self.crc == [crc & 0xFF, crc >> 8]:
                    frames.append((self.command, bytes(self.data)))
                self.state = 0
        return frames

    def idle(self):
        return self.state == 0
