"""Receipts as text: written and read back the same, authenticated, read strictly; and what
verify-release says when a rebuild differs on a machine whose packages moved on."""

import os
import unittest
from unittest import mock

from fixtures import TempTest, write

from vimo_release import checks, receipts
from vimo_release.voice import Refused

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

    def test_no_receipt_without_a_key_and_the_key_leaves_the_environment(self):
        for value, message in [(None, "VIMO_RECEIPT_KEY is not set"),
                               ("short", "shorter than 16 characters")]:
            with self.subTest(value=value), mock.patch.object(receipts, "_KEY", []), \
                    mock.patch.dict(os.environ, {}, clear=True):
                if value is not None:
                    os.environ["VIMO_RECEIPT_KEY"] = value
                with self.assertRaisesRegex(Refused, message) as caught:
                    receipts.key()
                self.assertNotIn("short", str(caught.exception).replace("shorter", ""))
        with mock.patch.object(receipts, "_KEY", []), \
                mock.patch.dict(os.environ, {"VIMO_RECEIPT_KEY": "s" * 20}):
            receipts.take_key()
            self.assertNotIn("VIMO_RECEIPT_KEY", os.environ)
            self.assertEqual(receipts.key(), b"s" * 20)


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
