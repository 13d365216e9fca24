#!/usr/bin/python3
"""The image lock between Linux and Windows programs: vestran-emu's lock keeps VESTRAN_EMU.exe and
vestran-disk.exe out under Wine, and VESTRAN_EMU.exe's keeps vestran-emu and vestran-disk out."""
import argparse
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "disk"))

import diskmodel as m  # noqa: E402
from gui_harness import Session  # noqa: E402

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


def run(command, cwd, env, log, timeout=120):
    """(exit code, stderr) of a program run to its end; its output through a file, never a pipe."""
    with open(log, "wb") as err:
        code = subprocess.run(["timeout", str(timeout)] + command, cwd=cwd, env=env,
                              stdout=subprocess.DEVNULL, stderr=err,
                              stdin=subprocess.DEVNULL).returncode
    return code, read(log).decode("latin-1").replace("\r", "")


class LinuxService:
    """vestran-emu serving an image on a pseudo-terminal of its own, until stopped."""

    def __init__(self, binary, image, folder):
        self.out = os.path.join(folder, "vestran-emu-%d.out" % time.time_ns())
        with open(self.out, "wb") as out:
            self.process = subprocess.Popen([binary, "--pty", "--no-autosave", image], cwd=folder,
                                            env=dict(os.environ, TMPDIR=folder), stdout=out,
                                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.time() + 20
        while b"Serial interface set to " not in read(self.out):
            assert self.process.poll() is None and time.time() < deadline, \
                "vestran-emu did not start: %r" % read(self.out)
            time.sleep(0.05)

    def stop(self):
        self.process.terminate()
        return self.process.wait(20)


def refused_drop(s, image, holder):
    """VESTRAN_EMU.exe, serving another image, is given image by a drop."""
    s.drop(image)
    box = s.wait_box()
    text = s.box_text(box)
    status = s.dump()["status"]
    s.click_button(box, 1 if "rect_button1" in box else 2)  # OK, whichever id it has
    expect(s.no_box(), "the box stayed")
    return "%s is not loaded: %s is being served by %s" % (
        os.path.basename(image), wine_path(image), holder) in text and \
        status == "Loading error !", "box %r, status %r" % (text, status)


def refused_windows_put(s, tools, image, holder):
    code, err = run(["wine", wine_path(tools["windows-disk"]), "put", wine_path(image),
                     wine_path(tools["program"])], tools["folder"], s.env, tools["log"])
    return code == 12 and "%s is being served by %s. " % (wine_path(image), holder) in err, \
        "exit %d: %r" % (code, err)


def refused_linux_service(s, tools, image, holder):
    code, err = run([tools["linux-emu"], "--pty", "--no-autosave", image], tools["folder"],
                    dict(os.environ, TMPDIR=tools["folder"]), tools["log"], timeout=30)
    return code == 9 and "%s is being served by %s; one image is served by one service" % (
        image, holder) in err, "exit %d: %r" % (code, err)


def refused_linux_put(s, tools, image, holder):
    code, err = run([tools["linux-disk"], "put", image, tools["program"]], tools["folder"],
                    os.environ, tools["log"])
    return code == 12 and "%s is being served by %s. " % (image, holder) in err, \
        "exit %d: %r" % (code, err)


# Who holds the image, and who is kept out of it.
CASES = [
    ("vestran-emu", "VESTRAN_EMU.exe, a drop", lambda s, t, image, who: refused_drop(s, image, who)),
    ("vestran-emu", "vestran-disk.exe put", refused_windows_put),
    ("VESTRAN_EMU.exe", "vestran-emu", refused_linux_service),
    ("VESTRAN_EMU.exe", "vestran-disk put", refused_linux_put),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True, help="VESTRAN_EMU.exe")
    ap.add_argument("--tool", required=True, help="vestran-disk.exe")
    ap.add_argument("--dll", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--linux-build", required=True, help="the native Linux build folder")
    ap.add_argument("--work", required=True)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    linux_emu = os.path.join(args.linux_build, "shell", "cli", "vestran-emu")
    linux_disk = os.path.join(args.linux_build, "shell", "disk", "vestran-disk")
    for binary in (linux_emu, linux_disk):
        if not os.access(binary, os.X_OK):
            print("no %s: this test needs the native Linux build (cmake --preset linux && cmake "
                  "--build --preset linux, as tools/test-all does first), or VESTRAN_LINUX_BUILD "
                  "set to where it is" % binary)
            return 1

    s = Session(args.work, args.exe, args.dll, args.probe)
    started = time.time()
    try:
        s.start()
        folder = os.path.join(s.tmp, "files")
        os.makedirs(folder)
        linux_image, windows_image = (os.path.join(folder, n) for n in ("linux.img", "win.img"))
        for image in (linux_image, windows_image):
            m.write(image, m.formatted())
        tools = {"linux-emu": linux_emu, "linux-disk": linux_disk,
                 "windows-disk": os.path.join(folder, "vestran-disk.exe"),
                 "folder": folder, "log": os.path.join(folder, "err.txt"),
                 "program": os.path.join(folder, "p.vprg")}
        m.write(tools["program"], m.program_file(b"KEPT-OUT", b"", 3))
        shutil.copy(args.tool, tools["windows-disk"])
        shutil.copy(args.dll, os.path.join(folder, "LIBZORVEX.dll"))

        # VESTRAN_EMU.exe serves win.img throughout, on no port.
        d = s.start_app(wine_path(windows_image))
        d = s.wait_status("Loading done...")
        expect(d.get("status") == "Loading done..." and d.get("disk") == "win.img",
               "VESTRAN_EMU.exe did not serve win.img: %r" % d)
        windows_pid = s.instances()[0]

        linux = LinuxService(linux_emu, linux_image, folder)
        holders = {"vestran-emu": (linux_image, "vestran-emu, process %d" % linux.process.pid),
                   "VESTRAN_EMU.exe": (windows_image, "VESTRAN_EMU.exe, process " + windows_pid)}
        try:
            for holder, contender, refused in CASES:
                image, who = holders[holder]
                before = read(image)
                ok, seen = refused(s, tools, image, who)
                expect(ok, "%s holding %s, %s: not refused as it should be: %s" % (
                    holder, os.path.basename(image), contender, seen))
                expect(read(image) == before, "%s changed the image %s holds" % (contender, holder))
                print("%-16s holds, %-24s kept out: %s" % (holder, contender, "yes" if ok else "NO"),
                      flush=True)
            expect(s.dump().get("disk") == "win.img", "VESTRAN_EMU.exe lost its own image")
        finally:
            code = linux.stop()
        expect(code == 0, "vestran-emu's exit code %d" % code)
        expect(not os.path.exists(linux_image + ".lock"), "vestran-emu left its lock file")
    finally:
        s.finish(keep=args.keep or bool(failures))
    if failures:
        print("%d case(s) failed; logs kept in %s" % (len(failures), s.tmp))
        return 1
    print("all cases passed in %.1f s" % (time.time() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
