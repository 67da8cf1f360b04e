#!/usr/bin/env python3
"""How long the console's live push takes: from the device's reply (the
time the sample carries) to the sample's arrival at a client that follows
/api/live, beside the floor of one plain request to the same console
(GET /api/status, answered from memory), measured in the same run. Both
placements: unpinned, and the console with this client pinned to one core.

    FIELDLINK_TOOL=build/native/bin/fieldlink FIELDLINK_SIM=build/native/bin/fieldlink-sim \\
        bench/console_push.py [SAMPLES]

Prints one table row per placement (milliseconds, median and 95th
percentile) and the ratio of the push's 95th percentile to the floor's.
"""
import http.client
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "console"))
from console_test import PAN, Console, Sim  # noqa: E402


def percentiles(values):
    values = sorted(values)
    return values[len(values) // 2], values[int(0.95 * (len(values) - 1))]


def floor_ms(host, port, count):
    """Round trips of GET /api/status on one kept-alive connection."""
    link = http.client.HTTPConnection(host, port, timeout=10)
    took = []
    for _ in range(count):
        start = time.perf_counter()
        link.request("GET", "/api/status")
        link.getresponse().read()
        took.append((time.perf_counter() - start) * 1000)
    link.close()
    return took


def push_ms(host, port, count):
    """For each sample pushed: its arrival here less its reply's time."""
    link = http.client.HTTPConnection(host, port, timeout=10)
    link.request("GET", "/api/live")
    stream = link.getresponse()
    took = []
    event = None
    while len(took) < count:
        line = stream.fp.readline().decode()
        arrived = time.time() * 1000
        if line.startswith("event: "):
            event = line[7:].strip()
        elif line.startswith("data: ") and event == "sample":
            sample = json.loads(line[6:])
            if sample["ok"]:
                took.append(arrived - sample["replied_ms"])
    link.close()
    return took[1:]  # the first is the last sample kept, sent on joining


def run(samples, pinned):
    with Sim(*PAN) as sim:
        c = Console(sim.port)
        c.argv[c.argv.index("--interval") + 1] = "20"
        if pinned:
            c.argv = ["taskset", "-c", "0"] + c.argv
            os.sched_setaffinity(0, {0})
        try:
            with c:
                host, port = c.base[len("http://"):].split(":")
                floor = floor_ms(host, int(port), samples)
                push = push_ms(host, int(port), samples)
        finally:
            os.sched_setaffinity(0, range(os.cpu_count()))
    return percentiles(push), percentiles(floor)


def main():
    samples = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    print("| placement | push median | push p95 | floor median | floor p95 | p95 ratio |")
    print("|---|---:|---:|---:|---:|---:|")
    for pinned in (False, True):
        (push50, push95), (floor50, floor95) = run(samples, pinned)
        print("| %s | %.2f | %.2f | %.2f | %.2f | %.1fx |" % (
            "console and client on one core" if pinned else "unpinned",
            push50, push95, floor50, floor95, push95 / floor95))


if __name__ == "__main__":
    main()
