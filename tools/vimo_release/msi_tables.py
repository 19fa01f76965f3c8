"""What a package (MSI) says of itself, read in one pass and in this process: its tables, its
folder tree, and its one cabinet, whose header is checked before the exe inside is unpacked.

A package may come from someone else. Its bytes are read once, within the cap of a package
(`reader`); every table is parsed from them by strict offsets, and bounded: at most
MAX_STRINGS strings, MAX_ROWS rows a table, MAX_COLUMNS columns. The folder tree is checked
to be a tree no deeper than MAX_DEPTH before any path is followed, and the cabinet's header to
be that of a launcher's cabinet (one whole cabinet of one folder, no reserved areas, a few
files lying within it, stored or MSZIP-compressed) before anything is unpacked; the exe is
unpacked only when it is the cabinet's one file and no larger than the caller allows, block
by block, each block no larger than it says. Nothing here starts a program, so nothing here
can hang: every loop is bounded by the package's size.

A refusal here (`NotAPackage`) says what is wrong without naming the package: its caller does.
"""

from __future__ import annotations

import os
import struct
import zlib
from pathlib import Path

from .compound import CompoundFile, Damaged, stream_name
from .reader import Folder
from .voice import Unreadable, printable

# Deeper folder trees than this are no package of a launcher (a launcher's is four deep).
MAX_DEPTH = 32
# A launcher's cabinet holds its exe alone; a few more files are still told apart by name.
MAX_CABINET_FILES = 64
# A launcher's package holds about 200 strings, 100 rows in its largest table, and tables of
# at most 8 columns (the installer allows 32).
MAX_STRINGS = 100_000
MAX_ROWS = 10_000
MAX_COLUMNS = 32
# A cabinet's blocks unpack to at most 32 KiB each.
BLOCK = 32768

Row = dict[str, str]

# Bits of a column's type in _Columns.
STRING, NULLABLE, KEY, TEMPORARY = 0x0800, 0x1000, 0x2000, 0x4000
BINARY = 0x0900  # a string column that is valid and nothing else: a stream


class NotAPackage(Unreadable):
    """What is wrong with a package, without its name."""


class Package:
    """A package's tables and streams, parsed from its bytes on demand, each table once."""

    def __init__(self, data: bytes) -> None:
        try:
            self.compound = CompoundFile(data)
        except Damaged as error:
            raise NotAPackage(f"it is no package: {error}") from None
        if self.compound.storages:
            raise NotAPackage("it holds a storage of streams, which no launcher's package does")
        pool = self._stream(stream_name("_StringPool"), "string pool")
        text = self._stream(stream_name("_StringData"), "strings")
        if len(pool) < 4 or len(pool) % 4:
            raise NotAPackage("its string pool is damaged")
        codepage, flags = struct.unpack_from("<HH", pool, 0)
        self.reference = 3 if flags & 0x8000 else 2
        self.codec = codec_of(codepage | (flags & 0x7FFF) << 16)
        if len(pool) // 4 - 1 > MAX_STRINGS:
            raise NotAPackage(f"its string pool holds more than {MAX_STRINGS} strings")
        self.strings = [""]
        offset = 0
        for index in range(4, len(pool), 4):
            length, references = struct.unpack_from("<HH", pool, index)
            if length == 0 and references != 0:
                raise NotAPackage("its string pool holds a string longer than a launcher's")
            if length != 0 and references == 0:  # which readers skip, or not
                raise NotAPackage("its string pool holds a string that nothing refers to")
            if offset + length > len(text):
                raise NotAPackage("its string pool runs past its strings")
            try:
                self.strings.append(text[offset:offset + length].decode(self.codec))
            except UnicodeDecodeError:
                raise NotAPackage("its strings are not in their code page") from None
            offset += length
        if offset != len(text):
            raise NotAPackage("its string pool does not account for its strings, byte for byte")
        self.tables: dict[str, list[Row]] = {}
        names = [row["Name"] for row in self._rows(stream_name("_Tables"), [("Name", STRING)],
                                                   "_Tables")]
        self.names = set(names)
        if "" in self.names or len(self.names) != len(names):
            raise NotAPackage("its _Tables table names a table twice, or none")
        self.columns: dict[str, list[tuple[str, int]]] = {}
        for row in self._rows(stream_name("_Columns"),
                              [("Table", STRING), ("Number", 2), ("Name", STRING),
                               ("Type", 2)], "_Columns"):
            listed = self.columns.setdefault(row["Table"], [])
            if row["Number"] != str(len(listed) + 1) or len(listed) == MAX_COLUMNS:
                raise NotAPackage(f"its table {printable(row['Table'])} has its columns out "
                                  f"of order, or more than {MAX_COLUMNS}")
            # A column without a name or a type is no column the installer can open.
            if not row["Name"] or not row["Type"] or any(row["Name"] == name
                                                         for name, _ in listed):
                raise NotAPackage(f"its table {printable(row['Table'])} has a column without "
                                  "a name or a type, or a name twice")
            listed.append((row["Name"], int(row["Type"]) & 0xFFFF))

    def _stream(self, name: str, what: str) -> bytes:
        if name not in self.compound.entries:
            raise NotAPackage(f"it has no {what}")
        return self.compound.read(name)

    def _rows(self, stream: str, columns: list[tuple[str, int]], table: str) -> list[Row]:
        """The rows of the table in STREAM (column by column, as the installer stores
        them): integers in decimal, a null as ""."""
        data = self._stream(stream, f"{table} table") if stream in self.compound.entries else b""
        widths = []
        for _, kind in columns:
            if kind & STRING or (kind & ~NULLABLE) == BINARY:
                widths.append(2 if (kind & ~NULLABLE) == BINARY else self.reference)
            elif kind & 0xFF in (1, 2):
                widths.append(2)
            elif kind & 0xFF == 4:
                widths.append(4)
            else:
                raise NotAPackage(f"its table {printable(table)} has a column of no known type")
        width = sum(widths)
        if not width or len(data) % width:
            raise NotAPackage(f"its table {printable(table)} is damaged")
        count = len(data) // width
        if count > MAX_ROWS:
            raise NotAPackage(f"its table {printable(table)} has more than {MAX_ROWS} rows")
        rows: list[Row] = [{} for _ in range(count)]
        offset = 0
        for (name, kind), size in zip(columns, widths):
            for row in rows:
                value = int.from_bytes(data[offset:offset + size], "little")
                offset += size
                if (kind & ~NULLABLE) == BINARY:
                    row[name] = ""
                elif kind & STRING:
                    if value >= len(self.strings):
                        raise NotAPackage(f"its table {printable(table)} names a string it "
                                          "does not hold")
                    row[name] = self.strings[value]
                else:
                    row[name] = str(value - (1 << (8 * size - 1))) if value else ""
        return rows

    def table(self, name: str) -> list[Row]:
        """The rows of table NAME as dicts, in the order the package holds them."""
        if name not in self.tables:
            if name not in self.names or name not in self.columns:
                raise NotAPackage(f"it has no {printable(name)} table")
            self.tables[name] = self._rows(stream_name(name), self.columns[name], name)
        return self.tables[name]

    def properties(self) -> dict[str, str]:
        return {row["Property"]: row["Value"] for row in self.table("Property")
                if "Property" in row and "Value" in row}

    def folder_tree(self) -> dict[str, Row]:
        """The Directory table's rows by folder, checked to be a tree."""
        rows = self.table("Directory")
        check_tree(parents_of(rows))
        return {row["Directory"]: row for row in rows}

    def cabinet(self) -> bytes:
        """The package's one cabinet, a stream of its own that the Media table names."""
        media = self.table("Media")
        if len(media) != 1 or not media[0].get("Cabinet", "").startswith("#"):
            raise NotAPackage("it holds no single cabinet of its own")
        name = media[0]["Cabinet"][1:]
        try:
            stream = stream_name(name, table=False)
        except ValueError:
            stream = ""
        if stream not in self.compound.entries:
            raise NotAPackage("its cabinet cannot be read")
        return self._stream(stream, "cabinet")

    def cabinet_files(self) -> list[tuple[str, int]]:
        """[(name, size)] of the files in the package's one cabinet, from the cabinet's
        header: a cabinet may hold files that no row of the File table names."""
        return cabinet_header(self.cabinet())

    def packed_file(self, cap: int) -> bytes:
        """The cabinet's one file, unpacked, when it is no larger than CAP."""
        return unpack_one(self.cabinet(), cap)


def codec_of(codepage: int) -> str:
    """Python's name of the package's code page: 0 (neutral) reads as Windows-1252."""
    name = {0: "cp1252", 65001: "utf-8", 1252: "cp1252"}.get(codepage, f"cp{codepage}")
    try:
        "".encode(name)
    except LookupError:
        raise NotAPackage(f"its strings are in the code page {codepage}, which this tool "
                          "does not know") from None
    return name


def read(msi: str | os.PathLike[str]) -> Package:
    """The package MSI, read once: a regular file within the cap of a package, with one name
    or a second one in its bundle (a hard link that the tool made)."""
    path = Path(msi)
    with Folder(path.parent if str(path.parent) else ".", str(path.parent)) as folder:
        data, _ = folder.read(path.name, twin=folder.identity(path.name))
    return Package(data)


def table(msi: str | os.PathLike[str], name: str) -> list[Row]:
    """The rows of table NAME of the package MSI."""
    return read(msi).table(name)


def parents_of(directories: list[Row]) -> dict[str, str]:
    """{folder: its parent ("" for a root)} of the Directory table's rows."""
    parents: dict[str, str] = {}
    for row in directories:
        folder = row.get("Directory", "")
        if not folder or folder in parents:
            raise NotAPackage("its Directory table names a folder twice, or none")
        parents[folder] = row.get("Directory_Parent", "")
    return parents


def check_tree(parents: dict[str, str]) -> None:
    """Every folder leads to a root within MAX_DEPTH steps, each step to a folder the table
    names. The installer takes a folder that is its own parent for a root; no launcher's
    package has one, and an unpacker that follows parents loops on it, so it is refused like
    any other loop."""
    for folder in sorted(parents):
        path = [folder]
        current = folder
        while parents[current]:
            parent = parents[current]
            if parent == current:
                raise NotAPackage(f"its Directory table makes the folder {printable(current)} "
                                  "its own parent")
            if parent in path:
                loop = path[path.index(parent):] + [parent]
                raise NotAPackage(f"its Directory table makes the folder {printable(parent)} "
                                  f"its own ancestor ({' > '.join(map(printable, loop))})")
            if parent not in parents:
                raise NotAPackage(f"its Directory table gives the folder {printable(current)} "
                                  f"the parent {printable(parent)}, which it does not hold")
            if len(path) > MAX_DEPTH:
                raise NotAPackage(f"its Directory table nests folders more than {MAX_DEPTH} deep")
            path.append(parent)
            current = parent


def folder_tree(msi: str | os.PathLike[str]) -> dict[str, Row]:
    """The Directory table's rows of the package MSI by folder, checked to be a tree."""
    return read(msi).folder_tree()


def _field(data: bytes, layout: str, offset: int) -> tuple[int, ...]:
    if offset < 0 or offset + struct.calcsize(layout) > len(data):
        raise NotAPackage("its cabinet ends inside its header")
    return struct.unpack_from(layout, data, offset)


def cabinet_header(cab: bytes) -> list[tuple[str, int]]:
    """[(name, size)] of the files in the cabinet CAB, read from its header alone, which must
    be that of one whole cabinet (no set of several, no reserved areas) of one folder whose
    files lie within it."""
    if cab[:4] != b"MSCF":
        raise NotAPackage("its cabinet cannot be read")
    (size,) = _field(cab, "<I", 8)
    (files_at,) = _field(cab, "<I", 16)
    minor, major, folders, count, flags = _field(cab, "<BBHHH", 24)
    if size != len(cab):
        raise NotAPackage(f"its cabinet says it is {size} bytes long, but is {len(cab)}")
    if (major, minor) != (1, 3):
        raise NotAPackage(f"its cabinet is of version {major}.{minor}, not 1.3")
    if flags & 0x3:
        raise NotAPackage("its cabinet continues in another one")
    if flags & 0x4:
        raise NotAPackage("its cabinet reserves room of its own")
    if folders != 1 or not 1 <= count <= MAX_CABINET_FILES:
        raise NotAPackage(f"its cabinet holds {folders} folders and {count} files, not one "
                          "folder of a few files")
    files = []
    offset = files_at
    for _ in range(count):
        length, _start, folder = _field(cab, "<IIH", offset)
        if folder != 0:
            raise NotAPackage("its cabinet names a folder it does not hold")
        end = cab.find(b"\0", offset + 16, offset + 16 + 256)
        if end < 0:
            raise NotAPackage("its cabinet is damaged")
        files.append((cab[offset + 16:end].decode("latin-1"), length))
        offset = end + 1
    return files


def unpack_one(cab: bytes, cap: int) -> bytes:
    """The one file of the cabinet CAB (checked by cabinet_header), stored or MSZIP, when its
    size is at most CAP: each block unpacks to the size it gives, and they add up to the
    file's, or the cabinet is refused."""
    files = cabinet_header(cab)
    if len(files) != 1:
        raise NotAPackage(f"its cabinet holds {len(files)} files, not just the exe")
    size = files[0][1]
    if size > cap:
        raise NotAPackage(f"its cabinet holds a file of {size} bytes, more than any launcher")
    first, blocks, method = _field(cab, "<IHH", 36)
    (start,) = _field(cab, "<I", 36 + 8 + 4)
    if start != 0:
        raise NotAPackage("its cabinet's file does not start its folder")
    if method & 0xF not in (0, 1):
        raise NotAPackage("its cabinet is packed in a way no launcher's is")
    if blocks > size // BLOCK + 1:
        raise NotAPackage("its cabinet is damaged: it has more blocks than its file needs")
    out: list[bytes] = []
    total, offset, history = 0, first, b""
    for _ in range(blocks):
        _sum, packed, unpacked = _field(cab, "<IHH", offset)
        body = cab[offset + 8:offset + 8 + packed]
        offset += 8 + packed
        if len(body) != packed or unpacked > BLOCK or total + unpacked > size:
            raise NotAPackage("its cabinet is damaged")
        if method & 0xF == 0:
            block = body
        else:
            if body[:2] != b"CK":
                raise NotAPackage("its cabinet is damaged")
            try:
                inflate = (zlib.decompressobj(-15, zdict=history) if history
                           else zlib.decompressobj(-15))
                # Never more than the block may hold: a small block can say a great deal.
                block = inflate.decompress(body[2:], unpacked + 1)
            except zlib.error:
                raise NotAPackage("its cabinet is damaged") from None
            if not inflate.eof or inflate.unused_data or inflate.unconsumed_tail:
                raise NotAPackage("its cabinet is damaged")
        if len(block) != unpacked:
            raise NotAPackage("its cabinet is damaged")
        out.append(block)
        total += unpacked
        history = (history + block)[-BLOCK:]
    if total != size:
        raise NotAPackage(f"its cabinet holds {total} bytes of its exe, its header says {size}")
    return b"".join(out)
