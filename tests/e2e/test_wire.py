"""The service on the wire: reply bytes, pauses, Format, and frames that get no answer."""
import random
import re
import time

import wire
from wire import block_designation, frame, h, sealed_block

EXACT_REPLIES = [
    # (what, command, data, reply bytes, status text that follows)
    ("Repair", ord("k"), b"", "AA 55 AA 55 3C 6B 30 30 30 39 00 55 80", "Repair"),
    ("ReadProgram of a name no entry holds", ord("r"), b"NOSUCHPROGRAM  ",
     "AA 55 AA 55 3C F2 30 30 30 39 37 09 9F", "Read Entries - Not found!"),
    ("DeleteProgram of a name no entry holds", ord("e"), b"NOSUCHPROGRAM  ",
     "AA 55 AA 55 3C E5 30 30 30 39 37 0A B8", "Delete - Not found!"),
]


def test_exact_replies_and_their_pauses(served):
    service, controller = served
    for what, command, data, expected, text in EXACT_REPLIES:
        sent = controller.request(command, data)
        ack = controller.read_ack()
        _, _, raw, done = controller.read_frame()
        assert raw == h(expected), what
        # The acknowledge about 100 ms after the request, the frame about 30 ms after it.
        # Bytes read late only make these longer, so the pauses hold as lower bounds.
        assert 0.09 <= ack - sent <= 1.0, "%s: acknowledge after %.3f s" % (what, ack - sent)
        assert 0.125 <= done - sent <= 2.0, "%s: frame after %.3f s" % (what, done - sent)
        service.wait_line(re.escape(text))

    # The gap between acknowledge and frame, from the sample read most promptly:
    # a test that is itself scheduled late sees the acknowledge late and the gap short.
    samples = []
    for _ in range(3):
        sent = controller.request(ord("k"))
        ack = controller.read_ack()
        done = controller.read_frame()[3]
        samples.append((ack - sent, done - ack))
    to_ack, gap = min(samples)
    assert to_ack <= 0.4 and 0.025 <= gap <= 1.0, "acknowledge after %.3f s, frame %.3f s later" % min(samples)


def test_block_reads_and_a_bad_block(served):
    service, controller = served
    # ReadBlock has no pause before its acknowledge (the quickest of three
    # tells, whatever else the machine is doing), but the usual one after it.
    designation = block_designation(12)
    samples = []
    for _ in range(3):
        sent = controller.request(ord("l"), designation)
        ack = controller.read_ack()
        code, data, raw, done = controller.read_frame()
        samples.append((ack - sent, done - ack))
        assert done - sent >= 0.025
        assert (code, raw[6:10]) == (0x6C, b"2583")
        assert data == designation + bytes(2560)
    to_ack, gap = min(samples)
    assert to_ack <= 0.06 and gap >= 0.025, "ReadBlock: acknowledge and gap %s" % samples
    service.wait_line(re.escape("Read Block 12..."))

    # Block 160 does not exist: the designation alone comes back.
    code, data, raw = controller.answer(ord("l"), block_designation(160))
    assert (code, raw[6:10], data) == (0x6C, b"0023", block_designation(160))

    # A block written with a wrong checksum is refused when read back.
    broken = bytearray(sealed_block(b"contents of block thirty"))
    broken[-1] ^= 0x01
    code, data, _ = controller.answer(ord("s"), block_designation(30) + bytes(broken))
    assert (code, data) == (0x73, block_designation(30))
    service.wait_line(re.escape("Write Block 30 (2560 bytes)..."))
    _, _, raw = controller.answer(ord("l"), block_designation(30))
    assert raw == h("AA 55 AA 55 3C EC 30 30 30 39 33 0B E2")
    service.wait_line(re.escape("Read Block - Bad block!"))


def test_unknown_command_gets_nothing(served):
    service, controller = served
    controller.send(h("AA 55 AA 55 3E 61 30 30 31 31 01 02 03 91 8E"))
    service.wait_line(re.escape("Unknown command : 0x61 (3 data bytes)!!!"))
    controller.expect_silence(0.5)
    # The upper-case letter is another command byte, and unknown too.
    controller.request(ord("K"))
    service.wait_line(re.escape("Unknown command : 0x4B (0 data bytes)!!!"))
    controller.expect_silence(0.5)


def test_programs_then_format(served):
    service, controller = served
    name = b"MOULD-4711\0\0\0\0\0"
    info = b"INFO 0123456789"
    program = bytes(random.Random(5).randrange(256) for _ in range(2560))
    code, data, _ = controller.answer(ord("w"), name + info + program)
    assert (code, data) == (0x77, name)
    service.wait_line(re.escape("Write Program <MOULD-4711>"))

    code, data, _ = controller.answer(ord("d"))
    assert code == 0x64 and len(data) == 52
    assert data[0] == 15 and data[2:17] == name and data[22:37] == info and data[50:] == b"\0\0"
    service.wait_line(re.escape("1 Program(s) found"))

    code, data, _ = controller.answer(ord("r"), name)
    assert code == 0x72
    assert data == name + info + sealed_block(program)

    # A name is the controller's bytes: a line break in it cannot split the status line.
    assert controller.answer(ord("w"), b"TWO\nLINES\0\0\0\0\0\0" + info + program)[0] == 0x77
    service.wait_line(re.escape("Write Program <TWO\\x0ALINES>"))

    # Format: 160 acknowledges and frames, at least 8.1 s in all.
    started = controller.request(ord("f"))
    for n in range(160):
        controller.read_ack(timeout=10)
        code, data, raw, done = controller.read_frame(timeout=10)
        assert (code, data) == (0x66, bytes([n])), "block %d" % n
        if n == 0:
            assert raw == h("AA 55 AA 55 3C 66 30 30 30 39 00 54 9D")
    assert raw == h("AA 55 AA 55 3C 66 30 30 30 39 9F 14 F5")
    assert done - started >= 8.1, "Format took %.2f s" % (done - started)
    service.wait_line(re.escape("Format done !"), timeout=10)
    controller.expect_silence(0.3)

    controller.request(ord("d"))
    controller.read_ack()
    _, _, raw, _ = controller.read_frame()
    assert raw == h("AA 55 AA 55 3C 64 30 30 31 30 00 00 6E C1")
    service.wait_line(re.escape("0 Program(s) found"))


def test_noise_and_broken_frames_get_no_answer(served):
    _, controller = served
    repair = frame(ord("k"))
    repair_reply = h("AA 55 AA 55 3C 6B 30 30 30 39 00 55 80")
    bad_crc = bytearray(repair)
    bad_crc[-1] ^= 0xFF
    bad_data = bytearray(frame(ord("l"), block_designation(7)))
    bad_data[15] ^= 0x20  # a flipped bit in the designation
    rng = random.Random(11)
    # Line noise that never starts a frame: no 0xAA in it.
    noise = bytes(rng.choice([b for b in range(256) if b != 0xAA]) for _ in range(400))
    # A frame cut short by noise: the length digit that is not a digit ends it.
    cut = frame(ord("k"))[:8] + b"x"

    for broken in (noise, bytes(bad_crc), bytes(bad_data), cut, frame(ord("k"), direction=0x3C)):
        controller.send(broken)
        controller.expect_silence(0.4)
        assert controller.answer(ord("k"))[2] == repair_reply

    # Good frames around broken ones, sent while the first is being answered
    # (two good frames that land before the worker wakes count as one request):
    # exactly the good ones are answered.
    controller.send(repair)
    controller.read_ack()
    controller.send(noise + bytes(bad_crc) + bytes(bad_data) + repair)
    assert controller.read_frame()[2] == repair_reply
    controller.read_ack()
    assert controller.read_frame()[2] == repair_reply
    controller.expect_silence(0.5)


def test_a_frame_that_stops_arriving_is_abandoned(served):
    service, controller = served
    # A length field of 9999 would take the next 9993 bytes as this frame's data and CRC.
    controller.send(wire.SYNC + bytes([wire.REQUEST, ord("s")]) + b"9999" + b"then nothing")
    time.sleep(2.3)
    assert controller.answer(ord("k"))[0] == 0x6B
