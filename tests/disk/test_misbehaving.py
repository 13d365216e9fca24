"""vestran-disk against a unit that loses and garbles answers: retries succeed and nothing is done twice wrongly."""
import grp
import json
import os
import re
import select
import subprocess
import time

import pytest

import diskmodel as m
import image_lock
import wire
from fake_unit import FakeUnit

QUICK = ["--answer-time", "400"]


@pytest.fixture
def unit():
    fake = FakeUnit()
    yield fake
    fake.close()


def test_a_dropped_acknowledge_is_retried(run, unit, tmp_path):
    unit.fault("l", "no_ack")
    code, out, err = run("block", "--device", unit.path, "7", "-o", "b.bin", "--trace", "t", *QUICK)
    assert code == 0, err
    assert open(tmp_path / "b.bin", "rb").read() == unit.blocks[7]
    assert unit.requests("l") == 2
    trace = open(tmp_path / "t").read()
    assert "! timeout: no acknowledge of ReadBlock" in trace and "! retry 1 of 3: ReadBlock" in trace


def test_a_corrupted_reply_is_retried_and_the_program_stored_once(run, unit, tmp_path):
    unit.fault("w", "bad_crc")
    with open(tmp_path / "p.vprg", "wb") as file:
        file.write(m.program_file(b"ONCE", b"i", 1))
    code, out, err = run("put", "--device", unit.path, "p.vprg", *QUICK)
    assert code == 0, err
    assert unit.requests("w") == 2
    assert [e[0].rstrip(b"\0") for e in unit.entries if e is not None] == [b"ONCE"]


def test_a_late_answer_is_not_taken_for_the_next_request(run, unit):
    unit.entries[0] = (b"LATE".ljust(15, b"\0"), bytes(15), bytes(2560))
    unit.fault("d", "late")
    code, out, err = run("ls", "--device", unit.path, "--json", *QUICK)
    assert code == 0, err
    assert '"name": "LATE"' in out
    assert unit.requests("d") == 2 and unit.requests("l") == 3


def test_a_rename_whose_reply_was_lost_is_reported_done(run, unit):
    unit.entries[0] = (b"OLD".ljust(15, b"\0"), bytes(15), bytes(2560))
    unit.fault("x", "lose_reply")
    code, out, err = run("mv", "--device", unit.path, "OLD", "NEW", *QUICK)
    assert code == 0, err
    assert "reply was lost" in err and out.strip() == "OLD -> NEW"
    assert [e[0].rstrip(b"\0") for e in unit.entries if e is not None] == [b"NEW"]


def test_format_is_never_repeated(run, unit):
    unit.fault("f", "silent")
    code, out, err = run("format", "--device", unit.path, "--yes", *QUICK)
    assert code == 6 and "partly formatted" in err
    assert unit.requests("f") == 1


def test_a_unit_that_never_answers_is_given_up_after_the_retries(run, unit):
    unit.fault("d", *["silent"] * 5)
    code, out, err = run("ls", "--device", unit.path, "--retries", "2", *QUICK)
    assert code == 6 and "did not answer" in err
    assert unit.requests("d") == 3


def test_noise_that_looks_like_a_frame_start_does_not_hide_the_reply(run, unit, tmp_path):
    # AA 55 just before AA 55 AA 55 '<': a search that starts again from scratch
    # at the mismatch misses the real header and loses every such reply.
    unit.fault("l", "noise_before_reply")
    code, out, err = run("block", "--device", unit.path, "7", "-o", "b.bin", *QUICK)
    assert code == 0, err
    assert open(tmp_path / "b.bin", "rb").read() == unit.blocks[7]
    assert unit.requests("l") == 1
    # Format is never repeated: a lost block reply would leave it half done.
    unit.fault("f", "noise_before_reply")
    code, out, err = run("format", "--device", unit.path, "--yes", *QUICK)
    assert code == 0, err
    assert unit.requests("f") == 1


# A backup against a unit that misbehaves: each case gives the unit's disk, what goes wrong, the
# exit code, and the file that must (or must not) be written.
def unit_disk(long_layout=True, mixed_block=None):
    """A disk of two programs and blocks sealed over bytes of their own; the length of each block.
    mixed_block: that block of a short disk written long, a layout no raw image holds."""
    image = m.formatted(long_layout)
    for n in range(10, 160):
        at = m.block_offset(n, long_layout)
        image[at:at + 10] = b"BLOCK %03d " % n
        m.seal(image, n, long_layout)
    m.store_program(image, 4, 0, m.program_file(b"PROG-A", b"a", 1), long_layout)
    m.store_program(image, 4, 1, m.program_file(b"PROG-B", b"b", 2), long_layout)
    for n in (10, 11):
        m.seal(image, n, long_layout)  # good as long blocks too: ReadBlock reads them whole
    lengths = [m.block_length(n, long_layout) for n in range(160)]
    if mixed_block is not None:
        at = m.block_offset(mixed_block, long_layout)
        image[at:at + 2560] = wire.sealed_block(b"LONG" * 960, 3840)
        lengths[mixed_block] = 3840
    return bytes(image), lengths


def after_requests(count, *faults):
    """A script: the first `count` ReadBlocks are answered, then the given faults in turn."""
    state = {"reads": 0, "faults": list(faults)}

    def script(command, block):
        if command != "l":
            return None
        state["reads"] += 1
        if state["reads"] > count and state["faults"]:
            return state["faults"].pop(0)
        return None
    return script


def missing_mark(image, lengths, blocks):
    """What --keep-going writes for blocks that were not read: zeros that fail their checksum."""
    out = bytearray(image)
    at = 0
    for n in range(160):
        if n in blocks:
            out[at:at + lengths[n]] = bytes(lengths[n] - 2) + b"\xFF\xFF"
        at += lengths[n]
    return bytes(out)


BACKUPS = [
    # id, disk, setup, options, exit code, what OUT holds (None: not written), pieces of stderr
    ("no image once for program and plain blocks", {},
     lambda u: [u.fault_block(n, "no_image") for n in (10, 11, 30)], [], 0, "disk",
     ["blocks 10 11 30: read again", "every block read whole"]),
    ("a bad block answer once, then good", {},
     lambda u: u.fault_block(100, "error:3"), [], 0, "disk", ["block 100"]),
    ("a bad checksum in a success reply once", {},
     lambda u: u.fault_block(20, "bad_checksum"), [], 0, "disk", []),
    ("a bad checksum in every reply", {},
     lambda u: u.fault_block(20, *["bad_checksum"] * 12), [], 15, None,
     ["block 20: not read: the block's checksum did not hold at the 3840 bytes the unit sent",
      "1 block not read; nothing written to out.img"]),
    ("a bad checksum in every reply, --keep-going", {},
     lambda u: u.fault_block(20, *["bad_checksum"] * 12), ["--keep-going"], 15, "missing 20",
     ["block 20: not read", "written to out.img, but not the unit's: block 20"]),
    ("an unknown error byte", {},
     lambda u: u.fault_block(7, *["error:5"] * 3), [], 15, None,
     ["block 7: not read: the unit answered: error byte 0x35 ('5'), which this program does not "
      "know"]),
    ("a mixed layout", {"long_layout": False, "mixed_block": 30}, lambda u: None, [], 0, "zvb",
     ["fit neither raw layout", "out.img.zvb"]),
    ("a unit that resets mid-backup", {},
     lambda u: setattr(u, "script", after_requests(50, *["silent"] * 6 + ["no_image"] * 3)), [],
     0, "disk", ["read again"]),
]


@pytest.mark.parametrize("case", BACKUPS, ids=[c[0] for c in BACKUPS])
def test_backup_of_a_misbehaving_unit_is_whole_or_says_what_is_missing(run, unit, tmp_path, case):
    _, disk_args, setup, options, exit_code, holds, pieces = case
    image, lengths = unit_disk(**disk_args)
    unit.load(image, lengths)
    setup(unit)
    code, out, err = run("backup", "--device", unit.path, "out.img", *QUICK, *options, timeout=90)
    assert code == exit_code, err
    for piece in pieces:
        assert piece in err + out, (piece, err)
    # Only a block that a listed program owns and the unit calls bad goes through ReadProgram.
    assert unit.requests("r") == 0
    written = tmp_path / "out.img"
    if holds is None:
        assert not written.exists() and not (tmp_path / "out.img.zvb").exists()
    elif holds == "zvb":
        assert not written.exists()
        data = m.read(tmp_path / "out.img.zvb")
        assert data[:12] == b"ZVBLOCKS\x01\x00\xa0\x00"
        assert [int.from_bytes(data[12 + 4 * n:16 + 4 * n], "little") for n in range(160)] == lengths
        assert data[652:] == image
        # Whatever backup writes, the other commands read.
        code, out, err = run("ls", "out.img.zvb", "--json")
        assert code == 0 and [r["name"] for r in json.loads(out)] == ["PROG-A", "PROG-B"], err
        code, out, err = run("check", "out.img.zvb")
        assert code == 0, out + err
    elif holds == "disk":
        assert m.read(written) == image
    else:
        missing = [int(n) for n in holds.split()[1:]]
        assert m.read(written) == missing_mark(image, lengths, missing)
        code, out, err = run("check", "out.img")
        assert code == 1 and all("block %d: bad checksum" % n in out for n in missing), out


def test_a_backup_asked_for_as_zvb_is_in_the_lossless_format_whatever_its_layout(run, unit,
                                                                                tmp_path):
    image, lengths = unit_disk(long_layout=False)
    unit.load(image, lengths)
    code, out, err = run("backup", "--device", unit.path, "copy.zvb", *QUICK)
    assert code == 0, err
    data = m.read(tmp_path / "copy.zvb")
    assert data[:8] == b"ZVBLOCKS" and data[652:] == image
    assert not (tmp_path / "copy.zvb.zvb").exists()
    code, out, err = run("ls", "copy.zvb")
    assert code == 0 and "PROG-A" in out, err


def test_a_dead_line_ends_at_the_first_request_with_the_cable_hint(run, unit, tmp_path):
    unit.dead = True
    started = time.monotonic()
    code, out, err = run("backup", "--device", unit.path, "out.img", *QUICK, "--retries", "2",
                         timeout=60)
    took = time.monotonic() - started
    assert code == 6, err
    assert "the unit did not answer" in err and "null-modem" in err, err
    assert "waiting for the unit" in err, err
    assert unit.requests("l") == 3 and unit.requests("l", 0) == 3
    assert not (tmp_path / "out.img").exists()
    print("dead line, 3 tries of 400 ms: exit 6 after %.1f s" % took)


@pytest.mark.parametrize("error, text, exit_code", [
    ("1", "the unit answered: no image loaded", 7),
    ("3", "the unit answered: bad block", 8),
    ("7", "the unit answered: not found", 9),
    ("8", "the unit answered: disk full", 10),
    ("5", "the unit answered: error byte 0x35 ('5'), which this program does not know", 14),
    ("\x00", "the unit answered: error byte 0x00, which this program does not know", 14),
])
def test_every_error_byte_has_a_name_or_its_value_and_an_exit_code(run, unit, error, text,
                                                                   exit_code):
    unit.fault("l", "error:" + error)
    code, out, err = run("block", "--device", unit.path, "7", *QUICK)
    assert (code, text in err) == (exit_code, True), err


def test_backup_force_onto_a_served_image_warns_as_the_other_verbs_do(run, unit, tmp_path):
    image = tmp_path / "served.img"
    m.write(image, m.formatted())
    with image_lock.held(str(image), "vestran-emu, process 1, token posix-0000000000000001"):
        code, out, err = run("backup", "--device", unit.path, image, "--force", *QUICK)
    assert code == 0, err
    assert ("warning: %s is being served by vestran-emu, process 1; backup replaces it anyway "
            "(--force), and the service's next save undoes that" % image) in err, err


def run_on_a_terminal(binary, args, cwd, timeout=120):
    """The tool with its standard error on a pseudo-terminal, as a technician sees it: (exit
    code, everything it drew there)."""
    master, slave = os.openpty()
    process = subprocess.Popen([binary] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    drawn = bytearray()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            drawn += chunk
        elif process.poll() is not None:
            break
    os.close(master)
    return process.wait(10), drawn.decode("latin-1")


@pytest.mark.parametrize("verb", ["backup", "info"])
def test_progress_on_a_terminal_fits_79_columns_and_says_when_it_waits(disk_binary, unit, tmp_path,
                                                                      verb):
    unit.fault_block(5, "silent", "silent")  # 0.8 s of silence and a drain: over a second
    args = [verb, "--device", unit.path] + (["out.img"] if verb == "backup" else []) + QUICK
    code, drawn = run_on_a_terminal(disk_binary, args, str(tmp_path))
    assert code == 0, drawn
    lines = [l for l in re.split(r"[\r\n]", drawn) if l.strip()]
    assert all(len(l) <= 79 for l in lines), [l for l in lines if len(l) > 79]
    assert any("waiting for the unit" in l and " 5/160 blocks" in l for l in lines), lines
    last = [l for l in lines if "160/160 blocks" in l]
    assert last and " 409600 bytes" in last[-1] and " 0 B/s" not in last[-1], lines


def test_a_device_without_permission_names_its_group(disk_binary, tmp_path):
    device = str(tmp_path / "ttyNOACCESS")
    socat = subprocess.Popen(["socat", "pty,raw,echo=0,mode=0,link=" + device,
                              "pty,raw,echo=0,link=" + str(tmp_path / "other-end")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(device):
            assert time.monotonic() < deadline, "no pty from socat"
            time.sleep(0.02)
        group = grp.getgrgid(os.stat(device).st_gid).gr_name
        command = [disk_binary, "ls", "--device", device]
        if os.geteuid() == 0:  # root obeys the mode bits once it may no longer override them
            command = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"] + command
        done = subprocess.run(command, capture_output=True, timeout=20)
    finally:
        socat.terminate()
        socat.wait(10)
    assert done.returncode == 5, done
    assert ("Permission denied (the device belongs to the group %s: add your user to it, for "
            "example with \"usermod -a -G %s" % (group, group)).encode() in done.stderr, done.stderr
