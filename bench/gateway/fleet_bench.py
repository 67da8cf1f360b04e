#!/usr/bin/env python3
"""A fleet of gateways on a three-node NATS cluster (JetStream, MQTT, every
stream and consumer on three replicas): restarts one node, then the whole
cluster, and reports the reconnections per second, the time until every
gateway publishes again, the readings lost and repeated, and the CPU and
memory of the cluster and of the gateways; then the fleet's aggregate
readings per second on the cluster against one mosquitto, side by side.

    build/native/bin/fieldlink-gateway and fieldlink-sim must be built;
    bench/gateway/fleet_bench.py [--gateways 50] [--devices 20] [--period 1]

Every process is started here and stopped by its process id.
"""
import argparse
import collections
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "gateway"))
from nats_cluster import NatsCluster, free_port  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS
    except OSError:
        return 0.0


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Usage:
    """CPU seconds and the peak resident memory of a set of processes,
    sampled (a restarted process starts a new count)."""

    def __init__(self):
        self.cpu = collections.defaultdict(float)  # pid: last CPU seconds
        self.peak = collections.defaultdict(int)

    def sample(self, pids):
        for pid in pids:
            self.cpu[pid] = max(self.cpu[pid], cpu_seconds(pid))
            self.peak[pid] = max(self.peak[pid], rss_kib(pid))


class Gateway:
    """One gateway process; its output lines are read as they come and the
    moments of its connections kept."""

    def __init__(self, folder, name, hosts, devices, period, site, broker=None):
        config = {"site": site,
                  "broker": {"hosts": hosts, "client_id": name,
                             "reconnect": {"initial": 1, "max": 30},  # the defaults
                             **(broker or {})},
                  "counters_period": 5, "shutdown_flush": 10, "buffer": 100000,
                  # Each run's own store: one left by an earlier run would
                  # carry its seqs on.
                  "store": {"path": os.path.join(folder, "store")},
                  "devices": [{"name": "%s-d%d" % (name, i),
                               "plc": {"address": "127.0.0.1", "port": port},
                               "poll": {"vcc": period}} for i, port in enumerate(devices)]}
        self.path = os.path.join(folder, name + ".yaml")
        with open(self.path, "w") as f:
            json.dump(config, f)
        self.name = name
        self.connected_at = []  # moments of the connections accepted
        self.attempted_at = []  # and of the attempts
        self.refused_at = []  # accepted, but the QoS 1 subscription refused
        self.process = subprocess.Popen([os.environ.get("FIELDLINK_GATEWAY", os.path.join(
            ROOT, "build", "native", "bin", "fieldlink-gateway")), self.path],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            if "connected to the broker" in line:
                self.connected_at.append(time.monotonic())
            elif "connecting to the broker" in line:
                self.attempted_at.append(time.monotonic())
            elif "refused a subscription" in line:
                self.refused_at.append(time.monotonic())

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)

    def wait(self):
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait()


def stop_gateways(gateways):
    """SIGTERM to every gateway at once, then their exits (each flushes)."""
    for g in gateways:
        g.stop()
    for g in gateways:
        g.wait()


class Historian:
    """mosquitto_sub with a persistent QoS 1 session on one node: every
    reading's (device, seq) and the moment it came."""

    def __init__(self, port, site, client_id):
        self.process = subprocess.Popen(
            ["stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-c", "-i",
             client_id, "-t", "fieldlink/%s/+/vcc" % site, "-F", "%t %p", "-d"],
            stdout=subprocess.PIPE, text=True)
        self.seqs = collections.defaultdict(list)
        self.made = {}  # (device, seq): when it was made (time_us / 1e6)
        self.since_us = 0  # a reading made after this (time_us) is fresh
        self.fresh = {}  # gateway name: moment its first fresh reading came
        self.count = 0
        self.lock = threading.Lock()
        # Its subscription granted (-d says so, line-buffered by stdbuf so
        # that it comes at once): a reading published before
        # the subscription's JetStream consumer exists never reaches it.
        self.subscribed = threading.Event()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            if line.startswith("Subscribed (mid: ") and not line.rstrip().endswith(": 128"):
                self.subscribed.set()
            if line.startswith(("Client ", "Subscribed ")):
                continue
            topic, _, payload = line.partition(" ")
            if topic.count("/") < 3:
                continue
            device = topic.split("/")[2]
            try:
                reading = json.loads(payload)
                seq, made = reading["seq"], reading["time_us"]
            except (ValueError, KeyError):
                continue
            with self.lock:
                self.seqs[device].append(seq)
                self.made[(device, seq)] = made / 1e6
                if made > self.since_us:
                    self.fresh.setdefault(device.rsplit("-d", 1)[0], time.monotonic())
                self.count += 1

    def watch_from_now(self):
        with self.lock:
            self.since_us = time.time() * 1e6
            self.fresh = {}

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
        self.process.wait(timeout=10)


def start_sims(count):
    """fieldlink-sim processes serving `count` devices in all; their ports."""
    sims, ports = [], []
    per_sim = 250
    for first in range(0, count, per_sim):
        sim = subprocess.Popen([os.environ.get("FIELDLINK_SIM", os.path.join(
            ROOT, "build", "native", "bin", "fieldlink-sim")), "--devices",
            str(min(per_sim, count - first)), "--listen", "127.0.0.1:0", "--json", "--threads",
            "2"], stdout=subprocess.PIPE, text=True)
        sims.append(sim)
        ports += [d["port"] for d in json.loads(sim.stdout.readline())["tcp"]]
    return sims, ports


def stop_all(processes):
    for p in processes:
        if p.poll() is None:
            os.kill(p.pid, signal.SIGTERM)
    for p in processes:
        p.wait(timeout=20)


def wait_publishing(gateways, historian, since, timeout):
    """Seconds from `since` (when historian.watch_from_now() was called)
    until a reading made after it came from every gateway (None past the
    timeout)."""
    end = since + timeout
    while time.monotonic() < end:
        with historian.lock:
            if all(g.name in historian.fresh for g in gateways):
                return max(historian.fresh[g.name] for g in gateways) - since
        time.sleep(0.05)
    return None


def per_second(moments, since, until):
    counts = collections.Counter(int(t - since) for t in moments if since <= t < until)
    return [counts.get(s, 0) for s in range(int(until - since) + 1)]


def fleet_run(args, folder, sim_ports):
    site = "fleet"
    report = {}
    with NatsCluster(folder) as cluster:
        hosts = ["127.0.0.1:%d" % p for p in cluster.mqtt_ports()]
        historian = Historian(cluster.mqtt_ports()[2], site, "historian")
        if not historian.subscribed.wait(60):
            historian.stop()
            raise SystemExit("the historian's subscription was not granted within 60 s")
        gateways = []
        sampler_stop = threading.Event()
        try:
            for i in range(args.gateways):
                order = hosts[i % 3:] + hosts[:i % 3]  # spread over the nodes
                gateways.append(Gateway(folder, "gw%02d" % i, order,
                                        sim_ports[i * args.devices:(i + 1) * args.devices],
                                        args.period, site, args.broker))
            usage = Usage()
            kills = []  # (event, wall-clock moment)

            def sampler():
                while not sampler_stop.wait(0.5):
                    usage.sample([n.process.pid for n in cluster.nodes if n.running()])
                    usage.sample([g.process.pid for g in gateways])
            threading.Thread(target=sampler, daemon=True).start()
            start = time.monotonic()
            historian.watch_from_now()
            report["first publishing s"] = wait_publishing(gateways, historian, start, 120)
            time.sleep(args.settle)

            for event, victims in (("one node killed and restarted", cluster.nodes[:1]),
                                   ("whole cluster killed and restarted", cluster.nodes)):
                at = time.monotonic()
                kills.append((event, time.time()))
                for node in victims:
                    node.stop(signal.SIGKILL)
                historian.watch_from_now()  # the readings made with the node(s) dead
                time.sleep(args.down)
                cluster.start(timeout=180)
                ready = time.monotonic()
                back = wait_publishing(gateways, historian, at, 120)
                time.sleep(args.settle)
                end = time.monotonic()
                accepted = per_second([t for g in gateways for t in g.connected_at], at, end)
                attempts = per_second([t for g in gateways for t in g.attempted_at], at, end)
                refused = per_second([t for g in gateways for t in g.refused_at], at, end)
                report[event] = {"cluster ready again s after the kill": round(ready - at, 1),
                                 "every gateway publishing again s after the kill":
                                     back and round(back, 1),
                                 "connections accepted": sum(accepted),
                                 "most accepted in one second": max(accepted),
                                 "accepted per second": " ".join(map(str, accepted)),
                                 "connection attempts": sum(attempts),
                                 "most attempts in one second": max(attempts),
                                 "attempts per second": " ".join(map(str, attempts)),
                                 "of the accepted, subscription refused": sum(refused),
                                 "refused per second": " ".join(map(str, refused))}
        finally:
            sampler_stop.set()
            stop_gateways(gateways)
            time.sleep(2)
            historian.stop()
        lost = duplicates = 0
        lost_after = collections.Counter()  # by the last kill before the lost reading
        for name, seqs in historian.seqs.items():
            lost += max(seqs) - len(set(seqs))
            duplicates += len(seqs) - len(set(seqs))
            for seq in set(range(1, max(seqs) + 1)) - set(seqs):
                # made between its neighbours that came
                before = max((s for s in seqs if s < seq), default=None)
                made = historian.made.get((name, before), 0) if before else 0
                event = "before any kill" if before else "the device's first readings"
                for name_of_kill, moment in kills:
                    if made >= moment - 10:
                        event = "within 10 s before or after: " + name_of_kill
                lost_after[event] += 1
        report["devices seen"] = len(historian.seqs)
        report["readings received"] = historian.count
        report["readings lost"] = lost
        report["readings lost, where"] = dict(lost_after)
        report["readings repeated"] = duplicates
        node_pids = [p for p in usage.cpu if p not in {g.process.pid for g in gateways}]
        gw_pids = [g.process.pid for g in gateways]
        report["cluster CPU s (3 nodes)"] = round(sum(usage.cpu[p] for p in node_pids), 1)
        report["cluster peak RSS MiB per node"] = round(max(usage.peak[p] for p in node_pids) / 1024,
                                                        1)
        report["gateway CPU s, mean"] = round(sum(usage.cpu[p] for p in gw_pids) / len(gw_pids), 2)
        report["gateway CPU s, most"] = round(max(usage.cpu[p] for p in gw_pids), 2)
        report["gateway peak RSS MiB, most"] = round(max(usage.peak[p] for p in gw_pids) / 1024, 1)
        report["run s"] = round(time.monotonic() - start, 1)
    return report


def throughput(args, folder, sim_ports, broker):
    """Readings per second that reach one QoS 1 subscriber from the fleet,
    devices read back to back, on the cluster or on one mosquitto."""
    site = "rate"
    processes = []
    if broker == "nats":
        os.makedirs(os.path.join(folder, "rate-nats"))
        cluster = NatsCluster(os.path.join(folder, "rate-nats")).start()
        ports = cluster.mqtt_ports()
    else:
        port = free_port()
        conf = os.path.join(folder, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n"
                    "max_queued_bytes 0\n" % port)
        processes.append(subprocess.Popen(["mosquitto", "-c", conf], stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        ports = [port]
    gateways, historian = [], None
    try:
        historian = Historian(ports[-1], site, "rate-" + broker)
        if not historian.subscribed.wait(60):
            historian.stop()
            raise SystemExit("the historian's subscription was not granted within 60 s")
        hosts = ["127.0.0.1:%d" % p for p in ports]
        gateways = [Gateway(folder, "%s%02d" % (broker, i), hosts[i % len(hosts):] +
                            hosts[:i % len(hosts)],
                            sim_ports[i * args.devices:(i + 1) * args.devices], args.rate_period,
                            site) for i in range(args.gateways)]
        historian.watch_from_now()
        wait_publishing(gateways, historian, time.monotonic(), 120)
        time.sleep(2)
        before, t0 = historian.count, time.monotonic()
        time.sleep(args.seconds)
        return (historian.count - before) / (time.monotonic() - t0)
    finally:
        stop_gateways(gateways)
        if historian:
            historian.stop()
        stop_all(processes)
        if broker == "nats":
            cluster.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--gateways", type=int, default=50)
    parser.add_argument("--devices", type=int, default=20, help="devices per gateway")
    parser.add_argument("--period", type=float, default=1.0, help="seconds between two reads")
    parser.add_argument("--rate-period", type=float, default=0.05,
                        help="seconds between two reads in the throughput run")
    parser.add_argument("--down", type=float, default=3.0, help="seconds a node stays down")
    parser.add_argument("--settle", type=float, default=5.0)
    parser.add_argument("--seconds", type=float, default=10.0, help="throughput window")
    parser.add_argument("--skip-throughput", action="store_true")
    parser.add_argument("--broker", type=json.loads, default={},
                        help='more broker settings of every gateway, JSON: \'{"connect_timeout": 2}\'')
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        sims, ports = start_sims(args.gateways * args.devices)
        try:
            report = fleet_run(args, folder, ports)
            print(json.dumps(report, indent=1), flush=True)
            report = {}
            if not args.skip_throughput:
                mosquitto = throughput(args, folder, ports, "mosquitto")
                nats = throughput(args, folder, ports, "nats")
                report["readings/s at one subscriber"] = {
                    "one mosquitto": round(mosquitto), "three-node NATS (R3)": round(nats),
                    "ratio": round(nats / mosquitto, 2) if mosquitto else None}
        finally:
            stop_all(sims)
    print(json.dumps(report, indent=1))


if __name__ == "__main__":
    main()
