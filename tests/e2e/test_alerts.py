"""Alerts: each raised by a fault made against the running service, the hooks it runs, the rate limit."""
import json
import os
import re
import signal
import subprocess
import time

import pytest

import wire
from conftest import ServiceProcess
from test_control import Client
from test_journal import PROGRAM, changes
from wire import block_designation, sealed_block

RECORDING = """#!/bin/sh
# One line per run: the VESTRAN_ variables, tab separated.
env | grep '^VESTRAN_' | sort | tr '\\n' '\\t' >> "$(dirname "$0")/../runs"
echo >> "$(dirname "$0")/../runs"
"""


@pytest.fixture
def hooks(workdir):
    folder = os.path.join(workdir, "alert.d")
    os.mkdir(folder)
    path = os.path.join(folder, "50-record")
    with open(path, "w") as file:
        file.write(RECORDING)
    os.chmod(path, 0o755)
    # Alerts as lines on stderr, whatever journal this machine runs.
    return {"VESTRAN_ALERT_DIR": folder, "VESTRAN_JOURNAL_SOCKET": ""}


def runs(workdir):
    try:
        with open(os.path.join(workdir, "runs")) as file:
            lines = file.read().splitlines()
    except FileNotFoundError:
        return []
    return [dict(field.split("=", 1) for field in line.split("\t") if field) for line in lines]


def wait_runs(workdir, count, timeout=15):
    wire.wait_until(lambda: len(runs(workdir)) >= count, timeout, "%d run(s) of the hook" % count)
    return runs(workdir)


def alert_lines(service, key):
    return [line for line in service.error_texts() if line.startswith("vestran-emu: alert %s " % key)]


def started(start_service, socat_pair, env, image, *args):
    service = start_service("--device", socat_pair.a, "--no-autosave", *args, image, env=env)
    service.wait_line(re.escape("Serial interface set to %s " % socat_pair.a))
    return service


def test_failed_saves_alert_once_the_rescue_file_carries_the_count(socat_pair, start_service, workdir,
                                                                   blank_image, hooks):
    service = started(start_service, socat_pair, dict(hooks, STATE_DIRECTORY=""), blank_image, "--name", "press1")
    controller = wire.Controller(socat_pair.b)
    try:
        # A long block among short ones fits no raw layout: every save fails.
        long_block = sealed_block(b"3840 bytes", 3840)
        assert controller.answer(ord("s"), block_designation(5) + long_block)[0] == 0x73
    finally:
        controller.close()
    for count in (1, 2):
        service.send_signal(signal.SIGUSR1)
        service.wait_line(re.escape("Saving error !"), count=count)
    first = wait_runs(workdir, 1)[0]
    assert first["VESTRAN_EVENT"] == "save-failed"
    assert first["VESTRAN_UNIT"] == "press1"
    assert first["VESTRAN_SUPPRESSED"] == "0"
    assert re.fullmatch(r".*disk\.img: changes not saved: .*mix of lengths.*", first["VESTRAN_TEXT"]), first
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", first["VESTRAN_TIME"]), first
    assert first["VESTRAN_HOST"] == os.uname().nodename
    # The control socket's STATUS lists what was raised, the retry included.
    client = Client(os.path.join(service.runtime, "press1.sock"))
    try:
        listed = json.loads(client.payload("STATUS"))["alerts"]
    finally:
        client.close()
    assert [alert["event"] for alert in listed] == ["save-failed", "save-failed"], listed
    assert listed[0]["text"] == first["VESTRAN_TEXT"] and listed[0]["time"] == first["VESTRAN_TIME"]
    assert service.stop() == 8
    # Every failure is logged with its key; the retry ran no hook, nor did the save at the
    # stop, and the rescue file's run says so.
    assert len(alert_lines(service, "save-failed")) == 3, service.error_texts()
    assert all("MESSAGE_ID=45f090f4492042859f72d76a172d29bd" in line
               for line in alert_lines(service, "save-failed"))
    done = runs(workdir)
    assert [run["VESTRAN_EVENT"] for run in done] == ["save-failed", "rescue-written"], done
    assert done[1]["VESTRAN_SUPPRESSED"] == "2"
    rescued = [name for name in os.listdir(workdir) if name.startswith("disk-rescue-")]
    assert len(rescued) == 1 and rescued[0] in done[1]["VESTRAN_TEXT"], (rescued, done)
    assert any("50-record (rescue-written): exit status 0" in line for line in service.error_texts())


def test_a_line_gone_longer_than_the_limit_alerts_once_per_loss(socat_pair, start_service, workdir,
                                                                blank_image, hooks):
    service = started(start_service, socat_pair, hooks, blank_image, "--alert-line-lost", "0.5")
    lost = "Serial interface %s lost, waiting for it to return" % socat_pair.a
    socat_pair.stop()
    service.wait_line(re.escape(lost))
    done = wait_runs(workdir, 1)
    assert done[0]["VESTRAN_EVENT"] == "line-lost"
    # Without --name: the device's base name.
    assert done[0]["VESTRAN_UNIT"] == "ttyA"
    assert "has been gone for" in done[0]["VESTRAN_TEXT"]
    time.sleep(2)
    assert len(alert_lines(service, "line-lost")) == 1, service.error_texts()
    # Back, and lost again: a second alert, its hooks held back by the rate limit.
    socat_pair.start()
    service.wait_line(re.escape("Serial interface set to %s " % socat_pair.a), count=2)
    socat_pair.stop()
    service.wait_line(re.escape(lost), count=2)
    wire.wait_until(lambda: len(alert_lines(service, "line-lost")) == 2, 10, "the second loss's alert")
    assert len(runs(workdir)) == 1
    assert service.stop() == 0


def test_a_short_loss_raises_nothing(socat_pair, start_service, workdir, blank_image, hooks):
    service = started(start_service, socat_pair, hooks, blank_image, "--alert-line-lost", "5")
    socat_pair.stop()
    service.wait_line(re.escape("Serial interface %s lost, waiting for it to return" % socat_pair.a))
    socat_pair.start()
    service.wait_line(re.escape("Serial interface set to %s " % socat_pair.a), count=2)
    time.sleep(5.5)
    assert service.stop() == 0
    assert alert_lines(service, "line-lost") == [] and runs(workdir) == []


def test_an_alert_that_quotes_a_latin1_file_name_keeps_status_json(socat_pair, start_service,
                                                                   workdir, hooks):
    """The save-failed alert quotes the image's name, here in Latin-1: STATUS stays JSON, the
    alert's text readable and its bytes exact in text_hex."""
    raw = os.fsencode(workdir) + b"/caf\xe9.img"
    with open(raw, "wb") as file:
        file.write(wire.formatted_image())
    service = started(start_service, socat_pair, hooks, os.fsdecode(raw), "--name", "press1")
    controller = wire.Controller(socat_pair.b)
    try:
        # A long block among short ones fits no raw layout: the save fails.
        assert controller.answer(ord("s"), block_designation(5) +
                                 sealed_block(b"3840 bytes", 3840))[0] == 0x73
    finally:
        controller.close()
    service.send_signal(signal.SIGUSR1)
    service.wait_line(re.escape("Saving error !"))
    client = Client(os.path.join(service.runtime, "press1.sock"))
    try:
        status = json.loads(client.payload("STATUS"))
    finally:
        client.close()
    assert bytes.fromhex(status["image_hex"]) == raw, status
    [alert] = status["alerts"]
    said = bytes.fromhex(alert["text_hex"])
    assert said.startswith(raw + b": changes not saved: "), alert
    assert alert["text"] == said.decode("latin-1").replace("\xe9", "\\xE9"), alert
    assert service.stop() == 8


def killed_with_changes(start_service, socat_pair, image, env):
    service = started(start_service, socat_pair, env, image)
    controller = wire.Controller(socat_pair.b)
    try:
        changes(controller)
    finally:
        controller.close()
    service.stop(signal.SIGKILL)


def test_a_journal_found_at_the_start_alerts_recovered_or_set_aside(socat_pair, start_service, workdir,
                                                                    hooks):
    folder = os.path.join(workdir, "images")
    os.mkdir(folder)
    image = os.path.join(folder, "disk.img")
    with open(image, "wb") as file:
        file.write(wire.formatted_image())

    killed_with_changes(start_service, socat_pair, image, hooks)
    service = started(start_service, socat_pair, hooks, image)
    service.wait_line(re.escape("Disk changes saved..."))
    assert service.stop() == 0
    recovered = wait_runs(workdir, 1)[-1]
    assert recovered["VESTRAN_EVENT"] == "journal-recovered"
    assert recovered["VESTRAN_TEXT"] == "Recovered 3 change(s) of %s from disk.img.journal" % image

    # The journal of this disk, found beside another one: not applied, set aside.
    killed_with_changes(start_service, socat_pair, image, hooks)
    other = bytearray(wire.formatted_image())
    other[30 * 2560:31 * 2560] = sealed_block(b"\x42" * 2560)
    with open(image, "wb") as file:
        file.write(other)
    service = started(start_service, socat_pair, hooks, image)
    assert service.stop() == 0
    aside = wait_runs(workdir, 2)[-1]
    assert aside["VESTRAN_EVENT"] == "journal-set-aside"
    assert aside["VESTRAN_TEXT"].endswith("kept as %s.journal.not-applied" % image), aside
    assert len(alert_lines(service, "journal-set-aside")) == 1


def test_a_change_the_journal_cannot_take_alerts(service_binary, workdir, socat_pair, hooks):
    if os.geteuid() != 0:
        pytest.skip("a small tmpfs of its own needs root")
    small = os.path.join(workdir, "small")
    os.mkdir(small)
    script = ('mount -t tmpfs -o size=1m tmpfs "$1" && cp "$2" "$1/disk.img" && shift 2 && '
              'exec "$@"')
    blank = os.path.join(workdir, "blank.img")
    with open(blank, "wb") as file:
        file.write(wire.formatted_image())
    service = ServiceProcess("unshare", ["-m", "--propagation", "private", "sh", "-c", script,
                                         "sh", small, blank, service_binary, "--device",
                                         socat_pair.a, "--no-autosave", "--keep-last", "0",
                                         "--name", "press2", os.path.join(small, "disk.img")],
                             workdir, env=dict(hooks, STATE_DIRECTORY=workdir))
    try:
        service.wait_line(re.escape("Serial interface set to %s " % socat_pair.a))
        inside = "/proc/%d/root%s" % (service.process.pid, small)
        filler = os.open(os.path.join(inside, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while os.write(filler, b"\0" * 512) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(filler)
        data = bytes((i * 7) & 0xFF for i in range(2560))
        controller = wire.Controller(socat_pair.b)
        try:
            controller.request(ord("w"), PROGRAM + b"I" * 15 + data)
            controller.read_ack(5.0)
            controller.expect_silence(1.0)
        finally:
            controller.close()
        service.wait_line(re.escape("Change kept in memory, not journaled: no reply"))
        failed = wait_runs(workdir, 1)[0]
        assert failed["VESTRAN_EVENT"] == "journal-failed"
        assert failed["VESTRAN_UNIT"] == "press2"
        assert "No space left on device" in failed["VESTRAN_TEXT"], failed
        service.stop(signal.SIGTERM)
    finally:
        if service.process.poll() is None:
            service.process.kill()
        service.process.wait(10)


def test_a_hook_that_hangs_holds_no_request_and_is_killed_at_its_time_out(
        socat_pair, start_service, workdir, blank_image, hooks):
    hang = os.path.join(hooks["VESTRAN_ALERT_DIR"], "10-hang")
    with open(hang, "w") as file:
        file.write('#!/bin/sh\nsleep 300 &\necho $! > "$(dirname "$0")/../child"\n'
                   'echo "the relay does not answer" >&2\nsleep 300\n')
    os.chmod(hang, 0o755)
    service = started(start_service, socat_pair, hooks, blank_image)
    controller = wire.Controller(socat_pair.b)

    def acknowledge_times(count):
        times = []
        for number in range(count):
            sent = controller.request(ord("l"), block_designation(number))
            times.append(controller.read_ack() - sent)
            controller.read_frame()
        return times

    try:
        before = acknowledge_times(5)
        long_block = sealed_block(b"3840 bytes", 3840)
        assert controller.answer(ord("s"), block_designation(5) + long_block)[0] == 0x73
        service.send_signal(signal.SIGUSR1)
        service.wait_line(re.escape("Saving error !"))
        wire.wait_until(lambda: os.path.exists(os.path.join(workdir, "child")), 10, "the hook's start")
        started_at = time.monotonic()
        during = acknowledge_times(5)
        # The saves go on as well: the hook holds only its own thread.
        service.send_signal(signal.SIGUSR1)
        service.wait_line(re.escape("Saving error !"), count=2)
    finally:
        controller.close()
    assert max(during) < max(before) + 0.5, (before, during)
    killed = [line for line in service.error_texts() if "10-hang (save-failed): killed after" in line]
    wire.wait_until(lambda: any("10-hang (save-failed): killed after" in line
                                for line in service.error_texts()), 45, "the hook's time-out")
    took = time.monotonic() - started_at
    assert 25 < took < 40, took
    line = [line for line in service.error_texts() if "10-hang (save-failed): killed after" in line][0]
    assert line.endswith("its time-out: the relay does not answer"), line
    assert not killed, "killed before its time-out"
    # The stop's rescue file would run it again.
    os.remove(hang)
    # The next hook ran after it, and what the hook started went with it.
    wire.wait_until(lambda: len(runs(workdir)) == 1, 10, "the hook after it")
    with open(os.path.join(workdir, "child")) as file:
        child = int(file.read())
    wire.wait_until(lambda: not os.path.exists("/proc/%d" % child)
                    or open("/proc/%d/stat" % child).read().rsplit(")", 1)[1].split()[0] == "Z",
                    10, "the end of the hook's child %d" % child)
    assert service.stop() == 8


def test_raise_alert_runs_the_hooks_for_a_failed_unit(service_binary, workdir, hooks):
    # What systemd gives the OnFailure= unit, and the event and text chosen from it. The alert
    # unit's instance (--name) is the failed unit's name: vestran-alert@vestran-backup@press1.
    cases = [
        ("vestran-emu@press1", {"MONITOR_UNIT": "vestran-emu@press1.service",
                                "MONITOR_SERVICE_RESULT": "exit-code", "MONITOR_EXIT_CODE": "exited",
                                "MONITOR_EXIT_STATUS": "3"},
         "service-failed", "vestran-emu@press1.service failed (exit-code, exited 3)"),
        ("vestran-backup@press1", {"MONITOR_UNIT": "vestran-backup@press1.service",
                                   "MONITOR_SERVICE_RESULT": "timeout"},
         "backup-failed", "vestran-backup@press1.service failed (timeout)"),
        ("vestran-emu-net@press1", {"MONITOR_UNIT": "vestran-emu-net@press1.service",
                                    "MONITOR_SERVICE_RESULT": "start-limit-hit"},
         "service-failed", "vestran-emu-net@press1.service failed (start-limit-hit)"),
        # systemd gave no MONITOR_*: the name alone still tells a backup from the service.
        ("vestran-backup@press1", {}, "backup-failed", "vestran-backup@press1.service failed"),
        ("press1", {}, "service-failed", "press1 failed"),
    ]
    for number, (name, monitor, event, text) in enumerate(cases, 1):
        env = dict(os.environ, **hooks, **monitor)
        for variable in ("MONITOR_UNIT", "MONITOR_SERVICE_RESULT", "MONITOR_EXIT_CODE",
                         "MONITOR_EXIT_STATUS"):
            if variable not in monitor:
                env.pop(variable, None)
        result = subprocess.run([service_binary, "--raise-alert", "unit-failed", "--name", name],
                                env=env, capture_output=True, text=True, timeout=30)
        assert result.returncode == 0, result
        run = runs(workdir)[-1]
        assert len(runs(workdir)) == number
        assert (run["VESTRAN_EVENT"], run["VESTRAN_UNIT"], run["VESTRAN_TEXT"]) == ("%s" % event, "press1", text)
        assert "alert %s (unit press1" % event in result.stderr, result.stderr
    # Bad uses are refused before any hook runs.
    for args in (["--raise-alert", "no-such-event", "--name", "press1"], ["--raise-alert", "save-failed"],
                 ["--raise-alert", "save-failed", "--name", "bad/name"]):
        result = subprocess.run([service_binary] + args, env=dict(os.environ, **hooks),
                                capture_output=True, text=True, timeout=30)
        assert result.returncode == 2, (args, result)
    assert len(runs(workdir)) == len(cases)
