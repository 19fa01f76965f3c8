"""The voice: escaped, bounded, masked lines, and the CI summary that names no customer."""

import io
import os
import re
import sys
import unittest
from contextlib import redirect_stderr, redirect_stdout
from unittest import mock

from fixtures import TempTest

from vimo_release import anonymous, voice
from vimo_release.voice import Output, Voice, excerpt, listing, printable


def said(tool, text, names=None, anonymous_log=False):
    """What Voice(tool).error(text) writes on standard error."""
    err = io.StringIO()
    speaker = Voice(tool)
    if names:
        speaker.names(names)
    with mock.patch.object(anonymous, "ENABLED", anonymous_log), redirect_stderr(err):
        speaker.error(text)
    return err.getvalue()


class Escapes(unittest.TestCase):
    CASES = [("ESC", "\x1b[2J", "\\x1b[2J"), ("CR", "a\rb", "a\\x0db"), ("LF", "a\nb", "a\\x0ab"),
             ("BEL", "\x07", "\\x07"), ("DEL", "\x7f", "\\x7f"), ("C1 CSI", "\x9b31m", "\\x9b31m"),
             ("NUL", "\x00", "\\x00"), ("TAB", "\t", "\\x09"),
             ("right-to-left override", "exe.\u202etxt", "exe.\\u202etxt"),
             ("line separator", "a\u2028b", "a\\u2028b"),
             ("a backslash as it is", "a\\x1b", "a\\x1b"),
             ("letters and spaces as they are", "Vimo ü 名", "Vimo ü 名")]

    def test_control_characters_are_escaped(self):
        for title, text, shown in self.CASES:
            with self.subTest(title):
                self.assertEqual(printable(text), shown)
                self.assertEqual(printable(shown), shown, "escaped once only")
                self.assertEqual(said("tool", f"bad: {text}"), f"tool: bad: {shown}\n")

    def test_long_messages_are_bounded(self):
        for text in ("x" * 100_000, "\x1b" * 100_000):
            line = said("tool", text)
            self.assertEqual(line.count("\n"), 1)
            self.assertLessEqual(len(line), voice.MESSAGE_LIMIT + len("tool: \n"))
            self.assertTrue(line.endswith("...\n"))

    def test_excerpt_and_listing(self):
        self.assertEqual(excerpt(b"ab\x1bc" * 40, limit=6), '"ab\\x1bcab"...')
        self.assertEqual(excerpt(b"\xff ok"), '"\ufffd ok"')
        # Cut where four-byte characters fill the excerpt exactly: the cut still shows.
        self.assertEqual(excerpt("😀".encode() * 4, limit=3), '"😀😀😀"...')
        self.assertEqual(excerpt("😀".encode() * 3, limit=3), '"😀😀😀"')
        self.assertEqual(listing(["a\nb", "c"]), "a\\x0ab, c")
        self.assertEqual(listing([str(n) for n in range(10)], most=3), "0, 1, 2 and 7 more")


class Anonymous(unittest.TestCase):
    NAMES = ["Vimo", "Vimo-alpha", "Vimo-beta"]

    def test_masked_only_when_asked(self):
        text = "Vimo-beta.exe differs; alpha's bundle; Vimo-gamma.msi; \x1bbeta"
        self.assertEqual(said("tool", text, self.NAMES, anonymous_log=True),
                         "tool: [launcher 3].exe differs; [launcher 2]'s bundle; "
                         "[a launcher].msi; \\x1b[launcher 3]\n")
        self.assertEqual(said("tool", text, self.NAMES),
                         "tool: Vimo-beta.exe differs; alpha's bundle; Vimo-gamma.msi; \\x1bbeta\n")

    def test_warnings_and_progress_are_masked_too(self):
        speaker = Voice("tool")
        speaker.names(self.NAMES)
        out, err = io.StringIO(), io.StringIO()
        with mock.patch.object(anonymous, "ENABLED", True), redirect_stdout(out), \
                redirect_stderr(err):
            speaker.say("built Vimo-alpha")
            speaker.warn("alpha is slow")
            with Output(speaker, kind="plain").group("Vimo-beta"):
                pass
        self.assertEqual(out.getvalue(), "built [launcher 2]\n[launcher 3]\n")
        self.assertEqual(err.getvalue(), "tool: warning: [launcher 2] is slow\n")


    def test_every_form_of_output_is_masked(self):
        """The group title in each CI's form, the terminal's live progress line, a bundle's
        launcher (no number known), and slugs that are not in the release."""
        for kind in ("plain", "github", "gitlab", "terminal"):
            with self.subTest(kind=kind):
                speaker = Voice("tool")
                speaker.names(self.NAMES)
                output = Output(speaker, kind=kind)
                with mock.patch.object(anonymous, "ENABLED", True), \
                        redirect_stdout(io.StringIO()) as out:
                    with output.group("== Rebuilding Vimo-alpha"):
                        with output.step("sign Vimo-beta", 2) as advance:
                            advance("Vimo-beta.exe")
                        output.progress("rebuild", 1, 2, "Vimo-alpha")
                text = out.getvalue()
                self.assertNotIn("alpha", text)
                self.assertNotIn("beta", text)
                self.assertIn("[launcher 2]", text)
        bundle = Voice("tool")
        bundle.names(["Vimo-alpha"], numbered=False)
        out = io.StringIO()
        with mock.patch.object(anonymous, "ENABLED", True), redirect_stdout(out):
            bundle.say("ok: bundles/Vimo-alpha; the tenant alpha; the tenant list")
            bundle.say("Vimo-x.exe holds the launcher of zeta: it opens https://zeta.example.com; "
                       "the package of omega; the launcher of the ordinary launcher")
        self.assertEqual(out.getvalue(),
                         "ok: bundles/[a launcher]; the tenant [a launcher]; the tenant list\n"
                         "[a launcher].exe holds the launcher of [a launcher]: it opens "
                         "https://[a launcher].example.com; the package of [a launcher]; the "
                         "launcher of the ordinary launcher\n")


class Commands(unittest.TestCase):
    def test_nothing_a_ci_runner_obeys_passes(self):
        """GitHub's workflow commands at a line's start, and its legacy ones anywhere."""
        for text, shown in [("::add-mask::x", "\\x3a:add-mask::x"),
                            ("a ##[add-mask]x", "a #\\x23[add-mask]x"),
                            ("##[stop-commands]t", "#\\x23[stop-commands]t"),
                            ("a ::b", "a ::b")]:
            with self.subTest(text=text):
                out = io.StringIO()
                with redirect_stdout(out):
                    Voice("tool").say(text)
                self.assertEqual(out.getvalue(), shown + "\n")
                with redirect_stdout(io.StringIO()) as out:
                    with Output(Voice("tool"), kind="github").group(text):
                        pass
                self.assertNotIn("##[", out.getvalue())

    def test_quiet_output_prints_no_heading_or_progress(self):
        output = Output(Voice("tool"), kind="plain", quiet=True)
        with redirect_stdout(io.StringIO()) as out:
            with output.group("== heading"):
                with output.step("sign", 1) as advance:
                    advance("Vimo")
                output.progress("rebuild", 1, 1, "Vimo")
        self.assertEqual(out.getvalue(), "")


class Summary(TempTest):
    def output(self, names=None, kind="github"):
        speaker = Voice("tool")
        if names:
            speaker.names(names)
        return Output(speaker, kind=kind)

    def test_names_no_customer(self):
        path = self.tmp / "summary.md"
        for names in (None, ["Vimo", "Vimo-alpha"]):
            with self.subTest(names=names), mock.patch.dict(
                    os.environ, GITHUB_STEP_SUMMARY=str(path)), redirect_stdout(io.StringIO()):
                output = self.output(names)
                with output.step("sign Vimo-alpha", 2) as advance:
                    advance("Vimo-alpha.exe")
                    advance("Vimo-alpha.msi")
                with output.step("not run", 0):
                    pass
                output.summary("Release of Vimo-alpha", [("launchers", "2"),
                                                         ("last", "Vimo-alpha | alpha\x1b")])
                text = path.read_text()
                path.unlink()
                self.assertNotIn("Vimo-alpha", text)
                self.assertNotIn("not run", text)
                self.assertIn("| launchers | 2 |", text)
                if names:
                    self.assertNotIn("alpha", text)
                    self.assertIn("[launcher 2] \\| [launcher 2]\\x1b", text)
                self.assertEqual(len(text.strip().splitlines()), 7)

    def test_only_in_github_and_only_with_a_path(self):
        path = self.tmp / "summary.md"
        with mock.patch.dict(os.environ, GITHUB_STEP_SUMMARY=str(path)):
            self.output(kind="gitlab").summary("t", [("a", "b")])
        with mock.patch.dict(os.environ, {}, clear=True):
            self.output().summary("t", [("a", "b")])
        self.assertFalse(path.exists())

    def test_timings_leave_out_steps_that_did_not_run(self):
        output = self.output(kind="plain")
        with redirect_stdout(io.StringIO()) as out:
            with output.step("build", 1) as advance:
                advance("Vimo")
            with output.step("sign", 0):
                pass
            try:
                with output.step("pack", 3) as advance:
                    advance("Vimo")
                    raise RuntimeError
            except RuntimeError:
                pass
        self.assertRegex(output.timings(), r"^build \d+\.\d s$")
        self.assertEqual(out.getvalue(), "[1/1] build: Vimo\n[1/3] pack: Vimo\n")


class Groups(unittest.TestCase):
    def test_nested_groups_end_their_own_sections(self):
        output = Output(Voice("tool"), kind="gitlab")
        with redirect_stdout(io.StringIO()) as out:
            with output.group("outer"):
                with output.group("inner"):
                    pass
        sections = re.findall(r"section_(start|end):\d+:(vimo_\d+)", out.getvalue())
        self.assertEqual(sections, [("start", "vimo_1"), ("start", "vimo_2"), ("end", "vimo_2"),
                                    ("end", "vimo_1")])

    def test_github_groups(self):
        output = Output(Voice("tool"), kind="github")
        with redirect_stdout(io.StringIO()) as out:
            with output.group("sign \x1b]0;title\x07"):
                print("inside")
        self.assertEqual(out.getvalue(), "::group::sign \\x1b]0;title\\x07\ninside\n::endgroup::\n")


class Kinds(unittest.TestCase):
    def test_ci_kind(self):
        cases = [({"GITHUB_ACTIONS": "true"}, "github"), ({"GITLAB_CI": "true"}, "gitlab"),
                 ({}, "plain")]
        for environ, kind in cases:
            with self.subTest(kind), mock.patch.object(sys, "stdout", io.StringIO()):
                self.assertEqual(voice.ci_kind(environ), kind)


if __name__ == "__main__":
    unittest.main()
