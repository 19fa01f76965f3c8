"""An Authenticode signature accounted for whole, by strict rules, before any tool's verdict on
it counts: the PKCS#7 SignedData of an exe's certificate table or of a package's
\\x05DigitalSignature stream, read by position with the der module.

The rebuild cannot make a signature again (it takes the shipped one back), so every byte of the
signature is either fixed by what the verifier derives or refused here:

- the SignedData's fields, each in its place: version 1, the one digest algorithm its signer
  uses, the signed content (the file's digest, which osslsigncode checks), the certificates,
  no CRLs, one signer, nothing after;
- the certificates: exactly the signer's certificate and the issuers it chains to, each once,
  nothing beside them, in DER's order (a timestamp's may also be in its chain's order). Each
  issuer is either a certificate of the --ca file, byte for byte (by SHA-256 digest), or the
  issuer of the certificate before it by name and by key (its key made that certificate's
  signature: RSA PKCS#1 v1.5 or ECDSA on P-256/P-384, checked here), and a self-issued one
  not in --ca must be signed by its own key. Whether the chain ends at a root the verifier
  trusts is osslsigncode's verdict, against --ca or the machine's roots;
- the signer's fields, each in its place and nothing after them: version 1, its issuer and
  serial number (naming a certificate that the signature carries once), a digest algorithm and
  a signature algorithm of the exact encodings that signing makes, the signed attributes
  (exactly the kinds signing makes, each once with one value: content type, message digest,
  signing time, statement type, opus info), the signature value (for ECDSA, a DER pair of
  integers), and at most one unsigned attribute, a timestamp;
- the timestamp, RFC 3161 (a SignedData of its own, read by the same rules: version 3, a
  TSTInfo, its signer's certificate and issuers only, its signed attributes from the kinds a
  timestamp authority makes, nothing unsigned) or the older PKCS#9 countersignature (a signer
  of the same form whose certificate and issuers sit beside the signer's, nothing unsigned).

A nested signature (a second signature, of anyone, in the unsigned attributes) and any other
unsigned blob are refused by name. What passes gives the signer certificate's subject and
SHA-256 fingerprint, for the verifier to compare with the one it pinned and the one BUILDINFO
names. osslsigncode still checks the signatures over the file and the chain to a trusted
root: neither verdict stands alone. Any exception that reading raises is a refusal of the
file, never a fault of the tool.
"""

from __future__ import annotations

import hashlib
import struct
from collections.abc import Callable, Collection
from dataclasses import dataclass
from pathlib import Path

from . import der
from .compound import CompoundFile
from .der import (NULL, OCTETS, SEQUENCE, SET, Bad, Node, algorithm, children, expect, fields,
                  integer, oid, one)
from .voice import printable

__all__ = ["Bad", "Node", "Signer", "check", "of_exe", "of_package", "signer_of", "pinned",
           "colons", "chain_of"]

SIGNATURE_CAP = 1 << 20
SIGNED_DATA = "1.2.840.113549.1.7.2"
DATA = "1.2.840.113549.1.7.1"
INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
TST_INFO = "1.2.840.113549.1.9.16.1.4"
NESTED = "1.3.6.1.4.1.311.2.4.1"
RFC3161_TIMESTAMP = "1.3.6.1.4.1.311.3.3.1"
COUNTERSIGNATURE = "1.2.840.113549.1.9.6"
CONTENT_TYPE, MESSAGE_DIGEST, SIGNING_TIME = ("1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4",
                                              "1.2.840.113549.1.9.5")
STATEMENT_TYPE, OPUS_INFO = "1.3.6.1.4.1.311.2.1.11", "1.3.6.1.4.1.311.2.1.12"
SIGNING_CERTIFICATE, SIGNING_CERTIFICATE_V2 = ("1.2.840.113549.1.9.16.2.12",
                                               "1.2.840.113549.1.9.16.2.47")
ALGORITHM_PROTECTION = "1.2.840.113549.1.9.52"
STREAM = "\x05DigitalSignature"
NAMES = {"2.5.4.3": "CN", "2.5.4.6": "C", "2.5.4.7": "L", "2.5.4.8": "ST", "2.5.4.10": "O",
         "2.5.4.11": "OU", "2.5.4.5": "serialNumber", "1.2.840.113549.1.9.1": "emailAddress"}

# Digest algorithms, in the one encoding signing makes (parameters NULL), and their hashes.
HASHES = {"2.16.840.1.101.3.4.2.1": "sha256", "2.16.840.1.101.3.4.2.2": "sha384",
          "2.16.840.1.101.3.4.2.3": "sha512", "1.3.14.3.2.26": "sha1"}
DIGESTS = {algorithm(text, True): name for text, name in HASHES.items()}
# The signer's digest: SHA-2 only (SHA-1 is for a timestamp authority's older answers).
SIGNER_DIGESTS = {encoding for encoding, name in DIGESTS.items() if name != "sha1"}
RSA, EC_KEY = "1.2.840.113549.1.1.1", "1.2.840.10045.2.1"
RSA_WITH = {"1.2.840.113549.1.1.11": "sha256", "1.2.840.113549.1.1.12": "sha384",
            "1.2.840.113549.1.1.13": "sha512"}
ECDSA_WITH = {"1.2.840.10045.4.3.2": "sha256", "1.2.840.10045.4.3.3": "sha384",
              "1.2.840.10045.4.3.4": "sha512"}
# A signer's signature algorithm, in the one encoding signing makes: RSA with NULL
# parameters, ECDSA with none.
SIGNATURE_ALGORITHMS = {algorithm(RSA, True): "rsa",
                        **{algorithm(text, True): "rsa" for text in RSA_WITH},
                        **{algorithm(text, False): "ecdsa" for text in ECDSA_WITH}}


@dataclass
class Signer:
    subject: str
    fingerprint: str  # 64 uppercase hex digits
    timestamped: bool
    # The SHA-256 digests of the certificates accounted for, the signature's and its
    # timestamp's, each sorted.
    certificates: tuple[str, ...] = ()
    timestamp_certificates: tuple[str, ...] = ()


def name(node: Node) -> str:
    """A distinguished name as "CN=..., O=...", in the certificate's order, escaped."""
    parts = []
    for rdn in children(expect(node, SEQUENCE, "name")):
        for pair in children(expect(rdn, SET, "name")):
            kind, value = fields(pair, SEQUENCE, "name", 2)
            if value.tag == 0x1E:
                text = value.raw.decode("utf-16-be", "replace")
            else:
                text = value.raw.decode("utf-8" if value.tag == 0x0C else "latin-1", "replace")
            parts.append(f"{NAMES.get(oid(kind), oid(kind))}={text}")
    return printable(", ".join(parts))


# Certificates ----------------------------------------------------------------------------

@dataclass
class Certificate:
    node: Node
    tbs: Node
    serial: Node
    issuer: Node
    subject: Node
    key: Node  # SubjectPublicKeyInfo
    algorithm: Node  # of the issuer's signature on it
    signature: bytes

    @property
    def digest(self) -> str:
        return hashlib.sha256(self.node.whole).hexdigest().upper()


STRINGS = (0x0C, 0x12, 0x13, 0x14, 0x16, 0x1A, 0x1C, 0x1E)


def _name(node: Node, what: str) -> None:
    """A distinguished name, field by field: sets of (type, string) pairs."""
    for rdn in children(expect(node, SEQUENCE, what)):
        pairs = children(expect(rdn, SET, what))
        if not pairs:
            raise Bad(f"its signature holds an empty part of a {what}")
        for pair in pairs:
            kind, value = fields(pair, SEQUENCE, what, 2)
            oid(kind)
            if value.tag not in STRINGS:
                raise Bad(f"its signature holds a {what} whose value is no string")


def _algorithm(node: Node, what: str) -> None:
    parts = fields(node, SEQUENCE, what, 1, 2)
    oid(parts[0])
    if len(parts) == 2 and parts[1].tag == NULL and parts[1].raw:
        raise Bad(f"its signature holds a {what} whose NULL holds bytes")


def _validity(node: Node) -> None:
    for time in fields(node, SEQUENCE, "certificate validity", 2):
        size = {der.UTC_TIME: 13, der.GENERALIZED_TIME: 15}.get(time.tag)
        if size is None or len(time.raw) != size or not time.raw.endswith(b"Z") \
                or not time.raw[:-1].isdigit():
            raise Bad("its signature holds a certificate validity that is no DER time")


def _extensions(node: Node) -> None:
    for extension in children(one(node, 0xA3, "certificate extensions")):
        parts = fields(extension, SEQUENCE, "certificate extension", 2, 3)
        oid(parts[0])
        if len(parts) == 3 and (parts[1].tag != 0x01 or parts[1].raw != b"\xff"):
            raise Bad("its signature holds a certificate extension whose criticality is no "
                      "DER boolean")
        expect(parts[-1], OCTETS, "certificate extension value")


def certificate(node: Node) -> Certificate:
    """NODE read as an X.509 certificate, field by field: what OpenSSL would not read as one
    is refused."""
    tbs, signed_with, value = fields(node, SEQUENCE, "certificate", 3)
    parts = fields(tbs, SEQUENCE, "certificate", 6, 10)
    if parts[0].tag == 0xA0:
        if integer(one(parts[0], 0xA0, "certificate version"), "certificate version") not in (1, 2):
            raise Bad("its signature holds a certificate of no version DER writes")
        parts = parts[1:]
    if len(parts) < 6:
        raise Bad("its signature holds a damaged certificate")
    serial, algorithm_, issuer, validity, subject, key = parts[:6]
    integer(serial, "certificate serial number")
    _algorithm(algorithm_, "certificate signature algorithm")
    _name(issuer, "certificate issuer")
    _validity(validity)
    _name(subject, "certificate subject")
    key_algorithm, key_bits = fields(key, SEQUENCE, "certificate key", 2)
    _algorithm(key_algorithm, "certificate key")
    der.bits(key_bits, "certificate key")
    optional = [part.tag for part in parts[6:]]
    if optional != sorted(set(optional)) or any(tag not in (0x81, 0x82, 0xA3) for tag in optional):
        raise Bad("its signature holds a certificate with parts out of their places")
    for part in parts[6:]:
        if part.tag == 0xA3:
            _extensions(part)
    if signed_with.whole != algorithm_.whole:
        raise Bad("its signature holds a certificate of two signature algorithms")
    return Certificate(node, tbs, serial, issuer, subject, key, signed_with,
                       der.bits(value, "certificate signature"))


def chain_of(certificates: list[bytes]) -> frozenset[str]:
    """The SHA-256 digests of the DER CERTIFICATES the verifier was given (--ca)."""
    return frozenset(hashlib.sha256(c).hexdigest().upper() for c in certificates)


def _check_certificates(carried: list[Node], leaders: list[Certificate],
                        chain: Collection[str] | None, what: str,
                        chain_order: bool = False) -> tuple[str, ...]:
    """CARRIED must be exactly the LEADERS (the signers' certificates) and the issuers each
    chains to, every one once: with CHAIN (the digests of the verifier's certificates), an
    issuer must be one of them; without, its signature on the certificate before it must
    verify. They must be in DER's order (sorted by their encodings, as osslsigncode writes
    them), or, when CHAIN_ORDER allows, in the chain's order from its leader (as a timestamp
    authority writes them): nothing is left to the order but that one choice."""
    read = [certificate(node) for node in carried]
    by_subject: dict[bytes, list[Certificate]] = {}
    for each in read:
        by_subject.setdefault(each.subject.whole, []).append(each)
    used = {leader.node.head for leader in leaders}
    walk = [leader.node.head for leader in leaders]
    for leader in leaders:
        current = leader
        walked = {leader.node.head}
        while True:
            if current.issuer.whole == current.subject.whole:
                # Self-issued: unless it is one of --ca's, its own signature accounts for its
                # bytes.
                if (chain is None or current.digest not in chain) \
                        and not _issued_by(current, current):
                    raise Bad(f"its {what} carries a certificate of {name(current.subject)} "
                              "that names itself its issuer but is not signed by its own key")
                break
            issuers = [c for c in by_subject.get(current.issuer.whole, [])
                       if c.node.head != current.node.head]
            if len(issuers) > 1:
                raise Bad(f"its {what} carries two certificates of the issuer "
                          f"{name(current.issuer)}")
            if not issuers:
                break
            issuer = issuers[0]
            if issuer.node.head in walked:
                break  # issuers that name each other: each is checked once
            walked.add(issuer.node.head)
            if issuer.node.head not in used:
                # One of --ca's, byte for byte; else its key must have made the signature of
                # the certificate before it (and osslsigncode finds no trusted root for it
                # among --ca's).
                if (chain is None or issuer.digest not in chain) \
                        and not _issued_by(current, issuer):
                    raise Bad(f"its {what} carries a certificate of {name(issuer.subject)} "
                              f"whose key did not sign the certificate of {name(current.subject)}")
                used.add(issuer.node.head)
                walk.append(issuer.node.head)
            current = issuer
    extra = [c for c in read if c.node.head not in used]
    if extra:
        raise Bad(f"its {what} carries a certificate beside its signer's chain "
                  f"({name(extra[0].subject)}), which nothing checks")
    encodings = [node.whole for node in carried]
    if encodings != sorted(encodings) and not (chain_order and [n.head for n in carried] == walk):
        raise Bad(f"its {what} carries its certificates in an order that signing does not make")
    return tuple(sorted(c.digest for c in read if c.node.head in used))


# Every file of a release carries the same chain: each link is checked once a run.
_LINKS: dict[tuple[str, str], bool] = {}


def _issued_by(child: Certificate, issuer: Certificate) -> bool:
    """Whether ISSUER's key made CHILD's signature (RSA PKCS#1 v1.5, or ECDSA on P-256 or
    P-384); an algorithm of another kind is a refusal."""
    link = (child.digest, issuer.digest)
    if link not in _LINKS:
        if len(_LINKS) > 1000:
            _LINKS.clear()
        _LINKS[link] = _signed_by(child, issuer)
    return _LINKS[link]


def _signed_by(child: Certificate, issuer: Certificate) -> bool:
    kind = oid(fields(child.algorithm, SEQUENCE, "certificate", 1, 2)[0])
    key_algorithm, key_bits = fields(issuer.key, SEQUENCE, "certificate key", 2)
    key_fields = fields(key_algorithm, SEQUENCE, "certificate key", 1, 2)
    key_kind = oid(key_fields[0])
    key = der.bits(key_bits, "certificate key")
    if kind in RSA_WITH and key_kind == RSA:
        digest = hashlib.new(RSA_WITH[kind], child.tbs.whole).digest()
        return _rsa(key, child.signature, RSA_WITH[kind], digest)
    if kind in ECDSA_WITH and key_kind == EC_KEY and len(key_fields) == 2:
        curve = CURVES.get(oid(key_fields[1]))
        if curve is not None:
            digest = hashlib.new(ECDSA_WITH[kind], child.tbs.whole).digest()
            return _ecdsa(curve, key, child.signature, digest)
    raise Bad(f"its signature carries the certificate of {name(child.subject)}, signed in a way "
              "this check does not read: pass the vendor's chain with --ca FILE")


DIGEST_INFO = {"sha256": bytes.fromhex("3031300d060960864801650304020105000420"),
               "sha384": bytes.fromhex("3041300d060960864801650304020205000430"),
               "sha512": bytes.fromhex("3051300d060960864801650304020305000440")}


def _rsa(key: bytes, signature: bytes, hash_name: str, digest: bytes) -> bool:
    modulus_node, exponent_node = fields(der.top(key), SEQUENCE, "RSA key", 2)
    modulus, exponent = integer(modulus_node, "RSA key"), integer(exponent_node, "RSA key")
    size = (modulus.bit_length() + 7) // 8
    if modulus <= 0 or not 0 < exponent < 1 << 32 or size > 2048 or len(signature) != size:
        return False
    value = int.from_bytes(signature, "big")
    if value >= modulus:
        return False
    tail = DIGEST_INFO[hash_name] + digest
    wanted = b"\x00\x01" + b"\xff" * (size - 3 - len(tail)) + b"\x00" + tail
    return size - 3 - len(tail) >= 8 and pow(value, exponent, modulus).to_bytes(size, "big") == wanted


@dataclass(frozen=True)
class Curve:
    p: int
    a: int
    b: int
    n: int
    g: tuple[int, int]
    size: int


CURVES = {
    "1.2.840.10045.3.1.7": Curve(
        p=2**256 - 2**224 + 2**192 + 2**96 - 1, a=-3,
        b=0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B,
        n=0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551,
        g=(0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296,
           0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5), size=32),
    "1.3.132.0.34": Curve(
        p=2**384 - 2**128 - 2**96 + 2**32 - 1, a=-3,
        b=int("B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875A"
              "C656398D8A2ED19D2A85C8EDD3EC2AEF", 16),
        n=int("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF"
              "581A0DB248B0A77AECEC196ACCC52973", 16),
        g=(int("AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A38"
               "5502F25DBF55296C3A545E3872760AB7", 16),
           int("3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C0"
               "0A60B1CE1D7E819D7A431D7C90EA0E5F", 16)), size=48),
}
Point = tuple[int, int] | None


def _add(curve: Curve, one_: Point, other: Point) -> Point:
    if one_ is None:
        return other
    if other is None:
        return one_
    p = curve.p
    if one_[0] == other[0]:
        if (one_[1] + other[1]) % p == 0:
            return None
        slope = (3 * one_[0] * one_[0] + curve.a) * pow(2 * one_[1], -1, p) % p
    else:
        slope = (other[1] - one_[1]) * pow(other[0] - one_[0], -1, p) % p
    x = (slope * slope - one_[0] - other[0]) % p
    return x, (slope * (one_[0] - x) - one_[1]) % p


def _times(curve: Curve, k: int, point: Point) -> Point:
    result: Point = None
    while k:
        if k & 1:
            result = _add(curve, result, point)
        point = _add(curve, point, point)
        k >>= 1
    return result


def _ecdsa(curve: Curve, key: bytes, signature: bytes, digest: bytes) -> bool:
    if len(key) != 1 + 2 * curve.size or key[0] != 4:
        return False
    x, y = int.from_bytes(key[1:1 + curve.size], "big"), int.from_bytes(key[1 + curve.size:], "big")
    if not (x < curve.p and y < curve.p
            and (y * y - x * x * x - curve.a * x - curve.b) % curve.p == 0):
        return False
    r, s = _ecdsa_pair(signature)
    if not (0 < r < curve.n and 0 < s < curve.n):
        return False
    e = int.from_bytes(digest, "big")
    excess = len(digest) * 8 - curve.n.bit_length()
    if excess > 0:
        e >>= excess
    w = pow(s, -1, curve.n)
    point = _add(curve, _times(curve, e * w % curve.n, curve.g), _times(curve, r * w % curve.n, (x, y)))
    return point is not None and point[0] % curve.n == r


def _ecdsa_pair(value: bytes) -> tuple[int, int]:
    r, s = fields(der.top(value), SEQUENCE, "ECDSA signature", 2)
    return integer(r, "ECDSA signature"), integer(s, "ECDSA signature")


# Signers ---------------------------------------------------------------------------------

@dataclass
class SignerInfo:
    issuer: Node
    serial: Node
    digest: str  # the hash's name
    signed: dict[str, Node]  # the one value of each signed attribute, by kind
    unsigned: Node | None


Check = Callable[[Node], None]


def _attributes(node: Node, allowed: dict[str, Check], required: Collection[str],
                what: str) -> dict[str, Node]:
    """The attributes of NODE: each of a kind ALLOWED, once, with one value that passes that
    kind's check; each of REQUIRED present."""
    found: dict[str, Node] = {}
    for attribute in children(node):
        kind_node, values = fields(attribute, SEQUENCE, "attribute", 2)
        kind = oid(kind_node)
        if kind not in allowed:
            raise Bad(f"its {what} holds a signed attribute {kind}, which signing does not make")
        if kind in found:
            raise Bad(f"its {what} holds the signed attribute {kind} twice")
        value = one(values, SET, "attribute's one value")
        allowed[kind](value)
        found[kind] = value
    missing = [kind for kind in required if kind not in found]
    if missing:
        raise Bad(f"its {what} lacks the signed attribute {missing[0]}")
    return found


def _is(text: str) -> Check:
    def check_(value: Node) -> None:
        if oid(value) != text:
            raise Bad(f"its signature holds a content type other than {text}")
    return check_


def _octets(value: Node) -> None:
    if not expect(value, OCTETS, "digest").raw:
        raise Bad("its signature holds an empty digest")


def _time(value: Node) -> None:
    if value.tag not in (der.UTC_TIME, der.GENERALIZED_TIME) or not 13 <= len(value.raw) <= 24:
        raise Bad("its signature holds a signing time that is no time")


def _structure(value: Node) -> None:
    children(expect(value, SEQUENCE, "attribute value"))


def _signer(node: Node, what: str, allowed: dict[str, Check], required: Collection[str],
            unsigned: bool) -> SignerInfo:
    """A SignerInfo, field by field: version 1, issuer and serial number, digest algorithm,
    signed attributes, signature algorithm, signature, and (when UNSIGNED) unsigned
    attributes; nothing else."""
    parts = fields(node, SEQUENCE, what, 6, 7 if unsigned else 6)
    version, identifier, digest, signed, signature_algorithm, value = parts[:6]
    if integer(version, f"{what}'s version") != 1:
        raise Bad(f"its {what} is not of version 1 (a signer named by issuer and serial number)")
    issuer, serial = fields(identifier, SEQUENCE, f"{what}'s issuer and serial number", 2)
    expect(issuer, SEQUENCE, f"{what}'s issuer")
    integer(serial, f"{what}'s serial number")
    if digest.whole not in (SIGNER_DIGESTS if what == "signer" else DIGESTS):
        raise Bad(f"its {what} names a digest algorithm that signing does not use")
    if signed.tag != 0xA0:
        raise Bad(f"its {what} holds no signed attributes")
    attributes = _attributes(signed, allowed, required, what)
    kind = SIGNATURE_ALGORITHMS.get(signature_algorithm.whole)
    if kind is None:
        raise Bad(f"its {what} names a signature algorithm that signing does not use")
    octets = expect(value, OCTETS, f"{what}'s signature").raw
    if not octets:
        raise Bad(f"its {what}'s signature is empty")
    if kind == "ecdsa":
        _ecdsa_pair(octets)
    digest_name = DIGESTS[digest.whole]
    found = attributes.get(MESSAGE_DIGEST)
    if found is not None and len(found.raw) != hashlib.new(digest_name).digest_size:
        raise Bad(f"its {what}'s message digest is not of its digest algorithm")
    rest = parts[6:]
    if rest and rest[0].tag != 0xA1:
        raise Bad(f"its {what} holds more than a signer's parts")
    return SignerInfo(issuer, serial, digest_name, attributes, rest[0] if rest else None)


def _signed_data(content_info: Node, version: int, content: str, what: str) -> list[Node]:
    """The fields of the SignedData that CONTENT_INFO holds: version VERSION, one digest
    algorithm, content of type CONTENT, certificates, one set of signers (no CRLs)."""
    parts = children(expect(content_info, SEQUENCE, "content"))
    if len(parts) != 2:
        raise Bad(f"its {what} is no PKCS#7 signed data")
    kind, explicit = parts
    if oid(kind) != SIGNED_DATA or explicit.tag != 0xA0:
        raise Bad(f"its {what} is no PKCS#7 signed data")
    parts = fields(one(explicit, 0xA0, "signed data"), SEQUENCE, "signed data", 5)
    number, algorithms, inner, carried, signers = parts
    if integer(number, f"{what}'s version") != version:
        raise Bad(f"its {what} is not of version {version}")
    expect(algorithms, SET, "set of digest algorithms")
    inner_kind, inner_content = fields(inner, SEQUENCE, "signed content", 2)
    if oid(inner_kind) != content or inner_content.tag != 0xA0:
        raise Bad(f"its {what} signs no content of type {content}")
    if carried.tag != 0xA0:
        raise Bad(f"its {what} carries no certificates where they belong (or carries CRLs)")
    expect(signers, SET, "set of signers")
    return parts


def _content(parts: list[Node]) -> Node:
    """The signed content of the SignedData of PARTS."""
    return one(fields(parts[2], SEQUENCE, "signed content", 2)[1], 0xA0, "signed content")


def _one_digest(parts: list[Node], signer: Node, what: str) -> None:
    """The SignedData's digest algorithms: exactly the one its signer uses."""
    listed = fields(parts[1], SET, "set of digest algorithms", 1)
    if listed[0].whole != fields(signer, SEQUENCE, what, 6, 7)[2].whole:
        raise Bad(f"its {what} lists a digest algorithm other than its signer's")


def _leader(carried: list[Node], signer: SignerInfo, what: str) -> Certificate:
    """The one certificate of CARRIED that SIGNER names."""
    matches = []
    for node in carried:
        read = certificate(node)
        if read.serial.whole == signer.serial.whole and read.issuer.whole == signer.issuer.whole:
            matches.append(read)
    if len(matches) != 1:
        raise Bad(f"its {what}'s certificate is not in it" if not matches else
                  f"its signature carries two certificates that name its {what}")
    return matches[0]


SIGNER_ATTRIBUTES: dict[str, Check] = {
    CONTENT_TYPE: _is(INDIRECT_DATA), MESSAGE_DIGEST: _octets, SIGNING_TIME: _time,
    STATEMENT_TYPE: _structure, OPUS_INFO: _structure}
TIMESTAMP_ATTRIBUTES: dict[str, Check] = {
    CONTENT_TYPE: _is(TST_INFO), MESSAGE_DIGEST: _octets, SIGNING_TIME: _time,
    SIGNING_CERTIFICATE: _structure, SIGNING_CERTIFICATE_V2: _structure,
    ALGORITHM_PROTECTION: _structure}
COUNTERSIGNER_ATTRIBUTES: dict[str, Check] = {
    CONTENT_TYPE: _is(DATA), MESSAGE_DIGEST: _octets, SIGNING_TIME: _time}


def _timestamp(content_info: Node, chain: Collection[str] | None) -> tuple[str, ...]:
    """An RFC 3161 timestamp's SignedData, by the same rules as the signature's."""
    what = "timestamp"
    parts = _signed_data(content_info, 3, TST_INFO, what)
    expect(_content(parts), OCTETS, "timestamp's TSTInfo")
    signer_node = one(parts[4], SET, f"{what}'s one signer")
    signer = _signer(signer_node, f"{what}'s signer", TIMESTAMP_ATTRIBUTES,
                     (CONTENT_TYPE, MESSAGE_DIGEST), unsigned=False)
    _one_digest(parts, signer_node, f"{what}'s signer")
    carried = children(parts[3])
    return _check_certificates(carried, [_leader(carried, signer, f"{what}'s signer")], chain,
                               what, chain_order=True)


def check(data: bytes, chain: Collection[str] | None = None) -> Signer:
    """The signer of the DER PKCS#7 signature DATA, checked as the module says. CHAIN: the
    SHA-256 digests of the certificates the verifier was given (--ca), or None."""
    if len(data) > SIGNATURE_CAP:
        raise Bad(f"its signature is larger than {SIGNATURE_CAP >> 10} KB")
    try:
        return _check(data, chain)
    except (IndexError, ValueError, OverflowError, RecursionError, LookupError):
        raise Bad("its signature cannot be read as DER") from None


def _check(data: bytes, chain: Collection[str] | None) -> Signer:
    parts = _signed_data(der.top(data), 1, INDIRECT_DATA, "signature")
    expect(_content(parts), SEQUENCE, "signed content")
    signers = children(parts[4])
    if len(signers) != 1:
        raise Bad(f"its signature holds {len(signers)} signers, not one")
    signer = _signer(signers[0], "signer", SIGNER_ATTRIBUTES, (CONTENT_TYPE, MESSAGE_DIGEST),
                     unsigned=True)
    _one_digest(parts, signers[0], "signer")
    carried = children(parts[3])
    leader = _leader(carried, signer, "signer")
    leaders = [leader]
    timestamped = False
    stamp_certificates: tuple[str, ...] = ()
    if signer.unsigned is not None:
        attributes = children(signer.unsigned)
        kinds = [oid(fields(a, SEQUENCE, "attribute", 2)[0]) for a in attributes]
        if NESTED in kinds:
            raise Bad("it carries a nested signature (a second signature inside the "
                      "first's unsigned attributes)")
        other = [kind for kind in kinds if kind not in (RFC3161_TIMESTAMP, COUNTERSIGNATURE)]
        if other:
            raise Bad(f"its signature holds an unsigned attribute {other[0]}, which is no "
                      "timestamp")
        if len(attributes) != 1:
            raise Bad("its signature holds more than one timestamp" if attributes else
                      "its signature holds an empty set of unsigned attributes")
        value = one(fields(attributes[0], SEQUENCE, "attribute", 2)[1], SET, "one timestamp")
        if kinds[0] == RFC3161_TIMESTAMP:
            stamp_certificates = _timestamp(value, chain)
        else:
            countersigner = _signer(value, "countersignature", COUNTERSIGNER_ATTRIBUTES,
                                    (MESSAGE_DIGEST, SIGNING_TIME), unsigned=False)
            leaders.append(_leader(carried, countersigner, "countersignature"))
        timestamped = True
    accounted = _check_certificates(carried, leaders, chain, "signature")
    return Signer(name(leader.subject), leader.digest, timestamped, accounted, stamp_certificates)


# Where the signature lies ----------------------------------------------------------------

def of_exe(data: bytes) -> bytes:
    """The PKCS#7 signature of a PE image's one certificate table entry."""
    try:
        header = struct.unpack_from("<I", data, 0x3C)[0]
        if data[:2] != b"MZ" or data[header:header + 4] != b"PE\0\0":
            raise Bad("it is no Windows program")
        optional = header + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        if magic not in (0x10B, 0x20B):
            raise Bad("it is no Windows program")
        directories = optional + (96 if magic == 0x10B else 112)
        count = struct.unpack_from("<I", data, directories - 4)[0]
        if count < 5:
            raise Bad("it carries no signature")
        offset, size = struct.unpack_from("<II", data, directories + 4 * 8)
    except struct.error:
        raise Bad("it is no Windows program") from None
    if offset == 0 and size == 0:
        raise Bad("it carries no signature")
    if offset + size != len(data) or size < 8:
        raise Bad("its certificate table is not the last thing in the file")
    length, revision, kind = struct.unpack_from("<IHH", data, offset)
    if revision != 0x0200 or kind != 0x0002 or length < 8 or length > size:
        raise Bad("its certificate table holds no Authenticode signature")
    if (length + 7) // 8 * 8 < size:
        raise Bad("its certificate table holds more than one signature")
    content = data[offset + 8:offset + length]
    try:
        _, end = der.node(content, 0, len(content))
    except Bad:
        raise Bad("its certificate table holds a damaged signature") from None
    if any(content[end:]) or any(data[offset + length:]):
        raise Bad("its certificate table holds bytes after the signature")
    # One form only: the entry's length counts its padding, which is under 8 zero bytes.
    if length != size or len(content) - end >= 8:
        raise Bad("its certificate table holds more than the signature and its padding")
    return content[:end]


def of_package(data: bytes) -> bytes:
    """The PKCS#7 signature of an MSI package's \\x05DigitalSignature stream."""
    try:
        streams = CompoundFile(data)
        if STREAM not in streams.entries:
            raise Bad("it carries no signature")
        return streams.read(STREAM)
    except (ValueError, IndexError, KeyError, struct.error, UnicodeError):
        raise Bad("it is no package that can be read") from None


def signer_of(path: Path, chain: Collection[str] | None = None) -> Signer:
    """The checked signer of the exe or package PATH (a file of the tool's own copy); CHAIN as
    for `check`."""
    data = path.read_bytes()
    return check(of_package(data) if path.suffix == ".msi" else of_exe(data), chain)


def colons(fingerprint: str) -> str:
    """AB:CD:..., the way openssl prints a fingerprint (and BUILDINFO records it)."""
    return ":".join(fingerprint[i:i + 2] for i in range(0, len(fingerprint), 2))


def pinned(text: str) -> str | None:
    """The SHA-256 fingerprint TEXT gives, as 64 uppercase hex digits: openssl's form
    ("sha256 Fingerprint=AB:CD:..." or its part after "="), Windows' (plain hex, or pairs
    apart), in either case; None when it is none."""
    value = text.split("=", 1)[1] if "=" in text else text
    digits = "".join(c for c in value if c not in ": \t").upper()
    if len(digits) == 64 and all(c in "0123456789ABCDEF" for c in digits):
        return digits
    return None
