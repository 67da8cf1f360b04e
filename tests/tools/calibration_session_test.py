#!/usr/bin/env python3
"""A technician's calibration session, scripted: the command-line tool's
`calibrate --live` and `verify` against the simulator's pan, which the test
loads through the simulator's control input as a technician would place
reference weights.

Run one group:  calibration_session_test.py LiveSession
Environment: as tools_test.py (FIELDLINK_TOOL, FIELDLINK_SIM, the runners,
FIELDLINK_LIBRARY).
"""
import json
import os
import queue
import re
import select
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from tools_test import LIBRARY, SIM_RUNNER, TOOL, TOOL_RUNNER, Sim, ToolCase, command, linearize

# The simulator's pan: noise, and how long it swings after a new load.
NOISE = 3
PAN = ["--settle-ms", 150, "--noise", NOISE, "--seed", 7]
# Quick settling for tests: five readings 10 ms apart within 8 counts.
SETTLING = ["--interval", 10, "--stable-readings", 5, "--stable-within", 8]
WAIT = 60 if TOOL_RUNNER else 20


def raw_weight(grams, gain=1.0):
    """The pan's response without noise (docs/simulator.md)."""
    return round(1000 + gain * (40 * grams + 0.004 * grams * grams))


class LiveTool:
    """The tool in a live session, its standard input a pipe and its
    progress read line by line: from standard output, or from standard
    error under --json."""

    def __init__(self, *args, cwd=None):
        self.json = "--json" in args
        self.rest = tempfile.TemporaryFile()
        pipe = subprocess.PIPE
        self.proc = subprocess.Popen(command(TOOL_RUNNER, TOOL, *args), stdin=pipe,
                                     stdout=self.rest if self.json else pipe,
                                     stderr=pipe if self.json else self.rest, cwd=cwd)
        self.progress = self.proc.stderr if self.json else self.proc.stdout
        self.lines = []
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.progress:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            self.lines.append(line)
            self._queue.put(line)
        self._queue.put(None)

    def next_prompt(self):
        """The next point asked for (its reference), or "done" after the
        last one; None when the tool has ended."""
        deadline = time.monotonic() + WAIT
        while True:
            line = self._queue.get(timeout=max(deadline - time.monotonic(), 0.01))
            if line is None:
                return None
            m = re.match(r"point \d+ of \d+: place (\S+) g on the pan$", line)
            if m:
                return float(m.group(1))
            if re.match(r"all \d+ points done$", line):
                return "done"

    def answer(self, text=""):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def finish(self):
        """The exit status, standard output and standard error."""
        status = self.proc.wait(timeout=WAIT)
        self._reader.join(timeout=WAIT)
        self.proc.stdin.close()
        self.progress.close()
        self.rest.seek(0)
        rest = self.rest.read().decode("utf-8", "replace").replace("\r\n", "\n")
        self.rest.close()
        progress = "\n".join(self.lines)
        return (status, rest, progress) if self.json else (status, progress, rest)


class SessionCase(ToolCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.record = os.path.join(self.dir.name, "record")

    def tearDown(self):
        self.dir.cleanup()

    def session(self, sim, args, answers=None, cwd=None, settling=SETTLING):
        """Runs a --no-prompt session. At each prompt (counted from 1) the
        pan gets its reference and the go-ahead follows, or what `answers`
        says: (load or None to leave the pan, reply or None for none)."""
        tool = LiveTool(*self.target, *args, "--no-prompt", *settling, cwd=cwd)
        answers = dict(answers or {})
        asked = 0
        while True:
            point = tool.next_prompt()
            if point is None:
                break
            asked += 1
            load, reply = answers.pop(asked, (point, ""))
            if point != "done" and load is not None:
                sim.place(load)
            if reply is not None:
                tool.answer(reply)
        return tool.finish()


class LiveSession(SessionCase):
    POINTS = [0, 200, 400, 600, 800, 1000]

    def test_calibrate_refit_and_verify(self):
        with Sim(*PAN, control=True) as sim:
            self.target = ["--tcp", "127.0.0.1:%d" % sim.port]
            # 0, 200, 400 (but 450 on the pan at first: the technician sees it
            # and repeats the point), 600, 700 (skipped), 800, 1000.
            answers = {3: (450, ""), 4: (None, "r"), 7: (None, "s")}
            status, out, err = self.session(sim, [
                "calibrate", "--live", "--points", "0,200,400,600,700,800,1000", "--degree", "auto",
                "--tolerance", 1, "--record", self.record], answers)
            self.assertEqual((status, err), (0, ""), out)
            self.assertIn("repeating 400 g", out)
            self.assertIn("700 g: skipped", out)
            self.assertIn("degree 3 chosen: the lowest whose largest error at the points and "
                          "between them (each point predicted by the fit of the others) is "
                          "within 1 g", out)

            with open(os.path.join(self.record, "calibration.json")) as f:
                record = json.load(f)
            taken = [(p["raw"], p["reference"]) for p in record["points"]]
            self.assertEqual([g for _, g in taken], self.POINTS)
            for raw, grams in taken:
                self.assertLessEqual(abs(raw - raw_weight(grams)), NOISE + 1, taken)
            # The pan's curve: the second degree is within 1 g at the points,
            # not between them; the third is within it at both.
            trials = record["degree_choice"]["trials"]
            self.assertEqual([(t["degree"], t["within"]) for t in trials],
                             [(1, False), (2, False), (3, True)])
            self.assertLessEqual(trials[1]["largest_error"], 1)
            self.assertGreater(trials[1]["error_between_points"], 1)
            self.assertEqual(record["degree"], 3)
            self.assertEqual((record["tolerance"], record["unit"]), (1, "g"))
            self.assertEqual(record["device"], "PLC device at 127.0.0.1:%d" % sim.port)
            self.assertRegex(record["date"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

            # The record's points refit to the very same coefficients.
            points_csv = os.path.join(self.record, "points.csv")
            refit = self.ok_json("calibrate", points_csv, "--degree", 3)
            self.assertEqual(refit["coefficients"], record["coefficients"])
            if LIBRARY:
                self.assertEqual(linearize(taken, 3), record["coefficients"])
            with open(os.path.join(self.record, "coeffs.txt")) as f:
                coeffs = f.read().strip()
            self.assertEqual([float(c) for c in coeffs.split(",")], record["coefficients"])
            with open(points_csv) as f:
                head = f.read()
            for stamp in ("# date: " + record["date"], "# device: " + record["device"],
                          "# degree: 3", "# tolerance: 1 g", "raw,g"):
                self.assertIn(stamp + "\n", head)
            with open(os.path.join(self.record, "report.html")) as f:
                html = f.read()
            self.assertIn("<svg", html)
            self.assertIn("--coeffs " + coeffs, html)
            self.assertIn(record["device"], html)
            self.assertTrue(os.path.isfile(os.path.join(self.record, "plot.svg")))

            # Verification on the same pan passes, point by point, at loads
            # that were not calibrated too.
            status, out, err = self.session(sim, [
                "verify", "--coeffs", coeffs, "--points", "0,250,750", "--tolerance", 1])
            self.assertEqual((status, err), (0, ""), out)
            self.assertEqual(len(re.findall(r"^\d+ g: raw \d+ reads \S+ g, error \S+ g: pass$",
                                            out, re.M)), 3, out)
            self.assertTrue(out.endswith("3 of 3 points within 1 g: pass"), out)

        # A cell that reads 1 % heavy fails where the load is large.
        with Sim(*PAN, "--pan-gain", 1.01, control=True) as sim:
            self.target = ["--tcp", "127.0.0.1:%d" % sim.port]
            status, out, err = self.session(sim, [
                "verify", "--coeffs", coeffs, "--points", "0,1000", "--tolerance", 1, "--json"])
            self.assertEqual(status, 1, err)
            result = json.loads(out)
            self.assertEqual([p["pass"] for p in result["points"]], [True, False])
            self.assertFalse(result["pass"])
            self.assertGreater(result["points"][1]["error"], 5)
            self.assertRegex(err.splitlines()[-1],
                             r"^fieldlink: verification failed: 1 of 2 points within 1 g "
                             r"\(1000 g reads \S+ g\)$")

    def test_rehearsal_as_the_guide_writes_it(self):
        # docs/calibration.md's practice run, its commands taken from the
        # page: the calibration passes its own verification at loads it was
        # not taken at; with the page's fewer points it says why not, first.
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                               "calibration.md")) as f:
            guide = f.read()
        guide = guide[guide.index("### Trying it on the simulator"):guide.index("## The degree")]
        joined = re.sub(r"\\\n\s+", " ", guide)
        commands = [shlex.split(c) for c in re.findall(r"^    (fieldlink(?:-sim)? .+)$", joined, re.M)]
        sim_args, calibrate, verify = commands
        self.assertEqual(sim_args[:3], ["fieldlink-sim", "--listen", "127.0.0.1:1502"])
        with Sim(*sim_args[3:], control=True) as sim:
            self.target = ["--tcp", "127.0.0.1:%d" % sim.port]

            def of(line, coeffs=None):  # the page's command, at this simulator
                self.assertEqual(line[:3], ["fieldlink", "--tcp", "127.0.0.1:1502"])
                names = {"build/rehearsal": self.record,
                         "$(cat build/rehearsal/coeffs.txt)": coeffs}
                return [names.get(a, a) for a in line[3:]]

            status, out, err = self.session(sim, of(calibrate), settling=[])
            self.assertEqual((status, err), (0, ""), out)
            with open(os.path.join(self.record, "coeffs.txt")) as f:
                coeffs = f.read().strip()
            status, out, err = self.session(sim, of(verify, coeffs), settling=[])
            self.assertEqual((status, err), (0, ""), out)
            self.assertRegex(out, r"3 of 3 points within 0.5 g: pass$")

            fewer = of(calibrate)
            fewer[fewer.index("--points") + 1] = re.search(r"`--points (\S+)`", guide).group(1)
            status, out, err = self.session(sim, fewer[:fewer.index("--record")])
            self.assertEqual(status, 1, out)
            self.assertIn("4 points are too few to keep the error between them within 0.5 g: "
                          "degree 2 is within it at the points", err)

    def test_reading_that_never_settles(self):
        with Sim(*PAN[:2], "--noise", 200, control=True) as sim:
            self.target = ["--tcp", "127.0.0.1:%d" % sim.port]
            status, out, err = self.session(sim, [
                "calibrate", "--live", "--points", "0,100", "--degree", 1, "--record",
                self.record, "--settle-timeout", 0.5])
        self.assertEqual(status, 1, out)
        self.assertRegex(err, r"^fieldlink: at 0 g: the reading did not settle within 0\.5 s: "
                              r"the last 5 readings spread over \d+ counts, and 5 readings "
                              r"within 8 counts make a stable one; no record written\n$")
        self.assertEqual(os.listdir(self.dir.name), [])

    def test_readings_that_are_not_recorded(self):
        # Each refused reading is named where it happens and the point is
        # asked for again; the session then goes on to a sound calibration.
        with Sim(*PAN, control=True) as sim:
            self.target = ["--tcp", "127.0.0.1:%d" % sim.port]
            answers = {
                # A second line at 500 g is taken as the go-ahead for 1000 g
                # while 500 g is still on the pan.
                2: (500, "\n"), 3: (None, None),
                # 250 g instead of 1000 g: lighter than the point before.
                4: (250, ""),
                # 2000 g is beyond the load cell: skipped after the refusal.
                7: (None, "s"),
            }
            status, out, err = self.session(sim, [
                "calibrate", "--live", "--points", "0,500,1000,2000", "--degree", 1,
                "--record", self.record], answers)
        self.assertEqual((status, err), (0, ""), out)
        at_500 = int(re.search(r"^  500 g: raw (\d+) \(mean", out, re.M).group(1))
        refused = re.findall(r"^  (\S+ g): raw (\d+) not recorded: (.*)$", out, re.M)
        self.assertEqual([(g, why) for g, _, why in refused], [
            ("1000 g", "it has not moved from the reading at 500 g (raw %d) though the reference "
                       "changed: place 1000 g on the pan" % at_500),
            ("1000 g", "the raw readings rise with the references, and this one does not "
                       "(raw %d at 500 g)" % at_500),
            ("2000 g", "it lies at the top of the weight word's range (65535), beyond what the "
                       "load cell measures"),
        ], out)
        self.assertLessEqual(abs(int(refused[0][1]) - raw_weight(500)), NOISE + 1)
        self.assertLessEqual(abs(int(refused[1][1]) - raw_weight(250)), NOISE + 1)
        self.assertIn("2000 g: skipped", out)
        with open(os.path.join(self.record, "calibration.json")) as f:
            record = json.load(f)
        taken = [(p["raw"], p["reference"]) for p in record["points"]]
        self.assertEqual([g for _, g in taken], [0, 500, 1000])
        for raw, grams in taken:
            self.assertLessEqual(abs(raw - raw_weight(grams)), NOISE + 1, taken)

    def test_record_folder_named_by_date_and_device(self):
        with Sim(*PAN, control=True) as sim:
            self.target = ["--tcp", "127.0.0.1:%d" % sim.port]
            status, out, err = self.session(sim, [
                "calibrate", "--live", "--points", "0,100", "--degree", 1], cwd=self.dir.name)
            self.assertEqual((status, err), (0, ""), out)
            folders = os.listdir(self.dir.name)
            self.assertEqual(len(folders), 1, folders)
            self.assertRegex(folders[0],
                             r"^calibration-\d{8}-\d{6}-PLC-127\.0\.0\.1-%d$" % sim.port)
            self.assertTrue(out.endswith("record: " + folders[0]), out)
            with open(os.path.join(self.dir.name, folders[0], "calibration.json")) as f:
                self.assertEqual([p["reference"] for p in json.load(f)["points"]], [0, 100])

    def test_usage_errors(self):
        existing = os.path.join(self.dir.name, "kept")
        os.mkdir(existing)
        open(os.path.join(existing, "points.csv"), "w").close()
        # Nothing listens at port 1: every one is refused before any connection.
        device = ["--tcp", "127.0.0.1:1"]
        live = ["calibrate", "--live", "--degree", 1, "--no-prompt"]
        good = ["--points", "0,100", "--record", self.record]
        cases = [
            live + good,                                     # no device
            device + live + ["--record", self.record],       # no points
            device + live + ["--points", "0,,100", "--record", self.record],
            device + live + ["--points", "0,heavy", "--record", self.record],
            device + live + ["--points", "0", "--record", self.record],
            device + live + ["--points", "0,100", "--record", existing],
            device + live + good + ["--stable-readings", 0],
            device + live + good + ["--settle-timeout", "nan"],  # a wait with no bound
            device + live + good + ["--settle-timeout", "inf"],
            device + live + good + ["--stable-within", 65536],
            device + live + good + ["--interval", "0.5"],
            device + live + good + ["--unit", "g,kg"],         # the unit goes into points.csv
            device + live + good + ["--unit", "g\nraw,reference"],
            device + live + good + ["--plot", "x.svg"],
            device + ["calibrate", "--live", "--degree", "auto", "--no-prompt"] + good,
            device + ["calibrate", "--live", "--degree", 5, "--no-prompt"] + good,
            device + ["calibrate", "--live", "--degree", 1] + good,  # input is no terminal
            device + ["calibrate", "points.csv", "--degree", 1] + good,
            device + ["verify", "--points", "0", "--tolerance", 1, "--no-prompt"],
            device + ["verify", "--coeffs", "1,,2", "--points", "0", "--tolerance", 1,
                      "--no-prompt"],
            device + ["verify", "--coeffs", "1,2,3,4,5,6", "--points", "0", "--tolerance", 1,
                      "--no-prompt"],
            device + ["verify", "--coeffs", "1,2", "--points", "0", "--no-prompt"],
        ]
        for args in cases:
            with self.subTest(args=args):
                self.fails(2, *args)
        self.assertEqual(os.listdir(self.dir.name), ["kept"])


@unittest.skipIf(TOOL_RUNNER or not sys.platform.startswith("linux"), "a POSIX terminal")
class AtTheTerminal(SessionCase):
    def start(self, sim):
        """The tool on a real pseudo-terminal, as its controlling terminal,
        so that Ctrl-C typed there reaches it as SIGINT."""
        self.master, slave = os.openpty()
        self.tool = subprocess.Popen(
            ["setsid", "--ctty", TOOL, "--tcp", "127.0.0.1:%d" % sim.port, "calibrate",
             "--live", "--points", "0,100", "--degree", "1", "--record", self.record,
             *map(str, SETTLING)], stdin=slave, stdout=slave, stderr=slave)
        os.close(slave)
        self.seen = b""
        self.addCleanup(self.stop)

    def stop(self):
        if self.tool.poll() is None:
            self.tool.kill()
            self.tool.wait()
        os.close(self.master)

    def until(self, text):
        deadline = time.monotonic() + WAIT
        while text not in self.seen and time.monotonic() < deadline:
            if select.select([self.master], [], [], 0.2)[0]:
                try:
                    self.seen += os.read(self.master, 4096)
                except OSError:  # the tool has ended
                    break
        self.assertIn(text, self.seen)

    def type(self, keys):
        os.write(self.master, keys)

    def test_prompts_and_ctrl_c(self):
        with Sim(*PAN, control=True) as sim:
            self.start(sim)
            self.until(b"Place 0 g on the pan, then press Enter")
            sim.place(0)
            self.type(b"\n")
            self.until(b"0 g: raw ")
            self.until(b"Place 100 g on the pan, then press Enter")
            self.type(b"\x03")  # Ctrl-C
            self.until(b"the session was interrupted; no record written")
            self.assertEqual(self.tool.wait(timeout=WAIT), 128 + signal.SIGINT)
        self.assertEqual(os.listdir(self.dir.name), [])

    def test_enter_pressed_twice(self):
        # The second press, while the pan still swings towards 100 g, is no
        # answer to the prompt that follows the reading.
        with Sim("--settle-ms", 1500, "--noise", NOISE, "--seed", 7, control=True) as sim:
            self.start(sim)
            self.until(b"Place 0 g on the pan, then press Enter")
            self.type(b"\n")
            self.until(b"Place 100 g on the pan, then press Enter")
            sim.place(100)
            self.type(b"\n")
            time.sleep(0.3)
            self.type(b"\n")
            self.until(b"All points done: press Enter to finish")
            time.sleep(1)
            self.assertIsNone(self.tool.poll(), self.seen)
            self.assertFalse(os.path.exists(self.record))
            self.type(b"\n")
            self.assertEqual(self.tool.wait(timeout=WAIT), 0, self.seen)
        with open(os.path.join(self.record, "calibration.json")) as f:
            taken = [(p["raw"], p["reference"]) for p in json.load(f)["points"]]
        self.assertEqual([g for _, g in taken], [0, 100])
        # 100 g's reading (within the pan's last swing), not 0 g's.
        self.assertGreater(taken[1][0], raw_weight(50), taken)


if __name__ == "__main__":
    unittest.main(verbosity=2)
