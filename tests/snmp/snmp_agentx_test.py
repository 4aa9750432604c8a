#!/usr/bin/python3
"""quorlax-host as an AgentX subagent of the system's snmpd: snmpd started
by the test with its master agent on a socket in a folder of the test's own
and its UDP port on loopback; snmpwalk asks snmpd, which asks us. The
subagent connects when snmpd comes up after it, and again after snmpd is
restarted.

    snmp_agentx_test.py QUORLAX_HOST QUORLAX_SIM
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from snmp_support import ROOT, Host, Simulator, free_udp_port, site_json, wait_for, walk

HOST, SIM = sys.argv[1], sys.argv[2]
REGISTERS = {"return_air_temp": -57, "supply_air_humidity": 61, "set_temperature": 215}


class Snmpd:
    def __init__(self, folder, port, socket_path):
        self.folder, self.port = folder, port
        self.conf = os.path.join(folder, "snmpd.conf")
        with open(self.conf, "w") as out:
            out.write("master agentx\nagentXSocket %s\nagentXPerms 0600 0700\n"
                      "rocommunity public 127.0.0.1\n" % socket_path)
        self.process = None

    def start(self):
        environment = dict(os.environ, SNMP_PERSISTENT_DIR=os.path.join(self.folder, "snmpd-state"))
        self.process = subprocess.Popen(
            ["/usr/sbin/snmpd", "-f", "-C", "-c", self.conf, "-Lf",
             os.path.join(self.folder, "snmpd.log"), "-p", os.path.join(self.folder, "snmpd.pid"),
             "udp:127.0.0.1:%d" % self.port],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=environment)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=20)


class SubagentTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quorlax-agentx-")
        registers = os.path.join(self.folder, "registers.json")
        with open(registers, "w") as out:
            json.dump(REGISTERS, out)
        self.simulator = Simulator(SIM, registers)
        self.port = free_udp_port()
        socket_path = os.path.join(self.folder, "agentx.sock")
        self.snmpd = Snmpd(self.folder, self.port, socket_path)
        site_path = os.path.join(self.folder, "site.json")
        with open(site_path, "w") as out:
            out.write(site_json([(9, self.simulator.port, "roof")],
                                json.dumps({"agentx": socket_path})))
        # The controller first: snmpd comes up after it.
        self.host = Host(HOST, self.folder, site_path)
        wait_for(lambda: "first reply" in self.host.output(), 20, "the first reply")
        self.snmpd.start()

    def tearDown(self):
        status = self.host.stop()
        self.snmpd.stop()
        self.simulator.stop()
        self.assertEqual(status, 0, self.host.output())
        shutil.rmtree(self.folder, ignore_errors=True)

    def unit_values(self):
        values = walk(self.port, oid=ROOT + ".1.2")[0]
        return values if "%s.1.2.1.7.9" % ROOT in values else None

    def test_snmpd_serves_the_units_through_the_subagent(self):
        values = wait_for(self.unit_values, 30, "snmpd to serve our subtree\n" + self.host.output())
        self.assertEqual(values["%s.1.2.1.2.9" % ROOT], ("STRING", "roof"))
        self.assertEqual(values["%s.1.2.1.7.9" % ROOT], ("INTEGER", "-57"))
        self.assertEqual(values["%s.1.2.1.10.9" % ROOT], ("Gauge32", "61"))
        self.assertEqual(values["%s.1.2.1.11.9" % ROOT], ("INTEGER", "215"))
        # snmpd's own objects are still its own.
        self.assertTrue(walk(self.port, oid="1.3.6.1.2.1.1")[0])

    def test_the_subagent_connects_again_after_snmpd_restarts(self):
        wait_for(self.unit_values, 30, "snmpd to serve our subtree")
        self.snmpd.stop()
        self.snmpd.start()
        wait_for(self.unit_values, 30, "the subagent to connect again\n" + self.host.output())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
