"""Checks under strace that every file vestran-disk writes is synced before it takes its name, and
its folder synced after: create and block -o through the program's writer, format through the image
library's export."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

TRACED = "fsync,fdatasync,rename,renameat,renameat2,link,linkat,open,openat,write,close"
CALL = re.compile(r"^(?:\[pid\s+\d+\]\s+|\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+)")
NAMING = {"rename", "renameat", "renameat2", "link", "linkat"}


def strings(arguments):
    return re.findall(r'"((?:[^"\\]|\\.)*)"', arguments)


def first_number(arguments):
    match = re.match(r"\s*(\d+)", arguments)
    return int(match.group(1)) if match else None


def events(trace_path):
    """(call, arguments, result) of each finished call, in order."""
    out = []
    with open(trace_path) as trace:
        for line in trace:
            match = CALL.match(line.strip())
            if match:
                out.append((match.group(1), match.group(2), int(match.group(3))))
    return out


def check(calls, target):
    """The problems with how target got its name; an empty list when none."""
    folder = os.path.dirname(target)
    named_at = None
    for i, (call, arguments, result) in enumerate(calls):
        if call in NAMING and result == 0 and strings(arguments)[-1:] == [target]:
            named_at = i
    if named_at is None:
        return ["%s never took its name by rename or link" % target]
    source = strings(calls[named_at][1])[0]

    # Which open file was written as source: opened by that name, or opened
    # unnamed (O_TMPFILE) and linked to it through /proc/self/fd.
    class File:
        def __init__(self):
            self.written = False
            self.unsynced = False  # written since its last sync

    open_files = {}  # descriptor -> File
    data = None
    for call, arguments, result in calls[:named_at]:
        fd = first_number(arguments)
        if call in ("open", "openat") and result >= 0:
            open_files[result] = File()
            # The image lock opens the new file by that name too, to lock it before it is
            # named: the file that holds the data is the one written.
            if strings(arguments)[0] == source and (data is None or not data.written):
                data = open_files[result]
        elif call in ("link", "linkat") and result == 0:
            names = strings(arguments)
            proc = re.match(r"/proc/self/fd/(\d+)$", names[0]) if names else None
            if proc and names[-1] == source:
                data = open_files.get(int(proc.group(1)))
        elif call == "write" and fd in open_files and result > 0:
            open_files[fd].written = open_files[fd].unsynced = True
        elif call in ("fsync", "fdatasync") and result == 0 and fd in open_files:
            open_files[fd].unsynced = False
        elif call == "close" and fd in open_files:
            del open_files[fd]
    problems = []
    if data is None or not data.written:
        problems.append("no open file was written as %s" % source)
    elif data.unsynced:
        problems.append("%s took the name %s before it was synced" % (source, target))

    folder_fds = set()
    folder_synced = False
    for call, arguments, result in calls[named_at + 1:]:
        if call in ("open", "openat") and result >= 0 and "O_DIRECTORY" in arguments and \
                strings(arguments)[0] == folder:
            folder_fds.add(result)
        elif call == "fsync" and result == 0 and first_number(arguments) in folder_fds:
            folder_synced = True
    if not folder_synced:
        problems.append("the folder %s was not synced after %s took its name" % (folder, target))
    return problems


def main():
    tool = sys.argv[1]
    strace = shutil.which("strace")
    if strace is None:
        print("FAIL: strace is not installed (Debian package strace)")
        return 1
    work = tempfile.mkdtemp(prefix="durable-order-")
    try:
        image = os.path.join(work, "disk.img")
        block = os.path.join(work, "block.bin")
        runs = [
            (["create", image], image),
            (["block", image, "3", "-o", block], block),
            (["block", image, "4", "-o", block, "--force"], block),
            (["format", image, "--yes"], image),
        ]
        # LeakSanitizer cannot run under ptrace; the other tests look for leaks.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
        failures = 0
        for arguments, target in runs:
            trace = os.path.join(work, "trace")
            command = [strace, "-f", "-qq", "-o", trace, "-e", "trace=" + TRACED, tool] + arguments
            done = subprocess.run(command, capture_output=True, text=True, timeout=120,
                                  stdin=subprocess.DEVNULL, env=env)
            shown = "vestran-disk " + " ".join(arguments)
            if done.returncode != 0:
                print("FAIL: %s exited %d: %s" % (shown, done.returncode, done.stderr.strip()))
                failures += 1
                continue
            problems = check(events(trace), target)
            for problem in problems:
                print("FAIL: %s: %s" % (shown, problem))
            print("%s: %s" % ("ok" if not problems else "wrong", shown))
            failures += len(problems)
            leftovers = [n for n in os.listdir(work) if ".tmp-" in n]
            if leftovers:
                print("FAIL: %s left %s" % (shown, leftovers))
                failures += 1
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
