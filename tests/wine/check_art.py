#!/usr/bin/python3
"""Runs resources/make_art.py afresh and compares its output with the committed logo and icon."""
import filecmp
import os
import subprocess
import sys
import tempfile

resources = sys.argv[1]
with tempfile.TemporaryDirectory() as out:
    subprocess.run([sys.executable, os.path.join(resources, "make_art.py"), out], check=True)
    bad = [n for n in ("logo.bmp", "vestran.ico")
           if not filecmp.cmp(os.path.join(out, n), os.path.join(resources, n), shallow=False)]
if bad:
    print("committed art differs from make_art.py's output: " + ", ".join(bad))
    sys.exit(1)
print("logo.bmp and vestran.ico are what make_art.py draws")
