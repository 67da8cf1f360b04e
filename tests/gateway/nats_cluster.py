"""A three-node NATS cluster with JetStream and its MQTT listener, on free
loopback ports, for the gateway's clustered tests and the fleet benchmark.
Each node is started and stopped by its process id; start() returns once
the cluster has formed and JetStream has a meta leader (read off each
node's monitoring endpoint /jsz, not waited out).
"""
import json
import os
import random
import signal
import socket
import subprocess
import time
import urllib.request

NATS_SERVER = os.environ.get("FIELDLINK_NATS_SERVER", "nats-server")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def cluster_ports(count):
    """`count` different free loopback ports below the ephemeral range: a
    port the kernel hands out for bind(0) or an outgoing connection (every
    other test's, on a busy machine) is never one of these, so a node that
    is restarted finds its ports free again. Each is held until all are
    chosen, so no two are the same."""
    low = _ephemeral_range()[0]
    held = []
    try:
        while len(held) < count:
            s = socket.socket()
            try:
                s.bind(("127.0.0.1", random.randrange(10000, low)))
                held.append(s)
            except OSError:
                s.close()
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


def _get_json(port, path):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=1) as r:
            return json.load(r)
    except (OSError, ValueError):
        return None


class Node:
    def __init__(self, folder, name, cluster_name, size, ports):
        self.folder, self.name = folder, name
        self.client_port, self.monitor_port, self.route_port, self.mqtt_port = ports
        self.conf = os.path.join(folder, name + ".conf")
        self.store = os.path.join(folder, name + "-store")
        self.log = open(os.path.join(folder, name + ".log"), "ab")
        self.cluster_name, self.size = cluster_name, size
        self.process = None

    def write_conf(self, routes):
        # JetStream holds the MQTT sessions, retained and QoS 1 messages;
        # its streams and consumers are replicated on every node, so that a
        # node lost loses nothing the cluster acknowledged.
        with open(self.conf, "w") as f:
            f.write("""server_name: %(name)s
listen: 127.0.0.1:%(client)d
http: 127.0.0.1:%(monitor)d
jetstream { store_dir: "%(store)s", max_memory_store: 64MB, max_file_store: 1GB }
cluster {
  name: %(cluster)s
  listen: 127.0.0.1:%(route)d
  routes: [%(routes)s]
}
mqtt { listen: 127.0.0.1:%(mqtt)d, stream_replicas: %(size)d, consumer_replicas: %(size)d }
%(debug)s""" % {"name": self.name, "client": self.client_port, "monitor": self.monitor_port,
                "store": self.store, "cluster": self.cluster_name, "route": self.route_port,
                "routes": ", ".join("nats-route://127.0.0.1:%d" % p for p in routes),
                "mqtt": self.mqtt_port, "size": self.size,
                # FIELDLINK_NATS_DEBUG=1: why each connection closed, in the node's log
                "debug": "debug: true\nlogtime: true\n"
                if os.environ.get("FIELDLINK_NATS_DEBUG") else ""})

    def start(self):
        self.process = subprocess.Popen([NATS_SERVER, "-c", self.conf], stdout=self.log,
                                        stderr=subprocess.STDOUT)

    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self, sig=signal.SIGTERM):
        if self.process is None:
            return
        if self.process.poll() is None:
            os.kill(self.process.pid, sig)
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.process = None

    def ready(self, size):
        """Routed to the others, with a JetStream meta leader. (Its streams
        may still be catching up after a restart: /healthz says so for
        many seconds; the clients ride that out, which is what the tests
        watch.)"""
        jsz = _get_json(self.monitor_port, "/jsz")
        if not jsz:
            return False
        meta = jsz.get("meta_cluster") or {}
        return bool(meta.get("leader")) and meta.get("cluster_size", 0) >= size

    def mqtt_accepting(self):
        try:
            socket.create_connection(("127.0.0.1", self.mqtt_port), timeout=0.2).close()
            return True
        except OSError:
            return False


class NatsCluster:
    """with NatsCluster(folder) as cluster: cluster.nodes[i].mqtt_port ..."""

    def __init__(self, folder, size=3, name="fieldlink"):
        ports = cluster_ports(4 * size)
        self.nodes = [Node(folder, "n%d" % (i + 1), name, size, ports[4 * i:4 * i + 4])
                      for i in range(size)]
        for node in self.nodes:
            node.write_conf([n.route_port for n in self.nodes if n is not node])

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def mqtt_ports(self):
        return [n.mqtt_port for n in self.nodes]

    def start(self, nodes=None, timeout=30):
        nodes = self.nodes if nodes is None else nodes
        for node in nodes:
            if not node.running():
                node.start()
        self.wait_ready(timeout)
        return self

    def wait_ready(self, timeout=30):
        """Every running node routed and JetStream led, its MQTT port open."""
        end = time.monotonic() + timeout
        size = len(self.nodes)
        while time.monotonic() < end:
            running = [n for n in self.nodes if n.running()]
            if not running:
                raise AssertionError("no NATS node is running")
            if all(n.ready(size) and n.mqtt_accepting() for n in running):
                return
            for n in self.nodes:
                if n.process is not None and n.process.poll() is not None:
                    raise AssertionError("NATS node %s exited (%d): see %s" % (
                        n.name, n.process.returncode, n.log.name))
            time.sleep(0.05)
        raise AssertionError("the NATS cluster did not form within %d s" % timeout)

    def stop(self, sig=signal.SIGTERM):
        for node in self.nodes:
            node.stop(sig)

    def close(self):
        self.stop()
        for node in self.nodes:
            node.log.close()
