"""vestran-web's JSON API against real units on pseudo-terminals, a controller talking meanwhile;
its door (sessions, roles, CSRF, Origin, uploads, names); /metrics following the traffic."""
import os
import subprocess
import threading

import pytest
from prometheus_client.parser import text_string_to_metric_families

import wire
from conftest import add_account, change, login, program_file

READ_ENTRIES = ord("d")
READ_PROGRAM = ord("r")


class Talker(threading.Thread):
    """The controller on the line, asking ReadEntries over and over while the web works."""

    def __init__(self, box, unit):
        super().__init__()
        self.controller = box.controller(unit)
        self.stopping = threading.Event()
        self.answers = 0
        self.failure = None

    def run(self):
        try:
            while not self.stopping.is_set():
                code, _, _ = self.controller.answer(READ_ENTRIES)
                assert code == READ_ENTRIES
                self.answers += 1
        except Exception as e:  # the test reports it
            self.failure = e

    def stop(self):
        self.stopping.set()
        self.join(20)
        self.controller.close()
        assert self.failure is None, self.failure


def names(s, web, unit):
    r = s.get(web.url("/api/v1/units/%s/programs" % unit))
    assert r.status_code == 200, r.text
    return [p["name"] for p in r.json()]


def test_disk_requests_through_the_web_while_the_controller_talks(box, start_web):
    box.add("press1")
    box.add("press2")
    web = start_web()
    s = login(web, "alice")
    talker = Talker(box, "press1")
    talker.start()
    try:
        files = [("file", ("a.vprg", program_file(b"MOULD-4711"), "application/octet-stream")),
                 ("file", ("b.vprg", program_file(b"<script>x"), "application/octet-stream"))]
        r = change(s, web, "/api/v1/units/press1/programs", files=files)
        assert r.status_code == 200, r.text
        assert r.json()["written"] == ["MOULD-4711", "<script>x"]
        listing = s.get(web.url("/api/v1/units/press1/programs")).json()
        assert [(p["name"], p["directory_block"], p["entry"], p["data_block"]) for p in listing] \
            == [("MOULD-4711", 4, 0, 10), ("<script>x", 4, 1, 11)]
        assert listing[0]["info"] == "INFO"

        r = change(s, web, "/api/v1/units/press1/programs/rename",
                   json={"name": "<script>x", "to": "MOULD 2"})
        assert r.status_code == 200, r.text
        r = change(s, web, "/api/v1/units/press1/programs/copy",
                   json={"name": "MOULD-4711", "to_unit": "press2"})
        assert r.status_code == 200, r.text
        assert names(s, web, "press2") == ["MOULD-4711"]
        r = change(s, web, "/api/v1/units/press1/programs/delete", json={"name": "MOULD-4711"})
        assert r.status_code == 200, r.text
        assert names(s, web, "press1") == ["MOULD 2"]
        r = change(s, web, "/api/v1/units/press1/programs/copy",
                   json={"name": "NEVER-THERE", "to_unit": "press2"})
        assert r.status_code == 404, r.text

        m = s.get(web.url("/api/v1/units/press1/map")).json()
        kinds = "".join(b["kind"] for b in m["blocks"])
        assert len(kinds) == 160 and kinds[4:7] == "DDD" and kinds[10:12] == ".P"

        # The image as the unit serves it, restored onto the other unit block by block.
        image = s.get(web.url("/api/v1/units/press1/image"))
        assert image.status_code == 200 and image.content[:8] == b"ZVBLOCKS"
        files = {"image": ("press1.zvb", image.content, "application/octet-stream")}
        r = change(s, web, "/api/v1/units/press2/restore", files=files, data={"confirm": "press1"})
        assert r.status_code == 400, "a confirmation naming another unit restores nothing"
        r = change(s, web, "/api/v1/units/press2/restore", files=files, data={"confirm": "press2"})
        assert r.status_code == 200, r.text
        assert r.json()["blocks"] == 160
        assert names(s, web, "press2") == ["MOULD 2"]
    finally:
        talker.stop()
    assert talker.answers > 0
    # Every change is the unit's own, with the web user named in its status line.
    wire.wait_until(lambda: "Delete Program <MOULD-4711> by alice via" in box.log("press1"), 5,
                    "the attributed status line")
    assert "Write Program <MOULD-4711> by alice via" in box.log("press2")
    assert "alice on press1: Delete Program MOULD-4711: done" in web.text()


def test_backup_download_is_the_file_kept(box, start_web):
    box.add("press1")
    web = start_web()
    s = login(web, "alice")
    # Two saves: the second keeps the first image as a backup.
    for n in (b"ONE", b"TWO"):
        r = change(s, web, "/api/v1/units/press1/programs",
                   files=[("file", ("p", program_file(n), "application/octet-stream"))])
        assert r.status_code == 200
        wire.wait_until(lambda: s.get(web.url("/api/v1/units/press1")).json()["unsaved_changes"]
                        == 0, 10, "the save")
    wire.wait_until(lambda: s.get(web.url("/api/v1/units/press1/backups")).json(), 10,
                    "a backup")
    backup = s.get(web.url("/api/v1/units/press1/backups")).json()[0]
    r = s.get(web.url("/api/v1/units/press1/backups/" + backup["name"]))
    assert r.status_code == 200
    kept = [os.path.join(d, backup["name"]) for d, _, fs in os.walk(box.folder)
            if backup["name"] in fs]
    assert len(kept) == 1
    with open(kept[0], "rb") as f:
        assert r.content == f.read()
    assert len(r.content) == backup["size"]
    assert s.get(web.url("/api/v1/units/press1/backups/..%2Fpress1.img")).status_code == 404


def program_upload(content):
    return [("file", ("p.vprg", content, "application/octet-stream"))]


# clang-format off
SECURITY = [
    # (what, who, method, path, body, headers, status)
    ("no session, API",        None,     "GET",  "/api/v1/units", None, {}, 401),
    ("no session, page",       None,     "GET",  "/", None, {}, 303),
    ("no session, metrics",    None,     "GET",  "/metrics", None, {}, 401),
    ("no session, change",     None,     "POST", "/api/v1/units/press1/programs/delete", {"json": {"name": "A"}}, {}, 401),
    ("viewer looks",           "victor", "GET",  "/api/v1/units/press1/programs", None, {}, 200),
    ("viewer changes",         "victor", "POST", "/api/v1/units/press1/programs/delete", {"json": {"name": "A"}}, {}, 403),
    ("no CSRF token",          "alice",  "POST", "/api/v1/units/press1/programs/delete", {"json": {"name": "A"}}, {"X-CSRF-Token": ""}, 403),
    ("wrong CSRF token",       "alice",  "POST", "/api/v1/units/press1/programs/delete", {"json": {"name": "A"}}, {"X-CSRF-Token": "0" * 64}, 403),
    ("foreign Origin",         "alice",  "POST", "/api/v1/units/press1/programs/delete", {"json": {"name": "A"}}, {"Origin": "https://evil.example"}, 403),
    ("cross-site fetch",       "alice",  "POST", "/api/v1/units/press1/programs/delete", {"json": {"name": "A"}}, {"Sec-Fetch-Site": "cross-site"}, 403),
    ("oversized upload",       "alice",  "POST", "/api/v1/units/press1/programs", {"files": program_upload(b"x" * (2 << 20))}, {}, 413),
    ("2589-byte program",      "alice",  "POST", "/api/v1/units/press1/programs", {"files": program_upload(program_file(b"A")[:-1])}, {}, 400),
    ("2591-byte program",      "alice",  "POST", "/api/v1/units/press1/programs", {"files": program_upload(program_file(b"A") + b"\0")}, {}, 400),
    ("not an image",           "alice",  "POST", "/api/v1/units/press1/restore", {"files": {"image": ("i", b"\0" * 1000)}, "data": {"confirm": "press1"}}, {}, 400),
    ("name with ../",          "alice",  "GET",  "/api/v1/units/..%2Fpress1/programs", None, {}, 404),
    ("unit not found",         "alice",  "GET",  "/api/v1/units/press9", None, {}, 404),
    ("name too long",          "alice",  "POST", "/api/v1/units/press1/programs/delete", {"json": {"name": "A" * 16}}, {}, 400),
    ("name with \\x00",        "alice",  "POST", "/api/v1/units/press1/programs/delete", {"json": {"name": "A\\x00"}}, {}, 400),
    ("control byte as is",     "alice",  "POST", "/api/v1/units/press1/programs/delete", {"json": {"name": "A\x01"}}, {}, 400),
    ("not JSON",               "alice",  "POST", "/api/v1/units/press1/programs/delete", {"data": "name=A"}, {}, 400),
    ("unknown program",        "alice",  "POST", "/api/v1/units/press1/programs/copy", {"json": {"name": "A\"'<>", "to_unit": "press1"}}, {}, 404),
]
# clang-format on


@pytest.mark.parametrize("tls", [False, True], ids=["loopback", "tls"])
def test_the_door(box, start_web, tls):
    box.add("press1")
    web = start_web(tls=tls)
    sessions = {"alice": login(web, "alice"), "victor": login(web, "victor")}
    results = []
    for what, who, method, path, body, headers, status in SECURITY:
        s = sessions[who] if who else web.client()
        h = {"Origin": web.base}
        if who:
            h["X-CSRF-Token"] = s.csrf
        h.update(headers)
        r = s.request(method, web.url(path), headers=h, allow_redirects=False, **(body or {}))
        results.append((what, r.status_code))
    assert results == [(case[0], case[6]) for case in SECURITY]

    # The cookie: HttpOnly, SameSite=Strict, and Secure under TLS; the headers of every answer.
    r = web.client().post(web.url("/login"), data={"user": "alice", "password": "alicealice"},
                          headers={"Origin": web.base}, allow_redirects=False)
    cookie = [part.strip() for part in r.headers["Set-Cookie"].split(";")]
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie
    assert ("Secure" in cookie) == tls
    page = sessions["alice"].get(web.url("/"))
    csp = page.headers["Content-Security-Policy"]
    assert "frame-ancestors 'none'" in csp and "script-src 'self'" in csp
    assert "unsafe-inline" not in csp
    assert page.headers["X-Content-Type-Options"] == "nosniff"
    # A scraper with basic authentication.
    r = web.client().get(web.url("/metrics"), auth=("victor", "victorvictor"))
    assert r.status_code == 200 and "vestran_up" in r.text

    # A name that is markup shows as text.
    s = sessions["alice"]
    r = change(s, web, "/api/v1/units/press1/programs",
               files=program_upload(program_file(b"<script>\"'&")))
    assert r.status_code == 200, r.text
    page = s.get(web.url("/units/press1")).text
    assert "<script>\"'&" not in page
    assert "&lt;script&gt;&quot;&#39;&amp;" in page

    # A login flood: after five wrong passwords even the right one is refused for a while.
    flood = [web.client().post(web.url("/login"), data={"user": "alice", "password": "wrong"},
                               headers={"Origin": web.base}, allow_redirects=False).status_code
             for _ in range(6)]
    assert flood == [401] * 5 + [429]
    r = web.client().post(web.url("/login"), data={"user": "alice", "password": "alicealice"},
                          headers={"Origin": web.base}, allow_redirects=False)
    assert r.status_code == 429


# clang-format off
REFUSED = [
    # (what, listen, extra arguments, accounts in the users file, what stderr says)
    ("no users file",                   "127.0.0.1:1", [], None, "vestran-web --add-user NAME --role operator"),
    ("an empty users file",             "127.0.0.1:1", [], [], "holds no account"),
    ("beyond the loopback without TLS", "0.0.0.0:1", [], [("alice", "operator")], "needs TLS"),
    ("metrics open beyond the loopback", "0.0.0.0:1", ["--metrics-open"], [("alice", "operator")], "--metrics-open is for the loopback only"),
]
# clang-format on


@pytest.mark.parametrize("what,listen,extra,accounts,text", REFUSED, ids=[c[0] for c in REFUSED])
def test_refused_at_start(request, box, tmp_path, what, listen, extra, accounts, text):
    binary = request.config.getoption("--web")
    users = str(tmp_path / "web-users")
    if accounts is not None:
        open(users, "w").close()
        for name, role in accounts:
            add_account(binary, users, name, role)
    r = subprocess.run([binary, "--listen", listen, "--users", users] + extra,
                       capture_output=True, env=box.env(), timeout=10)
    assert (r.returncode, text in r.stderr.decode()) == (2, True), r.stderr


def test_metrics_open_is_metrics_alone(box, start_web):
    box.add("press1")
    web = start_web(args=["--metrics-open"])
    anyone = web.client()
    r = anyone.get(web.url("/metrics"))
    assert r.status_code == 200 and 'vestran_up{unit="press1"} 1' in r.text
    assert anyone.get(web.url("/api/v1/units")).status_code == 401
    assert anyone.get(web.url("/"), allow_redirects=False).status_code == 303
    assert anyone.get(web.url("/api/v1/units/press1/image")).status_code == 401


def samples(text):
    out = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


def test_metrics_follow_the_traffic(box, start_web):
    box.add("press1")
    box.add("press2")
    web = start_web()
    s = login(web, "alice")
    c = box.controller("press1")
    try:
        for _ in range(3):
            assert c.answer(READ_ENTRIES)[0] == READ_ENTRIES
        code, _, _ = c.answer(READ_PROGRAM, b"NOPE".ljust(15, b"\0"))
        assert code & 0x80, "a missing program is a failure reply"
        bad = bytearray(wire.frame(READ_ENTRIES))
        bad[-1] ^= 0xFF
        c.send(bytes(bad))
        c.expect_silence(0.3)
    finally:
        c.close()
    r = change(s, web, "/api/v1/units/press1/programs",
               files=program_upload(program_file(b"M1")))
    assert r.status_code == 200
    unit1 = (("unit", "press1"),)
    saved = ("vestran_saves_total", (("result", "ok"),) + unit1)
    wire.wait_until(lambda: samples(s.get(web.url("/metrics")).text).get(saved) == 1, 10, "a save")
    m = samples(s.get(web.url("/metrics")).text)
    assert m[("vestran_requests_total", (("command", "ReadEntries"), ("result", "done"),
                                         ("unit", "press1")))] == 3
    assert m[("vestran_requests_total", (("command", "ReadProgram"), ("result", "failed"),
                                         ("unit", "press1")))] == 1
    assert m[("vestran_crc_errors_total", unit1)] == 1
    assert m[("vestran_line_up", unit1)] == 1
    assert m[("vestran_up", unit1)] == 1
    assert m[("vestran_unsaved_changes", unit1)] == 0
    assert m[("vestran_saves_total", (("result", "failed"),) + unit1)] == 0
    assert 0 <= m[("vestran_last_request_age_seconds", unit1)] < 30
    assert 0 <= m[("vestran_last_save_age_seconds", unit1)] < 30
    # The web's own requests go over the socket, not the line: not counted as the controller's.
    assert ("vestran_requests_total", (("command", "WriteProgram"), ("result", "done"),
                                       ("unit", "press1"))) not in m
    # The other unit saw nothing; no program name is ever a label.
    assert ("vestran_requests_total", (("command", "ReadEntries"), ("result", "done"),
                                       ("unit", "press2"))) not in m
    assert m[("vestran_crc_errors_total", (("unit", "press2"),))] == 0
    assert all("M1" not in dict(labels).values() for _, labels in m)


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another group needs root")
def test_adding_an_account_keeps_the_files_owner_and_group(request, tmp_path):
    # The service reads the file through its group; root adding a user must not take it away.
    binary = request.config.getoption("--web")
    users = str(tmp_path / "web-users")
    add_account(binary, users, "alice", "operator")
    os.chown(users, 4321, 4322)
    add_account(binary, users, "bob", "viewer")
    st = os.stat(users)
    assert (st.st_uid, st.st_gid, st.st_mode & 0o777) == (4321, 4322, 0o640)
    with open(users) as f:
        assert [line.split(":")[:2] for line in f if not line.startswith("#")] \
            == [["alice", "operator"], ["bob", "viewer"]]


def infos(s, web, unit):
    return {p["name"]: p["info"] for p in s.get(web.url("/api/v1/units/%s/programs" % unit)).json()}


def test_copy_and_upload_replace_a_program_only_when_asked(box, start_web):
    # Two presses running one mould, each with its own tuning: neither is replaced unasked.
    box.add("press1")
    box.add("press2")
    web = start_web()
    s = login(web, "alice")
    for unit, info in (("press1", b"TUNED-P1"), ("press2", b"TUNED-P2")):
        r = change(s, web, "/api/v1/units/%s/programs" % unit,
                   files=program_upload(program_file(b"MOULD-4711", info, unit.encode())))
        assert r.status_code == 200, r.text

    copy = "/api/v1/units/press1/programs/copy"
    for extra in ({}, {"replace": False}):
        r = change(s, web, copy, json=dict({"name": "MOULD-4711", "to_unit": "press2"}, **extra))
        assert r.status_code == 409, (extra, r.status_code, r.text)
        answer = r.json()
        assert "press2 already holds" in answer["error"] and '"replace": true' in answer["error"]
        assert answer["unit"] == "press2"
        assert [(c["name"], c["existing"]["info"], c["incoming"]["info"], c["incoming"]["from"])
                for c in answer["conflicts"]] == [("MOULD-4711", "TUNED-P2", "TUNED-P1", "press1")]
        assert infos(s, web, "press2") == {"MOULD-4711": "TUNED-P2"}
    r = change(s, web, copy, json={"name": "MOULD-4711", "to_unit": "press2", "replace": "yes"})
    assert r.status_code == 400 and "replace" in r.json()["error"], r.text
    r = change(s, web, copy, json={"name": "MOULD-4711", "to_unit": "press2", "replace": True})
    assert r.status_code == 200, r.text
    assert infos(s, web, "press2") == {"MOULD-4711": "TUNED-P1"}

    # An upload of several files: one that would replace a program stops them all.
    upload = "/api/v1/units/press2/programs"
    files = [("file", ("new.vprg", program_file(b"NEW-1", b"FRESH"), "application/octet-stream")),
             ("file", ("m.vprg", program_file(b"MOULD-4711", b"FROM-FILE"), "application/octet-stream"))]
    for data in ({}, {"replace": "false"}):
        r = change(s, web, upload, files=files, data=data)
        assert r.status_code == 409, (data, r.status_code, r.text)
        answer = r.json()
        assert answer["unit"] == "press2" and answer["written"] == []
        assert [(c["name"], c["existing"]["info"], c["incoming"]["info"], c["incoming"]["from"])
                for c in answer["conflicts"]] == [("MOULD-4711", "TUNED-P1", "FROM-FILE", "m.vprg")]
        assert infos(s, web, "press2") == {"MOULD-4711": "TUNED-P1"}
    r = change(s, web, upload, files=files, data={"replace": "maybe"})
    assert r.status_code == 400 and "replace" in r.json()["error"], r.text
    twice = [("file", ("a", program_file(b"TWIN", b"ONE"), "application/octet-stream")),
             ("file", ("b", program_file(b"TWIN", b"TWO"), "application/octet-stream"))]
    r = change(s, web, upload, files=twice, data={"replace": "true"})
    assert r.status_code == 400 and "TWIN" in r.json()["error"], r.text
    assert "TWIN" not in infos(s, web, "press2")
    r = change(s, web, upload, files=files, data={"replace": "true"})
    assert r.status_code == 200, r.text
    assert r.json()["written"] == ["NEW-1", "MOULD-4711"]
    assert infos(s, web, "press2") == {"MOULD-4711": "FROM-FILE", "NEW-1": "FRESH"}
    assert infos(s, web, "press1") == {"MOULD-4711": "TUNED-P1"}


def test_a_unit_whose_image_name_is_not_utf8_is_up(box, start_web):
    """An image named in Latin-1: STATUS stays JSON, so the unit is up in /metrics, the API and
    its page, the name readable and its bytes exact beside it."""
    raw = os.fsencode(box.folder) + b"/caf\xe9.img"
    box.add("press1", image=os.fsdecode(raw))
    web = start_web(args=["--metrics-open"])
    s = login(web, "victor")
    r = s.get(web.url("/metrics"))
    assert r.status_code == 200 and 'vestran_up{unit="press1"} 1' in r.text, r.text
    shown = raw.decode("latin-1").replace("\xe9", "\\xE9")
    for path in ("/api/v1/units", "/api/v1/units/press1"):
        r = s.get(web.url(path))
        assert r.status_code == 200, r.text
        unit = r.json()[0] if path.endswith("units") else r.json()
        assert (unit["reachable"], unit["image"], bytes.fromhex(unit["image_hex"])) == \
            (True, shown, raw), unit
    page = s.get(web.url("/units/press1"))
    assert page.status_code == 200 and shown in page.text, page.text[:2000]
