#!/usr/bin/env python3
"""The console's sample rate under a load of commands: samples per second
with no command, beside the same console while 2 and then 60 clients send
commands back to back (each write 20 ms late at the simulator, so that one
command always waits while another runs), measured in the same run.

    FIELDLINK_TOOL=build/native/bin/fieldlink FIELDLINK_SIM=build/native/bin/fieldlink-sim \\
        bench/console_command_load.py [SECONDS]

Prints one table row per load: samples per second, commands done per
second, commands refused per second (beyond the 32 that may wait), and the
ratio of the sample rate to the unloaded one.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "console"))
from console_test import PAN, Console, Sim, rate_under_commands, sample_rate  # noqa: E402


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5
    with Sim(*PAN, "--latency", 20) as sim, Console(sim.port) as c:
        idle = sample_rate(c, seconds)
        print("| senders | samples/s | commands/s | refused/s | ratio to no load |")
        print("|---:|---:|---:|---:|---:|")
        print("| 0 | %.2f | 0 | 0 | 1.00x |" % idle)
        for senders in (2, 60):
            loaded, done = rate_under_commands(c, senders, seconds)
            # Every command done, those queued when the load stops too; and
            # those refused at once.
            took = seconds + 0.3
            print("| %d | %.2f | %.1f | %.1f | %.2fx |" % (senders, loaded, done.count(200) / took,
                                                          done.count(503) / took, loaded / idle))


if __name__ == "__main__":
    main()
