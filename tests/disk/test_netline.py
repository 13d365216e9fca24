"""vestran-disk on a device server's port: a backup through ser2net to a served disk, and the addresses it refuses."""
import re
import struct

import pytest

import diskmodel as m
from device_server import RecordingServer, Ser2net, free_port, SET_BAUD

# Bytes a Telnet layer must carry through as data: its escape, a doubled escape, CR NUL, CR LF.
TELNET_BYTES = bytes([0xFF, 0x41, 0xFF, 0xFF, 0x0D, 0x00, 0x0D, 0x0A])


@pytest.fixture
def ser2net(socat_pair, tmp_path):
    """ser2net on end B of the pair (where the controller would be), RFC 2217 on its port."""
    server = Ser2net(str(tmp_path), socat_pair.b, "1200n82")
    server.start()
    yield server
    server.stop()


def test_backup_through_rfc2217_is_the_served_disk_byte_for_byte(run, serve, ser2net, tmp_path):
    image = tmp_path / "served.img"
    data = bytearray(m.formatted())
    m.store_program(data, 4, 0, m.program_file(b"MOULD-FF", b"r\xff", 3))
    for n in range(11, 160):
        at = m.block_offset(n, False)
        length = m.block_length(n, False)
        pattern = (TELNET_BYTES + bytes([n])) * (length // 9 + 1)
        data[at:at + length] = pattern[:length]
        m.seal(data, n, False)
    m.write(image, data)
    serve(image)
    address = "rfc2217://127.0.0.1:%d" % ser2net.port
    code, out, err = run("backup", "--device", address, "copy.img")
    assert code == 0, err
    assert m.read(tmp_path / "copy.img") == bytes(data)


# clang-format off
REFUSALS = [
    # (address, exit code, what the message says)
    ("udp://127.0.0.1:4000",                16, r"unknown line address scheme \"udp\""),
    ("listen:tcp://127.0.0.1:4000",         16, r"only the service waits"),
    ("tcp://127.0.0.1:0",                   17, r"port must be a number from 1 to 65535"),
    ("rfc2217://:4000",                     17, r"no host"),
    ("rfc2217://no-such-host.invalid:4000", 18, r"finding the host|connecting"),
    ("tcp://127.0.0.1:{closed}",            19, r"connecting: .*refused"),
    ("rfc2217://127.0.0.1:{slow}",          20, r"baud rate 1200 where 9600 was asked"),
]
# clang-format on


@pytest.mark.parametrize("address,code,message", REFUSALS)
def test_refused_addresses(run, address, code, message):
    server = RecordingServer({SET_BAUD: struct.pack(">I", 1200)})
    try:
        address = address.replace("{closed}", str(free_port())).replace("{slow}", str(server.port))
        got, out, err = run("ls", "--device", address, timeout=60)
    finally:
        server.stop()
    assert got == code, err
    assert re.search(message, err, re.I), err
    assert out == ""
