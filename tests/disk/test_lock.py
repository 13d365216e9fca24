"""One image, one holder: every name of the image's file meets the lock of the file itself, whoever
holds it; the lock file beside it only names the holder, and only its own holder removes it."""
import os
import re
import signal

import pytest

import diskmodel as m
import image_lock

SERVING = r"Serial interface set to \S+ "
REFUSED = "vestran-emu: %s is being served by %s; one image is served by one service at a time"


@pytest.fixture
def disk(tmp_path):
    """A served-looking folder: the image, a folder for "a/../" forms, a program file to put."""
    image = tmp_path / "disk.img"
    m.write(image, m.formatted())
    (tmp_path / "sub").mkdir()
    m.write(tmp_path / "a.vprg", m.program_file(b"PUT-BY-TOOL", b"", 1))
    return image


def serve(start_service, name):
    service = start_service("--pty", "--no-autosave", name)
    service.wait_line(SERVING)
    return service


def shown(disk, name):
    """The image's name as the service gives it: made absolute from the physical working folder."""
    return name if os.path.isabs(name) else os.path.join(os.path.realpath(str(disk.parent)), name)


def refusals(service):
    return [e for e in service.error_texts() if "is being served by" in e]


# How a second program reaches the image, and who its refusal names: a hard link is a name of its
# own, whose lock file is another, so the holder is not named through it.
NAMES = [
    ("absolute", lambda image: str(image), True),
    ("dot-slash", lambda image: "./disk.img", True),
    ("dot-dot", lambda image: "sub/../disk.img", True),
    ("symlink", lambda image: (os.symlink("disk.img", str(image.parent / "soft.img")), "soft.img")[1],
     True),
    ("hard-link", lambda image: (os.link(str(image), str(image.parent / "hard.img")), "hard.img")[1],
     False),
    ("lock-file-deleted", lambda image: (os.remove(image_lock.info_path(image)), "disk.img")[1],
     False),
]


@pytest.mark.parametrize("second", ["vestran-emu", "vestran-disk put"])
@pytest.mark.parametrize("how, name_of, names_holder", NAMES, ids=[n[0] for n in NAMES])
def test_a_served_image_is_refused_by_every_name(start_service, run, disk, second, how, name_of,
                                                 names_holder):
    first = serve(start_service, disk)
    assert image_lock.holder(disk) is not None, "vestran-emu serves the image without its lock"
    name = name_of(disk)
    who = ("vestran-emu, process %d" % first.process.pid if names_holder else "another program")
    if second == "vestran-emu":
        other = start_service("--pty", "--no-autosave", name)
        assert other.finish() == 9, other.error_texts()
        assert refusals(other) == [REFUSED % (shown(disk, name), who)], other.error_texts()
    else:
        code, out, err = run("put", name, "a.vprg")
        assert code == 12, err
        assert "%s is being served by %s. Change it through the service" % (name, who) in err, err
        assert m.read(disk) == m.formatted(), "the served image was changed"
    assert first.process.poll() is None, "the first service stopped"
    assert first.stop() == 0


def test_readers_are_warned_and_force_changes_a_served_image_anyway(start_service, run, disk):
    first = serve(start_service, disk)
    code, out, err = run("ls", "sub/../disk.img")
    assert code == 0 and err.splitlines() == [
        "warning: sub/../disk.img is being served by vestran-emu, process %d; the served copy may "
        "be newer than the file" % first.process.pid], err
    code, out, err = run("put", "./disk.img", "a.vprg", "--force")
    assert code == 0, err
    assert ("warning: ./disk.img is being served by vestran-emu, process %d; changing it anyway "
            "(--force)" % first.process.pid) in err, err
    assert m.read(disk) != m.formatted()


def test_a_holder_removes_only_its_own_lock_file(start_service, disk):
    info = image_lock.info_path(disk)
    first = serve(start_service, disk)
    assert open(info).read().startswith("vestran-emu, process %d, token posix-" % first.process.pid)
    someone_else = "vestran-emu, process 1, token posix-00000000000000aa\n"
    with open(info, "w") as out:
        out.write(someone_else)
    assert first.stop() == 0
    assert open(info).read() == someone_else
    # And its own it does remove.
    second = serve(start_service, disk)
    assert second.stop() == 0
    assert not os.path.exists(info)


def test_a_killed_holders_lock_is_taken_over(start_service, run, disk):
    info = image_lock.info_path(disk)
    first = serve(start_service, disk)
    first.stop(signal.SIGKILL)
    stale = open(info).read()
    assert stale.startswith("vestran-emu, process %d," % first.process.pid), "no stale lock file"
    assert image_lock.holder(disk) is None, "the lock outlived its process"
    second = serve(start_service, disk)
    assert open(info).read().startswith("vestran-emu, process %d," % second.process.pid)
    code, out, err = run("put", "disk.img", "a.vprg")
    assert code == 12 and "vestran-emu, process %d." % second.process.pid in err, err
    assert second.stop() == 0
    assert not os.path.exists(info)


# Any program that holds the lock of the file keeps the service out, and is named when its lock
# file names a live process (or one of another system, whose process ids are not judged here).
@pytest.mark.parametrize("info, named", [
    ("vestran-disk, process %d, token posix-0123456789abcdef" % os.getpid(),
     "vestran-disk, process %d" % os.getpid()),
    ("VESTRAN_EMU.exe, process 36, token win32-0123456789abcdef", "VESTRAN_EMU.exe, process 36"),
    ("vestran-emu, process 2147483000, token posix-0123456789abcdef", "another program"),
    (None, "another program"),
], ids=["live-tool", "windows-program", "dead-process", "no-lock-file"])
def test_the_service_is_refused_by_any_holder_of_the_files_lock(start_service, disk, info, named):
    with image_lock.held(str(disk), info):
        other = start_service("--pty", "--no-autosave", "./disk.img")
        assert other.finish() == 9, other.error_texts()
        assert refusals(other) == [REFUSED % (shown(disk, "./disk.img"), named)], \
            other.error_texts()
    served = serve(start_service, "./disk.img")
    assert served.stop() == 0


def test_put_on_an_image_replaced_under_a_service_keeps_out_of_its_journal_and_survives_a_kill(
        run, serve, socat_pair, tmp_path):
    """A restore moved over the served image: vestran-disk put on it is refused while the service
    still writes the journal of that name; once the service has saved its disk into a rescue file
    beside it, the put goes through, and a SIGKILL of the service takes nothing from either."""
    image = tmp_path / "disk.img"
    m.write(image, m.formatted())
    program = m.program_file(b"PART-A", b"r1", 1)
    m.write(tmp_path / "a.vprg", program)
    block30 = bytes([7]) + bytes(2557) + bytes([7, 0])
    m.write(tmp_path / "b30.bin", block30)
    service = serve(image)
    assert run("write-block", "--device", socat_pair.b, "30", "b30.bin", "--yes")[0] == 0
    restore = m.formatted()
    restore[31 * 2560:32 * 2560] = bytes([9]) + bytes(2557) + bytes([9, 0])
    m.write(tmp_path / "restore.img", restore)
    os.rename(tmp_path / "restore.img", image)

    code, out, err = run("put", image, "a.vprg", "--yes")
    assert code == 12 and "disk.img.journal is held by another program" in err, (code, err)
    assert m.read(image) == restore

    service.send_signal(signal.SIGUSR1)
    service.wait_line(re.escape("Disk changes saved..."))
    assert m.read(image) == restore
    code, out, err = run("put", image, "a.vprg", "--yes")
    assert code == 0, err
    service.stop(signal.SIGKILL)

    expected = bytearray(restore)
    m.store_program(expected, 4, 0, program)
    assert m.read(image) == expected
    rescued = [name for name in os.listdir(tmp_path) if re.fullmatch(r"disk-replaced-.*\.zvb", name)]
    assert len(rescued) == 1, os.listdir(tmp_path)
    code, out, err = run("block", tmp_path / rescued[0], "30", "-o", "rescued30.bin")
    assert code == 0, err
    assert m.read(tmp_path / "rescued30.bin") == block30
