#!/usr/bin/env python3
"""Two clean builds of the same sources with the same settings give the same Vimo.exe, byte
for byte, although the sources and the build trees lie in different folders and the builds
run at different times."""

import shutil
import unittest
from pathlib import Path

import release_support as support


def sections(exe):
    """(name, file offset, size) of each section of EXE, from `objdump -h`."""
    result = support.run([support.OBJDUMP, "-h", exe])
    found = []
    for line in result.stdout.splitlines():
        fields = line.split()
        if len(fields) >= 7 and fields[0].isdigit():
            found.append((fields[1], int(fields[5], 16), int(fields[2], 16)))
    return found


def not_sources(folder, names):
    """What copying the sources leaves out: Git's data, the output and every build tree."""
    top = Path(folder) == support.SOURCE_DIR
    return [name for name in names
            if (top and name in (".git", "build", "dist"))
            or (Path(folder, name) / "CMakeCache.txt").exists()
            or Path(folder, name) == support.WORK_DIR]


def describe_difference(first, second):
    a, b = first.read_bytes(), second.read_bytes()
    if len(a) != len(b):
        return f"{first} has {len(a)} bytes, {second} {len(b)}"
    # Sections without file data (.bss) have file offset 0.
    stored = [(name, start, size) for name, start, size in sections(first) if start > 0]
    regions = []
    for offset in (i for i in range(len(a)) if a[i] != b[i]):
        region = next((name for name, start, size in stored if start <= offset < start + size),
                      "the headers")
        if region not in regions:
            regions.append(region)
    return f"{first} and {second} differ in {', '.join(regions)}"


class Reproducible(unittest.TestCase):
    def test_two_clean_builds_in_different_folders_are_identical(self):
        work = support.fresh_work_dir()
        # The second build's sources are a copy in another folder, of another path length.
        copy = work / "sources-of-the-second-build"
        shutil.copytree(support.SOURCE_DIR, copy, symlinks=True, ignore=not_sources)
        builds = [(support.SOURCE_DIR, work / "a"), (copy, work / "second-build-tree")]
        exes = []
        for source_dir, build_dir in builds:
            result = support.configure(build_dir, source_dir=source_dir)
            self.assertEqual(result.returncode, 0, support.output_of(result))
            result = support.build_launcher(build_dir)
            self.assertEqual(result.returncode, 0, support.output_of(result))
            exes.append(build_dir / "Vimo.exe")

        if exes[0].read_bytes() != exes[1].read_bytes():
            self.fail(describe_difference(*exes) + "; both builds are kept for a look")
        shutil.rmtree(work)


if __name__ == "__main__":
    unittest.main(verbosity=2)
