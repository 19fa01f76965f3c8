"""tools/ci-release: what the CI examples do between the release tools, in one place.

    version TAG               the release's version from its tag (v1.2.0 gives 1.2.0)
    seal ARCHIVE FOLDER       FOLDER (a part, the release) as one tar file, which keeps its
                              hard links
    unseal ARCHIVE...         each archive's one folder, unpacked here
    deliver --batch K/D DIST OUT
                              batch K of D of DIST's bundles, each packed as one file
    tenant-list FILE OUT      the tenant list, decrypted from a file of the repository

With --encrypt, seal, unseal and deliver encrypt or decrypt their archives with the
passphrase in the file VIMO_ARTIFACT_KEY_FILE names (or VIMO_ARTIFACT_KEY), and tenant-list
decrypts with VIMO_TENANTS_KEY_FILE's (or VIMO_TENANTS_KEY): openssl `enc -aes-256-cbc
-pbkdf2`, so that `openssl enc -d` by hand opens them too. The passphrase reaches openssl on a
pipe of its own (-pass fd:N), never its environment or command line.

The archives come back from artefact storage, so an archive is read by its headers before
anything is unpacked: one folder at its top, named as the command expects, files, folders and
hard links only, no name that leaves that folder. Nothing that exists already is replaced:
the tool deletes only what it made itself.

Delivery deals the bundles in the order of their names' code points, whatever the locale: the
bundle at place P (1, 2, ...) goes to batch (P - 1) mod D + 1. Before it packs anything it
checks that dist/bundles/ holds exactly the launchers BUILDINFO names and that the batches
cover each of them once. Each bundle must match its own SHA256SUMS; its file is named by the
SHA-256 of its exe, and OUT/INDEX (or INDEX.enc) maps the launchers to the files. No line of
this tool names a launcher: a bundle is named by its place.
"""

from __future__ import annotations

import hashlib
import os
import re
import tarfile
from dataclasses import dataclass
from pathlib import Path

from . import buildinfo, cli, layout, reader, runner
from .voice import Refused, UsageError, Voice, counted, printable

TOOL = "ci-release"
USAGE = ("usage: tools/ci-release version TAG | seal [--encrypt] ARCHIVE FOLDER | "
         "unseal [--encrypt] ARCHIVE... | deliver [--encrypt] --batch K/D DIST OUT | "
         "tenant-list FILE OUT")
ARTIFACT_KEY = "VIMO_ARTIFACT_KEY"
TENANTS_KEY = "VIMO_TENANTS_KEY"
CIPHER = ["-aes-256-cbc", "-pbkdf2"]
# An archive is a release at most: 5,000 launchers take about 1 GB; past this something is wrong.
ARCHIVE_CAP = 64 * reader.GIB
# The encrypted tenant list: 2 MiB holds some 30,000 slugs of average length.
LIST_CAP = 16 * reader.MIB
# What a slow shared disk still moves: a program that handles an archive gets the usual time
# limit plus a second for every 8 MiB, so that a large release is never cut short by a limit
# sized for a small one.
BYTES_PER_SECOND = 8 * reader.MIB
VERSION = re.compile(r"v(0|[1-9][0-9]{0,4})\.(0|[1-9][0-9]{0,4})\.(0|[1-9][0-9]{0,4})")
VERSION_RULE = ("a release tag is v and the version MAJOR.MINOR.PATCH without leading zeros "
                "(v1.2.0), MAJOR and MINOR up to 255 and PATCH up to 65535, the limits of an "
                "MSI package's version")


# The version -------------------------------------------------------------------------------

def version_of(tag: str) -> str:
    """The version that the release tag TAG stands for."""
    found = VERSION.fullmatch(tag)
    if not found or int(found.group(1)) > 255 or int(found.group(2)) > 255 \
            or int(found.group(3)) > 65535:
        raise Refused(f"the tag \"{printable(tag)}\" makes no version: {VERSION_RULE}; "
                      "tag the release again")
    return tag[1:]


# The batches -------------------------------------------------------------------------------

def batches(names: list[str], count: int) -> list[list[str]]:
    """NAMES dealt into COUNT batches in the order of their code points (never the locale's):
    the name at place P goes to batch (P - 1) mod COUNT + 1."""
    dealt: list[list[str]] = [[] for _ in range(count)]
    for place, name in enumerate(sorted(names)):
        dealt[place % count].append(name)
    return dealt


def check_coverage(names: list[str], dealt: list[list[str]]) -> None:
    """Every one of NAMES is in exactly one batch of DEALT, and nothing else is."""
    seen: dict[str, int] = {}
    for batch in dealt:
        for name in batch:
            seen[name] = seen.get(name, 0) + 1
    missing = sum(1 for name in names if name not in seen)
    twice = sum(1 for count in seen.values() if count > 1)
    strange = sum(1 for name in seen if name not in set(names))
    if missing or twice or strange:
        raise Refused(f"the batches do not cover the release's {len(names)} bundles once each "
                      f"({missing} in none, {twice} in more than one, {strange} not of the "
                      "release): nothing was delivered; this is a fault of the tool, report it")


def batch_option(text: str) -> tuple[int, int]:
    found = re.fullmatch(r"([1-9][0-9]{0,2})/([1-9][0-9]{0,2})", text)
    if not found or int(found.group(1)) > int(found.group(2)):
        raise UsageError(f"--batch {printable(text)}: give K/D, K from 1 to D (batch 2 of 3: 2/3)")
    return int(found.group(1)), int(found.group(2))


# openssl and tar, through the runner -------------------------------------------------------

def passphrase(variable: str) -> bytes:
    """The passphrase in VARIABLE's file (VARIABLE_FILE) or VARIABLE; refused when missing."""
    value = cli.secret(variable)
    if not value:
        raise Refused(f"{cli.missing(variable)}: it holds the passphrase of the encrypted files "
                      f"(give it as the CI system's secret, in a file that {variable}_FILE "
                      "names)")
    if b"\n" in value:
        raise Refused(f"{variable} holds a line end: a passphrase is one line")
    return value


def limit_for(size: int) -> float:
    return runner.tool_limit() + size / BYTES_PER_SECOND


def run_checked(argv: list[str | Path], what: str, size: int,
                pass_fds: tuple[int, ...] = ()) -> None:
    result = runner.run(argv, limit=limit_for(size), env=runner.environment(), pass_fds=pass_fds)
    if result.returncode != 0:
        raise Refused(f"{what} failed: {result.last_words()}")


def _openssl(arguments: list[str | Path], what: str, size: int, variable: str) -> None:
    """openssl enc with ARGUMENTS, VARIABLE's passphrase on a pipe of its own."""
    secret = passphrase(variable)
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, secret + b"\n")  # the pipe's buffer takes the whole passphrase
        os.close(write_end)
        write_end = -1
        run_checked(["openssl", "enc", *arguments[:1], *CIPHER, "-pass", f"fd:{read_end}",
                     *arguments[1:]], what, size, (read_end,))
    finally:
        os.close(read_end)
        if write_end >= 0:
            os.close(write_end)


def encrypt(plain: Path, target: Path, variable: str = ARTIFACT_KEY) -> None:
    _openssl(["-e", "-salt", "-in", plain, "-out", target], f"encrypting {target.name}",
             plain.stat().st_size, variable)


def decrypt(sealed: Path, target: Path, variable: str = ARTIFACT_KEY) -> None:
    _openssl(["-d", "-in", sealed, "-out", target],
             f"decrypting {printable(sealed.name)} (is {variable} the passphrase it was "
             "encrypted with?)", sealed.stat().st_size, variable)


def size_of(path: Path, cap: int, what: str) -> int:
    """PATH's size; it must be a regular file within CAP (a link to it is the caller's own)."""
    try:
        info = path.stat()
    except OSError as error:
        raise Refused(f"{printable(str(path))}: {reader.reason(error)}") from None
    if not path.is_file():
        raise Refused(f"{printable(str(path))} is {reader.kind_of(info.st_mode)}, not a file")
    if info.st_size > cap:
        raise Refused(f"{printable(str(path))} is {reader.size_text(info.st_size)} long: no "
                      f"{what} is larger than {reader.size_text(cap)}")
    return info.st_size


def fresh(path: Path) -> None:
    if os.path.lexists(path):
        raise Refused(f"{printable(str(path))} exists already: remove it first (this tool "
                      "replaces nothing)")


# Seal and unseal ---------------------------------------------------------------------------

def seal(archive: Path, folder: Path, encrypted: bool) -> None:
    if len(folder.parts) != 1 or folder.name in ("", ".", ".."):
        raise UsageError(f"{printable(str(folder))}: name a folder here by its name alone")
    if not folder.is_dir() or folder.is_symlink():
        raise Refused(f"{printable(str(folder))} is no folder")
    fresh(archive)
    staging = runner.temporary_folder(archive.absolute(), "seal")
    plain = staging / "archive.tar"
    size = sum(p.stat().st_size for p in folder.rglob("*") if p.is_file())
    run_checked(["tar", "--sort=name", "--format=gnu", "-cf", plain, folder.name],
                f"packing {printable(folder.name)}", size)
    if encrypted:
        encrypt(plain, staging / "archive.tar.enc")
        plain.unlink()
        plain = staging / "archive.tar.enc"
    os.rename(plain, archive)


def checked_top(archive: Path) -> str:
    """The one folder at ARCHIVE's top, after every header was checked: files, folders and hard
    links to files of the archive only, every name inside that folder."""
    top: str | None = None
    count = 0
    try:
        with tarfile.open(archive, "r:") as tar:
            for member in tar:
                count += 1
                if count > reader.MAX_ENTRIES:
                    raise Refused(f"{printable(archive.name)} holds more than "
                                  f"{reader.MAX_ENTRIES} entries, more than any release")
                name = member.name.rstrip("/")
                parts = name.split("/")
                if name.startswith("/") or any(p in ("", ".", "..") for p in parts):
                    raise Refused(f"{printable(archive.name)} holds the name "
                                  f"\"{printable(member.name[:80])}\", which leaves its folder")
                if top is None:
                    top = parts[0]
                if parts[0] != top:
                    raise Refused(f"{printable(archive.name)} holds more than one folder at its "
                                  "top: it is no archive that this tool made")
                if member.islnk():
                    target = member.linkname.split("/")
                    if target[0] != top or any(p in ("", ".", "..") for p in target):
                        raise Refused(f"{printable(archive.name)} holds a hard link that leaves "
                                      "its folder")
                elif not (member.isfile() or member.isdir()):
                    raise Refused(f"{printable(archive.name)} holds something other than files "
                                  "and folders (a link, device or FIFO): it is no archive that "
                                  "this tool made")
    except tarfile.TarError as error:
        raise Refused(f"{printable(archive.name)} is no tar file: {printable(str(error))}") \
            from None
    if top is None:
        raise Refused(f"{printable(archive.name)} is empty")
    return top


def unseal(archive: Path, encrypted: bool, expect: str | None) -> str:
    """ARCHIVE's folder, unpacked into the current folder; its name is given back."""
    size = size_of(archive, ARCHIVE_CAP, "archive")
    plain = archive
    if encrypted:
        staging = runner.temporary_folder(Path.cwd() / ".unseal", "unseal")
        plain = staging / "archive.tar"
        decrypt(archive, plain)
    top = checked_top(plain)
    if expect is not None and not re.fullmatch(expect, top):
        raise Refused(f"{printable(archive.name)} holds the folder \"{printable(top)}\", not "
                      "one of a release's: it is no archive of this pipeline")
    fresh(Path(top))
    run_checked(["tar", "--no-same-owner", "--no-same-permissions", "--no-overwrite-dir",
                 "-xf", plain.absolute(), "--", top], f"unpacking {printable(archive.name)}",
                size)
    return top


# Delivery ----------------------------------------------------------------------------------

@dataclass
class Bundle:
    place: int
    name: str


def release_bundles(dist: Path) -> tuple[reader.Folder, list[str]]:
    """DIST, held open, and its bundles: exactly the launchers its BUILDINFO names."""
    top = reader.Folder(dist, str(dist))
    if top.entries().get("BUILDINFO") != "file":
        raise Refused(f"{top.shown} has no BUILDINFO: it is no release")
    info = buildinfo.parse(top.text("BUILDINFO"))
    buildinfo.check_launchers(info)
    launchers = info.names
    top.entries(layout.release_allowed(layout.release_names(launchers)[0]), "a release")
    found = top.folder("bundles").entries(lambda _name, kind: kind == "folder",
                                          "the release's bundles/")
    if sorted(found) != sorted(launchers):
        raise Refused(f"{top.shown}/bundles holds {counted(len(found), 'bundle')}, and "
                      f"BUILDINFO names {counted(len(launchers), 'launcher')}, not the same: deliver only a release that "
                      "tools/verify-release passed")
    return top, launchers


def checked_exe_digest(top: reader.Folder, bundle: Bundle) -> str:
    """The SHA-256 of the bundle's exe, once every file matches the bundle's SHA256SUMS. A
    bundle's exe and packages may be hard links to the release's own files (their twins)."""
    folder = reader.Folder(top.path / "bundles" / bundle.name, f"bundle {bundle.place}")
    entries = folder.entries(layout.bundle_allowed(bundle.name), "a bundle")
    listed: dict[str, str] = {}
    for line in folder.text("SHA256SUMS").splitlines():
        found = re.fullmatch(r"([0-9a-f]{64}) [ *](.+)", line)
        if not found or found.group(2) in listed:
            raise Refused(f"bundle {bundle.place} of the release has a SHA256SUMS that is "
                          "not one a release holds")
        listed[found.group(2)] = found.group(1)
    if set(listed) != set(entries) - {"SHA256SUMS"}:
        raise Refused(f"bundle {bundle.place} of the release holds other files than its "
                      "SHA256SUMS lists")
    for name, digest in listed.items():
        twin = top.identity(name) if top.entries().get(name) == "file" else None
        if folder.digest(name, twin=twin) != digest:
            raise Refused(f"bundle {bundle.place} of the release does not match its "
                          "SHA256SUMS: deliver only a release that tools/verify-release passed")
    return listed[bundle.name + ".exe"]


def deliver(dist: Path, out: Path, batch: int, count: int, encrypted: bool, voice: Voice) -> None:
    if encrypted:
        passphrase(ARTIFACT_KEY)
    fresh(out)
    top, launchers = release_bundles(dist)
    dealt = batches(launchers, count)
    check_coverage(launchers, dealt)
    places = {name: place for place, name in enumerate(sorted(launchers), 1)}
    staging = runner.temporary_folder(out.absolute(), "deliver")
    scratch = runner.scratch_folder("deliver")
    index: list[str] = []
    for name in dealt[batch - 1]:
        bundle = Bundle(places[name], name)
        digest = checked_exe_digest(top, bundle)
        plain = (scratch if encrypted else staging) / f"{digest}.tar"
        size = sum(p.stat().st_size for p in (dist / "bundles" / name).iterdir())
        run_checked(["tar", "--sort=name", "--format=gnu", "-C", dist / "bundles", "-cf", plain,
                     "--", name], f"packing bundle {bundle.place}", size)
        file = plain.name
        if encrypted:
            file += ".enc"
            encrypt(plain, staging / file)
            plain.unlink()
        index.append(f"{name} {file}\n")
    if encrypted:
        # The index names customers: in the clear it never enters the delivery folder.
        (scratch / "INDEX").write_text("".join(index))
        encrypt(scratch / "INDEX", staging / "INDEX.enc")
    else:
        (staging / "INDEX").write_text("".join(index))
    os.rename(staging, out)
    runner.keep(staging)
    voice.say(f"deliver: batch {batch} of {count} holds {len(index)} of the release's "
              f"{counted(len(launchers), 'bundle')}")


# The command -------------------------------------------------------------------------------

def run(voice: Voice, state: cli.State, argv: list[str]) -> int:
    if argv[:1] in (["-h"], ["--help"]):
        print(f"{USAGE}\nThe tool's doc: docs/releasing.md (\"The CI examples at scale\").")
        return 0
    if not argv:
        raise UsageError("")
    command, rest = argv[0], argv[1:]
    encrypted = "--encrypt" in rest
    rest = [a for a in rest if a != "--encrypt"]
    if command == "version" and len(rest) == 1:
        print(version_of(rest[0]))
    elif command == "seal" and len(rest) == 2:
        seal(Path(rest[0]), Path(rest[1]), encrypted)
    elif command == "unseal" and rest:
        for archive in rest:
            unseal(Path(archive), encrypted, r"dist|part-[1-9][0-9]{0,2}")
    elif command == "deliver" and len(rest) == 4 and rest[0] == "--batch":
        batch, count = batch_option(rest[1])
        state.output = rest[3]
        deliver(Path(rest[2]), Path(rest[3]), batch, count, encrypted, voice)
    elif command == "tenant-list" and len(rest) == 2:
        sealed, out = Path(rest[0]), Path(rest[1])
        size_of(sealed, LIST_CAP, "encrypted tenant list")
        fresh(out)
        # Decrypted in a folder of this tool's own (mode 0700), then put in place whole.
        staging = runner.temporary_folder(out.absolute(), "tenant-list")
        decrypt(sealed, staging / "tenants.txt", TENANTS_KEY)
        os.rename(staging / "tenants.txt", out)
    else:
        raise UsageError(f"{printable(' '.join(argv)[:80])}: no such command")
    return 0


def main(argv: list[str]) -> int:
    cli.without_secret(argv)
    return cli.front(TOOL, run, argv[1:], USAGE)
