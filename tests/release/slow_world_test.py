#!/usr/bin/env python3
"""Signed releases in a slow world: every outside program the release tools start sleeps a set
time before it runs, as on a shared CI runner, with a network HSM or a timestamp server across
the internet. A folder of shims, first on PATH, stands in for each program (the compilers,
windres, cmake, ninja, git, openssl, osslsigncode, wixl, msibuild, msiinfo, msiextract,
sbverify, dpkg-query): each records the names in its environment, sleeps the time its delay
file holds, then runs the real program. The timestamp server answers after a few seconds.

Every delay is longer than the runner's poll (runner.POLL), so each wait in the package goes
round more than once: a program given input while it is slow to read it (the throwaway exe
built from standard input), a token that signs one file at a time while four jobs wait for it,
a verify waiting on osslsigncode and sbverify. One run sets VIMO_TOOL_TIME_LIMIT below
osslsigncode's delay: that limit meets a program slower than itself, and the verify is refused
in one line. (No tool starts a program to read a package any more; msiinfo and msiextract keep
their shims for the tests' own use.) Throughout, each child's environment is checked: none holds a name that it does
not need, and the CI keys and lists given to the tools reach no child.

The runs, two tenants each:
    parts 1/2 and 2/2   PKCS#12, timestamped, --jobs 2
    merged              merge-release of the parts
    token               the key in a SoftHSM2 token, --jobs 4 (one signature at a time)
    verify              merged in two shards with --ca, then its receipts with the signer
                        pinned, and refused with another one pinned
The time of each run is printed, for comparison; nothing depends on it.
"""

import os
import re
import secrets
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

import release_support as support
import signing_support as signing
from ship_test import git, not_sources

WORK = support.fresh_work_dir()
TENANTS = ["alpha", "beta"]
LAUNCHERS = ["Vimo", *(f"Vimo-{slug}" for slug in TENANTS)]
# Seconds each program sleeps before it runs. The compilers run hundreds of times, so they get
# a little more than one poll; the programs that sign, pack and read packages get several.
DELAYS = {
    "x86_64-w64-mingw32-gcc-posix": 0.5, "x86_64-w64-mingw32-gcc": 0.5,
    "x86_64-w64-mingw32-g++-win32": 0.5, "x86_64-w64-mingw32-gcc-win32": 0.5,
    "x86_64-w64-mingw32-windres": 0.5, "git": 0.5, "openssl": 0.5, "osslsigncode": 1.5,
    "wixl": 1.0, "msibuild": 1.0, "msiinfo": 0.5, "msiextract": 1.0, "sbverify": 1.0,
    "cmake": 0.3, "ninja": 0.3, "dpkg-query": 0.3,
}
TIMESTAMP_DELAY = 3.0
# What a child may find in its environment: the runner's names and the C locale, git's own
# settings for the calls that name them, and the token module's configuration; and what the
# programs between set themselves: a shell (install-dependencies) its PWD, SHLVL and _, and
# DEBIAN_FRONTEND for the dpkg-query and apt-get it runs; cmake LANG and LC_MESSAGES for the
# compilers and ninja it runs while it configures.
ALLOWED = {"PATH", "HOME", "USER", "LOGNAME", "TMPDIR", "SOURCE_DATE_EPOCH", "LC_ALL",
           "SOFTHSM2_CONF", "PWD", "OLDPWD", "SHLVL", "_", "DEBIAN_FRONTEND", "LANG",
           "LC_MESSAGES"}
ALLOWED_PATTERN = re.compile(r"GIT_[A-Z_]+")
# What a CI job gives the release tools and no child needs: a key for artifacts, the tenant
# list in a variable, the receipts' key. Each holds MARK, which no child's environment shows.
MARK = "slow-world-" + secrets.token_hex(8)
CI_NAMES = ("VIMO_ARTIFACT_KEY", "VIMO_TENANTS", "VIMO_RECEIPT_KEY")

SHIM = """#!/bin/sh
cat /proc/$$/environ >"{names}/{program}.$$" 2>/dev/null
sleep "$(cat "{delays}/{program}")"
exec "{real}" "$@"
"""


class SlowWorld:
    def __init__(self):
        self.bin = WORK / "slow/bin"
        self.delays = WORK / "slow/delays"
        self.names = WORK / "slow/names"
        for folder in (self.bin, self.delays, self.names):
            folder.mkdir(parents=True)
        self.shimmed = []
        for program, delay in DELAYS.items():
            real = shutil.which(program)
            if real is None:
                continue
            self.delay(program, delay)
            shim = self.bin / program
            shim.write_text(SHIM.format(names=self.names, delays=self.delays, program=program,
                                        real=real))
            shim.chmod(0o755)
            self.shimmed.append(program)
        self.path = f"{self.bin}:{os.environ['PATH']}"

    def delay(self, program, seconds):
        (self.delays / program).write_text(f"{seconds}\n")

    def environments(self):
        """{program: set of the names seen in its environment, over all its runs}."""
        seen = {}
        for record in self.names.iterdir():
            program = record.name.rsplit(".", 1)[0]
            names = {entry.split(b"=", 1)[0].decode(errors="replace")
                     for entry in record.read_bytes().split(b"\0") if b"=" in entry}
            seen.setdefault(program, set()).update(names)
        return seen


def read(path):
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError:
        return b""


class Watch:
    """Reads every process's environment, over and over, while the with-block lasts: seen
    holds the command line of each one whose environment holds MARK, but for the tools this
    test starts itself (its own children, given MARK on purpose). A tool's child shows the
    tool's environment from its fork until it starts its program: a process whose command
    line is its parent's, or changes while its environment is read, is not yet a child of its
    own."""

    def __init__(self):
        self.seen = set()
        self.stop = threading.Event()

    def __enter__(self):
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()
        return self

    def watch(self):
        mark = MARK.encode()
        test = os.getpid()
        while not self.stop.wait(0.02):
            for entry in os.scandir("/proc"):
                if entry.name.isdigit():
                    self.look(entry.name, mark, test)

    def look(self, pid, mark, test):
        before = read(f"/proc/{pid}/cmdline")
        status = read(f"/proc/{pid}/stat").rsplit(b")", 1)[-1].split()
        if len(status) < 2 or int(status[1]) == test:
            return
        if mark not in read(f"/proc/{pid}/environ"):
            return
        after = read(f"/proc/{pid}/cmdline")
        if before != after or after == read(f"/proc/{int(status[1])}/cmdline"):
            return
        self.seen.add(after.replace(b"\0", b" ").decode(errors="replace")[:200])

    def __exit__(self, *exception):
        self.stop.set()
        self.thread.join()


class Runs:
    def __init__(self, world, watch):
        self.world = world
        self.watch = watch
        self.failures = []
        self.times = []

    def run(self, label, arguments, env, cwd=None, status=0):
        """Runs a tool in the slow world; its failure is noted, with all it said."""
        started = time.monotonic()
        # The tools run by this Python itself: a launcher in between (pyenv's) would run
        # helpers of its own with the tool's environment.
        process = subprocess.Popen(
            [sys.executable, *(str(a) for a in arguments)], cwd=cwd, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, errors="replace",
            env={**env, "PATH": self.world.path, **{name: MARK for name in CI_NAMES}})
        stdout, stderr = process.communicate()
        result = subprocess.CompletedProcess(process.args, process.returncode, stdout,
                                                     stderr)
        self.times.append((label, time.monotonic() - started))
        (WORK / f"{label.replace(' ', '-')}.log").write_text(support.output_of(result))
        if result.returncode != status or "Traceback" in stdout + stderr:
            self.failures.append(f"{label}: exit status {result.returncode}, not {status}:\n"
                                 f"{support.output_of(result)}")
        return result


def main():
    world = SlowWorld()
    source = WORK / "source"
    shutil.copytree(support.SOURCE_DIR, source, symlinks=True, ignore=not_sources)
    git("init", "-q", cwd=source)
    git("add", "-A", cwd=source)
    git("commit", "-q", "-m", "Release", cwd=source)
    password = "Pw-" + secrets.token_hex(9)
    pin = "Pin-" + secrets.token_hex(6)
    pki = signing.Pki(WORK / "pki", password)
    token = signing.Token(WORK / "token", pki.folder / "sign.key", pin)
    tenants = WORK / "tenants.txt"
    tenants.write_text("".join(f"{slug}\n" for slug in TENANTS))
    script = source / "tools/build-tenants"
    common = ["--build-root", WORK / "build", tenants]
    parts = [WORK / "part1", WORK / "part2"]
    merged = WORK / "merged"

    with Watch() as watch, signing.TimestampServer(pki, delay=TIMESTAMP_DELAY) as timestamps:
        runs = Runs(world, watch)
        with_password = {**os.environ, "VIMO_SIGN_PASSWORD": password}
        for index, part in enumerate(parts, 1):
            runs.run(f"part {index}", [script, "--sign-pkcs12", pki.p12, "--timestamp",
                                       timestamps.url, "--jobs", "2", "--shard", f"{index}/2",
                                       "--dist", part, *common], with_password)
        stamped = timestamps.requests
        runs.run("merge", [source / "tools/merge-release", "--dist", merged, *parts], os.environ)
        token_run = runs.run("token", [script, "--sign-pkcs11-module", signing.SOFTHSM_MODULE,
                                       "--sign-pkcs11-key", token.uri, "--sign-cert",
                                       pki.folder / "sign.pem", "--jobs", "4", "--dist",
                                       WORK / "token-release", *common],
                             {**token.environment(), "VIMO_SIGN_PASSWORD": pin})
        receipts = [WORK / "receipt1", WORK / "receipt2"]
        signer = signing.fingerprint(pki.folder / "sign.pem")
        for index, receipt in enumerate(receipts, 1):
            runs.run(f"verify shard {index}", [
                source / "tools/verify-release", merged, "--ca", pki.ca, "--signer", signer,
                "--build-root", WORK / "verify", "--shard", f"{index}/2", "--receipt", receipt],
                os.environ, cwd=source)
        covered = runs.run("receipts", [source / "tools/verify-release", merged, "--receipts",
                                        *receipts, "--signer", signer], os.environ)
        mispinned = runs.run("receipts with another signer pinned", [
            source / "tools/verify-release", merged, "--receipts", *receipts, "--signer",
            "AB" * 32], os.environ, status=1)
        # A time limit below what osslsigncode takes: the check of the signatures fails, in
        # one line, before anything is rebuilt.
        world.delay("osslsigncode", 3)
        limited = runs.run("verify under a low limit", [
            source / "tools/verify-release", merged, "--ca", pki.ca, "--signer", signer,
            "--build-root", WORK / "verify-limited"], {**os.environ, "VIMO_TOOL_TIME_LIMIT": "1"}, status=1,
            cwd=source)

    failures = runs.failures
    if stamped < 3 * len(LAUNCHERS):
        failures.append(f"the timestamp server answered {stamped} requests, fewer than the "
                        "parts' signed files")
    if "== Signing the exes, 1 at a time" not in token_run.stdout:
        failures.append("the token release did not sign one file at a time")
    if f"cover each of the {len(LAUNCHERS)} launchers" not in covered.stdout \
            or f"signed by {signer.upper()}, the signer you pinned" not in covered.stdout:
        failures.append(f"the receipts do not cover the release:\n{covered.stdout}")
    if not re.fullmatch(rf"verify-release: the receipts record the signer {signer.upper()}, not "
                        r"the one you pinned \(--signer (AB:){31}AB\)\n", mispinned.stderr):
        failures.append("the receipts were not refused in one line when another signer was "
                        f"pinned:\n{mispinned.stderr}")
    if not re.fullmatch(r"verify-release: .*signatures do not verify.*\n", limited.stderr) \
            or "osslsigncode did not finish checking its signature in 1 s" not in limited.stdout \
            or "Rebuilding" in limited.stdout:
        failures.append("the verify under a low limit was not refused in one line, naming "
                        f"osslsigncode, before the rebuild:\n{limited.stdout}{limited.stderr}")
    seen = world.environments()
    for program in world.shimmed:
        if program not in seen and program in ("git", "osslsigncode", "wixl", "sbverify",
                                               "x86_64-w64-mingw32-g++-win32"):
            failures.append(f"{program} never ran in the slow world")
    for program, names in sorted(seen.items()):
        extra = sorted(n for n in names if n not in ALLOWED and not ALLOWED_PATTERN.fullmatch(n))
        if extra:
            failures.append(f"{program} was given {', '.join(extra)}")
    if watch.seen:
        failures.append("children were given the CI's variables:\n" + "\n".join(sorted(watch.seen)))
    for secret in (password, pin):
        for label, _ in runs.times:
            if secret in (WORK / f"{label.replace(' ', '-')}.log").read_text():
                failures.append(f"{label} printed a secret")

    print("Seconds per run in the slow world: "
          + ", ".join(f"{label} {seconds:.0f}" for label, seconds in runs.times))
    print(f"Shimmed: {', '.join(world.shimmed)}; {stamped} timestamps, each "
          f"{TIMESTAMP_DELAY:.0f} s late")
    if failures:
        print("\n\n".join(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
