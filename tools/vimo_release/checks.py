"""The checks of tools/verify-release, numbered as they are printed (CHECKS), in the order
they run:

1. The digests: every file at the release's top is listed in SHA256SUMS and matches it, and
   the release holds exactly the files that BUILDINFO describes.
2. The bundles: each holds the release's own files, the BUILDINFO that the release's makes
   for that launcher, and a SHA256SUMS of those files and its PACKAGES.json.
3. Signatures (each launcher's exe and packages, and the diagnostic VimoDiagnose.exe).
4. What each file holds: each exe and package is the launcher its name says.
5. PACKAGES.json: read again from the packages (tools/package-data), the release's and each
   bundle's, and compared.
6. The rebuild from the sources the verifier chose (trust), compared byte for byte (the
   diagnostic too); and
   BUILDINFO's package and tool lines compared with those the rebuild records.
7. With --receipts, instead of 3 to 6: the receipts of the shards (`receipts`).

A release that ships the admins' diagnostic (BUILDINFO's "diagnostic" line) holds one
VimoDiagnose.exe, at its top and in each bundle; checks 3 and 6 take it with Vimo (or with a
bundle's launcher), 4 and 5 have nothing to say of it.

With --shard K/N, the checks whose cost grows with the launchers (3 to 6) run for the
launchers dealt to part K alone; 1 and 2 see the whole release in every shard. The shard's
receipt records which checks ran for which launchers.

Every problem found is a "  FAILED: ..." line (the first MAX_FAILURE_LINES, then how many
more); a step with any ends the run with one line on standard error. Each check's time is
printed as it ends, and all of them with the verdict. Nothing printed escapes the voice.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import shutil
import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

from . import (authenticode, buildinfo, contents, layout, package_data, reader, rebuild,
               receipts, runner, signatures, trust)
from .voice import Output, Refused, Step, counted, excerpt, listing, printable

NOTHING_RUN = "; nothing was run"
MARK = ".made-by-verify-release"
SUMS_LINE = re.compile(r"([0-9a-f]{64}) [ *]([A-Za-z0-9._-]+)")
KINDS = (".exe", ".msi", ".per-machine.msi")
# No run prints more FAILED lines than this: the rest are counted.
MAX_FAILURE_LINES = 40
# The checks by number, as docs/verifying.md numbers them, and the start of each one's title.
CHECKS = {
    1: "The digests: SHA256SUMS and the release's names",
    2: "The bundles: their BUILDINFO, PACKAGES.json and SHA256SUMS",
    3: "Signatures",
    4: "What each file holds",
    5: "PACKAGES.json, read again from the packages",
    6: "The rebuild, compared byte for byte, and the packages and tools that BUILDINFO names",
    7: "The receipts of the shards (--receipts)",
}
TITLES = (("Checking SHA256SUMS", 1), ("Checking the bundles", 2), ("Checking signatures", 3),
          ("Checking that each file", 4), ("Checking PACKAGES.json", 5), ("Rebuilding", 6),
          ("Comparing", 6), ("Checking the receipts", 7))


@dataclass
class Run:
    """One run's facts, checked: the paths resolved, the shard, the limits."""

    dist: Path
    ca: Path | None
    unsigned: bool
    source: Path | None
    choice: trust.Choice
    root: Path
    jobs: int
    overrides: list[str]
    shard: tuple[int, int] | None
    receipt: Path | None
    receipts: list[str]
    quiet: bool = False
    # The signer's SHA-256 fingerprint that --signer pins (64 uppercase hex digits); None when
    # no signer is pinned.
    signer: str | None = None


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def same_file(one: Path, other: Path) -> bool:
    try:
        return os.path.samefile(one, other)
    except OSError:
        return False


class Verification:
    def __init__(self, run: Run, output: Output) -> None:
        self.run_ = run
        self.output = output
        self.voice = output.voice
        self.failures = 0
        self.limit = 120.0
        self.copy = Path()
        self.work = Path()
        self.info = buildinfo.BuildInfo()
        self.names: list[str] = []
        # The launchers whose own checks (3 to 6) this run makes: those dealt to its shard.
        self.mine: list[str] = []
        self.listed: dict[str, str] = {}
        # The commit rebuilt ("" when --source names the sources), and why it was taken ("in
        # HEAD", "in refs/tags/v1.2.0, signed by a key of FILE", "--source DIR").
        self.commit = ""
        self.trusted_by = ""
        # Who signed every file, once the signatures are checked; None for an unsigned release.
        self.signed_by: authenticode.Signer | None = None
        # The SHA-256 digests of the --ca file's certificates: the issuers a signature may carry.
        self.chain: frozenset[str] | None = None
        # Which of receipts.CHECKS each launcher passed, for the shard's receipt.
        self.passed: dict[str, list[str]] = {}
        self.shown_failures = 0
        self.times: list[tuple[int, float]] = []

    # Output ----------------------------------------------------------------------------------

    def ok(self, text: str) -> None:
        if not self.run_.quiet:
            self.voice.say(f"  ok: {text}")

    def note(self, text: str) -> None:
        if not self.run_.quiet:
            self.voice.say(text)

    def problem(self, text: str) -> None:
        """A FAILED line; past MAX_FAILURE_LINES, only counted (`more_failures` says how many)."""
        self.failures += 1
        if self.shown_failures < MAX_FAILURE_LINES:
            self.shown_failures += 1
            self.voice.say(f"  FAILED: {text}")

    def more_failures(self) -> None:
        if self.failures > self.shown_failures:
            self.voice.say(f"  FAILED: and {self.failures - self.shown_failures} more")
            self.shown_failures = self.failures

    def stop_if_failed(self, text: str) -> None:
        """Ends the run when a check failed: TEXT says what, and what to do."""
        if self.failures:
            self.more_failures()
            raise Refused(text + self.advice())

    @contextmanager
    def section(self, title: str) -> Iterator[None]:
        """A numbered check (CHECKS), timed."""
        number = next((n for start, n in TITLES if title.startswith(start)), 0)
        started = time.monotonic()
        with self.output.group(f"== {number}. {title}" if number else f"== {title}"):
            try:
                yield
            finally:
                seconds = time.monotonic() - started
                self.more_failures()
                if number:
                    self.times.append((number, seconds))
                    self.note(f"   ({number}. {seconds:.1f} s)")
                    # For the job summary: the launchers the check covered, and its time.
                    covered = self.names if number in (1, 2, 7) else self.mine
                    self.output.steps.append(Step(f"check {number}", len(covered), seconds, True))

    def timings(self) -> str:
        """"1. 0.2 s, 2. 0.0 s, ...": each check's seconds, a check that ran twice added up."""
        total: dict[int, float] = {}
        for number, seconds in self.times:
            total[number] = total.get(number, 0.0) + seconds
        return ", ".join(f"{n}. {s:.1f} s" for n, s in sorted(total.items()))

    def verdict(self, text: str) -> None:
        """The last lines: the time of each check, then the verdict."""
        self.voice.say(f"verify-release: time per check: {self.timings()}")
        self.voice.say(text)

    # The run ---------------------------------------------------------------------------------

    def run(self) -> int:
        run = self.run_
        self.work = runner.scratch_folder("verify-release")
        self.copy = self.work / "release"
        # Names before bytes: a link, FIFO, device or socket, a name that no release holds or a
        # file far larger than its kind is refused by name before anything else is read.
        try:
            layout.copy_release(run.dist, self.copy)
        except Refused as refused:
            said = str(refused)
            if said.endswith(reader.NOT_READ):
                said += ", and nothing was run"
            elif not said.endswith(NOTHING_RUN):
                said += NOTHING_RUN
            raise Refused(said) from None
        _one_name_each(self.copy)
        self.limit = runner.tool_limit()
        self.read_buildinfo()
        self.mine = self.names
        if run.shard:
            index, count = run.shard
            self.mine = [name for place, name in enumerate(self.names, 1)
                         if receipts.dealt(place, index, count)]
        trusted_by = self.trusted_by = self.choose_sources()
        with self.section("Checking SHA256SUMS"):
            self.check_sums()
        self.check_bundles()
        if run.receipts:
            return self.check_receipts()
        self.check_signatures()
        if self.info.signed == "yes":
            self.passed_check(receipts.SIGNATURES)
        self.check_contents()
        self.passed_check(receipts.CONTENTS)
        self.check_package_data()
        self.passed_check(receipts.PACKAGES)
        return self.rebuild_and_compare(trusted_by)

    def passed_check(self, check: str, names: list[str] | None = None) -> None:
        for name in self.mine if names is None else names:
            self.passed.setdefault(name, []).append(check)

    def read_buildinfo(self) -> None:
        text = _text(self.copy / "BUILDINFO")
        self.info = buildinfo.parse(text)
        # A bundle's launcher has no number known here: masked all the same.
        self.voice.names(self.info.names, numbered=not self.info.bundle)
        buildinfo.check_launchers(self.info)
        self.names = self.info.names
        if self.info.bundle and (self.run_.shard or self.run_.receipts):
            raise Refused(f"{self.run_.dist} is the bundle of one launcher: verify it without "
                          "--shard or --receipts")

    def choose_sources(self) -> str:
        """Which sources the rebuild takes, decided before anything runs: sets self.commit
        and self.trusted_by, and gives the latter."""
        run, info = self.run_, self.info
        if run.receipts:
            return ""  # nothing is rebuilt: no sources are taken
        if run.source:
            if run.choice.ref or run.choice.tag:
                raise Refused("--source goes alone: it names the sources themselves, not a "
                              "commit to trust")
            self.trusted_by = f"--source {run.source}"
            return ""
        if info.commit in ("", "unknown"):
            raise Refused("BUILDINFO names no commit: name the sources with --source DIR")
        if info.source != "clean":
            raise Refused(f"{run.dist} was built from changed tracked files on top of commit "
                          f"{info.commit} (BUILDINFO says source {info.source}): name those "
                          f"sources with --source DIR{NOTHING_RUN}")
        self.trusted_by = trust.trusted_by(rebuild_repo(), info.commit, run.choice)
        self.commit = info.commit
        return self.trusted_by

    # 1. The digests --------------------------------------------------------------------------

    def check_sums(self) -> None:
        dist = self.run_.dist
        if not (self.copy / "SHA256SUMS").is_file():
            raise Refused(f"{dist} has no SHA256SUMS" + self.advice())
        lines = _text(self.copy / "SHA256SUMS").split("\n")
        for line in lines[:-1] if lines[-1] == "" else lines:
            found = SUMS_LINE.fullmatch(line)
            if not found or found.group(2) in (".", ".."):
                raise Refused(f"SHA256SUMS holds a line that is no digest and file name: "
                              f"{excerpt(line)}" + self.advice())
            if found.group(2) in self.listed:
                raise Refused(f"SHA256SUMS lists {found.group(2)} twice" + self.advice())
            self.listed[found.group(2)] = found.group(1)
        for entry in sorted(os.listdir(self.copy)):
            path = self.copy / entry
            if entry == "SHA256SUMS" or (entry == "bundles" and not self.info.bundle
                                         and path.is_dir()):
                continue
            if not path.is_file():
                self.problem(f"{entry} is no file")
            elif entry not in self.listed:
                self.problem(f"{entry} is not in SHA256SUMS")
            elif (digest := layout.own_digest(path)) != self.listed[entry]:
                self.problem(f"{entry} does not match its digest in SHA256SUMS (which lists "
                             f"{self.listed[entry][:16]}..., the file's is {digest[:16]}...)")
            else:
                self.ok(entry)
        for name in self.listed:
            if not (self.copy / name).is_file():
                self.problem(f"{name} is in SHA256SUMS but not in {dist}")
        self.stop_if_failed(f"{dist} does not match its SHA256SUMS")
        expected = ["BUILDINFO", "PACKAGES.json", *(n + k for n in self.names for k in KINDS),
                    *self.diagnostic()]
        for name in expected:
            if name not in self.listed:
                self.problem(f"{name} is missing")
        for name in self.listed:
            if name not in expected:
                self.problem(f"{name} is in SHA256SUMS but no part of the release that "
                             "BUILDINFO describes")
        self.stop_if_failed(f"{dist} is not what BUILDINFO describes")

    def diagnostic(self, names: list[str] | None = None) -> list[str]:
        """The diagnostic's file when the release ships one, [] otherwise. With NAMES, the
        launchers whose own checks a run makes: it goes with Vimo's (a shard's part 1), or
        with the one launcher of a bundle."""
        if not self.info.diagnostic:
            return []
        if names is not None and not self.info.bundle and "Vimo" not in names:
            return []
        return [layout.DIAGNOSTIC_EXE]

    def bundle_buildinfo(self, name: str) -> str:
        """The BUILDINFO that the release's makes for the launcher NAME's bundle."""
        lines = _text(self.copy / "BUILDINFO").split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        return buildinfo.bundle_text(lines, name)

    def check_bundles(self) -> None:
        """The bundles of a whole release: each the release's own files, with the BUILDINFO
        that the release's makes for that launcher (naming no other tenant), PACKAGES.json
        (checked with the packages) and their SHA256SUMS."""
        if self.info.bundle:
            return
        bundles = self.copy / "bundles"
        if not bundles.is_dir():
            self.note(f"== No bundles in {self.run_.dist}")
            return
        with self.section("Checking the bundles"):
            for name in self.names:
                self.check_bundle(bundles / name, name)
            self.stop_if_failed(f"the bundles of {self.run_.dist} are not those of the release")

    def check_bundle(self, folder: Path, name: str) -> None:
        if not folder.is_dir():
            self.problem(f"bundles/{name} is missing")
            return
        shipped = [*(name + k for k in KINDS), *self.diagnostic()]
        files = ["BUILDINFO", "PACKAGES.json", "SHA256SUMS", *shipped]
        held = os.listdir(folder)
        if sorted(held) != sorted(files):
            extra, missing = sorted(set(held) - set(files)), sorted(set(files) - set(held))
            self.problem(f"bundles/{name} holds other files than {' '.join(files)}"
                         + (f": {listing(extra, 3)} besides" if extra else "")
                         + (f"{',' if extra else ':'} {listing(missing, 3)} missing"
                            if missing else ""))
            return
        wanted = self.bundle_buildinfo(name)
        sums = [f"{sha256(wanted.encode())}  BUILDINFO",
                f"{layout.own_digest(folder / 'PACKAGES.json')}  PACKAGES.json"]
        whole = True
        for file in shipped:
            sums.append(f"{self.listed[file]}  {file}")
            if not same_file(folder / file, self.copy / file) and \
                    (digest := layout.own_digest(folder / file)) != self.listed[file]:
                self.problem(f"bundles/{name}/{file} is not the release's {file} (SHA-256 "
                             f"{digest[:16]}..., the release's {self.listed[file][:16]}...)")
                whole = False
        if (folder / "BUILDINFO").read_bytes() != wanted.encode():
            self.problem(f"bundles/{name}/BUILDINFO is not what the release's BUILDINFO says "
                         f"of {name}: {_first_difference(_text(folder / 'BUILDINFO'), wanted)}")
        elif (folder / "SHA256SUMS").read_bytes() != ("\n".join(sums) + "\n").encode():
            self.problem(f"bundles/{name}/SHA256SUMS does not match the bundle's files: "
                         f"{_first_difference(_text(folder / 'SHA256SUMS'), chr(10).join(sums) + chr(10))}")
        elif whole:
            self.ok(f"bundles/{name}")

    def release_digest(self) -> str:
        return layout.own_digest(self.copy / "SHA256SUMS")

    def receipt_facts(self) -> tuple[list[tuple[int, str]], list[str]]:
        """What every receipt of this release binds: (bundle SHA256SUMS digests by launcher
        place, exe digests in the release's order)."""
        bundles = self.copy / "bundles"
        bound = [(place, layout.own_digest(bundles / name / "SHA256SUMS"))
                 for place, name in enumerate(self.names, 1)
                 if (bundles / name / "SHA256SUMS").is_file()]
        return bound, [self.listed[f"{name}.exe"] for name in self.names]

    def check_receipts(self) -> int:
        secret = receipts.key()
        info = self.info
        signer = None
        if info.signed == "yes":
            if not info.certificate:
                raise Refused("BUILDINFO says the release is signed but names no certificate"
                              + self.advice())
            signer = info.certificate.replace(":", "")
        pinned = self.run_.signer
        if pinned and signer is None:
            raise Refused(f"--signer {authenticode.colons(pinned)}: {self.run_.dist} was built "
                          "unsigned, so it shows no signer")
        with self.section("Checking the receipts of the shards"):
            bound, launchers = self.receipt_facts()
            expected = receipts.Expected(self.release_digest(), bound, launchers,
                                         receipts.required(signer), signer, info.commit)
            count, mode = receipts.check(expected, self.run_.receipts, secret)
            if pinned and mode.signer != pinned:
                raise Refused(f"the receipts record the signer {authenticode.colons(mode.signer)}, "
                              f"not the one you pinned (--signer {authenticode.colons(pinned)})")
        origin = f"commit {mode.commit} ({mode.trusted_by})" if mode.commit != "none" \
            else f"--source {mode.source}"
        signed = f"signed by {authenticode.colons(mode.signer)}" if signer else "unsigned"
        if pinned:
            signed += ", the signer you pinned"
        self.output.summary("verify-release", [("launchers covered", str(len(launchers))),
                                               ("shards", str(count)), ("result", "covered")])
        self.verdict(f"verify-release: the receipts of shards 1 to {count} of {count} cover each "
                     f"of the {counted(len(launchers), 'launcher')} of {self.run_.dist} once, every check "
                     f"made, and bind each file it ships: {signed}, rebuilt from {origin}")
        return 0

    # 2. Signatures, contents, the packages' data ---------------------------------------------

    def check_signatures(self) -> None:
        """Every exe and package signed by the one certificate that BUILDINFO names and, when
        --signer pins one, by that one; each signature taken apart before osslsigncode (and
        sbverify) check its cryptography."""
        run = self.run_
        if self.info.signed != "yes":
            if run.signer:
                raise Refused(f"--signer {authenticode.colons(run.signer)}: {run.dist} was built "
                              "unsigned, so it shows no signer")
            if not run.unsigned:
                raise Refused(f"{run.dist} was built unsigned: nothing shows who made it "
                              "(--unsigned checks the rest)")
            self.note(f"== Not checking signatures: {run.dist} was built unsigned")
            return
        named = self.info.certificate.replace(":", "")
        if not named:
            raise Refused(f"{run.dist} is signed, but its BUILDINFO names no certificate"
                          + self.advice())
        against = f" against {run.ca}" if run.ca else ""
        signers: dict[str, authenticode.Signer] = {}
        with self.section(f"Checking signatures{against}"):
            if run.signer and run.signer != named:
                self.problem(f"BUILDINFO names the signer {authenticode.colons(named)}, not the "
                             f"one you pinned (--signer {authenticode.colons(run.signer)})")
            if not self.mine:
                # A shard dealt no launcher has no signature to check; its receipt records the
                # pinned signer, and the gate holds that against BUILDINFO's.
                self.stop_if_failed("signatures do not verify")
                self.ok("no launcher was dealt to this shard: no signature to check")
                return
            self.chain = signatures.chain(run.ca) if run.ca else None
            for name in self.mine:
                for file in (name + k for k in KINDS):
                    signer = self.check_signature(file)
                    if signer:
                        signers[signer.fingerprint] = signer
            for file in self.diagnostic(self.mine):
                signer = self.check_signature(file)
                if signer:
                    signers[signer.fingerprint] = signer
            self.stop_if_failed("signatures do not verify")
            self.signed_by = signers[named]
            who = f"{self.signed_by.subject} (SHA-256 {authenticode.colons(named)})"
            if run.signer:
                self.ok(f"every file is signed by {who}, the signer you pinned")
            else:
                self.voice.say(f"  not pinned: every file is signed by {who}, the certificate "
                               "BUILDINFO names, which shows only that the release agrees with "
                               "itself: compare it with the fingerprint the vendor publishes, "
                               "and pass that with --signer")

    def check_signature(self, file: str) -> authenticode.Signer | None:
        """FILE's signer, when its signature holds what it should and verifies."""
        path = self.copy / file
        named = self.info.certificate.replace(":", "")
        try:
            signer = authenticode.signer_of(path, self.chain)
        except authenticode.Bad as bad:
            self.problem(f"{file}: {bad}")
            return None
        except OSError:
            self.problem(f"{file} cannot be read")
            return None
        who = f"{signer.subject} (SHA-256 {authenticode.colons(signer.fingerprint)})"
        if signer.fingerprint != named:
            self.problem(f"{file} is signed by {who}, not by the certificate BUILDINFO names")
            return None
        if self.run_.signer and signer.fingerprint != self.run_.signer:
            self.problem(f"{file} is signed by {who}, not by the signer you pinned")
            return None
        verdict = signatures.verify(path, self.run_.ca, self.limit)
        if not verdict.ok:
            self.problem(f"{file}: {verdict.detail}")
            return None
        if self.run_.ca and file.endswith(".exe"):
            scratch = self.work / "sbverify"
            scratch.mkdir(exist_ok=True)
            said = signatures.second_check(path, self.run_.ca, scratch, self.limit)
            if said is not None:
                self.ok(f"{file}{verdict.detail}")
                self.problem(f"{file}: sbverify, the second check, finds no signature that "
                             f"verifies against a certificate of --ca {self.run_.ca}: {said}")
                return None
        self.ok(f"{file}{verdict.detail}")
        if self.run_.ca and file.endswith(".exe"):
            self.ok(f"{file}: sbverify agrees")
        return signer

    def check_contents(self) -> None:
        info = self.info
        options = contents.Options(domain=info.setting("VIMO_BASE_DOMAIN"),
                                   version=info.setting("VIMO_VERSION"),
                                   publisher=info.setting("VIMO_PUBLISHER"),
                                   limit=self.limit, scratch=self.work)
        with self.section("Checking that each file is the launcher its name says"):
            for file, problems in contents.check(self.copy, self.mine, options, self.run_.jobs):
                for problem in problems:
                    self.problem(problem)
                if not problems:
                    self.ok(f"{file} is the launcher its name says")
            self.stop_if_failed(f"files of {self.run_.dist} are not the launchers their names say")

    def check_package_data(self) -> None:
        """PACKAGES.json: the release's is in the form tools/package-data writes and names
        exactly the release's packages (whole release); its entries for this run's launchers,
        and their bundles' PACKAGES.json, are what tools/package-data reads from the packages
        themselves."""
        with self.section("Checking PACKAGES.json"):
            entries = self.release_packages()
            data = self.work / "package-data"
            data.mkdir()
            files = [name + kind for name in self.mine for kind in (".msi", ".per-machine.msi")]
            with_bundles = not self.info.bundle and (self.copy / "bundles").is_dir()
            options = ["--jobs", str(self.run_.jobs)]
            if with_bundles:
                for name in self.mine:
                    (data / "bundles" / name).mkdir(parents=True)
                options += ["--bundles", str(data / "bundles")]
            if files:
                result = runner.run([str(rebuild_repo() / "tools/package-data"), *options,
                                     str(data / "PACKAGES.json"),
                                     *(str(self.copy / file) for file in files)],
                                    limit=self.limit * max(1, len(files)),
                                    env=runner.environment(keep=rebuild.KEEP))
                if result.returncode != 0:
                    raise Refused("the packages' data cannot be read from the packages "
                                  f"({result.last_words(1)})" + self.advice())
                held = _entries(data / "PACKAGES.json")
                for file in files:
                    self.compare_entry("PACKAGES.json", file, entries[file], held.get(file, {}))
                wanted = package_data.text_of([entries[file] for file in files]).encode()
                if not self.failures and (data / "PACKAGES.json").read_bytes() != wanted:
                    self.problem("PACKAGES.json is not in the form that tools/package-data "
                                 "writes, though each field is what the packages hold")
                self.stop_if_failed("PACKAGES.json is not what the packages hold")
            self.ok("PACKAGES.json is what the packages hold" + (
                f" (the entries of the {len(self.mine)} launcher(s) of this shard)"
                if self.run_.shard else ""))
            if with_bundles and files:
                for name in self.mine:
                    self.compare_bundle_packages(data / "bundles" / name / "PACKAGES.json", name,
                                                 held)
                self.stop_if_failed("the bundles' PACKAGES.json are not what their packages hold")
                self.ok("each bundle's PACKAGES.json is what its packages hold")

    def compare_entry(self, shown: str, file: str, entry: package_data.Entry,
                      held: package_data.Entry) -> None:
        """A FAILED line for each field of ENTRY, SHOWN's entry for the package FILE, that is
        not what the package holds (HELD, read by tools/package-data)."""
        if not held:
            self.problem(f"{shown}: the entry of {file} is not what tools/package-data reads "
                         "from it")
            return
        for field in sorted(set(entry) | set(held)):
            if field not in held:
                self.problem(f"{shown}: the entry of {file} holds the field "
                             f"{excerpt(field, 40)}, which no package's data has")
            elif field not in entry:
                self.problem(f"{shown}: the entry of {file} lacks the field {field} (the "
                             f"package holds {_shown_value(held[field])})")
            elif entry[field] != held[field]:
                self.problem(f"{shown}: {file}: {field} is {_shown_value(entry[field])}, but the "
                             f"package holds {_shown_value(held[field])}")

    def compare_bundle_packages(self, bundled: Path, name: str,
                                held: dict[str, package_data.Entry]) -> None:
        """The bundle NAME's own PACKAGES.json, field by field, against the packages' data
        (HELD), then in its form (what tools/package-data wrote for the bundle)."""
        shown = f"bundles/{name}/PACKAGES.json"
        theirs = self.copy / "bundles" / name / "PACKAGES.json"
        before = self.failures
        try:
            entries = _entries(theirs)
        except Refused:
            self.problem(f"{shown} is not the JSON that tools/package-data writes")
            return
        files = [name + kind for kind in (".msi", ".per-machine.msi")]
        for extra in sorted(set(entries) - set(files)):
            self.problem(f"{shown} lists {excerpt(extra, 80)}, which is not one of its bundle's "
                         "packages")
        for file in files:
            self.compare_entry(shown, file, entries.get(file, {}), held.get(file, {}))
        if self.failures == before and not _same(bundled, theirs):
            self.problem(f"{shown} is not in the form that tools/package-data writes, though "
                         "each field is what the packages hold")

    def advice(self) -> str:
        """What to do after a check failed: the release or bundle is not what was made."""
        what = "bundle" if self.info.bundle else "release"
        return (f": do not deploy or ship it; fetch the {what} again from where the vendor "
                "published it and verify it again, and if it fails again, ask the vendor")

    def release_packages(self) -> dict[str, package_data.Entry]:
        """The release's PACKAGES.json by file, checked to be in the form tools/package-data
        writes, of exactly the release's packages: what no shard reads again is refused here."""
        raw = (self.copy / "PACKAGES.json").read_bytes()
        try:
            document = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError, RecursionError):
            raise Refused("PACKAGES.json is not the JSON that tools/package-data writes"
                          + self.advice()) from None
        packages = document.get("packages") if isinstance(document, dict) else None
        if not isinstance(packages, list) or list(document) != ["packages"] or not all(
                isinstance(entry, dict) and isinstance(entry.get("file"), str)
                for entry in packages):
            raise Refused("PACKAGES.json is not the JSON that tools/package-data writes: it "
                          "holds no list of packages, each with its file" + self.advice())
        entries = {str(entry["file"]): entry for entry in packages}
        wanted = sorted(name + kind for name in self.names for kind in (".msi", ".per-machine.msi"))
        if sorted(entries) != wanted or len(entries) != len(packages):
            extra = sorted(set(entries) - set(wanted))
            raise Refused("PACKAGES.json does not list each of the release's packages once"
                          + (f": {listing(extra, 3)} is none of them" if extra else "")
                          + self.advice())
        if package_data.text_of(packages).encode() != raw:
            raise Refused("PACKAGES.json is not in the form that tools/package-data writes"
                          + self.advice())
        return entries

    # 3. The rebuild --------------------------------------------------------------------------

    def rebuild_and_compare(self, trusted_by: str) -> int:
        run = self.run_
        names = self.names
        if run.shard:
            # The launchers that tools/build-tenants --shard K/N deals to part K: Vimo, then
            # the tenants in the list's order, dealt out in turn.
            index, count = run.shard
            names = [name for place, name in enumerate(names) if place % count + 1 == index]
            if not names:
                return self.write_receipt(names)
        # Checked before: the build root is empty, new or marked as this tool's.
        shutil.rmtree(run.root, ignore_errors=True)
        run.root.mkdir(parents=True)
        (run.root / MARK).touch()
        if run.source:
            if not (run.source / "tools/build-tenants").is_file():
                raise Refused(f"--source {run.source} holds no Vimo sources")
            heading = f"Rebuilding from {run.source}, not from a commit"
            source = run.source
        else:
            heading = f"Rebuilding commit {self.info.commit} ({trusted_by})"
            source = run.root / "source"
        plan = rebuild.Plan(self.info, source, run.root, run.jobs, run.overrides, run.shard)
        with self.section(heading):
            if not run.source:
                rebuild.take_sources(rebuild_repo(), self.info.commit, source)
            rebuild.rebuild(plan, self.output)
        with self.section("Comparing with the rebuild"):
            self.compare(plan, names)
            self.explain_failures()
        if run.shard:
            return self.write_receipt(names)
        self.output.summary("verify-release", [("launchers rebuilt", str(len(names))),
                                               ("result", "intact"), ("signer", self.signer_text())])
        self.verdict(f"verify-release: {self.verdict_text()}")
        return 0

    def signer_text(self) -> str:
        signer = self.signed_by
        if signer is None:
            return "none (built unsigned)"
        pinned = "pinned" if self.run_.signer else "not pinned"
        return f"{signer.subject}, SHA-256 {authenticode.colons(signer.fingerprint)} ({pinned})"

    def verdict_text(self) -> str:
        """What the checks proved: intact; signed only by a signer the verifier pinned; the
        commit and how it was chosen."""
        run, signer = self.run_, self.signed_by
        origin = (f"commit {self.commit} ({self.trusted_by})" if self.commit
                  else f"{run.source}, not from a commit")
        text = f"{run.dist} is intact"
        if signer and run.signer:
            text += (f", signed by {signer.subject} (SHA-256 {authenticode.colons(signer.fingerprint)}, "
                     "the signer you pinned),")
        text += f" and built from {origin} with the settings in BUILDINFO"
        if signer and not run.signer:
            text += (f"; not called signed: no signer was pinned (it names {signer.subject}, "
                     f"SHA-256 {authenticode.colons(signer.fingerprint)}: pass --signer with "
                     "the fingerprint the vendor publishes)")
        elif not signer:
            text += "; built unsigned: nothing shows who made it"
        return text

    def compare(self, plan: rebuild.Plan, names: list[str]) -> None:
        signed = self.info.signed == "yes"
        scratch = self.run_.root / "compare"
        scratch.mkdir()
        listing = scratch / "packages"
        listing.write_text("".join(
            f"{plan.description(name)}\t{self.copy / (name + '.exe')}\t{scratch / (name + '.msi')}"
            f"\t{scratch / (name + '.per-machine.msi')}\n" for name in names))
        result = runner.run([str(plan.source / "tools/make-msi"), "--list", str(listing),
                             "--jobs", str(self.run_.jobs), "--epoch", self.info.epoch],
                            limit=rebuild.time_limit(), env=runner.environment(keep=rebuild.KEEP))
        if result.returncode != 0:
            raise Refused(f"the packages cannot be packed again: {result.last_words()}")
        for name in names:
            self.compare_exe(plan, scratch, name, signed)
            for package in (f"{name}.msi", f"{name}.per-machine.msi"):
                self.compare_package(scratch, name, package, signed)
        if self.diagnostic(names):
            self.compare_exe(plan, scratch, layout.DIAGNOSTIC, signed)

    def osslsigncode(self, *arguments: str) -> bool:
        try:
            return runner.run(["osslsigncode", *arguments], limit=self.limit).returncode == 0
        except Refused:
            return False

    def compare_exe(self, plan: rebuild.Plan, scratch: Path, name: str, signed: bool) -> None:
        ours = scratch / f"{name}.exe"
        without = ", without its signature," if signed else ""
        if signed:
            if not self.osslsigncode("remove-signature", "-in", str(self.copy / f"{name}.exe"),
                                     "-out", str(ours)):
                self.problem(f"{name}.exe: its signature cannot be removed")
                return
        else:
            shutil.copyfile(self.copy / f"{name}.exe", ours)
        rebuilt = plan.exe(name)
        if not rebuilt.is_file():
            self.problem(f"{name}.exe: the rebuild made no {name}.exe (all it said is in "
                         f"{plan.log})")
        elif _same(ours, rebuilt):
            self.ok(f"{name}.exe{without} is the rebuilt exe, byte for byte")
        else:
            self.problem(contents.compare_exe(f"{name}.exe{without}", ours, rebuilt))

    def compare_package(self, scratch: Path, name: str, package: str, signed: bool) -> None:
        ours, again = self.copy / package, scratch / package
        options = contents.Options(limit=self.limit, scratch=scratch)
        if signed:
            ca = ["-CAfile", str(self.run_.ca), "-TSA-CAfile", str(self.run_.ca)] if self.run_.ca else []
            signature = scratch / f"{package}.p7"
            attached = scratch / f"{package}.signed"
            if not (self.osslsigncode("extract-signature", "-in", str(ours), "-out", str(signature))
                    and self.osslsigncode("attach-signature", *ca, "-sigin", str(signature),
                                          "-in", str(again), "-out", str(attached))):
                self.problem(f"{package}: its signature does not fit the package packed again "
                             f"({contents.compare_msi(package, ours, again, options)})")
                return
            attached.replace(again)
        and_signed = " and signed" if signed else ""
        if _same(again, ours):
            self.ok(f"{package} is the package packed again around {name}.exe{and_signed}, "
                    "byte for byte")
        else:
            self.problem(contents.compare_msi(package, ours, again, options))

    def compare_recorded_tools(self) -> None:
        """BUILDINFO's account of what built the release, its "package" and "tool" lines,
        against what the rebuild records (for a bundle, rebuilt by cmake alone: this machine's
        packages). Its other lines are the rebuild's own input, or checked apart (the commit
        by trust, the certificate with the signatures)."""
        ours = [line for line in _text(self.copy / "BUILDINFO").split("\n")
                if line.startswith(("package ", "tool "))]
        rebuilt = self.run_.root / "dist" / "BUILDINFO"
        if self.info.bundle or not rebuilt.is_file():
            here = installed_versions(buildinfo.shaping_packages())
            theirs = [f"package {name} {here[name]}" for name in buildinfo.shaping_packages()]
            tools: list[str] = []
        else:
            lines = _text(rebuilt).split("\n")
            theirs = [line for line in lines if line.startswith("package ")]
            tools = [line for line in lines if line.startswith("tool ")]
        packages = [line for line in ours if line.startswith("package ")]
        for line in sorted(set(packages) ^ set(theirs)):
            said = "BUILDINFO records" if line in packages else "the rebuild records"
            self.problem(f"{said} {line}, which the other does not: BUILDINFO does not name "
                         "the packages that make these bytes")
        # A signed release names its signing tool too, which the rebuild does not run.
        extra = [line for line in ours if line.startswith("tool ") and line not in tools]
        if tools and (any(line not in ours for line in tools)
                      or len(extra) > (1 if self.info.signed == "yes" else 0)):
            self.problem("BUILDINFO's tool lines are not those that the rebuild records: "
                         f"{excerpt(' | '.join(extra or tools))}")
        if not self.failures:
            self.ok("BUILDINFO's package and tool lines are what the rebuild records")

    def explain_failures(self) -> None:
        """The recorded packages that this machine has in another version, or not at all: a
        point release that moved on explains a rebuild that differs."""
        self.compare_recorded_tools()
        if not self.failures:
            return
        self.more_failures()
        moved = moved_packages(self.info.packages,
                               installed_versions([name for name, _ in self.info.packages]))
        dist = self.run_.dist
        if moved:
            raise Refused(f"{counted(self.failures, 'check')} failed: {dist} is not what its sources make "
                          f"on this machine, whose packages differ from the build's: "
                          f"{'; '.join(moved)}: install those versions (snapshot.debian.org keeps "
                          "them) and verify again")
        raise Refused(f"{counted(self.failures, 'check')} failed: {dist} is not what its sources "
                      f"make{self.advice()}")

    def write_receipt(self, names: list[str]) -> int:
        """The receipt of a shard whose launchers all passed every check (rebuilt and found
        equal last), authenticated with the pipeline's key."""
        run = self.run_
        assert run.shard is not None and run.receipt is not None
        secret = receipts.key()
        self.passed_check(receipts.REBUILD, names)
        index, count = run.shard
        bound, launchers = self.receipt_facts()
        places = {name: place for place, name in enumerate(self.names, 1)}
        receipt = receipts.Receipt(
            release=self.release_digest(), bundles=bound, index=index, count=count,
            commit="none" if run.source else self.info.commit, trusted_by=self.trusted_by,
            signer=run.signer or "unsigned", source=str(run.source or ""),
            settings=list(run.overrides),
            launchers=[(places[name], launchers[places[name] - 1], tuple(self.passed[name]))
                       for name in self.mine])
        staged = run.receipt.with_name(f".{run.receipt.name}.new")
        staged.write_text(receipt.text(secret), encoding="ascii")
        staged.replace(run.receipt)
        # A release built unsigned had no check 3.
        first = 3 if self.info.signed == "yes" else 4
        self.verdict(f"verify-release: shard {index} of {count} of {run.dist}: its "
                     f"{counted(len(names), 'launcher')} passed checks {first} to 6; the receipt is {run.receipt} "
                     "(checks 1 and 2 covered the whole release)")
        return 0


def rebuild_repo() -> Path:
    """The clone this tool runs from: its commits are the ones it may rebuild."""
    return Path(__file__).resolve().parents[2]


def installed_versions(packages: list[str]) -> dict[str, str]:
    """The installed version of each Debian package ("none" when it is not installed), from
    one dpkg-query: BUILDINFO bounds how many packages it names."""
    found = {package: "none" for package in packages}
    if not packages:
        return found
    try:
        result = runner.run(["dpkg-query", "-W", "-f=${Package}\t${db:Status-Status}\t${Version}\n",
                             "--", *sorted(set(packages))], limit=60)
    except Refused:
        return found
    for line in result.text().splitlines():
        fields = line.split("\t")
        if len(fields) == 3 and fields[0] in found and fields[1] == "installed" and fields[2] \
                and found[fields[0]] == "none":
            found[fields[0]] = fields[2]
    return found


def moved_packages(recorded: list[tuple[str, str]], here: dict[str, str]) -> list[str]:
    """How this machine's packages (HERE) differ from those RECORDED in BUILDINFO."""
    moved = []
    for package, version in recorded:
        now = here.get(package, "none")
        if now == "none" and version != "none":
            moved.append(f"{package} is missing here (built with {version})")
        elif now != version:
            moved.append(f"{package} is {now} here (built with {version})")
    return moved


def _same(one: Path, other: Path) -> bool:
    """Whether two files of the tool's own hold the same bytes."""
    try:
        if one.stat().st_size != other.stat().st_size:
            return False
        with open(one, "rb") as a, open(other, "rb") as b:
            while True:
                block = a.read(1 << 20)
                if block != b.read(1 << 20):
                    return False
                if not block:
                    return True
    except OSError:
        return False


def _one_name_each(copy: Path) -> None:
    """The copy's top files, each given back a single name: the copy links a bundle's file
    to the top's of the same bytes, and the tools that read the top's (package-data,
    make-msi) take a file of one name only, as in any release."""
    for path in copy.iterdir():
        if path.is_file() and path.stat().st_nlink > 1:
            single = path.with_name(f".{path.name}.single")
            shutil.copyfile(path, single)
            single.replace(path)


def _first_difference(theirs: str, wanted: str) -> str:
    """Where the text THEIRS first differs from the text WANTED, by line, as a FAILED line
    says it: the line found and the line expected."""
    ours, expected = theirs.split("\n"), wanted.split("\n")
    for number, (found, line) in enumerate(zip(ours, expected), 1):
        if found != line:
            return f"line {number} is {excerpt(found)}, where {excerpt(line)} is expected"
    if len(ours) > len(expected):
        return f"line {len(expected) + 1} is {excerpt(ours[len(expected)])}, past its end"
    return f"it ends at line {len(ours)}, where {excerpt(expected[len(ours)])} is expected"


def _entries(path: Path) -> dict[str, package_data.Entry]:
    """The entries of a PACKAGES.json of the tool's own copy, by file."""
    try:
        document = json.loads(path.read_bytes().decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise Refused(f"{path.name} is not the JSON that tools/package-data writes") from None
    packages = document.get("packages") if isinstance(document, dict) else None
    if not isinstance(packages, list) or not all(
            isinstance(entry, dict) and isinstance(entry.get("file"), str) for entry in packages):
        raise Refused(f"{path.name} is not the JSON that tools/package-data writes")
    return {str(entry["file"]): entry for entry in packages}


def _shown_value(value: object) -> str:
    """A field's value as a FAILED line shows it: a string in quotes, anything else as JSON,
    escaped and cut short when long."""
    if isinstance(value, str):
        return excerpt(value, 200)
    text = json.dumps(value, ensure_ascii=False)
    return printable(text[:200]) + ("..." if len(text) > 200 else "")


def _text(path: Path) -> str:
    """A manifest of the tool's own copy, its line ends as they are: a carriage return is no
    line break here."""
    return path.read_bytes().decode("utf-8", errors="replace")
