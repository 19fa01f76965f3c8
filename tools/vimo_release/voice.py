"""The one voice of the release tools: every line they print goes through here.

A message is escaped (a stranger's control characters never reach a terminal), bounded in
length and masked when the log must name no customer (VIMO_ANONYMOUS_LOG=1); an error or a
warning starts with the tool's name. Exit statuses, the same for every tool:

    0    success (also --help, which each tool answers itself)
    1    refused or failed: one line says what is wrong and what to do
    2    usage: an unknown option, a missing or extra argument, a number option that is no
         number in range (in the digits 0-9 alone)
    70   a fault of the tool itself, an error nobody foresaw: one line says so and names the
         file in TMPDIR that holds its details for a bug report
    130  interrupted by INT (Ctrl-C), 143 by TERM: what the tool had started is ended, its
         temporary folders are removed and its output folder is as it was

Where the output goes decides its form (`Output`): a terminal gets a live progress line; a CI
log gets plain "[N/M]" lines, inside collapsible groups in GitHub Actions and GitLab, and a
GitHub job summary in $GITHUB_STEP_SUMMARY when that is set.
"""

from __future__ import annotations

import os
import sys
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import NoReturn, TextIO

from . import anonymous

SUCCESS = 0
REFUSED = 1
USAGE = 2
FAULT = 70
INTERRUPTED_INT = 130
INTERRUPTED_TERM = 143

# No message is longer than this; a stranger's text within one is cut far shorter (EXCERPT).
MESSAGE_LIMIT = 2000
EXCERPT = 80


class Refused(Exception):
    """A refusal or failure: one line, what is wrong and what to do. Ends the tool with 1."""


class Unreadable(Refused):
    """A reader's refusal of a stranger's bytes (a package, a compound file, an archive):
    what is wrong, in one line, without the file's name, which its caller adds (`naming`).
    Every reader of a stranger's format raises this alone on any input; any other exception
    it raises is a fault of the tool."""


@contextmanager
def naming(shown: str) -> Iterator[None]:
    """Turns a reader's refusal inside into a refusal of the file SHOWN (already escaped)."""
    try:
        yield
    except Unreadable as error:
        raise Refused(f"{shown}: {error}") from None


class UsageError(Exception):
    """The command line is wrong. Ends the tool with 2, after the usage line."""


def printable(text: object) -> str:
    """TEXT as a message may show it: every control character (C0, DEL, C1, and the bidi and
    line separators) written as an escape, so a stranger's bytes cannot clear a screen, retitle
    a window or hide part of a line. A backslash stays as it is, so that text escaped once
    (a file's name in a reader's refusal) is not escaped again when the voice prints it."""
    out = []
    for char in str(text):
        code = ord(char)
        if char.isprintable() or char == " ":
            out.append(char)
        elif code < 0x100:
            out.append(f"\\x{code:02x}")
        elif code < 0x10000:
            out.append(f"\\u{code:04x}")
        else:
            out.append(f"\\U{code:08x}")
    return "".join(out)


def excerpt(data: bytes | str, limit: int = EXCERPT) -> str:
    """A short, escaped excerpt of a stranger's DATA, in double quotes; "..." marks a cut."""
    if isinstance(data, bytes):
        # No character takes more than four bytes.
        text = data[: limit * 4].decode("utf-8", errors="replace")
        cut = len(data) > limit * 4 or len(text) > limit
    else:
        text = data
        cut = len(text) > limit
    shown = printable(text[:limit])
    return f'"{shown}"' + ("..." if cut else "")


def listing(items: list[str], most: int = 8) -> str:
    """ITEMS as "a, b, c and 5 more", each escaped."""
    shown = [printable(item) for item in items[:most]]
    more = f" and {len(items) - most} more" if len(items) > most else ""
    return ", ".join(shown) + more


def commands_escaped(line: str) -> str:
    """LINE with nothing that a CI runner obeys: GitHub's workflow commands start a line with
    "::", and its legacy ones ("##[add-mask]", "##[stop-commands]") stand anywhere in it."""
    line = line.replace("##[", "#\\x23[")
    return "\\x3a" + line[1:] if line.startswith("::") else line


def counted(number: int, noun: str) -> str:
    """NUMBER and NOUN, the noun in the plural but for one: "1 launcher", "3 launchers"."""
    return f"{number} {noun}" if number == 1 else f"{number} {noun}s"


def bounded(text: str, limit: int = MESSAGE_LIMIT) -> str:
    return text if len(text) <= limit else text[: limit - 3] + "..."


class Voice:
    """What one tool prints. The tool's name starts every error and warning; a line of
    progress or result (`say`) goes without it."""

    def __init__(self, tool: str, stream: TextIO | None = None) -> None:
        self.tool = tool
        self.stream = stream
        self.masker = anonymous.Masker()

    def names(self, launchers: list[str], numbered: bool = True) -> None:
        """The release's launchers in order (Vimo first): with VIMO_ANONYMOUS_LOG=1 they are
        shown as "[launcher N]" from now on; not NUMBERED (a bundle alone, whose place in its
        release is unknown), as "[a launcher]"."""
        self.masker = anonymous.Masker((number if numbered else None, name)
                                       for number, name in enumerate(launchers, 1))

    def _line(self, text: str) -> str:
        # Masked first, then escaped: an escape such as \x1b must not glue itself to a
        # slug that follows it and hide that slug from the masker. Only what can show is
        # escaped (a message's length is bounded anyway).
        line = self.masker.mask(text) if anonymous.ENABLED else text
        return commands_escaped(bounded(printable(line[: MESSAGE_LIMIT + 1])))

    def say(self, text: str) -> None:
        """A line of progress or result, on standard output."""
        self._write(sys.stdout if self.stream is None else self.stream, self._line(text))

    def warn(self, text: str) -> None:
        self._write(sys.stderr, f"{self.tool}: warning: {self._line(text)}")

    def error(self, text: str) -> None:
        self._write(sys.stderr, f"{self.tool}: {self._line(text)}")

    @staticmethod
    def _write(stream: TextIO, line: str) -> None:
        try:
            print(line, file=stream, flush=True)
        except BrokenPipeError:
            pass


def refuse(text: str) -> NoReturn:
    raise Refused(text)


# Where the output goes ---------------------------------------------------------------------

def ci_kind(environ: dict[str, str] | None = None) -> str:
    """"github", "gitlab", "terminal" or "plain"."""
    env = os.environ if environ is None else environ
    if env.get("GITHUB_ACTIONS") == "true":
        return "github"
    if env.get("GITLAB_CI") == "true":
        return "gitlab"
    try:
        if sys.stdout.isatty() and env.get("TERM", "dumb") != "dumb":
            return "terminal"
    except ValueError:
        pass
    return "plain"


@dataclass
class Step:
    """One step of a tool's run, for the summary: its name, how many things it did, and the
    seconds it took. A step that did not run is left out of the timings."""

    name: str
    count: int = 0
    seconds: float = 0.0
    ran: bool = False


@dataclass
class Output:
    """Progress and groups in the form that suits where the tool runs."""

    voice: Voice
    kind: str = field(default_factory=ci_kind)
    steps: list[Step] = field(default_factory=list)
    # Failures and the verdict only: no group headings, no progress.
    quiet: bool = False
    _live: bool = False
    _section: int = 0

    @contextmanager
    def group(self, title: str) -> Iterator[None]:
        """A collapsible group of lines in a CI log; a heading line elsewhere."""
        if self.quiet:
            yield
            return
        shown = self.voice._line(title)
        self._section += 1
        section = self._section  # a group inside this one takes the next number
        if self.kind == "github":
            Voice._write(sys.stdout, f"::group::{shown}")
        elif self.kind == "gitlab":
            Voice._write(sys.stdout, f"\x1b[0Ksection_start:{int(time.time())}:vimo_{section}"
                         f"[collapsed=true]\r\x1b[0K{shown}")
        else:
            self.voice.say(title)
        try:
            yield
        finally:
            self._end_live()
            if self.kind == "github":
                Voice._write(sys.stdout, "::endgroup::")
            elif self.kind == "gitlab":
                Voice._write(sys.stdout, f"\x1b[0Ksection_end:{int(time.time())}:vimo_{section}"
                             "\r\x1b[0K")

    @contextmanager
    def step(self, name: str, total: int) -> Iterator[Callable[[str], None]]:
        """Runs a step of TOTAL things; the function it gives is called once per thing done,
        with the thing's name. A terminal sees one live line with the count and the time
        left; anywhere else a "[N/M] step: thing" line per thing. A step that stops with an
        exception, or has nothing to do, did not run."""
        record = Step(name)
        self.steps.append(record)
        started = time.monotonic()
        done = 0

        def advance(what: str) -> None:
            nonlocal done
            done += 1
            record.count = done
            if self.quiet:
                return
            if self.kind == "terminal":
                elapsed = time.monotonic() - started
                left = elapsed / done * (total - done)
                line = self.voice._line(f"{name}: {done}/{total}, about {left:.0f} s left")
                sys.stdout.write("\r\x1b[2K" + line)
                sys.stdout.flush()
                self._live = True
            else:
                self.voice.say(f"[{done}/{total}] {name}: {what}")

        try:
            yield advance
            record.ran = total > 0
        finally:
            record.seconds = time.monotonic() - started
            self._end_live()

    def progress(self, name: str, done: int, total: int, what: str) -> None:
        """Progress that another program reports as it goes ("[N/M] what"): a live line on a
        terminal, a "[N/M] name: what" line anywhere else."""
        if self.quiet:
            return
        if self.kind == "terminal":
            line = self.voice._line(f"{name}: {done}/{total} {what}")
            sys.stdout.write("\r\x1b[2K" + line[:200])
            sys.stdout.flush()
            self._live = True
        else:
            self.voice.say(f"[{done}/{total}] {name}: {what}")

    def end_live(self) -> None:
        self._end_live()

    def _end_live(self) -> None:
        if self._live:
            sys.stdout.write("\n")
            sys.stdout.flush()
            self._live = False

    def timings(self) -> str:
        """"name 1.2 s, ..." of the steps that ran; a step that did not run is not timed."""
        return ", ".join(f"{s.name} {s.seconds:.1f} s" for s in self.steps if s.ran)

    def summary(self, title: str, rows: list[tuple[str, str]]) -> None:
        """In GitHub Actions, a Markdown table in the job summary: ROWS of (what, value),
        then the time of each step that ran. ROWS are counts and sizes; a launcher's name in
        them (or in a step's name) is masked all the same, whether or not the log is."""
        path = os.environ.get("GITHUB_STEP_SUMMARY")
        if self.kind != "github" or not path:
            return
        def cell(text: str) -> str:
            # Masked whether or not the log is: with the launchers' names when the tool gave
            # them, and every "Vimo-<slug>" anyway.
            return printable(self.voice.masker.mask(text)).replace("|", "\\|")

        lines = [f"### {cell(title)}", "", "| | |", "|---|---|"]
        lines += [f"| {cell(a)} | {cell(b)} |" for a, b in rows]
        lines += [f"| {cell(s.name)} | {s.count} in {s.seconds:.1f} s |"
                  for s in self.steps if s.ran]
        try:
            with open(path, "a", encoding="utf-8") as out:
                out.write("\n".join(lines) + "\n\n")
        except OSError as error:
            self.voice.warn(f"the job summary cannot be written: {error.strerror}")
