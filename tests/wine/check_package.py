#!/usr/bin/python3
"""Builds the Windows zip through its CMake target and checks that it holds what the operator needs."""
# Usage: check_package.py BUILD_DIR ZIP BUILT_EXE
import subprocess
import sys
import zipfile

build, zip_path, exe = sys.argv[1:4]
subprocess.run(["cmake", "--build", build, "--target", "package_windows"], check=True,
               stdout=subprocess.DEVNULL)
with zipfile.ZipFile(zip_path) as z:
    names = sorted(n.split("/", 1)[1] for n in z.namelist() if not n.endswith("/"))
    expected = ["LIBZORVEX.dll", "VESTRAN_EMU.exe", "user-guide.md"]
    if names != expected:
        print("the zip holds %r, not %r" % (names, expected))
        sys.exit(1)
    root = z.namelist()[0].split("/", 1)[0]
    with open(exe, "rb") as f:
        if z.read(root + "/VESTRAN_EMU.exe") != f.read():
            print("the zip's VESTRAN_EMU.exe is not the one built")
            sys.exit(1)
    if z.read(root + "/LIBZORVEX.dll")[:2] != b"MZ":
        print("LIBZORVEX.dll in the zip is not a Windows module")
        sys.exit(1)
print("package %s: %s" % (zip_path, ", ".join(names)))
