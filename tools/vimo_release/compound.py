"""Just enough of the compound file that holds an MSI (MS-CFB) to read and rewrite its streams
in place: make-msi puts a publisher beyond ASCII into a package wixl made, and the fixed
package code and dates into its summary information, so that the same input gives the same
package, byte for byte.
"""

from __future__ import annotations

import hashlib
import struct
import uuid
from collections.abc import Iterator
from pathlib import Path

END_OF_CHAIN = 0xFFFFFFFE
SUMMARY_INFORMATION = "\x05SummaryInformation"
# Namespace of the name-based UUIDs of Vimo's packages. Never change it: every UpgradeCode
# derives from it, and a new one would make the next release install beside the last.
NAMESPACE = uuid.UUID("5b0f7c2e-3d1a-4e8b-9c47-6a2f1d9e8b30")


def braced(value: object) -> str:
    return "{" + str(value).upper() + "}"


class CompoundFile:
    """A compound file's streams, by name, over its bytes."""

    def __init__(self, data: bytes) -> None:
        """Reads the streams' places from DATA, a stranger's bytes perhaps: every sector,
        chain and stream is checked to lie within DATA (ValueError otherwise), and nothing
        grows past what DATA's size allows."""
        if data[:8] != bytes.fromhex("D0CF11E0A1B11AE1") or len(data) < 512:
            raise ValueError("not a compound file")
        self.data = bytearray(data)
        major, _, shift, mini_shift = struct.unpack_from("<HHHH", data, 0x1A)
        if (major, shift) not in ((3, 9), (4, 12)) or mini_shift != 6:
            raise ValueError("a compound file of an unknown version")
        self.sector_size: int = 1 << shift
        self.mini_size: int = 1 << mini_shift
        self.sectors = len(data) // self.sector_size - 1
        fat_count, first_directory = struct.unpack_from("<II", data, 0x2C)
        self.cutoff, first_mini_fat, _, first_difat, difat_count = struct.unpack_from(
            "<IIIII", data, 0x38)
        per_sector = self.sector_size // 4
        if fat_count > self.sectors // per_sector + 1 or difat_count > self.sectors:
            raise ValueError("its allocation table is larger than the file")

        difat = list(struct.unpack_from("<109I", data, 0x4C))
        sector = first_difat
        for _ in range(difat_count):
            entries = struct.unpack_from(f"<{per_sector}I", data, self.offset(sector))
            difat += entries[:-1]
            sector = entries[-1]
        self.fat: list[int] = []
        for sector in difat[:fat_count]:
            self.fat += struct.unpack_from(f"<{per_sector}I", data, self.offset(sector))
        self.mini_fat: list[int] = []
        for sector in self.chain(first_mini_fat, self.fat):
            self.mini_fat += struct.unpack_from(f"<{per_sector}I", data, self.offset(sector))

        self.entries: dict[str, tuple[int, int]] = {}
        self.mini_stream: list[int] = []
        index = 0
        for sector in self.chain(first_directory, self.fat):
            for start in range(self.offset(sector), self.offset(sector) + self.sector_size, 128):
                name_length, kind = struct.unpack_from("<HB", data, start + 0x40)
                first, size = struct.unpack_from("<IQ", data, start + 0x74)
                if major == 3:
                    size &= 0xFFFFFFFF  # version 3 leaves the high half undefined
                if name_length > 64 or size > len(data):
                    raise ValueError("a directory entry is damaged")
                name = data[start:start + max(name_length - 2, 0)].decode("utf-16-le",
                                                                          "surrogatepass")
                if index == 0:
                    self.mini_stream = [self.offset(s) for s in self.chain(first, self.fat)]
                elif kind == 2:
                    self.entries.setdefault(name, (first, size))
                index += 1

    def offset(self, sector: int) -> int:
        if sector >= self.sectors:
            raise ValueError("a sector lies beyond the end of the file")
        return (sector + 1) * self.sector_size

    def chain(self, first: int, table: list[int]) -> Iterator[int]:
        sector, seen = first, 0
        while sector < 0xFFFFFFFA:
            if sector >= len(table):
                raise ValueError("a sector chain leads out of its table")
            yield sector
            sector = table[sector]
            seen += 1
            if seen > len(table):
                raise ValueError("a sector chain loops")

    def runs(self, name: str) -> list[tuple[int, int]]:
        """(file offset, length) of each piece of the stream NAME, in order."""
        first, size = self.entries[name]
        pieces = []
        if size < self.cutoff:
            for sector in self.chain(first, self.mini_fat):
                position = sector * self.mini_size
                if position // self.sector_size >= len(self.mini_stream):
                    raise ValueError("a stream lies beyond the mini stream")
                pieces.append((self.mini_stream[position // self.sector_size]
                               + position % self.sector_size, self.mini_size))
                if len(pieces) * self.mini_size >= size:
                    break
        else:
            for sector in self.chain(first, self.fat):
                pieces.append((self.offset(sector), self.sector_size))
                if len(pieces) * self.sector_size >= size:
                    break
        runs, left = [], size
        for start, length in pieces:
            runs.append((start, min(length, left)))
            left -= runs[-1][1]
        if left:
            raise ValueError("a stream is shorter than its entry says")
        return runs

    def read(self, name: str) -> bytes:
        return b"".join(bytes(self.data[s:s + n]) for s, n in self.runs(name))

    def write(self, name: str, content: bytes) -> None:
        if len(content) != self.entries[name][1]:
            raise ValueError(f"{name!r} would change its size")
        position = 0
        for start, length in self.runs(name):
            self.data[start:start + length] = content[position:position + length]
            position += length


def stream_name(name: str, table: bool = True) -> str:
    """The name of the stream that holds an MSI's table NAME, or with TABLE false, its stream
    NAME (a cabinet): the installer's packed form, two letters of its alphabet to a character,
    any other character as it is."""
    alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz._"
    packed, position = [chr(0x4840)] if table else [], 0
    while position < len(name):
        low = alphabet.find(name[position])
        high = alphabet.find(name[position + 1]) if position + 1 < len(name) else -1
        if low < 0:
            packed.append(name[position])
            position += 1
        elif high >= 0:
            packed.append(chr(0x3800 + low + (high << 6)))
            position += 2
        else:
            packed.append(chr(0x4800 + low))
            position += 1
    if len(packed) > 31:
        raise ValueError(f"the stream name of {name!r} is too long")
    return "".join(packed)


STRING_POOL, STRING_DATA = stream_name("_StringPool"), stream_name("_StringData")
CODEPAGE = "cp1252"  # Windows-1252: the Western European letters
CODEPAGE_NUMBER = 1252


def placeholder(publisher: str) -> str:
    """What goes to wixl in place of a publisher beyond ASCII, which wixl refuses on its
    command line: as many '~' as the publisher has bytes in Windows-1252."""
    return "~" * len(publisher.encode(CODEPAGE))


def put_publisher(msi: Path, publisher: str) -> None:
    """Replaces the placeholder by PUBLISHER in Windows-1252, in the string pool (whose code
    page becomes 1252) and in the summary information's author (whose code page wixl already
    gives as 1252, though it writes UTF-8 there)."""
    compound = CompoundFile(msi.read_bytes())
    wanted = placeholder(publisher).encode("ascii")
    encoded = publisher.encode(CODEPAGE)
    pool, data = compound.read(STRING_POOL), bytearray(compound.read(STRING_DATA))
    found, offset = 0, 0
    for index in range(4, len(pool), 4):
        length, references = struct.unpack_from("<HH", pool, index)
        if length == 0 and references != 0:
            raise ValueError("the string pool holds a string too long for this script")
        if data[offset:offset + length] == wanted:
            data[offset:offset + length] = encoded
            found += 1
        offset += length
    if found != 1:
        raise ValueError(f"the publisher is {found} times in the string pool, not once")
    compound.write(STRING_DATA, bytes(data))
    compound.write(STRING_POOL, struct.pack("<H", CODEPAGE_NUMBER) + pool[2:])
    summary = compound.read(SUMMARY_INFORMATION)
    author = wanted + b"\0"
    if summary.count(author) != 1:
        raise ValueError("the summary information's author is not the publisher")
    compound.write(SUMMARY_INFORMATION, summary.replace(author, encoded + b"\0"))
    msi.write_bytes(compound.data)


def content_digest(compound: CompoundFile) -> str:
    """SHA-256 over every stream's name and bytes but the summary information's."""
    digest = hashlib.sha256()
    for name in sorted(compound.entries):
        if name != SUMMARY_INFORMATION:
            content = compound.read(name)
            digest.update(name.encode("utf-16-le", "surrogatepass") + b"\0\0")
            digest.update(struct.pack("<Q", len(content)) + content)
    return digest.hexdigest()


PID_REVNUMBER, PID_LASTPRINTED, PID_CREATE_DTM, PID_LASTSAVE_DTM = 9, 11, 12, 13
PID_WORDCOUNT = 15
VT_I4, VT_LPSTR, VT_FILETIME = 0x03, 0x1E, 0x40
# The word count's bits: 2 compressed files, 8 installs without administrator rights.
COMPRESSED, NO_ELEVATION = 2, 8


def fixed_summary(summary: bytes, package_code: str, epoch: int,
                  word_count: int | None = None) -> bytes:
    """The summary information property set with PACKAGE_CODE as its revision number, EPOCH
    as every date in it and, if given, WORD_COUNT as its word count."""
    data = bytearray(summary)
    filetime = (epoch + 11644473600) * 10_000_000  # 100 ns since 1601
    section = struct.unpack_from("<I", data, 44)[0]
    count = struct.unpack_from("<I", data, section + 4)[0]
    found = set()
    for index in range(count):
        pid, offset = struct.unpack_from("<II", data, section + 8 + 8 * index)
        value = section + offset
        kind = struct.unpack_from("<H", data, value)[0]
        if pid in (PID_LASTPRINTED, PID_CREATE_DTM, PID_LASTSAVE_DTM) and kind == VT_FILETIME:
            struct.pack_into("<Q", data, value + 4, filetime)
            found.add(pid)
        elif pid == PID_REVNUMBER and kind == VT_LPSTR:
            length = struct.unpack_from("<I", data, value + 4)[0]
            text = package_code.encode("ascii") + b"\0"
            if len(text) != length:
                raise ValueError("the revision number has an unexpected length")
            data[value + 8:value + 8 + length] = text
            found.add(pid)
        elif pid == PID_WORDCOUNT and kind == VT_I4 and word_count is not None:
            struct.pack_into("<i", data, value + 4, word_count)
            found.add(pid)
    if not {PID_REVNUMBER, PID_CREATE_DTM, PID_LASTSAVE_DTM} <= found:
        raise ValueError("the summary information lacks a revision number or its dates")
    if word_count is not None and PID_WORDCOUNT not in found:
        raise ValueError("the summary information lacks a word count")
    return bytes(data)


def make_reproducible(msi: Path, epoch: int, word_count: int | None = None) -> str:
    """Puts the fixed package code and dates (and WORD_COUNT, if given) into the MSI's summary
    information; gives the package code."""
    compound = CompoundFile(msi.read_bytes())
    package_code = braced(uuid.uuid5(NAMESPACE, "package " + content_digest(compound)))
    compound.write(SUMMARY_INFORMATION,
                   fixed_summary(compound.read(SUMMARY_INFORMATION), package_code, epoch,
                                 word_count))
    msi.write_bytes(compound.data)
    return package_code
