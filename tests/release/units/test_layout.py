"""layout.copy_release: a stranger's release read into a folder of the tool's own."""

import os
import unittest
from unittest import mock

from fixtures import TempTest, make_release, write

from vimo_release import layout, reader
from vimo_release.voice import Refused


def same_file(one, other):
    return os.stat(one).st_ino == os.stat(other).st_ino


class CopyRelease(TempTest):
    def test_a_release_as_build_tenants_makes_it(self):
        # Its bundles' exes and packages are hard links to the top's: linked in the copy too.
        for linked in (True, False):
            with self.subTest(linked=linked):
                source = make_release(self.tmp / f"source-{linked}", linked=linked)
                target = self.tmp / f"copy-{linked}"
                self.assertEqual(layout.copy_release(source, target),
                                 ["Vimo", "Vimo-alpha", "Vimo-beta"])
                for kind in layout.KINDS:
                    name = "Vimo-beta" + kind
                    self.assertTrue(same_file(target / name,
                                              target / "bundles" / "Vimo-beta" / name))
                    self.assertEqual((target / name).read_bytes(), (source / name).read_bytes())
                self.assertFalse(same_file(target / "BUILDINFO",
                                           target / "bundles" / "Vimo" / "BUILDINFO"))

    def test_the_diagnostic_one_copy_for_the_release_and_its_bundles(self):
        # At the top and a copy in every bundle: one file in the tool's copy.
        for linked in (True, False):
            with self.subTest(linked=linked):
                source = make_release(self.tmp / f"diag-{linked}", linked=linked, diagnostic=True)
                target = self.tmp / f"diag-copy-{linked}"
                layout.copy_release(source, target)
                for bundle in ("Vimo", "Vimo-alpha", "Vimo-beta"):
                    self.assertTrue(same_file(target / "VimoDiagnose.exe",
                                              target / "bundles" / bundle / "VimoDiagnose.exe"))
        bundle = make_release(self.tmp / "diag-bundle", linked=False,
                              diagnostic=True) / "bundles" / "Vimo-beta"
        layout.copy_release(bundle, self.tmp / "diag-bundle-copy", "a bundle")
        self.assertEqual((self.tmp / "diag-bundle-copy" / "VimoDiagnose.exe").read_bytes(),
                         b"VimoDiagnose.exe bytes")

    def test_a_bundle_file_with_other_bytes_is_copied_not_linked(self):
        source = make_release(self.tmp / "source")
        bundled = source / "bundles" / "Vimo-alpha" / "Vimo-alpha.msi"
        os.unlink(bundled)
        write(bundled, b"other bytes")
        layout.copy_release(source, self.tmp / "copy")
        copied = self.tmp / "copy" / "bundles" / "Vimo-alpha" / "Vimo-alpha.msi"
        self.assertEqual(copied.read_bytes(), b"other bytes")
        self.assertFalse(same_file(copied, self.tmp / "copy" / "Vimo-alpha.msi"))

    def test_a_bundle_as_its_own_release(self):
        # As its customer gets it: a copy, its files no longer linked to the release's.
        source = make_release(self.tmp / "source", linked=False) / "bundles" / "Vimo-alpha"
        self.assertEqual(layout.copy_release(source, self.tmp / "copy", "a bundle"), ["Vimo-alpha"])
        self.assertEqual(sorted(os.listdir(self.tmp / "copy")), sorted(
            ["BUILDINFO", "PACKAGES.json", "SHA256SUMS", "Vimo-alpha.exe", "Vimo-alpha.msi",
             "Vimo-alpha.per-machine.msi"]))

    def test_a_bundle_where_it_lies_in_its_release(self):
        # Its exe and packages have the release's as a second name; its manifests have none.
        source = make_release(self.tmp / "source") / "bundles" / "Vimo-alpha"
        self.assertEqual(layout.copy_release(source, self.tmp / "copy", "a bundle"), ["Vimo-alpha"])
        secret = write(self.tmp / "secret", b"TOPSECRET")
        os.unlink(source / "SHA256SUMS")
        os.link(secret, source / "SHA256SUMS")
        with self.assertRaisesRegex(Refused, "SHA256SUMS has 2 names") as caught:
            layout.copy_release(source, self.tmp / "again", "a bundle")
        self.assertNotIn("TOPSECRET", str(caught.exception))


class Refusals(TempTest):
    """Each doctored release is refused by name, and nothing of it is copied."""

    def outside_link(self, source):
        secret = write(self.tmp / "secret", b"TOPSECRET")
        os.unlink(source / "bundles" / "Vimo" / "Vimo.msi")
        os.link(secret, source / "bundles" / "Vimo" / "Vimo.msi")

    def another_releases_exe(self, source):
        os.unlink(source / "bundles" / "Vimo-beta" / "Vimo-beta.exe")
        os.link(source / "Vimo-alpha.exe", source / "bundles" / "Vimo-beta" / "Vimo-beta.exe")

    def symbolic_link(self, source):
        os.unlink(source / "Vimo-alpha.exe")
        os.symlink("Vimo.exe", source / "Vimo-alpha.exe")

    CASES = [
        ("a launcher not named in BUILDINFO",
         lambda self, s: write(s / "Vimo-gamma.exe"), "Vimo-gamma.exe: a release holds no file"),
        ("a bundle not named in BUILDINFO",
         lambda self, s: (s / "bundles" / "Vimo-gamma").mkdir(), "Vimo-gamma: a release's bundles/"),
        ("another launcher's file in a bundle",
         lambda self, s: write(s / "bundles" / "Vimo-alpha" / "Vimo-beta.exe"),
         "Vimo-alpha/Vimo-beta.exe: a bundle holds no file"),
        ("a folder in a bundle",
         lambda self, s: (s / "bundles" / "Vimo" / "more").mkdir(), "a bundle holds no folder"),
        ("a file in bundles/",
         lambda self, s: write(s / "bundles" / "notes.txt"), "bundles/notes.txt"),
        ("a name of no release",
         lambda self, s: write(s / "notes.txt"), "notes.txt: a release holds no file"),
        ("no BUILDINFO",
         lambda self, s: os.unlink(s / "BUILDINFO"), "has no BUILDINFO"),
        ("a hard link to a file outside",
         outside_link, "Vimo.msi has 2 names"),
        ("a bundle exe linked to another launcher's",
         another_releases_exe, "Vimo-alpha.exe has 3 names"),
        ("a symbolic link", symbolic_link, "Vimo-alpha.exe is a symbolic link"),
        # The diagnostic's name, and no other kind or place of it.
        ("a diagnostic's package",
         lambda self, s: write(s / "VimoDiagnose.msi"), "VimoDiagnose.msi: a release holds no file"),
        ("a diagnostic in bundles/",
         lambda self, s: write(s / "bundles" / "VimoDiagnose.exe"), "bundles/VimoDiagnose.exe"),
        ("a diagnostic linked into a bundle",
         lambda self, s: (os.unlink(s / "bundles" / "Vimo" / "VimoDiagnose.exe"),
                          os.link(s / "Vimo.exe", s / "bundles" / "Vimo" / "VimoDiagnose.exe")),
         "Vimo.exe has 3 names"),
        ("a diagnostic as a bundle",
         lambda self, s: (s / "bundles" / "VimoDiagnose").mkdir(),
         "VimoDiagnose: a release's bundles/"),
    ]

    def test_refused(self):
        for title, doctor, message in self.CASES:
            with self.subTest(title):
                source = make_release(self.tmp / title, diagnostic="diagnostic" in title)
                doctor(self, source)
                target = self.tmp / f"{title}.copy"
                with self.assertRaisesRegex(Refused, message) as caught:
                    layout.copy_release(source, target)
                self.assertNotIn("TOPSECRET", str(caught.exception))

    def test_names_everywhere_come_before_any_byte(self):
        # A stray name in the last bundle: refused before any file of the release is read, so
        # nothing is copied, whatever the files weigh.
        for where in ("", "bundles/Vimo-beta/"):
            with self.subTest(where=where):
                source = make_release(self.tmp / f"source{len(where)}")
                for index in range(1, 41):
                    with open(source / f"{where}x{index}", "wb") as out:
                        out.truncate(16 * reader.MIB)
                real = os.read
                read = []
                target = self.tmp / f"copy{len(where)}"
                with mock.patch.object(reader.os, "read",
                                       lambda fd, size: read.append(size) or real(fd, size)):
                    with self.assertRaisesRegex(Refused, "x1: a .* holds no file of that name"):
                        layout.copy_release(source, target)
                self.assertFalse(target.exists())
                # BUILDINFO alone may have been read, to learn which names are allowed.
                self.assertLessEqual(len(read), 2)


class ReleaseBudget(TempTest):
    """One budget for the whole release, bundles included, counted from its distinct
    launchers; BUILDINFO is read by its rules before anything else."""

    def test_the_bundles_read_from_the_releases_budget(self):
        # The bundles' own copies (no hard links) are read too: a budget one byte short of
        # every file of the release is refused, whichever file passes it.
        source = make_release(self.tmp / "copies", linked=False)
        needed = sum(path.stat().st_size for path in source.rglob("*") if path.is_file())
        for budget, refused in ((needed - 1, True), (needed, False)):
            with self.subTest(budget=budget), mock.patch.object(layout, "BUDGET_PER_LAUNCHER", 0), \
                    mock.patch.object(layout, "BASE_BUDGET", budget):
                target = self.tmp / f"copy{budget}"
                if refused:
                    with self.assertRaisesRegex(Refused, f"would pass {needed - 1} bytes read in all"):
                        layout.copy_release(source, target)
                else:
                    layout.copy_release(source, target)

    def test_buildinfo_is_refused_before_the_budget_or_any_copy(self):
        for title, lines, message in [
            ("a tenant repeated", "tenant alpha\n" * 50_000, "names the tenant alpha twice"),
            ("a bad line", "tenant Alpha\n", "BUILDINFO:7: \"Alpha\" is no tenant slug"),
            ("too many package lines", "".join(f"package p{n} 1.0\n" for n in range(101)),
             "more than 100 package lines"),
        ]:
            with self.subTest(title), mock.patch.object(layout, "budget_for") as budget:
                source = make_release(self.tmp / title)
                with open(source / "BUILDINFO", "a") as out:
                    out.write(lines)
                target = self.tmp / f"{title}.copy"
                with self.assertRaisesRegex(Refused, message):
                    layout.copy_release(source, target)
                budget.assert_not_called()
                self.assertFalse(target.exists())


if __name__ == "__main__":
    unittest.main()
