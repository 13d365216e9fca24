"""One Wine session for the dialog program's tests: Xvfb, a fresh prefix, COM3 on a socat pty, the app."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import xdnd_drop

TITLE = "Virtual VESTRAN v1.2a"


class Session:
    def __init__(self, work, exe, dll, probe):
        os.makedirs(work, exist_ok=True)
        self.tmp = tempfile.mkdtemp(prefix="session-", dir=work)
        self.exe, self.dll, self.probe_exe = exe, dll, probe
        self.prefix = os.path.join(self.tmp, "prefix")
        self.app_dir = os.path.join(self.tmp, "app")
        os.makedirs(self.app_dir)
        shutil.copy(exe, os.path.join(self.app_dir, "VESTRAN_EMU.exe"))
        shutil.copy(dll, os.path.join(self.app_dir, "LIBZORVEX.dll"))
        shutil.copy(probe, os.path.join(self.tmp, "probe.exe"))
        self.xvfb = self.socat = self.app = None
        self.app_log = None
        self.env = dict(os.environ)
        self.env.update(WINEPREFIX=self.prefix, WINEARCH="win64", WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.tty_app = os.path.join(self.tmp, "ttyA")
        self.tty_test = os.path.join(self.tmp, "ttyB")

    # --- set-up and clean-up -------------------------------------------------------------
    def start(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        self.env["DISPLAY"] = ":" + number.decode().strip()
        # wineboot's output goes to a file: wine's helpers inherit it and would hold a pipe open.
        with open(os.path.join(self.tmp, "wineboot.log"), "wb") as log:
            subprocess.run(["timeout", "120", "wine", "wineboot", "--init"], env=self.env,
                           stdout=log, stderr=log, stdin=subprocess.DEVNULL, check=True)
            subprocess.run(["timeout", "60", "wine", "reg", "add", "HKCU\\Software\\Wine\\X11 Driver",
                            "/v", "Managed", "/t", "REG_SZ", "/d", "N", "/f"], env=self.env,
                           stdout=log, stderr=log, stdin=subprocess.DEVNULL, check=True)
        dosdevices = os.path.join(self.prefix, "dosdevices")
        for name in os.listdir(dosdevices):
            if name.startswith("com"):
                os.remove(os.path.join(dosdevices, name))
        # COM2 leads nowhere, so it is a listed port that fails to open. (Without a link Wine
        # would try /dev/ttyS1; COM1 would reach /dev/ttyS0, which may exist.)
        os.symlink(os.path.join(self.tmp, "no-such-device"), os.path.join(dosdevices, "com2"))
        self.start_socat()
        os.symlink(self.tty_app, os.path.join(dosdevices, "com3"))

    def start_socat(self):
        self.socat = pty_pair(self.tty_app, self.tty_test)

    def stop_socat(self):
        if self.socat is not None:
            self.socat.terminate()
            self.socat.wait(10)
            self.socat = None

    def second_port(self):
        """COM4 on a pty pair of its own, for a second program."""
        port = SecondPort(self.tmp)
        link = os.path.join(self.prefix, "dosdevices", "com4")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(port.tty_app, link)
        return port

    def finish(self, keep=False):
        self.stop_app()
        self.stop_socat()
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["timeout", "10", "wineserver", "-w"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.xvfb is not None:
            self.xvfb.terminate()
            self.xvfb.wait(10)
        # The prefix is 700 MB; a failed run keeps only the logs, the images and the settings.
        shutil.rmtree(self.prefix, ignore_errors=True)
        if not keep:
            shutil.rmtree(self.tmp, ignore_errors=True)

    # --- the program ---------------------------------------------------------------------
    def settings_path(self):
        return os.path.join(self.app_dir, "vestran_emu.ini")

    def write_settings(self, content):
        path = self.settings_path()
        if content is None:
            if os.path.exists(path):
                os.remove(path)
        else:
            with open(path, "wb") as f:
                f.write(content)

    def start_app(self, *args, cwd=None):
        self.stop_app()
        self.app_log = os.path.join(self.tmp, "app-%d.log" % time.time_ns())
        self.app = self.launch(self.app_dir, args, self.app_log, cwd=cwd)
        out = self.probe("wait", "20")
        assert out.get("found") == "1", "the main window did not appear"
        return self.wait_idle()

    def launch(self, app_dir, args, log_path, cwd=None):
        """One more program started from app_dir (its settings file there), in cwd."""
        env = dict(self.env, WINEDEBUG="-all,trace+edit")  # Wine's trace of every edit text set
        with open(log_path, "wb") as log:
            return subprocess.Popen(["wine", os.path.join(app_dir, "VESTRAN_EMU.exe")] + list(args),
                                    cwd=cwd or app_dir, env=env, stdout=log, stderr=log,
                                    stdin=subprocess.DEVNULL)

    def stop_app(self):
        if self.app is not None and self.app.poll() is None:
            self.app.kill()
            self.app.wait(20)
        self.app = None

    def wait_exit(self, timeout=20):
        try:
            return self.app.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def probe(self, *args, pid=None):
        """The probe's answer as a dict; pid picks one program (a Windows process id)."""
        out_path = os.path.join(self.tmp, "probe.out")
        env = dict(self.env, VESTRAN_PROBE_PID=str(pid)) if pid else self.env
        with open(out_path, "wb") as out:
            subprocess.run(["timeout", "60", "wine", os.path.join(self.tmp, "probe.exe")] + list(args),
                           env=env, stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        values = {}
        with open(out_path, "rb") as f:
            for line in f.read().decode("cp1252").replace("\r", "").split("\n"):
                if "=" in line:
                    key, value = line.split("=", 1)
                    values[key] = value
        return values

    def instances(self):
        """The Windows process ids of the running programs, one per main window."""
        out = self.probe("instances")
        return [v for k, v in out.items() if k.startswith("instance") and k != "instances"]

    def dump(self, pid=None):
        return self.probe("dump", pid=pid)

    def wait_idle(self):
        """A dump, once the GUI thread answers (the probe's messages wait for it)."""
        return self.dump()

    def wait_status(self, wanted, timeout=15, pid=None):
        """Polls until the status line reads wanted (text or predicate); returns the last dump."""
        deadline = time.time() + timeout
        while True:
            d = self.dump(pid)
            ok = wanted(d.get("status", "")) if callable(wanted) else d.get("status") == wanted
            if ok or time.time() > deadline:
                return d
            time.sleep(0.2)

    def rect(self, d, key):
        return [int(v) for v in d[key].split()]

    def click(self, key, d=None):
        """Clicks the visible left part of a control: under Wine the dialog is wider than the window."""
        d = d or self.dump()
        left, top, right, bottom = self.rect(d, key)
        main = self.rect(d, "rect_main")
        x = min(left + 10, main[2] - 4)
        y = (top + bottom) // 2
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], env=self.env, check=True)

    # --- the program's own dialogs: message boxes and the file dialog ---------------------
    def wait_box(self, timeout=15, pid=None):
        """The program's top-level dialog once it shows; fails when none comes."""
        deadline = time.time() + timeout
        while True:
            b = self.probe("box", pid=pid)
            if b.get("box") == "1":
                return b
            assert time.time() < deadline, "no dialog appeared"
            time.sleep(0.2)

    def no_box(self, wait=1.0, pid=None):
        """True when no dialog of the program shows within wait seconds."""
        deadline = time.time() + wait
        while time.time() < deadline:
            if self.probe("box", pid=pid).get("box") == "1":
                return False
            time.sleep(0.2)
        return True

    def box_text(self, b):
        """Every static text of a dialog, joined; the lines of a text are separated by '|'."""
        return " ".join(v for k, v in sorted(b.items())
                        if k.endswith("_text") and b.get(k[:-5] + "_class") == "Static" and v)

    def click_button(self, b, control_id):
        """Clicks the middle of a dialog's button, as the operator would."""
        left, top, right, bottom = self.rect(b, "rect_button%d" % control_id)
        subprocess.run(["xdotool", "mousemove", str((left + right) // 2), str((top + bottom) // 2),
                        "click", "1"], env=self.env, check=True)

    def x_window(self, app=None):
        """The main window's X window; app (a process of launch) picks one of several programs."""
        pick = ["--all", "--pid", str(app.pid)] if app is not None else []
        out = subprocess.run(["xdotool", "search"] + pick + ["--name", TITLE], env=self.env,
                             capture_output=True, text=True).stdout.split()
        assert out, "no X window titled " + TITLE
        return int(out[0])

    def drop(self, *paths, app=None, pid=None):
        """A drop on the program; with several running, app and pid (its Windows process id) pick one."""
        d = self.dump(pid)
        left, top, _, _ = self.rect(d, "rect_dialog")
        result = xdnd_drop.drop(self.x_window(app), left + 100, top + 60, list(paths),
                                display_name=self.env["DISPLAY"])
        assert result == "finished", "the drop was not finished: " + result

    def screenshot(self, path):
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True)

    # --- the history of texts, from Wine's edit trace --------------------------------------
    def mark(self):
        return os.path.getsize(self.app_log)

    def texts(self, since=0, which="status", pid=None):
        """Every text set into the status line (or the disk field) since the mark, in order."""
        d = self.dump(pid)
        hwnd = d.get("hwnd_" + which, "")
        with open(self.app_log, "rb") as f:
            f.seek(since)
            lines = f.read().decode("utf-8", "replace").split("\n")
        out, current = [], None
        for line in lines:
            m = re.search(r"hwnd=([0-9A-F]+) msg=c \(WM_SETTEXT\) wparam", line)
            if m:
                current = m.group(1)
                continue
            m = re.search(r'EDIT_WM_SetText L"(.*)"\s*$', line)
            if m and current is not None:
                if current.upper().lstrip("0") == hwnd.upper().lstrip("0"):
                    out.append(unescape(m.group(1)))
                current = None
        return out


class SecondPort:
    def __init__(self, tmp):
        self.tty_app = os.path.join(tmp, "ttyC")
        self.tty_test = os.path.join(tmp, "ttyD")
        self.socat = pty_pair(self.tty_app, self.tty_test)

    def stop(self):
        self.socat.terminate()
        self.socat.wait(10)


def pty_pair(app_end, test_end):
    """socat joining two ptys, linked at the two paths; returns once both links exist."""
    socat = subprocess.Popen(
        ["socat", "pty,raw,echo=0,link=" + app_end, "pty,raw,echo=0,link=" + test_end],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 10
    while not (os.path.exists(app_end) and os.path.exists(test_end)):
        assert time.time() < deadline, "socat made no ptys"
        time.sleep(0.05)
    return socat


def unescape(text):
    """Undoes the escapes of Wine's debug strings."""
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n == "x" and re.match(r"[0-9a-fA-F]{4}", text[i + 2:i + 6]):
                out.append(chr(int(text[i + 2:i + 6], 16)))
                i += 6
                continue
            out.append({"n": "\n", "r": "\r", "t": "\t"}.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def process_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
