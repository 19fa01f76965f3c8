"""Small compound files and packages made here, byte by byte, for the readers' unit tests: a
version 3 file laid out as wixl lays one out (one allocation table sector, the directory, the
mini allocation table, the mini stream, then the large streams; each storage's entries a
chain of right siblings in name order)."""

import struct

FREE, END, FAT_SECTOR = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD
NONE = 0xFFFFFFFF
SECTOR = 512


def key(name):
    return len(name), name.upper()


class Layout:
    """The file's bytes (`data`) and where things are in it, for a test to change."""

    def __init__(self, streams):
        names = sorted(streams, key=key)
        small = [n for n in names if len(streams[n]) < 4096]
        large = [n for n in names if len(streams[n]) >= 4096]
        entries = len(names) + 1
        directory = -(-entries // 4)
        mini_sectors = {n: -(-len(streams[n]) // 64) for n in small}
        mini_total = sum(mini_sectors.values())
        mini_fat = -(-mini_total // 128)
        mini_stream = -(-mini_total * 64 // SECTOR)
        fat = [FREE] * 128
        sector = 1
        fat[0] = FAT_SECTOR

        def run(count):
            nonlocal sector
            first = sector
            for s in range(sector, sector + count):
                fat[s] = s + 1
            if count:
                fat[sector + count - 1] = END
            sector += count
            return first if count else END

        self.directory_sector = run(directory)
        self.mini_fat_sector = run(mini_fat)
        self.mini_stream_sector = run(mini_stream)
        places = {n: run(-(-len(streams[n]) // SECTOR)) for n in large}
        assert sector <= 128
        self.data = bytearray(SECTOR * (sector + 1))
        header = struct.pack("<8s16sHHHHH6sIIIIIIIII", bytes.fromhex("D0CF11E0A1B11AE1"),
                             bytes(16), 0x3E, 3, 0xFFFE, 9, 6, bytes(6), 0, 1,
                             self.directory_sector, 0, 4096, self.mini_fat_sector, mini_fat,
                             END, 0)
        self.data[:len(header)] = header
        struct.pack_into("<109I", self.data, 0x4C, 0, *[FREE] * 108)
        struct.pack_into("<128I", self.data, SECTOR, *fat)
        # The mini streams, each a chain in the mini allocation table.
        mini_table, mini_next = [FREE] * (128 * mini_fat), 0
        for n in small:
            count = mini_sectors[n]
            places[n] = mini_next if count else END
            for m in range(mini_next, mini_next + count):
                mini_table[m] = m + 1 if m + 1 < mini_next + count else END
                position = self.offset(self.mini_stream_sector) + m * 64  # contiguous sectors
                chunk = streams[n][(m - mini_next) * 64:(m - mini_next + 1) * 64]
                self.data[position:position + len(chunk)] = chunk
            mini_next += count
        if mini_fat:
            struct.pack_into(f"<{len(mini_table)}I", self.data, self.offset(self.mini_fat_sector),
                             *mini_table)
        for n in large:
            start = self.offset(places[n])
            self.data[start:start + len(streams[n])] = streams[n]
        self.entry(0, "Root Entry", 5, child=1 if names else NONE,
                   first=self.mini_stream_sector if mini_total else END, size=mini_total * 64)
        for index, n in enumerate(names, 1):
            self.entry(index, n, 2, right=index + 1 if index < len(names) else NONE,
                       first=places[n], size=len(streams[n]))
        self.index = {n: i for i, n in enumerate(names, 1)}

    def offset(self, sector):
        return SECTOR * (sector + 1)

    def at(self, index):
        """The offset of directory entry INDEX."""
        return self.offset(self.directory_sector + index // 4) + index % 4 * 128

    def entry(self, index, name, kind, left=NONE, right=NONE, child=NONE, first=END, size=0):
        start = self.at(index)
        encoded = name.encode("utf-16-le") + b"\0\0"
        self.data[start:start + 128] = bytes(128)
        self.data[start:start + len(encoded)] = encoded
        struct.pack_into("<HBBIII", self.data, start + 0x40, len(encoded), kind, 1, left, right,
                         child)
        struct.pack_into("<IQ", self.data, start + 0x74, first, size)

    def link(self, index, field, value):
        """Sets entry INDEX's "left", "right" or "child" to VALUE."""
        struct.pack_into("<I", self.data, self.at(index) + {"left": 0x44, "right": 0x48,
                                                            "child": 0x4C}[field], value)

    def header(self, offset, value):
        struct.pack_into("<I", self.data, offset, value)

    def fat(self, sector, value):
        struct.pack_into("<I", self.data, SECTOR + 4 * sector, value)


def stream_name(name):
    from vimo_release.compound import stream_name as packed
    return packed(name)


def pool(strings):
    """(_StringPool, _StringData) of STRINGS, in Windows-1252, two-byte references."""
    return (struct.pack("<HH", 1252, 0) + b"".join(struct.pack("<HH", len(s.encode("cp1252")), 1)
                                                   for s in strings),
            "".join(strings).encode("cp1252"))


def column_major(rows, widths):
    """A table's stream: ROWS of integers, stored column by column, each WIDTHS bytes."""
    out = b""
    for column, width in enumerate(widths):
        out += b"".join(row[column].to_bytes(width, "little") for row in rows)
    return out


def package(properties, columns_override=None):
    """A package of a Property table alone: {stream: bytes}. COLUMNS_OVERRIDE replaces the
    _Columns rows [(table, number, name, type)], each an index into the pool or a raw cell."""
    strings = ["Property", "Value", *[t for kv in properties.items() for t in kv]]
    string_pool, string_data = pool(strings)
    ref = {s: i for i, s in reversed(list(enumerate(strings, 1)))}
    columns = columns_override or [(ref["Property"], 0x8001, ref["Property"], 0x8000 + 0x2D48),
                                   (ref["Property"], 0x8002, ref["Value"], 0x8000 + 0x0FFF)]
    return {
        stream_name("_StringPool"): string_pool,
        stream_name("_StringData"): string_data,
        stream_name("_Tables"): column_major([(ref["Property"],)], [2]),
        stream_name("_Columns"): column_major(columns, [2, 2, 2, 2]),
        stream_name("Property"): column_major([(ref[k], ref[v]) for k, v in properties.items()],
                                              [2, 2]),
    }


def text_package(tables):
    """A package of TABLES, {name: [row as {column: text}]}, every column nullable text, the
    columns those of the first row: {stream: bytes}."""
    strings = []
    ref = {}

    def reference(text):
        if text not in ref:
            strings.append(text)
            ref[text] = len(strings)
        return ref[text]

    columns, table_rows = [], []
    for table, rows in tables.items():
        reference(table)
        for number, column in enumerate(rows[0], 1):
            columns.append((ref[table], 0x8000 + number, reference(column), 0x8000 + 0x1FFF))
        table_rows.append((table, [[reference(row[c]) for c in rows[0]] for row in rows]))
    streams = {stream_name(t): column_major(r, [2] * len(r[0])) for t, r in table_rows}
    string_pool, string_data = pool(strings)
    streams.update({
        stream_name("_StringPool"): string_pool,
        stream_name("_StringData"): string_data,
        stream_name("_Tables"): column_major([(ref[t],) for t in tables], [2]),
        stream_name("_Columns"): column_major(columns, [2, 2, 2, 2]),
    })
    return streams
