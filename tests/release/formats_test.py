#!/usr/bin/env python3
"""The readers of strangers' formats against the programs that consume those formats, on a
seeded corpus of mutated packages and archives made at test time.

    formats_test.py Agreement|Fuzz

Agreement: a package that tools/make-msi makes (wixl, around a small stand-in exe) and an
archive that `tools/ci-release seal` makes (GNU tar) are mutated, seeded, hundreds of times.
Where our compound reader accepts a mutant, olefile must read the same streams with the same
bytes; where our table reader accepts one, msitools must list the same tables and export the
same Property rows; where `ci-release unseal` unpacks an archive, GNU tar must unpack the
same folders, files, bytes and hard links without a complaint. Where they disagree, ours
must have refused.

Fuzz: a time-boxed, seeded mutation fuzzer over the same readers (the compound file, the
tables and what package-data reads of them, the cabinet, the archive): nothing but a
refusal comes out of any input, no input keeps a reader past a bound (a guard against a
loop, not a measure of speed), and a package of up to the 32 MiB cap whose chains loop is
read within 100 MB.
"""

import hashlib
import json
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tarfile
import time
import tracemalloc
import unittest
from pathlib import Path

import release_support as support

TOOLS = support.SOURCE_DIR / "tools"
sys.path.insert(0, str(TOOLS))

from vimo_release import (compound, contents, delivery, msi_tables, package_data,  # noqa: E402
                          runner)
from vimo_release.voice import Refused, Unreadable  # noqa: E402

SEED = 35
MUTANTS = 400
# The fuzzer's time box, and the bound on one input: far above what one takes (milliseconds),
# so a busy machine never trips it; only a reader that loops does.
FUZZ_SECONDS = 20
INPUT_BOUND = 60
MEMORY_BOUND = 100 * 1024 * 1024
CAP = 32 * 1024 * 1024
WORK = support.WORK_DIR
# olefile comes from Debian's python3-olefile, for Debian's Python.
OLEFILE_READER = """
import hashlib, json, sys
import olefile
out = []
for path in sys.argv[1:]:
    try:
        with olefile.OleFileIO(path) as ole:
            streams = {"/".join(p): hashlib.sha256(ole.openstream(p).read()).hexdigest()
                       for p in ole.listdir(streams=True, storages=False)}
            storages = sorted("/".join(p) for p in ole.listdir(streams=False, storages=True))
        out.append({"streams": streams, "storages": storages})
    except Exception as error:
        out.append({"error": type(error).__name__})
print(json.dumps(out))
"""


def make_package(folder):
    """A package that tools/make-msi makes of a stand-in exe of a few cabinet blocks."""
    folder.mkdir(parents=True, exist_ok=True)
    exe = folder / "Vimo.exe"
    exe.write_bytes(b"MZ" + random.Random(SEED).randbytes(40000) + bytes(range(256)) * 200)
    fields = {"name": "Vimo", "version": "1.0.0", "publisher": "Vimo Test",
              "default_url": "https://start.vimo.example.com", "base_domain": "vimo.example.com",
              "tenant_build": "0", "icon": str(support.SOURCE_DIR / "resources/vimo.ico")}
    description = folder / "Vimo.package"
    description.write_text("".join(f"{k}={v.encode().hex()}\n" for k, v in fields.items()))
    listing = folder / "packages.txt"
    listing.write_text(f"{description}\t{exe}\t{folder / 'Vimo.msi'}\t{folder / 'm.msi'}\n")
    result = support.run([TOOLS / "make-msi", "--list", listing, "--epoch", "1767323045"])
    assert result.returncode == 0, support.output_of(result)
    return (folder / "Vimo.msi").read_bytes()


def make_archive(folder):
    """An archive that `ci-release seal` makes of a part: folders, files, a hard link."""
    part = folder / "part-1"
    (part / "bundles/Vimo").mkdir(parents=True)
    (part / "Vimo.exe").write_bytes(b"MZ exe " * 300)
    (part / "BUILDINFO").write_text("commit 1\n")
    os.link(part / "Vimo.exe", part / "bundles/Vimo/Vimo.exe")
    (part / "bundles/Vimo/SHA256SUMS").write_text("x  Vimo.exe\n")
    result = support.run([TOOLS / "ci-release", "seal", folder / "part-1.tar", "part-1"],
                         cwd=folder)
    assert result.returncode == 0, support.output_of(result)
    return (folder / "part-1.tar").read_bytes()


# Mutations ---------------------------------------------------------------------------------

def package_regions(data):
    """(start, length) of the places in a package where a mutation says most: the header,
    each table and directory sector, and each stream's bytes."""
    read = compound.CompoundFile(data)
    regions = [(0x18, 0x200 - 0x18)]
    size = read.sector_size
    sector, tables = struct.unpack_from("<I", data, 0x3C)[0], []
    while sector < read.sectors and len(tables) < read.sectors:  # the mini allocation table
        tables.append(sector)
        sector = read.fat[sector]
    tables += [s for s in range(read.sectors) if read.fat[s] >= 0xFFFFFFFC]
    for sector in [*read.directory, *tables]:
        regions.append(((sector + 1) * size, size))
    for name in read.entries:
        regions += read.runs(name)
    return regions


def mutate(data, rng, regions):
    """DATA with a few seeded changes: bytes set to telling values, inside the regions that
    hold structure, or a 32-bit field anywhere in them."""
    out = bytearray(data)
    for _ in range(rng.choice([1, 1, 2, 3])):
        start, length = rng.choice(regions)
        if length <= 0:
            continue
        at = start + rng.randrange(length)
        choice = rng.random()
        if choice < 0.4:
            out[at] = rng.choice([0, 1, 2, 0x7F, 0x80, 0xFE, 0xFF,
                                  out[at] ^ (1 << rng.randrange(8))])
        elif choice < 0.8 and at + 4 <= len(out):
            at -= at % 4
            old = struct.unpack_from("<I", out, at)[0]
            struct.pack_into("<I", out, at, rng.choice(
                [0, 1, 2, 3, old + 1, old - 1 & 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE,
                 0xFFFFFFFD, rng.randrange(64), rng.randrange(1 << 32)]))
        else:
            out[at] = rng.randrange(256)
    return bytes(out)


def package_mutants(data):
    """The seeded corpus: random mutants, and a few made by hand that change what a tree walk
    sees and an array walk does not."""
    rng = random.Random(SEED)
    regions = package_regions(data)
    mutants = [mutate(data, rng, regions) for _ in range(MUTANTS)]
    read = compound.CompoundFile(data)
    per = read.sector_size // 128
    for index in range(1, min(read.entry_count, 12)):
        start = (read.directory[index // per] + 1) * read.sector_size + index % per * 128
        for field, value in [(0x44, 0xFFFFFFFF), (0x48, 0xFFFFFFFF), (0x48, 1), (0x44, index)]:
            changed = bytearray(data)
            struct.pack_into("<I", changed, start + field, value)
            mutants.append(bytes(changed))
    for offset, value in [(0x40, 0), (0x40, 2), (0x3C, 0xFFFFFFFE), (0x48, 1), (0x2C, 2)]:
        changed = bytearray(data)
        struct.pack_into("<I", changed, offset, value)
        mutants.append(bytes(changed))
    return mutants


def archive_mutants(data):
    rng = random.Random(SEED)
    headers = []
    with tarfile.open(fileobj=__import__("io").BytesIO(data)) as tar:
        for member in tar:
            headers.append((member.offset, 512))
    end = headers[-1][0] + 512 * 3
    mutants = []
    for number in range(MUTANTS // 2):
        out = bytearray(mutate(data, rng, headers + [(end, 1024)]))
        if number % 2:  # most with a checksum that holds, to reach past it
            for start, _ in headers:
                out[start + 148:start + 156] = b" " * 8
                out[start + 148:start + 156] = b"%06o\0 " % sum(out[start:start + 512])
        mutants.append(bytes(out))
    return mutants


# Our readers and theirs ----------------------------------------------------------------------

def ours_compound(data):
    try:
        read = compound.CompoundFile(data)
    except compound.Damaged:
        return None
    return {"streams": {"/".join(path): hashlib.sha256(read.read(path[-1], path[:-1])).hexdigest()
                        for path in read.places},
            "storages": sorted("/".join(path) for path in read.storages)}


def consumer_python():
    for python in (sys.executable, "/usr/bin/python3"):
        if subprocess.run([python, "-c", "import olefile"], capture_output=True).returncode == 0:
            return python
    raise AssertionError("olefile is missing: tools/install-dependencies installs it")


def theirs_compound(paths):
    result = subprocess.run([consumer_python(), "-c", OLEFILE_READER, *map(str, paths)],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def msiinfo(*arguments):
    result = subprocess.run(["msiinfo", *map(str, arguments)], capture_output=True, timeout=60)
    return result.returncode, result.stdout


def tree(folder):
    """{relative path: what it is}: a folder, or a file's digest and which earlier path it
    is a hard link of."""
    out, inodes = {}, {}
    for root, folders, files in os.walk(folder):
        for name in folders:
            out[os.path.relpath(os.path.join(root, name), folder)] = "folder"
        for name in files:
            path = os.path.join(root, name)
            info = os.lstat(path)
            if not os.path.isfile(path) or os.path.islink(path):
                out[os.path.relpath(path, folder)] = "other"
                continue
            inodes.setdefault(info.st_ino, []).append(os.path.relpath(path, folder))
            out[os.path.relpath(path, folder)] = hashlib.sha256(Path(path).read_bytes()).hexdigest()
    links = sorted(sorted(group) for group in inodes.values() if len(group) > 1)
    return out, links


def ours_unseal(archive, folder):
    folder.mkdir(parents=True)
    here = os.getcwd()
    os.chdir(folder)
    try:
        delivery.unseal(archive, False, None)
        unpacked = True
    except Refused:
        unpacked = False
    finally:
        runner.ended()  # as the tool ends: its own temporary folders go
        runner.reopen()
        os.chdir(here)
    return tree(folder) if unpacked else None


class Agreement(unittest.TestCase):
    def test_compound_files_read_as_olefile_reads_them_or_refused(self):
        data = make_package(WORK / "package")
        mutants = package_mutants(data)
        folder = WORK / "mutants"
        folder.mkdir()
        paths = []
        for number, mutant in enumerate(mutants):
            paths.append(folder / f"{number}.msi")
            paths[-1].write_bytes(mutant)
        theirs = theirs_compound(paths)
        accepted = disagreed = 0
        for path, mutant, their in zip(paths, mutants, theirs):
            ours = ours_compound(mutant)
            if ours is None:
                continue
            accepted += 1
            with self.subTest(mutant=path.name):
                self.assertEqual(ours, their, "ours accepted what olefile reads otherwise")
            if ours != their:
                disagreed += 1
        print(f"compound: {accepted} of {len(mutants)} mutants read, {disagreed} otherwise")
        self.assertGreater(accepted, len(mutants) // 10)

    def test_tables_read_as_msitools_reads_them_or_refused(self):
        data = make_package(WORK / "tables")
        read = compound.CompoundFile(data)
        rng = random.Random(SEED + 1)
        tables = [name for name in read.entries if name.startswith(chr(0x4840))]
        folder = WORK / "table-mutants"
        folder.mkdir()
        compared = 0
        for number in range(MUTANTS // 2):
            mutant = mutate(data, rng, read.runs(rng.choice(tables)))
            try:
                package = msi_tables.Package(mutant)
                names = set(package.names)
                properties = package.properties()
            except msi_tables.NotAPackage:
                continue
            if not all(s.isprintable() for s in package.strings):
                continue  # an export escapes these, and is compared no further
            path = folder / f"{number}.msi"
            path.write_bytes(mutant)
            status, listed = msiinfo("tables", path)
            with self.subTest(mutant=path.name):
                self.assertEqual(status, 0, "ours read tables msiinfo cannot")
                self.assertEqual(set(listed.decode().splitlines()) - {"_SummaryInformation",
                                                                      "_ForceCodepage"}, names)
                status, exported = msiinfo("export", path, "Property")
                self.assertEqual(status, 0)
                rows = [line.rstrip("\r").split("\t", 1)
                        for line in exported.decode().splitlines()[3:]]
                self.assertEqual(dict((k, v) for k, v in rows), properties)
            compared += 1
        print(f"tables: {compared} mutants compared with msiinfo")
        self.assertGreater(compared, 10)

    def test_archives_unpacked_as_gnu_tar_unpacks_them_or_refused(self):
        data = make_archive(WORK / "archive")
        unpacked = disagreed = 0
        for number, mutant in enumerate([data, *archive_mutants(data)]):
            archive = WORK / "archive" / f"{number}.tar"
            archive.write_bytes(mutant)
            ours = ours_unseal(archive, WORK / "ours" / str(number))
            if ours is None:
                self.assertEqual(os.listdir(WORK / "ours" / str(number)), [])
                continue
            unpacked += 1
            theirs_folder = WORK / "theirs" / str(number)
            theirs_folder.mkdir(parents=True)
            result = subprocess.run(["tar", "--no-same-owner", "--no-same-permissions", "-xf",
                                     archive], cwd=theirs_folder, capture_output=True,
                                    timeout=60)
            with self.subTest(archive=archive.name):
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(ours, tree(theirs_folder))
            if result.returncode or ours != tree(theirs_folder):
                disagreed += 1
        print(f"archives: {unpacked} unpacked, {disagreed} otherwise than GNU tar")
        self.assertGreater(unpacked, 1)


# The fuzzer --------------------------------------------------------------------------------

class Hung(Exception):
    pass


def bounded(call):
    """CALL's result, or Hung when it runs past INPUT_BOUND."""
    def hung(*_):
        raise Hung()
    signal.signal(signal.SIGALRM, hung)
    signal.alarm(INPUT_BOUND)
    try:
        return call()
    finally:
        signal.alarm(0)


def read_package(data):
    """What the tools read of a package: package-data's entry, and the contents check's
    exe (each reading on where the other refuses)."""
    package = msi_tables.Package(data)
    try:
        package_data.entry_of(package, "Vimo.msi")
    except msi_tables.NotAPackage:
        pass
    package.cabinet_files()
    contents.packed_exe(package)


def looping_giants(data):
    """Packages at the cap whose DIFAT and mini allocation table chains loop, with counts as
    large as the file allows: the inputs that once grew lists of hundreds of megabytes."""
    sectors = CAP // 512 - 1
    pad = -(-len(data) // 512)  # the first sector of the zeros that fill the file up
    fat_count = -(-sectors // 128)
    difat_count = -(-(fat_count - 109) // 127)
    out = []
    for variant in ("DIFAT", "mini", "both"):
        giant = bytearray(data) + bytes(CAP - len(data))
        first_fat, = struct.unpack_from("<I", giant, 0x4C)
        struct.pack_into("<109I", giant, 0x4C, first_fat, *range(pad, pad + 108))
        listed = iter(range(pad + 108, pad + fat_count - 1))
        if variant in ("DIFAT", "both"):  # one DIFAT sector that leads to itself
            struct.pack_into("<II", giant, 0x44, pad + 1000, sectors - 1)
            at = 512 * (pad + 1001)
            struct.pack_into("<128I", giant, at, *[next(listed, 0xFFFFFFFF) for _ in range(127)],
                             pad + 1000)
        else:
            struct.pack_into("<II", giant, 0x44, pad + 1000, difat_count)
            for k in range(difat_count):
                at = 512 * (pad + 1001 + k)
                struct.pack_into("<128I", giant, at,
                                 *[next(listed, 0xFFFFFFFF) for _ in range(127)],
                                 pad + 1001 + k if k + 1 < difat_count else 0xFFFFFFFE)
        struct.pack_into("<I", giant, 0x2C, fat_count)
        if variant in ("mini", "both"):  # the mini allocation table's chain leads to itself
            first_mini, = struct.unpack_from("<I", giant, 0x3C)
            struct.pack_into("<I", giant, 512 * (first_fat + 1) + 4 * first_mini, first_mini)
            struct.pack_into("<I", giant, 0x40, sectors - 1)
        out.append(bytes(giant))
    return out


class Fuzz(unittest.TestCase):
    def check(self, name, call, data):
        try:
            bounded(lambda: call(data))
        except Hung:
            self.fail(f"{name}: an input kept the reader past {INPUT_BOUND} s")
        except (Unreadable, Refused, contents.Unreadable):
            pass
        except Exception as error:  # noqa: BLE001 - the failure this test looks for
            kept = WORK / f"failing-{name}.bin"
            kept.write_bytes(data)
            self.fail(f"{name}: {type(error).__name__}: {error} (input kept in {kept})")

    def test_no_input_makes_a_reader_fault_stall_or_grow(self):
        WORK.mkdir(parents=True, exist_ok=True)
        package = make_package(WORK / "fuzz-package")
        archive = make_archive(WORK / "fuzz-archive")
        rng = random.Random(SEED + 2)
        regions = package_regions(package)
        cabinet = msi_tables.Package(package).cabinet()
        deadline = time.monotonic() + FUZZ_SECONDS
        runs = 0
        while time.monotonic() < deadline:
            mutant = mutate(package, rng, regions)
            self.check("package", read_package, mutant)
            self.check("cabinet", lambda d: msi_tables.unpack_one(d, 1 << 20),
                       mutate(cabinet, rng, [(0, len(cabinet))]))
            tar = WORK / "fuzz.tar"
            tar.write_bytes(mutate(archive, rng, [(0, len(archive))]))
            shutil.rmtree(WORK / "fuzz-out", ignore_errors=True)
            self.check("archive", lambda _: ours_unseal(tar, WORK / "fuzz-out"), b"")
            runs += 1
        print(f"fuzz: {runs} rounds of a package, a cabinet and an archive")
        for number, giant in enumerate(looping_giants(package)):
            tracemalloc.start()
            try:
                self.check(f"giant-{number}", read_package, giant)
                peak = tracemalloc.get_traced_memory()[1]
            finally:
                tracemalloc.stop()
            print(f"a looping package of {len(giant)} bytes: {peak // 1024 // 1024} MiB at most")
            self.assertLess(peak, MEMORY_BOUND)


if __name__ == "__main__":
    support.fresh_work_dir()
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
