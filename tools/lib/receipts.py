#!/usr/bin/env python3
"""The receipts of tools/verify-release --shard K/N --receipt FILE, and their check by
tools/verify-release DIST --receipts FILE...

A receipt is plain ASCII text, one "KEY VALUE" a line, in this order:

    vimo-verify-receipt 1
    release <SHA-256 of the release's SHA256SUMS>
    shard <K>/<N>
    launcher <SHA-256 of a launcher's exe>      one line for each launcher rebuilt and found
                                                equal, in the release's order
    end

It names no tenant: a launcher is known by the digest of its exe, which the release's
SHA256SUMS lists. The end line shows that the receipt is whole.

    receipts.py check RELEASE_DIGEST LAUNCHERS_FILE RECEIPT...
        LAUNCHERS_FILE holds the release's launchers, one "NUMBER EXE_DIGEST" a line (the
        number is the launcher's place in the release: 1 for Vimo, then the tenant list's
        order). Checks that every receipt is one of this release, all of one N, every shard
        1..N there once and every launcher covered once. One line on standard error and exit
        status 1 otherwise.

A receipt comes from someone else (a CI job's artefact): it is read as a regular file only
(no link followed, no FIFO or device), at most RECEIPT_CAP bytes, every line matched whole;
nothing in it is run or passed on, and a message shows none of its text but numbers and
digests it has matched.
"""

import os
import re
import stat
import sys

RECEIPT_CAP = 4 << 20  # 1,000 launchers take about 73 KB
MAX_SHARDS = 9999
HEADER = "vimo-verify-receipt 1"
DIGEST = re.compile(r"[0-9a-f]{64}")
SHARD = re.compile(r"shard ([1-9][0-9]{0,3})/([1-9][0-9]{0,3})")


class Bad(Exception):
    """One line: what is wrong and what to do."""


def read_receipt(path):
    """The receipt at PATH as (release digest, K, N, [exe digests]), read strictly."""
    shown = printable(path)
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
                             | os.O_NOCTTY)
    except OSError as error:
        raise Bad(f"receipt {shown} cannot be opened ({error.strerror}); name the receipt files "
                  "that tools/verify-release --shard K/N --receipt FILE wrote") from None
    try:
        info = os.fstat(descriptor)
        if not stat.S_ISREG(info.st_mode):
            raise Bad(f"receipt {shown} is no regular file; name the files that "
                      "tools/verify-release --receipt wrote")
        if info.st_size > RECEIPT_CAP:
            raise Bad(f"receipt {shown} is larger than {RECEIPT_CAP} bytes, far more than any "
                      "receipt: it is none")
        data = b""
        while len(data) <= RECEIPT_CAP:
            block = os.read(descriptor, 1 << 16)
            if not block:
                break
            data += block
    finally:
        os.close(descriptor)
    if len(data) > RECEIPT_CAP:
        raise Bad(f"receipt {shown} grew beyond {RECEIPT_CAP} bytes as it was read: it is none")
    try:
        lines = data.decode("ascii").split("\n")
    except UnicodeDecodeError:
        raise Bad(f"receipt {shown} is not ASCII text: it is no receipt of "
                  "tools/verify-release") from None
    if lines[-1] != "":
        raise Bad(f"receipt {shown} does not end with a line break: it is cut short; "
                  "run its shard again")
    lines.pop()

    def wrong(number, what):
        return Bad(f"receipt {shown}, line {number}: {what}; it is no receipt of "
                   "tools/verify-release (run that shard again)")

    if len(lines) < 4 or lines[0] != HEADER:
        raise wrong(1, f"not \"{HEADER}\", or the receipt is too short")
    if not (lines[1].startswith("release ") and DIGEST.fullmatch(lines[1][8:])):
        raise wrong(2, "no \"release DIGEST\" line")
    found = SHARD.fullmatch(lines[2])
    if not found or int(found.group(1)) > int(found.group(2)):
        raise wrong(3, "no \"shard K/N\" line with K from 1 to N")
    if lines[-1] != "end":
        raise wrong(len(lines), "not \"end\": the receipt is cut short")
    launchers = []
    for number, line in enumerate(lines[3:-1], 4):
        if not (line.startswith("launcher ") and DIGEST.fullmatch(line[9:])):
            raise wrong(number, "no \"launcher DIGEST\" line")
        launchers.append(line[9:])
    return lines[1][8:], int(found.group(1)), int(found.group(2)), launchers


def printable(text):
    return "".join(c if c.isprintable() else f"\\x{ord(c):02x}" for c in str(text))


def check(release, launchers_file, paths):
    launchers = {}
    with open(launchers_file, encoding="ascii") as listing:
        for line in listing:
            number, digest = line.split()
            launchers.setdefault(digest, []).append(int(number))
    receipts = [(path, *read_receipt(path)) for path in paths]
    for path, digest, _, _, _ in receipts:
        if digest != release:
            raise Bad(f"receipt {printable(path)} is for another release (SHA256SUMS "
                      f"{digest[:16]}..., this one's {release[:16]}...): pass the receipts "
                      "of this release's shards")
    counts = sorted({count for _, _, _, count, _ in receipts})
    if len(counts) > 1:
        raise Bad(f"the receipts split the release in different numbers of shards "
                  f"({', '.join(map(str, counts))}): pass the receipts of one split")
    count = counts[0]
    by_shard = {}
    for path, _, index, _, _ in receipts:
        by_shard.setdefault(index, []).append(printable(path))
    repeated = sorted(index for index, found in by_shard.items() if len(found) > 1)
    if repeated:
        index = repeated[0]
        raise Bad(f"shard {index} of {count} comes more than once ({', '.join(by_shard[index])}): "
                  "pass each shard's receipt once")
    missing = [index for index in range(1, count + 1) if index not in by_shard]
    if missing:
        raise Bad(f"shard {', '.join(map(str, missing))} of {count} is missing: run "
                  f"tools/verify-release DIST --shard {missing[0]}/{count} --receipt FILE and "
                  "pass its receipt too")
    covered = {}
    for path, _, index, _, digests in receipts:
        for digest in digests:
            if digest not in launchers:
                raise Bad(f"receipt {printable(path)} (shard {index}) names an exe "
                          f"{digest[:16]}... that is no launcher of this release: run that "
                          "shard again")
            covered.setdefault(digest, []).append(index)
    for digest, numbers in sorted(launchers.items(), key=lambda item: item[1]):
        shards = covered.get(digest, [])
        if len(shards) < len(numbers):
            raise Bad(f"launcher {numbers[0]} (exe {digest[:16]}...) is in no receipt: no shard "
                      "rebuilt it; run its shard again")
        if len(shards) > len(numbers):
            raise Bad(f"launcher {numbers[0]} (exe {digest[:16]}...) is in the receipts of shards "
                      f"{', '.join(map(str, sorted(shards)))}: pass receipts of one split")
    return count, sum(len(numbers) for numbers in launchers.values())


def main():
    if len(sys.argv) < 5 or sys.argv[1] != "check":
        print("usage: receipts.py check RELEASE_DIGEST LAUNCHERS_FILE RECEIPT...", file=sys.stderr)
        sys.exit(2)
    try:
        count, total = check(sys.argv[2], sys.argv[3], sys.argv[4:])
    except Bad as error:
        print(error, file=sys.stderr)
        sys.exit(1)
    print(f"{count} {total}")


if __name__ == "__main__":
    main()
