"""The journal beside the image: replied changes survive SIGKILL, are recovered at the next start and saved."""
import os
import re
import signal
import subprocess

import pytest

import wire
from conftest import ServiceProcess
from wire import block_designation, sealed_block

PROGRAM = b"JOURNALED\0\0\0\0\0\0"


def changes(controller):
    """A few replied changes; returns the image they must leave."""
    image = bytearray(wire.formatted_image())
    for number, seed in ((20, 3), (140, 9)):
        content = sealed_block(bytes((i * seed + number) & 0xFF for i in range(2560)))
        code, _, _ = controller.answer(ord("s"), block_designation(number) + content)
        assert code == 0x73
        image[number * 2560:(number + 1) * 2560] = content
    data = bytes((i * 5) & 0xFF for i in range(2560))
    code, _, _ = controller.answer(ord("w"), PROGRAM + b"I" * 15 + data)
    assert code == 0x77
    # Data block 10 and directory block 4, as WriteProgram leaves them.
    image[10 * 2560:11 * 2560] = sealed_block(data)
    directory = bytearray(image[4 * 2560:5 * 2560])
    directory[0] = 15
    directory[2:17] = PROGRAM
    directory[22:37] = b"I" * 15
    image[4 * 2560:5 * 2560] = sealed_block(bytes(directory))
    return bytes(image), 3


@pytest.fixture
def image(workdir):
    """A formatted image in a folder of its own, apart from the services' working folders."""
    folder = os.path.join(workdir, "images")
    os.mkdir(folder)
    path = os.path.join(folder, "disk.img")
    with open(path, "wb") as file:
        file.write(wire.formatted_image())
    return path


def read(path):
    with open(path, "rb") as file:
        return file.read()


def start(start_service, socat_pair, image, *options):
    service = start_service("--device", socat_pair.a, "--no-autosave", *options, image)
    service.wait_line(re.escape("Serial interface set to %s " % socat_pair.a))
    return service


def killed_with_changes(start_service, socat_pair, image):
    service = start(start_service, socat_pair, image)
    controller = wire.Controller(socat_pair.b)
    try:
        expected, count = changes(controller)
    finally:
        controller.close()
    service.stop(signal.SIGKILL)
    assert read(image) == wire.formatted_image(), "--no-autosave saved before the kill"
    return expected, count


def leftovers(image):
    # IMAGE.lock marks an image being served (and stays after a kill); it holds no changes.
    return sorted(name for name in os.listdir(os.path.dirname(image))
                  if name not in ("disk.img", "other.img", "disk.img.backups", "other.img.backups",
                                  "disk.img.lock", "other.img.lock"))


# A torn record at the end is what a kill in the middle of an append leaves.
@pytest.mark.parametrize("torn", [b"", b"CHG1\x07\x00"], ids=["whole", "torn-last-record"])
def test_replied_changes_survive_sigkill_and_are_saved_at_the_next_start(
        socat_pair, start_service, image, torn):
    expected, count = killed_with_changes(start_service, socat_pair, image)
    journal = image + ".journal"
    with open(journal, "ab") as file:
        file.write(torn)

    service = start(start_service, socat_pair, image)
    line = "Recovered %d change(s) from disk.img.journal" % count
    if torn:
        line += " (a cut last record of %d bytes was not applied)" % len(torn)
    service.wait_line(re.escape(line))
    service.wait_line(re.escape("Disk changes saved..."))
    assert read(image) == expected
    assert service.stop(signal.SIGTERM) == 0
    assert read(image) == expected
    assert leftovers(image) == [], "the journal or a temporary file stayed"

    # Nothing is recovered twice.
    service = start(start_service, socat_pair, image)
    assert not [t for t in service.texts() if t.startswith("Recovered")]
    assert service.stop(signal.SIGTERM) == 0


def another_disk():
    """A disk that is not the one the journal was written for: block 30 differs."""
    image = bytearray(wire.formatted_image())
    image[30 * 2560:31 * 2560] = sealed_block(b"\x42" * 2560)
    return bytes(image)


# The image file's size and CRC decide whose journal it is, not its name.
@pytest.mark.parametrize("arrangement", ["moved-beside-another-image", "older-copy-over-the-image"])
def test_a_journal_of_another_disk_is_not_applied_and_is_kept(socat_pair, start_service, image,
                                                              arrangement):
    killed_with_changes(start_service, socat_pair, image)
    with open(image + ".journal", "rb") as file:
        journal = file.read()
    target = image
    if arrangement == "moved-beside-another-image":
        target = os.path.join(os.path.dirname(image), "other.img")
        os.rename(image + ".journal", target + ".journal")
    with open(target, "wb") as file:
        file.write(another_disk())
    service = start(start_service, socat_pair, target)
    assert service.stop(signal.SIGTERM) == 0
    assert read(target) == another_disk()
    name = os.path.basename(image)
    assert any("belongs to another disk (the image %s as it was" % name in line
               and line.endswith("not applied, kept as %s.journal.not-applied" % target)
               for line in service.error_texts()), service.error_texts()
    assert read(target + ".journal.not-applied") == journal
    assert not [t for t in service.texts() if t.startswith("Recovered")]


def test_an_image_renamed_together_with_its_journal_still_recovers(socat_pair, start_service,
                                                                   image):
    expected, count = killed_with_changes(start_service, socat_pair, image)
    other = os.path.join(os.path.dirname(image), "other.img")
    os.rename(image, other)
    os.rename(image + ".journal", other + ".journal")
    service = start(start_service, socat_pair, other)
    service.wait_line(re.escape("Recovered %d change(s) from other.img.journal" % count))
    service.wait_line(re.escape("Disk changes saved..."))
    assert service.stop(signal.SIGTERM) == 0
    assert read(other) == expected
    assert leftovers(other) == []


def test_a_journal_damaged_in_the_middle_is_applied_up_to_the_damage_and_kept(
        socat_pair, start_service, image):
    killed_with_changes(start_service, socat_pair, image)
    journal_path = image + ".journal"
    with open(journal_path, "rb") as file:
        journal = bytearray(file.read())
    # Header of 26 bytes and the name; then the first change, WriteBlock of block 20. The
    # second (block 140) is damaged; the third, WriteProgram, is whole but left out.
    second = 26 + len("disk.img") + 14 + 4 + 2560
    journal[second + 100] ^= 0x01
    with open(journal_path, "wb") as file:
        file.write(journal)
    service = start(start_service, socat_pair, image)
    service.wait_line(re.escape("Recovered 1 change(s) from disk.img.journal"))
    service.wait_line(re.escape("Disk changes saved..."))
    assert service.stop(signal.SIGTERM) == 0
    expected = bytearray(wire.formatted_image())
    expected[20 * 2560:21 * 2560] = sealed_block(bytes((i * 3 + 20) & 0xFF for i in range(2560)))
    assert read(image) == bytes(expected)
    assert any(("disk.img.journal is damaged at byte %d: the 1 change(s) before it were applied, "
                "1 intact change(s) after it were not" % second) in line
               and line.endswith("kept as %s.journal.not-applied" % image)
               for line in service.error_texts()), "\n".join(service.error_texts())
    assert read(image + ".journal.not-applied") == bytes(journal)


def test_a_journal_damaged_in_its_first_record_is_told_alerted_and_kept(socat_pair, start_service,
                                                                       image):
    """Nothing comes before the damage to recover, and the start still says so, raises the alert
    and names the way to the whole records after it."""
    killed_with_changes(start_service, socat_pair, image)
    journal_path = image + ".journal"
    with open(journal_path, "rb") as file:
        journal = bytearray(file.read())
    first = 26 + len("disk.img")
    journal[first + 100] ^= 0x01
    with open(journal_path, "wb") as file:
        file.write(journal)
    service = start(start_service, socat_pair, image)
    assert service.stop(signal.SIGTERM) == 0
    assert read(image) == wire.formatted_image()
    kept = image + ".journal.not-applied"
    errors = "\n".join(service.error_texts())
    assert ("disk.img.journal is damaged at byte %d, in its first change: no change recovered; 2 "
            "intact change(s) after it were not applied" % first) in errors, errors
    assert "alert journal-set-aside" in errors, errors
    assert "vestran-disk apply-journal --after-damage %s %s" % (kept, image) in \
        "\n".join(service.texts() + service.error_texts())
    assert read(kept) == bytes(journal)


def test_a_small_journal_limit_keeps_it_short_without_saves_and_loses_nothing(
        socat_pair, start_service, image):
    service = start(start_service, socat_pair, image, "--journal-limit", "16K")
    controller = wire.Controller(socat_pair.b)
    expected = bytearray(wire.formatted_image())
    sizes = []
    try:
        # 24 changes of 6 blocks: 62 KB appended, 16 KB of latest copies.
        for i in range(24):
            number = 100 + i % 6
            content = sealed_block(bytes((j * 7 + i) & 0xFF for j in range(2560)))
            code, _, _ = controller.answer(ord("s"), block_designation(number) + content)
            assert code == 0x73
            expected[number * 2560:(number + 1) * 2560] = content
            sizes.append(os.path.getsize(image + ".journal"))
    finally:
        controller.close()
    service.stop(signal.SIGKILL)
    assert any(later < earlier for earlier, later in zip(sizes, sizes[1:])), sizes
    # Past 16 KiB, and twice the 15.5 KB it was rewritten to, by at most one record.
    assert max(sizes) <= 2 * (34 + 6 * 2578) + 2578, sizes
    service = start(start_service, socat_pair, image)
    service.wait_line(re.escape("Disk changes saved..."))
    assert service.stop(signal.SIGTERM) == 0
    assert read(image) == bytes(expected)


def test_no_journal_keeps_nothing_beside_the_image(socat_pair, start_service, image,
                                                   workdir):
    service = start(start_service, socat_pair, image, "--no-journal")
    controller = wire.Controller(socat_pair.b)
    try:
        changes(controller)
    finally:
        controller.close()
    assert leftovers(image) == []
    service.stop(signal.SIGKILL)
    service = start(start_service, socat_pair, image, "--no-journal")
    assert service.stop(signal.SIGTERM) == 0
    assert read(image) == wire.formatted_image()


def read_block(controller, number):
    code, payload, _ = controller.answer(ord("l"), block_designation(number))
    assert code == 0x6C, payload.hex()
    return payload[15:]


def test_read_only_serves_a_found_journal_from_memory_and_leaves_it(socat_pair, start_service,
                                                                     image):
    expected, _ = killed_with_changes(start_service, socat_pair, image)
    journal = read(image + ".journal")
    service = start(start_service, socat_pair, image, "--read-only")
    controller = wire.Controller(socat_pair.b)
    try:
        assert read_block(controller, 20) == expected[20 * 2560:21 * 2560]
    finally:
        controller.close()
    service.stop(signal.SIGTERM)
    assert any("recovered changes are included in memory only" in line
               for line in service.error_texts()), service.error_texts()
    assert read(image) == wire.formatted_image()
    assert read(image + ".journal") == journal


def test_no_journal_applies_a_found_journal_and_a_later_start_reverts_nothing(
        socat_pair, start_service, image):
    expected, count = killed_with_changes(start_service, socat_pair, image)
    service = start(start_service, socat_pair, image, "--no-journal")
    service.wait_line(re.escape("Recovered %d change(s) from disk.img.journal" % count))
    service.wait_line(re.escape("Disk changes saved..."))
    assert not os.path.exists(image + ".journal")
    # A write made now, without a journal, over a block the old journal held.
    newer = sealed_block(bytes([0x5C]) * 2560)
    controller = wire.Controller(socat_pair.b)
    try:
        code, _, _ = controller.answer(ord("s"), block_designation(20) + newer)
        assert code == 0x73
    finally:
        controller.close()
    assert service.stop(signal.SIGTERM) == 0
    service = start(start_service, socat_pair, image)
    assert service.stop(signal.SIGTERM) == 0
    assert read(image)[20 * 2560:21 * 2560] == newer
    assert read(image)[140 * 2560:141 * 2560] == expected[140 * 2560:141 * 2560]


def test_a_change_the_journal_cannot_take_gets_no_reply_and_is_not_lost(
        service_binary, workdir, socat_pair):
    """The journal's disk is full: the controller hears no success for the change (it times out
    and repeats), and the change is still in memory, here saved into a rescue file at the end."""
    if os.geteuid() != 0:
        pytest.skip("a small tmpfs of its own needs root")
    small = os.path.join(workdir, "small")
    state = os.path.join(workdir, "state")
    os.mkdir(small)
    os.mkdir(state)
    script = ('mount -t tmpfs -o size=1m tmpfs "$1" && cp "$2" "$1/disk.img" && shift 2 && '
              'exec "$@"')
    blank = os.path.join(workdir, "blank.img")
    with open(blank, "wb") as file:
        file.write(wire.formatted_image())
    service = ServiceProcess("unshare", ["-m", "--propagation", "private", "sh", "-c", script,
                                         "sh", small, blank, service_binary, "--device",
                                         socat_pair.a, "--no-autosave", "--keep-last", "0",
                                         os.path.join(small, "disk.img")],
                             workdir, env={"STATE_DIRECTORY": state})
    try:
        service.wait_line(re.escape("Serial interface set to %s " % socat_pair.a))
        # Seen through the service's own mount namespace: fill its folder to the last byte.
        inside = "/proc/%d/root%s" % (service.process.pid, small)
        filler = os.open(os.path.join(inside, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while os.write(filler, b"\0" * 512) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(filler)
        # Two blocks (data and directory): more than the journal file's last page has left.
        data = bytes((i * 7) & 0xFF for i in range(2560))
        controller = wire.Controller(socat_pair.b)
        try:
            controller.request(ord("w"), PROGRAM + b"I" * 15 + data)
            controller.read_ack(5.0)
            controller.expect_silence(1.0)
        finally:
            controller.close()
        service.wait_line(re.escape("Change kept in memory, not journaled: no reply"))
        assert any("No space left on device" in line for line in service.error_texts()), \
            service.error_texts()
        assert service.stop(signal.SIGTERM) == 8
    finally:
        if service.process.poll() is None:
            service.process.kill()
        service.process.wait(10)
    rescued = [name for name in os.listdir(state) if name.endswith(".zvb")]
    assert len(rescued) == 1, os.listdir(state)
    # Behind the lossless format's header the blocks lie as in a raw image: block 10, the first
    # data block, 150 from the end.
    rescue = read(os.path.join(state, rescued[0]))
    assert rescue[-150 * 2560:][:2560] == sealed_block(data)


def lossless_raw(path):
    """The raw image of a lossless (ZVBLOCKS) file of short blocks: behind the magic, the version,
    the count and the 160 lengths, the blocks lie back to back."""
    data = read(path)
    assert data[:8] == b"ZVBLOCKS", path
    return data[8 + 4 + 4 * 160:]


def pty_service(start_service, *args):
    service = start_service("--pty", "--no-autosave", *args)
    match, _ = service.wait_line(r"Serial interface set to (/dev/pts/\d+) .*")
    return service, match.group(1)


def write_block(controller, number, text):
    content = sealed_block(text)
    code, data, _ = controller.answer(ord("s"), block_designation(number) + content)
    assert (code, data) == (0x73, block_designation(number))
    return content


@pytest.mark.parametrize("how", ["mv", "cp --remove-destination"])
def test_an_image_replaced_under_the_service_is_never_overwritten_nor_its_journal_shared(
        socat_pair, start_service, image, workdir, how):
    """A restore put in the image's place while the service runs: its next save leaves the restore
    alone and keeps the disk it served in a rescue file beside it, served from then on; a second
    service on the restore never writes the first one's journal, and what each replied survives a
    SIGKILL of both."""
    first = start(start_service, socat_pair, image)
    controller = wire.Controller(socat_pair.b)
    try:
        served, _ = changes(controller)
        restore = another_disk()
        restore_path = os.path.join(workdir, "restore.img")
        with open(restore_path, "wb") as file:
            file.write(restore)
        if how == "mv":
            os.rename(restore_path, image)
        else:
            subprocess.run(["cp", "--remove-destination", restore_path, image], check=True)

        # While the first one still writes the journal of the name, a second one keeps out of it.
        refused = start_service("--pty", "--no-autosave", image)
        assert refused.finish() == 9
        assert any("disk.img.journal is held by another program" in line
                   for line in refused.error_texts()), refused.error_texts()

        first.send_signal(signal.SIGUSR1)
        first.wait_line(re.escape("Disk changes saved..."))
        assert read(image) == restore, "the restore was overwritten"
        folder = os.path.dirname(image)
        rescued = [name for name in os.listdir(folder) if re.fullmatch(r"disk-replaced-.*\.zvb", name)]
        assert len(rescued) == 1, os.listdir(folder)
        rescue = os.path.join(folder, rescued[0])
        assert lossless_raw(rescue) == served
        told = [line for line in first.error_texts() if "was replaced while it was served" in line]
        assert told and rescue in told[0] and told[0].count(" bytes, modified ") == 2, \
            first.error_texts()
        assert any("alert image-replaced" in line for line in first.error_texts()), \
            first.error_texts()
        assert not os.path.exists(image + ".journal")

        # Now a second service serves the restore with a journal of its own, and both reply.
        second, terminal = pty_service(start_service, image)
        other = wire.Controller(terminal)
        try:
            by_second = write_block(other, 50, b"replied by the second service")
        finally:
            other.close()
        by_first = write_block(controller, 60, b"replied by the first service")
    finally:
        controller.close()
    first.stop(signal.SIGKILL)
    second.stop(signal.SIGKILL)

    third = start(start_service, socat_pair, image)
    third.wait_line(re.escape("Recovered 1 change(s) from disk.img.journal"))
    third.wait_line(re.escape("Disk changes saved..."))
    assert third.stop(signal.SIGTERM) == 0
    assert read(image) == restore[:50 * 2560] + by_second + restore[51 * 2560:]

    fourth = start(start_service, socat_pair, rescue)
    fourth.wait_line(re.escape("Recovered 1 change(s) from %s.journal" % rescued[0]))
    fourth.wait_line(re.escape("Disk changes saved..."))
    assert fourth.stop(signal.SIGTERM) == 0
    assert lossless_raw(rescue) == served[:60 * 2560] + by_first + served[61 * 2560:]
