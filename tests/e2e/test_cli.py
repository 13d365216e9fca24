"""Starting the service: --create, --help, and every start-up failure with its own exit code."""
import os
import re
import signal

import pytest

import wire


def test_create_makes_a_formatted_image_and_keeps_an_existing_one(start_service, workdir):
    image = os.path.join(workdir, "new.img")
    service = start_service("--pty", "--create", image)
    service.wait_line(r"Serial interface set to /dev/pts/\d+ ")
    assert service.stop(signal.SIGTERM) == 0
    with open(image, "rb") as file:
        assert file.read() == wire.formatted_image()
    assert "Loading %s..." % image in service.texts() and "Loading done..." in service.texts()
    assert "Saving new.img..." not in service.texts(), "saved without a change"

    existing = bytearray(wire.formatted_image())
    existing[50 * 2560:51 * 2560] = wire.sealed_block(b"already here")
    with open(image, "wb") as file:
        file.write(existing)
    service = start_service("--pty", "--create", image)
    service.wait_line(r"Serial interface set to /dev/pts/\d+ ")
    assert service.stop(signal.SIGTERM) == 0
    with open(image, "rb") as file:
        assert file.read() == existing


STARTUP_FAILURES = [
    # (case, arguments with {image} {junk} {dir}, exit code, last stdout line or None, stderr pattern)
    ("missing image", ["--pty", "{dir}/absent.img"], 3, None, r".*absent\.img: no such file \(--create makes a formatted image\)"),
    ("image is a directory", ["--pty", "{dir}"], 3, None, r".*not a regular file but a folder"),
    # Refused before it is opened: opening a FIFO would wait for a writer, deaf to SIGTERM.
    ("image is a FIFO", ["--pty", "{fifo}"], 3, None,
     r".*fifo\.img: not a regular file but a FIFO, a device or a socket"),
    ("unrecognised image", ["--pty", "{junk}"], 4, "Loading error !",
     r".*junk\.bin: no format of this library recognises it \(1080 bytes; a raw image has "
     r"409600 or 601600 bytes\)"),
    ("image without write permission", ["--pty", "{readonly}"], 3, None,
     r".*readonly\.img: the file has no write permission \(mode 0444\).*--read-only"),
    ("missing device", ["--device", "{dir}/no-tty", "{image}"], 5, "{dir}/no-tty access error !", r".+"),
    ("a file as device", ["--device", "{junk}", "{image}"], 7, "{junk} access error !",
     r".*not a serial device"),
    ("a device that is no tty", ["--device", "/dev/null", "{image}"], 7, "/dev/null access error !",
     r".*not a serial device"),
    ("unknown option", ["--colour", "{image}"], 2, None, r".*unknown option --colour.*"),
    ("no device", ["{image}"], 2, None, r".*--device PATH or --pty.*"),
    ("both device and pty", ["--pty", "--device", "/dev/null", "{image}"], 2, None, r".*exclude.*"),
    ("no image", ["--pty"], 2, None, r".*no IMAGE.*"),
    ("two images", ["--pty", "{image}", "{image}"], 2, None, r".*more than one image.*"),
    ("bad delay", ["--pty", "--save-delay", "-1", "{image}"], 2, None, r".*--save-delay.*"),
    ("delay missing", ["--pty", "{image}", "--save-delay"], 2, None, r".*--save-delay.*"),
    ("bad backups", ["--pty", "--backups", "2x", "{image}"], 2, None, r".*--backups wants a number.*"),
    ("bad keep-hourly", ["--pty", "--keep-hourly", "-1", "{image}"], 2, None,
     r".*--keep-hourly wants a number from 0 to 10000, not -1.*"),
    ("keep-daily missing", ["--pty", "{image}", "--keep-daily"], 2, None, r".*--keep-daily needs a number.*"),
    ("no backups yet some kept", ["--pty", "--backups", "0", "--keep-last", "3", "{image}"], 2, None,
     r".*--backups 0 \(no backups\) and the --keep- options exclude each other.*"),
    ("journal limit too small", ["--pty", "--journal-limit", "4095", "{image}"], 2, None,
     r".*--journal-limit wants bytes from 4096 \(4K\) to 1G, not 4095.*"),
    ("journal limit too large", ["--pty", "--journal-limit", "2G", "{image}"], 2, None,
     r".*--journal-limit wants bytes from 4096 \(4K\) to 1G, not 2G.*"),
    ("journal limit of no unit", ["--pty", "--journal-limit", "64KB", "{image}"], 2, None,
     r".*--journal-limit wants bytes.*not 64KB.*"),
    ("journal limit without journal", ["--pty", "--no-journal", "--journal-limit", "64K", "{image}"],
     2, None, r".*--no-journal and --journal-limit exclude each other.*"),
    ("pty link without pty", ["--device", "/dev/null", "--pty-link", "{dir}/l", "{image}"], 2, None,
     r".*--pty-link goes with --pty.*"),
    ("a link that would replace a file", ["--pty", "--pty-link", "{junk}", "{image}"], 2, None,
     r".*junk\.bin: exists and is not a symbolic link.*"),
]


@pytest.mark.parametrize("case,args,code,last_line,error", STARTUP_FAILURES,
                         ids=[case[0] for case in STARTUP_FAILURES])
def test_startup_failures(start_service, workdir, blank_image, case, args, code, last_line, error):
    junk = os.path.join(workdir, "junk.bin")
    with open(junk, "wb") as file:
        file.write(b"this is not a floppy image\n" * 40)
    readonly = os.path.join(workdir, "readonly.img")
    with open(readonly, "wb") as file:
        file.write(wire.formatted_image())
    os.chmod(readonly, 0o444)  # refused by its mode, also when the tests run as root
    fifo = os.path.join(workdir, "fifo.img")
    os.mkfifo(fifo)
    fill = {"image": blank_image, "junk": junk, "dir": workdir, "readonly": readonly, "fifo": fifo}
    service = start_service(*[arg.format(**fill) for arg in args])
    assert service.finish() == code, (service.texts(), service.error_texts())
    if last_line is not None:
        assert service.texts()[-1] == last_line.format(**fill)
    errors = service.error_texts()
    assert len(errors) == 1 and re.fullmatch(error, errors[0]), errors


def test_help_documents_options_and_exit_codes(start_service, project_version):
    service = start_service("--help")
    assert service.finish() == 0
    text = "\n".join(service.texts())
    for option in ("--device", "--pty", "--create", "--save-delay", "--no-autosave", "--list-ports",
                   "--backups", "--keep-last", "--keep-hourly", "--keep-daily", "--read-only",
                   "--wait-for-device", "--pty-link", "--journal-limit", "--version"):
        assert option in text
    for code in range(9):
        assert re.search(r"^  %d  \S" % code, text, re.M), "exit code %d undocumented" % code

    version = start_service("--version")
    assert version.finish() == 0
    assert version.texts() == ["vestran-emu %s" % project_version]


def test_list_ports_names_devices(start_service):
    service = start_service("--list-ports")
    assert service.finish() == 0
    lines = service.texts()
    assert lines == ["No serial ports found"] or all(line.startswith("/dev/") for line in lines)


def test_a_second_service_on_the_same_image_is_refused(socat_pair, start_service, blank_image):
    first = start_service("--device", socat_pair.a, "--no-autosave", blank_image)
    first.wait_line(re.escape("Serial interface set to %s " % socat_pair.a))
    assert os.path.exists(blank_image + ".lock")
    second = start_service("--pty", blank_image)
    assert second.finish() == 9
    assert any("is being served by vestran-emu, process %d; one image is served by one service"
               % first.process.pid in e for e in second.error_texts()), second.error_texts()
    assert first.stop() == 0
    assert not os.path.exists(blank_image + ".lock")
