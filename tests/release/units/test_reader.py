"""The reader: the one way into a stranger's folder."""

import os
import socket
import stat
import unittest
from pathlib import Path
from unittest import mock

from fixtures import TempTest, no_blocking, write

from vimo_release import reader
from vimo_release.reader import Budget, Folder, check_file
from vimo_release.voice import Refused


class CountedReads:
    """os.read as the reader sees it, counting the bytes it hands over; BEFORE runs ahead of
    the first read (a file that grows after it was checked)."""

    def __init__(self, before=None):
        self.bytes = 0
        self.before = before
        self.real = os.read

    def __call__(self, fd, size):
        if self.before is not None:
            self.before()
            self.before = None
        data = self.real(fd, size)
        self.bytes += len(data)
        return data

    def patch(self):
        return mock.patch.object(reader.os, "read", self)


def special(kind, path):
    """Makes an entry of KIND at PATH that is no regular file."""
    if kind == "symlink":
        os.symlink("/etc/passwd", path)
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "socket":
        server = socket.socket(socket.AF_UNIX)
        server.bind(str(path))
        return server
    elif kind == "device":
        os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    return None


SPECIALS = {"symlink": "a symbolic link", "fifo": "a FIFO", "socket": "a socket",
            "device": "a device"}


class SpecialEntries(TempTest):
    def make(self, kind, path):
        if kind == "device" and os.geteuid() != 0:
            self.skipTest("only root makes a device node")
        server = special(kind, path)
        if server is not None:
            self.addCleanup(server.close)

    def test_refused_by_name_when_listed(self):
        for kind, words in SPECIALS.items():
            with self.subTest(kind):
                folder = self.tmp / kind
                write(folder / "BUILDINFO", "commit 1\n")
                self.make(kind, folder / "Vimo.exe")
                with no_blocking(), Folder(folder) as opened:
                    with self.assertRaisesRegex(Refused, f"Vimo.exe is {words}"):
                        opened.entries()

    def test_refused_when_swapped_in_after_listing(self):
        # Listed as a file, then replaced: the descriptor's own look (fstat, O_NOFOLLOW) and
        # a non-blocking open catch it without waiting for a writer that never comes.
        for kind, words in SPECIALS.items():
            with self.subTest(kind):
                folder = self.tmp / kind
                write(folder / "Vimo.exe")
                with no_blocking(), Folder(folder) as opened:
                    self.assertEqual(opened.entries(), {"Vimo.exe": "file"})
                    os.unlink(folder / "Vimo.exe")
                    self.make(kind, folder / "Vimo.exe")
                    with self.assertRaisesRegex(Refused, f"Vimo.exe is {words}"):
                        opened.read("Vimo.exe")
                    self.assertEqual(opened.budget.used, 0)

    def test_check_file_refuses_what_is_no_regular_file(self):
        for kind, words in SPECIALS.items():
            with self.subTest(kind):
                self.make(kind, self.tmp / kind)
                with no_blocking(), self.assertRaisesRegex(Refused, f"{kind} is {words}"):
                    check_file(self.tmp / kind)


class SubFolders(TempTest):
    def test_sub_folder_replaced_between_listing_and_opening(self):
        def by_link(path):
            os.rename(path, self.tmp / "elsewhere")
            os.symlink(self.tmp / "elsewhere", path)

        def by_file(path):
            os.rmdir(path)
            write(path)

        for swap in (by_link, by_file):
            with self.subTest(swap.__name__):
                top = self.tmp / swap.__name__
                (top / "bundles").mkdir(parents=True)
                with Folder(top) as opened:
                    self.assertEqual(opened.entries(), {"bundles": "folder"})
                    swap(top / "bundles")
                    with self.assertRaisesRegex(Refused, "replaced while it was read"):
                        opened.folder("bundles")

    def test_names_in_a_sub_folder_are_escaped_once(self):
        (self.tmp / "a\x1bb").mkdir()
        with Folder(self.tmp, "top") as opened, opened.folder("a\x1bb") as inner:
            self.assertEqual(inner.shown, "top/a\\x1bb")


class Caps(TempTest):
    def test_a_file_over_its_cap_is_not_read(self):
        write(self.tmp / "f", b"x" * 11)
        reads = CountedReads()
        with Folder(self.tmp) as opened, reads.patch():
            with self.assertRaisesRegex(Refused, r"f is 11 bytes long, more than .*\(10 bytes\)"):
                opened.read("f", cap=10)
            self.assertEqual((reads.bytes, opened.budget.used), (0, 0))
            self.assertEqual(opened.read("f", cap=11)[0], b"x" * 11)

    def test_a_file_that_grows_past_its_cap_is_read_one_byte_past_it_at_most(self):
        path = write(self.tmp / "f", b"x" * 5)

        def grow():
            with open(path, "ab") as out:
                out.write(b"y" * (3 * reader.BLOCK))

        for method in ("read", "digest", "copy"):
            with self.subTest(method):
                path.write_bytes(b"x" * 5)
                target = self.tmp / "copied"
                reads = CountedReads(grow)
                with Folder(self.tmp) as opened, reads.patch():
                    args = (target,) if method == "copy" else ()
                    with self.assertRaisesRegex(Refused, "f grew past 10 bytes while it was read"):
                        getattr(opened, method)("f", *args, cap=10)
                self.assertLessEqual(reads.bytes, 11)
                self.assertFalse(target.exists(), "a refused file leaves nothing behind")

    def test_growth_counts_against_the_budget(self):
        path = write(self.tmp / "f", b"x" * 5)
        reads = CountedReads(lambda: path.write_bytes(b"x" * 100))
        with Folder(self.tmp, budget=Budget(50)) as opened, reads.patch():
            with self.assertRaisesRegex(Refused, "would pass 50 bytes read in all"):
                opened.read("f", cap=1000)
            self.assertLessEqual(opened.budget.used, 50)

    def test_the_budget_spans_every_file_of_a_run(self):
        for name in ("a", "b", "c"):
            write(self.tmp / name, b"x" * 10)
        budget = Budget(25)
        with Folder(self.tmp, budget=budget) as top:
            top.read("a")
            with Folder(self.tmp, budget=budget) as again:
                again.read("b")
                with self.assertRaisesRegex(Refused, "c: reading it would pass 25 bytes"):
                    again.read("c")
        self.assertEqual(budget.used, 20)

    def test_sparse_files_cost_their_full_size(self):
        with open(self.tmp / "Vimo.exe", "wb") as out:
            out.truncate(6 * reader.MIB)
        with Folder(self.tmp, budget=Budget(5 * reader.MIB)) as opened:
            with self.assertRaisesRegex(Refused, "would pass 5.0 MiB"):
                opened.digest("Vimo.exe")

    def test_entries_cap_at_its_boundary(self):
        for count, refused in ((5, False), (6, True)):
            with self.subTest(count=count):
                folder = self.tmp / str(count)
                for index in range(count):
                    write(folder / f"f{index}")
                with Folder(folder, max_entries=5) as opened:
                    if refused:
                        with self.assertRaisesRegex(Refused, "holds more than 5 entries, more "
                                                    "than any release"):
                            opened.entries()
                    else:
                        self.assertEqual(len(opened.entries()), 5)


class HardLinks(TempTest):
    def test_a_hard_link_to_a_file_elsewhere_is_refused_unread(self):
        secret = write(self.tmp / "outside" / "secret", b"TOPSECRET-BYTES")
        os.link(secret, write(self.tmp / "release" / "x").parent / "Vimo.exe")
        reads = CountedReads()
        with Folder(self.tmp / "release") as opened, reads.patch():
            for method in (opened.read, opened.digest, opened.text):
                with self.subTest(method.__name__):
                    with self.assertRaisesRegex(Refused, "Vimo.exe has 2 names") as caught:
                        method("Vimo.exe")
                    self.assertNotIn("TOPSECRET", str(caught.exception))
            with self.assertRaisesRegex(Refused, "has 2 names"):
                check_file(self.tmp / "release" / "Vimo.exe")
        self.assertEqual(reads.bytes, 0)

    def test_its_twin_in_the_same_release_is_allowed_and_no_third_name(self):
        top = write(self.tmp / "Vimo.exe", b"exe")
        os.link(top, write(self.tmp / "bundles" / "Vimo" / "x").parent / "Vimo.exe")
        with Folder(self.tmp) as opened:
            twin = opened.identity("Vimo.exe")
            with self.assertRaisesRegex(Refused, "has 2 names"):
                opened.digest("Vimo.exe")
            self.assertEqual(len(opened.digest("Vimo.exe", twin=twin)), 64)
            with opened.folder("bundles") as bundles, bundles.folder("Vimo") as bundle:
                bundle.digest("Vimo.exe", twin=twin)
                with self.assertRaisesRegex(Refused, "has 2 names"):
                    bundle.digest("Vimo.exe", twin=(twin[0], twin[1] + 1))
            os.link(top, self.tmp / "third")
            with self.assertRaisesRegex(Refused, "has 3 names"):
                opened.digest("Vimo.exe", twin=twin)


class NamesBeforeBytes(TempTest):
    def test_an_unexpected_name_is_refused_before_any_byte_is_read(self):
        for index in range(1, 41):
            with open(self.tmp / f"x{index}", "wb") as out:
                out.truncate(16 * reader.MIB)
        reads = CountedReads()
        with Folder(self.tmp) as opened, reads.patch():
            with self.assertRaisesRegex(Refused, "x1: a release holds no file of that name; "
                                        "it was not read$"):
                opened.entries(lambda name, kind: name == "BUILDINFO")
        self.assertEqual((reads.bytes, opened.budget.used), (0, 0))

    def test_text_must_be_utf8(self):
        write(self.tmp / "BUILDINFO", b"commit \xff\n")
        with Folder(self.tmp) as opened:
            with self.assertRaisesRegex(Refused, r"BUILDINFO is not UTF-8 text \(byte 7\)"):
                opened.text("BUILDINFO")

    def test_a_copy_is_mode_644_whatever_the_umask(self):
        write(self.tmp / "f", b"abc")
        before = os.umask(0o077)
        try:
            with Folder(self.tmp) as opened:
                opened.copy("f", self.tmp / "copied")
        finally:
            os.umask(before)
        self.assertEqual(stat.S_IMODE(os.stat(self.tmp / "copied").st_mode), 0o644)

    def test_hashes_what_it_reads(self):
        write(self.tmp / "f", b"abc")
        with Folder(self.tmp) as opened:
            self.assertEqual(opened.read("f")[1], "ba7816bf8f01cfea414140de5dae2223"
                             "b00361a396177a9cb410ff61f20015ad")


class CheckFile(TempTest):
    def test_check_file(self):
        write(self.tmp / "Vimo.msi", b"msi")
        check_file(self.tmp / "Vimo.msi")
        with self.assertRaisesRegex(Refused, "missing"):
            check_file(self.tmp / "none.msi")
        with self.assertRaisesRegex(Refused, "missing"):
            check_file(self.tmp / "no" / "such.msi")
        with open(self.tmp / "big.msi", "wb") as out:
            out.truncate(reader.CAPS[".msi"] + 1)
        with self.assertRaisesRegex(Refused, "big.msi is 32.0 MiB long"):
            check_file(self.tmp / "big.msi")


if __name__ == "__main__":
    unittest.main()


class NamedFiles(TempTest):
    """A file the caller names on the command line (a tenant list, a CA file)."""

    def test_read_named_and_check_named(self):
        fifo = self.tmp / "fifo"
        os.mkfifo(fifo)
        good = write(self.tmp / "list", b"acme\n")
        big = write(self.tmp / "big", b"x" * 11)
        os.symlink(good, self.tmp / "link")
        cases = [
            (fifo, "is a FIFO \\(named pipe\\)"),
            (self.tmp / "missing", "No such file"),
            (Path("/dev/zero"), "is a device"),
            (big, "11 bytes long"),
            (self.tmp, "is a folder"),
        ]
        with no_blocking():
            for path, message in cases:
                with self.subTest(path.name), self.assertRaisesRegex(Refused, message):
                    reader.read_named(path, 10, "a tenant list")
            self.assertEqual(reader.read_named(self.tmp / "link", 10, "a tenant list"), b"acme\n")
            with self.assertRaisesRegex(Refused, "--ca .*fifo is a FIFO"):
                reader.check_named(str(fifo), f"--ca {fifo}")
            with self.assertRaisesRegex(Refused, "--ca .*missing: no such file"):
                reader.check_named(str(self.tmp / "missing"), f"--ca {self.tmp / 'missing'}")
            reader.check_named(str(self.tmp / "link"), "link")
