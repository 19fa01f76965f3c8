"""Receipts as text: written and read back the same, authenticated, read strictly; and what
verify-release says when a rebuild differs on a machine whose packages moved on."""

import os
import unittest
from unittest import mock

import io

from fixtures import TempTest, make_release, no_blocking, write
from test_delivery import RECEIPT_KEY, receipted

from vimo_release import buildinfo, checks, cli, receipts, trust
from vimo_release.voice import Output, Refused, Voice

KEY = b"k" * 32


def receipt(**fields):
    values = dict(release="a" * 64, bundles=[(1, "b" * 64), (2, "c" * 64)], index=2, count=2,
                  commit="d" * 40, trusted_by="signed tag v1.0.0 (key SHA256:x/y+z=)",
                  signer="E" * 64, source="", settings=["-DVIMO_PUBLISHER=Ünïcode & Co %20"],
                  launchers=[(2, "f" * 64, ("contents", "packages", "signatures", "rebuild"))])
    values.update(fields)
    return receipts.Receipt(**values)


class Text(TempTest):
    def test_read_back_as_written(self):
        for made in (receipt(), receipt(source="/tmp/my sources/ü", commit="none", trusted_by="",
                                        settings=[], launchers=[], bundles=[])):
            with self.subTest(made=made):
                path = write(self.tmp / "receipt", made.text(KEY))
                self.assertEqual(receipts.read_receipt(str(path), KEY), made)

    def test_refused_unless_whole_authentic_and_in_order(self):
        text = receipt().text(KEY)
        lines = text.splitlines(keepends=True)
        body = text[:text.rindex("mac ")]

        def sealed(new_body):
            return new_body + f"mac {receipts.mac(KEY, new_body)}\n"

        for title, doctored, message in [
            ("another key", receipt().text(b"x" * 32), "is not authenticated"),
            ("a changed line", text.replace("shard 2/2", "shard 1/2"), "is not authenticated"),
            ("no MAC", body, "does not end with \"end\" and its MAC"),
            ("an older receipt", sealed(body.replace(" 2\n", " 1\n", 1)), "line 1"),
            ("lines out of order", sealed("".join([lines[0], lines[4], *lines[1:4], *lines[5:-1]])),
             "line 2: no line of a receipt"),
            ("an unknown line", sealed(body.replace("end\n", "note x\nend\n")),
             "no line of a receipt"),
            ("a line missing", sealed(body.replace(f"signer {'E' * 64}\n", "")),
             "no line of a receipt"),
            ("a shard past N", sealed(body.replace("shard 2/2", "shard 3/2")), "K from 1 to N"),
            ("not ASCII", text.replace("release", "relé"), "is not ASCII"),
        ]:
            with self.subTest(title):
                path = write(self.tmp / "receipt", doctored)
                with self.assertRaisesRegex(Refused, message):
                    receipts.read_receipt(str(path), KEY)

    def test_the_key_comes_from_its_file_or_the_environment_and_a_missing_one_is_named(self):
        empty, short = write(self.tmp / "empty", b"\n"), write(self.tmp / "short", b"short")
        given = write(self.tmp / "key", b"s" * 20 + b"\n")
        for env, outcome in [
            ({}, "VIMO_RECEIPT_KEY is not set"),
            ({"VIMO_RECEIPT_KEY": "short"}, "shorter than 16 characters"),
            ({"VIMO_RECEIPT_KEY_FILE": str(short)}, "shorter than 16 characters"),
            ({"VIMO_RECEIPT_KEY_FILE": str(empty)}, f"VIMO_RECEIPT_KEY_FILE names {empty}, "
                                                     "which is empty"),
            ({"VIMO_RECEIPT_KEY_FILE": str(given), "VIMO_RECEIPT_KEY": "t" * 20},
             "both set"),
            ({"VIMO_RECEIPT_KEY_FILE": str(given)}, b"s" * 20),
            ({"VIMO_RECEIPT_KEY": "t" * 20}, b"t" * 20),
        ]:
            with self.subTest(env=env), mock.patch.dict(os.environ, env, clear=True):
                cli.forget_secrets()
                self.addCleanup(cli.forget_secrets)
                if isinstance(outcome, bytes):
                    self.assertEqual(receipts.key(), outcome)
                    continue
                with self.assertRaisesRegex(Refused, outcome) as caught:
                    receipts.key()
                self.assertNotIn("short", str(caught.exception).replace("shorter", ""))


class Coverage(TempTest):
    """receipts.check on a release of three launchers in two shards."""

    ALL = ("contents", "packages", "rebuild")

    def expected(self, signer=None):
        checks = self.ALL if signer is None else (*self.ALL, "signatures")
        return receipts.Expected("a" * 64, [(1, "b" * 64)], ["1" * 64, "2" * 64, "3" * 64],
                                 checks, signer)

    def shards(self, one=(1, 3), two=(2,), checks=ALL, **fields):
        made = []
        for index, places in ((1, one), (2, two)):
            made.append(receipt(release="a" * 64, bundles=[(1, "b" * 64)], index=index, count=2,
                                signer="unsigned",
                                launchers=[(place, str(place) * 64, checks) for place in places]))
        for field, value in fields.items():
            setattr(made[1], field, value)
        self.made = getattr(self, "made", 0) + 1
        return [str(write(self.tmp / f"receipt{self.made}-{index}", made_one.text(KEY)))
                for index, made_one in enumerate(made, 1)]

    def test_every_launcher_once_with_every_check_in_one_mode(self):
        count, mode = receipts.check(self.expected(), self.shards(), KEY)
        self.assertEqual((count, mode.signer), (2, "unsigned"))
        for title, paths, expected, message in [
            ("a launcher in no receipt", self.shards(one=(1,)), None, "launcher 3 .* in no receipt"),
            ("a launcher in two", self.shards(two=(2, 3)), None,
             "launcher 3 .* in the receipts of shards 1, 2"),
            ("a launcher in the wrong shard", self.shards(one=(1,), two=(2, 3)), None,
             "does not list exactly the launchers dealt to its shard"),
            ("contents skipped", self.shards(checks=("packages", "rebuild")), None,
             "launcher 1 was not fully checked \\(no contents check\\)"),
            ("signatures skipped", self.shards(), "E" * 64, "no pinned signer"),
            ("another bundle", self.shards(bundles=[(1, "c" * 64)]), None,
             "the bundle of launcher 1 is not the one its shard checked"),
            ("another route", self.shards(trusted_by="in HEAD"), None,
             "different modes \\(another trust route\\)"),
            ("another source", self.shards(source="/elsewhere"), None,
             "different modes \\(another --source\\)"),
        ]:
            with self.subTest(title):
                with self.assertRaisesRegex(Refused, message):
                    receipts.check(self.expected(expected), paths, KEY)

    def test_a_signed_release_split_wider_than_its_launchers_and_its_signer(self):
        """Two launchers in three shards: the third, dealt none, has a receipt all the same;
        the set passes only with the signer BUILDINFO names."""
        checks = (*self.ALL, "signatures")
        expected = receipts.Expected("a" * 64, [(1, "b" * 64)], ["1" * 64, "2" * 64], checks,
                                     "E" * 64)

        def split(signer, third=()):
            return [str(write(self.tmp / f"{signer[0]}{index}", receipt(
                release="a" * 64, bundles=[(1, "b" * 64)], index=index, count=3, signer=signer,
                launchers=[(place, str(place) * 64, checks) for place in places]).text(KEY)))
                    for index, places in ((1, (1,)), (2, (2,)), (3, third))]

        count, mode = receipts.check(expected, split("E" * 64), KEY)
        self.assertEqual((count, mode.signer), (3, "E" * 64))
        for title, paths, words in [
            ("another signer", split("F" * 64), "the signer FFFF.*not the one BUILDINFO names"),
            ("unsigned", split("unsigned"), "no pinned signer"),
            ("a launcher in the empty shard", split("E" * 64, third=(2,)),
             "launcher 2 .* in the receipts of shards 2, 3"),
        ]:
            with self.subTest(title), self.assertRaisesRegex(Refused, words):
                receipts.check(expected, paths, KEY)


    def test_receipts_of_another_split_release_or_launcher_are_refused(self):
        p1, p2 = self.shards()
        for title, paths, message in [
            ("a shard repeated", [p1, p2, p1], "shard 1 of 2 comes more than once"),
            ("a shard missing", [p1], "shard 2 of 2 is missing: run tools/verify-release DIST "
             "--shard 2/2"),
            ("another split", self.shards(count=3), "in different numbers of shards \\(2 in "),
            ("another release", self.shards(release="0" * 64), "is for another release"),
            ("an exe of no launcher", self.shards(launchers=[(2, "9" * 64, self.ALL)]),
             "names an exe 9999999999999999... that is not launcher 2 of this release"),
            ("another signer", self.shards(signer="AB" * 32),
             "different modes \\(another signer\\)"),
            ("other settings", self.shards(settings=["-DVIMO_PUBLISHER=Other"]),
             "different modes \\(another -D settings\\)"),
            ("another commit", self.shards(commit="e" * 40),
             "different modes \\(another commit\\)"),
        ]:
            with self.subTest(title), self.assertRaisesRegex(Refused, message):
                receipts.check(self.expected(), paths, KEY)

    def test_receipts_of_a_rebuild_of_another_commit_than_buildinfo_names_are_refused(self):
        expected = self.expected()
        expected.commit = "c" * 40
        with self.assertRaisesRegex(Refused, f"rebuild of commit {'d' * 40}, not of {'c' * 40} "
                                    "that BUILDINFO names"):
            receipts.check(expected, self.shards(), KEY)
        expected.commit = "d" * 40
        self.assertEqual(receipts.check(expected, self.shards(), KEY)[0], 2)


class Files(TempTest):
    def test_a_receipt_cut_short_linked_or_no_file_is_refused(self):
        whole = write(self.tmp / "whole", receipt().text(KEY))
        link = self.tmp / "link"
        link.symlink_to(whole)
        fifo = self.tmp / "fifo"
        os.mkfifo(fifo)
        for title, path, message in [
            ("cut short", write(self.tmp / "cut", whole.read_text()[:-20]),
             "does not end with a line break"),
            ("a link", link, "cannot be opened"),
            ("a FIFO", fifo, "is no regular file"),
            ("a folder", self.tmp, "is no regular file"),
            ("missing", self.tmp / "none", "cannot be opened"),
        ]:
            with self.subTest(title), no_blocking(), self.assertRaisesRegex(Refused, message):
                receipts.read_receipt(str(path), KEY)


class GateSigner(TempTest):
    """verify-release DIST --receipts FILE... --signer SHA256: the receipts' signer must be the
    one pinned, as well as the one BUILDINFO names."""

    SIGNER = "AB" * 32

    def gate(self, pinned, signer=SIGNER):
        dist = make_release(self.tmp / f"dist-{pinned}-{signer}")
        info = dist / "BUILDINFO"
        colons = ":".join(signer[i:i + 2] for i in range(0, 64, 2))
        info.write_text(info.read_text().replace("signed no\n",
                                                 f"signed yes\ncertificate {colons}\n"))
        paths = receipted(dist, self.tmp / f"receipts-{pinned}-{signer}", signer=self.SIGNER,
                          checks=receipts.CHECKS)
        run = checks.Run(dist, None, False, None, trust.Choice(), self.tmp / "root", 1, [], None,
                         None, list(map(str, paths)), signer=pinned)
        found = checks.Verification(run, Output(Voice("verify-release", io.StringIO()),
                                                kind="terminal"))
        found.copy = dist
        found.info = buildinfo.parse(info.read_text())
        found.names = found.info.names
        found.listed = {line.split()[1]: line.split()[0]
                        for line in (dist / "SHA256SUMS").read_text().splitlines()}
        with mock.patch.dict(cli._read, {"VIMO_RECEIPT_KEY": RECEIPT_KEY.encode()}):
            return found.check_receipts()

    def test_the_receipts_signer_is_the_pinned_one_or_the_gate_refuses(self):
        self.assertEqual(self.gate(pinned=None), 0)
        self.assertEqual(self.gate(pinned=self.SIGNER), 0)
        with self.assertRaisesRegex(Refused, "the receipts record the signer AB:AB:.*, not the "
                                    "one you pinned \\(--signer CD:CD:"):
            self.gate(pinned="CD" * 32)
        # BUILDINFO naming another signer than the receipts: refused with or without a pin.
        with self.assertRaisesRegex(Refused, "the receipts record the signer ABABABABABABABAB"
                                    "..., not the one BUILDINFO names"):
            self.gate(pinned=None, signer="EF" * 32)


class MovedPackages(unittest.TestCase):
    def test_each_package_in_another_version_or_missing_is_named(self):
        recorded = [("cmake", "3.31.6-2"), ("wixl", "0.105-1"), ("ninja-build", "1.12.1-1"),
                    ("osslsigncode", "none")]
        here = {"cmake": "3.31.6-2", "wixl": "0.106-1", "ninja-build": "none",
                "osslsigncode": "2.9-1"}
        self.assertEqual(checks.moved_packages(recorded, here),
                         ["wixl is 0.106-1 here (built with 0.105-1)",
                          "ninja-build is missing here (built with 1.12.1-1)",
                          "osslsigncode is 2.9-1 here (built with none)"])

    def test_one_dpkg_query_for_every_package(self):
        # What this machine has, asked once: an installed package and one that no machine has.
        found = checks.installed_versions(["dpkg", "vimo-no-such-package", "dpkg"])
        self.assertRegex(found["dpkg"], r"^[0-9][A-Za-z0-9.+~:-]*$")
        self.assertEqual(found["vimo-no-such-package"], "none")
        with mock.patch.object(checks.runner, "run", wraps=checks.runner.run) as run:
            checks.installed_versions([f"p{n}" for n in range(100)])
        self.assertEqual(run.call_count, 1)


if __name__ == "__main__":
    unittest.main()
