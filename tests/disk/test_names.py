"""One name form both ways: names typed in UTF-8 or \\xNN stored as Windows-1252 bytes, and shown
the same by ls, ls --json, get and the service's status lines, trailing spaces included."""
import json
import re

import pytest

import diskmodel as m


def cp1252_text(raw):
    """The bytes as text, by Python's own code page tables: printable characters as themselves, a
    backslash doubled, every other byte as \\xNN."""
    out = []
    for b in raw:
        try:
            character = bytes([b]).decode("cp1252")
        except UnicodeDecodeError:
            character = None
        if b == 0x5C:
            out.append("\\\\")
        elif character is not None and character.isprintable():
            out.append(character)
        else:
            out.append("\\x%02X" % b)
    return "".join(out)


def shown(raw):
    """In quotes when a space at either end or a leading quote would hide."""
    text = cp1252_text(raw)
    if text and (text[0] == " " or text[-1] == " " or text[0] == '"'):
        return '"' + text.replace('"', '\\"') + '"'
    return text


NAMES = [
    # id, as typed, the bytes on the disk
    ("a letter of the code page in UTF-8", "LID-\u00d8-7", b"LID-\xd8-7"),
    ("the euro sign and S caron", "\u20ac5-\u0160", b"\x805-\x8a"),
    ("control bytes as escapes", "A\\x01B\\x1f", b"A\x01B\x1f"),
    ("trailing spaces", "MOULD  ", b"MOULD  "),
    ("trailing spaces in the quoted form", '"MOULD 2  "', b"MOULD 2  "),
    ("only escapes", "\\x81\\x8D\\x90", b"\x81\x8d\x90"),
    ("a backslash", "A\\\\B", b"A\\B"),
    ("a no-break space", "A\u00a0B", b"A\xa0B"),
    ("a leading quote", '\\"Q', b'"Q'),
]


def put_all(run, image, tmp_path):
    m.write(tmp_path / "p.vprg", m.program_file(b"", b"", 1))
    for index, (what, typed, raw) in enumerate(NAMES):
        code, out, err = run("put", image, "p.vprg", "--name", typed, "--info", "I%d" % index,
                             encoding="utf-8")
        assert code == 0, (what, err)
        assert out == "p.vprg -> %s\n" % shown(raw), (what, out)


def test_names_round_trip_through_put_ls_json_get_and_the_service(run, serve, socat_pair,
                                                                  tmp_path):
    image = tmp_path / "disk.img"
    m.write(image, m.formatted())
    put_all(run, image, tmp_path)
    data = m.read(image)
    for index, (what, typed, raw) in enumerate(NAMES):
        at = m.entry_offset(4, index)
        assert data[at + 2:at + 17] == raw.ljust(15, b"\0"), what

    code, out, err = run("ls", image, "--json", encoding="utf-8")
    assert code == 0, err
    rows = json.loads(out)
    assert [(r["name"], r["name_hex"]) for r in rows] == [
        (shown(raw), raw.ljust(15, b"\0").hex().upper()) for _, _, raw in NAMES]
    assert [r["info"] for r in rows] == ["I%d" % i for i in range(len(NAMES))]

    code, out, err = run("ls", image, encoding="utf-8")
    assert code == 0, err
    lines = out.splitlines()
    for index, (what, typed, raw) in enumerate(NAMES):
        # Aligned by what the terminal shows: each info begins in the same column.
        assert lines[1 + index].startswith(shown(raw) + " "), (what, lines[1 + index])
        assert lines[1 + index].index(" I%d " % index) == lines[0].index(" INFO"), lines

    for index, (what, typed, raw) in enumerate(NAMES):
        # The shown form is taken back as the name it shows.
        code, out, err = run("get", image, shown(raw), "-o", "%d.vprg" % index, encoding="utf-8")
        assert code == 0, (what, err)
        assert m.read(tmp_path / ("%d.vprg" % index))[:15] == raw.ljust(15, b"\0"), what

    service = serve(image)
    for index, (what, typed, raw) in enumerate(NAMES):
        code, out, err = run("get", "--device", socat_pair.b, shown(raw), "-o", "live%d.vprg" % index,
                             encoding="utf-8")
        assert code == 0, (what, err)
        # The service shows the name between its brackets in the same form, quotes aside.
        line = "Read Program <%s>" % cp1252_text(raw)
        service.wait_line(re.escape(line.encode("utf-8").decode("latin-1")))


@pytest.mark.parametrize("typed, complaint", [
    ("\u0141\u00f3d\u017a", "\u0141 (U+0141) is not a character of Windows-1252"),
    ("A\\q", "\\q is not an escape"),
    ("A\\x00", "a NUL byte ends a name"),
    ("\u00d8" * 16, "at most 15 bytes (this one has 16)"),
    ("", "a program name cannot be empty"),
    ('""', "a program name cannot be empty"),
])
def test_a_name_the_disk_cannot_hold_is_refused_with_its_reason(run, tmp_path, typed, complaint):
    image = tmp_path / "disk.img"
    m.write(image, m.formatted())
    m.write(tmp_path / "p.vprg", m.program_file(b"P", b"", 1))
    for args in (["put", image, "p.vprg", "--name", typed], ["rm", image, typed],
                 ["get", image, typed]):
        code, out, err = run(*args, encoding="utf-8")
        assert (code, complaint in err) == (2, True), (args, err)
    assert m.read(image) == m.formatted()


def test_an_info_is_typed_and_shown_in_the_same_form(run, tmp_path):
    image = tmp_path / "disk.img"
    m.write(image, m.formatted())
    m.write(tmp_path / "p.vprg", m.program_file(b"P", b"", 1))
    code, out, err = run("put", image, "p.vprg", "--info", "St\u00e4hl \\x01 ", encoding="utf-8")
    assert code == 0, err
    at = m.entry_offset(4, 0)
    assert m.read(image)[at + 22:at + 37] == b"St\xe4hl \x01 ".ljust(15, b"\0")
    code, out, err = run("ls", image, "--json", encoding="utf-8")
    row = json.loads(out)[0]
    assert (row["info"], row["info_hex"]) == ('"St\u00e4hl \\x01 "',
                                              b"St\xe4hl \x01 ".ljust(15, b"\0").hex().upper())
    code, out, err = run("put", image, "p.vprg", "--info", "\u20ac" * 16, encoding="utf-8")
    assert code == 2 and "program info has at most 15 bytes" in err, err
