"""Gaps of single tools: make-msi on files that are not what they seem and on TERM while it
packs (it never waits on a FIFO, and a signal ends it with everything it started); two runs of
verify-release on one build root."""

import os
import signal
import subprocess
import sys
import time

from fixtures import TOOLS, TempTest, alive, read_pid, wait_until

MAKE_MSI = TOOLS / "make-msi"


def description(path, icon):
    values = {"name": "Vimo-acme", "version": "1.0.0", "publisher": "Vimo",
              "default_url": "https://acme.example.com/", "base_domain": "example.com",
              "tenant_build": "1", "icon": str(icon)}
    path.write_text("".join(f"{key}={value.encode().hex()}\n" for key, value in values.items()))
    return path


class MakeMsi(TempTest):
    def setUp(self):
        super().setUp()
        self.icon = self.tmp / "launcher.ico"
        self.icon.write_bytes(b"icon")
        self.exe = self.tmp / "Vimo-acme.exe"
        self.exe.write_bytes(b"MZ")
        self.description = description(self.tmp / "Vimo-acme.package", self.icon)
        self.fifo = self.tmp / "fifo"
        os.mkfifo(self.fifo)

    def make_msi(self, *arguments, **options):
        return subprocess.Popen([sys.executable, MAKE_MSI, *map(str, arguments), "--epoch", "0"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, TMPDIR=str(self.tmp)), **options)

    def test_a_fifo_is_refused_at_once_wherever_it_is_named(self):
        line = f"{self.description}\t{self.exe}\t{self.tmp / 'out.msi'}\n"
        cases = {
            "the list": ([], f"make-msi: {self.fifo} is a FIFO (named pipe), not a list of packages"),
            "an exe": ([line.replace(str(self.exe), str(self.fifo))],
                       f"make-msi: {self.fifo} is a FIFO (named pipe), not an exe"),
            "a description": ([line.replace(str(self.description), str(self.fifo))],
                              f"make-msi: {self.fifo} is a FIFO (named pipe), not a package description"),
        }
        for name, (lines, said) in cases.items():
            with self.subTest(fifo=name):
                listing = self.fifo
                if lines:
                    listing = self.tmp / "list"
                    listing.write_text("".join(lines))
                # No one ever opens the FIFO's other end: a tool that opened it would hang.
                tool = self.make_msi("--list", listing, "--wixl", "false")
                out, err = tool.communicate(timeout=300)
                self.assertEqual(tool.returncode, 1, err)
                self.assertEqual(err.splitlines()[0], said)
                self.assertFalse((self.tmp / "out.msi").exists())

    def test_term_ends_it_and_what_it_started(self):
        pidfile = self.tmp / "wixl.pid"
        wixl = self.tmp / "wixl"
        wixl.write_text(f'#!/bin/sh\necho $$ >"{pidfile}"\nexec sleep 1000\n')
        wixl.chmod(0o755)
        tool = self.make_msi(self.description, self.exe, self.tmp / "out.msi", "--wixl", wixl)
        child = read_pid(pidfile)
        tool.send_signal(signal.SIGTERM)
        out, err = tool.communicate(timeout=300)
        self.assertEqual((tool.returncode, err), (143, "make-msi: interrupted\n"))
        self.assertTrue(wait_until(lambda: not alive(child)), "wixl outlived make-msi")
        self.assertEqual(sorted(p.name for p in self.tmp.iterdir()),
                         ["Vimo-acme.exe", "Vimo-acme.package", "fifo", "launcher.ico",
                          "wixl", "wixl.pid"])


# A run of verify-release holding its build root, until its input ends.
HOLDER = """
import sys
sys.path.insert(0, {tools!r})
from pathlib import Path
from vimo_release import verify
verify.lock_build_root(Path(sys.argv[1]))
print("held", flush=True)
sys.stdin.read()
"""


class VerifyLock(TempTest):
    def verify(self, root):
        return subprocess.run([sys.executable, TOOLS / "verify-release", self.tmp / "dist",
                               "--build-root", root], capture_output=True, text=True,
                              timeout=300)

    def test_a_second_run_on_the_same_build_root_is_refused_and_leaves_it_alone(self):
        (self.tmp / "dist").mkdir()
        root = self.tmp / "build" / "verify"
        root.mkdir(parents=True)
        (root / ".made-by-verify-release").touch()
        (root / "the first run's rebuild").write_text("kept")
        holder = subprocess.Popen([sys.executable, "-c", HOLDER.format(tools=str(TOOLS)), root],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline(), "held\n")
        second = self.verify(root)
        self.assertEqual((second.returncode, second.stderr),
                         (1, f"verify-release: --build-root {root} is in use by another run of "
                             "verify-release: wait for it to end, or give this run another "
                             "--build-root\n"))
        self.assertEqual((root / "the first run's rebuild").read_text(), "kept")
        # Once the first run has ended, the root is free again.
        holder.stdin.close()
        holder.wait(300)
        self.assertNotIn("in use", self.verify(root).stderr)
