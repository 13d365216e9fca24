"""Fixtures of the vestran-disk tests: the built tool and service, images made here, a model of their bytes."""
import os
import re
import runpy
import subprocess
import sys
import types

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))


def pytest_addoption(parser):
    parser.addoption("--disk", required=True, help="path of the built vestran-disk")
    parser.addoption("--service", default=None, help="path of the built vestran-emu")


@pytest.fixture(scope="session")
def disk_binary(request):
    path = os.path.abspath(request.config.getoption("--disk"))
    assert os.access(path, os.X_OK), "no vestran-disk at %s" % path
    return path


@pytest.fixture(scope="session")
def service_binary(request):
    path = request.config.getoption("--service")
    if path is None:
        pytest.skip("no --service given")
    return os.path.abspath(path)


@pytest.fixture
def run(disk_binary, tmp_path):
    """Runs vestran-disk in the test's directory: (exit code, stdout, stderr)."""

    def run_tool(*args, stdin=subprocess.DEVNULL, timeout=120):
        done = subprocess.run([disk_binary] + [str(a) for a in args], cwd=str(tmp_path), stdin=stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return done.returncode, done.stdout.decode("latin-1"), done.stderr.decode("latin-1")

    return run_tool


def _e2e_fixtures():
    """The end-to-end suite's socat pair and service process, loaded under a name of their own."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e", "conftest.py")
    return types.SimpleNamespace(**runpy.run_path(path, run_name="e2e_fixtures"))


e2e = _e2e_fixtures()


@pytest.fixture
def socat_pair(tmp_path):
    pair = e2e.SocatPair(str(tmp_path))
    pair.start()
    yield pair
    pair.stop()


@pytest.fixture
def serve(service_binary, socat_pair, tmp_path):
    """serve(image, *options): vestran-emu on end A of the pair; the tool goes on end B."""
    started = []

    def start(image, *options):
        service = e2e.ServiceProcess(service_binary, ["--device", socat_pair.a, "--no-autosave"]
                                     + list(options) + [str(image)], str(tmp_path))
        started.append(service)
        service.wait_line(re.escape("Serial interface set to %s " % socat_pair.a))
        return service

    yield start
    for service in started:
        if service.process.poll() is None:
            service.stop()


@pytest.fixture
def start_service(service_binary, tmp_path):
    """start_service(*args): vestran-emu in the test's directory, as given; stopped at the end."""
    started = []

    def start(*args):
        service = e2e.ServiceProcess(service_binary, [str(a) for a in args], str(tmp_path))
        started.append(service)
        return service

    yield start
    for service in started:
        if service.process.poll() is None:
            service.stop()
