"""What the benchmarks and long-running tools read of a process from /proc: memory, CPU time, counts."""
import os


def memory_kb(pid):
    """{"VmRSS": kB, "VmHWM": kB} from /proc/PID/status (resident now, resident at the peak)."""
    found = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                found[key] = int(value.split()[0])
    return found


def resident_and_share_kb(pid):
    """(resident, proportional share: shared pages divided among their users), kB."""
    found = {}
    with open("/proc/%d/smaps_rollup" % pid) as rollup:
        for line in rollup:
            key, _, value = line.partition(":")
            if key in ("Rss", "Pss"):
                found[key] = int(value.split()[0])
    return found.get("Rss", 0), found.get("Pss", 0)


def thread_cpu_ns(pid):
    """CPU time of every thread of pid, from schedstat (nanoseconds); a thread gone meanwhile counts 0."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as schedstat:
                total += int(schedstat.read().split()[0])
        except OSError:
            pass
    return total


def cpu_seconds(pid):
    """User and system time of pid from /proc/PID/stat, in seconds (clock-tick resolution)."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def counts(pid):
    """(open file descriptors, threads)"""
    return len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid))


def load_average():
    """The 1, 5 and 15 minute load averages, as /proc/loadavg writes them."""
    with open("/proc/loadavg") as load:
        return " ".join(load.read().split()[:3])
