#!/usr/bin/env python3
"""The gateway's other encodings against fieldlink-sim devices and one real
mosquitto for the module: Sparkplug B (read by a host written here, with
Python's protobuf and the test's own copy of the schema) and Home
Assistant's MQTT discovery (its templates rendered by Jinja, as Home
Assistant renders them).

Run one group:  encodings_test.py Sparkplug   (unittest test case names)
"""
import ctypes
import importlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import jinja2
import paho.mqtt.client as mqtt

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from harness import Broker, Gateway, Sim, Subscriber, tcp_device, rtu_device, wait_until  # noqa: E402
from nats_cluster import cluster_ports  # noqa: E402

SITE = "plant"
BROKER = None
FOLDER = None


def setUpModule():
    global BROKER, FOLDER
    FOLDER = tempfile.TemporaryDirectory()
    # Sparkplug's messages go at QoS 0: the broker keeps them for a host's
    # persistent session too.
    BROKER = Broker(FOLDER.name, extra="queue_qos0_messages true\n")
    try:
        BROKER.start()
    except BaseException:  # a broker that started but never listened is stopped too
        BROKER.close()
        FOLDER.cleanup()
        raise


def tearDownModule():
    BROKER.close()
    FOLDER.cleanup()


def schema():
    """The host's schema, compiled by protoc into the scratch folder."""
    out = os.path.join(FOLDER.name, "schema")
    if not os.path.isdir(out):
        os.makedirs(out)
        subprocess.run(["protoc", "-I", HERE, "--python_out", out,
                        os.path.join(HERE, "sparkplug_host.proto")], check=True)
    sys.path.insert(0, out)
    return importlib.import_module("sparkplug_host_pb2")


# Sparkplug B data types.
UINT16, UINT64, DOUBLE, BOOLEAN, STRING = 6, 8, 10, 11, 12


def value_of(metric):
    if metric.is_null:
        return None
    kind = metric.WhichOneof("value")
    return getattr(metric, kind) if kind else None


class Host:
    """A Sparkplug host application: every message of a group, decoded, in
    arrival order, and the metric names of each birth by alias."""

    def __init__(self, group, client_id=""):
        self.pb = schema()
        self.group = group
        self.messages = []  # (type, edge node, device or None, payload, retained)
        self.qos = []  # the QoS each message came with, in the same order
        self.lock = threading.Lock()
        # With a client id, a persistent session: nothing is missed while
        # the broker restarts.
        self.client = mqtt.Client(client_id=client_id, clean_session=not client_id)
        self.client.reconnect_delay_set(min_delay=1, max_delay=1)
        connected = threading.Event()

        def on_connect(client, userdata, flags, rc):
            client.subscribe("spBv1.0/%s/#" % group, qos=1)
            connected.set()

        def on_message(client, userdata, message):
            parts = message.topic.split("/")
            payload = self.pb.Payload()
            payload.ParseFromString(message.payload)
            with self.lock:
                self.messages.append((parts[2], parts[3], parts[4] if len(parts) > 4 else None,
                                      payload, bool(message.retain)))
                self.qos.append(message.qos)

        self.client.on_connect = on_connect
        self.client.on_message = on_message
        self.client.connect("127.0.0.1", BROKER.port)
        self.client.loop_start()
        wait_until(connected.is_set, 10, "the host's connection")
        time.sleep(0.1)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()

    def of(self, kind, device=None):
        with self.lock:
            return [p for k, _, d, p, _ in self.messages if k == kind and (device is None or d == device)]

    def wait(self, kind, device=None, count=1, timeout=15):
        return wait_until(lambda: (lambda found: found if len(found) >= count else None)(
            self.of(kind, device)), timeout, "%d %s of %s" % (count, kind, device))

    def node_seqs(self):
        """The seq of every message of the node but its deaths (and the
        host's own commands), in arrival order."""
        with self.lock:
            return [p.seq for k, _, _, p, _ in self.messages
                    if k not in ("NDEATH", "NCMD", "DCMD")]

    def data(self, device, historical=None):
        """The device's DDATA as {name: value}, by the aliases of its last
        birth before each; with historical=True or False, only those whose
        metrics are (or are not) historical."""
        names, out = {}, []
        with self.lock:
            messages = list(self.messages)
        for kind, _, d, payload, _ in messages:
            if d != device:
                continue
            if kind == "DBIRTH":
                names = {m.alias: m.name for m in payload.metrics}
            elif kind == "DDATA" and (historical is None or
                                      all(m.is_historical == historical for m in payload.metrics)):
                out.append({names[m.alias]: value_of(m) for m in payload.metrics})
        return out

    def command(self, kind, edge, device, metrics, retain=False):
        payload = self.pb.Payload()
        payload.timestamp = int(time.time() * 1000)
        for name, alias, datatype, value in metrics:
            metric = payload.metrics.add()
            if name:
                metric.name = name
            if alias:
                metric.alias = alias
            metric.datatype = datatype
            if datatype == BOOLEAN:
                metric.boolean_value = value
            else:
                metric.string_value = value
        topic = "spBv1.0/%s/%s/%s" % (self.group, kind, edge) + ("/" + device if device else "")
        self.client.publish(topic, payload.SerializeToString(), qos=1,
                            retain=retain).wait_for_publish()


def unread_bytes(port):
    """What the established connections to this loopback port hold unread
    (their receive queues, as the kernel lists them)."""
    total = 0
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == "01":
                total += int(fields[4].split(":")[1], 16)
    return total


def unit_of(metric):
    props = metric.properties
    return dict(zip(props.keys, (value_of(v) for v in props.values))).get("engUnit")


class Case(unittest.TestCase):
    def sim(self, **kwargs):
        sim = Sim(**kwargs)
        self.addCleanup(sim.stop)
        return sim

    def gateway(self, devices, client_id, **settings):
        gateway = Gateway(FOLDER.name, BROKER.port, devices, site=SITE, client_id=client_id,
                          **settings)
        self.addCleanup(self.show_output_on_failure, gateway)
        self.addCleanup(lambda: gateway.process.poll() is not None or gateway.stop())
        return gateway

    def show_output_on_failure(self, gateway):
        outcome = getattr(self, "_outcome", None)
        if not outcome:
            return
        failed = getattr(outcome.result, "failures", []) + getattr(outcome.result, "errors", [])
        if outcome and any(test is self for test, _ in failed):
            with open(gateway.output.name) as f:
                sys.stderr.write("gateway output:\n" + f.read())

    def host(self, group, client_id=""):
        host = Host(group, client_id)
        self.addCleanup(host.close)
        return host


COEFFICIENTS = [-25.0, 0.0251, -1.5e-7, 2e-12, 0.0]


class Sparkplug(Case):
    def test_births_data_by_alias_seq_and_rebirth(self):
        tcp = self.sim()
        rtu = self.sim(rtu=True)
        host = self.host("g1")
        json_side = Subscriber(BROKER.port, topic="fieldlink/%s/#" % SITE)
        self.addCleanup(json_side.close)
        self.gateway([tcp_device("press", tcp.port, {"weight": 0.01, "state": 0.01, "vcc": 0.01},
                                 {"coefficients": COEFFICIENTS, "unit": "g"}),
                      rtu_device("dryer", rtu.pty, {"weight": 0.02, "vcc": 0.05})],
                     "sp1", encoding="both", sparkplug={"group": "g1", "edge_node": "edge1"})
        tcp.place(500)
        nbirth = host.wait("NBIRTH")[0]
        self.assertEqual(nbirth.seq, 0)
        node = {m.name: (m.datatype, value_of(m)) for m in nbirth.metrics}
        self.assertEqual(node["Node Control/Rebirth"], (BOOLEAN, False))
        self.assertEqual(node["bdSeq"][0], UINT64)
        births = {d: host.wait("DBIRTH", d)[0] for d in ("press", "dryer")}
        expected = {  # the device: its metrics with data type and unit
            "press": {"Weight/Raw": (UINT16, None), "Weight/Calibrated": (DOUBLE, "g"),
                      "State/Code": (UINT16, None), "State/Name": (STRING, None),
                      "State/Value": (UINT16, None), "Supply/Raw": (UINT16, None),
                      "Supply/Voltage": (DOUBLE, "V")},
            "dryer": {"Weight/Raw": (UINT16, None), "Supply/Raw": (UINT16, None),
                      "Supply/Voltage": (DOUBLE, "V")},
        }
        writes = {"Commands/%s" % n: (STRING, None)
                  for n in ("command", "params", "upload", "response", "Result")}
        aliases = [m.alias for m in nbirth.metrics]
        for device, metrics in expected.items():
            born = {m.name: (m.datatype, unit_of(m)) for m in births[device].metrics}
            self.assertEqual(born, dict(metrics, **writes, **{"Reading/Seq": (UINT64, None)}),
                             device)
            aliases += [m.alias for m in births[device].metrics]
        self.assertEqual(len(aliases), len(set(aliases)), "aliases unique across the node")

        # Some 400 node messages: seq goes round 255 -> 0 without a gap.
        wait_until(lambda: len(host.node_seqs()) >= 400, 30, "400 node messages")
        seqs = host.node_seqs()
        self.assertEqual(seqs[:400], [n % 256 for n in range(400)])
        for message in host.of("DDATA"):
            self.assertTrue(all(m.alias and not m.name and m.timestamp for m in message.metrics))

        # Every DDATA says what the JSON topics say of the same reading.
        library = None
        if harness.LIBRARY:  # a sanitizer build cannot be loaded into Python
            library = ctypes.CDLL(harness.LIBRARY)
            library.CalcValue.restype = ctypes.c_double
            library.CalcValue.argtypes = [ctypes.c_ushort] + [ctypes.c_double] * 5
        for device in ("press", "dryer"):
            data = [d for d in host.data(device) if "Reading/Seq" in d]
            self.assertGreater(len(data), 20, device)

            def json_readings():
                by_seq = {}
                for leaf in ("reading", "state", "vcc"):
                    for p in json_side.payloads("fieldlink/%s/%s/%s" % (SITE, device, leaf)):
                        by_seq[p["seq"]] = p
                return by_seq if all(d["Reading/Seq"] in by_seq for d in data) else None
            by_seq = wait_until(json_readings, 10, "the JSON readings of the same seq")
            for d in data:
                j = by_seq[d["Reading/Seq"]]
                if "Weight/Raw" in d:
                    self.assertEqual(d["Weight/Raw"], j["raw"])
                    if device == "press":
                        self.assertEqual(d["Weight/Calibrated"], j["calibrated"])
                        if library:
                            self.assertEqual(d["Weight/Calibrated"],
                                             library.CalcValue(j["raw"], *COEFFICIENTS))
                elif "State/Code" in d:
                    self.assertEqual((d["State/Code"], d["State/Value"], d["State/Name"]),
                                     (j["state"], j["value"], j["name"]))
                else:
                    self.assertEqual((d["Supply/Raw"], d["Supply/Voltage"]),
                                     (j["raw"], j["raw"] / 100))
        self.assertTrue(any(d.get("Weight/Raw", 0) > 1000 for d in host.data("press")))

        # Rebirth: the node and both devices are born again, seq from 0.
        host.command("NCMD", "edge1", None, [("Node Control/Rebirth", 0, BOOLEAN, True)])
        second = host.wait("NBIRTH", count=2)[1]
        self.assertEqual((second.seq, value_of(second.metrics[0])),
                         (0, node["bdSeq"][1]))
        for device in ("press", "dryer"):
            host.wait("DBIRTH", device, count=2)

    def test_a_device_dies_and_is_born_again_and_commands_run_once(self):
        # Below the ephemeral range, so that no other connection holds the
        # port when the device comes back on it.
        dead = self.sim(port=cluster_ports(1)[0])
        port = dead.port
        alive = self.sim(log=True)
        host = self.host("g2")
        json_side = Subscriber(BROKER.port, topic="fieldlink/%s/alive/#" % SITE)
        self.addCleanup(json_side.close)
        self.gateway([tcp_device("dead", port, {"vcc": 0.02}),
                      tcp_device("alive", alive.port, {"state": 0.5})],
                     "sp2", encoding="sparkplug", sparkplug={"group": "g2"})
        birth = host.wait("DBIRTH", "alive")[0]
        response_alias = next(m.alias for m in birth.metrics if m.name == "Commands/response")
        code_alias = next(m.alias for m in birth.metrics if m.name == "State/Code")
        host.wait("DBIRTH", "dead")

        # Writes: by name and by alias, one sent twice (it runs once), bad ones
        # answered with the cause, nothing of them sent to the device.
        good = json.dumps({"id": "w1", "state": 2})
        host.command("DCMD", "sp2", "alive", [("Commands/response", 0, STRING, good)])
        host.command("DCMD", "sp2", "alive", [("Commands/response", 0, STRING, good)])
        host.command("DCMD", "sp2", "alive", [
            (None, response_alias, STRING, json.dumps({"id": "w2", "state": 3})),
            ("Commands/params", 0, STRING, json.dumps({"id": "w3", "params": [1, 2]})),
            ("Supply/Raw", 0, STRING, json.dumps({"id": "w4"})),
            (None, code_alias, STRING, json.dumps({"id": "w5"})),
        ])
        results = wait_until(lambda: (lambda r: r if len(r) >= 5 else None)(
            [json.loads(d["Commands/Result"]) for d in host.data("alive") if "Commands/Result" in d]),
            10, "five results")
        time.sleep(0.5)  # a second run of w1 would show by now
        results = [json.loads(d["Commands/Result"]) for d in host.data("alive")
                   if "Commands/Result" in d]
        by_id = {r["id"]: r for r in results}
        self.assertEqual(len(results), 5, results)
        self.assertEqual([by_id[i]["outcome"] for i in ("w1", "w2", "w3")],
                         ["done", "done", "rejected"])
        self.assertIn("5 words", by_id["w3"]["error"])
        refused = [r["error"] for r in results if r["id"] is None]
        self.assertEqual(len(refused), 2)
        self.assertIn("'Supply/Raw' is not a command metric", refused[0])
        # A metric by the alias of a reading: named by its name too.
        self.assertIn("'State/Code' (alias %d) is not a command metric" % code_alias, refused[1])
        self.assertEqual(len(alive.requests(16)), 2)  # w1 and w2, once each
        # Sparkplug alone: the JSON topics keep the availability, not the readings.
        self.assertTrue(json_side.payloads("fieldlink/%s/alive/availability" % SITE))
        self.assertEqual(json_side.payloads("fieldlink/%s/alive/state" % SITE), [])

        # The dead device: DDEATH, a command to it answered by the node, a
        # DBIRTH when it answers again; the other device goes on.
        dead.stop(signal.SIGKILL)
        host.wait("DDEATH", "dead")
        host.command("DCMD", "sp2", "dead",
                     [("Commands/response", 0, STRING, json.dumps({"id": "d1", "state": 1}))])
        result = wait_until(lambda: next((json.loads(value_of(m)) for p in host.of("NDATA")
                                          for m in p.metrics if value_of(m)), None), 10,
                            "the node's result")
        self.assertEqual((result["id"], result["device"], result["outcome"]),
                         ("d1", "dead", "failed"))
        self.assertTrue(result["cause"])
        self.sim(port=port)
        host.wait("DBIRTH", "dead", count=2)
        after = len(host.data("dead"))
        wait_until(lambda: len(host.data("dead")) > after + 3, 10, "data of the device again")
        seqs = host.node_seqs()
        self.assertEqual(seqs, [n % 256 for n in range(len(seqs))])

    def test_ndeath_carries_the_bdseq_of_its_birth_across_restarts(self):
        sim = self.sim()
        host = self.host("g3")
        devices = [tcp_device("press", sim.port, {"vcc": 0.1})]
        settings = {"encoding": "sparkplug", "sparkplug": {"group": "g3"}}
        bd_seqs = []
        for n, sig in enumerate((signal.SIGKILL, signal.SIGTERM)):
            gateway = self.gateway(devices, "sp3", **settings)
            birth = host.wait("NBIRTH", count=n + 1)[n]
            host.wait("DBIRTH", "press", count=n + 1)
            bd_seqs.append(value_of(birth.metrics[0]))
            status = gateway.stop(sig)
            self.assertEqual(status, 0 if sig == signal.SIGTERM else -sig)
            # Killed: the broker sends the last will; stopped: the gateway
            # sends the device's death and its own before it leaves.
            death = host.wait("NDEATH", count=n + 1)[n]
            self.assertEqual([(m.name, value_of(m)) for m in death.metrics],
                             [("bdSeq", bd_seqs[-1])])
        self.assertEqual(bd_seqs[1], (bd_seqs[0] + 1) % 256)
        self.assertEqual(len(host.of("DDEATH", "press")), 1)  # the clean stop's
        with host.lock:
            self.assertFalse([m for m in host.messages if m[4]], "nothing retained")
            # The host subscribes at QoS 1, so each comes with the QoS it was
            # published with: the deaths of the node (the will and the clean
            # stop's alike) at 1, everything else at 0.
            qos = {}
            for message, level in zip(host.messages, host.qos):
                qos.setdefault(message[0], set()).add(level)
        self.assertEqual(qos, {"NBIRTH": {0}, "DBIRTH": {0}, "DDATA": {0}, "DDEATH": {0},
                               "NDEATH": {1}})

    def test_a_huge_write_is_refused_unread_while_readings_go_on(self):
        sim = self.sim(log=True)
        host = self.host("g9")
        gateway = self.gateway([tcp_device("press", sim.port, {"vcc": 0.01})], "sp9",
                               encoding="sparkplug", sparkplug={"group": "g9"})
        host.wait("DBIRTH", "press")
        # 100 MB in one String metric: parsed, then copied into the command
        # parser, it would cost some three times that.
        huge = '{"id":"big","state":1,"pad":"%s"}' % ("x" * (100 * 1024 * 1024))
        host.command("DCMD", "sp9", "press", [("Commands/response", 0, STRING, huge)])
        del huge
        host.command("DCMD", "sp9", "press",
                     [("Commands/response", 0, STRING, json.dumps({"id": "w1", "state": 2}))])
        results = wait_until(lambda: (lambda r: r if len(r) >= 2 else None)(
            [json.loads(d["Commands/Result"]) for d in host.data("press")
             if "Commands/Result" in d]), 20, "two answers")
        self.assertEqual([(r["id"], r["outcome"]) for r in results],
                         [(None, "rejected"), ("w1", "done")])
        self.assertIn("over", results[0]["error"])
        self.assertEqual(len(sim.requests(16)), 1)  # w1's alone
        with open("/proc/%d/status" % gateway.process.pid) as f:
            peak_kib = int(next(l for l in f if l.startswith("VmHWM")).split()[1])
        self.assertLess(peak_kib, 300 * 1024)
        count = len(host.data("press"))
        wait_until(lambda: len(host.data("press")) > count + 20, 10, "readings after the write")

    def test_a_retained_write_is_never_run(self):
        # Handed again to every new subscription: it would run at each start
        # (the node's session is clean; without a store no id is remembered).
        sim = self.sim(log=True)
        host = self.host("g10")
        write = json.dumps({"id": "kept", "state": 2})
        topic = "spBv1.0/g10/DCMD/sp10/press"
        self.addCleanup(lambda: host.client.publish(topic, b"", qos=1, retain=True)
                        .wait_for_publish())
        host.command("DCMD", "sp10", "press", [("Commands/response", 0, STRING, write)],
                     retain=True)

        def answers():  # the device's, or the node's while the device is not born
            found = [d["Commands/Result"] for d in host.data("press") if "Commands/Result" in d]
            found += [value_of(m) for p in host.of("NDATA") for m in p.metrics if value_of(m)]
            return [json.loads(v) for v in found]
        for start in range(2):
            with self.subTest(start=start):
                gateway = self.gateway([tcp_device("press", sim.port, {"vcc": 0.1})], "sp10",
                                       encoding="sparkplug", sparkplug={"group": "g10"},
                                       store={"enabled": False})
                results = wait_until(lambda: (lambda r: r if len(r) > start else None)(answers()),
                                     10, "the answer of start %d" % start)
                self.assertEqual((results[start]["id"], results[start]["outcome"]),
                                 ("kept", "rejected"), results)
                self.assertIn("retained", results[start]["error"])
                self.assertEqual(gateway.stop(), 0)
        self.assertEqual(sim.requests(16), [])


class SparkplugOutage(Case):
    def test_readings_made_while_the_broker_is_away_come_as_history(self):
        sim = self.sim()
        host = self.host("g4", client_id="host4")
        self.gateway([tcp_device("press", sim.port, {"vcc": 0.02})], "sp4",
                     encoding="sparkplug", sparkplug={"group": "g4"})
        host.wait("DBIRTH", "press")
        wait_until(lambda: len(host.data("press")) > 10, 10, "data before the outage")
        BROKER.stop()
        time.sleep(1.0)  # some 50 readings wait in the outbox
        BROKER.start()
        births = host.wait("NBIRTH", count=2, timeout=20)
        self.assertEqual(value_of(births[1].metrics[0]), (value_of(births[0].metrics[0]) + 1) % 256)
        host.wait("DBIRTH", "press", count=2)
        history = wait_until(lambda: (lambda h: h if len(h) > 20 else None)(
            [d["Reading/Seq"] for d in host.data("press", historical=True)]), 10,
            "the readings of the outage")
        wait_until(lambda: len(host.data("press", historical=False)) > 20, 10, "live data again")
        # Every reading came: those handed to the broker's socket as it went
        # too (no fence confirmed them: they came again as history).
        counters = Subscriber(BROKER.port, topic="fieldlink/%s/gateway/sp4/counters" % SITE)
        self.addCleanup(counters.close)
        self.assertEqual(counters.wait_for("fieldlink/%s/gateway/sp4/counters" % SITE)
                         ["sparkplug_drops"], 0)
        seqs = sorted({d["Reading/Seq"] for d in host.data("press")})
        self.assertEqual(seqs, list(range(1, seqs[-1] + 1)))
        self.assertEqual(history, sorted(history))
        # Births, data and deaths after the second birth count from 0 again.
        with host.lock:
            kinds = [(k, p.seq) for k, _, _, p, _ in host.messages if k not in ("NDEATH", "DCMD")]
        second = [n for n, (k, _) in enumerate(kinds) if k == "NBIRTH"][1]
        self.assertEqual([q for _, q in kinds[second:]],
                         [n % 256 for n in range(len(kinds) - second)])


class SparkplugDurability(Case):
    """The durable gateway's faults on the Sparkplug side: every reading of
    every device reaches a host (live or as history), in order once the
    repeats are left out, a repeat the same reading again."""

    def assert_every_reading(self, host, name, at_least, json_seqs=None):
        data = host.data(name)
        first, highest, order = {}, 0, []
        for reading in data:
            seq = reading["Reading/Seq"]
            self.assertEqual(first.setdefault(seq, reading), reading, (name, seq))
            if seq > highest:  # the host's rule: a seq at or below the highest is a repeat
                order.append(seq)
                highest = seq
        self.assertGreaterEqual(len(order), at_least, name)
        self.assertEqual(order, list(range(1, highest + 1)), name)
        if json_seqs is not None:
            self.assertEqual(sorted(json_seqs), list(range(1, max(json_seqs) + 1)), name)
            # But for the last few, which the clean stop left in the queue for
            # the next run's births (read after the device's DDEATH went).
            self.assertLessEqual(max(json_seqs) - highest, 10, name)

    def test_sigkill_in_an_outage_and_while_publishing_loses_no_reading(self):
        sims = [self.sim(), self.sim()]
        host = self.host("g5", client_id="host5")
        gateway = self.gateway([tcp_device("d%d" % i, s.port, {"vcc": 0.01, "state": 0.05})
                                for i, s in enumerate(sims)], "sp5", encoding="sparkplug",
                               sparkplug={"group": "g5"}, buffer=100000)
        wait_until(lambda: len(host.data("d1")) > 20, 10, "data")
        # Killed while the broker is away: what waited is on disk.
        BROKER.stop()
        time.sleep(0.6)
        gateway.stop(signal.SIGKILL)
        before = max(d["Reading/Seq"] for d in host.data("d0"))
        gateway.start()
        time.sleep(0.6)
        BROKER.start()
        wait_until(lambda: max(d["Reading/Seq"] for d in host.data("d0")) > before + 100, 20,
                   "the readings of the outage")
        # Killed at moments of its publishing, and the broker restarted under it.
        for pause in (0.25, 0.4, 0.15):
            time.sleep(pause)
            gateway.stop(signal.SIGKILL)
            gateway.start()
        time.sleep(0.3)
        BROKER.stop()
        BROKER.start()
        host.wait("NBIRTH", count=6, timeout=20)
        time.sleep(0.5)
        self.assertEqual(gateway.stop(), 0)
        host.wait("NDEATH", count=6)
        for name in ("d0", "d1"):
            self.assert_every_reading(host, name, 150)
        # A clean stop leaves nothing unconfirmed: the next run sends no history.
        births = len(host.of("DBIRTH", "d1"))
        gateway.start()
        host.wait("DBIRTH", "d1", count=births + 1)
        time.sleep(0.5)
        with host.lock:
            last_birth = max(n for n, m in enumerate(host.messages) if m[0] == "NBIRTH")
            after = [m[3] for m in host.messages[last_birth:] if m[0] == "DDATA"]
        self.assertTrue(after)
        self.assertFalse([p for p in after if any(m.is_historical for m in p.metrics)])

    def test_both_encodings_carry_the_same_readings_across_broker_restarts(self):
        sim = self.sim()
        host = self.host("g6", client_id="host6")
        json_topics = Subscriber(BROKER.port, topic="fieldlink/%s/press/+" % SITE,
                                 client_id="historian6", persistent=True)
        self.addCleanup(json_topics.close)
        gateway = self.gateway([tcp_device("press", sim.port, {"vcc": 0.01, "weight": 0.03})],
                               "sp6", encoding="both", sparkplug={"group": "g6"}, buffer=100000)
        wait_until(lambda: len(host.data("press")) > 20, 10, "data")
        # The host back on each broker before the next outage: a broker
        # keeps no QoS 0 message across its restart for a host away.
        for n, pause in enumerate((0.3, 0.5)):
            BROKER.stop()
            time.sleep(pause)
            BROKER.start()
            host.wait("NBIRTH", count=n + 2, timeout=20)
            time.sleep(0.3)
        self.assertEqual(gateway.stop(), 0)
        host.wait("NDEATH")
        with json_topics.lock:
            seqs = {p["seq"] for t, p, _ in json_topics.messages
                    if t.rsplit("/", 1)[1] in ("reading", "vcc")}
        self.assert_every_reading(host, "press", 100, seqs)

    def test_both_encodings_sigkilled_while_publishing_keep_every_seq_one_reading(self):
        # Each reading as (kind, time in ms, raw word), by device and seq.
        kinds = {"reading": "Weight/Raw", "vcc": "Supply/Raw", "state": "State/Value"}
        sims = [self.sim() for _ in range(3)]
        host = self.host("g8", client_id="host8")
        json_topics = Subscriber(BROKER.port, topic="fieldlink/%s/+/+" % SITE,
                                 client_id="historian8", persistent=True)
        self.addCleanup(json_topics.close)
        gateway = self.gateway([tcp_device("e%d" % i, s.port, {"vcc": 0.002, "weight": 0.003})
                                for i, s in enumerate(sims)], "sp8", encoding="both",
                               sparkplug={"group": "g8"}, buffer=100000)
        wait_until(lambda: len(host.data("e1")) > 20, 10, "data")
        pauses = (0.12, 0.05, 0.2, 0.08, 0.15, 0.03, 0.1, 0.06, 0.18, 0.04)
        for pause in pauses:
            flowing = len(host.of("DDATA")) + 50
            wait_until(lambda: len(host.of("DDATA")) > flowing, 10, "readings flowing")
            time.sleep(pause)
            gateway.stop(signal.SIGKILL)
            gateway.start()
        time.sleep(0.3)
        self.assertEqual(gateway.stop(), 0)
        host.wait("NDEATH", count=len(pauses) + 1)
        time.sleep(0.3)
        with json_topics.lock:
            json_messages = list(json_topics.messages)
        with host.lock:
            messages = list(host.messages)
        for name in ("e0", "e1"):
            readings, conflicts = {}, []

            def seen(seq, reading, encoding):
                if readings.setdefault(seq, reading) != reading:
                    conflicts.append((seq, readings[seq], reading, encoding))

            json_seqs, sparkplug_seqs = set(), set()
            for topic, payload, _ in json_messages:
                device, leaf = topic.split("/")[-2:]
                if device == name and leaf in kinds:
                    raw = payload["value" if leaf == "state" else "raw"]
                    seen(payload["seq"], (kinds[leaf], payload["time_us"] // 1000, raw), "json")
                    json_seqs.add(payload["seq"])
            names = {}
            for kind, _, device, payload, _ in messages:
                if device != name:
                    continue
                if kind == "DBIRTH":
                    names = {m.alias: m.name for m in payload.metrics}
                elif kind == "DDATA":
                    metrics = {names[m.alias]: m for m in payload.metrics}
                    if "Reading/Seq" not in metrics:
                        continue
                    seq = metrics["Reading/Seq"].long_value
                    raw = next(m for n, m in metrics.items() if n in kinds.values())
                    seen(seq, (names[raw.alias], raw.timestamp, raw.int_value), "sparkplug")
                    sparkplug_seqs.add(seq)
            self.assertEqual(conflicts, [], name)
            self.assertGreater(len(json_seqs), 100, name)
            self.assertEqual(sorted(json_seqs), list(range(1, max(json_seqs) + 1)), name)
            self.assertEqual(sorted(sparkplug_seqs), list(range(1, max(sparkplug_seqs) + 1)), name)
            # But for the last few the clean stop left in the queue for the
            # next run's births (they came after the device's DDEATH).
            self.assertEqual(json_seqs & set(range(1, max(sparkplug_seqs) + 1)), sparkplug_seqs,
                             name)
            self.assertLessEqual(len(json_seqs - sparkplug_seqs), 10, name)


    def test_a_result_made_while_the_broker_is_away_reaches_the_host_after_a_sigkill_too(self):
        # Each encoding that keeps the node's queue: in a database of its own,
        # and in the store's.
        for n, (encoding, queue, table) in enumerate((("sparkplug", "-sparkplug", "readings"),
                                                      ("both", "", "sparkplug_readings"))):
            with self.subTest(encoding=encoding):
                self.check_results_across_faults("g9%d" % n, "sp9%d" % n, encoding,
                                                 "%s%s.sqlite" % ("sp9%d" % n, queue), table)

    def check_results_across_faults(self, group, edge, encoding, queue_file, table):
        sim = self.sim(log=True)
        host = self.host(group, client_id="host-" + edge)
        # One reading at the start, the next in 30 s: the line is free for commands.
        gateway = self.gateway([tcp_device("press", sim.port, {"vcc": 30})], edge,
                               encoding=encoding, sparkplug={"group": group})
        host.wait("DBIRTH", "press")
        writes = lambda: sim.requests(6)

        def held_command(id):
            """The command reaches the device, which answers only after the
            broker has stopped: its result is made while the broker is away."""
            count = len(writes())
            os.kill(sim.proc.pid, signal.SIGSTOP)
            try:
                host.command("DCMD", edge, "press", [("Commands/command", 0, STRING, json.dumps(
                    {"id": id, "command": 1, "timeout_ms": 20000}))])
                # The gateway has it: its write waits unread at the device.
                wait_until(lambda: unread_bytes(sim.port) > 0, 10, "the write at the device")
                BROKER.stop()
            finally:
                os.kill(sim.proc.pid, signal.SIGCONT)
            wait_until(lambda: len(writes()) > count, 10, "the write of " + id)

        def results():
            """The device's results: its own, and the node's while it was not
            born (after a restart, before its first reading)."""
            found = [json.loads(d["Commands/Result"]) for d in host.data("press")
                     if "Commands/Result" in d]
            found += [r for r in (json.loads(value_of(m)) for p in host.of("NDATA")
                                  for m in p.metrics if value_of(m)) if r.pop("device") == "press"]
            return {r["id"]: r["outcome"] for r in found}

        # The broker away: the result waits, and goes after the next births.
        held_command("r1")
        time.sleep(0.5)
        BROKER.start()
        wait_until(lambda: "r1" in results(), 20, "the result made while the broker was away")
        self.assertEqual(results(), {"r1": "done"})

        # Killed once the result is in the queue on disk, the broker still away.
        held_command("r2")
        path = os.path.join(FOLDER.name, "store", queue_file)

        def queued_results():
            with sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=5) as db:
                return db.execute("SELECT count(*) FROM %s WHERE result IS NOT NULL"
                                  % table).fetchone()[0]
        wait_until(queued_results, 10, "the result in the queue")
        gateway.stop(signal.SIGKILL)
        gateway.start()
        BROKER.start()
        wait_until(lambda: "r2" in results(), 20, "the result the killed gateway left")
        self.assertEqual(results(), {"r1": "done", "r2": "done"})
        # Sent again, the command does not run again (its id is in the store).
        host.command("DCMD", edge, "press", [("Commands/command", 0, STRING, json.dumps(
            {"id": "r2", "command": 1, "timeout_ms": 20000}))])
        time.sleep(0.5)
        self.assertEqual(len(writes()), 2)
        self.assertEqual(gateway.stop(), 0)
        # A clean stop leaves no result behind.
        self.assertEqual(queued_results(), 0)

    def test_an_outage_beyond_the_buffer_keeps_the_newest_and_counts_every_drop(self):
        sim = self.sim()
        host = self.host("g7", client_id="host7")
        counters_topic = "fieldlink/%s/gateway/sp7/counters" % SITE
        counters = Subscriber(BROKER.port, topic=counters_topic)
        self.addCleanup(counters.close)
        self.gateway([tcp_device("press", sim.port, {"vcc": 0.01})], "sp7", encoding="sparkplug",
                     sparkplug={"group": "g7"}, buffer=20, counters_period=0.2)
        wait_until(lambda: len(host.data("press")) > 10, 10, "data")
        BROKER.stop()
        time.sleep(1.0)  # some 100 readings, the newest 20 kept
        BROKER.start()
        host.wait("NBIRTH", count=2, timeout=20)
        wait_until(lambda: len(host.data("press", historical=False)) > 100, 15, "live data again")
        seqs = {d["Reading/Seq"] for d in host.data("press")}
        missing = [s for s in range(1, max(seqs)) if s not in seqs]
        self.assertGreater(len(missing), 50)
        # One run of the oldest that waited; the newest came after it, as history.
        self.assertEqual(missing, list(range(missing[0], missing[-1] + 1)))
        kept = sorted({d["Reading/Seq"] for d in host.data("press", historical=True)
                       if d["Reading/Seq"] > missing[-1]})
        self.assertEqual(kept[0], missing[-1] + 1)
        self.assertLessEqual(len(kept), 20)
        def drops():
            found = counters.payloads(counters_topic)
            return found[-1]["sparkplug_drops"] if found else None
        try:
            wait_until(lambda: drops() == len(missing), 10, "the drops counted")
        except AssertionError:
            self.assertEqual(drops(), len(missing), (missing, sorted(seqs)[-30:]))


def render(template, payload):
    return jinja2.Template(template).render(value_json=payload).strip()


class HomeAssistant(Case):
    # What each entity must carry: (object id's end, the state topic's leaf,
    # unit, device class).
    REQUIRED = {
        "press_weight": ("reading", None, None),
        "press_calibrated": ("reading", "g", "weight"),
        "press_state": ("state", None, None),
        "press_supply": ("vcc", "V", "voltage"),
        "dryer_weight": ("reading", None, None),
        "dryer_calibrated": ("reading", "counts", None),  # no device class of Home Assistant's
        "dryer_supply": ("vcc", "V", "voltage"),
        "mixer_weight": ("reading", None, None),
        "mixer_calibrated": ("reading", None, None),  # a calibration without a unit
    }

    def configs(self):
        hub = Subscriber(BROKER.port, topic="homeassistant/#")
        time.sleep(0.3)  # the retained ones come at once
        hub.close()
        with hub.lock:
            return {t: (p, r) for t, p, r in hub.messages}

    def test_discovery_configures_every_device_and_forgets_the_removed(self):
        tcp = self.sim()
        rtu = self.sim(rtu=True)
        json_side = Subscriber(BROKER.port, topic="fieldlink/%s/#" % SITE)
        self.addCleanup(json_side.close)
        press = tcp_device("press", tcp.port, {"weight": 0.1, "state": 0.1, "vcc": 0.1},
                           {"coefficients": COEFFICIENTS, "unit": "g"})
        dryer = rtu_device("dryer", rtu.pty, {"weight": 0.1, "vcc": 0.1})
        dryer["calibration"] = {"coefficients": [0, 1], "unit": "counts"}
        mixer = tcp_device("mixer", tcp.port, {"weight": 0.1}, {"coefficients": [0, 2]})
        gateway = self.gateway([press, dryer, mixer], "ha1", homeassistant={})
        wait_until(lambda: len(self.configs()) >= len(self.REQUIRED) + 1, 15, "every config")
        time.sleep(0.5)  # every topic has had its readings
        configs = self.configs()
        late = Subscriber(BROKER.port, topic="fieldlink/%s/#" % SITE)
        time.sleep(0.3)
        late.close()
        with late.lock:
            retained = {t: p for t, p, r in late.messages if r}
        node = "fieldlink_plant_ha1"
        gateway_device = None
        for topic, (config, kept) in configs.items():
            self.assertTrue(kept, topic)
            self.assertRegex(topic, r"^homeassistant/sensor/%s/[A-Za-z0-9_-]+/config$" % node)
            self.assertTrue(config["unique_id"] and config["name"], topic)
            if config["device"]["identifiers"] == [node]:
                gateway_device = config["device"]
            # Its state topic carries what its template reads.
            state = json_side.wait_for(config["state_topic"])
            self.assertNotIn(render(config["value_template"], state), ("", "None"), topic)
            # Every availability topic is one the gateway keeps (retained),
            # and reads "online" with Home Assistant's default payloads.
            for availability in config["availability"]:
                kept = retained.get(availability["topic"])
                self.assertTrue(kept, availability["topic"])
                self.assertEqual(render(availability["value_template"], kept), "online")
        self.assertIsNotNone(gateway_device, "the gateway is a device of its own")
        for end, (leaf, unit, device_class) in self.REQUIRED.items():
            with self.subTest(entity=end):
                config, _ = configs["homeassistant/sensor/%s/%s/config" % (node, end)]
                self.assertTrue(config["state_topic"].endswith("/" + leaf))
                self.assertEqual(config.get("unit_of_measurement"), unit)
                self.assertEqual(config.get("device_class"), device_class)
                self.assertEqual(config["device"]["via_device"], node)
                self.assertEqual(config["availability_mode"], "all")
        self.assertEqual(len(configs), len(self.REQUIRED) + 1)
        # The gateway and the device away: Home Assistant's templates read offline.
        status = "fieldlink/%s/gateway/ha1/status" % SITE
        gateway.stop()
        offline = self.configs()["homeassistant/sensor/%s/press_supply/config" % node][0]
        for availability in offline["availability"]:
            last = json_side.wait_for(availability["topic"],
                                      lambda p: "offline" in json.dumps(p))
            self.assertEqual(render(availability["value_template"], last), "offline")
        self.assertTrue(json_side.payloads(status))

        # The dryer leaves the configuration: its configs are removed.
        self.gateway([press, mixer], "ha1", homeassistant={"discovery_prefix": "homeassistant"})
        wait_until(lambda: not [t for t in self.configs() if "/dryer_" in t], 15,
                   "the dryer's configs removed")
        self.assertEqual({t for t in self.configs()},
                         {t for t in configs if "/dryer_" not in t})


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
