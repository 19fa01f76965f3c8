"""The receipts of tools/verify-release --shard K/N --receipt FILE, and their check by
tools/verify-release DIST --receipts FILE..., the gate of the deliver jobs.

A receipt says that one shard checked its launchers, and how. It binds everything the deliver
jobs ship on its word: the release's SHA256SUMS (which the shard checked against every file at
the top: exes, packages, BUILDINFO and PACKAGES.json) and each bundle's SHA256SUMS (which the
shard derived again from the release's files and its own copy of the bundle's PACKAGES.json).
It is plain ASCII text, one "KEY VALUE" a line, in this order:

    vimo-verify-receipt 2
    release <SHA-256 of the release's SHA256SUMS>
    bundle <N> <SHA-256 of bundles/<launcher N>/SHA256SUMS>   one for each bundle
    shard <K>/<N>
    commit <the commit rebuilt, or "none" with --source>
    trusted-by <how that commit was trusted, quoted>
    signer <the pinned signer's SHA-256 fingerprint, or "unsigned">
    source <--source DIR, quoted, or "none">
    setting <a -D argument, quoted>                          one for each, in order
    launcher <N> <SHA-256 of its exe> <checks>               each launcher dealt to K
    end
    mac <HMAC-SHA256 of every line above, with VIMO_RECEIPT_KEY>

It names no tenant: a launcher is known by its place in the release (1 for Vimo, then the
tenant list's order) and the digest of its exe. <checks> lists the checks that ran for the
launcher, from CHECKS, joined by ",".

The key is a secret that only the pipeline holds, given to the verify and deliver jobs alone
(in a file that VIMO_RECEIPT_KEY_FILE names, or VIMO_RECEIPT_KEY: cli.secret): nobody who only read the release and its public digests can write a
receipt that `check` accepts. Without the key, receipts are neither written nor checked.

A receipt comes from someone else (a CI job's artefact): it is read as a regular file only
(no link followed, no FIFO or device), at most RECEIPT_CAP bytes, its MAC checked before any
of it is believed, every line matched whole; nothing in it is run or passed on, and a
message shows none of its text but numbers and digests it has matched.
"""

from __future__ import annotations

import hashlib
import hmac
import os
import re
import stat
from collections.abc import Sequence
from dataclasses import dataclass, field
from urllib.parse import quote, unquote

from . import cli
from .reader import OPEN_FLAGS
from .voice import Refused, printable

RECEIPT_CAP = 4 << 20  # 1,000 launchers take about 100 KB
HEADER = "vimo-verify-receipt 2"
KEY_VARIABLE = "VIMO_RECEIPT_KEY"
MIN_KEY = 16
# The checks that each launcher's own files go through, by the name a receipt gives them.
CONTENTS, PACKAGES, SIGNATURES, REBUILD = "contents", "packages", "signatures", "rebuild"
CHECKS = (CONTENTS, PACKAGES, SIGNATURES, REBUILD)
DIGEST = r"[0-9a-f]{64}"
NUMBER = r"[1-9][0-9]{0,5}"
QUOTED = r"[A-Za-z0-9%/:=_.,()@+~-]{1,4000}"
LINES = {
    "release": re.compile(rf"release ({DIGEST})"),
    "bundle": re.compile(rf"bundle ({NUMBER}) ({DIGEST})"),
    "shard": re.compile(r"shard ([1-9][0-9]{0,3})/([1-9][0-9]{0,3})"),
    "commit": re.compile(r"commit ([0-9a-f]{40}|[0-9a-f]{64}|none)"),
    "trusted-by": re.compile(rf"trusted-by ({QUOTED})"),
    "signer": re.compile(r"signer ([0-9A-F]{64}|unsigned)"),
    "source": re.compile(rf"source ({QUOTED})"),
    "setting": re.compile(rf"setting ({QUOTED})"),
    "launcher": re.compile(rf"launcher ({NUMBER}) ({DIGEST}) ([a-z,]{{1,100}})"),
    "mac": re.compile(rf"mac ({DIGEST})"),
}
# The lines of a receipt in their order: "*" may repeat or be left out.
ORDER = [("release", 1), ("bundle", "*"), ("shard", 1), ("commit", 1), ("trusted-by", 1),
         ("signer", 1), ("source", 1), ("setting", "*"), ("launcher", "*")]


def dealt(place: int, index: int, count: int) -> bool:
    """Whether the launcher at PLACE (1 for Vimo) is dealt to part INDEX of COUNT: Vimo, then
    the tenants in the list's order, dealt out in turn, as tools/build-tenants --shard deals."""
    return (place - 1) % count + 1 == index


def key() -> bytes:
    """The pipeline's receipt key, from VIMO_RECEIPT_KEY_FILE's file (or VIMO_RECEIPT_KEY);
    refused in one line when it is missing or too short to be a secret. It is never shown."""
    value = cli.secret(KEY_VARIABLE)
    if not value:
        raise Refused(f"{cli.missing(KEY_VARIABLE)}: receipts are written and checked only "
                      "with the pipeline's secret receipt key (give the verify and deliver jobs "
                      "the same secret, such as one made by openssl rand -hex 32, in a file that "
                      f"{KEY_VARIABLE}_FILE names)")
    if len(value) < MIN_KEY:
        raise Refused(f"{KEY_VARIABLE} is shorter than {MIN_KEY} characters: it is no secret "
                      "(make one with openssl rand -hex 32)")
    return value


def mac(secret: bytes, text: str) -> str:
    return hmac.new(secret, text.encode("ascii"), hashlib.sha256).hexdigest()


def quoted(text: str) -> str:
    """TEXT as one word of a receipt: "%" alone when it is empty."""
    return quote(text, safe="/:=_.,()@+~-", errors="surrogateescape") or "%"


def unquoted(text: str) -> str:
    return "" if text == "%" else unquote(text, errors="surrogateescape")


@dataclass
class Receipt:
    """One shard's receipt. MODE: how the shard checked (commit, trust route, signer, source,
    settings), which every receipt of a release must share."""

    release: str = ""
    bundles: list[tuple[int, str]] = field(default_factory=list)
    index: int = 0
    count: int = 0
    commit: str = "none"
    trusted_by: str = ""
    signer: str = "unsigned"
    source: str = ""
    settings: list[str] = field(default_factory=list)
    launchers: list[tuple[int, str, tuple[str, ...]]] = field(default_factory=list)

    def body(self) -> str:
        lines = [HEADER, f"release {self.release}"]
        lines += [f"bundle {number} {digest}" for number, digest in self.bundles]
        lines += [f"shard {self.index}/{self.count}", f"commit {self.commit}",
                  f"trusted-by {quoted(self.trusted_by)}", f"signer {self.signer}",
                  f"source {quoted(self.source) if self.source else 'none'}"]
        lines += [f"setting {quoted(setting)}" for setting in self.settings]
        lines += [f"launcher {number} {digest} {','.join(checks)}"
                  for number, digest, checks in self.launchers]
        return "\n".join([*lines, "end"]) + "\n"

    def text(self, secret: bytes) -> str:
        body = self.body()
        return f"{body}mac {mac(secret, body)}\n"

    def mode(self) -> tuple[str, str, str, str, tuple[str, ...]]:
        return self.commit, self.trusted_by, self.signer, self.source, tuple(self.settings)


def _read_bytes(path: str, shown: str) -> bytes:
    try:
        descriptor = os.open(path, OPEN_FLAGS)
    except OSError as error:
        raise Refused(f"receipt {shown} cannot be opened ({error.strerror}); name the receipt "
                      "files that tools/verify-release --shard K/N --receipt FILE wrote") from None
    try:
        info = os.fstat(descriptor)
        if not stat.S_ISREG(info.st_mode):
            raise Refused(f"receipt {shown} is no regular file; name the files that "
                          "tools/verify-release --receipt wrote")
        if info.st_size > RECEIPT_CAP:
            raise Refused(f"receipt {shown} is larger than {RECEIPT_CAP} bytes, far more than any "
                          "receipt: it is none")
        blocks: list[bytes] = []
        total = 0
        while total <= RECEIPT_CAP:
            block = os.read(descriptor, 1 << 16)
            if not block:
                break
            blocks.append(block)
            total += len(block)
    except OSError as error:
        raise Refused(f"receipt {shown} cannot be read ({error.strerror})") from None
    finally:
        os.close(descriptor)
    if total > RECEIPT_CAP:
        raise Refused(f"receipt {shown} grew beyond {RECEIPT_CAP} bytes as it was read: it is none")
    return b"".join(blocks)


def read_receipt(path: str, secret: bytes) -> Receipt:
    """The receipt at PATH, its MAC checked with SECRET before any line is believed."""
    shown = printable(path)
    data = _read_bytes(path, shown)
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError:
        raise Refused(f"receipt {shown} is not ASCII text: it is no receipt of "
                      "tools/verify-release") from None
    if not text.endswith("\n"):
        raise Refused(f"receipt {shown} does not end with a line break: it is cut short; "
                      "run its shard again")
    lines = text[:-1].split("\n")
    if lines[0] != HEADER:
        raise Refused(f"receipt {shown}, line 1: not \"{HEADER}\"; it is no receipt of this "
                      "tools/verify-release (run that shard again)")
    found = LINES["mac"].fullmatch(lines[-1])
    body = text[: len(text) - len(lines[-1]) - 1]
    if not found or len(lines) < 3 or lines[-2] != "end":
        raise Refused(f"receipt {shown} does not end with \"end\" and its MAC: it is cut short "
                      "or no receipt of tools/verify-release; run its shard again")
    if not hmac.compare_digest(found.group(1), mac(secret, body)):
        raise Refused(f"receipt {shown} is not authenticated by {KEY_VARIABLE}: tools/verify-"
                      "release did not write it with this pipeline's key (it was written or "
                      "changed by hand, or in another pipeline); run its shard again")
    return _parse(lines[1:-2], shown)


def _parse(lines: list[str], shown: str) -> Receipt:
    receipt = Receipt()
    place = 0
    for number, line in enumerate(lines, 2):
        key_name = line.split(" ", 1)[0]
        while place < len(ORDER) and ORDER[place][0] != key_name:
            if ORDER[place][1] == 1:
                break
            place += 1
        matched = LINES.get(key_name)
        found = matched.fullmatch(line) if matched else None
        if place >= len(ORDER) or ORDER[place][0] != key_name or not found:
            raise Refused(f"receipt {shown}, line {number}: no line of a receipt here; it is no "
                          "receipt of this tools/verify-release (run that shard again)")
        if ORDER[place][1] == 1:
            place += 1
        _take(receipt, key_name, found)
    if place < ORDER.index(("signer", 1)) + 2 or receipt.index > receipt.count:
        raise Refused(f"receipt {shown} lacks lines of a receipt or names no shard K/N with K "
                      "from 1 to N; run that shard again")
    return receipt


def _take(receipt: Receipt, key_name: str, found: re.Match[str]) -> None:
    value = found.group(1)
    if key_name == "release":
        receipt.release = value
    elif key_name == "bundle":
        receipt.bundles.append((int(value), found.group(2)))
    elif key_name == "shard":
        receipt.index, receipt.count = int(value), int(found.group(2))
    elif key_name == "commit":
        receipt.commit = value
    elif key_name == "trusted-by":
        receipt.trusted_by = unquoted(value)
    elif key_name == "signer":
        receipt.signer = value
    elif key_name == "source":
        receipt.source = "" if value == "none" else unquoted(value)
    elif key_name == "setting":
        receipt.settings.append(unquoted(value))
    elif key_name == "launcher":
        receipt.launchers.append((int(value), found.group(2), tuple(found.group(3).split(","))))


@dataclass
class Expected:
    """What this release's receipts must bind: the digest of its SHA256SUMS and of each
    bundle's (by the launcher's place), its launchers' exe digests in order, and the checks
    each launcher must have passed (the signatures' only when it is signed)."""

    release: str
    bundles: list[tuple[int, str]]
    launchers: list[str]
    checks: tuple[str, ...]
    signer: str | None  # the fingerprint that BUILDINFO names, None when unsigned
    commit: str = ""  # the commit that BUILDINFO names; "" takes any


def required(signer: str | None) -> tuple[str, ...]:
    """The checks each launcher must have passed: the signatures' only when SIGNER (the
    fingerprint BUILDINFO names) says the release is signed."""
    return tuple(check for check in CHECKS if check != SIGNATURES or signer is not None)


def check(expected: Expected, paths: Sequence[str], secret: bytes) -> tuple[int, Receipt]:
    """(N, the receipts' shared mode as a Receipt) when the receipts at PATHS cover the
    release; a Refused naming the first thing wrong otherwise."""
    receipts = [(printable(path), read_receipt(path, secret)) for path in paths]
    for shown, receipt in receipts:
        if receipt.release != expected.release:
            raise Refused(f"receipt {shown} is for another release (SHA256SUMS "
                          f"{receipt.release[:16]}..., this one's {expected.release[:16]}...): "
                          "pass the receipts of this release's shards")
        if receipt.bundles != expected.bundles:
            theirs, ours = dict(receipt.bundles), dict(expected.bundles)
            which = sorted(n for n in set(theirs) | set(ours) if theirs.get(n) != ours.get(n))
            raise Refused(f"receipt {shown} was made for other bundles: the bundle of launcher "
                          f"{which[0]} is not the one its shard checked (its PACKAGES.json, "
                          "BUILDINFO or SHA256SUMS changed, or it was added or removed); "
                          "verify the release again")
    first_shown, first = receipts[0]
    for shown, receipt in receipts[1:]:
        if receipt.count != first.count:
            raise Refused(f"the receipts split the release in different numbers of shards "
                          f"({first.count} in {first_shown}, {receipt.count} in {shown}): pass "
                          "the receipts of one split")
        if receipt.mode() != first.mode():
            raise Refused(f"receipts {first_shown} and {shown} were made in different modes "
                          f"({_difference(first, receipt)}): verify every shard the same way")
    count = first.count
    by_shard: dict[int, list[str]] = {}
    for shown, receipt in receipts:
        by_shard.setdefault(receipt.index, []).append(shown)
    repeated = sorted(index for index, found in by_shard.items() if len(found) > 1)
    if repeated:
        raise Refused(f"shard {repeated[0]} of {count} comes more than once "
                      f"({', '.join(by_shard[repeated[0]])}): pass each shard's receipt once")
    missing = [index for index in range(1, count + 1) if index not in by_shard]
    if missing:
        raise Refused(f"shard {', '.join(map(str, missing))} of {count} is missing: run "
                      f"tools/verify-release DIST --shard {missing[0]}/{count} --receipt FILE "
                      "and pass its receipt too")
    if expected.signer is None and first.signer != "unsigned":
        raise Refused(f"the receipts name a signer ({first.signer[:16]}...), but the release was "
                      "built unsigned: they are of another release")
    if expected.signer is not None and first.signer != expected.signer:
        said = ("no pinned signer: the shards checked the release as unsigned"
                if first.signer == "unsigned" else f"the signer {first.signer[:16]}..., not the "
                f"one BUILDINFO names ({expected.signer[:16]}...)")
        raise Refused(f"the receipts record {said}; verify each shard with the signer pinned")
    if expected.commit and first.commit not in ("none", expected.commit):
        raise Refused(f"the receipts are of a rebuild of commit {first.commit}, not of "
                      f"{expected.commit} that BUILDINFO names: they are of another release")
    _check_launchers(expected, receipts)
    return count, first


def _difference(one: Receipt, other: Receipt) -> str:
    for what, a, b in [("commit", one.commit, other.commit),
                       ("trust route", one.trusted_by, other.trusted_by),
                       ("signer", one.signer, other.signer),
                       ("--source", one.source, other.source),
                       ("-D settings", one.settings, other.settings)]:
        if a != b:
            return f"another {what}"
    return "another mode"


def _check_launchers(expected: Expected, receipts: list[tuple[str, Receipt]]) -> None:
    covered: dict[int, list[int]] = {}
    for shown, receipt in receipts:
        for number, digest, checks in receipt.launchers:
            if not 1 <= number <= len(expected.launchers) \
                    or expected.launchers[number - 1] != digest:
                raise Refused(f"receipt {shown} (shard {receipt.index}) names an exe "
                              f"{digest[:16]}... that is not launcher {number} of this release: "
                              "run that shard again")
            covered.setdefault(number, []).append(receipt.index)
            skipped = [check for check in expected.checks if check not in checks]
            if skipped:
                raise Refused(f"receipt {shown} (shard {receipt.index}) shows that launcher "
                              f"{number} was not fully checked (no {', '.join(skipped)} check): "
                              "verify that shard again")
    for number in range(1, len(expected.launchers) + 1):
        shards = covered.get(number, [])
        if not shards:
            raise Refused(f"launcher {number} (exe {expected.launchers[number - 1][:16]}...) is in "
                          "no receipt: no shard checked it; run its shard again")
        if len(shards) > 1:
            raise Refused(f"launcher {number} (exe {expected.launchers[number - 1][:16]}...) is in "
                          f"the receipts of shards {', '.join(map(str, sorted(shards)))}: pass "
                          "receipts of one split")
    for shown, receipt in receipts:
        numbers = [number for number, _, _ in receipt.launchers]
        if numbers != [place for place in range(1, len(expected.launchers) + 1)
                       if dealt(place, receipt.index, receipt.count)]:
            raise Refused(f"receipt {shown} (shard {receipt.index} of {receipt.count}) does not "
                          "list exactly the launchers dealt to its shard: run that shard again")
