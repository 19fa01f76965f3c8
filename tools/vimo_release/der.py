"""DER, read by position: the one reader of a stranger's signatures and certificates.

A structure is read against the fields it must hold, in their order: `fields` gives the
children of a node and refuses more or fewer than the caller allows; `expect` refuses any
other tag. What DER makes unique is kept unique: a length in the fewest bytes (a long form
below 0x80 or with a leading zero byte is refused, as is the indefinite form), one-byte tags
only, an integer in its fewest bytes, an object identifier of at most MAX_ARCS arcs, none of
them over 64 bits. Nothing is read past a node's end and nothing may follow a node whose end
is the end of its data: every byte read belongs to exactly one node.

The reader does work in proportion to the bytes it reads (no arc arithmetic over large
numbers), so a signature within its size cap is read in well under a second. What is wrong is
a `Bad`, in words that fit a one-line refusal ("its signature ...").
"""

from __future__ import annotations

from dataclasses import dataclass

SEQUENCE, SET, INTEGER, OID, OCTETS, BITS, NULL = 0x30, 0x31, 0x02, 0x06, 0x04, 0x03, 0x05
UTC_TIME, GENERALIZED_TIME = 0x17, 0x18
MAX_ARCS = 32
ARC_LIMIT = 1 << 64


class Bad(Exception):
    """What is wrong with a signature's structure, in words."""


@dataclass(frozen=True)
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


def node(data: bytes, position: int, end: int) -> tuple[Node, int]:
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
            raise Bad("its signature holds a length that is no DER length (not in its fewest "
                      "bytes)")
        position += count
    if position + length > end:
        raise Bad("its signature is cut short")
    return Node(tag, data, head, position, position + length), position + length


def top(data: bytes) -> Node:
    """The one element DATA holds, with nothing after it."""
    found, end = node(data, 0, len(data))
    if end != len(data):
        raise Bad("its signature is followed by other bytes")
    return found


def children(parent: Node) -> list[Node]:
    if not parent.tag & 0x20:
        raise Bad("its signature holds a value where a structure belongs")
    found, position = [], parent.start
    while position < parent.end:
        child, position = node(parent.data, position, parent.end)
        found.append(child)
    return found


def expect(found: Node, tag: int, what: str) -> Node:
    if found.tag != tag:
        raise Bad(f"its signature holds no {what} where one belongs")
    return found


def fields(parent: Node, tag: int, what: str, least: int, most: int | None = None) -> list[Node]:
    """The children of PARENT, a node of TAG: at least LEAST, at most MOST (LEAST when None)."""
    found = children(expect(parent, tag, what))
    if not least <= len(found) <= (least if most is None else most):
        raise Bad(f"its signature holds a {what} of {len(found)} parts, which is none")
    return found


def one(parent: Node, tag: int, what: str) -> Node:
    """The one child of PARENT, a node of TAG."""
    return fields(parent, tag, what, 1)[0]


def oid(found: Node) -> str:
    value = expect(found, OID, "object identifier").raw
    if not value or value[-1] & 0x80:
        raise Bad("its signature holds a damaged object identifier")
    numbers, current, fresh = [], 0, True
    for byte in value:
        if fresh and byte == 0x80:
            raise Bad("its signature holds an object identifier not in its fewest bytes")
        current = current << 7 | byte & 0x7F
        if current >= ARC_LIMIT:
            raise Bad("its signature holds an object identifier with an arc over 64 bits")
        fresh = not byte & 0x80
        if fresh:
            numbers.append(current)
            current = 0
            if len(numbers) > MAX_ARCS:
                raise Bad(f"its signature holds an object identifier of more than {MAX_ARCS} "
                          "arcs")
    first = min(numbers[0] // 40, 2)
    return ".".join(map(str, [first, numbers[0] - 40 * first, *numbers[1:]]))


def integer(found: Node, what: str = "number") -> int:
    value = expect(found, INTEGER, what).raw
    if not value or (len(value) > 1 and (value[0] == 0 and value[1] < 0x80
                                         or value[0] == 0xFF and value[1] >= 0x80)):
        raise Bad(f"its signature holds a {what} that is no DER integer")
    return int.from_bytes(value, "big", signed=True)


def bits(found: Node, what: str) -> bytes:
    """The bytes of a BIT STRING of whole bytes."""
    value = expect(found, BITS, what).raw
    if not value or value[0] != 0:
        raise Bad(f"its signature holds a {what} that is no whole bytes")
    return value[1:]


def encoded_oid(text: str) -> bytes:
    """The DER of the object identifier TEXT ("1.2.840..."), for the tables of what may be."""
    numbers = [int(part) for part in text.split(".")]
    body = bytearray()
    for number in [40 * numbers[0] + numbers[1], *numbers[2:]]:
        groups = [number & 0x7F]
        number >>= 7
        while number:
            groups.append(number & 0x7F | 0x80)
            number >>= 7
        body += bytes(reversed(groups))
    return bytes([OID, len(body)]) + bytes(body)


def algorithm(text: str, null: bool) -> bytes:
    """The DER of an AlgorithmIdentifier: the object identifier TEXT, with NULL parameters
    when NULL, else none."""
    body = encoded_oid(text) + (b"\x05\x00" if null else b"")
    return bytes([SEQUENCE, len(body)]) + body
