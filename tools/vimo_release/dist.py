"""The output folder (--dist) of build-tenants and merge-release: replaced only as a whole and
only when complete, and only when it holds nothing but what these tools write, so that no
file of anyone else's is ever deleted.
"""

from __future__ import annotations

import ctypes
import datetime
import errno
import os
import shutil
import stat
import tempfile
from pathlib import Path

from . import layout, runner
from .reader import Folder
from .voice import Refused, printable


def _ours(relative: str, mode: int) -> bool:
    parts = relative.split("/")
    if stat.S_ISDIR(mode):
        return parts == ["bundles"] or (len(parts) == 2 and parts[0] == "bundles"
                                        and layout.LAUNCHER.fullmatch(parts[1]) is not None)
    if not stat.S_ISREG(mode):
        return False
    name = parts[-1]
    ours = name in (*layout.MANIFESTS, layout.DIAGNOSTIC_EXE) \
        or layout.SHAPE.fullmatch(name) is not None
    return ours and (len(parts) == 1 or (len(parts) == 3 and parts[0] == "bundles"))


def check_replaceable(dist: Path, tool: str) -> None:
    """DIST is missing, or holds only what a release holds: refused otherwise, naming the
    first foreign entry (every name counts, hidden ones too)."""
    try:
        info = os.lstat(dist)
    except FileNotFoundError:
        return
    if not stat.S_ISDIR(info.st_mode):
        raise Refused(f"{printable(dist)} is no folder; name an empty or new one with --dist")
    def unreadable(error: OSError) -> None:
        raise Refused(f"{printable(dist)} cannot be looked through ({printable(error.filename)}: "
                      f"{error.strerror}); name an empty or new folder with --dist")

    for root, folders, files in os.walk(dist, onerror=unreadable):
        for name in sorted(folders + files):
            path = Path(root) / name
            relative = path.relative_to(dist).as_posix()
            if not _ours(relative, os.lstat(path).st_mode):
                raise Refused(f"{printable(dist)} holds {printable(relative)}, which {tool} did "
                              "not make; it replaces the whole folder, so name an empty or new "
                              "one with --dist")
        folders[:] = [f for f in folders if not os.path.islink(Path(root) / f)]


def describe(dist: Path) -> str | None:
    """What a release already in DIST is, from its BUILDINFO (its lines, and when it was
    written): "the signed release of commit 3f9c1e2a0b1c, built 2026-12-01 10:22 UTC", or None
    when there is none."""
    try:
        with Folder(dist) as folder:
            if folder.entries().get("BUILDINFO") != "file":
                return None
            lines = folder.text("BUILDINFO").splitlines()
            when = os.stat("BUILDINFO", dir_fd=folder.fd, follow_symlinks=False).st_mtime
    except (Refused, OSError):
        return None
    fields = dict(line.split(" ", 1) for line in lines if " " in line and not line.startswith("#"))
    commit = printable(fields.get("commit", "unknown")[:12])
    signed = "signed " if fields.get("signed") == "yes" else ""
    built = datetime.datetime.fromtimestamp(when, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    return f"the {signed}release of commit {commit}, built {built}"


def swap_in(staged: Path, dist: Path, tool: str) -> None:
    """Puts the complete STAGED folder in DIST's place: no signal cuts the swap short, and
    DIST is either the old folder or the new one, also when the swap fails. Where the
    filesystem can, the two change places in one step, so that even a crash or SIGKILL finds
    one of them there. DIST is looked through again first: a file that someone put there
    while TOOL ran is not deleted with the old release, and the run is refused."""
    with runner.Held():
        try:
            check_replaceable(dist, tool)
        except Refused as refused:
            raise Refused(f"{refused} (it changed while {tool} ran; nothing was replaced)") \
                from None
        try:
            if not os.path.lexists(dist):
                os.rename(staged, dist)
            elif _exchange(staged, dist):
                shutil.rmtree(staged, ignore_errors=True)
            else:
                _replace(staged, dist)
        except OSError as error:
            raise Refused(f"{printable(dist)} cannot be replaced: {error.strerror}; it is as it "
                          "was") from None
        runner.keep(staged)


RENAME_EXCHANGE = 2
AT_FDCWD = -100
_libc = ctypes.CDLL(None, use_errno=True)


def _exchange(one: Path, other: Path) -> bool:
    """Swaps the folders ONE and OTHER in one step; False where the system or the filesystem
    cannot (then nothing changed)."""
    renameat2 = getattr(_libc, "renameat2", None)
    if renameat2 is None:
        return False
    if renameat2(AT_FDCWD, os.fsencode(one), AT_FDCWD, os.fsencode(other), RENAME_EXCHANGE) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP):
        return False
    raise OSError(code, os.strerror(code), str(other))


def _replace(staged: Path, dist: Path) -> None:
    """The swap in two renames, the old folder put back when the second one fails."""
    # An empty folder of a new name: a rename replaces an empty folder, never a full one.
    previous = Path(tempfile.mkdtemp(prefix=f".{dist.name}.previous.", dir=dist.parent))
    try:
        os.rename(dist, previous)
    except OSError:
        os.rmdir(previous)
        raise
    try:
        os.rename(staged, dist)
    except OSError:
        os.rename(previous, dist)
        raise
    shutil.rmtree(previous, ignore_errors=True)
