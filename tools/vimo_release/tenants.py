"""The tenant list of build-tenants: plain text, one tenant slug a line.

A slug is 1 to 63 of a-z, 0-9 and '-', neither starting nor ending with '-'. Space around a
slug is ignored, and so are blank lines and lines whose first non-blank character is '#';
nothing else may share a line with a slug. A UTF-8 byte-order mark at the start (as some
Windows editors write it) is skipped.

Every bad or repeated line is named in one run, each by its number. Where the launcher's
workspace prompt would make a tenant slug of a bad line (as it makes "globexcorp" of
"Globex Corp"), the message suggests that slug; it is never taken in the line's place, as the
customer's slug may well be another. With VIMO_ANONYMOUS_LOG=1 a bad line is named by its
number alone, none of its text shown.
"""

from __future__ import annotations

import re
import unicodedata
from dataclasses import dataclass

from . import anonymous, reader
from .voice import Refused

SLUG = re.compile(r"[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?")
RULE = "a slug is 1 to 63 of a-z, 0-9 and '-', neither starting nor ending with '-'"
BLANKS = " \t\r\v\f"
# Far above any real list; a larger file is no tenant list.
MAX_BYTES = 16 << 20

# The characters with the Unicode White_Space property, which the launcher trims off an answer.
WHITE_SPACE = ("\t\n\v\f\r \u0085\u00a0\u1680" + "".join(map(chr, range(0x2000, 0x200B)))
               + "\u2028\u2029\u202f\u205f\u3000")
# Outside ASCII, only these two characters lower-case (by the simple mapping) to a slug
# character; every other one stays outside ASCII and is dropped.
ASCII_LOWER_CASE = {"\u0130": "i", "\u212a": "k"}


@dataclass(frozen=True)
class Tenant:
    slug: str
    line: int


class BadList(Refused):
    """The list has bad lines: PROBLEMS holds one message for each, in the list's order."""

    def __init__(self, problems: list[str]) -> None:
        super().__init__(problems[-1])
        self.problems = problems


def invisible(character: str) -> bool:
    """Whether CHARACTER shows as a blank or not at all: spaces other than the ASCII one,
    control and format characters (zero-width space, byte-order mark, ...)."""
    return character != " " and unicodedata.category(character)[0] in "ZC"


def shown(slug: str) -> str:
    """SLUG as a message shows it: each invisible character as <U+XXXX>."""
    return "".join(f"<U+{ord(c):04X}>" if invisible(c) else c for c in slug)


def normalized(answer: str | bytes) -> str:
    """The slug the launcher's workspace prompt makes of ANSWER (a text, or bytes read as
    UTF-8): lower-cased, trimmed, stripped of "https://" and then of "http://", cut at the
    first "/" or ".", and filtered to a-z, 0-9 and '-'. May be empty."""
    if isinstance(answer, bytes):
        # Invalid bytes never reach a slug, whatever count of U+FFFD stands for them.
        answer = answer.decode("utf-8", errors="replace")
    text = "".join(ASCII_LOWER_CASE.get(c, c.lower() if c.isascii() else c) for c in answer)
    text = text.strip(WHITE_SPACE)
    for scheme in ("https://", "http://"):
        text = text.removeprefix(scheme)
    text = re.split(r"[/.]", text, maxsplit=1)[0]
    return "".join(c for c in text if c in "abcdefghijklmnopqrstuvwxyz0123456789-")


def hint(line: str | bytes, first_line: dict[str, int]) -> str:
    """A suggestion for a bad LINE: a comment after a slug is named as such; else the slug the
    launcher would make of it, where that is a tenant slug; otherwise the empty text."""
    text = line.decode("utf-8", errors="replace") if isinstance(line, bytes) else line
    before, hash_sign, _ = text.partition("#")
    if hash_sign and SLUG.fullmatch(before.strip(BLANKS)):
        return (f'; a comment may not follow a slug: write "{before.strip(BLANKS)}" alone '
                "and the comment on a line of its own")
    suggestion = normalized(line)
    if not SLUG.fullmatch(suggestion):
        return ""
    if suggestion in first_line:
        return (f'; the launcher would make "{suggestion}" of it, the tenant of line '
                f"{first_line[suggestion]}")
    return (f'; the launcher would make "{suggestion}" of it: write that if it is the '
            "tenant's slug")


def problem(slug: str) -> str:
    """Why SLUG is no slug, in words."""
    hidden = sorted({c for c in slug if invisible(c)})
    if hidden:
        names = ", ".join(f"U+{ord(c):04X} {unicodedata.name(c, 'a control character')}"
                          for c in hidden)
        return f"it holds {names}, which shows as a blank or not at all; {RULE}"
    return RULE


def _anonymous_problem(raw: bytes, number: int, first_line: dict[str, int]) -> str | None:
    """What is wrong with the line RAW, told without any of its text; or None."""
    where = f"line {number} of the tenant list"
    try:
        slug = raw.decode("utf-8").strip(BLANKS)
    except UnicodeDecodeError:
        return f"{where} is no UTF-8 text: {RULE} (VIMO_ANONYMOUS_LOG=1 hides its text)"
    if not slug or slug.startswith("#"):
        return None
    if not SLUG.fullmatch(slug):
        return f"{where} is no tenant slug: {problem(slug)} (VIMO_ANONYMOUS_LOG=1 hides its text)"
    if slug in first_line:
        return f"{where} repeats the tenant of line {first_line[slug]}"
    return None


def _line_problem(raw: bytes, name: str, number: int, first_line: dict[str, int]) -> str | None:
    try:
        line = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        return (f"{name}:{number}: byte 0x{raw[error.start]:02X} is no UTF-8 text; {RULE}"
                + hint(raw.strip(BLANKS.encode()), first_line))
    slug = line.strip(BLANKS)
    if not slug or slug.startswith("#"):
        return None
    if not SLUG.fullmatch(slug):
        return f'{name}:{number}: "{shown(slug)}" is no tenant slug: {problem(slug)}' + hint(
            slug, first_line)
    if slug in first_line:
        return f'{name}:{number}: "{slug}" repeats the tenant of line {first_line[slug]}'
    return None


def parse(data: bytes, name: str, masked: bool | None = None) -> list[Tenant]:
    """The tenants of the list DATA (read from the file NAME), in order. Raises BadList naming
    every bad or repeated line, or Refused for a list without a tenant."""
    masked = anonymous.ENABLED if masked is None else masked
    data = data.removeprefix(b"\xef\xbb\xbf")
    tenants: list[Tenant] = []
    first_line: dict[str, int] = {}
    problems: list[str] = []
    for number, raw in enumerate(data.split(b"\n"), start=1):
        if masked:
            found = _anonymous_problem(raw, number, first_line)
        else:
            found = _line_problem(raw, name, number, first_line)
        if found:
            problems.append(found)
            continue
        slug = raw.decode("utf-8").strip(BLANKS)
        if slug and not slug.startswith("#"):
            first_line[slug] = number
            tenants.append(Tenant(slug, number))
    if problems:
        raise BadList(problems)
    if not tenants:
        raise Refused(f"{name} names no tenant")
    return tenants


def read(path: str) -> list[Tenant]:
    """The tenants of the list file PATH: a regular file of at most MAX_BYTES."""
    return parse(reader.read_named(path, MAX_BYTES, "a tenant list"), path)

