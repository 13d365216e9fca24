#!/usr/bin/python3
"""Reads the resources out of the built VESTRAN_EMU.exe and checks them against what the program needs."""
# Usage: check_resources.py VESTRAN_EMU.exe OWNER
import struct
import sys

RT_ICON, RT_BITMAP, RT_DIALOG, RT_GROUP_ICON, RT_VERSION = 3, 2, 5, 14, 16
FRENCH = 0x040C

WS_CHILD, WS_VISIBLE, WS_BORDER, WS_TABSTOP, WS_GROUP, WS_VSCROLL = (
    0x40000000, 0x10000000, 0x00800000, 0x00010000, 0x00020000, 0x00200000)
DS_SETFONT = 0x40
ES_READONLY, ES_AUTOHSCROLL = 0x800, 0x80
SS_BITMAP, SS_LEFT = 0x0E, 0
BS_PUSHBUTTON = 0
CBS_DROPDOWNLIST, CBS_SORT = 0x3, 0x100
BUTTON, EDIT, STATIC, COMBOBOX = 0x80, 0x81, 0x82, 0x85
NONE = 0xFFFF  # control id -1
VISIBLE_CHILD = WS_CHILD | WS_VISIBLE
EDIT_STYLE = VISIBLE_CHILD | ES_READONLY | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP

# kind, id, text, x, y, cx, cy, style, in template order
CONTROLS = [
    (BUTTON, 1059, "Write change", 254, 28, 53, 15, VISIBLE_CHILD | BS_PUSHBUTTON | WS_TABSTOP),
    (STATIC, NONE, 119, 4, 7, 151, 90, VISIBLE_CHILD | SS_BITMAP),
    (STATIC, NONE, "Disk loaded :", 157, 15, 41, 11, VISIBLE_CHILD | SS_LEFT | WS_GROUP),
    (EDIT, 1000, "", 200, 12, 107, 14, EDIT_STYLE),
    (BUTTON, 1061, "Set Port", 254, 56, 53, 14, VISIBLE_CHILD | BS_PUSHBUTTON | WS_TABSTOP),
    (EDIT, 1062, "", 157, 83, 150, 13, EDIT_STYLE),
    (STATIC, NONE, "COM Port :", 157, 59, 41, 11, VISIBLE_CHILD | SS_LEFT | WS_GROUP),
    (COMBOBOX, 1063, "", 200, 57, 51, 76,
     VISIBLE_CHILD | CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL | WS_TABSTOP),
    (STATIC, NONE, "Drag and Drop one image\nfile on this window to load it.", 159, 28, 92, 17,
     VISIBLE_CHILD | SS_LEFT | WS_BORDER | WS_GROUP),
]

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def resources(pe):
    """{(type, name, language): bytes} from the PE's resource directory."""
    pe_offset = struct.unpack_from("<I", pe, 0x3C)[0]
    assert pe[pe_offset:pe_offset + 4] == b"PE\0\0"
    sections, optional_size = struct.unpack_from("<H12xH", pe, pe_offset + 6)
    optional = pe_offset + 24
    magic = struct.unpack_from("<H", pe, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    rsrc_rva, _ = struct.unpack_from("<II", pe, directories + 2 * 8)
    table = optional + optional_size
    spans = []
    for i in range(sections):
        vsize, va, rawsize, raw = struct.unpack_from("<IIII", pe, table + 40 * i + 8)
        spans.append((va, max(vsize, rawsize), raw))

    def at(rva):
        for va, size, raw in spans:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError("rva %x outside the sections" % rva)

    base = at(rsrc_rva)

    def entries(offset):
        named, ids = struct.unpack_from("<12xHH", pe, base + offset)
        for k in range(named + ids):
            name, target = struct.unpack_from("<II", pe, base + offset + 16 + 8 * k)
            yield (name if not name & 0x80000000 else "named"), target

    out = {}
    for rtype, t_off in entries(0):
        for name, n_off in entries(t_off & 0x7FFFFFFF):
            for lang, l_off in entries(n_off & 0x7FFFFFFF):
                data_rva, size = struct.unpack_from("<II", pe, base + l_off)
                out[(rtype, name, lang)] = pe[at(data_rva):at(data_rva) + size]
    return out


def sz_or_ord(data, pos):
    if struct.unpack_from("<H", data, pos)[0] == 0xFFFF:
        return struct.unpack_from("<H", data, pos + 2)[0], pos + 4
    end = pos
    while struct.unpack_from("<H", data, end)[0] != 0:
        end += 2
    return data[pos:end].decode("utf-16-le"), end + 2


def check_dialog(data):
    style, ex, count, x, y, cx, cy = struct.unpack_from("<IIHhhhh", data, 0)
    check(style == WS_CHILD | WS_BORDER | DS_SETFONT, "dialog style %08x: child, border, set font" % style)
    check(ex == 0 and (x, y, cx, cy) == (0, 0, 318, 106), "dialog at 0,0 size 318 x 106, no extended style")
    check(data[:4] != b"\x01\x00\xff\xff", "a plain template, not an extended one")
    pos = 18
    menu, pos = sz_or_ord(data, pos)
    cls, pos = sz_or_ord(data, pos)
    title, pos = sz_or_ord(data, pos)
    check((menu, cls, title) == ("", "", ""), "no menu, class or caption")
    points = struct.unpack_from("<H", data, pos)[0]
    font, pos = sz_or_ord(data, pos + 2)
    check((points, font) == (8, "MS Sans Serif"), "font %r %d" % (font, points))
    check(count == len(CONTROLS), "%d controls" % count)
    for want in CONTROLS[:count]:
        pos = (pos + 3) & ~3
        style, ex, x, y, cx, cy, ident = struct.unpack_from("<IIhhhhH", data, pos)
        kind, pos = sz_or_ord(data, pos + 18)
        text, pos = sz_or_ord(data, pos)
        extra = struct.unpack_from("<H", data, pos)[0]
        pos += 2 + extra
        got = (kind, ident, text, x, y, cx, cy, style)
        check(got == want and ex == 0, "control %r" % (want[:3],) + ("" if got == want else " got %r" % (got,)))


def check_bitmap(data):
    size, w, h, planes, bpp, compression, _, _, _, used = struct.unpack_from("<IiiHHIIiiI", data, 0)
    check((w, h, bpp, compression) == (226, 146, 8, 0), "bitmap 119: %d x %d, %d bpp, compression %d" % (w, h, bpp, compression))
    check(used in (0, 256), "bitmap 119 has a 256-colour palette")
    check(len(data) == size + 256 * 4 + ((w + 3) & ~3) * h, "bitmap 119 is whole and uncompressed")


def check_icons(res):
    groups = [(n, l, d) for (t, n, l), d in res.items() if t == RT_GROUP_ICON]
    check([(n, l) for n, l, _ in groups] == [(500, FRENCH)], "one icon group: 500, French")
    _, _, data = groups[0]
    _, kind, count = struct.unpack_from("<HHH", data, 0)
    check(kind == 1 and count == 1, "icon group holds one image")
    w, h, colours, _, planes, bpp, size, ident = struct.unpack_from("<BBBBHHIH", data, 6)
    check((w, h, bpp, colours) == (32, 32, 24, 0), "icon 32 x 32, 24 bpp, no palette")
    image = res.get((RT_ICON, ident, FRENCH))
    check(image is not None and struct.unpack_from("<iiHH", image, 4) == (32, 64, 1, 24), "icon image is 32 x 32 x 24")


def version_strings(data):
    """The fixed part and the strings of the version block."""
    def node(pos):
        length, value_len, kind = struct.unpack_from("<HHH", data, pos)
        key, p = sz_or_ord(data, pos + 6)
        p = (p + 3) & ~3
        value = data[p:p + (value_len * 2 if kind == 1 else value_len)]
        p = (p + len(value) + 3) & ~3
        children = []
        while p < pos + length:
            child, p = node(p)
            children.append(child)
            p = (p + 3) & ~3
        return (key, kind, value, children), pos + length

    (key, _, fixed, children), _ = node(0)
    return key, fixed, children


def check_version(data, owner, version):
    """version: the build's, "1.2.0"; the resource carries it with a fourth number, 0."""
    major, minor, patch = (int(n) for n in version.split("."))
    key, fixed, children = version_strings(data)
    check(key == "VS_VERSION_INFO", "version block")
    sig, _, fv_ms, fv_ls, pv_ms, pv_ls, mask, flags, os_, ftype = struct.unpack_from("<10I", fixed, 0)
    check(sig == 0xFEEF04BD, "fixed part signature")
    most, least = major << 16 | minor, patch << 16
    check((fv_ms, fv_ls, pv_ms, pv_ls) == (most, least, most, least),
          "file and product version %s.0" % version)
    check(flags == 0x08 | 0x20, "flags private build and special build (%x)" % flags)
    check(os_ == 0x40004 and ftype == 1, "VOS_NT_WINDOWS32, VFT_APP")
    tables = {c[0]: c for c in children}
    strings = tables["StringFileInfo"][3]
    check([t[0] for t in strings] == ["040c04b0"], "one string table 040c04b0")
    values = {k: v.decode("utf-16-le").rstrip("\0") for (k, _, v, _) in strings[0][3]}
    want = {
        "Comments": "Virtual VESTRAN",
        "CompanyName": owner,
        "FileDescription": "Virtual VESTRAN - VESTRAN EMULATOR",
        "FileVersion": "%d, %d, %d, 0" % (major, minor, patch),
        "InternalName": "Virtual VESTRAN - VESTRAN EMULATOR",
        "LegalTrademarks": owner,
        "OriginalFilename": "VESTRAN_EMU.exe",
        "PrivateBuild": "Develop",
        "ProductName": "Virtual VESTRAN",
        "ProductVersion": "%d, %d, %d, 0" % (major, minor, patch),
        "SpecialBuild": "08/05/2013",
    }
    for k, v in want.items():
        check(values.get(k) == v, "version string %s = %r (got %r)" % (k, v, values.get(k)))
    check(owner in values.get("LegalCopyright", ""), "LegalCopyright names the owner")
    translation = tables["VarFileInfo"][3][0]
    check(translation[0] == "Translation" and translation[2] == struct.pack("<HH", 0x040C, 1200),
          "translation 040C, 1200")


def main():
    exe, owner, version = sys.argv[1:4]
    with open(exe, "rb") as f:
        res = resources(f.read())
    languages = {l for (_, _, l) in res}
    check(languages == {FRENCH}, "every resource is French (%s)" % sorted(hex(l) for l in languages))
    check((RT_DIALOG, 105, FRENCH) in res, "dialog 105")
    check_dialog(res[(RT_DIALOG, 105, FRENCH)])
    check((RT_BITMAP, 119, FRENCH) in res, "bitmap 119")
    check_bitmap(res[(RT_BITMAP, 119, FRENCH)])
    check_icons(res)
    versions = [d for (t, _, _), d in res.items() if t == RT_VERSION]
    check(len(versions) == 1, "one version block")
    check_version(versions[0], owner, version)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
