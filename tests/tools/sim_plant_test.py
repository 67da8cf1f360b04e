#!/usr/bin/env python3
"""The simulator playing a plant: many PLC devices over Modbus TCP and many
Wr devices over Modbus RTU in one process. Every device is its own (a write
to one is not seen by another, a fault limited to one leaves the others
answering), the control input reaches the device it names, the start-up
output lists every endpoint, and bad counts are usage errors.

Environment:
  FIELDLINK_SIM   the simulator (native)
"""
import json
import os
import random
import resource
import select
import socket
import struct
import sys
import time
import tty
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tools_test import SIM, Sim, command, crc16, run_captured  # noqa: E402

SETTLE_S = 5.0
EMPTY_PAN = 1000  # the weight word of an empty pan
PAN_500_G = 22000  # 1000 + 40*500 + 0.004*500^2
PAN_200_G = 9160  # 1000 + 40*200 + 0.004*200^2


def tcp_endpoints(sim):
    """(device number, port) of every PLC device, from the start-up lines."""
    found = []
    for line in sim.lines:
        if "on Modbus TCP" in line:
            head, _, rest = line.partition(" on Modbus TCP ")
            number = head.rsplit(" ", 1)[1]
            found.append((int(number) if number.isdigit() else 1,
                          int(rest.split(",")[0].rsplit(":", 1)[1])))
    return found


def rtu_paths(sim):
    return [l.split(" on Modbus RTU ")[1].split(",")[0] for l in sim.lines if "on Modbus RTU" in l]


class TcpClient:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=SETTLE_S)
        self.tid = 0

    def close(self):
        self.sock.close()

    def exchange(self, pdu):
        """The reply's PDU, or "closed"."""
        self.tid += 1
        self.sock.sendall(struct.pack(">HHHB", self.tid, 0, len(pdu) + 1, 1) + pdu)
        data = b""
        try:
            while len(data) < 7 or len(data) < 6 + struct.unpack(">H", data[4:6])[0]:
                chunk = self.sock.recv(512)
                if not chunk:
                    return "closed"
                data += chunk
        except ConnectionResetError:
            return "closed"
        assert struct.unpack(">H", data[:2])[0] == self.tid, data
        return data[7:]

    def read(self, address, count=1):
        pdu = self.exchange(struct.pack(">BHH", 3, address, count))
        if pdu == "closed":
            return pdu
        assert pdu[0] == 3, pdu
        return list(struct.unpack(">%dH" % count, pdu[2:]))

    def write(self, address, value):
        return self.exchange(struct.pack(">BHH", 6, address, value))


class RtuLine:
    """The host's end of a Wr device's pseudo-terminal."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)

    def close(self):
        os.close(self.fd)

    def exchange(self, pdu, expected):
        frame = bytes([1]) + pdu
        os.write(self.fd, frame + crc16(frame))
        reply = b""
        deadline = time.monotonic() + SETTLE_S
        while len(reply) < expected and time.monotonic() < deadline:
            if select.select([self.fd], [], [], 0.1)[0]:
                reply += os.read(self.fd, 256)
        assert reply[-2:] == crc16(reply[:-2]), reply
        return reply[1:-2]

    def read(self, address, count=1):
        pdu = self.exchange(struct.pack(">BHH", 3, address, count), 5 + 2 * count)
        return list(struct.unpack(">%dH" % count, pdu[2:]))

    def write(self, address, value):
        return self.exchange(struct.pack(">BHH", 6, address, value), 8)


def wait_for_weight(device, expected):
    deadline = time.monotonic() + SETTLE_S
    while True:
        weight = device.read(1)[0]
        if weight == expected or time.monotonic() > deadline:
            return weight
        time.sleep(0.05)


class Plant(unittest.TestCase):
    def test_devices_are_independent(self):
        # Four PLC devices, two Wr devices; device 3 drops every request.
        with Sim("--devices", 4, "--rtu-pty", 2, "--settle-ms", 100, "--fault", "drop",
                 "--fault-devices", 3, control=True) as sim:
            ports = dict(tcp_endpoints(sim))
            self.assertEqual(sorted(ports), [1, 2, 3, 4])
            self.assertEqual(len(set(ports.values())), 4)
            plc = {n: TcpClient(p) for n, p in ports.items()}
            wr = [RtuLine(p) for p in rtu_paths(sim)]
            self.assertEqual(len(wr), 2)
            try:
                # A write reaches its own device only, over either link.
                for n in (1, 2, 4):
                    self.assertNotEqual(plc[n].write(20, 100 + n), "closed")
                wr[1].write(20, 77)
                self.assertEqual([plc[n].read(20) for n in (1, 2, 4)], [[101], [102], [104]])
                self.assertEqual([w.read(20) for w in wr], [[0], [77]])

                # The fault hits device 3 alone.
                self.assertEqual(plc[3].read(20), "closed")
                self.assertEqual(plc[4].read(20), [104])

                # The control input loads the pan of the device it names:
                # the PLC device and the Wr device of that number feel it.
                self.assertIn("which device?", self.control(sim, "load 500"))
                self.assertIn("no device 5", self.control(sim, "device 5 load 1"))
                self.assertEqual(self.control(sim, "device 2 load 500"),
                                 "fieldlink-sim: device 2: pan load 500 g")
                self.assertEqual(wait_for_weight(plc[2], PAN_500_G), PAN_500_G)
                self.assertEqual(wait_for_weight(wr[1], PAN_500_G), PAN_500_G)
                self.assertEqual([plc[1].read(1), plc[4].read(1), wr[0].read(1)],
                                 [[EMPTY_PAN]] * 3)
            finally:
                for c in plc.values():
                    c.close()
                for w in wr:
                    w.close()

    def test_log_names_the_device(self):
        # --log in a plant: each line names the device that served it (tcp2#1
        # for the first connection to PLC device 2, rtu2 for Wr device 2).
        with Sim("--devices", 2, "--rtu-pty", 2, "--log") as sim:
            ports = dict(tcp_endpoints(sim))
            plc = TcpClient(ports[2])
            wr = RtuLine(rtu_paths(sim)[1])
            try:
                self.assertEqual(plc.read(15), [0x0102])
                self.assertEqual(wr.read(15), [0x0102])
            finally:
                plc.close()
                wr.close()
            deadline = time.monotonic() + SETTLE_S
            while len(sim.log_lines()) < 4 and time.monotonic() < deadline:
                time.sleep(0.02)
            log = sim.log_lines()
        self.assertEqual(len(log), 4, log)
        head = r"^\s*\d+\.\d{3} %s unit 1 fc 3 addr 15 count 1 %s "
        self.assertRegex(log[0], head % (r"tcp2#1", "<-"))
        self.assertRegex(log[1], head % (r"tcp2#1", "->"))
        self.assertRegex(log[2], head % ("rtu2", "<-") + "01 03 00 0f 00 01 ")
        self.assertRegex(log[3], head % ("rtu2", "->") + "01 03 02 01 02 ")

    def test_control_of_one_device(self):
        # A simulator of one device takes its load with or without the
        # device's number; another number is refused in words that fit it.
        with Sim("--settle-ms", 100, control=True) as sim:
            self.assertEqual(self.control(sim, "load 500"), "fieldlink-sim: pan load 500 g")
            self.assertEqual(self.control(sim, "device 1 load 200"),
                             "fieldlink-sim: device 1: pan load 200 g")
            self.assertEqual(self.control(sim, "device 2 load 1"), "fieldlink-sim: control: "
                             "no device 2 (one device here; try: load GRAMS)")
            client = TcpClient(sim.port)
            try:
                self.assertEqual(wait_for_weight(client, PAN_200_G), PAN_200_G)
            finally:
                client.close()

    def control(self, sim, line):
        """Sends a control line and returns the simulator's answer to it."""
        seen = len(sim.lines)
        sim.proc.stdin.write(line + "\n")
        sim.proc.stdin.flush()
        deadline = time.monotonic() + SETTLE_S
        while len(sim.lines) == seen and time.monotonic() < deadline:
            time.sleep(0.01)
        return sim.lines[seen]

    def test_json_lists_consecutive_ports(self):
        # Three consecutive ports below the range the system hands out to
        # outgoing connections (whose ends in TIME-WAIT would block them),
        # free now most likely; another try if not.
        rng = random.Random()
        for attempt in range(20):
            base = rng.randrange(20000, 32000)
            p = run_captured(command("", SIM, "--listen", "127.0.0.1:%d" % base, "--devices", 3,
                                     "--json", "--exit-after", 0.5), 30)
            if p.returncode == 0:
                break
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = p.stdout.decode().splitlines()
        listed = json.loads(lines[0])
        self.assertEqual(listed["tcp"], [{"device": n, "address": "127.0.0.1",
                                          "port": base + n - 1, "unit": 1} for n in (1, 2, 3)])
        self.assertEqual(listed["rtu"], [])
        self.assertEqual(lines[1:], ["fieldlink-sim: ready", "fieldlink-sim: stopped"])

    def test_a_thousand_devices(self):
        def more_descriptors():
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(4096, hard)), hard))

        with Sim("--devices", 1000, "--json", preexec_fn=more_descriptors) as sim:
            listed = json.loads(sim.lines[0])["tcp"]
            self.assertEqual([d["device"] for d in listed], list(range(1, 1001)))
            self.assertEqual(len({d["port"] for d in listed}), 1000)
            clients = [TcpClient(listed[n]["port"]) for n in (0, 499, 999)]
            try:
                for i, c in enumerate(clients):
                    c.write(30, i + 1)
                self.assertEqual([c.read(30) for c in clients], [[1], [2], [3]])
            finally:
                for c in clients:
                    c.close()

    def test_bad_counts_are_usage_errors(self):
        for args, message in (
                (["--devices", "0"], "--devices: 0 is out of range, 1 to 10000"),
                (["--devices", "x"], "--devices: 'x' is not a number"),
                (["--threads", "0"], "--threads: 0 is out of range, 1 to 1024"),
                (["--threads", "1.5"], "--threads: '1.5' is not a whole number"),
                (["--rtu-pty", "0"], "--rtu-pty: 0 is out of range, 1 to 1000"),
                (["--listen", "127.0.0.1:65535", "--devices", "2"], "run past port 65535"),
                (["--devices", "2", "--fault", "drop", "--fault-devices", "3"],
                 "--fault-devices: no device 3 (devices 1 to 2)"),
                (["--fault-devices", "1"], "--fault-devices needs a --fault or a --latency")):
            with self.subTest(args=args):
                p = run_captured(command("", SIM, *args), 30)
                self.assertEqual(p.returncode, 2, p.stderr)
                lines = p.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(message, lines[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
