"""An idle service sleeps until something happens: no wake-ups without a client or a request."""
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
    assert dict(counts) == {}, "wake-ups of an idle service in 5 s: %s" % dict(counts)
    assert service.stop() == 0
