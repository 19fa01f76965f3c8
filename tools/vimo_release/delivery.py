"""tools/ci-release: what the CI examples do between the release tools, in one place.

    version TAG               the release's version from its tag (v1.2.0 gives 1.2.0)
    seal ARCHIVE FOLDER       FOLDER (a part, the release) as one tar file, which keeps its
                              hard links
    unseal ARCHIVE...         each archive's one folder, unpacked here
    deliver --batch K/D DIST OUT
                              batch K of D of DIST's bundles, each packed as one file
    tenant-list FILE OUT      the tenant list, decrypted from a file of the repository

With --encrypt, seal, unseal and deliver encrypt or decrypt their archives with the
passphrase in VIMO_ARTIFACT_KEY, and tenant-list decrypts with VIMO_TENANTS_KEY: openssl
`enc -aes-256-cbc -pbkdf2`, so that `openssl enc -d` by hand opens them too. The passphrase
reaches openssl through its environment, never its command line.

The archives come back from artefact storage, so an archive is read by its headers before
anything is unpacked: one folder at its top, named as the command expects, files, folders and
hard links to files only, no name that leaves that folder, and no header that cannot be read.
Then exactly the members that were checked are unpacked, from that same reading (never by
another program, which could read the same bytes otherwise), into a folder of the tool's own
that takes its place whole; a failure leaves nothing. Nothing that exists already is
replaced: the tool deletes only what it made itself.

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
from .voice import (Refused, Unreadable, UsageError, Voice, counted, excerpt, naming,
                    printable)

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

def key_environment(variable: str) -> dict[str, str]:
    if not os.environ.get(variable):
        raise Refused(f"{variable} is not set: it holds the passphrase of the encrypted files "
                      "(set it as the CI system's secret)")
    return runner.environment(keep=[variable])


def limit_for(size: int) -> float:
    return runner.tool_limit() + size / BYTES_PER_SECOND


def run_checked(argv: list[str | Path], what: str, size: int,
                env: dict[str, str] | None = None) -> None:
    result = runner.run(argv, limit=limit_for(size), env=env or runner.environment())
    if result.returncode != 0:
        raise Refused(f"{what} failed: {result.last_words()}")


def encrypt(plain: Path, target: Path, variable: str = ARTIFACT_KEY) -> None:
    run_checked(["openssl", "enc", *CIPHER, "-salt", "-pass", f"env:{variable}",
                 "-in", plain, "-out", target], f"encrypting {target.name}",
                plain.stat().st_size, key_environment(variable))


def decrypt(sealed: Path, target: Path, variable: str = ARTIFACT_KEY) -> None:
    run_checked(["openssl", "enc", "-d", *CIPHER, "-pass", f"env:{variable}",
                 "-in", sealed, "-out", target],
                f"decrypting {printable(sealed.name)} (is {variable} the passphrase it was "
                "encrypted with?)", sealed.stat().st_size, key_environment(variable))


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


# A header's own data (a long name) is read whole by tarfile; no name is longer than this.
READ_CAP = reader.MIB


class CappedFile:
    """An archive as tarfile reads it, no piece larger than READ_CAP at once: a header that
    claims a long name of gigabytes is refused before it is read."""

    def __init__(self, path: Path) -> None:
        self.file = open(path, "rb")  # noqa: SIM115 - closed by close()
        self.name = str(path)

    def read(self, size: int = -1) -> bytes:
        if size < 0 or size > READ_CAP:
            raise ArchiveDamaged("it holds a header whose data is larger than any name")
        return self.file.read(size)

    def seek(self, offset: int, whence: int = 0) -> int:
        return self.file.seek(offset, whence)

    def tell(self) -> int:
        return self.file.tell()

    def close(self) -> None:
        self.file.close()


class ArchiveDamaged(Unreadable):
    """What is wrong with an archive, without its name."""


def _parts(name: str) -> list[str] | None:
    parts = name.split("/")
    if name.startswith("/") or any(p in ("", ".", "..") for p in parts):
        return None
    return parts


def checked_members(tar: tarfile.TarFile,
                    file: CappedFile) -> tuple[str, list[tarfile.TarInfo]]:
    """The one folder at the top of the archive FILE and its members, each header read and
    checked before anything is unpacked: the top folder first, then files, folders and hard
    links to files before them, each in a folder before it, no name twice or outside the top
    folder, nothing after the last member but the zeros that end an archive."""
    members: list[tarfile.TarInfo] = []
    kinds: dict[str, str] = {}
    top = ""
    if tar.pax_headers:
        raise ArchiveDamaged("it holds a global header, which this tool never writes")
    while True:
        member = tar.next()
        if member is None:
            break
        if len(members) == reader.MAX_ENTRIES:
            raise ArchiveDamaged(f"it holds more than {reader.MAX_ENTRIES} entries, more "
                                 "than any release")
        parts = _parts(member.name)
        if parts is None:
            raise ArchiveDamaged(f"it holds the name {excerpt(member.name)}, which leaves its "
                                 "folder")
        if member.pax_headers or member.type not in (tarfile.REGTYPE, tarfile.AREGTYPE,
                                                     tarfile.DIRTYPE, tarfile.LNKTYPE):
            raise ArchiveDamaged("it holds something other than files and folders (a link, "
                                 "device, FIFO or a header this tool never writes): it is no "
                                 "archive that this tool made")
        if not members:
            if len(parts) != 1 or not member.isdir():
                raise ArchiveDamaged("its top is no folder: it is no archive that this tool "
                                     "made")
            top = parts[0]
        elif parts[0] != top or len(parts) == 1:
            raise ArchiveDamaged("it holds more than one folder at its top: it is no archive "
                                 "that this tool made")
        elif kinds.get("/".join(parts[:-1])) != "folder":
            raise ArchiveDamaged(f"it holds {excerpt(member.name)} before its folder")
        if member.name in kinds:
            raise ArchiveDamaged(f"it holds the name {excerpt(member.name)} twice")
        if member.islnk():
            target = _parts(member.linkname)
            if target is None or target[0] != top:
                raise ArchiveDamaged("it holds a hard link that leaves its folder")
            if kinds.get(member.linkname) != "file":
                raise ArchiveDamaged(f"it holds a hard link to {excerpt(member.linkname)}, "
                                     "which is no file before it")
        if not (0 <= member.size <= ARCHIVE_CAP and 0 <= member.mtime < 1 << 33):
            raise ArchiveDamaged(f"it gives {excerpt(member.name)} a size or time no file has")
        if not member.isreg() and member.size:
            raise ArchiveDamaged(f"it gives {excerpt(member.name)} a size, which no folder "
                                 "or link has")
        kinds[member.name] = "file" if member.isreg() else "folder" if member.isdir() else "link"
        members.append(member)
    if not members:
        raise ArchiveDamaged("it is empty")
    # tarfile ends at the first header it cannot read, as at the zeros of the archive's
    # end: anything but zeros there is a header that GNU tar might read otherwise.
    file.seek(tar.offset)
    while chunk := file.read(READ_CAP):
        if chunk.strip(b"\0"):
            raise ArchiveDamaged("it holds a header that cannot be read")
    return top, members


def unpack(tar: tarfile.TarFile, members: list[tarfile.TarInfo], top: str) -> None:
    """MEMBERS (checked by checked_members) unpacked from TAR into a folder of this tool's own
    beside the current folder's TOP, which then takes TOP's place whole: a failure leaves
    nothing behind. Files get their modes' permission bits (within the umask) and their
    times; nothing else from the archive is applied."""
    staging = runner.temporary_folder(Path.cwd() / top, "unseal")
    folders = []
    for member in members:
        path = staging / member.name
        if member.isdir():
            os.mkdir(path, 0o700 | (member.mode & 0o777))
            folders.append((path, member.mtime))
        elif member.islnk():
            os.link(staging / member.linkname, path, follow_symlinks=False)
        else:
            source = tar.extractfile(member)
            assert source is not None
            handle = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW,
                             0o600 | (member.mode & 0o777))
            with os.fdopen(handle, "wb") as target:
                left = member.size
                while left:
                    chunk = source.read(min(left, READ_CAP))
                    if not chunk:
                        raise ArchiveDamaged(f"it ends inside {excerpt(member.name)}")
                    target.write(chunk)
                    left -= len(chunk)
            os.utime(path, (member.mtime, member.mtime))
    for path, mtime in reversed(folders):
        os.utime(path, (mtime, mtime))
    os.rename(staging / top, top)


def unseal(archive: Path, encrypted: bool, expect: str | None) -> str:
    """ARCHIVE's folder, unpacked into the current folder from the one reading that checked
    it; its name is given back."""
    size_of(archive, ARCHIVE_CAP, "archive")
    plain = archive
    if encrypted:
        staging = runner.temporary_folder(Path.cwd() / ".unseal", "unseal")
        plain = staging / "archive.tar"
        decrypt(archive, plain)
    shown = printable(archive.name)
    capped = CappedFile(plain)
    try:
        with naming(shown):
            opened = tarfile.open(fileobj=capped, mode="r:")  # type: ignore[arg-type]
            with opened as tar:
                try:
                    top, members = checked_members(tar, capped)
                    if expect is not None and not re.fullmatch(expect, top):
                        raise Refused(f"{shown} holds the folder \"{printable(top)}\", not "
                                      "one of a release's: it is no archive of this pipeline")
                    fresh(Path(top))
                    unpack(tar, members, top)
                except (tarfile.TarError, EOFError) as error:
                    raise ArchiveDamaged(f"it is no tar file that can be read: "
                                         f"{printable(str(error))}") from None
    except tarfile.TarError as error:
        raise Refused(f"{shown} is no tar file: {printable(str(error))}") from None
    except OSError as error:
        raise Refused(f"{shown} cannot be unpacked: {reader.reason(error)}") from None
    finally:
        capped.close()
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
        key_environment(ARTIFACT_KEY)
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
