#!/usr/bin/env python3
"""An installed tree works from wherever it lies: it is installed into a
temporary prefix, moved elsewhere, and its quorlax-host completes a poll
cycle against its quorlax-sim with its own plug-in, reading its own unit
configuration, and runs its own site file when given nothing else, with
the history in the tree's state folder; nothing in it points back into the
build or source tree.

On a cross build the programs run under the target's emulator
(QUORLAX_TARGET_EMULATOR) and what they load is read with readelf, not ldd.

usage: installed_tree_test.py BUILD_DIR SOURCE_DIR HOST_SOVERSION
"""
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import installed_service  # noqa: E402
import target_program  # noqa: E402

BUILD_DIR = os.path.realpath(sys.argv[1])
SOURCE_DIR = os.path.realpath(sys.argv[2])
# The installed host library's SONAME.
HOST_LIBRARY = "libquorlax_host.so." + sys.argv[3]
CROSS_BUILD = bool(os.environ.get("QUORLAX_TARGET_EMULATOR"))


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


def run_until_stopped(command, awaited, seconds=120):
    """Starts `command`, waits until its standard output shows `awaited`,
    stops it with SIGTERM and returns all it said; it must end with 0."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    said = b""
    deadline = time.monotonic() + seconds
    try:
        while awaited.encode() not in said and time.monotonic() < deadline:
            ready, _, _ = select.select([process.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(process.stdout.fileno(), 65536)
                if not chunk:
                    break
                said += chunk
        process.send_signal(signal.SIGTERM)
        rest, _ = process.communicate(timeout=60)
        said += rest
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    text = said.decode(errors="replace")
    if awaited not in text:
        raise AssertionError(f"no {awaited!r} within {seconds} s:\n{text}")
    if process.returncode != 0:
        raise AssertionError(f"ended with {process.returncode}:\n{text}")
    return text


class Simulator:
    """The moved tree's quorlax-sim on a free loopback port."""

    def __init__(self, prefix):
        self.process = subprocess.Popen(
            target_program.command(os.path.join(prefix, "bin", "quorlax-sim"),
                                   "--tcp", "0", "--scenario", "static"),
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
            run = subprocess.run(target_program.command(self.host, "--tcp", simulator.address,
                                                        "--cycles", "1", "--interval", "0"),
                                 capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertRegex(run.stdout, r"statistics: 1 cycles?, 1 completed, 0 failed")
        # The unit configuration of the moved tree, in its folder: the device
        # found the signal-definition file next to it.
        said = run.stdout + run.stderr
        self.assertIn("quorlax-host: configuration " +
                      os.path.join(self.prefix, "etc", "quorlax", "unit.json"), said)
        self.assertIn("parse ini/yaml filename:./ini/quorlax.ini", said)

    def test_moved_host_given_nothing_runs_its_site_file(self):
        # The installed site file, adapted as an administrator would: its
        # serial line replaced by the simulator's address.
        scratch = tempfile.mkdtemp(prefix="quorlax-install-")
        try:
            prefix = install_and_move(scratch)
            site_file = os.path.join(prefix, "etc", "quorlax", "site.json")
            with Simulator(prefix) as simulator:
                host, port = simulator.address.rsplit(":", 1)
                with open(site_file) as installed:
                    text = installed.read()
                adapted = re.sub(r'"serial": \{[^}]*\}',
                                 f'"tcp": {{"host": "{host}", "port": {port}}}', text)
                self.assertNotEqual(adapted, text, "the installed site names no serial line")
                with open(site_file, "w") as changed:
                    changed.write(adapted)
                said = run_until_stopped(
                    target_program.command(os.path.join(prefix, "bin", "quorlax-host")),
                    "unit 1 cycle 1 completed")
            self.assertIn("quorlax-host: site file " + site_file, said)
            history = os.path.join(prefix, "var", "lib", "quorlax", "history.sqlite")
            self.assertIn("history " + history, said)
            # The completed cycle is in the tree's own history.
            units = subprocess.run(
                target_program.command(os.path.join(prefix, "bin", "quorlax-history"),
                                       history, "units"),
                capture_output=True, text=True, timeout=120)
            self.assertEqual(units.returncode, 0, units.stderr)
            self.assertRegex(units.stdout, r"(?m)^\s*1\s+[1-9]")
        finally:
            shutil.rmtree(scratch)

    def test_service_and_site_file_name_the_prefix_given_at_install(self):
        # The build is configured for another prefix (/usr/local by default);
        # what the installed service and site file name comes from --prefix.
        with tempfile.TemporaryDirectory(prefix="quorlax-install-") as scratch:
            prefix = os.path.join(scratch, "given")
            subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix],
                           check=True, stdout=subprocess.DEVNULL)
            config_dir = os.path.join(prefix, "etc", "quorlax")
            with open(find_one(prefix, "quorlax-host.service")) as unit:
                service = unit.read()
            with open(os.path.join(config_dir, "site.json")) as site:
                site_text = site.read()
            configured = subprocess.run(
                ["cmake", "-LA", "-N", BUILD_DIR], capture_output=True, text=True,
                check=True).stdout
            configured_prefix = re.search(r"(?m)^CMAKE_INSTALL_PREFIX:PATH=(.*)$",
                                          configured).group(1)
            self.assertNotEqual(configured_prefix, prefix)
            for text in (service, site_text):
                self.assertNotIn(configured_prefix + "/", text)
            self.assertEqual(installed_service.exec_start(service),
                             (os.path.join(prefix, "bin", "quorlax-host"),
                              os.path.join(config_dir, "site.json")), service)
            self.assertIn(f"EnvironmentFile=-{config_dir}/quorlax-host.env\n", service)
            examples = re.search(r"explained in (\S+)\.\n", site_text)
            self.assertIsNotNone(examples, site_text)
            self.assertTrue(os.path.isfile(examples.group(1)), examples.group(1))
            # The folder the site file keeps its history in is the service's
            # state directory as the service sees it, and is installed.
            history_dir = installed_service.history_folder(site_text, config_dir)
            self.assertEqual(history_dir, os.path.join(prefix, "var", "lib", "quorlax"))
            self.assertTrue(os.path.isdir(history_dir), history_dir)
            self.assertIn(history_dir,
                          installed_service.folders_the_state_directory_is_seen_at(service),
                          service)

    def test_nothing_points_into_the_build_or_source_tree(self):
        binaries = [self.host, os.path.join(self.prefix, "bin", "quorlax-sim"),
                    find_one(self.prefix, "quorlax.so")]
        for binary in binaries:
            with self.subTest(binary=binary):
                dynamic = subprocess.run(["readelf", "-d", binary], capture_output=True,
                                         text=True, check=True).stdout
                self.assertNotIn(BUILD_DIR, dynamic)
                self.assertNotIn(SOURCE_DIR, dynamic)
                # The layer is found through the binary's own place.
                self.assertIn("Shared library: [" + HOST_LIBRARY + "]", dynamic)
                runpath = re.search(r"RUNPATH.*\[(\$ORIGIN[^\]]*)\]", dynamic)
                self.assertIsNotNone(runpath, dynamic)
                folder = runpath.group(1).replace("$ORIGIN", os.path.dirname(binary))
                self.assertTrue(os.path.exists(os.path.join(folder, HOST_LIBRARY)),
                                runpath.group(1))
                if CROSS_BUILD:
                    continue  # ldd runs the target's loader
                ldd = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True)
                self.assertNotIn("not found", ldd.stdout)
                self.assertNotIn(BUILD_DIR, ldd.stdout)
                self.assertNotIn(SOURCE_DIR, ldd.stdout)
                layer = re.search(r"libquorlax_host\.so\.\d+ => (\S+)", ldd.stdout)
                self.assertIsNotNone(layer, ldd.stdout)
                self.assertTrue(os.path.realpath(layer.group(1)).startswith(self.prefix),
                                layer.group(1))

    def test_readme_is_installed_with_the_documentation(self):
        with open(os.path.join(self.prefix, "share", "doc", "quorlax", "README.md"),
                  "rb") as installed, open(os.path.join(SOURCE_DIR, "README.md"), "rb") as source:
            self.assertEqual(installed.read(), source.read())

    def test_mib_is_installed_where_net_snmp_looks(self):
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as cache:
            if "QUORLAX_SNMP:BOOL=ON" not in cache.read():
                self.skipTest("built without the SNMP outlet")
        installed = os.path.join(self.prefix, "share", "snmp", "mibs", "QUORLAX-MIB.txt")
        with open(installed, "rb") as mib, \
                open(os.path.join(SOURCE_DIR, "snmp", "QUORLAX-MIB.txt"), "rb") as source:
            self.assertEqual(mib.read(), source.read())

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
            run = subprocess.run(
                target_program.command(os.path.join(prefix, "bin", "quorlax-host"), "--cycles", "1"),
                capture_output=True, text=True, timeout=120)
            self.assertEqual(run.returncode, 2, run.stderr)
            self.assertIn(f"no plug-in found (looked for {plugin}); name one with --plugin FILE",
                          run.stderr)
        finally:
            shutil.rmtree(scratch)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
