"""Authenticode signatures made through a signing command: for a key that no PKCS#11 module
reaches (a cloud key vault or KMS, a company's signing service), which signs a digest and
hands back the signature.

For each exe or package, osslsigncode's extract-data gives the content to be signed (the
indirect data that holds the file's digest). The signed attributes are built here exactly as
osslsigncode's own signing makes them: the content type, the signing time, the statement
type (individual code signing) and the name Windows shows, and the content's digest, as a DER
SET in DER order. Their SHA-256 digest, 32 bytes, goes to the command on its standard input;
the command writes the raw signature on its standard output: PKCS#1 v1.5 for RSA, for ECDSA
the DER ECDSA-Sig-Value or the raw r||s (made DER here). The PKCS#7 SignedData is assembled
with every certificate of the chain file, attached with osslsigncode's attach-signature, and
counts only once it is checked: the signature verifies with the certificate's key (openssl),
the file's signature verifies (osslsigncode; sbverify for an exe, when the chain reaches a
root), and the strict signature reader names the certificate as its signer.

The command is run without a shell and without arguments, under the runner's time limit for
programs (VIMO_TOOL_TIME_LIMIT), with only the variables VIMO_SIGN_COMMAND_ENV names added to
the runner's own: its credentials reach it and no other program. Exit status 75 (EX_TEMPFAIL)
says "throttled, try again later": it is tried again after 1, 2, 4, 8 and 16 s (and a random
part of a second), six tries in all; any other failure is a refusal naming what the command
said last on its standard error.

Surprise: the digest of the content is taken over the content of its DER SEQUENCE, without the
SEQUENCE's own tag and length, as Authenticode does.
"""

from __future__ import annotations

import base64
import hashlib
import os
import random
import re
import shutil
import threading
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path

from . import authenticode, reader, runner, signatures
from . import der as der_reader
from .voice import Refused, printable

ENV_VARIABLE = "VIMO_SIGN_COMMAND_ENV"
THROTTLED = 75  # EX_TEMPFAIL
ATTEMPTS = 6
DEFAULT_JOBS = 16
CHAIN_CAP = 1 << 20
# The largest signature a command may write: an RSA key of 16384 bits signs in 2 KB.
SIGNATURE_CAP = 1 << 16
# extract-data, attach-signature and the checks answer at once; a minute is a machine all but
# stalled.
LOCAL_LIMIT = 60.0

SIGNED_DATA = "1.2.840.113549.1.7.2"
INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
CONTENT_TYPE = "1.2.840.113549.1.9.3"
MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
SIGNING_TIME = "1.2.840.113549.1.9.5"
STATEMENT_TYPE = "1.3.6.1.4.1.311.2.1.11"
INDIVIDUAL_CODE_SIGNING = "1.3.6.1.4.1.311.2.1.21"
OPUS_INFO = "1.3.6.1.4.1.311.2.1.12"
SHA256 = "2.16.840.1.101.3.4.2.1"
RSA = "1.2.840.113549.1.1.1"
EC_PUBLIC_KEY = "1.2.840.10045.2.1"
ECDSA_SHA256 = "1.2.840.10045.4.3.2"
CURVES = {"1.2.840.10045.3.1.7": ("P-256", 32), "1.3.132.0.34": ("P-384", 48)}
PEM = re.compile(rb"-----BEGIN CERTIFICATE-----\r?\n(.*?)-----END CERTIFICATE-----", re.S)

SEQUENCE, SET, INTEGER, OID, OCTETS, NULL, BITS = 0x30, 0x31, 0x02, 0x06, 0x04, 0x05, 0x03


class Bad(Exception):
    """What is wrong with a certificate or a signature the command gave, in words."""


class NotTried(Refused):
    """A signature left untried because another one failed for good."""


# DER, written ---------------------------------------------------------------------------------

def der(tag: int, content: bytes) -> bytes:
    """One DER element: TAG, the definite length of CONTENT, CONTENT."""
    size = len(content)
    if size < 0x80:
        return bytes([tag, size]) + content
    length = size.to_bytes((size.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(length)]) + length + content


def oid(dotted: str) -> bytes:
    numbers = [int(part) for part in dotted.split(".")]
    body = bytearray()
    for number in [40 * numbers[0] + numbers[1], *numbers[2:]]:
        chunk = [number & 0x7F]
        while number > 0x7F:
            number >>= 7
            chunk.append(0x80 | number & 0x7F)
        body += bytes(reversed(chunk))
    return der(OID, bytes(body))


def integer(value: int) -> bytes:
    """A non-negative INTEGER, in the fewest bytes (a 0 first where the top bit is set)."""
    return der(INTEGER, value.to_bytes(value.bit_length() // 8 + 1, "big"))


def sequence(*parts: bytes) -> bytes:
    return der(SEQUENCE, b"".join(parts))


def der_set(parts: list[bytes], tag: int = SET) -> bytes:
    """A SET OF in DER order: its elements sorted by their encodings."""
    return der(tag, b"".join(sorted(parts)))


# DER, read (the certificates of the chain file, an ECDSA signature, extract-data's output):
# through the package's one strict DER reader.

Element = der_reader.Node


def element(data: bytes, at: int = 0, end: int | None = None) -> Element:
    """The DER element at AT, which must end by END (the data's end)."""
    try:
        return der_reader.node(data, at, len(data) if end is None else end)[0]
    except der_reader.Bad:
        raise Bad("it is not in strict DER") from None


def inside(parent: Element) -> list[Element]:
    try:
        return der_reader.children(parent)
    except der_reader.Bad:
        raise Bad("it is not in strict DER") from None


def dotted(node: Element) -> str:
    try:
        return der_reader.oid(node)
    except der_reader.Bad:
        raise Bad("it holds no object identifier where one belongs") from None


@dataclass
class Certificate:
    der: bytes
    serial: bytes  # the whole INTEGER
    issuer: bytes  # the whole Name
    subject: bytes
    algorithm: str  # "RSA" or the curve's name
    size: int  # the key's size in bytes: the modulus's, or a coordinate's
    modulus: int = 0  # an RSA key's
    exponent: int = 0

    @property
    def shown(self) -> str:
        """The subject, as "CN=..., O=...", escaped."""
        return shown_name(self.subject)


NAMES = {"2.5.4.3": "CN", "2.5.4.6": "C", "2.5.4.7": "L", "2.5.4.8": "ST", "2.5.4.10": "O",
         "2.5.4.11": "OU"}


def shown_name(name: bytes) -> str:
    parts = []
    try:
        for rdn in inside(element(name)):
            for pair in inside(rdn):
                kind, value = inside(pair)
                text = value.raw.decode("utf-16-be" if value.tag == 0x1E else "utf-8",
                                            "replace")
                parts.append(f"{NAMES.get(dotted(kind), dotted(kind))}={text}")
    except (Bad, ValueError):
        return "(a name that cannot be read)"
    return printable(", ".join(parts))


def certificate(data: bytes) -> Certificate:
    """The fields of one DER certificate that signing needs."""
    top = element(data)
    if top.end != len(data) or top.tag != SEQUENCE:
        raise Bad("it is no certificate")
    parts = inside(top)
    if len(parts) != 3 or parts[0].tag != SEQUENCE:
        raise Bad("it is no certificate")
    tbs = inside(parts[0])
    if tbs and tbs[0].tag == 0xA0:
        tbs = tbs[1:]
    if len(tbs) < 6 or tbs[0].tag != INTEGER:
        raise Bad("it is no certificate")
    serial, issuer, subject, key = tbs[0], tbs[2], tbs[4], tbs[5]
    fields = inside(key)
    if len(fields) != 2 or fields[0].tag != SEQUENCE or fields[1].tag != BITS:
        raise Bad("it holds no public key")
    algorithm = inside(fields[0])
    kind = dotted(algorithm[0])
    if kind == RSA:
        bits = fields[1].raw
        numbers = inside(element(bits, 1))
        modulus = int.from_bytes(numbers[0].raw, "big")
        exponent = int.from_bytes(numbers[1].raw, "big")
        return Certificate(data, serial.whole, issuer.whole, subject.whole, "RSA",
                           (modulus.bit_length() + 7) // 8, modulus, exponent)
    if kind == EC_PUBLIC_KEY and len(algorithm) == 2 and algorithm[1].tag == OID:
        curve = dotted(algorithm[1])
        if curve in CURVES:
            return Certificate(data, serial.whole, issuer.whole, subject.whole, *CURVES[curve])
    raise Bad("its key is neither RSA nor ECDSA on P-256 or P-384")


def read_chain(path: str) -> list[Certificate]:
    """The certificates of the PEM file PATH: the signing certificate first, then each one's
    issuer in turn."""
    text = reader.read_named(path, CHAIN_CAP, "file of PEM certificates")
    chain = []
    for at, body in enumerate(PEM.findall(text), 1):
        try:
            chain.append(certificate(base64.b64decode(body, validate=False)))
        except (Bad, ValueError, IndexError) as bad:
            raise Refused(f"--sign-cert {printable(path)}: its certificate {at} cannot be "
                          f"read: {bad}") from None
    if not chain:
        raise Refused(f"--sign-cert {printable(path)} holds no PEM certificate")
    for at, (issued, issuer) in enumerate(zip(chain, chain[1:]), 1):
        if issued.issuer != issuer.subject:
            raise Refused(f"--sign-cert {printable(path)}: certificate {at + 1} ({issuer.shown}) "
                          f"did not issue certificate {at} ({issued.shown}): the file holds the "
                          "signing certificate first, then its issuers in turn")
    return chain


# The signature's parts -------------------------------------------------------------------

def content_of(extracted: bytes) -> bytes:
    """The ContentInfo of indirect data, whole, in what osslsigncode's extract-data wrote: a
    SignedData that holds no signer yet."""
    try:
        top = element(extracted)
        outer = inside(top)
        if top.end != len(extracted) or len(outer) != 2 or dotted(outer[0]) != SIGNED_DATA:
            raise Bad("")
        fields = inside(inside(outer[1])[0])
        info = fields[2]
        if info.tag != SEQUENCE or dotted(inside(info)[0]) != INDIRECT_DATA:
            raise Bad("")
        return info.whole
    except (Bad, IndexError):
        raise Bad("osslsigncode's extract-data wrote no content to sign") from None


def digest_of_content(info: bytes) -> bytes:
    """The SHA-256 digest of the indirect data in the ContentInfo INFO, over its SEQUENCE's
    content (see the module's notes)."""
    explicit = inside(element(info))[1]
    data = inside(explicit)[0]
    return hashlib.sha256(data.raw).digest()


def signing_time(when: datetime) -> bytes:
    """UTCTime from 1950 to 2049, GeneralizedTime outside them."""
    when = when.astimezone(timezone.utc)
    if 1950 <= when.year < 2050:
        return der(0x17, when.strftime("%y%m%d%H%M%SZ").encode())
    return der(0x18, when.strftime("%Y%m%d%H%M%SZ").encode())


def attribute(kind: str, value: bytes) -> bytes:
    return sequence(oid(kind), der(SET, value))


def signed_attributes(info: bytes, description: str, when: datetime) -> list[bytes]:
    """The signed attributes of a signature of INFO, as osslsigncode's signing makes them;
    DESCRIPTION is the name Windows shows (its bytes as they are, in the "ascii" choice)."""
    name = der(0xA0, der(0x81, description.encode("utf-8")))
    return [
        attribute(CONTENT_TYPE, oid(INDIRECT_DATA)),
        attribute(SIGNING_TIME, signing_time(when)),
        attribute(STATEMENT_TYPE, sequence(oid(INDIVIDUAL_CODE_SIGNING))),
        attribute(OPUS_INFO, sequence(name)),
        attribute(MESSAGE_DIGEST, der(OCTETS, digest_of_content(info))),
    ]


def to_be_signed(attributes: list[bytes]) -> bytes:
    """The SHA-256 digest the command signs: of the attributes as a DER SET."""
    return hashlib.sha256(der_set(attributes)).digest()


def ecdsa_der(raw: bytes, size: int) -> bytes:
    """An ECDSA signature on a curve whose numbers are SIZE bytes, as a DER ECDSA-Sig-Value:
    one given so (in strict DER: minimal integers, nothing after it) is kept, one given as the
    raw r||s (2 * SIZE bytes) is converted."""
    if raw[:1] == bytes([SEQUENCE]):
        try:
            top = element(raw)
            numbers = inside(top)
            if (top.end == len(raw) and len(numbers) == 2
                    and all(n.tag == INTEGER for n in numbers)):
                values = [int.from_bytes(n.raw, "big", signed=True) for n in numbers]
                if all(0 < v < 1 << 8 * size for v in values):
                    canonical = sequence(*(integer(v) for v in values))
                    if canonical == raw:
                        return raw
        except Bad:
            pass
    if len(raw) == 2 * size:
        r, s = int.from_bytes(raw[:size], "big"), int.from_bytes(raw[size:], "big")
        if r and s:
            return sequence(integer(r), integer(s))
    raise Bad(f"{len(raw)} bytes that are neither a DER ECDSA signature nor the raw r||s of "
              f"{2 * size} bytes")


def signature_value(raw: bytes, signer: Certificate) -> bytes:
    """The signature the command wrote, as the SignerInfo holds it."""
    if signer.algorithm == "RSA":
        if len(raw) != signer.size:
            raise Bad(f"{len(raw)} bytes, where an RSA signature of this key is {signer.size}")
        return raw
    return ecdsa_der(raw, signer.size)


# The DER DigestInfo of a SHA-256 digest, up to the digest itself (RFC 8017, 9.2).
SHA256_DIGEST_INFO = bytes.fromhex("3031300d060960864801650304020105000420")


def rsa_verifies(signature: bytes, digest: bytes, signer: Certificate) -> bool:
    """Whether SIGNATURE is the RSA PKCS#1 v1.5 signature of the SHA-256 DIGEST by SIGNER's
    key: the one encoding that signature may open to, compared whole."""
    value = int.from_bytes(signature, "big")
    if len(signature) != signer.size or value >= signer.modulus:
        return False
    opened = pow(value, signer.exponent, signer.modulus).to_bytes(signer.size, "big")
    content = SHA256_DIGEST_INFO + digest
    return opened == b"\0\1" + b"\xff" * (signer.size - 3 - len(content)) + b"\0" + content


def signed_data(info: bytes, chain: list[Certificate], attributes: list[bytes],
                signature: bytes) -> bytes:
    """The PKCS#7 SignedData (a ContentInfo) of content INFO, signed by CHAIN[0], carrying
    every certificate of CHAIN, as osslsigncode's signing lays it out."""
    signer = chain[0]
    sha256 = sequence(oid(SHA256), der(NULL, b""))
    algorithm = (sequence(oid(RSA), der(NULL, b"")) if signer.algorithm == "RSA"
                 else sequence(oid(ECDSA_SHA256)))
    signer_info = sequence(
        integer(1),
        sequence(signer.issuer, signer.serial),
        sha256,
        der_set(attributes, 0xA0),
        algorithm,
        der(OCTETS, signature))
    body = sequence(
        integer(1),
        der(SET, sha256),
        info,
        der_set([c.der for c in chain], 0xA0),
        der(SET, signer_info))
    return sequence(oid(SIGNED_DATA), der(0xA0, body))


# The command -----------------------------------------------------------------------------

def command_names() -> list[str]:
    """The variables VIMO_SIGN_COMMAND_ENV lists (separated by spaces), which the command
    gets beside the runner's own. A list that names the password, or something that is no
    name, is refused."""
    listed = os.environ.get(ENV_VARIABLE, "").split()
    for name in listed:
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]{0,127}", name) or name == runner.SECRET:
            raise Refused(f"{ENV_VARIABLE} names {printable(name)}: it lists the names of "
                          f"variables the signing command reads, never {runner.SECRET}")
    return listed


def find_program(program: str) -> str:
    """PROGRAM's path: as given when it holds a slash, else found on PATH; an executable file."""
    if "/" in program:
        reader.check_named(program, f"--sign-command {program}")
        found: str | None = program
    else:
        found = shutil.which(program)
    if found is None or not os.access(found, os.X_OK):
        raise Refused(f"--sign-command {printable(program)} is no program that can be run "
                      "(an executable file, or one on PATH)")
    return os.path.abspath(found)


def waits() -> list[float]:
    """The waits before each try again of a throttled call: 1, 2, 4, 8 and 16 s, each with a
    random part of a second, so that the calls in flight do not all come back at once."""
    return [(1 << n) + random.random() for n in range(ATTEMPTS - 1)]


class CommandSigner:
    """Signs through PROGRAM, JOBS calls at a time, with the certificate chain in the file
    CHAIN; FOLDER is scratch space."""

    def __init__(self, program: str, chain: str, jobs: int, folder: Path) -> None:
        self.given = program
        self.program = program
        self.chain_file = chain
        self.chain: list[Certificate] = []
        self.places = threading.BoundedSemaphore(jobs)
        self.folder = folder
        self.count = 0
        self.lock = threading.Lock()
        self.public_key = folder / "command-key.pem"
        self.rooted = False
        # Set once a signature failed for good: no call starts after it, and one waiting to
        # try again after throttling stops waiting.
        self.given_up = threading.Event()

    def prepare(self) -> None:
        """The program, the chain and its key, looked at before anything is signed."""
        self.program = find_program(self.given)
        command_names()
        self.chain = read_chain(self.chain_file)
        top = self.chain[-1]
        self.rooted = top.issuer == top.subject
        result = runner.run(["openssl", "x509", "-in", self.chain_file, "-noout", "-pubkey",
                             "-out", os.fspath(self.public_key)], limit=LOCAL_LIMIT)
        if result.returncode != 0:
            raise Refused(f"the key of --sign-cert {printable(self.chain_file)} cannot be read: "
                          f"{result.last_words(1)}")

    # -- one call

    def call(self, digest: bytes, what: str) -> bytes:
        """The signature the command writes for DIGEST; WHAT is the file, for messages."""
        shown = printable(self.given)
        delays = waits()
        for attempt in range(1, ATTEMPTS + 1):
            with self.places:
                if self.given_up.is_set():
                    raise NotTried(f"signing {what} was not tried: another signature failed")
                try:
                    result = runner.run([self.program], limit=runner.tool_limit(),
                                        env=runner.environment(keep=command_names()),
                                        stdin=digest, cap=SIGNATURE_CAP)
                except runner.TimedOut as late:
                    raise Refused(f"the signing command {shown} did not sign {what} within "
                                  f"{late.limit:.0f} s and was ended (VIMO_TOOL_TIME_LIMIT)") \
                        from None
                except runner.Stopped:
                    raise
                except Refused as refused:
                    raise Refused(f"the signing command {shown} failed signing {what}: "
                                  f"{refused}") from None
            said = result.last_words(1) if result.stderr.strip() else "it says nothing"
            if result.returncode == 0:
                return result.stdout
            if result.returncode != THROTTLED:
                how = (f"ended by signal {-result.returncode}" if result.returncode < 0
                       else f"exit status {result.returncode}")
                raise Refused(f"the signing command {shown} failed signing {what} ({how}): "
                              f"{said}")
            if attempt == ATTEMPTS:
                raise Refused(f"the signing command {shown} was throttled {ATTEMPTS} times "
                              f"signing {what} (exit status {THROTTLED}), over "
                              f"{sum(delays):.0f} s: {said}")
            if self.given_up.wait(delays[attempt - 1]):
                raise NotTried(f"signing {what} was not tried again: another signature failed")
        raise AssertionError("unreachable")

    # -- one file

    def _osslsigncode(self, *arguments: str) -> runner.Result:
        return runner.run(["osslsigncode", *arguments], limit=LOCAL_LIMIT)

    def sign(self, source: Path, target: Path, description: str,
             when: datetime | None = None) -> None:
        """Signs SOURCE into TARGET, DESCRIPTION the name Windows shows; checked before it
        counts. WHEN is the signing time (now unless given)."""
        with self.lock:
            self.count += 1
            work = self.folder / f"command-{self.count}"
        work.mkdir()
        try:
            self._sign(source, target, description, when or datetime.now(timezone.utc), work)
        except BaseException as failure:
            if not isinstance(failure, NotTried):
                self.given_up.set()
            target.unlink(missing_ok=True)
            raise
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def _sign(self, source: Path, target: Path, description: str, when: datetime,
              work: Path) -> None:
        what = source.name
        extracted = work / "content.p7"
        result = self._osslsigncode("extract-data", "-h", "sha256", "-in", os.fspath(source),
                                    "-out", os.fspath(extracted))
        if result.returncode != 0:
            raise Refused(f"the content of {what} to sign cannot be read: osslsigncode says: "
                          f"{result.last_words(1)}")
        try:
            info = content_of(extracted.read_bytes())
        except Bad as bad:
            raise Refused(f"signing {what}: {bad}") from None
        attributes = signed_attributes(info, description, when)
        digest = to_be_signed(attributes)
        raw = self.call(digest, what)
        try:
            value = signature_value(raw, self.chain[0])
        except Bad as bad:
            raise Refused(f"the signing command {printable(self.given)} wrote no signature for "
                          f"{what}: {bad}") from None
        self._check_key(digest, value, work, what)
        signature = work / "signature.p7"
        signature.write_bytes(signed_data(info, self.chain, attributes, value))
        attached = self._osslsigncode("attach-signature", "-CAfile", self.chain_file,
                                      "-sigin", os.fspath(signature), "-in", os.fspath(source),
                                      "-out", os.fspath(target))
        if attached.returncode != 0:
            # Also when the chain reaches no root: then the check below tells them apart.
            self._check_file(target, what)
        self._check_reader(target, what)
        if self.rooted and target.suffix == ".exe":
            said = signatures.second_check(target, Path(self.chain_file), work, LOCAL_LIMIT)
            if said is not None:
                raise Refused(f"the signature made for {what} does not verify with sbverify: "
                              f"{said}")

    def _check_key(self, digest: bytes, value: bytes, work: Path, what: str) -> None:
        """VALUE is a signature of DIGEST by the chain's first certificate's key: an RSA one
        checked here, an ECDSA one by openssl."""
        if self.chain[0].algorithm == "RSA":
            good = rsa_verifies(value, digest, self.chain[0])
        else:
            (work / "digest").write_bytes(digest)
            (work / "signature").write_bytes(value)
            good = runner.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey",
                               os.fspath(self.public_key), "-in", os.fspath(work / "digest"),
                               "-sigfile", os.fspath(work / "signature")],
                              limit=LOCAL_LIMIT).returncode == 0
        if not good:
            raise Refused(f"the signature the signing command {printable(self.given)} wrote for "
                          f"{what} does not verify with the key of the certificate "
                          f"{self.chain[0].shown} in --sign-cert "
                          f"{printable(self.chain_file)}: it signs with another key")

    def _check_file(self, target: Path, what: str) -> None:
        if not target.is_file():
            raise Refused(f"osslsigncode attached no signature to {what}")
        verdict = signatures.verify(target, Path(self.chain_file), LOCAL_LIMIT)
        if not verdict.ok and not (not self.rooted and "no trusted root" in verdict.detail):
            raise Refused(f"the signature made for {what}: {verdict.detail}")

    def _check_reader(self, target: Path, what: str) -> None:
        try:
            found = authenticode.signer_of(target)
        except authenticode.Bad as bad:
            raise Refused(f"the signature made for {what}: {bad}") from None
        if found.fingerprint != hashlib.sha256(self.chain[0].der).hexdigest().upper():
            raise Refused(f"the signature made for {what} names {found.subject} as its signer, "
                          "not the certificate of --sign-cert")
