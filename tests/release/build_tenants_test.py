#!/usr/bin/env python3
"""tools/build-tenants: one exe per tenant plus the ordinary one, or nothing at all."""

import hashlib
import struct
import unittest

import release_support as support

SCRIPT = support.SOURCE_DIR / "tools/build-tenants"
OLD_DIST = {"Vimo.exe": b"an earlier release", "SHA256SUMS": b"its sums\n"}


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
        result = self.run_script(
            "# spring release\n\ndorun\n   \n  acme-2 \r\n# 9lives\n",
            "-DVIMO_BASE_DOMAIN=tenants.example.net",
            "-DVIMO_DEFAULT_URL=https://start.tenants.example.net",
            "-D", f"VIMO_ICON={icon}")
        self.assertEqual(result.returncode, 0, support.output_of(result))

        exes = {"Vimo.exe": b"https://start.tenants.example.net",
                "Vimo-dorun.exe": b"https://dorun.tenants.example.net",
                "Vimo-acme-2.exe": b"https://acme-2.tenants.example.net"}
        self.assertEqual(result.stdout.count("no signing key given"), 1, result.stdout)
        self.assertEqual(sorted(p.name for p in self.dist.iterdir()),
                         sorted([*exes, *(n.replace(".exe", ".msi") for n in exes),
                                 "BUILDINFO", "SHA256SUMS"]))
        self.assertEqual(sorted(p.name for p in self.work.iterdir()),
                         ["build", "dist", "tenants.txt", "tiny.ico"])
        sums = {}
        for line in (self.dist / "SHA256SUMS").read_text().splitlines():
            digest, name = line.split(maxsplit=1)
            sums[name.lstrip("*")] = digest
        self.assertEqual(sorted(sums), sorted(p.name for p in self.dist.iterdir()
                                              if p.name != "SHA256SUMS"))
        for name, digest in sums.items():
            self.assertEqual(hashlib.sha256((self.dist / name).read_bytes()).hexdigest(), digest)
        buildinfo = (self.dist / "BUILDINFO").read_text().splitlines()
        for line in ["signed no", "tenant dorun", "tenant acme-2",
                     "common -DVIMO_BASE_DOMAIN=tenants.example.net", f"common -DVIMO_ICON={icon}",
                     "ordinary -DVIMO_DEFAULT_URL=https://start.tenants.example.net"]:
            self.assertIn(line, buildinfo)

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
            ("# nobody yet\n\n", "tenants.txt names no tenant"),
        ]:
            with self.subTest(list_text=list_text):
                result = self.run_script(list_text)
                self.assertIn(message, result.stderr)
                self.assert_nothing_changed(result)

    def test_arguments_for_the_script_to_set_are_refused(self):
        for argument in ["-DVIMO_TENANT=acme", "-DVIMO_TENANT_BUILD:STRING=1"]:
            with self.subTest(argument=argument):
                result = self.run_script("dorun\n", argument)
                self.assertIn("this script sets VIMO_TENANT and VIMO_TENANT_BUILD itself",
                              result.stderr)
                self.assert_nothing_changed(result)

    def test_output_folder_with_other_files_is_not_replaced(self):
        (self.dist / "notes.txt").write_text("keep me")
        result = self.run_script("dorun\n")
        self.assertIn("holds notes.txt, which this script did not make", result.stderr)
        (self.dist / "notes.txt").unlink()
        self.assert_nothing_changed(result)

    def test_tenant_that_fails_to_configure_leaves_the_output_alone(self):
        # Three labels of 63 and "example": 199 characters. dorun.<that> is a host name;
        # with a slug of 63 the name passes 253 characters.
        domain = ("b" * 63 + ".") * 3 + "example"
        result = self.run_script(f"dorun\n{'c' * 63}\n", f"-DVIMO_BASE_DOMAIN={domain}")
        self.assertIn(f"configuring the tenant {'c' * 63} (line 2) failed", result.stderr)
        self.assertIn("the host name is 263 characters long, more than 253",
                      support.flat(result.stderr))
        self.assert_nothing_changed(result, configured=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
