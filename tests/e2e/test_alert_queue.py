"""Alerts handed over under systemd: the service writes each as a file, --run-alert-queue runs the
hooks from it; forged or broken files run nothing."""
import email.parser
import json
import os
import re
import signal
import subprocess
import sys

import wire
from wire import block_designation, sealed_block

# Each run of the hook: its whole environment as one JSON file, so that a newline in a value
# shows as it came.
RECORDING = """#!%s
import json, os, sys
folder = os.path.join(os.path.dirname(sys.argv[0]), "..", "runs")
os.makedirs(folder, exist_ok=True)
with open(os.path.join(folder, "%%03d.json" %% len(os.listdir(folder))), "w") as file:
    json.dump(dict(os.environ), file)
"""


def hook_folder(workdir):
    folder = os.path.join(workdir, "alert.d")
    os.mkdir(folder)
    path = os.path.join(folder, "50-record")
    with open(path, "w") as file:
        file.write(RECORDING % sys.executable)
    os.chmod(path, 0o755)
    return folder


def runs(workdir):
    folder = os.path.join(workdir, "runs")
    if not os.path.isdir(folder):
        return []
    done = []
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name)) as file:
            done.append(json.load(file))
    return done


def queued(folder):
    return sorted(name for name in os.listdir(folder)) if os.path.isdir(folder) else []


def whole(folder):
    """The queue's files that are whole: one being written is a dot file until it is renamed,
    and the queue's runner passes over it."""
    return [name for name in queued(folder) if not name.startswith(".")]


def run_queue(service_binary, workdir, folder, hooks):
    return subprocess.run([service_binary, "--run-alert-queue", folder], cwd=workdir,
                          env=dict(os.environ, VESTRAN_ALERT_DIR=hooks), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=60)


def test_under_systemd_a_failed_save_is_queued_and_the_queue_runs_its_hooks(
        socat_pair, start_service, service_binary, workdir, blank_image):
    hooks = hook_folder(workdir)
    runtime = os.path.join(workdir, "run")
    os.mkdir(runtime, 0o750)
    alerts = os.path.join(runtime, "alerts")
    env = {"VESTRAN_ALERT_DIR": hooks, "VESTRAN_JOURNAL_SOCKET": "", "RUNTIME_DIRECTORY": runtime,
           "STATE_DIRECTORY": ""}
    service = start_service("--device", socat_pair.a, "--no-autosave", "--name", "press1",
                            blank_image, env=env)
    service.wait_line(re.escape("Serial interface set to %s " % socat_pair.a))
    controller = wire.Controller(socat_pair.b)
    try:
        # A long block among short ones fits no raw layout: every save fails.
        long_block = sealed_block(b"3840 bytes", 3840)
        assert controller.answer(ord("s"), block_designation(5) + long_block)[0] == 0x73
    finally:
        controller.close()
    service.send_signal(signal.SIGUSR1)
    service.wait_line(re.escape("Saving error !"))
    wire.wait_until(lambda: len(whole(alerts)) == 1, 10, "the queue file of the failed save")
    [first] = whole(alerts)
    assert re.fullmatch(r"press1-\d{16}\.alert", first), first
    # Whole, and readable by the queue's unit (same user and group), by nobody else.
    assert os.stat(os.path.join(alerts, first)).st_mode & 0o777 == 0o640

    # The second failure is logged but held back by the rate limit: no second file.
    service.send_signal(signal.SIGUSR1)
    service.wait_line(re.escape("Saving error !"), count=2)
    wire.wait_until(lambda: len([line for line in service.error_texts()
                                 if line.startswith("vestran-emu: alert save-failed ")]) == 2,
                    10, "the second failure's alert line")
    # The stop's rescue file is another event: it is queued too, carrying the count left out.
    assert service.stop() == 8
    files = queued(alerts)
    assert len(files) == 2 and files[0] == first, files
    # The service ran no hook itself.
    assert runs(workdir) == []

    ran = run_queue(service_binary, workdir, alerts, hooks)
    assert ran.returncode == 0, (ran.stdout, ran.stderr)
    assert queued(alerts) == []
    done = runs(workdir)
    assert [run["VESTRAN_EVENT"] for run in done] == ["save-failed", "rescue-written"], done
    saved = done[0]
    assert saved["VESTRAN_UNIT"] == "press1" and saved["VESTRAN_SUPPRESSED"] == "0"
    assert re.fullmatch(r".*disk\.img: changes not saved: .*mix of lengths.*", saved["VESTRAN_TEXT"])
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", saved["VESTRAN_TIME"])
    assert saved["VESTRAN_HOST"] == os.uname().nodename
    # Left out: the second failure and the stop's own failed save.
    assert done[1]["VESTRAN_SUPPRESSED"] == "2"
    # Only the alert's variables and PATH: nothing of the queue's own environment (LC_CTYPE is
    # the recording hook's Python's own locale coercion).
    assert sorted(set(saved) - {"LC_CTYPE"}) == ["PATH", "VESTRAN_EVENT", "VESTRAN_HOST", "VESTRAN_SUPPRESSED",
                             "VESTRAN_TEXT", "VESTRAN_TIME", "VESTRAN_UNIT"], sorted(saved)
    assert "50-record (save-failed): exit status 0" in ran.stderr


GOOD = ("VESTRAN_UNIT=press2\nVESTRAN_EVENT=line-lost\n"
        "VESTRAN_TEXT=two\\nlines, VESTRAN_EVENT=x stays text \\\\n\n"
        "VESTRAN_TIME=2024-05-01T12:00:00Z\nVESTRAN_HOST=hall-3\nVESTRAN_SUPPRESSED=4\n")


def test_forged_or_broken_queue_files_run_nothing_and_are_removed(service_binary, workdir):
    hooks = hook_folder(workdir)
    folder = os.path.join(workdir, "alerts")
    os.mkdir(folder)
    # The sequence in each name orders them; the good one runs among the bad.
    files = {
        # A text with a raw newline cannot forge a key: the event is then given twice.
        "forged-0000000000000001.alert": GOOD.replace("VESTRAN_TEXT=two\\n",
                                                      "VESTRAN_TEXT=two\nVESTRAN_EVENT=x\n"),
        "unknown-0000000000000002.alert": GOOD + "LD_PRELOAD=/nowhere/x.so\n",
        "cut-0000000000000003.alert": GOOD[:GOOD.index("VESTRAN_HOST") + 9],
        "good-0000000000000004.alert": GOOD,
        "empty-0000000000000005.alert": "",
    }
    for name, text in files.items():
        with open(os.path.join(folder, name), "w") as file:
            file.write(text)
    outside = os.path.join(workdir, "outside.alert")
    with open(outside, "w") as file:
        file.write(GOOD)
    os.symlink(outside, os.path.join(folder, "link-0000000000000006.alert"))
    # Not the queue's: a file being written, another kind of file.
    kept = [".press2-0000000000000007.tmp", "notes.txt"]
    for name in kept:
        with open(os.path.join(folder, name), "w") as file:
            file.write(GOOD)

    ran = run_queue(service_binary, workdir, folder, hooks)
    refused = [line for line in ran.stderr.splitlines() if " refused: " in line]
    assert ran.returncode == 1, (ran.stdout, ran.stderr)
    expected = {"forged": "VESTRAN_EVENT given twice", "unknown": "unknown key LD_PRELOAD",
                "cut": "cut short", "empty": "cut short", "link": "a symbolic link"}
    assert len(refused) == len(expected), ran.stderr
    for stem, reason in expected.items():
        assert any("/%s-" % stem in line and reason in line for line in refused), (stem, ran.stderr)
    done = runs(workdir)
    assert len(done) == 1, done
    # As the file holds it: escaped, one line.
    assert done[0]["VESTRAN_TEXT"] == "two\\nlines, VESTRAN_EVENT=x stays text \\\\n"
    assert (done[0]["VESTRAN_EVENT"], done[0]["VESTRAN_UNIT"], done[0]["VESTRAN_HOST"],
            done[0]["VESTRAN_SUPPRESSED"], done[0]["VESTRAN_TIME"]) == \
        ("line-lost", "press2", "hall-3", "4", "2024-05-01T12:00:00Z")
    assert queued(folder) == sorted(kept)
    # The link went, not what it pointed at.
    assert os.path.isfile(outside)


def test_an_empty_or_missing_queue_is_nothing_to_do(service_binary, workdir):
    hooks = hook_folder(workdir)
    for folder in (workdir, os.path.join(workdir, "none")):
        ran = run_queue(service_binary, workdir, folder, hooks)
        assert (ran.returncode, ran.stderr) == (0, ""), ran
    assert runs(workdir) == []


ALERT_MAIL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                          "alert-hooks", "alert-mail")
# A sendmail that keeps what it is given.
SENDMAIL = """#!/bin/sh
cat > "$(dirname "$0")/../mail.txt"
"""


def mailed(workdir, environment):
    """The mail the packaged alert-mail hook hands to sendmail -t for this environment."""
    bin_folder = os.path.join(workdir, "bin")
    os.makedirs(bin_folder, exist_ok=True)
    sendmail = os.path.join(bin_folder, "sendmail")
    with open(sendmail, "w") as file:
        file.write(SENDMAIL)
    os.chmod(sendmail, 0o755)
    mail = os.path.join(workdir, "mail.txt")
    if os.path.exists(mail):
        os.unlink(mail)
    env = dict(environment, PATH=bin_folder + ":/usr/bin:/bin")
    ran = subprocess.run(["/bin/sh", ALERT_MAIL], env=env, capture_output=True, text=True,
                         timeout=20)
    assert ran.returncode == 0, ran
    with open(mail, "rb") as file:
        return file.read()


def test_values_that_would_forge_mail_headers_reach_the_hooks_as_one_line(service_binary,
                                                                           workdir):
    hooks = hook_folder(workdir)
    folder = os.path.join(workdir, "alerts")
    os.mkdir(folder)
    # Escaped in the file as the service writes it: a newline, then a header of the attacker's.
    forged = GOOD.replace("VESTRAN_HOST=hall-3", "VESTRAN_HOST=vm\\nBcc: victim@example.com")
    forged = forged.replace("VESTRAN_TEXT=two", "VESTRAN_TEXT=two\\r\\nX-Evil: 1\\x07")
    with open(os.path.join(folder, "press2-0000000000000001.alert"), "w") as file:
        file.write(forged)
    ran = run_queue(service_binary, workdir, folder, hooks)
    assert ran.returncode == 0, (ran.stdout, ran.stderr)
    [done] = runs(workdir)
    # Every value one line of printable text: each byte below 0x20 escaped as in the file.
    for key, value in done.items():
        assert not re.search(r"[\x00-\x1f\x7f]", value), (key, value)
    assert done["VESTRAN_HOST"] == "vm\\nBcc: victim@example.com"
    assert done["VESTRAN_TEXT"].startswith("two\\r\\nX-Evil: 1\\x07\\nlines, ")
    assert done["VESTRAN_UNIT"] == "press2" and done["VESTRAN_EVENT"] == "line-lost"

    # The mail hook's headers hold the values on their line, whatever the service gave it: as
    # escaped now, and raw, as an older service or a hand-made run would give them.
    raw = dict(done, VESTRAN_HOST="vm\nBcc: victim@example.com",
               VESTRAN_UNIT="press2\r\nCc: other@example.com", VESTRAN_TEXT="body\nline")
    for environment in (done, raw):
        message = email.parser.BytesParser().parsebytes(mailed(workdir, environment))
        assert sorted(message.keys()) == ["Content-Type", "Subject", "To"], message.items()
        assert message["To"] == "root"
        assert "\n" not in message["Subject"] and "vm" in message["Subject"], message["Subject"]
        assert "Bcc" not in message and "Cc" not in message
