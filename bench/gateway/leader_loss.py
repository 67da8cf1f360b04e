#!/usr/bin/python3
"""What a three-node NATS cluster loses when the node that leads its MQTT
message stream ($MQTT_msgs) dies while a gateway publishes to another
node: the connection holds, the node keeps acknowledging QoS 1 readings,
and the readings are stored nowhere until a new stream leader is elected.
Prints, per run, the seqs lost, the seconds they span and the time from
the kill to the new leader, read off the surviving nodes' /jsz.

    FIELDLINK_GATEWAY=build/native/bin/fieldlink-gateway \\
    FIELDLINK_SIM=build/native/bin/fieldlink-sim /usr/bin/python3 bench/gateway/leader_loss.py [--runs 3] [--window MS]

Every process is started here and stopped by its process id.
"""
import argparse
import json
import os
import signal
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "gateway"))
import harness  # noqa: E402
from harness import Gateway, Sim, Subscriber, tcp_device, wait_until  # noqa: E402
from nats_cluster import NatsCluster, _get_json  # noqa: E402


def stream_leader(node, stream="$MQTT_msgs"):
    jsz = _get_json(node.monitor_port, "/jsz?accounts=true&streams=true")
    for account in (jsz or {}).get("account_details") or []:
        for detail in account.get("stream_detail") or []:
            if detail.get("name") == stream:
                return (detail.get("cluster") or {}).get("leader")
    return None


def one_run(folder, run, window):
    folder = os.path.join(folder, "run%d" % run)
    os.makedirs(folder)
    with NatsCluster(folder) as cluster:
        ports = cluster.mqtt_ports()
        historian = Subscriber(ports[0], client_id="historian", persistent=True)
        leader = wait_until(lambda: stream_leader(cluster.nodes[0]), 20, "a stream leader")
        victim = next(n for n in cluster.nodes if n.name == leader)
        others = [n for n in cluster.nodes if n is not victim]
        if victim is cluster.nodes[0]:  # the historian must survive: on another node
            historian.close()
            historian = Subscriber(others[0].mqtt_port, client_id="historian-b", persistent=True)
        sim = Sim()
        gateway = Gateway(folder, [others[-1].mqtt_port],
                          [tcp_device("d", sim.port, {"vcc": 0.02})], site="plant",
                          client_id="gw%d" % run, shutdown_flush=10,
                          broker={"resend_window_ms": window})
        try:
            wait_until(lambda: len(harness.device_seqs(historian, "plant", "d")) > 100, 30,
                       "readings")
            killed = time.monotonic()
            victim.stop(signal.SIGKILL)
            elected = wait_until(lambda: (lambda l: l if l and l != leader else None)(
                stream_leader(others[0])), 60, "a new leader")
            elected_after = time.monotonic() - killed
            time.sleep(3)
            gateway.stop()
            time.sleep(1)
            with historian.lock:
                made = {p["seq"]: p["time_us"] / 1e6 for t, p, _ in historian.messages
                        if t.startswith("fieldlink/plant/d/") and isinstance(p, dict)
                        and "seq" in p}
            missing = sorted(set(range(1, max(made) + 1)) - set(made))
            span = (made.get(missing[-1] + 1, 0) - made.get(missing[0] - 1, 0)) if missing else 0
            log = gateway.log()
            print(json.dumps({"run": run, "killed": leader, "new_leader": elected,
                              "leader_elected_after_s": round(elected_after, 2),
                              "lost": len(missing), "lost_span_s": round(span, 2),
                              "resend_window_ms": window,
                              "connections_lost": log.count("lost the broker"),
                              "resent": [l.split()[3] for l in log.splitlines()
                                         if "sending again" in l]}))
            sys.stdout.flush()
        finally:
            gateway.stop()
            gateway.output.close()
            sim.stop()
            historian.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--window", type=int, default=2000, help="broker.resend_window_ms")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        for run in range(args.runs):
            one_run(folder, run, args.window)


if __name__ == "__main__":
    main()
