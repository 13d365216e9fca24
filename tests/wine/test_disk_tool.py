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

    def __call__(self, *args, timeout=180, encoding="latin-1"):
        out, err = self.path("out.txt"), self.path("err.txt")
        # Arguments in UTF-8, as a Linux terminal gives them: Wine reads them by the locale.
        env = dict(self.session.env, LC_ALL="C.UTF-8")
        with open(out, "wb") as o, open(err, "wb") as e:
            code = subprocess.run(["timeout", str(timeout), "wine", wine_path(self.exe)] + list(args),
                                  cwd=self.work, env=env, stdout=o, stderr=e,
                                  stdin=subprocess.DEVNULL).returncode
        text = lambda p: read(p).decode(encoding).replace("\r", "")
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
    names(tool)
    help_and_options(tool)


def names(tool):
    """One name form on Windows too: a name typed in UTF-8 is stored as its Windows-1252 bytes,
    shown so by ls and ls --json, and taken back in that form or as \\xNN."""
    write(tool.path("n.vprg"), m.program_file(b"", b"", 5))
    code, out, err = tool("put", "off.img", "n.vprg", "--name", "LID-\u00d8-7", "--info", "\u20ac 5  ",
                          encoding="utf-8")
    expect(code == 0 and out == "n.vprg -> LID-\u00d8-7\n", "put --name: %d %r %r" % (code, out, err))
    at = m.entry_offset(4, 1, True)
    data = read(tool.path("off.img"))
    expect(data[at + 2:at + 17] == b"LID-\xd8-7".ljust(15, b"\0") and
           data[at + 22:at + 37] == b"\x80 5  ".ljust(15, b"\0"),
           "put --name stored %r %r" % (data[at + 2:at + 17], data[at + 22:at + 37]))
    code, out, err = tool("ls", "off.img", "--json", encoding="utf-8")
    rows = json.loads(out) if code == 0 else []
    expect([(r["name"], r["name_hex"][:14], r["info"]) for r in rows][1:] ==
           [("LID-\u00d8-7", "4C49442DD82D37", '"\u20ac 5  "')], "ls --json: %r %r" % (out, err))
    code, out, err = tool("get", "off.img", "LID-\\xD8-7", "-o", "n-back.vprg")
    expect(code == 0 and read(tool.path("n-back.vprg"))[:15] == b"LID-\xd8-7".ljust(15, b"\0"),
           "get by \\xNN: %d %r" % (code, err))
    code, out, err = tool("rm", "off.img", "\u0141DZ", encoding="utf-8")
    expect(code == 2 and "(U+0141) is not a character of Windows-1252" in err,
           "a name Windows-1252 cannot hold: %d %r" % (code, err))


def help_and_options(tool):
    code, out, err = tool("get", "--help")
    expect(code == 0 and out.startswith("Usage: vestran-disk get TARGET NAME [-o FILE] [--force]")
           and "vestran-disk --help." in out and "--answer-time" not in out,
           "get --help: %d %r" % (code, out))
    code, out, err = tool("--retries", "1", "ls", "off.img")
    expect(code == 0 and "LID-" in out, "a global option before the verb: %d %r" % (code, err))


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
    code, out, err = tool("--device", "COM4", "--answer-time", "3000", "ls")
    expect(code == 0 and "FROM-PC" in out, "--device before the verb: %d %r" % (code, err))
    started = time.time()
    code, out, err = tool("backup", *com4, "copy.img", timeout=600)
    print("live backup of 160 blocks under Wine: %.1f s" % (time.time() - started), flush=True)
    expect(code == 0 and read(tool.path("copy.img")) == bytes(data), "live backup: %d %r" % (code, err))
    expect("every block read whole" in out, "live backup summary: %r" % out)


def dead_line(session, tool):
    """COM5 is a pseudo-terminal that nothing answers on: the backup ends at its first block."""
    master, slave = os.openpty()
    try:
        os.symlink(os.ttyname(slave), os.path.join(session.prefix, "dosdevices", "com5"))
        started = time.time()
        code, out, err = tool("backup", "--device", "COM5", "dead.img", "--answer-time", "400",
                              "--retries", "1", timeout=120)
        took = time.time() - started
        print("dead line under Wine: exit %d after %.1f s" % (code, took), flush=True)
        expect(code == 6 and "the unit did not answer" in err and "null-modem" in err,
               "dead line: %d %r" % (code, err))
        expect(took < 60 and not os.path.exists(tool.path("dead.img")), "dead line: %.1f s" % took)
    finally:
        os.close(master)
        os.close(slave)


def beside_seven(tool, dll_seven):
    """Beside a LIBZORVEX.dll of the seven operations it imports alone, as another library of
    the kind would be: the tool starts and loads and saves images through it."""
    folder = os.path.join(tool.session.tmp, "seven")
    os.makedirs(folder)
    shutil.copy(tool.exe, folder)
    shutil.copy(dll_seven, os.path.join(folder, "LIBZORVEX.dll"))
    whole, tool.exe = tool.exe, os.path.join(folder, "vestran-disk.exe")
    try:
        code, out, err = tool("create", "seven.img")
        expected = m.formatted(False)
        expect(code == 0 and read(tool.path("seven.img")) == expected,
               "create beside the seven: %d %r" % (code, err))
        program = m.program_file(b"SEVEN-PROG", b"s7", 9)
        write(tool.path("s.vprg"), program)
        code, out, err = tool("put", "seven.img", "s.vprg", "--yes")
        expect(code == 0, "put beside the seven: %d %r" % (code, err))
        m.store_program(expected, 4, 0, program, False)
        expect(read(tool.path("seven.img")) == expected, "put beside the seven: image bytes differ")
        code, out, err = tool("ls", "seven.img", "--json")
        rows = json.loads(out) if code == 0 else []
        expect([r["name"] for r in rows] == ["SEVEN-PROG"], "ls beside the seven: %r %r" % (out, err))
    finally:
        tool.exe = whole


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True, help="VESTRAN_EMU.exe")
    ap.add_argument("--tool", required=True, help="vestran-disk.exe")
    ap.add_argument("--dll", required=True)
    ap.add_argument("--dll-seven", required=True,
                    help="a LIBZORVEX.dll exporting the seven operations the tool imports alone")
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
        dead_line(session, tool)
        beside_seven(tool, args.dll_seven)
    finally:
        session.finish(keep=args.keep or bool(failures))
    if failures:
        print("%d case(s) failed; logs kept in %s" % (len(failures), session.tmp))
        return 1
    print("all cases passed in %.1f s" % (time.time() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
