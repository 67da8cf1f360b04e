#!/usr/bin/env python3
"""The simulator's TCP device under abuse, as a host developer's test rig
would meet it: clients that never read, crowds, garbage, slow senders,
connection churn, frames that are no Modbus, too few descriptors, too many
connections, and a long run of requests. After each abuse a fresh client is
answered at once, the simulator is alive and it holds as many descriptors as
before (and it stops cleanly at the end).

Run one group:  sim_abuse_test.py Crowds   (unittest test case names)

Environment:
  FIELDLINK_SIM         the simulator (native: its descriptors are counted
                        in /proc)
  FIELDLINK_SIM_RUNNER  optional launcher (cmake/wine-run for the Windows
                        build: the checks that read /proc do not apply)
  FIELDLINK_SANITIZED   1 when the simulator is a sanitizer build, whose
                        allocator keeps freed memory on purpose
"""
import errno
import os
import random
import resource
import select
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tools_test import SIM_RUNNER, Sim  # noqa: E402

SANITIZED = os.environ.get("FIELDLINK_SANITIZED") == "1"
# The simulator answers a fresh client within 0.1 s whatever other clients
# do; the bound leaves room for a loaded machine and a sanitizer build.
FRESH_CLIENT_BOUND = 0.5
# Bounds of the waits for something that must happen soon.
SETTLE_S = 5.0


def read_request(tid, address=0, count=1, protocol=0):
    """Function 3 of unit 1, as a Modbus TCP frame."""
    return struct.pack(">HHHBBHH", tid, protocol, 6, 1, 3, address, count)


def receive_frame(sock, deadline):
    """One whole Modbus TCP frame; b"" if the connection closed first, None
    if the deadline passed."""
    data = b""
    while True:
        need = 7 if len(data) < 7 else 6 + struct.unpack(">H", data[4:6])[0]
        if len(data) >= need:
            return data[:need]
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return None
        try:
            chunk = sock.recv(need - len(data))
        except ConnectionResetError:
            return b""
        if not chunk:
            return b""
        data += chunk


def outcome(sock, within):
    """What the device did with what was sent: "answered" with a frame,
    "closed" the connection, or kept "silent" for `within` seconds."""
    frame = receive_frame(sock, time.monotonic() + within)
    return "silent" if frame is None else "closed" if frame == b"" else frame


def raise_own_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))


class Abuse(unittest.TestCase):
    sim_args = ()
    preexec_fn = None

    def setUp(self):
        self.sim = Sim(*self.sim_args, preexec_fn=self.preexec_fn)
        self.sim.__enter__()
        self.addCleanup(self.sim.__exit__, None, None, None)
        self.sockets = []
        self.addCleanup(self.close_all)
        self.baseline = self.descriptors()

    def close_all(self):
        for s in self.sockets:
            s.close()
        self.sockets = []

    def descriptors(self):
        """The simulator's open descriptors; None for a Windows program under
        Wine, whose sockets are not its own descriptors."""
        if SIM_RUNNER:
            return None
        return len(os.listdir("/proc/%d/fd" % self.sim.proc.pid))

    def no_more_descriptors(self):
        now = self.descriptors()
        return now is None or now <= self.baseline

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.sim.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def connect(self, rcvbuf=None, timeout=SETTLE_S):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sockets.append(s)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(timeout)
        s.connect(("127.0.0.1", self.sim.port))
        s.settimeout(None)
        return s

    def assert_answered(self, frame, tid, count=1):
        self.assertIsInstance(frame, bytes)
        self.assertEqual(len(frame), 9 + 2 * count, frame)
        self.assertEqual(frame[:8], struct.pack(">HHHBB", tid, 0, 3 + 2 * count, 1, 3))
        self.assertEqual(frame[8], 2 * count)

    def assert_fresh_client_answered(self):
        start = time.monotonic()
        s = socket.create_connection(("127.0.0.1", self.sim.port), timeout=SETTLE_S)
        try:
            s.sendall(read_request(0x4242, 10, 2))
            frame = receive_frame(s, start + SETTLE_S)
            elapsed = time.monotonic() - start
        finally:
            s.close()
        self.assert_answered(frame, 0x4242, 2)
        self.assertLess(elapsed, FRESH_CLIENT_BOUND)

    def assert_recovered(self):
        """After an abuse whose clients have gone: a fresh client is served,
        and the simulator is back to the descriptors it started with."""
        self.close_all()
        self.assert_fresh_client_answered()
        # No more than at the start: the start itself may hold a descriptor
        # or two for a moment (a sanitizer's runtime reading /proc, say).
        deadline = time.monotonic() + SETTLE_S
        while not self.no_more_descriptors() and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertTrue(self.no_more_descriptors(), (self.descriptors(), self.baseline))
        self.assertIsNone(self.sim.proc.poll(), "the simulator is alive")

    def wait_for_line(self, text):
        deadline = time.monotonic() + SETTLE_S
        while not any(text in l for l in self.sim.lines) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertTrue(any(text in l for l in self.sim.lines), (text, self.sim.lines))


class Crowds(Abuse):
    def test_client_that_never_reads(self):
        # A small receive buffer, so that the queues between the two fill
        # soon; then requests until nothing more goes in.
        greedy = self.connect(rcvbuf=4096)
        greedy.setblocking(False)
        batch = b"".join(read_request(i & 0xFFFF, 0, 125) for i in range(1000))
        deadline = time.monotonic() + 20
        stuck_since = None
        while time.monotonic() < deadline:
            try:
                greedy.send(batch)
                stuck_since = None
            except BlockingIOError:
                stuck_since = stuck_since or time.monotonic()
                if time.monotonic() - stuck_since > 0.2:
                    break
                time.sleep(0.01)
        self.assertIsNotNone(stuck_since, "the device went on reading")
        # Others are served meanwhile; the device then gives up on the client.
        self.assert_fresh_client_answered()
        self.wait_for_line("does not read its replies")
        greedy.setblocking(True)
        greedy.settimeout(SETTLE_S)
        with self.assertRaises(OSError) as raised:
            while greedy.recv(1 << 20):
                pass
        self.assertEqual(raised.exception.errno, errno.ECONNRESET)
        self.assert_recovered()

    def test_500_clients_connecting_at_once(self):
        # Each client connects and sends its request at once; every one must
        # be answered well within a host's connection time-out (0.5 s), and
        # none must wait for a dropped connection attempt to be repeated
        # (after 1 s).
        n = 500
        raise_own_descriptor_limit(n + 100)
        start = time.monotonic()
        clients = {}
        for i in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sockets.append(s)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", self.sim.port))
            clients[s.fileno()] = [s, i, b"", "connecting"]
        poller = select.poll()
        for fd in clients:
            poller.register(fd, select.POLLOUT)
        answered = {}
        deadline = start + 10
        while len(answered) < n and time.monotonic() < deadline:
            for fd, event in poller.poll(100):
                c = clients[fd]
                s, i = c[0], c[1]
                if c[3] == "connecting":
                    self.assertEqual(s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR), 0)
                    s.send(read_request(i))
                    c[3] = "sent"
                    poller.modify(fd, select.POLLIN)
                    continue
                chunk = s.recv(64)
                self.assertTrue(chunk, "client %d: the device closed the connection" % i)
                c[2] += chunk
                if len(c[2]) >= 11:
                    self.assert_answered(c[2], i)
                    answered[i] = time.monotonic() - start
                    poller.unregister(fd)
        self.assertEqual(len(answered), n)
        self.assertLess(max(answered.values()), 1.0)
        self.assert_recovered()

    def test_ten_thousand_connect_and_close_cycles(self):
        # Half close with FIN, half with RST; every tenth sends a request
        # first and leaves without its reply.
        raw = read_request(1)
        for i in range(10000):
            s = socket.create_connection(("127.0.0.1", self.sim.port), timeout=SETTLE_S)
            if i % 10 == 0:
                s.send(raw)
            if i % 2:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        self.assert_recovered()


class Garbage(Abuse):
    def test_random_bytes_on_many_connections(self):
        rng = random.Random(10)
        for _ in range(100):
            s = self.connect()
            s.send(bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 600))))
        # Some connections were closed, some wait for the rest of a frame:
        # the device serves others all the same.
        self.assert_fresh_client_answered()
        self.assert_recovered()

    def test_frames_that_are_no_modbus(self):
        junk = bytes([0x41]) + bytes(252)  # an unknown function, 253 bytes of PDU
        cases = [
            # header and body sent, what the device does
            ("length 0", struct.pack(">HHHB", 1, 0, 0, 1), "closed"),
            ("length 1", struct.pack(">HHHB", 1, 0, 1, 1) + b"\x03", "closed"),
            ("frame of 261 bytes", struct.pack(">HHHB", 1, 0, 255, 1) + bytes(254), "closed"),
            ("length 65535", struct.pack(">HHHB", 1, 0, 65535, 1) + bytes(1000), "closed"),
            ("frame of 260 bytes", struct.pack(">HHHB", 1, 0, 254, 1) + junk, "exception 1"),
            ("protocol 1", read_request(1, protocol=1), "silent"),
            ("protocol 0xFFFF", read_request(1, protocol=0xFFFF), "silent"),
        ]
        for what, data, expected in cases:
            with self.subTest(what):
                s = self.connect()
                s.sendall(data)
                got = outcome(s, 0.3 if expected == "silent" else SETTLE_S)
                if expected == "exception 1":
                    self.assertEqual(got, struct.pack(">HHHBBB", 1, 0, 3, 1, 0xC1, 1))
                else:
                    self.assertEqual(got, expected)
                if expected != "closed":
                    # The connection still serves Modbus.
                    s.sendall(read_request(7))
                    self.assert_answered(outcome(s, SETTLE_S), 7)
        self.assert_recovered()

    def test_slow_clients(self):
        # Ten clients send their request one byte at a time; the device
        # serves others in the meantime and each slow one in the end.
        slow = [self.connect() for _ in range(10)]
        frames = [read_request(100 + i) for i in range(len(slow))]
        for k in range(len(frames[0])):
            for s, frame in zip(slow, frames):
                s.send(frame[k:k + 1])
            if k % 4 == 0:
                self.assert_fresh_client_answered()
            time.sleep(0.1)
        for i, s in enumerate(slow):
            self.assert_answered(outcome(s, SETTLE_S), 100 + i)
        self.assert_recovered()


DESCRIPTOR_LIMIT = 48


def lower_descriptor_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))


class Limits(Abuse):
    def test_descriptor_limit_lower_than_the_connections(self):
        # Served once before, as a simulator in use has been. (A sanitizer
        # build checks an object's type the first time by probing memory
        # through a pipe, which fails without descriptors.)
        self.assert_fresh_client_answered()
        clients = [self.connect() for _ in range(DESCRIPTOR_LIMIT + 20)]
        for i, s in enumerate(clients):
            s.send(read_request(i))
        # Each is served or told at once (closed); nobody is left waiting.
        results = [outcome(s, SETTLE_S) for s in clients]
        served = [i for i, r in enumerate(results) if r != "closed"]
        for i in served:
            self.assert_answered(results[i], i)
        self.assertGreater(len(served), DESCRIPTOR_LIMIT // 2)
        self.assertLess(len(served), DESCRIPTOR_LIMIT)
        self.wait_for_line("TCP: out of file descriptors: refusing new connections")
        # Out of descriptors with clients still coming, the device does not
        # spin.
        before = self.cpu_seconds()
        for _ in range(10):
            self.assertEqual(outcome(self.connect(), SETTLE_S), "closed")
            time.sleep(0.1)
        self.assertLess(self.cpu_seconds() - before, 0.3)
        self.assert_recovered()
        self.wait_for_line("TCP: accepting connections again")

    def test_connections_beyond_the_maximum_are_refused(self):
        held = [self.connect() for _ in range(5)]
        for i, s in enumerate(held):
            s.send(read_request(i))
            self.assert_answered(outcome(s, SETTLE_S), i)
        extra = self.connect()
        extra.send(read_request(9))
        self.assertEqual(outcome(extra, SETTLE_S), "closed")
        self.wait_for_line("TCP: the limit of 5 connections is reached: refusing new connections")
        held[0].close()
        self.sockets.remove(held[0])
        self.assert_answered(self.served_once_room_is_seen(10), 10)
        self.wait_for_line("TCP: accepting connections again (")
        # Those that leave make room for as many as come.
        self.close_all()
        self.assert_answered(self.served_once_room_is_seen(11), 11)
        self.assert_recovered()

    def served_once_room_is_seen(self, tid):
        """A client that the device serves once it has seen a connection go
        (it sees a close on its next wake-up; until then it refuses)."""
        deadline = time.monotonic() + SETTLE_S
        while True:
            s = self.connect()
            s.send(read_request(tid))
            got = outcome(s, SETTLE_S)
            if got != "closed" or time.monotonic() > deadline:
                return got
            time.sleep(0.02)

    def setUp(self):
        name = self._testMethodName
        if name == "test_descriptor_limit_lower_than_the_connections":
            self.preexec_fn = lower_descriptor_limit
            # Each worker holds two descriptors of its own: four leave most
            # of the low limit to the clients.
            self.sim_args = ("--threads", 4)
        elif name == "test_connections_beyond_the_maximum_are_refused":
            self.sim_args = ("--max-connections", 5)
        super().setUp()


@unittest.skipIf(SANITIZED, "a sanitizer's allocator holds on to freed memory")
class Memory(Abuse):
    def resident_kib(self):
        with open("/proc/%d/status" % self.sim.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def requests(self, s, n):
        """n requests, pipelined in batches, each reply checked."""
        batch = 500
        for first in range(0, n, batch):
            s.sendall(b"".join(read_request((first + i) & 0xFFFF) for i in range(batch)))
            expected = 11 * batch
            data = bytearray()
            while len(data) < expected:
                chunk = s.recv(expected - len(data))
                self.assertTrue(chunk)
                data += chunk
            self.assertEqual(data[-11:-4], struct.pack(">HHHB", (first + batch - 1) & 0xFFFF,
                                                       0, 5, 1))

    def test_memory_stays_flat_over_many_requests(self):
        # Every request used to be kept: 100 bytes each, 20 MB here.
        s = self.connect()
        self.requests(s, 20000)  # the allocator's own start-up
        before = self.resident_kib()
        self.requests(s, 200000)
        self.assertLess(self.resident_kib() - before, 1024)
        self.assert_recovered()


if __name__ == "__main__":
    unittest.main(verbosity=2)
