"""The cabinet reader of vimo_release.msi_tables on cabinets made here: MSZIP blocks that
lean on the block before them unpack to the file, and a cabinet whose blocks or sizes lie is
refused before more than its file's size is unpacked. (The packages themselves, against
msiinfo and msiextract, are in tests/release/merge_test.py.)"""

import os
import struct
import unittest
import zlib

from vimo_release import msi_tables
from vimo_release.msi_tables import NotAPackage

BLOCK = 32768


def mszip(data):
    """DATA as MSZIP blocks: each block a raw deflate stream whose dictionary is the block
    before it, as cabinet makers write them."""
    blocks, history = [], b""
    for start in range(0, len(data), BLOCK):
        chunk = data[start:start + BLOCK]
        packer = (zlib.compressobj(9, zlib.DEFLATED, -15, zdict=history) if history
                  else zlib.compressobj(9, zlib.DEFLATED, -15))
        blocks.append((b"CK" + packer.compress(chunk) + packer.flush(), len(chunk)))
        history = chunk
    return blocks


def cabinet(name, data, method=1, blocks=None):
    """A cabinet of one file NAME holding DATA, its blocks MSZIP (METHOD 1) or stored (0)."""
    if blocks is None:
        blocks = (mszip(data) if method == 1 else
                  [(data[s:s + BLOCK], len(data[s:s + BLOCK])) for s in range(0, len(data), BLOCK)])
    entry = struct.pack("<IIHHHH", len(data), 0, 0, 0x5A21, 0, 0x20) + name.encode() + b"\0"
    first = 36 + 8 + len(entry)
    body = b"".join(struct.pack("<IHH", 0, len(packed), size) + packed for packed, size in blocks)
    header = struct.pack("<4sIIIIIBBHHHHH", b"MSCF", 0, first + len(body), 0, 44, 0, 3, 1, 1,
                         1, 0, 0, 0)
    return header + struct.pack("<IHH", first, len(blocks), method) + entry + body


class Cabinets(unittest.TestCase):
    def test_a_file_of_several_blocks_unpacks_whole(self):
        data = os.urandom(5000) * 20 + b"launcher" * 3000  # blocks that repeat the one before
        for method in (0, 1):
            with self.subTest(method=method):
                cab = cabinet("LauncherExe", data, method)
                self.assertEqual(msi_tables.cabinet_header(cab), [("LauncherExe", len(data))])
                self.assertEqual(msi_tables.unpack_one(cab, len(data)), data)

    def test_a_cabinet_that_lies_is_refused(self):
        data = b"MZ" + bytes(range(256)) * 300
        blocks = mszip(data)

        def claimed(size):  # the first block says it unpacks to SIZE bytes
            return cabinet("x", data, blocks=[(blocks[0][0], size), *blocks[1:]])

        def extra_block():  # one block more than the file needs
            return cabinet("x", data, blocks=[*blocks, blocks[-1]])

        bomb = b"\0" * (4 * BLOCK)
        for cab, cap, message in [
            (claimed(100), len(data), "its cabinet is damaged"),
            (claimed(BLOCK + 1), len(data), "its cabinet is damaged"),
            (extra_block(), len(data), "its cabinet is damaged"),
            (cabinet("x", bomb), len(bomb) - 1, "more than any launcher"),
            (cabinet("x", data)[:-10], len(data), "its cabinet says it is"),
        ]:
            with self.subTest(message=message, cap=cap):
                with self.assertRaisesRegex(NotAPackage, message):
                    msi_tables.unpack_one(cab, cap)


if __name__ == "__main__":
    unittest.main()
