"""The served device: pulled and restored, held by another service, and a pseudo-terminal of its own."""
import os
import re
import shutil
import signal
import time

import wire
from wire import block_designation, sealed_block

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def test_device_pulled_and_restored(served, socat_pair, blank_image):
    service, controller = served
    content = sealed_block(b"kept while the device was away")
    assert controller.answer(ord("s"), block_designation(44) + content)[0] == 0x73
    # A frame cut off by the loss, its length field already read: after the return its remains
    # must not swallow the next request.
    controller.send(wire.SYNC + bytes([wire.REQUEST, ord("s")]) + b"9999" + b"cut off")
    controller.close()

    socat_pair.stop()
    service.wait_line(re.escape("Serial interface %s lost, waiting for it to return" % socat_pair.a))
    # Waiting for the device costs next to nothing: it looks about once a second.
    before = cpu_seconds(service.process.pid)
    time.sleep(2.5)
    assert cpu_seconds(service.process.pid) - before < 0.3, "busy while waiting for the device"

    socat_pair.start()
    service.wait_line(re.escape("Serial interface set to %s " % socat_pair.a), timeout=10, count=2)
    controller = wire.Controller(socat_pair.b)
    try:
        code, data, _ = controller.answer(ord("l"), block_designation(44))
        assert (code, data) == (0x6C, block_designation(44) + content), "change lost"
    finally:
        controller.close()
    assert service.stop(signal.SIGTERM) == 0
    with open(blank_image, "rb") as file:
        assert file.read()[44 * 2560:45 * 2560] == content


def test_second_service_on_the_same_device_is_refused(served, socat_pair, start_service, blank_image):
    service, controller = served
    # Another image: the same one would be refused by its lock before the device is tried.
    other = blank_image + ".other"
    shutil.copyfile(blank_image, other)
    second = start_service("--device", socat_pair.a, other)
    assert second.finish() == 6
    assert second.texts()[-1] == "%s access error !" % socat_pair.a
    errors = second.error_texts()
    assert len(errors) == 1 and "busy" in errors[0].lower(), errors
    # The first one never noticed.
    assert controller.answer(ord("k"))[0] == 0x6B


def test_pty_serves_the_path_it_prints(start_service, workdir):
    image = os.path.join(workdir, "demo.img")
    service = start_service("--pty", "--create", image)
    match, _ = service.wait_line(r"Serial interface set to (/dev/pts/\d+) ")
    path = match.group(1)
    for _ in range(2):  # a controller that goes away and comes back is served again
        controller = wire.Controller(path)
        try:
            assert controller.answer(ord("k"))[2] == wire.h("AA 55 AA 55 3C 6B 30 30 30 39 00 55 80")
            assert controller.answer(ord("l"), block_designation(0))[1][15:22] == b"\xB0" * 7
        finally:
            controller.close()
    assert service.stop(signal.SIGTERM) == 0
