"""Signatures made through a signing command: the ECDSA forms a service returns, the
SignedData built here against the one osslsigncode's own signing makes with the same key, the
chain file's order, and how the command's failures, throttling and time-outs are told."""

import os
import re
import shutil
import subprocess
import threading
import unittest
from datetime import datetime, timezone
from pathlib import Path
from unittest import mock

from fixtures import TempTest

from vimo_release import runner, sign_command
from vimo_release.voice import Refused

COMPILER = next((cc for cc in ("x86_64-w64-mingw32-gcc-posix", "x86_64-w64-mingw32-gcc")
                 if shutil.which(cc)), None)


def openssl(*arguments, cwd, data=None):
    return subprocess.run(["openssl", *map(str, arguments)], cwd=cwd, check=True,
                          capture_output=True, input=data).stdout


def raw_of(der, size):
    """The r||s of a DER ECDSA signature, each SIZE bytes."""
    top = sign_command.element(der)
    r, s = (int.from_bytes(n.raw, "big") for n in sign_command.inside(top))
    return r.to_bytes(size, "big") + s.to_bytes(size, "big")


class Keys(TempTest):
    """A CA, and under it code-signing certificates for an RSA key and EC keys."""

    def setUp(self):
        super().setUp()
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
                "ca.pem", "-days", "2", "-subj", "/CN=Unit CA", "-addext",
                "basicConstraints=critical,CA:TRUE", cwd=self.tmp)
        (self.tmp / "cs.ext").write_text("basicConstraints=CA:FALSE\nkeyUsage=critical,"
                                         "digitalSignature\nextendedKeyUsage=codeSigning\n")

    def key(self, name, *algorithm):
        openssl("genpkey", *algorithm, "-out", f"{name}.key", cwd=self.tmp)
        openssl("req", "-new", "-key", f"{name}.key", "-subj", f"/CN=Unit {name}", "-out",
                f"{name}.csr", cwd=self.tmp)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", "cs.ext", "-out", f"{name}.pem",
                cwd=self.tmp)
        chain = self.tmp / f"{name}-chain.pem"
        chain.write_bytes((self.tmp / f"{name}.pem").read_bytes()
                          + (self.tmp / "ca.pem").read_bytes())
        return chain

    def command(self, name, body):
        """An executable shell script NAME running BODY."""
        script = self.tmp / name
        script.write_text(f"#!/bin/sh\n{body}\n")
        script.chmod(0o755)
        return script


class EcdsaForms(Keys):
    def test_raw_and_der_signatures_of_openssl_become_the_same_der(self):
        digest = bytes(range(32))
        for curve, size in (("P-256", 32), ("P-384", 48)):
            with self.subTest(curve=curve):
                self.key(curve, "-algorithm", "EC", "-pkeyopt", f"ec_paramgen_curve:{curve}")
                for _ in range(8):  # some with a high bit set, so an INTEGER needs its 0
                    der = openssl("pkeyutl", "-sign", "-inkey", f"{curve}.key", cwd=self.tmp,
                                  data=digest)
                    self.assertEqual(sign_command.ecdsa_der(der, size), der)
                    self.assertEqual(sign_command.ecdsa_der(raw_of(der, size), size), der)

    def test_what_is_no_signature(self):
        good = sign_command.sequence(sign_command.integer(5), sign_command.integer(7))
        cases = [
            ("empty", b""),
            ("raw of the wrong length", bytes(63)),
            ("raw with r of 0", bytes(32) + b"\1" * 32),
            ("DER with a padded integer", bytes.fromhex("3007020200050201") + b"\7"),
            ("DER with bytes after it", good + b"\0"),
            ("DER with a negative number", bytes.fromhex("30060201ff020107")),
            ("DER with three numbers", bytes.fromhex("3009020105020107020101")),
            ("text", b"<html>502 Bad Gateway</html>"),
        ]
        for what, data in cases:
            with self.subTest(what):
                with self.assertRaises(sign_command.Bad):
                    sign_command.ecdsa_der(data, 32)
        self.assertEqual(sign_command.ecdsa_der(good, 32), good)


class RsaCheck(Keys):
    def test_only_the_keys_signature_of_the_digest_passes(self):
        chain = self.key("rsa", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048")
        signer = sign_command.read_chain(str(chain))[0]
        digest = bytes(range(32))
        good = openssl("pkeyutl", "-sign", "-inkey", "rsa.key", "-pkeyopt", "digest:sha256",
                       cwd=self.tmp, data=digest)
        self.assertTrue(sign_command.rsa_verifies(good, digest, signer))
        flipped = bytearray(good)
        flipped[100] ^= 1
        raw = openssl("pkeyutl", "-sign", "-inkey", "rsa.key", "-pkeyopt", "rsa_padding_mode:pkcs1",
                      cwd=self.tmp, data=digest)  # the digest padded, without its DigestInfo
        cases = [
            ("a bit changed", bytes(flipped), digest),
            ("another digest", good, bytes(32)),
            ("no DigestInfo", raw, digest),
            ("a byte short", good[1:], digest),
            ("the modulus or more", b"\xff" * len(good), digest),
        ]
        for what, signature, signed in cases:
            with self.subTest(what):
                self.assertFalse(sign_command.rsa_verifies(signature, signed, signer))


class Chain(Keys):
    def test_the_chain_is_read_in_order_and_refused_out_of_it(self):
        chain = self.key("rsa", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048")
        read = sign_command.read_chain(str(chain))
        self.assertEqual([c.shown for c in read], ["CN=Unit rsa", "CN=Unit CA"])
        self.assertEqual((read[0].algorithm, read[0].size), ("RSA", 256))
        backwards = self.tmp / "backwards.pem"
        backwards.write_bytes((self.tmp / "ca.pem").read_bytes() + (self.tmp / "rsa.pem").read_bytes())
        (self.tmp / "none.pem").write_text("no certificate\n")
        for path, message in ((backwards, "certificate 2 (CN=Unit rsa) did not issue "
                               "certificate 1 (CN=Unit CA)"),
                              (self.tmp / "none.pem", "holds no PEM certificate")):
            with self.subTest(path.name):
                with self.assertRaisesRegex(Refused, message.replace("(", r"\(").replace(")", r"\)")):
                    sign_command.read_chain(str(path))


@unittest.skipIf(COMPILER is None or not shutil.which("osslsigncode"),
                 "needs mingw-w64 and osslsigncode")
class SameAsKeyFile(Keys):
    """What the command path makes, against osslsigncode's signing with a PKCS#12 file of
    the same key and chain."""

    def setUp(self):
        super().setUp()
        self.exe = self.tmp / "probe.exe"
        subprocess.run([COMPILER, "-x", "c", "-", "-nostdlib", "-s", "-Wl,--entry=probe", "-o",
                        self.exe], input=b"int probe(void) { return 0; }\n", check=True)

    def reference(self, name):
        """The exe signed by osslsigncode with NAME's key in a PKCS#12 file, and its signing
        time."""
        openssl("pkcs12", "-export", "-inkey", f"{name}.key", "-in", f"{name}.pem", "-certfile",
                "ca.pem", "-out", f"{name}.p12", "-passout", "pass:", cwd=self.tmp)
        signed = self.tmp / f"{name}-p12.exe"
        subprocess.run(["osslsigncode", "sign", "-h", "sha256", "-n", "Vimo (dorun)", "-pkcs12",
                        self.tmp / f"{name}.p12", "-pass", "", "-in", self.exe, "-out", signed],
                       check=True, capture_output=True)
        signature = self.tmp / f"{name}-p12.p7"
        subprocess.run(["osslsigncode", "extract-signature", "-in", signed, "-out", signature],
                       check=True, capture_output=True)
        parsed = openssl("asn1parse", "-inform", "DER", "-in", signature, cwd=self.tmp).decode()
        stamp = [line for line in parsed.splitlines() if "UTCTIME" in line][-1].split(":")[-1]
        return signed, datetime.strptime(stamp, "%y%m%d%H%M%SZ").replace(tzinfo=timezone.utc)

    def signer(self, name, command):
        folder = self.tmp / f"work-{name}"
        folder.mkdir()
        signer = sign_command.CommandSigner(str(command), str(self.tmp / f"{name}-chain.pem"),
                                            2, folder)
        signer.prepare()
        return signer

    def test_an_rsa_signature_is_the_key_files_byte_for_byte(self):
        self.key("rsa", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048")
        reference, when = self.reference("rsa")
        command = self.command("sign", f"exec openssl pkeyutl -sign -inkey {self.tmp}/rsa.key "
                                       "-pkeyopt digest:sha256")
        ours = self.tmp / "ours.exe"
        self.signer("rsa", command).sign(self.exe, ours, "Vimo (dorun)", when)
        self.assertEqual(ours.read_bytes(), reference.read_bytes())

    def test_an_ecdsa_signature_differs_from_the_key_files_in_its_value_alone(self):
        self.key("ec", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256")
        reference, when = self.reference("ec")
        command = self.command("sign", f"exec openssl pkeyutl -sign -inkey {self.tmp}/ec.key")
        ours = self.tmp / "ours.exe"
        self.signer("ec", command).sign(self.exe, ours, "Vimo (dorun)", when)

        def shape(path):
            subprocess.run(["osslsigncode", "extract-signature", "-in", path, "-out",
                            f"{path}.p7"], check=True, capture_output=True)
            lines = openssl("asn1parse", "-inform", "DER", "-in", f"{path}.p7",
                            cwd=self.tmp).decode().splitlines()
            # Every element but the last, the signature value, whose length varies (and with
            # it the offsets and lengths of what holds it).
            return [re.sub(r"^ *[0-9]+:|hl= ?[0-9]+ l= *[0-9]+|\[HEX DUMP\].*", "", line)
                    for line in lines]
        self.assertEqual(shape(ours), shape(reference))
        verdict = subprocess.run(["osslsigncode", "verify", "-CAfile", self.tmp / "ca.pem", "-in",
                                  ours], capture_output=True, text=True)
        self.assertEqual(verdict.returncode, 0, verdict.stdout + verdict.stderr)

    def test_a_signature_of_another_key_is_refused_and_nothing_is_left(self):
        self.key("rsa", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048")
        self.key("other", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048")
        command = self.command("sign", f"exec openssl pkeyutl -sign -inkey {self.tmp}/other.key "
                                       "-pkeyopt digest:sha256")
        ours = self.tmp / "ours.exe"
        with self.assertRaisesRegex(Refused, r"wrote for probe.exe does not verify with the key "
                                             r"of the certificate CN=Unit rsa .*another key"):
            self.signer("rsa", command).sign(self.exe, ours, "Vimo")
        self.assertFalse(ours.exists())


class Calls(Keys):
    """The command's answers, one call at a time."""

    def setUp(self):
        super().setUp()
        self.key("rsa", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048")
        folder = self.tmp / "work"
        folder.mkdir()
        self.signer = sign_command.CommandSigner("", str(self.tmp / "rsa-chain.pem"), 2, folder)

    def call(self, body, **environment):
        self.signer.given = self.signer.program = str(self.command("sign", body))
        with mock.patch.dict(os.environ, environment), \
                mock.patch.object(sign_command, "waits", lambda: [0.0] * 5):
            return self.signer.call(b"d" * 32, "Vimo.exe")

    def test_failures_are_told_in_one_line_with_the_commands_last_words(self):
        shown = f"the signing command {self.tmp}/sign"
        cases = [
            ("echo 'connecting' >&2; echo 'AccessDenied: not\033[2J allowed' >&2; exit 3", {},
             f"{shown} failed signing Vimo.exe (exit status 3): AccessDenied: not\\x1b[2J allowed"),
            ("kill -SEGV $$", {}, f"{shown} failed signing Vimo.exe (ended by signal 11): it "
                                  "says nothing"),
            ("echo 'Rate exceeded' >&2; exit 75", {},
             f"{shown} was throttled 6 times signing Vimo.exe (exit status 75), over 0 s: Rate "
             "exceeded"),
            ("exec sleep 30", {"VIMO_TOOL_TIME_LIMIT": "1"},
             f"{shown} did not sign Vimo.exe within 1 s and was ended (VIMO_TOOL_TIME_LIMIT)"),
        ]
        for body, environment, message in cases:
            with self.subTest(body):
                with self.assertRaises(Refused) as refused:
                    self.call(body, **environment)
                self.assertEqual(str(refused.exception), message)

    def test_a_throttled_call_is_tried_again(self):
        count = self.tmp / "count"
        body = (f"echo x >> {count}; [ $(wc -l < {count}) -ge 3 ] || exit 75; "
                "printf signature")
        self.assertEqual(self.call(body), b"signature")
        self.assertEqual(count.read_text().count("x"), 3)

    def test_a_call_waiting_to_try_again_stops_once_another_signature_failed(self):
        self.signer.given = self.signer.program = str(self.command(
            "sign", f"echo x >> {self.tmp}/calls; exit 75"))
        outcome = []

        def call():
            try:
                self.signer.call(b"d" * 32, "Vimo.msi")
            except Refused as refused:
                outcome.append(refused)
        # An hour between tries: only the failure of another signature ends the wait.
        with mock.patch.object(sign_command, "waits", lambda: [3600.0] * 5):
            thread = threading.Thread(target=call)
            thread.start()
            while not (self.tmp / "calls").exists():
                thread.join(0.05)
            self.signer.given_up.set()
            thread.join(600)
        self.assertIsInstance(outcome[0], sign_command.NotTried)
        self.assertEqual((self.tmp / "calls").read_text(), "x\n")

    def test_only_the_named_variables_reach_the_command(self):
        body = f"env > {self.tmp}/env; printf s"
        self.call(body, VIMO_SIGN_COMMAND_ENV="VAULT_TOKEN_FILE", VAULT_TOKEN_FILE="/run/token",
                  OTHER_SECRET="hidden")
        seen = (self.tmp / "env").read_text().splitlines()
        self.assertIn("VAULT_TOKEN_FILE=/run/token", seen)
        self.assertFalse([line for line in seen if "hidden" in line])
        for listed in ("VIMO_SIGN_PASSWORD", "A-B", "1X"):
            with self.subTest(listed), mock.patch.dict(os.environ,
                                                       {"VIMO_SIGN_COMMAND_ENV": listed}):
                with self.assertRaisesRegex(Refused, "VIMO_SIGN_COMMAND_ENV names"):
                    sign_command.command_names()

    def tearDown(self):
        runner.reopen()
        super().tearDown()


if __name__ == "__main__":
    unittest.main()
