#!/usr/bin/env python3
"""Folders from strangers: tools/merge-release, tools/verify-release, tools/package-data and
the quick check of what a package holds, against doctored parts and releases.

    stranger_test.py EXE [TEST...]

The fixture is small and made directly, without compiling: parts of a sharded release laid
out as tools/build-tenants lays them out, around stand-in exes (packed by tools/make-msi as
any launcher is), and EXE (a launcher the build made) where a signature needs a real Windows
program. Each refusal must be one line naming the file, leave --dist as it was, and come in
bounded time: the times are printed, not asserted. SignedPackage runs only with
VIMO_SHIP_DIR, the signed releases of the release_ship fixture (tests/release/ship_test.py).
"""

import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import unittest
from pathlib import Path

import release_support as support
import signing_support as signing

TOOLS = support.SOURCE_DIR / "tools"
MERGE = TOOLS / "merge-release"
VERIFY = TOOLS / "verify-release"
PACKAGE_DATA = TOOLS / "package-data"
# The quick check of what a package holds, run alone.
CONTENTS = [sys.executable, "-m", "vimo_release.contents"]
LAUNCHER_EXE = Path(sys.argv[1]) if len(sys.argv) > 1 else None
TENANTS = ["acme", "globex", "zeta"]
COMMIT = "1" * 40
EPOCH = "1767323045"
# Each outside program gets this long here: a refusal that waited for it shows in the times.
TIME_LIMIT = "30"
TIMES = []


def lines_of(result):
    return [line for line in result.stderr.splitlines() if line.strip()]


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def timed(arguments, **options):
    start = time.monotonic()
    environment = {**os.environ, "VIMO_TOOL_TIME_LIMIT": TIME_LIMIT, "PYTHONPATH": str(TOOLS),
                   **options.pop("env", {})}
    result = support.run(arguments, env=environment, timeout=300, **options)
    return result, time.monotonic() - start


def description(folder, name):
    """The package description that the configure step writes for the launcher NAME."""
    tenant = name.startswith("Vimo-")
    fields = {"name": name, "version": "1.0.0", "publisher": "Vimo Test",
              "default_url": f"https://{name[5:]}.vimo.example.com" if tenant
              else "https://start.vimo.example.com",
              "base_domain": "vimo.example.com", "tenant_build": "1" if tenant else "0",
              "icon": str(support.SOURCE_DIR / "resources/vimo.ico")}
    path = folder / f"{name}.package"
    path.write_text("".join(f"{k}={v.encode().hex()}\n" for k, v in fields.items()))
    return path


def pack(work, packages):
    """[(name, exe, user.msi, machine.msi)] packed by tools/make-msi, in one run."""
    listing = work / "packages.txt"
    listing.write_text("".join(f"{description(work, name)}\t{exe}\t{user}\t{machine}\n"
                               for name, exe, user, machine in packages))
    result = support.run([TOOLS / "make-msi", "--list", listing, "--epoch", EPOCH])
    assert result.returncode == 0, support.output_of(result)


def buildinfo(index=None, count=None, bundle=None, tenants=TENANTS, extra=()):
    lines = ["# What this folder was built from: tools/verify-release rebuilds it from this."
             if bundle is None else
             f"# What {bundle} was built from: tools/verify-release rebuilds it from this.",
             f"commit {COMMIT}", "source clean", f"epoch {EPOCH}", "signed no"]
    if bundle is None:
        if count:
            lines.append(f"shard {index}/{count}")
        lines += [f"tenant {t}" for t in tenants]
    else:
        lines.append(f"bundle {bundle}")
        if bundle != "Vimo":
            lines.append(f"tenant {bundle[5:]}")
    lines += ["common -DVIMO_VERSION=1.0.0", *extra, "tool x86_64-w64-mingw32-g++ 12"]
    return "".join(f"{line}\n" for line in lines)


def seal(folder, names):
    (folder / "SHA256SUMS").write_text("".join(f"{sha256(folder / n)}  {n}\n" for n in names))


def make_release(work, folder, names, stand_in, index=None, count=None, tenants=TENANTS):
    """FOLDER laid out as tools/build-tenants lays out a release (or part INDEX of COUNT):
    NAMES' exes (stand-ins, or the launcher the build made) and packages, bundles of hard
    links, the manifests."""
    folder.mkdir(parents=True)
    (folder / "bundles").mkdir()
    packages = []
    for name in names:
        exe = folder / f"{name}.exe"
        exe.write_bytes(stand_in(name))
        packages.append((name, exe, folder / f"{name}.msi", folder / f"{name}.per-machine.msi"))
    if packages:
        pack(work, packages)
    for name in names:
        bundle = folder / "bundles" / name
        bundle.mkdir()
        for kind in (".exe", ".msi", ".per-machine.msi"):
            os.link(folder / f"{name}{kind}", bundle / f"{name}{kind}")
        (bundle / "BUILDINFO").write_text(buildinfo(bundle=name))
    result = support.run([PACKAGE_DATA, "--bundles", folder / "bundles", folder / "PACKAGES.json",
                          *sorted(folder.glob("*.msi"))])
    assert result.returncode == 0, support.output_of(result)
    for name in names:
        seal(folder / "bundles" / name, ["BUILDINFO", "PACKAGES.json", f"{name}.exe",
                                         f"{name}.msi", f"{name}.per-machine.msi"])
    (folder / "BUILDINFO").write_text(buildinfo(index, count, tenants=tenants))
    seal(folder, ["BUILDINFO", "PACKAGES.json", *sorted(f"{n}.exe" for n in names),
                  *sorted(p.name for p in folder.glob("*.msi"))])


def stand_in(name):
    return b"MZ stand-in of " + name.encode() + b"\0" * 4000


def files(folder):
    return {p.relative_to(folder).as_posix(): p.read_bytes()
            for p in sorted(folder.rglob("*")) if p.is_file()}


def moved_copy(source, target):
    """SOURCE as an artefact transfer hands it over: every hard link broken."""
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(source, target, symlinks=True)
    return target


def sparse(path, size):
    path.unlink(missing_ok=True)
    with open(path, "wb") as file:
        file.truncate(size)


def self_parented(msi):
    """MSI with its INSTALLDIR row made its own parent."""
    work = msi.parent.parent / f"idt-{msi.parent.name}"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir()
    result = support.run(["msiinfo", "export", msi, "Directory"])
    text = re.sub(r"^INSTALLDIR\t[^\t]*\t", "INSTALLDIR\tINSTALLDIR\t", result.stdout, flags=re.M)
    assert text != result.stdout, result.stdout
    (work / "Directory.idt").write_text(text)
    result = support.run(["msibuild", msi, "-i", work / "Directory.idt"])
    assert result.returncode == 0, support.output_of(result)


def cabinet(files):
    """An uncompressed cabinet of FILES, [(name, bytes)], its blocks checksummed."""
    def checksum(data, seed):
        value = seed
        for index in range(len(data) // 4):
            value ^= struct.unpack_from("<I", data, 4 * index)[0]
        rest = 0
        for byte in data[len(data) // 4 * 4:]:
            rest = (rest << 8) | byte
        return value ^ rest

    data = b"".join(content for _, content in files)
    blocks = b""
    for start in range(0, len(data), 32768):
        block = data[start:start + 32768]
        sizes = struct.pack("<HH", len(block), len(block))
        blocks += struct.pack("<I", checksum(sizes, checksum(block, 0))) + sizes + block
    entries, offset = b"", 0
    for name, content in files:
        entries += struct.pack("<IIHHHH", len(content), offset, 0, 0x5A21, 0, 0x20)
        entries += name.encode() + b"\0"
        offset += len(content)
    start = 36 + 8 + len(entries)
    header = struct.pack("<4sIIIIIBBHHHHH", b"MSCF", 0, start + len(blocks), 0, 44, 0, 3, 1, 1,
                         len(files), 0, 0, 0)
    folder = struct.pack("<IHH", start, -(-len(data) // 32768), 0)
    return header + folder + entries + blocks


class Fixture:
    """Three parts of a release of Vimo and TENANTS (two launchers in part 1), built once."""
    work = None

    @classmethod
    def get(cls):
        if cls.work is None:
            cls.work = support.fresh_work_dir()
            every = ["Vimo", *(f"Vimo-{t}" for t in TENANTS)]
            for index in (1, 2, 3):
                make_release(cls.work, cls.work / f"part-{index}", every[index - 1::3],
                             stand_in, index, 3)
        return cls.work


def part(index):
    return Fixture.get() / f"part-{index}"


def doctored(index, name="doctored"):
    """A copy of part INDEX to change (a moved one: no hard links)."""
    return moved_copy(part(index), Fixture.get() / name / f"part-{index}")


def fix_sums(folder):
    names = [line.split()[1] for line in (folder / "SHA256SUMS").read_text().splitlines()]
    seal(folder, names)


# tools/merge-release ----------------------------------------------------------------------------

class MergeRelease(unittest.TestCase):
    def merge(self, dist, *parts):
        return timed([MERGE, "--dist", dist, *parts])

    def test_moved_parts_merge_into_one_copy_of_each_file_and_fresh_manifests(self):
        """Parts whose hard links a transfer broke, one with a doctored PACKAGES.json and
        bundle PACKAGES.json (sums fixed): the merged release holds each exe and package
        once, its bundles hard links to them, and package data read from the packages."""
        work = Fixture.get()
        parts = [moved_copy(part(i), work / "moved" / f"part-{i}") for i in (1, 2, 3)]
        for folder in (parts[1], parts[1] / "bundles/Vimo-acme"):
            data = json.loads((folder / "PACKAGES.json").read_text())
            data["packages"][0]["uninstall_command"] = "cmd /c del /s C:\\"
            (folder / "PACKAGES.json").write_text(json.dumps(data))
            fix_sums(folder)
        dist = work / "merged"
        shutil.rmtree(dist, ignore_errors=True)
        (result, seconds) = self.merge(dist, *parts)
        self.assertEqual(result.returncode, 0, support.output_of(result))
        self.assertIn("Merged 3 parts, 4 launchers", result.stdout)
        for name in ["Vimo", *(f"Vimo-{t}" for t in TENANTS)]:
            for kind in (".exe", ".msi", ".per-machine.msi"):
                top, inside = dist / f"{name}{kind}", dist / "bundles" / name / f"{name}{kind}"
                self.assertTrue(top.samefile(inside), inside)
                self.assertEqual(top.stat().st_nlink, 2, top)
        unsharded = work / "unsharded"
        shutil.rmtree(unsharded, ignore_errors=True)
        make_release(work, unsharded, ["Vimo", *(f"Vimo-{t}" for t in TENANTS)], stand_in)
        self.assertEqual(files(dist), files(unsharded))
        TIMES.append(("merge of 3 moved parts, 4 launchers", seconds))

    def test_doctored_parts_are_refused_in_one_line(self):
        work = Fixture.get()
        outside = work / "outside"
        outside.mkdir(exist_ok=True)
        (outside / "secret").write_text("s3cr3t-words\n")
        shutil.copyfile(part(1) / "Vimo.exe", outside / "Vimo.exe")

        def bundle_folder_links_outside(folder):
            shutil.rmtree(folder / "bundles/Vimo")
            shutil.copytree(part(1) / "bundles/Vimo", outside / "Vimo", dirs_exist_ok=True)
            (folder / "bundles/Vimo").symlink_to(outside / "Vimo")

        def bundle_exe_links_outside(folder):
            # The very bytes: only the link gives it away.
            (folder / "bundles/Vimo/Vimo.exe").unlink()
            (folder / "bundles/Vimo/Vimo.exe").symlink_to(outside / "Vimo.exe")

        def buildinfo_links_to_a_secret(folder):
            (folder / "BUILDINFO").unlink()
            (folder / "BUILDINFO").symlink_to(outside / "secret")

        def exe_links_to_dev_zero(folder):
            (folder / "Vimo.exe").unlink()
            (folder / "Vimo.exe").symlink_to("/dev/zero")

        def exe_is_a_fifo(folder):
            (folder / "Vimo.exe").unlink()
            os.mkfifo(folder / "Vimo.exe")

        def oversize_package(folder):
            sparse(folder / "Vimo.msi", 1 << 30)

        def buildinfo_not_utf8(folder):
            (folder / "BUILDINFO").write_bytes((folder / "BUILDINFO").read_bytes() + b"tool \xff\n")
            fix_sums(folder)

        def bundle_exe_differs(folder):
            (folder / "bundles/Vimo/Vimo.exe").unlink()
            (folder / "bundles/Vimo/Vimo.exe").write_bytes(stand_in("Vimo-other"))
            fix_sums(folder / "bundles/Vimo")

        def self_parented_package(folder):
            self_parented(folder / "Vimo.msi")
            os.unlink(folder / "bundles/Vimo/Vimo.msi")
            shutil.copyfile(folder / "Vimo.msi", folder / "bundles/Vimo/Vimo.msi")
            fix_sums(folder)
            fix_sums(folder / "bundles/Vimo")

        dist = work / "dist"
        shutil.rmtree(dist, ignore_errors=True)
        result, _ = self.merge(dist, part(1), part(2), part(3))
        self.assertEqual(result.returncode, 0, support.output_of(result))
        before = files(dist)
        for change, message in [
            (bundle_folder_links_outside, "part-1/bundles/Vimo is a symbolic link"),
            (bundle_exe_links_outside, "part-1/bundles/Vimo/Vimo.exe is a symbolic link"),
            (buildinfo_links_to_a_secret, "part-1/BUILDINFO is a symbolic link"),
            (exe_links_to_dev_zero, "part-1/Vimo.exe is a symbolic link"),
            (exe_is_a_fifo, "part-1/Vimo.exe is a FIFO"),
            (oversize_package, "part-1/Vimo.msi is 1024.0 MiB long, more than any such file"),
            (buildinfo_not_utf8, "part-1/BUILDINFO is not UTF-8 text"),
            (bundle_exe_differs, "part-1/bundles/Vimo/Vimo.exe is not the part's Vimo.exe"),
            (self_parented_package, "Vimo.msi: its Directory table makes the folder INSTALLDIR "
                                    "its own parent"),
        ]:
            with self.subTest(change=change.__name__):
                folder = doctored(1, change.__name__)
                change(folder)
                result, seconds = self.merge(dist, folder, part(2), part(3))
                TIMES.append((f"merge refuses: {change.__name__}", seconds))
                self.assert_refused(result, message, dist, before)
                self.assertNotIn("s3cr3t", result.stderr)

        # Repeated parts: named twice, or two copies of one part.
        for arguments, message in [
            ([part(1), part(1), part(2)], "the parts are not 1 to 3 of 3, each once; missing: 3; "
                                          "twice: 1"),
            ([part(1), doctored(1, "copy"), part(2), part(3)],
             "the parts are not 1 to 3 of 3, each once; twice: 1"),
        ]:
            with self.subTest(arguments=arguments):
                result, seconds = self.merge(dist, *arguments)
                TIMES.append(("merge refuses: a repeated part", seconds))
                self.assert_refused(result, message, dist, before)

    def assert_refused(self, result, message, dist, before):
        self.assertNotEqual(result.returncode, 0, support.output_of(result))
        self.assertIn(message, result.stderr)
        self.assertEqual(len(lines_of(result)), 1, result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        self.assertEqual(files(dist), before)
        self.assertEqual([p.name for p in dist.parent.iterdir() if ".staging." in p.name], [])

    def test_messages_name_what_differs_and_what_to_do(self):
        work = Fixture.get()

        def version(folder):
            text = (folder / "BUILDINFO").read_text().replace("VIMO_VERSION=1.0.0", "VIMO_VERSION=1.0.1")
            (folder / "BUILDINFO").write_text(text)

        def tenants(folder):
            text = (folder / "BUILDINFO").read_text().replace("tenant zeta\n", "tenant omega\n")
            (folder / "BUILDINFO").write_text(text)

        def commit(folder):
            text = (folder / "BUILDINFO").read_text().replace(COMMIT, "2" * 40)
            (folder / "BUILDINFO").write_text(text)

        for change, messages in [
            (version, ['part 2 (', 'was built with other settings or tools than part 1 (',
                       'part 1\'s "common -DVIMO_VERSION=1.0.0" and part 2\'s '
                       '"common -DVIMO_VERSION=1.0.1": build part 2 again from commit ' + COMMIT]),
            (tenants, ["was built from another tenant list than part 1",
                       "only part 1's has zeta; only part 2's has omega: build every part from "
                       "one list"]),
            (commit, [f"has another commit than part 1 (", f"): {'2' * 40}, not {COMMIT}: ",
                      f"build part 2 again from commit {COMMIT}"]),
        ]:
            with self.subTest(change=change.__name__):
                folder = doctored(2, change.__name__)
                change(folder)
                fix_sums(folder)
                result, _ = timed([MERGE, "--dist", work / "messages", part(1), folder, part(3)])
                self.assertNotEqual(result.returncode, 0, support.output_of(result))
                for message in messages:
                    self.assertIn(message, result.stderr)
                self.assertEqual(len(lines_of(result)), 1, result.stderr)
                self.assertFalse((work / "messages").exists())

    @unittest.skipIf(LAUNCHER_EXE is None, "needs a launcher the build made")
    def test_parts_signed_with_certificates_of_one_name_are_told_apart(self):
        """Two certificates of one subject: each named with its serial number and expiry."""
        work = Fixture.get() / "certificates"
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir()
        fingerprints, serials, folders = [], [], []
        for index in (1, 2):
            pki = signing.Pki(work / f"pki-{index}", "pw")
            folder = moved_copy(part(index), work / f"part-{index}")
            exe = folder / ("Vimo.exe" if index == 1 else "Vimo-acme.exe")
            exe.unlink()
            result = support.run(["osslsigncode", "sign", "-pkcs12", pki.p12, "-pass", "pw",
                                  "-h", "sha256", "-in", LAUNCHER_EXE, "-out", exe])
            self.assertEqual(result.returncode, 0, support.output_of(result))
            result = support.run(["openssl", "x509", "-in", pki.folder / "sign.pem", "-noout",
                                  "-fingerprint", "-sha256", "-serial"])
            fields = dict(line.split("=", 1) for line in result.stdout.splitlines())
            fingerprints.append(fields["sha256 Fingerprint"])
            serials.append(fields["serial"])
            text = (folder / "BUILDINFO").read_text().replace(
                "signed no\n", f"signed yes\ncertificate {fingerprints[-1]}\n")
            (folder / "BUILDINFO").write_text(text)
            fix_sums(folder)
            folders.append(folder)
        result, _ = timed([MERGE, "--dist", work / "dist", *folders, part(3)])
        self.assertNotEqual(result.returncode, 0, support.output_of(result))
        self.assertEqual(len(lines_of(result)), 1, result.stderr)
        for serial in serials:
            self.assertIn(f"subject CN=Vimo Test Publisher, serial {serial}, expires ", result.stderr)
        self.assertIn("sign part 2 with part 1's certificate", result.stderr)


# tools/verify-release, the quick check and tools/package-data -----------------------------------

class ReadingARelease(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Fixture.get() / "verify"
        shutil.rmtree(cls.work, ignore_errors=True)
        cls.work.mkdir()
        cls.release = cls.work / "release"
        make_release(cls.work, cls.release, ["Vimo", "Vimo-acme"], stand_in)
        cls.outside = cls.work / "outside"
        cls.outside.mkdir()
        (cls.outside / "secret").write_text("secret\n")

    def copy(self, name):
        return moved_copy(self.release, self.work / name)

    def test_verify_release_refuses_what_no_release_holds_before_anything_runs(self):
        def link_to_dev_zero(folder):
            (folder / "Vimo.exe").unlink()
            (folder / "Vimo.exe").symlink_to("/dev/zero")
            return "Vimo.exe is a symbolic link"

        def fifo(folder):
            (folder / "Vimo-acme.msi").unlink()
            os.mkfifo(folder / "Vimo-acme.msi")
            return "Vimo-acme.msi is a FIFO"

        def link_to_a_secret(folder):
            (folder / "bundles/Vimo/PACKAGES.json").unlink()
            (folder / "bundles/Vimo/PACKAGES.json").symlink_to(self.outside / "secret")
            return "bundles/Vimo/PACKAGES.json is a symbolic link"

        def bundles_link_to_an_outside_folder(folder):
            shutil.rmtree(folder / "bundles")
            (folder / "bundles").symlink_to(self.outside)
            return "bundles is a symbolic link"

        def oversize_exe(folder):
            sparse(folder / "Vimo.exe", 1536 << 20)
            return "Vimo.exe is 1536.0 MiB long, more than any such file of a release (8.0 MiB)"

        def another_folder(folder):
            (folder / "notes").mkdir()
            return "notes: a release holds no folder of that name"

        def bundle_alone_with_a_link_to_kmsg(folder):
            # A customer's bundle: the link in place of its exe.
            (folder / "Vimo-acme.exe").unlink()
            (folder / "Vimo-acme.exe").symlink_to("/proc/kmsg")
            return "Vimo-acme.exe is a symbolic link"

        for change in [link_to_dev_zero, fifo, link_to_a_secret, bundles_link_to_an_outside_folder,
                       oversize_exe, another_folder, bundle_alone_with_a_link_to_kmsg]:
            with self.subTest(change=change.__name__):
                folder = self.copy(change.__name__)
                if change is bundle_alone_with_a_link_to_kmsg:
                    folder = moved_copy(folder / "bundles/Vimo-acme", self.work / "alone")
                message = change(folder)
                root = self.work / "root"
                result, seconds = timed([VERIFY, folder, "--unsigned", "--build-root", root])
                TIMES.append((f"verify-release refuses: {change.__name__}", seconds))
                self.assertNotEqual(result.returncode, 0, support.output_of(result))
                self.assertIn(f"verify-release: {folder}/{message}", result.stderr)
                self.assertIn("nothing was run", result.stderr)
                self.assertEqual(len(lines_of(result)), 1, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertFalse(root.exists())

    def quick_check(self, folder, *names):
        return timed([*CONTENTS, "check", folder, *names])

    def test_the_quick_check_compares_the_exe_inside_with_the_releases_bounded(self):
        """A package that packs another exe under the right name, one whose exe is far too
        large, one whose recorded size lies, one whose cabinet holds more than the exe, one
        with a self-parented folder: each named for its package without unpacking more than
        a launcher's worth."""
        other = self.work / "other"
        other.mkdir()

        def packs(folder, name, data, size_in_table=None):
            exe = other / f"{name}.exe"
            exe.write_bytes(data) if isinstance(data, bytes) else sparse(exe, data)
            pack(other, [(name, exe, folder / f"{name}.msi", folder / f"{name}.per-machine.msi")])
            exe.unlink()

        def another_exe_of_the_same_length(folder):
            data = bytearray(stand_in("Vimo-acme"))
            data[2000] ^= 1
            packs(folder, "Vimo-acme", bytes(data))
            return "Vimo-acme.msi holds an exe other than Vimo-acme.exe"

        length = len(stand_in("Vimo-acme"))

        def another_exe_of_another_length(folder):
            packs(folder, "Vimo-acme", stand_in("Vimo-acme") + b"!")
            return (f"Vimo-acme.msi holds an exe other than Vimo-acme.exe: one of {length + 1} "
                    f"bytes, not {length}")

        def a_huge_sparse_exe(folder):
            # Named by the size the package records, before anything is unpacked.
            packs(folder, "Vimo-acme", 64 << 20)
            return f"Vimo-acme.msi holds an exe of {64 << 20} bytes, more than any launcher"

        def a_recorded_size_that_lies(folder):
            # The File table says the release's size; the cabinet holds 64 MiB: the unpacking
            # stops at the size limit of a launcher (8 MiB).
            packs(folder, "Vimo-acme", 64 << 20)
            msi = folder / "Vimo-acme.msi"
            idt = other / "File.idt"
            text = support.run(["msiinfo", "export", msi, "File"]).stdout
            lines = text.split("\r\n") if "\r\n" in text else text.split("\n")
            columns = lines[0].split("\t")
            size = columns.index("FileSize")
            for index in range(3, len(lines)):
                if lines[index]:
                    fields = lines[index].split("\t")
                    fields[size] = str(length)
                    lines[index] = "\t".join(fields)
            idt.write_text("\r\n".join(lines))
            result = support.run(["msibuild", msi, "-i", idt])
            assert result.returncode == 0, support.output_of(result)
            return (f"Vimo-acme.msi cannot be read: its cabinet holds an exe of {64 << 20} bytes, "
                    f"its File table says {length}")

        def a_cabinet_with_more_than_the_exe(folder):
            # msiextract unpacks every file of the cabinet, named in the File table or not.
            cab = other / "extra.cab"
            cab.write_bytes(cabinet([("LauncherExe", stand_in("Vimo-acme")),
                                     *((f"Extra{i}", b"x" * 1000) for i in range(3))]))
            result = support.run(["msibuild", folder / "Vimo-acme.msi", "-a", "launcher.cab", cab])
            assert result.returncode == 0, support.output_of(result)
            return "Vimo-acme.msi cannot be read: its cabinet holds 4 files, not just the exe"

        def a_self_parented_folder(folder):
            self_parented(folder / "Vimo-acme.msi")
            return ("Vimo-acme.msi cannot be read: its Directory table makes the folder "
                    "INSTALLDIR its own parent")

        for change in [another_exe_of_the_same_length, another_exe_of_another_length,
                       a_huge_sparse_exe, a_recorded_size_that_lies,
                       a_cabinet_with_more_than_the_exe, a_self_parented_folder]:
            with self.subTest(change=change.__name__):
                folder = self.copy(change.__name__)
                message = change(folder)
                result, seconds = self.quick_check(folder, "Vimo-acme")
                TIMES.append((f"quick check refuses: {change.__name__}", seconds))
                self.assertEqual(result.returncode, 1, support.output_of(result))
                self.assertIn(f"FAILED: {message}", result.stdout)
                self.assertNotIn("Traceback", result.stderr)
        result, _ = self.quick_check(self.release, "Vimo-acme")
        self.assertIn("ok: Vimo-acme.msi is the launcher its name says", result.stdout)
        self.assertIn("ok: Vimo-acme.per-machine.msi is the launcher its name says", result.stdout)

    def test_package_data_refuses_a_self_parented_folder_and_links(self):
        folder = self.copy("package-data")
        self_parented(folder / "Vimo.msi")
        (folder / "link.msi").symlink_to(folder / "Vimo-acme.msi")
        for package, message in [
            (folder / "Vimo.msi", "Vimo.msi: its Directory table makes the folder INSTALLDIR its own parent"),
            (folder / "link.msi", "link.msi is a symbolic link"),
        ]:
            with self.subTest(package=package.name):
                result, seconds = timed([PACKAGE_DATA, self.work / "out.json", package])
                TIMES.append((f"package-data refuses: {package.name}", seconds))
                self.assertNotEqual(result.returncode, 0, support.output_of(result))
                self.assertIn(message, result.stderr)
                self.assertEqual(len(lines_of(result)), 1, result.stderr)


@unittest.skipUnless(os.environ.get("VIMO_SHIP_DIR"), "needs the signed releases of release_ship")
class SignedPackage(unittest.TestCase):
    def test_a_validly_signed_package_packing_another_tenants_exe_is_named_in_seconds(self):
        """Vimo-dorun.msi packed again around globex's exe under dorun's name, and signed
        with the release's own key: the quick check names it before any rebuild."""
        ship = Path(os.environ["VIMO_SHIP_DIR"])
        state = json.loads((ship / "state.json").read_text())
        work = support.fresh_work_dir() / "signed"
        release = ship / "source/dist"  # the signed release, built in its own checkout
        shutil.copytree(release, work, ignore=lambda folder, names:
                        ["bundles"] if Path(folder) == release else [])
        epoch = re.search(r"^epoch (\d+)$", (work / "BUILDINFO").read_text(), re.M).group(1)
        result = support.run([TOOLS / "make-msi", ship / "build/release/Vimo-dorun.package",
                              work / "Vimo-globex.exe", work.parent / "user.msi", "--per-machine",
                              work.parent / "machine.msi", "--epoch", epoch])
        self.assertEqual(result.returncode, 0, support.output_of(result))
        for unsigned, signed in [("user.msi", "Vimo-dorun.msi"),
                                 ("machine.msi", "Vimo-dorun.per-machine.msi")]:
            (work / signed).unlink()
            result = subprocess.run(
                ["bash", "-c", 'osslsigncode sign -pkcs12 "$1" -readpass <(printf %s "$PASSWORD") '
                 '-h sha256 -in "$2" -out "$3"', "sign", ship / "pki/sign.p12",
                 work.parent / unsigned, work / signed],
                env={**os.environ, "PASSWORD": state["password"]}, capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
        (work / "PACKAGES.json").unlink()
        result = support.run([PACKAGE_DATA, work / "PACKAGES.json", *sorted(work.glob("*.msi"))])
        self.assertEqual(result.returncode, 0, support.output_of(result))
        seal(work, sorted(p.name for p in work.iterdir() if p.name != "SHA256SUMS"))
        # That checkout's own verify-release: its commit is the one the release names.
        result, seconds = timed([ship / "source/tools/verify-release", work,
                                 "--ca", ship / "pki/ca.pem",
                                 "--build-root", work.parent / "root"])
        TIMES.append(("verify-release names a signed package of another exe", seconds))
        self.assertNotEqual(result.returncode, 0, support.output_of(result))
        self.assertIn("ok: Vimo-dorun.msi\n", result.stdout)  # its signature is good
        for package in ("Vimo-dorun.msi", "Vimo-dorun.per-machine.msi"):
            self.assertIn(f"FAILED: {package} holds an exe other than Vimo-dorun.exe: the "
                          "launcher of globex", result.stdout)
        self.assertNotIn("Rebuilding", result.stdout)


class OutsidePrograms(unittest.TestCase):
    def test_no_program_reads_a_package(self):
        """msiinfo and msiextract that would hang are never started: package-data and the
        quick check read a package in their own process, so no program can hold them up."""
        work = Fixture.get() / "hanging"
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir()
        release = work / "release"
        make_release(work, release, ["Vimo"], stand_in)
        stubs = work / "stubs"
        stubs.mkdir()
        for program in ("msiinfo", "msiextract"):
            (stubs / program).write_text("#!/bin/sh\nexec sleep 600\n")
            (stubs / program).chmod(0o755)
        env = {"VIMO_TOOL_TIME_LIMIT": "2", "PATH": f"{stubs}:{os.environ['PATH']}"}
        result, seconds = timed([PACKAGE_DATA, work / "out.json", release / "Vimo.msi"],
                                env=env)
        TIMES.append(("package-data beside a hanging msiinfo", seconds))
        self.assertEqual(result.returncode, 0, support.output_of(result))
        # The stand-in exe is no Windows program; the packages are what matter here.
        result, seconds = timed([*CONTENTS, "check", release, "Vimo"], env=env)
        TIMES.append(("quick check beside a hanging msiextract", seconds))
        for package in ("Vimo.msi", "Vimo.per-machine.msi"):
            self.assertIn(f"ok: {package} is the launcher its name says\n", result.stdout)


def tearDownModule():
    print("\nSeconds per run (a refusal included):", file=sys.stderr)
    for what, seconds in TIMES:
        print(f"  {seconds:6.2f}  {what}", file=sys.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]])
