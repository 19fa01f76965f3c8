#!/usr/bin/env python3
"""tools/build-tenants --sign-command: a release of one tenant signed through a stand-in
signing service (openssl with a local key, answering late, throttling now and then) with an
RSA key and with an ECDSA key that answers in r||s, checked as a release signed with a PKCS#12
file of the same key is: verify-release with the signer pinned (osslsigncode, sbverify, the
rebuild), the same BUILDINFO and the same verdict; and a command that fails, crashes, hangs,
prints junk, signs with another key or stays throttled, refused in one line with the output
folder as it was."""

import os
import re
import shutil
import subprocess
import unittest

import release_support as support
import signing_support as signing

OLD_DIST = {"Vimo.exe": b"an earlier release", "SHA256SUMS": b"its sums\n"}


class Shared:
    """The checkout, keys and the three releases every test reads; made once."""

    made = False

    @classmethod
    def make(cls):
        if cls.made:
            return
        cls.made = True
        work = cls.work = support.fresh_work_dir()
        source = cls.source = work / "source"
        shutil.copytree(support.SOURCE_DIR, source, symlinks=True, ignore=support.not_sources)
        for arguments in (["init", "-q"], ["add", "-A"], ["-c", "user.name=Vimo Test", "-c",
                          "user.email=test@vimo.invalid", "commit", "-q", "-m", "Release"]):
            subprocess.run(["git", *arguments], cwd=source, check=True, capture_output=True)
        cls.password = "Pw-" + os.urandom(9).hex()
        pki = cls.pki = signing.Pki(work / "pki", cls.password)
        signing.openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-out", "ec.key", cwd=pki.folder)
        pki.make("ec", "codesign", "/CN=Vimo Test EC Publisher", key="ec")
        pki.make("stranger", "codesign", "/CN=Someone Else")
        for name in ("sign", "ec"):
            (pki.folder / f"{name}-chain.pem").write_bytes(
                (pki.folder / f"{name}.pem").read_bytes() + pki.ca.read_bytes())
        (work / "tenants.txt").write_text("dorun\n")
        cls.command = signing.SigningCommand(work / "service")
        cls.results = {}
        with signing.TimestampServer(pki) as timestamps:
            cls.build("p12", ["--sign-pkcs12", pki.p12, "--timestamp", timestamps.url],
                      {"VIMO_SIGN_PASSWORD": cls.password})
            # Throttled on every third call, each answer 0.3 s late.
            cls.build("rsa", cls.by_command("sign", "--sign-jobs", "3", "--timestamp",
                                            timestamps.url),
                      cls.command.environment(pki.folder / "sign.key", "flaky", 0.3))
            cls.rsa_calls = cls.command.calls()
        cls.build("ec", cls.by_command("ec"), cls.command.environment(pki.folder / "ec.key", "raw"))

    @classmethod
    def by_command(cls, key, *more):
        return ["--sign-command", cls.command.path, "--sign-cert",
                cls.pki.folder / f"{key}-chain.pem", *more]

    @classmethod
    def build(cls, name, arguments, environment):
        result = support.run([cls.source / "tools/build-tenants", "--dist", cls.work / name,
                              "--build-root", cls.work / "build", *arguments,
                              cls.work / "tenants.txt"], cwd=cls.source,
                             env={**os.environ, **environment})
        (cls.work / f"build-{name}.log").write_text(support.output_of(result))
        cls.results[name] = result


def verify(name, signer):
    work = Shared.work
    return support.run([Shared.source / "tools/verify-release", work / name, "--ca",
                        Shared.pki.ca, "--signer", signer, "--build-root",
                        work / f"verify-{name}"], cwd=Shared.source)


class CommandSigned(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        Shared.make()

    def built(self, name):
        result = Shared.results[name]
        self.assertEqual(result.returncode, 0, support.output_of(result))
        return Shared.work / name

    def test_rsa_release_verifies_exactly_as_the_key_files(self):
        p12, rsa = self.built("p12"), self.built("rsa")
        self.assertIn("== Signing the exes, 3 at a time", Shared.results["rsa"].stdout)
        # Six signatures and the trial's; some throttled, and tried again.
        self.assertGreater(Shared.rsa_calls, 7)
        self.assertEqual((rsa / "BUILDINFO").read_text(), (p12 / "BUILDINFO").read_text())
        signer = signing.fingerprint(Shared.pki.folder / "sign.pem")
        verdicts = {}
        for name in ("p12", "rsa"):
            result = verify(name, signer)
            self.assertEqual(result.returncode, 0, support.output_of(result))
            for launcher in ("Vimo", "Vimo-dorun"):
                self.assertIn(f"ok: {launcher}.exe, without its signature, is the rebuilt exe, "
                              "byte for byte", result.stdout)
                self.assertIn(f"ok: {launcher}.msi is the package packed again around "
                              f"{launcher}.exe and signed, byte for byte", result.stdout)
            # Every check's line and the verdict, without the times they took.
            verdicts[name] = [re.sub(r"\b[0-9]+(\.[0-9]+)? s\b", "N s",
                                     line.strip().replace(str(Shared.work / name), "DIST"))
                              for line in result.stdout.splitlines()
                              if line.strip().startswith(("ok: ", "verify-release: "))]
        self.assertGreater(len(verdicts["rsa"]), 10, verdicts)
        self.assertEqual(verdicts["rsa"], verdicts["p12"])
        for file in sorted(rsa.glob("*.exe")) + sorted(rsa.glob("*.msi")):
            with self.subTest(file=file.name):
                checked = support.run(["osslsigncode", "verify", "-CAfile", Shared.pki.ca,
                                       "-TSA-CAfile", Shared.pki.ca, "-in", file])
                self.assertEqual(checked.returncode, 0, support.output_of(checked))
                self.assertIn("Timestamp Server Signature verification: ok", checked.stdout)
                if file.suffix == ".exe":
                    second = support.run(["sbverify", "--cert", Shared.pki.ca, file])
                    self.assertEqual(second.returncode, 0, support.output_of(second))

    def test_ecdsa_release_answering_in_r_and_s_verifies_with_its_signer_pinned(self):
        self.built("ec")
        result = verify("ec", signing.fingerprint(Shared.pki.folder / "ec.pem"))
        self.assertEqual(result.returncode, 0, support.output_of(result))
        self.assertIn("ok: Vimo-dorun.exe, without its signature, is the rebuilt exe, byte for "
                      "byte", result.stdout)
        for file in sorted((Shared.work / "ec").glob("*.exe")):
            second = support.run(["sbverify", "--cert", Shared.pki.ca, file])
            self.assertEqual(second.returncode, 0, support.output_of(second))


class FaultyCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        Shared.make()

    def setUp(self):
        self.dist = Shared.work / "old-dist"
        shutil.rmtree(self.dist, ignore_errors=True)
        self.dist.mkdir()
        for name, content in OLD_DIST.items():
            (self.dist / name).write_bytes(content)

    def run_command(self, mode, key="sign.key", chain="sign", more=(), **extra):
        environment = {**os.environ,
                       **Shared.command.environment(Shared.pki.folder / key, mode), **extra}
        return support.run([Shared.source / "tools/build-tenants", "--dist", self.dist,
                            "--build-root", Shared.work / "build",
                            *Shared.by_command(chain), *more, Shared.work / "tenants.txt"],
                           cwd=Shared.source, env=environment)

    def refused(self, result, message):
        self.assertEqual(result.returncode, 1, support.output_of(result))
        # One line, beside the warning that a release without a timestamp server gets.
        lines = [line for line in result.stderr.strip().splitlines()
                 if not line.startswith("build-tenants: warning: no --timestamp")]
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertRegex(lines[0], message)
        self.assertEqual({p.name: p.read_bytes() for p in self.dist.iterdir()}, OLD_DIST)
        self.assertEqual([p.name for p in Shared.work.iterdir() if p.name.startswith(".old-dist")],
                         [])

    def test_a_faulty_command_is_refused_before_anything_is_built(self):
        command = re.escape(str(Shared.command.path))
        cases = [
            ("fail", {}, rf"the signing command {command} failed signing probe.exe \(exit status "
                         r"254\): AccessDeniedException: not authorized to perform kms:Sign$"),
            ("crash", {}, r"failed signing probe.exe \(ended by signal 11\)"),
            ("hang", {"VIMO_TOOL_TIME_LIMIT": "3"},
             r"did not sign probe.exe within 3 s and was ended \(VIMO_TOOL_TIME_LIMIT\)"),
            ("junk", {}, r"wrote no signature for probe.exe: [0-9]+ bytes, where an RSA signature of "
                         "this key is 256"),
            ("throttle", {}, r"was throttled 6 times signing probe.exe \(exit status 75\), over "
                             r"[0-9]+ s: ThrottlingException: Rate exceeded$"),
            ("der", {"STANDIN_KEY": str(Shared.pki.folder / "stranger.key")},
             r"does not verify with the key of the certificate CN=Vimo Test Publisher in "
             r"--sign-cert .*: it signs with another key"),
            ("der", {"STANDIN_CREDENTIAL": "", "VIMO_SIGN_COMMAND_ENV": "STANDIN_KEY"},
             r"\(exit status 1\): the stand-in service: no credential"),
            ("der", {"VIMO_SIGN_COMMAND_ENV": "VIMO_SIGN_PASSWORD"},
             r"VIMO_SIGN_COMMAND_ENV names VIMO_SIGN_PASSWORD"),
            ("der", {"VIMO_SIGN_PASSWORD": "a password"},
             r"VIMO_SIGN_PASSWORD goes with a key file or token"),
        ]
        for mode, extra, message in cases:
            with self.subTest(mode=mode, extra=extra):
                self.setUp()
                result = self.run_command(mode, **extra)
                self.refused(result, "^build-tenants: " + ("signing failed before "
                                                                  "anything was built: " if
                                                                  "VIMO_SIGN" not in message
                                                                  else "") + ".*" + message)
                self.assertNotIn("== Configuring", result.stdout)

    def test_options_that_do_not_go_together_are_refused(self):
        cases = [
            (["--sign-pkcs12", Shared.pki.p12], "--sign-pkcs12 goes alone"),
            (["--sign-pkcs11-module", signing.SOFTHSM_MODULE],
             "--sign-command goes with --sign-cert CHAIN.pem alone"),
            (["--sign-jobs", "0"], "--sign-jobs 0 is no number from 1 to 999"),
        ]
        for more, message in cases:
            with self.subTest(more=[str(m) for m in more]):
                self.setUp()
                result = self.run_command("der", more=more)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertEqual({p.name: p.read_bytes() for p in self.dist.iterdir()}, OLD_DIST)

    def test_a_command_that_goes_wrong_after_the_trial_ships_nothing(self):
        result = self.run_command("after-trial:fail")
        self.refused(result, r"^build-tenants: the signing command .* failed signing "
                             r"Vimo(-dorun)?\.exe \(exit status 254\): AccessDeniedException")
        self.assertIn("== Signing the exes, 16 at a time", result.stdout)


if __name__ == "__main__":
    unittest.main()
