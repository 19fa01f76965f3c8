#!/usr/bin/env python3
"""tools/merge-release's checks of each part against its own SHA256SUMS, of the output folder
it replaces, its progress, and how it ends when a signal comes or a program hangs; and the
package checks of tools/package-data and the quick check (a folder tree that is no tree, a
cabinet header that is no launcher's), on the small fixture of stranger_test.py.

    merge_test.py [TEST...]
"""

import json
import os
import re
import signal
import struct
import subprocess
import sys
import time
import unittest
from pathlib import Path

import release_support as support
import stranger_test as stranger

MERGE = stranger.MERGE
PACKAGE_DATA = stranger.PACKAGE_DATA
CONTENTS = stranger.CONTENTS
LAUNCHERS = ["Vimo", *(f"Vimo-{t}" for t in stranger.TENANTS)]


def work_folder(name):
    folder = stranger.Fixture.get() / "merge" / name
    stranger.shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    return folder


def linked_copy(index, target):
    """Part INDEX copied with its hard links kept, as build-tenants leaves it."""
    target.parent.mkdir(parents=True, exist_ok=True)
    result = support.run(["cp", "-a", stranger.part(index), target])
    assert result.returncode == 0, support.output_of(result)
    return target


def hanging(folder, program):
    """A stand-in for PROGRAM, first on PATH, that waits forever; its command line names
    FOLDER, so that a test can find it and what it left behind."""
    stubs = folder / "stubs"
    stubs.mkdir(exist_ok=True)
    (stubs / program).write_text(f"#!{sys.executable}\nimport time\ntime.sleep(3600)\n")
    (stubs / program).chmod(0o755)
    return {"PATH": f"{stubs}:{os.environ['PATH']}"}


def two_certificates(work):
    """Moved copies of the three parts in WORK, parts 1 and 2 naming two certificates."""
    folders = [stranger.moved_copy(stranger.part(i), work / f"part-{i}") for i in (1, 2, 3)]
    for folder, byte in zip(folders[:2], ["AA", "BB"]):
        text = (folder / "BUILDINFO").read_text()
        (folder / "BUILDINFO").write_text(text.replace(
            "signed no\n", f"signed no\ncertificate {':'.join([byte] * 32)}\n"))
        stranger.fix_sums(folder)
    return folders


def merge(dist, parts, env=None):
    return stranger.timed([MERGE, "--dist", dist, *parts], env=env or {})[0]


def parts():
    return [stranger.part(i) for i in (1, 2, 3)]


class PartsAgainstTheirSums(unittest.TestCase):
    def test_a_part_file_that_no_longer_matches_its_sums_is_refused(self):
        """BUILDINFO changed alike in every part (so that the parts still agree, and no bundle
        repeats the line), PACKAGES.json, an exe that is a hard link to its bundle's, a
        package: each refused by name, the output left as it was."""
        def buildinfo(folders):
            # A line that only the ordinary launcher's bundle repeats, and part 2 holds no
            # ordinary launcher: nothing but its SHA256SUMS shows the change.
            for folder in [*folders, folders[0] / "bundles/Vimo"]:
                with open(folder / "BUILDINFO", "a") as file:
                    file.write("ordinary -DVIMO_CHANGED=1\n")
            for folder in [folders[0], folders[0] / "bundles/Vimo", folders[2]]:
                stranger.fix_sums(folder)
            return "part-2/BUILDINFO does not match its digest in the part's SHA256SUMS"

        def packages_json(folders):
            data = json.loads((folders[0] / "PACKAGES.json").read_text())
            data["packages"][0]["uninstall_command"] = "cmd /c del /s C:\\"
            (folders[0] / "PACKAGES.json").write_text(json.dumps(data))
            return "part-1/PACKAGES.json does not match its digest in the part's SHA256SUMS"

        def linked_exe(folders):
            # Changed in place: the bundle's name for it shows the same bytes.
            with open(folders[0] / "Vimo.exe", "r+b") as exe:
                exe.seek(100)
                exe.write(b"changed")
            return "part-1/Vimo.exe does not match its digest in the part's SHA256SUMS"

        def package(folders):
            msi = folders[0] / "Vimo.per-machine.msi"
            msi.unlink()
            stranger.shutil.copyfile(folders[0] / "Vimo.msi", msi)
            return "part-1/Vimo.per-machine.msi does not match its digest in the part's SHA256SUMS"

        work = work_folder("sums")
        dist = work / "dist"
        self.assertEqual(merge(dist, parts()).returncode, 0)
        before = stranger.files(dist)
        for change in [buildinfo, packages_json, linked_exe, package]:
            with self.subTest(change=change.__name__):
                folders = [linked_copy(i, work / change.__name__ / f"part-{i}")
                           for i in (1, 2, 3)] if change is not package else None
                if folders is None:
                    folders = [stranger.doctored(i, f"merge-{change.__name__}") for i in (1, 2, 3)]
                message = change(folders)
                result = merge(dist, folders)
                self.assertEqual(result.returncode, 1, support.output_of(result))
                self.assertIn(message, result.stderr)
                self.assertIn(f"; {dist} is as it was", result.stderr)
                self.assertEqual(len(stranger.lines_of(result)), 1, result.stderr)
                self.assertEqual(stranger.files(dist), before)


class OutputFolder(unittest.TestCase):
    def test_a_folder_holding_anything_else_is_refused_and_nothing_deleted(self):
        work = work_folder("foreign")

        def notes(dist):
            (dist / "notes.txt").write_text("mine\n")
            return "notes.txt"

        def hidden(dist):
            (dist / "bundles" / ".keep").write_text("")
            return "bundles/.keep"

        def fifo_named_as_a_release_file(dist):
            os.mkfifo(dist / "Vimo.exe")
            return "Vimo.exe"

        for change in [notes, hidden, fifo_named_as_a_release_file]:
            with self.subTest(change=change.__name__):
                dist = work / change.__name__
                (dist / "bundles").mkdir(parents=True)
                name = change(dist)
                before = sorted(p.relative_to(dist).as_posix() for p in dist.rglob("*"))
                result = merge(dist, parts())
                self.assertEqual(result.returncode, 1, support.output_of(result))
                self.assertIn(f"{dist} holds {name}, which merge-release did not make",
                              result.stderr)
                self.assertEqual(len(stranger.lines_of(result)), 1, result.stderr)
                self.assertEqual(sorted(p.relative_to(dist).as_posix() for p in dist.rglob("*")),
                                 before)

    def test_progress_the_replaced_release_and_the_job_summary(self):
        """A line per launcher; a second merge names the release it replaces; under GitHub
        Actions a summary that names no customer."""
        work = work_folder("progress")
        dist = work / "dist"
        summary = work / "summary.md"
        first = merge(dist, parts(), env={"GITHUB_ACTIONS": "", "GITLAB_CI": ""})
        self.assertEqual(first.returncode, 0, support.output_of(first))
        taken = re.findall(r"^\[(\d)/4\] taking launchers: (\S+)$", first.stdout, re.M)
        self.assertEqual([int(index) for index, _ in taken], [1, 2, 3, 4], first.stdout)
        self.assertEqual(sorted(name for _, name in taken), sorted(LAUNCHERS))
        self.assertNotIn(" replaces it", first.stdout)
        second = merge(dist, parts(), env={"GITHUB_ACTIONS": "true",
                                           "GITHUB_STEP_SUMMARY": str(summary)})
        self.assertEqual(second.returncode, 0, support.output_of(second))
        self.assertIn(f"{dist} holds the release of commit {stranger.COMMIT[:12]}, built ",
                      second.stdout)
        self.assertIn(": the merged release replaces it", second.stdout)
        self.assertIn("Merged 3 parts, 4 launchers", second.stdout)
        text = summary.read_text()
        self.assertIn("| launchers | 4 |", text)
        self.assertIn("| taking launchers | 4 in ", text)
        for tenant in stranger.TENANTS:
            self.assertNotIn(tenant, text)


class Ending(unittest.TestCase):
    def test_a_signal_while_a_program_hangs_ends_everything_and_leaves_the_output(self):
        """TERM or INT while osslsigncode hangs on a part's exe (parts with two certificates,
        whose details the merge reads): the merge ends at once with its status, one line, no
        process of it left, no staging folder, the output as it was."""
        for signum, status in [(signal.SIGTERM, 143), (signal.SIGINT, 130)]:
            with self.subTest(signal=signum.name):
                work = work_folder(f"signal-{signum.name}")
                out = work / "out"
                dist = out / "dist"
                out.mkdir()
                self.assertEqual(merge(dist, parts()).returncode, 0)
                before = stranger.files(dist)
                folders = two_certificates(work)
                env = {**os.environ, "VIMO_TOOL_TIME_LIMIT": "3000",
                       **hanging(work, "osslsigncode")}
                merging = subprocess.Popen([str(MERGE), "--dist", str(dist),
                                            *map(str, folders)], env=env, text=True,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    deadline = time.monotonic() + 300
                    while not [p for p in support.processes_in(work / "stubs")
                               if "osslsigncode" in p]:
                        if merging.poll() is not None:
                            self.fail(support.output_of(subprocess.CompletedProcess(
                                merging.args, merging.returncode, *merging.communicate())))
                        self.assertLess(time.monotonic(), deadline, "osslsigncode never started")
                        time.sleep(0.1)
                    merging.send_signal(signum)
                    stdout, stderr = merging.communicate(timeout=120)
                finally:
                    if merging.poll() is None:
                        merging.kill()
                        merging.communicate()
                self.assertEqual(merging.returncode, status, stdout + stderr)
                self.assertEqual(stderr, f"merge-release: interrupted: {dist} is as it was\n")
                self.assertEqual(support.processes_in(work), [])
                self.assertEqual(list(out.iterdir()), [dist])
                self.assertEqual(stranger.files(dist), before)

    def test_a_hanging_signature_reader_is_a_refusal_naming_it(self):
        """Parts with two certificates: the merge reads each certificate's details from the
        part's exe; osslsigncode hanging on it is stopped at the time limit."""
        work = work_folder("hanging-osslsigncode")
        folders = two_certificates(work)
        env = {"VIMO_TOOL_TIME_LIMIT": "2", **hanging(work, "osslsigncode")}
        result = merge(work / "dist", folders, env=env)
        self.assertEqual(result.returncode, 1, support.output_of(result))
        self.assertIn("osslsigncode did not finish reading the signature of "
                      f"{folders[0]}/Vimo.exe within 2 s and was ended", result.stderr)
        self.assertEqual(len(stranger.lines_of(result)), 1, result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        self.assertEqual(support.processes_in(work), [])
        self.assertFalse((work / "dist").exists())


# Packages that are no launcher's: package-data and the quick check -------------------------

def with_directory_rows(msi, change):
    """MSI with its Directory table's rows rewritten by CHANGE({folder: parent})."""
    work = msi.parent.parent / f"idt-{msi.parent.name}"
    stranger.shutil.rmtree(work, ignore_errors=True)
    work.mkdir()
    text = support.run(["msiinfo", "export", msi, "Directory"]).stdout
    lines = text.split("\r\n") if "\r\n" in text else text.split("\n")
    rows = [line.split("\t") for line in lines[3:] if line]
    parents = change({row[0]: row[1] for row in rows})
    lines[3:] = ["\t".join([row[0], parents[row[0]], *row[2:]]) for row in rows]
    (work / "Directory.idt").write_text("\r\n".join(lines) + "\r\n")
    result = support.run(["msibuild", msi, "-i", work / "Directory.idt"])
    assert result.returncode == 0, support.output_of(result)


def with_cabinet(msi, change):
    """MSI holding a cabinet of its exe whose header CHANGE rewrote."""
    exe = stranger.stand_in("Vimo-acme")
    cab = msi.parent / "changed.cab"
    cab.write_bytes(change(bytearray(stranger.cabinet([("LauncherExe", exe)]))))
    result = support.run(["msibuild", msi, "-a", "launcher.cab", cab])
    assert result.returncode == 0, support.output_of(result)
    cab.unlink()


class Packages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = work_folder("packages")
        cls.release = cls.work / "release"
        stranger.make_release(cls.work, cls.release, ["Vimo", "Vimo-acme"], stranger.stand_in)

    def copy(self, name):
        return stranger.moved_copy(self.release, self.work / name)

    def test_a_folder_tree_that_is_no_tree_is_refused_before_anything_is_unpacked(self):
        """TARGETDIR its own parent, or two folders each other's: both tools name it from the
        Directory table (with a time limit far beyond the test's wait, so that only the
        check itself can refuse it)."""
        def target_is_its_own_parent(parents):
            return {**parents, "TARGETDIR": "TARGETDIR"}

        def two_folders_in_a_loop(parents):
            return {**parents, "LocalAppDataFolder": "UserProgramsFolder"}

        for change, message in [
            (target_is_its_own_parent,
             "its Directory table makes the folder TARGETDIR its own parent"),
            (two_folders_in_a_loop,
             "its Directory table makes the folder UserProgramsFolder its own ancestor "
             "(UserProgramsFolder > LocalAppDataFolder > UserProgramsFolder)"),
        ]:
            with self.subTest(change=change.__name__):
                folder = self.copy(change.__name__)
                msi = folder / "Vimo-acme.msi"
                with_directory_rows(msi, change)
                env = {"VIMO_TOOL_TIME_LIMIT": "3000"}
                result, _ = stranger.timed([PACKAGE_DATA, self.work / "out.json", msi], env=env)
                self.assertEqual(result.returncode, 1, support.output_of(result))
                self.assertIn(f"package-data: {msi}: {message}", result.stderr)
                self.assertEqual(len(stranger.lines_of(result)), 1, result.stderr)
                result, _ = stranger.timed([*CONTENTS, "check", folder,
                                            "Vimo-acme"], env=env)
                self.assertEqual(result.returncode, 1, support.output_of(result))
                self.assertIn(f"FAILED: Vimo-acme.msi cannot be read: {message}", result.stdout)
                self.assertNotIn("Traceback", result.stderr)

    def test_the_depth_bound_counts_steps(self):
        sys.path.insert(0, str(stranger.TOOLS))
        from vimo_release import msi_tables

        def chain(length):
            return {"F0": "", **{f"F{i}": f"F{i - 1}" for i in range(1, length + 1)}}

        msi_tables.check_tree(chain(msi_tables.MAX_DEPTH))
        with self.assertRaisesRegex(msi_tables.NotAPackage, "nests folders more than 32 deep"):
            msi_tables.check_tree(chain(msi_tables.MAX_DEPTH + 1))
        with self.assertRaisesRegex(msi_tables.NotAPackage, "gives the folder F1 the parent X"):
            msi_tables.check_tree({**chain(3), "F1": "X"})

    def test_a_cabinet_header_that_is_no_launchers_is_refused_before_unpacking(self):
        def longer_than_it_is(cab):
            struct.pack_into("<I", cab, 8, len(cab) + 1000)
            return cab

        def two_folders(cab):
            struct.pack_into("<H", cab, 26, 2)
            return cab

        def continued_elsewhere(cab):
            struct.pack_into("<H", cab, 30, 1)
            return cab

        def reserving_room(cab):
            struct.pack_into("<H", cab, 30, 4)
            return cab

        def packed_otherwise(cab):
            struct.pack_into("<H", cab, 42, 3)  # the folder's compression: LZX
            return cab

        def a_block_longer_than_it_says(cab):
            start = struct.unpack_from("<I", cab, 36)[0]
            struct.pack_into("<H", cab, start + 6, 100)  # the first block unpacks to 100 bytes
            return cab

        for change, message in [
            (longer_than_it_is, "its cabinet says it is "),
            (two_folders, "its cabinet holds 2 folders and 1 files"),
            (continued_elsewhere, "its cabinet continues in another one"),
            (reserving_room, "its cabinet reserves room of its own"),
            (packed_otherwise, "its cabinet is packed in a way no launcher's is"),
            (a_block_longer_than_it_says, "its cabinet is damaged"),
        ]:
            with self.subTest(change=change.__name__):
                folder = self.copy(f"cabinet-{change.__name__}")
                with_cabinet(folder / "Vimo-acme.msi", change)
                result, _ = stranger.timed([*CONTENTS, "check", folder,
                                            "Vimo-acme"])
                self.assertEqual(result.returncode, 1, support.output_of(result))
                self.assertIn(f"FAILED: Vimo-acme.msi cannot be read: {message}", result.stdout)

    def test_the_reader_gives_what_msiinfo_and_msiextract_give(self):
        """On packages that make-msi packs (a publisher beyond ASCII among them): every table
        as msiinfo exports it (a stream column left out), and the exe as msiextract unpacks
        it."""
        sys.path.insert(0, str(stranger.TOOLS))
        from vimo_release import msi_tables
        folder = self.copy("as-msiinfo")
        fields = {"name": "Vimo-acme", "version": "1.0.0", "publisher": "Vimo Tëst GmbH",
                  "default_url": "https://acme.vimo.example.com",
                  "base_domain": "vimo.example.com", "tenant_build": "1",
                  "icon": str(support.SOURCE_DIR / "resources/vimo.ico")}
        description = folder / "accented.package"
        description.write_text("".join(f"{k}={v.encode().hex()}\n" for k, v in fields.items()))
        result = support.run([stranger.TOOLS / "make-msi", description, folder / "Vimo-acme.exe",
                              folder / "accented.msi", "--epoch", stranger.EPOCH])
        self.assertEqual(result.returncode, 0, support.output_of(result))
        exports = self.work / "exports"
        exports.mkdir(exist_ok=True)
        for msi in sorted(folder.glob("*.msi")):
            package = msi_tables.read(msi)
            names = support.run(["msiinfo", "tables", msi]).stdout.split()
            self.assertIn("Directory", names)
            for table in (name for name in names if not name.startswith("_")):
                with self.subTest(msi=msi.name, table=table):
                    # Its own folder: msiinfo writes a table's streams beside it.
                    text = support.run(["msiinfo", "export", msi, table], cwd=exports).stdout
                    lines = text.replace("\r\n", "\n").split("\n")
                    columns, types = lines[0].split("\t"), lines[1].split("\t")
                    rows = [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]
                    for row in rows:
                        row.update({c: "" for c, t in zip(columns, types) if t.startswith("v")})
                    self.assertEqual(package.table(table), rows)
            unpacked = self.work / "unpacked" / msi.name
            unpacked.mkdir(parents=True)
            result = support.run(["msiextract", "-C", unpacked, msi])
            self.assertEqual(result.returncode, 0, support.output_of(result))
            exes = list(unpacked.rglob("*.exe"))
            self.assertEqual(len(exes), 1)
            self.assertEqual(package.packed_file(8 << 20), exes[0].read_bytes())
        self.assertEqual(msi_tables.read(folder / "accented.msi").properties()["Manufacturer"],
                         "Vimo Tëst GmbH")

    def test_what_is_no_launchers_package_is_refused_by_both_tools(self):
        """A file that is no package, a package cut short, one that is no launcher's, and one
        whose table holds more rows than any launcher's: package-data and the quick check
        refuse each with one line, naming what is wrong."""
        def a_text_file(msi):
            msi.write_text("not a package\n")
            return "it is no package: not a compound file", None

        def cut_short(msi):
            msi.write_bytes(msi.read_bytes()[:6000])
            return "it is no package: its allocation table leads beyond the end of the file", None

        def no_launchers(msi):
            result = support.run(["msibuild", msi, "-q", "DELETE FROM `CustomAction`"])
            self.assertEqual(result.returncode, 0, support.output_of(result))
            return "it is no package of a Vimo launcher", "ok"

        def too_many_rows(msi):
            idt = msi.parent / "Property.idt"
            rows = "".join(f"Extra{index}\tx\r\n" for index in range(10_001))
            idt.write_text("Property\tValue\r\ns72\tl0\r\nProperty\tProperty\r\n" + rows)
            result = support.run(["msibuild", msi, "-i", idt])
            self.assertEqual(result.returncode, 0, support.output_of(result))
            return "its table Property has more than 10000 rows", None

        for change in [a_text_file, cut_short, no_launchers, too_many_rows]:
            with self.subTest(change=change.__name__):
                folder = self.copy(f"foreign-{change.__name__}")
                msi = folder / "Vimo-acme.msi"
                message, quick = change(msi)
                result, _ = stranger.timed([PACKAGE_DATA, self.work / "out.json", msi])
                self.assertEqual(result.returncode, 1, support.output_of(result))
                self.assertEqual(stranger.lines_of(result), [f"package-data: {msi}: {message}"])
                result, _ = stranger.timed([*CONTENTS, "check", folder, "Vimo-acme"])
                if quick == "ok":  # the quick check reads no custom action
                    self.assertIn("ok: Vimo-acme.msi is the launcher its name says\n",
                                  result.stdout)
                    continue
                self.assertEqual(result.returncode, 1, support.output_of(result))
                self.assertIn(f"FAILED: Vimo-acme.msi cannot be read: {message}\n", result.stdout)
                self.assertNotIn("Traceback", result.stderr)

    def test_package_data_refuses_a_fifo_and_a_product_code_that_is_no_guid(self):
        """What it would pass on to an administrator's command line is a GUID and no more;
        the uninstall line logs and does not restart, as the docs' install line."""
        def fifo(folder):
            os.mkfifo(folder / "Vimo-x.msi")
            return folder / "Vimo-x.msi", f"{folder}/Vimo-x.msi is a FIFO (named pipe)"

        def product_code(folder):
            msi = folder / "Vimo-acme.msi"
            query = ("UPDATE `Property` SET `Value` = '{0}\" & del C:\\ & \"' "
                     "WHERE `Property` = 'ProductCode'")
            result = support.run(["msibuild", msi, "-q", query])
            self.assertEqual(result.returncode, 0, support.output_of(result))
            return msi, f"{msi}: its ProductCode is no GUID: "

        for change in [fifo, product_code]:
            with self.subTest(change=change.__name__):
                folder = self.copy(f"package-data-{change.__name__}")
                msi, message = change(folder)
                result, _ = stranger.timed([PACKAGE_DATA, self.work / "out.json",
                                            folder / "Vimo.msi", msi])
                self.assertEqual(result.returncode, 1, support.output_of(result))
                self.assertIn(f"package-data: {message}", result.stderr)
                self.assertEqual(len(stranger.lines_of(result)), 1, result.stderr)
        for entry in json.loads((self.release / "PACKAGES.json").read_text())["packages"]:
            log = re.sub(r"(\.per-machine)?\.msi$", "", entry["file"]).lower()
            self.assertEqual(entry["uninstall_command"],
                             f"msiexec /x {entry['product_code']} /qn /norestart "
                             f"/l*v \"%TEMP%\\{log}-uninstall.log\"")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
