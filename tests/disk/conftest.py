"""Fixtures of the vestran-disk tests: the built tool and service, images made here, a model of their bytes."""
import os
import subprocess
import sys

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
