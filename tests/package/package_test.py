#!/usr/bin/env python3
"""The Debian package: built with CPack from a build configured for /usr,
it holds the expected files with their dependencies and conffiles, its
programs run from a tree unpacked with dpkg-deb -x (the shipped site file
among them), its binaries are hardened as Debian's are, lintian reports no
error and systemd-analyze accepts the service.

usage: package_test.py BUILD_DIR VERSION HOST_LIBRARY_VERSION HOST_SOVERSION
"""
import glob
import http.client
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import installed_service  # noqa: E402

BUILD_DIR = os.path.realpath(sys.argv[1])
VERSION = sys.argv[2]
# The installed host library's file and SONAME versions.
HOST_LIBRARY_VERSION = sys.argv[3]
HOST_SOVERSION = sys.argv[4]

EXPECTED_FILES = [
    "./usr/bin/quorlax-host",
    "./usr/bin/quorlax-sim",
    "./usr/bin/quorlax-history",
    "./usr/bin/quorlax-ingest",
    "./usr/lib/{arch}/libquorlax_host.so.{library_version}",
    "./usr/lib/{arch}/libquorlax_host.so.{soversion}",
    "./usr/lib/{arch}/quorlax/quorlax.so",
    "./usr/include/quorlax/host/SPModbus.h",
    "./usr/include/quorlax/plugin/get_providers.h",
    "./usr/lib/{arch}/cmake/quorlax/quorlaxConfig.cmake",
    "./usr/lib/{arch}/pkgconfig/quorlax.pc",
    "./usr/share/man/man1/quorlax-host.1.gz",
    "./usr/share/man/man1/quorlax-sim.1.gz",
    "./usr/share/man/man1/quorlax-history.1.gz",
    "./usr/share/man/man1/quorlax-ingest.1.gz",
    "./usr/share/quorlax/examples/mode1/config.json",
    "./usr/share/doc/quorlax/copyright",
    "./usr/share/doc/quorlax/changelog.gz",
    "./usr/share/doc/quorlax/README.md.gz",
    "./usr/share/snmp/mibs/QUORLAX-MIB.txt",
    "./etc/quorlax/site.json",
    "./etc/quorlax/unit.json",
    "./etc/quorlax/ini/quorlax.ini",
    "./etc/quorlax/quorlax-host.env",
    "./lib/systemd/system/quorlax-host.service",
]


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


class Simulator:
    """The unpacked tree's quorlax-sim on a free loopback port."""

    def __init__(self, bin_dir):
        self.process = subprocess.Popen([os.path.join(bin_dir, "quorlax-sim"), "--tcp", "0"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        self.address = self.process.stdout.readline().strip()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.process.terminate()
        self.process.wait(timeout=30)


def said_until(process, awaited, seconds):
    """What `process` writes on standard output until it shows `awaited`."""
    said = ""
    deadline = time.monotonic() + seconds
    while awaited not in said and time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        said += line
    return said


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
            path = expected.format(arch=self.arch, library_version=HOST_LIBRARY_VERSION,
                                   soversion=HOST_SOVERSION)
            self.assertIn(path, listed)

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "quorlax")
        self.assertEqual(self.field("Version"), VERSION)
        # Derived from the libraries the binaries need.
        depends = self.field("Depends")
        for library in ("libjsoncpp", "libmodbus", "libc6", "libstdc++6", "libsnmp", "libcurl"):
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
        for program in ("quorlax-host", "quorlax-sim", "quorlax-history", "quorlax-ingest"):
            shown = run(os.path.join(bin_dir, program), "--version", timeout=30)
            self.assertEqual(shown.stdout, f"{program} {VERSION}\n", shown.stderr)
        with Simulator(bin_dir) as simulator:
            polled = run(os.path.join(bin_dir, "quorlax-host"), "--tcp", simulator.address,
                         "--cycles", "1", "--interval", "0", timeout=60)
        self.assertEqual(polled.returncode, 0, polled.stderr)
        self.assertRegex(polled.stdout, r"statistics: 1 cycles?, 1 completed, 0 failed")
        # The unpacked tree's own plug-in and unit configuration (/etc under
        # its root).
        said = polled.stdout + polled.stderr
        self.assertIn("quorlax-host: configuration " +
                      os.path.join(self.root, "etc", "quorlax", "unit.json"), said)

    def test_shipped_site_file_runs_with_its_history_in_the_state_directory(self):
        # The service's site: its history where StateDirectory= lets the
        # service write, and, with its serial line replaced by a simulator's
        # address as an administrator adapts it, a site that polls its unit.
        with open(os.path.join(self.root, "etc", "quorlax", "site.json")) as shipped:
            text = shipped.read()
        self.assertRegex(text, r'"history": "/var/lib/quorlax/[^"/]+"')
        with open(os.path.join(self.root, "lib", "systemd", "system",
                               "quorlax-host.service")) as unit:
            self.assertRegex(unit.read(), r"(?m)^StateDirectory=quorlax$")
        bin_dir = os.path.join(self.root, "usr", "bin")
        with Simulator(bin_dir) as simulator:
            host, port = simulator.address.rsplit(":", 1)
            site = os.path.join(self.root, "etc", "quorlax", "adapted-site.json")
            with open(site, "w") as adapted:
                adapted.write(re.sub(r'"serial": \{[^}]*\}',
                                     f'"tcp": {{"host": "{host}", "port": {port}}}', text))
            history = os.path.join(self.scratch, "history.sqlite")
            process = subprocess.Popen([os.path.join(bin_dir, "quorlax-host"), "--site", site,
                                        "--history", history],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                       text=True)
            try:
                said = said_until(process, "cycle 1 completed", 60)
            finally:
                process.send_signal(signal.SIGTERM)
                process.communicate(timeout=60)
        self.assertIn("unit 1 cycle 1 completed", said)
        self.assertEqual(process.returncode, 0)

    def test_unpacked_host_serves_https_without_development_libraries(self):
        # TLS is linked by its versioned library names: the program never
        # asks for libssl.so or libcrypto.so, which only the development
        # package installs, and serves HTTPS from the unpacked tree.
        bin_dir = os.path.join(self.root, "usr", "bin")
        program = os.path.join(bin_dir, "quorlax-host")
        needed = run("readelf", "-dW", program, check=True).stdout
        self.assertRegex(needed, r"\(NEEDED\)[^\n]*\[libssl\.so\.\d+\]")
        self.assertIn("libssl", self.field("Depends"))
        folder = os.path.join(self.scratch, "https")
        os.makedirs(folder)
        certificate = os.path.join(folder, "server.crt")
        key = os.path.join(folder, "server.key")
        made = run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", certificate,
                   "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                   "subjectAltName=IP:127.0.0.1", timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr)
        with Simulator(bin_dir) as simulator:
            host, port = simulator.address.rsplit(":", 1)
            site = os.path.join(folder, "site.json")
            with open(site, "w") as out:
                out.write(json.dumps({
                    "history": "history.sqlite",
                    "http": {"listen": "127.0.0.1:0",
                             "tls": {"certificate": certificate, "key": key}},
                    "lines": [{"tcp": {"host": host, "port": int(port)},
                               "units": [{"dataId": 1}]}]}))
            # The loader's account of every library it looks for.
            trace = os.path.join(folder, "loader")
            process = subprocess.Popen([program, "--site", site], stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True,
                                       env=dict(os.environ, LD_DEBUG="libs",
                                                LD_DEBUG_OUTPUT=trace))
            try:
                said = said_until(process, "cycle 1 completed", 60)
                port = int(re.search(r"status page on https://127\.0\.0\.1:(\d+)/",
                                     said).group(1))
                context = ssl.create_default_context(cafile=certificate)
                connection = http.client.HTTPSConnection("127.0.0.1", port, context=context,
                                                         timeout=30)
                connection.request("GET", "/api/units")
                protocol = connection.sock.version()
                reply = connection.getresponse()
                units = json.loads(reply.read())
                connection.close()
            finally:
                process.send_signal(signal.SIGTERM)
                process.communicate(timeout=60)
        loader = ""
        for written in glob.glob(trace + ".*"):
            with open(written) as text:
                loader += text.read()
        self.assertEqual([unit["dataId"] for unit in units["units"]], [1])
        self.assertIn(protocol, ("TLSv1.2", "TLSv1.3"))
        self.assertRegex(loader, r"find library=libssl\.so\.\d+")
        self.assertNotRegex(loader, r"(find library|file)=lib(ssl|crypto)\.so[ ;\[]")

    def test_install_to_another_prefix_names_it_in_the_service(self):
        # The package's build installed under another prefix (into a staging
        # root, as a packager does): the service starts that prefix's
        # program, and the site file keeps its history in the service's state
        # directory; /etc and /var/lib stay where a /usr build puts them.
        root = os.path.join(self.scratch, "other-prefix")
        installed = run("cmake", "--install", BUILD_DIR, "--prefix", "/opt/quorlax",
                        env=dict(os.environ, DESTDIR=root), timeout=300)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        with open(os.path.join(root, "lib", "systemd", "system",
                               "quorlax-host.service")) as unit:
            service = unit.read()
        with open(os.path.join(root, "etc", "quorlax", "site.json")) as site:
            site_text = site.read()
        self.assertEqual(installed_service.exec_start(service),
                         ("/opt/quorlax/bin/quorlax-host", "/etc/quorlax/site.json"), service)
        self.assertTrue(os.path.isfile(os.path.join(root, "opt", "quorlax", "bin",
                                                    "quorlax-host")))
        history_dir = installed_service.history_folder(site_text, "/etc/quorlax")
        self.assertEqual(history_dir, "/var/lib/quorlax")
        self.assertIn(history_dir,
                      installed_service.folders_the_state_directory_is_seen_at(service))
        self.assertIn("/opt/quorlax/share/quorlax/examples/site/site.json", site_text)

    def test_binaries_are_hardened(self):
        arch_lib = os.path.join(self.root, "usr", "lib", self.arch)
        programs = [os.path.join(self.root, "usr", "bin", name)
                    for name in ("quorlax-host", "quorlax-sim", "quorlax-history",
                                 "quorlax-ingest")]
        libraries = [os.path.join(arch_lib, f"libquorlax_host.so.{HOST_LIBRARY_VERSION}"),
                     os.path.join(arch_lib, "quorlax", "quorlax.so")]
        fortified = []
        for binary in programs + libraries:
            with self.subTest(binary=os.path.basename(binary)):
                headers = run("readelf", "-hlW", binary, check=True).stdout
                dynamic = run("readelf", "-dW", binary, check=True).stdout
                symbols = run("readelf", "--dyn-syms", "-W", binary, check=True).stdout
                self.assertIn("GNU_RELRO", headers)
                self.assertRegex(dynamic, r"\(BIND_NOW\)|\(FLAGS(_1)?\)[^\n]*\bNOW\b")
                self.assertIn("__stack_chk_fail", symbols)
                if binary in programs:
                    self.assertRegex(headers, r"Type:\s+DYN ")
                    self.assertRegex(dynamic, r"\(FLAGS_1\)[^\n]*\bPIE\b")
                fortified += re.findall(r"\b__\w+_chk\b", symbols.replace("__stack_chk", ""))
        # Checked variants of the C library's string and memory functions.
        self.assertNotEqual(fortified, [])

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
        # The site file, read again on reload.
        self.assertIn("ExecStart=/usr/bin/quorlax-host --site /etc/quorlax/site.json ", text)
        self.assertIn("ExecReload=/bin/kill -HUP $MAINPID", text)
        unit = os.path.join(self.scratch, "quorlax-host.service")
        with open(unit, "w") as copy:
            copy.write(text.replace("ExecStart=/usr/bin/",
                                    "ExecStart=" + os.path.join(self.root, "usr", "bin") + "/"))
        environment = dict(os.environ, MANPATH=os.path.join(self.root, "usr", "share", "man"))
        verified = run("systemd-analyze", "verify", unit, timeout=120, env=environment)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertEqual(verified.stderr.strip(), "")

    def test_service_is_confined(self):
        # systemd's own measure of the unit's exposure, 0 (confined) to 10:
        # what is left open is what a controller needs (the network, local
        # sockets for the journal and the watchdog, the serial lines and
        # their group). --threshold is on a scale of 0 to 100.
        unit = os.path.join(self.root, "lib", "systemd", "system", "quorlax-host.service")
        with open(unit) as shipped:
            text = shipped.read()
        self.assertIn("Type=notify\n", text)
        self.assertIn("WatchdogSec=30\n", text)
        analysed = run("systemd-analyze", "security", "--offline=yes", "--threshold=20", unit,
                       timeout=120)
        self.assertEqual(analysed.returncode, 0, analysed.stdout + analysed.stderr)
        exposure = re.search(r"Overall exposure level for quorlax-host.service: ([0-9.]+)",
                             analysed.stdout)
        self.assertIsNotNone(exposure, analysed.stdout + analysed.stderr)
        self.assertLessEqual(float(exposure.group(1)), 2.0, analysed.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
