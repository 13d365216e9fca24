"""vestran-disk offline on an image whose service was killed: the changes in its journal are part of the disk."""
import json
import os
import signal
import struct
import zlib

import diskmodel as m


def test_offline_tools_see_and_keep_the_changes_a_killed_service_journaled(run, serve, socat_pair,
                                                                          tmp_path):
    image = tmp_path / "disk.img"
    m.write(image, m.formatted())
    program = m.program_file(b"PART-A", b"r1", 1)
    m.write(tmp_path / "a.vprg", program)
    block30 = bytes([7]) + bytes(2557) + bytes([7, 0])  # sealed: the sum of the rest is 7
    m.write(tmp_path / "b30.bin", block30)
    service = serve(image)
    live = ["--device", socat_pair.b]
    assert run("put", *live, "a.vprg", "--yes")[0] == 0
    assert run("write-block", *live, "30", "b30.bin", "--yes")[0] == 0
    service.stop(signal.SIGKILL)
    assert m.read(image) == m.formatted(), "--no-autosave saved before the kill"
    journal = str(image) + ".journal"
    assert os.path.exists(journal)

    # A reader sees the disk the controller was told about, and changes nothing.
    code, out, err = run("ls", image, "--json")
    assert code == 0, err
    assert [row["name"] for row in json.loads(out)] == ["PART-A"]
    assert "2 change(s)" in err and "are included" in err, err
    assert m.read(image) == m.formatted() and os.path.exists(journal)

    # A writer saves them with its own change; the journal has then done its work.
    block31 = bytes([9]) + bytes(2557) + bytes([9, 0])
    m.write(tmp_path / "b31.bin", block31)
    code, out, err = run("write-block", image, "31", "b31.bin", "--yes")
    assert code == 0, err
    expected = m.formatted()
    m.store_program(expected, 4, 0, program)
    expected[30 * 2560:31 * 2560] = block30
    expected[31 * 2560:32 * 2560] = block31
    assert m.read(image) == expected
    assert not os.path.exists(journal)

    # Nothing is applied twice: the service finds no journal.
    service = serve(image)
    assert not [t for t in service.texts() if t.startswith("Recovered")]
    assert service.stop() == 0
    assert m.read(image) == expected


def journal_file(image_bytes, name, changes):
    """A journal as the service writes it, built here from its layout: header naming the image
    file (size, CRC-32, name), then one record per change, a change a list of (block, bytes)."""
    header = b"VVJRNL02" + struct.pack("<qIH", len(image_bytes), zlib.crc32(image_bytes),
                                       len(name)) + name
    out = header + struct.pack("<I", zlib.crc32(header))
    for sequence, blocks in enumerate(changes, 1):
        record = b"CHG1" + struct.pack("<IH", sequence, len(blocks))
        for number, data in blocks:
            record += struct.pack("<HH", number, len(data)) + data
        out += record + struct.pack("<I", zlib.crc32(record))
    return out


def test_apply_journal_applies_a_kept_journal_to_the_image_named_and_leaves_the_journal(run,
                                                                                      tmp_path):
    written_for = m.formatted()
    m.store_program(written_for, 4, 1, m.program_file(b"OLD", b"", 9))
    program = m.program_file(b"PART-B", b"r2", 2)
    after = m.formatted()
    m.store_program(after, 4, 0, program)
    block30 = bytes([5]) + bytes(2557) + bytes([5, 0])
    after[30 * 2560:31 * 2560] = block30
    changes = [[(10, bytes(after[10 * 2560:11 * 2560])), (4, bytes(after[4 * 2560:5 * 2560]))],
               [(30, block30)]]
    kept = tmp_path / "press.img.journal.not-applied"
    m.write(kept, journal_file(bytes(written_for), b"press.img", changes))
    image = tmp_path / "disk.img"
    m.write(image, m.formatted())

    # Asks first; without a terminal only --yes does it.
    code, out, err = run("apply-journal", kept, image)
    assert code == 13 and "--yes" in err, err
    assert m.read(image) == m.formatted()

    code, out, err = run("apply-journal", kept, image, "--yes")
    assert code == 0, err
    assert "2 change(s) from %s applied and saved" % kept in out, out
    assert m.read(image) == after
    assert m.read(kept) == journal_file(bytes(written_for), b"press.img", changes)
    assert sorted(os.listdir(tmp_path)) == ["disk.img", "press.img.journal.not-applied"]


def test_apply_journal_stops_at_damage_and_refuses_what_is_no_journal(run, tmp_path):
    blocks = [bytes([n]) + bytes(2557) + bytes([n, 0]) for n in (20, 21, 22)]
    journal = bytearray(journal_file(b"", b"x.img", [[(20 + i, b)] for i, b in enumerate(blocks)]))
    second = 26 + len(b"x.img") + 14 + 4 + 2560
    journal[second + 50] ^= 0x20
    damaged = tmp_path / "damaged.journal"
    m.write(damaged, journal)
    image = tmp_path / "disk.img"
    m.write(image, m.formatted())
    code, out, err = run("apply-journal", damaged, image, "--yes")
    assert code == 0, err
    assert ("damaged at byte %d: 1 whole change(s) after it are not applied" % second) in err, err
    expected = m.formatted()
    expected[20 * 2560:21 * 2560] = blocks[0]
    assert m.read(image) == expected

    m.write(tmp_path / "text.journal", b"not a journal at all")
    code, out, err = run("apply-journal", tmp_path / "text.journal", image, "--yes")
    assert code == 2 and "not a journal" in err, err
    code, out, err = run("apply-journal", tmp_path / "none.journal", image, "--yes")
    assert code == 3 and "none.journal" in err, err
    assert m.read(image) == expected


def test_apply_journal_after_damage_takes_the_whole_records_after_it_and_names_them(run, tmp_path):
    blocks = [bytes([n]) + bytes(2557) + bytes([n, 0]) for n in (20, 21, 22)]
    header = 26 + len(b"x.img")
    record = 14 + 4 + 2560
    for damaged_record, taken in ((1, [0, 2]), (0, [1, 2])):
        journal = bytearray(journal_file(b"", b"x.img", [[(20 + i, b)] for i, b in enumerate(blocks)]))
        damage = header + damaged_record * record
        journal[damage + 50] ^= 0x20
        damaged = tmp_path / "damaged.journal"
        m.write(damaged, journal)
        image = tmp_path / "disk.img"
        m.write(image, m.formatted())
        if damaged_record == 0:
            # Without the option nothing before the damage is there to apply: the way on is named.
            code, out, err = run("apply-journal", damaged, image, "--yes")
            assert code == 0, err
            assert "--after-damage" in err, err
            assert m.read(image) == m.formatted()
        code, out, err = run("apply-journal", damaged, image, "--after-damage", "--yes")
        assert code == 0, err
        expected = m.formatted()
        for i in taken:
            expected[(20 + i) * 2560:(21 + i) * 2560] = blocks[i]
        assert m.read(image) == expected, damaged_record
        after = [i for i in taken if i > damaged_record]
        for i in after:
            assert ("after the damage: the change at byte %d (sequence %d, block %d)"
                    % (header + i * record, i + 1, 20 + i)) in err, err
        assert "%d change(s) from %s applied and saved" % (len(taken), damaged) in out, out
        assert m.read(damaged) == journal
