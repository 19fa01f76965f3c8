#!/usr/bin/env python3
"""Doctored copies of a release that tools/verify-release must never call intact, and the
genuine one that it calls intact and signed, naming its signer.

    doctored_test.py EXE [TEST...]

Two fixtures: trust_test's small vendor repository around EXE (nothing compiled: its build
copies the committed exe), for the sources the verifier chose; and the signed releases of the
release_ship fixture, for the signatures. A stranger's sources, wherever they lie, write a
file when their build runs: it must never appear.
"""

import shutil
import subprocess
import sys
import unittest
from pathlib import Path

import release_support as support
import ship_test
import signing_support as signing
import trust_test

sys.path.insert(0, str(Path(__file__).resolve().parent / "units"))
import der_tree  # noqa: E402

SHIP_DIR = ship_test.SHIP_DIR


def flip_byte(path, offset):
    data = bytearray(path.read_bytes())
    data[offset] ^= 0x01
    path.write_bytes(data)


def osslsigncode(*arguments):
    result = subprocess.run(["osslsigncode", *map(str, arguments)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def fingerprint(buildinfo):
    line = next(line for line in buildinfo.read_text().splitlines()
                if line.startswith("certificate "))
    return line.split()[1]


class Fixtures:
    """Made once: the vendor repository, a doctored bundle D whose exe differs from the
    release's by one byte (its packages, PACKAGES.json and sums made again around it, its
    BUILDINFO naming the release's commit), and a second certificate from the release's CA,
    for the same subject as the vendor's."""
    made = False

    @classmethod
    def get(cls):
        if not cls.made:
            cls.make()
            cls.made = True
        return cls

    @classmethod
    def make(cls):
        r = cls.r = trust_test.Repositories.get()
        work = cls.work = r.work
        cls.ran = work / "the-stranger's-build-ran"
        doctored = cls.doctored = work / "doctored-exe"
        doctored.mkdir()
        shutil.copyfile(r.bundle / "Vimo.exe", doctored / "Vimo.exe")
        flip_byte(doctored / "Vimo.exe", 5000)
        tools = trust_test.TOOLS
        for command in ([tools / "make-msi", r.vendor / "Vimo.package", doctored / "Vimo.exe",
                         doctored / "Vimo.msi", "--per-machine", doctored / "Vimo.per-machine.msi",
                         "--epoch", trust_test.EPOCH],
                        [tools / "package-data", doctored / "PACKAGES.json", doctored / "Vimo.msi",
                         doctored / "Vimo.per-machine.msi"]):
            result = support.run(command)
            assert result.returncode == 0, support.output_of(result)
        (doctored / "BUILDINFO").write_text(r.buildinfo(r.release))
        trust_test.seal(doctored)

        pki = cls.pki = signing.Pki.__new__(signing.Pki)
        pki.folder = work / "pki"
        pki.folder.mkdir()
        for name in ("ca.pem", "ca.key", "codesign.ext"):
            shutil.copy(SHIP_DIR / "pki" / name, pki.folder / name)
        pki.make("other", "codesign", "/CN=Vimo Test Publisher")
        cls.vendor_fingerprint = fingerprint(ship_test.dist("a") / "BUILDINFO")

    @classmethod
    def stranger_commit(cls, clone):
        """In CLONE, a commit on the release's parent whose tree holds D's exe and a build
        that writes cls.ran: (commit, tree)."""
        r = cls.r
        index = {**r.environment(), "GIT_INDEX_FILE": str(cls.work / f"index-{clone.name}")}
        cmake = (r.vendor / "CMakeLists.txt").read_text() + f'file(WRITE "{cls.ran}" "ran")\n'
        (cls.work / "CMakeLists.txt").write_text(cmake)
        ids = {}
        for name, path in (("Vimo.exe", cls.doctored / "Vimo.exe"),
                           ("CMakeLists.txt", cls.work / "CMakeLists.txt")):
            ids[name] = r.git("hash-object", "-w", path, cwd=clone)
        support.run(["git", "read-tree", r.release], cwd=clone, env=index)
        for name, blob in ids.items():
            result = support.run(["git", "update-index", "--cacheinfo", f"100644,{blob},{name}"],
                                 cwd=clone, env=index)
            assert result.returncode == 0, support.output_of(result)
        tree = support.run(["git", "write-tree"], cwd=clone, env=index).stdout.strip()
        commit = r.git("commit-tree", tree, "-p", r.start, "-m", "Release 1.0.0", cwd=clone)
        return commit, tree

    @classmethod
    def replaced(cls, name, replace_tree=False, checkout=None):
        """A customer's clone where a replace ref puts the stranger's commit (or its tree) in
        place of the release's."""
        r = cls.r
        clone = r.clone(name, *([checkout] if checkout else []))
        commit, tree = cls.stranger_commit(clone)
        if replace_tree:
            release_tree = r.git("rev-parse", f"{r.release}^{{tree}}", cwd=clone)
            r.git("replace", release_tree, tree, cwd=clone)
        else:
            r.git("replace", r.release, commit, cwd=clone)
        return clone

    @classmethod
    def sign_other(cls, unsigned, signed, *options):
        signed.unlink(missing_ok=True)
        osslsigncode("sign", *options, "-certs", cls.pki.folder / "other.pem",
                     "-key", cls.pki.folder / "other.key", "-h", "sha256", "-in", unsigned,
                     "-out", signed)

    @classmethod
    def verify_unsigned(cls, clone, folder, *arguments):
        return cls.r.verify(clone, folder, *arguments)

    @classmethod
    def verify_signed(cls, folder, *arguments):
        """The signed release's own checkout verifies FOLDER, pinning the vendor's signer."""
        return support.run([SHIP_DIR / "source/tools/verify-release", folder, "--ca",
                            ship_test.ca(), "--signer", cls.vendor_fingerprint,
                            "--build-root", cls.work / f"root-{folder.name}", *arguments],
                           timeout=600)


# The doctored copies ---------------------------------------------------------------------

def replace_ref_under_head(f):
    clone = f.replaced("replace-head", checkout=f.r.release)
    return f.verify_unsigned(clone, f.doctored)


def replace_ref_under_trust_ref(f):
    clone = f.replaced("replace-ref", checkout=f.r.start)
    return f.verify_unsigned(clone, f.doctored, "--trust-ref", "main")


def replace_ref_under_trust_tag(f):
    clone = f.replaced("replace-tag", checkout=f.r.start)
    return f.verify_unsigned(clone, f.doctored, "--trust-tag", "v1.0.0",
                             "--trusted-signers", f.r.signers["vendor"])


def replace_ref_of_the_tree(f):
    clone = f.replaced("replace-tree", replace_tree=True, checkout=f.r.release)
    return f.verify_unsigned(clone, f.doctored)


def full_id_beside_a_tag_of_that_name(f):
    """The fork's commit, under a tag named like the release's commit id."""
    r = f.r
    clone = r.clone("full-id", r.start)
    r.git("remote", "add", "fork", r.fork, cwd=clone)
    r.git("fetch", "-q", "fork", cwd=clone)
    r.git("tag", r.release, r.fork_commit, cwd=clone)
    return f.verify_unsigned(clone, r.doctored, "--trust-ref", r.release)


def nested_signature(f):
    folder = ship_test.tampered_copy("nested")
    shutil.move(folder / "Vimo.msi", f.work / "nested.msi")
    f.sign_other(f.work / "nested.msi", folder / "Vimo.msi", "-nest")
    ship_test.rewrite_sums(folder)
    return f.verify_signed(folder)


def unsigned_blob(f):
    folder = ship_test.tampered_copy("blob")
    osslsigncode("add", "-addUnauthenticatedBlob", "-in", folder / "Vimo.exe",
                 "-out", f.work / "blob.exe")
    shutil.move(f.work / "blob.exe", folder / "Vimo.exe")
    ship_test.rewrite_sums(folder)
    return f.verify_signed(folder)


def added_certificate(f):
    """A package's signature taken out, a self-made certificate (any bytes in an extension)
    added to its certificates in their order, and put back: the file's digest still matches."""
    folder = ship_test.tampered_copy("added-certificate")
    work = f.work / "added-certificate-parts"
    work.mkdir()
    signing.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "stranger.key",
                    "-out", "stranger.der", "-outform", "DER", "-days", "2", "-subj",
                    "/CN=Stranger", "-addext", "1.2.3.4.5=DER:0401" + "41" * 16, cwd=work)
    osslsigncode("extract-signature", "-in", folder / "Vimo.msi", "-out", work / "signature.der")
    tree = der_tree.parse((work / "signature.der").read_bytes())
    carried = der_tree.at(tree, *der_tree.CERTIFICATES)
    carried[1] = sorted([*carried[1], der_tree.parse((work / "stranger.der").read_bytes())],
                        key=der_tree.encode)
    (work / "doctored.der").write_bytes(der_tree.encode(tree))
    osslsigncode("remove-signature", "-in", folder / "Vimo.msi", "-out", work / "bare.msi")
    (folder / "Vimo.msi").unlink()
    osslsigncode("attach-signature", "-sigin", work / "doctored.der", "-CAfile", ship_test.ca(),
                 "-TSA-CAfile", ship_test.ca(), "-in", work / "bare.msi", "-out",
                 folder / "Vimo.msi")
    ship_test.rewrite_sums(folder)
    return f.verify_signed(folder)


def resigned_by_another_certificate(f):
    """Every file signed by the CA's other certificate; BUILDINFO still names the vendor's."""
    return _resigned(f, "resigned", buildinfo_too=False)


def resigned_and_buildinfo_naming_it(f):
    """The same, BUILDINFO naming the new certificate: the release agrees with itself."""
    return _resigned(f, "resigned-buildinfo", buildinfo_too=True)


def _resigned(f, name, buildinfo_too):
    folder = ship_test.tampered_copy(name)
    for path in sorted(folder.glob("*.exe")) + sorted(folder.glob("*.msi")):
        bare = f.work / f"bare-{path.name}"
        bare.unlink(missing_ok=True)
        osslsigncode("remove-signature", "-in", path, "-out", bare)
        f.sign_other(bare, path)
    if buildinfo_too:
        other = subprocess.run(["openssl", "x509", "-in", f.pki.folder / "other.pem", "-noout",
                                "-fingerprint", "-sha256"], capture_output=True, text=True,
                               check=True).stdout.strip().split("=")[1]
        text = (folder / "BUILDINFO").read_text()
        (folder / "BUILDINFO").write_text(text.replace(fingerprint(folder / "BUILDINFO"), other))
    ship_test.rewrite_sums(folder)
    return f.verify_signed(folder)


class Doctored(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.f = Fixtures.get()

    def test_no_doctored_copy_is_intact_and_no_strangers_build_runs(self):
        f = self.f
        pinned = f.vendor_fingerprint
        differs = ["FAILED: Vimo.exe differs from the rebuilt exe"]
        # (the copy, refused before the rebuild, what verify says)
        for make, early, messages in [
            # The replace ref counts for nothing: the release's own tree is rebuilt, and D's
            # exe differs from it.
            (replace_ref_under_head, False, differs),
            (replace_ref_under_trust_ref, False, differs),
            (replace_ref_under_trust_tag, False, differs),
            (replace_ref_of_the_tree, False, differs),
            (full_id_beside_a_tag_of_that_name, True,
             [f"commit {f.r.fork_commit} is not in --trust-ref {f.r.release} (the commit of that "
              "id)", "nothing was run"]),
            (nested_signature, True, ["FAILED: Vimo.msi: it carries a nested signature"]),
            (added_certificate, True, ["FAILED: Vimo.msi: its signature carries a certificate "
                                       "beside its signer's chain (CN=Stranger)"]),
            (unsigned_blob, True, ["FAILED: Vimo.exe: its signature holds an unsigned attribute "
                                   "1.3.6.1.4.1.42921.1.2.1, which is no timestamp"]),
            (resigned_by_another_certificate, True,
             ["FAILED: Vimo.exe is signed by CN=Vimo Test Publisher (SHA-256 ",
              "not by the certificate BUILDINFO names"]),
            (resigned_and_buildinfo_naming_it, True,
             [f"not the one you pinned (--signer {pinned})",
              "FAILED: Vimo.exe is signed by CN=Vimo Test Publisher (SHA-256 ",
              "not by the signer you pinned"]),
        ]:
            with self.subTest(make.__name__):
                f.ran.unlink(missing_ok=True)
                f.r.ran.unlink(missing_ok=True)
                result = make(f)
                output = result.stdout + result.stderr
                self.assertNotEqual(result.returncode, 0, support.output_of(result))
                for message in messages:
                    self.assertIn(message, output)
                self.assertNotIn("is intact", output)
                self.assertFalse(f.ran.exists(), "the stranger's build ran")
                self.assertFalse(f.r.ran.exists(), "the fork's build ran")
                if early:
                    self.assertNotIn("Rebuilding", result.stdout)

    def test_the_genuine_signed_bundle_verifies_naming_its_signer(self):
        """Pinned in Windows' form (plain hex, any case): the verdict names the signer, the
        commit and the trust route."""
        f = self.f
        bundle = f.work / "genuine" / "Vimo-dorun"
        shutil.copytree(ship_test.dist("a") / "bundles/Vimo-dorun", bundle)
        plain = f.vendor_fingerprint.replace(":", "").lower()
        result = support.run([SHIP_DIR / "source/tools/verify-release", bundle, "--ca",
                              ship_test.ca(), "--signer", plain, "--build-root",
                              f.work / "root-genuine"], timeout=3600)
        self.assertEqual(result.returncode, 0, support.output_of(result))
        commit = ship_test.Shared.load()["commit"]
        self.assertIn(f"ok: every file is signed by CN=Vimo Test Publisher (SHA-256 "
                      f"{f.vendor_fingerprint}), the signer you pinned", result.stdout)
        self.assertIn(f"verify-release: {bundle} is intact, signed by CN=Vimo Test Publisher "
                      f"(SHA-256 {f.vendor_fingerprint}, the signer you pinned), and built from "
                      f"commit {commit} (in HEAD) with the settings in BUILDINFO", result.stdout)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]])
