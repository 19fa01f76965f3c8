"""What a release, a part of one and a bundle may hold, by name: the reader checks every name
against these rules before it reads a byte (names before bytes).

    BUILDINFO  PACKAGES.json  SHA256SUMS
    Vimo.exe  Vimo.msi  Vimo.per-machine.msi  Vimo-<slug>.exe ...  (launchers named in BUILDINFO)
    VimoDiagnose.exe                          (the admins' diagnostic, one for all launchers,
                                               when BUILDINFO has its "diagnostic" line)
    bundles/Vimo/  bundles/Vimo-<slug>/ ...   (each: the three manifests, its own launcher's
                                               three files and a copy of the diagnostic)

`copy_release` reads a stranger's release or bundle into a folder of the tool's own by these
rules, so that nothing can change it under the tool afterwards.
"""

from __future__ import annotations

import hashlib
import os
import re
from collections.abc import Callable, Iterable
from pathlib import Path

from . import buildinfo
from .reader import MIB, Budget, Folder, Identity, Kind
from .voice import Refused

MANIFESTS = ("BUILDINFO", "PACKAGES.json", "SHA256SUMS")
KINDS = (".exe", ".msi", ".per-machine.msi")
# The admins' diagnostic: built once per release from the settings all its launchers share;
# each bundle holds a copy of it (not a link: a release's file has one name, or two, the top's
# and its bundle's). No launcher's name has its shape (Vimo-<slug>).
DIAGNOSTIC = "VimoDiagnose"
DIAGNOSTIC_EXE = f"{DIAGNOSTIC}.exe"
LAUNCHER = re.compile(r"Vimo(-[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)?")
SHAPE = re.compile(rf"({LAUNCHER.pattern})(\.exe|\.msi|\.per-machine\.msi)")
# What a run may read of a release, all files together: far above what a real launcher's
# files weigh (an exe of about 100 KB, two packages of a few hundred KB, read twice at most).
BASE_BUDGET = 256 * MIB
BUDGET_PER_LAUNCHER = 16 * MIB


def launcher_of(name: str) -> str | None:
    """The launcher whose exe or package NAME is, else None."""
    found = SHAPE.fullmatch(name)
    return found.group(1) if found else None


def budget_for(launchers: int) -> Budget:
    """What a run may read of a release of LAUNCHERS distinct launchers, all files together."""
    return Budget(BASE_BUDGET + BUDGET_PER_LAUNCHER * launchers)


def release_names(launchers: Iterable[str]) -> tuple[set[str], set[str]]:
    """(files, bundles) a release of LAUNCHERS may hold at its top and under bundles/."""
    known = set(launchers)
    files = set(MANIFESTS) | {name + kind for name in known for kind in KINDS} | {DIAGNOSTIC_EXE}
    return files, known


def release_allowed(files: set[str]) -> "AllowedNames":
    return AllowedNames(files, {"bundles"})


def bundle_allowed(bundle: str) -> "AllowedNames":
    return AllowedNames(set(MANIFESTS) | {bundle + kind for kind in KINDS} | {DIAGNOSTIC_EXE},
                        set())


class AllowedNames:
    """The files and folders a folder may hold, as the reader's ALLOWED rule."""

    def __init__(self, files: set[str], folders: set[str]) -> None:
        self.files = files
        self.folders = folders

    def __call__(self, name: str, kind: Kind) -> bool:
        return name in (self.files if kind == "file" else self.folders)


def shaped(name: str, kind: Kind) -> bool:
    """The first look at a folder, before its BUILDINFO says which launchers it holds: the
    shape of a release's names, no more."""
    if kind == "folder":
        return name == "bundles"
    return name in MANIFESTS or name == DIAGNOSTIC_EXE or SHAPE.fullmatch(name) is not None


def copy_release(source: str | os.PathLike[str], target: str | os.PathLike[str],
                 what: str = "a release") -> list[str]:
    """Copies the release or bundle SOURCE into the new folder TARGET and gives its launchers.
    Names are checked first, all of them before any file but BUILDINFO is read: the shape of
    every name at the top, then BUILDINFO is read and only the launchers it names may have
    files and bundles. A bundle's exe or package may be a hard link to the top's file of that
    name only; in TARGET it becomes one (so does a file with the same bytes), so a release's
    copy costs no more room than the release."""
    target = Path(target)
    with Folder(source, str(source)) as top:
        entries = top.entries(shaped, what)
        if entries.get("BUILDINFO") != "file":
            raise Refused(f"{top.shown} has no BUILDINFO: it is no release or bundle that "
                          "build-tenants made")
        # BUILDINFO is read by its own rules first: a bad line or a tenant named twice is
        # refused before the budget, which counts each launcher once, or any copy.
        info = buildinfo.parse(top.text("BUILDINFO"))
        buildinfo.check_launchers(info)
        launchers = info.names
        standalone = bool(info.bundle)
        top.budget = budget_for(len(launchers))
        files, bundles = release_names(launchers)
        top.entries(release_allowed(files), what)
        linked = _bundle_links(top, entries, bundles, what)
        os.mkdir(target, 0o755)
        digests: dict[str, str] = {}
        identities: dict[str, Identity] = {}
        for name, kind in entries.items():
            if kind == "file":
                identities[name] = top.identity(name)
                twin = identities[name] if identities[name] in linked else None
                if standalone and name.endswith(KINDS):
                    # A bundle checked where it lies, in the release that made it: its exe
                    # and packages have a second name, the release's own.
                    twin = identities[name]
                digests[name] = top.copy(name, target / name, twin=twin)
        if "bundles" not in entries:
            return launchers
        os.mkdir(target / "bundles", 0o755)
        with top.folder("bundles") as folder:
            for bundle in folder.entries(_bundle_rule(bundles), f"{what}'s bundles/"):
                os.mkdir(target / "bundles" / bundle, 0o755)
                with folder.folder(bundle) as inner:
                    for file in inner.entries(bundle_allowed(bundle), "a bundle"):
                        place = target / "bundles" / bundle / file
                        twin = identities.get(file) if file.endswith(KINDS) else None
                        if (twin is not None and inner.identity(file) == twin) or (
                                file in digests and file.endswith(KINDS)
                                and inner.digest(file) == digests[file]):
                            os.link(target / file, place)
                        else:
                            inner.copy(file, place)
    return launchers


def _bundle_rule(bundles: set[str]) -> Callable[[str, Kind], bool]:
    return lambda name, kind: kind == "folder" and name in bundles


def _bundle_links(top: Folder, entries: dict[str, Kind], bundles: set[str],
                  what: str) -> set[Identity]:
    """Checks the names under TOP's bundles/ (one folder open at a time), before any file is
    read; gives the identities of the top's exes and packages that a bundle holds too (a hard
    link: two names of one file, as build-tenants makes them)."""
    if "bundles" not in entries:
        return set()
    shared: set[Identity] = set()
    with top.folder("bundles") as folder:
        for bundle in folder.entries(_bundle_rule(bundles), f"{what}'s bundles/"):
            with folder.folder(bundle) as inner:
                for file in inner.entries(bundle_allowed(bundle), "a bundle"):
                    if file.endswith(KINDS) and entries.get(file) == "file":
                        identity = inner.identity(file)
                        if identity == top.identity(file):
                            shared.add(identity)
    return shared


def own_digest(path: Path) -> str:
    """The SHA-256 of a file of the tool's own (its copy of a release, or what it made)."""
    hasher = hashlib.sha256()
    with open(path, "rb") as file:
        while block := file.read(1 << 20):
            hasher.update(block)
    return hasher.hexdigest()


def write_sums(folder: Path, names: list[str]) -> None:
    """FOLDER/SHA256SUMS of NAMES, in the form of sha256sum, mode 644."""
    (folder / "SHA256SUMS").write_text(
        "".join(f"{own_digest(folder / name)}  {name}\n" for name in names), encoding="ascii")
    os.chmod(folder / "SHA256SUMS", 0o644)
