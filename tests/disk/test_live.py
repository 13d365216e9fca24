"""vestran-disk live against vestran-emu over a socat pty pair: the verbs, backup, restore, the trace."""
import json
import re

import diskmodel as m


def test_program_and_block_commands_on_a_served_image(run, serve, socat_pair, tmp_path):
    image = tmp_path / "disk.img"
    expected = m.formatted(True)
    for n in range(10, 160):
        m.seal(expected, n, True)
    m.write(image, expected)
    first, second = m.program_file(b"PART-A", b"r1", 1), m.program_file(b"PART-B", b"r1", 2)
    m.write(tmp_path / "a.vprg", first)
    m.write(tmp_path / "b.vprg", second)
    service = serve(image, "--trace", "emu.trace")
    live = ["--device", socat_pair.b]

    code, out, err = run("put", *live, "a.vprg", "b.vprg", "--trace", "put.trace")
    assert code == 0, err
    m.store_program(expected, 4, 0, first, True)
    m.store_program(expected, 4, 1, second, True)
    code, out, err = run("ls", *live, "--json")
    assert [(r["name"], r["info"], r["entry"], r["data_block"]) for r in json.loads(out)] == [
        ("PART-A", "r1", 0, 10), ("PART-B", "r1", 1, 11)], err
    code, out, err = run("get", *live, "PART-A", "-o", "got.vprg")
    assert code == 0, err
    assert m.read(tmp_path / "got.vprg") == first[:2588] + expected[
        m.block_offset(10, True) + 2558:m.block_offset(10, True) + 2560]
    assert run("mv", *live, "PART-B", "PART-A")[0] == 11  # refused: two of one name
    assert run("mv", *live, "PART-B", "PART-C")[0] == 0
    m.set_entry(expected, 4, 1, b"PART-C", b"r1", long_layout=True)
    assert run("rm", *live, "PART-A")[0] == 0
    m.set_entry(expected, 4, 0, b"PART-A", b"r1", marker=0, long_layout=True)
    code, out, err = run("rm", *live, "NOTHING")
    assert code == 9 and "not found" in err
    code, out, err = run("block", *live, "4", "-o", "dir.bin")
    assert code == 0, err
    assert m.read(tmp_path / "dir.bin") == expected[m.block_offset(4, True):m.block_offset(5, True)]
    # Data block 10 keeps a stale 3840-byte checksum after WriteProgram.
    code, out, err = run("block", *live, "10")
    assert code == 8 and "bad block" in err

    assert service.stop() == 0
    assert m.read(image) == expected

    # The client's trace and the service's hold the same request frames.
    requests = lambda text: re.findall(r"> request (\w+) 0x.. len (\d{4}) crc good", text)
    put_trace = open(tmp_path / "put.trace").read()
    assert requests(put_trace) == [("WriteProgram", "2598"), ("WriteProgram", "2598")]
    assert len(re.findall(r"< ack 0x2B", put_trace)) == 2
    assert re.findall(r"< reply (\w+) 0x77 len 0023 crc good data\(15\): 50 41 52 54 2D 41",
                      put_trace) == ["WriteProgram"]
    emu_trace = open(tmp_path / "emu.trace").read()
    assert requests(emu_trace)[:2] == requests(put_trace)
    assert "data(2590): 50 41 52 54 2D 41 00" in emu_trace and " ...\n" in emu_trace


def test_format_live(run, serve, socat_pair, tmp_path):
    image = tmp_path / "disk.img"
    data = m.formatted()
    m.store_program(data, 4, 0, m.program_file(b"GONE", b"", 1))
    m.write(image, data)
    service = serve(image)
    code, out, err = run("format", "--device", socat_pair.b, "--yes")
    assert code == 0, err
    assert "format: 160/160 blocks" in err
    assert service.stop() == 0
    assert m.read(image) == m.formatted()


def test_backup_recovers_a_stale_long_block_through_read_program(run, serve, socat_pair, tmp_path):
    image = tmp_path / "disk.img"
    data = m.formatted(True)
    program = m.program_file(b"STALE", b"", 5)
    m.store_program(data, 4, 3, program, True)  # block 13: checksum good as 2560 bytes only
    data[m.block_offset(20, True) + 9] = 1        # block 20: bad, owned by nobody
    m.write(image, data)
    serve(image)
    code, out, err = run("backup", "--device", socat_pair.b, "copy.img", "--retries", "0")
    assert code == 15 and "nothing written" in err, err
    assert "block 20: not read: the unit answered: bad block" in err, err
    assert "block 13: partly recovered (its first 2560 bytes, program STALE)" in err, err
    assert not (tmp_path / "copy.img").exists()
    code, out, err = run("backup", "--device", socat_pair.b, "copy.img", "--retries", "0",
                         "--keep-going")
    assert code == 15, err
    assert "block 13: partly recovered (its first 2560 bytes, program STALE)" in err
    copy = m.read(tmp_path / "copy.img")
    expected = bytearray(data)
    at = m.block_offset(13, True)
    expected[at + 2560:at + 3840] = bytes(1280)
    at = m.block_offset(20, True)
    expected[at:at + 3840] = bytes(3838) + b"\xFF\xFF"  # not the unit's: fails its checksum
    assert copy == expected
    # The copy answers for block 13 as the unit does: ReadBlock refuses it, ReadProgram reads it.
    assert run("block", "copy.img", "13")[0] == 8
    assert run("get", "copy.img", "STALE", "-o", "stale.vprg")[0] == 0
    assert m.read(tmp_path / "stale.vprg")[:2560 + 30] == program[:30] + data[
        m.block_offset(13, True):m.block_offset(13, True) + 2560]


def test_backup_of_a_long_disk_with_a_stale_program_block_is_whole(run, serve, socat_pair,
                                                                   tmp_path):
    """A program written by the controller on a long disk keeps a stale long checksum: the unit
    refuses the block, ReadProgram gives all of it that any request can, and the backup is good."""
    image = tmp_path / "disk.img"
    data = m.formatted(True)
    m.store_program(data, 4, 3, m.program_file(b"STALE", b"", 5), True)
    m.write(image, data)
    serve(image)
    code, out, err = run("backup", "--device", socat_pair.b, "copy.img", "--retries", "0")
    assert code == 0, err
    assert "block 13: partly recovered" in err
    expected = bytearray(data)
    at = m.block_offset(13, True)
    expected[at + 2560:at + 3840] = bytes(1280)
    assert m.read(tmp_path / "copy.img") == expected


def test_restore_then_backup_round_trips_and_equals_the_served_file(run, serve, socat_pair,
                                                                   tmp_path):
    served = tmp_path / "served.img"
    m.write(served, m.formatted())
    source = m.formatted(True)
    m.store_program(source, 5, 2, m.program_file(b"MOVED", b"x", 3), True)
    for n in range(10, 160):
        m.seal(source, n, True)
    m.write(tmp_path / "source.img", source)
    service = serve(served)
    live = ["--device", socat_pair.b]
    code, out, err = run("restore", "source.img", *live)
    assert code == 13, err  # no terminal: needs --yes
    code, out, err = run("restore", "source.img", *live, "--yes")
    assert code == 0 and "verified" in out, err
    code, out, err = run("backup", *live, "back.img")
    assert code == 0, err
    assert m.read(tmp_path / "back.img") == source
    assert service.stop() == 0
    assert m.read(served) == source  # a 601600-byte image now, saved by the service


def test_check_sees_a_layout_no_save_can_write(run, serve, socat_pair, tmp_path):
    image = tmp_path / "disk.img"
    m.write(image, m.formatted(True))
    serve(image)
    live = ["--device", socat_pair.b]
    # A 2560-byte write into a long block leaves a layout no save can write.
    m.write(tmp_path / "short.bin", bytes(2560))
    assert run("write-block", *live, "30", "short.bin", "--yes")[0] == 0
    code, out, err = run("check", *live)
    assert code == 1, err
    assert out.splitlines() == [
        "layout mixed: 149 long blocks, 600320 bytes: neither 409600 nor 601600 bytes, so it "
        "cannot be saved as an image"]
