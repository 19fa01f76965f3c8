#!/usr/bin/env python3
"""The one way into a folder that someone else handed over: a release or one customer's bundle
under tools/verify-release, the parts of a sharded release under tools/merge-release. Those
tools read such a folder through this module only, and so does tools/package-data for each
package it is given.

Imported (`import release_reader`), it offers Folder: entries listed without following links
(lstat); only regular files and folders accepted, a symbolic link, FIFO, device or socket
refused by name; every file opened relative to its folder with O_NOFOLLOW and O_NONBLOCK,
checked again on the opened descriptor (fstat: a regular file, no larger than its kind
allows), and hashed as it is read. A refusal is a Refused exception whose text is one line
that names the file and what is wrong with it.

The size caps, far above what the tools make (a launcher is about 100 KB, a package a few
hundred KB), so that no stranger's file costs more than a bounded read:
    *.exe       8 MiB
    *.msi      32 MiB
    any other  16 MiB  (BUILDINFO, PACKAGES.json and SHA256SUMS of a release of ten
                        thousand tenants stay well below it)
and at most 100,000 entries in one folder.

Run, it gives the shell tools the same way in:

    release_reader.py copy SOURCE TARGET
        Copies the release or bundle SOURCE into the new folder TARGET, read as above: the
        files at its top and in bundles/<name>/ (no other folder, no deeper one; a bundle's
        exe or package that has the digest of the top's is linked to the top's copy). The tool then
        works on TARGET, a copy of its own that nobody else can change under it. One line on
        standard error and exit status 1 on a refusal.
"""

import errno
import hashlib
import os
import stat
import sys
from pathlib import Path

MIB = 1 << 20
CAPS = {".exe": 8 * MIB, ".msi": 32 * MIB}
OTHER_CAP = 16 * MIB
MAX_ENTRIES = 100_000
BLOCK = 1 << 20

OPEN_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY
FOLDER_FLAGS = OPEN_FLAGS | os.O_DIRECTORY


class Refused(Exception):
    """One line: the file and what is wrong with it."""


def cap_of(name):
    """The largest size a file of this name may have."""
    for suffix, cap in CAPS.items():
        if name.lower().endswith(suffix):
            return cap
    return OTHER_CAP


def kind_of(mode):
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


def size_text(size):
    return f"{size} bytes" if size < MIB else f"{size / MIB:.1f} MiB"


class Folder:
    """A folder handed over by someone else, held open: nothing it holds is followed."""

    def __init__(self, path, shown=None, parent=None):
        self.path = Path(path)
        self.shown = shown if shown is not None else str(path)
        try:
            if parent is None:
                # The folder named by the caller: a link to it is the caller's own choice.
                self.fd = os.open(self.path, FOLDER_FLAGS & ~os.O_NOFOLLOW)
            else:
                self.fd = os.open(self.path.name, FOLDER_FLAGS, dir_fd=parent.fd)
        except OSError as error:
            raise Refused(f"{self.shown} cannot be opened as a folder: {reason(error)}") from None
        self._entries = None

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def name_of(self, name):
        return f"{self.shown}/{name}"

    def entries(self):
        """{name: "file" or "folder"}; anything else is refused by name."""
        if self._entries is None:
            found = {}
            try:
                names = os.listdir(self.fd)
            except OSError as error:
                raise Refused(f"{self.shown} cannot be listed: {reason(error)}") from None
            if len(names) > MAX_ENTRIES:
                raise Refused(f"{self.shown} holds {len(names)} entries, more than any release "
                              f"({MAX_ENTRIES})")
            for name in sorted(names):
                try:
                    mode = os.lstat(name, dir_fd=self.fd).st_mode
                except OSError as error:
                    raise Refused(f"{self.name_of(name)} cannot be read: {reason(error)}") from None
                if stat.S_ISREG(mode):
                    found[name] = "file"
                elif stat.S_ISDIR(mode):
                    found[name] = "folder"
                else:
                    raise Refused(f"{self.name_of(name)} is {kind_of(mode)}: a release holds "
                                  "only files and folders")
            self._entries = found
        return self._entries

    def folder(self, name):
        """The sub-folder NAME, held open in its turn."""
        kind = self.entries().get(name)
        if kind != "folder":
            raise Refused(f"{self.name_of(name)} is " + ("missing" if kind is None else "no folder"))
        return Folder(self.path / name, self.name_of(name), parent=self)

    def _open(self, name, cap):
        shown = self.name_of(name)
        try:
            fd = os.open(name, OPEN_FLAGS, dir_fd=self.fd)
        except FileNotFoundError:
            raise Refused(f"{shown} is missing") from None
        except OSError as error:
            if error.errno == errno.ELOOP:
                raise Refused(f"{shown} is a symbolic link: a release holds only files") from None
            # ELOOP: the entry became a link after it was listed.
            raise Refused(f"{shown} cannot be opened: {reason(error)}") from None
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            os.close(fd)
            raise Refused(f"{shown} is {kind_of(info.st_mode)}: a release holds only files")
        cap = cap_of(name) if cap is None else cap
        if info.st_size > cap:
            os.close(fd)
            raise Refused(f"{shown} is {size_text(info.st_size)} long, more than any such file "
                          f"of a release ({size_text(cap)})")
        return fd, cap

    def _stream(self, name, cap, sink):
        """Reads NAME in blocks into SINK, never more than CAP bytes; its SHA-256 in hex."""
        fd, cap = self._open(name, cap)
        hasher = hashlib.sha256()
        total = 0
        try:
            while True:
                try:
                    block = os.read(fd, BLOCK)
                except OSError as error:
                    raise Refused(f"{self.name_of(name)} cannot be read: {reason(error)}") from None
                if not block:
                    break
                total += len(block)
                if total > cap:
                    raise Refused(f"{self.name_of(name)} grew past {size_text(cap)} while it "
                                  "was read")
                hasher.update(block)
                sink(block)
        finally:
            os.close(fd)
        return hasher.hexdigest()

    def read(self, name, cap=None):
        """(bytes, SHA-256 in hex) of the file NAME."""
        blocks = []
        digest = self._stream(name, cap, blocks.append)
        return b"".join(blocks), digest

    def text(self, name, cap=None):
        """The file NAME as UTF-8 text; anything else is refused."""
        data, _ = self.read(name, cap)
        try:
            return data.decode("utf-8")
        except UnicodeDecodeError as error:
            raise Refused(f"{self.name_of(name)} is not UTF-8 text (byte {error.start})") from None

    def digest(self, name, cap=None):
        return self._stream(name, cap, lambda block: None)

    def copy(self, name, target, cap=None):
        """Copies NAME to the new file TARGET (mode 644); its SHA-256 in hex, of the bytes
        written."""
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
        try:
            with os.fdopen(fd, "wb", closefd=False) as out:
                return self._stream(name, cap, out.write)
        finally:
            os.close(fd)


def reason(error):
    return error.strerror or str(error)


def check_file(path):
    """PATH, named by the caller, is a regular file within its cap: refused otherwise."""
    path = Path(path)
    try:
        parent = Folder(path.parent if str(path.parent) else ".", str(path.parent))
    except Refused:
        raise Refused(f"{path} is missing") from None
    with parent:
        fd, _ = parent._open(path.name, None)
        os.close(fd)


def copy_release(source, target):
    """The files of SOURCE at its top and in bundles/<name>/, copied into the new TARGET. A
    bundle's file with the digest of the top's file of that name becomes a hard link to the
    top's copy: a release's copy costs no more room than the release."""
    digests = {}
    with Folder(source) as top:
        os.mkdir(target, 0o755)
        for name, kind in top.entries().items():
            if kind == "file":
                digests[name] = top.copy(name, os.path.join(target, name))
            elif name == "bundles":
                os.mkdir(os.path.join(target, name), 0o755)
                with top.folder(name) as bundles:
                    for bundle, kind in bundles.entries().items():
                        if kind != "folder":
                            bundles.copy(bundle, os.path.join(target, name, bundle))
                            continue
                        os.mkdir(os.path.join(target, name, bundle), 0o755)
                        with bundles.folder(bundle) as folder:
                            for file, kind in folder.entries().items():
                                if kind != "file":
                                    raise Refused(f"{folder.name_of(file)} is a folder: a "
                                                  "bundle holds only files")
                                place = os.path.join(target, name, bundle, file)
                                if (file in digests and file.endswith(tuple(CAPS))
                                        and folder.digest(file) == digests[file]):
                                    os.link(os.path.join(target, file), place)
                                else:
                                    folder.copy(file, place)
            else:
                raise Refused(f"{top.name_of(name)} is a folder: a release holds none but "
                              "bundles/")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "copy":
        try:
            copy_release(sys.argv[2], sys.argv[3])
        except Refused as error:
            print(error, file=sys.stderr)
            sys.exit(1)
        except OSError as error:
            print(f"{sys.argv[2]} cannot be copied: {error}", file=sys.stderr)
            sys.exit(1)
    else:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
