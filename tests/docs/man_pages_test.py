#!/usr/bin/env python3
"""Each program's man page names exactly the options its --help lists, and
--version prints the project's version, so pages and programs never drift.

usage: man_pages_test.py MAN_DIR SOURCE_DIR VERSION NAME=PROGRAM...
"""
import gzip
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
    # Font changes out, escaped hyphens back to plain ones.
    return re.sub(r"\\f\[[A-Z]*\]|\\f[BIRP]", "", roff).replace("\\-", "-")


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


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
