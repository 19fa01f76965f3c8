#!/usr/bin/env python3
"""Signed launchers, MSI packages and verifiable releases.

    ship_test.py setup          builds the two releases that the other tests share
    ship_test.py [TEST...]      runs tests (unittest names) against them

`setup` (the CTest fixture release_ship) commits a copy of the sources, so that
tools/verify-release can rebuild the commit, and runs that copy's tools/build-tenants twice,
in the copy, docs/releasing.md's way: the tenant list, the PKCS#12 file and the CA lie
untracked in the checkout (and a part of an earlier sharded run), named by relative paths:
    source/dist/  version 1.0.0, the key in codesign.p12, timestamped by a local timestamp
        server (after a first one that does not answer); called a/ below
    b/  version 1.0.1, the key in a SoftHSM2 token, at --jobs 2 (the token signs one file at a
        time)
both with the tenants dorun and globex and the publisher PUBLISHER, while every process's
command line and environment is watched for the password and the PIN. state.json tells the
tests the secrets and paths. Most tests look at Vimo and Vimo-dorun only; globex is there to be swapped with dorun.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

import release_support as support
import signing_support as signing

SHIP_DIR = Path(os.environ.get("VIMO_SHIP_DIR", support.WORK_DIR))
# Quotes, a variable reference for wixl to leave alone, and Western European letters, which
# the packages carry in Windows-1252.
PUBLISHER = 'Vimo Test & "Sons" Müller Société Œuvre € $(env.HOME)'
TENANT = "dorun"
OTHER_TENANT = "globex"
LAUNCHERS = ["Vimo", f"Vimo-{TENANT}"]


def not_sources(folder, names):
    """What the committed copy leaves out: Git's data, the output and every build tree."""
    top = Path(folder) == support.SOURCE_DIR
    return [name for name in names
            if (top and name in (".git", "build", "dist"))
            or (Path(folder, name) / "CMakeCache.txt").exists()]


def git(*arguments, cwd):
    environment = {**os.environ, "GIT_AUTHOR_NAME": "Vimo", "GIT_AUTHOR_EMAIL": "vimo@example.com",
                   "GIT_COMMITTER_NAME": "Vimo", "GIT_COMMITTER_EMAIL": "vimo@example.com",
                   "GIT_AUTHOR_DATE": "2026-01-02T03:04:05Z",
                   "GIT_COMMITTER_DATE": "2026-01-02T03:04:05Z"}
    result = subprocess.run(["git", "-c", "init.defaultBranch=main", *arguments], cwd=cwd,
                            env=environment, capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"git {arguments[0]}: {result.stderr}")
    return result.stdout.strip()


def setup():
    shutil.rmtree(SHIP_DIR, ignore_errors=True)
    SHIP_DIR.mkdir(parents=True)
    source = SHIP_DIR / "source"
    shutil.copytree(support.SOURCE_DIR, source, symlinks=True, ignore=not_sources)
    git("init", "-q", cwd=source)
    git("add", "-A", cwd=source)
    git("commit", "-q", "-m", "Release", cwd=source)
    commit = git("rev-parse", "HEAD", cwd=source)

    password = "Pw-" + os.urandom(9).hex()
    pin = "Pin-" + os.urandom(6).hex()
    pki = signing.Pki(SHIP_DIR / "pki", password)
    token = signing.Token(SHIP_DIR / "token", pki.folder / "sign.key", pin)
    (source / "tenants.txt").write_text(f"{TENANT}\n{OTHER_TENANT}\n")
    shutil.copy(pki.p12, source / "codesign.p12")
    shutil.copy(pki.ca, source / "ca.pem")
    (source / "part-2").mkdir()
    (source / "part-2/BUILDINFO").write_text("shard 2/2\n")
    script = source / "tools/build-tenants"
    common = ["--build-root", SHIP_DIR / "build", "tenants.txt", f"-DVIMO_PUBLISHER={PUBLISHER}"]
    outputs = {}
    with signing.CommandLineWatch(password, pin) as watch:
        with signing.TimestampServer(pki) as timestamps:
            # A server that does not answer first: the next one is tried.
            watch.started()
            result = support.run([script, "--sign-pkcs12", "codesign.p12",
                                  "--timestamp", "http://127.0.0.1:9/",
                                  "--timestamp", timestamps.url, *common], cwd=source,
                                 env={**os.environ, "VIMO_SIGN_PASSWORD": password})
            outputs["a"] = result
            stamped = timestamps.requests
        if result.returncode == 0:
            # The same build trees: only the version information is compiled again.
            watch.started()
            result = support.run([script, "--dist", SHIP_DIR / "b", "--jobs", "2",
                                  "--sign-pkcs11-module", signing.SOFTHSM_MODULE,
                                  "--sign-pkcs11-key", token.uri,
                                  "--sign-cert", pki.folder / "sign.pem", *common,
                                  "-DVIMO_VERSION=1.0.1"], cwd=source,
                                 env={**token.environment(), "VIMO_SIGN_PASSWORD": pin})
            outputs["b"] = result
    for name, result in outputs.items():
        (SHIP_DIR / f"build-{name}.log").write_text(support.output_of(result))
        if result.returncode != 0:
            raise SystemExit(f"build-tenants for {name}/ failed:\n{support.output_of(result)}")
        for secret in (password, pin):
            if secret in result.stdout + result.stderr:
                raise SystemExit(f"build-tenants for {name}/ printed a secret")
        # Only b/ is signed without a timestamp server.
        warnings = sum(line.startswith("build-tenants: warning: no --timestamp: the signatures")
                       for line in result.stderr.splitlines())
        if warnings != (1 if name == "b" else 0):
            raise SystemExit(f"build-tenants for {name}/ warned {warnings} times of no timestamp")
        # The untracked files in the checkout do not make it "modified".
        if f"commit {commit}\nsource clean\n" not in (dist(name) / "BUILDINFO").read_text():
            raise SystemExit(f"{name}/ is not recorded as built from commit {commit}, clean")
    if "== Signing the exes, 1 at a time" not in outputs["b"].stdout:
        raise SystemExit("build-tenants for b/ did not sign one file at a time with the token")
    if watch.seen or watch.rounds < 10:
        raise SystemExit(f"secrets seen: {watch.seen} ({watch.rounds} rounds)")
    if stamped < 4:
        raise SystemExit(f"the timestamp server answered {stamped} requests, not one per file")
    (SHIP_DIR / "state.json").write_text(json.dumps({
        "password": password, "pin": pin, "commit": commit, "token": str(token.config)}))
    print(f"built {SHIP_DIR}/a and {SHIP_DIR}/b; {watch.rounds} rounds of command lines and "
          f"environments read, no secret seen; {stamped} timestamps")


class Shared:
    """The releases that setup built."""
    state = None

    @classmethod
    def load(cls):
        if cls.state is None:
            cls.state = json.loads((SHIP_DIR / "state.json").read_text())
        return cls.state


def dist(name):
    """a/ is in the checkout, at the default place."""
    return SHIP_DIR / "source/dist" if name == "a" else SHIP_DIR / name


def ca():
    return SHIP_DIR / "pki/ca.pem"


def msi_properties(msi):
    result = support.run(["msiinfo", "export", msi, "Property"])
    return dict(line.split("\t", 1) for line in result.stdout.splitlines()[3:] if "\t" in line)


def summary(msi):
    result = support.run(["msiinfo", "suminfo", msi])
    return dict(line.split(": ", 1) for line in result.stdout.splitlines() if ": " in line)


# Signatures and packages ---------------------------------------------------------------------

class Signatures(unittest.TestCase):
    def verify(self, path):
        return support.run(["osslsigncode", "verify", "-CAfile", ca(), "-TSA-CAfile", ca(),
                            "-in", path])

    def test_every_exe_and_msi_verifies_against_the_ca_with_either_key(self):
        for release, timestamped in [("a", True), ("b", False)]:
            for name in LAUNCHERS:
                for extension in ("exe", "msi", "per-machine.msi"):
                    with self.subTest(file=f"{release}/{name}.{extension}"):
                        result = self.verify(dist(release) / f"{name}.{extension}")
                        self.assertEqual(result.returncode, 0, support.output_of(result))
                        self.assertIn("Signature verification: ok", result.stdout)
                        self.assertIn("Subject: /CN=Vimo Test Publisher", result.stdout)
                        self.assertRegex(result.stdout, r"Message digest algorithm\s+: SHA256")
                        self.assertEqual(
                            "Timestamp Server Signature verification: ok" in result.stdout,
                            timestamped)

    def test_every_exe_verifies_for_sbverify_too(self):
        """A second, independent implementation of the check (PE images only: no package)."""
        for release in ("a", "b"):
            for name in LAUNCHERS:
                with self.subTest(file=f"{release}/{name}.exe"):
                    result = support.run(["sbverify", "--cert", ca(), dist(release) / f"{name}.exe"])
                    self.assertEqual(result.returncode, 0, support.output_of(result))
                    self.assertIn("Signature verification OK", result.stdout + result.stderr)
        other = signing.Pki(support.fresh_work_dir() / "other", "x")
        result = support.run(["sbverify", "--cert", other.ca, dist("a") / "Vimo.exe"])
        self.assertNotEqual(result.returncode, 0, support.output_of(result))

    def test_a_stranger_ca_does_not_verify(self):
        other = signing.Pki(support.fresh_work_dir() / "other", "x")
        result = support.run(["osslsigncode", "verify", "-CAfile", other.ca, "-TSA-CAfile",
                              other.ca, "-in", dist("a") / "Vimo.exe"])
        self.assertNotEqual(result.returncode, 0)

    def test_the_exe_is_signed_before_it_is_packed(self):
        work = support.fresh_work_dir()
        # The build tree holds the exes of the last run, b/.
        for name in LAUNCHERS:
            unsigned = work / f"{name}.exe"
            result = support.run(["osslsigncode", "remove-signature", "-in",
                                  dist("b") / f"{name}.exe", "-out", unsigned])
            self.assertEqual(result.returncode, 0, support.output_of(result))
            self.assertEqual(unsigned.read_bytes(),
                             (SHIP_DIR / "build/release" / f"{name}.exe").read_bytes())
        for release in ("a", "b"):
            for name in LAUNCHERS:
                with self.subTest(release=release, name=name):
                    extracted = work / f"{release}-{name}"
                    result = support.run(["msiextract", "-C", extracted,
                                          dist(release) / f"{name}.msi"])
                    self.assertEqual(result.returncode, 0, support.output_of(result))
                    packed = list(extracted.rglob("*.exe"))
                    self.assertEqual([p.name for p in packed], [f"{name}.exe"])
                    self.assertEqual(packed[0].read_bytes(),
                                     (dist(release) / f"{name}.exe").read_bytes())

    def test_version_information_names_version_and_publisher(self):
        for release, version in [("a", "1.0.0"), ("b", "1.0.1")]:
            with self.subTest(release=release):
                info = support.version_info(dist(release) / "Vimo.exe")
                self.assertEqual(info["strings"]["CompanyName"], PUBLISHER)
                self.assertEqual(info["strings"]["FileVersion"], version)
                self.assertEqual(info["file_version"],
                                 tuple(int(n) for n in version.split(".")) + (0,))

    def test_package_codes_and_properties(self):
        properties = {(r, n): msi_properties(dist(r) / f"{n}.msi") for r in "ab" for n in LAUNCHERS}
        for (release, name), found in properties.items():
            with self.subTest(release=release, name=name):
                self.assertEqual(found["Manufacturer"], PUBLISHER)
                self.assertEqual(found["ProductVersion"], "1.0.0" if release == "a" else "1.0.1")
                self.assertEqual(found["ProductName"], "Vimo" if name == "Vimo" else f"Vimo ({TENANT})")
                self.assertEqual(found["ARPPRODUCTICON"], "launcher.ico")
                info = summary(dist(release) / f"{name}.msi")
                self.assertEqual(info["Source"], "10 (a)")  # compressed, no elevation needed
                self.assertIn("Jan  2 03:04:05 2026", info["Created"])  # the commit's time
                self.assertIn("Jan  2 03:04:05 2026", info["Last saved"])
        upgrade = lambda r, n: properties[(r, n)]["UpgradeCode"]
        product = lambda r, n: properties[(r, n)]["ProductCode"]
        # One UpgradeCode per launcher, whatever the version; a ProductCode per version.
        self.assertEqual(upgrade("a", "Vimo"), upgrade("b", "Vimo"))
        self.assertEqual(upgrade("a", LAUNCHERS[1]), upgrade("b", LAUNCHERS[1]))
        self.assertNotEqual(upgrade("a", "Vimo"), upgrade("a", LAUNCHERS[1]))
        self.assertNotEqual(product("a", "Vimo"), product("b", "Vimo"))
        self.assertEqual(len({product(r, n) for r in "ab" for n in LAUNCHERS}), 4)

    def test_package_data_names_each_package(self):
        for release in ("a", "b"):
            data = json.loads((dist(release) / "PACKAGES.json").read_text())
            packages = {p["file"]: p for p in data["packages"]}
            self.assertEqual(sorted(packages), sorted(f"{n}{kind}.msi"
                                                      for n in [*LAUNCHERS, f"Vimo-{OTHER_TENANT}"]
                                                      for kind in ("", ".per-machine")))
            for name in LAUNCHERS:
                for kind, scope in [("", "per-user"), (".per-machine", "per-machine")]:
                    with self.subTest(release=release, file=f"{name}{kind}.msi"):
                        entry = packages[f"{name}{kind}.msi"]
                        found = msi_properties(dist(release) / f"{name}{kind}.msi")
                        self.assertEqual(
                            {k: entry[k] for k in ("product_name", "product_version", "publisher",
                                                   "product_code", "upgrade_code")},
                            {"product_name": found["ProductName"],
                             "product_version": found["ProductVersion"],
                             "publisher": PUBLISHER, "product_code": found["ProductCode"],
                             "upgrade_code": found["UpgradeCode"]})
                        self.assertEqual(found.get("ALLUSERS"), "1" if kind else None)
                        self.assertEqual(summary(dist(release) / f"{name}{kind}.msi")["Source"],
                                         "2 (2)" if kind else "10 (a)")
                        self.assertEqual(entry["scope"], scope)
                        self.assertEqual(entry["exe"], f"{name}.exe")
                        self.assertEqual(entry["install_folder"], {
                            "per_user": f"%LOCALAPPDATA%\\Programs\\{name}",
                            "per_machine": f"%ProgramFiles%\\{name}"})

    def test_each_package_has_a_package_code_of_its_own_and_the_publishers_code_page(self):
        # Windows Installer takes two packages with one package code for the same package, so
        # the per-machine twin's must differ from the per-user one's. The publisher's letters
        # are Windows-1252: a database left at code page 0 ("the system's") would show them
        # wrong on a Windows with another ANSI code page.
        package_codes = {}
        for release in "ab":
            for name in LAUNCHERS:
                for kind in ("", ".per-machine"):
                    msi = dist(release) / f"{name}{kind}.msi"
                    with self.subTest(msi=f"{release}/{msi.name}"):
                        package_codes[msi] = summary(msi)["Revision number (UUID)"]
                        self.assertRegex(package_codes[msi], r"^\{[0-9A-F-]{36}\}$")
                        result = support.run(["msiinfo", "export", msi, "_ForceCodepage"])
                        self.assertEqual(result.returncode, 0, support.output_of(result))
                        self.assertEqual(result.stdout.split()[:2], ["1252", "_ForceCodepage"])
        self.assertEqual(len(set(package_codes.values())), len(package_codes), package_codes)

    def test_packing_the_same_exe_again_gives_the_same_bytes(self):
        work = support.fresh_work_dir()
        description = SHIP_DIR / "build/release/Vimo-dorun.package"
        packages = []
        for index, folder in enumerate(["first", "second-folder-of-another-length"]):
            exe = work / folder / "Vimo-dorun.exe"
            exe.parent.mkdir()
            shutil.copyfile(dist("b") / "Vimo-dorun.exe", exe)
            os.utime(exe, (1_000_000_000 + index, 1_000_000_000 + index))
            output = work / folder / "out.msi"
            result = support.run([support.SOURCE_DIR / "tools/make-msi", description, exe, output,
                                  "--epoch", "1767323045"])
            self.assertEqual(result.returncode, 0, support.output_of(result))
            packages.append(output.read_bytes())
            # wixl's own dates would differ: at least a second apart, which a slower machine
            # only makes more.
            time.sleep(1.1)
        self.assertEqual(packages[0], packages[1])
        self.assertEqual(summary(work / "first/out.msi")["Revision number (UUID)"],
                         summary(work / "second-folder-of-another-length/out.msi")["Revision number (UUID)"])


# tools/verify-release ------------------------------------------------------------------------

def verify_release(folder, *arguments):
    return support.run([SHIP_DIR / "source/tools/verify-release", folder, "--ca", ca(),
                        "--build-root", SHIP_DIR / f"verify-{folder.name}", *arguments])


def tampered_copy(name, release="a"):
    """A copy of the release without its bundles (a release may come without), so that a
    change to a file shows in the check that it is meant for."""
    copy = support.WORK_DIR / name
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(dist(release), copy, ignore=lambda folder, names:
                    ["bundles"] if Path(folder) == dist(release) else [])
    return copy


def rewrite_sums(folder):
    """SHA256SUMS made again, of every other file in FOLDER."""
    names = sorted(p.name for p in folder.iterdir() if p.name != "SHA256SUMS")
    result = subprocess.run(["sha256sum", "--", *names], cwd=folder, check=True,
                            capture_output=True)
    (folder / "SHA256SUMS").write_bytes(result.stdout)


def flip_byte(path, offset=-100):
    data = bytearray(path.read_bytes())
    data[offset] ^= 0x01
    path.write_bytes(data)


class VerifyRelease(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        support.fresh_work_dir()

    def test_accepts_the_release_it_rebuilds_byte_for_byte(self):
        # docs/releasing.md's own line, in the checkout that built it and holds the untracked list,
        # key and CA.
        result = support.run([SHIP_DIR / "source/tools/verify-release", "dist", "--ca", "ca.pem",
                              "--build-root", SHIP_DIR / "verify-dist"], cwd=SHIP_DIR / "source")
        self.assertEqual(result.returncode, 0, support.output_of(result))
        commit = Shared.load()["commit"]
        self.assertIn(f"== 6. Rebuilding commit {commit} (in HEAD)", result.stdout)
        for name in [*LAUNCHERS, f"Vimo-{OTHER_TENANT}"]:
            self.assertIn(f"ok: bundles/{name}\n", result.stdout)
            self.assertIn(f"ok: {name}.exe is the launcher its name says", result.stdout)
        for name in LAUNCHERS:
            self.assertIn(f"ok: {name}.exe, without its signature, is the rebuilt exe, byte for byte",
                          result.stdout)
            self.assertIn(f"ok: {name}.msi is the package packed again around {name}.exe and "
                          "signed, byte for byte", result.stdout)
            self.assertIn(f"ok: {name}.exe, timestamped", result.stdout)
        # No --signer: all is checked, but the verdict does not call it signed, and says how.
        self.assertIn("  not pinned: every file is signed by CN=Vimo Test Publisher (SHA-256 ",
                      result.stdout)
        self.assertIn(f"is intact and built from commit {commit} (in HEAD) with the settings in "
                      "BUILDINFO; not called signed: no signer was pinned", result.stdout)

    def test_rejects_a_changed_byte_or_swapped_digests_before_rebuilding(self):
        def changed_exe(folder):
            flip_byte(folder / "Vimo-dorun.exe", 5000)

        def swapped_lines(folder):
            sums = (folder / "SHA256SUMS").read_text().splitlines()
            digests = [line.split()[0] for line in sums]
            names = [line.split()[1] for line in sums]
            digests[1], digests[2] = digests[2], digests[1]
            (folder / "SHA256SUMS").write_text(
                "".join(f"{d}  {n}\n" for d, n in zip(digests, names)))

        def changed_exe_and_sums(folder):
            flip_byte(folder / "Vimo.exe", 5000)
            rewrite_sums(folder)

        def extra_file(folder):
            (folder / "notes.txt").write_text("hello")

        def dot_dot_file(folder):
            (folder / "..payload.exe").write_bytes((folder / "Vimo.exe").read_bytes())

        def listed_extra_file(folder):
            # In SHA256SUMS with its right digest, but no part of the release.
            (folder / "Vimo-acme.exe").write_bytes((folder / "Vimo.exe").read_bytes())
            rewrite_sums(folder)

        for change, message in [
            (changed_exe, "Vimo-dorun.exe does not match its digest in SHA256SUMS"),
            (swapped_lines, "does not match its digest in SHA256SUMS"),
            (changed_exe_and_sums, "Vimo.exe: its signature does not verify"),
            # Refused by name, before any file is read.
            (extra_file, "notes.txt: a release holds no file of that name"),
            (dot_dot_file, "..payload.exe: a release holds no file of that name"),
            (listed_extra_file, "Vimo-acme.exe: a release holds no file of that name"),
        ]:
            with self.subTest(change=change.__name__):
                folder = tampered_copy(change.__name__)
                change(folder)
                result = verify_release(folder)
                self.assertNotEqual(result.returncode, 0, support.output_of(result))
                self.assertIn(message, result.stdout + result.stderr)
                self.assertNotIn("Rebuilding", result.stdout)

    def test_buildinfo_may_name_only_the_launchers_settings(self):
        ran = support.WORK_DIR / "ran"
        fifo = support.WORK_DIR / "icon.ico"  # the configure step would wait on it for ever
        fifo.unlink(missing_ok=True)
        os.mkfifo(fifo)
        for line, message in [
            (f"common -DVIMO_ICON={fifo}", f'VIMO_ICON is "{fifo}", which is no regular file'),
            (f'common -DCMAKE_CXX_COMPILER_LAUNCHER=sh;-c;id > {ran} && exec "$0" "$@"',
             "CMAKE_CXX_COMPILER_LAUNCHER is no setting of the launcher"),
            ("common -DVIMO_SKIP_SETTINGS_CHECKS=ON", "VIMO_SKIP_SETTINGS_CHECKS is no setting"),
            (f"common -C{ran}", "is no -DNAME=VALUE setting of the launcher"),
            ("common -DVIMO_ICON:INTERNAL=x", "is no -DNAME=VALUE setting of the launcher"),
            ("ordinary -DVIMO_BASE_DOMAIN=example.com", "only VIMO_DEFAULT_URL is a setting of"),
            ("generator Ninja", '"generator" is no key of a BUILDINFO'),
            ("commit --output=x", '"--output=x" is no commit'),
            ("tenant ../x", '"../x" is no tenant slug'),
        ]:
            with self.subTest(line=line):
                folder = tampered_copy("buildinfo")
                buildinfo = (folder / "BUILDINFO").read_text()
                if line.startswith("commit "):  # in place of the real one
                    buildinfo = re.sub(r"^commit .*$", line, buildinfo, flags=re.M)
                else:
                    buildinfo += line + "\n"
                (folder / "BUILDINFO").write_text(buildinfo)
                rewrite_sums(folder)
                root = support.WORK_DIR / "buildinfo-root"
                result = support.run([SHIP_DIR / "source/tools/verify-release", folder,
                                      "--ca", ca(), "--build-root", root])
                self.assertNotEqual(result.returncode, 0, support.output_of(result))
                self.assertIn(message, result.stderr)
                self.assertIn("nothing was run", result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertFalse(root.exists())
                self.assertFalse(ran.exists())

    def test_build_root_must_be_its_own(self):
        """A build root that holds the release, another file, or lies inside the release:
        refused before anything runs, and nothing in it deleted."""
        root = support.WORK_DIR / "root"
        for case in ["holds the release", "holds a file", "inside the release"]:
            with self.subTest(case=case):
                shutil.rmtree(root, ignore_errors=True)
                folder = tampered_copy("build-root")
                if case == "holds the release":
                    root.mkdir()
                    folder = Path(shutil.move(folder, root / "dist"))
                    build_root, message = root, f"holds {folder}"
                elif case == "holds a file":
                    root.mkdir()
                    (root / "notes.txt").write_text("keep me")
                    build_root, message = root, "holds files that this script did not make"
                else:
                    build_root, message = folder / "verify", "lies inside"
                files = lambda: [p for p in [*root.rglob("*"), *folder.rglob("*")] if p.is_file()]
                before = {p: p.read_bytes() for p in files()}
                flip_byte(folder / "Vimo-dorun.exe", 5000)  # a tampered release
                result = support.run([SHIP_DIR / "source/tools/verify-release", folder,
                                      "--unsigned", "--build-root", build_root])
                self.assertNotEqual(result.returncode, 0, support.output_of(result))
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")
                flip_byte(folder / "Vimo-dorun.exe", 5000)
                self.assertEqual({p: p.read_bytes() for p in files()}, before)

    def test_rejects_a_validly_signed_exe_that_the_sources_do_not_make(self):
        """A changed exe, signed again with the right key and packed again with its packages
        (signed too): only the rebuild tells, naming the launcher and what differs."""
        folder = tampered_copy("resigned", release="b")
        exe = folder / "Vimo-dorun.exe"
        unsigned = folder.parent / "unsigned.exe"
        support.run(["osslsigncode", "remove-signature", "-in", exe, "-out", unsigned])
        flip_byte(unsigned, 5000)
        sign(unsigned, exe)
        epoch = re.search(r"^epoch (\d+)$", (folder / "BUILDINFO").read_text(), re.M).group(1)
        result = support.run([SHIP_DIR / "source/tools/make-msi",
                              SHIP_DIR / "build/release/Vimo-dorun.package", exe,
                              folder.parent / "user.msi", "--per-machine",
                              folder.parent / "machine.msi", "--epoch", epoch])
        self.assertEqual(result.returncode, 0, support.output_of(result))
        sign(folder.parent / "user.msi", folder / "Vimo-dorun.msi")
        sign(folder.parent / "machine.msi", folder / "Vimo-dorun.per-machine.msi")
        rewrite_sums(folder)
        result = verify_release(folder)
        self.assertNotEqual(result.returncode, 0, support.output_of(result))
        self.assertIn("ok: Vimo-dorun.exe\n", result.stdout)  # its signature is good
        self.assertIn("ok: Vimo-dorun.msi is the launcher its name says", result.stdout)
        self.assertIn("ok: Vimo.exe, without its signature, is the rebuilt exe", result.stdout)
        self.assertIn("FAILED: Vimo-dorun.exe, without its signature, differs from the rebuilt "
                      "exe: its sections .text differ", result.stdout)
        self.assertIn("ok: Vimo-dorun.msi is the package packed again", result.stdout)
        self.assertIn("not what its sources make", result.stderr)

    def test_names_swapped_launchers_before_rebuilding(self):
        """Two tenants' exes and packages swapped, all validly signed, the package data and
        sums made again: named in seconds, both tenants."""
        folder = tampered_copy("swapped")
        for kind in (".exe", ".msi", ".per-machine.msi"):
            one, other = folder / f"Vimo-{TENANT}{kind}", folder / f"Vimo-{OTHER_TENANT}{kind}"
            one.rename(folder / "swap")
            other.rename(one)
            (folder / "swap").rename(other)
        (folder / "PACKAGES.json").unlink()
        result = support.run([SHIP_DIR / "source/tools/package-data", folder / "PACKAGES.json",
                              *sorted(folder.glob("*.msi"))])
        self.assertEqual(result.returncode, 0, support.output_of(result))
        rewrite_sums(folder)
        result = verify_release(folder)
        self.assertNotEqual(result.returncode, 0, support.output_of(result))
        for one, other in [(TENANT, OTHER_TENANT), (OTHER_TENANT, TENANT)]:
            self.assertIn(f"FAILED: Vimo-{one}.exe holds the launcher of {other}\n", result.stdout)
            self.assertIn(f"FAILED: Vimo-{one}.msi holds the package of {other}\n", result.stdout)
        self.assertIn("ok: Vimo.exe is the launcher its name says", result.stdout)
        self.assertIn("are not the launchers their names say", result.stderr)
        self.assertNotIn("Rebuilding", result.stdout)

    def test_rebuilds_only_a_commit_in_head_or_a_named_ref(self):
        """A genuine release whose BUILDINFO names a commit that only a fetched pull request
        and a tag hold: its build script never runs unless the verifier names that ref (a tag
        that merely exists counts for nothing). Refusals come before anything runs, in one
        line that says how to trust it."""
        source = SHIP_DIR / "source"
        ran = support.WORK_DIR / "the-stranger's-script-ran"
        script = support.WORK_DIR / "build-tenants"
        script.write_text(f"#!/bin/sh\ntouch \"{ran}\"\nexit 1\n")
        script.chmod(0o755)
        index = {**os.environ, "GIT_INDEX_FILE": str(support.WORK_DIR / "index")}
        blob = support.run(["git", "hash-object", "-w", script], cwd=source).stdout.strip()
        for command in (["read-tree", "HEAD"],
                        ["update-index", "--cacheinfo", f"100755,{blob},tools/build-tenants"]):
            self.assertEqual(support.run(["git", *command], cwd=source, env=index).returncode, 0)
        tree = support.run(["git", "write-tree"], cwd=source, env=index).stdout.strip()
        stranger = git("commit-tree", tree, "-p", "HEAD", "-m", "Pull request", cwd=source)
        git("update-ref", "refs/pull/7/head", stranger, cwd=source)
        folder = tampered_copy("pull")
        buildinfo = (folder / "BUILDINFO").read_text()
        release_commit = Shared.load()["commit"]
        try:
            for commit, arguments, tag, message in [
                (stranger, [], None, f"commit {stranger} is not in HEAD of {source}"),
                (stranger, [], "v9-candidate", f"commit {stranger} is not in HEAD of {source}"),
                (stranger, ["--trust-ref", "main"], None, f"commit {stranger} is not in --trust-ref main"),
                (stranger, ["--trust-ref", "refs/pull/9/head"], None, "--trust-ref refs/pull/9/head names no ref"),
                ("ab" * 20, [], None, f"commit {'ab' * 20} is not in {source}: fetch the release's tag"),
                (stranger, ["--trust-ref", "refs/pull/7/head"], None, None),
                (stranger, ["--trust-ref", "v9-candidate"], "v9-candidate", None),
            ]:
                with self.subTest(arguments=arguments, tag=tag, commit=commit):
                    ran.unlink(missing_ok=True)
                    (folder / "BUILDINFO").write_text(buildinfo.replace(release_commit, commit))
                    rewrite_sums(folder)
                    if tag:
                        git("tag", tag, stranger, cwd=source)
                    try:
                        result = verify_release(folder, *arguments)
                    finally:
                        if tag:
                            git("tag", "-d", tag, cwd=source)
                    self.assertNotEqual(result.returncode, 0, support.output_of(result))
                    if message:
                        self.assertIn(message, result.stderr)
                        self.assertIn("nothing was run", result.stderr)
                        self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                        self.assertEqual(result.stdout, "")
                        self.assertFalse(ran.exists())
                        if "names no ref" not in message:
                            self.assertIn("check out the release's tag or commit", result.stderr)
                            self.assertIn("--trust-ref REF", result.stderr)
                    else:
                        # Chosen by the verifier: it runs (and fails, being no build script).
                        self.assertIn(f"== 6. Rebuilding commit {stranger} (in ", result.stdout)
                        self.assertIn("the rebuild failed", result.stderr)
                        self.assertTrue(ran.exists())
        finally:
            git("update-ref", "-d", "refs/pull/7/head", cwd=source)

    def test_a_signal_during_the_rebuild_ends_every_helper(self):
        root = SHIP_DIR / "verify-signal"
        process = subprocess.Popen([str(SHIP_DIR / "source/tools/verify-release"), str(dist("a")),
                                    "--ca", str(ca()), "--build-root", str(root)],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            for line in process.stdout:
                if line.startswith("== 6. Rebuilding"):
                    break
            else:
                self.fail(f"never rebuilt: exit status {process.wait()}")
            # Once the rebuild's own build-tenants has started its helpers (no fixed time: on
            # a busy machine that may take long).
            deadline = time.monotonic() + 600
            while not support.processes_in(root) and time.monotonic() < deadline:
                time.sleep(0.2)
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(timeout=300), 143)
        finally:
            process.kill()
            process.wait()
            process.stdout.close()
        deadline = time.monotonic() + 60
        while support.processes_in(root) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(support.processes_in(root), [])

    def test_a_shard_dealt_no_launcher_writes_its_receipt(self):
        """A signed release split in more shards than it has launchers (as the CI examples'
        three verify jobs split a release of one tenant): the last shard checks the whole
        release's digests and bundles, no signature of its own, and writes its receipt."""
        release = dist("a")
        info = (release / "BUILDINFO").read_text().splitlines()
        launchers = 1 + sum(line.startswith("tenant ") for line in info)
        signer = next(line.split()[1] for line in info if line.startswith("certificate "))
        count = launchers + 1
        receipt = support.WORK_DIR / "empty-shard-receipt.txt"
        receipt.unlink(missing_ok=True)
        result = support.run([SHIP_DIR / "source/tools/verify-release", release, "--ca", ca(),
                              "--signer", signer, "--shard", f"{count}/{count}", "--receipt",
                              receipt, "--build-root", SHIP_DIR / "verify-empty-shard"],
                             env={**os.environ, "VIMO_RECEIPT_KEY": "a-pipeline-key-of-the-test"})
        self.assertEqual(result.returncode, 0, support.output_of(result))
        self.assertIn("no launcher was dealt to this shard: no signature to check", result.stdout)
        self.assertIn(f"shard {count} of {count} of ", result.stdout)
        text = receipt.read_text()
        self.assertIn(f"shard {count}/{count}\n", text)
        self.assertIn(f"signer {signer.replace(':', '')}\n", text)
        self.assertNotIn("\nlauncher ", text)

    def test_a_file_changed_after_signing_is_named_so(self):
        folder = tampered_copy("changed")
        flip_byte(folder / "Vimo-dorun.exe", 5000)
        flip_byte(folder / "Vimo.msi", 20000)
        flip_byte(folder / "VimoDiagnose.exe", 5000)
        rewrite_sums(folder)
        result = verify_release(folder)
        self.assertNotEqual(result.returncode, 0, support.output_of(result))
        for file in ("Vimo-dorun.exe", "Vimo.msi", "VimoDiagnose.exe"):
            self.assertIn(f"FAILED: {file}: its signature does not verify: the file was changed "
                          "after it was signed", result.stdout)
        self.assertNotIn("No signature found", result.stdout)

    def test_a_bundle_alone_names_no_other_tenant_and_verifies(self):
        """The customer of dorun gets bundles/Vimo-dorun/ and nothing else: no other tenant in
        any of its files, and verify-release checks it alone, rebuilding only that launcher
        the way tools/build builds it alone."""
        bundle = support.WORK_DIR / "customer" / "Vimo-dorun"
        shutil.rmtree(bundle.parent, ignore_errors=True)
        shutil.copytree(dist("a") / "bundles/Vimo-dorun", bundle)
        self.assertEqual(sorted(p.name for p in bundle.iterdir()),
                         ["BUILDINFO", "PACKAGES.json", "SHA256SUMS", "Vimo-dorun.exe",
                          "Vimo-dorun.msi", "Vimo-dorun.per-machine.msi", "VimoDiagnose.exe"])
        for path in bundle.iterdir():
            self.assertNotIn(OTHER_TENANT.encode(), path.read_bytes(), path.name)
        self.assertIn(f"bundle Vimo-dorun\ntenant {TENANT}\n", (bundle / "BUILDINFO").read_text())
        result = verify_release(bundle)
        self.assertEqual(result.returncode, 0, support.output_of(result))
        self.assertIn(f"== 6. Rebuilding commit {Shared.load()['commit']}", result.stdout)
        for line in ["ok: Vimo-dorun.exe, without its signature, is the rebuilt exe, byte for byte",
                     "ok: Vimo-dorun.msi is the package packed again around Vimo-dorun.exe and signed",
                     "ok: Vimo-dorun.per-machine.msi is the package packed again",
                     # The diagnostic, from the tenant's bundle alone: no setting of the
                     # ordinary launcher is needed.
                     "ok: VimoDiagnose.exe, without its signature, is the rebuilt exe, byte for "
                     "byte", "ok: VimoDiagnose.exe"]:
            self.assertIn(line, result.stdout)
        self.assertNotIn("ok: Vimo.exe", result.stdout)
        # Built alone, with -DVIMO_TENANT: the exe is that of a stand-alone build.
        cache = (SHIP_DIR / "verify-Vimo-dorun/build/CMakeCache.txt").read_text()
        self.assertIn(f"VIMO_TENANT:STRING={TENANT}\n", cache)
        self.assertIn("VIMO_RELEASE_TENANTS:FILEPATH=\n", cache)


def sign(unsigned, signed):
    """Signs with the release's own key, as whoever holds it could."""
    signed.unlink(missing_ok=True)
    result = subprocess.run(
        ["bash", "-c", 'osslsigncode sign -pkcs12 "$1" -readpass <(printf %s "$PASSWORD") '
         '-h sha256 -in "$2" -out "$3"', "sign", SHIP_DIR / "pki/sign.p12", unsigned, signed],
        env={**os.environ, "PASSWORD": Shared.load()["password"]}, capture_output=True)
    assert result.returncode == 0, result.stderr


# Installing under Wine -------------------------------------------------------------------------

def wine_program(name):
    found = sorted(Path("/usr/lib").glob(f"*/wine/x86_64-windows/{name}")) + \
        sorted(Path("/usr/lib").glob(f"wine/x86_64-windows/{name}"))
    if not found:
        raise AssertionError(f"Wine's {name} is nowhere under /usr/lib")
    return found[0]


class Installs(unittest.TestCase):
    """Per-user install, the installed launcher run, upgrade, downgrade, a second launcher
    beside the first, uninstall, per-machine install: in this order, in a prefix of its own."""

    @classmethod
    def setUpClass(cls):
        cls.work = support.fresh_work_dir()
        cls.environment = {**os.environ, "VIMO_WINE_ROOT": str(cls.work / "wine")}
        result = cls.wine("--init")
        assert result.returncode == 0, support.output_of(result)
        cls.drive_c = cls.drive_c_of_prefix()

    @classmethod
    def wine(cls, program, *arguments):
        return support.run([support.SOURCE_DIR / "tools/wine-run", program, *arguments],
                           env=cls.environment)

    @classmethod
    def windows_folder(cls, variable):
        result = cls.wine(wine_program("cmd.exe"), "/c", f"echo %{variable}%")
        return result.stdout.strip()

    @classmethod
    def drive_c_of_prefix(cls):
        # Run as root, tools/wine-run keeps nobody's prefix in a staging folder of its own,
        # which it names in wine-nobody.staging; otherwise the prefix is below the work folder.
        pointer = cls.work / "wine-nobody.staging"
        if pointer.exists():
            found = [Path(pointer.read_text().strip()) / "home/prefix/drive_c"]
        else:
            found = sorted(cls.work.glob("wine*/prefix/drive_c"))
        assert len(found) == 1 and found[0].is_dir(), found
        return found[0]

    def package_in_prefix(self, msi):
        """The package copied into the prefix, as a C:\\ path: the build tree may be closed to
        the user Wine runs as."""
        copy = self.drive_c / "vimo-packages" / msi.parent.name / msi.name
        copy.parent.mkdir(parents=True, exist_ok=True)
        os.chmod(copy.parent.parent, 0o755)
        os.chmod(copy.parent, 0o755)
        shutil.copyfile(msi, copy)
        os.chmod(copy, 0o644)
        return "C:\\vimo-packages\\" + msi.parent.name + "\\" + msi.name

    def unix(self, windows):
        """The file in the prefix behind a C:\\ path."""
        self.assertRegex(windows, r"^[Cc]:\\")
        return self.drive_c.joinpath(*windows[3:].split("\\"))

    def msiexec(self, *arguments):
        return self.wine(wine_program("msiexec.exe"), *arguments)

    def install(self, msi, *properties):
        return self.msiexec("/i", self.package_in_prefix(msi), *properties, "/qn")

    def installed_products(self):
        """{DisplayName: {value: data}} of the installed programs' uninstall entries (their
        text values). Read from `reg export` files, which are UTF-16: `reg query` writes in the
        console's code page, which has no room for every letter of a publisher."""
        products = {}
        key = r"Software\Microsoft\Windows\CurrentVersion\Uninstall"
        exports = {"HKLM": self.drive_c / "vimo-hklm.reg", "HKCU": self.drive_c / "vimo-hkcu.reg"}
        for path in exports.values():
            path.unlink(missing_ok=True)
        # Both in one start of Wine.
        self.wine(wine_program("cmd.exe"), "/c", "reg", "export", rf"HKLM\{key}",
                  r"C:\vimo-hklm.reg", "/y", "&", "reg", "export", rf"HKCU\{key}",
                  r"C:\vimo-hkcu.reg", "/y")
        entry = None
        for path in exports.values():
            if not path.exists():
                continue
            for line in path.read_text(encoding="utf-16").splitlines():
                if line.startswith("[HKEY_"):
                    entry = {"key": line.strip("[]")}
                    continue
                fields = re.match(r'^"([^"]+)"="((?:[^"\\]|\\.)*)"$', line)
                if fields and entry is not None:
                    value = re.sub(r"\\(.)", r"\1", fields.group(2))
                    entry[fields.group(1)] = value
                    if fields.group(1) == "DisplayName":
                        products[value] = entry
        return {name: entry for name, entry in products.items() if name.startswith("Vimo")}

    @staticmethod
    def shortcut_target(link):
        return shortcut_target(link.read_bytes())

    def run_installed(self, exe):
        """Runs the end-to-end test of a release launcher against EXE: a saved workspace
        opens in the stand-in browser."""
        e2e = os.environ["VIMO_E2E_TESTS"]
        return self.wine(e2e, f"--release={exe}", f"--standin={os.environ['VIMO_STANDIN']}",
                         f"--standin-gui={os.environ['VIMO_STANDIN_GUI']}",
                         "--gtest_filter=LaunchSequence.ReleaseBuildOpensTheSavedWorkspace")

    def test_install_run_upgrade_downgrade_uninstall_per_user_then_per_machine(self):
        local = self.windows_folder("LOCALAPPDATA")
        roaming = self.windows_folder("APPDATA")
        programs = self.unix(local) / "Programs"
        start_menu = self.unix(roaming) / "Microsoft/Windows/Start Menu/Programs"
        exe = programs / "Vimo/Vimo.exe"

        # Per user, silently, without rights.
        result = self.install(dist("a") / "Vimo.msi")
        self.assertEqual(result.returncode, 0, support.output_of(result))
        self.assertEqual(exe.read_bytes(), (dist("a") / "Vimo.exe").read_bytes())
        link = start_menu / "Vimo.lnk"
        self.assertEqual(self.shortcut_target(link).lower(), (local + r"\Programs\Vimo\Vimo.exe").lower())
        products = self.installed_products()
        self.assertEqual(sorted(products), ["Vimo"])
        entry = products["Vimo"]
        self.assertEqual((entry["Publisher"], entry["DisplayVersion"]), (PUBLISHER, "1.0.0"))
        code = entry["key"].rsplit("\\", 1)[1]
        self.assertEqual(code, msi_properties(dist("a") / "Vimo.msi")["ProductCode"])
        icon = self.product_icon(code)
        self.assertEqual(icon.read_bytes(), (support.SOURCE_DIR / "resources/vimo.ico").read_bytes())

        # The installed, signed launcher opens the saved workspace.
        result = self.run_installed(local + r"\Programs\Vimo\Vimo.exe")
        self.assertEqual(result.returncode, 0, support.output_of(result))
        self.assertIn("[  PASSED  ] 1 test", result.stdout)

        # A tenant launcher installs beside it.
        result = self.install(dist("a") / "Vimo-dorun.msi")
        self.assertEqual(result.returncode, 0, support.output_of(result))
        self.assertEqual(sorted(self.installed_products()), ["Vimo", "Vimo (dorun)"])
        self.assertTrue((programs / "Vimo-dorun/Vimo-dorun.exe").is_file())
        self.assertTrue((start_menu / "Vimo (dorun).lnk").is_file())

        # 1.0.1 replaces 1.0.0 in place.
        result = self.install(dist("b") / "Vimo.msi")
        self.assertEqual(result.returncode, 0, support.output_of(result))
        products = self.installed_products()
        self.assertEqual(sorted(products), ["Vimo", "Vimo (dorun)"])
        self.assertEqual(products["Vimo"]["DisplayVersion"], "1.0.1")
        self.assertEqual(exe.read_bytes(), (dist("b") / "Vimo.exe").read_bytes())

        # 1.0.0 does not replace 1.0.1 (1603, a fatal error), and its package cannot
        # uninstall it: its ProductCode is 1.0.0's (Windows says 1605, no such product; Wine 8
        # 1603). A Linux exit status keeps the low 8 bits of msiexec's.
        result = self.install(dist("a") / "Vimo.msi")
        self.assertEqual(result.returncode, 1603 & 0xFF, support.output_of(result))
        result = self.msiexec("/x", self.package_in_prefix(dist("a") / "Vimo.msi"), "/qn")
        self.assertIn(result.returncode, (1603 & 0xFF, 1605 & 0xFF), support.output_of(result))
        self.assertEqual(self.installed_products()["Vimo"]["DisplayVersion"], "1.0.1")
        self.assertEqual(exe.read_bytes(), (dist("b") / "Vimo.exe").read_bytes())

        # Uninstalling keeps the user's data.
        data = self.unix(roaming) / "Vimo"
        (data / "profile").mkdir(parents=True)
        (data / "workspace").write_text("https://dorun.vimo.example.com\r\n")
        result = self.msiexec("/x", self.package_in_prefix(dist("b") / "Vimo.msi"), "/qn")
        self.assertEqual(result.returncode, 0, support.output_of(result))
        self.assertFalse((programs / "Vimo").exists())
        self.assertFalse(link.exists())
        self.assertEqual(sorted(self.installed_products()), ["Vimo (dorun)"])
        self.assertEqual((data / "workspace").read_bytes(), b"https://dorun.vimo.example.com\r\n")
        self.assertTrue((data / "profile").is_dir())

        # Per machine, to Program Files.
        result = self.msiexec("/x", self.package_in_prefix(dist("a") / "Vimo-dorun.msi"), "/qn")
        self.assertEqual(result.returncode, 0, support.output_of(result))
        self.assertEqual(self.installed_products(), {})
        result = self.install(dist("a") / "Vimo-dorun.msi", "ALLUSERS=1")
        self.assertEqual(result.returncode, 0, support.output_of(result))
        program_files = self.unix(self.windows_folder("ProgramW6432"))
        self.assertEqual((program_files / "Vimo-dorun/Vimo-dorun.exe").read_bytes(),
                         (dist("a") / "Vimo-dorun.exe").read_bytes())
        self.assertFalse((programs / "Vimo-dorun").exists())
        self.assertEqual(sorted(self.installed_products()), ["Vimo (dorun)"])
        # Wine 8 resolves the Start menu of a per-machine install to the user's; Windows to
        # that of all users. Either way, the shortcut points into Program Files.
        links = [p for p in self.drive_c.rglob("Vimo (dorun).lnk")]
        self.assertEqual(len(links), 1, links)
        self.assertTrue(self.shortcut_target(links[0]).lower().endswith(
            r"\program files\vimo-dorun\vimo-dorun.exe"))
        result = self.msiexec("/x", self.package_in_prefix(dist("a") / "Vimo-dorun.msi"), "ALLUSERS=1",
                              "/qn")
        self.assertEqual(result.returncode, 0, support.output_of(result))
        self.assertFalse((program_files / "Vimo-dorun").exists())
        self.assertEqual(self.installed_products(), {})

        # The per-machine package goes to Program Files with no property given, as Group
        # Policy's computer assignment runs it; the ProductCode uninstalls it.
        data = json.loads((dist("b") / "PACKAGES.json").read_text())
        entry = next(p for p in data["packages"] if p["file"] == "Vimo-dorun.per-machine.msi")
        result = self.install(dist("b") / "Vimo-dorun.per-machine.msi")
        self.assertEqual(result.returncode, 0, support.output_of(result))
        self.assertEqual((program_files / "Vimo-dorun/Vimo-dorun.exe").read_bytes(),
                         (dist("b") / "Vimo-dorun.exe").read_bytes())
        self.assertFalse((programs / "Vimo-dorun").exists())
        products = self.installed_products()
        self.assertEqual(sorted(products), ["Vimo (dorun)"])
        self.assertEqual(products["Vimo (dorun)"]["key"].rsplit("\\", 1)[1], entry["product_code"])
        self.assertTrue(products["Vimo (dorun)"]["key"].startswith("HKEY_LOCAL_MACHINE"))
        self.assertEqual(entry["uninstall_command"],
                         f"msiexec /x {entry['product_code']} /qn /norestart "
                         '/l*v "%TEMP%\\vimo-dorun-uninstall.log"')
        result = self.msiexec("/x", entry["product_code"], "/qn")
        self.assertEqual(result.returncode, 0, support.output_of(result))
        self.assertFalse((program_files / "Vimo-dorun").exists())
        self.assertEqual(self.installed_products(), {})

    def product_icon(self, code):
        packed = self.packed_code(code)
        for key in (rf"HKLM\Software\Classes\Installer\Products\{packed}",
                    rf"HKCU\Software\Microsoft\Installer\Products\{packed}"):
            result = self.wine(wine_program("reg.exe"), "query", key, "/v", "ProductIcon")
            found = re.search(r"ProductIcon\s+REG_\w+\s+(.+)", result.stdout)
            if found:
                return self.unix(found.group(1).strip())
        self.fail(f"no ProductIcon for {code}")

    @staticmethod
    def packed_code(code):
        """A product code as the installer's registry keys spell it."""
        parts = code.strip("{}").split("-")
        swap = lambda s: "".join(s[i:i + 2][::-1] for i in range(0, len(s), 2))
        return parts[0][::-1] + parts[1][::-1] + parts[2][::-1] + swap(parts[3]) + swap(parts[4])


def shortcut_target(data):
    """The local path a shell link (.lnk) points at, from its LinkInfo."""
    import struct
    header_size, = struct.unpack_from("<I", data, 0)
    flags, = struct.unpack_from("<I", data, 20)
    position = header_size
    if flags & 0x1:  # HasLinkTargetIDList
        position += 2 + struct.unpack_from("<H", data, position)[0]
    if not flags & 0x2:  # HasLinkInfo
        raise AssertionError("the shortcut has no LinkInfo")
    info = position
    header_length, = struct.unpack_from("<I", data, info + 4)
    base_offset, = struct.unpack_from("<I", data, info + 16)
    if header_length >= 0x24:
        unicode_offset, = struct.unpack_from("<I", data, info + 28)
        if unicode_offset:
            end = data.index(b"\0\0", info + unicode_offset)
            end += (end - info - unicode_offset) % 2
            return data[info + unicode_offset:end].decode("utf-16-le")
    end = data.index(b"\0", info + base_offset)
    return data[info + base_offset:end].decode("latin-1")


if __name__ == "__main__":
    if sys.argv[1:] == ["setup"]:
        setup()
    else:
        unittest.main(verbosity=2)
