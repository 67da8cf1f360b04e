"""The examples of examples/, built and run from a folder of their own
against the simulator, as the hosting guide tells a host to run them.

Environment, besides the simulator's:
  FIELDLINK_EXAMPLE_C         the C example, built (natively or for Windows)
  FIELDLINK_EXAMPLE_RUNNER    its launcher (cmake/wine-run for the Windows one)
  FIELDLINK_LIBRARY           the native library
  FIELDLINK_MCS, FIELDLINK_MONO   the C# compiler and runtime
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

from conftest import ROOT
from examples_output import check_output

LIBRARY = os.environ.get("FIELDLINK_LIBRARY", "")
RUNNER = os.environ.get("FIELDLINK_EXAMPLE_RUNNER", "")
# Debian's Mono compiler and runtime.
MCS = os.environ.get("FIELDLINK_MCS", "mcs")
MONO = os.environ.get("FIELDLINK_MONO", "mono")


def run(argv, cwd, env=None, timeout=30):
    # Output to files, not pipes: a program under Wine leaves the Wine server
    # behind, which holds on to what it inherited, and a pipe would stay open.
    with tempfile.TemporaryFile() as out_file, tempfile.TemporaryFile() as err_file:
        p = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out_file,
                           stderr=err_file, timeout=timeout)
        out_file.seek(0)
        err_file.seek(0)
        out, err = out_file.read().decode(), err_file.read().decode()
    assert p.returncode == 0, "%s: %s%s" % (argv, out, err)
    return out


def environment(**changes):
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "FIELDLINK_LIBRARY", "LD_LIBRARY_PATH")}
    env.update(changes)
    return env


def test_c(simulator, elsewhere):
    # Natively the build's run path finds the library; under Wine, the DLL
    # lies beside the program.
    sim = simulator()
    argv = ([RUNNER] if RUNNER else []) + [os.environ["FIELDLINK_EXAMPLE_C"], "127.0.0.1",
                                           str(sim.port)]
    check_output(run(argv, elsewhere, environment(), timeout=120 if RUNNER else 30))


def test_csharp(simulator, elsewhere):
    source = os.path.join(ROOT, "examples", "csharp")
    run([MCS, "-warnaserror", "-out:weigh.exe", os.path.join(source, "FieldLink.cs"),
         os.path.join(source, "Weigh.cs")], elsewhere)
    sim = simulator()
    argv = [MONO, "weigh.exe", "127.0.0.1", str(sim.port)]
    # Mono finds libfieldlink.so through LD_LIBRARY_PATH, or beside the program.
    check_output(run(argv, elsewhere, environment(LD_LIBRARY_PATH=os.path.dirname(LIBRARY))))
    shutil.copy(LIBRARY, os.path.join(elsewhere, "libfieldlink.so"))
    check_output(run(argv, elsewhere, environment()))
    # A device that is not there: DeviceException carries the library's cause.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    failed = subprocess.run([MONO, "weigh.exe", "127.0.0.1", str(port)], cwd=elsewhere,
                            env=environment(), capture_output=True, text=True, timeout=30)
    assert failed.returncode == 1, failed.stdout + failed.stderr
    assert failed.stderr.strip().endswith("failed on the PLC device 127.0.0.1:%d: connection refused"
                                          % port), failed.stderr


def test_python(simulator, elsewhere):
    sim = simulator()
    env = environment(PYTHONPATH=os.path.join(ROOT, "python"), FIELDLINK_LIBRARY=LIBRARY,
                      PYTHONDONTWRITEBYTECODE="1")
    check_output(run([sys.executable, os.path.join(ROOT, "examples", "python", "weigh.py"),
                      "127.0.0.1", str(sim.port)], elsewhere, env))
