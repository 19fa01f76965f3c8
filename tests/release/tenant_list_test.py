"""tools/lib/tenant-list.py: a line that is no tenant slug is refused, and where the launcher's
workspace prompt would make a tenant slug of it, the message suggests that slug without ever
taking it in the line's place."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

TENANT_LIST = Path(__file__).resolve().parents[2] / "tools" / "lib" / "tenant-list.py"


def read_list(data):
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "tenants.txt"
        path.write_bytes(data)
        result = subprocess.run([sys.executable, TENANT_LIST, path], capture_output=True,
                                text=True, errors="replace")
        return result.returncode, result.stdout.replace(str(path), "tenants.txt")


def suggesting(slug):
    return f'the launcher would make "{slug}" of it: write that if it is the tenant\'s slug'


class TenantList(unittest.TestCase):
    def test_bad_line_suggests_the_launchers_slug_and_nothing_else(self):
        for line, suggestion in [
            ("Globex Corp", "globexcorp"),
            ("globex_corp", "globexcorp"),
            # Scheme, host name, port and path, in any case, as pasted from a browser.
            ("HTTPS://Globex.example.com/inbox", "globex"),
            ("https://globex:443/inbox", "globex443"),
            ("http://https://globex.example.com", "https"),
            # White space the launcher trims, so the scheme stands at the start.
            ("\u00a0https://Globex.example.com\u3000", "globex"),
            # A zero-width space is no white space: dropped like any other character.
            ("glo\u200bbex", "globex"),
            # The two characters outside ASCII that lower-case to a letter; the others drop.
            ("K\u0130LO", "kilo"),
            ("\u212aILO", "kilo"),
            ("Gl\u00f6bex", "glbex"),
        ]:
            with self.subTest(line=line):
                status, output = read_list(f"acme\n{line}\n".encode())
                self.assertEqual(status, 1, output)
                self.assertTrue(output.startswith("tenants.txt:2: "), output)
                self.assertIn("is no tenant slug", output)
                self.assertTrue(output.rstrip().endswith(suggesting(suggestion)), output)
                self.assertEqual(len(output.splitlines()), 1, output)

    def test_bytes_that_are_no_utf8_are_dropped_from_the_suggestion(self):
        status, output = read_list(b"Globex\xffCorp\n")
        self.assertEqual(status, 1, output)
        self.assertIn("byte 0xFF is no UTF-8 text", output)
        self.assertTrue(output.rstrip().endswith(suggesting("globexcorp")), output)

    def test_suggestion_that_repeats_a_listed_tenant_names_its_line(self):
        status, output = read_list(b"# ours\nglobexcorp\nGlobex Corp\n")
        self.assertEqual(status, 1, output)
        self.assertIn('the launcher would make "globexcorp" of it, the tenant of line 2', output)

    def test_no_suggestion_where_the_launcher_makes_no_tenant_slug(self):
        # Empty, or a slug the list refuses: a leading or trailing hyphen, or too long.
        for line in ["\u00dc\u00d6", "-acme", "Acme-", "https:///acme", "A" * 64]:
            with self.subTest(line=line):
                status, output = read_list(f"{line}\n".encode())
                self.assertEqual(status, 1, output)
                self.assertIn("is no tenant slug", output)
                self.assertNotIn("the launcher would make", output)


if __name__ == "__main__":
    unittest.main()
