"""A signature taken apart: the PKCS#7 data that osslsigncode makes, and the ways a stranger's
differs from it; where an exe keeps it; the forms a pinned fingerprint comes in."""

import base64
import struct
import sys
import tempfile
from pathlib import Path

import der_tree
from fixtures import TempTest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import signing_support  # noqa: E402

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


def der_of(pem):
    lines = Path(pem).read_text().strip().splitlines()
    return base64.b64decode("".join(lines[1:-1]))


def entry(der, revision=0x0200, kind=0x0002, padding=None):
    """A certificate table entry of DER, its length counting its padding, as signing makes it
    (PADDING zero bytes in place of the fewest)."""
    padding = -(8 + len(der)) % 8 if padding is None else padding
    length = 8 + len(der) + padding
    return struct.pack("<IHH", length, revision, kind) + der + b"\0" * padding


class Signatures(TempTest):
    """Signatures that osslsigncode makes (RSA and ECDSA, with an RFC 3161 timestamp and
    without), taken apart; and each way a stranger's differs, refused in words."""

    @classmethod
    def setUpClass(cls):
        holder = tempfile.TemporaryDirectory(prefix="vimo-units.")
        cls.addClassCleanup(holder.cleanup)
        folder = Path(holder.name)
        cls.pki = pki = signing_support.Pki(folder / "pki", "unit")
        signing_support.openssl("genpkey", "-algorithm", "EC", "-pkeyopt",
                                "ec_paramgen_curve:P-256", "-out", "ec.key", cwd=pki.folder)
        pki.make("ec", "codesign", "/CN=Unit EC Signer", key="ec")
        for name, subject in (("stranger", "/CN=Stranger"), ("forged", "/CN=Vimo Test CA")):
            signing_support.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                    f"{name}.key", "-out", f"{name}.pem", "-days", "2", "-subj",
                                    subject, cwd=pki.folder)
        cls.der = {}
        with signing_support.TimestampServer(pki) as server:
            for key in ("sign", "ec"):
                for stamp in ((), ("-ts", server.url)):
                    name = key + ("-ts" if stamp else "")
                    cls.der[name], exe = der_tree.signed(
                        folder, pki.folder / f"{key}.pem", pki.folder / f"{key}.key", stamp,
                        [pki.ca])
                    cls.exe = exe if name == "sign" else getattr(cls, "exe", exe)
        cls.certificate = {name: der_of(pki.folder / f"{name}.pem")
                           for name in ("ca", "sign", "stranger", "forged", "tsa")}
        cls.chain = authenticode.chain_of([cls.certificate["ca"]])

    def refused(self, der, words, chain=None):
        with self.assertRaises(authenticode.Bad) as caught:
            authenticode.check(der, chain)
        self.assertIn(words, str(caught.exception))
        self.assertNotIn("\n", str(caught.exception))

    def test_what_signing_makes_gives_its_signer(self):
        fingerprint = authenticode.pinned(signing_support.fingerprint(self.pki.folder / "sign.pem"))
        for name, subject in (("sign", "CN=Vimo Test Publisher"), ("sign-ts", "CN=Vimo Test Publisher"),
                              ("ec", "CN=Unit EC Signer"), ("ec-ts", "CN=Unit EC Signer")):
            for chain in (None, self.chain):
                with self.subTest(name=name, chain=chain is not None):
                    signer = authenticode.check(self.der[name], chain)
                    self.assertEqual(signer.subject, subject)
                    self.assertEqual(signer.timestamped, name.endswith("-ts"))
                    if name.startswith("sign"):
                        self.assertEqual(signer.fingerprint, fingerprint)
        self.assertEqual(authenticode.of_exe(self.exe), self.der["sign"])
        self.assertEqual(authenticode.of_exe(pe(entry(self.der["sign"]))), self.der["sign"])

    def edited(self, name, edit, *path):
        tree = der_tree.parse(self.der[name])
        edit(der_tree.at(tree, *path) if path else tree)
        return der_tree.encode(tree)

    def test_every_byte_beside_what_signing_makes_is_refused(self):
        C, S = der_tree.CERTIFICATES, der_tree.SIGNER
        # The timestamp's SignedData: the signer's unsigned attribute's one value.
        T = (*S, 6, 0, 1, 0, 1, 0)
        stranger, forged, tsa = (der_tree.parse(self.certificate[n])
                                 for n in ("stranger", "forged", "tsa"))
        ca_place = next(i for i, c in enumerate(der_tree.at(der_tree.parse(self.der["sign"]), *C)[1])
                        if der_tree.encode(c) == self.certificate["ca"])
        signer_place = 1 - ca_place

        def put(index, value):
            return lambda node: node[1].__setitem__(index, value)

        def add(value):
            return lambda node: node[1].append(value)

        def twice(index):
            return lambda node: node[1].append(node[1][index])

        cases = [
            ("a self-made certificate added", "sign", add(stranger), C,
             "a certificate beside its signer's chain (CN=Stranger)"),
            ("the CA's certificate twice", "sign", twice(ca_place), C,
             "two certificates of the issuer CN=Vimo Test CA"),
            ("the signer's certificate twice", "sign", twice(signer_place), C,
             "two certificates that name its signer"),
            ("an empty certificate", "sign", add([0x30, []]), C, "certificate of 0 parts"),
            ("the certificates in another order", "sign", lambda n: n[1].reverse(), C,
             "in an order that signing does not make"),
            ("a forged issuer", "sign", put(ca_place, forged), C,
             "whose key did not sign the certificate of CN=Vimo Test Publisher"),
            ("two signers", "sign", twice(0), der_tree.SIGNER[:-1], "holds 2 signers, not one"),
            ("no signer's certificate", "sign", lambda n: n[1].pop(signer_place), C,
             "its signer's certificate is not in it"),
            ("CRLs", "sign", lambda n: n[1].insert(4, [0xA1, []]), der_tree.SIGNED_DATA,
             "signed data of 6 parts"),
            ("a second digest algorithm", "sign", twice(0), (*der_tree.SIGNED_DATA, 1),
             "set of digest algorithms of 2 parts"),
            ("a field after the signer's", "sign", add([0x02, b"\x01"]), S,
             "more than a signer's parts"),
            ("an unsigned blob", "sign", add([0xA1, [[0x30, [[0x06, bytes.fromhex("2b0601040182370a0301")],
                                                      [0x31, [[0x04, b"x"]]]]]]]), S,
             "unsigned attribute 1.3.6.1.4.1.311.10.3.1, which is no timestamp"),
            ("a nested signature", "sign-ts", put(0, [0x30, [[0x06, bytes.fromhex("2b0601040182370204 01".replace(" ", ""))],
                                                          [0x31, [[0x30, []]]]]]), (*S, 6),
             "carries a nested signature"),
            ("two timestamps", "sign-ts", twice(0), (*S, 6), "more than one timestamp"),
            ("a timestamp of two values", "sign-ts", twice(0), (*S, 6, 0, 1), "one timestamp of 2 parts"),
            ("the timestamp's signer with unsigned attributes", "sign-ts",
             add([0xA1, [[0x30, [[0x06, bytes.fromhex("2a864886f70d010906")], [0x31, [[0x30, []]]]]]]]),
             (*T, 4, 0), "timestamp's signer of 7 parts"),
            ("a certificate added to the timestamp's", "sign-ts", add(stranger), (*T, 3),
             "its timestamp carries a certificate beside its signer's chain (CN=Stranger)"),
            ("the signer's certificate beside the timestamp's", "sign-ts",
             add(der_tree.parse(self.certificate["sign"])), (*T, 3),
             "its timestamp carries a certificate beside its signer's chain"),
            ("the TSA's certificate beside the signer's", "sign-ts", add(tsa), C,
             "beside its signer's chain (CN=Vimo Test Timestamps)"),
            ("a signed attribute signing does not make", "sign",
             add([0x30, [[0x06, bytes.fromhex("2a864886f70d010907")], [0x31, [[0x13, b"x"]]]]]),
             (*S, 3), "signed attribute 1.2.840.113549.1.9.7, which signing does not make"),
            ("a signed attribute of two values", "sign", lambda n: n[1][0][1][1][1].append([0x06, b"\x2a"]),
             (*S, 3), "attribute's one value of 2 parts"),
            ("a digest algorithm without NULL", "sign", lambda n: n[1].pop(), (*S, 2),
             "digest algorithm that signing does not use"),
            ("a long-form length below 0x80", "sign", lambda n: n.append("long"), (*S, 0),
             "no DER length"),
            ("a long-form length below 0x80 in a certificate", "sign",
             lambda n: n.append("long"), (*C, ca_place, 0, 1), "no DER length"),
            ("an object identifier with an arc over 64 bits", "sign",
             put(0, [0x06, b"\x2a" + b"\x81" * 10 + b"\x01"]), (*S, 3, 0),
             "arc over 64 bits"),
            ("an object identifier of a megabyte", "sign",
             put(0, [0x06, b"\xff" * (1 << 20) + b"\x01"]), (*S, 3, 0), "larger than 1024 KB"),
            ("an object identifier of many small arcs", "sign",
             put(0, [0x06, b"\x01" * 60000]), (*S, 3, 0), "more than 32 arcs"),
            ("an empty object identifier", "sign", put(0, [0x06, b""]), (*S, 3, 0),
             "damaged object identifier"),
        ]
        for title, name, edit, path, words in cases:
            with self.subTest(title):
                self.refused(self.edited(name, edit, *path), words)
        # With --ca, an issuer that is none of its certificates is held to its key all the
        # same (osslsigncode then finds no trusted root for it).
        self.refused(self.edited("sign", put(ca_place, forged), *C),
                     "whose key did not sign the certificate of CN=Vimo Test Publisher", self.chain)
        other_ca = authenticode.chain_of([self.certificate["forged"]])
        self.assertEqual(authenticode.check(self.der["sign-ts"], other_ca).subject,
                         "CN=Vimo Test Publisher")

    def test_damaged_bytes_are_refused(self):
        one = self.der["sign"]
        cases = [
            (one + b"\0", "followed by other bytes"),
            (one[:-1], "cut short"),
            (one[:1] + b"\x84\x00\x00" + one[2:], "no DER length"),
            (b"\x30\x03\x02\x01\x01", "no PKCS#7 signed data"),
            (b"\x30\x80\x00\x00", "no DER length"),
            (b"", "cut short"),
        ]
        for der, words in cases:
            with self.subTest(words=words):
                self.refused(der, words)
        exes = [
            (pe(), "carries no signature"),
            (pe(entry(one) + entry(one)), "more than one signature"),
            (pe(entry(one)) + b"\0" * 8, "not the last thing in the file"),
            (pe(entry(one, kind=0x0001)), "no Authenticode signature"),
            (pe(struct.pack("<IHH", 8 + len(one) + 8, 0x0200, 2) + one + b"\x01" + b"\0" * 7
                + b"\0" * (-(len(one) + 16) % 8)), "bytes after the signature"),
            (b"MZ" + b"\0" * 100, "no Windows program"),
            (pe(entry(one, padding=8 + -(8 + len(one)) % 8)), "more than the signature and its padding"),
            (pe(struct.pack("<IHH", 8 + len(one), 0x0200, 2) + one + b"\0" * (-(8 + len(one)) % 8)
                if len(one) % 8 else entry(one) + b"\0" * 8),
             "more than the signature and its padding"),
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
