#!/usr/bin/env python3
"""Reads a tenant list for tools/build-tenants:

    tenant-list.py LIST_FILE

LIST_FILE is plain text, one tenant slug a line: 1 to 63 of a-z, 0-9 and '-', neither starting
nor ending with '-'. Space around a slug is ignored, and so are blank lines and lines whose
first non-blank character is '#'; nothing else may share a line with a slug. A UTF-8
byte-order mark at the start (as some Windows editors write it) is skipped.

Prints "SLUG LINE_NUMBER" for each slug, in the list's order. On a bad or repeated line, or a
list without a slug, prints one line naming the cause and exits with 1. Where the launcher's
workspace prompt would make a tenant slug of a bad line (as it makes "globexcorp" of
"Globex Corp"), the message suggests that slug; it is never taken in the line's place, as the
customer's slug may well be another.
"""

import os
import re
import sys
import unicodedata

# VIMO_ANONYMOUS_LOG=1: a bad line is named by its number alone, none of its text shown.
ANONYMOUS = os.environ.get("VIMO_ANONYMOUS_LOG") == "1"

SLUG = re.compile(r"[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?")
RULE = "a slug is 1 to 63 of a-z, 0-9 and '-', neither starting nor ending with '-'"
BLANKS = " \t\r\v\f"


def invisible(character):
    """Whether CHARACTER shows as a blank or not at all: spaces other than the ASCII one,
    control and format characters (zero-width space, byte-order mark, ...)."""
    return character != " " and unicodedata.category(character)[0] in "ZC"


def shown(slug):
    """SLUG as a message shows it: each invisible character as <U+XXXX>."""
    return "".join(f"<U+{ord(c):04X}>" if invisible(c) else c for c in slug)


# The characters with the Unicode White_Space property, which the launcher trims off an answer.
WHITE_SPACE = ("\t\n\v\f\r \u0085\u00a0\u1680" + "".join(map(chr, range(0x2000, 0x200B)))
               + "\u2028\u2029\u202f\u205f\u3000")
# Outside ASCII, only these two characters lower-case (by the simple mapping) to a slug
# character; every other one stays outside ASCII and is dropped.
ASCII_LOWER_CASE = {"\u0130": "i", "\u212a": "k"}


def normalized(answer):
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


def hint(line, first_line):
    """A suggestion for a bad LINE: the slug the launcher would make of it, where that is a
    tenant slug; otherwise the empty text. FIRST_LINE maps the slugs read so far to their
    lines."""
    suggestion = normalized(line)
    if not SLUG.fullmatch(suggestion):
        return ""
    if suggestion in first_line:
        return (f'; the launcher would make "{suggestion}" of it, the tenant of line '
                f"{first_line[suggestion]}")
    return (f'; the launcher would make "{suggestion}" of it: write that if it is the '
            "tenant's slug")


def problem(slug):
    """Why SLUG is no slug, in words."""
    hidden = sorted({c for c in slug if invisible(c)})
    if hidden:
        names = ", ".join(f"U+{ord(c):04X} {unicodedata.name(c, 'a control character')}"
                          for c in hidden)
        return f"it holds {names}, which shows as a blank or not at all; {RULE}"
    return RULE


def anonymous_problem(raw, number, first_line):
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


def read(path):
    try:
        data = open(path, "rb").read()
    except OSError as error:
        return f"{path}: {error.strerror}"
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    slugs, first_line = [], {}
    for number, raw in enumerate(data.split(b"\n"), start=1):
        if ANONYMOUS:
            message = anonymous_problem(raw, number, first_line)
            if message:
                return message
        try:
            line = raw.decode("utf-8")
        except UnicodeDecodeError as error:
            return (f"{path}:{number}: byte 0x{raw[error.start]:02X} is no UTF-8 text; {RULE}"
                    + hint(raw.strip(BLANKS.encode()), first_line))
        slug = line.strip(BLANKS)
        if not slug or slug.startswith("#"):
            continue
        if not SLUG.fullmatch(slug):
            return (f'{path}:{number}: "{shown(slug)}" is no tenant slug: {problem(slug)}'
                    + hint(slug, first_line))
        if slug in first_line:
            return f'{path}:{number}: "{slug}" repeats the tenant of line {first_line[slug]}'
        first_line[slug] = number
        slugs.append(slug)
    if not slugs:
        return f"{path} names no tenant"
    for slug in slugs:
        print(slug, first_line[slug])
    return None


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit("usage: tenant-list.py LIST_FILE")
    message = read(sys.argv[1])
    if message:
        print(message)
        sys.exit(1)
