#!/usr/bin/env python3
"""Which commit tools/verify-release rebuilds, and who holds the signing password while the
release tools run.

    trust_test.py EXE [TEST...]

The fixture is a small vendor repository made here, without compiling: this checkout's
tools/, and a stand-in for the launcher's build (a CMake project whose target Vimo copies the
committed EXE, a launcher the build made, and its package description). A bundle of that
launcher, packed by tools/make-msi, verifies byte for byte when its commit is rebuilt. A
contributor's fork adds a commit that changes only the build script, so that it writes a
file when it runs: the exes come out the same, and the file shows whether the fork's build
ran. Keys, tags and Git's settings are the test's own (HOME and the global settings point
into the work folder).
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

import release_support as support

TOOLS = support.SOURCE_DIR / "tools"
LAUNCHER_EXE = Path(sys.argv[1]) if len(sys.argv) > 1 else None
EPOCH = "1767323045"
SECRET = "Pw-" + os.urandom(9).hex()
# Every secret the release tools may be given, each a value of its own: what the stand-ins
# look for in every environment from their own up to the test's.
SECRETS = {"VIMO_SIGN_PASSWORD": SECRET, "VIMO_RECEIPT_KEY": "Rk-" + os.urandom(12).hex(),
           "VIMO_ARTIFACT_KEY": "Ak-" + os.urandom(12).hex(),
           "VIMO_TENANTS_KEY": "Tk-" + os.urandom(12).hex()}


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def seal(folder):
    names = sorted(p.name for p in folder.iterdir() if p.name != "SHA256SUMS")
    (folder / "SHA256SUMS").write_text("".join(f"{sha256(folder / n)}  {n}\n" for n in names))


def installed_packages():
    """The packages that shape a launcher's bytes, in this machine's versions: the stand-in
    build is this machine's, so BUILDINFO must name them as the rebuild finds them."""
    sys.path.insert(0, str(support.SOURCE_DIR / "tools"))
    from vimo_release import buildinfo, checks
    found = checks.installed_versions(buildinfo.shaping_packages())
    return [(name, found[name]) for name in buildinfo.shaping_packages()]


class Repositories:
    """The vendor's repository (commits start and release, tags), a fork with a commit of
    its own and tags, and a bundle of the release's launcher; made once."""
    work = None

    @classmethod
    def get(cls):
        if cls.work is None:
            cls.make(support.fresh_work_dir())
        return cls

    @classmethod
    def environment(cls, **extra):
        return {**os.environ, "HOME": str(cls.work / "home"), "GIT_CONFIG_GLOBAL": "/dev/null",
                "GIT_CONFIG_NOSYSTEM": "1", "GIT_AUTHOR_NAME": "Vimo",
                "GIT_AUTHOR_EMAIL": "vendor@example.com", "GIT_COMMITTER_NAME": "Vimo",
                "GIT_COMMITTER_EMAIL": "vendor@example.com", "VIMO_TOOL_TIME_LIMIT": "60",
                **extra}

    @classmethod
    def git(cls, *arguments, cwd):
        result = support.run(["git", "-c", "init.defaultBranch=main", *arguments], cwd=cwd,
                             env=cls.environment())
        if result.returncode != 0:
            raise AssertionError(f"git {' '.join(map(str, arguments))}: {result.stderr}")
        return result.stdout.strip()

    @classmethod
    def key(cls, name):
        """A throwaway SSH key of the work folder: its private key's path."""
        key = cls.work / "keys" / name
        key.parent.mkdir(exist_ok=True)
        result = support.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name,
                              "-f", key])
        assert result.returncode == 0, support.output_of(result)
        return key

    @classmethod
    def signed_tag(cls, key, name, commit, cwd):
        cls.git("-c", "gpg.format=ssh", "-c", f"user.signingkey={key}", "tag", "-s", "-m",
                f"Vimo {name}", name, commit, cwd=cwd)

    @classmethod
    def make(cls, work):
        cls.work = work
        (work / "home").mkdir()
        vendor = cls.vendor = work / "vendor"
        vendor.mkdir()
        shutil.copytree(TOOLS, vendor / "tools", ignore=shutil.ignore_patterns("__pycache__"))
        (vendor / "CMakePresets.json").write_text(json.dumps({
            "version": 6, "cmakeMinimumRequired": {"major": 3, "minor": 25, "patch": 0},
            "configurePresets": [{"name": "windows", "generator": "Ninja",
                                  "binaryDir": "${sourceDir}/build/windows"}]}))
        (vendor / "CMakeLists.txt").write_text(
            "cmake_minimum_required(VERSION 3.25)\nproject(Vimo LANGUAGES NONE)\n"
            "# A stand-in for the launcher's build: the committed exe and package description.\n"
            "add_custom_target(Vimo ALL COMMAND ${CMAKE_COMMAND} -E copy\n"
            "    ${CMAKE_SOURCE_DIR}/Vimo.exe ${CMAKE_SOURCE_DIR}/Vimo.package ${CMAKE_BINARY_DIR})\n"
            "# And for the admins' diagnostic, which the part that holds Vimo ships.\n"
            "add_custom_target(VimoDiagnose COMMAND ${CMAKE_COMMAND} -E copy\n"
            "    ${CMAKE_SOURCE_DIR}/Vimo.exe ${CMAKE_BINARY_DIR}/VimoDiagnose.exe)\n")
        shutil.copyfile(LAUNCHER_EXE, vendor / "Vimo.exe")
        fields = {"name": "Vimo", "version": "1.0.0", "publisher": "Vimo Test",
                  "default_url": "https://start.vimo.example.com",
                  "base_domain": "vimo.example.com", "tenant_build": "0",
                  "icon": str(support.SOURCE_DIR / "resources/vimo.ico")}
        (vendor / "Vimo.package").write_text(
            "".join(f"{k}={v.encode().hex()}\n" for k, v in fields.items()))
        cls.git("init", "-q", cwd=vendor)
        cls.git("add", "-A", cwd=vendor)
        cls.git("commit", "-q", "-m", "Start", cwd=vendor)
        cls.start = cls.git("rev-parse", "HEAD", cwd=vendor)
        (vendor / "NOTES").write_text("Vimo 1.0.0\n")
        cls.git("add", "NOTES", cwd=vendor)
        cls.git("commit", "-q", "-m", "Release 1.0.0", cwd=vendor)
        cls.release = cls.git("rev-parse", "HEAD", cwd=vendor)

        # The vendor's tags: v1.0.0 signed by the vendor's key; and tags that must not count.
        cls.vendor_key = cls.key("vendor")
        cls.stranger_key = cls.key("stranger")
        cls.signed_tag(cls.vendor_key, "v1.0.0", cls.release, vendor)
        cls.signed_tag(cls.vendor_key, "v0.9.0", cls.start, vendor)
        cls.signed_tag(cls.stranger_key, "v1.0.0-stranger", cls.release, vendor)
        cls.git("tag", "-a", "-m", "Vimo 1.0.0, unsigned", "v1.0.0-unsigned", cls.release,
                cwd=vendor)
        cls.git("tag", "v1.0.0-light", cls.release, cwd=vendor)
        # The vendor's signed tag object of v1.0.0, stored under another name.
        tag_object = cls.git("rev-parse", "refs/tags/v1.0.0", cwd=vendor)
        cls.git("update-ref", "refs/tags/v2.0.0", tag_object, cwd=vendor)
        cls.signers = {}
        for name in ("vendor", "stranger"):
            public = (work / "keys" / f"{name}.pub").read_text().split()
            cls.signers[name] = work / f"{name}-signers"
            cls.signers[name].write_text(f'{name}@example.com namespaces="git" {public[0]} {public[1]}\n')

        # A contributor's fork: the build script changed so that running it shows, the exes
        # the same; its tags name its commit, one of them "origin/main".
        fork = cls.fork = work / "fork"
        cls.git("clone", "-q", vendor, fork, cwd=work)
        cls.ran = work / "the-fork's-build-ran"
        with open(fork / "CMakeLists.txt", "a") as file:
            file.write(f'file(WRITE "{cls.ran}" "ran")\n')
        cls.git("commit", "-q", "-am", "Faster builds", cwd=fork)
        cls.fork_commit = cls.git("rev-parse", "HEAD", cwd=fork)
        cls.git("tag", "v1.0.1", cwd=fork)
        cls.git("tag", "origin/main", cwd=fork)

        # The release's bundle of the ordinary launcher, as the vendor hands it on.
        bundle = cls.bundle = work / "bundle"
        bundle.mkdir()
        shutil.copyfile(LAUNCHER_EXE, bundle / "Vimo.exe")
        result = support.run([TOOLS / "make-msi", vendor / "Vimo.package", bundle / "Vimo.exe",
                              bundle / "Vimo.msi", "--per-machine", bundle / "Vimo.per-machine.msi",
                              "--epoch", EPOCH])
        assert result.returncode == 0, support.output_of(result)
        result = support.run([TOOLS / "package-data", bundle / "PACKAGES.json",
                              bundle / "Vimo.msi", bundle / "Vimo.per-machine.msi"])
        assert result.returncode == 0, support.output_of(result)
        (bundle / "BUILDINFO").write_text(cls.buildinfo(cls.release))
        seal(bundle)
        # The same bundle naming the fork's commit, its sums made again.
        cls.doctored = work / "doctored"
        shutil.copytree(bundle, cls.doctored)
        (cls.doctored / "BUILDINFO").write_text(cls.buildinfo(cls.fork_commit))
        seal(cls.doctored)

    @staticmethod
    def buildinfo(commit):
        return ("# What Vimo was built from: tools/verify-release rebuilds it from this.\n"
                f"commit {commit}\nsource clean\nepoch {EPOCH}\nsigned no\nbundle Vimo\n"
                "tool x86_64-w64-mingw32-g++ 12\n" + "".join(
                    f"package {name} {version}\n" for name, version in installed_packages()))

    @classmethod
    def clone(cls, name, *checkout):
        """A customer's fresh clone of the vendor's repository, HEAD at CHECKOUT if given."""
        folder = cls.work / name
        shutil.rmtree(folder, ignore_errors=True)
        cls.git("clone", "-q", cls.vendor, folder, cwd=cls.work)
        if checkout:
            cls.git("checkout", "-q", "--detach", *checkout, cwd=folder)
        return folder

    @classmethod
    def verify(cls, clone, folder, *arguments, env=None):
        return support.run([clone / "tools/verify-release", folder, "--unsigned",
                            "--build-root", cls.work / f"root-{clone.name}", *arguments],
                           env=env or cls.environment(), timeout=600)


class WhichCommitIsRebuilt(unittest.TestCase):
    def setUp(self):
        self.repositories = Repositories.get()
        Repositories.ran.unlink(missing_ok=True)

    def assert_refused(self, result, *messages):
        self.assertNotEqual(result.returncode, 0, support.output_of(result))
        lines = [line for line in result.stderr.splitlines() if line.strip()]
        self.assertEqual(len(lines), 1, result.stderr)
        for message in messages:
            self.assertIn(message, result.stderr)
        self.assertIn("nothing was run", result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertFalse(Repositories.ran.exists(), "the fork's build ran")

    def assert_intact(self, result, trusted_by):
        self.assertEqual(result.returncode, 0, support.output_of(result))
        self.assertIn(f"== 6. Rebuilding commit {Repositories.release} ({trusted_by})", result.stdout)
        self.assertIn("ok: Vimo.exe is the rebuilt exe, byte for byte", result.stdout)
        self.assertIn(f"verify-release: {Repositories.bundle} is intact", result.stdout)

    def test_a_fetched_fork_and_its_tags_are_not_trusted(self):
        """A customer's clone that fetched a contributor's fork: the fork's tags (v1.0.1, and
        one named origin/main) name the fork's commit, which the doctored bundle names. It is
        refused with no option, with --trust-ref origin/main (ambiguous: the remote branch
        and the fork's tag) and with the remote branch named in full; the fork's build never
        runs. The vendor's own tag, checked out, still verifies the genuine bundle."""
        r = Repositories
        clone = r.clone("customer-fork")
        r.git("remote", "add", "fork", r.fork, cwd=clone)
        r.git("fetch", "-q", "fork", cwd=clone)
        self.assertEqual(r.git("rev-parse", "refs/tags/v1.0.1^{commit}", cwd=clone), r.fork_commit)
        commit = r.fork_commit
        for arguments, messages in [
            ([], [f"commit {commit} is not in HEAD of {clone}", "check out the release's tag",
                  "--trust-ref REF", "--trust-tag TAG --trusted-signers FILE"]),
            (["--trust-ref", "origin/main"],
             ["--trust-ref origin/main is ambiguous: it names refs/remotes/origin/main, "
              "refs/tags/origin/main; name the one you trust in full"]),
            (["--trust-ref", "refs/remotes/origin/main"],
             [f"commit {commit} is not in --trust-ref refs/remotes/origin/main "
              "(refs/remotes/origin/main)"]),
            (["--trust-ref", "main"], [f"commit {commit} is not in --trust-ref main (refs/heads/main)"]),
            (["--trust-ref", "refs/pull/9/head"], ["--trust-ref refs/pull/9/head names no ref of"]),
            (["--trust-ref", "--help"], ['--trust-ref "--help" is no ref name']),
        ]:
            with self.subTest(arguments=arguments):
                self.assert_refused(r.verify(clone, r.doctored, *arguments), *messages)
        # The vendor's own tag, checked out: the genuine bundle is intact.
        r.git("checkout", "-q", "v1.0.0", cwd=clone)
        self.assert_intact(r.verify(clone, r.bundle), "in HEAD")
        self.assertFalse(r.ran.exists())

    def test_the_release_verifies_from_a_checkout_of_its_own_commit(self):
        r = Repositories
        clone = r.clone("customer-commit", r.release)
        self.assert_intact(r.verify(clone, r.bundle), "in HEAD")

    def test_a_signed_tag_is_trusted_when_its_signature_verifies(self):
        """HEAD at an older commit: the release's commit is taken only through --trust-tag,
        when the tag is signed by a key of --trusted-signers, signed for its own name, and
        holds the commit."""
        r = Repositories
        clone = r.clone("customer-tag", r.start)
        vendor, stranger = r.signers["vendor"], r.signers["stranger"]
        commit = r.release
        refused = f"so commit {commit} is not trusted"
        for arguments, messages in [
            ([], [f"commit {commit} is not in HEAD"]),
            (["--trust-tag", "v1.0.0"], ["--trust-tag v1.0.0 needs --trusted-signers FILE"]),
            (["--trust-tag", "v1.0.0", "--trusted-signers", stranger],
             [f"--trust-tag v1.0.0 carries no signature that verifies against --trusted-signers "
              f"{stranger}, {refused}"]),
            (["--trust-tag", "v1.0.0-stranger", "--trusted-signers", vendor],
             ["--trust-tag v1.0.0-stranger carries no signature that verifies", refused]),
            (["--trust-tag", "v1.0.0-unsigned", "--trusted-signers", vendor],
             ["--trust-tag v1.0.0-unsigned carries no signature that verifies", refused]),
            (["--trust-tag", "v1.0.0-light", "--trusted-signers", vendor],
             ["--trust-tag v1.0.0-light is no signed tag", refused]),
            (["--trust-tag", "v2.0.0", "--trusted-signers", vendor],
             ["--trust-tag v2.0.0 holds the tag v1.0.0, signed for another name", refused]),
            (["--trust-tag", "v0.9.0", "--trusted-signers", vendor],
             [f"commit {commit} is not in --trust-tag v0.9.0"]),
            (["--trust-tag", "v9", "--trusted-signers", vendor], ["--trust-tag v9 names no ref"]),
            (["--trust-tag", "v1.0.0", "--trusted-signers", vendor, "--trust-ref", "main"],
             ["--trust-ref and --trust-tag go apart"]),
        ]:
            with self.subTest(arguments=arguments):
                self.assert_refused(r.verify(clone, r.bundle, *arguments), *messages)
        for name in ("v1.0.0", "refs/tags/v1.0.0"):
            with self.subTest(tag=name):
                self.assert_intact(
                    r.verify(clone, r.bundle, "--trust-tag", name, "--trusted-signers", vendor),
                    f"in refs/tags/v1.0.0, signed by a key of {vendor}")


def watching_stubs(folder, programs):
    """Stand-ins for PROGRAMS on a PATH of their own: each writes to FOLDER/log that it ran
    and names every process from itself up to this test whose environment holds one of
    SECRETS, then runs the real program."""
    folder.mkdir(parents=True, exist_ok=True)
    log = folder / "log"
    for program in programs:
        real = shutil.which(program)
        assert real, program
        (folder / program).write_text(f"""#!{sys.executable}
import os
pid = os.getpid()
with open({str(log)!r}, "a") as log:
    log.write("ran {program}\\n")
    while pid > 1 and pid != {os.getpid()}:
        try:
            with open(f"/proc/{{pid}}/environ", "rb") as file:
                environ = file.read()
            held = [value for value in {[v.encode() for v in SECRETS.values()]!r}
                    if value in environ]
            with open(f"/proc/{{pid}}/cmdline", "rb") as file:
                command = file.read().replace(b"\\0", b" ").decode(errors="replace")
            with open(f"/proc/{{pid}}/status") as file:
                parent = int(next(l for l in file if l.startswith("PPid:")).split()[1])
        except OSError:
            break
        if held:
            log.write(f"held by {{pid}}: {{command}}: {{held}}\\n")
        pid = parent
os.execv({real!r}, [{real!r}, *__import__("sys").argv[1:]])
""")
        (folder / program).chmod(0o755)
    return log


class SigningPassword(unittest.TestCase):
    """Started with every secret in their environment (the signing password, the receipts',
    artefacts' and tenant list's keys), the release tools hold none where a program they
    start could read it: no process from that program up to the test, the tool itself
    included, has one in its environment while their programs run (a stand-in build script
    of the rebuild would find none). merge-release and verify-release sign nothing;
    build-tenants signs, with a PKCS#12 file and with a token."""

    def run_watched(self, name, command, programs, status=0, env=None):
        stubs = Repositories.get().work / f"stubs-{name}"
        shutil.rmtree(stubs, ignore_errors=True)
        log = watching_stubs(stubs, programs)
        result = support.run(command, timeout=600, env=Repositories.environment(
            **SECRETS, **(env or {}), PATH=f"{stubs}:{os.environ['PATH']}"))
        self.assertEqual(result.returncode, status, support.output_of(result))
        for value in SECRETS.values():
            self.assertNotIn(value, result.stdout + result.stderr)
        seen = log.read_text().splitlines()
        for program in programs:
            self.assertIn(f"ran {program}", seen)
        self.assertEqual([line for line in seen if line.startswith("held")], [])

    def test_verify_release(self):
        r = Repositories.get()
        clone = r.clone("customer-password", "v1.0.0")
        self.run_watched("verify", [clone / "tools/verify-release", r.bundle, "--unsigned",
                                    "--build-root", r.work / "root-password"],
                         ["cmake", "wixl"])

    def test_build_tenants_signing(self):
        import signing_support as signing
        r = Repositories.get()
        pki = signing.Pki(r.work / "pki", SECRET)
        token = signing.Token(r.work / "token", pki.folder / "sign.key", SECRET)
        # Part 1 of 2 holds Vimo alone, which the stand-in build makes.
        (r.work / "one-tenant.txt").write_text("acme\n")
        for name, arguments, env in [
            ("pkcs12", ["--sign-pkcs12", pki.p12], {}),
            ("token", ["--sign-pkcs11-module", signing.SOFTHSM_MODULE, "--sign-pkcs11-key",
                       token.uri, "--sign-cert", pki.folder / "sign.pem"],
             {"SOFTHSM2_CONF": str(token.config)}),
        ]:
            with self.subTest(key=name):
                clone = r.clone(f"signer-{name}", "v1.0.0")
                self.run_watched(f"build-{name}", [
                    clone / "tools/build-tenants", "--dist", r.work / f"dist-{name}",
                    "--build-root", r.work / f"build-{name}", "--shard", "1/2", *arguments,
                    r.work / "one-tenant.txt"], ["cmake", "osslsigncode", "wixl"], env=env)
                self.assertIn("signed yes", (r.work / f"dist-{name}/BUILDINFO").read_text())

    def test_merge_release(self):
        r = Repositories.get()
        work = r.work / "shards"
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir()
        # Two parts as tools/build-tenants lays them out, made as the stranger tests make
        # theirs: the ordinary launcher in one, a tenant's in the other.
        import stranger_test
        parts = [work / f"part-{index}" for index in (1, 2)]
        for index, (part, name) in enumerate(zip(parts, ["Vimo", "Vimo-acme"]), 1):
            stranger_test.make_release(work, part, [name], stranger_test.stand_in, index, 2,
                                       tenants=["acme"])
            # Two certificates: the merge reads each part's with osslsigncode, then refuses.
            text = (part / "BUILDINFO").read_text()
            (part / "BUILDINFO").write_text(text.replace(
                "signed no\n", f"signed no\ncertificate {':'.join(['AB'[index - 1] * 2] * 32)}\n"))
            stranger_test.fix_sums(part)
        # Moved as an artefact transfer moves them (no hard links), so that each exe is read.
        moved = [stranger_test.moved_copy(part, work / f"moved-{part.name}") for part in parts]
        self.run_watched("merge", [TOOLS / "merge-release", "--dist", work / "dist", *moved],
                         ["osslsigncode"], status=1)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]])
