"""Changes reach the image file: at exit, after the save delay, and at once on SIGUSR1."""
import os
import re
import signal
import time

import pytest

import wire
from wire import block_designation, sealed_block

BLOCK = 20
CONTENT = sealed_block(bytes((i * 7 + 3) & 0xFF for i in range(2560)))


def expected_image():
    image = bytearray(wire.formatted_image())
    image[BLOCK * 2560:(BLOCK + 1) * 2560] = CONTENT
    return bytes(image)


def read(path):
    with open(path, "rb") as file:
        return file.read()


def write_block(controller):
    code, data, _ = controller.answer(ord("s"), block_designation(BLOCK) + CONTENT)
    assert (code, data) == (0x73, block_designation(BLOCK))
    return time.monotonic()


# A terminal that closes sends SIGHUP: that must save too, not kill the unsaved changes; so must
# every other signal whose default would end the process.
STOP_SIGNALS = [signal.SIGTERM, signal.SIGHUP, signal.SIGUSR2, signal.SIGALRM, signal.SIGRTMIN + 2]


@pytest.mark.parametrize("stop_signal", STOP_SIGNALS, ids=["SIGTERM", "SIGHUP", "SIGUSR2", "SIGALRM",
                                                           "SIGRTMIN+2"])
def test_write_then_stop_leaves_exactly_the_new_contents(served, blank_image, stop_signal):
    service, controller = served
    write_block(controller)
    controller.expect_silence(0.3)
    assert read(blank_image) == wire.formatted_image(), "--no-autosave saved before exit"
    assert service.stop(stop_signal) == 0
    assert read(blank_image) == expected_image()
    texts = service.texts()
    assert texts[-2:] == ["Saving disk.img...", "Disk changes saved..."]
    assert not [name for name in os.listdir(os.path.dirname(blank_image))
                if name not in ("disk.img", "disk.img.backups", "ttyA", "ttyB", "socat.log")], \
        "files left behind"


def test_autosave_after_the_delay(socat_pair, start_service, blank_image):
    service = start_service("--device", socat_pair.a, "--save-delay", "1.5", blank_image)
    service.wait_line(re.escape("Serial interface set to %s " % socat_pair.a))
    controller = wire.Controller(socat_pair.b)
    try:
        written = write_block(controller)
        time.sleep(0.5)
        assert read(blank_image) == wire.formatted_image(), "saved before the delay"
        _, saved_at = service.wait_line(re.escape("Disk changes saved..."), timeout=10)
        assert saved_at - written >= 1.3, "saved %.2f s after the change" % (saved_at - written)
        assert read(blank_image) == expected_image()
        # Nothing is pending any more: stopping saves nothing further.
        assert service.stop(signal.SIGINT) == 0
        assert service.texts().count("Disk changes saved...") == 1
    finally:
        controller.close()


def test_sigusr1_saves_at_once(served, blank_image):
    service, controller = served
    # Requests that only read leave nothing to save.
    for command, data in ((ord("k"), b""), (ord("d"), b""), (ord("l"), block_designation(BLOCK))):
        controller.answer(command, data)
    service.send_signal(signal.SIGUSR1)
    service.wait_line(re.escape("No disk modification done"))
    write_block(controller)
    time.sleep(1.0)
    assert read(blank_image) == wire.formatted_image()
    service.send_signal(signal.SIGUSR1)
    service.wait_line(re.escape("Disk changes saved..."), timeout=10)
    assert read(blank_image) == expected_image()
    assert service.stop(signal.SIGTERM) == 0
    assert service.texts().count("Disk changes saved...") == 1


def test_a_save_that_fails_is_reported_and_ends_in_exit_code_8(served, blank_image):
    service, controller = served
    # A long block on a disk of short ones fits neither raw layout: the library refuses to write it.
    long_block = sealed_block(b"three thousand eight hundred and forty", 3840)
    assert controller.answer(ord("s"), block_designation(BLOCK) + long_block)[0] == 0x73
    assert service.stop(signal.SIGTERM) == 8
    assert service.texts()[-2:] == ["Saving disk.img...", "Saving error !"]
    assert read(blank_image) == wire.formatted_image(), "the image file was touched"
    assert any("not saved" in line for line in service.error_texts())
