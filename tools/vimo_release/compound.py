"""The compound file that holds an MSI (MS-CFB), read as the installer reads it, and its
streams rewritten in place: make-msi puts a publisher beyond ASCII into a package wixl made,
and the fixed package code and dates into its summary information, so that the same input
gives the same package, byte for byte.

A compound file may come from a stranger, so it is read by the rules every reader of it
shares, and whatever two readers could read differently is refused (`Damaged`):

- The header's counts (allocation table sectors, DIFAT sectors, mini allocation table
  sectors) are bounded by the file's size before anything is read, and each chain must be
  exactly as long as its count says.
- Every chain is followed one sector at a time, each sector marked as it is reached: a chain
  that loops, or crosses another chain or a table, is refused at the first sector it shares,
  so no chain grows past the file. The tables are arrays of 32-bit numbers, never lists.
- The directory is walked as a tree from the root entry, as the installer walks it: each
  storage's entries in order (by length, then by their upper-case forms), no name twice in
  one storage, no entry reached twice, and no stream or storage that no path from the root
  reaches. A stream's chain holds exactly the sectors its size needs.
"""

from __future__ import annotations

import hashlib
import struct
import sys
import uuid
from array import array
from collections.abc import Iterator
from pathlib import Path

from .voice import Unreadable

MAGIC = bytes.fromhex("D0CF11E0A1B11AE1")
FREE, END_OF_CHAIN, FAT_SECTOR, DIFAT_SECTOR = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFC
NO_ENTRY = 0xFFFFFFFF
HEADER_DIFAT = 109
MINI_SECTOR = 64
CUTOFF = 4096
# Streams and storages that one compound file may hold: a launcher's package holds about 30.
MAX_ENTRIES = 4096
STORAGE, STREAM, ROOT = 1, 2, 5
SUMMARY_INFORMATION = "\x05SummaryInformation"
# Namespace of the name-based UUIDs of Vimo's packages. Never change it: every UpgradeCode
# derives from it, and a new one would make the next release install beside the last.
NAMESPACE = uuid.UUID("5b0f7c2e-3d1a-4e8b-9c47-6a2f1d9e8b30")


class Damaged(Unreadable, ValueError):
    """What is wrong with a compound file, without its name."""


def braced(value: object) -> str:
    return "{" + str(value).upper() + "}"


def numbers(data: bytes | bytearray, start: int, length: int) -> array[int]:
    """The little-endian 32-bit numbers of DATA[START:START + LENGTH], as a compact array."""
    table = array("I", bytes(data[start:start + length]))
    if sys.byteorder == "big":
        table.byteswap()
    return table


def folded(name: str) -> str:
    """NAME as the compound file compares names: each UTF-16 unit in upper case where that is
    one unit."""
    out = []
    for char in name:
        upper = char.upper()
        out.append(upper if len(upper) == 1 and ord(upper) < 0x10000 else char)
    return "".join(out)


def order_key(name: str) -> tuple[int, str]:
    return len(name), folded(name)


class CompoundFile:
    """A compound file's streams, over its bytes: `entries` are the root's streams by name
    (first sector, size), `storages` the paths of the storages below the root."""

    def __init__(self, data: bytes | bytearray) -> None:
        """Reads DATA, a stranger's bytes perhaps, by the rules above; Damaged otherwise.
        Time and memory grow with DATA's size alone."""
        if len(data) < 1024 or data[:8] != MAGIC:
            raise Damaged("not a compound file")
        # Read in place; copied only when a stream is rewritten (`write`).
        self.data: bytes | bytearray = data
        major, order, shift, mini_shift = struct.unpack_from("<HHHH", data, 0x1A)
        if order != 0xFFFE or (major, shift) not in ((3, 9), (4, 12)) or mini_shift != 6:
            raise Damaged("it is a compound file of an unknown version")
        (directory_count, fat_count, first_directory, _, self.cutoff, first_mini_fat,
         mini_fat_count, first_difat, difat_count) = struct.unpack_from("<9I", data, 0x28)
        self.sector_size: int = 1 << shift
        self.mini_size = MINI_SECTOR
        if self.cutoff != CUTOFF:
            raise Damaged(f"its mini stream cutoff is {self.cutoff}, not {CUTOFF}")
        if major == 3 and directory_count:
            raise Damaged("its header counts directory sectors, which its version does not")
        self.sectors = len(data) // self.sector_size - 1
        per_sector = self.sector_size // 4
        # Every count is bounded by the file's size before anything is read.
        most_fat = -(-self.sectors // per_sector)
        if not 1 <= fat_count <= most_fat:
            raise Damaged(f"its header gives {fat_count} allocation table sectors, and a file "
                          f"of its size has room for {most_fat}")
        needed_difat = -(-max(fat_count - HEADER_DIFAT, 0) // (per_sector - 1))
        if difat_count != needed_difat:
            raise Damaged(f"its header gives {difat_count} DIFAT sectors, and its "
                          f"{fat_count} allocation table sectors need {needed_difat}")
        if mini_fat_count > self.sectors or directory_count > self.sectors:
            raise Damaged("its header counts more sectors than the file holds")

        # What each sector holds, marked as it is reached: no sector serves twice.
        self.used = bytearray(self.sectors)
        header = numbers(data, 0x4C, 4 * HEADER_DIFAT)
        fat_sectors = header[:min(fat_count, HEADER_DIFAT)]
        if any(entry != FREE for entry in header[len(fat_sectors):]):
            raise Damaged("its header lists more allocation table sectors than it counts")
        difat_sectors = array("I")
        sector = first_difat
        for _ in range(difat_count):
            self._mark(sector, "its DIFAT chain")
            difat_sectors.append(sector)
            entries = numbers(data, self.offset(sector), self.sector_size)
            take = min(per_sector - 1, fat_count - len(fat_sectors))
            fat_sectors.extend(entries[:take])
            if any(entry != FREE for entry in entries[take:per_sector - 1]):
                raise Damaged("its DIFAT lists more allocation table sectors than it counts")
            sector = entries[per_sector - 1]
        if sector not in (END_OF_CHAIN, FREE):
            raise Damaged("its DIFAT chain runs on past its count")
        self.fat = array("I")
        for sector in fat_sectors:
            self._mark(sector, "its allocation table")
            self.fat.extend(numbers(data, self.offset(sector), self.sector_size))
        del self.fat[self.sectors:]
        for sector in fat_sectors:
            if sector >= len(self.fat) or self.fat[sector] != FAT_SECTOR:
                raise Damaged("its allocation table does not mark its own sectors")
        for sector in difat_sectors:
            if sector >= len(self.fat) or self.fat[sector] != DIFAT_SECTOR:
                raise Damaged("its allocation table does not mark the DIFAT's sectors")

        self.mini_fat = array("I")
        for sector in self._chain(first_mini_fat, mini_fat_count, "its mini allocation table"):
            self.mini_fat.extend(numbers(data, self.offset(sector), self.sector_size))
        self.directory = self._chain(first_directory, None, "its directory")
        if major == 4 and directory_count != len(self.directory):
            raise Damaged(f"its header gives {directory_count} directory sectors, and its "
                          f"directory chain holds {len(self.directory)}")
        self.entry_count = len(self.directory) * (self.sector_size // 128)
        self._walk()

    # Sectors and chains

    def offset(self, sector: int) -> int:
        if sector >= self.sectors:
            raise Damaged("a sector lies beyond the end of the file")
        return (sector + 1) * self.sector_size

    def _mark(self, sector: int, what: str) -> None:
        if sector >= self.sectors:
            raise Damaged(f"{what} leads beyond the end of the file")
        if self.used[sector]:
            raise Damaged(f"{what} loops, or shares a sector with another chain")
        self.used[sector] = 1

    def _chain(self, first: int, count: int | None, what: str,
               mini: bool = False) -> array[int]:
        """The sectors of the chain from FIRST, COUNT of them (or as many as it has, with COUNT
        None), each marked as it is reached; the chain must end right after them. With MINI,
        the chain runs through the mini allocation table, within the mini stream."""
        table = self.mini_fat if mini else self.fat
        used = self.mini_used if mini else self.used
        out = array("I")
        sector = first
        while sector != END_OF_CHAIN if count is None else len(out) < count:
            if sector == END_OF_CHAIN:
                raise Damaged(f"{what} ends before the {count} sectors its size needs")
            if sector >= len(table) or sector >= len(used):
                raise Damaged(f"{what} leads out of its file")
            if used[sector]:
                raise Damaged(f"{what} loops, or shares a sector with another chain")
            used[sector] = 1
            out.append(sector)
            sector = table[sector]
        if sector != END_OF_CHAIN:
            raise Damaged(f"{what} is longer than its size")
        return out

    # The directory

    def _entry(self, index: int) -> tuple[str, int, int, int, int, int, int]:
        """(name, kind, left, right, child, first sector, size) of directory entry INDEX."""
        per = self.sector_size // 128
        start = self.offset(self.directory[index // per]) + index % per * 128
        length, kind = struct.unpack_from("<HB", self.data, start + 0x40)
        left, right, child = struct.unpack_from("<III", self.data, start + 0x44)
        first, size = struct.unpack_from("<IQ", self.data, start + 0x74)
        if self.sector_size == 512:
            size &= 0xFFFFFFFF  # version 3 leaves the high half undefined
        if kind == 0:
            return "", 0, left, right, child, first, size
        if length % 2 or not 2 <= length <= 64:
            raise Damaged("a directory entry's name is damaged")
        units = struct.unpack_from(f"<{length // 2}H", self.data, start)
        if units[-1] != 0 or 0 in units[:-1]:
            raise Damaged("a directory entry's name is damaged")
        return "".join(map(chr, units[:-1])), kind, left, right, child, first, size

    def _in_order(self, top: int, seen: bytearray) -> Iterator[int]:
        """The entries of one storage's tree from TOP, in order, each marked in SEEN."""
        stack: list[int] = []
        node = top
        while stack or node != NO_ENTRY:
            while node != NO_ENTRY:
                if node >= self.entry_count:
                    raise Damaged("its directory names an entry it does not hold")
                if seen[node]:
                    raise Damaged("its directory reaches an entry twice")
                seen[node] = 1
                stack.append(node)
                node = self._entry(node)[2]
            node = stack.pop()
            yield node
            node = self._entry(node)[3]

    def _walk(self) -> None:
        """Walks the tree from the root: `entries`, `storages` and every stream's sectors."""
        name, kind, _, _, child, first, size = self._entry(0)
        if kind != ROOT:
            raise Damaged("its first directory entry is no root")
        if size > len(self.data):
            raise Damaged("its mini stream is larger than the file")
        self.mini_stream = self._chain(first, -(-size // self.sector_size),
                                       "its mini stream") if size else array("I")
        self.mini_count = -(-size // MINI_SECTOR)
        self.mini_used = bytearray(min(self.mini_count, len(self.mini_fat)))
        self.entries: dict[str, tuple[int, int]] = {}
        self.storages: list[tuple[str, ...]] = []
        self.places: dict[tuple[str, ...], tuple[array[int], bool, int]] = {}
        seen = bytearray(self.entry_count)
        seen[0] = 1
        storages: list[tuple[tuple[str, ...], int]] = [((), child)]
        reached = 0
        while storages:
            path, top = storages.pop()
            last: tuple[int, str] | None = None
            for index in self._in_order(top, seen):
                reached += 1
                if reached > MAX_ENTRIES:
                    raise Damaged(f"it holds more than {MAX_ENTRIES} streams and storages")
                name, kind, _, _, child, first, size = self._entry(index)
                key = order_key(name)
                if last is not None and key <= last:
                    raise Damaged("a storage holds a name twice" if key == last else
                                  "its directory tree is out of order")
                last = key
                if kind == STORAGE:
                    self.storages.append(path + (name,))
                    storages.append((path + (name,), child))
                elif kind == STREAM:
                    if child != NO_ENTRY:
                        raise Damaged("a stream of it has entries below it")
                    self.places[path + (name,)] = self._stream_sectors(first, size)
                    if not path:
                        self.entries[name] = (first, size)
                else:
                    raise Damaged("its directory holds an entry of no known kind")
        per = self.sector_size // 128
        for index in range(self.entry_count):
            start = self.offset(self.directory[index // per]) + index % per * 128
            if not seen[index] and self.data[start + 0x42]:
                raise Damaged("it holds a stream or storage that no path from its root reaches")

    def _stream_sectors(self, first: int, size: int) -> tuple[array[int], bool, int]:
        if size > len(self.data):
            raise Damaged("a stream of it is larger than the file")
        if size == 0:
            return array("I"), False, 0
        if size < self.cutoff:
            sectors = self._chain(first, -(-size // MINI_SECTOR), "a stream's chain", mini=True)
            return sectors, True, size
        return self._chain(first, -(-size // self.sector_size), "a stream's chain"), False, size

    # Streams

    def runs(self, name: str, storage: tuple[str, ...] = ()) -> list[tuple[int, int]]:
        """(file offset, length) of each piece of the stream NAME of the root (or of STORAGE,
        a path of storages below it), in order."""
        sectors, mini, size = self.places[storage + (name,)]
        runs, left = [], size
        for sector in sectors:
            if mini:
                position = sector * MINI_SECTOR
                start = (self.offset(self.mini_stream[position // self.sector_size])
                         + position % self.sector_size)
                length = MINI_SECTOR
            else:
                start, length = self.offset(sector), self.sector_size
            runs.append((start, min(length, left)))
            left -= runs[-1][1]
        return runs

    def read(self, name: str, storage: tuple[str, ...] = ()) -> bytes:
        view = memoryview(self.data)
        try:
            return b"".join(view[s:s + n] for s, n in self.runs(name, storage))
        finally:
            view.release()

    def write(self, name: str, content: bytes) -> None:
        if len(content) != self.entries[name][1]:
            raise ValueError(f"{name!r} would change its size")
        if not isinstance(self.data, bytearray):
            self.data = bytearray(self.data)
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
