"""Small fixtures shared by the unit tests of the release tools' package: a temporary folder
per test, a release laid out as build-tenants lays it out, and a guard that turns a read that
would block forever into a failure."""

import os
import signal
import tempfile
import time
import unittest
from contextlib import contextmanager
from pathlib import Path

TOOLS = Path(__file__).resolve().parents[3] / "tools"
TENANTS = ("alpha", "beta")
COMMON = f"commit {'3f9c1e2a' * 5}\nsource clean\nepoch 1767323045\n"


class TempTest(unittest.TestCase):
    """A test with a folder of its own, self.tmp, removed afterwards."""

    def setUp(self):
        holder = tempfile.TemporaryDirectory(prefix="vimo-units.")
        self.addCleanup(holder.cleanup)
        self.tmp = Path(holder.name)
        # A test that ends the tool's work in-process leaves the runner closed for the next.
        from vimo_release import runner
        self.addCleanup(runner.reopen)


def write(path, data=b"x"):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return path


def make_release(root, tenants=TENANTS, linked=True, diagnostic=False):
    """A release as build-tenants leaves it: manifests and three files per launcher at the
    top, and each launcher's bundle, whose exe and packages are hard links to the top's (or
    copies, LINKED false); with DIAGNOSTIC, the admins' diagnostic at the top and a copy in
    every bundle, as a release made since it ships one."""
    root = Path(root)
    launchers = ["Vimo"] + [f"Vimo-{slug}" for slug in tenants]
    shipped = "diagnostic VimoDiagnose.exe\n" if diagnostic else ""
    write(root / "BUILDINFO", f"{COMMON}signed no\n{shipped}"
          + "".join(f"tenant {slug}\n" for slug in tenants))
    if diagnostic:
        write(root / "VimoDiagnose.exe", b"VimoDiagnose.exe bytes")
    write(root / "PACKAGES.json", "{}\n")
    write(root / "SHA256SUMS", "\n")
    for name in launchers:
        bundle = root / "bundles" / name
        bundle.mkdir(parents=True)
        tenant = "" if name == "Vimo" else f"tenant {name[len('Vimo-'):]}\n"
        write(bundle / "BUILDINFO", f"{COMMON}signed no\n{shipped}bundle {name}\n{tenant}")
        write(bundle / "PACKAGES.json", "{}\n")
        write(bundle / "SHA256SUMS", "\n")
        if diagnostic:
            write(bundle / "VimoDiagnose.exe", (root / "VimoDiagnose.exe").read_bytes())
        for kind in (".exe", ".msi", ".per-machine.msi"):
            top = write(root / (name + kind), f"{name}{kind} bytes".encode())
            if linked:
                os.link(top, bundle / (name + kind))
            else:
                write(bundle / (name + kind), top.read_bytes())
    return root


class Blocked(Exception):
    pass


@contextmanager
def no_blocking(seconds=30):
    """Fails the block instead of hanging when something in it waits forever (a FIFO opened
    for reading, say)."""
    def expired(_signum, _frame):
        raise Blocked(f"blocked for {seconds} s")
    before = signal.signal(signal.SIGALRM, expired)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, before)


def alive(pid):
    """Whether process PID runs (a zombie does not)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_until(condition, seconds=60.0):
    """Polls CONDITION until it holds or SECONDS pass; whether it held. Generous: the machine
    may be busy."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def read_pid(path, seconds=60.0):
    path = Path(path)
    if not wait_until(lambda: path.exists() and path.read_text().strip().isdigit(), seconds):
        raise AssertionError(f"{path} never held a process id")
    return int(path.read_text())


def snapshot(root):
    """Every entry under ROOT with its kind and contents, links not followed."""
    found = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = Path(folder) / name
            relative = path.relative_to(root).as_posix()
            if path.is_symlink():
                found[relative] = ("link", os.readlink(path))
            elif path.is_file():
                found[relative] = ("file", path.read_bytes())
            else:
                found[relative] = ("other", None)
    return found
