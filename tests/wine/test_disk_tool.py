#!/usr/bin/python3
"""vestran-disk.exe under Wine: offline on an image, and live on COM4 against VESTRAN_EMU.exe on COM3."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "disk"))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import diskmodel as m  # noqa: E402
import image_lock  # noqa: E402
from gui_harness import Session  # noqa: E402

SETTINGS_COM3 = b"COM = 3\r\n"
failures = []


def expect(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, flush=True)


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


def read(path):
    with open(path, "rb") as file:
        return file.read()


def write(path, data):
    with open(path, "wb") as file:
        file.write(data)


class Tool:
    """Runs vestran-disk.exe in a folder of its own; output through files, never pipes."""

    def __init__(self, session, exe):
        self.session = session
        self.exe = os.path.join(session.app_dir, "vestran-disk.exe")
        shutil.copy(exe, self.exe)
        self.work = os.path.join(session.tmp, "work")
        os.makedirs(self.work)

    def path(self, name):
        return os.path.join(self.work, name)

    def __call__(self, *args, timeout=180):
        out, err = self.path("out.txt"), self.path("err.txt")
        with open(out, "wb") as o, open(err, "wb") as e:
            code = subprocess.run(["timeout", str(timeout), "wine", wine_path(self.exe)] + list(args),
                                  cwd=self.work, env=self.session.env, stdout=o, stderr=e,
                                  stdin=subprocess.DEVNULL).returncode
        text = lambda p: read(p).decode("latin-1").replace("\r", "")
        return code, text(out), text(err)


def offline(tool):
    code, out, err = tool("create", "off.img", "--long")
    expected = m.formatted(True)
    expect(code == 0 and read(tool.path("off.img")) == expected, "create: %d %r" % (code, err))
    program = m.program_file(b"WIN-PROG", b"w1", 7)
    write(tool.path("p.vprg"), program)
    code, out, err = tool("put", "off.img", "p.vprg")
    expect(code == 0, "put: %d %r" % (code, err))
    m.store_program(expected, 4, 0, program, True)
    expect(read(tool.path("off.img")) == expected, "put: image bytes differ")
    code, out, err = tool("ls", "off.img", "--json")
    rows = json.loads(out) if code == 0 else []
    expect([(r["name"], r["data_block"]) for r in rows] == [("WIN-PROG", 10)], "ls: %r" % out)
    code, out, err = tool("get", "off.img", "WIN-PROG", "-o", "back.vprg")
    expect(code == 0 and read(tool.path("back.vprg"))[:2588] == program[:2588], "get: %r" % err)
    code, out, err = tool("put", "off.img", "off.img")
    expect(code == 2 and "a program file is exactly 2590" in err, "bad input: %d %r" % (code, err))
    expect(not [n for n in os.listdir(tool.work) if "partial" in n or n.endswith(".lock")],
           "leftovers: %r" % os.listdir(tool.work))

    # Another program holding the lock of off.img's file (a Linux one here) keeps writers out.
    holder = "vestran-emu, process %d, token posix-00000000000000c1" % os.getpid()
    with image_lock.held(tool.path("off.img"), holder):
        before = read(tool.path("off.img"))
        code, out, err = tool("rm", "off.img", "WIN-PROG")
        expect(code == 12 and "off.img is being served by vestran-emu, process %d. " % os.getpid()
               in err, "locked image: %d %r" % (code, err))
        expect(read(tool.path("off.img")) == before, "a locked image was changed")
    os.remove(image_lock.info_path(tool.path("off.img")))


def live(session, tool):
    served = os.path.join(session.tmp, "served.img")
    data = m.formatted()
    m.store_program(data, 4, 0, m.program_file(b"ON-UNIT", b"u", 8))
    write(served, data)
    session.write_settings(SETTINGS_COM3)
    d = session.start_app(wine_path(served))
    expect(d.get("status") == "Loading done...", "the program did not load the image: %r" % d)
    com4 = ["--device", "COM4", "--answer-time", "3000"]

    code, out, err = tool("ls", *com4, "--json")
    rows = json.loads(out) if code == 0 else []
    expect([r["name"] for r in rows] == ["ON-UNIT"], "live ls: %d %r %r" % (code, out, err))
    program = m.program_file(b"FROM-PC", b"p", 9)
    write(tool.path("pc.vprg"), program)
    code, out, err = tool("put", *com4, "pc.vprg")
    expect(code == 0, "live put: %d %r" % (code, err))
    m.store_program(data, 4, 1, program)
    code, out, err = tool("get", *com4, "FROM-PC", "-o", "pc-back.vprg")
    expect(code == 0 and read(tool.path("pc-back.vprg"))[:2588] == program[:2588],
           "live get: %d %r" % (code, err))
    started = time.time()
    code, out, err = tool("backup", *com4, "copy.img", timeout=600)
    print("live backup of 160 blocks under Wine: %.1f s" % (time.time() - started), flush=True)
    expect(code == 0 and read(tool.path("copy.img")) == bytes(data), "live backup: %d %r" % (code, err))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True, help="VESTRAN_EMU.exe")
    ap.add_argument("--tool", required=True, help="vestran-disk.exe")
    ap.add_argument("--dll", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    session = Session(args.work, args.exe, args.dll, args.probe)
    started = time.time()
    try:
        session.start()
        # COM4 is the tool's end of the pair whose other end is the program's COM3.
        os.symlink(session.tty_test, os.path.join(session.prefix, "dosdevices", "com4"))
        tool = Tool(session, args.tool)
        offline(tool)
        live(session, tool)
    finally:
        session.finish(keep=args.keep or bool(failures))
    if failures:
        print("%d case(s) failed; logs kept in %s" % (len(failures), session.tmp))
        return 1
    print("all cases passed in %.1f s" % (time.time() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
