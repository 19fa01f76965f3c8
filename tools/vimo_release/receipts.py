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

`check` takes the release's launchers as (number, exe digest) pairs (the number is the
launcher's place in the release: 1 for Vimo, then the tenant list's order) and checks that
every receipt is one of this release, all of one N, every shard 1..N there once and every
launcher covered once; a Refused otherwise.

A receipt comes from someone else (a CI job's artefact): it is read as a regular file only
(no link followed, no FIFO or device), at most RECEIPT_CAP bytes, every line matched whole;
nothing in it is run or passed on, and a message shows none of its text but numbers and
digests it has matched.
"""

from __future__ import annotations

import os
import re
import stat
from collections.abc import Sequence

from .reader import OPEN_FLAGS
from .voice import Refused, printable

RECEIPT_CAP = 4 << 20  # 1,000 launchers take about 73 KB
MAX_SHARDS = 9999
HEADER = "vimo-verify-receipt 1"
DIGEST = re.compile(r"[0-9a-f]{64}")
SHARD = re.compile(r"shard ([1-9][0-9]{0,3})/([1-9][0-9]{0,3})")


def read_receipt(path: str) -> tuple[str, int, int, list[str]]:
    """The receipt at PATH as (release digest, K, N, [exe digests]), read strictly."""
    shown = printable(path)
    try:
        descriptor = os.open(path, OPEN_FLAGS)
    except OSError as error:
        raise Refused(f"receipt {shown} cannot be opened ({error.strerror}); name the receipt files "
                  "that tools/verify-release --shard K/N --receipt FILE wrote") from None
    try:
        info = os.fstat(descriptor)
        if not stat.S_ISREG(info.st_mode):
            raise Refused(f"receipt {shown} is no regular file; name the files that "
                      "tools/verify-release --receipt wrote")
        if info.st_size > RECEIPT_CAP:
            raise Refused(f"receipt {shown} is larger than {RECEIPT_CAP} bytes, far more than any "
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
        raise Refused(f"receipt {shown} grew beyond {RECEIPT_CAP} bytes as it was read: it is none")
    try:
        lines = data.decode("ascii").split("\n")
    except UnicodeDecodeError:
        raise Refused(f"receipt {shown} is not ASCII text: it is no receipt of "
                  "tools/verify-release") from None
    if lines[-1] != "":
        raise Refused(f"receipt {shown} does not end with a line break: it is cut short; "
                  "run its shard again")
    lines.pop()

    def wrong(number: int, what: str) -> Refused:
        return Refused(f"receipt {shown}, line {number}: {what}; it is no receipt of "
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
    launchers: list[str] = []
    for number, line in enumerate(lines[3:-1], 4):
        if not (line.startswith("launcher ") and DIGEST.fullmatch(line[9:])):
            raise wrong(number, "no \"launcher DIGEST\" line")
        launchers.append(line[9:])
    return lines[1][8:], int(found.group(1)), int(found.group(2)), launchers


def check(release: str, listed: Sequence[tuple[int, str]], paths: Sequence[str]) -> tuple[int, int]:
    """(N, launchers) when the receipts at PATHS cover the release's LISTED launchers."""
    launchers: dict[str, list[int]] = {}
    for number, digest in listed:
        launchers.setdefault(digest, []).append(number)
    receipts = [(path, *read_receipt(path)) for path in paths]
    for path, digest, _, _, _ in receipts:
        if digest != release:
            raise Refused(f"receipt {printable(path)} is for another release (SHA256SUMS "
                      f"{digest[:16]}..., this one's {release[:16]}...): pass the receipts "
                      "of this release's shards")
    counts = sorted({count for _, _, _, count, _ in receipts})
    if len(counts) > 1:
        raise Refused(f"the receipts split the release in different numbers of shards "
                  f"({', '.join(map(str, counts))}): pass the receipts of one split")
    count = counts[0]
    by_shard: dict[int, list[str]] = {}
    for path, _, index, _, _ in receipts:
        by_shard.setdefault(index, []).append(printable(path))
    repeated = sorted(index for index, found in by_shard.items() if len(found) > 1)
    if repeated:
        index = repeated[0]
        raise Refused(f"shard {index} of {count} comes more than once ({', '.join(by_shard[index])}): "
                  "pass each shard's receipt once")
    missing = [index for index in range(1, count + 1) if index not in by_shard]
    if missing:
        raise Refused(f"shard {', '.join(map(str, missing))} of {count} is missing: run "
                  f"tools/verify-release DIST --shard {missing[0]}/{count} --receipt FILE and "
                  "pass its receipt too")
    covered: dict[str, list[int]] = {}
    for path, _, index, _, digests in receipts:
        for digest in digests:
            if digest not in launchers:
                raise Refused(f"receipt {printable(path)} (shard {index}) names an exe "
                          f"{digest[:16]}... that is no launcher of this release: run that "
                          "shard again")
            covered.setdefault(digest, []).append(index)
    for digest, numbers in sorted(launchers.items(), key=lambda item: item[1]):
        shards = covered.get(digest, [])
        if len(shards) < len(numbers):
            raise Refused(f"launcher {numbers[0]} (exe {digest[:16]}...) is in no receipt: no shard "
                      "rebuilt it; run its shard again")
        if len(shards) > len(numbers):
            raise Refused(f"launcher {numbers[0]} (exe {digest[:16]}...) is in the receipts of shards "
                      f"{', '.join(map(str, sorted(shards)))}: pass receipts of one split")
    return count, sum(len(numbers) for numbers in launchers.values())
