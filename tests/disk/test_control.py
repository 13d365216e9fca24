"""vestran-disk on running services through their control sockets: units, status, trace, cp, the
program and block verbs, backups from the served disk, and the refusals."""
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import time

import pytest

import diskmodel as m
from conftest import e2e


@pytest.fixture
def runtime(monkeypatch):
    """A short runtime folder of the test's own (a socket path holds 107 bytes at most)."""
    folder = tempfile.mkdtemp(prefix="vrc-")
    os.chmod(folder, 0o700)
    monkeypatch.setenv("VESTRAN_RUNTIME_DIR", folder)
    yield folder
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))
    os.rmdir(folder)


@pytest.fixture
def unit(service_binary, runtime, tmp_path):
    """unit(name, image=None, *options): vestran-emu on a pty as NAME, answering on its socket;
    returns (service, pty path). Its saves wait 600 s unless options say otherwise."""

    def start(name, image=None, *options):
        image = image or str(tmp_path / (name + ".img"))
        if not os.path.exists(image):
            m.write(image, m.formatted())
        service = e2e.ServiceProcess(service_binary, ["--pty", "--name", name, "--save-delay",
                                                      "600"] + list(options) + [image],
                                     str(tmp_path), env={"VESTRAN_RUNTIME_DIR": runtime})
        started.append(service)
        found = service.wait_line(r"Serial interface set to (\S+) ")[0]
        service.wait_line(re.escape("Control socket %s/%s.sock (unit %s)" % (runtime, name, name)))
        return service, found.group(1)

    started = []
    yield start
    for service in started:
        if service.process.poll() is None:
            service.stop()


def program(tmp_path, name, seed):
    path = tmp_path / ("%s-%d.vprg" % (name, seed))
    path.write_bytes(m.program_file(name.encode(), b"info", seed))
    return str(path)


def stale_socket(runtime, name):
    """A socket file that nothing listens on any more, as a killed service leaves it."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(os.path.join(runtime, name + ".sock"))
    listener.close()


def test_units_lists_every_service_and_one_that_does_not_answer(run, unit, runtime, tmp_path,
                                                                service_binary):
    _, pty1 = unit("press1")
    unit("press2", None, "--read-only")
    stale_socket(runtime, "press3")
    # A third service whose adapter is unplugged: it answers on its socket, its line down.
    image4 = str(tmp_path / "press4.img")
    m.write(image4, m.formatted())
    waiting = e2e.ServiceProcess(service_binary, ["--device", str(tmp_path / "ttyGONE"),
                                                  "--wait-for-device", "--name", "press4", image4],
                                 str(tmp_path), env={"VESTRAN_RUNTIME_DIR": runtime})
    try:
        waiting.wait_line(re.escape("Control socket %s/press4.sock (unit press4)" % runtime))
        code, out, err = run("put", "--unit", "press1", program(tmp_path, "MOULD-1", 1))
        assert code == 0, err
        code, out, err = run("units")
        assert code == 0, err
        code4, json4, err4 = run("units", "--json")
    finally:
        waiting.stop()
    assert code4 == 0, err4
    assert re.search(r"^press4: line down, device %s, image .*press4\.img$"
                     % re.escape(str(tmp_path / "ttyGONE")), out, re.M), out
    assert re.search(r"^press1: line up, device %s, image .*press1\.img$" % re.escape(pty1), out, re.M)
    assert "unsaved changes: 1, journal on" in out
    assert re.search(r"^    unsaved changes: 0, read-only", out, re.M)
    assert re.search(r"^press3: not answering \(%s/press3\.sock\): connecting to .*: Connection "
                     r"refused$" % re.escape(runtime), out, re.M)

    listed = {u["name"]: u for u in json.loads(json4)}
    assert sorted(listed) == ["press1", "press2", "press3", "press4"]
    assert listed["press1"]["answering"] and listed["press1"]["status"]["unsaved_changes"] == 1
    assert listed["press1"]["status"]["device"] == pty1
    assert listed["press2"]["status"]["read_only"] is True
    assert listed["press3"]["answering"] is False
    assert listed["press4"]["status"]["line"] == "down"
    assert "Connection refused" in listed["press3"]["reason"]
    assert listed["press3"]["socket"] == os.path.join(runtime, "press3.sock")


def test_status_in_words_and_json(run, unit, runtime):
    _, pty = unit("press1")
    code, out, err = run("status", "--unit", "press1", "--json")
    assert code == 0, err
    status = json.loads(out)
    assert (status["name"], status["device"], status["line"], status["protocol"]) == \
        ("press1", pty, "up", 1)
    code, out, err = run("status", "--socket", os.path.join(runtime, "press1.sock"))
    assert code == 0, err
    assert out.splitlines()[0].startswith("press1: line up, device %s" % pty)
    assert "last save: none since the start" in out


@pytest.mark.parametrize("args, code, text", [
    (("ls", "--unit", "nosuch"), 5, r"no unit nosuch: looked in {runtime}$"),
    (("status", "--unit", "stale"), 5, r"stale: connecting to {runtime}/stale\.sock: Connection refused"),
    (("ls", "--socket", "{runtime}/missing.sock"), 5, r"No such file or directory"),
    (("status", "--unit", "bad/name"), 5, r"\"bad/name\" is not a unit name"),
    (("status", "x.img"), 2, r"status needs a running service: --unit NAME or --socket PATH"),
    (("ls", "--unit", "a", "--device", "/dev/null"), 2, r"give one target"),
    (("units", "--unit", "a"), 2, r"units takes no target"),
])
def test_refusals(run, runtime, args, code, text):
    stale_socket(runtime, "stale")
    got, out, err = run(*[a.format(runtime=runtime) for a in args])
    assert got == code, (out, err)
    assert re.search(text.format(runtime=re.escape(runtime)), err.strip(), re.M), err


def test_a_socket_that_accepts_but_never_greets_is_a_failure_with_its_reason(run, runtime):
    path = os.path.join(runtime, "mute.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    try:
        # A service that answers nothing: the greeting waits out its time, then says so.
        code, out, err = run("--answer-time", "1", "status", "--unit", "mute", timeout=60)
    finally:
        listener.close()
    assert code == 5, err
    assert "HELLO: no answer within" in err or "closed the connection" in err, err


def test_program_and_block_verbs_through_the_socket(run, unit, tmp_path):
    unit("press1")
    first, second = program(tmp_path, "MOULD-1", 1), program(tmp_path, "MOULD-2", 2)
    steps = [
        (("put", "--unit", "press1", first, second), 0, "-> MOULD-2"),
        (("ls", "--unit", "press1"), 0, "2 programs"),
        (("get", "--unit", "press1", "MOULD-1", "-o", "back.vprg"), 0, ""),
        (("mv", "--unit", "press1", "MOULD-2", "MOULD-3"), 0, "MOULD-3"),
        (("rm", "--unit", "press1", "MOULD-1"), 0, ""),
        (("ls", "--unit", "press1"), 0, "1 program"),
        (("mv", "--unit", "press1", "NOTHERE", "OTHER"), 9, ""),
        (("block", "--unit", "press1", "0"), 0, "B0 B0 B0"),
        (("ls", "--unit", "press1", "--json"), 0, "\"MOULD-3\""),
    ]
    for args, code, text in steps:
        got, out, err = run(*args)
        assert got == code, (args, out, err)
        assert text in out, (args, out)
    # Name, info and data as put gave them; the last two bytes are the checksum the unit makes.
    assert (tmp_path / "back.vprg").read_bytes()[:-2] == open(first, "rb").read()[:-2]


def test_cp_between_units_and_images(run, unit, tmp_path):
    unit("press1")
    unit("press2")
    m.write(str(tmp_path / "shop.img"), m.formatted())
    assert run("put", "--unit", "press1", program(tmp_path, "MOULD-4711", 7))[0] == 0
    # As the unit keeps it (its data block's checksum made by the unit).
    assert run("get", "--unit", "press1", "MOULD-4711", "-o", "mould.vprg")[0] == 0
    mould = str(tmp_path / "mould.vprg")
    code, out, err = run("cp", "--from-unit", "press1", "MOULD-4711", "--unit", "press2")
    assert code == 0, err
    assert out.strip() == "MOULD-4711: press1 -> press2 (verified)"
    # unit -> image, then image -> unit: the same bytes all the way.
    assert run("cp", "shop.img", "--from-unit", "press2", "MOULD-4711")[0] == 0
    other = program(tmp_path, "OTHER", 8)
    assert run("put", "shop.img", other)[0] == 0
    code, out, err = run("cp", "--from", "shop.img", "OTHER", "MOULD-4711", "--unit", "press1")
    # MOULD-4711 is on press1 already: without a terminal and --yes nothing is written.
    assert code == 13, (out, err)
    assert "press1 already holds a program MOULD-4711" in err
    assert "OTHER" not in run("ls", "--unit", "press1")[1]
    code, out, err = run("cp", "--from", "shop.img", "OTHER", "MOULD-4711", "--unit", "press1",
                         "--yes")
    assert code == 0, err
    for target in (("--unit", "press1"), ("--unit", "press2"), ("shop.img",)):
        assert run("get", *target, "MOULD-4711", "-o", "x.vprg", "--force")[0] == 0
        assert (tmp_path / "x.vprg").read_bytes() == open(mould, "rb").read(), target
    code, out, err = run("cp", "--from-unit", "press1", "NOTHERE", "--unit", "press2")
    assert code == 9, err


def test_backup_of_a_unit_holds_its_unsaved_changes(run, unit, tmp_path):
    service, _ = unit("press1")
    assert run("put", "--unit", "press1", program(tmp_path, "MOULD-1", 3))[0] == 0
    # The image file is still the fresh one: the change waits for its save.
    assert m.read(str(tmp_path / "press1.img")) == m.formatted()
    code, out, err = run("backup", "--unit", "press1", "copy.img")
    assert code == 0, err
    assert "copy.img: 409600 bytes from press1" in out
    assert run("backup", "--unit", "press1", "copy.img")[0] == 11  # kept without --force
    assert service.stop() == 0  # the stop saves
    assert m.read(str(tmp_path / "copy.img")) == m.read(str(tmp_path / "press1.img"))
    assert m.read(str(tmp_path / "copy.img")) != m.formatted()


def test_backup_into_a_folder_names_checks_and_prunes(run, unit, tmp_path):
    unit("press1")
    unit("press1-old")  # a name that begins as the other's: its backups are its own
    folder = tmp_path / "offbox"
    folder.mkdir()
    (folder / "notes.txt").write_text("kept")
    made = []
    for i in range(4):
        assert run("put", "--unit", "press1", program(tmp_path, "M%d" % i, i))[0] == 0
        code, out, err = run("backup", "--unit", "press1", "--into", str(folder), "--keep-last",
                             "2", "--keep-hourly", "0", "--keep-daily", "0")
        assert code == 0, err
        made.append(out.split(":")[0])
    code, out, err = run("backup", "--unit", "press1-old", "--into", str(folder),
                         "--keep-last", "1", "--keep-hourly", "0", "--keep-daily", "0")
    assert code == 0, err
    names = sorted(os.listdir(str(folder)))
    pattern = re.compile(r"press1-(\d{6})-\d{8}-\d{6}\.(zvb|check\.json)$")
    ours = [n for n in names if pattern.match(n)]
    assert sorted({pattern.match(n).group(1) for n in ours}) == ["000003", "000004"]
    assert len(ours) == 4 and "notes.txt" in names
    assert len([n for n in names if n.startswith("press1-old-000001-")]) == 2
    newest = made[-1]
    assert os.path.basename(newest) in names
    report = json.loads(open(newest[:-len(".zvb")] + ".check.json").read())
    assert report == {"target": newest, "problems": []}
    code, out, err = run("ls", newest)
    assert code == 0 and "4 programs" in out, (out, err)


def test_backup_into_a_folder_that_cannot_be_made_fails_with_its_reason(run, unit, tmp_path):
    unit("press1")
    (tmp_path / "file").write_text("not a folder")
    code, out, err = run("backup", "--unit", "press1", "--into", str(tmp_path / "file" / "sub"))
    assert code == 11, (out, err)
    assert "backup of press1 into" in err and "failed" in err


def test_trace_follows_the_line_while_a_controller_asks(run, disk_binary, unit, tmp_path):
    _, pty = unit("press1")
    follower = subprocess.Popen([disk_binary, "trace", "--unit", "press1"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        time.sleep(0.5)
        assert run("ls", "--device", pty)[0] == 0
        time.sleep(0.5)
    finally:
        follower.send_signal(signal.SIGINT)
        out, err = follower.communicate(timeout=10)
    assert follower.returncode == 0, err
    text = out.decode("latin-1")
    assert re.search(r"> request ReadEntries 0x64", text), text
    assert re.search(r"< ack 0x2B", text), text
    assert re.search(r"< reply ReadEntries 0x64 .* crc good", text), text


@pytest.fixture
def vestran_group():
    """The gid of group vestran, the group the services let in. Made for the test (and removed
    after) when the machine has none; one that exists is used as it is, never changed."""
    import grp
    if os.geteuid() != 0:
        pytest.skip("running a tool as another user needs root")
    for tool in ("setpriv", "groupadd", "groupdel"):
        if subprocess.run(["sh", "-c", "command -v " + tool], capture_output=True).returncode:
            pytest.skip("no %s here" % tool)
    try:
        yield grp.getgrnam("vestran").gr_gid
        return
    except KeyError:
        pass
    made = subprocess.run(["groupadd", "--system", "vestran"], capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    try:
        yield grp.getgrnam("vestran").gr_gid
    finally:
        subprocess.run(["groupdel", "vestran"], capture_output=True)


def backup_unit_command(disk_binary, name, folder):
    """The backup unit's ExecStart as systemd would run it for instance name, its program from
    this build, and its Environment= settings; and the User= and Group= it runs as."""
    import shlex
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                          "packaging", "vestran-backup@.service.in")
    with open(source) as unit_file:
        text = unit_file.read()
    setting = lambda key: re.findall(r"^%s=(.*)$" % key, text, re.M)
    [exec_start] = setting("ExecStart")
    exec_start = (exec_start.replace("@VESTRAN_UNIT_BINDIR@", os.path.dirname(disk_binary))
                  .replace("%i", name).replace("${BACKUP_DIR}", folder))
    environment = dict(line.split("=", 1) for line in setting("Environment"))
    return shlex.split(exec_start), environment, setting("User"), setting("Group"), setting("UMask")


def test_backup_unit_run_by_hand(disk_binary, unit, runtime, tmp_path, vestran_group):
    name = "press7"
    service, _ = unit(name)
    # As under systemd: the socket's folder open to the group, the share writable by it.
    os.chown(runtime, 0, vestran_group)
    os.chmod(runtime, 0o750)
    share = tempfile.mkdtemp(prefix="vbk-")
    try:
        os.chown(share, 0, vestran_group)
        os.chmod(share, 0o770)
        folder = os.path.join(share, "press7")
        command, environment, user, group, umask = backup_unit_command(disk_binary, name, folder)
        assert command[0] == disk_binary and command[1:3] == ["backup", "--unit"], command
        assert (user, group) == (["vestran"], ["vestran"])
        # The unit's socket folder is /run/vestran; this service's is the test's own.
        assert environment == {"VESTRAN_RUNTIME_DIR": "/run/vestran"}
        env = dict(os.environ, VESTRAN_RUNTIME_DIR=runtime)
        # nobody in group vestran and in no other: a user the service lets in by the group alone.
        as_user = ["setpriv", "--reuid=nobody", "--regid=%d" % vestran_group, "--clear-groups"]

        def backup(*extra):
            done = subprocess.run(as_user + command + list(extra), env=env, capture_output=True,
                                  text=True, timeout=120, cwd=share,
                                  preexec_fn=lambda: os.umask(int(umask[0], 8)))
            assert done.returncode == 0, (command + list(extra), done.stdout, done.stderr)
            return sorted(os.listdir(folder))

        pattern = re.compile(r"press7-(\d{6})-\d{8}-\d{6}\.(zvb|check\.json)$")
        first = backup()
        assert [pattern.match(n).group(1, 2) for n in first] == [("000001", "check.json"),
                                                                 ("000001", "zvb")], first
        for file in first:
            facts = os.stat(os.path.join(folder, file))
            assert facts.st_gid == vestran_group and facts.st_mode & 0o007 == 0, (file, facts)
        with open(os.path.join(folder, first[0])) as report:
            assert json.load(report)["problems"] == []
        # A second run, told to keep the newest alone (the hourly and daily rules would keep
        # the first of this hour too): the first run's pair goes.
        second = backup("--keep-last", "1", "--keep-hourly", "0", "--keep-daily", "0")
        assert [pattern.match(n).group(1, 2) for n in second] == [("000002", "check.json"),
                                                                  ("000002", "zvb")], second
        assert json.loads(subprocess.run(
            [disk_binary, "status", "--unit", name, "--json"], env=env, capture_output=True,
            text=True, timeout=30).stdout)["name"] == name
    finally:
        import shutil
        shutil.rmtree(share, ignore_errors=True)
    assert service.stop() == 0


def text_form(raw):
    """What a --json text holds for bytes that may not be UTF-8: each stray byte as \\xNN."""
    return re.sub(r"\\x([0-9a-f]{2})", lambda g: "\\x" + g.group(1).upper(),
                  raw.decode("utf-8", "backslashreplace"))


def socket_payload(path, request):
    """The bytes of one OK SIZE answer to request, asked on a connection of its own."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(10)
        sock.connect(path)
        sock.sendall(b"HELLO 1\n" + request.encode() + b"\nQUIT\n")
        data = b""
        while True:
            got = sock.recv(65536)
            if not got:
                break
            data += got
    hello, _, rest = data.partition(b"\n")
    assert hello.startswith(b"OK 1 "), data[:200]
    head, _, rest = rest.partition(b"\n")
    assert re.fullmatch(rb"OK \d+", head), head
    return rest[:int(head[3:])]


def test_every_json_output_is_json_with_names_that_are_not_utf8(disk_binary, unit, runtime,
                                                                 tmp_path):
    """A Latin-1 file name and program names of every kind: STATUS, BACKUPS and each --json
    output parse as JSON, the text readable and the file name's bytes exact beside it."""
    folder = os.fsencode(str(tmp_path))
    served = folder + b"/caf\xe9 press.img"      # Latin-1, as an old file server names it
    offline = folder + b"/d\xfcse.img"
    names = [(b"CAF\xc9", b"\xe9t\xe9 2"), (b"P\x81X\x7f", b"\x9d"), (b"\\x41", b"PLAIN")]
    image = m.formatted()
    for index, (name, info) in enumerate(names):
        m.store_program(image, 4, index, m.program_file(name, info, index))
    m.write(served, image)
    changed = bytearray(image)
    m.store_program(changed, 4, 0, m.program_file(b"CAF\xc9", b"other", 9))
    m.write(offline, changed)
    unit("press1", os.fsdecode(served))

    def tool(*args):
        done = subprocess.run([disk_binary] + [os.fsdecode(a) if isinstance(a, bytes) else a
                                               for a in args],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                              cwd=str(tmp_path))
        assert done.returncode in (0, 1), (args, done.returncode, done.stderr)
        return json.loads(done.stdout)  # bytes: strict UTF-8, as every JSON reader wants

    def same_file(obj, key, raw):
        assert (obj[key], bytes.fromhex(obj[key + "_hex"])) == (text_form(raw), raw), obj

    sock = os.path.join(runtime, "press1.sock")
    status = json.loads(socket_payload(sock, "STATUS"))
    same_file(status, "image", served)
    assert "device_hex" not in status and "name_hex" not in status, status
    assert json.loads(socket_payload(sock, "BACKUPS")) == []
    same_file(tool("status", "--unit", "press1", "--json"), "image", served)
    [listed] = tool("units", "--json")
    assert listed["answering"], listed
    same_file(listed["status"], "image", served)

    rows = [(r["name"], r["name_hex"], r["info"]) for r in tool("ls", "--unit", "press1", "--json")]
    assert rows == [("CAFÉ", b"CAF\xc9".ljust(15, b"\0").hex().upper(), "été 2"),
                    ("P\\x81X\\x7F", b"P\x81X\x7f".ljust(15, b"\0").hex().upper(), "\\x9D"),
                    ("\\\\x41", b"\\x41".ljust(15, b"\0").hex().upper(), "PLAIN")], rows
    assert tool("ls", offline, "--json")[0]["info"] == "other"
    same_file(tool("check", offline, "--json"), "target", offline)
    info = tool("info", offline, "--json")
    same_file(info, "target", offline)
    assert (info["programs"], info["bad_blocks"]) == (3, []), info
    diff = tool("diff", served, offline, "--json")
    same_file(diff, "a", served)
    same_file(diff, "b", offline)
    assert [c["name"] for c in diff["changed"]] == ["CAFÉ"], diff
