#!/usr/bin/env python3
"""The gateway on a clustered broker: a three-node NATS cluster with
JetStream and its MQTT listener (nats_cluster.py), started once for this
module, gateways with a list of its nodes, fieldlink-sim devices and a
persistent QoS 1 subscriber on a node of its own.

Run:  cluster_test.py [Cluster.test_name]
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Gateway, Sim, Subscriber, tcp_device, wait_until  # noqa: E402
import nats_cluster  # noqa: E402
from nats_cluster import NatsCluster, cluster_ports  # noqa: E402

SITE = "plant"
CLUSTER = None
FOLDER = None


def setUpModule():
    global CLUSTER, FOLDER
    FOLDER = tempfile.TemporaryDirectory()
    CLUSTER = NatsCluster(FOLDER.name)
    try:
        CLUSTER.start()
    except BaseException:
        CLUSTER.close()
        FOLDER.cleanup()
        raise


def tearDownModule():
    CLUSTER.close()
    FOLDER.cleanup()


def topic(device, leaf):
    return "fieldlink/%s/%s/%s" % (SITE, device, leaf)


def status_topic(client_id):
    return "fieldlink/%s/gateway/%s/status" % (SITE, client_id)


class Cluster(unittest.TestCase):
    """Each test starts with every node running and leaves them so."""

    def setUp(self):
        CLUSTER.start()
        self.ports = CLUSTER.mqtt_ports()
        self.folder_handle = tempfile.TemporaryDirectory()
        self.folder = self.folder_handle.name
        self.addCleanup(self.folder_handle.cleanup)

    def subscriber(self, node, client_id):
        """A persistent QoS 1 subscriber on one node: the cluster keeps its
        queue while the gateways move between the other nodes."""
        subscriber = Subscriber(self.ports[node], client_id=client_id, persistent=True)
        self.addCleanup(subscriber.close)
        return subscriber

    def gateway(self, name, nodes, poll=None):
        """A gateway with one simulated device, `name`-dev, and the broker
        nodes in the order given."""
        sim = Sim()
        self.addCleanup(sim.stop)
        return harness.watch_gateway(self, Gateway(
            self.folder, [self.ports[i] for i in nodes],
            [tcp_device(name + "-dev", sim.port, poll or {"vcc": 0.02})], site=SITE,
            client_id=name, shutdown_flush=10))

    def log(self, gateway):
        with open(gateway.output.name) as f:
            return f.read()

    def wait_log(self, gateway, text, timeout):
        wait_until(lambda: text in self.log(gateway), timeout, "'%s' from the gateway" % text)
        return time.monotonic()

    def seqs(self, subscriber, device):
        return harness.device_seqs(subscriber, SITE, device)

    def assert_every_seq(self, subscriber, device, at_least):
        """Every seq from 1 to the last arrived; a repeat (QoS 1 is at least
        once, and the gateway sends again what a node acknowledged just
        before it was lost) is only ever the same reading again."""
        prefix = topic(device, "")
        with subscriber.lock:
            readings = [(p["seq"], json.dumps(p, sort_keys=True)) for t, p, _ in
                        subscriber.messages if t.startswith(prefix) and isinstance(p, dict)
                        and "seq" in p]
        seqs = [seq for seq, _ in readings]
        self.assertGreaterEqual(len(set(seqs)), at_least, device)
        self.assertEqual(sorted(set(range(1, max(seqs) + 1)) - set(seqs)), [], device)
        first = {}
        for seq, payload in readings:
            self.assertEqual(first.setdefault(seq, payload), payload, device)

    def assert_retained(self, node, gateways):
        """What a newcomer on `node` reads: each gateway online, each device
        online. QoS 0: a QoS 1 subscription needs a JetStream consumer,
        which NATS 2.9 cannot make until its streams have leaders again
        (some seconds after a node's death), and refuses meanwhile."""
        late = Subscriber(self.ports[node], topic="fieldlink/%s/#" % SITE, qos=0)
        self.addCleanup(late.close)
        for name in gateways:
            for leaf, value in ((status_topic(name), {"status": "online"}),
                                (topic(name + "-dev", "availability"),
                                 {"availability": "online"})):
                wait_until(lambda: late.payloads(leaf)[-1:] == [value], 30, leaf + " " + str(value))
                time.sleep(0.3)  # and it stays so
                self.assertEqual(late.payloads(leaf)[-1], value, leaf)
        late.close()

    def stop_all(self, gateways):
        for gateway in gateways:
            self.assertEqual(gateway.stop(), 0, gateway.path)

    def test_a_killed_node_loses_nothing(self):
        historian = self.subscriber(2, "historian-kill")
        # gw-a sits on node 0 (the one killed) and moves to node 1; gw-b
        # stays on node 1 throughout.
        gateways = {"gw-a": self.gateway("gw-a", [0, 1, 2]),
                    "gw-b": self.gateway("gw-b", [1, 2, 0])}
        # gw-w moves from node 0 to another node (2, or 1 when node 2 held
        # its CONNECT too long), then dies itself: its last will must come
        # from the node it moved to.
        witness = self.gateway("gw-w", [0, 2, 1])
        for name in list(gateways) + ["gw-w"]:
            wait_until(lambda: len(self.seqs(historian, name + "-dev")) > 20, 20, "readings")
        killed = time.monotonic()
        CLUSTER.nodes[0].stop(signal.SIGKILL)
        # The gateway moves on at once: the next node within its first
        # backoff wait (0.2 s) after the loss, with nothing waited on the
        # dead one.
        moved = self.wait_log(gateways["gw-a"],
                              "connecting to the broker 127.0.0.1:%d" % self.ports[1], 5)
        self.assertLess(moved - killed, 1.0)
        before = len(self.seqs(historian, "gw-a-dev"))
        wait_until(lambda: len(self.seqs(historian, "gw-a-dev")) > before + 50, 30,
                   "gw-a's readings through node 1")
        log = self.log(gateways["gw-a"]).split("lost the broker")[1]
        self.assertTrue(any("connected to the broker 127.0.0.1:%d" % self.ports[i] in log
                            for i in (1, 2)), log)
        self.assert_retained(1, gateways)
        before = len(self.seqs(historian, "gw-w-dev"))
        wait_until(lambda: len(self.seqs(historian, "gw-w-dev")) > before + 20, 30,
                   "gw-w's readings after the move")
        last = [line for line in self.log(witness).split("lost the broker")[1].splitlines()
                if "connected to the broker" in line][-1:]
        moved_to = [i for i in (1, 2) if last == ["fieldlink-gateway: connected to the broker "
                                                  "127.0.0.1:%d" % self.ports[i]]]
        self.assertEqual(len(moved_to), 1, self.log(witness))
        last_status = lambda subscriber: subscriber.payloads(status_topic("gw-w"))[-1:]  # noqa
        wait_until(lambda: last_status(historian) == [{"status": "online"}], 10, "gw-w online")
        witness.stop(signal.SIGKILL)
        wait_until(lambda: last_status(historian) == [{"status": "offline"}], 30,
                   "gw-w's last will at the historian")
        # (Whether another node then hands the will to a new subscriber as
        # retained is the cluster's own replication of retained messages:
        # with one node dead, NATS 2.9 did not always do it within 30 s.)
        self.stop_all(gateways.values())
        time.sleep(0.5)
        for name in gateways:
            self.assert_every_seq(historian, name + "-dev", 50)

    def test_a_whole_cluster_restart_loses_nothing(self):
        historian = self.subscriber(0, "historian-restart")
        gateways = {"gw-c": self.gateway("gw-c", [1, 2, 0]),
                    "gw-d": self.gateway("gw-d", [2, 0, 1])}
        for name in gateways:
            wait_until(lambda: len(self.seqs(historian, name + "-dev")) > 20, 20, "readings")
        CLUSTER.stop(signal.SIGKILL)
        time.sleep(1.0)  # readings wait in the gateways' outboxes
        CLUSTER.start()
        for name, gateway in gateways.items():
            before = len(self.seqs(historian, name + "-dev"))
            # The cluster's streams catch up for some seconds after it is back.
            wait_until(lambda: len(self.seqs(historian, name + "-dev")) > before + 50, 60,
                       name + "'s readings after the restart")
        self.assert_retained(1, gateways)
        self.stop_all(gateways.values())
        time.sleep(0.5)
        # NATS 2.9 acknowledges a QoS 1 message before it has stored it: the
        # readings it took in its last moments died with it, and came again
        # from the gateways' re-send window.
        for name, gateway in gateways.items():
            self.assert_every_seq(historian, name + "-dev", 100)
            self.assertIn("sending again the", self.log(gateway))

    def test_the_session_and_its_queued_command_follow_the_gateway_to_another_node(self):
        # One client id and a persistent session on every node: a command
        # sent on node 1 while the gateway is away reaches it when it comes
        # back on node 2, though its session began on node 0.
        watch = Subscriber(self.ports[2], topic="fieldlink/%s/#" % SITE, qos=1)
        self.addCleanup(watch.close)
        sim = Sim()
        self.addCleanup(sim.stop)
        devices = [tcp_device("gw-s-dev", sim.port, {"state": 1})]
        gateway = harness.watch_gateway(self, Gateway(
            self.folder, [self.ports[0]], devices, site=SITE, client_id="gw-s"))
        watch.wait_for(topic("gw-s-dev", "availability"), timeout=60)
        gateway.stop(signal.SIGKILL)
        sender = Subscriber(self.ports[1], topic="fieldlink/%s/nothing" % SITE)
        self.addCleanup(sender.close)
        sender.publish(topic("gw-s-dev", "cmd/response"), {"id": "away-1", "state": 1})
        sender.close()
        gateway = harness.watch_gateway(self, Gateway(
            self.folder, [self.ports[2]], devices, site=SITE, client_id="gw-s"))
        self.assertEqual(watch.wait_for(topic("gw-s-dev", "cmd/response/result"), timeout=60),
                         {"id": "away-1", "outcome": "done", "result": 1})
        self.assertEqual(gateway.stop(), 0)

    def test_every_node_dead_the_readings_wait_until_one_returns(self):
        # Three addresses where nothing listens; the last one opens later,
        # relayed to a node that ran throughout (a node that has just
        # started acknowledges before its streams have caught up, which is
        # the cluster's affair, not the gateway's).
        historian = self.subscriber(2, "historian-dead")
        relay = Relay(self.ports[0])
        self.addCleanup(relay.close)
        dead = cluster_ports(2)  # below the ephemeral range: nothing takes them
        sim = Sim()
        self.addCleanup(sim.stop)
        gateway = harness.watch_gateway(self, Gateway(
            self.folder, dead + [relay.port], [tcp_device("gw-e-dev", sim.port, {"vcc": 0.02})],
            site=SITE, client_id="gw-e", shutdown_flush=10))
        self.wait_log(gateway, "no broker answers (127.0.0.1:%d, 127.0.0.1:%d, 127.0.0.1:%d)"
                      % (dead[0], dead[1], relay.port), 10)
        time.sleep(1.5)  # some 75 readings made with no broker
        self.assertEqual(gateway.process.poll(), None)  # it keeps trying
        self.assertEqual(historian.payloads(status_topic("gw-e")), [])
        relay.open()
        historian.wait_for(status_topic("gw-e"), lambda p: p["status"] == "online", timeout=30)
        wait_until(lambda: len(self.seqs(historian, "gw-e-dev")) > 100, 30, "the readings")
        self.assertEqual(self.seqs(historian, "gw-e-dev")[0], 1)
        self.stop_all([gateway])
        time.sleep(0.5)
        self.assert_every_seq(historian, "gw-e-dev", 100)


class RefusedSubscription(unittest.TestCase):
    def test_a_refused_subscription_holds_the_readings_back_for_some_connections(self):
        # A NATS node that refuses the command subscription (0x80): one whose
        # streams have no leader does so, and would drop what it then
        # acknowledged. Here one node's permissions refuse it for good:
        # nothing is published on such a connection and the gateway tries
        # again; refused on 5 connections in a row, it publishes without it.
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        client_port, mqtt_port = cluster_ports(2)
        conf = os.path.join(folder, "solo.conf")
        with open(conf, "w") as f:
            f.write("""server_name: solo
listen: 127.0.0.1:%d
jetstream { store_dir: "%s" }
authorization { users = [
  {user: gw, password: pw, permissions: {subscribe: {deny: ["fieldlink.%s.*.cmd.*"]}}}
] }
mqtt { listen: 127.0.0.1:%d }
""" % (client_port, os.path.join(folder, "store"), SITE, mqtt_port))
        log = open(os.path.join(folder, "solo.log"), "ab")
        self.addCleanup(log.close)
        node = subprocess.Popen([nats_cluster.NATS_SERVER, "-c", conf], stdout=log,
                                stderr=subprocess.STDOUT)
        self.addCleanup(harness.stop_process, node)
        wait_until(lambda: socket_open(mqtt_port), 10, "the NATS node")
        subscriber = Subscriber(mqtt_port, topic="fieldlink/%s/+/vcc" % SITE,
                                credentials=("gw", "pw"))
        self.addCleanup(subscriber.close)
        sim = Sim()
        self.addCleanup(sim.stop)
        gateway = harness.watch_gateway(self, Gateway(
            folder, [mqtt_port], [tcp_device("press", sim.port, {"vcc": 0.05})], site=SITE,
            broker={"username": "gw", "password": "pw"}))
        first = subscriber.wait_for(topic("press", "vcc"), timeout=20)
        output = gateway.log()
        self.assertEqual(output.count("refused a subscription (it cannot keep"), 4, output)
        self.assertIn("refused a subscription on 5 connections in a row", output)
        # Nothing went out before the fifth connection: the first reading to
        # arrive is the first one made.
        self.assertEqual(first["seq"], 1)
        self.assertEqual(output.split("publishing without it")[0].count("connected to the"), 5)
        self.assertEqual(gateway.stop(), 0)


def socket_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


class Relay:
    """A loopback port that refuses connections until open(), then relays
    each to the target port."""

    def __init__(self, target):
        self.target = target
        # Opened seconds later: a port below the ephemeral range, which no
        # outgoing connection of another test takes meanwhile.
        self.port = cluster_ports(1)[0]
        self.server = None
        self.sockets = []
        self.lock = threading.Lock()

    def open(self):
        self.server = socket.create_server(("127.0.0.1", self.port))
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.server.accept()
                upstream = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                return
            with self.lock:
                self.sockets += [client, upstream]
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    @staticmethod
    def pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        if self.server:
            self.server.close()
        with self.lock:
            for s in self.sockets:
                s.close()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
