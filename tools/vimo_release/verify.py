"""tools/verify-release: checks a folder that tools/build-tenants made, the way a customer can
(the tool's own file holds the whole description): its digests, its signatures, what each
file holds, its packages' data, then a rebuild from the sources the verifier chose, compared
byte for byte. A release comes from someone else: it is read once, names before bytes, into a
copy of the tool's own (layout.copy_release), and every check reads that copy.
"""

from __future__ import annotations

import fcntl
import os
import re
from dataclasses import dataclass, field
from pathlib import Path

from . import authenticode, buildinfo, checks, cli, reader, receipts, settings, trust
from .checks import MARK, NOTHING_RUN, Run
from .voice import Output, Refused, UsageError, Voice, printable

TOOL = "verify-release"
USAGE = ("usage: tools/verify-release DIST [--signer SHA256] [--ca FILE] [--unsigned] "
         "[--source DIR | --trust-ref REF | --trust-tag TAG --trusted-signers FILE] "
         "[--build-root DIR] [--jobs N] [--shard K/N --receipt FILE] [--quiet] "
         "[-DNAME=VALUE...], or DIST --receipts FILE... [--signer SHA256] [--quiet] (receipts "
         "need VIMO_RECEIPT_KEY); see docs/verifying.md")
VALUED = ("--shard", "--receipt", "--ca", "--signer", "--source", "--trust-ref", "--trust-tag",
          "--trusted-signers", "--build-root", "--jobs")


@dataclass
class Options:
    dist: str = ""
    unsigned: bool = False
    quiet: bool = False
    values: dict[str, str] = field(default_factory=dict)
    overrides: list[str] = field(default_factory=list)
    receipts: list[str] = field(default_factory=list)

    def get(self, option: str) -> str:
        return self.values.get(option, "")


def parse(argv: list[str]) -> Options | None:
    """The command line; None for --help."""
    options = Options()
    rest = list(argv)
    while rest:
        argument = rest.pop(0)
        name, equals, value = argument.partition("=")
        if name in VALUED and equals:
            options.values[name] = value
        elif argument in VALUED:
            if not rest:
                raise UsageError(f"{argument} needs a value")
            options.values[argument] = rest.pop(0)
        elif argument == "--receipts":
            while rest and not rest[0].startswith("-"):
                options.receipts.append(rest.pop(0))
            if not options.receipts:
                raise UsageError("--receipts needs the receipt files")
        elif argument == "--unsigned":
            options.unsigned = True
        elif argument == "--quiet":
            options.quiet = True
        elif argument.startswith("-D") and len(argument) > 2:
            problem = settings.problem(argument)
            if problem:
                raise Refused(problem)
            options.overrides.append(argument)
        elif argument in ("-h", "--help"):
            return None
        elif argument.startswith("-"):
            raise UsageError(f"unknown option {argument}")
        elif options.dist:
            raise UsageError(f"one DIST only, not {options.dist} and {argument}")
        else:
            options.dist = argument
    if not options.dist:
        raise UsageError("")
    return options


def within(path: Path, folder: Path) -> bool:
    return path == folder or folder in path.parents


def checked(options: Options) -> Run:
    """The options, checked against each other and the file system before anything is read."""
    shard_text, receipt_text = options.get("--shard"), options.get("--receipt")
    shard = None
    if shard_text:
        found = re.fullmatch(r"([1-9][0-9]{0,3})/([1-9][0-9]{0,3})", shard_text)
        if not found:
            raise UsageError(f"--shard {printable(shard_text)} is no part K/N of a release, "
                             "such as 2/8")
        shard = (int(found.group(1)), int(found.group(2)))
        if shard[0] > shard[1]:
            raise Refused(f"--shard {shard_text}: there is no part {shard[0]} of {shard[1]}")
        if not receipt_text:
            raise Refused(f"--shard {shard_text} needs --receipt FILE, where the receipt of this "
                          "shard goes")
    if receipt_text and not shard:
        raise Refused("--receipt goes with --shard K/N")
    if options.receipts:
        if shard:
            raise Refused("--receipts checks the receipts of every shard and rebuilds nothing: "
                          "give it without --shard")
        # The shards chose the sources and checked the signatures; --signer alone still counts
        # (the receipts' signer must be the pinned one).
        theirs = [option for option in ("--source", "--trust-ref", "--trust-tag",
                                        "--trusted-signers", "--ca", "--build-root", "--jobs")
                  if option in options.values]
        theirs += ["--unsigned"] if options.unsigned else []
        if theirs or options.overrides:
            given = ", ".join(theirs + (["settings"] if options.overrides else []))
            raise Refused("--receipts rebuilds nothing and checks no signature of its own: give "
                          f"it without {given}")
    jobs = options.get("--jobs") or str(os.cpu_count() or 1)
    cli.whole_number(jobs, "--jobs")
    if not os.path.isdir(options.dist):
        raise Refused(f"{options.dist} is no folder")
    dist = Path(os.path.realpath(options.dist))
    ca = None
    if options.get("--ca"):
        text = options.get("--ca")
        reader.check_named(text, f"--ca {text}")
        ca = Path(os.path.realpath(text))
    choice = _choice(options)
    signer = _signer(options.get("--signer")) if "--signer" in options.values else None
    root = Path(os.path.realpath(options.get("--build-root") or checks.rebuild_repo() / "build/verify"))
    source = Path(os.path.realpath(options.get("--source"))) if options.get("--source") else None
    receipt = _receipt(receipt_text)
    run = Run(dist, ca, options.unsigned, source, choice, root, int(jobs), options.overrides,
              shard, receipt, options.receipts, quiet=options.quiet, signer=signer)
    _check_build_root(run)
    return run


def _choice(options: Options) -> trust.Choice:
    tag, signers = options.get("--trust-tag"), options.get("--trusted-signers")
    choice = trust.Choice(ref=options.get("--trust-ref"), tag=tag)
    if tag or signers:
        if not tag:
            raise Refused("--trusted-signers goes with --trust-tag TAG, the signed tag to check"
                          + NOTHING_RUN)
        if not signers:
            raise Refused(f"--trust-tag {tag} needs --trusted-signers FILE, the allowed-signers "
                          "file of the keys that may sign it" + NOTHING_RUN)
        if choice.ref:
            raise Refused("--trust-ref and --trust-tag go apart: name one ref to trust"
                          + NOTHING_RUN)
        try:
            reader.check_named(signers, f"--trusted-signers {signers}")
        except Refused as refused:
            raise Refused(f"{refused}{NOTHING_RUN}") from None
        choice.signers = Path(os.path.realpath(signers))
    return choice


def _signer(text: str) -> str:
    """The pinned signer's fingerprint, 64 uppercase hex digits."""
    fingerprint = authenticode.pinned(text)
    if fingerprint is None:
        digits = "".join(c for c in text if c not in ": \t")
        sha1 = " (that is a SHA-1 thumbprint)" if re.fullmatch(r"[0-9A-Fa-f]{40}", digits) else ""
        raise Refused(f"--signer {printable(text)[:120]} is no SHA-256 fingerprint{sha1}: give the "
                      "signing certificate's SHA-256 fingerprint that the vendor publishes, 64 hex "
                      "digits, with or without colons" + NOTHING_RUN)
    return fingerprint


def _receipt(text: str) -> Path | None:
    if not text:
        return None
    receipt = Path(os.path.realpath(text))
    if not receipt.parent.is_dir():
        raise Refused(f"--receipt {receipt}: its folder does not exist")
    if os.path.lexists(receipt) and (receipt.is_symlink() or not receipt.is_file()):
        raise Refused(f"--receipt {receipt} is no regular file: name a new file")
    return receipt


def _check_build_root(run: Run) -> None:
    root = run.root
    if within(root, run.dist):
        raise Refused(f"--build-root {root} lies inside {run.dist}: the rebuild would write into "
                      "the release")
    if run.receipt and within(run.receipt, run.dist):
        raise Refused(f"--receipt {run.receipt} lies inside {run.dist}: name a file outside the "
                      "release")
    if run.receipt and within(run.receipt, root):
        raise Refused(f"--receipt {run.receipt} lies inside --build-root {root}, which the "
                      "rebuild replaces: name another file")
    for given in (run.dist, run.ca, run.source):
        if given is not None and within(given, root):
            raise Refused(f"--build-root {root} holds {given}, and the rebuild replaces it: name "
                          "another build root")
    if os.path.lexists(root):
        if root.is_symlink() or not root.is_dir():
            raise Refused(f"--build-root {root} is no folder")
        if not (root / MARK).is_file() and any(root.iterdir()):
            raise Refused(f"--build-root {root} holds files that this script did not make, and "
                          "the rebuild replaces it: name an empty or new folder")


def main(argv: list[str]) -> int:
    # The receipt key (and any other secret) leaves the environment before anything starts.
    cli.without_secret(argv)
    return cli.front(TOOL, _main, argv[1:], USAGE)


def _main(voice: Voice, state: cli.State, argv: list[str]) -> int:
    options = parse(argv)
    if options is None:
        voice.say(USAGE)
        voice.say("The tool's doc: docs/verifying.md; for the vendor, docs/releasing.md.")
        return 0
    run = checked(options)
    if run.receipts or run.receipt:
        receipts.key()  # refused now, in one line, rather than after the checks
    lock = None if run.receipts else lock_build_root(run.root)
    try:
        return checks.Verification(run, Output(voice, quiet=run.quiet)).run()
    except MemoryError:
        raise Refused("out of memory while checking the release: a file of it holds far more "
                      "than a release's") from None
    except OSError as error:
        # A file of the release changed, moved or vanished while it was read.
        raise Refused(f"{error.strerror or error}"
                      + (f": {printable(error.filename)}" if error.filename else "")
                      + " while the release was read: was it changed during the check? Verify "
                      "it again when nothing writes to it") from None
    except (ValueError, UnicodeError) as error:
        raise Refused(f"the release holds data that cannot be read: {printable(error)}") from None
    finally:
        if lock is not None:
            os.close(lock)


def lock_build_root(root: Path) -> int:
    """Holds the build root ROOT for this run, until the descriptor it gives is closed (or the
    tool ends): a second run on the same
    root would empty it under the first one's rebuild. The lock is a file beside ROOT, not in
    it, since a run replaces ROOT as a whole; it is left there (removing a lock file another
    run may have just opened would let a third one in)."""
    lock = root.parent / f".{root.name}.lock"
    try:
        root.parent.mkdir(parents=True, exist_ok=True)
        # Closed on exec: no program the run starts holds the lock on after it has ended.
        fd = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o644)
    except OSError as error:
        raise Refused(f"--build-root {root}: its lock file {lock} cannot be opened "
                      f"({error.strerror})") from None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        raise Refused(f"--build-root {root} is in use by another run of {TOOL}: wait for it to "
                      "end, or give this run another --build-root") from None
    return fd

