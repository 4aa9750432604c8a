"""What the SNMP tests share: the real programs (quorlax-sim, quorlax-host)
and Net-SNMP's own tools (snmpwalk, snmpget, snmptrapd, snmpd), each started
on free loopback ports in a folder of the test's own."""

import os
import re
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import target_program  # noqa: E402

SOURCE_DIR = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
EXAMPLE_CONFIG = os.path.join(SOURCE_DIR, "examples", "mode1", "config.json")
MIB = os.path.join(SOURCE_DIR, "snmp", "QUORLAX-MIB.txt")


def enterprise():
    with open(MIB, encoding="utf-8") as mib:
        return int(re.search(r"::= \{ enterprises (\d+) \}", mib.read()).group(1))


ROOT = "1.3.6.1.4.1.%d" % enterprise()


def free_udp_ports(count):
    """`count` different free ports: each probe is held until all are chosen, as a
    port let go at once may be handed out again."""
    probes = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(count)]
    try:
        for probe in probes:
            probe.bind(("127.0.0.1", 0))
        return [probe.getsockname()[1] for probe in probes]
    finally:
        for probe in probes:
            probe.close()


# Ports a test has been given, so a later one of the same test differs from them.
_given = set()


def free_udp_port():
    while True:
        port = free_udp_ports(1)[0]
        if port not in _given:
            _given.add(port)
            return port


def wait_for(condition, seconds, what):
    """Polls `condition` until it gives something true; fails after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("waited %d s for %s" % (seconds, what))
        time.sleep(0.1)


class Simulator:
    def __init__(self, program, registers_file=None, extra=()):
        arguments = ["--tcp", "127.0.0.1:0", "--scenario", "static", *extra]
        if registers_file:
            arguments += ["--registers", registers_file]
        self.process = subprocess.Popen(target_program.command(program, *arguments),
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            raise AssertionError("quorlax-sim printed no address")
        self.port = int(self.address.rsplit(":", 1)[1])

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=10)


def site_json(units, snmp, history="history.sqlite", interval=0.2, extra=""):
    """A site file: each unit (data ID, simulator port, name) on a TCP line of its own;
    `extra` adds members."""
    lines = []
    for data_id, port, name in units:
        lines.append('{"name": "line %d", "tcp": {"host": "127.0.0.1", "port": %d}, '
                     '"timeoutMs": 200, "retries": 0, "units": [{"dataId": %d, "name": "%s", '
                     '"slave": 1, "config": "%s"}]}' % (data_id, port, data_id, name,
                                                       EXAMPLE_CONFIG))
    return ('{"site": "room", "interval": %s, "history": "%s",\n "snmp": %s,%s\n "lines": [\n  %s\n ]}\n'
            % (interval, history, snmp, extra, ",\n  ".join(lines)))


class Host:
    """quorlax-host with a site file; its output goes to files of its own in `folder`."""

    runs = 0

    def __init__(self, program, folder, site_path, extra=()):
        Host.runs += 1
        self.out_path = os.path.join(folder, "host-%d.out" % Host.runs)
        self.err_path = os.path.join(folder, "host-%d.err" % Host.runs)
        with open(self.out_path, "a") as out, open(self.err_path, "a") as err:
            self.process = subprocess.Popen(
                target_program.command(program, "--site", site_path, "--events", *extra),
                stdout=out, stderr=err, cwd=folder)

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as out, \
                open(self.err_path, encoding="utf-8", errors="replace") as err:
            return out.read() + err.read()

    def signal(self, number):
        self.process.send_signal(number)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            return self.process.wait(timeout=30)
        return self.process.returncode


VALUE = re.compile(r'^\.?([0-9.]+) = (?:([A-Za-z0-9-]+): )?(.*)$')


def parse_walk(text):
    """OID -> (type, value text) of snmpwalk -On -Oe -Ot output."""
    values = {}
    for line in text.splitlines():
        match = VALUE.match(line)
        if not match:
            continue
        name, kind, value = match.groups()
        if value.startswith("No more variables") or value.startswith("No Such"):
            continue
        values[name] = (kind or "", value.strip().strip('"'))
    return values


def snmp_tool(tool, arguments, timeout=30):
    return subprocess.run([tool, "-On", "-Oe", "-Ot", *arguments], capture_output=True,
                          text=True, timeout=timeout)


def walk(port, community="public", oid=ROOT, extra=()):
    result = snmp_tool("snmpwalk", ["-v2c", "-c", community, "-t", "1", "-r", "1", *extra,
                                    "127.0.0.1:%d" % port, oid])
    return parse_walk(result.stdout), result


def hex_text(value):
    """The octets of a Hex-STRING value."""
    return bytes(int(part, 16) for part in value.split())


class TrapReceiver:
    """snmptrapd on a loopback port, logging each notification as one line."""

    def __init__(self, folder, port, config):
        self.folder, self.port = folder, port
        self.conf = os.path.join(folder, "snmptrapd.conf")
        with open(self.conf, "w") as out:
            out.write(config)
        self.log = os.path.join(folder, "traps.log")
        self.process = None
        self.start()

    def start(self):
        environment = dict(os.environ, SNMP_PERSISTENT_DIR=os.path.join(self.folder, "trapd-state"))
        self.process = subprocess.Popen(
            ["snmptrapd", "-f", "-C", "-c", self.conf, "-Lf", self.log, "-On",
             "-F", "TRAP %v\n", "udp:127.0.0.1:%d" % self.port],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=environment)
        wait_for(lambda: os.path.exists(self.log) and "NET-SNMP version" in open(self.log).read(),
                 20, "snmptrapd to start")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=10)

    def notifications(self):
        """Each notification received: OID -> (type, value), in arrival order."""
        if not os.path.exists(self.log):
            return []
        received = []
        with open(self.log, encoding="utf-8", errors="replace") as log:
            for line in log:
                if line.startswith("TRAP "):
                    received.append(parse_walk(line[5:].replace("\t", "\n")))
        return received


NOTIFICATION_NAMES = {ROOT + ".0.1": "raised", ROOT + ".0.2": "cleared",
                      ROOT + ".0.3": "lost", ROOT + ".0.4": "back"}


def event_of(notification):
    """(kind, unit, alarm ID, alarm name, value, sequence) of one of ours."""
    kind = NOTIFICATION_NAMES.get(notification.get("1.3.6.1.6.3.1.1.4.1.0", ("", ""))[1].lstrip("."))
    field = lambda column: notification.get("%s.1.4.%d.0" % (ROOT, column), ("", ""))
    text = lambda column: (hex_text(field(column)[1]).decode("utf-8")
                           if field(column)[0] == "Hex-STRING" else field(column)[1])
    return (kind, int(field(1)[1] or 0), text(2), text(3), text(4), int(field(5)[1] or 0))


def write_register(simulator_port, register, value):
    """Writes one holding register of the simulated unit with mbpoll, another master."""
    result = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(simulator_port), "-a", "1", "-1",
                             "-o", "2", "-0", "-r", str(register), "-t", "4", "127.0.0.1",
                             str(value)], capture_output=True, text=True, timeout=30)
    if "Written 1 references" not in result.stdout:
        raise AssertionError("mbpoll could not write: " + result.stdout + result.stderr)
