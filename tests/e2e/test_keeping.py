"""Keeping the image: backups, images it may not write, rescue files, and what stopped instances left."""
import contextlib
import glob
import grp
import os
import re
import shutil
import signal
import struct
import subprocess
import time
from unittest import mock

import pytest

import wire
from conftest import SocatPair
from wire import block_designation, sealed_block

# disk-<sequence>-<UTC stamp>.img, and with -before-erase before .img the backup before an erase
BACKUP_NAME = re.compile(r"disk-(\d{6,})-(\d{8}-\d{6})(?:-before-erase)?\.img")


def read(path):
    with open(path, "rb") as file:
        return file.read()


def with_block(image, number, content):
    image = bytearray(image)
    image[number * 2560:(number + 1) * 2560] = content
    return bytes(image)


def lossless(blocks):
    """The image library's lossless layout: magic, version 1, 160 lengths, the blocks (little endian)."""
    return (b"ZVBLOCKS" + struct.pack("<HH", 1, len(blocks))
            + b"".join(struct.pack("<I", len(block)) for block in blocks) + b"".join(blocks))


def blocks_of(raw):
    return [raw[n * 2560:(n + 1) * 2560] for n in range(160)]


def write_block(controller, number, text):
    content = sealed_block(text)
    code, data, _ = controller.answer(ord("s"), block_designation(number) + content)
    assert (code, data) == (0x73, block_designation(number))
    return content


def backups_oldest_first(image):
    folder = image + ".backups"
    names = [name for name in os.listdir(folder) if BACKUP_NAME.fullmatch(name)]
    assert len(names) == len(os.listdir(folder)), "stray files in %s: %s" % (folder, os.listdir(folder))

    return [os.path.join(folder, name)
            for name in sorted(names, key=lambda name: int(BACKUP_NAME.fullmatch(name).group(1)))]


def sequences_and_stamps(image):
    return [BACKUP_NAME.fullmatch(os.path.basename(path)).groups() for path in backups_oldest_first(image)]


def fake_clock(workdir):
    """The service's environment for a wall clock read from a file, and the setter of that clock.
    libfaketime rereads the file on every call; the monotonic clock, which paces the service,
    stays real."""
    assert shutil.which("faketime"), "faketime is not installed (Debian package faketime)"
    preload = subprocess.run(["faketime", "-f", "+0", "sh", "-c", 'printf %s "$LD_PRELOAD"'],
                             capture_output=True, text=True, check=True).stdout
    clock = os.path.join(workdir, "clock")

    def set_clock(moment):
        with open(clock, "w") as file:
            file.write("@%s\n" % moment)

    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    return {"LD_PRELOAD": preload, "FAKETIME_TIMESTAMP_FILE": clock, "FAKETIME_NO_CACHE": "1",
            "FAKETIME_DONT_FAKE_MONOTONIC": "1", "ASAN_OPTIONS": asan}, set_clock


@contextlib.contextmanager
def unwritable(folder):
    """The folder refuses new files, to root as well: immutable as root, mode 0555 otherwise."""
    if os.geteuid() == 0:
        if subprocess.run(["chattr", "+i", folder], capture_output=True).returncode != 0:
            pytest.skip("cannot make %s immutable on this file system" % folder)
        try:
            yield
        finally:
            subprocess.run(["chattr", "-i", folder], check=True)
    else:
        os.chmod(folder, 0o555)
        try:
            yield
        finally:
            os.chmod(folder, 0o755)


def started(start_service, *args, env=None):
    service = start_service("--pty", *args, env=env)
    match, _ = service.wait_line(r"Serial interface set to (/dev/pts/\d+) ")
    return service, wire.Controller(match.group(1))


def saved(service, controller, versions, number, text):
    """Writes block number, saves, and appends the image as it is then to versions."""
    content = write_block(controller, number, text)
    versions.append(with_block(versions[-1], number, content))
    service.send_signal(signal.SIGUSR1)
    service.wait_line(re.escape("Disk changes saved..."), count=len(versions) - 1)


# The first of an hour and of a day stay whatever the clock: the cases that keep them turn
# those rules off or keep everything anyway (the clock is faked further down).
@pytest.mark.parametrize("args, kept", [
    ([], [0, 1, 2, 3]),
    (["--keep-last", "2", "--keep-hourly", "0", "--keep-daily", "0"], [2, 3]),
    (["--backups", "1", "--keep-hourly", "0", "--keep-daily", "0"], [3]),
], ids=["default", "--keep-last 2", "--backups 1"])
def test_each_save_keeps_the_file_it_replaces(start_service, blank_image, args, kept):
    service, controller = started(start_service, "--no-autosave", *args, blank_image)
    versions = [read(blank_image)]
    try:
        for n in range(4):
            saved(service, controller, versions, 30 + n, b"generation %d" % n)
    finally:
        controller.close()
    assert service.stop() == 0
    assert read(blank_image) == versions[4]
    # Each backup holds the file as it was before one save, numbered from 1 in the order made.
    assert [read(path) for path in backups_oldest_first(blank_image)] == [versions[n] for n in kept]
    assert [int(sequence) for sequence, _ in sequences_and_stamps(blank_image)] == [n + 1 for n in kept]


def test_no_backups_at_all(start_service, blank_image):
    service, controller = started(start_service, "--no-autosave", "--backups", "0", blank_image)
    try:
        saved(service, controller, [read(blank_image)], 30, b"not kept")
    finally:
        controller.close()
    assert service.stop() == 0
    assert not os.path.exists(blank_image + ".backups")


def test_a_clock_set_back_leaves_the_newest_backups_by_sequence(start_service, workdir, blank_image):
    env, set_clock = fake_clock(workdir)
    set_clock("2026-12-24 10:30:00")
    service, controller = started(start_service, "--no-autosave", "--backups", "2", blank_image, env=env)
    versions = [read(blank_image)]
    try:
        for n in range(3):
            saved(service, controller, versions, 30 + n, b"before %d" % n)
        set_clock("2026-12-20 08:00:00")
        saved(service, controller, versions, 40, b"after the clock went back")
    finally:
        controller.close()
    assert service.stop() == 0
    # The last two by sequence, and the first of each hour and day: the first of the 24th.
    assert [(sequence, stamp[:11]) for sequence, stamp in sequences_and_stamps(blank_image)] == \
        [("000001", "20261224-10"), ("000003", "20261224-10"), ("000004", "20261220-08")]
    assert [read(path) for path in backups_oldest_first(blank_image)] == \
        [versions[0], versions[2], versions[3]]


def test_a_format_and_many_saves_after_it_leave_the_disk_from_before_it(start_service, blank_image):
    before = with_block(wire.formatted_image(), 30, sealed_block(b"the disk before the Format"))
    with open(blank_image, "wb") as file:
        file.write(before)
    service, controller = started(start_service, "--no-autosave", blank_image)
    versions = [before]
    try:
        controller.request(ord("f"))
        for n in range(160):
            controller.read_ack(timeout=10)
            assert controller.read_frame(timeout=10)[:2] == (0x66, bytes([n]))
        service.wait_line(re.escape("Format done !"), timeout=10)
        versions.append(wire.formatted_image())
        service.send_signal(signal.SIGUSR1)
        service.wait_line(re.escape("Disk changes saved..."))
        for n in range(10):
            saved(service, controller, versions, 40 + n, b"after the Format %d" % n)
    finally:
        controller.close()
    assert service.stop() == 0
    # The last ten, and the first of the hour: the one made before the Format's save.
    assert [read(path) for path in backups_oldest_first(blank_image)] == versions[:11]


def format_disk(service, controller):
    controller.request(ord("f"))
    for n in range(160):
        controller.read_ack(timeout=10)
        assert controller.read_frame(timeout=10)[:2] == (0x66, bytes([n]))
    service.wait_line(re.escape("Format done !"), timeout=10)


def test_the_backup_before_a_format_stays_after_thirty_saves_in_its_hour_and_a_day(
        start_service, workdir, blank_image):
    """A save early in the hour, a Format, 30 saves in the same hour, the clock a day on: neither
    keep-last nor the first of the hour or the day holds the disk from before the Format, the
    backup made before the Format's save does, marked, by a rule of its own."""
    env, set_clock = fake_clock(workdir)
    set_clock("2026-12-24 10:05:00")
    before = with_block(wire.formatted_image(), 30, sealed_block(b"the disk before the Format"))
    with open(blank_image, "wb") as file:
        file.write(before)
    service, controller = started(start_service, "--no-autosave", blank_image, env=env)
    versions = [before]
    try:
        saved(service, controller, versions, 31, b"a save before the Format")
        set_clock("2026-12-24 10:06:00")
        format_disk(service, controller)
        versions.append(wire.formatted_image())
        service.send_signal(signal.SIGUSR1)
        service.wait_line(re.escape("Disk changes saved..."), count=len(versions) - 1)
        for n in range(29):
            set_clock("2026-12-24 10:%02d:00" % (7 + n))
            saved(service, controller, versions, 40 + n % 100, b"after the Format %d" % n)
        set_clock("2026-12-25 10:40:00")
        saved(service, controller, versions, 90, b"a day later")
    finally:
        controller.close()
    assert service.stop() == 0
    backups = backups_oldest_first(blank_image)
    marked = [path for path in backups if path.endswith("-before-erase.img")]
    assert [read(path) for path in marked] == [versions[1]], [os.path.basename(p) for p in backups]
    assert os.path.basename(marked[0]).startswith("disk-000002-20261224-1006")


@pytest.mark.parametrize("case", ["an image with a second name", "a save that fails"])
def test_a_backup_never_shares_its_file_with_a_live_name(start_service, workdir, blank_image, case):
    other = os.path.join(workdir, "other-name.img")
    os.link(blank_image, other)
    if case == "a save that fails":
        os.unlink(other)
    service, controller = started(start_service, "--no-autosave", blank_image)
    try:
        if case == "a save that fails":
            # A long block among short ones fits no raw layout.
            content = sealed_block(b"3840 bytes", 3840)
        else:
            content = sealed_block(b"a block")
        assert controller.answer(ord("s"), block_designation(5) + content)[0] == 0x73
    finally:
        controller.close()
    assert service.stop() == (8 if case == "a save that fails" else 0)
    if case == "an image with a second name":
        # Said at the load: the save gives this name a new file, the other keeps the old.
        assert any("has 2 names (hard links)" in line for line in service.error_texts()), \
            service.error_texts()
    [backup] = backups_oldest_first(blank_image)
    assert read(backup) == wire.formatted_image()
    live = {os.stat(path).st_ino for path in (blank_image, other) if os.path.exists(path)}
    info = os.stat(backup)
    assert info.st_ino not in live and info.st_nlink == 1


def test_a_backup_that_cannot_be_made_does_not_stop_the_save(start_service, blank_image):
    with open(blank_image + ".backups", "w") as file:
        file.write("a file where the backup folder would go\n")
    service, controller = started(start_service, "--no-autosave", blank_image)
    try:
        content = write_block(controller, 12, b"newest data first")
    finally:
        controller.close()
    assert service.stop() == 0
    assert read(blank_image) == with_block(wire.formatted_image(), 12, content)
    errors = service.error_texts()
    assert any(re.fullmatch(r".*disk\.img: no backup made \(making the folder .*disk\.img\.backups: "
                            r"File exists\); saving anyway", line) for line in errors), errors


def test_read_only_serves_and_never_writes(start_service, blank_image):
    os.chmod(blank_image, 0o444)
    before = os.stat(blank_image)
    service, controller = started(start_service, "--read-only", "--save-delay", "0", blank_image)
    try:
        content = write_block(controller, 40, b"only in memory")
        code, data, _ = controller.answer(ord("l"), block_designation(40))
        assert (code, data) == (0x6C, block_designation(40) + content)
        service.send_signal(signal.SIGUSR1)
        wire_deadline = time.monotonic() + 5
        while not any("not written" in line for line in service.error_texts()):
            assert time.monotonic() < wire_deadline, service.error_texts()
            time.sleep(0.05)
    finally:
        controller.close()
    assert service.stop() == 0
    after = os.stat(blank_image)
    assert read(blank_image) == wire.formatted_image()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert not os.path.exists(blank_image + ".backups")
    assert "Saving disk.img..." not in service.texts()
    errors = service.error_texts()
    assert "read-only" in errors[0] and "will not be written" in errors[0], errors
    assert "not written" in errors[-1], errors


def test_a_folder_it_cannot_save_in_is_refused_and_a_later_failure_leaves_a_rescue_file(
        start_service, workdir):
    images = os.path.join(workdir, "images")
    os.mkdir(images)
    image = os.path.join(images, "disk.img")
    with open(image, "wb") as file:
        file.write(wire.formatted_image())

    with unwritable(images):
        refused = start_service("--pty", image)
        assert refused.finish() == 3
    assert re.fullmatch(r".*disk\.img cannot be saved where it is: creating a file in .*images: "
                        r"(Permission denied|Operation not permitted).*--read-only",
                        refused.error_texts()[-1]), refused.error_texts()

    service, controller = started(start_service, "--no-autosave", image, env={"STATE_DIRECTORY": ""})
    try:
        content = write_block(controller, 77, b"must not be lost")
        with unwritable(images):
            service.send_signal(signal.SIGUSR1)
            service.wait_line(re.escape("Saving error !"))
            assert service.stop() == 8
    finally:
        controller.close()
    assert read(image) == wire.formatted_image()
    reasons = [line for line in service.error_texts() if "changes not saved:" in line]
    assert reasons and re.search(r"creating a file in .*images: (Permission denied|Operation not permitted)",
                                 reasons[0]), service.error_texts()
    rescued = glob.glob(os.path.join(workdir, "disk-rescue-*.zvb"))
    assert len(rescued) == 1, os.listdir(workdir)
    assert read(rescued[0]) == lossless(blocks_of(with_block(wire.formatted_image(), 77, content)))
    assert any(rescued[0] in line for line in service.error_texts()), service.error_texts()


def test_rescue_goes_to_the_state_directory(start_service, workdir, blank_image):
    # A long block among short ones fits no raw layout: every save fails.
    state = os.path.join(workdir, "state")
    os.mkdir(state)
    service, controller = started(start_service, "--no-autosave", blank_image,
                                  env={"STATE_DIRECTORY": state})
    try:
        long_block = sealed_block(b"3840 bytes", 3840)
        assert controller.answer(ord("s"), block_designation(5) + long_block)[0] == 0x73
    finally:
        controller.close()
    assert service.stop() == 8
    assert any("mix of lengths" in line for line in service.error_texts()), service.error_texts()
    rescued = glob.glob(os.path.join(state, "disk-rescue-*.zvb"))
    assert len(rescued) == 1, os.listdir(state)
    blocks = blocks_of(wire.formatted_image())
    blocks[5] = long_block
    assert read(rescued[0]) == lossless(blocks)
    # The rescue file is served as it is.
    again, controller = started(start_service, "--read-only", rescued[0])
    try:
        assert controller.answer(ord("l"), block_designation(5)) == \
            (0x6C, block_designation(5) + long_block, mock.ANY)
    finally:
        controller.close()
    assert again.stop() == 0


def test_wait_for_device_serves_it_once_it_appears(start_service, workdir, blank_image):
    folder = os.path.join(workdir, "later")
    os.mkdir(folder)
    pair = SocatPair(folder)
    service = start_service("--device", pair.a, "--wait-for-device", blank_image)
    service.wait_line(re.escape("waiting for %s" % pair.a))
    time.sleep(2)
    assert service.process.poll() is None
    pair.start()
    try:
        service.wait_line(re.escape("Serial interface set to %s " % pair.a), timeout=5)
        controller = wire.Controller(pair.b)
        try:
            assert controller.answer(ord("k"))[0] == 0x6B
        finally:
            controller.close()
        assert service.stop() == 0
    finally:
        pair.stop()


def test_pty_link_names_the_served_terminal(start_service, workdir, blank_image):
    link = os.path.join(workdir, "vestran-tty")
    os.symlink("/dev/pts/left-by-an-earlier-run", link)
    service = start_service("--pty", "--pty-link", link, blank_image)
    match, _ = service.wait_line(r"Serial interface set to (/dev/pts/\d+) ")
    assert os.readlink(link) == match.group(1)
    controller = wire.Controller(link)
    try:
        assert controller.answer(ord("k"))[0] == 0x6B
    finally:
        controller.close()
    assert service.stop() == 0
    assert not os.path.lexists(link)


def test_names_are_shown_as_windows_1252(served):
    service, controller = served
    program = bytes(2560)
    name = b"LID-\xd8-7\x81\0\0\0\0\0\0\0\0"
    assert controller.answer(ord("w"), name + b"INFO \x80 5\0\0\0\0\0\0\0" + program)[0] == 0x77
    # Output is read as Latin-1: the UTF-8 bytes of the line show as such.
    expected = "Write Program <LID-\u00d8-7\\x81>".encode("utf-8").decode("latin-1")
    service.wait_line(re.escape(expected))


def test_a_removed_working_folder_is_made_again(served, workdir, blank_image):
    service, controller = served
    [folder] = glob.glob(os.path.join(workdir, "vestran-emu-*"))
    shutil.rmtree(folder)
    content = write_block(controller, 9, b"after the cleaner")
    service.send_signal(signal.SIGUSR1)
    service.wait_line(re.escape("Disk changes saved..."))
    assert "Working folder %s was removed; made it again" % folder in service.texts()
    assert read(blank_image) == with_block(wire.formatted_image(), 9, content)
    assert service.stop() == 0
    assert not os.path.exists(folder)


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can give the image to another user")
def test_a_saved_image_keeps_owner_group_and_mode(start_service, blank_image):
    os.chown(blank_image, 65534, 65534)
    os.chmod(blank_image, 0o640)
    service, controller = started(start_service, "--no-autosave", blank_image)
    try:
        write_block(controller, 3, b"owned by nobody")
    finally:
        controller.close()
    assert service.stop() == 0
    info = os.stat(blank_image)
    assert (info.st_uid, info.st_gid, info.st_mode & 0o7777) == (65534, 65534, 0o640)


def test_leftovers_of_stopped_instances_are_removed(start_service, workdir, blank_image):
    dead = subprocess.Popen(["true"])
    dead.wait()
    alive = os.getpid()
    for pid in (dead.pid, alive):
        os.mkdir(os.path.join(workdir, "vestran-emu-%d.abc123" % pid))
        # A save cut between link and rename, by older versions and by the durable writer.
        for name in ("tmp.arburgfd", ".zorvex-%d-3.tmp" % pid, ".tmp.arburgfd.tmp-%d-1" % pid):
            with open(os.path.join(workdir, "vestran-emu-%d.abc123" % pid, name), "wb") as file:
                file.write(wire.formatted_image())
        # Also a journal's compaction and a backup, each cut between link and rename.
        os.makedirs(os.path.join(workdir, "disk.img.backups"), exist_ok=True)
        for name in (".zorvex-%d-0.tmp" % pid, ".disk.img.tmp-%d-2" % pid,
                     ".disk.img.journal.tmp-%d-4" % pid,
                     "disk.img.backups/.disk-000001-20261224-103000.img.tmp-%d-1" % pid):
            with open(os.path.join(workdir, name), "wb") as file:
                file.write(b"half a save")
    service, controller = started(start_service, blank_image)
    controller.close()
    assert service.stop() == 0
    left = sorted(name for name in os.listdir(workdir) + os.listdir(workdir + "/disk.img.backups")
                  if "zorvex" in name or "vestran-emu-" in name or ".tmp-" in name)
    assert left == sorted([".zorvex-%d-0.tmp" % alive, ".disk.img.tmp-%d-2" % alive,
                           ".disk.img.journal.tmp-%d-4" % alive,
                           ".disk-000001-20261224-103000.img.tmp-%d-1" % alive,
                           "vestran-emu-%d.abc123" % alive])
    assert service.texts()[0] == "Removed what stopped instances left: 1 working folder(s) in %s" \
        % workdir
    assert "Removed 4 file(s) that a stopped program left beside %s" % blank_image in service.texts()


def test_no_space_for_the_working_copy(start_service, workdir, blank_image):
    full = os.path.join(workdir, "full")
    os.mkdir(full)
    if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", full],
                                           capture_output=True).returncode != 0:
        pytest.skip("no small file system can be mounted here")
    try:
        service = start_service("--pty", blank_image, env={"TMPDIR": full})
        # A full disk may be emptied: exit 16, which systemd restarts.
        assert service.finish() == 16
    finally:
        subprocess.run(["umount", full], check=True)
    errors = service.error_texts()
    assert len(errors) == 1 and re.fullmatch(r".*the working folder cannot hold the working copy.*%s.*No space left on device"
                                             % re.escape(full), errors[0]), errors


def test_a_relative_image_is_refused_when_the_start_folder_is_gone(service_binary, workdir):
    gone = os.path.join(workdir, "gone")
    os.mkdir(gone)
    script = 'cd "$1" && rmdir "$1" && exec "$2" --pty --create disk.img'
    result = subprocess.run(["sh", "-c", script, "sh", gone, service_binary], capture_output=True,
                            env=dict(os.environ, TMPDIR=workdir), timeout=20)
    assert result.returncode == 2, result
    assert b"disk.img: a relative path, but the folder the service was started from cannot be found" \
        in result.stderr
    assert not glob.glob(os.path.join(workdir, "**", "disk.img"), recursive=True)


def test_a_device_it_may_not_open_names_its_group(service_binary, workdir, blank_image):
    device = os.path.join(workdir, "locked-tty")
    socat = subprocess.Popen(["socat", "pty,raw,echo=0,mode=0,link=" + device,
                              "pty,raw,echo=0,link=" + os.path.join(workdir, "other-end")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(device):
            assert time.monotonic() < deadline, "no pty from socat"
            time.sleep(0.02)
        group = grp.getgrgid(os.stat(device).st_gid).gr_name
        command = [service_binary, "--device", device, blank_image]
        if os.geteuid() == 0:  # root obeys the mode bits once it may no longer override them
            command = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"] + command
        result = subprocess.run(command, capture_output=True, timeout=20,
                                env=dict(os.environ, TMPDIR=workdir))
    finally:
        socat.terminate()
        socat.wait(10)
    assert result.returncode == 7, result
    assert ("Permission denied (the device belongs to the group %s: add the service's user to it"
            % group).encode() in result.stderr, result.stderr


def test_a_folder_the_sandbox_keeps_read_only_names_the_drop_in(start_service, workdir, blank_image):
    """Under systemd a folder outside ReadWritePaths= is a read-only file system to the service."""
    view = os.path.join(workdir, "view")
    os.mkdir(view)
    if os.geteuid() != 0 or subprocess.run(["mount", "--bind", "-o", "ro", workdir, view],
                                           capture_output=True).returncode != 0:
        pytest.skip("no read-only bind mount can be made here")
    try:
        service = start_service("--pty", os.path.join(view, "disk.img"),
                                env={"INVOCATION_ID": "0123456789abcdef"})
        assert service.finish() == 3
        # --create of an image that is not there yet meets the same folder.
        created = start_service("--pty", "--create", os.path.join(view, "new.img"),
                                env={"INVOCATION_ID": "0123456789abcdef"})
        assert created.finish() == 3
    finally:
        subprocess.run(["umount", view], check=True)
    assert re.fullmatch(r".*disk\.img cannot be saved where it is: .*Read-only file system.*"
                        r"ReadWritePaths= in a drop-in.*--read-only", service.error_texts()[-1]), \
        service.error_texts()
    assert re.fullmatch(r".*view: Read-only file system.*ReadWritePaths= in a drop-in.*",
                        created.error_texts()[-1]), created.error_texts()


def test_under_systemd_a_rescue_file_never_goes_to_the_private_temporary_folder(start_service,
                                                                                 workdir):
    """Under systemd TMPDIR stands for the unit's PrivateTmp=, deleted at its stop. With the
    state folder (also the image's) and the start folder unwritable there is no place that
    outlives the stop: that is said once per folder, the journal keeps the change, and the exit
    code (3) is one the unit does not restart over."""
    state = os.path.join(workdir, "state")
    private_tmp = os.path.join(workdir, "private-tmp")
    os.mkdir(state)
    os.mkdir(private_tmp)
    image = os.path.join(state, "disk.img")
    with open(image, "wb") as file:
        file.write(wire.formatted_image())
    env = {"INVOCATION_ID": "0123456789abcdef0123456789abcdef", "STATE_DIRECTORY": state,
           "TMPDIR": private_tmp}
    service, controller = started(start_service, "--no-autosave", image, env=env)
    try:
        content = write_block(controller, 77, b"must outlive the stop")
    finally:
        controller.close()
    with unwritable(state), unwritable(workdir):
        assert service.stop() == 3
    assert not glob.glob(os.path.join(private_tmp, "*rescue*")), os.listdir(private_tmp)
    assert not glob.glob(os.path.join(workdir, "*rescue*")) and not glob.glob(
        os.path.join(state, "*rescue*"))
    errors = service.error_texts()
    refusals = [line for line in errors if line.startswith("vestran-emu: rescue file ")]
    assert len(refusals) == 2 and len(set(refusals)) == 2, errors  # the state and start folders
    assert any("only in the journal %s.journal" % image in line for line in errors), errors
    assert read(image) == wire.formatted_image()

    # The journal kept the change: the next start applies it.
    again, controller = started(start_service, "--no-autosave", image, env=env)
    try:
        assert controller.answer(ord("l"), block_designation(77)) == \
            (0x6C, block_designation(77) + content, mock.ANY)
    finally:
        controller.close()
    assert again.stop() == 0
    assert read(image)[77 * 2560:78 * 2560] == content


@pytest.mark.parametrize("working_copy", ["elsewhere", "on the same disk"])
def test_a_disk_too_full_for_a_backup_and_the_save_saves_and_skips_the_backup(start_service, workdir,
                                                                               working_copy):
    """Replied changes come before backups: where the backup would leave no room for the save
    (its new file, and the library's working copy when that is on the same disk), the save goes
    first, the backup is left out with a warning and an alert, and every save after still
    succeeds."""
    small = os.path.join(workdir, "small")
    os.mkdir(small)
    here = working_copy == "on the same disk"
    # The service's working folder holds a copy of the image too when it is on the same disk.
    size = "size=2m" if here else "size=1m"
    if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", size, "tmpfs", small],
                                           capture_output=True).returncode != 0:
        pytest.skip("no small file system can be mounted here")
    service = None
    try:
        image = os.path.join(small, "disk.img")
        with open(image, "wb") as file:
            file.write(wire.formatted_image())
        service, controller = started(start_service, "--no-autosave", image,
                                      env={"TMPDIR": small} if here else None)
        try:
            # Room for what the save writes and a little, not for a backup besides.
            free = os.statvfs(small)
            needed = len(wire.formatted_image()) * (2 if here else 1) + 96 * 1024
            with open(os.path.join(small, "filler"), "wb") as file:
                file.write(b"\0" * (free.f_bavail * free.f_frsize - needed))
            versions = [read(image)]
            for n in range(3):
                saved(service, controller, versions, 30 + n, b"on a full disk %d" % n)
                assert read(image) == versions[-1]
        finally:
            controller.close()
        assert service.stop() == 0
        errors = service.error_texts()
        skipped = [line for line in errors if "no backup made before this save" in line]
        assert skipped and "the save goes first" in skipped[0], errors
        assert any("alert backup-skipped" in line for line in errors), errors
        assert not any("No space left on device" in line for line in errors), errors
        assert read(image) == versions[-1]
        assert not os.path.isdir(image + ".backups") or not os.listdir(image + ".backups")
    finally:
        if service is not None and service.process.poll() is None:
            service.process.kill()
            service.process.wait(10)
        subprocess.run(["umount", small], check=True)
