#!/usr/bin/env python3
"""Each program's man page names exactly the options its --help lists, and
--version prints the project's version, so pages and programs never drift.

usage: man_pages_test.py MAN_DIR SOURCE_DIR VERSION NAME=PROGRAM...
"""
import gzip
import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import target_program  # noqa: E402

MAN_DIR, SOURCE_DIR, VERSION = sys.argv[1:4]
PROGRAMS = dict(argument.split("=", 1) for argument in sys.argv[4:])

LONG = re.compile(r"(?<![\w-])--[a-z][a-z0-9-]*")
SHORT = re.compile(r"(?<![\w-])-[a-zA-Z](?![\w-])")
# An option's own line in --help: indented, starting with a dash.
DEFINITION = re.compile(r"^\s+(-[^ ].*?)(?:\s{2,}|$)")


def help_options(text):
    options = set(LONG.findall(text))
    for line in text.splitlines():
        definition = DEFINITION.match(line)
        if definition:
            options.update(SHORT.findall(definition.group(1)))
    return options


def man_page_text(path):
    with gzip.open(path, "rt", encoding="utf-8") as page:
        roff = page.read()
    # Font changes out, escaped hyphens and quotes back to plain ones.
    text = re.sub(r"\\f\[[A-Z]*\]|\\f[BIRP]", "", roff).replace("\\-", "-")
    return text.replace("\\[dq]", '"').replace("\\[aq]", "'")


class ManPagesTest(unittest.TestCase):
    def page_of(self, name):
        return os.path.join(MAN_DIR, name + ".1.gz")

    def source_of(self, name):
        return os.path.join("docs", "man", name + ".1.md")

    def test_every_program_has_a_page(self):
        for name in PROGRAMS:
            with self.subTest(program=name):
                self.assertTrue(os.path.exists(self.page_of(name)),
                                f"{name} has no man page: write {self.source_of(name)} "
                                f"(Markdown, as the others)")

    def test_pages_name_the_options_of_help(self):
        for name, program in PROGRAMS.items():
            if not os.path.exists(self.page_of(name)):
                continue
            with self.subTest(program=name):
                shown = subprocess.run(target_program.command(program, "--help"),
                                       capture_output=True, text=True,
                                       timeout=30)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                in_help = help_options(shown.stdout)
                page = man_page_text(self.page_of(name))
                in_page = set(LONG.findall(page)) | set(SHORT.findall(page))
                problems = [f"{self.source_of(name)} lacks {option}, "
                            f"which '{name} --help' lists"
                            for option in sorted(in_help - in_page)]
                problems += [f"{self.source_of(name)} names {option}, "
                             f"which '{name} --help' does not list"
                             for option in sorted(in_page - in_help)]
                if problems:
                    self.fail("\n".join(problems))

    def test_pages_carry_the_version(self):
        for name in PROGRAMS:
            if not os.path.exists(self.page_of(name)):
                continue
            with self.subTest(program=name):
                self.assertIn(f'"quorlax {VERSION}"', man_page_text(self.page_of(name)))

    def test_version_option_prints_the_project_version(self):
        for name, program in PROGRAMS.items():
            with self.subTest(program=name):
                shown = subprocess.run(target_program.command(program, "--version"),
                                       capture_output=True, text=True,
                                       timeout=30)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertEqual(shown.stdout, f"{name} {VERSION}\n")


def example_members(value):
    """The member names of an example site file, outside a unit's inline
    device configuration."""
    names = set()
    if isinstance(value, dict):
        for name, member in value.items():
            names.add(name)
            if name != "config":
                names |= example_members(member)
    elif isinstance(value, list):
        for item in value:
            names |= example_members(item)
    return names


def read_example(path):
    # The examples keep their comments on lines of their own.
    with open(path, encoding="utf-8") as example:
        return json.loads("".join(line for line in example
                                  if not line.lstrip().startswith("//")))


def section(page, title):
    """The text of one section of a rendered page, from its heading to the next."""
    found = re.search(r'(?ms)^\.SH "?' + re.escape(title) + r'"?$(.*?)(?=^\.SH |\Z)', page)
    return found.group(1) if found else ""


class HostPageTest(unittest.TestCase):
    """quorlax-host(1) carries what an installed system has no README open
    for: the site file's members, the MQTT topics and the web routes, as the
    examples and the README name them."""

    @classmethod
    def setUpClass(cls):
        cls.page = man_page_text(os.path.join(MAN_DIR, "quorlax-host.1.gz"))
        with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as readme:
            cls.readme = readme.read()

    def assert_section_names(self, title, names):
        text = section(self.page, title)
        self.assertNotEqual(text, "", f"docs/man/quorlax-host.1.md has no section {title}")
        missing = sorted(name for name in names if name not in text)
        self.assertEqual(missing, [], f"section {title} of docs/man/quorlax-host.1.md "
                                      f"lacks {', '.join(missing)}")

    def test_site_file_section_names_every_member_of_the_examples(self):
        examples = os.path.join(SOURCE_DIR, "examples", "site")
        members = (example_members(read_example(os.path.join(examples, "site.json"))) |
                   example_members(read_example(os.path.join(examples, "mqtt.json"))) |
                   example_members(read_example(os.path.join(examples, "snmp.json"))))
        self.assertIn("reconnectMaxSeconds", members)
        self.assert_section_names("SITE FILE", {f'"{name}"' for name in members})

    def test_mqtt_topics_section_names_every_topic_of_the_readme(self):
        topics = re.findall(r"(?m)^\| `<base>(/[^`]*)`", self.readme)
        self.assertIn("/status", topics)
        named = {"BASE" + topic.replace("<dataId>", "ID") for topic in topics}
        self.assert_section_names("MQTT TOPICS", named)

    def test_status_page_section_names_every_route_of_the_readme(self):
        routes = re.findall(r"(?m)^\| `(/[^`?]*)[^`]*` \|", self.readme)
        self.assertIn("/metrics", routes)
        named = {route.replace("<dataId>", "ID") for route in routes}
        self.assert_section_names("STATUS PAGE", named)

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
