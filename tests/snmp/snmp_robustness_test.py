#!/usr/bin/python3
"""What a network can throw at quorlax-host's agent leaves polling going:
damaged and hostile packets, and walks of a big site with GETBULK asking for
far more rows than the agent gives in one answer.

    snmp_robustness_test.py QUORLAX_HOST QUORLAX_SIM
"""

import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

from snmp_support import (EXAMPLE_CONFIG, ROOT, Host, Simulator, free_udp_port, hex_text,
                          snmp_tool, wait_for, walk)

HOST, SIM = sys.argv[1], sys.argv[2]
UNITS = 60
MAX_REPETITIONS = 25


def ber(tag, content):
    length = len(content)
    encoded = bytes([length]) if length < 128 else bytes([0x82, length >> 8, length & 0xff])
    return bytes([tag]) + encoded + content


def ber_oid(text):
    arcs = [int(arc) for arc in text.split(".")]
    body = bytes([40 * arcs[0] + arcs[1]])
    for arc in arcs[2:]:
        chunk = [arc & 0x7f]
        arc >>= 7
        while arc:
            chunk.insert(0, 0x80 | (arc & 0x7f))
            arc >>= 7
        body += bytes(chunk)
    return ber(0x06, body)


# A GET of quorlaxSiteName.0 with community "public", as snmpget sends it.
GOOD_GET = ber(0x30, ber(0x02, b"\x01") + ber(0x04, b"public") + ber(
    0xa0, ber(0x02, b"\x11\x22\x33\x44") + ber(0x02, b"\x00") + ber(0x02, b"\x00") +
    ber(0x30, ber(0x30, ber_oid(ROOT + ".1.1.1.0") + b"\x05\x00"))))


def damaged_packets():
    yield b""
    yield b"\x00" * 3
    yield os.urandom(200)
    yield b"\x30\x84\xff\xff\xff\xff" + os.urandom(20)        # a length past the packet
    yield b"\x30\x82\x01\x00\x02\x01\x01"                     # cut short
    yield GOOD_GET[:-5]                                        # a GET cut short
    yield b"\x30" + b"\x80" * 100                              # lengths of lengths
    yield b"\x30\x10\x02\x01\x03" + os.urandom(11)            # SNMPv3 header, garbage
    yield b"\x30\x0c\x02\x01\x01\x04\x00\xa3\x05\x02\x01\x01"  # a SET, truncated
    yield bytes(range(256)) * 255                              # far too big


class RobustnessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="quorlax-snmp-robust-")
        slaves = ",".join(str(slave) for slave in range(1, UNITS + 1))
        cls.simulator = Simulator(SIM, extra=("--slave", slaves))
        cls.port = free_udp_port()
        units = ", ".join('{"dataId": %d, "slave": %d, "config": "%s"}'
                          % (slave, slave, EXAMPLE_CONFIG) for slave in range(1, UNITS + 1))
        site_path = os.path.join(cls.folder, "site.json")
        with open(site_path, "w") as out:
            out.write('{"site": "big", "interval": 0.5, "history": "history.sqlite",\n'
                      ' "snmp": {"listen": "127.0.0.1:%d", "communities": ["public"], '
                      '"maxRepetitions": %d},\n'
                      ' "lines": [{"name": "bus", "tcp": {"host": "127.0.0.1", "port": %d}, '
                      '"timeoutMs": 300, "units": [%s]}]}\n'
                      % (cls.port, MAX_REPETITIONS, cls.simulator.port, units))
        cls.host = Host(HOST, cls.folder, site_path)
        wait_for(lambda: len(walk(cls.port, oid=ROOT + ".1.2.1.6")[0]) == UNITS, 60,
                 "every unit's first completed cycle")

    @classmethod
    def tearDownClass(cls):
        status = cls.host.stop()
        cls.simulator.stop()
        assert status == 0, cls.host.output()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def completed_at(self, data_id):
        kind, value = walk(self.port, oid="%s.1.2.1.6.%d" % (ROOT, data_id))[0].get(
            "%s.1.2.1.6.%d" % (ROOT, data_id), ("", ""))
        return hex_text(value) if kind == "Hex-STRING" else b""

    def assert_polling_goes_on(self, action):
        """`action` runs while the units keep completing cycles."""
        before = [self.completed_at(data_id) for data_id in (1, UNITS)]
        action()
        for data_id, earlier in zip((1, UNITS), before):
            wait_for(lambda: self.completed_at(data_id) > earlier, 20,
                     "unit %d to complete another cycle\n%s" % (data_id, self.host.output()))

    def test_damaged_packets_get_no_answer_and_stop_nothing(self):
        def send_damaged():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
                client.settimeout(0.3)
                for packet in damaged_packets():
                    try:
                        client.sendto(packet, ("127.0.0.1", self.port))
                    except OSError:
                        continue  # larger than a datagram can be
                    with self.assertRaises(socket.timeout, msg=packet[:16].hex()):
                        client.recvfrom(65536)
                # A good request after them is answered.
                client.settimeout(5)
                client.sendto(GOOD_GET, ("127.0.0.1", self.port))
                answer, _ = client.recvfrom(65536)
                self.assertIn(b"big", answer)
        self.assert_polling_goes_on(send_damaged)

    def test_getbulk_is_answered_in_bounded_pieces(self):
        result = snmp_tool("snmpbulkget", ["-v2c", "-c", "public", "-Cr10000",
                                           "127.0.0.1:%d" % self.port, ROOT + ".1.2"])
        answered = [line for line in result.stdout.splitlines() if " = " in line]
        self.assertEqual(len(answered), MAX_REPETITIONS, result.stdout + result.stderr)

    def test_walks_of_the_whole_table_leave_polling_going(self):
        rows = {}

        def walk_hard():
            started = time.monotonic()
            while time.monotonic() - started < 3:
                result = snmp_tool("snmpbulkwalk", ["-v2c", "-c", "public", "-Cr10000",
                                                    "127.0.0.1:%d" % self.port, ROOT + ".1.2"])
                rows["count"] = sum(1 for line in result.stdout.splitlines()
                                    if line.startswith(".%s.1.2.1.2." % ROOT))
        self.assert_polling_goes_on(walk_hard)
        self.assertEqual(rows["count"], UNITS)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
