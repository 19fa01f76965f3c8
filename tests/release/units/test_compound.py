"""The compound file reader and the package tables over it, on files made here byte by byte
(`compound_files`): streams are read back whole, and every way two readers could read one
file differently is refused in one line, in bounded time and memory. (Against olefile and
msitools, on mutated packages that make-msi made: tests/release/formats_test.py.)"""

import signal
import struct
import subprocess
import sys
import tracemalloc
import unittest
import zlib
from pathlib import Path

import compound_files as cf
from vimo_release import compound, contents, msi_tables
from vimo_release.compound import CompoundFile, Damaged
from vimo_release.msi_tables import NotAPackage

STREAMS = {"a": b"small " * 20, "B": bytes(range(256)) * 20, "cc": b"", "dd": b"d" * 64}


class Guard:
    """Ends a test that hangs (a loop no bound stops) with a failure, not a stuck suite."""

    def __enter__(self):
        def hung(*_):
            raise AssertionError("the reader did not stop")
        signal.signal(signal.SIGALRM, hung)
        signal.alarm(60)

    def __exit__(self, *_):
        signal.alarm(0)


class Reading(unittest.TestCase):
    def test_streams_read_back_whole_and_rewrite_in_place(self):
        layout = cf.Layout(STREAMS)
        read = CompoundFile(layout.data)
        self.assertEqual({name: read.read(name) for name in read.entries}, STREAMS)
        self.assertEqual(read.storages, [])
        read.write("B", b"x" * len(STREAMS["B"]))
        self.assertEqual(CompoundFile(read.data).read("B"), b"x" * len(STREAMS["B"]))

    def test_files_two_readers_could_read_differently_are_refused(self):
        def unlinked(layout):  # the last stream left out of the tree
            layout.link(layout.index["dd"] - 1, "right", cf.NONE)

        def reached_twice(layout):  # a sibling that leads back to the first one
            layout.link(layout.index["dd"], "right", 1)

        def looping_directory(layout):
            layout.fat(layout.directory_sector, layout.directory_sector)

        def looping_stream(layout):  # the large stream's chain turns back on itself
            first = struct.unpack_from("<I", layout.data, layout.at(layout.index["B"]) + 0x74)[0]
            layout.fat(first + 2, first)

        def looping_mini_fat(layout):
            layout.fat(layout.mini_fat_sector, layout.mini_fat_sector)
            layout.header(0x40, 5)

        def mini_fat_count(layout):  # the header says two mini allocation table sectors
            layout.header(0x40, 2)

        def difat_count(layout):
            layout.header(0x48, 1)

        def fat_count(layout):  # more allocation table sectors than the file has room for
            layout.header(0x2C, 109)

        def huge_fat_count(layout):
            layout.header(0x2C, 0xFFFFFFFF)

        def stream_too_long(layout):  # a size beyond what its chain holds
            struct.pack_into("<I", layout.data, layout.at(layout.index["B"]) + 0x78,
                             len(STREAMS["B"]) + 1)

        def out_of_order(layout):
            layout.entry(layout.index["dd"], "a0", 2, first=cf.END)

        def duplicate(layout):  # the same name by the format's rules: case does not count
            layout.entry(layout.index["B"], "A", 2, right=layout.index["B"] + 1, first=cf.END)

        def unknown_kind(layout):
            layout.data[layout.at(layout.index["a"]) + 0x42] = 3

        def shared_sector(layout):  # a stream whose chain runs into the directory
            layout.fat(layout.directory_sector, layout.directory_sector + 1)
            start = layout.at(layout.index["B"]) + 0x74
            struct.pack_into("<I", layout.data, start, layout.directory_sector)

        for mutate, message in [
            (unlinked, "no path from its root reaches"),
            (reached_twice, "reaches an entry twice"),
            (looping_directory, "its directory loops"),
            (looping_stream, "a stream's chain loops"),
            (looping_mini_fat, "its mini allocation table loops"),
            (mini_fat_count, "its mini allocation table ends before the 2 sectors"),
            (difat_count, "gives 1 DIFAT sectors"),
            (fat_count, "gives 109 allocation table sectors, and a file of its size has room"),
            (huge_fat_count, "has room for 1"),
            (stream_too_long, "a stream's chain ends before"),
            (out_of_order, "out of order"),
            (duplicate, "holds a name twice"),
            (unknown_kind, "no known kind"),
            (shared_sector, "shares a sector"),
        ]:
            with self.subTest(mutate.__name__):
                layout = cf.Layout(STREAMS)
                mutate(layout)
                with Guard(), self.assertRaisesRegex(Damaged, message):
                    CompoundFile(layout.data)

    def test_a_file_at_the_cap_is_read_holding_little(self):
        """A file at the package cap whose allocation table fills it: refused holding a few
        megabytes beside its bytes (the tables are arrays, built as the chains grow).
        Measured in a process of its own, so that this one stays small for the others."""
        script = (
            "import struct, sys, tracemalloc\n"
            "import compound_files as cf\n"
            "from vimo_release.compound import CompoundFile, Damaged\n"
            f"layout = cf.Layout({STREAMS!r})\n"
            "data = layout.data + bytes(32 * 1024 * 1024 - len(layout.data))\n"
            "struct.pack_into('<I', data, 0x2C, 109)\n"
            "struct.pack_into('<109I', data, 0x4C, *range(109))\n"
            "tracemalloc.start()\n"
            "try:\n    CompoundFile(data)\nexcept Damaged as error:\n    print(error)\n"
            "print(tracemalloc.get_traced_memory()[1])\n")
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                                timeout=600, cwd=Path(__file__).parent, check=True)
        said, peak = result.stdout.splitlines()
        self.assertIn("does not mark its own sectors", said)
        self.assertLess(int(peak), 16 * 1024 * 1024)


class Tables(unittest.TestCase):
    def read(self, streams):
        return msi_tables.Package(bytes(cf.Layout(streams).data))

    def test_a_package_of_one_table_reads(self):
        package = self.read(cf.package({"ProductName": "Vimo", "ALLUSERS": "1"}))
        self.assertEqual(package.properties(), {"ProductName": "Vimo", "ALLUSERS": "1"})

    def test_cells_the_installer_would_not_open_are_refused(self):
        streams = cf.package({"ProductName": "Vimo"})
        pool_size = 4  # Property, Value, ProductName, Vimo

        def columns(type_cell, name_cell=2):
            return cf.package({"ProductName": "Vimo"}, [(1, 0x8001, 1, 0x8000 + 0x2D48),
                                                       (1, 0x8002, name_cell, type_cell)])

        def property_row(value_reference):
            changed = dict(streams)
            changed[cf.stream_name("Property")] = cf.column_major([(3, value_reference)],
                                                                  [2, 2])
            return changed

        def storage(layout_streams):
            return layout_streams

        self.assertEqual(self.read(property_row(pool_size)).properties(),
                         {"ProductName": "Vimo"})
        for changed, message in [
            (columns(0), "a column without a name or a type"),  # a null type
            (columns(0x8000 + 0x0FFF, name_cell=0), "a column without a name"),
            (columns(0x8000 + 0x0FFF, name_cell=1), "a name twice"),
            (property_row(pool_size + 1), "names a string it does not hold"),
        ]:
            with self.subTest(message):
                with self.assertRaisesRegex(NotAPackage, message):
                    self.read(changed).properties()

    def test_a_size_only_isdigit_takes_for_a_number_is_refused(self):
        """A File table a stranger declares as text: its exe's size in digits 0-9 reads, "²"
        (a digit to isdigit(), none to int()) or too many digits is refused."""
        for size, expected in [("4096", ("Vimo.exe", 4096)), ("²", None), ("9" * 5000, None)]:
            with self.subTest(size=size[:8]):
                package = self.read(cf.text_package({"File": [
                    {"File": "exe", "FileName": "VIMO~1.EXE|Vimo.exe", "FileSize": size}]}))
                if expected:
                    self.assertEqual(contents.recorded_exe(package), expected)
                else:
                    with self.assertRaisesRegex(contents.Unreadable, "no single exe"):
                        contents.recorded_exe(package)

    def test_a_storage_is_refused(self):
        layout = cf.Layout(cf.package({"ProductName": "Vimo"}))
        last = len(layout.index)
        layout.entry(last, list(layout.index)[-1], 1, right=cf.NONE)  # a stream made a storage
        with self.assertRaisesRegex(NotAPackage, "a storage"):
            msi_tables.Package(bytes(layout.data))


class Blocks(unittest.TestCase):
    def test_a_block_is_inflated_only_to_its_size(self):
        """A block that says it holds 100 bytes but inflates to 64 MiB is refused having
        inflated little more than 100."""
        packer = zlib.compressobj(9, zlib.DEFLATED, -15)
        body = b"CK" + b"".join(packer.compress(bytes(1 << 20)) for _ in range(64)) \
            + packer.flush()
        self.assertLess(len(body), 65536)
        entry = struct.pack("<IIHHHH", 100, 0, 0, 0x5A21, 0, 0x20) + b"x\0"
        first = 36 + 8 + len(entry)
        block = struct.pack("<IHH", 0, len(body), 100) + body
        cab = (struct.pack("<4sIIIIIBBHHHHH", b"MSCF", 0, first + len(block), 0, 44, 0, 3, 1,
                           1, 1, 0, 0, 0) + struct.pack("<IHH", first, 1, 1) + entry + block)
        tracemalloc.start()
        try:
            with self.assertRaisesRegex(NotAPackage, "its cabinet is damaged"):
                msi_tables.unpack_one(cab, 1000)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        self.assertLess(peak, 4 * 1024 * 1024)


if __name__ == "__main__":
    unittest.main()
