#!/usr/bin/env python3
"""The Debian package: built with CPack from a build configured for /usr,
it holds the expected files with their dependencies and conffiles, its
programs run from a tree unpacked with dpkg-deb -x, lintian reports no
error and systemd-analyze accepts the service.

usage: package_test.py BUILD_DIR VERSION
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR = os.path.realpath(sys.argv[1])
VERSION = sys.argv[2]

EXPECTED_FILES = [
    "./usr/bin/quorlax-host",
    "./usr/bin/quorlax-sim",
    "./usr/lib/{arch}/libquorlax_host.so.{version}",
    "./usr/lib/{arch}/libquorlax_host.so.0",
    "./usr/lib/{arch}/quorlax/quorlax.so",
    "./usr/include/quorlax/host/SPModbus.h",
    "./usr/include/quorlax/plugin/get_providers.h",
    "./usr/lib/{arch}/cmake/quorlax/quorlaxConfig.cmake",
    "./usr/lib/{arch}/pkgconfig/quorlax.pc",
    "./usr/share/man/man1/quorlax-host.1.gz",
    "./usr/share/man/man1/quorlax-sim.1.gz",
    "./usr/share/quorlax/examples/mode1/config.json",
    "./usr/share/doc/quorlax/copyright",
    "./usr/share/doc/quorlax/changelog.gz",
    "./etc/quorlax/site.json",
    "./etc/quorlax/ini/quorlax.ini",
    "./etc/quorlax/quorlax-host.env",
    "./lib/systemd/system/quorlax-host.service",
]


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="quorlax-package-")
        made = run("cpack", "-G", "DEB", "-B", cls.scratch, cwd=BUILD_DIR, timeout=600)
        if made.returncode != 0:
            raise AssertionError("cpack failed:\n" + made.stdout + made.stderr)
        packages = glob.glob(os.path.join(cls.scratch, "quorlax_*.deb"))
        if len(packages) != 1:
            raise AssertionError(f"cpack made {packages} in {cls.scratch}")
        cls.deb = packages[0]
        cls.arch = run("dpkg-architecture", "-qDEB_HOST_MULTIARCH", check=True).stdout.strip()
        cls.root = os.path.join(cls.scratch, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name, check=True).stdout.strip()

    def test_contents_list_the_expected_files(self):
        contents = run("dpkg-deb", "--contents", self.deb, check=True).stdout
        listed = {line.split()[5].split(" -> ")[0] for line in contents.splitlines()}
        for expected in EXPECTED_FILES:
            path = expected.format(arch=self.arch, version=VERSION)
            self.assertIn(path, listed)

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "quorlax")
        self.assertEqual(self.field("Version"), VERSION)
        # Derived from the libraries the binaries need.
        depends = self.field("Depends")
        for library in ("libjsoncpp", "libmodbus", "libc6", "libstdc++6"):
            self.assertIn(library, depends)

    def test_configuration_files_are_conffiles(self):
        with tempfile.TemporaryDirectory() as control:
            subprocess.run(["dpkg-deb", "-e", self.deb, control], check=True)
            with open(os.path.join(control, "conffiles")) as conffiles:
                listed = conffiles.read().split()
        etc = [path[1:] for path in EXPECTED_FILES if path.startswith("./etc/")]
        self.assertEqual(sorted(listed), sorted(etc))

    def test_unpacked_programs_run(self):
        bin_dir = os.path.join(self.root, "usr", "bin")
        for program in ("quorlax-host", "quorlax-sim"):
            shown = run(os.path.join(bin_dir, program), "--version", timeout=30)
            self.assertEqual(shown.stdout, f"{program} {VERSION}\n", shown.stderr)
        simulator = subprocess.Popen([os.path.join(bin_dir, "quorlax-sim"), "--tcp", "0"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        try:
            address = simulator.stdout.readline().strip()
            polled = run(os.path.join(bin_dir, "quorlax-host"), "--tcp", address,
                         "--cycles", "1", "--interval", "0", timeout=60)
        finally:
            simulator.terminate()
            simulator.wait(timeout=30)
        self.assertEqual(polled.returncode, 0, polled.stderr)
        self.assertRegex(polled.stdout, r"statistics: 1 cycles?, 1 completed, 0 failed")
        # The unpacked tree's own plug-in and site (/etc under its root).
        said = polled.stdout + polled.stderr
        self.assertIn("quorlax-host: configuration " +
                      os.path.join(self.root, "etc", "quorlax", "site.json"), said)

    def test_lintian_reports_no_error(self):
        checked = run("lintian", "--fail-on", "error", "--display-level", ">=warning",
                      self.deb, timeout=600)
        errors = [line for line in checked.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], checked.stdout + checked.stderr)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_systemd_accepts_the_service(self):
        # The unit as shipped, its program taken from the unpacked tree and
        # its man page (Documentation=) found there.
        with open(os.path.join(self.root, "lib", "systemd", "system",
                               "quorlax-host.service")) as shipped:
            text = shipped.read()
        self.assertIn("ExecStart=/usr/bin/quorlax-host ", text)
        unit = os.path.join(self.scratch, "quorlax-host.service")
        with open(unit, "w") as copy:
            copy.write(text.replace("ExecStart=/usr/bin/",
                                    "ExecStart=" + os.path.join(self.root, "usr", "bin") + "/"))
        environment = dict(os.environ, MANPATH=os.path.join(self.root, "usr", "share", "man"))
        verified = run("systemd-analyze", "verify", unit, timeout=120, env=environment)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertEqual(verified.stderr.strip(), "")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
