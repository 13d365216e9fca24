"""cmake --install into a temporary prefix: the programs run from there (also after the tree is
moved), find the private image library through their RUNPATH, have man pages, and the systemd unit
passes systemd-analyze verify where that can run."""
import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys



def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=60, **kwargs)


def check(condition, message):
    if not condition:
        print("FAIL: " + message)
        sys.exit(1)


def dynamic_section(binary):
    result = run(["readelf", "-d", binary])
    check(result.returncode == 0, "readelf -d %s: %s" % (binary, result.stderr))
    return result.stdout


def check_program(prefix, libdir, program, version):
    binary = os.path.join(prefix, "bin", program)
    check(os.access(binary, os.X_OK), "%s not installed" % binary)
    dynamic = dynamic_section(binary)
    runpaths = re.findall(r"\(RUNPATH\)\s+Library runpath: \[(.*)\]", dynamic)
    check(runpaths == ["$ORIGIN/" + os.path.relpath(libdir, "bin")],
          "%s: RUNPATH %r, expected $ORIGIN/../%s" % (program, runpaths, libdir))
    check("(RPATH)" not in dynamic, "%s has an RPATH as well:\n%s" % (program, dynamic))
    check("[libzorvex.so]" in dynamic, "%s does not link libzorvex.so" % program)

    # The loader resolves the library inside the installed tree, with nothing in the environment.
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    ldd = run(["ldd", binary], env=env)
    found = re.search(r"libzorvex\.so => (\S+)", ldd.stdout)
    check(found is not None, "ldd %s:\n%s" % (binary, ldd.stdout))
    check(os.path.realpath(found.group(1)) ==
          os.path.realpath(os.path.join(prefix, libdir, "libzorvex.so")),
          "%s finds libzorvex.so at %s" % (program, found.group(1)))

    help_run = run([binary, "--help"], env=env)
    check(help_run.returncode == 0 and help_run.stdout.startswith("Usage: "),
          "%s --help: exit %d, %r %r" % (program, help_run.returncode, help_run.stdout[:200],
                                         help_run.stderr))
    version_run = run([binary, "--version"], env=env)
    check(version_run.returncode == 0 and
          version_run.stdout.splitlines()[:1] == ["%s %s" % (program, version)],
          "%s --version: exit %d, %r %r" % (program, version_run.returncode, version_run.stdout,
                                            version_run.stderr))

    page = os.path.join(prefix, "share", "man", "man1", program + ".1.gz")
    check(os.path.isfile(page), "no man page %s" % page)
    with gzip.open(page, "rt") as source:
        text = source.read()
    check(re.search(r'^\.TH %s "1" .*"%s %s"' % (re.escape(program.upper()), program, version),
                    text, re.M) is not None, "%s: man page header:\n%s" % (program, text[:300]))
    # Every option of --help is an entry of its own in the page, and every usage line is there.
    options = set(re.findall(r"^\s+(--[a-z-]+)", help_run.stdout, re.M))
    # An entry is a line of options alone (".TP" or ".HP", then "\fB\-\-name\fR ARG, ...";
    # ARG may be two, as ADDR:PORT).
    one = r"\\fB(\\-\\-[a-z\\-]+)\\fR(?: [A-Z]+(?::[A-Z]+)?)?"
    entries = set()
    for line in re.findall(r"^\.[TH]P\n(.*)$", text, re.M):
        if re.fullmatch(one + r"(?:, " + one + r")*", line):
            entries |= set(re.findall(one, line))
    missing = [o for o in options if o.replace("-", r"\-") not in entries]
    check(options and not missing, "%s: options not listed as such in the man page: %s"
          % (program, missing))
    usages = re.findall(r"^(?:Usage|   or):\s+\S+\s+(.*)$", help_run.stdout, re.M)
    synopsis = text.split(".SH SYNOPSIS", 1)[-1].split(".SH ", 1)[0]
    check(usages and synopsis.count(".B %s" % program) == len(usages),
          "%s: %d usage lines, man page synopsis:\n%s" % (program, len(usages), synopsis))


# Debian's kernel builds these kinds of device in; the others come with a module loaded on demand.
BUILT_IN = {"ttyS", "pts"}
MODULE_OF = {"ttyUSB": "usbserial", "ttyACM": "cdc_acm"}


# What tells the two service templates apart; everything else they share, line for line.
NETWORK_LINES = {
    "vestran-emu@.service": ["PrivateNetwork=yes", "RestrictAddressFamilies=AF_UNIX",
                             "Environment=VESTRAN_NETWORK_UNIT=vestran-emu-net@%i"],
    "vestran-emu-net@.service": ["Wants=network-online.target",
                                 "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6"],
}


def check_templates(folder, prefix):
    """The serial and the network template: made from one source, apart only in the network."""
    texts = {}
    for name, own in NETWORK_LINES.items():
        path = os.path.join(folder, name)
        check(os.path.isfile(path), "no unit %s" % path)
        with open(path) as source:
            texts[name] = source.read()
        lines = texts[name].splitlines()
        for line in own:
            check(line in lines, "%s lacks %s" % (name, line))
        check("ExecStart=%s/bin/vestran-emu --device ${DEVICE} --wait-for-device --name %%i "
              % prefix in texts[name], "%s does not start %s/bin/vestran-emu by its name"
              % (name, prefix))
        check("RuntimeDirectory=vestran" in lines, "%s makes no runtime folder" % name)
    serial, network = (texts[name].splitlines() for name in NETWORK_LINES)
    after = [line for line in serial if line.startswith("After=")]
    check(len(after) == 1 and after[0] + " network-online.target" in network,
          "the network template is not after the network: %s" % after)
    check("PrivateNetwork=yes" not in network, "the network template has no network")
    shared = [line for line in serial if line not in NETWORK_LINES["vestran-emu@.service"]
              and not line.startswith("After=")]
    check([line for line in network if line not in NETWORK_LINES["vestran-emu-net@.service"]
           and not line.startswith("After=")] == shared,
          "the templates differ beyond the network lines")
    return [os.path.join(folder, name) for name in NETWORK_LINES]


def verify_unit(prefix, programs):
    unit = os.path.join(prefix, "lib", "systemd", "system", "vestran-emu@.service")
    templates = check_templates(os.path.dirname(unit), prefix)
    with open(unit) as source:
        text = source.read()
    # systemd turns DeviceAllow=char-NAME into device numbers when the service starts, from the
    # drivers loaded then: each modular driver must be loaded at boot, or an adapter enumerated
    # after the start would be refused.
    modules_file = os.path.join(prefix, "lib", "modules-load.d", "vestran.conf")
    check(os.path.isfile(modules_file), "no %s" % modules_file)
    with open(modules_file) as source:
        loaded = {line.strip() for line in source if line.strip() and not line.startswith("#")}
    for kind in re.findall(r"^DeviceAllow=char-(\S+) ", text, re.M):
        check(kind in BUILT_IN or MODULE_OF.get(kind) in loaded,
              "DeviceAllow=char-%s, but its driver is not loaded at boot (%s)" % (kind, sorted(loaded)))
    check("ExecStart=%s/bin/vestran-emu " % prefix in text, "the unit does not start %s/bin" % prefix)
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        print("SKIP: systemd-analyze verify (systemd-analyze not installed)")
        return
    # An instance of the template, as systemctl would load it; man pages from the tree.
    env = dict(os.environ, MANPATH=os.path.join(prefix, "share", "man"), SYSTEMD_LOG_COLOR="0")
    # The off-box backup's service and its timer are verified with it.
    backup = os.path.join(os.path.dirname(unit), "vestran-backup@.service")
    timer = os.path.join(os.path.dirname(unit), "vestran-backup@.timer")
    extras = [backup, timer]
    # The web console's service, its paths those of this tree.
    web = os.path.join(os.path.dirname(unit), "vestran-web.service")
    if "vestran-web" in programs:
        extras.append(web)
    for extra in extras:
        check(os.path.isfile(extra), "no unit %s" % extra)
    with open(backup) as source:
        check("ExecStart=%s/bin/vestran-disk backup --unit %%i --into ${BACKUP_DIR}" % prefix
              in source.read(), "the backup unit does not start %s/bin/vestran-disk" % prefix)
    if "vestran-web" in programs:
        with open(web) as source:
            check("ExecStart=%s/bin/vestran-web --users %s/etc/vestran/web-users " % (prefix, prefix)
                  in source.read(), "the web unit does not start %s/bin/vestran-web" % prefix)
    alert = os.path.join(prefix, "lib", "systemd", "system", "vestran-alert@.service")
    check(os.path.isfile(alert), "no unit %s" % alert)
    with open(alert) as source:
        check("ExecStart=%s/bin/vestran-emu --raise-alert unit-failed --name %%i" % prefix
              in source.read(), "the alert unit does not run %s/bin/vestran-emu" % prefix)
    check("OnFailure=vestran-alert@%N.service" in text, "the service names no alert unit")
    # The alerts the services hand over: the path unit watching their folder, the hooks' unit.
    queue = os.path.join(os.path.dirname(unit), "vestran-alert-queue.service")
    watch = os.path.join(os.path.dirname(unit), "vestran-alert-queue.path")
    for extra in (queue, watch):
        check(os.path.isfile(extra), "no unit %s" % extra)
    with open(queue) as source:
        queue_text = source.read()
    check("ExecStart=%s/bin/vestran-emu --run-alert-queue /run/vestran/alerts" % prefix in queue_text,
          "the alert queue's unit does not run %s/bin/vestran-emu" % prefix)
    # Mail through a setgid helper needs new privileges; the hooks need the network.
    for setting in ("NoNewPrivileges=yes", "PrivateNetwork=yes", "RestrictAddressFamilies=",
                    "SystemCallFilter="):
        check(not re.search("^" + re.escape(setting), queue_text, re.M),
              "the alert queue's unit sets %s" % setting)
    with open(watch) as source:
        watch_text = source.read()
    check("PathExistsGlob=/run/vestran/alerts/*.alert" in watch_text and
          "WantedBy=paths.target" in watch_text, "the alert queue's path unit:\n" + watch_text)
    result = run([analyze, "verify"] + templates + [alert, queue, watch] + extras, env=env)
    output = (result.stdout + result.stderr).strip()
    if result.returncode != 0 and re.search(r"Failed to (initialize|create) manager|"
                                            r"Failed to setup working directory", output):
        print("SKIP: systemd-analyze verify cannot run here: " + output)
        return
    check(result.returncode == 0 and output == "",
          "systemd-analyze verify %s and the backup units: exit %d\n%s"
          % (" ".join(templates), result.returncode, output))
    print("systemd-analyze verify: clean")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--libdir", required=True, help="the private library folder, under the prefix")
    parser.add_argument("--version", required=True)
    parser.add_argument("--programs", nargs="+", required=True)
    args = parser.parse_args()

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    prefix = os.path.join(args.work, "prefix")
    result = run(["cmake", "--install", args.build, "--prefix", prefix])
    check(result.returncode == 0, "cmake --install: %s%s" % (result.stdout, result.stderr))
    check(os.path.isfile(os.path.join(prefix, args.libdir, "libzorvex.so")),
          "libzorvex.so not in %s" % args.libdir)
    # Nothing of the build's own: no headers, no static libraries, no test programs.
    stray = [os.path.relpath(os.path.join(d, f), prefix) for d, _, files in os.walk(prefix)
             for f in files if f.endswith((".h", ".a")) or "test" in f]
    check(not stray, "installed but not wanted: %s" % stray)

    for program in args.programs:
        check_program(prefix, args.libdir, program, args.version)
    verify_unit(prefix, args.programs)

    # $ORIGIN keeps a moved tree working.
    moved = os.path.join(args.work, "moved")
    os.rename(prefix, moved)
    for program in args.programs:
        result = run([os.path.join(moved, "bin", program), "--help"])
        check(result.returncode == 0, "%s --help after moving the tree: %s" % (program, result.stderr))
    shutil.rmtree(args.work, ignore_errors=True)
    print("installed tree: %s run from it" % ", ".join(args.programs))


if __name__ == "__main__":
    main()
