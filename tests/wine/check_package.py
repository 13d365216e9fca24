#!/usr/bin/python3
"""Builds the Windows zip through its CMake target and checks that it holds what the operator needs."""
# Usage: check_package.py BUILD_DIR ZIP BUILT_EXE BUILT_DISK_TOOL GUIDE_SOURCE
import subprocess
import sys
import zipfile

build, zip_path, exe, disk_tool, guide_source = sys.argv[1:6]
failures = []


def fail(text):
    failures.append(text)


subprocess.run(["cmake", "--build", build, "--target", "package_windows"], check=True,
               stdout=subprocess.DEVNULL)
with zipfile.ZipFile(zip_path) as z:
    roots = {n.split("/", 1)[0] for n in z.namelist()}
    if len(roots) != 1:
        print("the zip should hold one folder, not %r" % sorted(roots))
        sys.exit(1)
    root = roots.pop()
    names = sorted(n.split("/", 1)[1] for n in z.namelist() if not n.endswith("/"))
    expected = ["LIBZORVEX.dll", "VESTRAN_EMU.exe", "user-guide.txt", "vestran-disk.exe"]
    if names != expected:
        fail("the zip holds %r, not %r" % (names, expected))

    def member(name):
        return z.read(root + "/" + name) if name in names else None

    for name, built in (("VESTRAN_EMU.exe", exe), ("vestran-disk.exe", disk_tool)):
        with open(built, "rb") as f:
            if member(name) != f.read():
                fail("the zip's %s is not the one built" % name)
    if (member("LIBZORVEX.dll") or b"")[:2] != b"MZ":
        fail("LIBZORVEX.dll in the zip is not a Windows module")

    # Notepad on older Windows shows a file with bare LF as one long line, and reads
    # anything but ASCII in the wrong code page.
    guide = member("user-guide.txt") or b""
    lines = guide.split(b"\r\n")
    if not guide.endswith(b"\r\n"):
        fail("user-guide.txt does not end with CR LF")
    for number, line in enumerate(lines, 1):
        if b"\n" in line or b"\r" in line:
            fail("user-guide.txt line %d has a bare LF or CR" % number)
            break
    stray = sorted({b for b in guide if b > 0x7E or (b < 0x20 and b not in (0x0A, 0x0D))})
    if stray:
        fail("user-guide.txt holds bytes other than printable ASCII: %s" % bytes(stray).hex(" "))
    with open(guide_source, "rb") as f:
        if guide != f.read().replace(b"\n", b"\r\n"):
            fail("user-guide.txt in the zip is not %s with CR LF line endings" % guide_source)

if failures:
    print("package %s:\n  %s" % (zip_path, "\n  ".join(failures)))
    sys.exit(1)
print("package %s: %s" % (zip_path, ", ".join(names)))
