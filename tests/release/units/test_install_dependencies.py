"""tools/install-dependencies against stand-ins for dpkg-query and apt-get: what it asks
about (every package in one query), and what it installs (exactly what is not installed)."""

import os
import subprocess

from fixtures import TOOLS, TempTest

# Answers as dpkg-query -W does: a line for each package it knows, an error for each other,
# and exit status 1 when any was unknown. STATES holds "name state" lines; a package not
# there is installed, one marked "unknown" is not known at all.
DPKG_QUERY = """#!/usr/bin/env python3
import sys
calls = {calls!r}
states = dict(line.split() for line in open({states!r}) if line.strip())
with open(calls, "a") as record:
    record.write(" ".join(sys.argv[1:]) + "\\n")
status = 0
for package in [a for a in sys.argv[1:] if not a.startswith("-")]:
    state = states.get(package, "installed")
    if state == "unknown":
        print(f"dpkg-query: no packages found matching {{package}}", file=sys.stderr)
        status = 1
    else:
        # A package of two architectures is listed twice.
        for each in state.split(","):
            print(f"{{package}}\\t{{each}}")
sys.exit(status)
"""

RECORDER = """#!/bin/sh
echo "$(basename "$0") $*" >>"{calls}"
"""


class InstallDependencies(TempTest):
    def setUp(self):
        super().setUp()
        self.bin = self.tmp / "bin"
        self.bin.mkdir()
        self.calls = self.tmp / "calls"
        self.states = self.tmp / "states"
        shim = self.bin / "dpkg-query"
        shim.write_text(DPKG_QUERY.format(calls=str(self.calls), states=str(self.states)))
        # apt-get records what it is asked; sudo, node and npm are there, whoever runs this.
        for name in ("apt-get", "node", "npm"):
            (self.bin / name).write_text(RECORDER.format(calls=self.calls))
        (self.bin / "sudo").write_text('#!/bin/sh\nexec "$@"\n')
        for path in self.bin.iterdir():
            path.chmod(0o755)

    def install(self, states, *arguments):
        self.states.write_text("".join(f"{name} {state}\n" for name, state in states.items()))
        self.calls.write_text("")
        result = subprocess.run(
            [TOOLS / "install-dependencies", *arguments], capture_output=True, text=True,
            timeout=300, env=dict(os.environ, PATH=f"{self.bin}:{os.environ['PATH']}"))
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout, self.calls.read_text().splitlines()

    def test_one_query_and_exactly_what_is_missing_installed(self):
        # (states, options, what is installed): a package dpkg does not know, one removed
        # with its configuration kept, one never installed, one of two architectures.
        cases = [
            ({}, [], []),
            ({"wine": "unknown", "cmake": "config-files", "mypy": "not-installed",
              "wine64": "installed,config-files"}, [], ["cmake", "wine", "mypy"]),
            ({"wine": "unknown", "cmake": "config-files", "osslsigncode": "unknown"},
             ["--release"], ["cmake", "osslsigncode"]),
            ({"wine": "unknown", "mypy": "half-installed"}, ["--release"], []),
        ]
        for states, options, missing in cases:
            with self.subTest(states=states, options=options):
                said, calls = self.install(states, *options)
                queries = [call for call in calls if not call.startswith("apt-get ")]
                self.assertEqual(len(queries), 1, calls)
                asked = queries[0].split()
                self.assertEqual("wine" in asked, not options)
                self.assertIn("osslsigncode", asked)
                if not missing:
                    self.assertEqual((said, len(calls)), ("", 1))
                    continue
                self.assertEqual(said.splitlines()[0], f"Installing: {' '.join(missing)}")
                self.assertEqual(calls[1:], [
                    "apt-get update -q",
                    f"apt-get install -y -q --no-install-recommends {' '.join(missing)}"])
