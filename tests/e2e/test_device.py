"""The served device: pulled and restored, held by another service, and a pseudo-terminal of its own."""
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

import wire
from wire import block_designation, sealed_block

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def test_device_pulled_and_restored(served, socat_pair, blank_image):
    service, controller = served
    content = sealed_block(b"kept while the device was away")
    assert controller.answer(ord("s"), block_designation(44) + content)[0] == 0x73
    # A frame cut off by the loss, its length field already read: after the return its remains
    # must not swallow the next request.
    controller.send(wire.SYNC + bytes([wire.REQUEST, ord("s")]) + b"9999" + b"cut off")
    controller.close()

    socat_pair.stop()
    service.wait_line(re.escape("Serial interface %s lost, waiting for it to return" % socat_pair.a))
    # Waiting for the device costs next to nothing: it looks about once a second.
    before = cpu_seconds(service.process.pid)
    time.sleep(2.5)
    assert cpu_seconds(service.process.pid) - before < 0.3, "busy while waiting for the device"

    socat_pair.start()
    service.wait_line(re.escape("Serial interface set to %s " % socat_pair.a), timeout=10, count=2)
    controller = wire.Controller(socat_pair.b)
    try:
        code, data, _ = controller.answer(ord("l"), block_designation(44))
        assert (code, data) == (0x6C, block_designation(44) + content), "change lost"
    finally:
        controller.close()
    assert service.stop(signal.SIGTERM) == 0
    with open(blank_image, "rb") as file:
        assert file.read()[44 * 2560:45 * 2560] == content


def test_second_service_on_the_same_device_is_refused(served, socat_pair, start_service, blank_image):
    service, controller = served
    # Another image: the same one would be refused by its lock before the device is tried.
    other = blank_image + ".other"
    shutil.copyfile(blank_image, other)
    second = start_service("--device", socat_pair.a, other)
    assert second.finish() == 6
    assert second.texts()[-1] == "%s access error !" % socat_pair.a
    errors = second.error_texts()
    assert len(errors) == 1 and "busy" in errors[0].lower(), errors
    # The first one never noticed.
    assert controller.answer(ord("k"))[0] == 0x6B


def test_pty_serves_the_path_it_prints(start_service, workdir):
    image = os.path.join(workdir, "demo.img")
    service = start_service("--pty", "--create", image)
    match, _ = service.wait_line(r"Serial interface set to (/dev/pts/\d+) ")
    path = match.group(1)
    for _ in range(2):  # a controller that goes away and comes back is served again
        controller = wire.Controller(path)
        try:
            assert controller.answer(ord("k"))[2] == wire.h("AA 55 AA 55 3C 6B 30 30 30 39 00 55 80")
            assert controller.answer(ord("l"), block_designation(0))[1][15:22] == b"\xB0" * 7
        finally:
            controller.close()
    assert service.stop(signal.SIGTERM) == 0


def test_a_pseudo_terminal_is_served_again_after_its_service_was_killed(socat_pair, service_binary,
                                                                         workdir, blank_image):
    """TIOCEXCL on a pseudo-terminal outlives the process that set it while the other end stays
    open, and keeps out every opener without CAP_SYS_ADMIN, as the service's user is: a service
    killed with SIGKILL must not leave its device closed to the next start."""
    from conftest import ServiceProcess

    wrapper = ["--bounding-set=-sys_admin"] if os.geteuid() == 0 else None
    started = []

    def start(image=blank_image):
        args = ["--device", socat_pair.a, "--no-autosave", image]
        service = (ServiceProcess("/usr/bin/setpriv", wrapper + [service_binary] + args, workdir)
                   if wrapper else ServiceProcess(service_binary, args, workdir))
        started.append(service)
        return service

    try:
        first = start()
        first.wait_line(re.escape("Serial interface set to %s " % socat_pair.a))
        first.stop(signal.SIGKILL)
        second = start()
        second.wait_line(re.escape("Serial interface set to %s " % socat_pair.a))
        controller = wire.Controller(socat_pair.b)
        try:
            assert controller.answer(ord("k"))[0] == 0x6B
        finally:
            controller.close()
        # Another service is still kept out while this one holds the line.
        other = blank_image + ".other"  # the same image would be refused by its lock first
        shutil.copyfile(blank_image, other)
        third = start(other)
        assert third.finish() == 6, third.error_texts()
        assert "busy" in third.error_texts()[-1].lower(), third.error_texts()
        assert second.stop() == 0
    finally:
        for service in started:
            if service.process.poll() is None:
                service.stop(signal.SIGKILL)


def test_a_device_the_sandbox_refuses_names_device_allow(socat_pair, service_binary, workdir,
                                                         blank_image):
    """systemd's DevicePolicy= refuses the open with EPERM, and access() too, whatever the file's
    mode says: the reason still names DeviceAllow=. The same device rule, from a devices cgroup of
    the test's own, stands in for the unit's."""
    devices = "/sys/fs/cgroup/devices"
    if os.geteuid() != 0 or not os.path.isfile(os.path.join(devices, "devices.deny")):
        pytest.skip("needs root and the cgroup v1 devices controller")
    group = os.path.join(devices, "vestran-test-%d" % os.getpid())
    os.mkdir(group)
    try:
        pts = os.major(os.stat(socat_pair.a).st_rdev)
        with open(os.path.join(group, "devices.deny"), "w") as deny:
            deny.write("c %d:* rwm\n" % pts)
        result = subprocess.run(
            ["/bin/sh", "-c", 'echo $$ > "$1/cgroup.procs" && shift && exec "$@"', "sh", group,
             service_binary, "--device", socat_pair.a, "--no-control", blank_image],
            capture_output=True, text=True, timeout=20, cwd=workdir, env=dict(os.environ, TMPDIR=workdir))
    finally:
        os.rmdir(group)
    assert result.returncode == 7, result
    assert "Operation not permitted" in result.stderr, result.stderr
    assert "allow it with DeviceAllow= in a drop-in" in result.stderr, result.stderr
