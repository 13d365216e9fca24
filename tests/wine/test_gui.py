#!/usr/bin/python3
"""VESTRAN_EMU.exe under Wine and Xvfb, driven as an operator and a controller would drive it."""
# Usage: test_gui.py GROUP --exe VESTRAN_EMU.exe --dll LIBZORVEX.dll --dll-seven SEVEN/LIBZORVEX.dll
#        --probe probe.exe --work DIR
# Each group sets up one prefix and runs its cases in it; every case is reported, then the
# group fails if any case did.
import argparse
import glob
import os
import shutil
import struct
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import disk_images as di  # noqa: E402
from controller import (ERROR_NO_IMAGE, READ_BLOCK, READ_ENTRIES, WRITE_BLOCK,  # noqa: E402
                        WRITE_PROGRAM, Controller)
from gui_harness import Session, process_cpu_seconds  # noqa: E402

OWNER = {"name": "", "url": ""}
ONLY = {"text": ""}
TOOL = {"exe": None}
SEVEN = {"dll": None}  # a LIBZORVEX.dll of the seven imported operations alone
SETTINGS_COM3 = bytes.fromhex("434F4D203D20330D0A")  # "COM = 3\r\n"
ID_CANCEL, ID_YES, ID_NO = 2, 6, 7  # the buttons of a message box


class Cases:
    def __init__(self, session):
        self.s = session
        self.failed = []

    def run(self, name, fn):
        if ONLY["text"] not in name:
            return
        print("---- " + name, flush=True)
        try:
            fn()
            print("PASS " + name, flush=True)
        except Exception:  # noqa: BLE001 - every failure is reported, the rest still run
            traceback.print_exc()
            print("FAIL " + name, flush=True)
            self.failed.append(name)


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


def expect_no_image_reply(ctl):
    reply = ctl.ask(READ_ENTRIES)
    expect(reply == (0xE4, bytes([ERROR_NO_IMAGE])), "expected E4 '1' (no image), got %r" % (reply,))


def expect_listing(ctl, img):
    reply = ctl.ask(READ_ENTRIES)
    expect(reply is not None, "no answer to ReadEntries")
    expect(reply[0] == 0x64, "ReadEntries failed: %r" % (reply,))
    expect(reply[1] == di.listed_entries(img), "the listing is not the image's entries")


def write_program_request(name, info, data):
    return di.name15(name) + di.name15(info) + data


def ask_write(ctl, img, name, seed):
    """WriteProgram over the line, and the same change in the model image."""
    info, data = "NEWINFO", di.program_data(seed)
    reply = ctl.ask(WRITE_PROGRAM, write_program_request(name, info, data))
    expect(reply == (0x77, di.name15(name)), "WriteProgram reply %r" % (reply,))
    if img is not None:
        di.write_program(img, di.name15(name), di.name15(info), data)


def ask_write_block(ctl, img, n, seed):
    """WriteBlock of a 2560-byte block over the line, and the same change in the model image."""
    data = di.block_data(seed)
    reply = ctl.ask(WRITE_BLOCK, di.block_request(n) + data)
    expect(reply == (0x73, di.block_request(n)), "WriteBlock reply %r" % (reply,))
    img[n * di.BLOCK:(n + 1) * di.BLOCK] = data


def dismiss(s, b, pid=None):
    """Presses a message box's OK, whichever id it has, and waits for it to go."""
    s.click_button(b, 1 if "rect_button1" in b else 2)
    expect(s.no_box(pid=pid), "the box stayed")


def save_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


# --- start-up: the settings file, the port list, WM_USER, closing ------------------------------
def group_startup(s, c):
    ctl = Controller(s.tty_test)

    def no_settings():
        s.write_settings(None)
        d = s.start_app()
        title = "Virtual VESTRAN v1.2a - %s, %s" % (OWNER["name"], OWNER["url"])
        expect(d["title"] == title, "title %r" % d["title"])
        expect(d["disk"] == "No disk loaded", "disk field " + d["disk"])
        expect(d["port0"] == "COM1" and d["selected"] == "0", "first port not selected")
        expect([d["port%d" % i] for i in range(int(d["ports"]))] ==
               ["COM%d" % n for n in range(1, 10)], "the port list under Wine is COM1..COM9")
        expect(d["status"] == "", "status line not empty: " + d["status"])
        expect(ctl.silent(), "a port answered although none was opened")
        expect(not os.path.exists(s.settings_path()), "start-up wrote a settings file")
        style = int(d["style"], 16)
        ws_thickframe, ws_maximizebox, ws_minimizebox, ws_sysmenu = 0x40000, 0x10000, 0x20000, 0x80000
        expect(style & ws_sysmenu and style & ws_minimizebox, "no system menu or minimise box")
        expect(not style & (ws_thickframe | ws_maximizebox), "sizable or maximisable")
        main = s.rect(d, "rect_main")
        expect(main[0] == 16 and main[1] == 16 and main[2] - main[0] == 480, "window at %r" % main)

    def remembered(content):
        def case():
            s.write_settings(content)
            d = s.start_app()
            expect(d["status"] == "Serial interface set to COM3 ", "status %r" % d["status"])
            expect(d["port%s" % d["selected"]] == "COM3", "COM3 not selected")
            expect_no_image_reply(ctl)
            expect(read_file(s.settings_path()) == content, "start-up rewrote the settings file")
        return case

    def not_opened(content, status=""):
        def case():
            s.write_settings(content)
            d = s.start_app()
            expect(d["status"] == status, "status %r" % d["status"])
            if status == "":
                expect(d["selected"] == "0", "item 0 not selected")
            expect(ctl.silent(), "a port was opened")
        return case

    def command_line_image():
        img = di.with_programs(["CMDLINE1", "CMDLINE2"], seed=40)
        path = os.path.join(s.tmp, "cmdline image.img")
        save_file(path, img)
        s.write_settings(SETTINGS_COM3)
        d = s.start_app(wine_path(path))
        expect(d["disk"] == "cmdline image.img", "disk field %r" % d["disk"])
        expect(d["status"] == "Loading done...", "status %r" % d["status"])
        expect_listing(ctl, img)

    def wm_user():
        s.write_settings(None)
        s.start_app()
        seen = [s.probe("user", "513").get("visible") for _ in range(4)]
        # The first call shows and focuses when something else holds the focus; from then on
        # every call flips the window.
        expect(seen[1:] in (["0", "1", "0"], ["1", "0", "1"]), "visibility %r" % seen)
        if s.dump()["visible"] == "0":
            s.probe("user", "513")
        for other in ("0", "512", "514", "1234"):
            expect(s.probe("user", other).get("visible") == "1", "lParam %s changed it" % other)
        s.probe("user", "513")  # hidden now (it had the focus)
        expect(s.dump()["visible"] == "0", "not hidden")
        expect(s.probe("user", "1").get("visible") == "0", "lParam 1 showed it")

    def keyboard():
        s.write_settings(None)
        s.start_app()
        key = lambda k: subprocess.run(["xdotool", "key", k], env=s.env, check=True)  # noqa: E731
        order = []
        for _ in range(6):
            order.append(s.probe("focus").get("focus"))
            key("Tab")
        expect(order == ["1059", "1000", "1061", "1062", "1063", "1059"], "Tab order %r" % order)
        key("shift+Tab")
        expect(s.probe("focus").get("focus") == "1059", "Shift+Tab did not go back")  # from 1000
        key("Escape")  # IDCANCEL: ignored, the dialog stays
        d = s.dump()
        expect(d.get("dialog") == "1" and d["visible"] == "1" and s.app.poll() is None,
               "Escape closed something")

    def close_exit_code():
        s.write_settings(None)
        s.start_app()
        s.probe("close")
        code = s.wait_exit()
        expect(code == 0, "exit code %r" % code)

    c.run("no settings file: nothing open, first port selected, empty status", no_settings)
    c.run("'COM = 3' opens COM3, requests get ErrorNoImage", remembered(b"COM = 3\r\n"))
    c.run("'COM=3' opens COM3", remembered(b"COM=3"))
    c.run("'com = 3' opens nothing", not_opened(b"com = 3\r\n"))
    c.run("a remembered port that is not listed opens nothing", not_opened(b"COM = 12\r\n"))
    c.run("a remembered port that cannot be opened", not_opened(b"COM = 2\r\n", "COM2 access error !"))
    c.run("an image named on the command line is loaded", command_line_image)
    c.run("WM_USER 513 toggles the window, other lParams do nothing", wm_user)
    c.run("Tab walks the tab stops in order, Escape does nothing", keyboard)
    c.run("closing the window ends the process with code 0", close_exit_code)
    ctl.close()


# --- images: drops, Write change, failed saves -------------------------------------------------
def group_images(s, c, artifacts):
    ctl = Controller(s.tty_test)
    s.write_settings(SETTINGS_COM3)
    s.start_app()
    files = os.path.join(s.tmp, "images")
    os.makedirs(files)
    state = {}

    def path(name):
        return os.path.join(files, name)

    def make(name, programs, seed):
        img = di.with_programs(programs, seed)
        save_file(path(name), img)
        return img

    def drop_raw_image():
        img = make("alpha.img", ["ALPHA1", "ALPHA2"], 1)
        mark = s.mark()
        s.drop(path("alpha.img"))
        d = s.wait_status("Loading done...")
        texts = s.texts(mark)
        expect(texts == ["Loading %s..." % wine_path(path("alpha.img")), "Loading done..."],
               "texts %r" % texts)
        expect(d["disk"] == "alpha.img", "disk field %r" % d["disk"])
        expect_listing(ctl, img)
        state["alpha"] = img

    def write_change_saves():
        img = state["alpha"]
        ask_write(ctl, img, "NEWPROG", 9)
        mark = s.mark()
        s.click("rect_write")
        s.wait_status("Disk changes saved...")
        texts = [t for t in s.texts(mark) if not t.startswith("Write Program")]
        expect(texts == ["Saving alpha.img...", "Disk changes saved..."], "texts %r" % texts)
        expect(read_file(path("alpha.img")) == bytes(img), "the saved file is not the changed image")

    def write_change_again():
        mark = s.mark()
        s.click("rect_write")
        s.wait_status("No disk modification done")
        expect(s.texts(mark) == ["No disk modification done"], "texts %r" % s.texts(mark))
        expect(read_file(path("alpha.img")) == bytes(state["alpha"]), "file changed")

    def screenshot():
        shot = os.path.join(artifacts, "vestran_emu_window.png")
        s.screenshot(shot)
        expect(os.path.getsize(shot) > 5000, "screenshot too small")
        d = s.dump()
        main = s.rect(d, "rect_main")
        colours = count_colours(shot, main)
        expect(colours > 50, "the window looks blank (%d colours)" % colours)
        print("screenshot: %s, %d colours in the window" % (shot, colours))

    def three_files():
        first = make("beta.img", ["BETA1"], 20)
        make("gamma.img", ["GAMMA1"], 30)
        make("delta.img", ["DELTA1"], 40)
        mark = s.mark()
        s.drop(path("beta.img"), path("gamma.img"), path("delta.img"))
        d = s.wait_status("Loading done...")
        expect(d["disk"] == "beta.img", "disk field %r" % d["disk"])
        loads = [t for t in s.texts(mark) if t.startswith("Loading ") and t != "Loading done..."]
        expect(loads == ["Loading %s..." % wine_path(path("beta.img"))], "loads %r" % loads)
        expect_listing(ctl, first)
        state["beta"] = first

    def drop_while_modified():
        img = state["beta"]
        ask_write(ctl, img, "BETANEW", 50)
        gamma = di.with_programs(["GAMMA1"], 30)
        mark = s.mark()
        s.drop(path("gamma.img"))
        d = s.wait_status("Loading done...")
        texts = [t for t in s.texts(mark) if not t.startswith("Write Program")]
        expect(texts == ["Saving beta.img...", "Loading %s..." % wine_path(path("gamma.img")),
                         "Loading done..."], "texts %r" % texts)
        expect(read_file(path("beta.img")) == bytes(img), "beta.img was not saved first")
        expect(d["disk"] == "gamma.img", "disk field %r" % d["disk"])
        expect_listing(ctl, gamma)

    def unrecognised():
        save_file(path("notes.txt"), b"These are not the blocks you are looking for.\r\n" * 3)
        mark = s.mark()
        s.drop(path("notes.txt"))
        d = s.wait_status("Loading error !")
        expect(s.texts(mark)[-1] == "Loading error !", "texts %r" % s.texts(mark))
        # The status line keeps its text; the reason comes in a box after it.
        b = s.wait_box()
        text = s.box_text(b)
        expect("notes.txt is not loaded: " in text and "no format of this library" in text and
               "141 bytes" in text and "No disk is served until an image loads" in text,
               "the box does not give the reason: %r" % text)
        expect(s.dump()["status"] == "Loading error !", "status under the box")
        dismiss(s, b)
        expect(d["disk"] == "gamma.img", "disk field changed to %r" % d["disk"])
        expect_no_image_reply(ctl)
        s.click("rect_write")
        s.wait_status("No disk modification done")
        expect(s.dump()["status"] == "No disk modification done", "Write change saved something")

    def failed_write_change():
        img = make("eps.img", ["EPS1"], 60)
        s.drop(path("eps.img"))
        s.wait_status("Loading done...")
        ask_write(ctl, img, "EPSNEW", 61)
        os.remove(path("eps.img"))
        os.mkdir(path("eps.img"))  # the file cannot be replaced now
        s.click("rect_write")
        d = s.wait_status("Saving error !")
        expect(d["status"] == "Saving error !", "status %r" % d["status"])
        # The reason comes in a box, as a failed load's does; the status line keeps its text.
        b = s.wait_box()
        text = s.box_text(b)
        expect("The changes to eps.img are not saved: " in text and
               wine_path(path("eps.img")) in text and "a folder now has its name" in text,
               "the box does not give the file and the reason: %r" % text)
        expect(s.dump()["status"] == "Saving error !", "status under the box")
        dismiss(s, b)
        expect_listing(ctl, img)  # still served, changes still in memory
        # The name is free again: the save makes the file anew. (Another file put under the
        # name is another's, and is left alone: the disk would go into a rescue file beside it.)
        os.rmdir(path("eps.img"))
        s.click("rect_write")
        d = s.wait_status("Disk changes saved...")
        expect(d["status"] == "Disk changes saved...", "the changes were not kept for a later save")
        expect(read_file(path("eps.img")) == bytes(img), "the later save did not write the changes")
        state["eps"] = img

    def failed_save_on_drop():
        img = state["eps"]
        ask_write(ctl, img, "EPSMORE", 62)
        make("zeta.img", ["ZETA1"], 70)
        os.remove(path("eps.img"))
        os.mkdir(path("eps.img"))
        mark = s.mark()
        s.drop(path("zeta.img"))
        b = s.wait_box()
        text = s.box_text(b)
        expect(wine_path(path("eps.img")) in text and wine_path(path("zeta.img")) in text and
               "a folder now has its name" in text and "drop the changes" in text,
               "the question does not name both files and the reason: %r" % text)
        s.click_button(b, ID_NO)
        d = s.wait_status("Saving error !")
        expect(s.no_box(0.2), "the question stayed")
        texts = [t for t in s.texts(mark) if not t.startswith("Write Program")]
        expect(texts == ["Saving eps.img...", "Saving error !"], "texts %r" % texts)
        expect(d["disk"] == "eps.img", "disk field %r" % d["disk"])
        expect_listing(ctl, img)  # the modified image is still the one served
        os.rmdir(path("eps.img"))
        s.click("rect_write")
        s.wait_status("Disk changes saved...")
        expect(read_file(path("eps.img")) == bytes(img), "the changes were lost")

    def read_only_image():
        # Loads (the controller may read it), but no save can replace it: each failed save says
        # why, and once the file may be written again the changes are all there.
        img = make("locked.img", ["LOCK1"], 85)
        os.chmod(path("locked.img"), 0o444)
        s.drop(path("locked.img"))
        s.wait_status("Loading done...")
        b = s.wait_box()
        text = s.box_text(b)
        expect("locked.img is served." in text and "read-only" in text,
               "the load does not say the file cannot be saved: %r" % text)
        expect_listing(ctl, img)  # served while the box waits
        dismiss(s, b)
        ask_write(ctl, img, "LOCKNEW", 86)
        for _ in range(2):
            mark = s.mark()
            s.click("rect_write")
            b = s.wait_box()
            text = s.box_text(b)
            expect("The changes to locked.img are not saved: " in text and
                   wine_path(path("locked.img")) in text and "no write permission" in text,
                   "the box does not give the file and the reason: %r" % text)
            texts = [t for t in s.texts(mark) if not t.startswith("Write Program")]
            expect(texts == ["Saving locked.img...", "Saving error !"], "texts %r" % texts)
            expect(s.dump()["status"] == "Saving error !", "status under the box")
            dismiss(s, b)
        expect(read_file(path("locked.img")) == bytes(di.with_programs(["LOCK1"], 85)),
               "the read-only image changed")
        os.chmod(path("locked.img"), 0o644)
        s.click("rect_write")
        s.wait_status("Disk changes saved...")
        expect(read_file(path("locked.img")) == bytes(img), "the changes were not kept")
        expect(s.no_box(0.2), "a box after a save that worked")
        # The image served before the next cases.
        s.drop(path("eps.img"))
        s.wait_status("Loading done...")

    def long_path():
        deep = files
        while len(wine_path(deep)) < 1100:
            deep = os.path.join(deep, "d" * 200)
        os.makedirs(deep)
        save_file(os.path.join(deep, "long.img"), di.with_programs(["LONG1"], 80))
        mark = s.mark()
        s.drop(os.path.join(deep, "long.img"))
        d = s.wait_status("Loading error !")
        expect(s.texts(mark) == ["Loading error !"], "texts %r" % s.texts(mark))  # never tried
        b = s.wait_box()
        expect("The dropped file is not loaded: its path is longer than" in s.box_text(b),
               "the box does not give the reason: %r" % s.box_text(b))
        dismiss(s, b)
        expect(d["disk"] == "eps.img", "disk field %r" % d["disk"])
        expect_listing(ctl, state["eps"])  # nothing was replaced

    def close_no_keeps_last_save():
        img = state["eps"]
        saved = bytes(img)
        ask_write(ctl, img, "UNSAVED", 90)
        s.probe("close")
        b = s.wait_box()
        expect("eps.img" in s.box_text(b) and "not saved" in s.box_text(b),
               "question %r" % s.box_text(b))
        s.click_button(b, ID_NO)
        code = s.wait_exit()
        expect(code == 0, "exit code %r" % code)
        expect(read_file(path("eps.img")) == saved, "the image file is not as last saved")

    c.run("drop of a raw image loads it and serves its programs", drop_raw_image)
    c.run("WriteProgram then Write change saves the file byte for byte", write_change_saves)
    c.run("Write change again: nothing to save", write_change_again)
    c.run("screenshot of the window", screenshot)
    c.run("a drop of three files loads the first", three_files)
    c.run("a drop while modified saves the old image first", drop_while_modified)
    c.run("an unrecognised file: Loading error !, nothing served", unrecognised)
    c.run("a failed Write change says so and keeps the changes", failed_write_change)
    c.run("a drop whose save fails asks; No keeps the image served", failed_save_on_drop)
    c.run("a read-only image: each Write change says why it fails, then saves once it may",
          read_only_image)
    c.run("a dropped path too long for its buffer is refused", long_path)
    def beside_seven_operations():
        # Another library with only the seven operations the program imports: it starts, loads
        # and saves as beside ours.
        shutil.copy(SEVEN["dll"], os.path.join(s.app_dir, "LIBZORVEX.dll"))
        img = make("seven.img", ["SEVEN1"], 95)
        s.start_app(wine_path(path("seven.img")))
        d = s.wait_status("Loading done...")
        expect(d["status"] == "Loading done..." and d["disk"] == "seven.img",
               "status %r, disk %r" % (d["status"], d["disk"]))
        expect_listing(ctl, img)
        ask_write(ctl, img, "SEVENNEW", 96)
        s.click("rect_write")
        s.wait_status("Disk changes saved...")
        expect(read_file(path("seven.img")) == bytes(img), "the save did not write the change")
        # The library's conversion fails (a folder has the name it writes): without
        # describeLastError the program still tells why, as far as it knows, and lives on.
        folders = scratch_folders(s)
        expect(len(folders) == 1, "scratch folders %r" % folders)
        blocker = os.path.join(folders[0], "tmp.arburgfd.converted")
        os.mkdir(blocker)
        saved = read_file(path("seven.img"))
        ask_write(ctl, img, "SEVENMORE", 97)
        s.click("rect_write")
        b = s.wait_box()
        text = s.box_text(b)
        expect("The changes to seven.img are not saved: the image library could not write "
               in text and "tmp.arburgfd.converted" in text,
               "the box does not give the reason: %r" % text)
        expect(s.dump()["status"] == "Saving error !", "status under the box")
        dismiss(s, b)
        expect(read_file(path("seven.img")) == saved, "the image changed")
        os.rmdir(blocker)
        s.click("rect_write")
        s.wait_status("Disk changes saved...")
        expect(read_file(path("seven.img")) == bytes(img), "the later save did not write it")
        s.probe("close")
        expect(s.wait_exit() == 0, "exit code")

    c.run("closing with unsaved changes asks; No: exit code 0, file as last saved",
          close_no_keeps_last_save)
    c.run("beside a LIBZORVEX.dll of the seven operations alone: starts, loads and saves",
          beside_seven_operations)
    ctl.close()


def count_colours(png, rect):
    left, top, right, bottom = rect
    geometry = "%dx%d+%d+%d" % (right - left, bottom - top, left, top)
    out = subprocess.run(["convert", png, "-crop", geometry, "-format", "%k", "info:"],
                         capture_output=True, text=True, check=True).stdout
    return int(out.strip())


# --- the port: Set Port, the settings file, a port pulled and restored ------------------------
def group_port(s, c):
    ctl = Controller(s.tty_test)
    original = b"COM=3\n"

    def set_port_unmapped():
        s.write_settings(original)
        d = s.start_app()
        expect(d["status"] == "Serial interface set to COM3 ", "status %r" % d["status"])
        s.probe("select", "1")  # COM2: listed, its device missing
        s.click("rect_setport")
        d = s.wait_status("COM2 access error !")
        expect(d["status"] == "COM2 access error !", "status %r" % d["status"])
        expect(read_file(s.settings_path()) == original, "the settings file changed")
        expect(ctl.silent(), "COM3 still answers after Set Port closed it")

    def set_port_com3():
        s.probe("select", "2")
        s.click("rect_setport")
        d = s.wait_status("Serial interface set to COM3 ")
        expect(d["status"] == "Serial interface set to COM3 ", "status %r" % d["status"])
        expect(read_file(s.settings_path()) == SETTINGS_COM3,
               "settings file %r" % read_file(s.settings_path()))
        expect_no_image_reply(ctl)

    def set_port_again():
        s.write_settings(b"COM = 7\r\n")
        mark = s.mark()
        s.click("rect_setport")
        time.sleep(1.0)
        expect(read_file(s.settings_path()) == SETTINGS_COM3, "the settings file was not rewritten")
        # The worker's text for the previous request may land just after the mark.
        texts = [t for t in s.texts(mark) if not t.startswith("Read Entries")]
        expect(texts == ["Serial interface set to COM3 "], "texts %r" % texts)
        expect_no_image_reply(ctl)

    def pulled_and_restored():
        ctl.close()
        s.stop_socat()
        d = s.wait_status("COM3 access error !", timeout=10)
        expect(d["status"] == "COM3 access error !", "the loss was not shown: %r" % d["status"])
        before = process_cpu_seconds(s.app.pid)
        time.sleep(4.0)
        used = process_cpu_seconds(s.app.pid) - before
        print("CPU while the port was gone: %.2f s in 4 s" % used)
        expect(used < 1.0, "the program spins while the port is gone (%.2f s CPU in 4 s)" % used)
        s.start_socat()
        d = s.wait_status("Serial interface set to COM3 ", timeout=10)
        expect(d["status"] == "Serial interface set to COM3 ", "not reopened: %r" % d["status"])
        ctl.reopen()
        expect_no_image_reply(ctl)

    def set_port_stops_reopening():
        ctl.close()
        s.stop_socat()
        s.wait_status("COM3 access error !", timeout=10)
        s.probe("select", "1")
        s.click("rect_setport")
        s.wait_status("COM2 access error !")
        s.start_socat()
        time.sleep(3.0)
        d = s.dump()
        expect(d["status"] == "COM2 access error !", "reopened after Set Port: %r" % d["status"])
        ctl.reopen()
        expect(ctl.silent(), "COM3 was reopened behind the operator's choice")

    c.run("Set Port on an unmapped port: access error, settings unchanged", set_port_unmapped)
    c.run("Set Port on COM3 writes 'COM = 3' CR LF exactly", set_port_com3)
    c.run("Set Port on the open port closes and reopens it", set_port_again)
    c.run("a port pulled is shown, reopened when back, with no spinning", pulled_and_restored)
    c.run("Set Port while waiting for a lost port ends the waiting", set_port_stops_reopening)
    ctl.close()

# --- unsaved changes: closing, the end of a session, private scratch folders ---------------------
def scratch_folders(s):
    return sorted(glob.glob(os.path.join(s.prefix, "drive_c", "users", "*", "Temp", "VESTRAN_EMU-*")))


def group_unsaved(s, c):
    ctl = Controller(s.tty_test)
    files = os.path.join(s.tmp, "images")
    os.makedirs(files)
    image = os.path.join(files, "disk one.img")

    def start_with(programs, seed, clear=True):
        """The program started with a fresh image on COM3; the image's model."""
        img = di.with_programs(programs, seed)
        # What an earlier case's killed program left belongs to another disk.
        for left in glob.glob(glob.escape(image) + ".journal*") if clear else []:
            os.remove(left)
        save_file(image, img)
        s.write_settings(SETTINGS_COM3)
        d = s.start_app(wine_path(image))
        expect(d["status"] == "Loading done...", "status %r" % d["status"])
        return img

    def ask_close():
        s.probe("close")
        b = s.wait_box()
        expect("disk one.img" in s.box_text(b) and "Save them before closing?" in s.box_text(b),
               "question %r" % s.box_text(b))
        return b

    def close_cancel():
        img = start_with(["KEEP1"], 100)
        saved = bytes(img)
        ask_write(ctl, img, "CANCEL1", 101)
        b = ask_close()
        # A drop under the question must wait for its answer, not save and load behind it.
        other = os.path.join(files, "dropped meanwhile.img")
        save_file(other, di.with_programs(["OTHER9"], 109))
        mark = s.mark()
        s.drop(other)
        time.sleep(1.0)
        expect(s.texts(mark) == [] and s.dump()["disk"] == "disk one.img",
               "a drop was taken under the question: %r" % s.texts(mark))
        s.click_button(b, ID_CANCEL)
        expect(s.no_box(), "the question stayed")
        expect(s.app.poll() is None, "the program ended")
        expect_listing(ctl, img)  # still served, the change with it
        ask_write(ctl, img, "CANCEL2", 102)
        expect(read_file(image) == saved, "Cancel wrote the file")
        s.click_button(ask_close(), ID_YES)
        expect(s.wait_exit() == 0, "exit code after Yes")
        expect(read_file(image) == bytes(img), "Yes after Cancel did not write every change")

    def close_yes_fails():
        img = start_with(["FAIL1"], 110)
        ask_write(ctl, img, "FAILNEW", 111)
        os.remove(image)
        os.mkdir(image)
        s.click_button(ask_close(), ID_YES)
        d = s.wait_status("Saving error !")
        expect(d["status"] == "Saving error !", "status %r" % d["status"])
        b = s.wait_box()
        expect("not saved" in s.box_text(b) and "a folder now has its name" in s.box_text(b),
               "the box does not give the reason: %r" % s.box_text(b))
        dismiss(s, b)
        expect(s.no_box() and s.app.poll() is None, "the window did not stay")
        expect_listing(ctl, img)
        os.rmdir(image)
        s.click_button(ask_close(), ID_YES)
        expect(s.wait_exit() == 0, "exit code")
        expect(read_file(image) == bytes(img), "the changes were lost after the failed save")

    def close_unchanged():
        start_with(["SAME1"], 120)
        s.probe("close")
        expect(s.wait_exit() == 0, "exit code")  # no question to answer

    def session_end():
        img = start_with(["SESS1"], 130)
        ask_write(ctl, img, "SESSNEW", 131)
        out = s.probe("queryend")
        expect(out.get("answer") == "1", "the session end was held up: %r" % out)
        expect(s.no_box(0.2), "a question at the session's end")
        expect(read_file(image) == bytes(img), "not saved at the session's end")
        ask_write(ctl, img, "SESSLATE", 132)
        folders = scratch_folders(s)
        expect(len(folders) == 1, "scratch folders %r" % folders)
        s.probe("endsession")
        expect(read_file(image) == bytes(img), "a change after the query was not saved")
        expect(not os.path.exists(folders[0]), "the scratch folder stays after the session")
        expect_no_image_reply(ctl)  # nothing more is taken that could not be saved
        s.stop_app()

    def session_end_fails():
        # The image's folder goes: neither the image nor a rescue file beside it can be written.
        folder = os.path.join(files, "gone later")
        os.makedirs(folder)
        img = di.with_programs(["SFAIL1"], 140)
        path = os.path.join(folder, "gone.img")
        save_file(path, img)
        s.write_settings(SETTINGS_COM3)
        s.start_app(wine_path(path))
        ask_write(ctl, img, "SFAILNEW", 141)
        shutil.rmtree(folder)
        out = s.probe("queryend")
        expect(out.get("answer") == "1", "a failed save held up the session end: %r" % out)
        d = s.wait_status("Saving error !")
        expect(d["status"] == "Saving error !", "not reported: %r" % d["status"])
        s.stop_app()

    def session_end_unwritable_layout():
        img = start_with(["RESC1"], 145)
        blocks = [bytes(img[n * di.BLOCK:(n + 1) * di.BLOCK]) for n in range(di.BLOCKS)]
        blocks[30] = di.block_data(146, 3840)
        reply = ctl.ask(WRITE_BLOCK, di.block_request(30) + blocks[30])
        expect(reply == (0x73, di.block_request(30)), "WriteBlock reply %r" % (reply,))
        original = read_file(image)
        earlier = image + ".rescue.zvb"
        save_file(earlier, b"an earlier rescue")
        out = s.probe("queryend")
        expect(out.get("answer") == "1", "the session end was held up: %r" % out)
        expect(s.no_box(0.2), "a question at the session's end")
        rescue = image + ".rescue-2.zvb"
        text = "Saving error ! Changes kept in disk one.img.rescue-2.zvb"
        d = s.wait_status(text)
        expect(d["status"] == text, "status %r" % d["status"])
        expect(blocks_file(read_file(rescue)) == blocks, "the rescue file does not hold the disk")
        expect(read_file(image) == original, "the image was changed")
        expect(read_file(earlier) == b"an earlier rescue", "an earlier rescue was overwritten")
        s.stop_app()

    def drop_yes_after_failed_save():
        img = start_with(["OLD1"], 150)
        ask_write(ctl, img, "OLDNEW", 151)
        other = di.with_programs(["OTHER1", "OTHER2"], 152)
        other_path = os.path.join(files, "other.img")
        save_file(other_path, other)
        os.remove(image)
        os.mkdir(image)
        s.drop(other_path)
        b = s.wait_box()
        expect("other.img" in s.box_text(b), "question %r" % s.box_text(b))
        s.click_button(b, ID_YES)
        d = s.wait_status("Loading done...")
        expect(d["disk"] == "other.img", "disk field %r" % d["disk"])
        expect_listing(ctl, other)
        s.probe("close")
        expect(s.wait_exit() == 0, "the dropped changes were still on offer")
        os.rmdir(image)

    def dropped_changes_not_offered_back():
        # Yes to drop the changes, then the dropped file does not load: nothing is served, and a
        # crash now must not bring back the changes the operator chose to drop.
        img = start_with(["DROP1"], 155)
        saved = read_file(image)
        ask_write(ctl, img, "DROPNEW", 156)
        journal = image + ".journal"
        expect(os.path.exists(journal), "no journal beside the image")
        bad = os.path.join(files, "not an image.txt")
        save_file(bad, b"no image at all\r\n")
        os.remove(image)
        os.mkdir(image)
        s.drop(bad)
        s.click_button(s.wait_box(), ID_YES)
        d = s.wait_status("Loading error !")
        expect(d["status"] == "Loading error !", "status %r" % d["status"])
        expect(not os.path.exists(journal), "the dropped changes stay in the journal")
        s.stop_app()  # killed, as a crash ends it
        os.rmdir(image)
        save_file(image, saved)
        s.write_settings(SETTINGS_COM3)
        s.start_app(wine_path(image))
        expect(s.no_box(), "the dropped changes were offered back")
        expect_listing(ctl, bytearray(saved))
        s.probe("close")
        expect(s.wait_exit() == 0, "exit code")

    def two_programs_one_folder():
        shared = os.path.join(s.tmp, "shared cwd")
        os.makedirs(shared)
        leftover = os.path.join(os.path.dirname(scratch_folders(s)[0]) if scratch_folders(s) else
                                temp_dir(s), "VESTRAN_EMU-999999-0000")
        os.makedirs(leftover, exist_ok=True)
        save_file(os.path.join(leftover, "tmp.arburgfd"), bytes(di.formatted()))
        second = s.second_port()
        ctl2 = Controller(second.tty_test)
        apps = []
        try:
            models, paths = [], []
            for k, port in enumerate((3, 4)):
                app_dir = os.path.join(s.tmp, "app%d" % k)
                os.makedirs(app_dir)
                for name in ("VESTRAN_EMU.exe", "LIBZORVEX.dll"):
                    shutil.copy(os.path.join(s.app_dir, name), app_dir)
                save_file(os.path.join(app_dir, "vestran_emu.ini"), b"COM = %d\r\n" % port)
                img = di.with_programs(["UNIT%d" % k], 160 + k)
                p = os.path.join(files, "unit%d.img" % k)
                save_file(p, img)
                models.append(img)
                paths.append(p)
                apps.append(s.launch(app_dir, [wine_path(p)], os.path.join(s.tmp, "unit%d.log" % k),
                                     cwd=shared))
            deadline = time.time() + 30
            while True:
                pids = s.instances()
                if len(pids) == 2 or time.time() > deadline:
                    break
                time.sleep(0.3)
            expect(len(pids) == 2, "two programs did not start: %r" % pids)
            for pid in pids:
                s.wait_status(lambda t: t == "Loading done...", pid=pid)
            expect(not os.path.exists(leftover), "the leftover scratch folder was not removed")
            folders = scratch_folders(s)
            expect(len(folders) == 2, "not one scratch folder each: %r" % folders)
            # Two saves at once, many times: each must write its own disk. A save is seen by
            # the file changing; what it wrote stays until the next round's change.
            rounds = 12
            for r in range(rounds):
                before = [read_file(p) for p in paths]
                for k, link in enumerate((ctl, ctl2)):
                    ask_write_block(link, models[k], 20 + r, 1000 + 10 * r + k)
                expect(s.probe("writeall").get("pressed") == "2", "Write change not pressed twice")
                deadline = time.time() + 15
                while any(read_file(p) == b for p, b in zip(paths, before)):
                    expect(time.time() < deadline, "round %d: a save did not come" % r)
                    time.sleep(0.01)
                for k in range(2):
                    expect(read_file(paths[k]) == bytes(models[k]),
                           "round %d: unit%d.img does not hold its own disk" % (r, k))
            print("%d rounds of two saves at once, each image its own" % rounds)
            for pid in pids:
                s.probe("close", pid=pid)
            codes = [app.wait(30) for app in apps]
            expect(codes == [0, 0], "exit codes %r" % codes)
            expect(scratch_folders(s) == [], "scratch folders left: %r" % scratch_folders(s))
        finally:
            for app in apps:
                if app.poll() is None:
                    app.kill()
                    app.wait(20)
            ctl2.close()
            second.stop()

    def unwritable_working_directory():
        # /proc cannot take a file, not even root's; the program must not need its working directory.
        s.write_settings(SETTINGS_COM3)
        s.start_app(cwd="/proc")
        img = di.with_programs(["PROC1"], 170)
        p = os.path.join(files, "proc.img")
        save_file(p, img)
        s.drop(p)
        d = s.wait_status(lambda t: t in ("Loading done...", "Loading error !"))
        expect(d["status"] == "Loading done...", "status %r" % d["status"])
        ask_write(ctl, img, "PROCNEW", 171)
        s.click("rect_write")
        d = s.wait_status("Disk changes saved...")
        expect(d["status"] == "Disk changes saved...", "status %r" % d["status"])
        expect(read_file(p) == bytes(img), "the file does not hold the change")
        s.stop_app()

    def lossless_save_as():
        img = start_with(["LONG1", "LONG2"], 180)
        blocks = [bytes(img[n * di.BLOCK:(n + 1) * di.BLOCK]) for n in range(di.BLOCKS)]
        long_block = di.block_data(181, 3840)
        reply = ctl.ask(WRITE_BLOCK, di.block_request(20) + long_block)
        expect(reply == (0x73, di.block_request(20)), "WriteBlock reply %r" % (reply,))
        blocks[20] = long_block
        original = read_file(image)
        s.click("rect_write")
        b = s.wait_box()
        expect("neither raw layout" in s.box_text(b), "question %r" % s.box_text(b))
        expect(s.dump()["status"] == "Saving error !", "no Saving error ! before the question")
        s.click_button(b, ID_YES)
        dialog = s.wait_box()
        expect(dialog.get("box_title") == "Keep the changes in a new file",
               "not the file dialog: %r" % dialog)
        names = [k[5:-5] for k, v in dialog.items()
                 if k.endswith("_text") and v == "disk one.zvb"]
        expect(names, "the suggested name is not 'disk one.zvb': %r" % dialog)
        kept = os.path.join(files, "kept changes.zvb")
        s.probe("boxtext", names[0], wine_path(kept))
        s.click_button(dialog, 1)  # Save
        d = s.wait_status("Disk changes saved...")
        expect(d["status"] == "Disk changes saved...", "status %r" % d["status"])
        expect(d["disk"] == "kept changes.zvb", "the new file is not served: %r" % d["disk"])
        expect(read_file(image) == original, "the old image was changed")
        expect(blocks_file(read_file(kept)) == blocks, "the new file does not hold every block")
        # Served from the new file: the next change is saved there without a question.
        ask_write(ctl, None, "AFTER1", 182)
        s.click("rect_write")
        s.wait_status("Disk changes saved...")
        expect(s.no_box(0.2), "a question for a disk its format holds")
        saved = blocks_file(read_file(kept))
        expect(saved[20] == long_block and saved[4] != blocks[4], "the next change did not land")
        # And it loads again with every block at its length.
        s.drop(image)
        s.wait_status("Loading done...")
        s.drop(kept)
        d = s.wait_status("Loading done...")
        expect(d["disk"] == "kept changes.zvb", "disk field %r" % d["disk"])
        for n, want in enumerate(saved):
            reply = ctl.ask(READ_BLOCK, di.block_request(n))
            expect(reply == (0x6C, di.block_request(n) + want), "block %d read back wrong" % n)
        s.probe("close")
        expect(s.wait_exit() == 0, "exit code")

    def crash_recovery():
        img = start_with(["CRASH1"], 150)
        saved = bytearray(read_file(image))
        ask_write(ctl, img, "CRASHNEW", 151)  # answered, so it is in the journal
        s.stop_app()  # killed: as a crash or a power cut ends it
        journal = image + ".journal"
        expect(os.path.exists(journal), "no journal beside the image")
        expect(read_file(image) == bytes(saved), "written before the crash")

        def restart_and_answer(button):
            s.write_settings(SETTINGS_COM3)
            s.start_app(wine_path(image))
            b = s.wait_box()
            expect("1 change(s)" in s.box_text(b) and "Recover them?" in s.box_text(b),
                   "question %r" % s.box_text(b))
            s.click_button(b, button)
            expect(s.no_box(), "the question stayed")

        restart_and_answer(ID_YES)
        d = s.wait_status("Recovered 1 change(s): not saved yet")
        expect(d["status"] == "Recovered 1 change(s): not saved yet", "status %r" % d["status"])
        expect_listing(ctl, img)  # served with the change, as an unsaved one
        expect(read_file(image) == bytes(saved), "recovered changes written without Write change")
        s.stop_app()  # a second crash before "Write change": offered again
        declined = read_file(journal)
        restart_and_answer(ID_NO)
        expect_listing(ctl, saved)
        s.probe("close")
        expect(s.wait_exit() == 0, "exit code")  # nothing unsaved: no question
        expect(not os.path.exists(journal), "the journal stayed after a clean close")
        expect(read_file(image) == bytes(saved), "No changed the file")
        expect(read_file(journal + ".not-applied") == declined, "No did not keep the journal aside")
        os.remove(journal + ".not-applied")

    def journal_left_by(programs, seed, blocks, clear=True):
        """A crash after WriteBlock of each of blocks: the image as saved, the journal's bytes and
        the model with every change."""
        img = start_with(programs, seed, clear)
        saved = bytes(img)
        for k, n in enumerate(blocks):
            ask_write_block(ctl, img, n, seed + 1 + k)
        s.stop_app()  # killed: as a crash or a power cut ends it
        return saved, read_file(image + ".journal"), img

    def restart_with_question():
        """Started on the image again; the recovery question and the status texts before it."""
        s.write_settings(SETTINGS_COM3)
        s.start_app(wine_path(image))
        b = s.wait_box()
        return b, [t for t in s.texts() if t.startswith(("Loading", "Recovered"))]

    def damaged_journal():
        saved, journal, _ = journal_left_by(["DAMAGE1"], 200, (20, 21, 22))
        # Header of 26 bytes and the image's name, then one record per WriteBlock: 4 magic, 4
        # sequence, 2 count, 2 number, 2 length, the block, 4 CRC. The second is damaged; the
        # third is whole and good, but left out.
        record = 14 + di.BLOCK + 4
        second = 26 + len("disk one.img") + record
        expect(len(journal) == second + 2 * record, "the journal is %d bytes" % len(journal))
        damaged = bytearray(journal)
        damaged[second + 100] ^= 0x01
        save_file(image + ".journal", damaged)
        b, before = restart_with_question()
        kept = image + ".journal.not-applied"
        text = s.box_text(b)
        expect("damaged at byte %d" % second in text and "1 change(s) before the damage" in text
               and "1 intact change(s) after it are left out" in text
               and "kept as " + wine_path(kept) in text and "Recover them?" in text,
               "question %r" % text)
        expect(before == ["Loading %s..." % wine_path(image)],
               "texts before the answer %r" % before)
        expect(read_file(kept) == bytes(damaged), "the journal as it was is not kept whole")
        s.click_button(b, ID_YES)
        d = s.wait_status("Recovered 1 change(s): not saved yet")
        after = [t for t in s.texts() if t.startswith(("Loading", "Recovered"))]
        expect(after == before + ["Loading done...", "Recovered 1 change(s): not saved yet"],
               "texts %r" % after)
        expect(d["disk"] == "disk one.img", "disk field %r" % d["disk"])
        expect(s.no_box(), "a box after the question told it all")
        want = bytearray(saved)
        want[20 * di.BLOCK:21 * di.BLOCK] = di.block_data(201)
        expect_listing(ctl, want)
        for n in (20, 21, 22):
            reply = ctl.ask(READ_BLOCK, di.block_request(n))
            expect(reply == (0x6C, di.block_request(n) + bytes(want[n * di.BLOCK:(n + 1) * di.BLOCK])),
                   "block %d is not as recovered" % n)
        expect(read_file(image) == saved, "recovered changes written without Write change")
        s.click_button(ask_close(), ID_YES)
        expect(s.wait_exit() == 0, "exit code")
        expect(read_file(image) == bytes(want), "the recovered change was not saved")
        expect(read_file(kept) == bytes(damaged), "the kept journal changed")
        os.remove(kept)

    def kept_aside_twice():
        first_kept, second_kept = (image + ".journal.not-applied", image + ".journal.not-applied-2")
        for round, kept in enumerate((first_kept, second_kept)):
            saved, journal, _ = journal_left_by(["ASIDE%d" % round], 210 + 10 * round, (30,),
                                                clear=round == 0)
            b, before = restart_with_question()
            expect("1 change(s)" in s.box_text(b) and "No keeps them aside" in s.box_text(b),
                   "question %r" % s.box_text(b))
            s.click_button(b, ID_NO)
            d = s.wait_status("Loading done...")
            expect(d["status"] == "Loading done...", "status %r" % d["status"])
            expect_listing(ctl, bytearray(saved))
            expect(read_file(kept) == journal, "%s does not hold the journal declined" % kept)
            s.probe("close")
            expect(s.wait_exit() == 0, "exit code")  # nothing unsaved: no question
        expect(read_file(first_kept) != read_file(second_kept), "both hold the same journal")
        expect(not os.path.exists(image + ".journal"), "the journal stayed after a clean close")
        for kept in (first_kept, second_kept):
            os.remove(kept)

    def one_image_one_program():
        expect(TOOL["exe"] is not None, "vestran-disk.exe not given (--tool)")
        tool = os.path.join(s.app_dir, "vestran-disk.exe")
        shutil.copy(TOOL["exe"], tool)
        names = ("press", "other", "spare")
        models = [di.with_programs([n.upper() + "1"], 190 + k) for k, n in enumerate(names)]
        press, other, spare = paths = [os.path.join(files, n + ".img") for n in names]
        for p, img in zip(paths, models):
            save_file(p, img)
        program = os.path.join(files, "new.vprg")
        save_file(program, di.name15("TOOLPROG") + di.name15("T1") + di.program_data(199))

        def put():
            err = os.path.join(s.tmp, "tool-err.txt")
            with open(err, "wb") as e:
                code = subprocess.run(["timeout", "60", "wine", wine_path(tool), "put",
                                       wine_path(press), wine_path(program)], env=s.env,
                                      stdout=subprocess.DEVNULL, stderr=e,
                                      stdin=subprocess.DEVNULL).returncode
            return code, read_file(err).decode("latin-1").replace("\r", "")

        # The first program serves press.img on no port, from a folder of its own.
        s.stop_app()
        first_dir = os.path.join(s.tmp, "first")
        os.makedirs(first_dir)
        for name in ("VESTRAN_EMU.exe", "LIBZORVEX.dll"):
            shutil.copy(os.path.join(s.app_dir, name), first_dir)
        first = s.launch(first_dir, [wine_path(press)], os.path.join(s.tmp, "first.log"))
        try:
            expect(s.probe("wait", "20").get("found") == "1", "the first program did not start")
            first_pid = s.probe("instances").get("instance0")
            d = s.wait_status("Loading done...", pid=first_pid)
            expect(d["status"] == "Loading done...", "first program: %r" % d["status"])
            expect(os.path.exists(press + ".lock"), "no lock beside the served image")

            code, err = put()
            expect(code == 12 and "being served" in err and "VESTRAN_EMU.exe, process" in err,
                   "put on the served image: %d %r" % (code, err))
            expect(read_file(press) == bytes(models[0]), "the served image was changed")

            # The second, on COM3, serves other.img; press.img dropped on it is refused.
            s.write_settings(SETTINGS_COM3)
            s.app_log = os.path.join(s.tmp, "second.log")
            s.app = s.launch(s.app_dir, [wine_path(other)], s.app_log)
            deadline = time.time() + 20
            while True:
                pids = [pid for pid in s.instances() if pid != first_pid]
                if pids or time.time() > deadline:
                    break
                time.sleep(0.2)
            expect(len(pids) == 1, "the second program did not start")
            second_pid = pids[0]
            d = s.wait_status("Loading done...", pid=second_pid)
            expect(d["status"] == "Loading done...", "second program: %r" % d["status"])
            # A change not yet saved: the refusal comes before any save, the disk stays served.
            ask_write(ctl, models[1], "UNSAVED2", 198)
            s.drop(press, app=s.app, pid=second_pid)
            b = s.wait_box(pid=second_pid)
            text = s.box_text(b)
            expect("press.img is not loaded: %s is being served by VESTRAN_EMU.exe, process %s"
                   % (wine_path(press), first_pid) in text and "other.img stays served" in text,
                   "box %r" % text)
            expect(s.dump(second_pid)["status"] == "Loading error !", "status under the box")
            s.click_button(b, 1 if "rect_button1" in b else 2)  # OK, whichever id it has
            expect(s.no_box(pid=second_pid), "the box stayed")
            d = s.dump(second_pid)
            expect(d["status"] == "Loading error !" and d["disk"] == "other.img",
                   "after the refusal: %r %r" % (d["status"], d["disk"]))
            expect_listing(ctl, models[1])  # still served, the change with it
            expect(read_file(other) != bytes(models[1]), "the refused drop saved other.img")

            # The first lets press.img go for spare.img: its lock goes with it.
            s.drop(spare, app=first, pid=first_pid)
            deadline = time.time() + 15
            while s.dump(first_pid).get("disk") != "spare.img" and time.time() < deadline:
                time.sleep(0.2)
            d = s.wait_status("Loading done...", pid=first_pid)
            expect(d["disk"] == "spare.img" and d["status"] == "Loading done...",
                   "first program: %r %r" % (d["disk"], d["status"]))
            expect(not os.path.exists(press + ".lock") and os.path.exists(spare + ".lock"),
                   "locks after the drop: %r" % sorted(os.listdir(files)))
            code, err = put()
            expect(code == 0, "put once press.img is free: %d %r" % (code, err))
            di.write_program(models[0], di.name15("TOOLPROG"), di.name15("T1"), di.program_data(199))
            expect(read_file(press) == bytes(models[0]), "put wrote something else")
            for attempt in ("load", "load again"):  # the second: its own lock does not refuse it
                mark = s.mark()
                s.drop(press, app=s.app, pid=second_pid)
                d = s.wait_status(lambda t: t in ("Loading done...", "Loading error !"),
                                  pid=second_pid)
                shown = s.texts(mark, pid=second_pid)
                expect(d["status"] == "Loading done..." and shown[-1:] == ["Loading done..."] and
                       "Loading error !" not in shown, "%s: %r" % (attempt, shown))
                expect_listing(ctl, models[0])
            expect(not os.path.exists(other + ".lock"), "other.img still locked")
            s.probe("close", pid=first_pid)
            expect(first.wait(30) == 0, "first program's exit code")
            expect(not os.path.exists(spare + ".lock"), "the lock outlived its program")
        finally:
            if first.poll() is None:
                first.kill()
                first.wait(20)
            s.stop_app()

    c.run("one image, one program: the lock keeps vestran-disk.exe and a second program out "
          "until the first lets the image go", one_image_one_program)
    c.run("close with a change unsaved: no drop under the question, Cancel keeps serving, then "
          "Yes saves all", close_cancel)
    c.run("close, Yes, the save fails: the reason in a box, the window stays with Saving error !",
          close_yes_fails)
    c.run("close with nothing unsaved: no question, exit code 0", close_unchanged)
    c.run("the session's end saves without a question", session_end)
    c.run("the session's end, image and rescue both unwritable: reported, not held up",
          session_end_fails)
    c.run("the session's end with a disk its format cannot hold: a new rescue file beside it",
          session_end_unwritable_layout)
    c.run("a crash's answered changes are offered back at the next start: Yes serves them "
          "unsaved, No keeps them aside", crash_recovery)
    c.run("a journal damaged in the middle: the question names the changes left out and the "
          "kept file; Loading done... once it is answered", damaged_journal)
    c.run("a journal declined twice: the second kept aside beside the first, not over it",
          kept_aside_twice)
    c.run("a drop whose save fails: Yes serves the dropped file", drop_yes_after_failed_save)
    c.run("a drop whose save fails, Yes, the dropped file does not load: a crash then offers "
          "nothing back", dropped_changes_not_offered_back)
    c.run("a long block in a short image: Saving error !, then Save As a new lossless file",
          lossless_save_as)
    c.run("two programs from one folder save at once, each into its own image",
          two_programs_one_folder)
    c.run("a working directory that cannot be written: a drop loads, Write change saves",
          unwritable_working_directory)
    ctl.close()


def blocks_file(data):
    """The blocks of a file of the lossless format, each at its length: a header with its magic,
    version 1 and 160 block lengths (all little endian), then the blocks back to back."""
    expect(data[:8] == b"ZVBLOCKS", "no magic")
    version, count = struct.unpack_from("<HH", data, 8)
    expect((version, count) == (1, 160), "version %d, %d blocks" % (version, count))
    lengths = struct.unpack_from("<160I", data, 12)
    expect(652 + sum(lengths) == len(data), "the lengths do not add up to the file")
    out, at = [], 652
    for length in lengths:
        out.append(data[at:at + length])
        at += length
    return out


def temp_dir(s):
    users = glob.glob(os.path.join(s.prefix, "drive_c", "users", "*", "Temp"))
    users = [u for u in users if os.path.basename(os.path.dirname(u)) != "Public"]
    return users[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("group", choices=["startup", "images", "port", "unsaved"])
    ap.add_argument("--exe", required=True)
    ap.add_argument("--dll", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--tool", help="vestran-disk.exe, for the cases of the image lock")
    ap.add_argument("--dll-seven", required=True,
                    help="a LIBZORVEX.dll exporting the seven operations the program imports alone")
    ap.add_argument("--work", required=True)
    ap.add_argument("--owner", required=True)
    ap.add_argument("--owner-url", required=True)
    ap.add_argument("--keep", action="store_true", help="keep the session directory")
    ap.add_argument("--only", default="", help="run only the cases whose name holds this text")
    args = ap.parse_args()
    OWNER.update(name=args.owner, url=args.owner_url)
    ONLY.update(text=args.only)
    TOOL.update(exe=args.tool)
    SEVEN.update(dll=args.dll_seven)
    for tool in ("wine", "Xvfb", "xdotool", "socat", "convert", "import"):
        if shutil.which(tool) is None:
            print("missing tool: " + tool)
            return 1
    s = Session(args.work, args.exe, args.dll, args.probe)
    cases = Cases(s)
    started = time.time()
    try:
        s.start()
        print("session ready in %.1f s" % (time.time() - started), flush=True)
        if args.group == "startup":
            group_startup(s, cases)
        elif args.group == "images":
            group_images(s, cases, args.work)
        elif args.group == "unsaved":
            group_unsaved(s, cases)
        else:
            group_port(s, cases)
    finally:
        s.finish(keep=args.keep or bool(cases.failed))
    if cases.failed:
        print("%d case(s) failed: %s" % (len(cases.failed), "; ".join(cases.failed)))
        print("logs kept in " + s.tmp)
        return 1
    print("all cases passed in %.1f s" % (time.time() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
