"""vestran-emu on network serial lines: rfc2217:// through ser2net, raw tcp://, --listen, refusals, a restarted server."""
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time

import json

import pytest

import wire
from device_server import (PyserialServer, RecordingServer, Ser2net, free_port, wait_listening,
                           PURGE_DATA, SET_BAUD, SET_CONTROL, SET_DATASIZE, SET_PARITY, SET_STOPSIZE)
from test_alerts import alert_lines, hooks, wait_runs  # noqa: F401 (a fixture)
from test_control import Client
from wire import sealed_block

# Bytes a Telnet layer must carry through as data: its escape, a doubled escape, CR NUL, CR LF.
TELNET_BYTES = bytes([0xFF, 0x41, 0xFF, 0xFF, 0x0D, 0x00, 0x0D, 0x0A])


# A fresh network line drops what arrives until it has been quiet for 0.3 s (docs/protocol.md,
# "Network lines"): a controller's first request comes after that.
SETTLE = 0.4


def serving(service, address, **wait):
    """Until the service serves the line, and the line has settled."""
    found = service.wait_line(re.escape("Serial interface set to %s " % address), **wait)
    time.sleep(SETTLE)
    return found


def pty_settings(path):
    return subprocess.run(["stty", "-F", path, "-a"], capture_output=True, text=True,
                          check=True).stdout


@pytest.fixture
def ser2net_on(socat_pair, workdir):
    """ser2net serving end A of the pair, started at the settings given."""
    started = []

    def start(settings="9600e81", telnet=True, port=None):
        server = Ser2net(workdir, socat_pair.a, settings, telnet, port)
        server.start()
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


def test_rfc2217_through_ser2net_sets_the_line_and_serves(ser2net_on, socat_pair, start_service,
                                                          blank_image):
    server = ser2net_on("1200n82")
    address = "rfc2217://127.0.0.1:%d" % server.port
    service = start_service("--device", address, "--no-autosave", blank_image)
    service.wait_line(re.escape("Serial interface set to %s " % address))
    shown = pty_settings(socat_pair.a)
    assert "speed 9600 baud" in shown and "-cstopb" in shown, shown
    # ser2net on a pty does not answer DTR and RTS: a warning, and the line serves.
    wire.wait_until(lambda: any("did not confirm setting DTR" in text
                                for text in service.error_texts()), 10, "the DTR warning")

    controller = wire.Controller(socat_pair.b)
    try:
        name = b"MOULD-4711\0\0\0\0\0"
        info = b"INFO 0123456789"
        program = TELNET_BYTES * 320
        assert controller.answer(ord("w"), name + info + program)[:2] == (0x77, name)
        code, data, _ = controller.answer(ord("d"))
        assert code == 0x64 and data[2:17] == name
        code, data, _ = controller.answer(ord("r"), name)
        assert code == 0x72 and data == name + info + sealed_block(program)
        # Format: every block acknowledged and answered over the line.
        controller.request(ord("f"))
        for n in range(160):
            controller.read_ack(timeout=10)
            code, data, _, _ = controller.read_frame(timeout=10)
            assert (code, data) == (0x66, bytes([n])), "block %d" % n
        service.wait_line(re.escape("Format done !"), timeout=10)
    finally:
        controller.close()


def test_requests_8e1_no_flow_dtr_rts_off_and_warns_without_answers(start_service, blank_image):
    # No answers to the control requests at all; the others are echoed.
    server = RecordingServer({SET_CONTROL: None})
    try:
        address = "rfc2217://127.0.0.1:%d" % server.port
        service = start_service("--device", address, "--no-autosave", blank_image)
        service.wait_line(re.escape("Serial interface set to %s " % address))
        requests = server.wait_requests(8)
        # Then both the server's buffers purged: what they held is from before this line.
        assert requests == [(SET_BAUD, struct.pack(">I", 9600)), (SET_DATASIZE, b"\x08"),
                            (SET_PARITY, b"\x03"), (SET_STOPSIZE, b"\x01"),
                            (SET_CONTROL, b"\x01"), (SET_CONTROL, b"\x09"),
                            (SET_CONTROL, b"\x0c"), (PURGE_DATA, b"\x03")]
        # The line serves once the four checked answers are in; the missing ones are warned of
        # later, while it serves.
        _, serving_at = service.wait_line(re.escape("Serial interface set to %s " % address))
        wire.wait_until(lambda: len([t for t in service.error_texts() if "did not confirm" in t])
                        == 3, 10, "three warnings")
        with service.changed:
            warned_at = [at for text, at in service.errors if "did not confirm" in text]
        assert min(warned_at) - serving_at > 1.0, (serving_at, warned_at)
        assert service.process.poll() is None
    finally:
        server.stop()


def test_raw_tcp_line_says_whose_settings_and_serves(ser2net_on, socat_pair, start_service,
                                                     blank_image):
    server = ser2net_on("9600n81", telnet=False)
    address = "tcp://127.0.0.1:%d" % server.port
    service = start_service("--device", address, "--no-autosave", blank_image)
    serving(service, address)
    assert any("device server's to make" in t for t in service.error_texts())
    server.wait_device_open(socat_pair.a)
    controller = wire.Controller(socat_pair.b)
    try:
        code, data, _ = controller.answer(ord("d"))
        assert code == 0x64
    finally:
        controller.close()


def read_reply(peer, timeout=5.0):
    """The acknowledge and one reply frame from a socket: (ack, code)."""
    peer.settimeout(timeout)
    got = bytearray()
    while len(got) < 11 or len(got) < 11 + int(got[7:11]) - 8 + 2:
        chunk = peer.recv(4096)
        assert chunk, "closed after %s" % got.hex(" ")
        got += chunk
    return got[0], got[6]


def connect_from(port, source):
    peer = socket.socket()
    peer.bind((source, 0))
    peer.connect(("127.0.0.1", port))
    return peer


def closed_soon(peer, timeout=5.0):
    """True when the service closes this connection within timeout."""
    peer.settimeout(timeout)
    try:
        return peer.recv(16) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


def test_listen_line_is_down_until_a_server_connects_and_lost_when_it_goes(
        start_service, blank_image, workdir, hooks):  # noqa: F811
    port = free_port()
    address = "tcp://127.0.0.1:%d" % port
    shown = "listen:" + address
    service = start_service("--listen", address, "--no-autosave", "--name", "press-1",
                            "--alert-line-lost", "1", blank_image, env=hooks)
    service.wait_line(re.escape("waiting for %s" % shown))
    wait_listening(port)
    control = os.path.join(service.runtime, "press-1.sock")
    wire.wait_until(lambda: os.path.exists(control), 10, "the control socket")

    def line():
        return json.loads(Client(control).payload("STATUS"))["line"]

    # No device server yet: down, never "set to", and no alert (the line was never up).
    assert line() == "down"
    assert not any("Serial interface set to" in t for t in service.texts())
    assert any("no --listen-allow given" in t for t in service.error_texts())
    for round in (1, 2):
        peer = socket.create_connection(("127.0.0.1", port))
        serving(service, shown, count=round)
        assert line() == "up"
        peer.sendall(wire.frame(ord("d")))
        assert read_reply(peer) == (wire.ACK, 0x64)
        peer.close()
        service.wait_line(re.escape("Serial interface %s lost, waiting for it to return" % shown),
                          count=round)
        assert line() == "down"
        # The second loss's hooks are held back by the alerts' rate limit; its alert is not.
        wire.wait_until(lambda: len(alert_lines(service, "line-lost")) == round, 10,
                        "the line-lost alert")
        assert wait_runs(workdir, 1)[0]["VESTRAN_EVENT"] == "line-lost"


# clang-format off
BAD_ALLOW = [
    "127.0.0.1/33", "::1/129", "10.0.0.0/", "10.0.0.0/x", "press-1", "10.0.0.300", "",
]
# clang-format on


@pytest.mark.parametrize("value", BAD_ALLOW)
def test_listen_allow_refuses_what_is_no_address_range(start_service, blank_image, value):
    service = start_service("--listen", "tcp://127.0.0.1:%d" % free_port(), "--listen-allow",
                            value, blank_image)
    assert service.finish(30) == 2, service.error_texts()
    assert any("--listen-allow" in t for t in service.error_texts()), service.error_texts()


def test_listen_allow_and_the_newcomer_rules(start_service, blank_image):
    port = free_port()
    shown = "listen:tcp://127.0.0.1:%d" % port
    service = start_service("--listen", "tcp://127.0.0.1:%d" % port, "--listen-allow",
                            "127.0.0.1", "--listen-allow", "127.0.0.16/30", "--no-autosave",
                            blank_image)
    wait_listening(port)
    assert not any("no --listen-allow given" in t for t in service.error_texts())

    # From outside the ranges: closed at once, said, and the line stays down.
    stranger = connect_from(port, "127.0.0.20")
    assert closed_soon(stranger)
    wire.wait_until(lambda: any("127.0.0.20 refused: not an address --listen-allow names" in t
                                for t in service.error_texts()), 10, "the refusal logged")
    stranger.close()
    assert not any("Serial interface set to" in t for t in service.texts())

    first = connect_from(port, "127.0.0.1")
    serving(service, shown)
    first.sendall(wire.frame(ord("d")))
    assert read_reply(first) == (wire.ACK, 0x64)
    # Allowed, but from elsewhere while the first answers: refused, and the first keeps the line.
    for attempt in range(3):
        other = connect_from(port, "127.0.0.17")
        assert closed_soon(other)
        other.close()
    wire.wait_until(lambda: len([t for t in service.error_texts() if "127.0.0.17 refused: the "
                                 "device server at 127.0.0.1 holds the line" in t]) == 3, 10,
                    "three refusals logged")
    first.sendall(wire.frame(ord("d")))
    assert read_reply(first) == (wire.ACK, 0x64)
    # The same address again (a device server that reconnects): it takes the line.
    second = connect_from(port, "127.0.0.1")
    wire.wait_until(lambda: any("replaces the earlier connection from the same address" in t
                                for t in service.error_texts()), 10, "the replacement logged")
    assert closed_soon(first), "the older connection stays open"
    time.sleep(SETTLE)
    second.sendall(wire.frame(ord("d")))
    assert read_reply(second) == (wire.ACK, 0x64)
    first.close()
    second.close()


# clang-format off
REFUSALS = [
    # (address, exit code, what the message says)
    ("udp://127.0.0.1:4000",              11, r"unknown line address scheme \"udp\""),
    ("tcp://127.0.0.1:0",                 12, r"port must be a number from 1 to 65535"),
    ("rfc2217://127.0.0.1:70000",         12, r"port must be a number"),
    ("tcp://127.0.0.1",                   12, r"port must be a number"),
    ("rfc2217://:4000",                   12, r"no host"),
    ("rfc2217://no-such-host.invalid:4000", 13, r"finding the host|connecting"),
    ("tcp://127.0.0.1:{closed}",          14, r"connecting: .*refused"),
]
# clang-format on


@pytest.mark.parametrize("address,code,message", REFUSALS)
def test_refused_addresses(start_service, blank_image, address, code, message):
    address = address.replace("{closed}", str(free_port()))
    service = start_service("--device", address, blank_image)
    assert service.finish(30) == code, service.error_texts()
    assert any(re.search(message, t, re.I) for t in service.error_texts()), service.error_texts()


def test_a_network_line_in_the_serial_unit_names_the_network_one(start_service, blank_image):
    # vestran-emu@ has no network; its environment names the template that has.
    service = start_service("--device", "rfc2217://127.0.0.1:%d" % free_port(), blank_image,
                            env={"VESTRAN_NETWORK_UNIT": "vestran-emu-net@press1"})
    assert service.finish(30) == 2, service.error_texts()
    assert any("serve it with vestran-emu-net@press1 instead" in t
               for t in service.error_texts()), service.error_texts()


def test_waiting_for_a_server_that_is_not_there_yet(ser2net_on, socat_pair, start_service,
                                                     blank_image):
    port = free_port()
    address = "rfc2217://127.0.0.1:%d" % port
    service = start_service("--device", address, "--wait-for-device", "--no-autosave", blank_image)
    wire.wait_until(lambda: any("refused" in t and "trying again" in t
                                for t in service.error_texts()), 10, "the refusal reported")
    assert service.process.poll() is None, "a refused server ended the waiting service"
    ser2net_on(port=port)
    serving(service, address, timeout=40)
    controller = wire.Controller(socat_pair.b)
    try:
        assert controller.answer(ord("d"))[0] == 0x64
    finally:
        controller.close()


def test_a_server_that_sets_other_settings_is_refused(start_service, blank_image):
    server = RecordingServer({SET_BAUD: struct.pack(">I", 1200)})
    try:
        service = start_service("--device", "rfc2217://127.0.0.1:%d" % server.port, blank_image)
        assert service.finish(30) == 15
        assert any("baud rate 1200 where 9600 was asked" in t for t in service.error_texts()), \
            service.error_texts()
    finally:
        server.stop()


@pytest.mark.parametrize("kind", ["pyserial", "ser2net"])
def test_rfc2217_server_serves_while_the_press_polls(socat_pair, start_service, blank_image,
                                                     workdir, kind):
    # pyserial's server offers WILL COM-PORT before it is asked, and takes one connection at a
    # time. The press polls all along: its requests reach the server before the line is set,
    # and none of them may be answered.
    if kind == "pyserial":
        server = PyserialServer(workdir, socat_pair.a)
    else:
        server = Ser2net(workdir, socat_pair.a, prompt=True)
    server.start()
    controller = wire.Controller(socat_pair.b)
    polling = threading.Event()
    polling.set()

    def poll():
        while polling.is_set():
            controller.port.write(wire.frame(ord("d")))
            time.sleep(0.05)

    poller = threading.Thread(target=poll)
    poller.start()
    try:
        address = "rfc2217://127.0.0.1:%d" % server.port
        service = start_service("--device", address, "--no-autosave", blank_image)
        try:
            service.wait_line(re.escape("Serial interface set to %s " % address), timeout=20)
        finally:
            polling.clear()
            poller.join()
        assert not any("refused" in t for t in service.error_texts()), service.error_texts()
        # Nothing the press sent before the line was up is answered.
        time.sleep(1.5)
        stale = controller.port.read(controller.port.in_waiting or 1) if \
            controller.port.in_waiting else b""
        assert stale == b"", "answers to requests from before the line came up: %s" % stale.hex()
        code, data, _ = controller.answer(ord("d"))
        assert code == 0x64
        name = b"POLLED-1\0\0\0\0\0\0\0"
        assert controller.answer(ord("w"), name + b"INFO" + b"\0" * 11 + TELNET_BYTES * 320)[:2] \
            == (0x77, name)
    finally:
        polling.clear()
        if poller.is_alive():
            poller.join()
        controller.close()
        server.stop()


# clang-format off
NEGOTIATIONS = [
    # (server, options, exit code or None when it serves, what stderr says, what it must not say)
    # Baud rate and data size confirmed, and no more (gensio pairs answers with requests in
    # order, so a server that skips one answers none after it).
    ({"answers": {SET_PARITY: None, SET_STOPSIZE: None, SET_CONTROL: None}}, (), 15,
     r"did not confirm setting parity to even .*--accept-unconfirmed", r"going on"),
    ({"answers": {SET_STOPSIZE: None, SET_CONTROL: None}}, (),             15,
     r"did not confirm setting stop bits to 1", r"going on"),
    ({"answers": {SET_PARITY: None, SET_STOPSIZE: None, SET_CONTROL: None}},
     ("--accept-unconfirmed",),                                            None,
     r"did not confirm setting parity to even .*going on", r"x^"),
    # A slow server is given its time.
    ({"delay": 0.8},                            (),                         None,
     None, r"did not confirm setting (baud|data|parity|stop)"),
    # One that never takes up the option is not blamed for settings it was never asked.
    ({"com_port": False},                       (),                         15,
     r"did not take up the COM port control option", r"refused setting"),
]
# clang-format on


@pytest.mark.parametrize("server,options,code,says,never", NEGOTIATIONS)
def test_rfc2217_negotiation(start_service, blank_image, server, options, code, says, never):
    peer = RecordingServer(**server)
    try:
        address = "rfc2217://127.0.0.1:%d" % peer.port
        service = start_service("--device", address, "--no-autosave", *options, blank_image)
        if code is None:
            service.wait_line(re.escape("Serial interface set to %s " % address), timeout=30)
            time.sleep(2.5)  # past the unchecked settings' time
        else:
            assert service.finish(40) == code, service.error_texts()
        texts = service.error_texts()
        if says:
            assert any(re.search(says, t) for t in texts), texts
        assert not any(re.search(never, t) for t in texts), texts
    finally:
        peer.stop()


def write_block(controller, attempt):
    """Writes block 12 + attempt with content of its own; its content when the unit acknowledged
    and answered this very request, else None (the reply echoes the designation, so a late
    reply to an earlier attempt is not taken for this one's)."""
    number = 12 + attempt
    designation = wire.block_designation(number, b"TRY%03d" % attempt)
    content = sealed_block(bytes((i * 7 + attempt) & 0xFF for i in range(2560)))
    try:
        code, data, _ = controller.answer(ord("s"), designation + content, timeout=1.5)
    except AssertionError:
        time.sleep(0.2)
        controller.port.reset_input_buffer()
        return None
    return content if (code, data) == (0x73, designation) else None


def test_restarted_server_loses_no_acknowledged_change(ser2net_on, socat_pair, start_service,
                                                       workdir):
    folder = os.path.join(workdir, "images")
    os.mkdir(folder)
    image = os.path.join(folder, "disk.img")
    with open(image, "wb") as file:
        file.write(wire.formatted_image())
    server = ser2net_on()
    address = "rfc2217://127.0.0.1:%d" % server.port
    # No saving while it runs: what is acknowledged lives in the journal until the next start.
    service = start_service("--device", address, "--no-autosave", image)
    service.wait_line(re.escape("Serial interface set to %s " % address))
    timings = {}

    def restart():
        # During the traffic: the server goes, the service notices, the server comes back.
        server.stop()
        _, timings["lost"] = service.wait_line(
            re.escape("Serial interface %s lost, waiting for it to return" % address))
        time.sleep(0.5)
        server.start()
        _, timings["back"] = service.wait_line(re.escape("Serial interface set to %s " % address),
                                               count=2, timeout=40)

    acknowledged = {}
    restarter = threading.Thread(target=restart)
    controller = wire.Controller(socat_pair.b)
    try:
        attempt = 0
        after = 0
        while after < 4:
            assert attempt < 140, "the line did not serve again: %r" % service.texts()
            content = write_block(controller, attempt)
            if content is not None:
                acknowledged[12 + attempt] = content
                if "back" in timings:
                    after += 1
            if len(acknowledged) == 3 and not restarter.is_alive() and "lost" not in timings:
                restarter.start()
            attempt += 1
    finally:
        controller.close()
        if restarter.ident is not None:
            restarter.join(60)
    print("recovery after the server came back: %.2f s" % (timings["back"] - timings["lost"]))
    assert len(acknowledged) >= 7
    service.stop(signal.SIGKILL)

    # The next start takes the journal's changes and saves them.
    server.stop()
    service = start_service("--device", socat_pair.a, "--no-autosave", image)
    service.wait_line(re.escape("Disk changes saved..."))
    assert service.stop(signal.SIGTERM) == 0
    with open(image, "rb") as file:
        saved = file.read()
    lost = [number for number, content in acknowledged.items()
            if saved[number * 2560:(number + 1) * 2560] != content]
    assert lost == [], "acknowledged blocks missing from the saved image: %r" % lost
