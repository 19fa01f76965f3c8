"""The checks of tools/verify-release, in the order they run:

1. SHA256SUMS: every file of the release is listed, and every digest matches; in a whole
   release, each bundle holds the release's own files and the BUILDINFO and PACKAGES.json
   that the release's make for that launcher.
2. Signatures (osslsigncode, and sbverify for the exes when --ca is given), then in seconds
   what each file holds (contents) and the packages' data (tools/package-data).
3. The rebuild from the sources the verifier chose (trust), compared byte for byte: each exe
   without its signature, each package packed again around the release's exe with the
   release's signature attached.

Every problem found is a "  FAILED: ..." line; a step with any ends the run with one line on
standard error. Nothing printed escapes the voice.
"""

from __future__ import annotations

import hashlib
import os
import re
import shutil
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

from . import buildinfo, contents, layout, rebuild, receipts, runner, signatures, trust
from .voice import Output, Refused, counted, excerpt

NOTHING_RUN = "; nothing was run"
MARK = ".made-by-verify-release"
SUMS_LINE = re.compile(r"([0-9a-f]{64}) [ *]([A-Za-z0-9._-]+)")
KINDS = (".exe", ".msi", ".per-machine.msi")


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
        self.listed: dict[str, str] = {}

    # Output ----------------------------------------------------------------------------------

    def ok(self, text: str) -> None:
        self.voice.say(f"  ok: {text}")

    def problem(self, text: str) -> None:
        self.voice.say(f"  FAILED: {text}")
        self.failures += 1

    def stop_if_failed(self, text: str) -> None:
        if self.failures:
            raise Refused(text)

    @contextmanager
    def section(self, title: str) -> Iterator[None]:
        with self.output.group(f"== {title}"):
            yield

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
            raise Refused(f"{refused}{NOTHING_RUN}") from None
        _one_name_each(self.copy)
        self.limit = runner.tool_limit()
        self.read_buildinfo()
        trusted_by = self.choose_sources()
        with self.section("Checking SHA256SUMS"):
            self.check_sums()
        self.check_bundles()
        if run.receipts:
            return self.check_receipts()
        self.check_signatures()
        self.check_contents()
        self.check_package_data()
        return self.rebuild_and_compare(trusted_by)

    def read_buildinfo(self) -> None:
        text = _text(self.copy / "BUILDINFO")
        self.info = buildinfo.parse(text)
        if not self.info.bundle:
            self.voice.names(self.info.names)
        buildinfo.check_launchers(self.info)
        self.names = self.info.names
        if self.info.bundle and (self.run_.shard or self.run_.receipts):
            raise Refused(f"{self.run_.dist} is the bundle of one launcher: verify it without "
                          "--shard or --receipts")

    def choose_sources(self) -> str:
        """Which sources the rebuild takes, decided before anything runs."""
        run, info = self.run_, self.info
        if run.receipts:
            return ""  # nothing is rebuilt: no sources are taken
        if run.source:
            if run.choice.ref or run.choice.tag:
                raise Refused("--source goes alone: it names the sources themselves, not a "
                              "commit to trust")
            return ""
        if info.commit in ("", "unknown"):
            raise Refused("BUILDINFO names no commit: name the sources with --source DIR")
        if info.source != "clean":
            raise Refused(f"{run.dist} was built from changed tracked files on top of commit "
                          f"{info.commit} (BUILDINFO says source {info.source}): name those "
                          f"sources with --source DIR{NOTHING_RUN}")
        return trust.trusted_by(rebuild_repo(), info.commit, run.choice)

    # 1. The digests --------------------------------------------------------------------------

    def check_sums(self) -> None:
        dist = self.run_.dist
        if not (self.copy / "SHA256SUMS").is_file():
            raise Refused(f"{dist} has no SHA256SUMS")
        lines = _text(self.copy / "SHA256SUMS").split("\n")
        for line in lines[:-1] if lines[-1] == "" else lines:
            found = SUMS_LINE.fullmatch(line)
            if not found or found.group(2) in (".", ".."):
                raise Refused(f"SHA256SUMS holds a line that is no digest and file name: "
                              f"{excerpt(line)}")
            if found.group(2) in self.listed:
                raise Refused(f"SHA256SUMS lists {found.group(2)} twice")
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
            elif layout.own_digest(path) != self.listed[entry]:
                self.problem(f"{entry} does not match its digest in SHA256SUMS")
            else:
                self.ok(entry)
        for name in self.listed:
            if not (self.copy / name).is_file():
                self.problem(f"{name} is in SHA256SUMS but not in {dist}")
        self.stop_if_failed(f"{dist} does not match its SHA256SUMS")
        expected = ["BUILDINFO", "PACKAGES.json", *(n + k for n in self.names for k in KINDS)]
        for name in expected:
            if name not in self.listed:
                self.problem(f"{name} is missing")
        for name in self.listed:
            if name not in expected:
                self.problem(f"{name} is in SHA256SUMS but no part of the release that "
                             "BUILDINFO describes")
        self.stop_if_failed(f"{dist} is not what BUILDINFO describes")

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
            self.voice.say(f"== No bundles in {self.run_.dist}")
            return
        with self.section("Checking the bundles"):
            for name in self.names:
                self.check_bundle(bundles / name, name)
            self.stop_if_failed(f"the bundles of {self.run_.dist} are not those of the release")

    def check_bundle(self, folder: Path, name: str) -> None:
        if not folder.is_dir():
            self.problem(f"bundles/{name} is missing")
            return
        files = ["BUILDINFO", "PACKAGES.json", "SHA256SUMS", *(name + k for k in KINDS)]
        if sorted(os.listdir(folder)) != sorted(files):
            self.problem(f"bundles/{name} holds other files than {' '.join(files)}")
            return
        wanted = self.bundle_buildinfo(name)
        sums = [f"{sha256(wanted.encode())}  BUILDINFO",
                f"{layout.own_digest(folder / 'PACKAGES.json')}  PACKAGES.json"]
        whole = True
        for file in (name + k for k in KINDS):
            sums.append(f"{self.listed[file]}  {file}")
            if not same_file(folder / file, self.copy / file) and \
                    layout.own_digest(folder / file) != self.listed[file]:
                self.problem(f"bundles/{name}/{file} is not the release's {file}")
                whole = False
        if (folder / "BUILDINFO").read_bytes() != wanted.encode():
            self.problem(f"bundles/{name}/BUILDINFO is not what the release's BUILDINFO says "
                         f"of {name}")
        elif (folder / "SHA256SUMS").read_bytes() != ("\n".join(sums) + "\n").encode():
            self.problem(f"bundles/{name}/SHA256SUMS does not match the bundle's files")
        elif whole:
            self.ok(f"bundles/{name}")

    def release_digest(self) -> str:
        return layout.own_digest(self.copy / "SHA256SUMS")

    def check_receipts(self) -> int:
        with self.section("Checking the receipts of the shards"):
            listed = [(index, self.listed[f"{name}.exe"])
                      for index, name in enumerate(self.names, 1)]
            count, launchers = receipts.check(self.release_digest(), listed, self.run_.receipts)
        self.voice.say(f"verify-release: the receipts of shards 1 to {count} of {count} cover "
                       f"each of the {counted(launchers, 'launcher')} of {self.run_.dist} once: every one "
                       "was rebuilt and found equal")
        return 0

    # 2. Signatures, contents, the packages' data ---------------------------------------------

    def check_signatures(self) -> None:
        run = self.run_
        if self.info.signed != "yes":
            if not run.unsigned:
                raise Refused(f"{run.dist} was built unsigned: nothing shows who made it "
                              "(--unsigned checks the rest)")
            self.voice.say(f"== Not checking signatures: {run.dist} was built unsigned")
            return
        against = f" against {run.ca}" if run.ca else ""
        with self.section(f"Checking signatures{against}"):
            for name in self.names:
                for file in (name + k for k in KINDS):
                    self.check_signature(file)
            self.stop_if_failed("signatures do not verify")

    def check_signature(self, file: str) -> None:
        path = self.copy / file
        verdict = signatures.verify(path, self.run_.ca, self.limit)
        if not verdict.ok:
            self.problem(f"{file}: {verdict.detail}")
            return
        if self.run_.ca and file.endswith(".exe"):
            scratch = self.work / "sbverify"
            scratch.mkdir(exist_ok=True)
            said = signatures.second_check(path, self.run_.ca, scratch, self.limit)
            if said is not None:
                self.ok(f"{file}{verdict.detail}")
                self.problem(f"{file}: sbverify, the second check, finds no signature that "
                             f"verifies against a certificate of --ca {self.run_.ca}: {said}")
                return
        self.ok(f"{file}{verdict.detail}")
        if self.run_.ca and file.endswith(".exe"):
            self.ok(f"{file}: sbverify agrees")

    def check_contents(self) -> None:
        info = self.info
        options = contents.Options(domain=info.setting("VIMO_BASE_DOMAIN"),
                                   version=info.setting("VIMO_VERSION"),
                                   publisher=info.setting("VIMO_PUBLISHER"),
                                   limit=self.limit, scratch=self.work)
        with self.section("Checking that each file is the launcher its name says"):
            for file, problems in contents.check(self.copy, self.names, options, self.run_.jobs):
                for problem in problems:
                    self.problem(problem)
                if not problems:
                    self.ok(f"{file} is the launcher its name says")
            self.stop_if_failed(f"files of {self.run_.dist} are not the launchers their names say")

    def check_package_data(self) -> None:
        """PACKAGES.json: what tools/package-data reads from the packages themselves, for the
        release and for each of its bundles."""
        data = self.work / "package-data"
        data.mkdir()
        packages = [str(self.copy / (name + kind)) for name in self.names
                    for kind in (".msi", ".per-machine.msi")]
        with_bundles = not self.info.bundle and (self.copy / "bundles").is_dir()
        options = ["--jobs", str(self.run_.jobs)]
        if with_bundles:
            for name in self.names:
                (data / "bundles" / name).mkdir(parents=True)
            options += ["--bundles", str(data / "bundles")]
        result = runner.run([str(rebuild_repo() / "tools/package-data"), *options,
                             str(data / "PACKAGES.json"), *packages],
                            limit=self.limit * max(1, len(packages)),
                            env=runner.environment(keep=rebuild.KEEP))
        if result.returncode != 0 or not _same(data / "PACKAGES.json", self.copy / "PACKAGES.json"):
            said = f" ({result.last_words(1)})" if result.returncode != 0 else ""
            raise Refused(f"PACKAGES.json is not what the packages hold{said}")
        self.ok("PACKAGES.json is what the packages hold")
        if with_bundles:
            for name in self.names:
                if not _same(data / "bundles" / name / "PACKAGES.json",
                             self.copy / "bundles" / name / "PACKAGES.json"):
                    self.problem(f"bundles/{name}/PACKAGES.json is not what its packages hold")
            self.stop_if_failed("the bundles' PACKAGES.json are not what their packages hold")
            self.ok("each bundle's PACKAGES.json is what its packages hold")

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
        origin = f"commit {self.info.commit}" if not run.source else str(run.source)
        signed = ", signed" if self.info.signed == "yes" else ""
        self.output.summary("verify-release", [("launchers rebuilt", str(len(names))),
                                               ("result", "intact")])
        self.voice.say(f"verify-release: {run.dist} is intact{signed} and built from "
                       f"{origin} with the settings in BUILDINFO")
        return 0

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

    def explain_failures(self) -> None:
        """The recorded packages that this machine has in another version, or not at all: a
        point release that moved on explains a rebuild that differs."""
        if not self.failures:
            return
        moved = []
        for package, version in self.info.packages:
            here = installed_version(package)
            if here == "none" and version != "none":
                moved.append(f"{package} is missing here (built with {version})")
            elif here != version:
                moved.append(f"{package} is {here} here (built with {version})")
        dist = self.run_.dist
        if moved:
            raise Refused(f"{counted(self.failures, 'check')} failed: {dist} is not what its sources make "
                          f"on this machine, whose packages differ from the build's: "
                          f"{'; '.join(moved)}: install those versions (snapshot.debian.org keeps "
                          "them) and verify again")
        raise Refused(f"{counted(self.failures, 'check')} failed: {dist} is not what its sources make")

    def write_receipt(self, names: list[str]) -> int:
        """The receipt of a shard whose launchers were all rebuilt and found equal."""
        run = self.run_
        assert run.shard is not None and run.receipt is not None
        index, count = run.shard
        text = (f"{receipts.HEADER}\nrelease {self.release_digest()}\nshard {index}/{count}\n"
                + "".join(f"launcher {self.listed[name + '.exe']}\n" for name in names) + "end\n")
        staged = run.receipt.with_name(f".{run.receipt.name}.new")
        staged.write_text(text, encoding="ascii")
        staged.replace(run.receipt)
        self.voice.say(f"verify-release: shard {index} of {count} of {run.dist}: its "
                       f"{counted(len(names), 'launcher')} {'is' if len(names) == 1 else 'are'} "
                       f"what the sources make; the receipt is {run.receipt} "
                       "(checks 1 and 2 covered the whole release)")
        return 0


def rebuild_repo() -> Path:
    """The clone this tool runs from: its commits are the ones it may rebuild."""
    return Path(__file__).resolve().parents[2]


def installed_version(package: str) -> str:
    """The installed version of the Debian package, or "none"."""
    try:
        result = runner.run(["dpkg-query", "-W", "-f=${db:Status-Status} ${Version}", package],
                            limit=60)
    except Refused:
        return "none"
    text = result.text()
    return text[len("installed "):] if result.returncode == 0 and text.startswith("installed ") \
        and len(text) > len("installed ") else "none"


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


def _text(path: Path) -> str:
    """A manifest of the tool's own copy, its line ends as they are: a carriage return is no
    line break here."""
    return path.read_bytes().decode("utf-8", errors="replace")
