"""What a release's launchers and packages hold, checked before any rebuild, and
what differs when the rebuild's are not the same.

`check` tells for each launcher NAME that NAME.exe, NAME.msi and NAME.per-machine.msi are
that launcher: the exe's version information names NAME.exe, and a tenant launcher's compiled
address is that of its slug (under the base domain, when given); each package is named for
NAME and holds NAME.exe, byte for byte. The version and publisher, when given, must be the
exe's and the packages'.

The files are the tool's own copy of a stranger's release: parsed by strict offsets and
bounds, never run; anything that does not parse is reported as such. Each package is read
once, in this process (`msi_tables`): its folder tree must be a tree and its one cabinet's
header that of one whole cabinet, holding the exe alone with the size that the File table
records, no larger than a launcher, before the exe is unpacked in memory and compared with
the release's. No program starts here, so a launcher's check costs milliseconds, not the
start of a program per table.
"""

from __future__ import annotations

import re
import struct
import sys
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

from . import jobs as jobs_of
from . import msi_tables, runner
from .reader import Folder, cap_of
from .voice import Refused

EXE_CAP = cap_of("x.exe")
ADDRESS = re.compile(rb"https://([a-z0-9-]+)\.([A-Za-z0-9.-]+)\0")

Section = tuple[int, int, int, int]


class Unreadable(Exception):
    pass


@dataclass
class Options:
    domain: str | None = None
    version: str | None = None
    publisher: str | None = None
    # The time limit and scratch folder of a program reading a package: no program does now,
    # but the callers still give them.
    limit: float = 120.0
    scratch: Path | None = None


# The exe ------------------------------------------------------------------------------------

def unpack(data: bytes, layout: str, offset: int) -> tuple[int, ...]:
    if offset < 0 or offset + struct.calcsize(layout) > len(data):
        raise Unreadable("it ends inside its headers")
    return struct.unpack_from(layout, data, offset)


def sections(data: bytes) -> tuple[dict[str, Section], tuple[int, int]]:
    """{name: (virtual address, virtual size, file offset, raw size)} and the resource
    directory's (rva, size)."""
    if data[:2] != b"MZ":
        raise Unreadable("it is no Windows program")
    (pe,) = unpack(data, "<I", 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise Unreadable("it is no Windows program")
    count, = unpack(data, "<H", pe + 6)
    optional_size, = unpack(data, "<H", pe + 20)
    optional = pe + 24
    magic, = unpack(data, "<H", optional)
    directories = optional + (112 if magic == 0x20B else 96)
    rva, size = unpack(data, "<II", directories + 2 * 8)
    table: dict[str, Section] = {}
    for index in range(count):
        start = optional + optional_size + 40 * index
        name = data[start:start + 8].rstrip(b"\0").decode("ascii", "replace")
        virtual_size, address, raw_size, raw_offset = unpack(data, "<IIII", start + 8)
        table[name] = (address, virtual_size, raw_offset, raw_size)
    return table, (rva, size)


def file_offset(table: dict[str, Section], rva: int) -> int:
    for address, size, raw_offset, raw_size in table.values():
        if address <= rva < address + max(size, raw_size):
            return raw_offset + rva - address
    raise Unreadable("its resources lie outside its sections")


def version_resource(data: bytes) -> bytes | None:
    """The bytes of the exe's version information (resource type 16), or None."""
    table, (rva, _) = sections(data)
    if not rva:
        return None
    root = file_offset(table, rva)

    def first_entry(directory: int, wanted: int | None = None) -> int | None:
        named, numbered = unpack(data, "<HH", root + directory + 12)
        for index in range(named + numbered):
            identifier, target = unpack(data, "<II", root + directory + 16 + 8 * index)
            if wanted is None or identifier == wanted:
                return target
        return None

    level = first_entry(0, 16)
    for _ in range(2):
        if level is None or not level & 0x80000000:
            return None
        level = first_entry(level & 0x7FFFFFFF)
    if level is None or level & 0x80000000:
        return None
    data_rva, data_size = unpack(data, "<II", root + level)
    start = file_offset(table, data_rva)
    return data[start:start + data_size]


def version_strings(data: bytes) -> dict[str, str]:
    """{name: value} of the exe's version information."""
    found = version_resource(data)
    if found is None:
        raise Unreadable("it has no version information")
    block: bytes = found
    strings: dict[str, str] = {}

    def walk(offset: int, end: int, depth: int) -> None:
        while offset + 6 <= end:
            length, value_length, kind = unpack(block, "<HHH", offset)
            if length < 6 or offset + length > end:
                raise Unreadable("its version information is damaged")
            key_end = offset + 6
            while key_end + 2 <= offset + length and block[key_end:key_end + 2] != b"\0\0":
                key_end += 2
            key = block[offset + 6:key_end].decode("utf-16-le", "replace")
            position = (key_end + 2 + 3) & ~3
            value_size = value_length * 2 if kind == 1 else value_length
            value = block[position:position + value_size]
            if depth == 3:
                strings[key] = value.decode("utf-16-le", "replace").split("\0", 1)[0]
            else:
                children = (position + value_size + 3) & ~3
                if depth > 0 or key == "VS_VERSION_INFO":
                    walk(children, offset + length, depth + 1)
            offset = (offset + length + 3) & ~3

    walk(0, len(block), 0)
    return strings


def addresses(data: bytes) -> list[tuple[str, str]]:
    """The workspace addresses compiled into the exe: [(slug-like first label, rest)]."""
    return [(m.group(1).decode(), m.group(2).decode()) for m in ADDRESS.finditer(data)]


def launcher_named(original_filename: str) -> str:
    """Vimo-acme for "Vimo-acme.exe"."""
    return original_filename[:-4] if original_filename.lower().endswith(".exe") else original_filename


def whose(name: str) -> str:
    """How a message names the launcher NAME: "globex", or "the ordinary launcher"."""
    return name[len("Vimo-"):] if name.startswith("Vimo-") else "the ordinary launcher"


def read_exe(folder: Path, name: str) -> bytes:
    """NAME.exe of the tool's own copy of a release, where it is a hard link to its bundle's."""
    with Folder(folder) as files:
        data, _ = files.read(f"{name}.exe", twin=files.identity(f"{name}.exe"))
    return data


def check_exe(folder: Path, name: str, options: Options) -> list[str]:
    data = read_exe(folder, name)
    strings = version_strings(data)
    found = launcher_named(strings.get("OriginalFilename", ""))
    if found != name:
        if found == "Vimo":
            return [f"{name}.exe holds the ordinary launcher"]
        if found.startswith("Vimo-"):
            return [f"{name}.exe holds the launcher of {whose(found)}"]
        return [f"{name}.exe holds no Vimo launcher (its version information names "
                f"{strings.get('OriginalFilename')!r})"]
    problems = []
    if options.version and strings.get("FileVersion") != options.version:
        problems.append(f"{name}.exe is version {strings.get('FileVersion')}, not {options.version}")
    if options.publisher and strings.get("CompanyName") != options.publisher:
        problems.append(f"{name}.exe names the publisher {strings.get('CompanyName')!r}, "
                        f"not {options.publisher!r}")
    if name.startswith("Vimo-"):
        problems += _address_problems(data, name, options.domain)
    return problems


def _address_problems(data: bytes, name: str, domain: str | None) -> list[str]:
    slug = name[len("Vimo-"):]
    found = addresses(data)
    if any(label == slug and (not domain or rest == domain) for label, rest in found):
        return []
    others = sorted({label for label, rest in found if not domain or rest == domain})
    if len(others) == 1:
        return [f"{name}.exe holds the launcher of {others[0]}: it opens "
                f"https://{others[0]}.{found[0][1]}"]
    return [f"{name}.exe holds no address of the tenant {slug}"
            + (f" under {domain}" if domain else "")]


# The packages -------------------------------------------------------------------------------

def read_package(msi: Path) -> msi_tables.Package:
    """The package MSI of the tool's own copy of a release, read once (`msi_tables`), where
    it is a hard link to its bundle's."""
    try:
        return msi_tables.read(msi)
    except msi_tables.NotAPackage as error:
        raise Unreadable(str(error)) from None


def recorded_exe(package: msi_tables.Package) -> tuple[str, int]:
    """(long file name, recorded size) of the one exe in the package's File table."""
    exes = [row for row in package.table("File")
            if row.get("FileName", "").lower().endswith(".exe")]
    size = exes[0].get("FileSize", "") if len(exes) == 1 else ""
    # The digits 0-9 alone, and few: a column a stranger declares as text may hold "²", a
    # digit to isdigit() and none to int(), or more digits than int() takes.
    if not (size.isascii() and size.isdigit() and len(size) <= 18):
        raise Unreadable("its File table lists no single exe")
    return exes[0]["FileName"].split("|")[-1], int(exes[0]["FileSize"])


def packed_exe(package: msi_tables.Package) -> bytes:
    """The one exe inside the package, no larger than an exe of a release may be: its folder
    tree checked to be a tree, and its cabinet's header to hold the exe alone, of the size
    the File table records, before anything is unpacked."""
    try:
        package.folder_tree()
        _, size = recorded_exe(package)
        if size > EXE_CAP:
            raise Unreadable(f"it packs an exe of {size} bytes, more than any launcher")
        files = package.cabinet_files()
        if len(files) != 1:
            raise Unreadable(f"its cabinet holds {len(files)} files, not just the exe")
        if files[0][1] != size:
            raise Unreadable(f"its cabinet holds an exe of {files[0][1]} bytes, its File table "
                             f"says {size}")
        return package.packed_file(EXE_CAP)
    except msi_tables.NotAPackage as error:
        raise Unreadable(str(error)) from None


def product_of(product_name: str) -> str:
    """Vimo-acme for "Vimo (acme)", Vimo for "Vimo"."""
    found = re.fullmatch(r"Vimo \((.+)\)", product_name)
    return f"Vimo-{found.group(1)}" if found else product_name


def check_msi(folder: Path, name: str, package: str, options: Options) -> list[str]:
    read = read_package(folder / package)
    try:
        properties = read.properties()
    except msi_tables.NotAPackage as error:
        raise Unreadable(str(error)) from None
    found = product_of(properties.get("ProductName", ""))
    if found != name:
        what = ("the ordinary launcher's package" if found == "Vimo"
                else f"the package of {whose(found)}")
        return [f"{package} holds {what}"]
    problems = []
    if options.version and properties.get("ProductVersion") != options.version:
        problems.append(f"{package} is version {properties.get('ProductVersion')}, not "
                        f"{options.version}")
    if options.publisher and properties.get("Manufacturer") != options.publisher:
        problems.append(f"{package} names the publisher {properties.get('Manufacturer')!r}, "
                        f"not {options.publisher!r}")
    # What the package records of its exe first: its name, and a size no larger than a
    # launcher's, before anything is unpacked.
    try:
        read.folder_tree()
        inside_name, size = recorded_exe(read)
    except msi_tables.NotAPackage as error:
        raise Unreadable(str(error)) from None
    if inside_name != f"{name}.exe":
        return problems + [f"{package} installs {inside_name}, not {name}.exe"]
    if size > EXE_CAP:
        return problems + [f"{package} holds an exe of {size} bytes, more than any launcher"]
    ours = read_exe(folder, name)
    exe = packed_exe(read)
    if exe != ours:
        problems.append(f"{package} holds an exe other than {name}.exe"
                        + _other_exe(exe, name, size, len(ours)))
    return problems


def _other_exe(exe: bytes, name: str, size: int, ours: int) -> str:
    try:
        inside = launcher_named(version_strings(exe).get("OriginalFilename", ""))
    except Unreadable:
        inside = name
    if inside != name:
        return f": the launcher of {whose(inside)}"
    if size != ours:
        return f": one of {size} bytes, not {ours}"
    return ""


Result = list[tuple[str, list[str]]]


def check_launcher(folder: Path, name: str, options: Options) -> Result:
    """[(file, problems)] for the launcher NAME's exe and packages."""
    def package_check(package: str) -> Callable[[], list[str]]:
        return lambda: check_msi(folder, name, package, options)

    checks: list[tuple[str, Callable[[], list[str]]]] = [
        (f"{name}.exe", lambda: check_exe(folder, name, options))]
    for package in (f"{name}.msi", f"{name}.per-machine.msi"):
        checks.append((package, package_check(package)))
    results: Result = []
    for file, check_one in checks:
        try:
            results.append((file, check_one()))
        except (Unreadable, OSError) as error:
            results.append((file, [f"{file} cannot be read: {error}"]))
        except Refused as error:
            results.append((file, [str(error)]))
    return results


def check(folder: Path, names: list[str], options: Options, jobs: int) -> Result:
    """[(file, problems)] of every launcher of NAMES, in their order, JOBS at a time."""
    found = jobs_of.each(lambda name: check_launcher(folder, name, options), names, jobs)
    return [item for launcher in found for item in launcher]


# Comparing with the rebuild ------------------------------------------------------------------

def compare_exe(file: str, ours: Path, rebuilt: Path) -> str:
    a, b = ours.read_bytes(), rebuilt.read_bytes()
    try:
        ours_sections, _ = sections(a)
        rebuilt_sections, _ = sections(b)
    except Unreadable as error:
        return f"{file} is no exe this can compare: {error}"
    details = []
    differing = sorted(name for name in set(ours_sections) | set(rebuilt_sections)
                       if name not in ours_sections or name not in rebuilt_sections
                       or section_bytes(a, ours_sections[name])
                       != section_bytes(b, rebuilt_sections[name]))
    if differing:
        details.append("its sections " + ", ".join(differing) + " differ")
    elif a[:0x400] != b[:0x400]:
        details.append("its headers differ")
    try:
        strings_a, strings_b = version_strings(a), version_strings(b)
        for key in sorted(set(strings_a) | set(strings_b)):
            if strings_a.get(key) != strings_b.get(key):
                details.append(f"its {key} is {strings_a.get(key)!r}, rebuilt {strings_b.get(key)!r}")
    except Unreadable:
        details.append("its version information cannot be read")
    if addresses(a) != addresses(b):
        details.append(f"it holds the address(es) {_shown(addresses(a))}, rebuilt "
                       f"{_shown(addresses(b))}")
    if len(a) != len(b):
        details.append(f"it is {len(a)} bytes long, the rebuilt exe {len(b)}")
    return f"{file} differs from the rebuilt exe: " + ("; ".join(details) or "in its bytes")


def _shown(found: list[tuple[str, str]]) -> str:
    return ", ".join(f"https://{label}.{rest}" for label, rest in found) or "none"


def section_bytes(data: bytes, section: Section) -> bytes:
    _, _, raw_offset, raw_size = section
    return data[raw_offset:raw_offset + raw_size]


def compare_msi(file: str, ours: Path, repacked: Path, options: Options) -> str:
    details = []
    try:
        mine, again = read_package(ours), read_package(repacked)
        try:
            a, b = mine.properties(), again.properties()
        except msi_tables.NotAPackage as error:
            raise Unreadable(str(error)) from None
        for key in sorted(set(a) | set(b)):
            if a.get(key) != b.get(key):
                details.append(f"its {key} is {a.get(key)!r}, packed again {b.get(key)!r}")
        if packed_exe(mine) != packed_exe(again):
            details.append("the exe inside differs")
        if not details:
            details.append("its tables or summary information differ")
    except Unreadable as error:
        details.append(f"it cannot be read: {error}")
    return f"{file} differs from the package packed again: " + "; ".join(details)


def main(argv: list[str]) -> int:
    """python3 -m vimo_release.contents check DIR NAME...: the quick check alone, on a folder
    of the caller's (the tests run it so); "  ok:"/"  FAILED:" lines, status 1 on a problem."""
    from .voice import Voice
    voice = Voice("contents")
    if len(argv) < 3 or argv[0] != "check":
        voice.error("usage: python3 -m vimo_release.contents check DIR NAME...")
        return 2
    limit = runner.tool_limit()
    failed = 0
    for file, problems in check(Path(argv[1]), argv[2:], Options(limit=limit), 2):
        for problem in problems:
            voice.say(f"  FAILED: {problem}")
            failed += 1
        if not problems:
            voice.say(f"  ok: {file} is the launcher its name says")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
