"""The Python package as a user gets it: installed with pip, offline, into a
throwaway virtual environment, and used from a folder outside the checkout,
with the library found by the system's loader or beside the package."""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT
from examples_output import check_output
from test_examples import LIBRARY, environment, run

FIVE_LINES = """\
import sys
import fieldlink
with fieldlink.PlcDevice("127.0.0.1", int(sys.argv[1])) as plc:
    print(plc.read_state(), plc.read_weight())
print(fieldlink.__file__)
print(fieldlink.default_library().path)
"""


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    work = tmp_path_factory.mktemp("install")
    source = work / "source"
    shutil.copytree(os.path.join(ROOT, "python"), source,
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    # Debian's setuptools and wheel build the package; nothing is downloaded.
    run([sys.executable, "-m", "venv", "--system-site-packages", str(work / "venv")], work)
    python = str(work / "venv" / "bin" / "python")
    run([python, "-m", "pip", "install", "--no-index", "--no-build-isolation", "--no-deps",
         "--disable-pip-version-check", "--quiet", str(source)], work,
        environment(PIP_NO_INDEX="1"), timeout=120)
    return python


def site_package(python):
    out = run([python, "-c", "import fieldlink, os; print(os.path.dirname(fieldlink.__file__))"],
              "/", environment())
    return out.strip()


def test_five_lines_and_the_example(venv, simulator, elsewhere):
    sim = simulator()
    script = os.path.join(elsewhere, "five.py")
    with open(script, "w") as f:
        f.write(FIVE_LINES)
    # The system's loader finds the library on LD_LIBRARY_PATH.
    env = environment(LD_LIBRARY_PATH=os.path.dirname(LIBRARY))
    state, package, library = run([venv, script, str(sim.port)], elsewhere, env).splitlines()
    assert state == "State(state=2, value=0) 1000"
    assert package.startswith(os.path.dirname(os.path.dirname(venv)))  # not the checkout's
    assert library in ("libfieldlink.so.0", "libfieldlink.so")
    example = os.path.join(ROOT, "examples", "python", "weigh.py")
    check_output(run([venv, example, "127.0.0.1", str(sim.port)], elsewhere, env))


def test_library_beside_the_package(venv, elsewhere):
    beside = os.path.join(site_package(venv), "libfieldlink.so")
    check = [venv, "-c", "import fieldlink; print(fieldlink.default_library().path)"]
    # Nowhere to be found first: the error says where to put it.
    p = subprocess.run(check, cwd=elsewhere, env=environment(), capture_output=True, text=True)
    assert p.returncode != 0
    assert "LibraryNotFoundError: the fieldlink library was not found" in p.stderr
    shutil.copy(LIBRARY, beside)
    try:
        assert run(check, elsewhere, environment()).strip() == beside
    finally:
        os.remove(beside)


def test_installed_version_is_the_librarys(venv, elsewhere):
    # pyproject.toml and the package repeat the project's version: what pip
    # installed, what the package says and what the library file is agree.
    out = run([venv, "-c", "import importlib.metadata, fieldlink; "
               "print(importlib.metadata.version('fieldlink'), fieldlink.__version__)"],
              elsewhere, environment())
    installed, package = out.split()
    library = os.path.basename(os.path.realpath(LIBRARY))
    assert (installed, package) == (library[len("libfieldlink.so."):],) * 2, (out, library)
