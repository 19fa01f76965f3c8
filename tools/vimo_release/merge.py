"""tools/merge-release: joins the parts of a sharded release into the release itself.

The parts come from elsewhere (a CI system's artefacts): each is read through `reader`, its
names checked before its bytes, and every file it holds checked against its own SHA256SUMS.
The release is made in a staging folder beside --dist (`runner.temporary_folder`) and swapped
in whole (`dist.swap_in`) only when complete; a refusal or an interruption leaves --dist as
it was and removes the staging folder.
"""

from __future__ import annotations

import os
import re
import shutil
from dataclasses import dataclass
from pathlib import Path

from . import anonymous, buildinfo, cli, layout, msi_tables, package_data, runner
from . import dist as output_folder
from .certificates import certificate_of
from .reader import Folder
from .voice import Output, Refused, UsageError, Voice, counted, listing, printable

USAGE = "usage: tools/merge-release [--dist DIR] [--jobs N] PART..."
SUMS_LINE = re.compile(r"([0-9a-f]{64}) [ *]([A-Za-z0-9][A-Za-z0-9._-]*)")
KINDS = layout.KINDS


class Part:
    """One part: its folder (held open), BUILDINFO lines, shard, tenants and listed digests.
    Names come before bytes: the shape of every name at the top, then BUILDINFO, then only
    what the part's shard deals it."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.top = Folder(path, str(path))
        entries = self.top.entries(layout.shaped, "a part of a release")
        if entries.get("BUILDINFO") != "file":
            raise Refused(f"{self.top.shown} has no BUILDINFO: it is no part of a release")
        self.buildinfo_digest = self.top.digest("BUILDINFO")
        self.lines = self.top.text("BUILDINFO").split("\n")
        if self.lines[-1] == "":
            self.lines.pop()
        for number, line in enumerate(self.lines, 1):
            if not line.isprintable():
                raise Refused(f"{self.top.shown}/BUILDINFO:{number} holds a control character: "
                              "it is no BUILDINFO that build-tenants writes")
        shards = [line for line in self.lines if line.startswith("shard ")]
        found = (re.fullmatch(r"shard ([1-9][0-9]{0,5})/([1-9][0-9]{0,5})", shards[0])
                 if len(shards) == 1 else None)
        if not found:
            raise Refused(f"{self.top.shown}/BUILDINFO has no single \"shard K/N\" line: it is "
                          "no part of a sharded release")
        self.index, self.count = int(found.group(1)), int(found.group(2))
        if self.index > self.count:
            raise Refused(f"{self.top.shown}/BUILDINFO names part {self.index} of {self.count}")
        self.common = [line for line in self.lines if not line.startswith("shard ")]
        # The release ships the diagnostic: the part that holds Vimo holds it, once.
        self.diagnostic = buildinfo.DIAGNOSTIC_LINE in self.lines
        self.tenants = [line[len("tenant "):] for line in self.lines if line.startswith("tenant ")]
        self.top.budget = layout.budget_for(len(set(self.tenants)) + 1)  # distinct launchers
        files, _ = layout.release_names(self.launchers())
        self.top.entries(layout.release_allowed(files), f"part {self.index}")
        self.sums = read_sums(self.top, "SHA256SUMS")

    def name(self) -> str:
        return f"part {self.index} ({self.top.shown})"

    def key(self, name: str) -> str | None:
        """The value of the BUILDINFO key NAME (its first line), or None."""
        for line in self.lines:
            if line.startswith(name + " "):
                return line[len(name) + 1:]
        return None

    def launchers(self) -> list[str]:
        every = ["Vimo"] + [f"Vimo-{slug}" for slug in self.tenants]
        return [name for index, name in enumerate(every) if index % self.count == self.index - 1]

    def holds_diagnostic(self) -> list[str]:
        """The diagnostic's file, when this part holds it (the part of Vimo), else []."""
        return [layout.DIAGNOSTIC_EXE] if self.diagnostic and self.index == 1 else []


def read_sums(folder: Folder, name: str) -> dict[str, str]:
    if folder.entries().get(name) != "file":
        raise Refused(f"{folder.name_of(name)} is missing")
    sums: dict[str, str] = {}
    for line in folder.read(name)[0].decode("ascii", errors="replace").splitlines():
        found = SUMS_LINE.fullmatch(line)
        if not found or found.group(2) in sums:
            raise Refused(f"{folder.name_of(name)} holds a line that is no digest and file "
                          f"name, or a name twice: {printable(line[:100])}")
        sums[found.group(2)] = found.group(1)
    return sums


# Telling the parts apart, with what to do ----------------------------------------------------

def _quote(lines: list[str]) -> str:
    return listing([f'"{line}"' for line in lines]) or "nothing else"


def _versions(part: Part) -> dict[str, str]:
    found: dict[str, str] = {}
    for line in part.lines:
        if line.startswith("package "):
            package, _, version = line[len("package "):].partition(" ")
            found[package] = version
    return found


def _tenant_lists(first: Part, part: Part) -> str:
    mine, theirs = set(first.tenants), set(part.tenants)
    only_first = [t for t in first.tenants if t not in theirs]
    only_part = [t for t in part.tenants if t not in mine]
    if not only_first and not only_part:
        return "the same tenants in another order"
    told = []
    if only_first:
        told.append(f"only part {first.index}'s has {listing(only_first)}")
    if only_part:
        told.append(f"only part {part.index}'s has {listing(only_part)}")
    return "; ".join(told)


def check_pair(first: Part, part: Part) -> None:
    """PART was built as FIRST was: refused otherwise, naming what differs and what to do."""
    if part.common == first.common:
        return
    commit = printable(first.key("commit"))
    if part.key("commit") != first.key("commit"):
        raise Refused(f"{part.name()} has another commit than {first.name()}: "
                      f"{printable(part.key('commit'))}, not {commit}: build part {part.index} "
                      f"again from commit {commit} (every part from one commit)")
    if part.key("signed") != first.key("signed"):
        def state(p: Part) -> str:
            return "signed" if p.key("signed") == "yes" else "unsigned"
        raise Refused(f"{part.name()} is {state(part)}, {first.name()} {state(first)}: build "
                      "every part with the same signing options")
    if part.key("certificate") != first.key("certificate"):
        raise Refused(f"{part.name()} has another signing certificate than {first.name()}: part "
                      f"{first.index}'s has {certificate_of(first)}; part {part.index}'s has "
                      f"{certificate_of(part)}: sign part {part.index} with part "
                      f"{first.index}'s certificate (build it again with that key)")
    if part.tenants != first.tenants:
        raise Refused(f"{part.name()} was built from another tenant list than {first.name()}: "
                      f"{_tenant_lists(first, part)}: build every part from one list")
    mine, theirs = _versions(first), _versions(part)
    for package in sorted(set(mine) | set(theirs)):
        if mine.get(package) != theirs.get(package):
            raise Refused(
                f"{part.name()} was built with {printable(package)} "
                f"{printable(theirs.get(package, 'unrecorded'))}, {first.name()} with "
                f"{printable(package)} {printable(mine.get(package, 'unrecorded'))}: build every "
                "part on machines with the same Debian packages (tools/install-dependencies "
                "--release on one point release, or one container image)")
    own = [line for line in part.common if line not in first.common]
    others = [line for line in first.common if line not in part.common]
    raise Refused(f"{part.name()} was built with other settings or tools than {first.name()}: "
                  f"their BUILDINFO differ in part {first.index}'s {_quote(others)} and part "
                  f"{part.index}'s {_quote(own)}: build part {part.index} again from commit "
                  f"{commit} with part {first.index}'s settings, on a machine set up by "
                  "tools/install-dependencies")


def check_alike(parts: list[Part]) -> None:
    first = parts[0]
    for part in parts[1:]:
        check_pair(first, part)
    count = first.count
    indexes = sorted(part.index for part in parts)
    if any(part.count != count for part in parts) or indexes != list(range(1, count + 1)):
        missing = sorted(set(range(1, count + 1)) - set(indexes))
        twice = sorted({i for i in indexes if indexes.count(i) > 1})
        raise Refused(f"the parts are not 1 to {count} of {count}, each once"
                      + (f"; missing: {', '.join(map(str, missing))}" if missing else "")
                      + (f"; twice: {', '.join(map(str, twice))}" if twice else ""))


# Each part's files ---------------------------------------------------------------------------

def check_part(part: Part) -> list[str]:
    """The part holds its launchers and nothing else, lists just their files, and its
    BUILDINFO and PACKAGES.json are what its SHA256SUMS lists."""
    launchers = part.launchers()
    expected = {"BUILDINFO", "PACKAGES.json"}
    for name in launchers:
        expected |= {f"{name}{kind}" for kind in KINDS}
    expected |= set(part.holds_diagnostic())
    if set(part.sums) != expected:
        odd = sorted(set(part.sums) ^ expected)
        raise Refused(f"{part.name()} does not list just the launchers of its shard in "
                      f"SHA256SUMS: {listing(odd, 5)}")
    entries = part.top.entries()
    missing = sorted(expected - set(entries))
    if missing:
        raise Refused(f"{part.top.name_of(missing[0])} is listed in SHA256SUMS but missing")
    if part.buildinfo_digest != part.sums["BUILDINFO"]:
        raise Refused(f"{part.top.name_of('BUILDINFO')} does not match its digest in the part's "
                      "SHA256SUMS: the part changed after it was built; take it again from its "
                      "build")
    if part.top.digest("PACKAGES.json") != part.sums["PACKAGES.json"]:
        raise Refused(f"{part.top.name_of('PACKAGES.json')} does not match its digest in the "
                      "part's SHA256SUMS: the part changed after it was built; take it again "
                      "from its build")
    found = (sorted(part.top.folder("bundles").entries(lambda n, kind: kind == "folder",
                                                       "a part's bundles/"))
             if "bundles" in entries else [])
    if found != sorted(launchers):
        raise Refused(f"{part.name()} does not hold a bundle for each of its launchers, and no "
                      "other")
    return launchers


def take_launcher(part: Part, name: str, staging: Path) -> list[package_data.Entry]:
    """The launcher NAME's exe and packages copied into STAGING, each checked against the
    part's SHA256SUMS, and its bundle's files against them; the bundle of STAGING linked; the
    PACKAGES.json entries of its packages, read from the very bytes copied (each package is
    read once). The part's file may share its bytes with its own bundle's copy (a hard link),
    with no other."""
    entries: list[package_data.Entry] = []
    with part.top.folder("bundles") as bundles, bundles.folder(name) as bundle:
        bundle.entries(layout.bundle_allowed(name), "a bundle")
        files = {"BUILDINFO", "PACKAGES.json", "SHA256SUMS", *(f"{name}{kind}" for kind in KINDS),
                 *part.holds_diagnostic()}
        if set(bundle.entries()) != files:
            raise Refused(f"{bundle.shown} holds other files than {listing(sorted(files))}")
        bundle_sums = read_sums(bundle, "SHA256SUMS")
        target = staging / "bundles" / name
        target.mkdir(mode=0o755)
        for file in part.holds_diagnostic():
            # The bundle's own copy (build-tenants links no file of the release twice).
            if bundle_sums.get(file) != part.sums[file] or bundle.digest(file) != part.sums[file]:
                raise Refused(f"{bundle.name_of(file)} is not the part's {file}")
        for file in (f"{name}{kind}" for kind in KINDS):
            mine, theirs = part.top.identity(file), bundle.identity(file)
            linked = mine == theirs
            twin = mine if linked else None
            data = b""
            if file.endswith(".msi"):
                data, copied = part.top.read(file, twin=twin)
                _write_new(staging / file, data)
            else:
                copied = part.top.copy(file, staging / file, twin=twin)
            if copied != part.sums[file]:
                raise Refused(f"{part.top.name_of(file)} does not match its digest in the part's "
                              "SHA256SUMS: the part changed after it was built; take it again "
                              "from its build")
            if bundle_sums.get(file) != part.sums[file] or (
                    not linked and bundle.digest(file) != part.sums[file]):
                raise Refused(f"{bundle.name_of(file)} is not the part's {file}")
            if file.endswith(".msi"):
                try:
                    entries.append(package_data.entry_of(msi_tables.Package(data), file))
                except msi_tables.NotAPackage as error:
                    raise Refused(f"{part.top.name_of(file)}: {error}") from None
            os.link(staging / file, target / file)
        if part.diagnostic:
            # The release's one diagnostic, taken from the part that holds it
            # (take_diagnostic), copied: a release's file has one name, or two.
            shutil.copyfile(staging / layout.DIAGNOSTIC_EXE, target / layout.DIAGNOSTIC_EXE)
        for file in ("BUILDINFO", "PACKAGES.json"):
            if bundle.digest(file) != bundle_sums.get(file):
                raise Refused(f"{bundle.name_of(file)} does not match its digest in the bundle's "
                              "SHA256SUMS")
        if bundle.text("BUILDINFO") != buildinfo.bundle_text(part.common, name):
            raise Refused(f"{bundle.name_of('BUILDINFO')} is not what {part.top.shown}/BUILDINFO "
                          f"says of {name}")
    return entries


def take_diagnostic(part: Part, staging: Path) -> None:
    """The diagnostic of the part that holds it copied into STAGING, checked against the
    part's SHA256SUMS."""
    for file in part.holds_diagnostic():
        if part.top.copy(file, staging / file) != part.sums[file]:
            raise Refused(f"{part.top.name_of(file)} does not match its digest in the part's "
                          "SHA256SUMS: the part changed after it was built; take it again "
                          "from its build")


def _write_new(path: Path, data: bytes) -> None:
    """DATA as the new file PATH (mode 644, whatever the umask)."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
    try:
        os.fchmod(fd, 0o644)
        with os.fdopen(fd, "wb", closefd=False) as out:
            out.write(data)
    finally:
        os.close(fd)


# The merged release --------------------------------------------------------------------------

@dataclass
class Settings:
    dist: Path
    jobs: int
    parts: list[Path]


def assemble(parts: list[Part], staging: Path, jobs: int, output: Output) -> list[str]:
    """The release of PARTS made in STAGING; its launchers."""
    os.chmod(staging, 0o755)
    (staging / "bundles").mkdir(mode=0o755)
    names: list[str] = []
    entries: list[package_data.Entry] = []
    every = [(part, name) for part in parts for name in check_part(part)]
    for part in parts:
        take_diagnostic(part, staging)
    with output.step("taking launchers", len(every)) as advance:
        for part, name in every:
            entries += take_launcher(part, name, staging)
            names.append(name)
            advance(name)
    # As build-tenants writes them, byte for byte.
    lines = parts[0].common
    (staging / "BUILDINFO").write_text("".join(f"{line}\n" for line in lines), encoding="utf-8")
    for name in names:
        (staging / "bundles" / name / "BUILDINFO").write_text(buildinfo.bundle_text(lines, name),
                                                              encoding="utf-8")
    package_data.write_all(staging / "PACKAGES.json", entries, staging / "bundles")
    for name in names:
        layout.write_sums(staging / "bundles" / name,
                   ["BUILDINFO", "PACKAGES.json", *(f"{name}{kind}" for kind in KINDS),
                    *parts[0].holds_diagnostic()])
    order = ["BUILDINFO", "PACKAGES.json"]
    order += sorted([*(f"{n}.exe" for n in names), *parts[0].holds_diagnostic()],
                    key=str.encode)
    order += sorted((f"{n}{k}" for n in names for k in KINDS[1:]), key=str.encode)
    layout.write_sums(staging, order)
    for path in staging.rglob("*"):
        os.chmod(path, 0o755 if path.is_dir() else 0o644)
    return names


def parse(argv: list[str]) -> Settings:
    dist = Path(__file__).resolve().parents[2] / "dist"
    jobs = os.cpu_count() or 1
    parts: list[Path] = []
    arguments = iter(argv)
    for argument in arguments:
        name, equals, value = argument.partition("=")
        if name in ("--dist", "--jobs"):
            if not equals:
                given = next(arguments, None)
                if given is None:
                    raise UsageError(f"{name} needs a value")
                value = given
            if name == "--dist":
                dist = Path(value)
            elif value.isascii() and value.isdigit() and int(value) > 0:
                jobs = int(value)
            else:
                raise UsageError(f"--jobs takes a number of 1 or more, not {printable(value)}")
        elif argument == "--":
            parts += [Path(rest) for rest in arguments]
        elif argument.startswith("-"):
            raise UsageError(f"unknown option {printable(argument)}")
        else:
            parts.append(Path(argument))
    if not parts:
        raise UsageError("name the parts to merge")
    return Settings(dist, jobs, parts)


def mask_names(voice: Voice, parts: list[Part]) -> None:
    """With VIMO_ANONYMOUS_LOG=1, the first part's launchers by number; those only other
    parts name are "[a launcher]"."""
    names: list[tuple[int | None, str]] = list(enumerate(
        ["Vimo"] + [f"Vimo-{slug}" for slug in parts[0].tenants], 1))
    names += [(None, f"Vimo-{slug}") for part in parts[1:] for slug in part.tenants]
    voice.masker = anonymous.Masker(names)


def merge(voice: Voice, state: cli.State, settings: Settings) -> None:
    dist = settings.dist.resolve()
    state.output = str(dist)
    folders = [folder.resolve() for folder in settings.parts]
    for folder in folders:
        if not folder.is_dir():
            raise Refused(f"{printable(folder)} is no folder")
        if folder == dist or dist in folder.parents or folder in dist.parents:
            raise Refused(f"--dist {printable(dist)} and the part {printable(folder)} overlap: "
                          "name another --dist")
    if anonymous.ENABLED:
        voice.say(f"merge-release: VIMO_ANONYMOUS_LOG=1: no tenant is named here; {anonymous.NOTE}")
    parts: list[Part] = []
    for folder in folders:
        parts.append(Part(folder))
        mask_names(voice, parts)
    parts.sort(key=lambda part: part.index)
    check_alike(parts)
    output_folder.check_replaceable(dist, "merge-release")
    previous = output_folder.describe(dist)
    if previous:
        voice.say(f"{dist} holds {previous}: the merged release replaces it")
    output = Output(voice)
    staging = runner.temporary_folder(dist, "staging")
    names = assemble(parts, staging, settings.jobs, output)
    output_folder.swap_in(staging, dist, "merge-release")
    voice.say(f"Merged {counted(len(parts), 'part')}, {counted(len(names), 'launcher')}, into "
              f"{dist}")
    output.summary("merge-release", [("parts", str(len(parts))),
                                     ("launchers", str(len(names)))])


def run(voice: Voice, state: cli.State, argv: list[str]) -> int:
    if argv[:1] in (["-h"], ["--help"]):
        print(f"{USAGE}\nThe tool's doc: docs/releasing.md (\"Several machines: shards and the "
              "merge\").")
        return 0
    settings = parse(argv)
    try:
        merge(voice, state, settings)
    except Refused as error:
        where = state.output or str(settings.dist)
        raise Refused(f"{error}; {where} is as it was") from None
    except OSError as error:
        where = state.output or str(settings.dist)
        raise Refused(f"{printable(error)}; {where} is as it was") from None
    return 0


def main(argv: list[str]) -> int:
    cli.without_secret(argv)
    return cli.front("merge-release", run, argv[1:], USAGE)
