#!/usr/bin/env python3
"""End-to-end checks of the two tools: the command-line tool `fieldlink`
against the simulator `fieldlink-sim`, over Modbus TCP and over Modbus RTU on
a pseudo-terminal; the simulator seen from an independent Modbus client
(mbpoll); its fault injection as the tool sees it; and the tool's
calibration against the library's own Linearize.

Run one group:  tools_test.py ToolOverTcp   (unittest test case names)

Environment:
  FIELDLINK_TOOL, FIELDLINK_SIM   the two programs
  FIELDLINK_TOOL_RUNNER, FIELDLINK_SIM_RUNNER
                                  optional launcher for each (cmake/wine-run
                                  for the Windows builds)
  FIELDLINK_LIBRARY               the native libfieldlink.so, for the
                                  calibration reference values
"""
import ctypes
import json
import os
import pty
import queue
import re
import select
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.environ.get("FIELDLINK_TOOL", "")
SIM = os.environ.get("FIELDLINK_SIM", "")
TOOL_RUNNER = os.environ.get("FIELDLINK_TOOL_RUNNER", "")
SIM_RUNNER = os.environ.get("FIELDLINK_SIM_RUNNER", "")
LIBRARY = os.environ.get("FIELDLINK_LIBRARY", "")
# Wine takes a while to start a program; a native one answers at once.
TOOL_TIMEOUT = 60 if TOOL_RUNNER else 20
# Long enough that a measurement is still running when the next tool run
# looks at it: under Wine a program starts slowly, and under a sanitizer on a
# loaded machine two native runs may take a few hundred milliseconds.
SETTLE_MS = 2500 if TOOL_RUNNER else 1500

# State codes in the host's numbering, for the simulator's device states
# (device idle 1, measuring 2, settled 3, error 4).
HOST_IDLE, HOST_MEASURING, HOST_SETTLED, HOST_ERROR = 2, 4, 3, 1

# What the library prints on standard output when the grain type cannot be
# issued: its console line in the GBK code page.
GRAIN_TYPE_FAILED = bytes.fromhex("CFC2B7A2C1B8D6D6CAA7B0DC210A")


def strict_json(text):
    """JSON as the standard has it: NaN and Infinity are not numbers."""
    def refuse(name):
        raise ValueError("not JSON: " + name)
    return json.loads(text, parse_constant=refuse)


def command(runner, program, *args):
    return ([runner] if runner else []) + [program] + [str(a) for a in args]


def run_captured(argv, timeout):
    """Runs a program with its output going to files, not pipes: a program
    under Wine may leave a helper process behind that holds on to what it
    inherited, and a pipe would then never reach its end."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                           timeout=timeout)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(argv, p.returncode, out.read(), err.read())


class Sim:
    """A running simulator (TCP on `port`, 0: a free one); stopped (by its
    pid) when the block ends. With
    control=True its standard input is a pipe, and place() sets the load on
    its pan."""

    def __init__(self, *args, rtu_pty=False, tcp=True, port=0, control=False, preexec_fn=None):
        self.control = control
        self.args = list(args)
        self.preexec_fn = preexec_fn
        if tcp:
            self.args = ["--listen", "127.0.0.1:%d" % port] + self.args
        else:
            self.args = ["--no-tcp"] + self.args
        if rtu_pty:
            self.args.append("--rtu-pty")
        # A bound on the simulator's life, should the test itself be killed.
        self.args += ["--exit-after", "300"]
        self.lines = []
        self.port = None
        self.pty = None

    def __enter__(self):
        self.errors = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(command(SIM_RUNNER, SIM, *self.args),
                                     stdin=subprocess.PIPE if self.control else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE,
                                     stderr=self.errors, text=True,
                                     preexec_fn=self.preexec_fn)
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        deadline = time.monotonic() + (90 if SIM_RUNNER else 15)
        while True:
            left = deadline - time.monotonic()
            try:
                line = self._queue.get(timeout=max(left, 0.01))
            except queue.Empty:
                self._kill()
                raise AssertionError("the simulator did not start: " + repr(self.lines))
            if line is None:
                self.errors.seek(0)
                raise AssertionError("the simulator ended: " + self.errors.read())
            m = re.search(r"Modbus TCP 127\.0\.0\.1:(\d+)", line)
            if m:
                self.port = int(m.group(1))
            m = re.search(r"Modbus RTU (\S+),", line)
            if m:
                self.pty = m.group(1)
            if line.endswith("ready"):
                return self

    def place(self, grams):
        """Puts `grams` on the pan and waits until the simulator has taken it."""
        self.proc.stdin.write("load %s\n" % grams)
        self.proc.stdin.flush()
        deadline = time.monotonic() + (30 if SIM_RUNNER else 10)
        while True:
            line = self._queue.get(timeout=max(deadline - time.monotonic(), 0.01))
            if line is None or line.endswith("pan load %g g" % float(grams)):
                assert line is not None, "the simulator ended"
                return

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\r\n")
            self.lines.append(line)
            self._queue.put(line)
        self._queue.put(None)

    def _kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)

    def stop(self, sig=signal.SIGTERM):
        """Stops the simulator; natively it must end cleanly, with status 0."""
        if self.control:
            self.proc.stdin.close()
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            status = self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self._kill()
            raise AssertionError("the simulator did not stop on signal %d" % sig)
        # The last lines; under Wine the end of the pipe may come late, and
        # the reader is then left to finish on its own.
        self._reader.join(timeout=2 if SIM_RUNNER else 10)
        if not self._reader.is_alive():
            self.proc.stdout.close()
        self.errors.close()
        return status

    def __exit__(self, kind, value, trace):
        status = self.stop()
        if kind is None and not SIM_RUNNER:
            assert status == 0, "simulator exit status %d" % status
            assert self.lines[-1].endswith("stopped"), self.lines[-1:]

    def log_lines(self):
        return [l for l in self.lines if not l.startswith("fieldlink-sim:")]


class ToolCase(unittest.TestCase):
    """Runs the tool and checks its exit status and messages."""

    target = []  # --tcp ... or --rtu ..., set by each test

    def run_tool(self, *args, binary=False):
        p = run_captured(command(TOOL_RUNNER, TOOL, *self.target, *args), TOOL_TIMEOUT)
        if binary:
            return p
        # Windows programs end their lines with CR LF.
        out, err = (b.decode("utf-8", "replace").replace("\r\n", "\n")
                    for b in (p.stdout, p.stderr))
        return subprocess.CompletedProcess(p.args, p.returncode, out, err)

    def ok(self, *args):
        p = self.run_tool(*args)
        self.assertEqual(p.returncode, 0, "%s: %s" % (args, p.stderr))
        self.assertEqual(p.stderr, "", args)
        return p.stdout

    def ok_json(self, *args):
        return strict_json(self.ok(*args, "--json"))

    def fails(self, status, *args, binary=False):
        p = self.run_tool(*args, binary=binary)
        self.assertEqual(p.returncode, status, "%s: %s %s" % (args, p.stdout, p.stderr))
        err = p.stderr.decode() if binary else p.stderr
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, "one line on standard error: %r" % err)
        self.assertTrue(lines[0].startswith("fieldlink: "), lines[0])
        return p

    def wait_for_state(self, host_state, limit_s=20):
        deadline = time.monotonic() + limit_s
        while True:
            s = self.ok_json("state")
            if s["state"] == host_state or time.monotonic() > deadline:
                return s
            time.sleep(0.1)

    def words(self, count):
        return self.ok_json("data", count)["words"]


class MeasurementCycle:
    """The whole life of a measurement, through every device command of the
    tool; shared by the TCP and the RTU device."""

    def measurement_cycle(self):
        # Fresh device: pan empty, idle; the supply near 12.00 V.
        self.assertEqual(self.ok_json("state"),
                         {"state": HOST_IDLE, "state_name": "idle", "value": 0})
        self.assertIn(self.ok_json("vcc")["vcc"], range(1197, 1204))
        self.assertEqual(self.ok_json("weight")["weight"], 1000)

        # Starting a measurement before any grain type is an error (value 1)
        # that the response 1 acknowledges.
        self.ok("command", 2, 0)
        self.assertEqual(self.ok_json("state"), {"state": HOST_ERROR, "state_name": "error",
                                                 "value": 1})
        self.ok("respond", 1)
        self.assertEqual(self.ok_json("state")["state"], HOST_IDLE)

        # Command 3: the library issues the grain type, then starts.
        self.assertEqual(self.ok_json("command", 3, 7), {"command": 3, "parameter": 7})
        self.assertEqual(self.words(13)[12], 7)  # grain type in force
        settled = self.wait_for_state(HOST_SETTLED)
        self.assertEqual(settled["state"], HOST_SETTLED)
        self.assertIn(settled["value"], range(100, 180))  # moisture in 0.1 %
        w1, w2 = self.ok_json("weight")["weight"], self.ok_json("weight")["weight"]
        self.assertEqual(w1, w2, "a settled weight stands still")
        self.assertGreater(w1, 1000 + 40 * 150)

        # Accepting the result empties the pan and counts the measurement.
        self.ok("respond", 1)
        words = self.words(14)
        self.assertEqual((words[0], words[2], words[13]), (1, 1, 1))

        # The upload code goes out in the device's numbering and comes back
        # through the state code in the host's: every code makes the round trip.
        for host_code in (4, 3, 1, 2):
            with self.subTest(upload=host_code):
                up = self.ok_json("upload", host_code, 100 + host_code, 200 + host_code)
                self.assertEqual(up["code"], host_code)
                self.assertEqual((up["register3"], up["register4"]),
                                 (200 + host_code, 100 + host_code))
                self.assertEqual(self.ok_json("state")["state"], host_code)
                words = self.words(15)
                self.assertEqual((words[3], words[4], words[14]),
                                 (200 + host_code, 100 + host_code, up["device_code"]))

        self.ok("params", 10, 20, 30, 40, 50)
        self.assertEqual(self.words(10)[5:10], [10, 20, 30, 40, 50])

        # The device refuses unknown commands and grain type 0.
        for cmd, param in ((9, 0), (5, 0)):
            with self.subTest(command=cmd):
                p = self.fails(1, "command", cmd, param)
                self.assertIn("sending command %d with parameter %d failed" % (cmd, param),
                              p.stderr)

        # The same, readable by people.
        self.assertRegex(self.ok("vcc"), r"^supply voltage word: \d+ \(0x[0-9a-f]{4}\)\n$")
        self.assertRegex(self.ok("state"),
                         r"^state: 2 \(idle; host's numbering\)\nvalue word: \d+")
        table = self.ok("data", 3).splitlines()
        self.assertEqual(table[0].split(), ["register", "word", "hex"])
        self.assertEqual(table[1].split(), ["0", "1", "0x0001"])
        self.assertIn("register 1 = 1 (device code for upload code 2), register 3 = 9, "
                      "register 4 = 8", self.ok("upload", 2, 8, 9))
        watched = self.ok("watch", "--count", 3, "--interval", 10).splitlines()
        self.assertEqual(len(watched), 3)
        self.assertRegex(watched[2], r"^#3\s+state 2\s+value \d+\s+weight 1000\s+vcc \d+$")


class ToolOverTcp(ToolCase, MeasurementCycle):
    def test_measurement_cycle(self):
        with Sim("--settle-ms", SETTLE_MS) as sim:
            self.target = ["--tcp", "127.0.0.1:%d" % sim.port]
            self.measurement_cycle()

    def test_calibrated_weight_and_watch_json(self):
        coeffs = "-24.193448066711426,0.02485733525827527,-4.6889596205801354e-08"
        with Sim("--settle-ms", 200) as sim:
            self.target = ["--tcp", "127.0.0.1:%d" % sim.port]
            self.assertAlmostEqual(self.ok_json("weight", "--coeffs", coeffs)["calibrated"],
                                   0.0, delta=1.0)
            # For people: to the resolution of one count (0.025 g here), with
            # the unit; the state by its name.
            for args, shown in ((["weight", "--coeffs", "0,0.025", "--unit", "g"],
                                 r"\ncalibrated: 25\.00 g$"),
                                (["weight", "--coeffs", "0,2.5"], r"\ncalibrated: 2500$"),
                                (["weight", "--coeffs", "-25,0.025", "--unit", "kg"],
                                 r"\ncalibrated: 0\.00 kg$"),
                                (["watch", "--count", 1, "--coeffs", "0,0.0001", "--unit", "t"],
                                 r" calibrated 0\.1000 t$"),
                                (["state", "--json"], r'"state_name": ?"idle"')):
                with self.subTest(args=args):
                    self.assertRegex(self.ok(*args).strip(), shown)
            samples = [json.loads(l) for l in
                       self.ok("watch", "--count", 2, "--interval", 0, "--json",
                               "--coeffs", coeffs).splitlines()]
            self.assertEqual([s["sample"] for s in samples], [1, 2])
            self.assertTrue(all(s["ok"] and s["state"] == HOST_IDLE for s in samples))


@unittest.skipUnless(sys.platform.startswith("linux"), "pseudo-terminals")
class ToolOverRtu(ToolCase, MeasurementCycle):
    def test_measurement_cycle(self):
        with Sim("--settle-ms", SETTLE_MS, rtu_pty=True, tcp=False) as sim:
            self.target = ["--rtu", sim.pty + ":19200:E:8:1"]
            self.measurement_cycle()

    def test_silent_device(self):
        with Sim("--fault", "silence", rtu_pty=True, tcp=False) as sim:
            self.target = ["--rtu", sim.pty]
            self.assertIn("reading the state (registers 0 to 2) failed on the Wr device on "
                          + sim.pty, self.fails(1, "state").stderr)


@unittest.skipUnless(TOOL_RUNNER and os.environ.get("WINEPREFIX"), "the Windows tool under Wine")
class WindowsSerialPortName(ToolCase):
    """Windows opens ports from COM10 up only as \\\\.\\COMn; the library
    accepts the plain name. Wine's prefix maps COM12 to the pseudo-terminal
    of a (native) simulator."""

    def test_com12(self):
        with Sim(rtu_pty=True, tcp=False) as sim:
            devices = os.path.join(os.environ["WINEPREFIX"], "dosdevices")
            os.makedirs(devices, exist_ok=True)
            link = os.path.join(devices, "com12")
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(sim.pty, link)
            try:
                for name in ("COM12", "com12", r"\\.\COM12"):
                    with self.subTest(name=name):
                        self.target = ["--rtu", name + ":19200:E:8:1"]
                        self.assertEqual(self.words(3), [1, 1000, 0])
            finally:
                os.remove(link)


def linearize(points, degree):
    """The coefficients that the library's own Linearize gives."""
    lib = ctypes.CDLL(LIBRARY)
    lib.Linearize.argtypes = [ctypes.POINTER(ctypes.c_float), ctypes.POINTER(ctypes.c_float),
                              ctypes.POINTER(ctypes.c_double), ctypes.c_int, ctypes.c_int]
    lib.Linearize.restype = ctypes.c_int
    n = len(points)
    x = (ctypes.c_float * n)(*[p[0] for p in points])
    y = (ctypes.c_float * n)(*[p[1] for p in points])
    c = (ctypes.c_double * (max(degree, 1) + 1))()
    assert lib.Linearize(x, y, c, degree, n) == 1
    return list(c)


def calc_value(raw, c):
    """CalcValue's arithmetic: each power term on its own, lowest first."""
    c = list(c) + [0.0] * (5 - len(c))
    x = float(raw)
    v = x * c[1] + c[0]
    v = v + (x * c[2]) * x
    v = v + ((x * c[3]) * x) * x
    return v + (((x * c[4]) * x) * x) * x


class Calibration(ToolCase):
    CASES = [
        # points, degree, the coefficients known from the fit's definition
        ([(1, 5), (3, 9)], 1, [3.0, 2.0]),
        ([(1, 5), (3, 9)], 0, [3.0, 2.0]),
        ([(0, 1), (1, 3), (2, 5), (3, 7)], 1, [1.0, 2.0]),
        ([(x, x * x + 1) for x in range(5)], 2, [1.0, 0.0, 1.0]),
        # single precision, not the exact parabola 5/3 + x^2/3
        ([(1, 2), (2, 3), (4, 7)], 2,
         [1.666663408279419, 3.337860107421875e-06, 0.33333271741867065]),
    ]

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def csv(self, text, name="points.csv"):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def check_report(self, report, points, degree, coefficients):
        self.assertEqual(report["degree"], degree)
        self.assertEqual(report["coefficients"], coefficients)  # bit for bit
        rows = report["points"]
        self.assertEqual([(r["raw"], r["reference"]) for r in rows],
                         [(float(x), float(y)) for x, y in points])
        for r in rows:
            self.assertEqual(r["fitted"], calc_value(r["raw"], coefficients))
            self.assertEqual(r["residual"], r["reference"] - r["fitted"])
        worst = max(rows, key=lambda r: abs(r["residual"]))
        self.assertEqual(report["largest_error"]["residual"], worst["residual"])

    def test_known_fits(self):
        for points, degree, expected in self.CASES:
            with self.subTest(points=points, degree=degree):
                path = self.csv("raw,reference\n" + "".join("%d,%r\n" % p for p in points))
                report = self.ok_json("calibrate", path, "--degree", degree)
                self.check_report(report, points, degree, expected)
                if LIBRARY:
                    self.assertEqual(linearize(points, degree), expected)

    def test_shipped_example_with_plot(self):
        path = os.path.join(HERE, "..", "..", "docs", "examples", "calibration.csv")
        with open(path) as f:
            points = [tuple(int(v) for v in line.split(",")) for line in f if line[:1].isdigit()]
        plot = os.path.join(self.dir.name, "fit.svg")
        report = self.ok_json("calibrate", path, "--degree", 2, "--plot", plot)
        expected = linearize(points, 2) if LIBRARY else report["coefficients"]
        self.check_report(report, points, 2, expected)

        # The plot: every point above, every residual below, and the curve.
        svg = ET.parse(plot).getroot()
        ns = {"s": "http://www.w3.org/2000/svg"}
        self.assertEqual(len(svg.findall(".//s:circle[@class='point']", ns)), len(points))
        self.assertEqual(len(svg.findall(".//s:circle[@class='residual']", ns)), len(points))
        curve = svg.find(".//s:polyline[@id='curve']", ns)
        self.assertGreater(len(curve.get("points").split()), 100)

        # People get the same coefficients, with round-trip precision.
        human = self.ok("calibrate", path, "--degree", 2)
        printed = [float(v) for v in re.findall(r"^  c\d = (\S+)$", human, re.M)]
        self.assertEqual(printed, expected)
        # The largest error is a size, as in the degree's line and the record,
        # whichever side of the curve its point lies (here below: a negative
        # residual).
        worst = report["largest_error"]
        self.assertLess(worst["residual"], 0)
        largest = re.search(r"^largest error: (\S+)(?: \S+)? at raw (\d+) ", human, re.M)
        self.assertIsNotNone(largest, human)
        self.assertEqual(float(largest.group(1)), float("%.6g" % abs(worst["residual"])))
        self.assertEqual(int(largest.group(2)), worst["raw"])
        self.assertEqual(len(re.findall(r"^\s+\d+\s+\S+\s+\S+\s+\S+$", human, re.M)),
                         len(points))

    def test_degree_chosen_by_tolerance(self):
        # The simulator's pan is slightly curved: the lower the tolerance, the
        # higher the degree. A degree is judged at its points and between
        # them (each point predicted by the fit of the others): degree 2 is
        # within 1 g at the points, not between them.
        path = os.path.join(HERE, "..", "..", "docs", "examples", "calibration.csv")
        for tolerance, degree in ((50, 1), (1, 3)):
            with self.subTest(tolerance=tolerance):
                report = self.ok_json("calibrate", path, "--degree", "auto",
                                      "--tolerance", tolerance)
                self.assertEqual(report["degree"], degree)
                trials = report["degree_choice"]["trials"]
                self.assertEqual([t["degree"] for t in trials], list(range(1, degree + 1)))
                self.assertEqual([t["within"] for t in trials], [False] * (degree - 1) + [True])
                self.assertEqual(trials[-1]["largest_error"],
                                 abs(report["largest_error"]["residual"]))
                self.assertLessEqual(trials[-1]["error_between_points"], tolerance)
                self.assertEqual(report["coefficients"],
                                 self.ok_json("calibrate", path, "--degree", degree)["coefficients"])
        trials = self.ok_json("calibrate", path, "--degree", "auto",
                              "--tolerance", 1)["degree_choice"]["trials"]
        self.assertLessEqual(trials[1]["largest_error"], 1)
        self.assertGreater(trials[1]["error_between_points"], 1)
        # Why none is chosen, before any record: beyond the tolerance even at
        # the points; within it at the points, not between them; too few
        # points to tell at all.
        three = self.csv("raw,g\n0,0\n10,1\n20,4\n")
        for points, tolerance, why in (
                (path, 0.05, "no degree from 1 to 4 keeps the largest error within 0.05 grams "
                             "(the best, degree 4, has "),
                (path, 0.2, "11 points are too few to keep the error between them within 0.2 "
                            "grams: degree 3 is within it at the points, but a point predicted "
                            "by the fit of the others is off by up to 0.2384 grams; about 1 more "
                            "point, spread over the range, would do"),
                (three, 1e-5, "3 points are too few to know the error between them: degree 2 "
                              "is within 1e-05 g at the points, but it takes at least 4 points "
                              "with different raw readings to check a fit of degree 2 at loads "
                              "it was not fitted to (1 more point)")):
            with self.subTest(tolerance=tolerance):
                p = self.fails(1, "calibrate", points, "--degree", "auto", "--tolerance",
                               tolerance)
                self.assertIn(why, p.stderr)
        p = self.fails(1, "calibrate", self.csv("0,0\n10,1\n20,5\n"), "--degree", "auto",
                       "--tolerance", 1e-9)
        self.assertIn("the best, degree 2", p.stderr)
        self.assertIn("degree 3: no fit (a fit of degree 3 needs at least 4 different raw "
                      "readings, not 3)", p.stdout)

    def plot_of(self, text, degree):
        plot = os.path.join(self.dir.name, "fit.svg")
        report = self.ok_json("calibrate", self.csv(text), "--degree", degree, "--plot", plot)
        return ET.parse(plot).getroot(), report

    def test_plot_of_references_a_unit_in_the_last_place_apart(self):
        # A range narrower than the values' resolution once drew tick marks
        # for ever (the tool ran out of memory); now it draws the few it can.
        svg, report = self.plot_of("5,1.25\n9,1.2500000000000002\n", 1)
        self.assertEqual(len(report["points"]), 2)
        self.assertLess(len(svg.findall(".//{http://www.w3.org/2000/svg}line")), 200)

    def test_plot_carries_the_record(self):
        ns = {"s": "http://www.w3.org/2000/svg"}
        path = os.path.join(HERE, "..", "..", "docs", "examples", "calibration.csv")
        with open(path) as f:
            svg, report = self.plot_of(f.read(), 2)
        titles = [t.text for t in svg.findall(".//s:text[@class='axis-title']", ns)]
        self.assertEqual(titles, ["raw reading", "reference (grams)",
                                  "raw reading", "residual (grams)"])
        c = report["coefficients"]
        self.assertEqual(svg.find(".//s:text[@id='equation']", ns).text,
                         "fit of degree 2: grams = %.6g + %.6g·raw - %.6g·raw²"
                         % (c[0], c[1], -c[2]))
        self.assertEqual(svg.find(".//s:text[@id='errors']", ns).text,
                         "largest residual %.4g grams (at raw %d), RMS residual %.4g grams"
                         % (abs(report["largest_error"]["residual"]),
                            report["largest_error"]["raw"], report["rms_error"]))
        self.assertIsNone(svg.find(".//s:text[@id='rounding-note']", ns))

        def box(element):
            return [float(element.get(k)) for k in ("x", "y", "width", "height")]

        # Rising points leave the top left free, falling ones the top right;
        # points in every corner push the legend out of the panel.
        shipped = [l.split(",") for l in open(path) if l[:1].isdigit()]
        cases = {
            "rising": "".join("%s,%s\n" % (r, g.strip()) for r, g in shipped),
            "falling": "".join("%s,%d\n" % (r, 1000 - int(g)) for r, g in shipped),
            "corners": "0,0\n1,10\n2,0\n3,10\n4,0\n5,10\n",
        }
        for name, text in cases.items():
            with self.subTest(points=name):
                svg, _ = self.plot_of(text, 1)
                x, y, w, h = box(svg.find(".//s:g[@id='legend']/s:rect", ns))
                self.assertLessEqual(y + h, float(svg.get("height")))
                for point in svg.findall(".//s:circle[@class='point']", ns):
                    cx, cy, r = (float(point.get(k)) for k in ("cx", "cy", "r"))
                    self.assertFalse(x - r <= cx <= x + w + r and y - r <= cy <= y + h + r,
                                     "the legend covers the point at %g,%g" % (cx, cy))
                panel = box(svg.find(".//s:g[@id='fit']/s:rect", ns))
                self.assertEqual(name == "corners", y >= panel[1] + panel[3])

        # An exact fit: the residual axis stops at the rounding level of a
        # single-precision fit, and says so, instead of blowing zeros up.
        svg, report = self.plot_of("raw,volts\n1,5\n3,9\n5,13\n", 1)
        self.assertEqual(report["largest_error"]["residual"], 0)
        self.assertIn("rounding level", svg.find(".//s:text[@id='rounding-note']", ns).text)
        ticks = [abs(float(t.text)) for t in
                 svg.findall(".//s:g[@id='residuals']/s:text[@class='ytick']", ns)]
        self.assertLess(max(ticks), 1e-4)
        self.assertGreater(max(ticks), 1e-6)

    def test_eval(self):
        self.assertEqual(self.ok_json("eval", 10, "--coeffs", "3,2"), {"raw": 10, "value": 23})
        # JSON has no infinity or NaN: such a value is null.
        self.assertEqual(self.ok_json("eval", 1, 65535, "--coeffs", "0,0,0,0,1e300"),
                         [{"raw": 1, "value": 1e300}, {"raw": 65535, "value": None}])
        # Finite coefficients whose terms overflow to +inf and -inf: NaN.
        self.assertEqual(self.ok_json("eval", 65535, "--coeffs", "0,0,0,1e300,-1e300"),
                         {"raw": 65535, "value": None})
        self.assertEqual(self.ok("eval", 0, 1, 65535, "--coeffs", "0.5,0,0,0,1").splitlines(),
                         ["0 -> 0.5", "1 -> 1.5", "65535 -> %.17g" % calc_value(65535,
                                                                              [0.5, 0, 0, 0, 1])])

    def test_unusable_points(self):
        long_line = "1," + "0" * 2000 + "\n"
        cases = [
            ("1,2\nx,3\n", 1, "line 2: expected two numbers, raw,reference"),
            ("1,2\n70000,3\n", 1, "line 2"),
            # A mistyped first point is no header.
            ("1O0,2\n200,3\n300,4\n", 1, "line 1: expected two numbers, raw,reference"),
            ("# head\nraw,g\n1,2\n2,x\n", 1, "line 4: expected two numbers"),
            ("raw;g\n1;2\n2;3\n", 1, "line 1: the fields are separated by ';'"),
            ("1;2\n2;3\n", 1, "line 1: the fields are separated by ';'"),
            ("raw,g\n" + long_line, 1, "line 2: longer than 1024 characters"),
            ("".join("%d,%d\n" % (i, i) for i in range(256)), 1,
             "line 256: more than 255 points; a calibration takes at most 255"),
            ("1,2\n1,3\n1,4\n", 1, "different raw readings"),
            ("1,2\n2,3\n", 2, "different raw readings"),
            ("# nothing\n", 1, "no points"),
        ]
        for text, degree, message in cases:
            with self.subTest(text=text):
                p = self.fails(1, "calibrate", self.csv(text), "--degree", degree)
                self.assertIn(message, p.stderr)
        # A header is a first line without numbers; a file of 255 points is
        # taken whole.
        report = self.ok_json("calibrate", self.csv(
            "raw,grams\n" + "".join("%d,%d\n" % (i, 2 * i) for i in range(255))), "--degree", 1)
        self.assertEqual(len(report["points"]), 255)
        # So is one whose first field is "raw", as a record's points.csv
        # begins, whatever the unit's name holds.
        report = self.ok_json("calibrate", self.csv("raw,cm3\n1,2\n2,4\n"), "--degree", 1)
        self.assertEqual(len(report["points"]), 2)
        # A file without line ends is refused at its first line, not read
        # into memory whole.
        if os.path.exists("/dev/zero") and not TOOL_RUNNER:
            self.assertIn("/dev/zero line 1: longer than 1024 characters",
                          self.fails(1, "calibrate", "/dev/zero", "--degree", 1).stderr)
        # Files that cannot be read say why.
        for path, reason in ((os.path.join(self.dir.name, "missing.csv"),
                              "No such file or directory"),
                             (self.dir.name, "it is a folder")):
            with self.subTest(path=path):
                p = self.fails(1, "calibrate", path, "--degree", 1)
                self.assertIn("cannot read %s: %s" % (path, reason), p.stderr)


class Usage(ToolCase):
    DEVICE_COMMANDS = ["vcc", "weight", "state", "data", "respond", "upload", "params",
                       "command", "watch"]

    def test_usage_errors(self):
        csv = os.path.join(HERE, "..", "..", "docs", "examples", "calibration.csv")
        tcp = ["--tcp", "127.0.0.1"]
        cases = [
            # command line, what the one line on standard error says
            ([], "subcommand is required"),
            (["frobnicate"], "unknown command 'frobnicate'"),
            (tcp + ["frobnicate", "1"], "unknown command 'frobnicate'"),
            (["--bogus"], "unknown option '--bogus'"),
            (["vcc"], "give --tcp ADDR[:PORT] or --rtu DEVICE"),
            (["--tcp", "localhost", "vcc"], "'localhost' is not a numeric IPv4 address"),
            (["vcc", "--tcp", "localhost"], "'localhost' is not a numeric IPv4 address"),
            (["--tcp", "127.0.0.1:99999", "vcc"], "'99999' is not a port number"),
            (tcp + ["--rtu", "/dev/null", "vcc"], "excludes"),
            (["--rtu", "/dev/ttyS0:9600:X", "vcc"], "parity 'X' is not N, E or O"),
            (tcp + ["data", "ten"], "N: 'ten' is not a number"),
            (tcp + ["data", "2.5"], "N: '2.5' is not a whole number"),
            (tcp + ["data", "126"], "N: 126 is out of range, 1 to 125"),
            (tcp + ["params", "1", "2", "3"], "5 required"),
            (tcp + ["respond", "65536"], "WORD: 65536 is out of range, 0 to 65535"),
            (tcp + ["command", "1", "0", "--timeout", "soon"], "--timeout: 'soon' is not a number"),
            (tcp + ["watch", "--count", "-1"], "--count: -1 is out of range"),
            (["calibrate", csv, "--degree", "5"], "--degree: 5 is out of range, 0 to 4"),
            (["calibrate", csv], "--degree is required"),
            # A tolerance that no error can be within, or every error is.
            (["calibrate", csv, "--degree", "auto", "--tolerance", "nan"],
             "--tolerance: 'nan' is not a finite number"),
            (["calibrate", csv, "--degree", "auto", "--tolerance", "inf"],
             "--tolerance: 'inf' is not a finite number"),
            (["calibrate", csv, "--degree", "auto", "--tolerance", "-1"],
             "--tolerance: -1 is out of range, at least 0"),
            (tcp + ["verify", "--coeffs", "0,1", "--points", "0", "--tolerance", "nan"],
             "--tolerance: 'nan' is not a finite number"),
            (["eval", "70000", "--coeffs", "1"], "RAW: 70000 is out of range, 0 to 65535"),
            (["eval", "1"], "--coeffs is required"),
            # An empty field would move the coefficients after it to lower
            # powers: 1,,2 must never become 1,2.
            (["eval", "1", "--coeffs", "1,,2"], "'1,,2' has an empty field (number 2)"),
            (["eval", "1", "--coeffs", ",1"], "has an empty field (number 1)"),
            (["eval", "1", "--coeffs", "1,2,"], "has an empty field (number 3)"),
            (["eval", "1", "--coeffs", "1,2,3,4,5,6"], "has 6 numbers, at most 5"),
            (["eval", "1", "--coeffs", "1,two"], "'two' is not a number"),
            (tcp + ["weight", "--coeffs", "1,,2"], "has an empty field"),
            # Every calibrated value of such a calibration is meaningless.
            (["eval", "1", "--coeffs", "1,nan"], "'1,nan': every coefficient must be finite"),
            (["eval", "1", "--coeffs", "-inf"], "every coefficient must be finite"),
            (tcp + ["watch", "--coeffs", "0,inf"], "every coefficient must be finite"),
            (tcp + ["verify", "--coeffs", "nan,1", "--points", "0", "--tolerance", "1"],
             "every coefficient must be finite"),
            (tcp + ["watch", "--coeffs", "0,,1"], "has an empty field"),
            # points.csv's header would read the unit back without the blank.
            (tcp + ["verify", "--coeffs", "0,1", "--points", "0", "--tolerance", "1",
                    "--unit", "g "],
             "--unit: up to 16 letters, digits or the signs % / . _ -, no space at either end"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertIn(message, self.fails(2, *args).stderr)

    def test_usage_error_points_at_the_help_that_lists_it(self):
        # An error in a command's own options sends the reader to that
        # command's help, which must list what the error names.
        csv = os.path.join(HERE, "..", "..", "docs", "examples", "calibration.csv")
        tcp = ["--tcp", "127.0.0.1"]
        cases = [
            (["calibrate", csv], "calibrate", "--degree"),
            (tcp + ["watch", "--count", "-1"], "watch", "--count"),
            (["eval", "70000", "--coeffs", "1"], "eval", "RAW"),
            (tcp + ["data", "126"], "data", "N"),
            (["--bogus"], None, "--tcp"),
            (["frobnicate"], None, "calibrate"),
        ]
        for args, name, listed in cases:
            with self.subTest(args=args):
                line = self.fails(2, *args).stderr.rstrip("\n")
                help_args = [name, "--help"] if name else ["--help"]
                self.assertTrue(line.endswith("(see fieldlink %s)" % " ".join(help_args)), line)
                self.assertIn(listed, self.ok(*help_args))

    def test_help(self):
        # The usage line names the program, not the path it was started by;
        # a device command says how to name the device.
        self.assertIn("Usage: fieldlink [OPTIONS] SUBCOMMAND", self.ok("--help"))
        for name in self.DEVICE_COMMANDS:
            with self.subTest(command=name):
                text = self.ok(name, "--help")
                self.assertRegex(text, r"(?m)^Usage: fieldlink %s \[OPTIONS\]" % name)
                self.assertIn("--tcp ADDR[:PORT]", text)
                self.assertIn("--rtu DEVICE[:BAUD[:PARITY[:DATA[:STOP]]]]", text)

    def test_unreachable_device(self):
        # Port 1 of loopback: nothing listens there.
        self.assertIn("cannot connect", self.fails(1, "--tcp", "127.0.0.1:1", "vcc").stderr)
        if sys.platform.startswith("linux") and not TOOL_RUNNER:
            self.assertIn("cannot open the serial port",
                          self.fails(1, "--rtu", "/nonexistent/tty", "vcc").stderr)


class FaultInjection(ToolCase):
    def tcp(self, sim):
        self.target = ["--tcp", "127.0.0.1:%d" % sim.port]

    def test_silent_device(self):
        with Sim("--fault", "silence") as sim:
            self.tcp(sim)
            self.assertIn("reading the supply voltage (register 0) failed",
                          self.fails(1, "vcc").stderr)
            # Command 3 whose first stage finds no reply: the library says so
            # on standard output, and the tool on standard error.
            p = self.fails(1, "command", 3, 1, "--timeout", 0.2, binary=True)
            self.assertIn(GRAIN_TYPE_FAILED, p.stdout)

    def test_console_line_stays_out_of_json(self):
        # Under --json standard output holds JSON only: the library's console
        # line for a failed first stage of command 3 goes to standard error,
        # ahead of the tool's own line.
        with Sim("--fault", "silence") as sim:
            self.tcp(sim)
            p = self.run_tool("command", 3, 1, "--timeout", 0.2, "--json", binary=True)
            self.assertEqual(p.returncode, 1)
            self.assertEqual(p.stdout, b"")
            err = p.stderr.replace(b"\r\n", b"\n")
            self.assertTrue(err.startswith(GRAIN_TYPE_FAILED), err)
            self.assertRegex(err[len(GRAIN_TYPE_FAILED):].decode(),
                             r"^fieldlink: sending command 3 .* failed .*\n$")
        # And once the command goes through, standard output is the tool's
        # again: its JSON result.
        with Sim() as sim:
            self.tcp(sim)
            self.assertEqual(self.ok_json("command", 3, 7), {"command": 3, "parameter": 7})

    def test_every_second_request(self):
        for fault in ("exception", "drop"):
            with self.subTest(fault=fault), Sim("--fault", fault, "--every", 2) as sim:
                self.tcp(sim)
                # One request per run: the runs alternate.
                self.assertEqual([self.run_tool("vcc").returncode for _ in range(4)],
                                 [0, 1, 0, 1])
                # Three reads per sample (state, weight, vcc): the reads
                # alternate, and the link comes back after each drop.
                p = self.fails(1, "watch", "--count", 2, "--interval", 0, "--json")
                samples = [json.loads(l) for l in p.stdout.splitlines()]
                reads = [s[k] is not None for s in samples for k in ("state", "weight", "vcc")]
                self.assertEqual(reads, [True, False, True, False, True, False])
                self.assertIn("2 of 2 samples had a failed read", p.stderr)

    def test_latency_against_time_outs(self):
        # Replies 700 ms late: past the handle's 0.5 s, within the weight's
        # 10 s and within a command's own time-out when that is longer.
        with Sim("--latency", 700) as sim:
            self.tcp(sim)
            cases = [(["vcc"], 1), (["weight"], 0), (["command", 1, 0, "--timeout", 2], 0),
                     (["command", 1, 0, "--timeout", 0.3], 1)]
            for args, status in cases:
                with self.subTest(args=args):
                    self.assertEqual(self.run_tool(*args).returncode, status)

    @unittest.skipIf(TOOL_RUNNER, "POSIX signals")
    def test_stop_signal_ends_any_wait(self):
        # Replies 8 s late: SIGTERM (or SIGINT) ends the tool within its 2 s
        # grace, not when the reply or the time-out comes.
        with Sim("--latency", 8000) as sim:
            self.tcp(sim)
            for args, number in ((["weight"], signal.SIGTERM),
                                 (["command", 1, 0, "--timeout", 30], signal.SIGTERM),
                                 (["weight"], signal.SIGINT)):
                with self.subTest(args=args, signal=number), \
                        tempfile.TemporaryDirectory() as temporary:
                    proc = subprocess.Popen(command(TOOL_RUNNER, TOOL, *self.target, *args),
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            env=dict(os.environ, TMPDIR=temporary))
                    try:
                        time.sleep(0.5)
                        proc.send_signal(number)
                        sent = time.monotonic()
                        out, err = proc.communicate(timeout=6)
                        self.assertLess(time.monotonic() - sent, 2 + 2)
                        self.assertEqual(proc.returncode, 128 + number, err)
                        self.assertEqual(err, b"fieldlink: stopped\n")
                        self.assertEqual(os.listdir(temporary), [])  # the trace's file gone
                    finally:
                        if proc.poll() is None:
                            proc.kill()
                            proc.communicate()

    def test_probability_is_reproducible_by_seed(self):
        patterns = []
        for _ in range(2):
            with Sim("--fault", "exception", "--probability", 0.5, "--seed", 42) as sim:
                self.tcp(sim)
                p = self.run_tool("watch", "--count", 5, "--interval", 0, "--json")
                patterns.append([s[k] is not None for s in map(json.loads, p.stdout.splitlines())
                                 for k in ("state", "weight", "vcc")])
        self.assertEqual(patterns[0], patterns[1])
        self.assertEqual(len(patterns[0]), 15)
        self.assertIn(True, patterns[0])
        self.assertIn(False, patterns[0])

    def test_noise_is_reproducible_by_seed(self):
        # The pan's noise comes from the seed: the same reads of the same
        # seed give the same words, another seed others.
        def weights(seed):
            with Sim("--noise", 50, "--seed", seed) as sim:
                self.tcp(sim)
                p = self.run_tool("watch", "--count", 6, "--interval", 0, "--json")
                self.assertEqual(p.returncode, 0, p.stderr)
                return [json.loads(l)["weight"] for l in p.stdout.splitlines()]

        first = weights(3)
        self.assertEqual(len(first), 6)
        self.assertTrue(all(abs(w - 1000) <= 50 for w in first), first)
        self.assertGreater(len(set(first)), 1, first)  # it does wander
        self.assertEqual(weights(3), first)
        self.assertNotEqual(weights(4), first)

    def test_log_of_requests_and_replies(self):
        with Sim("--log", "--fault", "silence", "--every", 2) as sim:
            self.tcp(sim)
            self.ok("vcc")
            self.fails(1, "vcc")
            for _ in range(50):
                if len(sim.log_lines()) >= 4:
                    break
                time.sleep(0.05)
            log = sim.log_lines()
        head = r"^\s*\d+\.\d{3} tcp#%d unit 1 fc 3 addr 0 count 1 "
        self.assertRegex(log[0], head % 1 + r"<- [0-9a-f]{2} [0-9a-f]{2} 00 00 00 06 01 03 00 00 00 01$")
        self.assertRegex(log[1], head % 1 + r"-> [0-9a-f]{2} [0-9a-f]{2} 00 00 00 05 01 03 02 "
                                            r"[0-9a-f]{2} [0-9a-f]{2}$")
        self.assertRegex(log[2], head % 2 + r"<- ")
        self.assertRegex(log[3], head % 2 + r"-> none \(silence\)$")


class Diagnosis(ToolCase):
    """Each failure names its cause, as the library's trace tells it."""

    def cause(self, *args):
        return self.fails(1, *args).stderr.strip()

    def test_causes_over_tcp(self):
        cases = [
            (["--fault", "silence"], ["vcc"], r"\(register 0\) failed on the PLC device at "
                                               r"127\.0\.0\.1:\d+: no reply within 0\.5 s$"),
            (["--fault", "silence"], ["command", 4, 1, "--timeout", 0.2],
             r": no reply within 0\.2 s$"),
            (["--fault", "exception", "--exception-code", 2], ["data", 3],
             r": exception 2 \(illegal data address\)$"),
            ([], ["command", 9, 0], r": exception 3 \(illegal data value\)$"),
            (["--fault", "exception"], ["params", 1, 2, 3, 4, 5],
             r": exception 4 \(server device failure\)$"),
            # Wine reports a reset connection as one that the peer closed.
            (["--fault", "reset"], ["respond", 1],
             r": the link broke \((connection reset|closed by the peer)\)$"),
            (["--fault", "drop"], ["respond", 1], r": the link broke \(closed by the peer\)$"),
        ]
        for sim_args, args, expected in cases:
            with self.subTest(sim=sim_args, args=args), Sim(*sim_args) as sim:
                self.target = ["--tcp", "127.0.0.1:%d" % sim.port]
                self.assertRegex(self.cause(*args), expected)
        # A device that went away for good: the link is given up on.
        with Sim() as sim:
            self.target = ["--tcp", "127.0.0.1:%d" % sim.port]
        self.assertRegex(self.cause("vcc"),
                         r"cannot connect to .* \(Modbus TCP\): connection refused$")
        with Sim("--fault", "exception", "--every", 2) as sim:
            self.target = ["--tcp", "127.0.0.1:%d" % sim.port]
            self.assertRegex(self.cause("watch", "--count", 2, "--interval", 0),
                             r"2 of 2 samples had a failed read .* \(last: exception 4 "
                             r"\(server device failure\)\)$")

    @unittest.skipUnless(sys.platform.startswith("linux") and not TOOL_RUNNER,
                         "POSIX serial devices")
    def test_causes_over_rtu(self):
        # Only its own unit's reply answers a request on a serial line.
        for fault in ("silence", "wrong_unit"):
            with self.subTest(fault=fault), Sim("--fault", fault, rtu_pty=True, tcp=False) as sim:
                self.target = ["--rtu", sim.pty]
                self.assertRegex(self.cause("vcc"), r": no reply within 0\.5 s$")
        self.target = ["--rtu", "/nonexistent/tty"]
        self.assertRegex(self.cause("vcc"), r"cannot open the serial port /nonexistent/tty"
                                            r":9600:N:8:1: no such serial device$")
        if os.geteuid() != 0:  # root opens any device file
            with tempfile.NamedTemporaryFile() as locked:
                os.chmod(locked.name, 0)
                self.target = ["--rtu", locked.name]
                self.assertRegex(self.cause("vcc"), r": permission denied$")

    def test_trace_on_standard_error(self):
        with Sim() as sim:
            self.target = ["--tcp", "127.0.0.1:%d" % sim.port]
            for flag in ("-v", "--trace"):
                with self.subTest(flag=flag):
                    p = self.run_tool(flag, "vcc")
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertRegex(p.stdout, r"^supply voltage word: ")
                    # The trace's own lines (#0, its clock first) aside.
                    events = [re.sub(r"^\d+ #1 ", "", l) for l in p.stderr.splitlines()
                              if not re.match(r"^\d+ #0 ", l)]
                    self.assertEqual(len(events), 4, p.stderr)
                    self.assertRegex(events[0], r"^connect tcp 127\.0\.0\.1:\d+: ok$")
                    self.assertEqual(events[1], "send 00 01 00 00 00 06 01 03 00 00 00 01")
                    self.assertRegex(events[2], r"^recv 00 01 00 00 00 05 01 03 02 [0-9a-f ]{5}$")
                    self.assertEqual(events[3], "disconnect")

    @unittest.skipIf(TOOL_RUNNER, "a POSIX FIFO")
    def test_trace_to_a_fifo(self):
        # FIELDLINK_TRACE a FIFO: without a reader the tool neither waits at
        # its opening nor for room in it; with one, the lines reach it.
        with tempfile.TemporaryDirectory() as folder, Sim() as sim:
            fifo = os.path.join(folder, "trace")
            os.mkfifo(fifo)
            self.target = ["--tcp", "127.0.0.1:%d" % sim.port]
            os.environ["FIELDLINK_TRACE"] = fifo
            try:
                self.assertRegex(self.ok("vcc"), r"^supply voltage word: ")
                reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
                try:
                    self.assertRegex(self.ok("weight"), r"^weight word: ")
                    got = os.read(reader, 65536).decode()
                finally:
                    os.close(reader)
            finally:
                del os.environ["FIELDLINK_TRACE"]
            self.assertIn("send 00 01 00 00 00 06 01 03 00 01 00 01", got)

    @unittest.skipIf(TOOL_RUNNER, "a POSIX path in the environment")
    def test_own_trace_file_is_kept(self):
        # A trace the user asked for still gets every line; the causes are
        # told as ever.
        with tempfile.TemporaryDirectory() as folder, Sim("--fault", "silence") as sim:
            path = os.path.join(folder, "trace.log")
            self.target = ["--tcp", "127.0.0.1:%d" % sim.port]
            os.environ["FIELDLINK_TRACE"] = path
            try:
                self.assertRegex(self.cause("vcc"), r": no reply within 0\.5 s$")
            finally:
                del os.environ["FIELDLINK_TRACE"]
            with open(path) as f:
                events = [l.split(" ", 2)[2] for l in f.read().splitlines()]
        # The trace's clock line, the connection, then the request.
        self.assertEqual(events[2], "send 00 01 00 00 00 06 01 03 00 00 00 01")
        self.assertIn("timeout: no reply within 500 ms", events)

    @unittest.skipIf(TOOL_RUNNER, "the POSIX temporary folder")
    def test_no_trace_file_unless_asked(self):
        # The causes come from the library itself: unless -v or a
        # FIELDLINK_TRACE of the user's asks for the trace, the tool keeps
        # no trace file (which a killed tool would leave behind).
        def files_while_watching(*flags):
            with tempfile.TemporaryDirectory() as folder:
                env = dict(os.environ, TMPDIR=folder)
                env.pop("FIELDLINK_TRACE", None)
                argv = [TOOL, *flags, *self.target, "watch", "--interval", "50"]
                tool = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        stdin=subprocess.DEVNULL, env=env, text=True)
                try:
                    first = tool.stdout.readline()
                    files = sorted(os.listdir(folder))
                finally:
                    tool.kill()
                    tool.wait(timeout=30)
                    tool.stdout.close()
                self.assertRegex(first, r"weight", argv)
                return files

        with Sim() as sim:
            self.target = ["--tcp", "127.0.0.1:%d" % sim.port]
            self.assertEqual(files_while_watching(), [])
            self.assertEqual([f[:16] for f in files_while_watching("-v")], ["fieldlink-trace-"])


class IndependentClient(unittest.TestCase):
    """mbpoll, a Modbus client written elsewhere, reads and writes the
    simulator's registers (0-based addresses, holding registers)."""

    @staticmethod
    def values(output):
        return {int(a): int(v) for a, v in re.findall(r"^\[(\d+)\]:\s+(-?\d+)", output, re.M)}

    def mbpoll(self, *args):
        return subprocess.run(["mbpoll", "-a", "1", "-t", "4", "-0", "-1", "-o", "2"]
                              + [str(a) for a in args],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=30)

    def exchange(self, link):
        read = self.mbpoll(*link, "-r", 0, "-c", 16)
        self.assertEqual(read.returncode, 0, read.stdout + read.stderr)
        words = self.values(read.stdout)
        self.assertEqual([words[a] for a in (0, 1, 10, 15)], [1, 1000, 1, 0x0102])
        # A one-word read of register 0 is the supply voltage.
        vcc = self.values(self.mbpoll(*link, "-r", 0).stdout)
        self.assertIn(vcc[0], range(1197, 1204))
        # Five parameters (function 16), a command word (function 6: grain type 7).
        self.assertEqual(self.mbpoll(*link, "-r", 5, 10, 20, 30, 40, 50).returncode, 0)
        self.assertEqual(self.mbpoll(*link, "-r", 0, 0x0507).returncode, 0)
        words = self.values(self.mbpoll(*link, "-r", 5, "-c", 8).stdout)
        self.assertEqual([words[a] for a in (5, 6, 7, 8, 9, 10, 12)], [10, 20, 30, 40, 50, 1, 7])
        # Read-only registers answer with exception 2, unknown commands with 3.
        refused = self.mbpoll(*link, "-r", 10, 5)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("Illegal data address", refused.stdout + refused.stderr)
        refused = self.mbpoll(*link, "-r", 0, 0x0900)
        self.assertIn("Illegal data value", refused.stdout + refused.stderr)

    def test_modbus_tcp(self):
        with Sim() as sim:
            self.exchange(["-m", "tcp", "-p", sim.port, "127.0.0.1"])

    @unittest.skipUnless(sys.platform.startswith("linux"), "pseudo-terminals")
    def test_modbus_rtu(self):
        with Sim(rtu_pty=True, tcp=False) as sim:
            self.exchange(["-m", "rtu", "-b", 19200, "-P", "even", sim.pty])


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


@unittest.skipUnless(sys.platform.startswith("linux"), "POSIX serial ports")
class SimulatorProcess(unittest.TestCase):
    def test_rtu_on_a_given_serial_device(self):
        # One side of a pseudo-terminal pair stands for the serial port; the
        # test speaks RTU frames on the other side.
        master, slave = pty.openpty()
        try:
            tty.setraw(master)
            with Sim("--rtu", os.ttyname(slave) + ":9600:N:8:1", tcp=False) as sim:
                request = bytes([1, 3, 0, 0, 0, 3])
                os.write(master, request + crc16(request))
                reply = b""
                deadline = time.monotonic() + 5
                while len(reply) < 11 and time.monotonic() < deadline:
                    if select.select([master], [], [], 0.2)[0]:
                        reply += os.read(master, 64)
                self.assertEqual(reply[:-2], bytes([1, 3, 6, 0, 1, 0x03, 0xE8, 0, 0]))
                self.assertEqual(reply[-2:], crc16(reply[:-2]))
                self.assertIn(os.ttyname(slave), sim.lines[0])
        finally:
            os.close(master)
            os.close(slave)

    def test_clean_stop_on_sigint(self):
        sim = Sim().__enter__()
        self.assertEqual(sim.stop(signal.SIGINT), 0)
        self.assertTrue(sim.lines[-1].endswith("stopped"))

    def fails(self, status, *args):
        """One short line on standard error, in the program's own words."""
        p = run_captured(command(SIM_RUNNER, SIM, *args), 30)
        self.assertEqual(p.returncode, status, p.stderr)
        lines = p.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, p.stderr)
        self.assertTrue(lines[0].startswith("fieldlink-sim: "), lines[0])
        self.assertLessEqual(len(lines[0]), 160, lines[0])
        self.assertNotIn("testdevice", lines[0])
        return lines[0]

    def test_usage_errors(self):
        for args, message in (
                (["--fault", "nonsense"], "--fault: 'nonsense' is no fault the simulator knows"),
                (["--every", "2"], "--every and --probability need a --fault"),
                (["--fault", "drop", "--every", "0"], "--every: 0 is out of range, 1 to "),
                (["--fault", "drop", "--every", "x"], "--every: 'x' is not a number"),
                (["--probability", "2"], "--probability: 2 is out of range, 0 to 1"),
                (["--seed", "-1"], "--seed: -1 is out of range"),
                (["--latency", "1.5"], "--latency: '1.5' is not a whole number"),
                # Not a number at all: no pan whose every reading is 0.
                (["--pan-gain", "nan"], "--pan-gain: nan is out of range, 0.5 to 2"),
                (["--pan-gain", "3"], "--pan-gain: 3 is out of range, 0.5 to 2"),
                (["--noise", "-1"], "--noise: -1 is out of range, 0 to 10000"),
                (["--max-connections", "0"], "--max-connections: 0 is out of range, 1 to "),
                (["--listen", "host:1"], "'host' is not a numeric IPv4 address"),
                (["--no-tcp"], "nothing to serve"),
                (["--fault", "drop", "--every", "2", "--probability", "0.5"],
                 "exclude each other")):
            with self.subTest(args=args):
                self.assertIn(message, self.fails(2, *args))

    def test_help_names_no_default_of_this_machine(self):
        # The help is the man page's text (help2man): the default number of
        # threads is said as "one per core", never as this machine's count.
        p = run_captured(command(SIM_RUNNER, SIM, "--help"), 30)
        self.assertEqual(p.returncode, 0, p.stderr)
        line = [l for l in p.stdout.decode().splitlines() if "--threads" in l]
        self.assertEqual(len(line), 1, p.stdout)
        self.assertIn("(default: one per core)", line[0])
        self.assertNotRegex(line[0], r"=\d", "the help shows a machine's core count")

    def test_device_that_cannot_be_served(self):
        # A port in use and a serial device that is not there: the line names
        # the port or the device, and the reason.
        with Sim() as sim:
            taken = "127.0.0.1:%d" % sim.port
            self.assertEqual(self.fails(1, "--listen", taken),
                             "fieldlink-sim: cannot serve Modbus TCP on %s: Address already in use"
                             % taken)
        self.assertEqual(self.fails(1, "--no-tcp", "--rtu", "/nonexistent/tty"),
                         "fieldlink-sim: cannot serve Modbus RTU on /nonexistent/tty: "
                         "No such file or directory")


if __name__ == "__main__":
    unittest.main(verbosity=2)
