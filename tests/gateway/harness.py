"""What the gateway's end-to-end tests run: mosquitto brokers, simulated
devices, the gateway itself and a subscriber, each started on free loopback
ports and stopped by its process id.

Environment: FIELDLINK_GATEWAY, FIELDLINK_SIM (the programs),
FIELDLINK_LIBRARY (libfieldlink.so, for the reference CalcValue).
"""
import getpass
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

# The simulator as the tools' tests start it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import tools_test  # noqa: E402

GATEWAY = os.environ.get("FIELDLINK_GATEWAY", "")
LIBRARY = os.environ.get("FIELDLINK_LIBRARY", "")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def stop_process(process, sig=signal.SIGTERM, timeout=10):
    if process.poll() is None:
        os.kill(process.pid, sig)
    return process.wait(timeout=timeout)


# What mosquitto needs so that QoS 1 messages are neither dropped under a
# burst nor lost across a restart: no limit on the messages queued for a
# client (the default of 1000 drops the rest), and the queues and retained
# messages kept on disk.
LOSSLESS = """max_queued_messages 0
max_queued_bytes 0
persistence true
autosave_interval 1
"""


class Broker:
    def __init__(self, folder, name="broker", extra=""):
        self.port = free_port()
        self.folder = folder
        self.conf = os.path.join(folder, name + ".conf")
        with open(self.conf, "w") as f:
            # Run as root, mosquitto becomes the user named here (its own
            # user by default, which may not write into the folder).
            f.write("listener %d 127.0.0.1\nallow_anonymous true\nuser %s\n"
                    % (self.port, getpass.getuser()))
            f.write("persistence_location %s/\npersistence_file %s.db\n" % (folder, name))
            f.write(LOSSLESS + extra)
        self.log = open(os.path.join(folder, name + ".log"), "ab")
        self.process = None

    def start(self):
        self.process = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=self.log,
                                        stderr=subprocess.STDOUT)

        def accepting():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return True
            except OSError:
                return False
        wait_until(accepting, 10, "mosquitto on port %d" % self.port)
        return self

    def stop(self):
        if self.process:
            stop_process(self.process)
            self.process = None

    def close(self):
        self.stop()
        self.log.close()


class Sim(tools_test.Sim):
    """fieldlink-sim, started at once and stopped by its process id: TCP on
    `port` (0: a free one) and with rtu=True also RTU on a pseudo-terminal;
    with log=True its request lines are kept; place() sets the load on its
    pan."""

    def __init__(self, port=0, rtu=False, log=False):
        super().__init__("--settle-ms", 300, *(["--log"] if log else []), rtu_pty=rtu, port=port,
                         control=True)
        self.__enter__()

    def requests(self, function):
        """The logged requests with this function code."""
        return [l for l in self.lines if (" fc %d " % function) in l and " <- " in l]


class Subscriber:
    """A paho client that keeps every message it receives: (topic, payload,
    retained) with the payload parsed as JSON."""

    def __init__(self, broker_port, topic="fieldlink/#", client_id=None, persistent=False,
                 credentials=None, qos=1):
        self.messages = []
        self.lock = threading.Lock()
        self.client = mqtt.Client(client_id=client_id or "", clean_session=not persistent)
        self.client.reconnect_delay_set(min_delay=1, max_delay=1)
        self.topic = topic
        self.connected = threading.Event()
        self.subscribed = threading.Event()

        def on_connect(client, userdata, flags, rc):
            client.subscribe(topic, qos=qos)
            self.connected.set()

        def on_subscribe(client, userdata, mid, granted):
            # A cluster node refuses a QoS 1 subscription (0x80) while its
            # streams have no leader: ask again.
            if 128 in granted:
                threading.Timer(0.5, client.subscribe, (topic,), {"qos": qos}).start()
            else:
                self.subscribed.set()

        def on_message(client, userdata, message):
            try:
                payload = json.loads(message.payload)
            except ValueError:
                payload = message.payload
            with self.lock:
                self.messages.append((message.topic, payload, bool(message.retain)))

        if credentials:
            self.client.username_pw_set(*credentials)
        self.client.on_connect = on_connect
        self.client.on_subscribe = on_subscribe
        self.client.on_message = on_message
        self.client.connect("127.0.0.1", broker_port)
        self.client.loop_start()
        wait_until(self.connected.is_set, 10, "the subscriber's connection")
        wait_until(self.subscribed.is_set, 30, "the subscription")

    def publish(self, topic, payload):
        self.client.publish(topic, payload if isinstance(payload, str) else json.dumps(payload),
                            qos=1).wait_for_publish()

    def on(self, topic):
        with self.lock:
            return [(p, r) for t, p, r in self.messages if t == topic]

    def payloads(self, topic):
        return [p for p, _ in self.on(topic)]

    def wait_for(self, topic, predicate=lambda p: True, timeout=10):
        return wait_until(lambda: next((p for p in self.payloads(topic) if predicate(p)), None),
                          timeout, "a message on " + topic)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def tcp_device(name, port, poll, calibration=None):
    device = {"name": name, "plc": {"address": "127.0.0.1", "port": port}, "poll": poll}
    if calibration:
        device["calibration"] = calibration
    return device


def rtu_device(name, pty, poll, baud=19200):
    return {"name": name, "wr": {"device": pty, "baud": baud, "parity": "N"}, "poll": poll}


class Gateway:
    def __init__(self, folder, broker_port, devices, site="plant", client_id="gw1", **settings):
        """broker_port: one port, or a list of them (the nodes of a cluster)."""
        nodes = ({"hosts": ["127.0.0.1:%d" % p for p in broker_port]}
                 if isinstance(broker_port, list) else {"host": "127.0.0.1", "port": broker_port})
        config = {"site": site,
                  "broker": dict(nodes, client_id=client_id,
                                 reconnect={"initial": 0.2, "max": 1}),
                  "backoff": {"initial": 0.2, "max": 0.5},
                  "counters_period": 0.5, "devices": devices,
                  # The store in the test's folder, not the system's.
                  "store": {"path": os.path.join(folder, "store")}}
        config["broker"].update(settings.pop("broker", {}))
        config.update(settings)
        self.path = os.path.join(folder, client_id + ".yaml")
        with open(self.path, "w") as f:
            json.dump(config, f, indent=1)  # JSON is YAML
        self.output = open(os.path.join(folder, client_id + ".log"), "a+")
        self.start()

    def start(self):
        """Starts it (again, after a stop) on the same configuration and store."""
        self.process = subprocess.Popen([GATEWAY, self.path], stdout=self.output,
                                        stderr=subprocess.STDOUT)
        return self

    def stop(self, sig=signal.SIGTERM):
        return stop_process(self.process, sig, timeout=20)

    def close(self):
        self.stop()
        self.output.close()

    def log(self):
        with open(self.output.name) as f:
            return f.read()


def watch_gateway(case, gateway):
    """Stops the gateway when the test ends, and shows its output when the
    test failed."""
    def show_output_on_failure():
        outcome = getattr(case, "_outcome", None)
        if outcome and any(error for _, error in getattr(outcome.result, "failures", [])):
            with open(gateway.output.name) as f:
                sys.stderr.write("%s output:\n%s" % (gateway.path, f.read()))
    case.addCleanup(show_output_on_failure)
    case.addCleanup(gateway.close)
    return gateway


def check_config(text, folder):
    path = os.path.join(folder, "check.yaml")
    with open(path, "w") as f:
        f.write(text)
    done = subprocess.run([GATEWAY, "--check", path], capture_output=True, text=True,
                          timeout=20)
    return done.returncode, done.stdout + done.stderr, path


def seq_of(messages):
    return [p["seq"] for p in messages if isinstance(p, dict) and "seq" in p]


def device_seqs(subscriber, site, device):
    """The seq of every reading of the device, in arrival order."""
    prefix = "fieldlink/%s/%s/" % (site, device)
    with subscriber.lock:
        return [p["seq"] for t, p, _ in subscriber.messages
                if t.startswith(prefix) and t[len(prefix):] in ("reading", "state", "vcc")]


def make_certificates(folder):
    """A certificate authority and a server certificate for 127.0.0.1
    signed by it; returns the paths (ca, certificate, key)."""
    ca, ca_key = os.path.join(folder, "ca.crt"), os.path.join(folder, "ca.key")
    cert, key = os.path.join(folder, "server.crt"), os.path.join(folder, "server.key")
    csr, ext = os.path.join(folder, "server.csr"), os.path.join(folder, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    quiet = {"check": True, "capture_output": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=fieldlink test authority", "-keyout", ca_key, "-out", ca], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                    "-keyout", key, "-out", csr], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                    "-CAcreateserial", "-days", "1", "-extfile", ext, "-out", cert], **quiet)
    return ca, cert, key


def make_password_file(folder, user, password):
    path = os.path.join(folder, "passwords")
    subprocess.run(["mosquitto_passwd", "-b", "-c", path, user, password], check=True,
                   capture_output=True)
    return path
