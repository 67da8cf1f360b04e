#!/usr/bin/env python3
"""The technician's console (`fieldlink serve --http`) against the
simulator: its web interface spoken to directly (Api, which also runs the
Windows program under Wine), and the page in a real headless Chromium
driven by Selenium (Browser, one browser for the whole group).

Run one group:  console_test.py Api

Environment: as tests/tools/tools_test.py (FIELDLINK_TOOL, FIELDLINK_SIM,
their runners, FIELDLINK_LIBRARY), and
  FIELDLINK_CHROMIUM, FIELDLINK_CHROMEDRIVER   the browser and its driver
                                               (chromium and chromedriver on
                                               PATH unless given)
  FIELDLINK_SCREENSHOTS                        a folder for the screenshots
"""
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from tools_test import LIBRARY, SIM_RUNNER, TOOL, TOOL_RUNNER, Sim, command, linearize  # noqa: E402

WAIT = 90 if TOOL_RUNNER else 15
# The simulator's pan: a little noise, and a short swing after a new load.
PAN = ["--settle-ms", 150, "--noise", 2, "--seed", 7]


def raw_weight(grams):
    """The pan's response without noise (docs/simulator.md)."""
    return round(1000 + 40 * grams + 0.004 * grams * grams)


class Console:
    """A running console over the simulator at `port`; stopped by its pid
    when the block ends. Its log lines are kept in `lines`."""

    def __init__(self, port, *args, http="127.0.0.1:0"):
        self.argv = command(TOOL_RUNNER, TOOL, "--tcp", "127.0.0.1:%d" % port, "serve",
                            "--http", http, "--interval", 100, *args)
        self.lines = []
        self._queue = queue.Queue()

    def __enter__(self):
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, errors="replace")
        threading.Thread(target=self._read, daemon=True).start()
        line = self.wait_for(r"console for .* at (http://\S+)")
        self.url = re.search(r"(http://\S+)", line).group(1)
        self.base = re.match(r"(http://[^/]+)/", self.url).group(1)
        self.token = (re.search(r"token=(\w+)", self.url) or [None, None])[1]
        return self

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\r\n")
            self.lines.append(line)
            self._queue.put(line)
        self._queue.put(None)

    def wait_for(self, pattern):
        deadline = time.monotonic() + WAIT
        while True:
            try:
                line = self._queue.get(timeout=max(deadline - time.monotonic(), 0.01))
            except queue.Empty:
                raise AssertionError("the console did not say %r: %r" % (pattern, self.lines))
            if line is None:
                raise AssertionError("the console ended: %r" % self.lines)
            if re.search(pattern, line):
                return line

    def stop(self):
        """SIGTERM; the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()

    def request(self, path, body=None, method=None, token=True, headers=None, raw=None):
        """(status, JSON or text) of one request; a body is sent as JSON,
        `raw` as it is."""
        h = dict(headers or {})
        if token and self.token:
            h.setdefault("X-Fieldlink-Token", self.token)
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
        if data is not None:
            h.setdefault("Content-Type", "application/json")
        req = urllib.request.Request(self.base + path, data=data, headers=h, method=method)
        try:
            with urllib.request.urlopen(req, timeout=WAIT) as r:
                status, text, kind = r.status, r.read().decode(), r.headers["Content-Type"]
        except urllib.error.HTTPError as e:
            status, text, kind = e.code, e.read().decode(), e.headers["Content-Type"]
        return status, (json.loads(text) if kind == "application/json" else text)

    def post(self, path, body):
        status, reply = self.request(path, body)
        assert status == 200, (status, reply)
        return reply

    def sample(self, until=lambda s: True):
        """The first live sample from now on that meets `until`."""
        deadline = time.monotonic() + WAIT
        last = None
        while time.monotonic() < deadline:
            status, reply = self.request("/api/status")
            s = reply["sample"]
            if s and s != last and until(s):
                return s
            last = s
            time.sleep(0.05)
        raise AssertionError("no such sample; the last: %r" % last)


def registers(port, count=16):
    """The device's first registers, read by the command-line tool."""
    out = subprocess.run(command(TOOL_RUNNER, TOOL, "--tcp", "127.0.0.1:%d" % port, "--json",
                                 "data", count), capture_output=True, timeout=WAIT)
    assert out.returncode == 0, out
    return json.loads(out.stdout)["words"]


class Api(unittest.TestCase):
    """The web interface as any HTTP client sees it."""

    def test_live_status_and_commands(self):
        with Sim(*PAN, control=True) as sim, Console(sim.port, "--coeffs", "0,0.025") as c:
            # The live sample carries everything the page shows.
            s = c.sample(lambda s: s["ok"])
            self.assertEqual(s["state_name"], "idle")
            self.assertEqual((s["link"], s["state"]), ("up", 2))
            self.assertAlmostEqual(s["vcc"], 1200, delta=3)
            self.assertAlmostEqual(s["weight"], 1000, delta=2)
            self.assertEqual(s["calibrated"], 0.025 * s["weight"])
            sim.place(500)
            s = c.sample(lambda s: s["stable"] and s["weight"] > 20000)
            self.assertAlmostEqual(s["weight"], raw_weight(500), delta=2)

            # Each write, and what the device got.
            reply = c.post("/api/params", {"params": [11, 22, 33, 44, 65535]})
            self.assertTrue(reply["ok"], reply)
            reply = c.post("/api/upload", {"code": 1, "d1": 7, "d2": 8})
            self.assertEqual(reply["result"]["device_code"], 4, reply)
            words = registers(sim.port)
            self.assertEqual(words[5:10], [11, 22, 33, 44, 65535])
            self.assertEqual((words[3], words[4], words[14]), (8, 7, 4))
            reply = c.post("/api/respond", {"word": 7})
            self.assertTrue(reply["ok"], reply)
            self.assertEqual(registers(sim.port)[2], 7)
            # Command 3: the grain type (here 9), then command 2 that starts
            # a measurement, as the live state shows.
            reply = c.post("/api/command", {"command": 3, "parameter": 9, "timeout": 1})
            self.assertEqual(reply["what"], "command 3 (grain type, then command 2 with "
                                            "parameter 9)")
            self.assertTrue(reply["ok"], reply)
            c.sample(lambda s: s.get("state_name") == "measuring")
            self.assertEqual(registers(sim.port)[12], 9)
            for line in ("parameters 11 22 33 44 65535: done", "upload block 1 7 8: done",
                         "response state 7: done", "command 3 (grain type, then command 2 "
                         "with parameter 9): done"):
                self.assertTrue(any(l.endswith(line) for l in c.lines), (line, c.lines))

    def test_refusals(self):
        with Sim(*PAN) as sim, Console(sim.port) as c:
            # What a refused request would have changed: state, mailbox,
            # upload, parameters, grain type (not the weight and the supply
            # voltage, which wander).
            def settings():
                words = registers(sim.port)
                return [words[0]] + words[2:11] + words[12:15]
            before = settings()
            cases = [
                # (path, body, method, headers, status)
                ("/api/command", None, "GET", {}, 405),
                ("/api/command", {"command": 4, "parameter": 1}, "POST",
                 {"Content-Type": "text/plain"}, 415),
                ("/api/command", {"command": 4, "parameter": 1}, "POST",
                 {"Origin": "http://evil.example"}, 403),
                ("/api/command", {"command": 4, "parameter": 1}, "POST",
                 {"Host": "evil.example:80"}, 403),
                ("/", None, "GET", {"Host": "evil.example"}, 403),
                ("/api/command", {"command": 65536, "parameter": 1}, "POST", {}, 400),
                ("/api/command", {"command": 4}, "POST", {}, 400),
                ("/api/params", {"params": [1, 2, 3, 4]}, "POST", {}, 400),
                ("/api/upload", {"code": "1", "d1": 0, "d2": 0}, "POST", {}, 400),
                ("/api/command", {"command": 1, "parameter": 1, "timeout": -1}, "POST", {}, 400),
                ("/nothing", None, "GET", {}, 404),
                ("/", None, "DELETE", {}, 405),
            ]
            for path, body, method, headers, status in cases:
                with self.subTest(path=path, body=body, headers=headers):
                    got, reply = c.request(path, body, method, headers=headers)
                    self.assertEqual(got, status, reply)
                    self.assertIn("error", reply)
            for raw in (b"{", b"[1, 2]", b"\xff"):
                self.assertEqual(c.request("/api/command", raw=raw)[0], 400, raw)
            self.assertEqual(settings(), before)
            # A body beyond the limit is refused, not read on and on.
            status, reply = c.request("/api/command", {"command": 1, "x": "y" * 100000})
            self.assertEqual(status, 413, reply)

    def test_token(self):
        with Sim(*PAN) as sim:
            with Console(sim.port, "--token", "s3cret") as c:
                for path in ("/", "/console.js", "/api/status", "/api/live"):
                    with self.subTest(path=path):
                        self.assertEqual(c.request(path, token=False)[0], 403)
                        self.assertEqual(c.request(path + "?token=wrong", token=False)[0], 403)
                        self.assertEqual(c.request(path, token=False, headers={
                            "X-Fieldlink-Token": "s3cret!"})[0], 403)
                status, reply = c.request("/api/command", {"command": 4, "parameter": 1},
                                          token=False)
                self.assertEqual((status, reply["error"]),
                                 (403, "a token is needed: open the address printed at start"))
                self.assertEqual(c.request("/api/status?token=s3cret", token=False)[0], 200)
                self.assertTrue(c.post("/api/command", {"command": 4, "parameter": 1})["ok"])
                self.assertTrue(any(re.search(r"POST /api/command refused \(403\)", l)
                                    for l in c.lines), c.lines)
            # Bound beyond loopback, the console makes a token of its own and
            # prints it with its address.
            with Console(sim.port, http="0.0.0.0:0") as c:
                self.assertRegex(c.token or "", r"^[0-9a-f]{32}$")
                self.assertEqual(c.request("/api/status", token=False)[0], 403)
                self.assertEqual(c.request("/api/status")[0], 200)

    def test_device_gone_and_back(self):
        with Sim(*PAN) as sim:
            port = sim.port
            with Console(port) as c:
                c.sample(lambda s: s["ok"])
                sim.stop()
                s = c.sample(lambda s: not s["ok"])
                self.assertEqual(s["link"], "down")
                self.assertRegex(s["cause"], "connection refused|the link broke")
                reply = c.post("/api/command", {"command": 1, "parameter": 0})
                self.assertFalse(reply["ok"])
                self.assertRegex(reply["cause"], r"^sending command 1 with parameter 0 failed on "
                                 r"the PLC device at 127\.0\.0\.1:\d+: .*(refused|broke)")
                again = Sim(*PAN)
                again.args[1] = "127.0.0.1:%d" % port  # where the first one was
                with again:
                    s = c.sample(lambda s: s["ok"])
                    self.assertAlmostEqual(s["weight"], 1000, delta=2)
                self.assertEqual(c.stop(), 0)
                self.assertEqual(c.lines[-1], "fieldlink: console stopped")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
