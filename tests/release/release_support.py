"""Shared by the release tests: configuring and building the project on its own, and reading
a launcher's PE headers and resources back.

tests/release/CMakeLists.txt passes the build tree's facts in the environment: VIMO_SOURCE_DIR,
VIMO_CMAKE, VIMO_GENERATOR, VIMO_TOOLCHAIN, VIMO_OBJDUMP, VIMO_WRESTOOL, VIMO_VERSION,
VIMO_PUBLISHER, and
VIMO_WORK_DIR, a folder of the test's own in the build tree.
"""

import os
import shutil
import struct
import subprocess
from pathlib import Path

SOURCE_DIR = Path(os.environ["VIMO_SOURCE_DIR"])
CMAKE = os.environ["VIMO_CMAKE"]
GENERATOR = os.environ["VIMO_GENERATOR"]
TOOLCHAIN = os.environ["VIMO_TOOLCHAIN"]
OBJDUMP = os.environ["VIMO_OBJDUMP"]
WRESTOOL = os.environ["VIMO_WRESTOOL"]
VERSION = os.environ["VIMO_VERSION"]
PUBLISHER = os.environ["VIMO_PUBLISHER"]
WORK_DIR = Path(os.environ["VIMO_WORK_DIR"])


def fresh_work_dir():
    """Empties and returns VIMO_WORK_DIR."""
    shutil.rmtree(WORK_DIR, ignore_errors=True)
    WORK_DIR.mkdir(parents=True)
    return WORK_DIR


def not_sources(folder, names):
    """What a copy of the sources leaves out (shutil.copytree's ignore): Git's data, the
    output and every build tree."""
    top = os.path.samefile(folder, SOURCE_DIR)
    return [name for name in names
            if (top and name in (".git", "build", "dist"))
            or os.path.exists(os.path.join(folder, name, "CMakeCache.txt"))]


def run(arguments, **options):
    return subprocess.run([str(a) for a in arguments], capture_output=True, text=True,
                          errors="replace", **options)


def configure(build_dir, *definitions, source_dir=SOURCE_DIR, fresh=True):
    """Configures the project the way the windows preset does, without the tests."""
    return run([CMAKE, "-S", source_dir, "-B", build_dir, "-G", GENERATOR,
                f"-DCMAKE_TOOLCHAIN_FILE={TOOLCHAIN}", "-DCMAKE_BUILD_TYPE=MinSizeRel",
                "-DBUILD_TESTING=OFF", *(["--fresh"] if fresh else []), *definitions])


def build_launcher(build_dir):
    return run([CMAKE, "--build", build_dir, "--target", "Vimo"])


def processes_in(folder):
    """The processes whose command line names FOLDER or that work inside it (ninja runs the
    compilers in the build tree)."""
    found = []
    for entry in os.scandir("/proc"):
        if entry.name.isdigit() and int(entry.name) != os.getpid():
            try:
                with open(f"/proc/{entry.name}/cmdline", "rb") as file:
                    command = file.read().replace(b"\0", b" ").decode(errors="replace")
                cwd = os.readlink(f"/proc/{entry.name}/cwd")
            except OSError:
                continue
            if str(folder) in command or cwd == str(folder) or cwd.startswith(f"{folder}/"):
                found.append(f"{entry.name}: {command}")
    return found


def output_of(result):
    return f"exit status {result.returncode}\n{result.stdout}\n{result.stderr}"


def flat(text):
    """The text with every run of white space made one space: CMake wraps its messages."""
    return " ".join(text.split())


# PE headers -------------------------------------------------------------------------------

def pe_headers(exe):
    """What `objdump -p` says of EXE: {"format", "magic", "subsystem", "subsystem_version",
    "dll_characteristics", "dlls", "imports"}; imports as "dll:function", the DLL lower-cased."""
    result = run([OBJDUMP, "-p", exe])
    if result.returncode != 0:
        raise AssertionError(f"objdump -p {exe} failed:\n{result.stderr}")
    headers = {"dlls": [], "imports": set(), "format": None, "magic": None, "subsystem": None}
    major = minor = None
    for line in result.stdout.splitlines():
        fields = line.split()
        # An import by name: "\t<hint-name RVA>\t <ordinal hint>  <name>" below its DLL.
        if line.startswith("\t") and len(fields) == 3 and fields[1].isdigit() and headers["dlls"]:
            headers["imports"].add(f"{headers['dlls'][-1].lower()}:{fields[2]}")
        if "file format" in line:
            headers["format"] = fields[-1]
        elif fields[:1] == ["Magic"]:
            headers["magic"] = " ".join(fields[1:])
        elif fields[:1] == ["Subsystem"]:
            headers["subsystem"] = " ".join(fields[1:])
        elif fields[:1] == ["MajorSubsystemVersion"]:
            major = int(fields[1])
        elif fields[:1] == ["MinorSubsystemVersion"]:
            minor = int(fields[1])
        elif fields[:1] == ["DllCharacteristics"]:
            headers["dll_characteristics"] = int(fields[1], 16)
        elif fields[:2] == ["DLL", "Name:"]:
            headers["dlls"].append(fields[2])
    headers["subsystem_version"] = (major, minor)
    return headers


# Resources --------------------------------------------------------------------------------

def resource_list(exe):
    """The (type, name) pairs of EXE's resources, as wrestool numbers or names them."""
    result = run([WRESTOOL, "--list", exe])
    if result.returncode != 0:
        raise AssertionError(f"wrestool --list {exe} failed:\n{result.stderr}")
    pairs = []
    for line in result.stdout.splitlines():
        fields = dict(f[2:].split("=", 1) for f in line.split() if f.startswith("--"))
        pairs.append((fields.get("type"), fields.get("name")))
    return pairs


def resource(exe, type_, raw=True):
    """The bytes of EXE's resource of TYPE; an icon group comes back as a whole .ico file."""
    result = subprocess.run([WRESTOOL, "--extract", *(["--raw"] if raw else []),
                             f"--type={type_}", str(exe)], capture_output=True)
    if result.returncode != 0 or not result.stdout:
        raise AssertionError(f"{exe} has no resource of type {type_}: {result.stderr!r}")
    return result.stdout


def icon_images(ico):
    """The images of an .ico file as a sorted list of (width, height, bytes)."""
    reserved, kind, count = struct.unpack_from("<HHH", ico, 0)
    if reserved != 0 or kind != 1:
        raise AssertionError("not an icon file")
    images = []
    for index in range(count):
        width, height, _, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * index)
        images.append((width or 256, height or 256, ico[offset:offset + size]))
    return sorted(images)


def _align4(offset):
    return (offset + 3) & ~3


def _version_block(data, offset):
    """Reads one VS_VERSIONINFO-style block: (key, value bytes, type, children, end)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    key_end = offset + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[offset + 6:key_end].decode("utf-16-le")
    position = _align4(key_end + 2)
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[position:min(position + value_size, end)]
    position = _align4(position + value_size)
    children = []
    while position < end:
        child = _version_block(data, position)
        children.append(child)
        position = _align4(child[4])
    return key, value, kind, children, end


def version_info(exe):
    """EXE's version resource: {"file_version": (a, b, c, d), "product_version": (...),
    "file_type": n, "strings": {name: value}} (strings of every language merged)."""
    data = resource(exe, 16)
    key, fixed, _, children, _ = _version_block(data, 0)
    if key != "VS_VERSION_INFO":
        raise AssertionError(f"version resource starts with {key!r}")
    fields = struct.unpack_from("<13I", fixed)
    if fields[0] != 0xFEEF04BD:
        raise AssertionError("version resource holds no VS_FIXEDFILEINFO")
    split = lambda high, low: (high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF)
    strings = {}
    for block_key, _, _, tables, _ in children:
        if block_key == "StringFileInfo":
            for _, _, _, entries, _ in tables:
                for name, value, _, _, _ in entries:
                    strings[name] = value.decode("utf-16-le").split("\0", 1)[0]
    return {"file_version": split(fields[2], fields[3]),
            "product_version": split(fields[4], fields[5]),
            "file_type": fields[9],
            "strings": strings}
