"""A broken or hostile controller: empty, short and oversized requests, hostile names, block numbers
that are not digits, line noise at 10,000 frames a second. Every answer must be the unit's own (an
independent model says which), every status text one clean line, the service no bigger at the end
and still running, and the image it saves the model's."""
import os
import random
import time

import wire
from disk_model import ReceiverModel
from unit_model import UnitModel
from wire import REPLY, block_designation, frame, sealed_block

# The request store holds these bytes before the first hostile request, so that the positions a
# short request does not carry are known: a name, an info field, and block number 001.
PRIME = b"STALE-NAME-0001" + b"STALE-INFO-0002" + bytes((i * 31 + 7) & 0xFF for i in range(9961))
HOSTILE = b"HOSTILE-NAME012" + b"HOSTILE-INFO345" + bytes((i * 57 + 1) & 0xFF for i in range(9961))

# Data bytes each command reads: a request one byte short leaves the last of them stale.
READS = {"d": 0, "r": 15, "w": 2590, "e": 15, "x": 30, "l": 15, "s": 2575, "k": 0}

NAMES = [
    ("15 x FF", b"\xFF" * 15),
    ("all NUL", b"\0" * 15),
    ("control bytes", b"A\x01\x07\x08\t\n\r\x7fB\x1b\x00tail"),
    ("clear screen", b"\x1b[2J\x1b[H\x1b]0;x\x07Z"),
    ("C1 controls", b"\x9b2J\x85\x8d\x90\x81\x9dEND!"[:15].ljust(15, b"!")),
]


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def console_lines(service):
    """The printed lines as text: the service writes UTF-8, the fixture reads Latin-1."""
    return [t.encode("latin-1").decode("utf-8") for t in service.texts()]


def exchange(service, controller, model, what, command, data):
    """Sends one good request; checks every byte that comes back and the status lines it prints."""
    before = len(service.texts())
    frames, texts = model.request(command, data)
    controller.request(command, data)
    for code, payload in frames:
        controller.read_ack(timeout=15)
        raw = controller.read_frame(timeout=15)[2]
        expected = frame(code, payload, direction=REPLY)
        assert raw == expected, "%s: got %s..., expected %s..." % (what, raw[:24].hex(" "),
                                                                  expected[:24].hex(" "))
    service.wait_line(".*", timeout=15, count=before + len(texts))
    assert console_lines(service)[before:] == texts, what


def non_digit_triples():
    """Block number bytes that are not three digits: each byte of 000 and 159 replaced in turn by
    bytes around the digits and at the ends of the range, triples that land on blocks 0, 159, 160
    and -1 although they are not digits, and a fixed random sample."""
    odd = [0x00, 0x01, 0x20, 0x2F, 0x3A, 0x40, 0x7F, 0x80, 0xAA, 0xFF]
    triples = set()
    for base in (b"000", b"159"):
        for position in range(3):
            for b in odd:
                t = bytearray(base)
                t[position] = b
                triples.add(bytes(t))
    triples.update(bytes([b] * 3) for b in odd)
    for target in (-1, 0, 10, 159, 160):
        total = target + 5328
        for hundreds in (0x30, 0x31, 0x2F):
            for tens in range(256):
                units = total - hundreds * 100 - tens * 10
                t = bytes([hundreds, tens, units]) if 0 <= units < 256 else None
                if t is not None and not t.isdigit():
                    triples.add(t)
                    break
    rng = random.Random(12)
    while len(triples) < 130:
        triples.add(bytes(rng.randrange(256) for _ in range(3)))
    return sorted(t for t in triples if not t.isdigit())


def noise_block(rng, frames=1000):
    """frames pieces of line noise, none of which a receiver may take for a good request: frames
    with a wrong CRC, a non-digit in the length, the reply direction, a doubled sync byte, a cut
    tail, and loose bytes. Checked with an independent decoder, so a CRC that happens to be right
    cannot slip in; the receiver ends each block waiting for a sync byte."""
    while True:
        out = bytearray()
        for _ in range(frames):
            kind = rng.randrange(6)
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(24)))
            good = bytearray(frame(rng.randrange(256), data))
            if kind == 0:
                good[-1] ^= rng.randrange(1, 256)
            elif kind == 1:
                good[6 + rng.randrange(4)] = rng.choice(b" x/:\xAA\x00")
            elif kind == 2:
                good[4] = 0x3C
            elif kind == 3:
                good = bytearray(b"\xAA") + good
            elif kind == 4:
                good = good[:5 + rng.randrange(6)]
                good += bytes(8)  # the bytes after a cut-off header finish it as a bad frame
            else:
                good = bytearray(rng.randrange(256) for _ in range(rng.randrange(1, 16)))
            out += good
        receiver = ReceiverModel()
        if not receiver.feed(out) and receiver.idle():
            return bytes(out)


def test_hostile_controller(served, blank_image):
    service, controller = served
    model = UnitModel(open(blank_image, "rb").read())
    pid = service.process.pid

    def ask(what, command, data=b""):
        exchange(service, controller, model, what, ord(command) if isinstance(command, str)
                 else command, data)

    # Format first: every block is then changed once, so whatever the service keeps per block
    # (the journal's copy of each) is in use before its size is taken as the mark below.
    ask("Format with 9991 bytes", "f", HOSTILE)
    ask("list after Format", "d")

    # Every command empty, one byte short of what it reads, and as long as a frame can be.
    ask("Repair with 9991 bytes", "k", PRIME)
    for command in "drwexlsk":
        lengths = [0, 9991] if READS[command] == 0 else [0, READS[command] - 1, 9991]
        for length in lengths:
            ask("%s with %d data bytes" % (command, length), command, HOSTILE[:length])
    ask("WriteBlock one byte short of a long block", "s", HOSTILE[:3854])
    # Length fields below 8 carry no data: the store keeps what the last frame left.
    for field in range(8):
        covered = b"l%04d" % field
        crc = wire.crc16_arc(covered)
        before = len(service.texts())
        frames, texts = model.request(ord("l"), b"")
        controller.send(wire.SYNC + b">" + covered + bytes([crc & 0xFF, crc >> 8]))
        controller.read_ack()
        raw = controller.read_frame()[2]
        assert raw == frame(*frames[0], direction=REPLY), "length field %d" % field
        service.wait_line(".*", count=before + len(texts))
        assert console_lines(service)[before:] == texts
    ask("an unknown command with 9991 bytes", 0xFF, PRIME)
    warm = rss_kb(pid)

    # Hostile names through every program command, and in the listing.
    info = b"INFO-FOR-HOSTIL"
    program = bytes(random.Random(3).randrange(256) for _ in range(2560))
    for what, name in NAMES:
        renamed = name[:14] + b"~"
        ask("write " + what, "w", name + info + program)
        ask("read " + what, "r", name)
        ask("list with " + what, "d")
        ask("rename " + what, "x", name + renamed)
        ask("read " + what + " renamed", "r", renamed)
        ask("delete " + what + " renamed", "e", renamed)
        ask("read " + what + " after its delete", "r", name)

    # Block numbers from bytes that are not digits: read everywhere, written where they land on
    # a block.
    for triple in non_digit_triples():
        ask("ReadBlock %s" % triple.hex(), "l", b"NOT-DIGITS:" + b"-" + triple)
    content = sealed_block(b"written through a block number that is not digits")
    for triple, block in ((b"0/:", 0), (b"00:", 10), (b"14?", 155)):
        ask("WriteBlock %s" % triple.hex(), "s", b"NOT-DIGITS:" + b"-" + triple + content)
        ask("ReadBlock %d back" % block, "l", block_designation(block))
    ask("WriteBlock long into a non-digit number", "s", b"NOT-DIGITS:-\x31\x3a\x07" + bytes(3840))
    ask("ReadBlock 159, now long", "l", block_designation(159))
    # One long block among short ones has no raw layout and could not be saved: short again.
    ask("WriteBlock 159 short again", "s", block_designation(159) + content)

    # Noise at 10,000 frames a second for two seconds: no answer at all, nothing printed, no growth.
    block = noise_block(random.Random(7))
    before = len(service.texts())
    started = time.monotonic()
    for tick in range(20):
        controller.send(block)
        pause = started + (tick + 1) * 0.1 - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    controller.expect_silence(0.3)
    assert len(service.texts()) == before, "noise printed %r" % service.texts()[before:]
    ask("Repair after the noise", "k")

    ask("list at the end", "d")
    after = rss_kb(pid)
    # The service takes its memory once; what the requests above did must not have added to it.
    assert after - warm <= 512, "VmRSS grew from %d kB to %d kB" % (warm, after)

    for line in service.texts():
        assert all(0x20 <= ord(c) != 0x7F for c in line), "a raw control byte printed: %r" % line
    for line in console_lines(service):
        assert not any(0x80 <= ord(c) < 0xA0 for c in line), "a C1 control printed: %r" % line
    controller.expect_silence(0.2)

    assert service.stop() == 0
    with open(blank_image, "rb") as image:
        assert image.read() == model.image(), "the saved image differs from the model's disk"
    assert not any("ERROR" in line or "Sanitizer" in line for line in service.error_texts()), \
        service.error_texts()
