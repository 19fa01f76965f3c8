"""BUILDINFO as typed data: what build-tenants writes, verify-release reads back the same."""

import unittest

from vimo_release import buildinfo
from vimo_release.voice import Refused

RELEASE = buildinfo.BuildInfo(
    commit="3f9c1e2a0b1c3f9c1e2a0b1c3f9c1e2a0b1c3f9c", source="clean", epoch="1767000000",
    signed="yes", certificate=":".join(["AB"] * 32), diagnostic=True, slugs=["acme", "globex"],
    common=["-DVIMO_BASE_DOMAIN=example.net"], ordinary=["-DVIMO_DEFAULT_URL=https://x.example.net/"],
    tools=["tool x86_64-w64-mingw32-g++ 12", "package wixl 0.101-1"],
    packages=[])


class RoundTrip(unittest.TestCase):
    def test_a_release_and_its_bundles_read_back_as_written(self):
        read = buildinfo.parse(RELEASE.text())
        self.assertEqual(read.names, ["Vimo", "Vimo-acme", "Vimo-globex"])
        for field in ("commit", "source", "epoch", "signed", "certificate", "diagnostic", "slugs",
                      "common", "ordinary"):
            self.assertEqual(getattr(read, field), getattr(RELEASE, field), field)
        self.assertEqual(read.packages, [("wixl", "0.101-1")])
        acme = buildinfo.parse(RELEASE.text("Vimo-acme"))
        self.assertEqual((acme.bundle, acme.slugs, acme.ordinary, acme.diagnostic),
                         ("Vimo-acme", ["acme"], [], True))
        buildinfo.check_launchers(acme)
        ordinary = buildinfo.parse(RELEASE.text("Vimo"))
        self.assertEqual((ordinary.slugs, ordinary.ordinary), ([], RELEASE.ordinary))

    def test_a_bundles_buildinfo_made_from_the_releases_is_what_build_tenants_writes(self):
        lines = RELEASE.text().splitlines()
        for name in ("Vimo", "Vimo-acme", "Vimo-globex"):
            with self.subTest(name):
                self.assertEqual(buildinfo.bundle_text(lines, name), RELEASE.text(name))

    def test_a_part_is_no_release_to_check(self):
        part = buildinfo.BuildInfo(**{**RELEASE.__dict__, "shard": (2, 3)})
        self.assertIn("shard 2/3\n", part.text())
        with self.assertRaisesRegex(Refused, "join the parts with tools/merge-release"):
            buildinfo.parse(part.text())

    def test_a_release_from_before_the_diagnostic_ships_none(self):
        older = buildinfo.parse(RELEASE.text().replace(f"{buildinfo.DIAGNOSTIC_LINE}\n", ""))
        self.assertFalse(older.diagnostic)
        for line in ("diagnostic Other.exe", "diagnostic yes", buildinfo.DIAGNOSTIC_LINE):
            with self.subTest(line), self.assertRaisesRegex(Refused, "BUILDINFO:"):
                buildinfo.parse(RELEASE.text() + line + "\n")

    def test_what_cmake_would_run_is_refused(self):
        for line in ("common -DCMAKE_CXX_COMPILER_LAUNCHER=/tmp/x", "common -DVIMO_TENANT=acme",
                     "ordinary -DVIMO_BASE_DOMAIN=example.net", "common -DVIMO_DEFAULT_URL=x"):
            with self.subTest(line), self.assertRaises(Refused):
                buildinfo.parse(RELEASE.text() + line + "\n")

    def test_a_key_that_comes_once_is_refused_twice_whatever_its_second_value(self):
        """The last value never wins: a second commit, signer or bundle line is a refusal."""
        for line in (f"commit {'0' * 40}", "source modified", "epoch 1", "signed no",
                     f"certificate {':'.join(['CD'] * 32)}", "bundle Vimo"):
            key = line.split()[0]
            text = RELEASE.text("Vimo-acme" if key == "bundle" else None)
            with self.subTest(key):
                self.assertEqual(sum(kept.startswith(key + " ") for kept in text.splitlines()), 1)
                with self.assertRaisesRegex(Refused, f"{key} comes twice"):
                    buildinfo.parse(text + line + "\n")


if __name__ == "__main__":
    unittest.main()
