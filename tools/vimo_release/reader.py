"""The one way into a folder that someone else handed over: a release or one customer's bundle
under verify-release, the parts of a sharded release under merge-release, the packages that
package-data reads. Nothing else in the release tools opens a stranger's file.

The rules, in the order they apply:
- **Names before bytes.** A folder is listed and every name checked against what such a
  folder may hold (`Folder.entries(allowed)`, with the rules of `layout`) before any file of
  it is opened: an unexpected name is refused, whatever its size.
- Entries are looked at without following links (lstat): only regular files and folders; a
  symbolic link, FIFO, device or socket is refused by name. At most MAX_ENTRIES in a folder.
- Every file is opened relative to its folder's descriptor, with O_NOFOLLOW and O_NONBLOCK,
  and checked again on the descriptor (fstat): a regular file, within its cap, and with one
  link only, unless its caller names the one file it may share its bytes with (a bundle's
  exe or package and the release's own). A sub-folder is opened the same way, so one swapped
  for a link after it was listed is refused.
- Never more than a file's cap is read (and one byte more, to tell that it grew), and never
  more than the `Budget` of the whole run: a file costs its full size, sparse or not, and one
  that grows while it is read costs what was read of it.
- Files are hashed as they are read. A refusal (`Refused`) is one line that names the file
  and what is wrong with it; of a stranger's bytes it quotes at most a short escaped excerpt.
"""

from __future__ import annotations

import errno
import hashlib
import os
import stat
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Literal

from .voice import Refused, printable

MIB = 1 << 20
GIB = 1 << 30
CAPS = {".exe": 8 * MIB, ".msi": 32 * MIB}
OTHER_CAP = 16 * MIB
MAX_ENTRIES = 100_000
BLOCK = 1 << 20

OPEN_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY
FOLDER_FLAGS = OPEN_FLAGS | os.O_DIRECTORY
# How a refusal says that the file it names was left unread.
NOT_READ = "it was not read"

Kind = Literal["file", "folder"]
# Whether a name may stand in a folder, given whether it is a file or a folder.
Allowed = Callable[[str, Kind], bool]


def cap_of(name: str) -> int:
    """The largest size a file of this name may have."""
    for suffix, cap in CAPS.items():
        if name.lower().endswith(suffix):
            return cap
    return OTHER_CAP


def kind_of(mode: int) -> str:
    """What a non-regular entry is, in words."""
    if stat.S_ISLNK(mode):
        return "a symbolic link"
    if stat.S_ISFIFO(mode):
        return "a FIFO (named pipe)"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    if stat.S_ISDIR(mode):
        return "a folder"
    return "no regular file"


def size_text(size: int) -> str:
    return f"{size} bytes" if size < MIB else f"{size / MIB:.1f} MiB"


def reason(error: OSError) -> str:
    return error.strerror or str(error)


@dataclass
class Budget:
    """The bytes one run may read of strangers' files, all files together."""

    total: int = 4 * GIB
    used: int = 0

    def take(self, size: int, shown: str) -> None:
        if self.used + size > self.total:
            raise Refused(f"{shown}: reading it would pass {size_text(self.total)} read in all, "
                          "more than a release of this size holds")
        self.used += size


# A file's identity, for the one place where a release holds a file twice (a hard link).
Identity = tuple[int, int]


class Folder:
    """A folder handed over by someone else, held open: nothing it holds is followed."""

    def __init__(self, path: str | os.PathLike[str], shown: str | None = None,
                 parent: Folder | None = None, budget: Budget | None = None,
                 max_entries: int | None = None) -> None:
        self.path = Path(path)
        # A sub-folder's name is escaped once, by its parent.
        self.shown = (parent.name_of(self.path.name) if parent is not None
                      else printable(shown if shown is not None else str(path)))
        self.budget: Budget = budget if budget is not None else (
            parent.budget if parent else Budget())
        self.max_entries: int = max_entries if max_entries is not None else (
            parent.max_entries if parent else MAX_ENTRIES)
        self.fd: int | None = None
        try:
            if parent is None:
                # The folder named by the caller: a link to it is the caller's own choice.
                self.fd = os.open(self.path, FOLDER_FLAGS & ~os.O_NOFOLLOW)
            else:
                self.fd = os.open(self.path.name, FOLDER_FLAGS, dir_fd=parent._fd())
        except OSError as error:
            if error.errno in (errno.ELOOP, errno.ENOTDIR) and parent is not None:
                raise Refused(f"{self.shown} is no longer a folder: it was replaced while it "
                              "was read") from None
            raise Refused(f"{self.shown} cannot be opened as a folder: {reason(error)}") from None
        self._entries: dict[str, Kind] | None = None

    def _fd(self) -> int:
        assert self.fd is not None, "the folder is closed"
        return self.fd

    def close(self) -> None:
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def __enter__(self) -> Folder:
        return self

    def __exit__(self, *_: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # noqa: BLE001
            pass

    def name_of(self, name: str) -> str:
        return f"{self.shown}/{printable(name)}"

    def entries(self, allowed: Allowed | None = None, what: str = "a release") -> dict[str, Kind]:
        """{name: "file" or "folder"}. Anything else is refused by name, and so is a name that
        ALLOWED rejects: WHAT holds no such name."""
        if self._entries is None:
            found: dict[str, Kind] = {}
            names: list[str] = []
            try:
                # Listed one entry at a time, so that a folder of millions of names is refused
                # without holding them all.
                with os.scandir(self._fd()) as listing:
                    for entry in listing:
                        names.append(entry.name)
                        if len(names) > self.max_entries:
                            raise Refused(f"{self.shown} holds more than {self.max_entries} "
                                          "entries, more than any release")
            except OSError as error:
                raise Refused(f"{self.shown} cannot be listed: {reason(error)}") from None
            for name in sorted(names):
                try:
                    mode = os.lstat(name, dir_fd=self._fd()).st_mode
                except OSError as error:
                    raise Refused(f"{self.name_of(name)} cannot be read: {reason(error)}") from None
                if stat.S_ISREG(mode):
                    found[name] = "file"
                elif stat.S_ISDIR(mode):
                    found[name] = "folder"
                else:
                    raise Refused(f"{self.name_of(name)} is {kind_of(mode)}: {what} holds "
                                  "only files and folders")
            self._entries = found
        if allowed is not None:
            for name, kind in self._entries.items():
                if not allowed(name, kind):
                    raise Refused(f"{self.name_of(name)}: {what} holds no {kind} of that name; "
                                  + NOT_READ)
        return self._entries

    def folder(self, name: str) -> Folder:
        """The sub-folder NAME, held open in its turn."""
        kind = self.entries().get(name)
        if kind != "folder":
            raise Refused(f"{self.name_of(name)} is " + ("missing" if kind is None else "no folder"))
        return Folder(self.path / name, parent=self)

    def identity(self, name: str) -> Identity:
        """(device, inode) of the file NAME, without opening it."""
        info = os.lstat(name, dir_fd=self._fd())
        return info.st_dev, info.st_ino

    def _open(self, name: str, cap: int | None, twin: Identity | None) -> tuple[int, int]:
        fd, cap, _ = self._open_sized(name, cap, twin)
        return fd, cap

    def _open_sized(self, name: str, cap: int | None,
                    twin: Identity | None) -> tuple[int, int, int]:
        """(descriptor, cap, size taken from the budget) of the file NAME, once it passed
        every check."""
        shown = self.name_of(name)
        try:
            fd = os.open(name, OPEN_FLAGS, dir_fd=self._fd())
        except FileNotFoundError:
            raise Refused(f"{shown} is missing") from None
        except OSError as error:
            # ELOOP: the entry is, or became after it was listed, a symbolic link.
            if error.errno == errno.ELOOP:
                raise Refused(f"{shown} is a symbolic link: a release holds only files") from None
            # A socket cannot be opened at all (ENXIO): name what it is rather than the error.
            try:
                mode = os.lstat(name, dir_fd=self._fd()).st_mode
            except OSError:
                mode = stat.S_IFREG
            if not stat.S_ISREG(mode):
                raise Refused(f"{shown} is {kind_of(mode)}: a release holds only files") from None
            raise Refused(f"{shown} cannot be opened: {reason(error)}") from None
        try:
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode):
                raise Refused(f"{shown} is {kind_of(info.st_mode)}: a release holds only files")
            # Its twin is its one other name, in the same release.
            if info.st_nlink > (2 if (info.st_dev, info.st_ino) == twin else 1):
                raise Refused(f"{shown} has {info.st_nlink} names (a hard link to a file "
                              "elsewhere): a release's file has one, so " + NOT_READ)
            cap = cap_of(name) if cap is None else cap
            if info.st_size > cap:
                raise Refused(f"{shown} is {size_text(info.st_size)} long, more than any such "
                              f"file of a release ({size_text(cap)})")
            self.budget.take(info.st_size, shown)
        except BaseException:
            os.close(fd)
            raise
        return fd, cap, info.st_size

    def _stream(self, name: str, cap: int | None, sink: Callable[[bytes], object],
                twin: Identity | None = None) -> str:
        """Reads NAME in blocks into SINK, never more than its cap; its SHA-256 in hex."""
        fd, cap, charged = self._open_sized(name, cap, twin)
        hasher = hashlib.sha256()
        total = 0
        try:
            while True:
                try:
                    # One byte past the cap at most: enough to tell that the file grew.
                    block = os.read(fd, min(BLOCK, cap + 1 - total))
                except OSError as error:
                    raise Refused(f"{self.name_of(name)} cannot be read: {reason(error)}") from None
                if not block:
                    break
                total += len(block)
                if total > cap:
                    raise Refused(f"{self.name_of(name)} grew past {size_text(cap)} while it "
                                  "was read")
                if total > charged:
                    # It grew after its size was taken from the budget: the rest costs too.
                    self.budget.take(total - charged, self.name_of(name))
                    charged = total
                hasher.update(block)
                sink(block)
        finally:
            os.close(fd)
        return hasher.hexdigest()

    def read(self, name: str, cap: int | None = None,
             twin: Identity | None = None) -> tuple[bytes, str]:
        """(bytes, SHA-256 in hex) of the file NAME. TWIN: the one file it may be a hard link to."""
        blocks: list[bytes] = []
        digest = self._stream(name, cap, blocks.append, twin)
        return b"".join(blocks), digest

    def text(self, name: str, cap: int | None = None) -> str:
        """The file NAME as UTF-8 text; anything else is refused."""
        data, _ = self.read(name, cap)
        try:
            return data.decode("utf-8")
        except UnicodeDecodeError as error:
            raise Refused(f"{self.name_of(name)} is not UTF-8 text (byte {error.start})") from None

    def digest(self, name: str, cap: int | None = None, twin: Identity | None = None) -> str:
        return self._stream(name, cap, lambda block: None, twin)

    def stream(self, name: str, sink: Callable[[bytes], object], cap: int | None = None,
               twin: Identity | None = None) -> str:
        """Hands NAME to SINK block by block, each byte read once; its SHA-256 in hex, of
        exactly the bytes SINK got."""
        return self._stream(name, cap, sink, twin)

    def copy(self, name: str, target: str | os.PathLike[str], cap: int | None = None,
             twin: Identity | None = None) -> str:
        """Copies NAME to the new file TARGET (mode 644); its SHA-256 in hex, of the bytes
        written. TWIN: the one file NAME may be a hard link to. A refused file leaves no
        TARGET behind."""
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
        try:
            os.fchmod(fd, 0o644)  # whatever the umask
            with os.fdopen(fd, "wb", closefd=False) as out:
                return self._stream(name, cap, out.write, twin)
        except BaseException:
            os.unlink(target)
            raise
        finally:
            os.close(fd)


def check_file(path: str | os.PathLike[str], linked: bool = False) -> None:
    """PATH, named by the caller, is a regular file within its cap, with one name (or, when
    LINKED, any number: a release's package that its bundle links to): refused otherwise.
    Nothing of it is read."""
    path = Path(path)
    try:
        parent = Folder(path.parent if str(path.parent) else ".", str(path.parent))
    except Refused:
        raise Refused(f"{printable(path)} is missing") from None
    with parent:
        try:
            twin = parent.identity(path.name) if linked else None
        except OSError:
            raise Refused(f"{printable(path)} is missing") from None
        fd, _ = parent._open(path.name, None, twin)
        os.close(fd)


def read_named(path: str | os.PathLike[str], cap: int, what: str) -> bytes:
    """The bytes of PATH, a file the caller named on the command line (a tenant list, a CA
    file): a link to it is the caller's choice, but it must be a regular file of at most CAP
    bytes. A FIFO or device is refused at once rather than waited on."""
    shown = printable(os.fspath(path))
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    except OSError as error:
        raise Refused(f"{shown}: {reason(error)}") from None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise Refused(f"{shown} is {kind_of(info.st_mode)}, not {what}")
        if info.st_size > cap:
            raise Refused(f"{shown} is {size_text(info.st_size)} long: no {what} is larger "
                          f"than {size_text(cap)}")
        blocks: list[bytes] = []
        total = 0
        while block := os.read(fd, min(BLOCK, cap + 1 - total)):
            total += len(block)
            if total > cap:
                raise Refused(f"{shown} grew past {size_text(cap)} while it was read")
            blocks.append(block)
        return b"".join(blocks)
    except OSError as error:
        raise Refused(f"{shown} cannot be read: {reason(error)}") from None
    finally:
        os.close(fd)


def check_named(path: str, shown: str) -> None:
    """PATH, named on the command line (SHOWN: the option and its value), is a regular file:
    "no such file" when it is missing, and what it is when it is something else."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        raise Refused(f"{printable(shown)}: no such file") from None
    if not stat.S_ISREG(mode):
        raise Refused(f"{printable(shown)} is {kind_of(mode)}, not a file")
