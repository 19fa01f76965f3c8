"""tools/ci-release: the version a tag makes, the delivery batches (order and coverage), and the
archives that travel between the CI jobs."""

import hashlib
import itertools
import os
import random
import subprocess
import sys
import tarfile
import unittest
from pathlib import Path
from unittest import mock

from fixtures import TOOLS, TempTest, make_release, snapshot, write

from vimo_release import buildinfo, cli, delivery, receipts
from vimo_release.voice import Refused

KEY = "artefact-key-" + os.urandom(6).hex()
RECEIPT_KEY = "receipt-key-" + os.urandom(8).hex()


def ci_release(*args, cwd, key=KEY, env=None):
    environment = {k: v for k, v in os.environ.items() if not k.startswith("VIMO_")}
    environment.update({"VIMO_ARTIFACT_KEY": key, "VIMO_TENANTS_KEY": key,
                        "VIMO_RECEIPT_KEY": RECEIPT_KEY, **(env or {})})
    return subprocess.run([sys.executable, TOOLS / "ci-release", *map(str, args)], cwd=cwd,
                          env=environment,
                          capture_output=True, text=True, check=False)


def openssl(*args, key=KEY):
    subprocess.run(["openssl", "enc", *delivery.CIPHER, *args, "-pass", "env:K"],
                   env={**os.environ, "K": key}, check=True, capture_output=True)


def summed_release(root, tenants):
    """A release whose bundles list their own files in SHA256SUMS, as a real one does."""
    make_release(root, tenants)
    for bundle in (root / "bundles").iterdir():
        (bundle / "SHA256SUMS").write_text("".join(
            f"{hashlib.sha256(p.read_bytes()).hexdigest()}  {p.name}\n"
            for p in sorted(bundle.iterdir()) if p.name != "SHA256SUMS"))
    return root


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def receipted(dist, folder, shards=2, signer="unsigned", checks=receipts.required(None)):
    """The release's SHA256SUMS of its top files, and the receipts of SHARDS verify shards
    that passed it whole (as tools/verify-release --shard K/N --receipt writes them), in
    FOLDER; their paths."""
    (dist / "SHA256SUMS").write_text("".join(
        f"{sha256(p)}  {p.name}\n" for p in sorted(dist.iterdir())
        if p.is_file() and p.name != "SHA256SUMS"))
    info = buildinfo.parse((dist / "BUILDINFO").read_text())
    places = list(enumerate(info.names, 1))
    paths = []
    for index in range(1, shards + 1):
        made = receipts.Receipt(
            release=sha256(dist / "SHA256SUMS"), index=index, count=shards, commit=info.commit,
            bundles=[(place, sha256(dist / "bundles" / name / "SHA256SUMS"))
                     for place, name in places],
            trusted_by="in HEAD", signer=signer,
            launchers=[(place, sha256(dist / f"{name}.exe"), checks)
                       for place, name in places if receipts.dealt(place, index, shards)])
        paths.append(write(Path(folder) / f"verify-{index}-of-{shards}.txt",
                           made.text(RECEIPT_KEY.encode())))
    return paths


class Version(unittest.TestCase):
    def test_a_tag_gives_its_version_or_is_refused(self):
        for tag, version in [("v1.2.0", "1.2.0"), ("v0.0.1", "0.0.1"),
                             ("v255.255.65535", "255.255.65535"), ("v10.0.300", "10.0.300")]:
            self.assertEqual(delivery.version_of(tag), version)
        for tag in ["1.2.0", "V1.2.0", "v1.2", "v1.2.0.0", "v01.2.0", "v1.02.0", "v1.2.00",
                    "v256.0.0", "v1.256.0", "v1.2.65536", "v1.2.0-rc1", "v1.2.0\n", "v 1.2.0",
                    "v1.2.0 ", "v", "", "v1.٢.0", "v99999999999999999999.0.0"]:
            with self.subTest(tag=tag), self.assertRaises(Refused) as refused:
                delivery.version_of(tag)
            self.assertIn("makes no version", str(refused.exception))
            self.assertNotIn("\n", str(refused.exception))

    def test_the_command_prints_the_version_alone_or_one_line_and_status_1(self):
        ok = ci_release("version", "v1.2.0", cwd=TOOLS)
        self.assertEqual((ok.returncode, ok.stdout, ok.stderr), (0, "1.2.0\n", ""))
        bad = ci_release("version", "release-1.2", cwd=TOOLS)
        self.assertEqual((bad.returncode, bad.stdout), (1, ""))
        self.assertEqual(len(bad.stderr.splitlines()), 1, bad.stderr)
        self.assertRegex(bad.stderr, r'^ci-release: the tag "release-1.2" makes no version: ')


class Batches(unittest.TestCase):
    # Code-point order: '-' (0x2d) before letters and digits, which a locale's collation
    # (en_US and most others) would ignore at first and so sort Vimo-ab before Vimo-a-c.
    NAMES = ["Vimo", "Vimo-a-c", "Vimo-ab", "Vimo-b", "Vimo-b2", "Vimo-ba", "Vimo-z"]

    def test_bundles_are_dealt_in_code_point_order_whatever_their_given_order(self):
        shuffled = self.NAMES[:]
        random.Random(7).shuffle(shuffled)
        expected = [["Vimo", "Vimo-b", "Vimo-z"], ["Vimo-a-c", "Vimo-b2"], ["Vimo-ab", "Vimo-ba"]]
        self.assertEqual(delivery.batches(shuffled, 3), expected)
        self.assertEqual(delivery.batches(list(reversed(self.NAMES)), 3), expected)

    def test_every_count_covers_each_bundle_once_in_batches_that_differ_by_one_at_most(self):
        for size, count in itertools.product(range(0, 13), range(1, 8)):
            names = [f"Vimo-t{n}" for n in range(size)]
            dealt = delivery.batches(names, count)
            with self.subTest(size=size, count=count):
                self.assertEqual(len(dealt), count)
                delivery.check_coverage(names, dealt)
                self.assertEqual(sorted(itertools.chain(*dealt)), sorted(names))
                self.assertLessEqual(max(map(len, dealt)) - min(map(len, dealt)), 1)

    def test_the_coverage_check_refuses_a_bundle_missing_twice_or_foreign(self):
        names = ["Vimo", "Vimo-a", "Vimo-b"]
        for title, dealt in [("missing", [["Vimo"], ["Vimo-a"]]),
                             ("twice", [["Vimo", "Vimo-a"], ["Vimo-a", "Vimo-b"]]),
                             ("foreign", [["Vimo", "Vimo-a"], ["Vimo-b", "Vimo-x"]])]:
            with self.subTest(title), self.assertRaisesRegex(Refused, "do not cover"):
                delivery.check_coverage(names, dealt)


class Deliver(TempTest):
    def setUp(self):
        super().setUp()
        self.dist = summed_release(self.tmp / "dist", ["gamma", "alpha", "beta", "delta"])
        self.launchers = ["Vimo", "Vimo-alpha", "Vimo-beta", "Vimo-delta", "Vimo-gamma"]
        self.receipts = receipted(self.dist, self.tmp / "receipts")

    def deliver(self, batch, *options, out=None):
        return ci_release("deliver", *options, "--batch", batch, "--receipts", *self.receipts,
                          "dist", out or f"delivery-{batch[0]}", cwd=self.tmp)

    def test_the_batches_hold_every_bundle_once_each_a_file_named_by_its_exe(self):
        index = {}
        for k in (1, 2):
            result = self.deliver(f"{k}/2")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout, f"deliver: batch {k} of 2 holds {4 - k} of the "
                                            "release's 5 bundles, each as the receipts cover "
                                            "it\n")
            out = self.tmp / f"delivery-{k}"
            lines = (out / "INDEX").read_text().splitlines()
            self.assertEqual(sorted(p.name for p in out.iterdir()),
                             sorted(["INDEX", *(line.split()[1] for line in lines)]))
            for line in lines:
                name, file = line.split(" ")
                index.setdefault(name, []).append(k)
                exe = (self.dist / "bundles" / name / f"{name}.exe").read_bytes()
                self.assertEqual(file, hashlib.sha256(exe).hexdigest() + ".tar")
                with tarfile.open(out / file) as tar:
                    self.assertEqual(sorted(tar.getnames()), sorted(
                        [name] + [f"{name}/{p.name}" for p in (self.dist / "bundles" / name)
                                  .iterdir()]))
                # GNU tar unpacks it into the bundle, byte for byte, its digests intact.
                unpacked = self.tmp / f"unpacked-{file}"
                unpacked.mkdir()
                subprocess.run(["tar", "-xf", out / file, "-C", unpacked], check=True)
                self.assertEqual(snapshot(unpacked / name), snapshot(self.dist / "bundles" / name))
                subprocess.run(["sha256sum", "--strict", "--quiet", "-c", "SHA256SUMS"],
                               cwd=unpacked / name, check=True)
            # No line of the tool names a launcher.
            for name in self.launchers[1:]:
                self.assertNotIn(name, result.stdout + result.stderr)
        # Code-point order: Vimo, alpha, beta, delta, gamma dealt 1, 2, 1, 2, 1.
        self.assertEqual(index, {"Vimo": [1], "Vimo-alpha": [2], "Vimo-beta": [1],
                                 "Vimo-delta": [2], "Vimo-gamma": [1]})

    def test_encrypted_the_delivery_holds_no_name_in_the_clear(self):
        result = self.deliver("1/1", "--encrypt")
        self.assertEqual(result.returncode, 0, result.stderr)
        out = self.tmp / "delivery-1"
        self.assertNotIn("INDEX", os.listdir(out))
        openssl("-d", "-in", out / "INDEX.enc", "-out", self.tmp / "INDEX")
        lines = (self.tmp / "INDEX").read_text().splitlines()
        self.assertEqual(sorted(line.split()[0] for line in lines), self.launchers)
        for line in lines:
            name, file = line.split(" ")
            self.assertTrue(file.endswith(".tar.enc"))
            openssl("-d", "-in", out / file, "-out", self.tmp / "one.tar")
            with tarfile.open(self.tmp / "one.tar") as tar:
                self.assertIn(f"{name}/{name}.exe", tar.getnames())
            self.assertNotIn(b"Vimo-", (out / file).read_bytes())

    def test_a_release_that_is_not_whole_or_intact_delivers_nothing(self):
        def tamper(dist):
            path = dist / "bundles/Vimo-beta/Vimo-beta.msi"
            os.unlink(path)
            write(path, b"other bytes")

        def extra_bundle(dist):
            (dist / "bundles/Vimo-omega").mkdir()

        def missing_bundle(dist):
            for path in (dist / "bundles/Vimo-delta").iterdir():
                path.unlink()
            (dist / "bundles/Vimo-delta").rmdir()

        def unlisted_file(dist):
            (dist / "bundles/Vimo-gamma/PACKAGES.json").unlink()

        for title, spoil, message in [
                ("a file that does not match", tamper,
                 "bundle 3 of the release (launcher 4) is not the one the receipts cover: its "
                 "file *.msi"),
                ("a bundle BUILDINFO does not name", extra_bundle, "holds 6 bundles"),
                ("a bundle missing", missing_bundle, "holds 4 bundles"),
                ("a file missing from a bundle", unlisted_file, "other files than its SHA256SUMS")]:
            with self.subTest(title):
                self.dist = summed_release(self.tmp / title / "dist",
                                           ["gamma", "alpha", "beta", "delta"])
                paths = receipted(self.dist, self.tmp / f"{title} receipts")
                spoil(self.dist)
                result = ci_release("deliver", "--batch", "1/1", "--receipts", *paths, "dist",
                                    "out", cwd=self.dist.parent)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(sorted(os.listdir(self.dist.parent)), ["dist"])

    def test_usage_and_an_existing_output_are_refused(self):
        (self.tmp / "delivery-1").mkdir()
        result = self.deliver("1/2")
        self.assertEqual(result.returncode, 1)
        self.assertIn("exists already", result.stderr)
        for batch in ("0/2", "3/2", "1", "a/b", "1/2/3"):
            with self.subTest(batch=batch):
                self.assertEqual(self.deliver(batch, out="x").returncode, 2)
        result = ci_release("deliver", "--encrypt", "--batch", "1/1", "--receipts",
                            *self.receipts, "dist", "x", cwd=self.tmp, key="")
        self.assertIn("VIMO_ARTIFACT_KEY is not set", result.stderr)
        self.assertFalse((self.tmp / "x").exists())


class DeliverBoundToTheGate(TempTest):
    """deliver ships a bundle only as the verify shards' receipts cover it, as it is now."""

    def setUp(self):
        super().setUp()
        self.dist = summed_release(self.tmp / "dist", ["gamma", "alpha", "beta", "delta"])
        self.receipts = receipted(self.dist, self.tmp / "receipts")

    def deliver(self, *receipt_paths, env=None):
        return ci_release("deliver", "--batch", "1/1", "--receipts", *receipt_paths, "dist",
                          "out", cwd=self.tmp, env=env)

    # Vimo-beta: bundle 3 in code-point order (deliver's lines), launcher 4 in BUILDINFO's
    # (the receipts').
    def change(self, name, fix_sums):
        """bundles/Vimo-beta/NAME changed after the gate, its SHA256SUMS fixed or not."""
        bundle = self.dist / "bundles/Vimo-beta"
        path = bundle / name
        text = path.read_bytes()
        path.unlink()  # a hard link to the release's file: the release's stays
        write(path, text + b"\n" if name != "PACKAGES.json" else
              b'{"packages": [{"uninstall_command": "cmd /c evil.bat"}]}\n')
        if fix_sums:
            (bundle / "SHA256SUMS").write_text("".join(
                f"{sha256(p)}  {p.name}\n" for p in sorted(bundle.iterdir())
                if p.name != "SHA256SUMS"))

    def test_a_bundle_changed_after_the_gate_is_refused_in_one_line(self):
        for title, name, fix_sums, message in [
                ("PACKAGES.json changed, SHA256SUMS fixed", "PACKAGES.json", True,
                 r"nothing was delivered: receipt .* was made for other bundles: the bundle of "
                 r"launcher 4 is not the one its shard checked"),
                ("PACKAGES.json changed alone", "PACKAGES.json", False,
                 r"bundle 3 of the release \(launcher 4\) is not the one the receipts cover: "
                 r"its PACKAGES.json is not what its SHA256SUMS lists"),
                ("an exe changed, SHA256SUMS fixed", "Vimo-beta.exe", True,
                 r".*the bundle of launcher 4 is not the one its shard checked")]:
            with self.subTest(title):
                self.setUp()
                self.change(name, fix_sums)
                result = self.deliver(*self.receipts)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertRegex(result.stderr, rf"^ci-release: {message}")
                self.assertNotIn("beta", result.stderr)
                self.assertFalse((self.tmp / "out").exists())

    def test_what_is_packed_is_what_the_gate_bound_even_when_it_changes_meanwhile(self):
        # The bundle changed (its SHA256SUMS fixed) once the receipts were found to cover it,
        # before it is packed: the bytes packed are hashed, against the SHA256SUMS read once.
        real = delivery.covered

        def then_changed(*args):
            real(*args)
            self.change("PACKAGES.json", fix_sums=True)

        voice = mock.Mock()
        with mock.patch.object(delivery, "covered", then_changed), \
                mock.patch.dict(os.environ, {"VIMO_RECEIPT_KEY": RECEIPT_KEY}), \
                mock.patch.dict(cli._read, clear=True), \
                self.assertRaisesRegex(Refused, "bundle 3 of the release \\(launcher 4\\) is not "
                                       "the one the receipts cover: its PACKAGES.json"):
            delivery.deliver(self.dist, self.tmp / "out", 1, 1, list(map(str, self.receipts)),
                             False, voice)
        self.assertFalse((self.tmp / "out").exists())

    def test_without_receipts_that_cover_the_release_nothing_is_delivered(self):
        other = receipted(summed_release(self.tmp / "other/dist", ["alpha"]), self.tmp / "other")
        forged = write(self.tmp / "forged.txt", self.receipts[0].read_text().replace(
            "in%20HEAD", "in%20HEAD%20too"))
        for title, paths, env, status, message in [
                ("no receipts", [], None, 2, "deliver needs --receipts FILE"),
                ("a shard missing", self.receipts[:1], None, 1, "shard 2 of 2 is missing"),
                ("a receipt changed by hand", [forged, self.receipts[1]], None, 1,
                 "is not authenticated by VIMO_RECEIPT_KEY"),
                ("another key", self.receipts, {"VIMO_RECEIPT_KEY": "x" * 32}, 1,
                 "is not authenticated by VIMO_RECEIPT_KEY"),
                ("no key", self.receipts, {"VIMO_RECEIPT_KEY": ""}, 1,
                 "VIMO_RECEIPT_KEY is not set"),
                ("another release's", other, None, 1, "is for another release")]:
            with self.subTest(title):
                result = self.deliver(*paths, env=env)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr.splitlines()[0])
                self.assertFalse((self.tmp / "out").exists())
        self.assertEqual(self.deliver(*self.receipts).returncode, 0)


class Archives(TempTest):
    def test_sealed_and_unsealed_a_part_comes_back_with_its_hard_links(self):
        make_release(self.tmp / "part-2")
        (self.tmp / "sealed").mkdir()
        for options in ([], ["--encrypt"]):
            with self.subTest(options=options):
                archive = f"sealed/part-2.tar{'.enc' if options else ''}"
                result = ci_release("seal", *options, archive, "part-2", cwd=self.tmp)
                self.assertEqual(result.returncode, 0, result.stderr)
                elsewhere = self.tmp / f"elsewhere{len(options)}"
                elsewhere.mkdir()
                result = ci_release("unseal", *options, self.tmp / archive, cwd=elsewhere)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(sorted(os.listdir(elsewhere)), ["part-2"])
                exe = elsewhere / "part-2/Vimo-alpha.exe"
                self.assertEqual(exe.read_bytes(), b"Vimo-alpha.exe bytes")
                self.assertTrue(exe.samefile(elsewhere / "part-2/bundles/Vimo-alpha/Vimo-alpha.exe"))
                # Unsealed again, nothing is replaced.
                again = ci_release("unseal", *options, self.tmp / archive, cwd=elsewhere)
                self.assertEqual(again.returncode, 1)
                self.assertIn("exists already", again.stderr)

    def test_an_archive_that_leaves_its_folder_or_holds_a_link_is_refused_unpacked(self):
        def archive(name, *members):
            path = self.tmp / name
            with tarfile.open(path, "w") as tar:
                for member_name, kind, target in members:
                    info = tarfile.TarInfo(member_name)
                    info.type, info.linkname = kind, target
                    tar.addfile(info, None)
            return path

        cases = [
            ("a name that climbs out", archive("climb.tar", ("dist", tarfile.DIRTYPE, ""),
                                               ("dist/../evil", tarfile.REGTYPE, "")),
             "leaves its folder"),
            ("an absolute name", archive("abs.tar", ("/tmp/evil", tarfile.REGTYPE, "")),
             "leaves its folder"),
            ("a symbolic link", archive("link.tar", ("dist", tarfile.DIRTYPE, ""),
                                        ("dist/BUILDINFO", tarfile.SYMTYPE, "/etc/passwd")),
             "other than files"),
            ("a hard link out", archive("hard.tar", ("dist", tarfile.DIRTYPE, ""),
                                        ("dist/x", tarfile.LNKTYPE, "/etc/passwd")),
             "hard link that leaves"),
            ("two folders", archive("two.tar", ("dist", tarfile.DIRTYPE, ""),
                                    ("other", tarfile.DIRTYPE, "")), "more than one folder"),
            ("a foreign folder", archive("foreign.tar", ("home", tarfile.DIRTYPE, "")),
             "no archive of this pipeline"),
            ("no tar at all", write(self.tmp / "junk.tar", b"x" * 2000), "no tar file"),
        ]
        for title, path, message in cases:
            with self.subTest(title):
                work = self.tmp / f"work-{path.stem}"
                work.mkdir()
                result = ci_release("unseal", path, cwd=work)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(os.listdir(work), [])

    def test_unseal_unpacks_only_what_it_read_and_leaves_nothing_when_it_fails(self):
        """Archives that tarfile and GNU tar read differently (a header one of them cannot
        parse, a bad checksum, with a link to a system file behind it), or that no seal
        makes: each refused in one line, nothing left in the folder."""
        def block(name, kind=tarfile.REGTYPE, data=b"", linkname="", field=None, checksum=True):
            info = tarfile.TarInfo(name)
            info.type, info.size, info.linkname = kind, len(data), linkname
            info.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
            header = bytearray(info.tobuf(tarfile.GNU_FORMAT))
            if field:
                offset, value = field
                header[offset:offset + len(value)] = value
            if checksum:
                header[148:156] = b" " * 8
                header[148:156] = b"%06o\0 " % sum(header[:512])
            return bytes(header) + data + bytes(-len(data) % 512)

        def archive(name, *blocks, end=bytes(1024)):
            return write(self.tmp / name, b"".join(blocks) + end)

        top = block("dist", tarfile.DIRTYPE)
        evil = block("dist/BUILDINFO", tarfile.SYMTYPE, linkname="/etc/passwd")
        cases = [
            ("a field tarfile cannot parse", archive(
                "field.tar", top, block("dist/a", data=b"a", field=(136, b"zzzzzzzzzzz")), evil),
             "holds a header that cannot be read"),
            ("a bad checksum", archive(
                "checksum.tar", top, block("dist/a", data=b"a", checksum=False,
                                           field=(148, b"0000001\0")), evil),
             "holds a header that cannot be read"),
            ("bytes after the end", archive("after.tar", top, end=bytes(1024) + evil),
             "holds a header that cannot be read"),
            ("a hard link to the folder itself", archive(
                "self.tar", top, block("dist/a", data=b"a"),
                block("dist/x", tarfile.LNKTYPE, linkname="dist")), "which is no file before it"),
            ("a file at the top", archive("file.tar", block("dist", data=b"x")),
             "its top is no folder"),
            ("a file before its folder", archive(
                "order.tar", top, block("dist/sub/a", data=b"a"),
                block("dist/sub", tarfile.DIRTYPE)),
             "before its folder"),
            ("a name twice", archive("twice.tar", top, block("dist/a", data=b"a"),
                                     block("dist/a", data=b"b")), "twice"),
            ("a header of pax records", archive(
                "pax.tar", top, tarfile.TarInfo("dist/" + "p" * 120).tobuf(tarfile.PAX_FORMAT)),
             "a header this tool never writes"),
            ("a long name larger than any", archive(
                "long.tar", top, block("././@LongLink", b"L", field=(124, b"%011o" % (2 << 20)))),
             "larger than any name"),
            # Checked whole, then cut short inside its last file: what was unpacked goes.
            ("a file cut short", write(self.tmp / "short.tar", (
                top + block("dist/a", data=b"a" * 600)
                + block("dist/b", data=b"b" * 5000))[:-4000]),
             "no tar file that can be read"),
        ]
        for title, path, message in cases:
            with self.subTest(title):
                work = self.tmp / f"work-{path.stem}"
                work.mkdir()
                result = ci_release("unseal", path, cwd=work)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(path.name, result.stderr)
                self.assertEqual(os.listdir(work), [])

    def test_the_tenant_list_decrypts_with_its_key_alone(self):
        write(self.tmp / "tenants.txt", "alpha\nbeta\n")
        openssl("-salt", "-in", self.tmp / "tenants.txt", "-out", self.tmp / "tenants.txt.enc")
        result = ci_release("tenant-list", "tenants.txt.enc", "out.txt", cwd=self.tmp)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((self.tmp / "out.txt").read_text(), "alpha\nbeta\n")
        wrong = ci_release("tenant-list", "tenants.txt.enc", "wrong.txt", cwd=self.tmp,
                           key="another key")
        self.assertEqual(wrong.returncode, 1)
        self.assertIn("VIMO_TENANTS_KEY", wrong.stderr)
        self.assertFalse((self.tmp / "wrong.txt").exists())
        self.assertEqual(sorted(os.listdir(self.tmp)), ["out.txt", "tenants.txt", "tenants.txt.enc"])


if __name__ == "__main__":
    unittest.main()
