#!/usr/bin/env python3
"""An installed tree works from wherever it lies: it is installed into a
temporary prefix, moved elsewhere, and its quorlax-host completes a poll
cycle against its quorlax-sim with its own plug-in, reading its own site
file; nothing in it points back into the build or source tree.

usage: installed_tree_test.py BUILD_DIR SOURCE_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR = os.path.realpath(sys.argv[1])
SOURCE_DIR = os.path.realpath(sys.argv[2])


def install_and_move(scratch):
    first = os.path.join(scratch, "first")
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", first],
                   check=True, stdout=subprocess.DEVNULL)
    moved = os.path.join(scratch, "elsewhere", "moved")
    os.makedirs(os.path.dirname(moved))
    shutil.move(first, moved)
    return moved


def find_one(root, name):
    for folder, _, files in os.walk(root):
        if name in files:
            return os.path.join(folder, name)
    raise AssertionError(f"{name} is not installed under {root}")


class Simulator:
    """The moved tree's quorlax-sim on a free loopback port."""

    def __init__(self, prefix):
        self.process = subprocess.Popen(
            [os.path.join(prefix, "bin", "quorlax-sim"), "--tcp", "0", "--scenario", "static"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.address = self.process.stdout.readline().strip()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.process.terminate()
        self.process.communicate(timeout=30)


class InstalledTreeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="quorlax-install-")
        cls.prefix = install_and_move(cls.scratch)
        cls.host = os.path.join(cls.prefix, "bin", "quorlax-host")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def test_moved_host_completes_a_cycle_against_moved_simulator(self):
        with Simulator(self.prefix) as simulator:
            self.assertRegex(simulator.address, r"^127\.0\.0\.1:\d+$")
            run = subprocess.run([self.host, "--tcp", simulator.address, "--cycles", "1",
                                  "--interval", "0"],
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertRegex(run.stdout, r"statistics: 1 cycles?, 1 completed, 0 failed")
        # The default site of the moved tree, in its folder: the device
        # found the signal-definition file next to it.
        said = run.stdout + run.stderr
        self.assertIn("quorlax-host: configuration " +
                      os.path.join(self.prefix, "etc", "quorlax", "site.json"), said)
        self.assertIn("parse ini/yaml filename:./ini/quorlax.ini", said)

    def test_nothing_points_into_the_build_or_source_tree(self):
        binaries = [self.host, os.path.join(self.prefix, "bin", "quorlax-sim"),
                    find_one(self.prefix, "quorlax.so")]
        for binary in binaries:
            with self.subTest(binary=binary):
                ldd = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True)
                self.assertNotIn("not found", ldd.stdout)
                self.assertNotIn(BUILD_DIR, ldd.stdout)
                self.assertNotIn(SOURCE_DIR, ldd.stdout)
                layer = re.search(r"libquorlax_host\.so\.\d+ => (\S+)", ldd.stdout)
                self.assertIsNotNone(layer, ldd.stdout)
                self.assertTrue(os.path.realpath(layer.group(1)).startswith(self.prefix),
                                layer.group(1))
                dynamic = subprocess.run(["readelf", "-d", binary], capture_output=True,
                                         text=True, check=True).stdout
                self.assertRegex(dynamic, r"RUNPATH.*\[\$ORIGIN[^\]]*\]")
                self.assertNotIn(BUILD_DIR, dynamic)

    def test_layer_has_its_soname(self):
        library = find_one(self.prefix, "libquorlax_host.so")
        dynamic = subprocess.run(["readelf", "-d", library], capture_output=True, text=True,
                                 check=True).stdout
        soname = re.search(r"SONAME.*\[(libquorlax_host\.so\.\d+)\]", dynamic)
        self.assertIsNotNone(soname, dynamic)
        self.assertTrue(os.path.exists(os.path.join(os.path.dirname(library), soname.group(1))))

    def test_without_its_plugin_the_host_names_where_it_looked(self):
        scratch = tempfile.mkdtemp(prefix="quorlax-install-")
        try:
            prefix = install_and_move(scratch)
            plugin = find_one(prefix, "quorlax.so")
            os.remove(plugin)
            run = subprocess.run([os.path.join(prefix, "bin", "quorlax-host"), "--cycles", "1"],
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 2, run.stderr)
            self.assertIn(f"no plug-in found (looked for {plugin}); name one with --plugin FILE",
                          run.stderr)
        finally:
            shutil.rmtree(scratch)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
