"""tools/ci-release: what the CI examples do between the release tools, in one place.

    version TAG               the release's version from its tag (v1.2.0 gives 1.2.0)
    seal ARCHIVE FOLDER       FOLDER (a part, the release) as one tar file, which keeps its
                              hard links
    unseal ARCHIVE...         each archive's one folder, unpacked here
    deliver --batch K/D --receipts FILE... DIST OUT
                              batch K of D of DIST's bundles, each packed as one file, when
                              the verify shards' receipts cover the release as it is now
    tenant-list FILE OUT      the tenant list, decrypted from a file of the repository

With --encrypt, seal, unseal and deliver encrypt or decrypt their archives with the
passphrase in the file VIMO_ARTIFACT_KEY_FILE names (or VIMO_ARTIFACT_KEY), and tenant-list
decrypts with VIMO_TENANTS_KEY_FILE's (or VIMO_TENANTS_KEY): openssl `enc -aes-256-cbc
-pbkdf2`, so that `openssl enc -d` by hand opens them too. The passphrase reaches openssl on a
pipe of its own (-pass fd:N), never its environment or command line.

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
cover each of them once. Then the receipts (those of tools/verify-release --shard K/N
--receipt FILE, checked as its --receipts gate checks them, with VIMO_RECEIPT_KEY) must be
authentic and bind the release's SHA256SUMS and each bundle's SHA256SUMS as they are now, each
read once. Each file of a bundle is read once, as it is packed, and its bytes' SHA-256 must be
what that bound SHA256SUMS lists: what is shipped is what the receipts cover, even when a file
changes after the gate ran. A bundle's file is named by the SHA-256 of its exe, and OUT/INDEX
(or INDEX.enc) maps the launchers to the files. No line of this tool names a launcher: a bundle
is named by its place.
"""

from __future__ import annotations

import os
import re
import tarfile
from dataclasses import dataclass
from pathlib import Path

from . import buildinfo, cli, layout, reader, receipts, runner
from .voice import (Refused, Unreadable, UsageError, Voice, counted, excerpt, naming,
                    printable)

TOOL = "ci-release"
USAGE = ("usage: tools/ci-release version TAG | seal [--encrypt] ARCHIVE FOLDER | "
         "unseal [--encrypt] ARCHIVE... | deliver [--encrypt] --batch K/D --receipts FILE... "
         "DIST OUT | "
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

SUMS_LINE = re.compile(r"([0-9a-f]{64}) [ *]([A-Za-z0-9._-]+)")
# A packed bundle: GNU tar, as tar --format=gnu writes it, its records of 20 blocks.
BLOCK, RECORD = 512, 20 * 512


@dataclass
class Bundle:
    place: int  # its place in code-point order: the only way a line names it
    name: str
    sums: bytes = b""  # its SHA256SUMS as read once, the one that the receipts cover
    launcher: int = 0  # its launcher's place in BUILDINFO, as the receipts number it


def release_bundles(dist: Path) -> tuple[reader.Folder, buildinfo.BuildInfo, str]:
    """DIST, held open, its BUILDINFO and the SHA-256 of the BUILDINFO read; its bundles are
    exactly the launchers BUILDINFO names."""
    top = reader.Folder(dist, str(dist))
    if top.entries().get("BUILDINFO") != "file":
        raise Refused(f"{top.shown} has no BUILDINFO: it is no release")
    data, digest = top.read("BUILDINFO")
    try:
        info = buildinfo.parse(data.decode("utf-8"))
    except UnicodeDecodeError as error:
        raise Refused(f"{top.shown}/BUILDINFO is not UTF-8 text (byte {error.start})") from None
    buildinfo.check_launchers(info)
    launchers = info.names
    top.entries(layout.release_allowed(layout.release_names(launchers)[0]), "a release")
    found = top.folder("bundles").entries(lambda _name, kind: kind == "folder",
                                          "the release's bundles/")
    if sorted(found) != sorted(launchers):
        raise Refused(f"{top.shown}/bundles holds {counted(len(found), 'bundle')}, and "
                      f"BUILDINFO names {counted(len(launchers), 'launcher')}, not the same: "
                      "deliver only a release that tools/verify-release passed")
    return top, info, digest


def sums_of(data: bytes, shown: str) -> dict[str, str]:
    """A SHA256SUMS: {file name: SHA-256}, each name once."""
    listed: dict[str, str] = {}
    for line in data.decode("ascii", errors="replace").splitlines():
        found = SUMS_LINE.fullmatch(line)
        if not found or found.group(2) in listed:
            raise Refused(f"{shown} has a SHA256SUMS that is not one a release holds")
        listed[found.group(2)] = found.group(1)
    return listed


def covered(top: reader.Folder, info: buildinfo.BuildInfo, buildinfo_digest: str,
            bundles: list[Bundle], paths: list[str]) -> None:
    """Reads each bundle's SHA256SUMS once (into BUNDLES) and checks that the receipts at
    PATHS are authentic and cover the release as it is now: its SHA256SUMS, which lists the
    BUILDINFO read, and each bundle's, every shard and launcher once, every check made (the
    gate's own check, receipts.check)."""
    secret = receipts.key()
    data, release_digest = top.read("SHA256SUMS") if top.entries().get("SHA256SUMS") == "file" \
        else (b"", "")
    listed = sums_of(data, "the release")
    exes = [listed.get(name + ".exe", "") for name in info.names]
    if listed.get("BUILDINFO") != buildinfo_digest or not all(exes):
        raise Refused(f"{top.shown}/SHA256SUMS does not list the release's BUILDINFO and exes "
                      "as they are: deliver only a release that tools/verify-release passed")
    by_name = {bundle.name: bundle for bundle in bundles}
    bound: list[tuple[int, str]] = []
    for place, name in enumerate(info.names, 1):
        bundle = by_name[name]
        bundle.launcher = place
        folder = reader.Folder(top.path / "bundles" / name, f"bundle {bundle.place}")
        if folder.entries().get("SHA256SUMS") != "file":
            raise Refused(f"bundle {bundle.place} of the release has no SHA256SUMS")
        bundle.sums, digest = folder.read("SHA256SUMS")
        folder.close()
        bound.append((place, digest))
    signer = info.certificate.replace(":", "") if info.signed == "yes" else None
    if signer == "":
        raise Refused("BUILDINFO says the release is signed but names no certificate")
    expected = receipts.Expected(release_digest, bound, exes, receipts.required(signer), signer,
                                 info.commit)
    try:
        receipts.check(expected, paths, secret)
    except Refused as refused:
        raise Refused(f"nothing was delivered: {refused}") from None


def role(bundle: str, name: str) -> str:
    """A bundle's file NAME as a line may show it, without the launcher's name."""
    return f"file *{name[len(bundle):]}" if name.startswith(bundle) else name


def header(name: str, size: int, epoch: int, folder: bool = False) -> bytes:
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE if folder else tarfile.REGTYPE
    info.mode, info.size, info.mtime = (0o755 if folder else 0o644), size, epoch
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    return info.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape")


def pack(top: reader.Folder, bundle: Bundle, target: Path, epoch: int) -> str:
    """BUNDLE packed into the new tar file TARGET: its SHA256SUMS as the receipts cover it, and
    every other file hashed as it is written, each read once, refused unless it is what that
    SHA256SUMS lists. Gives the SHA-256 of the exe. A bundle's exe and packages may be hard
    links to the release's own files (their twins)."""
    folder = reader.Folder(top.path / "bundles" / bundle.name, f"bundle {bundle.place}")
    entries = folder.entries(layout.bundle_allowed(bundle.name), "a bundle")
    listed = sums_of(bundle.sums, f"bundle {bundle.place} of the release")
    if set(listed) != set(entries) - {"SHA256SUMS"} or bundle.name + ".exe" not in listed:
        raise Refused(f"bundle {bundle.place} of the release holds other files than its "
                      "SHA256SUMS lists")
    with folder, open(target, "xb") as out:
        out.write(header(bundle.name + "/", 0, epoch, folder=True))
        for name in sorted(entries):
            path = f"{bundle.name}/{name}"
            if name == "SHA256SUMS":
                out.write(header(path, len(bundle.sums), epoch) + bundle.sums)
                out.write(bytes(-len(bundle.sums) % BLOCK))
                continue
            # The header, whose length depends on the name alone, is written once the size
            # of what was read is known.
            start, room = out.tell(), len(header(path, 0, epoch))
            out.write(bytes(room))
            written = [0]

            def sink(block: bytes) -> None:
                out.write(block)
                written[0] += len(block)

            twin = top.identity(name) if top.entries().get(name) == "file" else None
            if folder.stream(name, sink, twin=twin) != listed[name]:
                raise Refused(f"bundle {bundle.place} of the release (launcher "
                              f"{bundle.launcher}) is not the one the receipts cover: its "
                              f"{role(bundle.name, name)} is not what its SHA256SUMS lists "
                              "(changed after the check?); nothing was delivered: verify the "
                              "release again")
            out.write(bytes(-written[0] % BLOCK))
            end = out.tell()
            out.seek(start)
            out.write(header(path, written[0], epoch))
            out.seek(end)
        out.write(bytes(2 * BLOCK))
        out.write(bytes(-out.tell() % RECORD))
    return listed[bundle.name + ".exe"]


def deliver(dist: Path, out: Path, batch: int, count: int, paths: list[str], encrypted: bool,
            voice: Voice) -> None:
    if encrypted:
        passphrase(ARTIFACT_KEY)
    receipts.key()  # refused now, in one line, before anything is read
    fresh(out)
    top, info, buildinfo_digest = release_bundles(dist)
    launchers = info.names
    dealt = batches(launchers, count)
    check_coverage(launchers, dealt)
    bundles = [Bundle(place, name) for place, name in enumerate(sorted(launchers), 1)]
    covered(top, info, buildinfo_digest, bundles, paths)
    by_name = {bundle.name: bundle for bundle in bundles}
    epoch = int(info.epoch) if info.epoch.isdigit() else 0
    staging = runner.temporary_folder(out.absolute(), "deliver")
    scratch = runner.scratch_folder("deliver")
    index: list[str] = []
    for name in dealt[batch - 1]:
        plain = (scratch if encrypted else staging) / "bundle.tar"
        digest = pack(top, by_name[name], plain, epoch)
        file = f"{digest}.tar"
        if encrypted:
            file += ".enc"
            encrypt(plain, staging / file)
            plain.unlink()
        else:
            os.rename(plain, staging / file)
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
              f"{counted(len(launchers), 'bundle')}, each as the receipts cover it")


def deliver_arguments(rest: list[str]) -> tuple[tuple[int, int], list[str], Path, Path]:
    """--batch K/D --receipts FILE... DIST OUT, in any order; the receipts end at the next
    option, and DIST OUT are the last two words when they follow the receipts."""
    batch: tuple[int, int] | None = None
    paths: list[str] = []
    words: list[str] = []
    rest = list(rest)
    while rest:
        argument = rest.pop(0)
        if argument == "--batch":
            if not rest:
                raise UsageError("--batch needs K/D")
            batch = batch_option(rest.pop(0))
        elif argument == "--receipts":
            while rest and not rest[0].startswith("-"):
                paths.append(rest.pop(0))
        elif argument.startswith("-"):
            raise UsageError(f"deliver: unknown option {printable(argument)[:80]}")
        else:
            words.append(argument)
    if len(words) < 2:
        taken = 2 - len(words)
        words, paths = paths[-taken:] + words, paths[:-taken]
    if batch is None or len(words) != 2:
        raise UsageError("deliver needs --batch K/D, the receipts, DIST and OUT")
    if not paths:
        raise UsageError("deliver needs --receipts FILE..., the receipts of every verify "
                         "shard: it delivers nothing that they do not cover")
    return batch, paths, Path(words[0]), Path(words[1])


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
    elif command == "deliver":
        (batch, count), paths, dist, out = deliver_arguments(rest)
        state.output = str(out)
        deliver(dist, out, batch, count, paths, encrypted, voice)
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
