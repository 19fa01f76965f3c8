"""The tenant list (tools/vimo_release/tenants.py): a line that is no tenant slug is refused,
and where the launcher's workspace prompt would make a tenant slug of it, the message suggests
that slug without ever taking it in the line's place. Every bad line is named in one run."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from vimo_release import tenants  # noqa: E402
from vimo_release.voice import Refused  # noqa: E402


def read_list(data, masked=False):
    """(1 and the problems, one a line) for a refused list, (0 and "SLUG LINE" lines) else."""
    try:
        listed = tenants.parse(data, "tenants.txt", masked=masked)
    except tenants.BadList as bad:
        return 1, "".join(f"{problem}\n" for problem in bad.problems)
    except Refused as refused:
        return 1, f"{refused}\n"
    return 0, "".join(f"{tenant.slug} {tenant.line}\n" for tenant in listed)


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


    def test_every_bad_line_is_named_in_one_run(self):
        status, output = read_list(b"acme\nAcme Two\n\nbeta\nacme\n-gamma\n")
        self.assertEqual(status, 1, output)
        self.assertEqual([line.split(":")[1] for line in output.splitlines()], ["2", "5", "6"])
        self.assertIn('tenants.txt:5: "acme" repeats the tenant of line 1', output)
        # Named by number alone when the log must name no customer.
        status, output = read_list(b"acme\nAcme Two\nacme\n", masked=True)
        self.assertEqual(output.splitlines(), [
            "line 2 of the tenant list is no tenant slug: " + tenants.RULE
            + " (VIMO_ANONYMOUS_LOG=1 hides its text)",
            "line 3 of the tenant list repeats the tenant of line 1"])

    def test_a_comment_after_a_slug_is_named_as_such(self):
        for line in ["acme # big customer", "acme\t#big", "acme#"]:
            with self.subTest(line=line):
                status, output = read_list(f"{line}\n".encode())
                self.assertEqual(status, 1, output)
                self.assertIn('a comment may not follow a slug: write "acme" alone', output)
                self.assertNotIn("acmebigcustomer", output)

    def test_good_list_gives_slugs_and_their_lines(self):
        status, output = read_list(b"\xef\xbb\xbf# ours\n\n  acme-2 \r\nbeta\n")
        self.assertEqual((status, output), (0, "acme-2 3\nbeta 4\n"))
        self.assertEqual(read_list(b"# nobody yet\n\n"), (1, "tenants.txt names no tenant\n"))


if __name__ == "__main__":
    unittest.main()
