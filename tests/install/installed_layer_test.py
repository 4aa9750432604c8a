#!/usr/bin/env python3
"""Another project builds a host against the installed host layer, once
with find_package(quorlax) and once with pkg-config, from a tree that was
moved after installing; the host loads the installed plug-in and completes
one poll cycle on a unit in memory.

On a cross build the consumer is built with the build's compiler
(QUORLAX_CXX), toolchain file (QUORLAX_TOOLCHAIN_FILE) and the target's
pkg-config files (QUORLAX_PKG_CONFIG_LIBDIR), and runs under the target's
emulator (QUORLAX_TARGET_EMULATOR).

usage: installed_layer_test.py BUILD_DIR CONSUMER_SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import target_program  # noqa: E402

BUILD_DIR = os.path.realpath(sys.argv[1])
CONSUMER = os.path.realpath(sys.argv[2])
CXX = os.environ.get("QUORLAX_CXX") or "g++"
TOOLCHAIN_FILE = os.environ.get("QUORLAX_TOOLCHAIN_FILE", "")
PKG_CONFIG_LIBDIR = os.environ.get("QUORLAX_PKG_CONFIG_LIBDIR", "")
# One poll cycle hands over the 93-byte record (kind 5156).
RECORD_LINE = "SendSP 5156 93 false "


class InstalledLayerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="quorlax-layer-")
        first = os.path.join(cls.scratch, "first")
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", first], check=True,
                       stdout=subprocess.DEVNULL)
        cls.prefix = os.path.join(cls.scratch, "moved")
        shutil.move(first, cls.prefix)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def assert_one_cycle(self, program, *arguments):
        run = subprocess.run(target_program.command(program, *arguments), capture_output=True,
                             text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        records = [line for line in run.stdout.splitlines() if line.startswith(RECORD_LINE)]
        self.assertEqual(len(records), 1, run.stdout)
        self.assertEqual(len(records[0]) - len(RECORD_LINE), 2 * 93, records[0])

    def test_find_package(self):
        build = os.path.join(self.scratch, "consumer-build")
        configure = ["cmake", "-S", CONSUMER, "-B", build, "-G", "Ninja",
                     "-DCMAKE_PREFIX_PATH=" + self.prefix, "-DCMAKE_CXX_COMPILER=" + CXX]
        if TOOLCHAIN_FILE:
            configure.append("-DCMAKE_TOOLCHAIN_FILE=" + TOOLCHAIN_FILE)
        if shutil.which("ccache"):
            configure.append("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache")
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build], check=True, stdout=subprocess.DEVNULL)
        # The plug-in named by the package config is the installed one.
        self.assert_one_cycle(os.path.join(build, "one-cycle"))

    def test_pkg_config(self):
        environment = dict(os.environ,
                           PKG_CONFIG_PATH=os.path.join(self.prefix, "lib", "pkgconfig"))
        if PKG_CONFIG_LIBDIR:
            environment["PKG_CONFIG_LIBDIR"] = PKG_CONFIG_LIBDIR
        flags = {}
        for what in ("cflags", "libs"):
            flags[what] = subprocess.run(["pkg-config", "--" + what, "quorlax"], check=True,
                                         capture_output=True, text=True,
                                         env=environment).stdout.split()
        plugin_dir = subprocess.run(["pkg-config", "--variable=plugindir", "quorlax"],
                                    check=True, capture_output=True, text=True,
                                    env=environment).stdout.strip()
        libdir = subprocess.run(["pkg-config", "--variable=libdir", "quorlax"], check=True,
                                capture_output=True, text=True, env=environment).stdout.strip()
        program = os.path.join(self.scratch, "one-cycle-pc")
        subprocess.run([CXX, "-std=c++17", *flags["cflags"],
                        os.path.join(CONSUMER, "one_cycle.cpp"),
                        '-DQUORLAX_PLUGIN=""', "-o", program, *flags["libs"],
                        "-Wl,-rpath," + libdir, "-ldl"], check=True)
        self.assert_one_cycle(program, os.path.join(plugin_dir, "quorlax.so"))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
