"""vestran-web's doors under attack: a login flood of junk names from many loopback addresses,
floods of good logins, slow clients holding connections (plain and TLS), Host names a rebinding
page would send, the TLS versions and suites offered, HSTS, and where a CSRF token may come from."""
import json
import re
import select
import socket
import ssl
import subprocess
import time

import pytest

from conftest import change, login


def raw_request(web, text, source="127.0.0.1", timeout=10):
    """One request over its own connection from source (any 127.x address is ours to use): the
    status code, or None when the connection was closed without an answer."""
    sock = socket.create_connection(("127.0.0.1", web.port), timeout, source_address=(source, 0))
    try:
        if web.scheme == "https":
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            sock = context.wrap_socket(sock)
        sock.sendall(text.encode("latin-1"))
        answer = b""
        while b"\r\n" not in answer:
            part = sock.recv(4096)
            if not part:
                return None
            answer += part
        return int(answer.split(b" ", 2)[1])
    finally:
        sock.close()


def login_post(web, user, password, source="127.0.0.1"):
    body = "user=%s&password=%s" % (user, password)
    return raw_request(web, "POST /login HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: %s\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n"
                       "Connection: close\r\n\r\n%s" % (web.port, web.base, len(body), body),
                       source)


def test_a_flood_of_junk_names_does_not_lift_the_limit(box, start_web):
    # Five wrong passwords for alice, then 4,100 junk names, each from its own loopback address
    # (any local user has all of 127/8): the right password must still wait out the minute.
    box.add("press1")
    web = start_web()
    assert [login_post(web, "alice", "wrong") for _ in range(5)] == [401] * 5
    flood = [login_post(web, "junk%%20name%d" % i, "x",
                        "127.1.%d.%d" % (i // 250, i % 250 + 1)) for i in range(4100)]
    assert set(flood) <= {401, 429}
    for source in ("127.0.0.1", "127.9.9.9"):
        assert login_post(web, "alice", "alicealice", source) == 429


def test_good_logins_are_limited_and_sessions_bounded_per_account(box, start_web):
    box.add("press1")
    web = start_web()
    operator = login(web, "alice")
    viewers = [login(web, "victor") for _ in range(17)]
    # The seventeenth session of one account pushes out that account's oldest, nobody else's.
    alive = [s.get(web.url("/api/v1/session")).status_code for s in viewers]
    assert alive == [401] + [200] * 16
    assert operator.get(web.url("/api/v1/session")).status_code == 200
    # Good logins of one account: at most 20 a minute, then 429 without a password check.
    more = [login_post(web, "victor", "victorvictor") for _ in range(1040 - 17)]
    assert more[:3] == [303] * 3 and set(more[3:]) == {429}, more[:5]
    assert operator.get(web.url("/api/v1/session")).status_code == 200
    r = change(operator, web, "/api/v1/units/press1/programs/delete", json={"name": "NONE"})
    assert r.status_code == 404, r.text


class SlowClient:
    """A connection that sends its request a byte at a time: a header that never ends, or a body
    that never ends behind a whole header. refused: the console turned it away at once (a 503,
    or no TLS handshake); held: from its first byte of request until the console closed it."""

    def __init__(self, web, source, body):
        self.closed = None
        self.refused = False
        self.received = b""
        self.sock = socket.create_connection(("127.0.0.1", web.port), 10,
                                             source_address=(source, 0))
        self.text = (b"GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 10000)
        if body:
            self.text = (b"POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                         b"application/x-www-form-urlencoded\r\nContent-Length: 10000\r\n\r\n"
                         + b"a" * 10000)
        try:
            if web.scheme == "https":
                context = ssl.create_default_context()
                context.check_hostname = False
                context.verify_mode = ssl.CERT_NONE
                self.sock = context.wrap_socket(self.sock)
            # The header whole at once when the body is to trickle; else its first byte.
            first = self.text.index(b"\r\n\r\n") + 4 if body else 1
            self.sock.sendall(self.text[:first])
            self.text = self.text[first:]
            self.sock.setblocking(False)
        except OSError:
            self.refused = True
            self.closed = time.monotonic()
        self.started = time.monotonic()

    def held(self):
        return None if self.closed is None else self.closed - self.started

    def step(self):
        if self.closed is not None:
            return
        try:
            readable, _, _ = select.select([self.sock], [], [], 0)
            if readable:
                try:
                    part = self.sock.recv(4096)
                    self.received += part
                    self.refused = self.received.startswith(b"HTTP/1.1 503 ")
                    if not part:
                        raise ConnectionResetError
                except ssl.SSLWantReadError:
                    pass  # TLS records of the handshake's end, no data
            self.sock.send(self.text[:1])
            self.text = self.text[1:]
        except (OSError, ssl.SSLError):
            self.closed = time.monotonic()

    def close(self):
        self.sock.close()


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_slow_clients_do_not_stall_the_console(box, start_web, tls):
    box.add("press1")
    web = start_web(tls=tls)
    probe = login(web, "alice")
    slow = []
    try:
        # 64 slow headers, each from its own address; 40 more from one address (beyond its
        # limit of 32 connections); on plain HTTP also 16 bodies that trickle.
        for i in range(64):
            slow.append(SlowClient(web, "127.0.3.%d" % (i + 1), False))
        slow += [SlowClient(web, "127.0.4.1", False) for _ in range(40)]
        slow += [SlowClient(web, "127.0.5.%d" % (i + 1), True) for i in range(0 if tls else 16)]
        answers = []
        deadline = time.monotonic() + 90
        while any(c.closed is None for c in slow) and time.monotonic() < deadline:
            for c in slow:
                c.step()
            started = time.monotonic()
            try:
                answers.append(probe.get(web.url("/api/v1/session"), timeout=3).status_code)
            except Exception as e:  # the assertion below shows it
                answers.append(repr(e))
            time.sleep(max(0.0, 1.0 - (time.monotonic() - started)))
    finally:
        for c in slow:
            c.close()
    assert set(answers) == {200}, answers
    held = [c.held() for c in slow]
    assert None not in held, held
    # Only 8 of the 40 from the one address are turned away (a 503 or a reset seen, or no TLS
    # handshake: at once, where the others last 5 s at least); the others are closed when their
    # time is up: a header 10 s from its first byte, a body 20 s after its header (margins for
    # the steps of this loop). Which 8 is not the order of connecting: the console counts a
    # connection on the thread that takes it up, and on a loaded machine a thread that took up
    # a later one can reach the count first.
    refused = [c.refused or c.held() < 3 for c in slow]
    assert refused[:64] + refused[104:] == [False] * (len(slow) - 40), held
    assert refused[64:104].count(True) == 8, held[64:104]
    assert max(held[:104]) < 20, held[:104]
    assert all(h < 35 for h in held[104:]), held[104:]


# clang-format off
HOSTS = [
    # (Host header, or None for none at all; the answer to GET /login)
    ("127.0.0.1:{port}",          200),
    ("127.0.0.1",                 200),
    ("localhost:{port}",          200),
    ("LocalHost",                 200),
    ("press-box.example:{port}",  200),
    ("Press-Box.Example",         200),
    ("evil.example:{port}",       421),
    ("evil.example",              421),
    ("127.0.0.1.evil.example",    421),
    ("press-box.example.evil",    421),
    ("[::1]:{port}",              200),
    ("127.0.0.2:{port}",          421),
    ("",                          400),
    (None,                        400),
]
# clang-format on


def test_host_names_outside_the_console_are_refused(box, start_web):
    # A page of evil.example whose name a rebinding DNS points at 127.0.0.1 sends its own name.
    box.add("press1")
    web = start_web(args=["--server-name", "press-box.example", "--metrics-open"])
    results = []
    for host, status in HOSTS:
        header = "" if host is None else "Host: %s\r\n" % host.format(port=web.port)
        results.append((host, raw_request(web, "GET /login HTTP/1.1\r\n%sConnection: close\r\n\r\n"
                                          % header)))
    assert results == [(h, s) for h, s in HOSTS]
    for host, status in (("evil.example:%d" % web.port, 421), ("localhost", 200)):
        got = raw_request(web, "GET /metrics HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                          % host)
        assert (host, got) == (host, status)


def offered(web, *options):
    """Whether the TLS listener completes a handshake with openssl s_client and these options
    (the client's own floor lifted, so the server's choice is what is tested)."""
    r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % web.port,
                        "-servername", "127.0.0.1"] + list(options),
                       input=b"", capture_output=True, timeout=20)
    # "New, TLSv1.2, Cipher is ECDHE-RSA-AES128-GCM-SHA256" once the handshake is done; the
    # session's details may come later (TLS 1.3 sends them after it) or not before input ends.
    text = r.stdout.decode("latin-1")
    return r.returncode == 0 and re.search(r"^New, TLSv1\.[23], Cipher is [A-Z]", text, re.M) is not None


# clang-format off
SUITES = [
    # (what, s_client options, offered)
    ("TLS 1.0",                     ["-tls1", "-cipher", "ALL:@SECLEVEL=0"], False),
    ("TLS 1.1",                     ["-tls1_1", "-cipher", "ALL:@SECLEVEL=0"], False),
    ("static RSA, CBC",             ["-tls1_2", "-cipher", "AES128-SHA:@SECLEVEL=0"], False),
    ("static RSA, GCM",             ["-tls1_2", "-cipher", "AES128-GCM-SHA256:@SECLEVEL=0"], False),
    ("static RSA, AES-256 GCM",     ["-tls1_2", "-cipher", "AES256-GCM-SHA384:@SECLEVEL=0"], False),
    ("ECDHE, CBC",                  ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"], False),
    ("ECDHE, CBC SHA-384",          ["-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384:@SECLEVEL=0"], False),
    ("DHE, GCM",                    ["-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0"], False),
    ("3DES",                        ["-tls1_2", "-cipher", "DES-CBC3-SHA:@SECLEVEL=0"], False),
    ("ECDHE, AES-128 GCM",          ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], True),
    ("ECDHE, AES-256 GCM",          ["-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"], True),
    ("ECDHE, ChaCha20-Poly1305",    ["-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"], True),
    ("TLS 1.3",                     ["-tls1_3"], True),
]
# clang-format on


def test_tls_offers_forward_secret_aead_suites_only(box, start_web):
    box.add("press1")
    web = start_web(tls=True)
    assert [(what, offered(web, *options)) for what, options, _ in SUITES] \
        == [(what, good) for what, _, good in SUITES]
    s = login(web, "alice")
    hsts = s.get(web.url("/")).headers.get("Strict-Transport-Security", "")
    assert hsts.startswith("max-age=") and int(hsts[8:].split(";")[0]) >= 31536000, hsts


def test_the_csrf_token_comes_from_its_header_or_form_field_only(box, start_web):
    box.add("press1")
    web = start_web()
    s = login(web, "alice")
    assert "Strict-Transport-Security" not in s.get(web.url("/")).headers
    path = "/api/v1/units/press1/programs/delete"
    # clang-format off
    cases = [
        # (what, query, headers, body) -> status
        ("in the query string",     "?csrf=" + s.csrf, {"X-CSRF-Token": ""}, {"json": {"name": "NONE"}}, 403),
        ("in the header",           "", {}, {"json": {"name": "NONE"}}, 404),
        ("a form field",            "", {"X-CSRF-Token": ""}, {"data": {"csrf": s.csrf, "name": "NONE"}}, 400),
        ("a multipart field",       "", {"X-CSRF-Token": ""}, {"files": {"csrf": (None, s.csrf)}}, 400),
    ]
    # clang-format on
    got = [(what, change(s, web, path + query, headers=headers, **body).status_code)
           for what, query, headers, body, _ in cases]
    assert got == [(case[0], case[4]) for case in cases]
    # Logging out takes the form field, not the query string.
    r = s.post(web.url("/logout?csrf=" + s.csrf), headers={"Origin": web.base},
               allow_redirects=False)
    assert r.status_code == 403
    r = s.post(web.url("/logout"), data={"csrf": s.csrf}, headers={"Origin": web.base},
               allow_redirects=False)
    assert r.status_code == 303
    # Nor does a login take its password from the query string, where logs keep it.
    r = web.client().post(web.url("/login?user=alice&password=alicealice"),
                          headers={"Origin": web.base}, allow_redirects=False)
    assert r.status_code == 401


def test_testssl_finds_nothing_to_mend(box, start_web, tmp_path):
    # testssl.sh's protocols, cipher categories, forward secrecy and headers (about 20 s; its
    # vulnerability checks and client simulations take a minute more, and are run by hand).
    box.add("press1")
    web = start_web(tls=True)
    report = tmp_path / "testssl.json"
    subprocess.run(["testssl", "--quiet", "--color", "0", "--warnings", "off", "--ip", "one",
                    "-p", "-s", "-f", "-h", "--jsonfile", str(report),
                    "127.0.0.1:%d" % web.port], capture_output=True, timeout=240)
    findings = {f["id"]: (f["severity"], f["finding"]) for f in json.loads(report.read_text())}
    for off in ("SSLv2", "SSLv3", "TLS1", "TLS1_1", "cipherlist_NULL", "cipherlist_aNULL",
                "cipherlist_EXPORT", "cipherlist_LOW", "cipherlist_3DES_IDEA",
                "cipherlist_AVERAGE"):
        assert findings[off][1] == "not offered", (off, findings[off])
    for on in ("TLS1_2", "TLS1_3", "cipherlist_STRONG", "PFS"):
        assert findings[on][1].startswith("offered"), (on, findings[on])
    assert findings["HSTS_time"][0] == "OK", findings["HSTS_time"]
    bad = {k: v for k, v in findings.items() if v[0] in ("LOW", "MEDIUM", "HIGH", "CRITICAL")}
    assert bad == {}, bad
