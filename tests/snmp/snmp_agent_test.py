#!/usr/bin/python3
"""QUORLAX-MIB as quorlax-host serves it with its own agent, read with
Net-SNMP's snmpwalk, snmpget and snmpset, the units being quorlax-sim
processes with registers of our choosing.

    snmp_agent_test.py QUORLAX_HOST QUORLAX_SIM
"""

import datetime
import json
import os
import shutil
import signal
import sys
import socket
import subprocess
import tempfile
import unittest
import urllib.request

from snmp_support import (ROOT, Host, Simulator, TrapReceiver, event_of, free_udp_port,
                          hex_text, site_json, snmp_tool, target_program, wait_for, walk,
                          write_register)

HOST, SIM = sys.argv[1], sys.argv[2]

# Registers by record field; the MIB serves them as the unit holds them.
REGISTERS = {
    7: {"return_air_temp": -123, "return_air_humidity": 46, "supply_air_temp": 178,
        "supply_air_humidity": 57, "set_temperature": 65526, "set_humidity": 50,
        "run_state": 1, "run_mode": 7, "indoor_fan_runtime": 20480,
        "compressor_runtime": 15011, "humidifier_runtime": 9, "heater_runtime": 65535,
        "filter_blocked": 1},
    12: {"return_air_temp": 251, "return_air_humidity": 0, "supply_air_temp": 0,
         "supply_air_humidity": 100, "set_temperature": 230, "set_humidity": 45,
         "run_state": 0, "run_mode": 0, "indoor_fan_runtime": 0, "compressor_runtime": 1,
         "humidifier_runtime": 2, "heater_runtime": 3},
}
# Column of quorlaxUnitEntry -> record field.
COLUMNS = {7: "return_air_temp", 8: "return_air_humidity", 9: "supply_air_temp",
           10: "supply_air_humidity", 11: "set_temperature", 12: "set_humidity",
           13: "run_state", 14: "run_mode", 15: "indoor_fan_runtime",
           16: "compressor_runtime", 17: "humidifier_runtime", 18: "heater_runtime"}
TENTHS = {7, 9, 11}
NAMES = {7: "west", 12: "east"}


class BuiltInAgentTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quorlax-snmp-")
        self.simulators = {}
        for data_id, registers in REGISTERS.items():
            path = os.path.join(self.folder, "registers-%d.json" % data_id)
            with open(path, "w") as out:
                json.dump(registers, out)
            self.simulators[data_id] = Simulator(SIM, path)
        self.port = free_udp_port()
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.web_port = probe.getsockname()[1]
        self.snmp = '{"listen": "127.0.0.1:%d", "communities": ["public"]}' % self.port
        self.site_path = os.path.join(self.folder, "site.json")
        self.write_site(REGISTERS.keys())
        self.host = Host(HOST, self.folder, self.site_path)

    def tearDown(self):
        status = self.host.stop()
        for simulator in self.simulators.values():
            simulator.stop()
        self.assertEqual(status, 0, self.host.output())
        shutil.rmtree(self.folder, ignore_errors=True)

    def write_site(self, data_ids):
        units = [(data_id, self.simulators[data_id].port, NAMES[data_id]) for data_id in data_ids]
        with open(self.site_path, "w") as out:
            out.write(site_json(units, self.snmp, extra='\n "http": {"listen": "127.0.0.1:%d"},'
                                % self.web_port))

    def walk_when(self, condition, what):
        return wait_for(lambda: (lambda values: values if condition(values) else None)(
            walk(self.port)[0]), 20, what + "\n" + self.host.output())

    def unit_value(self, values, column, data_id):
        return values.get("%s.1.2.1.%d.%d" % (ROOT, column, data_id))

    def test_walk_gives_each_unit_its_registers_as_the_mib_scales_them(self):
        values = self.walk_when(lambda v: all(self.unit_value(v, 7, d) for d in REGISTERS),
                                "both units' values")
        for data_id, registers in REGISTERS.items():
            with self.subTest(unit=data_id):
                for column, field in COLUMNS.items():
                    kind, text = self.unit_value(values, column, data_id)
                    # Tenths are integers in tenths (DISPLAY-HINT "d-1"), the rest counts.
                    self.assertEqual(kind, "INTEGER" if column in TENTHS else "Gauge32", field)
                    self.assertEqual(int(text), registers[field], field)
                self.assertEqual(self.unit_value(values, 2, data_id), ("STRING", NAMES[data_id]))
                self.assertEqual(self.unit_value(values, 3, data_id),
                                 ("STRING", "line %d" % data_id))
                self.assertEqual(self.unit_value(values, 4, data_id), ("INTEGER", "1"))  # online
                self.assertEqual(self.unit_value(values, 5, data_id), ("INTEGER", "2"))  # live
                completed = hex_text(self.unit_value(values, 6, data_id)[1])
                self.assertEqual(len(completed), 11)
                self.assertGreaterEqual(completed[0] * 256 + completed[1], 2024)
        site = {column: values["%s.1.1.%d.0" % (ROOT, column)] for column in range(1, 9)}
        self.assertEqual(site[1], ("STRING", "room"))
        self.assertEqual(site[2], ("Gauge32", "2"))
        self.assertEqual(site[3], ("Gauge32", "2"))
        # The filter of unit 7 is blocked: one active alarm, a fault of the unit itself.
        alarms = {name: value for name, value in values.items()
                  if name.startswith(ROOT + ".1.3.1.")}
        rows = {name.rsplit(".", 2)[-2] + "." + name.rsplit(".", 1)[-1] for name in alarms}
        self.assertEqual(rows, {"7.1"})
        self.assertEqual(site[6], ("Gauge32", "1"))
        row = lambda column: alarms["%s.1.3.1.%d.7.1" % (ROOT, column)]
        self.assertEqual(row(2), ("Gauge32", "7"))
        self.assertEqual(hex_text(row(4)[1]).decode("utf-8"), "过滤器堵塞")
        self.assertEqual(row(5), ("INTEGER", "2"))  # major
        self.assertEqual(row(7), ("INTEGER", "1"))  # unitAlarm
        self.assertTrue(row(3)[1])  # its ID
        # The same alarm, ID, name and time as the web outlet's list shows.
        listed = json.loads(urllib.request.urlopen(
            "http://127.0.0.1:%d/api/alarms" % self.web_port, timeout=10).read())["alarms"]
        self.assertEqual([(a["dataId"], a["id"], a["name"]) for a in listed],
                         [(7, row(3)[1], "过滤器堵塞")])
        since = hex_text(row(6)[1])
        listed_since = datetime.datetime.fromisoformat(
            listed[0]["since"].replace("Z", "+00:00")).astimezone(datetime.timezone.utc)
        self.assertEqual((since[0] * 256 + since[1], *since[2:7], chr(since[8])),
                         (listed_since.year, listed_since.month, listed_since.day,
                          listed_since.hour, listed_since.minute, listed_since.second, "+"))

    def test_a_unit_removed_by_sighup_leaves_the_table(self):
        self.walk_when(lambda v: self.unit_value(v, 2, 12), "unit 12's row")
        # The agent's own settings changed too: they wait for the next start.
        self.snmp = self.snmp.replace('["public"]', '["public", "other"]')
        self.write_site([7])
        self.host.signal(signal.SIGHUP)
        values = self.walk_when(lambda v: not any(
            name.startswith(ROOT + ".1.2.1.") and name.endswith(".12") for name in v),
            "unit 12 to leave the table")
        self.assertEqual(self.unit_value(values, 2, 7), ("STRING", "west"))
        self.assertEqual(values["%s.1.1.2.0" % ROOT], ("Gauge32", "1"))
        wait_for(lambda: 'snmp: the site file\'s "snmp" member changed; it is taken at the next '
                         'start' in self.host.output(), 20, "the note of the change")
        self.assertEqual(walk(self.port, community="other")[0], {})

    def test_values_restored_from_the_history_are_marked_stored_until_a_live_reply(self):
        self.walk_when(lambda v: all(self.unit_value(v, 7, d) for d in REGISTERS), "values")
        self.assertEqual(self.host.stop(), 0, self.host.output())
        for simulator in self.simulators.values():
            simulator.process.send_signal(signal.SIGSTOP)
        try:
            self.host = Host(HOST, self.folder, self.site_path)
            values = self.walk_when(lambda v: self.unit_value(v, 7, 7), "the stored values")
            for data_id, registers in REGISTERS.items():
                with self.subTest(unit=data_id):
                    self.assertEqual(self.unit_value(values, 4, data_id), ("INTEGER", "2"))
                    self.assertEqual(self.unit_value(values, 5, data_id), ("INTEGER", "1"))
                    self.assertEqual(int(self.unit_value(values, 7, data_id)[1]),
                                     registers["return_air_temp"])
        finally:
            for simulator in self.simulators.values():
                simulator.process.send_signal(signal.SIGCONT)
        values = self.walk_when(lambda v: self.unit_value(v, 5, 7) == ("INTEGER", "2"),
                                "the first live reply")
        self.assertEqual(self.unit_value(values, 4, 7), ("INTEGER", "1"))

    def test_get_of_an_unknown_instance_and_a_set_are_refused(self):
        self.walk_when(lambda v: self.unit_value(v, 2, 7), "unit 7's row")
        missing = snmp_tool("snmpget", ["-v2c", "-c", "public", "127.0.0.1:%d" % self.port,
                                        "%s.1.2.1.2.99" % ROOT])
        self.assertIn("No Such Instance", missing.stdout)
        refused = snmp_tool("snmpset", ["-v2c", "-c", "public", "127.0.0.1:%d" % self.port,
                                        "%s.1.2.1.2.7" % ROOT, "s", "renamed"])
        self.assertIn("notWritable", refused.stdout + refused.stderr)
        self.assertEqual(self.unit_value(walk(self.port)[0], 2, 7), ("STRING", "west"))

    def test_a_second_controller_on_the_same_port_is_refused_before_it_polls(self):
        self.walk_when(lambda v: self.unit_value(v, 2, 7), "unit 7's row")
        other = os.path.join(self.folder, "other.json")
        with open(other, "w") as out:
            out.write(site_json([(7, self.simulators[7].port, "west")], self.snmp,
                                history="other.sqlite"))
        second = Host(HOST, self.folder, other)
        self.assertEqual(second.process.wait(timeout=30), 2, second.output())
        self.assertIn("the SNMP agent cannot listen on UDP 127.0.0.1:%d" % self.port,
                      second.output())
        self.assertNotIn("first reply", second.output())

    def test_a_wrong_community_gets_no_answer(self):
        self.walk_when(lambda v: self.unit_value(v, 2, 7), "unit 7's row")
        values, result = walk(self.port, community="private")
        self.assertEqual(values, {})
        self.assertIn("Timeout", result.stderr)


class OneUnitTest(unittest.TestCase):
    """A one-unit run with --snmp, --snmp-community and --snmp-trap."""

    def test_the_options_serve_the_unit_and_send_its_traps(self):
        folder = tempfile.mkdtemp(prefix="quorlax-snmp-one-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "registers.json")
        with open(path, "w") as out:
            json.dump(REGISTERS[7], out)
        simulator = Simulator(SIM, path)
        self.addCleanup(simulator.stop)
        port, trap_port = free_udp_port(), free_udp_port()
        receiver = TrapReceiver(folder, trap_port, "authCommunity log public\n")
        self.addCleanup(receiver.stop)
        with open(os.path.join(folder, "host.out"), "w") as out:
            host = subprocess.Popen(
                target_program.command(HOST, "--tcp", simulator.address, "--interval", "0.2",
                                       "--quiet", "--snmp", str(port), "--snmp-community",
                                       "public", "--snmp-trap", "127.0.0.1:%d" % trap_port),
                stdout=out, stderr=subprocess.STDOUT)
        name = "%s.1.2.1.7.1" % ROOT
        values = wait_for(lambda: (lambda v: v if name in v else None)(walk(port)[0]), 20,
                          "the one unit's values")
        self.assertEqual(values[name], ("INTEGER", str(REGISTERS[7]["return_air_temp"])))
        self.assertEqual(values["%s.1.2.1.2.1" % ROOT], ("STRING", "unit 1"))
        # The filter alarm was raised by the first cycle; it clears.
        write_register(simulator.port, 30, 0)
        events = wait_for(lambda: (lambda got: got if len(got) >= 2 else None)(
            [event_of(n) for n in receiver.notifications()]), 20, "the traps of the alarm")
        self.assertEqual([event[:2] for event in events], [("raised", 1), ("cleared", 1)])
        self.assertGreater(events[1][5], events[0][5])  # change reports may come between
        host.send_signal(signal.SIGTERM)
        self.assertEqual(host.wait(timeout=30), 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
