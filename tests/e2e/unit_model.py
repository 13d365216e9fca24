"""An independent model of a VESTRAN unit for the end-to-end tests: its disk, its request store,
and for each good request frame the frames it answers with and the status texts it shows."""

import command_table as commands
import disk_model
from disk_model import BLOCKS, LONG, SHORT

# Windows-1252 at 0x80..0x9F; None where the code page has no character.
_CP1252_HIGH = [0x20AC, None, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, None, 0x017D, None,
                None, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, None, 0x017E, 0x0178]


def console_text(raw):
    """A status text as the service prints it: Windows-1252 characters, a backslash doubled,
    control bytes, undefined ones and those that print as nothing (no-break space, soft hyphen)
    as \\xNN, so that no byte of a name can act on the terminal or hide."""
    out = []
    for b in raw:
        code = b
        if 0x80 <= b < 0xA0:
            code = _CP1252_HIGH[b - 0x80]
        if b == 0x5C:
            out.append("\\\\")
        elif b < 0x20 or b == 0x7F or b in (0xA0, 0xAD) or code is None:
            out.append("\\x%02X" % b)
        else:
            out.append(chr(code))
    return "".join(out)


def shown_name(raw15):
    """A name as the status texts show it: at most 15 bytes, ended by the first NUL."""
    name = bytes(raw15[:15])
    end = name.find(b"\0")
    return name if end < 0 else name[:end]


class UnitModel:
    def __init__(self, image):
        # Blocks, their checksums and the directory's lookups are the disk model's; this adds the
        # request store and the status texts.
        self.disk = disk_model.DiskModel(image)
        self.blocks = self.disk.data
        self.long = self.disk.long
        # The request store: positions past a frame's data keep what earlier frames left.
        self.data = bytearray(10000)
        self.length = 0

    def verify(self, n, length):
        return disk_model.good(self.blocks[n], length)

    def seal(self, n, length):
        disk_model.seal(self.blocks[n], length)

    def image(self):
        """The raw image a save writes."""
        return self.disk.raw()

    def block_number(self):
        return self.data[12] * 100 + self.data[13] * 10 + self.data[14] - 5328

    def request(self, command, payload):
        """A good frame arrives: returns (frames, texts), frames a list of (code, payload) each
        preceded on the line by the acknowledge; both empty lists for an unknown command."""
        self.data[:len(payload)] = payload
        self.length = len(payload)
        # A reply carries the command byte, a failure reply that byte with bit 7 set.
        self.done, self.failed = command, commands.failed(command)
        handler = {"ReadEntries": self._entries, "ReadProgram": self._read,
                   "WriteProgram": self._write, "DeleteProgram": self._delete,
                   "RenameProgram": self._rename, "ReadBlock": self._read_block,
                   "WriteBlock": self._write_block, "Format": self._format,
                   "Repair": self._repair}.get(commands.name(command))
        if handler is None:
            return [], ["Unknown command : 0x%02X (%d data bytes)!!!" % (command, self.length)]
        return handler()

    def _name_text(self, before, at=0):
        return before + "<" + console_text(shown_name(self.data[at:at + 15])) + ">"

    def _entries(self):
        listing = bytearray()
        for n in (4, 5, 6):
            if not self.verify(n, SHORT):
                return [(self.failed, b"3")], ["Read Entries", "Read Entries - Bad block!"]
            block = self.blocks[n]
            for e in range(50):
                if block[50 * e] != 0:
                    listing += block[50 * e:50 * e + 50]
        count = len(listing) // 50
        return ([(self.done, bytes(listing) + b"\0\0")],
                ["Read Entries", "%d Program(s) found" % count])

    def _read(self):
        texts = [self._name_text("Read Program ")]
        e, d = self.disk.find_program(self.data[:15])
        if e == -2:
            return [(self.failed, b"3")], texts + ["Read Entries - Bad block!"]
        if e < 0:
            return [(self.failed, b"7")], texts + ["Read Entries - Not found!"]
        data_block = 10 + 50 * d + e
        if not self.verify(data_block, SHORT):
            return [(self.failed, b"3")], texts + ["Read Entries - Bad block!"]
        entry = self.blocks[4 + d][50 * e:50 * e + 50]
        payload = bytes(entry[2:17]) + bytes(entry[22:37]) + bytes(self.blocks[data_block][:SHORT])
        return [(self.done, payload)], texts

    def _write(self):
        texts = [self._name_text("Write Program ")]
        e, d = self.disk.find_program(self.data[:15])
        if e == -2:
            return [(self.failed, b"3")], texts + ["Write prog - Bad block!"]
        if e < 0:
            e, d = self.disk.find_free()
            if e == -2:
                return [(self.failed, b"3")], texts + ["Write prog - Bad block!"]
            if e < 0:
                return [(self.failed, b"8")], texts + ["Write prog - Disk Full!"]
        data_block = 10 + 50 * d + e
        self.blocks[data_block][:SHORT] = self.data[30:30 + SHORT]
        self.seal(data_block, SHORT)
        directory = self.blocks[4 + d]
        directory[50 * e] = 15
        directory[50 * e + 2:50 * e + 17] = self.data[:15]
        directory[50 * e + 22:50 * e + 37] = self.data[15:30]
        self.seal(4 + d, SHORT)
        return [(self.done, bytes(self.data[:15]))], texts

    def _delete(self):
        texts = [self._name_text("Delete Program ")]
        e, d = self.disk.find_program(self.data[:15])
        if e == -2:
            return [(self.failed, b"3")], texts + ["Delete - Bad block!"]
        if e < 0:
            return [(self.failed, b"7")], texts + ["Delete - Not found!"]
        self.blocks[4 + d][50 * e] = 0
        self.seal(4 + d, SHORT)
        return [(self.done, bytes(self.data[:15]))], texts

    def _rename(self):
        texts = ["Rename Program", self._name_text("Rename Program ") + " to " +
                 self._name_text("", 15)]
        e, d = self.disk.find_program(self.data[:15])
        if e == -2:
            return [(self.failed, b"3")], texts + ["Rename - Bad block!"]
        if e < 0:
            return [(self.failed, b"7")], texts + ["Rename - Not found!"]
        self.blocks[4 + d][50 * e + 2:50 * e + 17] = self.data[15:30]
        self.seal(4 + d, SHORT)
        return [(self.done, bytes(self.data[:30]))], texts

    def _read_block(self):
        n = self.block_number()
        texts = ["Read Block %d..." % n]
        echo = bytes(self.data[:15])
        if not 0 <= n < BLOCKS:
            return [(self.done, echo)], texts
        length = LONG if self.long[n] else SHORT
        if not self.verify(n, length):
            return [(self.failed, b"3")], texts + ["Read Block - Bad block!"]
        return [(self.done, echo + bytes(self.blocks[n][:length]))], texts

    def _write_block(self):
        n = self.block_number()
        texts = ["Write Block %d (%d bytes)..." % (n, self.length - 15)]
        if 0 <= n < BLOCKS and self.length in (SHORT + 15, LONG + 15):
            length = self.length - 15
            self.blocks[n][:length] = self.data[15:15 + length]
            self.long[n] = length == LONG
        return [(self.done, bytes(self.data[:15]))], texts

    def _format(self):
        frames, texts = [], []
        for n in range(BLOCKS):
            self.blocks[n] = bytearray(LONG)
            self.long[n] = False
            if n == 0:
                self.blocks[0][:7] = b"\xB0" * 7
            self.seal(n, SHORT)
            frames.append((self.done, bytes([n])))
            texts.append("Format Block %d..." % n)
        return frames, texts + ["Format done !"]

    def _repair(self):
        return [(self.done, b"\0")], ["Repair"]
