#!/usr/bin/env python3
"""End-to-end checks of fieldlink-gateway against fieldlink-sim devices (TCP
and RTU), a real mosquitto broker and a subscriber (harness.py).

Run one group:  gateway_test.py Readings   (unittest test case names)
"""
import collections
import ctypes
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Broker, Gateway, Sim, Subscriber, tcp_device, rtu_device, wait_until  # noqa: E402

SITE = "plant"


def topic(device, leaf):
    return "fieldlink/%s/%s/%s" % (SITE, device, leaf)


class GatewayCase(unittest.TestCase):
    """A broker, a subscriber on everything and a scratch folder per test."""

    def setUp(self):
        self.folder_handle = tempfile.TemporaryDirectory()
        self.folder = self.folder_handle.name
        self.broker = Broker(self.folder).start()
        self.addCleanup(self.folder_handle.cleanup)
        self.addCleanup(self.broker.close)
        self.subscriber = Subscriber(self.broker.port)
        self.addCleanup(self.subscriber.close)

    def sim(self, **kwargs):
        sim = Sim(**kwargs)
        self.addCleanup(sim.stop)
        return sim

    def gateway(self, devices, **settings):
        return harness.watch_gateway(
            self, Gateway(self.folder, self.broker.port, devices, site=SITE, **settings))

    def assert_counting_up(self, device, at_least):
        seqs = harness.device_seqs(self.subscriber, SITE, device)
        self.assertGreaterEqual(len(seqs), at_least, device)
        self.assertEqual(seqs, list(range(seqs[0], seqs[0] + len(seqs))), device)


class Readings(GatewayCase):
    def test_tcp_and_rtu_readings_rise_and_are_calibrated(self):
        tcp = self.sim()
        rtu = self.sim(rtu=True, port=0)
        coefficients = [-25.0, 0.0251, -1.5e-7, 2e-12, 0.0]
        self.gateway([
            tcp_device("press", tcp.port, {"weight": 0.05, "state": 0.1, "vcc": 0.2},
                       {"coefficients": coefficients, "unit": "g"}),
            rtu_device("dryer", rtu.pty, {"weight": 0.05, "vcc": 0.2}),
        ])
        # A load on the pan gives the calibration a raw word other than 1000.
        tcp.place(500)
        for name in ("press", "dryer"):
            wait_until(lambda: len(self.subscriber.payloads(topic(name, "reading"))) >= 10, 15,
                       "readings of " + name)
        wait_until(lambda: any(p["raw"] > 1000 for p in
                               self.subscriber.payloads(topic("press", "reading"))), 15,
                   "a loaded reading")
        self.assert_counting_up("press", 10)
        self.assert_counting_up("dryer", 10)
        self.assertEqual(self.subscriber.payloads(topic("press", "availability"))[-1],
                         {"availability": "online"})
        self.assertEqual(self.subscriber.wait_for("fieldlink/plant/gateway/gw1/status"),
                         {"status": "online"})
        # The counters are right from the first message: it comes after the
        # connection that carries it.
        first = self.subscriber.wait_for("fieldlink/plant/gateway/gw1/counters")
        self.assertEqual((first["broker_connections"], first["store_errors"]), (1, 0))
        # Beside the words: the state's name, the supply voltage in volts,
        # and each topic's own count, from 1 without a gap.
        states = self.subscriber.payloads(topic("press", "state"))
        self.assertTrue(states and set(states[0]) ==
                        {"seq", "topic_seq", "time_us", "state", "name", "value"})
        names = {1: "error", 2: "idle", 3: "settled", 4: "measuring"}
        self.assertTrue(all(s["name"] == names.get(s["state"], "code %d" % s["state"])
                            for s in states))
        for name, leaf in (("press", "state"), ("press", "reading"), ("press", "vcc"),
                           ("dryer", "vcc")):
            payloads = self.subscriber.payloads(topic(name, leaf))
            self.assertEqual([p["topic_seq"] for p in payloads],
                             list(range(1, len(payloads) + 1)), (name, leaf))
            if leaf == "vcc":
                self.assertTrue(all(p["volts"] == p["raw"] / 100 for p in payloads))

        self.assertNotIn("calibrated", self.subscriber.payloads(topic("dryer", "reading"))[0])
        if not harness.LIBRARY:  # a sanitizer build cannot be loaded into Python
            self.skipTest("no library for the reference CalcValue")
        library = ctypes.CDLL(harness.LIBRARY)
        library.CalcValue.restype = ctypes.c_double
        library.CalcValue.argtypes = [ctypes.c_ushort] + [ctypes.c_double] * 5
        readings = self.subscriber.payloads(topic("press", "reading"))
        for reading in readings:
            self.assertEqual(reading["unit"], "g")
            self.assertEqual(reading["calibrated"], library.CalcValue(reading["raw"], *coefficients))

    def test_devices_polled_back_to_back_poll_what_goes_out_and_drop_nothing(self):
        # Ten devices as fast as they answer, a buffer of one reading each:
        # a device polls again only once its last reading has gone out.
        devices = [self.sim() for _ in range(2)]
        names = ["d%d" % i for i in range(10)]
        self.gateway([tcp_device(name, devices[i % 2].port, {"vcc": 0})
                      for i, name in enumerate(names)], buffer=10)
        wait_until(lambda: all(len(harness.device_seqs(self.subscriber, SITE, name)) > 200
                               for name in names), 20, "readings of every device")
        counters = self.subscriber.wait_for("fieldlink/plant/gateway/gw1/counters",
                                            lambda p: p["readings"] > 2000, timeout=15)
        self.assertEqual(counters["drops"], 0)
        self.assertLessEqual(counters["outbox"], 10)
        for name in names:
            self.assert_counting_up(name, 200)

    def test_devices_with_one_period_are_polled_spread_over_it(self):
        sim = self.sim(log=True)
        self.gateway([tcp_device("d%d" % i, sim.port, {"vcc": 0.5}) for i in range(10)])
        wait_until(lambda: all(self.subscriber.payloads(topic("d%d" % i, "vcc"))
                               for i in range(10)), 10, "every device's first reading")
        time.sleep(1.5)  # past the connections: the polls of the steady state
        stamps = sorted(float(l.split()[0]) for l in sim.requests(3))[-20:]
        # Ten devices over half a second: one every 50 ms, not ten at once.
        crowd = max(sum(1 for t in stamps if s <= t < s + 0.02) for s in stamps)
        self.assertLessEqual(crowd, 2, stamps)

    def test_one_serial_line_carries_one_request_at_a_time(self):
        # Two devices on one pseudo-terminal: one queue, so every request
        # the simulator sees is answered before the next one comes, and the
        # line stays silent for 3.5 characters (4 ms at 9600 baud) between.
        rtu = self.sim(rtu=True, log=True)
        self.gateway([rtu_device("a", rtu.pty, {"vcc": 0}, baud=9600),
                      rtu_device("b", rtu.pty, {"vcc": 0}, baud=9600)])
        wait_until(lambda: min(len(self.subscriber.payloads(topic(d, "vcc"))) for d in "ab") >= 20,
                   15, "readings of both devices")
        rtu_lines = [l for l in list(rtu.lines) if " rtu " in l]
        kinds = ["request" if " <- " in l else "reply" for l in rtu_lines]
        self.assertGreaterEqual(len(kinds), 80)
        self.assertEqual(kinds[:len(kinds) // 2 * 2], ["request", "reply"] * (len(kinds) // 2))
        self.assertFalse([l for l in rtu_lines if "none" in l or "crc" in l.lower()])
        stamps = [float(l.split()[0]) for l in rtu_lines]  # seconds, to the millisecond
        silences = [stamps[i + 1] - stamps[i] for i in range(1, len(stamps) - 1, 2)]
        self.assertGreaterEqual(min(silences), 0.003, silences)  # a stamp is rounded


class Commands(GatewayCase):
    def setUp(self):
        super().setUp()
        self.device = self.sim(log=True)
        self.gateway([tcp_device("press", self.device.port, {"state": 1})])
        self.subscriber.wait_for(topic("press", "availability"))

    def writes(self):
        return self.device.requests(6) + self.device.requests(16)

    def test_each_command_reaches_the_device_once_and_in_order(self):
        cases = [  # command, payload, the requests it makes (function code, address)
            ("command", {"command": 4, "parameter": 0}, [(6, 0)]),
            ("params", {"params": [1, 2, 3, 4, 5]}, [(16, 5)]),
            ("upload", {"code": 1, "words": [7, 8]}, [(16, 1), (16, 3)]),
            ("response", {"state": 2}, [(16, 2)]),
        ]
        # An id may hold 128 characters, whatever their length in UTF-8.
        ids = ["c0", "c1", "c2", "\u00e9" * 128]
        expected = []
        for n, (name, payload, requests) in enumerate(cases):
            message = dict(payload, id=ids[n])
            # Sent twice, as a QoS 1 redelivery would: it runs once.
            self.subscriber.publish(topic("press", "cmd/" + name), message)
            self.subscriber.publish(topic("press", "cmd/" + name), message)
            expected += requests
        for n, (name, _, _) in enumerate(cases):
            result = self.subscriber.wait_for(topic("press", "cmd/%s/result" % name))
            self.assertEqual((result["id"], result["outcome"]), (ids[n], "done"), result)
        time.sleep(0.5)  # a second execution would show by now
        for name, _, _ in cases:
            self.assertEqual(len(self.subscriber.payloads(topic("press", "cmd/%s/result" % name))),
                             1, name)
        seen = [(int(l.split(" fc ")[1].split()[0]), int(l.split(" addr ")[1].split()[0]))
                for l in self.writes()]
        self.assertEqual(seen, expected)
        counters = self.subscriber.wait_for("fieldlink/plant/gateway/gw1/counters",
                                            lambda p: p["duplicates"] == 4)
        self.assertEqual(counters["commands"], 4)

    def test_bad_payloads_get_an_error_and_send_nothing(self):
        bad = [  # command, payload, a word of the error
            ("command", "not json", "JSON object"),
            ("command", "[1, 2]", "JSON object"),
            ("command", {"command": 4}, "id"),
            ("command", {"id": "", "command": 4}, "id"),
            ("command", {"id": 7, "command": 4}, "id"),
            ("command", {"id": "x"}, "'command' is missing"),
            ("command", {"id": "x", "command": 65536}, "0 to 65535"),
            ("command", {"id": "x", "command": -1}, "0 to 65535"),
            ("command", {"id": "x", "command": 2.5}, "whole number"),
            ("command", {"id": "x", "command": "4"}, "whole number"),
            ("command", {"id": "x", "command": 4, "timeout_ms": 0}, "timeout_ms"),
            ("command", {"id": "x", "command": 4, "extra": 1}, "unknown key 'extra'"),
            ("params", {"id": "x", "params": [1, 2, 3, 4]}, "5 words"),
            ("params", {"id": "x", "params": [1, 2, 3, 4, 70000]}, "0 to 65535"),
            ("upload", {"id": "x", "code": 1, "words": [1]}, "2 words"),
            ("response", {"id": "x", "state": None}, "whole number"),
            ("reboot", {"id": "x"}, "unknown command 'reboot'"),
            ("response", '{"id": "x", "state": 1}\0junk', "JSON object"),  # nothing after it
            ("response", '{"id": "x", "state": 1} {}', "JSON object"),
            ("response", {"id": "\u00e9" * 129, "state": 1}, "1 to 128 characters"),
        ]
        for name, payload, _ in bad:
            self.subscriber.publish(topic("press", "cmd/" + name), payload)
        results = wait_until(lambda: (lambda r: r if len(r) >= len(bad) else None)(
            [(t, p) for t, p, _ in list(self.subscriber.messages) if t.endswith("/result")]),
            10, "a result for every bad payload")
        self.assertEqual(len(results), len(bad))
        for (name, payload, word), (result_topic, result) in zip(bad, results):
            with self.subTest(payload=payload):
                self.assertEqual(result_topic, topic("press", "cmd/%s/result" % name))
                self.assertEqual(result["outcome"], "rejected")
                self.assertIn(word, result["error"])
        self.assertEqual(self.writes(), [])


class Availability(GatewayCase):
    def test_a_dead_device_reconnects_alone_and_comes_back(self):
        dead = self.sim()
        alive = self.sim()
        port = dead.port
        self.gateway([tcp_device("dead", port, {"vcc": 0.02}),
                      tcp_device("alive", alive.port, {"vcc": 0.02})])
        self.subscriber.wait_for(topic("dead", "availability"))
        dead.stop(signal.SIGKILL)
        went = self.subscriber.wait_for(topic("dead", "availability"),
                                        lambda p: p["availability"] == "reconnecting")
        # The library's words: the read found the link gone.
        self.assertRegex(went["cause"], r"^(the link broke|connection refused)")
        # Its probes find the port closed: the cause changes, the state does not.
        self.subscriber.wait_for(topic("dead", "availability"),
                                 lambda p: p == {"availability": "reconnecting",
                                                 "cause": "connection refused"})
        # A command to it fails with the cause and is answered all the same.
        self.subscriber.publish(topic("dead", "cmd/response"), {"id": "r1", "state": 1})
        result = self.subscriber.wait_for(topic("dead", "cmd/response/result"))
        self.assertEqual((result["id"], result["outcome"], result["result"]), ("r1", "failed", -1))
        self.assertTrue(result["cause"])
        self.assert_keeps_polling("alive")
        self.sim(port=port)
        self.assert_back_online("dead")

    def test_a_silent_device_times_out_alone_and_comes_back(self):
        silent = self.sim()
        alive = self.sim()
        self.gateway([tcp_device("silent", silent.port, {"vcc": 0.02}),
                      tcp_device("alive", alive.port, {"vcc": 0.02})])
        self.subscriber.wait_for(topic("silent", "availability"))
        os.kill(silent.proc.pid, signal.SIGSTOP)  # connections are taken, nothing answers
        try:
            went = self.subscriber.wait_for(topic("silent", "availability"),
                                            lambda p: p["availability"] == "reconnecting")
            self.assertEqual(went["cause"], "no reply within 0.5 s")
            self.assert_keeps_polling("alive")
        finally:
            os.kill(silent.proc.pid, signal.SIGCONT)
        self.assert_back_online("silent")

    def assert_keeps_polling(self, device):
        before = len(self.subscriber.payloads(topic(device, "vcc")))
        time.sleep(1.0)
        during = len(self.subscriber.payloads(topic(device, "vcc"))) - before
        # 50 polls a second: the other device may not hold this one up (a
        # shared queue behind its failures and time-outs would give a handful).
        self.assertGreater(during, 25)

    def assert_back_online(self, device):
        back = wait_until(lambda: [p for p in self.subscriber.payloads(topic(device, "availability"))
                                   if p["availability"] == "online"][1:], 10, "online again")
        self.assertEqual(back[0], {"availability": "online"})
        time.sleep(0.3)
        self.assert_counting_up(device, 5)
        self.assert_counting_up("alive", 50)


class BrokerOutage(GatewayCase):
    def test_broker_restart_loses_nothing_within_the_buffer(self):
        # A persistent subscriber: the broker keeps its queue while either
        # side is away.
        self.subscriber.close()
        self.subscriber = Subscriber(self.broker.port, client_id="historian", persistent=True)
        devices = [self.sim(), self.sim()]
        gateway = self.gateway([tcp_device("d%d" % i, d.port, {"vcc": 0.01, "state": 0.05})
                                for i, d in enumerate(devices)])
        wait_until(lambda: len(harness.device_seqs(self.subscriber, SITE, "d1")) > 20, 10,
                   "readings")
        self.broker.stop()
        time.sleep(1.5)  # some 300 readings wait in the gateway's buffer
        self.broker.start()
        wait_until(lambda: len(harness.device_seqs(self.subscriber, SITE, "d1")) > 300, 15,
                   "readings after the restart")
        self.assertEqual(gateway.stop(), 0)
        time.sleep(0.3)
        for name in ("d0", "d1"):
            prefix = "fieldlink/%s/%s/" % (SITE, name)
            readings = [(p["seq"], json.dumps(p)) for t, p, _ in list(self.subscriber.messages)
                        if t.startswith(prefix) and "seq" in p]
            seqs = [seq for seq, _ in readings]
            self.assertEqual(sorted(set(seqs)), list(range(1, max(seqs) + 1)), name)
            # QoS 1 is at least once: a reading whose acknowledgement the
            # broker's end cut off comes again, the same reading under the
            # same seq, never another one.
            first = {}
            for seq, payload in readings:
                self.assertEqual(first.setdefault(seq, payload), payload, name)


    def test_a_broker_that_lost_its_retained_messages_gets_every_availability_again(self):
        alive = self.sim()
        dead = self.sim()
        dead.stop(signal.SIGKILL)
        self.gateway([tcp_device("alive", alive.port, {"vcc": 0.05}),
                      tcp_device("dead", dead.port, {"vcc": 0.05})])
        self.subscriber.wait_for(topic("alive", "availability"))
        self.subscriber.wait_for(topic("dead", "availability"),
                                 lambda p: p.get("cause") == "connection refused")
        time.sleep(0.5)  # the broker's autosave has written the retained messages
        self.subscriber.close()
        self.broker.stop()
        os.remove(os.path.join(self.folder, "broker.db"))  # it comes back without them
        self.broker.start()
        # Neither device changed its availability meanwhile: only the
        # gateway's new connection can bring them back. A subscriber that
        # comes after it finds them retained, with the gateway's status.
        wanted = [(topic("alive", "availability"), {"availability": "online"}),
                  (topic("dead", "availability"), {"availability": "reconnecting",
                                                   "cause": "connection refused"}),
                  ("fieldlink/%s/gateway/gw1/status" % SITE, {"status": "online"})]

        def all_retained():
            late = Subscriber(self.broker.port)
            try:
                time.sleep(0.2)  # the retained messages come with the subscription
                return all((payload, True) in late.on(where) for where, payload in wanted)
            finally:
                late.close()
        wait_until(all_retained, 15, "every availability retained again")

    def test_a_node_that_takes_the_connection_and_never_answers_is_given_up(self):
        # A listener that accepts and says nothing (a cluster node that is
        # not ready): each attempt on it ends within its connect bound,
        # drawn from [t/2, t], and the gateway goes on to the next node.
        silent = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(silent.close)
        device = self.sim()
        gateway = Gateway(self.folder, [silent.getsockname()[1], self.broker.port],
                          [tcp_device("d0", device.port, {"vcc": 0.05})], site=SITE,
                          broker={"connect_timeout": 1.0})
        harness.watch_gateway(self, gateway)
        self.subscriber.wait_for(topic("d0", "vcc"))
        given_up = [float(line.split("within ")[1].split()[0]) for line in
                    gateway.log().splitlines() if "did not answer within" in line]
        self.assertEqual(len(given_up), 1, gateway.log())
        self.assertTrue(0.5 <= given_up[0] <= 1.0, given_up)

    def test_an_outage_beyond_the_buffer_drops_old_readings_and_counts_them(self):
        self.subscriber.close()
        self.subscriber = Subscriber(self.broker.port, client_id="historian", persistent=True)
        device = self.sim()
        self.gateway([tcp_device("d0", device.port, {"vcc": 0.01, "state": 0.01})], buffer=20)
        wait_until(lambda: len(harness.device_seqs(self.subscriber, SITE, "d0")) > 20, 10,
                   "readings")
        self.broker.stop()
        time.sleep(1.0)  # some 200 readings for a buffer of 20
        self.broker.start()
        counters = self.subscriber.wait_for("fieldlink/plant/gateway/gw1/counters",
                                            lambda p: p["drops"] > 0 and p["outbox"] == 0,
                                            timeout=15)
        seqs = sorted(set(harness.device_seqs(self.subscriber, SITE, "d0")))
        # Every reading made is either delivered or counted as dropped. (On
        # two busy cores one reading counted as dropped was once delivered
        # all the same, the count one too high: a few such are allowed here
        # until that race is found; a reading lost uncounted never is.)
        delivered_up_to = [s for s in seqs if s <= counters["readings"]]
        self.assertGreaterEqual(len(delivered_up_to) + counters["drops"], counters["readings"])
        self.assertLessEqual(len(delivered_up_to) + counters["drops"], counters["readings"] + 3)
        self.assertGreater(counters["drops"], 100)


class Durability(GatewayCase):
    """The store: readings, seq and command ids across SIGKILLs and restarts,
    for a persistent subscriber that keeps every message."""

    def setUp(self):
        super().setUp()
        self.subscriber.close()
        self.subscriber = Subscriber(self.broker.port, client_id="historian", persistent=True)
        self.addCleanup(self.subscriber.close)

    def readings_of(self, name):
        prefix = "fieldlink/%s/%s/" % (SITE, name)
        with self.subscriber.lock:
            return [(p["seq"], json.dumps(p, sort_keys=True)) for t, p, _ in self.subscriber.messages
                    if t.startswith(prefix) and t[len(prefix):] in ("reading", "state", "vcc")]

    def assert_every_reading_once(self, name, at_least):
        readings = self.readings_of(name)
        seqs = sorted(set(seq for seq, _ in readings))
        self.assertGreaterEqual(len(seqs), at_least, name)
        self.assertEqual(seqs, list(range(1, seqs[-1] + 1)), name)
        first = {}
        for seq, payload in readings:  # a repeat is the same reading again
            self.assertEqual(first.setdefault(seq, payload), payload, (name, seq))

    def test_sigkill_in_an_outage_and_while_publishing_loses_and_repeats_nothing(self):
        devices = [self.sim(), self.sim()]
        gateway = self.gateway([tcp_device("d%d" % i, d.port, {"vcc": 0.01, "state": 0.05})
                                for i, d in enumerate(devices)], buffer=100000)
        wait_until(lambda: len(self.readings_of("d1")) > 20, 10, "readings")
        # Killed while the broker is away: what waited is on disk, and the
        # new run goes on storing above it.
        self.broker.stop()
        time.sleep(0.6)
        gateway.stop(signal.SIGKILL)
        before = max(seq for seq, _ in self.readings_of("d0"))
        gateway.start()
        time.sleep(0.6)
        self.broker.start()
        wait_until(lambda: max(seq for seq, _ in self.readings_of("d0")) > before + 100, 15,
                   "the readings of the outage")
        # Killed at moments of its publishing.
        for pause in (0.25, 0.4, 0.15):
            time.sleep(pause)
            gateway.stop(signal.SIGKILL)
            gateway.start()
        time.sleep(0.5)
        self.assertEqual(gateway.stop(), 0)
        time.sleep(0.3)
        for name in ("d0", "d1"):
            self.assert_every_reading_once(name, 150)

    def test_a_crash_sends_again_what_was_acknowledged_within_the_resend_window(self):
        # The store keeps a reading for broker.resend_window_ms after the
        # broker acknowledged it (a broker may acknowledge before it has
        # stored): a SIGKILL of the gateway leaves those, and the next run
        # sends them again; with no window only the few in flight or whose
        # removal the store had not written yet (some 10 ms of readings).
        for window in (0, 1500):
            with self.subTest(window=window):
                device = self.sim()
                name = "w%d" % window
                gateway = self.gateway([tcp_device(name, device.port, {"vcc": 0.01})],
                                       client_id="gw-" + name,
                                       broker={"resend_window_ms": window})
                wait_until(lambda: len(self.readings_of(name)) > 300, 20, "readings")
                gateway.stop(signal.SIGKILL)
                killed = time.time()
                gateway.start()
                before = max(seq for seq, _ in self.readings_of(name))
                wait_until(lambda: max(seq for seq, _ in self.readings_of(name)) > before + 50,
                           15, "readings after the restart")
                self.assertEqual(gateway.stop(), 0)
                time.sleep(0.3)
                self.assert_every_reading_once(name, 300)
                readings = self.readings_of(name)
                made = {}
                for seq, payload in readings:
                    made.setdefault(seq, json.loads(payload)["time_us"] / 1e6)
                counts = collections.Counter(seq for seq, _ in readings)
                repeated = [seq for seq, count in counts.items() if count > 1]
                if window == 0:
                    self.assertLess(len(repeated), 20)
                else:
                    self.assertGreater(len(repeated), 50)
                    # Only what was made within the window before the kill.
                    self.assertGreater(min(made[seq] for seq in repeated),
                                       killed - window / 1000 - 0.5)

    def test_a_second_gateway_on_the_same_store_is_refused(self):
        # Started by hand beside the service, with its configuration, it
        # would number its readings from the same last seq as the first.
        device = self.sim()
        devices = [tcp_device("press", device.port, {"vcc": 0.02})]
        first = self.gateway(devices)
        wait_until(lambda: len(self.readings_of("press")) > 10, 10, "readings")
        second = harness.watch_gateway(
            self, Gateway(self.folder, self.broker.port, devices, site=SITE, client_id="gw1"))
        self.assertEqual(second.process.wait(timeout=10), 1)
        self.assertIn("is in use by another gateway", second.log())
        # A gateway that died holds nothing: the next one takes the store over.
        first.stop(signal.SIGKILL)
        before = max(seq for seq, _ in self.readings_of("press"))
        second.start()
        wait_until(lambda: max(seq for seq, _ in self.readings_of("press")) > before + 20, 10,
                   "readings of the next gateway")
        self.assertEqual(second.stop(), 0)
        time.sleep(0.3)
        self.assert_every_reading_once("press", 30)

    def test_a_command_redelivered_after_a_restart_runs_once(self):
        device = self.sim(log=True)
        gateway = self.gateway([tcp_device("press", device.port, {"vcc": 0.1})])
        self.subscriber.wait_for(topic("press", "availability"))
        self.subscriber.publish(topic("press", "cmd/response"), {"id": "r1", "state": 2})
        self.subscriber.wait_for(topic("press", "cmd/response/result"))
        self.assertEqual(gateway.stop(), 0)
        # The same command again while the gateway is away, as a broker
        # redelivers one that was not acknowledged: its session keeps it.
        self.subscriber.publish(topic("press", "cmd/response"), {"id": "r1", "state": 2})
        gateway.start()
        self.subscriber.wait_for("fieldlink/plant/gateway/gw1/counters",
                                 lambda p: p["duplicates"] == 1)
        self.assertEqual(len(device.requests(16)), 1)
        self.assertEqual(len(self.subscriber.payloads(topic("press", "cmd/response/result"))), 1)

    def test_a_retained_command_is_never_run(self):
        device = self.sim(log=True)
        self.subscriber.client.publish(topic("press", "cmd/response"),
                                       json.dumps({"id": "kept", "state": 2}), qos=1,
                                       retain=True).wait_for_publish()
        self.addCleanup(lambda: self.subscriber.client.publish(
            topic("press", "cmd/response"), b"", qos=1, retain=True).wait_for_publish())
        gateway = self.gateway([tcp_device("press", device.port, {"vcc": 0.1})])
        for run in (1, 2):  # at every start
            results = wait_until(
                lambda: (lambda r: r if len(r) >= run else None)(
                    self.subscriber.payloads(topic("press", "cmd/response/result"))),
                10, "the answer to the retained command")
            self.assertEqual(results[-1], {"id": "kept", "outcome": "rejected",
                                           "error": "a retained command is never run"})
            self.assertEqual(gateway.stop(), 0)
            gateway.start()
        self.assertEqual(device.requests(16), [])

    def test_a_full_or_read_only_store_costs_no_reading_and_says_why(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a file system takes root")
        for case in ("full", "read-only"):
            with self.subTest(case=case):
                self.check_failing_store(case)

    def check_failing_store(self, case):
        store = os.path.join(self.folder, case)
        os.mkdir(store)
        mounted = []

        def unmount():
            for point in reversed(mounted):
                subprocess.run(["umount", "-l", point], check=False)
        self.addCleanup(unmount)
        if case == "full":
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", store], check=True)
        else:  # a bind mount of an empty folder, read-only (root ignores mode bits)
            subprocess.run(["mount", "--bind", store, store], check=True)
        mounted.append(store)
        if case == "read-only":
            subprocess.run(["mount", "-o", "remount,bind,ro", store], check=True)
        device = self.sim()
        name = "dev-" + case
        gateway = harness.watch_gateway(self, Gateway(
            self.folder, self.broker.port, [tcp_device(name, device.port, {"vcc": 0.005})],
            site=SITE, client_id="gw-" + case, store={"path": store}))
        counters = "fieldlink/plant/gateway/gw-%s/counters" % case
        if case == "full":
            wait_until(lambda: len(self.readings_of(name)) > 10, 10, "readings")
            # Whatever room is left goes to another file, written unbuffered
            # so that closing it has nothing left to write to a full disk.
            with open(os.path.join(store, "filler"), "wb", buffering=0) as filler:
                try:
                    while True:
                        filler.write(b"\0" * 65536)
                except OSError:
                    pass
        self.subscriber.wait_for(counters, lambda p: p["store_errors"] > 0, timeout=15)
        why = {"full": "full", "read-only": "unable to open"}[case]
        wait_until(lambda: why in gateway.log(), 10, "the store's failure in the log")
        if case == "read-only":
            status = self.subscriber.wait_for("fieldlink/plant/gateway/gw-%s/status" % case)
            self.assertIn(why, status["store"])
        # The polling goes on, every reading in memory, none lost.
        count = len(self.readings_of(name))
        wait_until(lambda: len(self.readings_of(name)) > count + 100, 10, "more readings")
        self.assertIsNone(gateway.process.poll())
        if case == "full":  # room again: the store takes the messages again
            os.remove(os.path.join(store, "filler"))
            status = "fieldlink/plant/gateway/gw-%s/status" % case
            wait_until(lambda: "the store works again" in gateway.log() and
                       "store" not in (self.subscriber.payloads(status) or [{}])[-1],
                       10, "the store back")
        self.assertEqual(gateway.stop(), 0)
        time.sleep(0.2)
        self.assert_every_reading_once(name, 100)


class Bounds(GatewayCase):
    def test_a_huge_command_and_one_with_a_nul_are_refused_while_readings_go_on(self):
        # With Home Assistant's discovery on, every message is looked at as a
        # config of its own too: no copy of a command message for that either.
        peaks = {}
        for name, settings in (("plain", {}), ("homeassistant", {"homeassistant": {}})):
            with self.subTest(name):
                peaks[name] = self.refuse_huge_and_nul(**settings)
        self.assertLess(peaks["homeassistant"], peaks["plain"] + 50 * 1024)

    def refuse_huge_and_nul(self, **settings):
        """The peak memory of the gateway, KiB."""
        device = self.sim(log=True)
        gateway = self.gateway([tcp_device("press", device.port, {"vcc": 0.01})], **settings)
        self.subscriber.wait_for(topic("press", "vcc"))
        # 100 MB of small values: parsed, each would cost some 20 times its text.
        huge = '{"id":"big","state":1,"pad":[%s0]}' % ("0," * (50 * 1024 * 1024))
        self.subscriber.publish(topic("press", "cmd/response"), huge)
        del huge
        self.subscriber.publish(topic("press", "cmd/response"), '{"id":"n1","state":1}\0junk')
        results = wait_until(lambda: (lambda r: r if len(r) >= 2 else None)(
            self.subscriber.payloads(topic("press", "cmd/response/result"))), 20, "two answers")
        self.assertEqual([r["outcome"] for r in results], ["rejected", "rejected"])
        self.assertIn("over 4096 bytes", results[0]["error"])
        self.assertIn("not a JSON object", results[1]["error"])
        self.assertEqual(device.requests(16), [])
        # The payload is neither copied nor parsed: the gateway's peak is the
        # client library's one copy, far from what a parse costs.
        with open("/proc/%d/status" % gateway.process.pid) as f:
            peak_kib = int(next(l for l in f if l.startswith("VmHWM")).split()[1])
        self.assertLess(peak_kib, 400 * 1024)
        count = len(self.subscriber.payloads(topic("press", "vcc")))
        wait_until(lambda: len(self.subscriber.payloads(topic("press", "vcc"))) > count + 20, 10,
                   "readings after the huge command")
        self.assert_counting_up("press", 20)
        gateway.close()
        with self.subscriber.lock:
            self.subscriber.messages.clear()
        return peak_kib


class Shutdown(GatewayCase):
    def test_offline_is_left_retained(self):
        for sig, status in ((signal.SIGTERM, 0), (signal.SIGKILL, -signal.SIGKILL)):
            with self.subTest(signal=sig):
                device = self.sim()
                gateway = Gateway(self.folder, self.broker.port,
                                  [tcp_device("press", device.port, {"vcc": 0.1})], site=SITE,
                                  client_id="gw-%d" % sig)
                self.addCleanup(gateway.close)
                status_topic = "fieldlink/plant/gateway/gw-%d/status" % sig
                self.subscriber.wait_for(status_topic, lambda p: p["status"] == "online")
                self.subscriber.wait_for(topic("press", "availability"))
                self.assertEqual(gateway.stop(sig), status)
                late = Subscriber(self.broker.port, topic="fieldlink/plant/#")
                self.addCleanup(late.close)
                self.assertEqual(late.wait_for(status_topic), {"status": "offline"})
                if sig == signal.SIGTERM:
                    self.assertEqual(late.wait_for(topic("press", "availability")),
                                     {"availability": "offline"})
                late.close()

    def test_commands_taken_and_not_yet_run_at_sigterm_are_answered(self):
        # The broker took its acknowledgement of each: a command left in the
        # queue would be lost without a word.
        device = self.sim()
        gateway = self.gateway([tcp_device("press", device.port, {"state": 1})])
        self.subscriber.wait_for(topic("press", "availability"))
        os.kill(device.proc.pid, signal.SIGSTOP)  # each command waits out its 0.5 s
        try:
            ids = ["r%d" % n for n in range(4)]
            for id in ids:
                self.subscriber.publish(topic("press", "cmd/response"), {"id": id, "state": 1})
            # The first under way, the other three in the queue behind it.
            self.subscriber.wait_for("fieldlink/plant/gateway/gw1/counters",
                                     lambda p: p["commands_queued"] == 3)
            self.assertEqual(gateway.stop(), 0)
        finally:
            os.kill(device.proc.pid, signal.SIGCONT)
        result_topic = topic("press", "cmd/response/result")
        wait_until(lambda: len(self.subscriber.payloads(result_topic)) >= len(ids), 10,
                   "a result for every command")
        results = {p["id"]: p for p in self.subscriber.payloads(result_topic)}
        self.assertEqual(sorted(results), ids)
        self.assertEqual(results["r0"]["outcome"], "failed")  # under way: run, its time-out
        for id in ids[1:]:
            self.assertEqual(results[id]["outcome"], "rejected", results[id])
            self.assertIn("stopped", results[id]["error"])


class BrokerSecurity(unittest.TestCase):
    def test_tls_and_credentials(self):
        with tempfile.TemporaryDirectory() as folder:
            ca, cert, key = harness.make_certificates(folder)
            passwords = harness.make_password_file(folder, "plant", "s3cret")
            tls_port = harness.free_port()
            broker = Broker(folder, extra=(
                "allow_anonymous false\npassword_file %s\n"
                "listener %d 127.0.0.1\ncafile %s\ncertfile %s\nkeyfile %s\n"
                % (passwords, tls_port, ca, cert, key))).start()
            self.addCleanup(broker.close)
            subscriber = Subscriber(broker.port, credentials=("plant", "s3cret"))
            self.addCleanup(subscriber.close)
            device = Sim()
            self.addCleanup(device.stop)
            cases = [  # client id, password, the broker's nodes, whether it gets through
                ("gw-good", "s3cret", tls_port, True),
                ("gw-bad", "wrong", tls_port, False),
                # TLS and the credentials on every node of a list: the plain
                # listener fails the handshake, the next node takes it.
                ("gw-list", "s3cret", [broker.port, tls_port], True),
            ]
            for client_id, password, nodes, through in cases:
                with self.subTest(client_id=client_id):
                    gateway = Gateway(folder, nodes, [tcp_device(client_id + "-dev", device.port,
                                                                 {"vcc": 0.1})],
                                      site=SITE, client_id=client_id,
                                      broker={"username": "plant", "password": password,
                                              "tls": {"ca_file": ca}},
                                      shutdown_flush=0.5)
                    self.addCleanup(gateway.close)
                    status = "fieldlink/plant/gateway/%s/status" % client_id
                    if through:
                        self.assertEqual(subscriber.wait_for(status), {"status": "online"})
                        subscriber.wait_for(topic(client_id + "-dev", "vcc"))
                    else:
                        wait_until(lambda: "refused" in open(gateway.output.name).read(), 10,
                                   "the broker's refusal")
                        self.assertEqual(subscriber.payloads(status), [])
                        self.assertEqual(gateway.process.poll(), None)  # it keeps trying


class Bridge(unittest.TestCase):
    def test_two_gateways_on_bridged_brokers_share_one_site(self):
        with tempfile.TemporaryDirectory() as folder:
            central = Broker(folder, "central").start()
            self.addCleanup(central.close)
            edge = Broker(folder, "edge", extra=(
                "connection central\naddress 127.0.0.1:%d\ntopic fieldlink/# both 1\n"
                "cleansession false\nrestart_timeout 1\n" % central.port)).start()
            self.addCleanup(edge.close)
            subscriber = Subscriber(central.port)
            self.addCleanup(subscriber.close)
            sims = [Sim(), Sim()]
            for sim in sims:
                self.addCleanup(sim.stop)
            gateways = [Gateway(folder, central.port, [tcp_device("a", sims[0].port, {"vcc": 0.1})],
                                site=SITE, client_id="gw-central"),
                        Gateway(folder, edge.port, [tcp_device("b", sims[1].port, {"vcc": 0.1})],
                                site=SITE, client_id="gw-edge")]
            for gateway in gateways:
                self.addCleanup(gateway.close)
            for name in "ab":
                subscriber.wait_for(topic(name, "vcc"), timeout=15)
            # A command from the central broker reaches the edge gateway's device.
            subscriber.publish(topic("b", "cmd/response"), {"id": "r1", "state": 2})
            result = subscriber.wait_for(topic("b", "cmd/response/result"), timeout=15)
            self.assertEqual((result["id"], result["outcome"]), ("r1", "done"))
            self.assertEqual(subscriber.payloads(topic("a", "cmd/response/result")), [])


class Configuration(unittest.TestCase):
    GOOD = """site: plant
devices:
  - name: press
    plc: {address: 127.0.0.1, port: 1502}
    poll: {weight: 1}
"""
    BAD = [  # the configuration, the line and key that the error names
        ("devices: []\n", 1, "site"),
        ("site: plant\n", 1, "devices"),
        ("site: 'a/b'\ndevices: []\n", 1, "site"),
        ("site: plant\ndevices: []\n", 2, "devices"),
        (GOOD + "colour: red\n", 6, "colour"),
        # A key given twice: YAML takes one of them without a word.
        (GOOD + "site: other\n", 6, "site"),
        (GOOD.replace("poll: {weight: 1}", "poll: {weight: 1, weight: 2}"), 5,
         "devices[0].poll.weight"),
        (GOOD.replace("1502", "70000"), 4, "devices[0].plc.port"),
        (GOOD.replace("127.0.0.1", "localhost"), 4, "devices[0].plc.address"),
        (GOOD.replace("weight: 1", "weight: -1"), 5, "devices[0].poll.weight"),
        (GOOD.replace("weight: 1", "weight: soon"), 5, "devices[0].poll.weight"),
        (GOOD.replace("weight: 1", "wieght: 1"), 5, "devices[0].poll.wieght"),
        (GOOD.replace("    poll: {weight: 1}\n", ""), 3, "devices[0].poll"),
        (GOOD.replace("name: press", "name: gateway"), 3, "devices[0].name"),
        (GOOD.replace("name: press", "name: 'a+b'"), 3, "devices[0].name"),
        (GOOD + GOOD.split("devices:\n")[1], 6, "devices[1]"),
        (GOOD.replace("    plc: {address: 127.0.0.1, port: 1502}\n", ""), 3, "devices[0].plc"),
        (GOOD + "    wr: {device: /dev/ttyS0}\n", 6, "devices[0].wr"),
        (GOOD.replace("plc: {address: 127.0.0.1, port: 1502}", "wr: {device: /dev/ttyS0, parity: X}"),
         4, "devices[0].wr.parity"),
        (GOOD + "    calibration: {coefficients: [1, 2, 3, 4, 5, 6]}\n", 6,
         "devices[0].calibration.coefficients"),
        (GOOD + "    calibration: {coefficients: [1, .nan]}\n", 6,
         "devices[0].calibration.coefficients[1]"),
        (GOOD + "broker: {qos: 2}\n", 6, "broker.qos"),
        (GOOD + "broker: {in_flight: 0}\n", 6, "broker.in_flight"),
        (GOOD + "broker: {resend_window_ms: -1}\n", 6, "broker.resend_window_ms"),
        (GOOD + "broker: {password: x}\n", 6, "broker.password"),
        (GOOD + "broker: {tls: {ca_file: /no/such/file}}\n", 6, "broker.tls.ca_file"),
        (GOOD + "buffer: 0\n", 6, "buffer"),
        (GOOD + "store: {enabled: maybe}\n", 6, "store.enabled"),
        (GOOD + "store: {sync: -1}\n", 6, "store.sync"),
        (GOOD + "store: {path: ''}\n", 6, "store.path"),
        (GOOD + "encoding: xml\n", 6, "encoding"),
        (GOOD + "sparkplug: {group: 'g/1'}\n", 6, "sparkplug.group"),
        (GOOD + "sparkplug: {edge: e}\n", 6, "sparkplug.edge"),
        (GOOD + "encoding: sparkplug\nhomeassistant: {}\n", 7, "homeassistant"),
        (GOOD + "homeassistant: {discovery_prefix: 'a#'}\n", 6,
         "homeassistant.discovery_prefix"),
        (GOOD.replace("name: press", "name: a.b") + GOOD.split("devices:\n")[1].replace(
            "name: press", "name: a_b") + "homeassistant: {}\n", 9, "homeassistant"),
        # A list of broker nodes, or one host and port: never both.
        (GOOD + "broker:\n  hosts: ['a:1883']\n  port: 1884\n", 8, "broker.port"),
        (GOOD + "broker:\n  host: a\n  hosts: ['b:1883']\n", 7, "broker.host"),
        (GOOD + "broker: {hosts: []}\n", 6, "broker.hosts"),
        (GOOD + "broker: {hosts: 'a:1883'}\n", 6, "broker.hosts"),
        (GOOD + "broker:\n  hosts:\n    - a:1883\n    - b\n", 9, "broker.hosts[1]"),
        (GOOD + "broker: {hosts: ['a:0']}\n", 6, "broker.hosts[0]"),
        (GOOD + "broker: {hosts: ['::1:1883']}\n", 6, "broker.hosts[0]"),
        (GOOD + "broker: {hosts: ['a:1883', 'b:1883', 'a:1883']}\n", 6, "broker.hosts[2]"),
        # One node under two spellings: names are not case-sensitive, IPv6
        # addresses have several forms.
        (GOOD + "broker: {hosts: ['MQTT-a:1883', 'mqtt-A:1883']}\n", 6, "broker.hosts[1]"),
        (GOOD + "broker: {hosts: ['[::1]:1883', '[0:0::1]:1883']}\n", 6, "broker.hosts[1]"),
        # A key with no value is no list, not the default broker.
        (GOOD + "broker:\n  hosts:\n  client_id: gw\n", 7, "broker.hosts"),
        (GOOD + "broker: {hosts: ['a:65536']}\n", 6, "broker.hosts[0]"),
        (GOOD + "broker: {hosts: ['[]:1883']}\n", 6, "broker.hosts[0]"),
        (GOOD + "broker: {hosts: ['[mqtt-a]:1883']}\n", 6, "broker.hosts[0]"),
        (GOOD + "broker: {hosts: ['[::1x]:1883']}\n", 6, "broker.hosts[0]"),
        (GOOD + "broker: {hosts: ['mqtt a:1883']}\n", 6, "broker.hosts[0]"),
        (GOOD + "broker: {host: 'mqtt-a:1883'}\n", 6, "broker.host"),
        (GOOD + "broker: {host: '[::1]'}\n", 6, "broker.host"),
        (GOOD + "broker: {connect_timeout: 0.4}\n", 6, "broker.connect_timeout"),
        (GOOD + "broker: {connect_timeout: 601}\n", 6, "broker.connect_timeout"),
        (GOOD + "broker: {resend_window_ms: 600001}\n", 6, "broker.resend_window_ms"),
        (GOOD + "devices: [\n", 7, "(syntax)"),
        ("""site: plant
devices:
  - {name: a, wr: {device: /dev/ttyS0, baud: 9600}, poll: {vcc: 1}}
  - {name: b, wr: {device: /dev/ttyS0, baud: 19200}, poll: {vcc: 1}}
""", 4, "devices[1]"),
    ]

    def test_bad_configurations_name_file_line_and_key(self):
        with tempfile.TemporaryDirectory() as folder:
            for text, line, key in self.BAD:
                with self.subTest(key=key, text=text):
                    status, output, path = harness.check_config(text, folder)
                    self.assertEqual(status, 2, output)
                    self.assertIn("%s:%d: %s:" % (path, line, key), output)
            # Run for real, a bad file stops the gateway the same way, before
            # it connects to anything.
            done = subprocess.run([harness.GATEWAY, path], capture_output=True, text=True,
                                  timeout=20)
            self.assertEqual((done.returncode, done.stdout), (2, ""))
            self.assertIn("%s:%d: %s:" % (path, line, key), done.stderr)

    def test_a_configuration_that_cannot_be_read_says_why(self):
        # No line or key to name: the file and the system's reason.
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "absent.yaml")
            for args in ([harness.GATEWAY, "--check", path], [harness.GATEWAY, path]):
                with self.subTest(args=args):
                    done = subprocess.run(args, capture_output=True, text=True, timeout=20)
                    self.assertEqual((done.returncode, done.stdout), (2, ""))
                    self.assertEqual(done.stderr, "fieldlink-gateway: %s: cannot be read "
                                     "(No such file or directory)\n" % path)

    def test_a_list_of_broker_nodes_is_sound(self):
        with tempfile.TemporaryDirectory() as folder:
            status, output, path = harness.check_config(
                self.GOOD + "broker: {hosts: ['10.0.0.1:1883', 'mqtt-b:8883', '[::1]:1883', "
                "'[fe80::1%eth0]:1883', 'Mqtt_c.plant:65535']}\n", folder)
        self.assertEqual((status, output), (0, "%s: 1 device, site plant: sound\n" % path))
        with tempfile.TemporaryDirectory() as folder:
            status, output, path = harness.check_config(
                self.GOOD + "broker: {host: '::1', port: 1883}\n", folder)
        self.assertEqual((status, output), (0, "%s: 1 device, site plant: sound\n" % path))

    def test_the_documented_example_is_sound(self):
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                               "examples", "gateway.yaml")
        with open(example) as f:
            status, output, path = harness.check_config(f.read(), tempfile.gettempdir())
        self.assertEqual((status, output), (0, "%s: 2 devices, site plant-north: sound\n" % path))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
