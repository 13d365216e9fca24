"""Start-up failures by what would mend them: I/O errors (injected with strace into the real
service) exit with their own code, which systemd restarts; settings that cannot work exit with
codes it does not; --help, README and the unit template list the same classes."""
import os
import re
import shutil
import struct
import subprocess
import tempfile

import pytest

import wire
from conftest import runtime_folder

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXIT_IO = 16
EXIT_DEVICE_MISSING = 5


def strace_binary():
    found = shutil.which("strace")
    assert found is not None, "strace is not installed (Debian package strace)"
    return found


def run_service(binary, workdir, args, strace=None):
    """Runs vestran-emu to its end (a missing device ends every start that gets that far), under
    strace with the given options when strace is a list; (exit code, stderr lines, trace lines)."""
    env = dict(os.environ, TMPDIR=workdir, VESTRAN_RUNTIME_DIR=runtime_folder())
    command = [binary, "--no-control"] + args
    trace = os.path.join(workdir, "strace.out")
    if strace is not None:
        command = [strace_binary(), "-f", "-qq", "-o", trace] + strace + command
        # LeakSanitizer cannot run under ptrace (the linux-asan build).
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    done = subprocess.run(command, cwd=workdir, env=env, capture_output=True, timeout=60,
                          stdin=subprocess.DEVNULL)
    lines = []
    if strace is not None:
        with open(trace, encoding="latin-1") as file:
            lines = file.read().splitlines()
        os.unlink(trace)
    errors = done.stderr.decode("latin-1").splitlines()
    return done.returncode, errors, lines


def start_args(workdir, image):
    return ["--device", os.path.join(workdir, "no-tty"), image]


@pytest.mark.parametrize("target", ["image", "journal"])
def test_an_io_error_at_any_read_is_told_as_such_and_restarted(service_binary, workdir, blank_image,
                                                               target):
    path = blank_image if target == "image" else blank_image + ".journal"

    def prepare():
        # A journal left behind that is none: read, then set aside when its reads succeed.
        if target == "journal":
            for name in os.listdir(workdir):
                if ".journal" in name:
                    os.unlink(os.path.join(workdir, name))
            with open(path, "wb") as file:
                file.write(b"not a journal\n" * 300)

    reads = ["-P", path, "-e", "trace=read,pread64"]
    prepare()
    code, errors, trace = run_service(service_binary, workdir, start_args(workdir, blank_image),
                                      reads)
    assert code == EXIT_DEVICE_MISSING, errors
    count = sum(1 for line in trace if re.search(r"\b(read|pread64)\(", line))
    assert count >= 1, trace
    for call in range(1, count + 1):
        prepare()
        inject = reads + ["-e", "inject=read,pread64:error=EIO:when=%d" % call]
        code, errors, trace = run_service(service_binary, workdir,
                                          start_args(workdir, blank_image), inject)
        shown = "read %d of %d: %r" % (call, count, errors)
        assert any("INJECTED" in line for line in trace), shown
        assert code == EXIT_IO, shown
        assert any(path in e and "Input/output error" in e for e in errors), shown
        assert not any("could not read it" in e or "not an image format" in e for e in errors), shown


def test_a_failing_sync_at_start_is_an_io_error_and_restarted(service_binary, workdir, blank_image):
    # Every sync of the start, each failed in turn: the working folder's probe, the image folder's
    # probe, the working copy, the journal's first write. Those after a probe's removal, and
    # those of the stop once the device is found missing, fail nothing that matters.
    syncs = ["-e", "trace=fsync,fdatasync"]
    code, errors, trace = run_service(service_binary, workdir, start_args(workdir, blank_image),
                                      syncs)
    assert code == EXIT_DEVICE_MISSING, errors
    count = sum(1 for line in trace if re.search(r"\b(fsync|fdatasync)\(", line))
    told = []
    for call in range(1, count + 1):
        inject = syncs + ["-e", "inject=fsync,fdatasync:error=EIO:when=%d" % call]
        code, errors, _ = run_service(service_binary, workdir, start_args(workdir, blank_image),
                                      inject)
        shown = "sync %d of %d: exit %d, %r" % (call, count, code, errors)
        assert code in (EXIT_IO, EXIT_DEVICE_MISSING), shown
        if code == EXIT_IO:
            assert len(errors) == 1 and "Input/output error" in errors[0], shown
            assert "no space" not in errors[0], shown
            told.append(errors[0])
    for step in ("working copy", "save beside the image", "making the working copy",
                 "disk.img.journal"):
        assert any(step in text for text in told), (step, told)

@pytest.mark.parametrize("kind", ["folder", "FIFO"])
def test_a_journal_that_is_no_file_stops_the_start_for_good(service_binary, workdir, blank_image,
                                                            kind):
    journal = blank_image + ".journal"
    if kind == "folder":
        os.mkdir(journal)
    else:
        os.mkfifo(journal)
    code, errors, _ = run_service(service_binary, workdir, start_args(workdir, blank_image))
    assert code == 3, errors
    assert len(errors) == 1 and re.fullmatch(
        r".*disk\.img\.journal: not a regular file but a %s, so the journal of .*disk\.img cannot be "
        r"kept there; move it away" % ("folder" if kind == "folder" else r"FIFO, a device or a socket"),
        errors[0]), errors
    assert os.path.exists(journal), "the journal's path was touched"


@pytest.mark.parametrize("case", ["image it may not read", "journal it may not read"])
def test_a_file_it_may_not_read_stops_the_start_for_good(service_binary, case):
    """Run as nobody, in a folder of nobody's, so that the mode bits of root's files count."""
    setpriv = shutil.which("setpriv")
    if os.geteuid() != 0 or setpriv is None:
        pytest.skip("needs root and setpriv (util-linux) to run the service as nobody")
    folder = tempfile.mkdtemp(prefix="vestran-perm-")
    try:
        os.chmod(folder, 0o755)
        os.chown(folder, 65534, 65534)
        image = os.path.join(folder, "disk.img")
        with open(image, "wb") as file:
            file.write(wire.formatted_image())
        os.chmod(image, 0o600)
        if case == "image it may not read":
            shown = image
        else:
            os.chown(image, 65534, 65534)
            shown = image + ".journal"
            with open(shown, "wb") as file:
                file.write(b"a journal of root's\n")
            os.chmod(shown, 0o600)
        done = subprocess.run([setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                               service_binary, "--no-control"] + start_args(folder, image),
                              cwd=folder, env=dict(os.environ, TMPDIR=folder), capture_output=True,
                              timeout=60, stdin=subprocess.DEVNULL)
        errors = done.stderr.decode("latin-1").splitlines()
        assert done.returncode == 3, errors
        assert errors[-1] == "vestran-emu: opening %s: Permission denied" % shown, errors
        assert os.path.exists(shown), "the file refused was moved"
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def blocks_file(lengths, fill):
    """The image library's lossless format: magic, version, count, the lengths, the blocks."""
    head = b"ZVBLOCKS" + struct.pack("<HH", 1, len(lengths)) + struct.pack("<%dI" % len(lengths),
                                                                          *lengths)
    return head + b"".join(bytes([fill]) * length for length in lengths)


def test_a_load_refused_says_why_not_what_the_size_suggests(service_binary, workdir):
    cases = [
        # (file's bytes, the reason told)
        (blocks_file([2560] * 50 + [3000] + [2560] * 109, 0x33),
         r".*odd\.img: block 50 is 3000 bytes long, and a unit's blocks are 2560 or 3840 bytes"),
        (blocks_file([2560] * 160, 0x33)[:-1],
         r".*odd\.img: no format of this library recognises it \(410251 bytes; a raw image has "
         r"409600 or 601600 bytes\)"),
    ]
    image = os.path.join(workdir, "odd.img")
    for content, reason in cases:
        with open(image, "wb") as file:
            file.write(content)
        code, errors, _ = run_service(service_binary, workdir, start_args(workdir, image))
        assert code == 4, errors
        assert len(errors) == 1 and re.fullmatch(reason, errors[0]), errors


def help_classes(binary):
    """From --help: {code: True when a restart may mend it, False when not, None for 0}."""
    text = subprocess.run([binary, "--help"], capture_output=True, text=True, check=True).stdout
    heads = {"Exit codes:": None,
             "Exit codes of settings that cannot work (systemd does not restart):": False,
             "Exit codes worth another try (systemd restarts):": True}
    classes = {}
    restart = "none yet"
    for line in text.splitlines():
        if line.startswith("Exit codes"):
            restart = heads[line]
            continue
        match = re.match(r"^  (\d+)  \S", line)
        if match and restart != "none yet":
            code = int(match.group(1))
            assert code not in classes, "exit code %d listed twice" % code
            classes[code] = restart
    return classes


def test_every_exit_code_is_classified_alike_in_help_readme_and_unit(service_binary):
    classes = help_classes(service_binary)
    assert sorted(classes) == list(range(0, 17)), classes
    assert classes[0] is None, "0 is no failure"
    assert classes[EXIT_IO] is True and classes[3] is False and classes[4] is False

    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as file:
        readme = file.read()
    rows = re.findall(r"^\| (\d+) \| [^|]+ \| (no restart|restart|-) \|$", readme, re.M)
    assert {int(code): {"restart": True, "no restart": False, "-": None}[kind]
            for code, kind in rows} == classes

    with open(os.path.join(ROOT, "packaging", "vestran-emu@.service.in"), encoding="utf-8") as file:
        unit = file.read()
    prevented = re.findall(r"^RestartPreventExitStatus=(.*)$", unit, re.M)
    assert len(prevented) == 1, prevented
    assert sorted(int(code) for code in prevented[0].split()) == sorted(
        code for code, restart in classes.items() if restart is False)
