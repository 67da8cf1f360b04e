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
import http.client
import json
import os
import queue
import re
import shutil
import signal
import socket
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
# A pan whose swing after a new load spans several of the console's samples
# (one each 200 ms), however late a busy machine lets the page draw them.
SLOW_PAN = ["--settle-ms", 2000, "--noise", 2, "--seed", 7]


def raw_weight(grams):
    """The pan's response without noise (docs/simulator.md)."""
    return round(1000 + 40 * grams + 0.004 * grams * grams)


class Console:
    """A running console over the simulator at `port`; stopped by its pid
    when the block ends. Its log lines are kept in `lines`."""

    def __init__(self, port, *args, http="127.0.0.1:0", device=None, interval=100):
        device = device or ["--tcp", "127.0.0.1:%d" % port]
        self.argv = command(TOOL_RUNNER, TOOL, *device, "serve", "--http", http, "--interval",
                            interval, *args)
        self.lines = []
        self._queue = queue.Queue()

    def __enter__(self):
        # The log goes to a file, not a pipe: under Wine a helper process
        # may hold on to what the program inherited, and a pipe would then
        # not reach its end.
        self.log = tempfile.NamedTemporaryFile(mode="w+b")
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        self._done = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        line = self.wait_for(r"console for .* at (http://\S+)")
        self.url = re.search(r"(http://\S+)", line).group(1)
        self.base = re.match(r"(http://[^/]+)/", self.url).group(1)
        self.token = (re.search(r"token=(\w+)", self.url) or [None, None])[1]
        return self

    def _read(self):
        with open(self.log.name, "rb") as f:
            rest = b""
            while True:
                ended = self.proc.poll() is not None or self._done.is_set()
                rest += f.read()
                *whole, rest = rest.split(b"\n")
                for raw in whole:
                    line = raw.decode("utf-8", "replace").rstrip("\r")
                    self.lines.append(line)
                    self._queue.put(line)
                if ended:
                    break
                time.sleep(0.02)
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
        """SIGTERM; the exit status, once the log is read to its end."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        self._reader.join(timeout=WAIT)
        return status

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._done.set()
        self._reader.join(timeout=WAIT)
        self.log.close()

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


def sample_rate(c, seconds):
    """The console's samples per second over `seconds`."""
    first, start = c.sample()["sample"], time.monotonic()
    time.sleep(seconds)
    return (c.sample()["sample"] - first) / (time.monotonic() - start)


def rate_under_commands(c, senders, seconds):
    """The samples per second while `senders` clients send commands back to
    back, and the status of every command answered meanwhile."""
    stop = threading.Event()
    done = []

    def send():
        while not stop.is_set():
            done.append(c.request("/api/respond", {"state": 3})[0])

    threads = [threading.Thread(target=send) for _ in range(senders)]
    for t in threads:
        t.start()
    try:
        time.sleep(0.3)
        return sample_rate(c, seconds), done
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=WAIT)


def live_events(c, seconds):
    """The names of the events that a page joining /api/live now is sent
    within `seconds`."""
    host, port = c.base[len("http://"):].rsplit(":", 1)
    names, got = [], b""
    with socket.create_connection((host.strip("[]"), int(port))) as s:
        token = "?token=" + c.token if c.token else ""
        s.sendall(b"GET /api/live%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % token.encode())
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            s.settimeout(left)
            try:
                part = s.recv(65536)
            except socket.timeout:
                break
            if not part:
                break
            got += part
    for line in got.split(b"\n"):
        if line.startswith(b"event: "):
            names.append(line[len(b"event: "):].decode())
    return names


def registers(port, count=16):
    """The device's first registers, read by the command-line tool."""
    out = subprocess.run(command(TOOL_RUNNER, TOOL, "--tcp", "127.0.0.1:%d" % port, "--json",
                                 "data", count), capture_output=True, timeout=WAIT)
    assert out.returncode == 0, out
    return json.loads(out.stdout)["words"]


def kill_and_hold(sim):
    """Stops the simulator and holds its port at once: bound, not listening,
    so that connections are refused and no other test's program, started
    meanwhile on a free port, is given this one."""
    sim.stop()
    held = socket.socket()
    held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    held.bind(("127.0.0.1", sim.port))
    return held


def back_on(port, held):
    """A simulator again where the one that `held` stands for was."""
    held.close()
    again = Sim(*PAN)
    again.args[1] = "127.0.0.1:%d" % port
    return again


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
            reply = c.post("/api/upload", {"code": 1, "words": [7, 8]})
            self.assertEqual(reply["result"]["device_code"], 4, reply)
            words = registers(sim.port)
            self.assertEqual(words[5:10], [11, 22, 33, 44, 65535])
            self.assertEqual((words[3], words[4], words[14]), (8, 7, 4))
            reply = c.post("/api/respond", {"state": 7})
            self.assertTrue(reply["ok"], reply)
            self.assertEqual(registers(sim.port)[2], 7)
            # Command 3: the grain type (here 9), then command 2 that starts
            # a measurement, as the live state shows.
            reply = c.post("/api/command", {"command": 3, "parameter": 9, "timeout_ms": 1000})
            self.assertEqual(reply["what"], "command 3 (grain type, then command 2 with "
                                            "parameter 9)")
            self.assertTrue(reply["ok"], reply)
            c.sample(lambda s: s.get("state_name") == "measuring")
            self.assertEqual(registers(sim.port)[12], 9)
            for line in ("parameters 11 22 33 44 65535: done", "upload block 1 7 8: done",
                         "response state 7: done", "command 3 (grain type, then command 2 "
                         "with parameter 9): done"):
                c.wait_for(re.escape(line) + "$")  # every command logged, in order

    @unittest.skipIf(TOOL_RUNNER, "the Windows program reaches a serial port as COMn")
    def test_over_rtu(self):
        with Sim(*PAN, rtu_pty=True, tcp=False) as sim, \
                Console(None, device=["--rtu", sim.pty + ":9600:N:8:1"]) as c:
            s = c.sample(lambda s: s["ok"])
            self.assertEqual((s["state_name"], s["link"]), ("idle", "up"))
            status, reply = c.request("/api/status")
            self.assertEqual(reply["device"], "the Wr device on " + sim.pty)
            self.assertTrue(c.post("/api/respond", {"state": 5})["ok"])
            c.sample(lambda s: s["value"] == 5)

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
                ("/", None, "GET", {"Host": "[localhost"}, 403),
                ("/api/command", {"command": 65536, "parameter": 1}, "POST", {}, 400),
                ("/api/command", {"parameter": 4}, "POST", {}, 400),
                ("/api/command", {"command": 4, "timeout": 1}, "POST", {}, 400),  # not a key
                ("/api/respond", {"word": 4}, "POST", {}, 400),  # nor this
                ("/api/respond", {"state": 4, "id": ""}, "POST", {}, 400),
                ("/api/params", {"params": [1, 2, 3, 4]}, "POST", {}, 400),
                ("/api/upload", {"code": "1", "words": [0, 0]}, "POST", {}, 400),
                ("/api/command", {"command": 1, "parameter": 1, "timeout_ms": 0}, "POST", {}, 400),
                ("/nothing", None, "GET", {}, 404),
                ("/", None, "DELETE", {}, 405),
            ]
            for path, body, method, headers, status in cases:
                with self.subTest(path=path, body=body, headers=headers):
                    got, reply = c.request(path, body, method, headers=headers)
                    self.assertEqual(got, status, reply)
                    self.assertIn("error", reply)
            for raw in (b"{", b"[1, 2]", b"\xff", b'{"command": 4}\0junk', b'{"command": 4} {}'):
                self.assertEqual(c.request("/api/command", raw=raw)[0], 400, raw)
            # A target that is no path names no file (it once answered 500).
            host, port = c.base[len("http://"):].rsplit(":", 1)
            for target in (b"?console.js", b"*"):
                with socket.create_connection((host, int(port))) as s:
                    s.settimeout(WAIT)
                    s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 404 "), target)
            self.assertEqual(settings(), before)
            # Every refused request is logged, a body the write refuses too.
            for method, path, status in (("GET", "/api/command", 405),
                                         ("POST", "/api/command", 415),
                                         ("POST", "/api/params", 400),
                                         ("POST", "/api/upload", 400)):
                c.wait_for(r"^fieldlink: 127\.0\.0\.1: %s %s refused \(%d\)$"
                           % (method, re.escape(path), status))
            # A body beyond the limit is refused, not read on and on.
            status, reply = c.request("/api/command", {"command": 1, "x": "y" * 100000})
            self.assertEqual(status, 413, reply)

    def test_clients_that_misbehave(self):
        # A follower that never reads, a request that never ends, and more
        # connections than the console serves at once: the others are still
        # answered and the samples go on.
        with Sim(*PAN) as sim, Console(sim.port) as c:
            host, port = c.base[len("http://"):].split(":")
            address = (host, int(port))
            stuck = socket.socket()
            stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
            stuck.connect(address)
            stuck.sendall(b"GET /api/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            half = socket.create_connection(address)
            half.sendall(b"POST /api/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9")
            crowd = [socket.create_connection(address) for _ in range(80)]
            try:
                first = c.sample()["sample"]
                c.sample(lambda s: s["sample"] >= first + 10)
                self.assertTrue(c.post("/api/respond", {"state": 1})["ok"])
            finally:
                for s in [stuck, half] + crowd:
                    s.close()
            self.assertEqual(c.request("/api/status")[0], 200)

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
                c.wait_for(r"^fieldlink: 127\.0\.0\.1: POST /api/command refused \(403\)$")
                # A path refused is logged as one line of its own, whatever
                # its escapes decode to: no client writes lines of its own
                # into the log, nor controls for the terminal.
                forged = "/x%0Afieldlink:%20127.0.0.1:%20response%20state%207:%20done%1B[2J%C3%A9"
                self.assertEqual(c.request(forged, token=False)[0], 403)
                c.wait_for("^" + re.escape("fieldlink: 127.0.0.1: GET /x%0Afieldlink: 127.0.0.1: "
                                           "response state 7: done%1B[2J%C3%A9 refused (403)")
                           + "$")
            # Bound beyond loopback, the console makes a token of its own and
            # prints it with its address.
            with Console(sim.port, http="0.0.0.0:0") as c:
                self.assertRegex(c.token or "", r"^[0-9a-f]{32}$")
                self.assertEqual(c.request("/api/status", token=False)[0], 403)
                self.assertEqual(c.request("/api/status")[0], 200)

    def test_bad_options(self):
        # Refused as they are read (exit 2), before the device is asked
        # (a port bound, where none listens): a token the printed address
        # could not carry as it is, an address that is none.
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        port = held.getsockname()[1]
        self.addCleanup(held.close)
        cases = [
            (["--token", "a+b"], "--token: letters, digits and - . _ ~ only"),
            (["--token", "p&ss"], "--token: letters, digits and - . _ ~ only"),
            (["--token", "a#b"], "--token: letters, digits and - . _ ~ only"),
            (["--token", "x" * 129], "--token: at most 128 characters"),
            (["--http", "[::1:0"], "--http: '[::1:0' lacks the ']'"),
            (["--http", "::1:0"], "--http: '::1' is not a numeric IPv4 address"),
            (["--http", "127.0.0.1:99999"], "--http: '99999' is not a port number"),
            (["--unit", "g\nkg"], "--unit: up to 16 letters, digits or the signs"),
        ]
        for args, why in cases:
            with self.subTest(args=args):
                out = subprocess.run(command(TOOL_RUNNER, TOOL, "--tcp", "127.0.0.1:%d" % port,
                                             "serve", *args), capture_output=True, text=True,
                                     timeout=WAIT)
                self.assertEqual(out.returncode, 2, out)
                self.assertIn(why, out.stderr)

    def test_calibration_session_rules(self):
        with Sim(*PAN) as sim, tempfile.TemporaryDirectory() as records:
            # Records that are not the console's, beside which a session
            # that starts at the empty pan still runs.
            for name, text in (("calibration-29990101-000000-a", '{"device": 5, "points": []}'),
                               ("calibration-29990101-000000-b", "{")):
                os.mkdir(os.path.join(records, name))
                with open(os.path.join(records, name, "calibration.json"), "w") as f:
                    f.write(text)
            self.session_rules(sim, records)

    def session_rules(self, sim, records):
        with Console(sim.port, "--records", records) as c:
            plan = {"mode": "calibrate", "references": [0, 500], "degree": 1}
            wrong = [
                ({"references": [0, 500]}, "mode: calibrate or verify"),
                (dict(plan, references=[]), "references: a list of 1 to 255 numbers"),
                (dict(plan, references=[0, "1"]), "references: a finite number"),
                (dict(plan, references=list(range(256))), "references: a list of 1 to 255"),
                (dict(plan, degree=5), "degree: 0 to 4, or auto"),
                (dict(plan, degree="auto"), "tolerance: the auto degree chooses by the "
                                            "largest error"),
                (dict(plan, degree=2), "references: a fit of degree 2 needs at least 3"),
                (dict(plan, unit="g,kg"), "unit: up to 16 letters"),
                (dict(plan, tolerance=-1), "tolerance: a number of at least 0"),
                ({"mode": "verify", "references": [0], "tolerance": 1},
                 "coeffs: a list of 1 to 5 numbers"),
                ({"mode": "verify", "references": [0], "coeffs": [0, 1]},
                 "tolerance: a verification needs one"),
                (dict(plan, mode=1), "[json.exception.type_error"),
            ]
            for body, why in wrong:
                with self.subTest(body=body):
                    status, reply = c.request("/api/calibration/start", body)
                    self.assertEqual(status, 400, reply)
                    self.assertTrue(reply["error"].startswith(why), reply)
            # A sound plan with a NUL byte behind it is no JSON text: no session.
            status, reply = c.request("/api/calibration/start",
                                      raw=json.dumps(plan).encode() + b"\0junk")
            self.assertEqual(status, 400, reply)
            self.assertTrue(reply["error"].startswith("the body is not a JSON object"), reply)
            self.assertEqual(c.request("/api/calibration/answer",
                                       {"prompt": 1, "answer": "go"})[0], 409)

            self.assertEqual(c.post("/api/calibration/start", plan), {"started": True})
            state = c.request("/api/calibration")[1]
            self.assertTrue(state["active"])
            self.assertEqual(c.request("/api/calibration/start", plan)[0], 409)
            self.assertEqual(c.request("/api/command", {"command": 1, "parameter": 0})[0], 409)
            c.wait_for(r"^fieldlink: 127\.0\.0\.1: POST /api/command refused \(409\)$")
            for answer in ({"prompt": 1, "answer": "later"}, {"prompt": 1, "answer": 1},
                           {"prompt": -1, "answer": "go"}):
                self.assertEqual(c.request("/api/calibration/answer", answer)[0], 400, answer)
            # Polling waits while the session runs.
            paused = c.request("/api/status")[1]["sample"]["sample"]
            time.sleep(0.5)
            status = c.request("/api/status")[1]["sample"]
            self.assertEqual(status["sample"], paused)
            # A page that joins now is given the wizard's state, not the
            # last sample (older than two sample periods) as a live one;
            # a script asking for the sample is told its age.
            self.assertEqual(live_events(c, 0.5), ["calibration"])
            self.assertGreaterEqual(status["age_ms"], 500)
            c.post("/api/calibration/cancel", {})
            deadline = time.monotonic() + WAIT
            while c.request("/api/calibration")[1]["active"] and time.monotonic() < deadline:
                time.sleep(0.05)
            state = c.request("/api/calibration")[1]
            self.assertEqual((state["active"], state["error"], state["result"]),
                             (False, "the session was cancelled", None))
            c.sample(lambda s: s["sample"] > paused)
            self.assertTrue(c.post("/api/command", {"command": 1, "parameter": 0})["ok"])

            # Stopped while a page follows it live and a reading is being
            # taken, it still ends cleanly.
            live = urllib.request.urlopen(c.base + "/api/live", timeout=WAIT)
            self.assertTrue(live.readline().startswith(b"event: "))
            c.post("/api/calibration/start", plan)
            # The session starts on the device's thread: its first prompt
            # comes a moment later.
            deadline = time.monotonic() + WAIT
            while (c.request("/api/calibration")[1].get("prompt") is None and
                   time.monotonic() < deadline):
                time.sleep(0.02)
            prompt = c.request("/api/calibration")[1]["prompt"]["id"]
            c.request("/api/calibration/answer", {"prompt": prompt, "answer": "go"})
            status = c.stop()
            live.close()
            if not TOOL_RUNNER:
                self.assertEqual(status, 0)
                self.assertEqual(c.lines[-1], "fieldlink: console stopped")

    def test_device_gone_and_back(self):
        with Sim(*PAN) as sim:
            port = sim.port
            with Console(port) as c:
                c.sample(lambda s: s["ok"])
                held = kill_and_hold(sim)
                s = c.sample(lambda s: not s["ok"])
                self.assertEqual(s["link"], "down")
                self.assertRegex(s["cause"], "connection refused|the link broke")
                # (A short time-out: the link's recovery waits as long.)
                reply = c.post("/api/command", {"command": 1, "parameter": 0, "timeout_ms": 200})
                self.assertFalse(reply["ok"])
                self.assertRegex(reply["cause"], r"^sending command 1 with parameter 0 failed on "
                                 r"the PLC device at 127\.0\.0\.1:\d+: .*(refused|broke)")
                with back_on(port, held):
                    s = c.sample(lambda s: s["ok"])
                    self.assertAlmostEqual(s["weight"], 1000, delta=2)
                # It stops cleanly on SIGTERM (which Wine does not pass on).
                status = c.stop()
                if not TOOL_RUNNER:
                    self.assertEqual(status, 0)
                    self.assertEqual(c.lines[-1], "fieldlink: console stopped")

    def test_device_gone_during_a_session(self):
        # The device killed while a point is being read: the session ends
        # with the cause, polling goes on (and says the link is down), and
        # the readings return with the device.
        with Sim(*PAN) as sim, tempfile.TemporaryDirectory() as records:
            port = sim.port
            with Console(port, "--records", records) as c:
                c.sample(lambda s: s["ok"])
                c.post("/api/calibration/start",
                       {"mode": "calibrate", "references": [0, 500], "degree": 1})
                deadline = time.monotonic() + WAIT
                while (c.request("/api/calibration")[1].get("prompt") is None and
                       time.monotonic() < deadline):
                    time.sleep(0.02)
                prompt = c.request("/api/calibration")[1]["prompt"]["id"]
                held = kill_and_hold(sim)
                c.request("/api/calibration/answer", {"prompt": prompt, "answer": "go"})
                while c.request("/api/calibration")[1]["active"] and time.monotonic() < deadline:
                    time.sleep(0.05)
                state = c.request("/api/calibration")[1]
                self.assertFalse(state["active"])
                self.assertRegex(state["error"] or "", r"^at 0 g: .* failed on the PLC device at "
                                 r"127\.0\.0\.1:\d+: .*(refused|broke)")
                s = c.sample(lambda s: not s["ok"])
                self.assertEqual(s["link"], "down")
                with back_on(port, held):
                    self.assertAlmostEqual(c.sample(lambda s: s["ok"])["weight"], 1000, delta=2)


class Crowds(unittest.TestCase):
    """What no client may do to the console: lock the others out, stop the
    samples, freeze the server through its log, or slip bytes past a JSON
    body."""

    def address(self, c):
        host, port = c.base[len("http://"):].rsplit(":", 1)
        return host.strip("[]"), int(port)

    def test_followers_do_not_lock_the_page_out(self):
        # 200 followers of the live feed that never read: the technician's
        # page still loads, follows, and commands; all but the newest
        # followers are let go.
        with Sim(*PAN) as sim, Console(sim.port) as c:
            followers = []
            try:
                for _ in range(200):
                    f = socket.create_connection(self.address(c))
                    f.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                    f.sendall(b"GET /api/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    followers.append(f)
                for path in ("/", "/console.js", "/api/status"):
                    self.assertEqual(c.request(path)[0], 200, path)
                self.assertTrue(c.post("/api/respond", {"state": 2})["ok"])
                req = urllib.request.Request(c.base + "/api/live")
                with urllib.request.urlopen(req, timeout=WAIT) as live:
                    for line in live:
                        if line.startswith(b"data: ") and b'"sample"' in line:
                            break
                # Every follower beyond the bound was closed by the console.
                deadline = time.monotonic() + WAIT
                ended = set()
                while len(ended) < 200 - 32 and time.monotonic() < deadline:
                    for i, f in enumerate(followers):
                        f.setblocking(False)
                        try:
                            while f.recv(65536):
                                pass
                            ended.add(i)
                        except (BlockingIOError, ConnectionResetError):
                            pass
                    time.sleep(0.05)
                self.assertGreaterEqual(len(ended), 200 - 32)
            finally:
                for f in followers:
                    f.close()

    def test_follower_that_never_reads_is_let_go(self):
        # A sample every 10 ms to a follower that reads none: once the
        # buffers between them are full, it is let go within seconds (its
        # descriptor closed), not held on.
        with Sim(*PAN) as sim, Console(sim.port, interval=10) as c:
            fds = lambda: len(os.listdir("/proc/%d/fd" % c.proc.pid))
            self.assertEqual(c.request("/api/status")[0], 200)
            time.sleep(0.2)
            before = fds()
            f = socket.socket()
            f.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            f.connect(self.address(c))
            try:
                f.sendall(b"GET /api/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                f.recv(1)  # streaming
                self.assertEqual(fds(), before + 1)
                deadline = time.monotonic() + 30
                while fds() > before and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(fds(), before)
                self.assertEqual(c.request("/api/status")[0], 200)
            finally:
                f.close()

    def test_commands_back_to_back_keep_the_samples_going(self):
        # Clients that send commands as fast as they are answered, each
        # write 20 ms at the device (so that one always waits while another
        # runs): the samples keep at least half their rate.
        with Sim(*PAN, "--latency", 20) as sim, Console(sim.port) as c:
            idle = sample_rate(c, 1.5)
            for senders in (2, 60):
                with self.subTest(senders=senders):
                    loaded, done = rate_under_commands(c, senders, 2)
                    self.assertGreater(done.count(200), senders)
                    # Beyond 32 commands waiting, one is refused at once.
                    self.assertLessEqual(set(done), {200} if senders <= 32 else {200, 503})
                    self.assertGreaterEqual(loaded, idle / 2, (loaded, idle))

    def test_more_command_senders_than_connections(self):
        # 70 clients sending commands back to back, more than the console
        # has connections: the commands beyond the ones that may wait are
        # refused at once (503), so that the page's own requests are still
        # answered and the commands taken are done.
        with Sim(*PAN, "--latency", 20) as sim, Console(sim.port) as c:
            stop = threading.Event()
            done = []

            def send():
                while not stop.is_set():
                    try:
                        done.append(c.request("/api/respond", {"state": 3})[0])
                    except OSError as e:  # a connection let go for a newer one
                        done.append(type(e).__name__)

            threads = [threading.Thread(target=send) for _ in range(70)]
            for t in threads:
                t.start()
            try:
                time.sleep(0.5)
                for _ in range(10):
                    self.assertEqual(c.request("/api/status")[0], 200)
                    self.assertEqual(c.request("/")[0], 200)
                    time.sleep(0.05)
            finally:
                stop.set()
                for t in threads:
                    t.join(timeout=WAIT)
            self.assertIn(200, done)
            self.assertIn(503, done)
            status, reply = c.request("/api/respond", {"state": 1})
            self.assertEqual((status, reply["ok"]), (200, True), reply)

    def test_unread_standard_output(self):
        # Its log a pipe that nobody reads, 10,000 refused requests (each
        # logged): good requests are still answered; once read again, the
        # log says how many lines it dropped.
        with Sim(*PAN) as sim:
            proc = subprocess.Popen(command(TOOL_RUNNER, TOOL, "--tcp", "127.0.0.1:%d" % sim.port,
                                            "serve", "--http", "127.0.0.1:0", "--interval", 100),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            try:
                first = proc.stdout.readline().decode()
                port = int(re.search(r"http://127\.0\.0\.1:(\d+)/", first).group(1))
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
                for _ in range(10000):
                    conn.request("GET", "/api/status", headers={"Host": "evil.example"})
                    response = conn.getresponse()
                    response.read()
                    self.assertEqual(response.status, 403)
                conn.request("GET", "/api/status")
                response = conn.getresponse()
                self.assertEqual(response.status, 200)
                self.assertTrue(json.loads(response.read())["sample"]["ok"])
                conn.close()
                dropped = None
                for line in proc.stdout:
                    m = re.match(rb"fieldlink: (\d+) log lines dropped: standard output was "
                                 rb"not read$", line.rstrip())
                    if m:
                        dropped = int(m.group(1))
                        break
                self.assertGreater(dropped, 0)
                proc.send_signal(signal.SIGTERM)
                proc.stdout.read()
                self.assertEqual(proc.wait(timeout=WAIT), 0)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                proc.stdout.close()

    def test_nothing_after_the_json_body(self):
        with Sim(*PAN) as sim, Console(sim.port) as c:
            before = registers(sim.port)[5:10]
            good = b'{"params":[5,6,7,8,9]}'
            for raw in (good + b"\0" + b'{"x":1}', good + b"\0", good + b" x", good + good):
                with self.subTest(raw=raw):
                    status, reply = c.request("/api/params", raw=raw)
                    self.assertEqual(status, 400, reply)
            self.assertEqual(registers(sim.port)[5:10], before)
            self.assertEqual(c.request("/api/params", raw=good + b" \r\n")[0], 200)
            self.assertEqual(registers(sim.port)[5:10], [5, 6, 7, 8, 9])

    def test_ipv6_loopback(self):
        # [::1] under the same rules as 127.0.0.1: its own address only.
        with Sim(*PAN) as sim, Console(sim.port, http="[::1]:0") as c:
            self.assertTrue(c.base.startswith("http://[::1]:"), c.base)
            self.assertEqual(c.request("/api/status")[0], 200)
            self.assertEqual(c.request("/", headers={"Host": "evil.example"})[0], 403)
            origin = {"Origin": "http://evil.example"}
            self.assertEqual(c.request("/api/respond", {"state": 4}, headers=origin)[0], 403)
            self.assertTrue(c.post("/api/respond", {"state": 4})["ok"])


def start_browser(profile):
    """Debian's Chromium, headless, driven by its chromedriver."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    chromium = os.environ.get("FIELDLINK_CHROMIUM") or shutil.which("chromium")
    driver = os.environ.get("FIELDLINK_CHROMEDRIVER") or shutil.which("chromedriver")
    assert chromium and driver, "chromium and chromedriver are needed (scripts/bootstrap)"
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--window-size=1280,1600"):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    return webdriver.Chrome(service=Service(driver), options=options)


class Browser(unittest.TestCase):
    """The page in a real headless Chromium: one browser for the group."""

    @classmethod
    def setUpClass(cls):
        cls.profile = tempfile.TemporaryDirectory()
        cls.browser = start_browser(cls.profile.name)
        cls.shots = os.environ.get("FIELDLINK_SCREENSHOTS", "")

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.profile.cleanup()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def console(self, sim, *args):
        return Console(sim.port, "--records", self.dir.name, "--stable-readings", 4, *args)

    def el(self, id_):
        return self.browser.find_element("id", id_)

    def text(self, id_):
        return self.el(id_).text

    def until(self, what, condition):
        from selenium.webdriver.support.ui import WebDriverWait
        try:
            return WebDriverWait(self.browser, WAIT, poll_frequency=0.05).until(
                lambda _: condition())
        except Exception:
            raise AssertionError("the page did not show %s: %r" % (
                what, self.browser.find_element("tag name", "body").text[:3000]))

    def shot(self, name):
        if self.shots:
            os.makedirs(self.shots, exist_ok=True)
            self.browser.save_screenshot(os.path.join(self.shots, name))

    def submit(self, form, **fields):
        """Fills the form's fields and submits it; its reply once shown."""
        f = self.el(form)
        for name, value in fields.items():
            box = f.find_element("name", name)
            box.clear()
            box.send_keys(str(value))
        f.find_element("tag name", "button").click()
        reply = f.find_element("css selector", "output.reply")
        return self.until("a reply to " + form, lambda: reply.text not in ("", "sending…")
                          and reply.text)

    def test_live_readings_commands_and_latency(self):
        with Sim(*SLOW_PAN, control=True) as sim, self.console(sim, "--coeffs", "0,0.025") as c:
            self.browser.get(c.url)
            self.until("the link up", lambda: self.text("link") == "link up")
            self.assertEqual(self.text("device"), "the PLC device at 127.0.0.1:%d" % sim.port)
            weight = lambda: int(self.text("weight")) if self.text("weight").isdigit() else 0
            self.until("the empty pan", lambda: abs(weight() - 1000) <= 2)
            self.assertEqual(self.text("state"), "2 (idle)")
            self.assertRegex(self.text("vcc"), r"^1[12]\.\d\d V \(1\d{3}\)$")
            self.browser.execute_script("window.fieldlinkLatencies = []")
            sim.place(500)
            self.until("500 g, swinging", lambda: 2000 < weight() < raw_weight(500) - 20 or
                       weight() > raw_weight(500) + 20)
            self.until("500 g at rest", lambda: self.text("stable") == "stable" and
                       abs(weight() - raw_weight(500)) <= 2)
            raw, value = self.browser.execute_script(  # of one sample
                "return ['weight', 'calibrated'].map((id) => document.getElementById(id)"
                ".textContent)")
            self.assertEqual(value, "%.2f" % (0.025 * int(raw)))
            # The chart has drawn the swing.
            drawn = self.browser.execute_script(
                "const c = document.getElementById('chart');"
                "return c.getContext('2d').getImageData(0, 0, c.width, c.height).data"
                ".some((v, i) => i % 4 === 3 && v > 0);")
            self.assertTrue(drawn)

            reply = self.submit("command-form", command=3, parameter=7, timeout_ms=1000)
            self.assertEqual(reply, "command 3 (grain type, then command 2 with parameter 7): done")
            self.until("a measurement", lambda: self.text("state") == "4 (measuring)")
            self.assertEqual(self.submit("params-form", p1=1, p2=2, p3=3, p4=4, p5=5),
                             "parameters 1 2 3 4 5: done")
            self.assertEqual(self.submit("upload-form", code=2, word1=10, word2=20),
                             "upload block 2 10 20: written (register 1 = 1, register 3 = 20, "
                             "register 4 = 10)")
            self.assertEqual(self.submit("respond-form", state=1), "response state 1: done")
            words = registers(sim.port)
            self.assertEqual((words[5:10], words[12], words[14]), ([1, 2, 3, 4, 5], 7, 1))
            self.shot("console.png")

            # From the device's reply to the number on the page.
            took = sorted(self.browser.execute_script("return window.fieldlinkLatencies"))
            self.assertGreater(len(took), 10)
            p95 = took[int(0.95 * (len(took) - 1))]
            self.assertLessEqual(p95, 250, took)
            print("live latency: %d samples, median %.1f ms, 95th percentile %.1f ms"
                  % (len(took), took[len(took) // 2], p95), file=sys.stderr)

    NUMBERS = ("weight", "calibrated", "state", "value", "vcc")

    def shown(self):
        return self.browser.execute_script(
            "return %r.map((id) => document.getElementById(id).textContent)" % list(self.NUMBERS))

    def test_indicator(self):
        # Numbers with their units, an overload as such, what "stable"
        # means; with the device gone, within two sample periods (100 ms
        # each) no number of the last sample, and the cause; then the
        # numbers again. At 400 px, nothing scrolls sideways.
        with Sim(*PAN, control=True) as sim:
            port = sim.port
            with self.console(sim, "--coeffs", "0,0.025", "--unit", "g") as c:
                self.browser.get(c.url)
                self.until("the link up", lambda: self.text("link") == "link up")
                self.until("a calibrated weight", lambda: re.match(
                    r"^\d+\.\d\d g$", self.text("calibrated")))
                self.assertEqual(self.text("stable-rule"),
                                 "stable: the last 4 readings within 10 counts")
                self.until("the empty pan at rest", lambda: self.text("stable") == "stable")
                sim.place(2000)
                self.until("an overload", lambda: self.shown()[:2] == ["overload", "overload"])
                self.assertEqual(self.text("stable"), "out of range")
                sim.place(0)
                self.until("the pan again", lambda: self.text("weight").isdigit())

                held = kill_and_hold(sim)
                gone = time.monotonic()
                self.until("no number", lambda: self.shown() == ["–"] * len(self.NUMBERS))
                self.assertLess(time.monotonic() - gone, 0.2 + 1.0)  # 2 periods, and a margin
                # (No sample for two periods, as the reconnection waits; then
                # the failed sample with its cause.)
                self.until("the link down", lambda: self.text("link") == "link down")
                self.assertRegex(self.text("cause"), "connection refused|the link broke")
                self.assertEqual(self.shown(), ["–"] * len(self.NUMBERS))
                self.assertEqual(self.text("stable"), "no reading")
                reply = self.submit("command-form", command=1, parameter=0, timeout_ms=200)
                self.assertRegex(reply, r"^command 1 with parameter 0: failed: sending command 1 "
                                 r"with parameter 0 failed on the PLC device at .*(refused|broke)")
                with back_on(port, held):
                    self.until("the link up again", lambda: self.text("link") == "link up")
                    self.until("the numbers again", lambda: "–" not in self.shown())
                    self.assertEqual(self.text("cause"), "")
                    self.assertRegex(self.text("vcc"), r"^1[12]\.\d\d V \(1\d{3}\)$")
                self.browser.set_window_size(400, 1600)
                try:
                    self.until("the page at 400 px", lambda: self.browser.execute_script(
                        "return window.innerWidth") <= 400)
                    wide = self.browser.execute_script(
                        "return document.documentElement.scrollWidth - window.innerWidth")
                    self.shot("console-400px.png")
                    self.assertLessEqual(wide, 0)
                finally:
                    self.browser.set_window_size(1280, 1600)
                # The console itself gone: no number either, and it says so.
                self.until("the numbers", lambda: "–" not in self.shown())
                c.stop()
                self.until("no number", lambda: self.shown() == ["–"] * len(self.NUMBERS))
                self.until("the console gone", lambda: self.text("link") == "console unreachable")
                self.assertEqual(self.text("cause"), "the console does not answer")

    # --- the calibration wizard ---------------------------------------------

    def plan(self, mode, references, tolerance, coeffs=None):
        from selenium.webdriver.support.ui import Select
        form = self.el("plan-form")
        Select(form.find_element("name", "mode")).select_by_value(mode)
        for name, value in (("references", references), ("tolerance", tolerance),
                            ("coeffs", coeffs)):
            if value is not None:
                box = form.find_element("name", name)
                box.clear()
                box.send_keys(str(value))
        self.el("wizard-start").click()

    def prompt(self, reference):
        """Waits for the prompt of `reference` (None: the last prompt)."""
        want = "All" if reference is None else "place %g g on the pan" % reference
        self.until("the prompt for %s" % reference, lambda: want in self.text("wizard-prompt"))

    def log(self):
        # At once: the page redraws the list with every event.
        return self.browser.execute_script(
            "return [...document.querySelectorAll('#wizard-log li')].map((li) => li.textContent)")

    def rows(self, table):
        return self.browser.execute_script(
            "return [...document.querySelectorAll('#' + arguments[0] + ' tbody tr')]"
            ".map((tr) => [...tr.cells].map((td) => td.textContent))", table)

    def capture(self, sim, reference, load=None, double=False):
        """At the prompt of `reference`: `load` on the pan, then Capture
        (twice in a row with `double`); waits for the log's next line."""
        self.prompt(reference)
        if load is not None:
            sim.place(load)
        before = len(self.log())
        go = self.el("wizard-go")
        if double:  # two presses before the page hears of the first one's effect
            self.browser.execute_script("arguments[0].click(); arguments[0].click();", go)
        else:
            go.click()
        self.until("a new line in the log", lambda: len(self.log()) > before)
        return self.log()[before]

    def press(self, reference, button):
        """At the prompt of `reference`: `button` pressed; the log's next
        line."""
        self.prompt(reference)
        before = len(self.log())
        self.el(button).click()
        self.until("a new line in the log", lambda: len(self.log()) > before)
        return self.log()[before]

    def verdict(self, sim, references, loads):
        for reference, load in zip(references, loads):
            self.assertRegex(self.capture(sim, reference, load), r"g: raw \d+ \(mean")
        self.capture(sim, None)
        self.until("the verdict", lambda: self.text("verification-verdict"))
        return self.text("verification-verdict")

    def test_calibration_wizard_record_and_verification(self):
        with Sim(*PAN, control=True) as sim, self.console(sim) as c:
            self.browser.get(c.url)
            self.until("the link up", lambda: self.text("link") == "link up")
            self.plan("calibrate", "0,200,400,600,800,1000", 1)
            self.until("polling paused", lambda: self.el("paused").is_displayed())
            # No sample meanwhile: the live display shows none as live.
            self.assertEqual(self.shown(), ["–"] * len(self.NUMBERS))
            self.assertNotEqual(self.text("stable"), "stable")
            # Nor does a second page opened meanwhile, once the last sample
            # is older than two sample periods: it never draws that sample,
            # and shows the session's prompt.
            time.sleep(3 * 0.1)
            first = self.browser.current_window_handle
            self.browser.switch_to.new_window("tab")
            try:
                self.browser.get(c.url)
                self.prompt(0)
                self.until("polling paused", lambda: self.el("paused").is_displayed())
                self.assertEqual(self.shown(), ["–"] * len(self.NUMBERS))
                self.assertEqual(self.browser.execute_script("return window.fieldlinkLatencies"),
                                 [])
            finally:
                self.browser.close()
                self.browser.switch_to.window(first)
            self.assertRegex(self.capture(sim, 0, 0), r"^0 g: raw \d+ \(mean")
            # The 200 g not placed yet: the reading has not moved.
            self.assertRegex(self.capture(sim, 200), r"^200 g: raw \d+ not recorded: it has not "
                             r"moved from the reading at 0 g")
            self.assertIn("has not moved", self.text("wizard-refusal"))
            # Placed, and Capture pressed twice: one reading, the second press
            # refused because its prompt is gone.
            self.assertRegex(self.capture(sim, 200, 200, double=True), r"^200 g: raw \d+ \(mean")
            self.until("the second press refused", lambda: self.log()[-1] ==
                       "that answer was for a prompt no longer shown")
            self.prompt(400)
            # Too heavy for the cell: the word stands at the top of its range.
            self.assertRegex(self.capture(sim, 400, 2000),
                             r"^400 g: raw 655\d\d not recorded: it lies at the top")
            for reference in (400, 600, 800, 1000):
                self.assertRegex(self.capture(sim, reference, reference), r"g: raw \d+ \(mean")
            self.assertEqual(self.capture(sim, None), "6 of 6 points taken")
            self.until("the calibration", lambda: self.text("result-coeffs"))
            self.assertFalse(self.el("paused").is_displayed())

            # The fit shown is the record's and Linearize's, bit for bit.
            shown = [float(t) for t in self.text("result-coeffs").split(",")]
            status, record = c.request("/api/calibration/record/calibration.json")
            self.assertEqual(status, 200)
            self.assertEqual(shown, record["coefficients"])
            # The same choice as the command line's: degree 2 is beyond 1 g
            # between the points, degree 3 within it.
            self.assertEqual(record["degree"], 3)
            between = [t["error_between_points"] for t in record["degree_choice"]["trials"]]
            self.assertGreater(between[1], 1)
            self.assertLessEqual(between[2], 1)
            shown_between = re.search(r", between the points (\S+),", self.text("result-summary"))
            self.assertAlmostEqual(float(shown_between.group(1)), between[2], places=3)
            taken = [(p["raw"], p["reference"]) for p in record["points"]]
            self.assertEqual([g for _, g in taken], [0, 200, 400, 600, 800, 1000])
            if LIBRARY:
                self.assertEqual(linearize(taken, 3), shown)
            self.assertIn("degree 3 chosen: the lowest whose largest error at the points and "
                          "between them", self.text("result-choice"))
            rows = self.rows("result-points")
            self.assertEqual([r[:2] for r in rows],
                             [[str(raw), "%g" % g] for raw, g in taken])
            self.assertTrue(self.browser.execute_script(
                "return document.getElementById('result-plot').naturalWidth > 0"))
            # The record, downloadable, is the folder on disk: the same files
            # as --record, which `calibrate FILE` refits bit for bit.
            (folder,) = os.listdir(self.dir.name)
            folder = os.path.join(self.dir.name, folder)
            links = self.el("result-files").find_elements("tag name", "a")
            self.assertEqual(sorted(a.text for a in links), sorted(os.listdir(folder)))
            for a in links:
                status, body = c.request(a.get_attribute("href")[len(c.base):])
                with open(os.path.join(folder, a.text)) as f:
                    on_disk = f.read()
                self.assertEqual(json.loads(on_disk) if a.text.endswith(".json") else on_disk,
                                 body, a.text)
            # Only the names listed are served: none that reaches beside or
            # above the record, whatever its escapes.
            with open(os.path.join(self.dir.name, "secret.txt"), "w") as f:
                f.write("not the record's")
            for name in ("..%2Fsecret.txt", "%2E%2E%2Fsecret.txt", "..%2F..%2F" +
                         os.path.basename(self.dir.name) + "%2Fsecret.txt",
                         "%2F" + self.dir.name.lstrip("/").replace("/", "%2F") + "%2Fsecret.txt",
                         ".%2Fcoeffs.txt", "coeffs.txt%00", "coeffs.txt%00.png", "coeffs.txt%2F",
                         "%2Fetc%2Fpasswd", "COEFFS.TXT", "", "."):
                with self.subTest(name=name):
                    status, body = c.request("/api/calibration/record/" + name)
                    self.assertEqual(status, 404, body)
            refit = subprocess.run(command(TOOL_RUNNER, TOOL, "--json", "calibrate",
                                           os.path.join(folder, "points.csv"), "--degree", 3),
                                   capture_output=True, timeout=WAIT)
            self.assertEqual(json.loads(refit.stdout)["coefficients"], shown, refit.stderr)
            self.shot("calibration.png")

            # Verification of what was taken: on the same pan it passes, at
            # loads not calibrated too; the live weight is calibrated with it
            # meanwhile.
            self.assertNotEqual(self.text("calibrated"), "–")
            self.el("verify-this").click()
            # 1000 g still on the pan: named before the first point, against
            # the record's empty pan; emptied, the session goes on.
            self.plan("verify", "0,250,750", 1)
            self.until("the pan named", lambda: self.el("pan-check").is_displayed())
            self.assertRegex(self.text("pan-problems"),
                             r"^The empty pan: it reads raw \d+ where the empty pan read \d+ in "
                             r"the last record \(calibration-\S+\): is something on it\?")
            self.assertEqual(self.verdict(sim, [0, 250, 750], [0, 250, 750]),
                             "3 of 3 points within 1 g: pass")
            # A calibration 5 g off fails at every point.
            off = ",".join(repr(v + 5 if i == 0 else v) for i, v in enumerate(shown))
            self.plan("verify", "0,500,750", 1, coeffs=off)
            # Or the technician takes the pan as it is (750 g on it): the
            # first capture then reads what is there.
            self.until("the pan named", lambda: self.el("pan-check").is_displayed())
            self.el("pan-confirm").click()
            self.until("the pan confirmed", lambda: not self.el("pan-check").is_displayed())
            self.assertEqual(self.log()[-1], "the empty pan taken as it is, as confirmed")
            # At 750 g, Repeat goes back to 500 g, which is read again, and
            # Skip leaves 750 g out.
            for reference, load in ((0, None), (500, 500)):
                self.assertRegex(self.capture(sim, reference, load), r"g: raw \d+ \(mean")
            self.assertEqual(self.press(750, "wizard-repeat"), "repeating 500 g")
            self.assertRegex(self.capture(sim, 500), r"^500 g: raw \d+ \(mean")
            self.assertEqual(self.press(750, "wizard-skip"), "750 g: skipped")
            self.capture(sim, None)
            self.until("the verdict", lambda: self.text("verification-verdict"))
            self.assertEqual(self.text("verification-verdict"),
                             "0 of 3 points within 1 g (1 skipped): FAIL")
            self.assertEqual([r[-1] for r in self.rows("verification-points")], ["FAIL", "FAIL"])
            self.assertEqual(self.browser.execute_script(
                "return [...document.querySelectorAll('#verification-points tbody tr')]"
                ".map((tr) => tr.className)"), ["fail", "fail"])

    def test_token_in_the_address(self):
        with Sim(*PAN) as sim, self.console(sim, "--token", "T0ken") as c:
            self.browser.get(c.base + "/")
            self.assertIn("a token is needed", self.browser.find_element("tag name", "body").text)
            self.browser.get(c.base + "/?token=wrong")
            self.assertIn("wrong token", self.browser.find_element("tag name", "body").text)
            self.browser.get(c.url)
            self.until("the link up", lambda: self.text("link") == "link up")
            self.assertEqual(self.submit("respond-form", state=3), "response state 3: done")
            # A session begun and cancelled from the page: nothing recorded,
            # polling again.
            self.plan("calibrate", "0,500", 1)
            self.prompt(0)
            self.el("wizard-cancel").click()
            self.until("the session cancelled",
                       lambda: self.text("wizard-error") == "the session was cancelled")
            self.until("polling again", lambda: not self.el("paused").is_displayed() and
                       self.text("weight").isdigit())
            self.assertEqual(os.listdir(self.dir.name), [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
