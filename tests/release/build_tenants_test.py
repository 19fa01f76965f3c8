#!/usr/bin/env python3
"""tools/build-tenants: one exe per tenant plus the ordinary one, or nothing at all."""

import fcntl
import hashlib
import os
import shutil
import signal
import struct
import subprocess
import time
import unittest

import release_support as support

SCRIPT = support.SOURCE_DIR / "tools/build-tenants"
MERGE = support.SOURCE_DIR / "tools/merge-release"
OLD_DIST = {"Vimo.exe": b"an earlier release", "SHA256SUMS": b"its sums\n"}


def git(*arguments, cwd):
    environment = {**os.environ, "GIT_AUTHOR_NAME": "Vimo", "GIT_AUTHOR_EMAIL": "vimo@example.com",
                   "GIT_COMMITTER_NAME": "Vimo", "GIT_COMMITTER_EMAIL": "vimo@example.com"}
    result = support.run(["git", "-c", "init.defaultBranch=main", *arguments], cwd=cwd,
                         env=environment)
    if result.returncode != 0:
        raise AssertionError(f"git {arguments[0]}: {result.stderr}")
    return result.stdout.strip()


def not_sources(folder, names):
    """What a copy of the sources leaves out: Git's data, the output and every build tree."""
    top = os.path.samefile(folder, support.SOURCE_DIR)
    return [name for name in names
            if (top and name in (".git", "build", "dist"))
            or os.path.exists(os.path.join(folder, name, "CMakeCache.txt"))]


def tiny_icon():
    """A one-image .ico: 16 x 16 pixels of one colour, as a 32-bit bitmap."""
    bitmap = struct.pack("<IiiHHIIiiII", 40, 16, 32, 1, 32, 0, 0, 0, 0, 0, 0)
    image = bitmap + bytes([0x40, 0xA0, 0x20, 0xFF]) * 256 + bytes(4 * 16)
    return struct.pack("<HHHBBBBHHII", 0, 1, 1, 16, 16, 0, 0, 1, 32, len(image), 22) + image


class BuildTenants(unittest.TestCase):
    def setUp(self):
        self.work = support.fresh_work_dir()
        self.dist = self.work / "dist"
        self.build_root = self.work / "build"
        self.dist.mkdir()
        for name, content in OLD_DIST.items():
            (self.dist / name).write_bytes(content)

    def run_script(self, list_text, *arguments):
        list_file = self.work / "tenants.txt"
        list_file.write_bytes(list_text.encode())
        return support.run([SCRIPT, "--dist", self.dist, "--build-root", self.build_root,
                            list_file, *arguments])

    def assert_nothing_changed(self, result, configured=False):
        """The script failed, and left the output folder as it was and no staging folder."""
        self.assertNotEqual(result.returncode, 0, support.output_of(result))
        self.assertEqual({p.name: p.read_bytes() for p in self.dist.iterdir()}, OLD_DIST)
        self.assertEqual(sorted(p.name for p in self.work.iterdir()),
                         (["build"] if configured else []) + ["dist", "tenants.txt"])

    def test_builds_the_ordinary_launcher_and_one_per_tenant(self):
        icon = self.work / "tiny.ico"
        icon.write_bytes(tiny_icon())
        # Saved with a byte-order mark; options and settings before and after the list.
        list_file = self.work / "tenants.txt"
        list_file.write_bytes(b"\xef\xbb\xbf# spring release\n\ndorun\n   \n  acme-2 \r\n# 9lives\n")
        result = support.run([SCRIPT, "--dist", self.dist, "-DVIMO_BASE_DOMAIN=tenants.example.net",
                              list_file, "--build-root", self.build_root,
                              "-DVIMO_DEFAULT_URL=https://start.tenants.example.net",
                              "-D", f"VIMO_ICON={icon}"])
        self.assertEqual(result.returncode, 0, support.output_of(result))

        exes = {"Vimo.exe": b"https://start.tenants.example.net",
                "Vimo-dorun.exe": b"https://dorun.tenants.example.net",
                "Vimo-acme-2.exe": b"https://acme-2.tenants.example.net"}
        self.assertEqual(result.stdout.count("no signing key given"), 1, result.stdout)
        self.assertEqual(sorted(p.name for p in self.dist.iterdir()),
                         sorted([*exes, *(n.replace(".exe", ".msi") for n in exes),
                                 *(n.replace(".exe", ".per-machine.msi") for n in exes),
                                 "BUILDINFO", "PACKAGES.json", "SHA256SUMS", "VimoDiagnose.exe",
                                 "bundles"]))
        self.assertEqual(sorted(p.name for p in self.work.iterdir()),
                         ["build", "dist", "tenants.txt", "tiny.ico"])
        self.assertIn("[3/3] ", result.stdout)
        timings = next(line for line in result.stdout.splitlines()
                       if line.startswith("Time per step: "))
        self.assertRegex(timings, r"Time per step: configure [0-9.]+ s, compile [0-9.]+ s, "
                                  r"link [0-9.]+ s, pack [0-9.]+ s, package data [0-9.]+ s")
        # Steps that did not run are not timed.
        self.assertNotIn("sign ", timings)
        self.assertNotIn("timestamp ", timings)
        sums = {}
        for line in (self.dist / "SHA256SUMS").read_text().splitlines():
            digest, name = line.split(maxsplit=1)
            sums[name.lstrip("*")] = digest
        self.assertEqual(sorted(sums), sorted(p.name for p in self.dist.iterdir()
                                              if p.name not in ("SHA256SUMS", "bundles")))
        for name, digest in sums.items():
            self.assertEqual(hashlib.sha256((self.dist / name).read_bytes()).hexdigest(), digest)
        buildinfo = (self.dist / "BUILDINFO").read_text().splitlines()
        for line in ["signed no", "tenant dorun", "tenant acme-2",
                     "common -DVIMO_BASE_DOMAIN=tenants.example.net", f"common -DVIMO_ICON={icon}",
                     "ordinary -DVIMO_DEFAULT_URL=https://start.tenants.example.net",
                     "diagnostic VimoDiagnose.exe"]:
            self.assertIn(line, buildinfo)
        # The admins' diagnostic, one for every launcher: it holds no launcher's address.
        diagnostic = (self.dist / "VimoDiagnose.exe").read_bytes()
        for address in exes.values():
            self.assertNotIn(address, diagnostic)

        for name, address in exes.items():
            with self.subTest(exe=name):
                exe = self.dist / name
                content = exe.read_bytes()
                self.assertIn(address, content)
                for other in exes.values():
                    if other != address:
                        self.assertNotIn(other, content)
                self.assertEqual(sums[name], hashlib.sha256(content).hexdigest())
                strings = support.version_info(exe)["strings"]
                self.assertEqual(strings["OriginalFilename"], name)
                self.assertEqual(
                    support.icon_images(support.resource(exe, 14, raw=False)),
                    support.icon_images(tiny_icon()))
                self.assertEqual(sorted(p.name for p in (self.dist / "bundles" / name[:-4]).iterdir()),
                                 sorted(["BUILDINFO", "PACKAGES.json", "SHA256SUMS", name,
                                         name.replace(".exe", ".msi"),
                                         name.replace(".exe", ".per-machine.msi"),
                                         "VimoDiagnose.exe"]))
                # A copy, not a link: a release's file has one name, or two.
                self.assertEqual(
                    (self.dist / "bundles" / name[:-4] / "VimoDiagnose.exe").read_bytes(),
                    diagnostic)
                self.assertEqual(os.stat(self.dist / "VimoDiagnose.exe").st_nlink, 1)

        # The exe of a release is the one that tools/build makes of the tenant alone, and its
        # packages are what tools/make-msi makes of that exe.
        alone = self.work / "alone"
        result = support.configure(alone, "-DVIMO_BASE_DOMAIN=tenants.example.net",
                                   f"-DVIMO_ICON={icon}", "-DVIMO_TENANT=dorun")
        self.assertEqual(result.returncode, 0, support.output_of(result))
        result = support.build_launcher(alone)
        self.assertEqual(result.returncode, 0, support.output_of(result))
        self.assertEqual((alone / "Vimo-dorun.exe").read_bytes(),
                         (self.dist / "Vimo-dorun.exe").read_bytes())
        # So is the diagnostic: the tenant's settings alone make it, as its bundle is rebuilt.
        result = support.run([support.CMAKE, "--build", alone, "--target", "VimoDiagnose"])
        self.assertEqual(result.returncode, 0, support.output_of(result))
        self.assertEqual((alone / "VimoDiagnose.exe").read_bytes(), diagnostic)
        epoch = next(line.split()[1] for line in buildinfo if line.startswith("epoch "))
        result = support.run([support.SOURCE_DIR / "tools/make-msi", alone / "Vimo-dorun.package",
                              alone / "Vimo-dorun.exe", alone / "user.msi", "--per-machine",
                              alone / "machine.msi", "--epoch", epoch])
        self.assertEqual(result.returncode, 0, support.output_of(result))
        self.assertEqual((alone / "user.msi").read_bytes(),
                         (self.dist / "Vimo-dorun.msi").read_bytes())
        self.assertEqual((alone / "machine.msi").read_bytes(),
                         (self.dist / "Vimo-dorun.per-machine.msi").read_bytes())

        # A second run into the same folder says which release it replaces.
        commit = next(line.split()[1] for line in buildinfo if line.startswith("commit "))
        result = support.run([SCRIPT, "--dist", self.dist, "--build-root", self.build_root,
                              list_file])
        self.assertEqual(result.returncode, 0, support.output_of(result))
        self.assertRegex(result.stdout, rf"{self.dist} holds the release of commit "
                                        rf"{commit[:12]}, built [0-9-]+ [0-9:]+ UTC: this run "
                                        "replaces it")
        # The same release once more: nothing to compile or link, and the timings say so
        # rather than show 0.0 s.
        result = support.run([SCRIPT, "--dist", self.dist, "--build-root", self.build_root,
                              list_file])
        self.assertEqual(result.returncode, 0, support.output_of(result))
        timings = next(line for line in result.stdout.splitlines()
                       if line.startswith("Time per step: "))
        self.assertIn("; compile and link: up to date in ", timings)
        self.assertNotRegex(timings, r"(compile|link) [0-9.]+ s")
        self.assertIn("Built 3 launchers into ", result.stdout)

    def test_two_shards_merged_are_one_unsharded_run(self):
        list_file = self.work / "tenants.txt"
        list_file.write_text("dorun\nacme-2\nzeta\n")
        parts = []
        # The first part as in GitHub Actions, with a log that must name no customer.
        summary = self.work / "summary.md"
        github = {**os.environ, "GITHUB_ACTIONS": "true", "GITHUB_STEP_SUMMARY": str(summary),
                  "VIMO_ANONYMOUS_LOG": "1"}
        gitlab = {**os.environ, "GITLAB_CI": "true"}
        for index, environment in ((1, github), (2, gitlab)):
            part = self.work / f"part-{index}"
            result = support.run([SCRIPT, "--shard", f"{index}/2", "--dist", part,
                                  "--build-root", self.build_root, list_file], env=environment)
            self.assertEqual(result.returncode, 0, support.output_of(result))
            self.assertIn(f"shard {index}/2\n", (part / "BUILDINFO").read_text())
            parts.append(part)
            if environment is gitlab:
                self.assertRegex(result.stdout, r"section_start:[0-9]+:vimo_2\[collapsed=true\]"
                                                r"\s\x1b\[0K== Compiling and linking")
                self.assertRegex(result.stdout, r"section_end:[0-9]+:vimo_2\s")
            else:
                self.assertIn("::group::== Compiling and linking", result.stdout)
                self.assertIn("::endgroup::", result.stdout)
                table = summary.read_text()
                self.assertIn("| launchers | 2 |", table)
                self.assertIn("| part | 1 of 2 |", table)
                self.assertRegex(table, r"\| compile \| 2 in [0-9.]+ s \|")
                for slug in ("dorun", "acme", "zeta"):
                    self.assertNotIn(slug, table + result.stdout + result.stderr)
                summary.unlink()
        # Dealt out in turn: Vimo, then the list's tenants.
        self.assertEqual(sorted(p.name for p in (parts[0] / "bundles").iterdir()),
                         ["Vimo", "Vimo-acme-2"])
        self.assertEqual(sorted(p.name for p in (parts[1] / "bundles").iterdir()),
                         ["Vimo-dorun", "Vimo-zeta"])

        merged = self.work / "merged"
        result = support.run([MERGE, "--dist", merged, *parts])
        self.assertEqual(result.returncode, 0, support.output_of(result))
        result = self.run_script("dorun\nacme-2\nzeta\n")
        self.assertEqual(result.returncode, 0, support.output_of(result))
        files = lambda folder: {p.relative_to(folder).as_posix(): p.read_bytes()
                                for p in sorted(folder.rglob("*")) if p.is_file()}
        self.assertEqual(files(merged), files(self.dist))

        # Parts that do not belong together are refused, and the output left alone.
        before = files(merged)
        for change, arguments, message in [
            (None, [parts[0], parts[0]], "the parts are not 1 to 2 of 2, each once"),
            (None, [parts[0]], "the parts are not 1 to 2 of 2, each once; missing: 2"),
            (("commit ", "commit 0000000000000000000000000000000000000000"), parts,
             "has another commit than part 1"),
            (("signed ", f"signed no\ncertificate {':'.join(['AB'] * 32)}"), parts,
             "has another signing certificate than part 1"),
            (("tool ", "tool gcc 99"), parts, "was built with other settings or tools"),
        ]:
            with self.subTest(message=message):
                if change:
                    other = self.work / "other-part"
                    shutil.rmtree(other, ignore_errors=True)
                    shutil.copytree(parts[1], other)
                    lines = (other / "BUILDINFO").read_text().splitlines()
                    lines = [change[1] if line.startswith(change[0]) else line for line in lines]
                    (other / "BUILDINFO").write_text("\n".join(lines) + "\n")
                    arguments = [parts[0], other]
                result = support.run([MERGE, "--dist", merged, *arguments])
                self.assertNotEqual(result.returncode, 0, support.output_of(result))
                self.assertIn(message, result.stderr)
                self.assertEqual(files(merged), before)

    def test_bad_line_stops_before_anything_is_built(self):
        for list_text, message in [
            ("dorun\nDoRun\n", 'tenants.txt:2: "DoRun" is no tenant slug'),
            ("dorun\n\n-acme\n", 'tenants.txt:3: "-acme" is no tenant slug'),
            ("acme-\n", 'tenants.txt:1: "acme-" is no tenant slug'),
            ("# ours\ndo run\n", 'tenants.txt:2: "do run" is no tenant slug'),
            ("do.run\n", 'tenants.txt:1: "do.run" is no tenant slug'),
            ("dorun # spring\n", 'tenants.txt:1: "dorun # spring" is no tenant slug'),
            ("dörun", 'tenants.txt:1: "dörun" is no tenant slug'),
            ("a" * 64, f'tenants.txt:1: "{"a" * 64}" is no tenant slug'),
            ("dorun\nacme\n dorun\n", 'tenants.txt:3: "dorun" repeats the tenant of line 1'),
            # A byte-order mark starts the file harmlessly; invisible characters are named.
            ("\ufeffdorun\nDoRun\n", 'tenants.txt:2: "DoRun" is no tenant slug'),
            ("dorun\u00a0\n", 'tenants.txt:1: "dorun<U+00A0>" is no tenant slug: it holds '
                               "U+00A0 NO-BREAK SPACE"),
            ("do\u200brun\n", 'tenants.txt:1: "do<U+200B>run" is no tenant slug: it holds '
                              "U+200B ZERO WIDTH SPACE"),
            ("dorun\nac\ufeffme\n", 'tenants.txt:2: "ac<U+FEFF>me" is no tenant slug: it holds '
                                   "U+FEFF ZERO WIDTH NO-BREAK SPACE"),
            ("# nobody yet\n\n", "tenants.txt names no tenant"),
        ]:
            with self.subTest(list_text=list_text):
                result = self.run_script(list_text)
                self.assertIn(message, result.stderr)
                self.assert_nothing_changed(result)

    def test_only_the_launchers_settings_reach_cmake(self):
        launcher = "-DCMAKE_CXX_COMPILER_LAUNCHER=sh;-c;touch ran"
        for arguments, message in [
            (["-DVIMO_TENANT=acme"], "this script sets VIMO_TENANT and VIMO_TENANT_BUILD itself"),
            (["-DVIMO_TENANT_BUILD:STRING=1"], "this script sets VIMO_TENANT and VIMO_TENANT_BUILD"),
            ([launcher], "CMAKE_CXX_COMPILER_LAUNCHER is no setting of the launcher"),
            (["-D", "CMAKE_TOOLCHAIN_FILE=x"], "CMAKE_TOOLCHAIN_FILE is no setting of the launcher"),
            (["-DVIMO_SKIP_SETTINGS_CHECKS=ON"], "VIMO_SKIP_SETTINGS_CHECKS is no setting"),
            (["-DVIMO_ICON:INTERNAL=x"], '"-DVIMO_ICON:INTERNAL=x" is no -DNAME=VALUE setting'),
            (["-G", "Ninja"], "unknown option -G"),
            (["--dist"], "usage:"),
            (["other.txt"], "other.txt: a second list file"),
        ]:
            with self.subTest(arguments=arguments):
                result = self.run_script("dorun\n", *arguments)
                self.assertIn(message, result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                self.assertNotIn("unsigned", result.stdout)
                self.assert_nothing_changed(result)

    def test_usage_errors_exit_with_2_in_one_line(self):
        (self.work / "tenants.txt").write_text("dorun\n")
        for arguments, message in [
            ([""], "no tenant list was given: LIST_FILE is an empty argument; usage:"),
            ([], "build-tenants: usage: tools/build-tenants"),
            (["--dist"], "build-tenants: usage: tools/build-tenants"),
            (["-G", "Ninja", "tenants.txt"], "unknown option -G; usage:"),
        ]:
            with self.subTest(arguments=arguments):
                result = support.run([SCRIPT, *arguments], cwd=self.work)
                self.assertEqual(result.returncode, 2, support.output_of(result))
                self.assertIn(message, result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                self.assert_nothing_changed(result)

    def test_output_folder_with_other_files_is_not_replaced(self):
        # Names starting with "." or ".." count like any other.
        for name in ["notes.txt", ".notes", "..keep-me"]:
            with self.subTest(name=name):
                self.setUp()
                (self.dist / name).write_text("keep me")
                result = self.run_script("dorun\n")
                self.assertIn(f"holds {name}, which this script did not make", result.stderr)
                self.assertEqual((self.dist / name).read_text(), "keep me")
                (self.dist / name).unlink()
                self.assert_nothing_changed(result)

    def test_tenant_that_fails_to_configure_leaves_the_output_alone(self):
        # Three labels of 63 and "example": 199 characters. dorun.<that> is a host name;
        # with a slug of 63 the name passes 253 characters.
        domain = ("b" * 63 + ".") * 3 + "example"
        result = self.run_script(f"dorun\n{'c' * 63}\n", f"-DVIMO_BASE_DOMAIN={domain}")
        self.assertIn(f"configuring the tenant {'c' * 63} (line 2) failed", result.stderr)
        self.assertIn("the host name is 263 characters long, more than 253",
                      support.flat(result.stderr))
        # The setting's own message, on one line, without CMake's call stack.
        self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
        self.assertNotIn("Call Stack", result.stderr)
        self.assert_nothing_changed(result, configured=True)

    def test_secrets_handover_is_taken_only_from_the_scripts_own_restart(self):
        """VIMO_SECRETS_FD inherited from a caller names no memory file of the script: standard
        input, output and error stay the script's own, and nothing waits on them."""
        reader, writer = os.pipe()  # a standard input that never ends
        try:
            for value in ["0", "1", "2", "0:1", f"{reader}:1", "x"]:
                with self.subTest(value=value):
                    result = support.run([SCRIPT, "--help"], stdin=reader, timeout=120,
                                         env={**os.environ, "VIMO_SECRETS_FD": value})
                    self.assertEqual(result.returncode, 0, support.output_of(result))
                    self.assertIn("usage: tools/build-tenants", result.stdout)
                    self.assertIn("ignoring VIMO_SECRETS_FD from the environment",
                                  result.stderr)
        finally:
            os.close(reader)
            os.close(writer)

    def test_icon_that_is_no_regular_file_is_refused_without_opening_it(self):
        fifo = self.work / "icon.ico"
        os.mkfifo(fifo)
        for icon in [fifo, "/dev/zero"]:
            with self.subTest(icon=icon):
                result = self.run_script("dorun\n", f"-DVIMO_ICON={icon}")
                self.assertIn(f'VIMO_ICON is "{icon}", which is no regular file', result.stderr)
                fifo.unlink()
                self.assert_nothing_changed(result)
                os.mkfifo(fifo)
        # The configure step's own check, for builds that do not come through the script.
        result = support.configure(self.build_root, f"-DVIMO_ICON={fifo}")
        self.assertNotEqual(result.returncode, 0, support.output_of(result))
        self.assertIn(f'VIMO_ICON is "{fifo}", which is no Windows icon (.ico) file: it is no '
                      "regular file of an icon's size", support.flat(result.stderr))

    def test_a_signal_ends_every_helper_and_leaves_the_output_alone(self):
        """INT or TERM while compiling: the progress loop, the build and its compilers end with
        the script, and the output folder is as it was."""
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=number.name):
                self.setUp()
                list_file = self.work / "tenants.txt"
                list_file.write_text("dorun\n")
                process = subprocess.Popen(
                    [str(SCRIPT), "--dist", str(self.dist), "--build-root", str(self.build_root),
                     str(list_file)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    for line in process.stdout:
                        if line.startswith("== Compiling"):
                            break
                    else:
                        self.fail(f"never compiled: {process.wait()} {process.stderr.read()}")
                    # The compilers are at work (the fresh tree compiles everything).
                    deadline = time.monotonic() + 300
                    while not any("mingw32" in p for p in support.processes_in(self.build_root)) \
                            and time.monotonic() < deadline:
                        time.sleep(0.1)
                    process.send_signal(number)
                    # The compilers end with their process group at once, not when the
                    # build is done; the allowance is for a busy machine.
                    self.assertEqual(process.wait(timeout=60), 128 + number)
                finally:
                    process.kill()
                    process.wait()
                    process.stdout.close()
                    process.stderr.close()
                # The helpers end at once; a busy machine may take its time to reap them.
                deadline = time.monotonic() + 60
                while support.processes_in(self.work) and time.monotonic() < deadline:
                    time.sleep(0.2)
                self.assertEqual(support.processes_in(self.work), [])
                self.assert_nothing_changed(process, configured=True)

    def test_a_killed_run_leaves_the_build_root_free(self):
        """SIGKILL while compiling gives the tool no chance to clean up: no helper of its own
        (a progress loop) lives on holding the build root's lock."""
        list_file = self.work / "tenants.txt"
        list_file.write_text("dorun\n")
        # What a killed tool cannot remove stays in the test's folder, not the system's.
        scratch = self.work / "killed-tmp"
        scratch.mkdir(exist_ok=True)
        process = subprocess.Popen(
            [str(SCRIPT), "--dist", str(self.dist), "--build-root", str(self.build_root),
             str(list_file)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            env={**os.environ, "TMPDIR": str(scratch)})
        try:
            for line in process.stdout:
                if line.startswith("== Compiling"):
                    break
            deadline = time.monotonic() + 300
            while not any("mingw32" in p for p in support.processes_in(self.build_root)) \
                    and time.monotonic() < deadline:
                time.sleep(0.1)
            process.kill()
            process.wait()
        finally:
            process.kill()
            process.wait()
            process.stdout.close()
        with open(self.build_root / "build-tenants.lock", "rb") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        # The compilers already at work may finish their files; nothing is left after that.
        deadline = time.monotonic() + 300
        while support.processes_in(self.work) and time.monotonic() < deadline:
            time.sleep(0.2)

    def test_untracked_files_stay_out_of_the_build_and_changed_ones_are_named(self):
        """A checkout that holds the tenant list, the key and the CA beside the sources, and a
        part of an earlier run: built from the commit's own tree, "source clean". A changed
        tracked file: built as it stands, "source modified", and each kind of file named."""
        checkout = self.work / "checkout"
        shutil.copytree(support.SOURCE_DIR, checkout, symlinks=True, ignore=not_sources)
        git("init", "-q", cwd=checkout)
        git("add", "-A", cwd=checkout)
        git("commit", "-q", "-m", "Release", cwd=checkout)
        commit = git("rev-parse", "HEAD", cwd=checkout)
        (checkout / "tenants.txt").write_text("dorun\n")
        (checkout / "codesign.p12").write_bytes(b"a key")
        (checkout / "ca.pem").write_text("a certificate")
        (checkout / "part-2").mkdir()
        (checkout / "part-2/BUILDINFO").write_text("shard 2/2\n")
        # Untracked files where the build would read them, were it built from the checkout:
        # a source file, and presets that CMake reads beside CMakePresets.json.
        (checkout / "src/stray.cpp").write_text("#error the checkout was built\n")
        (checkout / "CMakeUserPresets.json").write_text("{ the checkout was configured")
        script = checkout / "tools/build-tenants"
        arguments = [script, "--dist", self.dist, "--build-root", self.build_root, "tenants.txt"]
        index = checkout / ".git/index"
        index_before = (index.read_bytes(), index.stat().st_mtime_ns)

        result = support.run(arguments, cwd=checkout)
        self.assertEqual(result.returncode, 0, support.output_of(result))
        # The checkout's own index is as it was.
        self.assertEqual((index.read_bytes(), index.stat().st_mtime_ns), index_before)
        self.assertFalse((self.build_root / "source/CMakeUserPresets.json").exists())
        buildinfo = (self.dist / "BUILDINFO").read_text()
        self.assertIn(f"commit {commit}\nsource clean\n", buildinfo)
        self.assertNotIn("building the checkout", result.stdout)
        self.assertTrue((self.build_root / "source/CMakeLists.txt").is_file())
        self.assertFalse((self.build_root / "source/tenants.txt").exists())
        self.assertFalse((self.build_root / "source/src/stray.cpp").exists())

        (checkout / "CMakeUserPresets.json").unlink()
        (checkout / "README.md").write_text("changed\n")
        # Stops at the configure step, after the sources were named.
        result = support.run([*arguments, "-DVIMO_BASE_DOMAIN=bad..example"], cwd=checkout)
        self.assertNotEqual(result.returncode, 0, support.output_of(result))
        # The list, the key, the CA and the old part are among the names that .gitignore
        # lists, so Git counts them as ignored rather than untracked.
        self.assertIn(f"building the checkout as it stands, not commit {commit}: changed tracked "
                      "files: README.md; untracked files: src/stray.cpp.", result.stdout)
        self.assertNotIn("uncommitted", result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
