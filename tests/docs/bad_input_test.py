#!/usr/bin/env python3
"""docs/bad-input.md against the programs: each row whose input fits on a command
line or in a small file is run against the built program, which must print the
row's text (FILE, N, DIR, ... and "..." stand for anything) and end with the
row's status. Rows that need a fault too dear to make here (a broker, a full disk,
a running controller) name the test that checks them. A row that is neither run
nor named fails, so the catalogue cannot drift from the programs again.

usage: bad_input_test.py SOURCE_DIR PLUGIN NAME=PROGRAM...
"""
import glob
import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import target_program  # noqa: E402

SOURCE_DIR, PLUGIN = sys.argv[1:3]
PROGRAMS = dict(argument.split("=", 1) for argument in sys.argv[3:])
CATALOGUE = os.path.join(SOURCE_DIR, "docs", "bad-input.md")

# Words of the catalogue that stand for a value of the user's case.
PLACEHOLDER = re.compile(r"(\.\.\.|\bFILE\b|\bN\b|\bDIR\b|\bTIME\b|\bPORT\b|\bID\b"
                         r"|\bNAME\b|\bDEVICE\b|WHAT IT THREW)")


class Row:
    def __init__(self, section, cells, header):
        self.section = section
        self.input = cells[0]
        # The texts the user sees: the quoted ones outside the input cell.
        self.texts = re.findall(r"`([^`]*)`", " | ".join(cells[1:]))
        self.status = None
        if "status" in header:
            status_cell = cells[header.index("status")]
            if status_cell.isdigit():
                self.status = int(status_cell)

    def pattern(self, index):
        parts = PLACEHOLDER.split(self.texts[index])
        return "".join(".*?" if i % 2 else re.escape(part) for i, part in enumerate(parts))


def catalogue_rows():
    rows = []
    section, header = None, None
    with open(CATALOGUE, encoding="utf-8") as catalogue:
        for line in catalogue:
            line = line.rstrip("\n")
            if line.startswith("#"):
                section, header = line.lstrip("# "), None
                continue
            if not line.startswith("|"):
                header = None
                continue
            cells = [cell.strip() for cell in line.strip()[1:-1].split(" | ")]
            if header is None:
                header = cells
            elif not set(line) <= set("|-: "):
                rows.append(Row(section, cells, header))
    return rows


def host(*arguments, files=None, status=2, text=0):
    return {"program": "quorlax-host", "arguments": arguments, "files": files or {},
            "status": status, "text": text}


def sim(*arguments, files=None, status=2, text=0):
    return {"program": "quorlax-sim", "arguments": arguments, "files": files or {},
            "status": status, "text": text}


def history(*arguments, files=None, status=2, text=0):
    return {"program": "quorlax-history", "arguments": arguments, "files": files or {},
            "status": status, "text": text}


def ingest(*arguments, files=None, status=2, text=0):
    return {"program": "quorlax-ingest", "arguments": arguments, "files": files or {},
            "status": status, "text": text}


def site(document):
    """A site file whose member sits on the text line the catalogue names."""
    return {"site.json": document}


ONE_UNIT_LINE = '"lines": [{"name": "line 1", "tcp": {"host": "127.0.0.1", "port": 1}, ' \
                '"units": [{"dataId": 1, "slave": 1, "config": {}}]}]'


def ini(folder, text):
    """A mode-1 unit whose signal-definition file under FOLDER holds TEXT (None: a directory)."""
    path = f"{folder}/ini/quorlax.ini"
    return host("--workdir", folder, "--tcp", "127.0.0.1:1", "--cycles", "1",
                files={path + "/": ""} if text is None else {path: text})


def unit_site(members):
    """A site of one unit with MEMBERS, the unit on line 2."""
    return site('{"lines": [{"name": "line 1", "tcp": {"host": "127.0.0.1", "port": 1},\n'
                '"units": [{"dataId": 1, "slave": 1, ' + members + '}]}]}\n')


def webhook_site(member):
    """A site of one unit whose "webhooks" member starts on line 3."""
    return site("{\n" + ONE_UNIT_LINE + ',\n"webhooks": ' + member + "\n}\n")


def webhook(entry, **options):
    return host("--site", "site.json", files=webhook_site("[" + entry + "]"), **options)


def system_libc():
    """The C library of this machine's own architecture: a shared object, no plug-in."""
    candidates = sorted(glob.glob("/lib/*/libc.so.6"))
    own = [path for path in candidates if os.uname().machine.replace("_", "-") in path.replace("_", "-")]
    if os.environ.get("QUORLAX_TARGET_EMULATOR"):
        # Under an emulator the programs are another architecture's: their C library.
        own = [path for path in candidates if path not in own]
    return (own or candidates or ["/lib/libc.so.6"])[0]


def mqtt_site(member):
    """A site of one unit whose "mqtt" member is on line 3."""
    return site("{\n" + ONE_UNIT_LINE + ',\n"mqtt": ' + member + "\n}\n")


def http_site(member):
    """A site of one unit whose "http" member is on line 4."""
    return site("{\n" + ONE_UNIT_LINE + ',\n\n"http": ' + member + "\n}\n")


def snmp_site(member):
    """A site of one unit whose "snmp" member is on line 3."""
    return site("{\n" + ONE_UNIT_LINE + ',\n"snmp": ' + member + "\n}\n")


def snmp_receiver(receiver):
    return snmp_site('{"receivers": [' + receiver + ']}')


# Stand-ins for a history store the test writes with a real controller and simulator.
STORE, DAMAGED_STORE = object(), object()

DEEP = "[" * 1001 + "]" * 1001

# The runs of a row, keyed by its input cell (an input found in several tables
# after a word of its table's heading and " // "); "text" picks the row's quoted text
# (0 the first) the program must print. A row's status column, when it has one,
# is the status expected; else the run names it.
RUNS = {
    # quorlax-host's command line
    "an unknown option, `--bogus`": [host("--bogus")],
    "an option without its value, `--cycles`": [host("--cycles")],
    "a value to an option that takes none, `--json=1`": [host("--json=1")],
    "a word that is no option, `extra`": [host("extra")],
    "not a whole number, `--cycles x`, `--write x=1`": [host("--cycles", "x")],
    "a number out of range: `--cycles -1`, `--data-id 4294967296`, `--slave 0`/`248`, "
    "`--timeout 0`, `--tcp host:0`/`70000`, `--data-bits 9`, `--stop-bits 3`, "
    "`--write 13=70000`": [host("--slave", "0")],
    "`--interval` negative, over a year, not finite or not a number": [
        host("--interval", "-1", text=0), host("--interval", "x", text=1)],
    "`--parity X`": [host("--rtu", "/dev/null", "--parity", "X")],
    "`--tcp :502` (no host)": [host("--tcp", ":502")],
    "`--write 13` (no value), more than 123 values": [
        host("--write", "13", text=0),
        host("--write", "13=" + ",".join(["1"] * 124), text=1)],
    "`--baud` and the like without `--rtu`": [host("--baud", "9600")],
    "`--rtu` and `--tcp` together": [host("--rtu", "/dev/null", "--tcp", "127.0.0.1")],
    "`--scan` without `--rtu` or `--tcp`": [host("--scan")],
    "`--scan` with an option of a run (`--site`, `--slave`, `--write`, `--cycles`, ...)": [
        host("--scan", "--tcp", "127.0.0.1", "--slave", "3")],
    "`--scan-slaves` or `--scan-bauds` without `--scan`": [
        host("--tcp", "127.0.0.1", "--scan-slaves", "1-5")],
    "`--scan-slaves` out of 1 to 247 or the wrong way round, `0-5`, `9-3`, `x`": [
        host("--scan", "--tcp", "127.0.0.1", "--scan-slaves", "0-5", text=0),
        host("--scan", "--tcp", "127.0.0.1", "--scan-slaves", "9-3", text=1),
        host("--scan", "--tcp", "127.0.0.1", "--scan-slaves", "x", text=2)],
    "`--scan-bauds` a rate out of 50 to 4000000, not a number, or twice": [
        host("--scan", "--rtu", "/dev/null", "--scan-bauds", "10", text=0),
        host("--scan", "--rtu", "/dev/null", "--scan-bauds", "fast", text=1),
        host("--scan", "--rtu", "/dev/null", "--scan-bauds", "9600,9600", text=2)],
    "`--scan-bauds` with `--tcp`, or with `--baud`": [
        host("--scan", "--tcp", "127.0.0.1", "--scan-bauds", "9600", text=0),
        host("--scan", "--rtu", "/dev/null", "--baud", "9600", "--scan-bauds", "19200",
             text=1)],
    # quorlax-host: plug-in, working directory, device, peer
    "`--plugin` names no file": [host("--plugin", "/x.so")],
    "`--plugin` names a file that is no shared object": [host("--plugin", "/etc/hostname")],
    "a shared object without `get_providers`": [host("--plugin", "{libc}")],
    "`--workdir` that does not exist": [host("--workdir", "nodir")],
    "`--rtu` names no device": [host("--rtu", "/dev/nonexistent")],
    "`--rtu` names something that is not a terminal": [host("--rtu", "/dev/null")],
    "`--tcp` to a port nobody listens on": [
        host("--tcp", "127.0.0.1:1", "--cycles", "1", "--interval", "0")],
    # quorlax-host --config
    "missing or unreadable": [host("--config", "nofile.json")],
    "a syntax error": [host("--config", "broken.json", files={"broken.json": '{\n "a": }\n'})],
    "text after the document": [host("--config", "trailing.json",
                                     files={"trailing.json": '{"a":1} x\n'})],
    "a key given twice": [host("--config", "dup.json", files={"dup.json": '{"a":1,"a":2}\n'})],
    "configuration file // nested deeper than the reader goes": [
        host("--config", "deep.json", files={"deep.json": DEEP})],
    "registers file // nested deeper than the reader goes": [
        sim("--tcp", "127.0.0.1:0", "--registers", "deep.json", files={"deep.json": DEEP})],
    "Site file // nested deeper than the reader goes": [
        host("--site", "site.json", files=site('{"lines": ' + DEEP + "}"))],
    "a document that is not an object (`[1]`)": [
        host("--config", "array.json", files={"array.json": "[1]"})],
    '`"changeReport"` not an object': [
        host("--config", "cr3.json", files={"cr3.json": '{"changeReport": 1}'})],
    "a change-report entry not an object": [
        host("--config", "cr.json", files={"cr.json": '{"changeReport": {"015": 1}}'})],
    "a change-report value negative or not a number": [
        host("--config", "cr1.json",
             files={"cr1.json": '{"changeReport": {"015": {"absDelta": -1}}}'})],
    "an unknown change-report member": [
        host("--config", "cr2.json",
             files={"cr2.json": '{"changeReport": {"015": {"bogus": 1}}}'})],
    # the device's own settings, through quorlax-host
    '`"modbus"` not an object': [
        host("--config", "mb0.json", files={"mb0.json": '{"modbus": 1}'})],
    '`"modbus"` member out of range or of the wrong type': [
        host("--config", "mb.json", files={"mb.json": '{"modbus": {"slave": 0}}'})],
    '`"modbus"."parity"` not N, E or O': [
        host("--config", "mb2.json", files={"mb2.json": '{"modbus": {"parity": "X"}}'})],
    # the signal-definition file of a mode-1 unit, under its working directory
    "an unclosed section header": [
        ini("w1", "[AI]\nx=0000000001,a\n[ALARM\n")],
    "a line without `=` (also bytes that are not text)": [ini("wi", "[AI]\nno equals sign\n")],
    "a key twice in a section": [ini("wi", "[AI]\nx=0000000001,a\nx=0000000002,b\n")],
    "a section twice": [ini("wi", "[AI]\nx=0000000001,a\n[AI]\n")],
    "no `[AI]`, or `[AI]` empty": [ini("wi", "[ALARM]\nx=0000000001,a\n")],
    "no `[ALARM]`": [ini("w2", "[AI]\nx=0000000001,a\n")],
    "a directory where the file should be, an unreadable file": [
        ini("wj", None)],
    # quorlax-sim's command line
    "no line chosen": [sim()],
    "two lines": [sim("--tcp", "127.0.0.1:0", "--pty")],
    "an unknown option": [sim("--bogus")],
    "not a whole number": [sim("--pty", "--baud", "x")],
    "out of range: port, `--slave`, `--data-bits`, `--stop-bits`, `--step-ms`, "
    "`--drop-every` and `--exception-at` (from 1), `--max-connections` (1 to 1000), "
    "`--idle-timeout` (0 to 86400), `--fault-seed` (from 0)": [
        sim("--tcp", "127.0.0.1:0", "--max-connections", "0")],
    "a rate not from 0 to 1: `--drop-rate`, `--delay-rate`, `--corrupt-rate`": [
        sim("--tcp", "127.0.0.1:0", "--drop-rate", "1.5")],
    "`--parity X`, `--scenario busy`": [
        sim("--pty", "--parity", "X", text=0),
        sim("--tcp", "127.0.0.1:0", "--scenario", "busy", text=1)],
    "`--baud`, `--parity`, `--data-bits` or `--stop-bits` with `--tcp`": [
        sim("--tcp", "127.0.0.1:0", "--baud", "9600")],
    "`--line-speed` or `--turnaround-ms` with `--tcp`": [
        sim("--tcp", "127.0.0.1:0", "--line-speed")],
    "`--turnaround-ms` without `--line-speed`": [sim("--pty", "--turnaround-ms", "2")],
    "`--delay-slave` without `--delay-ms`": [sim("--pty", "--delay-slave", "2")],
    "`--turnaround-ms` not a number from 0 to 10000": [
        sim("--pty", "--line-speed", "--turnaround-ms=-1")],
    "`--registers N=FILE` for a slave the line does not serve": [
        sim("--tcp", "127.0.0.1:0", "--registers", "2=unit.json", files={"unit.json": "{}"})],
    "a host that does not resolve": [sim("--tcp", "no.such.host.invalid:0")],
    "a port in use": [sim("--tcp", "127.0.0.1:{busy_port}")],
    "a serial device that is missing or not a terminal": [
        sim("--rtu", "/dev/nonexistent", text=0), sim("--rtu", "/etc/hostname", text=1)],
    # quorlax-sim --registers
    "missing": [sim("--tcp", "127.0.0.1:0", "--registers", "nofile.json")],
    "not JSON (also a key given twice, text after the object)": [
        sim("--tcp", "127.0.0.1:0", "--registers", "broken.json",
            files={"broken.json": '{\n "a": }\n'})],
    "not an object": [sim("--tcp", "127.0.0.1:0", "--registers", "r4.json",
                          files={"r4.json": "[1]"})],
    "a key that is neither register nor record field": [
        sim("--tcp", "127.0.0.1:0", "--registers", "r2.json", files={"r2.json": '{"fan_speed": 1}'})],
    "a register outside 1 to 65": [
        sim("--tcp", "127.0.0.1:0", "--registers", "r3.json", files={"r3.json": '{"99": 1}'})],
    "a value not a whole number (text, fraction)": [
        sim("--tcp", "127.0.0.1:0", "--registers", "r5.json", files={"r5.json": '{"22": "x"}'})],
    "a value out of range": [
        sim("--tcp", "127.0.0.1:0", "--registers", "r1.json", files={"r1.json": '{"22": 40000}'})],
    # quorlax-host --site
    "not JSON": [host("--site", "site.json", files=site('{\n "site":\n}\n'))],
    "a member given twice": [
        host("--site", "site.json",
             files=site('{' + ONE_UNIT_LINE + ',\n "lines": []}\n'))],
    "text after the closing brace": [
        host("--site", "site.json", files=site('{' + ONE_UNIT_LINE + '\n}\n  x\n'))],
    "two lines with one name": [
        host("--site", "site.json", files=site(
            '{"lines": [{"name": "bus", "tcp": {"host": "127.0.0.1", "port": 1}, '
            '"units": [{"dataId": 1, "slave": 1, "config": {}}]},\n'
            '{"name": "bus", "tcp": {"host": "127.0.0.2", "port": 1}, '
            '"units": [{"dataId": 2, "slave": 1, "config": {}}]}]}\n'))],
    "a member not known, a wrong type or range": [
        host("--site", "site.json", files=site('{\n"keepdays": 1,\n' + ONE_UNIT_LINE + '}\n'),
             text=0),
        host("--site", "site.json", files=site(
            '{"lines": [{"name": "line 1", "retries": 101, "tcp": {"host": "127.0.0.1", '
            '"port": 1}, "units": [{"dataId": 1, "slave": 1, "config": {}}]}]}\n'), text=1)],
    "a configuration file or working directory that is not there": [
        host("--site", "site.json", files=unit_site('"config": "none.json"'), text=0),
        host("--site", "site.json", files=unit_site('"config": {}, "workDir": "nodir"'), text=1)],
    "a working directory the system cannot take (too long, a file on its way)": [
        host("--site", "site.json", files=unit_site('"config": {}, "workDir": "' + "w" * 5000 + '"'))],
    "one serial device on two lines (after `..` and links)": [
        host("--site", "site.json", files=site(
            '{"lines": [\n'
            '{"name": "a", "serial": {"device": "/dev/ttyS7"}, '
            '"units": [{"dataId": 1, "slave": 1, "config": {}}]},\n'
            '{"name": "b", "serial": {"device": "/dev/../dev/ttyS7"}, '
            '"units": [{"dataId": 2, "slave": 1, "config": {}}]}]}\n'))],
    "one TCP gateway and slave on two lines": [
        host("--site", "site.json", files=site(
            '{"lines": [{"name": "a", "tcp": {"host": "gw", "port": 502}, "units": [\n'
            '{"dataId": 1, "slave": 1, "config": {}}, {"dataId": 2, "slave": 2, "config": {}}]},\n'
            '{"name": "b", "tcp": {"host": "gw", "port": 502}, "units": ['
            '{"dataId": 3, "slave": 3, "config": {}}, {"dataId": 4, "slave": 2, "config": {}}]}]}\n'))],
    "two units with one data ID": [
        host("--site", "dup.json", files={"dup.json":
             '{"lines": [{"name": "line 1", "tcp": {"host": "127.0.0.1", "port": 1}, "units": [\n'
             '{"dataId": 1, "slave": 1, "config": {}}, {"dataId": 1, "slave": 2, "config": {}}]}]}\n'})],
    "a line's `\"guardMs\"` (0 to 10000), `\"connectDelayMs\"` (0 to 60000) or "
    "`\"timeoutMs\"` (10 to 60000) not a whole number in range": [
        host("--site", "site.json", files=site(
            '{"lines": [{"name": "line 1",\n"guardMs": 2.5, "tcp": {"host": "127.0.0.1", '
            '"port": 1}, "units": [{"dataId": 1, "slave": 1, "config": {}}]}]}\n'))],
    "`\"connectDelayMs\"` on a serial line": [
        host("--site", "site.json", files=site(
            '{"lines": [{"name": "bus",\n"connectDelayMs": 100, "serial": {"device": "/dev/x"}, '
            '"units": [{"dataId": 1, "slave": 1, "config": {}}]}]}\n'))],
    "two units with one slave address on a line": [
        host("--site", "site.json", files=site(
             '{"lines": [{"name": "line 1", "tcp": {"host": "127.0.0.1", "port": 1}, "units": [\n'
             '{"dataId": 1, "slave": 3, "config": {}},\n{"dataId": 2, "slave": 3, "config": {}}]}]}\n'))],
    "a history store that cannot be made (also for one unit)": [
        host("--tcp", "127.0.0.1:1", "--history", "/tmp/nope/h.sqlite")],
    "a history file that is no store": [
        host("--tcp", "127.0.0.1:1", "--history", "notdb.sqlite",
             files={"notdb.sqlite": "this is no database, " * 100})],
    # the site file's "snmp" and the --snmp options, refused before anything is polled
    '`"snmp"` not an object, `"snmp": 161`': [
        host("--site", "site.json", files=snmp_site("161"))],
    'an unknown member of `"snmp"`, `"bogus": 1`': [
        host("--site", "site.json", files=snmp_site('{"listen": "1161", "bogus": 1}'))],
    'a receiver address that is none, `"no host!"`': [
        host("--site", "site.json", files=snmp_receiver('{"address": "no host!"}'))],
    'a receiver port out of range, `"192.0.2.1:70000"`': [
        host("--site", "site.json", files=snmp_receiver('{"address": "192.0.2.1:70000"}'))],
    'a version 2c receiver without `"community"`': [
        host("--site", "site.json", files=snmp_receiver('{"address": "192.0.2.1"}'))],
    'an SNMPv3 trap, `"version": "3", "notify": "trap"`': [
        host("--site", "site.json", files=snmp_receiver(
            '{"address": "192.0.2.1", "version": "3", "user": "noc"}'))],
    'an SNMPv3 receiver whose user is not in `"users"`': [
        host("--site", "site.json", files=snmp_receiver(
            '{"address": "192.0.2.1", "version": "3", "notify": "inform", "user": "noc"}'))],
    'a pass phrase in the site file, `"authPass": "..."`': [
        host("--site", "site.json", files=snmp_site(
            '{"listen": "1161", "users": [{"name": "noc", "authPass": "secret12"}]}'))],
    '`"authPassEnv"` naming an unset variable': [
        host("--site", "site.json", files=snmp_site(
            '{"listen": "1161", "users": [{"name": "noc", '
            '"authPassEnv": "QUORLAX_NO_SUCH_VARIABLE", "privPassEnv": "HOME"}]}'))],
    "a pass-phrase file of fewer than 8 characters": [
        host("--site", "site.json", files={**snmp_site(
            '{"listen": "1161", "users": [{"name": "noc", "authPassFile": "long.txt", '
            '"privPassFile": "short.txt"}]}'), "long.txt": "long enough\n", "short.txt": "short\n"})],
    'a community with a space, `"my community"`': [
        host("--site", "site.json", files=snmp_site(
            '{"listen": "1161", "communities": ["my community"]}'))],
    'both `"listen"` and `"agentx"`': [
        host("--site", "site.json", files=snmp_site(
            '{"listen": "1161", "agentx": "/var/agentx/master"}'))],
    'an agent nobody may read, `{"listen": "1161"}`': [
        host("--site", "site.json", files=snmp_site('{"listen": "1161"}'))],
    "the agent on port 0": [
        host("--site", "site.json", files=snmp_site('{"listen": "0", "communities": ["c"]}'))],
    "`--snmp` without `--snmp-community`": [host("--tcp", "127.0.0.1:1", "--snmp", "1161")],
    "`--snmp` with `--site`; `--snmp-inform` without `--history`": [
        host("--site", "site.json", "--snmp", "1161", files=site("{" + ONE_UNIT_LINE + "}"),
             text=0),
        host("--tcp", "127.0.0.1:1", "--snmp-inform", "192.0.2.1", "--snmp-community", "c",
             text=1)],
    # the site file's "mqtt" and --mqtt, refused before anything is polled
    '`"mqtt"` not an object, `"mqtt": "mqtt://h"`': [
        host("--site", "site.json", files=mqtt_site('"mqtt://h"'))],
    'an unknown member, `"bogus": 1`': [
        host("--site", "site.json", files=mqtt_site('{"url": "mqtt://h", "bogus": 1}'))],
    'a URL of another scheme, `"http://h"`, or `--mqtt ftp://h`': [
        host("--site", "site.json", files=mqtt_site('{"url": "http://h"}'), text=0),
        host("--tcp", "127.0.0.1:1", "--history", "h.sqlite", "--mqtt", "ftp://h", text=1)],
    "a user or password in the URL, `mqtt://u:p@h`": [
        host("--site", "site.json", files=mqtt_site('{"url": "mqtt://u:p@h"}'))],
    "a port out of range, `mqtt://h:99999`": [
        host("--site", "site.json", files=mqtt_site('{"url": "mqtt://h:99999"}'))],
    '`"password"` in the site file': [
        host("--site", "site.json", files=mqtt_site('{"url": "mqtt://h", "password": "p"}'))],
    "a password file that cannot be read, or is empty": [
        host("--site", "site.json", files=mqtt_site(
            '{"url": "mqtt://h", "user": "u", "passwordFile": "/etc/quorlax/nofile"}'))],
    '`"passwordEnv"` naming an unset variable': [
        host("--site", "site.json", files=mqtt_site(
            '{"url": "mqtt://h", "user": "u", "passwordEnv": "QUORLAX_NO_SUCH_VARIABLE"}'))],
    'a number out of range, `"keepAlive": 2`': [
        host("--site", "site.json", files=mqtt_site('{"url": "mqtt://h", "keepAlive": 2}'))],
    'a readings bound out of range, `"readingsLimit": 0`, `"readingsMaxAgeHours": 0`': [
        host("--site", "site.json",
             files=mqtt_site('{"url": "mqtt://h", "readingsLimit": 0}'), text=0),
        host("--site", "site.json",
             files=mqtt_site('{"url": "mqtt://h", "readingsMaxAgeHours": 0}'), text=1)],
    '`"caFile"` that does not exist; TLS members with `mqtt://`': [
        host("--site", "site.json",
             files=mqtt_site('{"url": "mqtts://h", "caFile": "/tmp/no.crt"}'), text=0),
        host("--site", "site.json",
             files=mqtt_site('{"url": "mqtt://h", "caFile": "/etc/hostname"}'), text=1)],
    'a base topic with a wildcard, `"a/#"`': [
        host("--site", "site.json", files=mqtt_site('{"url": "mqtt://h", "baseTopic": "a/#"}'))],
    '`"writable"` not a list, or a register out of 0..65535': [
        host("--site", "site.json", files=site(
            '{"lines": [{"name": "line 1", "tcp": {"host": "127.0.0.1", "port": 1}, '
            '"units": [{"dataId": 1, "slave": 1, "config": {}, "writable": 13}]}]}'), text=0),
        host("--site", "site.json", files=site(
            '{"lines": [{"name": "line 1", "tcp": {"host": "127.0.0.1", "port": 1}, '
            '"units": [{"dataId": 1, "slave": 1, "config": {}, "writable": [70000]}]}]}'),
            text=1)],
    "`--mqtt` with `--site`; `--mqtt` without `--history`": [
        host("--site", "site.json", "--mqtt", "mqtt://h", files=site("{" + ONE_UNIT_LINE + "}"),
             text=0),
        host("--tcp", "127.0.0.1:1", "--mqtt", "mqtt://h", text=1)],
    # the site file's "webhooks" and --webhook, refused before anything is polled
    '`"webhooks"` not a list, `"webhooks": {"url": "https://h"}`': [
        host("--site", "site.json", files=webhook_site('{"url": "https://h"}'))],
    'a receiver that is no object, `"webhooks": [1]`, or one without `"url"`': [
        webhook("1", text=0), webhook("{}", text=1)],
    'a receiver\'s unknown member, `"bogus": 1`': [
        webhook('{"url": "https://h/", "bogus": 1}')],
    'a receiver URL of another scheme, `"ftp://h/"`, or `--webhook ftp://h/`': [
        webhook('{"url": "ftp://h/"}', text=0),
        host("--tcp", "127.0.0.1:1", "--history", "h.sqlite", "--webhook", "ftp://h/", text=1)],
    'a receiver URL without a host, `"https:///x"`; with a space; with a fragment, `"https://h/#x"`': [
        webhook('{"url": "https:///x"}', text=0), webhook('{"url": "https://h/a b"}', text=1),
        webhook('{"url": "https://h/#x"}', text=2)],
    "a user or password in a receiver URL, `https://u:p@h/`, also with `--webhook`": [
        webhook('{"url": "https://u:p@h/"}', text=0),
        host("--tcp", "127.0.0.1:1", "--history", "h.sqlite", "--webhook", "https://u:p@h/",
             text=1)],
    "one receiver URL twice": [webhook('{"url": "https://h/x"}, {"url": "https://h/x"}')],
    '`"token"` in the site file': [webhook('{"url": "https://h/", "token": "t"}')],
    "a token file that cannot be read, is empty, or holds a space": [
        webhook('{"url": "https://h/", "tokenFile": "/etc/quorlax/nofile"}', text=0),
        host("--site", "site.json", files={**webhook_site(
            '[{"url": "https://h/", "tokenFile": "empty.token"}]'), "empty.token": "\n"}, text=1),
        host("--site", "site.json", files={**webhook_site(
            '[{"url": "https://h/", "tokenFile": "spaced.token"}]'), "spaced.token": "a b\n"},
            text=2)],
    'a receiver\'s `"caFile"` that does not exist, or with `http://`': [
        webhook('{"url": "https://h/", "caFile": "/tmp/no.crt"}', text=0),
        webhook('{"url": "http://h/", "caFile": "/etc/hostname"}', text=1)],
    "a receiver's number out of range, on a line of its own": [
        webhook('{"url": "https://h/",\n "queueLimit": 0}', text=0),
        webhook('{"url": "https://h/", "timeoutSeconds": 0}', text=1),
        webhook('{"url": "https://h/", "retryMinSeconds": 5, "retryMaxSeconds": 1}', text=2)],
    "`--webhook` with `--site`; `--webhook` without `--history`": [
        host("--site", "site.json", "--webhook", "https://h/",
             files=site("{" + ONE_UNIT_LINE + "}"), text=0),
        host("--tcp", "127.0.0.1:1", "--webhook", "https://h/", text=1)],
    # the site file's "http"
    "the site file's `\"http\": {\"listen\": \"1.2.3\"}`": [
        host("--site", "site.json", files=http_site('{"listen": "1.2.3"}'))],
    "`\"http\": \"8080\"`, an unknown member in `\"http\"`": [
        host("--site", "site.json", files=http_site('"8080"'), text=0),
        host("--site", "site.json", files=http_site('{"port": 8080}'), text=1)],
    "`\"tls\"` not an object, or without `\"key\"`": [
        host("--site", "site.json", files=http_site('{"listen": "0", "tls": 1}'), text=0),
        host("--site", "site.json",
             files=http_site('{"listen": "0", "tls": {"certificate": "c.pem"}}'), text=1)],
    "a certificate or key that is missing (status 2)": [
        host("--site", "site.json", "--cycles", "1",
             files=http_site('{"listen": "0", "tls": {"certificate": "none.crt", '
                             '"key": "none.key"}}'))],
    "`\"listen\": \"0.0.0.0:8443\"` without `\"users\"`, or with them but without `\"tls\"` "
    "(also `--http`)": [
        host("--site", "site.json", files=http_site('{"listen": "0.0.0.0:8443"}'), text=0),
        host("--site", "site.json",
             files=http_site('{"listen": "0.0.0.0:8443", "users": "u.json"}'), text=1)],
    "`\"loopbackReadOnly\"` not true or false, or without `\"users\"`": [
        host("--site", "site.json",
             files=http_site('{"listen": "0", "loopbackReadOnly": 1}'), text=0),
        host("--site", "site.json",
             files=http_site('{"listen": "0", "loopbackReadOnly": true}'), text=1)],
    "a users file that is missing, not JSON, with an unknown member, a name twice, a role or "
    "hash not ours (status 2)": [
        host("--site", "site.json", "--cycles", "1",
             files=http_site('{"listen": "0", "users": "none.json"}'), text=0),
        host("--site", "site.json", "--cycles", "1",
             files=dict(http_site('{"listen": "0", "users": "users.json"}'),
                        **{"users.json": '{"users": [{"name": "ana", "pass": 1}]}'}), text=2),
        host("--site", "site.json", "--cycles", "1",
             files=dict(http_site('{"listen": "0", "users": "users.json"}'),
                        **{"users.json": '{"users": [{"name": "ana", "role": "root"}]}'}),
             text=3)],
    "`--add-user FILE NAME ROLE` with a role other than viewer or operator, a name not "
    "allowed, a pass phrase under 8 bytes, no pass phrase, or a broken users file (status 2)": [
        host("--add-user", "users.json", "ana", "admin", text=0),
        host("--add-user", "users.json", "a b", "viewer", text=1)],
    "`--add-user` without NAME and ROLE, or with other options": [
        host("--add-user", "users.json")],
    "a `\"writable\"` entry object without `\"min\"` and `\"max\"` or `\"values\"`, "
    "`\"min\"` above `\"max\"`, an unknown member, a register twice": [
        host("--site", "site.json", files=unit_site('"config": {}, "writable": [{"register": 13}]'),
             text=0),
        host("--site", "site.json",
             files=unit_site('"config": {}, "writable": [{"register": 1, "min": 5, "max": 1}]'),
             text=1),
        host("--site", "site.json",
             files=unit_site('"config": {}, "writable": [13, {"register": 13, "values": [85]}]'),
             text=3)],
    # quorlax-history
    "`--data-id 99`, a unit the store holds no record of": [
        history("h.sqlite", "export", "--data-id", "99", files={"h.sqlite": STORE})],
    "a damaged store (cut short, overwritten)": [
        history("h.sqlite", "export", "--data-id", "1", files={"h.sqlite": DAMAGED_STORE})],
    "`audit --plugin FILE`": [
        history("h.sqlite", "audit", "--plugin", "x.so", files={"h.sqlite": STORE})],
    "`--from` after `--to`": [
        history("h.sqlite", "export", "--data-id", "1", "--from", "2026-12-15T10:00:00Z",
                "--to", "2026-12-15")],
    "a time that is no time, a day not in its month (`2026-02-30`), after 2261": [
        history("h.sqlite", "export", "--data-id", "1", "--from", "2026-02-30")],
    # quorlax-ingest
    "no `--config`, an unknown option": [ingest(text=0), ingest("--bogus", text=1)],
    "a configuration without `\"database\"`, an unknown member": [
        ingest("--config", "ingest.json", files={"ingest.json": '{"brokers": []}'}, text=0),
        ingest("--config", "ingest.json", files={"ingest.json": '{"database": "x", "bogus": 1}'},
               text=1)],
    "no broker, a broker without sites": [
        ingest("--config", "ingest.json", files={"ingest.json": '{"database": "x"}'}, text=0),
        ingest("--config", "ingest.json",
               files={"ingest.json": '{"database": "x", "brokers": [{"url": "mqtt://h"}]}'},
               text=1)],
    "a broker URL not `mqtt://`, `\"mqtts://h\"`": [
        ingest("--config", "ingest.json", files={"ingest.json":
               '{"database": "x", "brokers": [{"url": "mqtts://h", "sites": [{"name": "a"}]}]}'})],
    "a site name that is no topic level without `\"baseTopic\"`, a site twice": [
        ingest("--config", "ingest.json", files={"ingest.json":
               '{"database": "x", "brokers": [{"url": "mqtt://h", "sites": [{"name": "a b"}]}]}'},
               text=0),
        ingest("--config", "ingest.json", files={"ingest.json":
               '{"database": "x", "brokers": [{"url": "mqtt://h", '
               '"sites": [{"name": "a"}, {"name": "a"}]}]}'}, text=1)],
    "`\"batch\"` or `\"keepAlive\"` out of range": [
        ingest("--config", "ingest.json", files={"ingest.json": '{"database": "x", "batch": 0}'})],
    # the web outlet's address
    "`--http 99999`, `--http example.org:80`, `--http ::1:80`": [
        host("--tcp", "127.0.0.1:1", "--http", "99999")],
}

# Rows checked by another test, with its name: they need a running controller, a
# broker, a full disk, a second process, bytes on a wire or calls into the device.
ELSEWHERE = {}


def checked_in(test, *inputs):
    for row_input in inputs:
        ELSEWHERE[row_input] = test


checked_in("tests/e2e/host/HostOptionsTest.cpp (HostOptionsRefused)",
           "`--alarms URL` with any other option",
           "`--events` with `--json`")
checked_in("tests/site/SiteProgramTest.cpp (EventsLevelIsForASite)",
           "`--events` for one unit (no `--site`, no installed site file)")
checked_in("tests/site/SiteProgramTest.cpp (AlarmsOptionRefusesAnAddressThatIsNoWebOutlet, "
           "AlarmsOptionPrintsTheActiveAlarmsOfARunningController)",
           "`--alarms ftp://host/`, `--alarms http://host:99999/`, "
           "`--alarms http://host/api/units` (status 2)",
           "`--alarms URL` where no controller listens, or that answers no alarm list "
           "(status 1)")
checked_in("tests/e2e/HostBadInputTest.cpp (NotAPlugin, ThrowingPlugin)",
           "a plug-in that offers no serial-device provider, creates no device, or a device "
           "that is not a Modbus device",
           "a plug-in whose `get_providers` throws")
checked_in("tests/site/HostEdgesTest.cpp, tests/site/UnitStatisticsTest.cpp",
           "`--tcp` to a gateway that never answers the connection")
checked_in("tests/unit (DeviceSettingsTest, ThresholdTablesTest), tests/e2e/HostOperationTest.cpp",
           '`"appSetting"` not an object, or `"b_mode"` missing',
           '`"b_mode"` text or number of any value',
           "mode 1 and no signal-definition file under `./ini/`",
           "mode 1 and a YAML file chosen first (`ini/1.yaml`), which is not read",
           '`"thresholdSetting"` of the wrong shape (a number, an array of numbers, entries '
           "without their members) in modes 3 and 5",
           "a member of a type the device cannot read as text (an object where a limit belongs)",
           "a threshold limit that is not a number")
checked_in("tests/unit (SignalDefinitionFileTest, ModeChecksTest)",
           "an `[AI]` signal ID shorter than 9 characters",
           "an `[AI]` key that names no document member", "a value without a comma",
           "a YAML file found first (`./ini/1.yaml`)")
checked_in("tests/unit/IoControlTest.cpp",
           "206/210 with fewer than 4 bytes", "206/210/310/320 with a negative length",
           "a length with no request data (null pointer)", "210 with an odd length",
           "210 with more than 123 values",
           "310 (320 outside mode 1) with text that is not JSON, or JSON nested too deeply "
           "for the library",
           "801 with a buffer smaller than the text (or none)",
           "803 with room for less than a pointer", "801 before the first completion",
           "any other code")
checked_in("tests/e2e (StrayFrameTest, HostOverTcpTest, PollLoopTest), tests/unit/ReplyMatchTest.cpp,"
           " tests/site/UnitStatisticsTest.cpp",
           "none within `--timeout` (unit silent, reply dropped)", "late (after the time-out)",
           "trickled byte by byte", "duplicated (TCP)", "duplicated (RTU)",
           "another transaction ID (TCP)", "truncated", "another unit (TCP) / slave (RTU)",
           "another protocol ID (TCP)", "a wrong register count", "another function",
           "a bad checksum (RTU)", "a write echo naming another register",
           "a write echo with another value or count", "an exception",
           "the TCP connection closed by the unit")
checked_in("tests/sim/program_test.py",
           "the serial line lost while serving")
checked_in("tests/sim (SimulatorConnectionsTest, TcpFramingTest, SimulatorPtyTest, descriptors_test.py)",
           "a read outside registers 1 to 65, any request covering `--exception-at`",
           "another function code",
           "a count beyond the protocol's limits, a byte count that does not match, a request "
           "too short for its function",
           "a request for another unit", "TCP: a request in pieces, or several back to back",
           "TCP: half a request, or a request trickled byte by byte",
           "TCP: a header whose length cannot be Modbus (below 2 or past 260 bytes)",
           "TCP: a master beyond `--max-connections` (16)",
           "TCP: no whole request for `--idle-timeout` seconds (300; half a request does not count)",
           "TCP: a master that leaves its replies unread until its socket is full",
           "TCP: descriptors run out", "RTU: a bad checksum, a frame cut short")
checked_in("tests/mqtt (a real broker: HostMqttTest, TlsBrokerTest, PublisherBrokerTest, WriteCommandTest)",
           "not listening, down", "a name that does not resolve",
           "a certificate that does not verify (other CA, other name)",
           "a wrong user name or password", "the connection lost", "the outbox full",
           "on a topic whose unit is not a data ID written plainly: `units/01/set`, "
           "`units/abc/set`, `units/4294967296/set`, `units/0/set`",
           'a NUL byte in the command, `{"id":"w",...}` followed by NUL and more',
           "to a unit announced disconnected", "to a unit that already has 16 writes waiting",
           "waiting while its unit was announced disconnected")
checked_in("tests/webhook/HostWebhookTest.cpp (receiver processes, HTTP and HTTPS)",
           "a receiver not listening, down", "a receiver answering anything but 2xx",
           "a receiver's answer not within `\"timeoutSeconds\"`",
           "a receiver's certificate for another name, or from another authority",
           "a receiver's queue full",
           "a receiver's queue in a store another program holds locked")
checked_in("tests/snmp/snmp_agent_test.py (snmpwalk, snmpget, snmpset against the agent)",
           "a wrong community", "a SET", "an instance the MIB does not have",
           "the agent's port taken by another program")
checked_in("tests/snmp (snmp_robustness_test.py, snmp_v3_test.py, snmp_notify_test.py, "
           "snmp_agentx_test.py)",
           "a damaged, cut-short, oversized or hostile packet",
           "a GETBULK asking for 10000 rows of a site of 60 units",
           "SNMPv3: a wrong pass phrase, an unknown user, authNoPriv",
           "a trap or inform receiver down, unreachable",
           "`snmpd` not there or restarted (`\"agentx\"`)")
checked_in("tests/site/SiteProgramTest.cpp, tests/site/SiteReloadTest.cpp",
           "a mode-1 unit with no signal-definition file under its working directory, "
           "or only a YAML one",
           "a site file named relative to a working directory that is gone (on SIGHUP)",
           "a unit added on SIGHUP after the controller's working directory was removed",
           "the site file read again on SIGHUP with an error")
checked_in("tests/site (SiteProgramTest, SiteHistoryTest), tests/mqtt/OutboxTest.cpp",
           "the disk full while running (or the file over its size limit)",
           "the store locked by another program while running",
           "no file descriptor left (a site of many lines under a low `ulimit -n`)",
           "a second controller on a store another one is using",
           "a damaged history store (cut short, overwritten), at start",
           "the MQTT outbox's store locked by another program or the disk full, while running",
           "the active alarms cannot be kept in the store (disk full)",
           "a stored record of the wrong length, at start")
checked_in("tests/site/HistoryProgramTest.cpp (a store written by the controller)",
           "a store in a folder the user cannot write, with a WAL file holding rows")
checked_in("tests/site/SiteSeamTest.cpp (WritesOutsideADeclaredRangeAreRefusedWithTheReason)",
           "a value outside the range the site file's `\"writable\"` declares for the register "
           "(from any outlet)")
checked_in("tests/http/WebLoginTest.cpp, tests/browser/ControlPageTest.cpp",
           "on `SIGHUP`, a users file that cannot be read",
           "a wrong pass phrase or user name; five of them from one address (ten for one name)",
           "a login that is not JSON `{\"user\",\"password\"}`",
           "no login, a malformed or unknown session cookie or token, an expired one, a Bearer "
           "token as the cookie",
           "a write by a viewer; a cookie POST without its CSRF token, without Origin, from "
           "another Origin; anything marked `Sec-Fetch-Site: cross-site`",
           "a write to a register off the unit's list, to one without a range, outside the "
           "range, not a whole number, a body not `{\"register\",\"value\"}`",
           "a write the unit does not confirm")
checked_in("tests/http/HttpsTest.cpp (certificates made with openssl, openssl s_client)",
           "a certificate that is not PEM, a key that is not the certificate's (status 2)",
           "on `SIGHUP`, a certificate or key that cannot be used",
           "a TLS 1.0 or 1.1 handshake, a TLS 1.2 suite without forward secrecy or with CBC, "
           "plain HTTP to the HTTPS port",
           "a connection to the private port the server listens on behind TLS",
           "a TLS handshake not done within 3 s (sent a byte at a time, or nothing)")
checked_in("tests/mqtt/WriteAuditTest.cpp",
           "`/api/audit?limit=0`, `limit=9999`, another parameter")
checked_in("tests/http (RequestParsingTest, HistoryApiTest, StatusServerTest, ConnectionFloodTest)",
           "a port in use, an address not of this machine", "an unknown path, `/nothing`",
           "an unknown data ID, `/api/units/77`",
           "a data ID that is no number or too large, `/api/units/north`",
           "a bad time (also a day not in its month, `2026-02-30`, or after 2261), `from` after "
           "`to`, a bad `every`, an unknown parameter, a broken `%`-escape",
           "a window of more than 10000 records",
           "history from a damaged store (or one locked by another program)",
           "history on a site that keeps none", "a query over 4 KiB",
           "PUT, DELETE, ...; POST to a route that only reads",
           "a request head over 16 KiB, bytes that are not HTTP",
           "a header folded over two lines, a header line without a colon, a control character "
           "in the target or a header",
           "an escaped NUL in the path, `/api/units%00/1`; a broken `%`-escape in the path",
           "a `Content-Length` that is no number, a body in chunks; two different lengths; a body "
           "over 64 KiB; an HTTP version other than 1.x",
           "an absolute URL of another host or port, `GET http://example.org/api/units`",
           "`OPTIONS *`; `*` with another method",
           "a thousand connections at once",
           "a client that sends nothing, or its request a line at a time")
checked_in("tests/site (OneUnitRunTest, SiteProgramTest, HostEdgesTest), tests/http/MetricsTest.cpp",
           "SIGINT (Ctrl-C), SIGTERM", "SIGUSR1", "SIGHUP", "SIGPIPE (peer gone)",
           "SIGXFSZ (history file over its size limit)", "others")
checked_in("tests/ingest/IngestTest.cpp (BadInputIsKeptAsideWithItsReasonAndADatabaseAwayLosesNothing, "
           "AnOutageAndARestartOfTheControllerReachTheDatabaseAsTheHistoryHasThem)",
           "a payload that is not JSON or not an object; without `\"seq\"`, a `\"dataId\"` "
           "not the topic's, a time that is none; a NUL character",
           "a message of a site not in the configuration",
           "a payload the database refuses",
           "the database away at the start, or lost while running",
           "the broker away, or the connection lost")
checked_in("tests/unit/DeviceLifecycleTest.cpp, tests/fuzz/load_from_cache_fuzz.cpp",
           "a length other than 93 bytes, or no data", "93 bytes of any content")

# Tables that are no inputs: the fuzz targets and their runs.
NOT_INPUT_SECTIONS = {"Fuzzing", "Long runs"}


def key_of(row, keys):
    """The key of keys that names the row, or None."""
    for key in keys:
        section_word, _, row_input = key.rpartition(" // ")
        if row_input == row.input and section_word in row.section:
            return key
    return None


class BadInputCatalogueTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rows = [row for row in catalogue_rows() if row.section not in NOT_INPUT_SECTIONS]

    def test_every_row_is_run_or_named_elsewhere(self):
        self.assertFalse(set(RUNS) & set(ELSEWHERE), "rows both run and named elsewhere")
        known = set(RUNS) | set(ELSEWHERE)
        unknown = [f"{row.section}: {row.input}" for row in self.rows
                   if key_of(row, known) is None]
        self.assertFalse(unknown, "rows of docs/bad-input.md neither run here nor named in "
                                  "ELSEWHERE (add a run to RUNS, or the test that checks "
                                  "them):\n" + "\n".join(unknown))
        used = {key_of(row, known) for row in self.rows}
        gone = sorted(known - used)
        self.assertFalse(gone, "inputs of this test no longer in docs/bad-input.md:\n"
                         + "\n".join(gone))

    def test_catalogue_rows_are_what_the_programs_print(self):
        for row in self.rows:
            for run in RUNS.get(key_of(row, RUNS), []):
                with self.subTest(row=row.input, arguments=run["arguments"]):
                    self.check(row, run)

    def write_store(self, path, damaged):
        """A history store of unit 1 with one record: a controller's cycle against the simulator."""
        simulator = subprocess.Popen(
            target_program.command(PROGRAMS["quorlax-sim"], "--tcp", "127.0.0.1:0"),
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            address = simulator.stdout.readline().strip()
            polled = subprocess.run(
                target_program.command(PROGRAMS["quorlax-host"], "--plugin", PLUGIN, "--tcp",
                                       address, "--cycles", "1", "--history", path),
                cwd=os.path.dirname(path), capture_output=True, text=True, timeout=120)
            self.assertEqual(polled.returncode, 0, polled.stderr)
        finally:
            simulator.terminate()
            simulator.wait(timeout=60)
            simulator.stdout.close()
        if damaged:
            # Overwrite everything after the file's header: its pages are no store any more.
            with open(path, "r+b") as store:
                store.seek(100)
                store.write(b"\xa5" * (os.path.getsize(path) - 100))

    def check(self, row, run):
        if run["program"] not in PROGRAMS:
            self.skipTest(run["program"] + " is not built here")
        if os.environ.get("QUORLAX_WITHOUT_SNMP") and (
                any(argument.startswith("--snmp") for argument in run["arguments"]) or
                any('"snmp"' in content for content in run["files"].values()
                    if isinstance(content, str))):
            self.skipTest("the SNMP outlet is not built here")
        self.assertLess(run["text"], len(row.texts), "the row quotes no such text")
        with tempfile.TemporaryDirectory() as folder, socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            for name, content in run["files"].items():
                path = os.path.join(folder, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                if content is STORE or content is DAMAGED_STORE:
                    self.write_store(path, damaged=content is DAMAGED_STORE)
                elif not name.endswith("/"):  # a name ending in / is made a directory
                    with open(path, "w", encoding="utf-8") as file:
                        file.write(content)
            arguments = [argument.format(busy_port=busy.getsockname()[1], libc=system_libc())
                         for argument in run["arguments"]]
            if run["program"] == "quorlax-host" and "--plugin" not in arguments:
                arguments = ["--plugin", PLUGIN, *arguments]
            done = subprocess.run(
                target_program.command(PROGRAMS[run["program"]], *arguments),
                cwd=folder, capture_output=True, text=True, timeout=120,
                stdin=subprocess.DEVNULL)
        printed = done.stdout + done.stderr
        expected_status = row.status if row.status is not None else run["status"]
        self.assertRegex(printed, row.pattern(run["text"]),
                         f"docs/bad-input.md says `{row.texts[run['text']]}`")
        self.assertEqual(done.returncode, expected_status, printed)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
