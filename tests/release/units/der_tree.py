"""A signature as a tree to edit, for the tests: parse() makes [tag, content] lists of a DER
value we made ourselves (content: a list of children for a structure, bytes for a value),
encode() makes DER of such a tree again, with every length in its fewest bytes unless a node
holds a third item "long" (its length then in the long form, one byte more). at() walks a
path of child indexes; signed() makes a small PE signed by osslsigncode."""

import struct
import subprocess
from pathlib import Path


def parse(data):
    tree, end = _parse(data, 0)
    assert end == len(data)
    return tree


def _parse(data, position):
    tag, first = data[position], data[position + 1]
    position += 2
    if first < 0x80:
        length = first
    else:
        count = first & 0x7F
        length = int.from_bytes(data[position:position + count], "big")
        position += count
    content = data[position:position + length]
    if tag & 0x20:
        children, inner = [], 0
        while inner < len(content):
            child, inner = _parse(content, inner)
            children.append(child)
        return [tag, children], position + length
    return [tag, content], position + length


def length_of(size, long=False):
    if size < 0x80 and not long:
        return bytes([size])
    body = size.to_bytes(max(1, (size.bit_length() + 7) // 8), "big")
    return bytes([0x80 | len(body)]) + body


def encode(tree):
    tag, content = tree[0], tree[1]
    body = b"".join(encode(child) for child in content) if isinstance(content, list) else content
    return bytes([tag]) + length_of(len(body), len(tree) > 2 and tree[2] == "long") + body


def at(tree, *path):
    for index in path:
        tree = tree[1][index]
    return tree


# Where a SignedData keeps its parts: ContentInfo [1] -> [0] -> SignedData.
SIGNED_DATA = (1, 0)
CERTIFICATES = (*SIGNED_DATA, 3)
SIGNER = (*SIGNED_DATA, 4, 0)


def small_pe():
    """A PE32+ image of headers and one empty page, which osslsigncode signs."""
    image = bytearray(0x400)
    image[:2] = b"MZ"
    struct.pack_into("<I", image, 0x3C, 0x40)
    image[0x40:0x44] = b"PE\0\0"
    optional = 0x40 + 24
    struct.pack_into("<H", image, optional, 0x20B)
    struct.pack_into("<I", image, optional + 108, 16)
    return bytes(image)


def signed(folder, certificate, key, extra=(), issuers=()):
    """The DER signature osslsigncode makes for a small PE with CERTIFICATE and KEY, the
    ISSUERS added (-ac), EXTRA arguments (a timestamp server)."""
    folder = Path(folder)
    (folder / "small.exe").write_bytes(small_pe())
    out = folder / "signed.exe"
    out.unlink(missing_ok=True)
    added = [part for issuer in issuers for part in ("-ac", str(issuer))]
    subprocess.run(["osslsigncode", "sign", "-h", "sha256", "-n", "Vimo", "-certs",
                    str(certificate), *added, "-key", str(key), *extra, "-in",
                    str(folder / "small.exe"), "-out", str(out)], check=True,
                   capture_output=True)
    (folder / "signature.der").unlink(missing_ok=True)
    subprocess.run(["osslsigncode", "extract-signature", "-in", str(out), "-out",
                    str(folder / "signature.der")], check=True, capture_output=True)
    return (folder / "signature.der").read_bytes(), out.read_bytes()
