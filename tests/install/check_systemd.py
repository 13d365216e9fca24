"""The package under a real systemd: a Debian 12 root file system (mmdebstrap, cached outside the
checkout) booted with systemd-nspawn, the .deb installed as deploy.md says, and what only systemd
shows: where a rescue file lands, a crash loop's end and its alert, each template's own alert, a
pseudo-terminal after a SIGKILL, the maintainer scripts with instances running, the deploy.md
steps. The container is stopped in every case."""
import argparse
import contextlib
import ctypes
import fcntl
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time

SKIP = 77
# mmdebstrap's own default mirror, with the release's updates and security.
SUITE = "bookworm"
# What a small Debian 12 box has, and socat for the pseudo-terminal pairs standing in for cables.
PACKAGES = ["systemd", "systemd-sysv", "dbus", "adduser", "libsystemd0", "socat"]
PR_SET_PDEATHSIG = 1  # prctl's option, from <sys/prctl.h>
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def log(text):
    print("[%6.1f s] %s" % (time.monotonic() - STARTED, text), flush=True)


STARTED = time.monotonic()


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run(command, timeout=600, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=timeout, **kwargs)


def cache_folder():
    for name in ("VESTRAN_TEST_CACHE",):
        if os.environ.get(name):
            return os.environ[name]
    if os.geteuid() == 0:
        return "/var/cache/vestran-tests"
    return os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                        "vestran-tests")


def package_depends(deb):
    """The package names the .deb depends on (the first of each alternative)."""
    depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
    return sorted({part.split("|")[0].split("(")[0].split(":")[0].strip()
                   for part in depends.split(",") if part.strip()})


def root_file_system(cache, packages):
    """The root file system's tarball, made once per package list and reused."""
    key = hashlib.sha256(("%s %s" % (SUITE, " ".join(sorted(packages)))).encode()).hexdigest()[:16]
    os.makedirs(cache, exist_ok=True)
    tarball = os.path.join(cache, "debian-%s-%s.tar" % (SUITE, key))
    with open(os.path.join(cache, "rootfs.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # one maker at a time; the others wait and reuse it
        if os.path.isfile(tarball):
            log("root file system from the cache: %s" % tarball)
            return tarball
        # mmdebstrap picks the format by the name's ending.
        partial = tarball[:-4] + ".%d.partial.tar" % os.getpid()
        log("making the root file system (mmdebstrap %s: %s)" % (SUITE, " ".join(packages)))
        made = run(["mmdebstrap", "--variant=apt", "--include=" + ",".join(packages), SUITE,
                    partial], timeout=900)
        if made.returncode != 0:
            if os.path.exists(partial):
                os.unlink(partial)
            raise Failure("mmdebstrap: %s" % made.stdout[-3000:])
        os.rename(partial, tarball)
        log("root file system made: %s" % tarball)
        return tarball


def own_cgroups(name):
    """A cgroup of this run's own in the hierarchies systemd-nspawn builds in (cgroup2 and the
    name=systemd one), below this process's: with --keep-unit nspawn makes its "payload" and
    "supervisor" groups where it runs, and two containers must not share them."""
    mounts = {}
    with open("/proc/mounts") as table:
        for line in table:
            device, point, kind, options = line.split()[:4]
            if kind == "cgroup2":
                mounts[""] = point
            elif kind == "cgroup" and "name=systemd" in options.split(","):
                mounts["name=systemd"] = point
    folders = []
    with open("/proc/self/cgroup") as own:
        for line in own:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if controllers in mounts and os.path.isdir(mounts[controllers] + path):
                parent = mounts[controllers] + path
                # What a killed run left (empty groups named after its PID) goes first.
                for old in os.listdir(parent):
                    found = re.fullmatch(r"vtest-(\d+)", old)
                    if found and not os.path.exists("/proc/" + found.group(1)):
                        remove_cgroups([os.path.join(parent, old)])
                folder = os.path.join(parent, name)
                os.makedirs(folder, exist_ok=True)
                folders.append(folder)
    return folders


def remove_cgroups(folders):
    for top in folders:
        for folder, _, _ in os.walk(top, topdown=False):
            try:
                os.rmdir(folder)
            except OSError:
                pass


class Container:
    """A booted container: systemd as PID 1 of its own namespaces, entered with nsenter."""

    def __init__(self, root, name, log_path):
        self.root = root
        self.name = name
        self.log = open(log_path, "w")
        self.cgroups = own_cgroups(name)

        def enter_cgroups():
            for folder in self.cgroups:
                with open(os.path.join(folder, "cgroup.procs"), "w") as procs:
                    procs.write(str(os.getpid()))
            # Should this test be killed (a ctest time-out), nspawn gets SIGTERM and powers the
            # container off.
            ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)

        # The host's PID 1 is not systemd here: no machined to register with, no scope to make.
        # The unified hierarchy gives the container's systemd a cgroup tree of its own.
        env = dict(os.environ, SYSTEMD_NSPAWN_UNIFIED_HIERARCHY="1")
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "-D", root, "-b", "--register=no", "--keep-unit",
             "--private-network", "-M", name, "--console=pipe"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, env=env,
            start_new_session=True, preexec_fn=enter_cgroups)
        self.init = None

    def find_init(self, timeout=60):
        """The container's PID 1: the systemd among the nspawn process's descendants."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            check(self.nspawn.poll() is None, "systemd-nspawn ended: %s" % self.boot_log())
            for pid in self.descendants(self.nspawn.pid):
                try:
                    with open("/proc/%d/comm" % pid) as comm:
                        if comm.read().strip() == "systemd":
                            self.init = pid
                            return pid
                except OSError:
                    pass
            time.sleep(0.1)
        raise Failure("no systemd in the container: %s" % self.boot_log())

    @staticmethod
    def descendants(pid):
        found, todo = [], [pid]
        while todo:
            parent = todo.pop()
            try:
                with open("/proc/%d/task/%d/children" % (parent, parent)) as children:
                    kids = [int(k) for k in children.read().split()]
            except OSError:
                kids = []
            found += kids
            todo += kids
        return found

    def boot_log(self):
        self.log.flush()
        with open(self.log.name, errors="replace") as text:
            return text.read()[-3000:]

    def sh(self, script, timeout=120, ok=True):
        """Runs script with /bin/sh inside; returns (exit code, output)."""
        result = run(["nsenter", "-t", str(self.init), "-a", "--", "/usr/bin/env", "-i",
                      "PATH=" + PATH, "HOME=/root", "LANG=C.UTF-8", "/bin/sh", "-c", script],
                     timeout=timeout)
        if ok:
            check(result.returncode == 0, "in the container: %s\n-> exit %d: %s"
                  % (script, result.returncode, result.stdout))
        return result.returncode, result.stdout

    def wait(self, script, timeout, what):
        """Until script exits 0 inside (a state systemd reports; the timeout only bounds)."""
        deadline = time.monotonic() + timeout
        while True:
            code, out = self.sh(script, ok=False)
            if code == 0:
                return out
            if time.monotonic() > deadline:
                raise Failure("not within %d s: %s (%s)\n%s" % (timeout, what, script, out))
            time.sleep(0.25)

    def stop(self):
        """Powers the container off; kills it when that does not end it in time."""
        if self.nspawn.poll() is None and self.init is not None:
            try:
                os.kill(self.init, signal.SIGRTMIN + 4)  # systemd's poweroff
            except ProcessLookupError:
                pass
        try:
            self.nspawn.wait(30)
        except subprocess.TimeoutExpired:
            # PID 1 of the container's PID namespace: its end ends every process in it.
            if self.init is not None:
                try:
                    os.kill(self.init, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            try:
                os.killpg(self.nspawn.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.nspawn.wait(30)
        self.log.close()
        remove_cgroups(self.cgroups)


def journal(c, args):
    return c.sh("journalctl --no-pager -o cat " + args, ok=False)[1]


def unit_state(c, unit, props="ActiveState,SubState,Result,ExecMainStatus,MainPID,NRestarts"):
    out = c.sh("systemctl show -p %s %s" % (props, unit), ok=False)[1]
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def alert_runs(c):
    """The hook's record: one line per run, VESTRAN_EVENT, VESTRAN_UNIT and VESTRAN_TEXT."""
    out = c.sh("cat /srv/alert-runs/runs 2>/dev/null", ok=False)[1]
    return [dict(field.split("=", 1) for field in line.split("\t") if "=" in field)
            for line in out.splitlines()]


HOOK = r"""#!/bin/sh
printf 'VESTRAN_EVENT=%s\tVESTRAN_UNIT=%s\tVESTRAN_TEXT=%s\n' "$VESTRAN_EVENT" "$VESTRAN_UNIT" \
    "$VESTRAN_TEXT" >> /srv/alert-runs/runs
"""

# A pair of pseudo-terminals joined as a null-modem cable: the unit on /run/vtest/NAME-unit, the
# controller (vestran-disk --device) on /run/vtest/NAME-controller.
CABLE = """[Unit]
Description=Test cable %i
[Service]
ExecStartPre=/bin/mkdir -p /run/vtest
ExecStart=/usr/bin/socat pty,raw,echo=0,mode=0666,link=/run/vtest/%i-unit pty,raw,echo=0,mode=0666,link=/run/vtest/%i-controller
"""


def settings(c, name, device, image, options=""):
    c.sh("mkdir -p /etc/vestran && printf '%%s\\n' 'DEVICE=%s' 'IMAGE=%s' 'OPTIONS=%s' "
         "> /etc/vestran/%s.conf" % (device, image, options, name))


def start_cable(c, name):
    c.sh("systemctl start vtest-cable@%s" % name)
    c.wait("test -e /run/vtest/%s-unit -a -e /run/vtest/%s-controller" % (name, name), 10,
           "the cable %s" % name)


def served(c, name, pid_before=None, timeout=30):
    """Until vestran-emu@NAME serves its line, a new process when pid_before is given."""
    condition = ("systemctl show -p StatusText vestran-emu@%s | grep -q 'Serial interface set to'"
                 % name)
    if pid_before is not None:
        condition += (" && [ \"$(systemctl show -p MainPID --value vestran-emu@%s)\" != %s ]"
                      % (name, pid_before))
    c.wait(condition, timeout, "vestran-emu@%s serving its line" % name)


def controller_lists(c, name):
    """The controller's side asks the served unit for its directory over the cable."""
    return c.sh("vestran-disk ls --device /run/vtest/%s-controller" % name, timeout=60)[1]


def check_install(c, deb):
    c.sh("cd /root && apt-get install -y ./%s" % os.path.basename(deb), timeout=300)
    # Nothing of a unit runs yet, but the alert queue's path unit watches.
    check(unit_state(c, "vestran-alert-queue.path")["ActiveState"] == "active",
          "vestran-alert-queue.path not active after the install")
    out = c.sh("systemctl list-units --all --no-legend 'vestran-emu*' 'vestran-backup*'",
               ok=False)[1]
    check(out.strip() == "", "units after the install: %s" % out)
    c.sh("mkdir -p /srv/alert-runs && chown vestran: /srv/alert-runs && "
         "cat > /etc/vestran/alert.d/50-record <<'EOF'\n%sEOF\nchmod 755 /etc/vestran/alert.d/50-record"
         % HOOK)
    c.sh("cat > /etc/systemd/system/vtest-cable@.service <<'EOF'\n%sEOF\nsystemctl daemon-reload"
         % CABLE)


def check_sigkill_on_a_pty(c):
    """Row 10: after a SIGKILL the next start serves the same pseudo-terminal."""
    start_cable(c, "press1")
    settings(c, "press1", "/run/vtest/press1-unit", "disk.img", "--create")
    c.sh("systemctl enable --now vestran-emu@press1")
    served(c, "press1")
    before = unit_state(c, "vestran-emu@press1")["MainPID"]
    c.sh("systemctl kill -s KILL vestran-emu@press1")
    served(c, "press1", pid_before=before, timeout=30)
    listing = controller_lists(c, "press1")
    busy = journal(c, "-u vestran-emu@press1 | grep -c 'Device or resource busy'").strip()
    check(busy == "0", "busy after the SIGKILL: %s" % journal(c, "-u vestran-emu@press1"))
    log("row 10: served again after SIGKILL (vestran-disk ls over the cable: %d lines)"
        % len(listing.splitlines()))


def check_crash_loop(c):
    """Row 8: a crash loop ends in failed and raises the alert within a minute."""
    # A device that is no terminal: refused at every start (exit 7), restarted every 5 s.
    settings(c, "press3", "/etc/hostname", "disk.img", "--create")
    began = time.monotonic()
    c.sh("systemctl start vestran-emu@press3", ok=False)
    c.wait("systemctl is-failed -q vestran-emu@press3", 70, "vestran-emu@press3 failed")
    c.wait("grep -q 'VESTRAN_EVENT=service-failed\tVESTRAN_UNIT=press3' /srv/alert-runs/runs", 20,
           "the alert of the crash loop")
    took = time.monotonic() - began
    check(took < 60, "the crash loop's alert took %.0f s" % took)
    state = unit_state(c, "vestran-emu@press3")
    record = [r for r in alert_runs(c) if r.get("VESTRAN_UNIT") == "press3"]
    # The hook hears which unit failed and how (the device refused: exit 7).
    check(record and "vestran-emu@press3.service failed (exit-code, exited 7)" in
          record[-1]["VESTRAN_TEXT"], record)
    # deploy.md's "journalctl -p err" shows the reason.
    errors = journal(c, "-u vestran-emu@press3 -p err")
    check("not a serial device" in errors, "journalctl -p err: %r" % errors)
    log("row 8: failed after %s restarts, alert in %.0f s: %s" % (state.get("NRestarts"), took,
                                                                  record[-1]["VESTRAN_TEXT"]))


def check_backup_alerts_and_folder(c):
    """Row 9 and deploy.md's BACKUP_DIR: the backup's own alert with its status, while the
    service runs; a BACKUP_DIR under /srv/vestran/backups works as it is."""
    c.sh("printf 'BACKUP_DIR=/srv/vestran/backups/press1\\n' >> /etc/vestran/press1.conf")
    c.sh("systemctl enable --now vestran-backup@press1.timer")
    c.sh("systemctl start vestran-backup@press1.service", timeout=120)
    out = c.sh("ls -ld /srv/vestran/backups/press1 && ls /srv/vestran/backups/press1")[1]
    check(re.search(r"^drwxr-x--- .* vestran vestran .*press1$", out, re.M) and
          re.search(r"press1-\d{6}-\d{8}-\d{6}\.zvb", out), "the backup folder: %s" % out)
    # A folder outside /srv/vestran/backups without a drop-in: the backup fails, and alerts.
    c.sh("sed -i 's|^BACKUP_DIR=.*|BACKUP_DIR=/mnt/nas/vestran|' /etc/vestran/press1.conf")
    c.sh("systemctl start vestran-backup@press1.service", ok=False, timeout=120)
    c.wait("grep -q 'VESTRAN_EVENT=backup-failed\tVESTRAN_UNIT=press1' /srv/alert-runs/runs", 30,
           "backup-failed of press1")
    record = [r for r in alert_runs(c) if r.get("VESTRAN_EVENT") == "backup-failed"][-1]
    check(re.search(r"vestran-backup@press1\.service failed \(exit-code, exited \d+\)",
                    record["VESTRAN_TEXT"]), record)
    check("multiple trigger source" not in journal(c, "-b"), "systemd could not tell the source")
    check(unit_state(c, "vestran-emu@press1")["ActiveState"] == "active", "press1 stopped")
    c.sh("sed -i 's|^BACKUP_DIR=.*|BACKUP_DIR=/srv/vestran/backups/press1|' /etc/vestran/press1.conf")
    c.sh("systemctl reset-failed vestran-backup@press1.service")
    log("row 9: %s; BACKUP_DIR made by the unit: %s" % (record["VESTRAN_TEXT"], out.split()[0]))


@contextlib.contextmanager
def immutable(root, *folders):
    """The container's folders refuse new files, to root as well, for the time of the block."""
    paths = [os.path.join(root, folder) for folder in folders]
    made = run(["chattr", "+i"] + paths)
    try:
        check(made.returncode == 0, "chattr +i (the work folder's file system must allow it): %s"
              % made.stdout)
        yield
    finally:
        run(["chattr", "-i"] + paths)


def check_rescue(c, root):
    """Row 2: the rescue file outlives the stop; with no folder for it the journal stays and
    the unit is not restarted over it."""
    start_cable(c, "press2")
    c.sh("install -d -o vestran -g vestran /srv/vestran/press2")
    settings(c, "press2", "/run/vtest/press2-unit", "/srv/vestran/press2/disk.img",
             "--create --no-autosave")
    c.sh("systemctl start vestran-emu@press2")
    served(c, "press2")
    c.sh("head -c 2560 /dev/zero | tr '\\0' R > /root/block.bin")
    c.sh("vestran-disk write-block --unit press2 44 /root/block.bin --yes")
    # The image's folder refuses the save; the state folder takes the rescue file.
    with immutable(root, "srv/vestran/press2"):
        c.sh("systemctl stop vestran-emu@press2", ok=False)
    out = c.sh("ls /var/lib/vestran/press2/")[1]
    check(re.search(r"disk-rescue-\d{8}-\d{6}\.zvb", out), "no rescue file in the state "
          "folder: %r\n%s" % (out, journal(c, "-u vestran-emu@press2")))
    rescue = re.search(r"(disk-rescue-\S+\.zvb)", out).group(1)
    # It holds the change (the lossless format keeps a block's bytes as they are), and the
    # alert names this file.
    held = c.sh("tr -cd R < /var/lib/vestran/press2/%s | wc -c" % rescue)[1].strip()
    check(int(held) >= 2560, "the rescue file holds %s bytes of the change" % held)
    check("/var/lib/vestran/press2/" + rescue in
          journal(c, "VESTRAN_EVENT=rescue-written VESTRAN_UNIT=press2"),
          "the alert names another file")
    log("row 2: the rescue file outlived the stop: /var/lib/vestran/press2/%s" % rescue)

    # No folder that outlives the stop: said once, the journal kept, exit 3, no restart.
    c.sh("rm /var/lib/vestran/press2/%s" % rescue)
    c.sh("systemctl start vestran-emu@press2")
    served(c, "press2")
    c.sh("vestran-disk write-block --unit press2 45 /root/block.bin --yes")
    with immutable(root, "srv/vestran/press2", "var/lib/vestran/press2"):
        c.sh("systemctl kill -s TERM vestran-emu@press2")  # not a stop: a restart may follow
        # "failed", not "auto-restart": systemd has no restart in store.
        c.wait("systemctl is-failed -q vestran-emu@press2", 30, "press2 failed")
        state = unit_state(c, "vestran-emu@press2")
    check(state["ActiveState"] == "failed" and state["ExecMainStatus"] == "3" and
          state["NRestarts"] == "0", "press2 after a stop without a rescue file: %s" % state)
    whole = journal(c, "-u vestran-emu@press2")
    last = whole[whole.rfind("changes could not be saved before exiting"):]
    # Each folder is tried once (the state folder, the image's): no line said twice.
    refusals = [line for line in last.splitlines() if line.startswith("vestran-emu: rescue file ")]
    check(refusals and len(refusals) == len(set(refusals)) and "only in the journal" in last and
          "/tmp" not in last, "the end of press2: %s" % last)
    check(c.sh("test -s /srv/vestran/press2/disk.img.journal", ok=False)[0] == 0,
          "the journal is gone")
    c.sh("systemctl reset-failed vestran-emu@press2 && systemctl start vestran-emu@press2")
    served(c, "press2")
    c.sh("systemctl stop vestran-emu@press2")
    # The change the journal kept is in the image the restart saved.
    block = c.sh("dd if=/srv/vestran/press2/disk.img bs=2560 skip=45 count=1 status=none | "
                 "tr -d R | wc -c")[1].strip()
    check(block == "0", "block 45 after the restart: %s bytes not ours\n%s"
          % (block, journal(c, "-u vestran-emu@press2")))
    log("row 2: no folder for a rescue file: said once, journal kept, exit 3, not restarted; "
        "applied at the next start")


def check_create_hint_and_drop_in(c):
    """deploy.md: --create in a folder outside ReadWritePaths= names the drop-in; with it the
    image is made."""
    start_cable(c, "press5")
    c.sh("install -d -o vestran -g vestran -m 0750 /data/moulds")
    settings(c, "press5", "/run/vtest/press5-unit", "/data/moulds/press5.img", "--create")
    c.sh("systemctl start vestran-emu@press5", ok=False)
    c.wait("systemctl is-failed -q vestran-emu@press5", 30, "press5 refused")
    errors = journal(c, "-u vestran-emu@press5 -p err")
    check("Read-only file system" in errors and "ReadWritePaths=" in errors,
          "--create outside ReadWritePaths=: %r" % errors)
    c.sh("mkdir -p /etc/systemd/system/vestran-emu@press5.service.d && printf '[Service]\\n"
         "ReadWritePaths=/data/moulds\\n' > /etc/systemd/system/vestran-emu@press5.service.d/"
         "override.conf && systemctl daemon-reload && systemctl reset-failed vestran-emu@press5 && "
         "systemctl restart vestran-emu@press5")
    served(c, "press5")
    c.sh("test -f /data/moulds/press5.img")
    c.sh("systemctl stop vestran-emu@press5")
    log("deploy.md: --create outside ReadWritePaths= names the drop-in; with it the image is made")


def check_restore_steps(c):
    """deploy.md: undo a Format from a backup, and restore from an off-box backup, word for word."""
    c.sh("vestran-disk write-block --unit press1 50 /root/block.bin --yes")
    c.sh("systemctl reload vestran-emu@press1")
    c.wait("ls /var/lib/vestran/press1/disk.img.backups/ | grep -q .", 20, "a backup")
    c.sh("vestran-disk write-block --unit press1 51 /root/block.bin --yes && "
         "systemctl reload vestran-emu@press1")
    c.wait("[ $(ls /var/lib/vestran/press1/disk.img.backups/ | wc -l) -ge 2 ]", 20, "two backups")
    backup = c.sh("ls /var/lib/vestran/press1/disk.img.backups/ | tail -n 1")[1].strip()
    # "To undo a Format" as written (sudo is root already).
    c.sh("cd /var/lib/vestran/press1 && vestran-disk ls disk.img.backups/%s >/dev/null" % backup)
    c.sh("systemctl stop vestran-emu@press1 && cd /var/lib/vestran/press1 && "
         "cp -p --remove-destination disk.img.backups/%s disk.img && "
         "systemctl start vestran-emu@press1" % backup)
    served(c, "press1")
    # "Restoring from an off-box backup" as written.
    c.sh("systemctl start vestran-backup@press1.service", timeout=120)
    copy = c.sh("ls /srv/vestran/backups/press1/*.zvb | tail -n 1")[1].strip()
    c.sh("systemctl stop vestran-emu@press1 && "
         "install -o vestran -g vestran -m 0640 %s /var/lib/vestran/press1/disk.zvb && "
         "sed -i 's|^IMAGE=.*|IMAGE=disk.zvb|' /etc/vestran/press1.conf && "
         "systemctl start vestran-emu@press1" % copy)
    served(c, "press1")
    check(unit_state(c, "vestran-emu@press1")["ActiveState"] == "active", "press1 after restore")
    log("deploy.md: undo a Format and the off-box restore work as written")


def instance_pids(c):
    """The processes of user vestran, "PID COMMAND" each (no ps on a small box)."""
    out = c.sh("for p in /proc/[0-9]*; do [ \"$(stat -c %U $p 2>/dev/null)\" = vestran ] && "
               "echo \"${p#/proc/} $(tr '\\0' ' ' < $p/cmdline)\"; done; true", ok=False)[1]
    return out.strip()


def main_pid_exe(c, unit):
    pid = unit_state(c, unit)["MainPID"]
    return pid, c.sh("readlink /proc/%s/exe" % pid, ok=False)[1].strip()


def check_maintainer_scripts(c, deb):
    """Row 11: reinstall and upgrade restart every instance of every template on the new
    program; remove stops them all and leaves nothing failed; purge removes the user with
    instances running."""
    name = os.path.basename(deb)
    settings(c, "net1", "tcp://127.0.0.1:9", "disk.img", "--create")
    c.sh("systemctl enable --now vestran-emu-net@net1")
    c.wait("systemctl is-active -q vestran-emu-net@net1", 30, "net1 running")
    before = {u: main_pid_exe(c, u)[0] for u in ("vestran-emu@press1", "vestran-emu-net@net1")}
    c.sh("cd /root && apt-get install -y --reinstall ./%s" % name, timeout=300)
    for unit, pid in before.items():
        c.wait("systemctl is-active -q %s" % unit, 30, "%s after the reinstall" % unit)
        now, exe = main_pid_exe(c, unit)
        check(now != pid and "(deleted)" not in exe and exe == "/usr/bin/vestran-emu",
              "%s after the reinstall: pid %s -> %s, %s" % (unit, pid, now, exe))
    log("row 11: reinstall restarted vestran-emu@ and vestran-emu-net@ on the new program")

    c.sh("apt-get remove -y vestran", timeout=300)
    left = instance_pids(c)
    check(left == "", "processes of vestran after remove: %s" % left)
    failed = c.sh("systemctl list-units --failed --no-legend --plain", ok=False)[1]
    check("vestran" not in failed, "failed after remove: %s" % failed)
    timer = unit_state(c, "vestran-backup@press1.timer", "ActiveState")
    check(timer.get("ActiveState") == "inactive", "the backup timer after remove: %s" % timer)
    log("row 11: remove stopped every instance and timer, nothing failed")

    c.sh("cd /root && apt-get install -y ./%s" % name, timeout=300)
    c.sh("systemctl start vtest-cable@press1 vestran-emu@press1 vestran-emu-net@net1 "
         "vestran-backup@press1.timer")
    c.wait("systemctl is-active -q vestran-emu@press1 vestran-emu-net@net1", 30, "running again")
    c.sh("apt-get purge -y vestran", timeout=300)
    check(c.sh("getent passwd vestran", ok=False)[0] != 0, "user vestran left after purge")
    check(instance_pids(c) == "", "processes left after purge")
    state = c.sh("systemctl is-system-running", ok=False)[1].strip()
    failed = c.sh("systemctl list-units --failed --no-legend --plain", ok=False)[1]
    check("vestran" not in failed, "failed after purge (%s): %s" % (state, failed))
    log("row 11: purge with instances running removed the user; system %s" % state)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--keep", action="store_true", help="leave the work folder")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("SKIP: booting a container needs root")
        sys.exit(SKIP)
    for tool in ("mmdebstrap", "systemd-nspawn", "nsenter", "dpkg-deb", "chattr"):
        if shutil.which(tool) is None:
            print("SKIP: %s not installed (tools/packages.sh lists what the tests need)" % tool)
            sys.exit(SKIP)

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    try:
        built = run([os.path.join(args.source, "tools", "package-debian"), "--build-dir",
                     os.path.join(args.work, "build"), "--output-dir",
                     os.path.join(args.work, "dist")])
        check(built.returncode == 0, "tools/package-debian: %s" % built.stdout)
        deb = os.path.join(args.work, "dist", "vestran_%s_amd64.deb" % args.version)
        log("package built: %s" % os.path.basename(deb))
        # Everything the package needs is in the root already: the container has no network.
        tarball = root_file_system(cache_folder(), sorted(set(PACKAGES + package_depends(deb))))
        root = os.path.join(args.work, "root")
        os.makedirs(root)
        check(run(["tar", "-xf", tarball, "-C", root]).returncode == 0, "unpacking the root")
        shutil.copy(deb, os.path.join(root, "root"))
    except Failure as failure:
        print("FAIL: %s" % failure)
        if not args.keep:
            shutil.rmtree(args.work, ignore_errors=True)
        sys.exit(1)
    container = Container(root, "vtest-%d" % os.getpid(), os.path.join(args.work, "boot.log"))
    result = 1
    try:
        container.find_init()
        container.wait("systemctl is-system-running --wait | grep -qE 'running|degraded'", 120,
                       "the boot")
        log("booted: systemd as PID 1 of container %s" % container.name)
        check_install(container, deb)
        # Each is told apart; a later one may still pass after an earlier one failed.
        failures = 0
        for name, step in (("row 10", lambda: check_sigkill_on_a_pty(container)),
                           ("row 8", lambda: check_crash_loop(container)),
                           ("row 9", lambda: check_backup_alerts_and_folder(container)),
                           ("row 2", lambda: check_rescue(container, root)),
                           ("deploy.md --create", lambda: check_create_hint_and_drop_in(container)),
                           ("deploy.md restore", lambda: check_restore_steps(container)),
                           ("row 11", lambda: check_maintainer_scripts(container, deb))):
            try:
                step()
            except (Failure, subprocess.TimeoutExpired) as failure:
                failures += 1
                print("FAIL (%s): %s" % (name, failure), flush=True)
        result = 1 if failures else 0
    except (Failure, subprocess.TimeoutExpired) as failure:
        print("FAIL: %s" % failure)
    finally:
        container.stop()
        log("container stopped")
    if not args.keep:
        shutil.rmtree(args.work, ignore_errors=True)
    if result == 0:
        print("systemd checks passed")
    sys.exit(result)


if __name__ == "__main__":
    main()
