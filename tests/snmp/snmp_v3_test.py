#!/usr/bin/python3
"""SNMPv3 with authPriv (SHA, AES) against quorlax-host's own agent and to
snmptrapd: the right user walks and receives the informs; a wrong pass
phrase, a lower security level or a community gets nothing.

    snmp_v3_test.py QUORLAX_HOST QUORLAX_SIM
"""

import os
import shutil
import sys
import tempfile
import unittest

from snmp_support import (ROOT, Host, Simulator, TrapReceiver, event_of, free_udp_port, site_json,
                          snmp_tool, parse_walk, wait_for, walk, write_register)

HOST, SIM = sys.argv[1], sys.argv[2]
AUTH, PRIVACY = "auth phrase 1", "privacy phrase 2"


def walk_v3(port, auth=AUTH, privacy=PRIVACY, level="authPriv", user="noc"):
    arguments = ["-v3", "-u", user, "-l", level, "-a", "SHA", "-A", auth]
    if level == "authPriv":
        arguments += ["-x", "AES", "-X", privacy]
    result = snmp_tool("snmpwalk", arguments + ["-t", "1", "-r", "0", "127.0.0.1:%d" % port,
                                                ROOT])
    return parse_walk(result.stdout), result.stdout + result.stderr


class SnmpV3Test(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quorlax-snmp-v3-")
        self.simulator = Simulator(SIM)
        self.port, trap_port = free_udp_port(), free_udp_port()
        for name, phrase in (("auth.txt", AUTH), ("priv.txt", PRIVACY)):
            with open(os.path.join(self.folder, name), "w") as out:
                out.write(phrase + "\n")
        self.receiver = TrapReceiver(self.folder, trap_port,
                                     'createUser noc SHA "%s" AES "%s"\nauthUser log noc priv\n'
                                     % (AUTH, PRIVACY))
        snmp = ('{"listen": "127.0.0.1:%d", "users": [{"name": "noc", "authPassFile": "auth.txt", '
                '"privPassFile": "priv.txt"}], "receivers": [{"address": "127.0.0.1:%d", '
                '"notify": "inform", "version": "3", "user": "noc"}]}' % (self.port, trap_port))
        site_path = os.path.join(self.folder, "site.json")
        with open(site_path, "w") as out:
            out.write(site_json([(3, self.simulator.port, "south")], snmp))
        self.host = Host(HOST, self.folder, site_path)

    def tearDown(self):
        status = self.host.stop()
        self.receiver.stop()
        self.simulator.stop()
        self.assertEqual(status, 0, self.host.output())
        self.assertNotIn(AUTH, self.host.output())
        self.assertNotIn(PRIVACY, self.host.output())
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_the_right_user_walks_and_a_wrong_pass_phrase_gets_nothing(self):
        name, completed = "%s.1.2.1.2.3" % ROOT, "%s.1.2.1.7.3" % ROOT
        # The unit's row has its time of completion from its first cycle on:
        # a walk before then has the name only.
        values = wait_for(
            lambda: (lambda v: v if name in v[0] and completed in v[0] else None)(
                walk_v3(self.port)),
            20, "the v3 walk of a unit that completed a cycle\n" + self.host.output())[0]
        self.assertEqual(values[name], ("STRING", "south"))
        refused = {
            "a wrong authentication pass phrase": walk_v3(self.port, auth="not the phrase"),
            "a wrong privacy pass phrase": walk_v3(self.port, privacy="not the phrase"),
            "authNoPriv": walk_v3(self.port, level="authNoPriv"),
            "an unknown user": walk_v3(self.port, user="someone"),
            "a community": walk(self.port, community="public"),
        }
        for case, (got, _) in refused.items():
            with self.subTest(case=case):
                self.assertEqual({k: v for k, v in got.items() if k.startswith(ROOT)}, {})
        self.assertIn("Authentication failure", refused["a wrong authentication pass phrase"][1])

    def test_the_user_receives_the_informs(self):
        wait_for(lambda: "first reply" in self.host.output(), 20, "the first reply")
        write_register(self.simulator.port, 30, 1)
        events = wait_for(lambda: [event_of(n) for n in self.receiver.notifications()], 30,
                          "the v3 inform\n" + self.host.output())
        self.assertEqual(events[0][:2], ("raised", 3))
        self.assertGreater(events[0][5], 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
