"""What the host tests share: the device simulator, started per test on a
port that the system chooses, and the paths of the programs under test.

Environment:
  FIELDLINK_SIM       the simulator (fieldlink-sim)
  FIELDLINK_TOOL      the command-line tool (fieldlink), the reference host
  FIELDLINK_LIBRARY   the native library, for the Python package
"""
import contextlib
import json
import os
import subprocess
import sys
import tempfile

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOOL = os.environ.get("FIELDLINK_TOOL", "")

sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
from tools_test import Sim  # noqa: E402  (the simulator as the tools' tests run it)


@pytest.fixture
def simulator():
    """Starts simulators (simulator(*options, rtu_pty=False, tcp=True)), the
    TCP device on a port that the system chooses, and stops them when the
    test ends."""
    with contextlib.ExitStack() as stack:
        def start(*args, rtu_pty=False, tcp=True):
            return stack.enter_context(Sim(*args, rtu_pty=rtu_pty, tcp=tcp))

        yield start


@pytest.fixture
def elsewhere():
    """An empty working folder outside the checkout."""
    with tempfile.TemporaryDirectory() as folder:
        yield folder


def tool_json(*args):
    """The command-line tool's JSON answer."""
    p = subprocess.run([TOOL] + [str(a) for a in args] + ["--json"], capture_output=True,
                       text=True, timeout=30)
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout)
