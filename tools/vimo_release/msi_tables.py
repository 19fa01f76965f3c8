"""What a package (MSI) says of itself, read with msitools' msiinfo under a time limit: its
tables, its folder tree, and the header of its one cabinet. A package may come from someone
else, so the folder tree is checked to be a tree, and the cabinet's header to be that of a
launcher's cabinet, before anything follows the one or unpacks the other: a folder that is
its own ancestor makes msiextract run forever.

A refusal here (`NotAPackage`) says what is wrong without naming the package: its caller does.
"""

from __future__ import annotations

import os
import struct

from . import runner
from .voice import Refused, printable

# Deeper folder trees than this are no package of a launcher (a launcher's is four deep).
MAX_DEPTH = 32
# A launcher's cabinet holds its exe alone; a few more files are still told apart by name.
MAX_CABINET_FILES = 64

Row = dict[str, str]


class NotAPackage(Refused):
    """What is wrong with a package, without its name."""


def table(msi: str | os.PathLike[str], name: str) -> list[Row]:
    """The rows of table NAME as dicts, from msiinfo's export (columns, types, key, rows)."""
    try:
        result = runner.run(["msiinfo", "export", os.fspath(msi), name], limit=runner.tool_limit())
    except runner.TimedOut as error:
        raise NotAPackage(f"msiinfo did not finish reading its {name} table in "
                          f"{error.limit:.0f} s") from None
    if result.returncode != 0:
        raise NotAPackage(f"msiinfo cannot read its {name} table: {result.last_words(1)}")
    text = result.text()
    lines = text.split("\r\n") if "\r\n" in text else text.split("\n")
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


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
    package has one, and msiextract loops on it, so it is refused like any other loop."""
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
    """The Directory table's rows by folder, checked to be a tree."""
    rows = table(msi, "Directory")
    check_tree(parents_of(rows))
    return {row["Directory"]: row for row in rows}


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
    if flags & 0x7:
        raise NotAPackage("its cabinet continues in another one or reserves room of its own")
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


def cabinet_files(msi: str | os.PathLike[str]) -> list[tuple[str, int]]:
    """[(name, size)] of the files in the package's one cabinet, from the cabinet's header: a
    cabinet may hold files that no row of the File table names, and msiextract unpacks them
    all."""
    media = table(msi, "Media")
    if len(media) != 1 or not media[0].get("Cabinet", "").startswith("#"):
        raise NotAPackage("it holds no single cabinet of its own")
    stream = media[0]["Cabinet"][1:]
    try:
        result = runner.run(["msiinfo", "extract", os.fspath(msi), stream],
                            limit=runner.tool_limit())
    except runner.TimedOut as error:
        raise NotAPackage(f"msiinfo did not finish reading its cabinet in {error.limit:.0f} s") \
            from None
    if result.returncode != 0:
        raise NotAPackage("its cabinet cannot be read")
    return cabinet_header(result.stdout)
