#!/usr/bin/python3
"""The site's notifications as snmptrapd receives them from quorlax-host:
traps of an alarm raised and cleared on a simulated unit and of the unit lost
(its simulator stopped) and back, and informs to a receiver that is down for a
while, across a restart of the controller.

    snmp_notify_test.py QUORLAX_HOST QUORLAX_SIM
"""

import http.server
import json
import os
import re
import shutil
import signal
import socket
import sys
import tempfile
import threading
import unittest
import urllib.request

from snmp_support import (ROOT, Host, Simulator, TrapReceiver, event_of, free_udp_port,
                          site_json, wait_for, walk, write_register)


def free_tcp_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]

HOST, SIM = sys.argv[1], sys.argv[2]
FILTER_BLOCKED = 30  # the register of the unit's "filter blocked" alarm


def console_events(output, data_id):
    """What the console said of the unit, in order: ("raised", ID, name), ("lost",), ..."""
    events = []
    for line in output.splitlines():
        match = re.match(r"unit %d \([^)]*\): (.*)$" % data_id, line)
        if not match:
            continue
        said = match.group(1)
        alarm = re.match(r"alarm (raised|cleared) (\S+) (.+)$", said)
        if alarm:
            events.append((alarm.group(1), alarm.group(2), alarm.group(3).strip()))
        elif said.startswith("disconnected"):
            events.append(("lost",))
        elif said.startswith("connected again"):
            events.append(("back",))
    return events


class WebhookReceiver:
    """Takes the controller's webhook posts: the events as the other outlets number them."""

    def __init__(self):
        received = self.received = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                received.append(json.loads(self.rfile.read(int(self.headers["Content-Length"]))))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *arguments):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class NotificationTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quorlax-snmp-notify-")
        self.simulator = Simulator(SIM)
        self.trap_port = free_udp_port()
        self.site_path = os.path.join(self.folder, "site.json")
        self.receivers = []
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            self.assertEqual(host.stop(), 0, host.output())
        for receiver in self.receivers:
            receiver.stop()
        if self.simulator.process.poll() is None:
            self.simulator.process.send_signal(signal.SIGCONT)
        self.simulator.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def write_site(self, receivers, extra="", site_extra=""):
        snmp = '{"receivers": [%s]%s}' % (receivers, extra)
        with open(self.site_path, "w") as out:
            out.write(site_json([(5, self.simulator.port, "north")], snmp, extra=site_extra))

    def start_host(self):
        host = Host(HOST, self.folder, self.site_path)
        self.hosts.append(host)
        wait_for(lambda: "first reply" in host.output(), 20, "the unit's first reply")
        return host

    def receive(self, config="authCommunity log traps\n"):
        receiver = TrapReceiver(self.folder, self.trap_port, config)
        self.receivers.append(receiver)
        return receiver

    def wait_events(self, receiver, count, what):
        return wait_for(lambda: (lambda got: got if len(got) >= count else None)(
            [event_of(n) for n in receiver.notifications()]), 30,
            what + "\n" + "\n".join(host.output() for host in self.hosts))

    def test_traps_of_an_alarm_raised_and_cleared_and_of_the_unit_lost_and_back(self):
        receiver = self.receive()
        webhook = WebhookReceiver()
        self.addCleanup(webhook.stop)
        agent_port, web_port = free_udp_port(), free_tcp_port()
        self.write_site('{"address": "127.0.0.1:%d", "community": "traps"}' % self.trap_port,
                        ', "listen": "127.0.0.1:%d", "communities": ["public"]' % agent_port,
                        site_extra='\n "webhooks": [{"url": "%s"}],\n "http": {"listen": '
                                   '"127.0.0.1:%d"},' % (webhook.url, web_port))
        host = self.start_host()
        write_register(self.simulator.port, FILTER_BLOCKED, 1)
        raised = self.wait_events(receiver, 1, "the alarm raised")
        write_register(self.simulator.port, FILTER_BLOCKED, 0)
        self.wait_events(receiver, 2, "the alarm cleared")
        self.simulator.process.send_signal(signal.SIGSTOP)
        self.wait_events(receiver, 3, "the unit lost")
        # Meanwhile the active alarms show the lost unit.
        alarms = wait_for(lambda: (lambda v: v if v else None)(
            walk(agent_port, oid=ROOT + ".1.3")[0]), 20, "the lost unit's alarm row")
        kinds = {name.rsplit(".", 3)[-3]: value for name, value in alarms.items()}
        self.assertEqual(kinds["7"], ("INTEGER", "3"))  # communicationLost
        self.assertEqual(kinds["5"], ("INTEGER", "1"))  # critical
        self.assertEqual(kinds["4"], ("STRING", "communication lost"))
        self.assertEqual(kinds["2"], ("Gauge32", "5"))
        self.simulator.process.send_signal(signal.SIGCONT)
        events = self.wait_events(receiver, 4, "the unit back")
        wait_for(lambda: not walk(agent_port, oid=ROOT + ".1.3")[0], 20, "the row to go")
        # The web outlet shows the trap receiver beside the webhook's.
        deliveries = json.loads(urllib.request.urlopen(
            "http://127.0.0.1:%d/api/deliveries" % web_port, timeout=10).read())["receivers"]
        snmp = [each for each in deliveries if each["outlet"] == "snmp"]
        self.assertEqual(len(snmp), 1, deliveries)
        self.assertEqual(snmp[0]["receiver"], "trap v2c 127.0.0.1:%d" % self.trap_port)
        self.assertEqual(snmp[0]["delivered"], 4)
        self.assertEqual(snmp[0]["lastError"], "")
        self.assertTrue(any(each["outlet"] == "webhook" for each in deliveries))
        # The statistics count what each receiver got.
        host.signal(signal.SIGUSR1)
        wait_for(lambda: re.search(r"snmp: 4 notifications; trap v2c 127\.0\.0\.1:%d: 4 delivered"
                                   % self.trap_port, host.output()), 20,
                 "the statistics\n" + host.output())

        # The same alarm, ID and name as the console said, the same numbers
        # as the webhooks (and MQTT) carry; a unit lost or back is not numbered.
        said = console_events(host.output(), 5)
        self.assertEqual(said[:2], [("raised",) + said[0][1:], ("cleared",) + said[0][1:]])
        alarm_id, alarm_name = said[0][1], said[0][2]
        self.assertEqual(alarm_name, "过滤器堵塞")
        self.assertEqual([event[:4] for event in events], [
            ("raised", 5, alarm_id, alarm_name), ("cleared", 5, alarm_id, alarm_name),
            ("lost", 5, "", "north"), ("back", 5, "", "north")])
        posted = wait_for(lambda: webhook.received if len(webhook.received) >= 2 else None, 30,
                          "the webhook posts")
        self.assertEqual([event[5] for event in events],
                         [posted[0]["seq"], posted[0]["seq"] + 1, 0, 0])
        self.assertEqual([post["dataId"] for post in posted[:2]], [5, 5])
        self.assertTrue(events[2][4], "a lost unit's notification says why")
        self.assertEqual(raised[0][:4], events[0][:4])

    def test_informs_to_a_receiver_down_across_a_restart_all_arrive_in_order(self):
        # The receiver is down from the start: nothing acknowledges.
        self.write_site('{"address": "127.0.0.1:%d", "notify": "inform", "community": "traps"}'
                        % self.trap_port, ', "informRetryMaxSeconds": 1')
        first = self.start_host()
        for count, value in enumerate((1, 0, 1), start=1):
            write_register(self.simulator.port, FILTER_BLOCKED, value)
            wait_for(lambda: len(console_events(first.output(), 5)) >= count, 20,
                     "the console's event %d" % count)
        self.assertEqual(first.stop(), 0, first.output())
        self.hosts.remove(first)

        second = self.start_host()
        write_register(self.simulator.port, FILTER_BLOCKED, 0)
        wait_for(lambda: console_events(second.output(), 5), 20, "the alarm cleared")
        receiver = self.receive()
        said = console_events(first.output(), 5) + console_events(second.output(), 5)
        events = self.wait_events(receiver, len(said), "every inform")
        # Every event, in order, numbered without a gap. An inform whose
        # acknowledgement came too late is sent again: the receiver may see
        # it twice, one after the other, with the same number.
        distinct = [event for i, event in enumerate(events) if i == 0 or event != events[i - 1]]
        self.assertEqual([event[0] for event in distinct], [event[0] for event in said])
        first = distinct[0][5]
        self.assertGreater(first, 0)
        self.assertEqual([event[5] for event in distinct], list(range(first, first + len(said))))
        self.assertEqual(len(said), 4)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
