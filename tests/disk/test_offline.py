"""vestran-disk on image files: every change checked against the image's bytes, listings, checks, refusals."""
import contextlib
import json
import os
import subprocess

import pytest

import diskmodel as m
import image_lock


@pytest.mark.parametrize("long_layout", [False, True], ids=["short", "long"])
def test_each_change_leaves_the_bytes_a_controller_request_would(run, tmp_path, long_layout):
    image = tmp_path / "disk.img"
    expected = m.formatted(long_layout)
    code, out, err = run("create", image, *(["--long"] if long_layout else []))
    assert code == 0, err
    assert m.read(image) == expected

    first = m.program_file(b"PART-A", b"rev 1", 1)
    second = m.program_file(b"PART-B", b"rev 1", 2)
    replaced = m.program_file(b"PART-A", b"rev 2", 3)
    raw = bytes(range(256)) * 10
    m.write(tmp_path / "a.vprg", first)
    m.write(tmp_path / "b.vprg", second)
    m.write(tmp_path / "a2.vprg", replaced)
    m.write(tmp_path / "raw.bin", raw)

    steps = [
        (["put", image, "a.vprg", "b.vprg"],
         lambda: (m.store_program(expected, 4, 0, first, long_layout),
                  m.store_program(expected, 4, 1, second, long_layout))),
        # Same name: replaced in its own entry and data block.
        (["put", image, "a2.vprg"], lambda: m.store_program(expected, 4, 0, replaced, long_layout)),
        (["mv", image, "PART-B", "PART-C"],
         lambda: m.set_entry(expected, 4, 1, b"PART-C", b"rev 1", long_layout=long_layout)),
        (["rm", image, "PART-C"],
         lambda: m.set_entry(expected, 4, 1, b"PART-C", b"rev 1", marker=0, long_layout=long_layout)),
        (["write-block", image, "7", "raw.bin", "--yes"],
         lambda: expected.__setitem__(slice(7 * 2560, 8 * 2560), raw)),
    ]
    for args, change in steps:
        code, out, err = run(*args)
        assert code == 0, (args, err)
        change()
        assert m.read(image) == expected, "after %s" % args

    # Format leaves every block short, whatever the layout was.
    code, out, err = run("format", image, "--yes")
    assert code == 0, err
    assert m.read(image) == m.formatted(False)


def test_ls_json_lists_places_and_deleted_entries(run, tmp_path):
    image = tmp_path / "disk.img"
    data = m.formatted()
    m.store_program(data, 4, 0, m.program_file(b"ONE", b"first", 1))
    m.set_entry(data, 4, 1, b"GONE", b"old", marker=0)
    m.store_program(data, 5, 3, m.program_file(b"TWO\x01", b"x\xe9", 2))
    m.set_entry(data, 6, 0, b"SIX", b"")
    m.write(image, data)

    code, out, err = run("ls", image, "--json", encoding="utf-8")
    assert code == 0, err
    rows = json.loads(out)
    # Names and infos in the form ls shows them: Windows-1252 characters, \xNN for the rest.
    assert [(r["name"], r["info"], r["directory_block"], r["entry"], r["data_block"], r["deleted"])
            for r in rows] == [
        ("ONE", "first", 4, 0, 10, False),
        ("TWO\\x01", "x\xe9", 5, 3, 63, False),
        ("SIX", "", 6, 0, None, False),
    ]
    assert rows[1]["name_hex"] == "54574F01" + "00" * 11
    code, out, err = run("ls", image, "--json", "--all")
    assert [r["name"] for r in json.loads(out) if r["deleted"]] == ["GONE"]

    code, out, err = run("ls", image)
    assert "TWO\\x01" in out and "3 programs" in out


def test_get_then_put_into_another_image_round_trips(run, tmp_path):
    source, target = tmp_path / "a.img", tmp_path / "b.img"
    data = m.formatted(True)
    program = m.program_file(b"MOULD 7", b"steel", 9)
    m.store_program(data, 5, 10, program, long_layout=True)
    m.write(source, data)
    assert run("create", target)[0] == 0

    code, out, err = run("get", source, "MOULD 7")
    assert code == 0, err
    saved = m.read(tmp_path / "MOULD_7.vprg")
    assert len(saved) == 2590
    assert saved == program[:2588] + saved[2588:] and saved[2588:] == data[
        m.block_offset(70, True) + 2558:m.block_offset(70, True) + 2560]
    # An existing file is kept.
    assert run("get", source, "MOULD 7")[0] == 11

    assert run("put", target, "MOULD_7.vprg")[0] == 0
    code, out, err = run("get", target, "MOULD 7", "-o", "again.vprg")
    assert code == 0, err
    assert m.read(tmp_path / "again.vprg") == saved


def plant(data, what):
    if what == "bad data block":
        m.store_program(data, 4, 2, m.program_file(b"HURT", b"", 4))
        data[m.block_offset(12, False) + 5] ^= 0xFF
    elif what == "bad directory block":
        data[m.block_offset(5, False) + 100] = 7
    elif what == "duplicate name":
        m.store_program(data, 4, 0, m.program_file(b"TWIN", b"", 5))
        m.store_program(data, 5, 0, m.program_file(b"TWIN", b"", 6))
    elif what == "block-6 entry":
        m.set_entry(data, 6, 4, b"LOST")


@pytest.mark.parametrize("fault,line", [
    ("bad data block", "program HURT (block 4 entry 2): its data block 12 fails its checksum"),
    ("bad directory block", "block 5: bad checksum (2560-byte block)"),
    ("duplicate name", "program TWIN: the name is in block 4 entry 0 and in block 5 entry 0"),
    ("block-6 entry", "program LOST (block 6 entry 4): listed, but block 6 is never searched"),
])
def test_check_reports_each_planted_fault(run, tmp_path, fault, line):
    image = tmp_path / "disk.img"
    data = m.formatted()
    m.store_program(data, 4, 1, m.program_file(b"FINE", b"", 3))
    plant(data, fault)
    m.write(image, data)
    code, out, err = run("check", image)
    assert code == 1, (out, err)
    assert any(l.startswith(line) for l in out.splitlines()), out


def test_check_passes_a_clean_image_and_names_a_stale_long_checksum(run, tmp_path):
    image = tmp_path / "disk.img"
    data = m.formatted(True)
    m.store_program(data, 4, 1, m.program_file(b"FINE", b"", 3), long_layout=True)
    m.write(image, data)
    # WriteProgram left the long block's own checksum stale.
    code, out, err = run("check", image)
    assert (code, out.splitlines()) == (1, [
        "block 11: bad checksum (3840-byte block); its program's 2560 bytes are good: ReadBlock "
        "refuses it, ReadProgram and backup still read them"]), err
    m.seal(data, 11, True)
    m.write(image, data)
    code, out, err = run("check", image)
    assert (code, out.strip()) == (0, "%s: no problems found" % image), err


def test_a_served_image_is_refused_to_writers_and_read_with_a_warning(run, tmp_path):
    image = tmp_path / "disk.img"
    m.write(image, m.formatted())
    m.write(tmp_path / "a.vprg", m.program_file(b"P", b"", 1))
    with image_lock.held(str(image), "vestran-emu, process 1, token posix-0000000000000001"):
        code, out, err = run("put", image, "a.vprg")
        assert code == 12 and "being served" in err and "vestran-emu, process 1" in err
        assert m.read(image) == m.formatted()
        code, out, err = run("ls", image)
        assert code == 0 and "may be newer" in err
        assert run("put", image, "a.vprg", "--force")[0] == 0
    assert m.read(image) != m.formatted()


def test_bad_input_is_refused_with_its_reason_and_nothing_written(run, tmp_path):
    image = tmp_path / "disk.img"
    m.write(image, m.formatted())
    m.write(tmp_path / "short.vprg", m.program_file(b"P", b"", 1)[:2589])
    m.write(tmp_path / "long.vprg", m.program_file(b"P", b"", 1) + b"\0")
    m.write(tmp_path / "ok.vprg", m.program_file(b"P", b"", 1))
    m.write(tmp_path / "cut.img", m.formatted()[:409599])
    m.write(tmp_path / "big.img", m.formatted() + b"\0")
    m.write(tmp_path / "block.bin", b"\0" * 2561)
    os.mkdir(tmp_path / "folder")
    os.mkfifo(tmp_path / "fifo.img")
    cases = [
        (["put", image, "short.vprg"], 2, "2589 bytes; a program file is exactly 2590"),
        (["put", image, "ok.vprg", "long.vprg"], 2, "2591 bytes"),
        (["put", image, "ok.vprg", "--name", "SIXTEEN-LETTERS!"], 2, "at most 15 bytes"),
        (["rm", image, "SIXTEEN-LETTERS!"], 2, "at most 15 bytes"),
        (["mv", image, "P", "SIXTEEN-LETTERS!"], 2, "at most 15 bytes"),
        (["block", image, "160"], 2, "blocks are numbered 0 to 159"),
        (["write-block", image, "x1", "block.bin", "--yes"], 2, "blocks are numbered 0 to 159"),
        (["write-block", image, "3", "block.bin", "--yes"], 2, "a block is 2560 or 3840 bytes"),
        (["ls", "cut.img"], 4,
         "cut.img: no format of this library recognises it (409599 bytes; a raw image has "
         "409600 or 601600 bytes)"),
        (["put", "big.img", "ok.vprg"], 4, "409601 bytes; a raw image has 409600 or 601600"),
        (["ls", "folder"], 3, "folder: not a regular file but a folder"),
        (["put", "fifo.img", "ok.vprg"], 3, "fifo.img: not a regular file but a FIFO"),
        (["put", image, "folder"], 3, "is a directory"),
        (["ls", "missing.img"], 3, "missing.img: no such file"),
        (["format", image], 13, "add --yes"),
        (["ls", image, "--long"], 2, "does not take --long"),
    ]
    before = sorted(os.listdir(tmp_path))
    for args, exit_code, message in cases:
        code, out, err = run(*args)
        assert (code, message in err) == (exit_code, True), (args, code, err)
        assert m.read(image) == m.formatted(), args
        assert sorted(os.listdir(tmp_path)) == before, args


def test_help_lists_every_command_and_the_exit_codes(run):
    code, out, err = run("--help")
    assert code == 0
    for verb in ["ls", "get", "put", "rm", "mv", "block", "write-block", "format", "create", "check",
                 "map", "info", "diff", "backup", "restore", "apply-journal"]:
        assert "\n  %s " % verb in out, verb
    assert "13  not confirmed" in out
    code, out, err = run("backup", "--help")
    assert code == 0 and "Usage: vestran-disk backup --device PATH IMAGE" in out
    assert run("--version")[1].startswith("vestran-disk ")


def test_diff_names_added_removed_and_changed_programs(run, tmp_path):
    a, b = tmp_path / "a.img", tmp_path / "b.img"
    da, db = m.formatted(), m.formatted()
    m.store_program(da, 4, 0, m.program_file(b"SAME", b"", 1))
    m.store_program(db, 4, 0, m.program_file(b"SAME", b"", 1))
    m.store_program(da, 4, 1, m.program_file(b"OLD", b"", 2))
    m.store_program(db, 4, 2, m.program_file(b"NEW", b"", 3))
    m.store_program(da, 4, 3, m.program_file(b"EDIT", b"v1", 4))
    m.store_program(db, 4, 3, m.program_file(b"EDIT", b"v2", 4))
    m.write(a, da)
    m.write(b, db)
    code, out, err = run("diff", a, b)
    assert code == 1, err
    assert sorted(out.splitlines()) == ["+ NEW", "- OLD", "~ EDIT (info)"]
    assert run("diff", a, a)[0] == 0


def test_diff_traces_both_targets_into_one_file(run, tmp_path):
    a, b = tmp_path / "a.img", tmp_path / "b.img"
    m.write(a, m.formatted())
    m.write(b, m.formatted())
    code, out, err = run("diff", a, b, "--trace", "both.trace")
    assert code == 0, err
    lines = (tmp_path / "both.trace").read_text().splitlines()
    # Each target's listing is asked for once; a second open would have cut the first's lines.
    assert sum(" ReadEntries " in line for line in lines) == 4, lines  # request and answer each


def test_info_json_holds_a_target_path_with_quotes_and_backslashes(run, tmp_path):
    image = tmp_path / 'odd "name" \\ here.img'
    m.write(image, m.formatted())
    code, out, err = run("info", image, "--json")
    assert code == 0, err
    info = json.loads(out)
    assert info["target"] == str(image)
    assert (info["programs"], info["free"], info["bad_blocks"]) == (0, 100, [])


def test_offline_refusals_speak_of_the_image(run, tmp_path):
    image = tmp_path / "disk.img"
    data = m.formatted()
    for i in range(100):
        m.set_entry(data, 4 + i // 50, i % 50, b"P%02d" % i)
    m.write(image, data)
    m.write(tmp_path / "new.vprg", m.program_file(b"NEW", b"", 1))
    cases = [
        (["put", image, "new.vprg"], 10, "NEW: %s: disk full (all 100 entries are used)" % image),
        (["rm", image, "MISSING"], 9, "MISSING: %s holds no program of that name" % image),
    ]
    for args, exit_code, message in cases:
        code, out, err = run(*args)
        assert (code, message in err, "the unit" in err) == (exit_code, True, False), (args, err)


@contextlib.contextmanager
def unwritable(folder):
    """The folder takes no new file, as a folder of another user's does."""
    os.chmod(folder, 0o555)
    try:
        yield
    finally:
        os.chmod(folder, 0o755)


# Root passes the mode bits: without these capabilities it obeys them as any user does.
AS_A_USER = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"] if os.geteuid() == 0 else []


def test_a_change_that_cannot_be_saved_prints_no_success_and_says_why(run, tmp_path):
    folder = tmp_path / "ro"
    folder.mkdir()
    image = folder / "disk.img"
    data = m.formatted()
    m.store_program(data, 4, 0, m.program_file(b"KEEP", b"", 1))
    m.write(image, data)
    m.write(tmp_path / "a.vprg", m.program_file(b"NEW", b"", 2))
    with unwritable(folder):
        for args in (["put", image, "a.vprg"], ["rm", image, "KEEP"], ["mv", image, "KEEP", "K2"],
                     ["format", image, "--yes"]):
            code, out, err = run(*args, prefix=AS_A_USER)
            assert code == 11 and out == "", (args, out, err)
            assert ("%s: the changes could not be saved, the file is as it was: " % image) in err
            assert str(folder) in err.split("as it was: ", 1)[1] and "Permission denied" in err, err
    assert m.read(image) == data


def test_check_and_diff_give_json(run, tmp_path):
    a, b = tmp_path / "a.img", tmp_path / "b.img"
    da, db = m.formatted(), m.formatted()
    m.store_program(da, 4, 0, m.program_file(b"SAME", b"", 1))
    m.store_program(db, 4, 0, m.program_file(b"SAME", b"", 1))
    m.store_program(da, 4, 1, m.program_file(b"OLD", b"", 2))
    m.store_program(db, 4, 2, m.program_file(b"N\xd8W", b"", 3))
    m.store_program(da, 4, 3, m.program_file(b"EDIT", b"v1", 4))
    m.store_program(db, 4, 3, m.program_file(b"EDIT", b"v2", 4))
    m.set_entry(db, 6, 0, b"SIX")
    db[m.block_offset(20, False) + 5] = 9
    m.write(a, da)
    m.write(b, db)
    code, out, err = run("diff", a, b, "--json", encoding="utf-8")
    assert code == 1, err
    diff = json.loads(out)
    assert diff["a"] == str(a) and diff["b"] == str(b)
    assert [p["name"] for p in diff["added"]] == ["N\u00d8W", "SIX"]
    assert [(p["name"], p["name_hex"]) for p in diff["removed"]] == [
        ("OLD", b"OLD".ljust(15, b"\0").hex().upper())]
    assert [(p["name"], p["info"], p["data"]) for p in diff["changed"]] == [("EDIT", True, False)]
    assert diff["unreadable"] == []
    code, out, err = run("diff", a, a, "--json")
    assert (code, json.loads(out)["changed"]) == (0, [])

    code, out, err = run("check", b, "--json")
    assert code == 1, err
    check = json.loads(out)
    assert check["target"] == str(b)
    assert [(p["kind"], p["block"], p["name"]) for p in check["problems"]] == [
        ("bad_checksum", 20, None), ("block6_entry", 6, "SIX")], check
    assert all(p["text"] for p in check["problems"])
    code, out, err = run("check", a, "--json")
    assert (code, json.loads(out)["problems"]) == (0, [])
