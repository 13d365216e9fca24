"""An idle service sleeps until something happens: no wake-ups without a client or a request."""
import os
import shutil

import pytest

import wakeups
import wire
from test_control import Client, control  # noqa: F401 (control is the fixture)


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_idle_service_makes_no_wake_ups(control, workdir):  # noqa: F811
    # After a client came and went, as before it came: every thread waits for an event, none
    # for a tick. Each time-out belongs to a client; without one there is nothing to wait for.
    service, path = control()
    client = Client(path)
    assert client.ask("STATUS").startswith("OK ")
    client.close()
    wire.wait_until(lambda: any("left" in t for t in service.error_texts()), 10,
                    "the client's leaving told")
    counts = wakeups.count(service.process.pid, 5, workdir)
    for tid in sanitizer_threads(service):
        counts.pop(tid, None)
    assert dict(counts) == {}, "wake-ups of an idle service in 5 s: %s" % dict(counts)
    assert service.stop() == 0


def sanitizer_threads(service):
    """ThreadSanitizer's own thread, which wakes ten times a second to tidy its shadow memory: it
    is started before main, so it is the oldest thread beside the main one."""
    with open(service.process.args[0], "rb") as binary:
        if b"__tsan_init" not in binary.read():
            return []
    pid = service.process.pid
    started = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/stat" % (pid, tid)) as stat:
            started[int(tid)] = int(stat.read().rsplit(")", 1)[1].split()[19])
    others = sorted((at, tid) for tid, at in started.items() if tid != pid)
    return [others[0][1]] if others else []
