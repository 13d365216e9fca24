"""The Debian package: built by tools/package-debian, its files and control fields, lintian clean;
as root, installed with dpkg -i (the user, the programs, the unit) and purged again."""
import argparse
import fcntl
import os
import re
import shutil
import subprocess
import sys

SKIP = 77
LOCK = "/run/lock/vestran-package-test.lock"  # one install at a time on a shared machine
WANTS = "/etc/systemd/system/paths.target.wants/vestran-alert-queue.path"


def run(command, timeout=600, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=timeout, **kwargs)


def check(condition, message):
    if not condition:
        print("FAIL: " + message)
        sys.exit(1)


def expected_files(programs):
    files = {"./lib/systemd/system/vestran-emu@.service",
             "./lib/systemd/system/vestran-emu-net@.service",
             "./lib/systemd/system/vestran-backup@.service",
             "./lib/systemd/system/vestran-backup@.timer",
             "./lib/systemd/system/vestran-alert@.service",
             "./lib/systemd/system/vestran-alert-queue.service",
             "./lib/systemd/system/vestran-alert-queue.path",
             "./etc/vestran/alert.d/README",
             "./usr/share/doc/vestran/examples/alert-mail",
             "./usr/share/doc/vestran/examples/alert-webhook",
             "./usr/lib/x86_64-linux-gnu/vestran/libzorvex.so",
             "./usr/lib/modules-load.d/vestran.conf",
             "./usr/share/doc/vestran/changelog.gz",
             "./usr/share/doc/vestran/copyright",
             "./usr/share/doc/vestran/deploy.md",
             "./usr/share/doc/vestran/moving-from-a-unit.md",
             "./usr/share/doc/vestran/protocol.md",
             "./usr/share/doc/vestran/examples/press1.conf"}
    for program in programs:
        files |= {"./usr/bin/" + program, "./usr/share/man/man1/%s.1.gz" % program}
    if "vestran-web" in programs:
        files |= {"./lib/systemd/system/vestran-web.service", "./usr/share/doc/vestran/web.md"}
    return files


def check_web_console(web_users_before):
    """The web console after dpkg -i: its user in group vestran, no home, no accounts made for
    the operator, the service installed but not enabled, and verified."""
    groups = user_groups("vestran-web")
    check(groups is not None and "vestran" in groups and "vestran-web" in groups,
          "user vestran-web, groups %r" % groups)
    home = run(["getent", "passwd", "vestran-web"]).stdout.split(":")
    check(len(home) > 5 and home[5] == "/var/lib/vestran-web" and not os.path.exists(home[5]),
          "vestran-web's home: %r" % home)
    check(os.path.exists("/etc/vestran/web-users") == web_users_before,
          "/etc/vestran/web-users made by the package")
    wants = [os.path.join(d, f) for d, _, fs in os.walk("/etc/systemd/system") for f in fs
             if f == "vestran-web.service"]
    check(not wants, "vestran-web.service enabled: %s" % wants)
    # Without accounts it does not start, and says how to make one.
    ran = run(["/usr/bin/vestran-web", "--users", "/nonexistent/web-users"],
              env={"PATH": "/usr/bin:/bin"}, timeout=10)
    check(ran.returncode == 2 and "--add-user NAME --role operator" in ran.stderr,
          "vestran-web without accounts: %d %r" % (ran.returncode, ran.stderr))


def user_groups(name):
    result = run(["id", "-nG", name])
    return result.stdout.split() if result.returncode == 0 else None


def install_and_purge(deb, programs, version):
    """dpkg -i, look at what it did, dpkg --purge, look again. Returns a reason to skip or None."""
    if run(["dpkg-query", "-W", "vestran"]).returncode == 0:
        return "the package vestran is installed already; not touching it"
    if user_groups("vestran") is not None:
        return "a user vestran exists already; purging would remove it"
    web = "vestran-web" in programs
    if web and user_groups("vestran-web") is not None:
        return "a user vestran-web exists already; purging would remove it"
    web_users_before = os.path.exists("/etc/vestran/web-users")
    result = run(["dpkg", "-i", deb])
    try:
        check(result.returncode == 0, "dpkg -i: %s%s" % (result.stdout, result.stderr))
        groups = user_groups("vestran")
        check(groups is not None and "dialout" in groups, "user vestran, groups %r" % groups)
        for program in programs:
            ran = run(["/usr/bin/" + program, "--version"], env={"PATH": "/usr/bin:/bin"})
            check(ran.returncode == 0 and ran.stdout.startswith("%s %s" % (program, version)),
                  "installed %s --version: %r %r" % (program, ran.stdout, ran.stderr))
        check(os.path.isdir("/etc/vestran"), "no /etc/vestran after installing")
        if shutil.which("systemd-analyze"):
            verify = run(["systemd-analyze", "verify", "/lib/systemd/system/vestran-emu@.service",
                          "/lib/systemd/system/vestran-alert@.service",
                          "/lib/systemd/system/vestran-alert-queue.service",
                          "/lib/systemd/system/vestran-alert-queue.path",
                          "/lib/systemd/system/vestran-emu-net@.service"])
            output = (verify.stdout + verify.stderr).strip()
            check(verify.returncode == 0 and output == "", "verify installed unit: %s" % output)
        # The path unit is enabled by the package, as deb-systemd-helper records it.
        check(os.path.islink(WANTS), "%s not made by the install" % WANTS)
        if web:
            check_web_console(web_users_before)
            if shutil.which("systemd-analyze"):
                verify = run(["systemd-analyze", "verify", "/lib/systemd/system/vestran-web.service"])
                output = (verify.stdout + verify.stderr).strip()
                check(verify.returncode == 0 and output == "", "verify vestran-web.service: %s" % output)
    finally:
        purge = run(["dpkg", "--purge", "vestran"])
    check(purge.returncode == 0, "dpkg --purge: %s%s" % (purge.stdout, purge.stderr))
    check(user_groups("vestran") is None, "user vestran still there after purge")
    check(run(["getent", "group", "vestran"]).returncode != 0, "group vestran left after purge")
    check(not os.path.lexists(WANTS), "%s left after purge" % WANTS)
    if web:
        check(user_groups("vestran-web") is None, "user vestran-web still there after purge")
        check(run(["getent", "group", "vestran-web"]).returncode != 0,
              "group vestran-web left after purge")
    left = [f for f in expected_files(programs) if os.path.lexists(f[1:])]
    check(not left, "left after purge: %s" % left)
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--programs", nargs="+", required=True)
    args = parser.parse_args()
    for tool in ("dpkg-deb", "dpkg-shlibdeps", "fakeroot"):
        if shutil.which(tool) is None:
            print("SKIP: %s not installed (tools/packages.sh lists what the package needs)" % tool)
            sys.exit(SKIP)

    shutil.rmtree(args.work, ignore_errors=True)
    dist = os.path.join(args.work, "dist")
    built = run([os.path.join(args.source, "tools", "package-debian"),
                 "--build-dir", os.path.join(args.work, "build"), "--output-dir", dist])
    check(built.returncode == 0, "tools/package-debian: %s%s" % (built.stdout, built.stderr))
    deb = os.path.join(dist, "vestran_%s_amd64.deb" % args.version)
    check(built.stdout.strip().endswith(os.path.basename(deb)) and os.path.isfile(deb),
          "package-debian made %r, expected %s" % (built.stdout, deb))

    listing = run(["dpkg-deb", "-c", deb]).stdout
    files = {line.split()[-1] for line in listing.splitlines() if not line.startswith("d")}
    check(files == expected_files(args.programs),
          "files: extra %s, missing %s" % (sorted(files - expected_files(args.programs)),
                                          sorted(expected_files(args.programs) - files)))
    for line in listing.splitlines():
        check(" root/root " in line, "not owned by root: " + line)

    fields = dict(re.findall(r"^(\S+): (.*)$", run(["dpkg-deb", "-f", deb]).stdout, re.M))
    check(fields.get("Package") == "vestran" and fields.get("Version") == args.version and
          fields.get("Architecture") == "amd64", "control fields %r" % fields)
    depends = fields.get("Depends", "")
    for needed in ("adduser", "libsystemd0", "libc6"):
        check(needed in depends, "Depends lacks %s: %s" % (needed, depends))

    unit = run(["sh", "-c", "dpkg-deb --fsys-tarfile '%s' | tar -xO ./lib/systemd/system/vestran-emu@.service"
                % deb]).stdout
    check("ExecStart=/usr/bin/vestran-emu " in unit and "EnvironmentFile=/etc/vestran/%i.conf" in unit,
          "the packaged unit's paths:\n" + unit)
    unit = run(["sh", "-c", "dpkg-deb --fsys-tarfile '%s' | tar -xO ./lib/systemd/system/vestran-emu-net@.service"
                % deb]).stdout
    check("ExecStart=/usr/bin/vestran-emu " in unit and "Wants=network-online.target" in unit,
          "the packaged network unit:\n" + unit)
    if "vestran-web" in args.programs:
        unit = run(["sh", "-c", "dpkg-deb --fsys-tarfile '%s' | tar -xO ./lib/systemd/system/vestran-web.service"
                    % deb]).stdout
        check("ExecStart=/usr/bin/vestran-web --users /etc/vestran/web-users " in unit and
              "User=vestran-web" in unit, "the packaged web unit's paths:\n" + unit)

    if shutil.which("lintian"):
        lint = run(["lintian", "--fail-on", "warning", deb])
        tags = [line for line in lint.stdout.splitlines() if re.match(r"[EWIP]: ", line)]
        check(lint.returncode == 0 and not [t for t in tags if t[0] in "EW"],
              "lintian: exit %d\n%s" % (lint.returncode, lint.stdout))
        print("lintian: no errors or warnings%s" % ("; " + "; ".join(tags) if tags else ""))
    else:
        print("SKIP: lintian not installed")

    if os.geteuid() != 0:
        print("SKIP: dpkg -i and --purge need root (CI runs as root on a disposable machine)")
    else:
        with open(LOCK, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            reason = install_and_purge(deb, args.programs, args.version)
        if reason:
            print("SKIP: dpkg -i and --purge: " + reason)
        else:
            print("dpkg -i and --purge: user vestran in dialout made and removed, programs ran")
    shutil.rmtree(args.work, ignore_errors=True)
    print("package %s checked" % os.path.basename(deb))


if __name__ == "__main__":
    main()
