"""Network faults between vestran-emu and its device server, made in network namespaces: a press that keeps asking through a partition gets no answer to a request it gave up, and a Format given up during it never runs."""
import os
import re
import time

import pytest

import wire
from conftest import ServiceProcess
from device_server import Ser2net, free_port
from netns import NetPair
from press import Press
from test_netline import SETTLE

PARTITION = 20.0

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="network namespaces need root")


@pytest.fixture
def net():
    pair = NetPair()
    try:
        pair.start()
        yield pair
    finally:
        pair.stop()


@pytest.fixture
def in_namespace(service_binary, workdir):
    """Starts the service inside a namespace; stops it at the end."""
    started = []

    def start(prefix, *args):
        service = ServiceProcess(prefix[0], prefix[1:] + [service_binary] + list(args), workdir)
        started.append(service)
        return service

    yield start
    for service in started:
        if service.process.poll() is None:
            service.stop()


# (the address scheme, ser2net's accepter: Telnet with RFC 2217 or raw)
LINES = [("rfc2217", True), ("tcp", False)]


@pytest.mark.parametrize("scheme,telnet", LINES, ids=[s for s, _ in LINES])
def test_no_stale_answer_and_no_stale_format_after_a_partition(net, socat_pair, in_namespace,
                                                               workdir, blank_image, scheme,
                                                               telnet):
    # ser2net as deploy.md sets it (nodelay, chardelay false) with kickolduser.
    port = free_port()
    server = Ser2net(workdir, socat_pair.a, telnet=telnet, port=port, prompt=True,
                     host=net.FAR_IP, prefix=net.prefix(net.far))
    server.start()
    press = None
    try:
        address = "%s://%s:%d" % (scheme, net.FAR_IP, port)
        service = in_namespace(net.prefix(net.near), "--device", address, "--no-autosave",
                               "--no-control", blank_image)
        service.wait_line(re.escape("Serial interface set to %s " % address), timeout=20)
        time.sleep(SETTLE)
        press = Press(socat_pair.b)
        name = b"KEEP-ME\0\0\0\0\0\0\0\0"
        assert press.ask(ord("w"), name + b"INFO".ljust(15, b"\0") + bytes(2560), "write",
                         lambda code, data: code == 0x77 and data[:15] == name)
        attempt = 0
        for _ in range(3):
            assert press.read_block(attempt)
            attempt += 1

        net.partition()
        cut = time.monotonic()
        formatted = False
        while time.monotonic() - cut < PARTITION:
            if not formatted and time.monotonic() - cut > PARTITION / 4:
                assert not press.format("format during the partition")
                formatted = True
                continue
            assert not press.read_block(attempt), "answered through the partition"
            attempt += 1
        net.heal()
        healed = time.monotonic()

        # Until five answers in a row, within a bound.
        row = 0
        while row < 5:
            assert time.monotonic() - healed < 60, "the line did not serve again: %r" % (
                service.texts()[-5:] + service.error_texts()[-5:])
            row = row + 1 if press.read_block(attempt) else 0
            attempt += 1
        first = min(at for asked, at, tag in press.answered if asked > healed)
        print("%s: first answer %.1f s after the heal" % (scheme, first - healed))

        assert press.wrong == [], "replies to requests the press had given up: %r" % press.wrong
        # The Format never ran: the program is still there.
        assert not any("Format" in t for t in service.texts()), service.texts()
        assert press.ask(ord("d"), b"", "entries",
                         lambda code, data: code == 0x64 and name in data)
        assert any("discarded" in t for t in service.error_texts()), service.error_texts()
    finally:
        if press is not None:
            press.close()
        server.stop()
