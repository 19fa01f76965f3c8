#!/usr/bin/env python3
"""tools/build-tenants with bad signing input: it stops before building, names the cause,
leaves the output folder as it was, and never prints the password or PIN."""

import os
import shutil
import unittest

import release_support as support
import signing_support as signing

SCRIPT = support.SOURCE_DIR / "tools/build-tenants"
OLD_DIST = {"Vimo.exe": b"an earlier release", "Vimo.msi": b"its package",
            "SHA256SUMS": b"its sums\n"}


class BadSigningInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = support.fresh_work_dir()
        cls.password = "Pw-" + os.urandom(9).hex()
        cls.pin = "Pin-" + os.urandom(6).hex()
        cls.wrong = "Bad-" + os.urandom(6).hex()
        cls.pki = signing.Pki(cls.work / "pki", cls.password)
        pki = cls.pki
        pki.make("expired", "codesign", "/CN=Expired Publisher", days=-1, key="sign")
        pki.pkcs12("expired", "sign", cls.password)
        pki.make("server", "server", "/CN=Not A Publisher", key="sign")
        pki.pkcs12("server", "sign", cls.password)
        pki.make("stranger", "codesign", "/CN=Someone Else")
        (pki.folder / "garbage.pem").write_text("no certificate\n")
        signing.openssl("pkcs12", "-export", "-inkey", "sign.key", "-nocerts", "-out", "keyonly.p12",
                        "-passout", f"pass:{cls.password}", cwd=pki.folder)
        cls.token = signing.Token(cls.work / "token", pki.folder / "sign.key", cls.pin)
        (cls.work / "tenants.txt").write_text("dorun\n")

    def setUp(self):
        self.dist = self.work / "dist"
        self.dist.mkdir(exist_ok=True)
        for path in self.dist.iterdir():
            path.unlink()
        for name, content in OLD_DIST.items():
            (self.dist / name).write_bytes(content)

    def run_script(self, signing_arguments, secret):
        """Runs the script with SECRET in VIMO_SIGN_PASSWORD, or without it if None."""
        environment = {**self.token.environment(), "VIMO_SIGN_PASSWORD": secret}
        if secret is None:
            del environment["VIMO_SIGN_PASSWORD"]
        return support.run([SCRIPT, "--dist", self.dist, "--build-root", self.work / "build",
                            *signing_arguments, self.work / "tenants.txt"], env=environment)

    def pkcs11(self, certificate="sign.pem", module=signing.SOFTHSM_MODULE, key=None):
        return ["--sign-pkcs11-module", module, "--sign-pkcs11-key", key or self.token.uri,
                "--sign-cert", self.pki.folder / certificate]

    def test_stops_before_building_naming_the_cause(self):
        folder = self.pki.folder
        p12 = ["--sign-pkcs12", self.pki.p12]
        cases = [
            (p12, self.wrong, "VIMO_SIGN_PASSWORD does not open"),
            (["--sign-pkcs12", folder / "missing.p12"], self.password, "missing.p12: no such file"),
            (["--sign-pkcs12", folder / "garbage.pem"], self.password, "is no PKCS#12 file"),
            (["--sign-pkcs12", folder / "expired.p12"], self.password, "(CN = Expired Publisher) expired on"),
            (["--sign-pkcs12", folder / "server.p12"], self.password, "is not for code signing"),
            (p12 + ["--timestamp", "http://127.0.0.1:9/"], self.password, "no timestamp server answered"),
            (p12 + ["--timestamp", "ftp://example.com/"], self.password, "is no http:// or https:// address"),
            (self.pkcs11(), self.wrong, "the token refused the PIN"),
            (self.pkcs11(key="pkcs11:token=vimo;object=nothing;type=private"), self.pin,
             "holds no private key at pkcs11:token=vimo;object=nothing;type=private; the tokens "
             "and labels it shows without the PIN are: vimo: vimo-sign"),
            (self.pkcs11(module=folder / "ca.pem"), self.pin, "is no PKCS#11 module that loads"),
            (self.pkcs11("stranger.pem"), self.pin, "the certificate does not belong to the key"),
            (self.pkcs11("expired.pem"), self.pin, "expired on"),
            (self.pkcs11("garbage.pem"), self.pin, "holds no PEM certificate"),
            (self.pkcs11()[:4], self.pin, "a key in a token needs --sign-cert CERT.pem"),
            (p12 + self.pkcs11(), self.password, "--sign-pkcs12 goes alone"),
            (p12 + ["--sign-pkcs11-jobs", "2"], self.password,
             "--sign-pkcs11-jobs goes with a key in a token"),
            (self.pkcs11() + ["--sign-pkcs11-jobs", "0"], self.pin,
             "--sign-pkcs11-jobs 0 is no number from 1 to 999"),
            (p12, None, f"VIMO_SIGN_PASSWORD is not set, and {self.pki.p12} needs a password"),
            # What a CI system gives for a secret it does not have: taken as not set.
            (p12, "", f"VIMO_SIGN_PASSWORD is not set, and {self.pki.p12} needs a password"),
            (self.pkcs11(), None, "VIMO_SIGN_PASSWORD is not set, and the token needs a PIN"),
            (["--sign-pkcs12", folder / "keyonly.p12"], self.password,
             "keyonly.p12 holds no certificate"),
        ]
        for arguments, secret, message in cases:
            with self.subTest(arguments=[str(a) for a in arguments], secret=secret):
                self.setUp()
                result = self.run_script(arguments, secret)
                self.assertNotEqual(result.returncode, 0, support.output_of(result))
                self.assertIn(message, result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                self.assertNotIn("== Configuring", result.stdout)
                for known in (self.password, self.pin, self.wrong):
                    self.assertNotIn(known, result.stdout + result.stderr)
                self.assertEqual({p.name: p.read_bytes() for p in self.dist.iterdir()}, OLD_DIST)
                self.assertEqual(sorted(p.name for p in self.work.iterdir()),
                                 ["dist", "pki", "tenants.txt", "token"])


def stand_in(work, script):
    """A folder holding an osslsigncode that runs the shell SCRIPT for each signature after the
    trial one, then the real one."""
    folder = work / "bin"
    folder.mkdir(exist_ok=True)
    fake = folder / "osslsigncode"
    fake.write_text(f"""#!/bin/bash
if [ "$1" = sign ]; then
    if [ -e "{work}/trial-done" ]; then
{script}
    fi
    touch "{work}/trial-done"
fi
exec /usr/bin/osslsigncode "$@"
""")
    fake.chmod(0o755)
    return folder


class TokenSigning(unittest.TestCase):
    """A token signs one file at a time unless told otherwise, and never hears a refused PIN
    twice: a token locks itself after a few."""

    @classmethod
    def setUpClass(cls):
        cls.work = support.fresh_work_dir()
        cls.pin = "Pin-" + os.urandom(6).hex()
        cls.pki = signing.Pki(cls.work / "pki", "unused")
        cls.token = signing.Token(cls.work / "token", cls.pki.folder / "sign.key", cls.pin)
        (cls.work / "tenants.txt").write_text("dorun\nacme\n")

    def run_script(self, script, *arguments):
        (self.work / "trial-done").unlink(missing_ok=True)
        shutil.rmtree(self.work / "dist", ignore_errors=True)
        folder = stand_in(self.work, script)
        environment = {**self.token.environment(), "VIMO_SIGN_PASSWORD": self.pin,
                       "PATH": f"{folder}:{os.environ['PATH']}"}
        return support.run([SCRIPT, "--dist", self.work / "dist", "--build-root",
                            self.work / "build", "--sign-pkcs11-module", signing.SOFTHSM_MODULE,
                            "--sign-pkcs11-key", self.token.uri,
                            "--sign-cert", self.pki.folder / "sign.pem", *arguments,
                            self.work / "tenants.txt"], env=environment)

    def test_signatures_never_overlap_on_a_token(self):
        # Each signature holds a mark while it runs; a second one that finds it says so.
        overlaps = self.work / "overlaps"
        mark = self.work / "signing-now"
        script = f"""        if ! mkdir "{mark}" 2>/dev/null; then echo "$*" >>"{overlaps}"; fi
        sleep 0.3
        /usr/bin/osslsigncode "$@"; status=$?
        rmdir "{mark}" 2>/dev/null
        exit $status"""
        for arguments in ([], ["--sign-pkcs11-jobs", "1"]):
            with self.subTest(arguments=arguments):
                result = self.run_script(script, "--jobs", "3", *arguments)
                self.assertEqual(result.returncode, 0, support.output_of(result))
                self.assertIn("== Signing the exes, 1 at a time", result.stdout)
                self.assertFalse(overlaps.exists(), overlaps.exists() and overlaps.read_text())
                self.assertIn("signed yes", (self.work / "dist/BUILDINFO").read_text())

    def test_a_refused_pin_is_never_tried_again(self):
        tries = self.work / "tries"
        tries.write_text("")
        script = f"""        echo try >>"{tries}"
        echo "PKCS11_login: PKCS#11 module error: CKR_PIN_INCORRECT"
        echo "Login failed"
        exit 1"""
        result = self.run_script(script, "--jobs", "3")
        self.assertNotEqual(result.returncode, 0, support.output_of(result))
        self.assertIn("signing Vimo", result.stderr)
        self.assertIn("the token refused the PIN in VIMO_SIGN_PASSWORD", result.stderr)
        self.assertEqual(tries.read_text(), "try\n")
        self.assertFalse((self.work / "dist").exists())


class BusyToken(unittest.TestCase):
    """A token that fails after the trial signature worked, as a busy one does: tried again a
    few times; when it never recovers, the script stops with the module's own words."""

    def test_busy_token_is_tried_again_then_named(self):
        work = support.fresh_work_dir()
        pin = "Pin-" + os.urandom(6).hex()
        pki = signing.Pki(work / "pki", "unused")
        token = signing.Token(work / "token", pki.folder / "sign.key", pin)
        (work / "tenants.txt").write_text("dorun\n")
        # osslsigncode as usual, but for the signatures after the trial one while FAILURES
        # holds a count above 0: those fail the way a busy module reports it.
        (work / "bin").mkdir()
        failures = work / "failures"
        fake = work / "bin/osslsigncode"
        fake.write_text(f"""#!/bin/sh
if [ "$1" = sign ]; then
    if [ -e "{work}/trial-done" ] && [ "$(cat "{failures}")" -gt 0 ]; then
        echo $(($(cat "{failures}") - 1)) >"{failures}"
        echo "PKCS11_get_private_key returned NULL"
        echo "Failed to enumerate slots: CKR_DEVICE_ERROR"
        exit 1
    fi
    touch "{work}/trial-done"
fi
exec /usr/bin/osslsigncode "$@"
""")
        fake.chmod(0o755)
        environment = {**token.environment(), "VIMO_SIGN_PASSWORD": pin,
                       "PATH": f"{work / 'bin'}:{os.environ['PATH']}"}
        for left, message in [(99, "signing Vimo.exe failed 4 times: the token failed or was "
                                   "busy: PKCS11_get_private_key returned NULL Failed to "
                                   "enumerate slots: CKR_DEVICE_ERROR"),
                              (3, None)]:
            with self.subTest(failures=left):
                failures.write_text(f"{left}\n")
                (work / "trial-done").unlink(missing_ok=True)
                result = support.run([SCRIPT, "--dist", work / "dist", "--build-root",
                                      work / "build", "--jobs", "2", "--sign-pkcs11-module",
                                      signing.SOFTHSM_MODULE, "--sign-pkcs11-key", token.uri,
                                      "--sign-cert", pki.folder / "sign.pem",
                                      work / "tenants.txt"], env=environment)
                if message:
                    self.assertNotEqual(result.returncode, 0, support.output_of(result))
                    self.assertIn(message, support.flat(result.stderr))
                    self.assertFalse((work / "dist").exists())
                else:
                    self.assertEqual(result.returncode, 0, support.output_of(result))
                    self.assertEqual(failures.read_text(), "0\n")
                    self.assertIn("signed yes", (work / "dist/BUILDINFO").read_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
