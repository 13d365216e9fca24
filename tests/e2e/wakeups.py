"""Counts a process's wake-ups: the returns of its waiting calls, per thread, under strace -f."""
import collections
import os
import re
import signal
import subprocess
import time

WAITS = ("poll", "ppoll", "epoll_wait", "epoll_pwait", "futex", "nanosleep", "clock_nanosleep",
         "select", "pselect6")
# A wait that strace interrupted when it attached comes back as restart_syscall.
_RETURNED = re.compile(r"^(\d+)\s+(?:<\.\.\. (\w+) resumed>.*|(\w+)\(.*)\)\s+= ")


def count(pid, seconds, directory):
    """{tid: Counter(call: returns)} of the waiting calls that came back within seconds."""
    out = os.path.join(directory, "wakeups-%d.strace" % pid)
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", out, "-e", "trace=" + ",".join(WAITS),
                               "-p", str(pid)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(seconds)
    tracer.send_signal(signal.SIGINT)
    _, err = tracer.communicate(timeout=30)
    if not os.path.exists(out):
        raise RuntimeError("strace did not run: %s" % err.decode(errors="replace"))
    counts = collections.defaultdict(collections.Counter)
    with open(out) as lines:
        for line in lines:
            match = _RETURNED.match(line)
            if match:
                call = match.group(2) or match.group(3)
                if call in WAITS or call == "restart_syscall":
                    counts[int(match.group(1))][call] += 1
    os.unlink(out)
    return counts
