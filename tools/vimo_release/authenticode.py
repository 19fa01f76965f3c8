"""An Authenticode signature taken apart, by strict rules, before any tool's verdict on it
counts: the PKCS#7 SignedData of an exe's certificate table or of a package's
\\x05DigitalSignature stream, read as DER here.

A signature that passes holds exactly one signer, identified by issuer and serial number and
found once among the certificates it carries; nothing in it that is not signed but the timestamp
countersignature (RFC 3161, or the older PKCS#9 kind), which itself holds one signer and
nothing unsigned. Everything else is refused by name: a nested signature (a second signature,
of anyone, hidden in the first's unsigned attributes), any other unsigned blob, a second entry
in the exe's certificate table, bytes after the signature. What passes gives the signer
certificate's subject and SHA-256 fingerprint, for the verifier to compare with the one it
pinned and the one BUILDINFO names.

osslsigncode still checks the cryptography and the chain: neither verdict stands alone.
"""

from __future__ import annotations

import hashlib
import struct
from dataclasses import dataclass
from pathlib import Path

from .compound import CompoundFile
from .voice import printable

SIGNATURE_CAP = 1 << 20
DEPTH_CAP = 32
SIGNED_DATA = "1.2.840.113549.1.7.2"
NESTED = "1.3.6.1.4.1.311.2.4.1"
RFC3161_TIMESTAMP = "1.3.6.1.4.1.311.3.3.1"
COUNTERSIGNATURE = "1.2.840.113549.1.9.6"
STREAM = "\x05DigitalSignature"
NAMES = {"2.5.4.3": "CN", "2.5.4.6": "C", "2.5.4.7": "L", "2.5.4.8": "ST", "2.5.4.10": "O",
         "2.5.4.11": "OU", "2.5.4.5": "serialNumber", "1.2.840.113549.1.9.1": "emailAddress"}
SEQUENCE, SET, INTEGER, OID, OCTETS = 0x30, 0x31, 0x02, 0x06, 0x04


class Bad(Exception):
    """What is wrong with a signature's structure, in words."""


@dataclass
class Signer:
    subject: str
    fingerprint: str  # 64 uppercase hex digits
    timestamped: bool


@dataclass
class Node:
    tag: int
    data: bytes
    head: int  # of the tag, in data
    start: int  # of the content
    end: int

    @property
    def raw(self) -> bytes:
        """The content."""
        return self.data[self.start:self.end]

    @property
    def whole(self) -> bytes:
        """Tag, length and content."""
        return self.data[self.head:self.end]


def _node(data: bytes, position: int, end: int) -> tuple[Node, int]:
    """The DER element at POSITION, which must end by END; and where the next begins."""
    if position + 2 > end:
        raise Bad("its signature is cut short")
    head = position
    tag, first = data[position], data[position + 1]
    if tag & 0x1F == 0x1F:
        raise Bad("its signature holds a tag of more than one byte")
    position += 2
    if first < 0x80:
        length = first
    else:
        count = first & 0x7F
        if count == 0 or count > 4 or position + count > end:
            raise Bad("its signature holds a length that is no DER length")
        length = int.from_bytes(data[position:position + count], "big")
        if length < 0x80 or data[position] == 0:
            raise Bad("its signature holds a length that is no DER length")
        position += count
    if position + length > end:
        raise Bad("its signature is cut short")
    return Node(tag, data, head, position, position + length), position + length


def children(node: Node, depth: int = 0) -> list[Node]:
    if not node.tag & 0x20:
        raise Bad("its signature holds a value where a structure belongs")
    if depth > DEPTH_CAP:
        raise Bad("its signature is nested too deeply")
    found, position = [], node.start
    while position < node.end:
        child, position = _node(node.data, position, node.end)
        found.append(child)
    return found


def _expect(node: Node, tag: int, what: str) -> Node:
    if node.tag != tag:
        raise Bad(f"its signature holds no {what} where one belongs")
    return node


def oid(node: Node) -> str:
    value = _expect(node, OID, "object identifier").raw
    if not value or value[-1] & 0x80:
        raise Bad("its signature holds a damaged object identifier")
    numbers, current = [], 0
    for byte in value:
        current = current << 7 | byte & 0x7F
        if not byte & 0x80:
            numbers.append(current)
            current = 0
    first = min(numbers[0] // 40, 2)
    return ".".join(map(str, [first, numbers[0] - 40 * first, *numbers[1:]]))


def name(node: Node) -> str:
    """A distinguished name as "CN=..., O=...", in the certificate's order, escaped."""
    parts = []
    for rdn in children(_expect(node, SEQUENCE, "name")):
        for pair in children(_expect(rdn, SET, "name")):
            fields = children(_expect(pair, SEQUENCE, "name"))
            if len(fields) != 2:
                raise Bad("its signature holds a damaged name")
            kind, value = fields
            if value.tag == 0x1E:
                text = value.raw.decode("utf-16-be", "replace")
            else:
                text = value.raw.decode("utf-8" if value.tag == 0x0C else "latin-1", "replace")
            parts.append(f"{NAMES.get(oid(kind), oid(kind))}={text}")
    return printable(", ".join(parts))


def signed_data(content_info: Node) -> list[Node]:
    """The parts of the SignedData that CONTENT_INFO holds."""
    parts = children(_expect(content_info, SEQUENCE, "content"))
    if len(parts) != 2 or oid(parts[0]) != SIGNED_DATA or parts[1].tag != 0xA0:
        raise Bad("its signature is no PKCS#7 signed data")
    inner = children(parts[1])
    if len(inner) != 1:
        raise Bad("its signature is no PKCS#7 signed data")
    return children(_expect(inner[0], SEQUENCE, "signed data"))


@dataclass
class Parts:
    certificates: list[Node]
    signers: list[Node]


def parts_of(content_info: Node) -> Parts:
    fields = signed_data(content_info)
    if len(fields) < 4 or fields[0].tag != INTEGER or fields[1].tag != SET:
        raise Bad("its signature is no PKCS#7 signed data")
    certificates: list[Node] = []
    rest = fields[3:]
    if rest and rest[0].tag == 0xA0:
        certificates = children(rest.pop(0))
    if rest and rest[0].tag == 0xA1:
        rest.pop(0)
    if len(rest) != 1:
        raise Bad("its signature holds more than its signed data's parts")
    return Parts(certificates, children(_expect(rest[0], SET, "set of signers")))


def _attributes(node: Node) -> list[tuple[str, list[Node]]]:
    found = []
    for attribute in children(node):
        fields = children(_expect(attribute, SEQUENCE, "attribute"))
        if len(fields) != 2:
            raise Bad("its signature holds a damaged attribute")
        found.append((oid(fields[0]), children(_expect(fields[1], SET, "set of values"))))
    return found


def _signer_fields(signer: Node) -> tuple[Node, Node | None]:
    """The issuer-and-serial of a SignerInfo, and its unsigned attributes (if any)."""
    fields = children(_expect(signer, SEQUENCE, "signer"))
    if len(fields) < 5 or fields[0].tag != INTEGER:
        raise Bad("its signature holds a damaged signer")
    unsigned = fields[-1] if fields[-1].tag == 0xA1 else None
    identifier = _expect(fields[1], SEQUENCE, "signer's issuer and serial number "
                         "(a signer named otherwise)")
    return identifier, unsigned


def _bare_signer(signer: Node, what: str) -> None:
    """A countersignature's signer: no unsigned attributes at all."""
    if _signer_fields(signer)[1] is not None:
        raise Bad(f"its {what} holds unsigned attributes")


def _one_signer(content_info: Node, what: str) -> Parts:
    parts = parts_of(content_info)
    if len(parts.signers) != 1:
        raise Bad(f"its {what} holds {len(parts.signers)} signers, not one")
    return parts


def check(der: bytes) -> Signer:
    """The signer of the DER PKCS#7 signature DER, checked as the module says."""
    if len(der) > SIGNATURE_CAP:
        raise Bad(f"its signature is larger than {SIGNATURE_CAP >> 10} KB")
    top, end = _node(der, 0, len(der))
    if end != len(der):
        raise Bad("its signature is followed by other bytes")
    parts = _one_signer(top, "signature")
    identifier, unsigned = _signer_fields(parts.signers[0])
    timestamped = False
    if unsigned is not None:
        seen = set()
        for kind, values in _attributes(unsigned):
            if kind == NESTED:
                raise Bad("it carries a nested signature (a second signature inside the "
                          "first's unsigned attributes)")
            if kind not in (RFC3161_TIMESTAMP, COUNTERSIGNATURE):
                raise Bad(f"its signature holds an unsigned attribute {kind}, which is no "
                          "timestamp")
            if kind in seen or len(values) != 1:
                raise Bad("its signature holds more than one timestamp")
            seen.add(kind)
            if kind == RFC3161_TIMESTAMP:
                _bare_signer(_one_signer(values[0], "timestamp").signers[0], "timestamp")
            else:
                _bare_signer(values[0], "countersignature")
            timestamped = True
    named = children(identifier)
    if len(named) != 2 or named[1].tag != INTEGER:
        raise Bad("its signature names its signer by no issuer and serial number")
    issuer, serial = named
    matches = []
    for certificate in parts.certificates:
        tbs = children(_expect(children(_expect(certificate, SEQUENCE, "certificate"))[0],
                                SEQUENCE, "certificate"))
        fields = tbs[1:] if tbs and tbs[0].tag == 0xA0 else tbs
        if len(fields) < 5:
            raise Bad("its signature holds a damaged certificate")
        if fields[0].whole == serial.whole and fields[2].whole == issuer.whole:
            matches.append((certificate, fields[4]))
    if len(matches) != 1:
        raise Bad("its signer's certificate is not in it" if not matches else
                  "its signature carries two certificates that name its signer")
    certificate, subject = matches[0]
    fingerprint = hashlib.sha256(certificate.whole).hexdigest().upper()
    return Signer(name(subject), fingerprint, timestamped)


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
        _, end = _node(content, 0, len(content))
    except Bad:
        raise Bad("its certificate table holds a damaged signature") from None
    if any(content[end:]) or any(data[offset + length:]):
        raise Bad("its certificate table holds bytes after the signature")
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


def signer_of(path: Path) -> Signer:
    """The checked signer of the exe or package PATH (a file of the tool's own copy)."""
    data = path.read_bytes()
    return check(of_package(data) if path.suffix == ".msi" else of_exe(data))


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
