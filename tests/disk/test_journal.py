"""vestran-disk offline on an image whose service was killed: the changes in its journal are part of the disk."""
import json
import os
import signal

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
