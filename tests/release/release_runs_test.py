#!/usr/bin/env python3
"""A small unsigned release of two tenants, built whole and in two shards, merged and verified
in two shards, every run with VIMO_ANONYMOUS_LOG=1: the build root's lock, the Debian package
lines of BUILDINFO, the receipts of a sharded verify, and logs that name no tenant."""

import hashlib
import os
import re
import shutil
import subprocess
import time
import unittest

import release_support as support

TOOLS = support.SOURCE_DIR / "tools"
# Distinctive enough that no tool prints them by chance.
SLUGS = ["zqxwalrus", "plumfjord"]
ANONYMOUS = {**os.environ, "VIMO_ANONYMOUS_LOG": "1"}


def dpkg_version(package):
    result = support.run(["dpkg-query", "-W", "-f=${Version}", package])
    return result.stdout if result.returncode == 0 else "none"


class Release:
    """Built once for all the tests; every run's output is kept in OUTPUTS."""
    work = None
    outputs = []

    @classmethod
    def get(cls):
        if cls.work is None:
            cls.build()
        return cls

    @classmethod
    def run(cls, label, arguments):
        result = support.run(arguments, env=ANONYMOUS)
        cls.outputs.append((label, result))
        return result

    @classmethod
    def build(cls):
        work = cls.work = support.fresh_work_dir()
        cls.list_file = work / "tenants.txt"
        cls.list_file.write_text("# customers\n" + "".join(f"{slug}\n" for slug in SLUGS))
        cls.dist = work / "dist"
        cls.build_root = work / "build"
        # A second run on the build root while the first holds it.
        first = subprocess.Popen([str(TOOLS / "build-tenants"), "--dist", str(cls.dist),
                                  "--build-root", str(cls.build_root), str(cls.list_file)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 errors="replace", env=ANONYMOUS)
        lock = cls.build_root / "build-tenants.lock"
        deadline = time.monotonic() + 300
        while not (lock.exists() and "PID" in lock.read_text()) and first.poll() is None \
                and time.monotonic() < deadline:
            time.sleep(0.05)
        cls.first_pid = first.pid
        cls.second = cls.run("second run", [TOOLS / "build-tenants", "--dist", work / "dist2",
                                            "--build-root", cls.build_root, cls.list_file])
        stdout, stderr = first.communicate()
        cls.whole = subprocess.CompletedProcess(first.args, first.returncode, stdout, stderr)
        cls.outputs.append(("whole release", cls.whole))
        if cls.whole.returncode != 0:
            raise AssertionError(support.output_of(cls.whole))
        cls.parts = []
        for index in (1, 2):
            part = work / f"part{index}"
            result = cls.run(f"part {index}", [TOOLS / "build-tenants", "--dist", part,
                                               "--build-root", cls.build_root, "--shard",
                                               f"{index}/2", cls.list_file])
            if result.returncode != 0:
                raise AssertionError(support.output_of(result))
            cls.parts.append(part)
        cls.merged = work / "merged"
        cls.merge = cls.run("merge", [TOOLS / "merge-release", "--dist", cls.merged, *cls.parts])


class BuildRootLock(unittest.TestCase):
    def test_a_second_run_on_the_build_root_stops_at_once_naming_the_first(self):
        release = Release.get()
        second = release.second
        self.assertNotEqual(second.returncode, 0, support.output_of(second))
        error = second.stderr.strip()
        self.assertEqual(len(error.splitlines()), 1, error)
        self.assertIn(f"--build-root {release.build_root} is in use by another run (PID "
                      f"{release.first_pid}, started ", error)
        self.assertIn(f"--dist {release.dist}): wait for it to end, or give this run another "
                      "--build-root", error)
        self.assertNotIn("index.lock", error)
        self.assertFalse((release.work / "dist2").exists())
        # The first run went on undisturbed, and the lock is let go with it.
        self.assertEqual(release.whole.returncode, 0)


class PackageVersions(unittest.TestCase):
    def test_buildinfo_records_each_package_that_shapes_the_bytes(self):
        release = Release.get()
        lines = (release.dist / "BUILDINFO").read_text().splitlines()
        packages = [line for line in lines if line.startswith("package ")]
        self.assertEqual(packages, sorted(packages))
        for package in ["g++-mingw-w64-x86-64-win32", "gcc-mingw-w64-base",
                        "binutils-mingw-w64-x86-64", "mingw-w64-x86-64-dev", "mingw-w64-common",
                        "cmake", "ninja-build", "wixl", "libmsi0", "libgcab-1.0-0", "msitools",
                        "osslsigncode"]:
            self.assertIn(f"package {package} {dpkg_version(package)}", packages)
        # The parts record the same, and the merge joins them into the whole release's.
        self.assertEqual(release.merge.returncode, 0, support.output_of(release.merge))
        self.assertEqual((release.merged / "BUILDINFO").read_bytes(),
                         (release.dist / "BUILDINFO").read_bytes())

    def test_merge_refuses_a_part_built_with_another_package_version(self):
        release = Release.get()
        other = release.work / "part2-other-wixl"
        shutil.rmtree(other, ignore_errors=True)
        shutil.copytree(release.parts[1], other)
        buildinfo = other / "BUILDINFO"
        installed = dpkg_version("wixl")
        text = buildinfo.read_text()
        self.assertIn(f"package wixl {installed}\n", text)
        buildinfo.write_text(text.replace(f"package wixl {installed}\n", "package wixl 0.99-1\n"))
        result = Release.run("merge refused", [TOOLS / "merge-release", "--dist",
                                               release.work / "merged-refused",
                                               release.parts[0], other])
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
        self.assertIn(f"part 2 ({other}) was built with wixl 0.99-1, part 1 "
                      f"({release.parts[0]}) with wixl {installed}", result.stderr)
        self.assertFalse((release.work / "merged-refused").exists())


class ShardedVerify(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        release = Release.get()
        cls.receipts = {}
        cls.results = {}
        for index in (1, 2):
            receipt = release.work / f"receipt{index}"
            cls.results[index] = Release.run(f"verify shard {index}", [
                TOOLS / "verify-release", release.dist, "--unsigned", "--source",
                support.SOURCE_DIR, "--build-root", release.work / "verify",
                "--shard", f"{index}/2", "--receipt", receipt])
            cls.receipts[index] = receipt

    def test_the_shards_rebuild_every_launcher_once(self):
        release = Release.get()
        for index, result in self.results.items():
            self.assertEqual(result.returncode, 0, support.output_of(result))
        sums = {}
        for line in (release.dist / "SHA256SUMS").read_text().splitlines():
            digest, name = line.split()
            sums[name] = digest
        release_digest = hashlib.sha256((release.dist / "SHA256SUMS").read_bytes()).hexdigest()
        # Vimo, then the list's tenants, dealt out in turn as build-tenants --shard deals them.
        order = ["Vimo", *(f"Vimo-{slug}" for slug in SLUGS)]
        for index, launchers in [(1, [order[0], order[2]]), (2, [order[1]])]:
            with self.subTest(shard=index):
                self.assertEqual(self.receipts[index].read_text(),
                                 "vimo-verify-receipt 1\n"
                                 f"release {release_digest}\n"
                                 f"shard {index}/2\n"
                                 + "".join(f"launcher {sums[name + '.exe']}\n"
                                           for name in launchers)
                                 + "end\n")
                rebuilt = re.findall(r"ok: (.*)\.exe is the rebuilt exe", self.results[index].stdout)
                self.assertEqual(len(rebuilt), len(launchers), self.results[index].stdout)
        result = Release.run("receipts", [TOOLS / "verify-release", release.dist, "--receipts",
                                          self.receipts[2], self.receipts[1]])
        self.assertEqual(result.returncode, 0, support.output_of(result))
        self.assertIn("the receipts of shards 1 to 2 of 2 cover each of the 3 launchers",
                      result.stdout)

    def test_receipts_that_miss_repeat_or_mismatch_a_shard_are_refused(self):
        release = Release.get()
        one, two = self.receipts[1], self.receipts[2]
        text = two.read_text()
        other_release = release.work / "receipt-other-release"
        other_release.write_text(re.sub(r"release [0-9a-f]{64}", "release " + "0" * 64, text))
        stranger = release.work / "receipt-stranger-exe"
        stranger.write_text(re.sub(r"launcher [0-9a-f]{64}", "launcher " + "1" * 64, text))
        cut = release.work / "receipt-cut"
        cut.write_text(text.replace("end\n", ""))
        three = release.work / "receipt-of-three"
        three.write_text(text.replace("shard 2/2", "shard 2/3"))
        link = release.work / "receipt-link"
        link.unlink(missing_ok=True)
        link.symlink_to(two)
        for receipts, message in [
            ([one], "shard 2 of 2 is missing: run tools/verify-release DIST --shard 2/2"),
            ([one, two, one], "shard 1 of 2 comes more than once"),
            ([one, other_release], "is for another release"),
            ([one, stranger], "names an exe 1111111111111111... that is no launcher of this"),
            ([one, cut], "the receipt is cut short"),
            ([one, three], "the receipts split the release in different numbers of shards (2, 3)"),
            ([one, link], "cannot be opened"),
        ]:
            with self.subTest(message=message):
                result = Release.run(f"receipts: {message}", [
                    TOOLS / "verify-release", release.dist, "--receipts", *receipts])
                self.assertNotEqual(result.returncode, 0, support.output_of(result))
                self.assertIn(message, result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)


class AnonymousLog(unittest.TestCase):
    def test_a_bad_tenant_list_line_is_named_by_its_number(self):
        release = Release.get()
        bad_list = release.work / "bad-tenants.txt"
        bad_list.write_text(f"{SLUGS[0]}\nZqx Walrus Ltd\n{SLUGS[0]}\n")
        result = Release.run("bad list", [TOOLS / "build-tenants", "--dist",
                                          release.work / "dist-bad", "--build-root",
                                          release.work / "build-bad", bad_list])
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("build-tenants: line 2 of the tenant list is no tenant slug", result.stderr)
        self.assertNotIn("Walrus", result.stdout + result.stderr)
        bad_list.write_text(f"{SLUGS[0]}\n{SLUGS[1]}\n{SLUGS[0]}\n")
        result = Release.run("repeated line", [TOOLS / "build-tenants", "--dist",
                                               release.work / "dist-bad", "--build-root",
                                               release.work / "build-bad", bad_list])
        self.assertIn("line 3 of the tenant list repeats the tenant of line 1", result.stderr)

    def test_zz_no_output_names_a_tenant(self):
        # Last (load_tests, and by name): every run of the other tests is in Release.outputs.
        Release.get()
        self.assertGreaterEqual(len(Release.outputs), 5)
        launcher_names = 0
        for label, result in Release.outputs:
            with self.subTest(run=label):
                output = result.stdout + result.stderr
                for slug in SLUGS:
                    self.assertNotIn(slug, output)
                launcher_names += len(re.findall(r"\[launcher [23]\]", output))
        # Launchers are named, by number.
        self.assertGreater(launcher_names, 0)


def load_tests(loader, tests, pattern):
    """The checks of the output last: they read every run of the others."""
    suite = unittest.TestSuite()
    for case in (BuildRootLock, PackageVersions, ShardedVerify, AnonymousLog):
        suite.addTests(loader.loadTestsFromTestCase(case))
    return suite


if __name__ == "__main__":
    unittest.main()
