"""Device servers for the network line tests: Debian's ser2net on a pty, pyserial's RFC 2217 server, and a small recording one.

Run as a program, `device_server.py pyserial DEVICE PORT [HOST]` is pyserial's serial.rfc2217.PortManager
serving DEVICE on HOST:PORT (127.0.0.1), one connection at a time (listen(1)), as pyserial's example
server does."""
import os
import socket
import subprocess
import sys
import threading
import time

IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
COM_PORT = 44
BINARY, SGA = 0, 3
# COM port control requests, client to server; the server answers with the code plus 100.
SET_BAUD, SET_DATASIZE, SET_PARITY, SET_STOPSIZE, SET_CONTROL = 1, 2, 3, 4, 5
PURGE_DATA = 12


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_listening(port, timeout=10.0, prefix=()):
    """prefix: the command that enters the listener's network namespace, if any."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if prefix:
            text = subprocess.run(list(prefix) + ["cat", "/proc/net/tcp"], capture_output=True,
                                  text=True).stdout
        else:
            with open("/proc/net/tcp") as table:
                text = table.read()
        for row in text.splitlines()[1:]:
            fields = row.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                return
        time.sleep(0.05)
    raise AssertionError("nothing listens on port %d after %.0f s" % (port, timeout))


class Ser2net:
    """ser2net with its own configuration in the test's folder, serving one pty."""

    def __init__(self, directory, device, settings="9600e81", telnet=True, port=None, prompt=False,
                 host="127.0.0.1", prefix=()):
        """prompt: each byte read from the device goes out at once (no Nagle, no waiting for
        more characters), instead of ser2net's default packing, as deploy.md sets it. prefix: the
        command that enters a network namespace to run it in."""
        self.port = port or free_port()
        self.prefix = list(prefix)
        self.config = os.path.join(directory, "ser2net-%d.yaml" % self.port)
        self.log = os.path.join(directory, "ser2net-%d.log" % self.port)
        accepter = (("telnet(rfc2217)," if telnet else "") + ("tcp(nodelay)" if prompt else "tcp")
                    + ",%s,%d" % (host, self.port))
        with open(self.config, "w") as file:
            file.write("connection: &line\n"
                       "  accepter: %s\n"
                       "  connector: serialdev,%s,%s,local\n"
                       "  options:\n"
                       "    kickolduser: true\n" % (accepter, device, settings)
                       + ("    chardelay: false\n" if prompt else ""))
        self.process = None

    def start(self):
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen(self.prefix + ["ser2net", "-n", "-c", self.config, "-P",
                                                           self.config + ".pid"],
                                            stdout=log, stderr=log)
        wait_listening(self.port, prefix=self.prefix)

    def wait_device_open(self, device, timeout=10.0):
        """Until ser2net holds the device open (it opens it for a connection and flushes it)."""
        target = os.path.realpath(device)
        folder = "/proc/%d/fd" % self.process.pid
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for entry in os.listdir(folder):
                try:
                    if os.readlink(os.path.join(folder, entry)) == target:
                        return
                except OSError:
                    pass
            time.sleep(0.05)
        raise AssertionError("ser2net did not open %s" % device)

    def stop(self):
        if self.process is not None:
            self.process.kill()
            self.process.wait(10)
            self.process = None


class RecordingServer:
    """Takes one Telnet connection at a time and logs the COM port requests. answers maps a
    request code to the value to answer with (None: no answer at all); unlisted ones are echoed,
    each after delay seconds. com_port=False refuses the COM port option (WONT/DONT)."""

    def __init__(self, answers=None, delay=0.0, com_port=True):
        self.answers = answers or {}
        self.delay = delay
        self.com_port = com_port
        self.requests = []
        self.data = bytearray()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.changed = threading.Condition()
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                peer, _ = self.listener.accept()
            except OSError:
                return
            with peer:
                self._talk(peer)

    def _talk(self, peer):
        buffer = bytearray()
        while self.running:
            try:
                chunk = peer.recv(4096)
            except OSError:
                return
            if not chunk:
                return
            buffer += chunk
            while buffer:
                if buffer[0] != IAC:
                    with self.changed:
                        self.data.append(buffer.pop(0))
                        self.changed.notify_all()
                    continue
                if len(buffer) < 2:
                    break
                if buffer[1] == IAC:
                    del buffer[:2]
                    with self.changed:
                        self.data.append(IAC)
                    continue
                if buffer[1] in (WILL, WONT, DO, DONT):
                    if len(buffer) < 3:
                        break
                    verb, option = buffer[1], buffer[2]
                    del buffer[:3]
                    agree = option in (BINARY, SGA) or (option == COM_PORT and self.com_port)
                    if verb == WILL:
                        peer.sendall(bytes([IAC, DO if agree else DONT, option]))
                    elif verb == DO:
                        peer.sendall(bytes([IAC, WILL if agree else WONT, option]))
                    continue
                if buffer[1] == SB:
                    end = buffer.find(bytes([IAC, SE]))
                    if end < 0:
                        break
                    body = bytes(buffer[2:end]).replace(bytes([IAC, IAC]), bytes([IAC]))
                    del buffer[:end + 2]
                    if body and body[0] == COM_PORT and len(body) >= 2:
                        self._request(peer, body[1], body[2:])
                    continue
                del buffer[:2]

    def _request(self, peer, code, value):
        with self.changed:
            self.requests.append((code, bytes(value)))
            self.changed.notify_all()
        answer = self.answers.get(code, value)
        if answer is None or code > SET_CONTROL:  # purges are not answered here
            return
        if self.delay:
            time.sleep(self.delay)
        body = bytes([COM_PORT, code + 100]) + bytes(answer)
        peer.sendall(bytes([IAC, SB]) + body.replace(bytes([IAC]), bytes([IAC, IAC])) +
                     bytes([IAC, SE]))

    def wait_requests(self, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self.changed:
            while len(self.requests) < count:
                left = deadline - time.monotonic()
                assert left > 0, "only %r" % self.requests
                self.changed.wait(left)
            return list(self.requests)

    def stop(self):
        self.running = False
        self.listener.close()


class PyserialServer:
    """pyserial's RFC 2217 server (this file run as a program) on a pty, in a process of its own."""

    def __init__(self, directory, device, port=None, host="127.0.0.1", prefix=()):
        """prefix: the command that enters a network namespace to run it in."""
        self.device = device
        self.port = port or free_port()
        self.host = host
        self.prefix = list(prefix)
        self.log = os.path.join(directory, "pyserial-%d.log" % self.port)
        self.process = None

    def start(self):
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen(
                self.prefix + ["/usr/bin/python3", os.path.abspath(__file__), "pyserial",
                               self.device, str(self.port), self.host], stdout=log, stderr=log)
        wait_listening(self.port, prefix=self.prefix)

    def stop(self):
        if self.process is not None:
            self.process.kill()
            self.process.wait(10)
            self.process = None


def serve_pyserial(device, port, host="127.0.0.1"):
    import logging
    import serial
    import serial.rfc2217
    import termios

    class Pty(serial.Serial):
        """A pty has no modem lines (DTR and RTS are kept, not set), and this kernel's ptys take
        no parity: the settings are kept as asked (and answered so), the pty carries the bytes."""
        cts = dsr = ri = cd = property(lambda self: False)

        def _update_dtr_state(self):
            pass

        def _update_rts_state(self):
            pass

        def _reconfigure_port(self, force_update=False):
            try:
                super()._reconfigure_port(force_update)
            except termios.error:
                pass

    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(message)s")
    port_ = Pty()
    port_.port = device
    port_.timeout = 0.1
    port_.open()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(1)
    while True:
        connection, _ = listener.accept()
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        class Writer:
            lock = threading.Lock()

            def write(self, data):
                with self.lock:
                    connection.sendall(data)

        writer = Writer()
        try:
            manager = serial.rfc2217.PortManager(port_, writer,
                                                 logger=logging.getLogger("rfc2217"))
        except OSError as error:
            # A client that left while it waited in the backlog.
            logging.info("connection ended at once: %s", error)
            connection.close()
            continue
        alive = [True]

        def reader():
            while alive[0]:
                try:
                    data = port_.read(port_.in_waiting or 1)
                    if data:
                        writer.write(b"".join(manager.escape(data)))
                except OSError:
                    return

        thread = threading.Thread(target=reader, daemon=True)
        thread.start()
        try:
            while True:
                data = connection.recv(1024)
                if not data:
                    break
                port_.write(b"".join(manager.filter(data)))
        except OSError as error:
            logging.info("connection ended: %s", error)
        alive[0] = False
        thread.join()
        connection.close()


if __name__ == "__main__":
    if len(sys.argv) in (4, 5) and sys.argv[1] == "pyserial":
        serve_pyserial(sys.argv[2], int(sys.argv[3]), *sys.argv[4:])
    else:
        sys.exit("usage: device_server.py pyserial DEVICE PORT [HOST]")
