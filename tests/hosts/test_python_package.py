"""The Python package against the simulator: every device method, its
errors, the life of a handle, and the calibration against the library's own
results as the command-line tool reports them."""
import ctypes
import os
import socket
import subprocess
import sys
import time

import pytest

import fieldlink
from conftest import ROOT, tool_json

# State codes in the host's numbering.
ERROR, IDLE, SETTLED, MEASURING = 1, 2, 3, 4


def wait_for_state(device, wanted, limit_s=10):
    deadline = time.monotonic() + limit_s
    while True:
        state = device.read_state()
        if state.state == wanted or time.monotonic() > deadline:
            return state
        time.sleep(0.05)


@pytest.mark.parametrize("link", ["tcp", "rtu"])
def test_measurement_cycle(simulator, link):
    if link == "tcp":
        sim = simulator("--settle-ms", 200)
        device = fieldlink.PlcDevice("127.0.0.1", sim.port)
    else:
        sim = simulator("--settle-ms", 200, rtu_pty=True, tcp=False)
        device = fieldlink.WrDevice(sim.pty, 19200, "E", 8, 1)
    with device as d:
        assert d is device
        assert d.read_state() == fieldlink.State(state=IDLE, value=0)
        assert d.read_vcc() in range(1197, 1204)
        assert d.read_weight() == 1000  # the empty pan

        # Starting without a grain type is an error (value 1), acknowledged by 1.
        d.send_command(2, 0)
        assert d.read_state() == (ERROR, 1)
        d.respond(1)
        assert d.read_state().state == IDLE

        # Command 3 issues the grain type first, then starts the measurement.
        d.send_command(3, 7, timeout=0.5)
        assert d.read_datas(13)[12] == 7
        settled = wait_for_state(d, SETTLED)
        assert settled.state == SETTLED and settled.value in range(100, 180)
        d.respond(1)
        assert d.read_datas(14)[13] == 1  # one measurement completed

        # Upload code 4 goes out as device code 2, the data words exchanged.
        assert d.upload(4, 104, 204) == fieldlink.UploadBlock(2, 204, 104)
        assert d.read_state().state == 4
        assert d.read_datas(5)[3:5] == [204, 104]

        d.write_params(10, 20, 30, 40, 65535)
        assert d.read_datas(10)[5:] == [10, 20, 30, 40, 65535]
    assert device.handle is None


def test_every_operation_reports_the_device_refusing(simulator):
    sim = simulator("--fault", "exception")
    name = "PLC device 127.0.0.1:%d" % sim.port
    operations = [
        (lambda d: d.read_vcc(), "reading the supply voltage (register 0)"),
        (lambda d: d.read_weight(), "reading the weight (register 1)"),
        (lambda d: d.read_state(), "reading the state (registers 0 to 2)"),
        (lambda d: d.read_datas(3), "reading 3 registers from register 0"),
        (lambda d: d.respond(1), "writing the response state (register 2)"),
        (lambda d: d.upload(1, 2, 3), "writing the upload block (registers 1, 3 and 4)"),
        (lambda d: d.write_params(1, 2, 3, 4, 5), "writing the parameters (registers 5 to 9)"),
        (lambda d: d.send_command(1, 0), "sending command 1 with parameter 0"),
    ]
    with fieldlink.PlcDevice("127.0.0.1", sim.port) as device:
        for call, operation in operations:
            with pytest.raises(fieldlink.DeviceError) as caught:
                call(device)
            error = caught.value
            assert (error.operation, error.device, error.result) == (operation, name, -1)
            # The library's cause: exception 4, the simulator's fault.
            assert (error.code, error.exception) == (256 + 4, 4)
            assert error.text == "exception 4 (server device failure)"
            assert str(error) == "%s failed on the %s: %s" % (operation, name, error.text)


def test_device_refuses_a_command(simulator):
    sim = simulator()
    with fieldlink.PlcDevice("127.0.0.1", sim.port) as device:
        with pytest.raises(fieldlink.DeviceError, match="sending command 9 with parameter 0"):
            device.send_command(9, 0)
        device.read_state()  # the link stays usable


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_failed_connection_frees_the_handle():
    device = fieldlink.PlcDevice("127.0.0.1", free_port())
    with pytest.raises(fieldlink.DeviceError, match="^connecting failed on the PLC device") as e:
        with device:
            pytest.fail("the block must not run")
    assert (e.value.code, e.value.text, e.value.exception) == (3, "connection refused", None)
    assert device.handle is None
    with pytest.raises(fieldlink.DeviceError, match=r"PLC device 127\.0\.0\.1:\d+ \(closed\)"):
        device.read_vcc()


@pytest.mark.parametrize("make", [
    lambda: fieldlink.PlcDevice("1234567890.123456", 502),  # longer than an IPv4 address
    lambda: fieldlink.WrDevice("/dev/ttyS0", 9600, "X"),
    lambda: fieldlink.WrDevice("/dev/ttyS0", 0),
], ids=["long address", "parity X", "baud 0"])
def test_handle_that_cannot_be_made(make):
    with pytest.raises(fieldlink.DeviceError, match="^creating the handle failed") as e:
        make()
    assert e.value.code == 1 and e.value.text.startswith("invalid argument (")


@pytest.mark.parametrize("call, message", [
    (lambda d: d.respond(65536), "the response state must be a 16-bit word"),
    (lambda d: d.respond(-1), "the response state must be a 16-bit word"),
    (lambda d: d.read_datas(70000), "the count must be a 16-bit word"),
    (lambda d: d.write_params(1, 2, 3, 4, 1 << 16), "parameter 5 must be a 16-bit word"),
    (lambda d: d.send_command(1, 0, timeout=-1), "the time-out must be"),
    (lambda d: d.send_command(1, 0, timeout=float("nan")), "the time-out must be"),
], ids=["65536", "-1", "count", "parameter", "negative time-out", "NaN time-out"])
def test_values_that_do_not_fit_their_word(call, message):
    # ctypes would pass them on, cut to 16 bits, and the device would get
    # another word than the one meant.
    device = fieldlink.PlcDevice("127.0.0.1", 1)
    with pytest.raises(ValueError, match=message):
        call(device)
    device.close()
    with pytest.raises(ValueError, match="one character"):
        fieldlink.WrDevice("/dev/ttyS0", 9600, "NE")


@pytest.mark.parametrize("make, message", [
    # ctypes would cut the port to 16 bits (70000 is port 4464) and the other
    # numbers to 32; a C string ends at the first NUL.
    (lambda: fieldlink.PlcDevice("127.0.0.1", 70000), "the port must be from 0 to 65535"),
    (lambda: fieldlink.PlcDevice("127.0.0.1", -1), "the port must be from 0 to 65535"),
    (lambda: fieldlink.PlcDevice("127.0.0.1\0.5", 502), "the address must not contain a NUL"),
    (lambda: fieldlink.WrDevice("/dev/ttyS0\0x"), "the port name must not contain a NUL"),
    (lambda: fieldlink.WrDevice("/dev/ttyS0", (1 << 32) + 9600), "the baud rate must be from"),
    (lambda: fieldlink.WrDevice("/dev/ttyS0", 9600, "N", 1 << 32), "the data bits must be from"),
    (lambda: fieldlink.WrDevice("/dev/ttyS0", 9600, "N", 8, -(1 << 33)),
     "the stop bits must be from"),
], ids=["port 70000", "port -1", "NUL in address", "NUL in port name", "baud 2^32 + 9600",
        "data bits 2^32", "stop bits -2^33"])
def test_arguments_that_would_reach_the_library_changed(make, message):
    with pytest.raises(ValueError, match=message):
        make()


def test_a_degree_the_library_refuses_is_refused_before_anything_is_allocated():
    # A degree of 10^9 would first make an array of 10^9 + 1 doubles.
    points = [(1, 1), (2, 2), (3, 3)]
    for degree, message in [(10**9, "degree 1000000000 needs at least 1000000001 points, not 3"),
                            (3, "degree 3 needs at least 4 points"),
                            (-5, "the degree must be 0 or more"),
                            (1 << 40, "the degree must be from")]:
        with pytest.raises(ValueError, match=message):
            fieldlink.linearize(points, degree)
    assert len(fieldlink.linearize(points, 2)) == 3  # the largest degree three points take


def test_leaving_the_block_closes_the_link():
    """A listener sees the connection end when the block ends, also when the
    block raises."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        listener.settimeout(5)
        port = listener.getsockname()[1]
        for failing in (False, True):
            device = fieldlink.PlcDevice("127.0.0.1", port)
            try:
                with device:
                    peer, _ = listener.accept()
                    if failing:
                        raise KeyError("in the block")
            except KeyError:
                pass
            with peer:
                peer.settimeout(5)
                assert peer.recv(1) == b"", "the link is still open"
            assert device.handle is None
            device.close()  # again: nothing left to free


def test_time_out_reaches_the_library(simulator):
    """A command waits for as long as it is told: a reply 300 ms late is
    missed under 0.1 s and received under 1.5 s."""
    sim = simulator("--latency", 300)
    with fieldlink.PlcDevice("127.0.0.1", sim.port) as device:
        with pytest.raises(fieldlink.DeviceError):
            device.send_command(1, 0, timeout=0.1)
        time.sleep(0.4)  # the late reply arrives and is dropped with the link
        device.connect()
        device.send_command(1, 0, timeout=1.5)


POINTS = [tuple(int(v) for v in line.split(","))
          for line in open(os.path.join(ROOT, "docs", "examples", "calibration.csv"))
          if line[:1].isdigit()]


@pytest.mark.parametrize("degree", [0, 1, 2, 3, 4])
def test_linearize_gives_the_library_s_own_bits(elsewhere, degree):
    path = os.path.join(elsewhere, "points.csv")
    with open(path, "w") as f:
        f.write("raw,reference\n" + "".join("%d,%d\n" % p for p in POINTS))
    expected = tool_json("calibrate", path, "--degree", degree)["coefficients"]
    coefficients = fieldlink.linearize(POINTS, degree)
    assert coefficients == expected  # bit for bit
    padded = ",".join(repr(c) for c in coefficients)
    for raw in (0, 1002, 44999, 65535):
        assert fieldlink.calc_value(raw, coefficients) == \
            tool_json("eval", raw, "--coeffs", padded)["value"]


@pytest.mark.parametrize("points, degree", [
    ([], 1),
    ([(1, 1), (2, 2)], 2),             # three coefficients need three raw readings
    ([(5, 1), (5, 2), (5, 3)], 1),     # one distinct raw reading
    ([(1, 1), (2, 2)], -1),
], ids=["no points", "too few", "one abscissa", "negative degree"])
def test_fit_that_cannot_be_computed(points, degree):
    with pytest.raises(fieldlink.CalibrationError):
        fieldlink.linearize(points, degree)


def test_calc_value_arguments():
    assert fieldlink.calc_value(10, [3, 2]) == 23.0
    assert fieldlink.calc_value(2, [0, 0, 0, 0, 1]) == 16.0
    with pytest.raises(ValueError, match="at most 5 coefficients"):
        fieldlink.calc_value(1, [0] * 6)
    with pytest.raises(ValueError, match="16-bit"):
        fieldlink.calc_value(65536, [1])


def test_the_exports_stay_reachable(simulator):
    lib = fieldlink.default_library()
    assert lib.CalcValue(3, 1.0, 2.0, 0.0, 0.0, 0.0) == 7.0
    sim = simulator()
    with fieldlink.PlcDevice("127.0.0.1", sim.port) as device:
        words = (ctypes.c_ushort * 3)()
        assert lib.ReadDatas(device.handle, words, 3) == 3
        assert lib.ReadVcc(None, words) == -1


def test_loader_order(monkeypatch, elsewhere):
    real = os.environ["FIELDLINK_LIBRARY"]
    missing = os.path.join(elsewhere, "libfieldlink.so")
    # The path given wins over the environment.
    monkeypatch.setenv("FIELDLINK_LIBRARY", missing)
    assert fieldlink.Library(real).path == real
    # A library that is named but missing is an error, not a reason to look
    # elsewhere.
    with pytest.raises(fieldlink.LibraryNotFoundError, match="FIELDLINK_LIBRARY"):
        fieldlink.Library()
    with pytest.raises(fieldlink.LibraryNotFoundError, match="the path given"):
        fieldlink.Library(missing)


def test_module_names_the_library_it_finds(elsewhere):
    # FIELDLINK_LIBRARY names the build's development link; the file loaded
    # is the versioned one behind it.
    run = subprocess.run([sys.executable, "-m", "fieldlink"], cwd=elsewhere, capture_output=True,
                         text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    package, library = run.stdout.splitlines()
    assert package == "fieldlink package %s in %s" % (
        fieldlink.__version__, os.path.dirname(os.path.abspath(fieldlink.__file__)))
    real = os.path.realpath(os.environ["FIELDLINK_LIBRARY"])
    assert library == "library %s, version %s" % (real, fieldlink.__version__)

    missing = dict(os.environ, FIELDLINK_LIBRARY=os.path.join(elsewhere, "libfieldlink.so"))
    run = subprocess.run([sys.executable, "-m", "fieldlink"], cwd=elsewhere, env=missing,
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 1 and "FIELDLINK_LIBRARY" in run.stderr
