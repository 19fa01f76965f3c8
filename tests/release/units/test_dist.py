"""The output folder: replaced only when it holds nothing but a release, and only whole."""

import os
import signal
import unittest
from pathlib import Path
from unittest import mock

from fixtures import TempTest, make_release, snapshot, write

from vimo_release import dist, runner
from vimo_release.voice import Refused


def relink(path, target):
    os.unlink(path)
    os.symlink(target, path)


class Replaceable(TempTest):
    FOREIGN = [
        ("a file of someone else's", lambda d: write(d / "notes.txt"), "notes.txt"),
        ("a hidden file", lambda d: write(d / ".x"), ".x"),
        ("a hidden folder", lambda d: (d / ".git").mkdir(), ".git"),
        ("a symbolic link with a release's name", lambda d: relink(d / "bundles" / "Vimo-alpha"
                                                                   / "BUILDINFO", "/etc/passwd"),
         "bundles/Vimo-alpha/BUILDINFO"),
        ("a linked folder", lambda d: os.symlink("/etc", d / "bundles" / "Vimo-gamma"),
         "bundles/Vimo-gamma"),
        ("a file three levels deep with no release's name",
         lambda d: write(d / "bundles" / "Vimo" / "notes.txt"), "bundles/Vimo/notes.txt"),
        ("a folder in a bundle", lambda d: write(d / "bundles" / "Vimo" / "more" / "Vimo.exe"),
         "bundles/Vimo/more"),
        ("a manifest out of place", lambda d: write(d / "bundles" / "BUILDINFO"),
         "bundles/BUILDINFO"),
        ("a FIFO", lambda d: os.mkfifo(d / "Vimo.msi.part"), "Vimo.msi.part"),
        ("the diagnostic's name out of place",
         lambda d: write(d / "bundles" / "VimoDiagnose.exe"), "bundles/VimoDiagnose.exe"),
        ("the diagnostic's name as a folder", lambda d: (d / "VimoDiagnose.exe").mkdir(),
         "VimoDiagnose.exe"),
    ]

    def test_a_foreign_entry_is_refused_and_left_untouched(self):
        for title, add, named in self.FOREIGN:
            with self.subTest(title):
                folder = make_release(self.tmp / title)
                add(folder)
                before = snapshot(folder)
                with self.assertRaisesRegex(Refused, f"holds {named}, which build-tenants did "
                                            "not make"):
                    dist.check_replaceable(folder, "build-tenants")
                self.assertEqual(snapshot(folder), before)

    def test_a_release_or_nothing_may_be_replaced(self):
        dist.check_replaceable(make_release(self.tmp / "dist"), "merge-release")
        dist.check_replaceable(make_release(self.tmp / "diagnostic", diagnostic=True),
                               "build-tenants")
        dist.check_replaceable(self.tmp / "missing", "merge-release")
        (self.tmp / "empty").mkdir()
        dist.check_replaceable(self.tmp / "empty", "merge-release")
        write(self.tmp / "file")
        os.symlink(self.tmp / "dist", self.tmp / "link")
        for path in (self.tmp / "file", self.tmp / "link"):
            with self.subTest(path.name), self.assertRaisesRegex(Refused, "is no folder"):
                dist.check_replaceable(path, "merge-release")


class Describe(TempTest):
    def test_reads_commit_and_date(self):
        cases = [("commit 3f9c1e2a0b1c4d5e6f\nsigned yes\n",
                  "the signed release of commit 3f9c1e2a0b1c, built 2026-12-01 10:22 UTC"),
                 ("# a comment\ncommit abc\nsigned no\n",
                  "the release of commit abc, built 2026-12-01 10:22 UTC"),
                 ("signed yes\n", "the signed release of commit unknown, built 2026-12-01 10:22 UTC"),
                 ("commit \x1b[2J\n", "the release of commit \\x1b[2J, built 2026-12-01 10:22 UTC")]
        for text, described in cases:
            with self.subTest(described):
                buildinfo = write(self.tmp / "dist" / "BUILDINFO", text)
                os.utime(buildinfo, (1796120520, 1796120520))
                self.assertEqual(dist.describe(self.tmp / "dist"), described)

    def test_none_without_a_release(self):
        write(self.tmp / "elsewhere" / "BUILDINFO", "commit abc\n")
        (self.tmp / "link").mkdir()
        os.symlink(self.tmp / "elsewhere" / "BUILDINFO", self.tmp / "link" / "BUILDINFO")
        (self.tmp / "empty").mkdir()
        for name in ("missing", "empty", "link"):
            with self.subTest(name):
                self.assertIsNone(dist.describe(self.tmp / name))


class SwapIn(TempTest):
    def setUp(self):
        super().setUp()
        self.addCleanup(runner.ended)
        self.addCleanup(signal.signal, signal.SIGTERM, signal.getsignal(signal.SIGTERM))
        self.addCleanup(signal.signal, signal.SIGINT, signal.getsignal(signal.SIGINT))
        self.dist = self.tmp / "dist"

    def staged(self, marker):
        folder = runner.temporary_folder(self.dist, "staging")
        write(folder / "BUILDINFO", marker)
        return folder

    def left(self):
        """The folders beside dist, and which release dist holds."""
        return (sorted(os.listdir(self.tmp)),
                (self.dist / "BUILDINFO").read_text() if self.dist.exists() else None)

    def test_new_in_old_out(self):
        for exchange in (True, False):
            with self.subTest(exchange=exchange):
                write(self.dist / "BUILDINFO", "old")
                staged = self.staged("new")
                with mock.patch.object(dist, "_exchange",
                                       dist._exchange if exchange else lambda a, b: False):
                    dist.swap_in(staged, self.dist, "t")
                self.assertEqual(self.left(), (["dist"], "new"))
                runner.ended()
                self.assertEqual(self.left(), (["dist"], "new"))

    def test_into_a_new_place(self):
        dist.swap_in(self.staged("new"), self.dist, "t")
        runner.ended()
        self.assertEqual(self.left(), (["dist"], "new"))

    def test_a_file_put_into_dist_during_the_run_is_not_deleted(self):
        write(self.dist / "BUILDINFO", "old")
        staged = self.staged("new")
        write(self.dist / "notes.txt", "someone's notes")
        with self.assertRaisesRegex(Refused, r"holds notes.txt, which t did not make; .* \(it "
                                    r"changed while t ran; nothing was replaced\)$"):
            dist.swap_in(staged, self.dist, "t")
        runner.ended()
        self.assertEqual(self.left(), (["dist"], "old"))
        self.assertEqual((self.dist / "notes.txt").read_text(), "someone's notes")

    def test_a_failed_swap_leaves_the_old_release(self):
        write(self.dist / "BUILDINFO", "old")
        staged = self.staged("new")
        real = os.rename

        def failing(source, target):
            if Path(source) == staged:
                raise OSError(28, "No space left on device")
            real(source, target)

        with mock.patch.object(dist, "_exchange", lambda a, b: False), \
                mock.patch.object(dist.os, "rename", failing):
            with self.assertRaisesRegex(Refused, "cannot be replaced: No space left on device; "
                                        "it is as it was"):
                dist.swap_in(staged, self.dist, "t")
        runner.ended()
        self.assertEqual(self.left(), (["dist"], "old"))

    def test_a_signal_waits_for_the_swap(self):
        write(self.dist / "BUILDINFO", "old")
        staged = self.staged("new")
        runner.catch_signals()
        real = dist._exchange

        def interrupted(one, other):
            os.kill(os.getpid(), signal.SIGTERM)
            return real(one, other)

        with mock.patch.object(dist, "_exchange", interrupted):
            with self.assertRaises(runner.Interrupted):
                dist.swap_in(staged, self.dist, "t")
        runner.ended()
        self.assertEqual(self.left(), (["dist"], "new"))


if __name__ == "__main__":
    unittest.main()
