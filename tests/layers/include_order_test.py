#!/usr/bin/env python3
"""The layers include in one direction only: host/ <- wire/ <- site/ <-
the outlets mqtt/, http/, snmp/ and webhook/ <- apps/. No file of a library includes a
header of a layer above it, of a sibling outlet or of a program, and a
header named without a folder is one beside the file that includes it.

usage: include_order_test.py SOURCE_DIR
"""
import os
import re
import sys
import unittest

SOURCE_DIR = os.path.realpath(sys.argv[1])
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)

# What each library folder must not include.
FORBIDDEN = {
    "host": {"wire", "sim", "site", "mqtt", "http", "snmp", "webhook", "apps"},
    "wire": {"sim", "site", "mqtt", "http", "snmp", "webhook", "apps"},
    "sim": {"site", "mqtt", "http", "snmp", "webhook", "apps"},
    "site": {"mqtt", "http", "snmp", "webhook", "apps"},
    "mqtt": {"http", "snmp", "webhook", "apps"},
    "http": {"mqtt", "snmp", "webhook", "apps"},
    "snmp": {"mqtt", "http", "webhook", "apps"},
    "webhook": {"mqtt", "http", "snmp", "apps"},
    "ingest": {"mqtt", "http", "snmp", "webhook", "apps"},
}


def sources(folder):
    for name in sorted(os.listdir(os.path.join(SOURCE_DIR, folder))):
        if name.endswith((".h", ".cpp")):
            yield os.path.join(folder, name)


class IncludeOrderTest(unittest.TestCase):
    def test_no_library_includes_a_layer_above_it(self):
        for folder, forbidden in FORBIDDEN.items():
            for path in sources(folder):
                with open(os.path.join(SOURCE_DIR, path), encoding="utf-8") as source:
                    included = INCLUDE.findall(source.read())
                for header in included:
                    with self.subTest(file=path, header=header):
                        if "/" in header:
                            self.assertNotIn(header.split("/")[0], forbidden)
                        else:
                            # A bare name reaches a folder only through an
                            # include path: it must be the file's neighbour.
                            self.assertTrue(
                                os.path.exists(os.path.join(SOURCE_DIR, folder, header)),
                                "not beside it")

    def test_apps_holds_programs_only(self):
        for program in sorted(os.listdir(os.path.join(SOURCE_DIR, "apps"))):
            folder = os.path.join(SOURCE_DIR, "apps", program)
            if os.path.isdir(folder):
                with self.subTest(program=program):
                    self.assertTrue(os.path.exists(os.path.join(folder, "main.cpp")))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
