"""A signature taken apart: the PKCS#7 data that openssl makes, and the ways a stranger's
differs from it; where an exe keeps it; the forms a pinned fingerprint comes in."""

import struct
import subprocess
import tempfile
from pathlib import Path

from fixtures import TempTest

from vimo_release import authenticode


def pe(table=b"", offset=None):
    """A PE32+ image of headers alone, its certificate table TABLE at OFFSET (the end)."""
    image = bytearray(0x200)
    image[:2] = b"MZ"
    struct.pack_into("<I", image, 0x3C, 0x40)
    image[0x40:0x44] = b"PE\0\0"
    optional = 0x40 + 24
    struct.pack_into("<H", image, optional, 0x20B)
    struct.pack_into("<I", image, optional + 108, 16)
    if table:
        where = len(image) if offset is None else offset
        struct.pack_into("<II", image, optional + 112 + 32, where, len(table))
    return bytes(image) + table


def entry(der, revision=0x0200, kind=0x0002):
    length = 8 + len(der)
    return struct.pack("<IHH", length, revision, kind) + der + b"\0" * (-length % 8)


class Signatures(TempTest):
    @classmethod
    def setUpClass(cls):
        # One key, its certificate and the signatures, made once for every test: each only
        # reads them.
        holder = tempfile.TemporaryDirectory(prefix="vimo-units.")
        cls.addClassCleanup(holder.cleanup)
        tmp = Path(holder.name)

        def openssl(*arguments):
            subprocess.run(["openssl", *map(str, arguments)], cwd=tmp, check=True,
                           capture_output=True)
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out",
                "cert.pem", "-days", "2", "-subj", "/CN=Unit Signer/O=Vimo Test")
        (tmp / "data").write_bytes(b"data")
        signer = ["-signer", "cert.pem", "-inkey", "key.pem"]
        for name, extra in (("one", []), ("two", signer), ("bare", ["-nocerts"])):
            openssl("smime", "-sign", "-binary", "-nodetach", "-in", "data", *signer, *extra,
                    "-outform", "DER", "-out", f"{name}.der")
        cls.der = {name: (tmp / f"{name}.der").read_bytes() for name in ("one", "two", "bare")}
        printed = subprocess.run(["openssl", "x509", "-in", tmp / "cert.pem", "-noout",
                                  "-fingerprint", "-sha256"], capture_output=True, text=True)
        cls.fingerprint = printed.stdout.strip()

    def test_one_signer_gives_its_subject_and_fingerprint(self):
        signer = authenticode.check(self.der["one"])
        self.assertEqual(signer.subject, "CN=Unit Signer, O=Vimo Test")
        self.assertEqual(signer.fingerprint, authenticode.pinned(self.fingerprint))
        self.assertFalse(signer.timestamped)
        self.assertEqual(authenticode.of_exe(pe(entry(self.der["one"]))), self.der["one"])

    def test_what_is_refused(self):
        one = self.der["one"]
        cases = [
            (self.der["two"], "holds 2 signers, not one"),
            (self.der["bare"], "its signer's certificate is not in it"),
            (one + b"\0", "followed by other bytes"),
            (one[:-1], "cut short"),
            (one[:1] + b"\x84\x00\x00" + one[2:], "no DER length"),
            (b"\x30\x03\x02\x01\x01", "no PKCS#7 signed data"),
        ]
        for der, words in cases:
            with self.subTest(words=words):
                with self.assertRaises(authenticode.Bad) as caught:
                    authenticode.check(der)
                self.assertIn(words, str(caught.exception))
        exes = [
            (pe(), "carries no signature"),
            (pe(entry(one) + entry(one)), "more than one signature"),
            (pe(entry(one)) + b"\0" * 8, "not the last thing in the file"),
            (pe(entry(one, kind=0x0001)), "no Authenticode signature"),
            (pe(struct.pack("<IHH", 8 + len(one) + 8, 0x0200, 2) + one + b"\x01" + b"\0" * 7
                + b"\0" * (-(len(one) + 16) % 8)), "bytes after the signature"),
            (b"MZ" + b"\0" * 100, "no Windows program"),
        ]
        for data, words in exes:
            with self.subTest(words=words):
                with self.assertRaises(authenticode.Bad) as caught:
                    authenticode.of_exe(data)
                self.assertIn(words, str(caught.exception))

    def test_a_pinned_fingerprint_in_the_forms_it_is_printed(self):
        digits = "AB" * 32
        for text in (":".join(["AB"] * 32), ":".join(["ab"] * 32), digits.lower(),
                     f"sha256 Fingerprint={':'.join(['AB'] * 32)}", " ".join(["ab"] * 32)):
            with self.subTest(text=text):
                self.assertEqual(authenticode.pinned(text), digits)
        for text in ("AB" * 20, "AB" * 31, "GG" * 32, "", "AB" * 33):
            with self.subTest(text=text):
                self.assertIsNone(authenticode.pinned(text))
