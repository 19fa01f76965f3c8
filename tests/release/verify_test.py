#!/usr/bin/env python3
"""tools/verify-release against releases made to break it: a stranger's control characters,
a folder of large sparse files, hard links, a hanging program or rebuild, signatures without
the vendor's chain; and its progress and GitHub output on a rebuild that succeeds.

    verify_test.py EXE [TEST...]

The fixtures are small and made directly, without compiling: releases laid out as
tools/build-tenants lays them out around stand-in exes or EXE (tests/release/stranger_test.py
makes them), signed with a throwaway CA where a signature is needed, and the stand-in vendor
repository of tests/release/trust_test.py where a rebuild is needed.
"""

import os
import re
import resource
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

import release_support as support
import signing_support as signing
import stranger_test as stranger
import trust_test

TOOLS = support.SOURCE_DIR / "tools"
VERIFY = TOOLS / "verify-release"
LAUNCHER_EXE = Path(sys.argv[1]) if len(sys.argv) > 1 else None
# A stranger's bytes that a terminal would obey: clear the screen, retitle the window, return
# to the start of the line.
HOSTILE = "\x1b[2J\x1b]0;owned\x07\r"
CONTROL = re.compile(r"[\x00-\x09\x0b-\x1f\x7f-\x9f]")
WORK = None


def setUpModule():
    global WORK
    trust_test.Repositories.get()  # empties the work folder first
    WORK = support.WORK_DIR / "verify"
    WORK.mkdir()


def verify(folder, *arguments, env=None):
    """tools/verify-release on FOLDER; its sources (the rebuild's) are nowhere: the checks
    before the rebuild are the ones that count here."""
    environment = {**os.environ, "VIMO_TOOL_TIME_LIMIT": "30", **(env or {})}
    return support.run([VERIFY, folder, "--source", WORK / "no-sources", *arguments],
                       env=environment, timeout=600)


def release(name, names=("Vimo", "Vimo-acme"), exe=stranger.stand_in):
    folder = WORK / name
    shutil.rmtree(folder, ignore_errors=True)
    stranger.make_release(WORK, folder, list(names), exe, tenants=["acme"])
    return folder


def written_and_read():
    """(bytes written, bytes read) by this process and its reaped children so far."""
    fields = dict(line.split(": ") for line in Path("/proc/self/io").read_text().splitlines())
    return int(fields["wchar"]), int(fields["rchar"])


class StrangersBytes(unittest.TestCase):
    def test_no_control_character_of_a_stranger_reaches_the_output(self):
        base = release("hostile-base")

        def buildinfo_key(folder):
            with open(folder / "BUILDINFO", "a") as file:
                file.write(f"gen{HOSTILE}erator x\n")
            return "is no key of a BUILDINFO"

        def tenant_name(folder):
            with open(folder / "BUILDINFO", "a") as file:
                file.write(f"tenant a{HOSTILE}b\n")
            return "is no tenant slug"

        def sums_line(folder):
            with open(folder / "SHA256SUMS", "a") as file:
                file.write(f"{'0' * 64}  Vimo{HOSTILE}.exe\n")
            return "SHA256SUMS holds a line that is no digest and file name"

        def folder_name(folder):
            (folder / "notes.txt").write_text("hello")
            return "notes.txt: a release holds no file of that name"

        for change in (buildinfo_key, tenant_name, sums_line, folder_name):
            with self.subTest(change=change.__name__):
                name = f"hostile-{change.__name__}" + (HOSTILE if change is folder_name else "")
                folder = stranger.moved_copy(base, WORK / name)
                message = change(folder)
                result = verify(folder, "--unsigned", "--build-root", WORK / "root")
                self.assertEqual(result.returncode, 1, support.output_of(result))
                self.assertIn(message, result.stderr)
                self.assertIn("\\x1b", result.stderr)  # shown, escaped
                self.assertIsNone(CONTROL.search(result.stdout + result.stderr),
                                  repr(result.stdout + result.stderr))


class NamesBeforeBytes(unittest.TestCase):
    def test_a_folder_of_large_sparse_files_is_refused_by_name_before_a_byte_is_copied(self):
        folder = release("sparse")
        for index in range(40):
            stranger.sparse(folder / f"Vimo-t{index:02}.msi", 16 << 20)
        tmp = WORK / "tmp"
        tmp.mkdir(exist_ok=True)
        before = written_and_read()
        result = verify(folder, "--unsigned", "--build-root", WORK / "root",
                        env={"TMPDIR": str(tmp)})
        after = written_and_read()
        self.assertEqual(result.returncode, 1, support.output_of(result))
        self.assertIn(f"{folder}/Vimo-t00.msi: a release holds no file of that name; it was not "
                      "read, and nothing was run", result.stderr)
        # 640 MiB would have been read and copied; a release's manifests are a few KB.
        self.assertLess(after[0] - before[0], 16 << 20)
        self.assertLess(after[1] - before[1], 64 << 20)
        self.assertEqual(list(tmp.iterdir()), [])


class ManifestBounds(unittest.TestCase):
    """A stranger's BUILDINFO of many lines costs what its distinct launchers cost, and its
    failures print a bounded number of lines: bytes written and peak memory measured."""

    def run_measured(self, folder, *arguments):
        before = written_and_read()
        result = verify(folder, *arguments, "--build-root", WORK / "root")
        after = written_and_read()
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
        print(f"\n{folder.name}: wrote {after[0] - before[0]} bytes, read {after[1] - before[1]},"
              f" peak of any child so far {peak >> 20} MiB", file=sys.stderr)
        return result, after[0] - before[0], peak

    def test_repeated_or_countless_launchers_cost_what_the_distinct_ones_cost(self):
        base = release("bounds-base")
        for title, lines, message, failed in [
            # 1.3 MB of one tenant over and over: refused before the budget or any copy.
            ("repeated", "tenant acme\n" * 110_000, "BUILDINFO names the tenant acme twice", 0),
            # 20,000 tenants that the release does not hold: each one's three files missing,
            # named for the first ones only.
            ("countless", "".join(f"tenant t{n:05}\n" for n in range(20_000)),
             "is not what BUILDINFO describes", 60_000),
        ]:
            with self.subTest(title):
                folder = stranger.moved_copy(base, WORK / f"bounds-{title}")
                text = (folder / "BUILDINFO").read_text()
                (folder / "BUILDINFO").write_text(text.replace("tenant acme\n", "tenant acme\n" + lines))
                stranger.fix_sums(folder)
                result, written, peak = self.run_measured(folder, "--unsigned")
                self.assertEqual(result.returncode, 1, support.output_of(result)[-3000:])
                self.assertIn(message, result.stderr)
                self.assertEqual(len(stranger.lines_of(result)), 1, result.stderr)
                shown = re.findall(r"(?m)^  FAILED: ", result.stdout)
                if failed:
                    self.assertEqual(len(shown), 41, result.stdout[-3000:])
                    self.assertIn(f"  FAILED: and {failed - 40} more\n", result.stdout)
                else:
                    self.assertEqual(shown, [])
                # The copy of a release of three files a launcher, and a few KB of output.
                self.assertLess(written, 4 << 20)
                self.assertLess(peak, 512 << 20)


class Messages(unittest.TestCase):
    def test_numbered_timed_checks_and_a_quiet_form(self):
        folder = release("messages")
        loud = verify(folder, "--unsigned", "--build-root", WORK / "root")
        quiet = verify(folder, "--unsigned", "--build-root", WORK / "root", "--quiet")
        for result in (loud, quiet):
            # The stand-in exes are no launchers: check 4 fails, after 1 and 2 passed.
            self.assertEqual(result.returncode, 1, support.output_of(result))
            self.assertIn("are not the launchers their names say", result.stderr)
        for number, title in [(1, "Checking SHA256SUMS"), (2, "Checking the bundles"),
                              (4, "Checking that each file is the launcher its name says")]:
            self.assertIn(f"== {number}. {title}\n", loud.stdout)
            self.assertRegex(loud.stdout, rf"\n   \({number}\. \d+\.\d s\)\n")
        self.assertIn("  ok: BUILDINFO\n", loud.stdout)
        self.assertEqual([line for line in quiet.stdout.splitlines()
                          if not line.startswith("  FAILED: ")], [], quiet.stdout)
        self.assertEqual(quiet.stdout.count("FAILED"), loud.stdout.count("FAILED"))


class HardLinks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = release("links-base")
        cls.outside = WORK / "outside"
        cls.outside.mkdir(exist_ok=True)
        (cls.outside / "secret").write_text("s3cr3t-words\n")

    def copy(self, name):
        return stranger.moved_copy(self.base, WORK / name)

    def test_a_manifest_linked_to_a_file_elsewhere_is_refused_unread(self):
        for manifest in ("BUILDINFO", "SHA256SUMS"):
            with self.subTest(manifest=manifest):
                folder = self.copy(f"linked-{manifest}")
                (folder / manifest).unlink()
                os.link(self.outside / "secret", folder / manifest)
                result = verify(folder, "--unsigned", "--build-root", WORK / "root")
                self.assertEqual(result.returncode, 1, support.output_of(result))
                self.assertRegex(result.stderr, re.escape(f"{folder}/{manifest} has ")
                                 + r"\d names \(a hard link to a file elsewhere\)")
                self.assertNotIn("s3cr3t", result.stdout + result.stderr)
                self.assertEqual(len(stranger.lines_of(result)), 1, result.stderr)

    def test_a_bundle_holds_the_releases_own_files_and_no_others(self):
        """Hard links to the release's own exe and packages (as build-tenants makes them) are
        the bundles' files; a file of the same name with other bytes, or a link to a copy
        elsewhere, is not."""
        result = verify(self.base, "--unsigned", "--build-root", WORK / "root")
        self.assertIn("ok: bundles/Vimo\n", result.stdout)
        self.assertIn("ok: bundles/Vimo-acme\n", result.stdout)

        def other_bytes(folder):
            exe = folder / "bundles/Vimo/Vimo.exe"
            exe.unlink()
            exe.write_bytes(stranger.stand_in("Vimo-other"))
            stranger.fix_sums(folder / "bundles/Vimo")
            return "FAILED: bundles/Vimo/Vimo.exe is not the release's Vimo.exe"

        def linked_copy_elsewhere(folder):
            shutil.copyfile(folder / "Vimo.exe", self.outside / "Vimo.exe")
            (folder / "bundles/Vimo/Vimo.exe").unlink()
            os.link(self.outside / "Vimo.exe", folder / "bundles/Vimo/Vimo.exe")
            return "bundles/Vimo/Vimo.exe has 2 names"

        for change in (other_bytes, linked_copy_elsewhere):
            with self.subTest(change=change.__name__):
                folder = self.copy(change.__name__)
                message = change(folder)
                result = verify(folder, "--unsigned", "--build-root", WORK / "root")
                self.assertEqual(result.returncode, 1, support.output_of(result))
                self.assertIn(message, result.stdout + result.stderr)
                self.assertNotIn("Rebuilding", result.stdout)


def hanging(program):
    """A folder for PATH whose PROGRAM never finishes."""
    folder = WORK / f"hanging-{program}"
    folder.mkdir(exist_ok=True)
    (folder / program).write_text("#!/bin/sh\nexec sleep 600\n")
    (folder / program).chmod(0o755)
    return folder


@unittest.skipUnless(LAUNCHER_EXE, "needs a launcher the build made")
class Signatures(unittest.TestCase):
    """A release of two launchers (EXE both), signed with a throwaway CA's key."""

    @classmethod
    def setUpClass(cls):
        cls.pki = signing.Pki(WORK / "pki", "pw")
        cls.other = signing.Pki(WORK / "pki-other", "pw")
        signed_exe = WORK / "signed.exe"
        cls.sign(LAUNCHER_EXE, signed_exe)
        folder = cls.folder = release("signed", exe=lambda name: signed_exe.read_bytes())
        for msi in folder.glob("*.msi"):
            cls.sign(msi, msi.with_suffix(".signed"))
            msi.with_suffix(".signed").replace(msi)
        shutil.rmtree(folder / "bundles")  # a release may come without
        result = support.run(["openssl", "x509", "-in", cls.pki.folder / "sign.pem", "-noout",
                              "-fingerprint", "-sha256"])
        certificate = result.stdout.strip().split("=", 1)[1]
        (folder / "BUILDINFO").write_text((folder / "BUILDINFO").read_text().replace(
            "signed no\n", f"signed yes\ncertificate {certificate}\n"))
        trust_test.seal(folder)

    @classmethod
    def sign(cls, unsigned, signed):
        result = support.run(["osslsigncode", "sign", "-pkcs12", cls.pki.p12, "-pass", "pw",
                              "-h", "sha256", "-in", unsigned, "-out", signed])
        assert result.returncode == 0, support.output_of(result)

    def test_a_signature_without_the_vendors_chain_names_its_signer_not_a_tampering(self):
        signer = "signer (CN=Vimo Test Publisher, issued by CN=Vimo Test CA)"
        for arguments, among in [
            ([], "among this machine's trusted certificates"),
            (["--ca", self.other.ca], f"among the certificates of --ca {self.other.ca}"),
        ]:
            with self.subTest(arguments=arguments):
                result = verify(self.folder, *arguments, "--build-root", WORK / "root")
                self.assertEqual(result.returncode, 1, support.output_of(result))
                for file in ("Vimo.exe", "Vimo-acme.msi"):
                    self.assertIn(f"FAILED: {file}: its signature is intact, but no trusted root "
                                  f"was found for its {signer} {among}: pass the vendor's "
                                  "certificate chain", result.stdout)
                self.assertIn("with --ca FILE", result.stdout)
                self.assertNotIn("does not verify:", result.stdout)

    def test_with_the_vendors_chain_osslsigncode_and_sbverify_agree(self):
        result = verify(self.folder, "--ca", self.pki.ca, "--build-root", WORK / "root")
        for name in ("Vimo", "Vimo-acme"):
            self.assertIn(f"ok: {name}.exe\n", result.stdout)
            self.assertIn(f"ok: {name}.exe: sbverify agrees\n", result.stdout)
            self.assertIn(f"ok: {name}.msi\n", result.stdout)
        self.assertNotIn("sbverify agrees", "".join(
            line for line in result.stdout.splitlines() if ".msi" in line))

    def test_osslsigncode_that_does_not_finish_is_ended_at_the_time_limit(self):
        stubs = hanging("osslsigncode")
        result = verify(self.folder, "--ca", self.pki.ca, "--build-root", WORK / "root",
                        env={"VIMO_TOOL_TIME_LIMIT": "2", "PATH": f"{stubs}:{os.environ['PATH']}"})
        self.assertEqual(result.returncode, 1, support.output_of(result))
        self.assertIn("FAILED: Vimo.exe: osslsigncode did not finish checking its signature in 2 s",
                      result.stdout)
        self.assertIn("signatures do not verify", result.stderr)


@unittest.skipUnless(LAUNCHER_EXE, "needs a launcher the build made")
class Rebuild(unittest.TestCase):
    """The bundle of trust_test's stand-in vendor repository, rebuilt from a clone at its
    release."""

    def setUp(self):
        self.r = trust_test.Repositories.get()

    def run_verify(self, clone, *arguments, env=None):
        return support.run([clone / "tools/verify-release", self.r.bundle, "--unsigned",
                            "--build-root", WORK / f"root-{clone.name}", *arguments],
                           env=self.r.environment(**(env or {})), timeout=600)

    def test_the_rebuild_shows_its_progress_and_a_github_summary_naming_no_customer(self):
        clone = self.r.clone("customer-progress", self.r.release)
        summary = WORK / "summary.md"
        summary.unlink(missing_ok=True)
        result = self.run_verify(clone, env={"GITHUB_ACTIONS": "true",
                                             "GITHUB_STEP_SUMMARY": str(summary)})
        self.assertEqual(result.returncode, 0, support.output_of(result))
        self.assertRegex(result.stdout, r"(?m)^\[\d+/\d+\] rebuild: ")
        self.assertIn(f"::group::== 6. Rebuilding commit {self.r.release} (in HEAD)", result.stdout)
        self.assertIn("::endgroup::", result.stdout)
        text = summary.read_text()
        self.assertIn("| launchers rebuilt | 1 |", text)
        self.assertIn("| result | intact |", text)

    def test_a_rebuild_that_hangs_on_a_fifo_icon_is_ended_at_its_time_limit(self):
        """Sources whose configure step reads a FIFO: ended after VIMO_REBUILD_TIME_LIMIT
        seconds, everything it started with it. A FIFO named as the icon is refused before
        anything runs."""
        fifo = WORK / "icon.ico"
        fifo.unlink(missing_ok=True)
        os.mkfifo(fifo)
        clone = self.r.clone("customer-fifo", self.r.release)
        result = self.run_verify(clone, f"-DVIMO_ICON={fifo}")
        self.assertEqual(result.returncode, 1, support.output_of(result))
        self.assertIn(f'VIMO_ICON is "{fifo}", which is no regular file', result.stderr)
        self.assertEqual(result.stdout, "")

        source = WORK / "hanging-source"
        shutil.rmtree(source, ignore_errors=True)
        shutil.copytree(clone, source, ignore=shutil.ignore_patterns(".git"))
        with open(source / "CMakeLists.txt", "a") as file:
            file.write(f'file(READ "{fifo}" icon)\n')
        root = WORK / "root-hanging"
        result = support.run([clone / "tools/verify-release", self.r.bundle, "--unsigned",
                              "--source", source, "--build-root", root],
                             env=self.r.environment(VIMO_REBUILD_TIME_LIMIT="5"), timeout=600)
        self.assertEqual(result.returncode, 1, support.output_of(result))
        self.assertIn("the rebuild did not finish within 5 s and was ended", result.stderr)
        self.assertEqual(support.processes_in(root), [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]])
