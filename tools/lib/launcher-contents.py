#!/usr/bin/env python3
"""What a release's launchers and packages hold, for tools/verify-release (run, not imported):

    launcher-contents.py check DIR [--domain D] [--version V] [--publisher P] [--jobs N] NAME...
        Checks in seconds, before any rebuild, that DIR/NAME.exe, DIR/NAME.msi and
        DIR/NAME.per-machine.msi are the launcher NAME (Vimo or Vimo-<slug>): the exe's version
        information names NAME.exe, and a tenant launcher's compiled address is that of its
        slug (under D, when given); each package is named for NAME and holds DIR/NAME.exe, byte
        for byte. V and P, when given, must be the exe's and packages' version and publisher.
        Prints "  ok: ..." or "  FAILED: ..." per file; exits 1 if anything failed.
    launcher-contents.py compare-exe NAME.exe OURS REBUILT
    launcher-contents.py compare-msi NAME.msi OURS REPACKED
        One line on what differs between two exes (sections, version information, address) or
        two packages (product properties, the exe inside, the rest).

The files come from whoever handed over the release: they are read through
release_reader.py (regular files within their size caps), parsed by strict offsets and
bounds, never run; anything that does not parse is reported as such. msiinfo and msiextract
run under a time limit (120 s, or VIMO_TOOL_TIME_LIMIT seconds), msiextract also under a file
size limit; a package's folder tree must be a tree and its one cabinet's header that of one
whole cabinet (tools/vimo_release/msi_tables.py), holding the exe alone with the size that
the File table records, no larger than a launcher, before anything is unpacked; then the exe
is compared in blocks with the release's.
"""

import os
import re
import struct
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from release_reader import Folder, Refused, cap_of  # noqa: E402
from vimo_release import msi_tables  # noqa: E402

TIME_LIMIT = int(os.environ.get("VIMO_TOOL_TIME_LIMIT", "120"))
EXE_CAP = cap_of("x.exe")

ADDRESS = re.compile(rb"https://([a-z0-9-]+)\.([A-Za-z0-9.-]+)\0")


class Unreadable(Exception):
    pass


# The exe ------------------------------------------------------------------------------------

def unpack(data, layout, offset):
    if offset < 0 or offset + struct.calcsize(layout) > len(data):
        raise Unreadable("it ends inside its headers")
    return struct.unpack_from(layout, data, offset)


def sections(data):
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
    resources = unpack(data, "<II", directories + 2 * 8)
    table = {}
    for index in range(count):
        start = optional + optional_size + 40 * index
        name = data[start:start + 8].rstrip(b"\0").decode("ascii", "replace")
        size, address, raw_size, raw_offset = unpack(data, "<IIII", start + 8)
        table[name] = (address, size, raw_offset, raw_size)
    return table, resources


def file_offset(table, rva):
    for address, size, raw_offset, raw_size in table.values():
        if address <= rva < address + max(size, raw_size):
            return raw_offset + rva - address
    raise Unreadable("its resources lie outside its sections")


def version_resource(data):
    """The bytes of the exe's version information (resource type 16), or None."""
    table, (rva, size) = sections(data)
    if not rva:
        return None
    root = file_offset(table, rva)

    def first_entry(directory, wanted=None):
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


def version_strings(data):
    """{name: value} of the exe's version information."""
    block = version_resource(data)
    if block is None:
        raise Unreadable("it has no version information")
    strings = {}

    def walk(offset, end, depth):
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


def addresses(data):
    """The workspace addresses compiled into the exe: [(slug-like first label, rest)]."""
    return [(m.group(1).decode(), m.group(2).decode()) for m in ADDRESS.finditer(data)]


def launcher_named(original_filename):
    """Vimo-acme for "Vimo-acme.exe"."""
    return original_filename[:-4] if original_filename.lower().endswith(".exe") else original_filename


def whose(name):
    """How a message names the launcher NAME: "globex", or "the ordinary launcher"."""
    return name[len("Vimo-"):] if name.startswith("Vimo-") else "the ordinary launcher"


def check_exe(folder, name, domain, version, publisher):
    with Folder(folder) as files:
        data, _ = files.read(f"{name}.exe")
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
    if version and strings.get("FileVersion") != version:
        problems.append(f"{name}.exe is version {strings.get('FileVersion')}, not {version}")
    if publisher and strings.get("CompanyName") != publisher:
        problems.append(f"{name}.exe names the publisher {strings.get('CompanyName')!r}, "
                        f"not {publisher!r}")
    if name.startswith("Vimo-"):
        slug = name[len("Vimo-"):]
        found_addresses = addresses(data)
        mine = [(label, rest) for label, rest in found_addresses if label == slug
                and (not domain or rest == domain)]
        if not mine:
            others = sorted({label for label, rest in found_addresses
                             if not domain or rest == domain})
            if len(others) == 1:
                problems.append(f"{name}.exe holds the launcher of {others[0]}: it opens "
                                f"https://{others[0]}.{found_addresses[0][1]}")
            else:
                problems.append(f"{name}.exe holds no address of the tenant {slug}"
                                + (f" under {domain}" if domain else ""))
    return problems


# The packages -------------------------------------------------------------------------------

def bounded(command, file_size=None, binary=False):
    """Runs COMMAND on a stranger's file under the time limit (and a limit on the size of any
    file it writes); its CompletedProcess, or Unreadable."""
    text = {} if binary else {"text": True, "errors": "replace"}
    if file_size is not None:
        # prlimit sets the limit and runs the program in its place (no preexec_fn: the checks
        # run in threads).
        command = ["prlimit", f"--fsize={file_size}:{file_size}", "--", *command]
    try:
        return subprocess.run(command, capture_output=True, timeout=TIME_LIMIT, **text)
    except subprocess.TimeoutExpired:
        program = command[3] if command[0] == "prlimit" else command[0]
        raise Unreadable(f"{program} did not finish with it in {TIME_LIMIT} s") from None


def msi_table(msi, table):
    result = bounded(["msiinfo", "export", str(msi), table])
    if result.returncode != 0:
        raise Unreadable("msiinfo cannot read it as a package")
    lines = result.stdout.replace("\r\n", "\n").split("\n")
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


def msi_properties(msi):
    return {row["Property"]: row["Value"] for row in msi_table(msi, "Property")}


def folder_tree(msi):
    """The package's Directory table, checked to be a tree no deeper than
    msi_tables.MAX_DEPTH: a folder that is its own ancestor (TARGETDIR its own parent among
    them) would make msiextract run forever."""
    try:
        msi_tables.check_tree(msi_tables.parents_of(msi_table(msi, "Directory")))
    except msi_tables.NotAPackage as error:
        raise Unreadable(str(error)) from None


def recorded_exe(msi):
    """(long file name, recorded size) of the one exe in the package's File table."""
    exes = [row for row in msi_table(msi, "File")
            if row.get("FileName", "").lower().endswith(".exe")]
    if len(exes) != 1 or not exes[0].get("FileSize", "").isdigit():
        raise Unreadable("its File table lists no single exe")
    return exes[0]["FileName"].split("|")[-1], int(exes[0]["FileSize"])


def cabinet_files(msi):
    """[(name, size)] of the files in the package's one cabinet, read from its header: a
    cabinet may hold files that no row of the File table names, and msiextract unpacks them
    all."""
    media = msi_table(msi, "Media")
    if len(media) != 1 or not media[0].get("Cabinet", "").startswith("#"):
        raise Unreadable("it holds no single cabinet of its own")
    result = bounded(["msiinfo", "extract", str(msi), media[0]["Cabinet"][1:]], binary=True)
    if result.returncode != 0:
        raise Unreadable("its cabinet cannot be read")
    try:
        return msi_tables.cabinet_header(result.stdout)
    except msi_tables.NotAPackage as error:
        raise Unreadable(str(error)) from None


def packed_exe(msi, folder):
    """The one exe inside the package, extracted into FOLDER, no larger than an exe of a
    release may be."""
    folder_tree(msi)
    _, size = recorded_exe(msi)
    if size > EXE_CAP:
        raise Unreadable(f"it packs an exe of {size} bytes, more than any launcher")
    files = cabinet_files(msi)
    if len(files) != 1:
        raise Unreadable(f"its cabinet holds {len(files)} files, not just the exe")
    if files[0][1] != size:
        raise Unreadable(f"its cabinet holds an exe of {files[0][1]} bytes, its File table "
                         f"says {size}")
    result = bounded(["msiextract", "-C", str(folder), str(msi)], file_size=EXE_CAP + 1)
    exes = sorted(Path(folder).rglob("*.exe"))
    if result.returncode != 0 or len(exes) != 1:
        raise Unreadable("its exe cannot be extracted")
    return exes[0]


def product_of(product_name):
    """Vimo-acme for "Vimo (acme)", Vimo for "Vimo"."""
    found = re.fullmatch(r"Vimo \((.+)\)", product_name)
    return f"Vimo-{found.group(1)}" if found else product_name


def check_msi(folder, name, package, version, publisher):
    msi = folder / package
    properties = msi_properties(msi)
    found = product_of(properties.get("ProductName", ""))
    if found != name:
        what = ("the ordinary launcher's package" if found == "Vimo"
                else f"the package of {whose(found)}")
        return [f"{package} holds {what}"]
    problems = []
    if version and properties.get("ProductVersion") != version:
        problems.append(f"{package} is version {properties.get('ProductVersion')}, not {version}")
    if publisher and properties.get("Manufacturer") != publisher:
        problems.append(f"{package} names the publisher {properties.get('Manufacturer')!r}, "
                        f"not {publisher!r}")
    # What the package records of its exe first: its name, and a size no larger than a
    # launcher's, before anything is unpacked.
    folder_tree(msi)
    inside_name, size = recorded_exe(msi)
    if inside_name != f"{name}.exe":
        return problems + [f"{package} installs {inside_name}, not {name}.exe"]
    if size > EXE_CAP:
        return problems + [f"{package} holds an exe of {size} bytes, more than any launcher"]
    with Folder(folder) as files:
        ours, _ = files.read(f"{name}.exe")
    with tempfile.TemporaryDirectory(prefix="verify-release.") as scratch:
        exe = packed_exe(msi, scratch)
        if size != len(ours) or not same_bytes(exe, ours):
            try:
                with Folder(exe.parent) as extracted:
                    inside = launcher_named(version_strings(extracted.read(exe.name)[0])
                                            .get("OriginalFilename", ""))
            except (Unreadable, Refused):
                inside = name
            if inside != name:
                detail = f": the launcher of {whose(inside)}"
            elif size != len(ours):
                detail = f": one of {size} bytes, not {len(ours)}"
            else:
                detail = ""
            problems.append(f"{package} holds an exe other than {name}.exe{detail}")
    return problems


def same_bytes(path, data):
    """Whether the file PATH holds DATA, read in blocks and never past len(DATA) + 1 bytes."""
    with open(path, "rb") as file:
        offset = 0
        while offset < len(data):
            block = file.read(min(1 << 20, len(data) - offset))
            if not block or block != data[offset:offset + len(block)]:
                return False
            offset += len(block)
        return file.read(1) == b""


def check_launcher(folder, name, options):
    """[(file, problems)] for the launcher NAME's exe and packages."""
    results = []
    checks = [(f"{name}.exe", lambda: check_exe(folder, name, options["domain"],
                                                options["version"], options["publisher"]))]
    for package in (f"{name}.msi", f"{name}.per-machine.msi"):
        checks.append((package, lambda package=package: check_msi(
            folder, name, package, options["version"], options["publisher"])))
    for file, check in checks:
        try:
            results.append((file, check()))
        except (Unreadable, OSError) as error:
            results.append((file, [f"{file} cannot be read: {error}"]))
        except Refused as error:
            results.append((file, [str(error)]))
    return results


def check(arguments):
    options = {"domain": None, "version": None, "publisher": None, "jobs": "2"}
    names = []
    folder = Path(arguments[0])
    rest = arguments[1:]
    while rest:
        if rest[0] in ("--domain", "--version", "--publisher", "--jobs") and len(rest) >= 2:
            options[rest[0][2:]] = rest[1]
            rest = rest[2:]
        else:
            names.append(rest.pop(0))
    with ThreadPoolExecutor(max_workers=max(1, int(options["jobs"]))) as pool:
        results = list(pool.map(lambda n: check_launcher(folder, n, options), names))
    failed = 0
    for launcher in results:
        for file, problems in launcher:
            for problem in problems:
                print(f"  FAILED: {problem}")
                failed += 1
            if not problems:
                print(f"  ok: {file} is the launcher its name says")
    return 1 if failed else 0


# Comparing with the rebuild ------------------------------------------------------------------

def compare_exe(file, ours, rebuilt):
    a, b = Path(ours).read_bytes(), Path(rebuilt).read_bytes()
    try:
        ours_sections, _ = sections(a)
        rebuilt_sections, _ = sections(b)
    except Unreadable as error:
        return f"{file} is no exe this can compare: {error}"
    details = []
    differing = sorted(name for name in set(ours_sections) | set(rebuilt_sections)
                       if name not in ours_sections or name not in rebuilt_sections
                       or section_bytes(a, ours_sections[name]) != section_bytes(b, rebuilt_sections[name]))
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
        show = lambda found: ", ".join(f"https://{label}.{rest}" for label, rest in found) or "none"
        details.append(f"it holds the address(es) {show(addresses(a))}, rebuilt {show(addresses(b))}")
    if len(a) != len(b):
        details.append(f"it is {len(a)} bytes long, the rebuilt exe {len(b)}")
    return f"{file} differs from the rebuilt exe: " + ("; ".join(details) or "in its bytes")


def section_bytes(data, section):
    _, _, raw_offset, raw_size = section
    return data[raw_offset:raw_offset + raw_size]


def compare_msi(file, ours, repacked):
    details = []
    try:
        a, b = msi_properties(ours), msi_properties(repacked)
        for key in sorted(set(a) | set(b)):
            if a.get(key) != b.get(key):
                details.append(f"its {key} is {a.get(key)!r}, packed again {b.get(key)!r}")
        with tempfile.TemporaryDirectory(prefix="verify-release.") as one, \
                tempfile.TemporaryDirectory(prefix="verify-release.") as two:
            if packed_exe(ours, one).read_bytes() != packed_exe(repacked, two).read_bytes():
                details.append("the exe inside differs")
        if not details:
            details.append("its tables or summary information differ")
    except Unreadable as error:
        details.append(f"it cannot be read: {error}")
    return f"{file} differs from the package packed again: " + "; ".join(details)


def main():
    command, arguments = (sys.argv[1], sys.argv[2:]) if len(sys.argv) > 1 else ("", [])
    if command == "check" and arguments:
        sys.exit(check(arguments))
    elif command in ("compare-exe", "compare-msi") and len(arguments) == 3:
        print((compare_exe if command == "compare-exe" else compare_msi)(*arguments))
    else:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
