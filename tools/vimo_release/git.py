"""Every git command of the release tools, and the sources of a commit taken from a clone by
their object ids alone.

A clone holds more than its commits: replace refs (refs/replace/*, which a mirror clone or a
fetch of refs/* brings along) and grafts hand git another object in place of the one asked
for, and its own configuration, the user's and the system's can change what a command prints
or make it run programs (a fsmonitor, a filter, an external diff, a signature program, hooks).
So each command here runs with replace refs and grafts off, without the user's and the
system's configuration, and with the keys of the clone's own that matter set back to git's
plain behaviour on the command line, where they win.

`take_tree` does not trust git's word for the sources either: it reads the commit and each
tree and blob by id, checks that each object's bytes hash to the id it was asked for, and
writes the files itself (no attributes, filters, line-end conversion or export rules apply).
What it wrote is then hashed again, as git would hash a folder, and must give the commit's
own tree id.
"""

from __future__ import annotations

import hashlib
import os
import re
import stat
from collections.abc import Iterable
from pathlib import Path

from . import runner
from .voice import Refused, printable

LIMIT = 300.0
# The most that the objects of one commit's tree may hold, all together.
TREE_CAP = 512 << 20
# Set on every command: git's plain behaviour, whatever the clone's configuration says.
CONFIG = (
    "core.fsmonitor=false", "core.hooksPath=/dev/null", "core.attributesFile=/dev/null",
    "core.excludesFile=/dev/null", "core.autocrlf=false", "core.eol=lf", "core.safecrlf=false",
    "core.untrackedCache=false", "core.commitGraph=false", "core.useReplaceRefs=false",
    "core.quotePath=true", "core.pager=cat", "diff.external=", "log.showSignature=false",
    "color.ui=never", "gpg.program=false", "gpg.ssh.program=false", "gpg.x509.program=false",
    "protocol.allow=never", "advice.detachedHead=false", "advice.graftFileDeprecated=false",
)
ENVIRONMENT = {
    "GIT_NO_REPLACE_OBJECTS": "1", "GIT_GRAFT_FILE": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1",
    "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_ATTR_NOSYSTEM": "1", "GIT_OPTIONAL_LOCKS": "0",
    "GIT_TERMINAL_PROMPT": "0", "GIT_PAGER": "cat",
}
FULL_ID = re.compile(r"[0-9a-f]{40}|[0-9a-f]{64}")


def environment(keep: Iterable[str] = (), extra: dict[str, str] | None = None) -> dict[str, str]:
    """A git command's environment: the runner's, with replace refs, grafts and the user's
    and system's configuration off."""
    return runner.environment(keep=keep, extra={**ENVIRONMENT, **(extra or {})})


def command(*arguments: str | os.PathLike[str], repo: Path | None = None) -> list[str]:
    """The argv of a git command, with the settings that keep it plain."""
    settings = [part for setting in CONFIG for part in ("-c", setting)]
    where = ["-C", os.fspath(repo)] if repo is not None else []
    return ["git", *where, *settings, *[os.fspath(a) for a in arguments]]


def run(repo: Path | None, *arguments: str | os.PathLike[str], limit: float = LIMIT,
        env: dict[str, str] | None = None, cwd: Path | None = None,
        stdin: bytes | None = None, cap: int = runner.CAP) -> runner.Result:
    return runner.run(command(*arguments, repo=repo), limit=limit,
                      env=env if env is not None else environment(), cwd=cwd, stdin=stdin,
                      cap=cap)


# The objects of a commit, checked ---------------------------------------------------------

def object_id(kind: str, data: bytes, length: int) -> str:
    """The id git gives an object of KIND holding DATA, in a clone whose ids have LENGTH
    hex digits (SHA-1 or SHA-256)."""
    digest = hashlib.sha1 if length == 40 else hashlib.sha256
    return digest(f"{kind} {len(data)}\0".encode() + data).hexdigest()


class Objects:
    """Objects read from REPO by id, each checked against its id; all together at most
    TREE_CAP bytes, each read under a cap derived from the sizes git gives for them."""

    # The most that one run of git cat-file hands over, unless one object is larger.
    BATCH = 64 << 20

    def __init__(self, repo: Path) -> None:
        self.repo = repo
        self.total = 0

    def sizes(self, ids: list[str]) -> dict[str, int]:
        """The size of each object of IDS, by git's word (checked when it is read)."""
        if not ids:
            return {}
        wanted = "".join(f"{i}\n" for i in ids).encode()
        check = run(self.repo, "cat-file", "--batch-check", stdin=wanted,
                    cap=len(ids) * 100 + 4096)
        found: dict[str, int] = {}
        for line in check.text().splitlines():
            fields = line.split()
            if len(fields) != 3 or not fields[2].isdigit():
                raise Refused(f"object {printable(fields[0] if fields else line)} is not in "
                              f"{self.repo}")
            found[fields[0]] = int(fields[2])
        if check.returncode != 0 or any(i not in found for i in ids):
            raise Refused(f"the objects of the commit cannot be read from {self.repo}")
        return found

    def read(self, ids: list[str], names: dict[str, str] | None = None
             ) -> dict[str, tuple[str, bytes]]:
        """Kind and bytes of each object of IDS; refused when one is missing, is too large
        (named by NAMES, the path it has in the commit) or does not hash to its id."""
        sizes = self.sizes(ids)
        for ident in ids:
            self.total += sizes[ident]
            if self.total > TREE_CAP:
                shown = f"{printable((names or {}).get(ident, ident))} ({sizes[ident]} bytes)"
                raise Refused(f"the sources of the commit hold more than {TREE_CAP >> 20} MB, "
                              f"the most a release's sources may hold, at {shown}: this is no "
                              "release's commit")
        found: dict[str, tuple[str, bytes]] = {}
        batch: list[str] = []
        batched = 0
        for ident in ids:
            if batch and batched + sizes[ident] > self.BATCH:
                found.update(self._read(batch, sizes))
                batch, batched = [], 0
            batch.append(ident)
            batched += sizes[ident]
        if batch:
            found.update(self._read(batch, sizes))
        return found

    def _read(self, ids: list[str], sizes: dict[str, int]) -> dict[str, tuple[str, bytes]]:
        wanted = "".join(f"{i}\n" for i in ids).encode()
        cap = sum(sizes[i] for i in ids) + len(ids) * 100 + 4096
        result = run(self.repo, "cat-file", "--batch", stdin=wanted, cap=cap)
        if result.returncode != 0:
            raise Refused(f"the objects of the commit cannot be read: {result.last_words()}")
        data, position, found = result.stdout, 0, {}
        for wanted_id in ids:
            end = data.find(b"\n", position)
            header = data[position:end].decode("ascii", "replace").split()
            if end < 0 or len(header) != 3 or header[0] != wanted_id or not header[2].isdigit() \
                    or int(header[2]) != sizes[wanted_id]:
                raise Refused(f"git gave no object {wanted_id} from {self.repo}")
            size = int(header[2])
            content = data[end + 1:end + 1 + size]
            if len(content) != size or object_id(header[1], content, len(wanted_id)) != wanted_id:
                raise Refused(f"object {wanted_id} of {self.repo} does not hash to its id: the "
                              "clone is damaged")
            found[wanted_id] = (header[1], content)
            position = end + 1 + size + 1
        return found


def tree_of(repo: Path, commit: str) -> str:
    """The id of COMMIT's own tree, read from the commit object itself (checked against its
    id), whatever replace refs or grafts the clone holds."""
    objects = Objects(repo)
    kind, content = objects.read([commit])[commit]
    if kind != "commit":
        raise Refused(f"{commit} is a {kind}, not a commit")
    first = content.split(b"\n", 1)[0].decode("ascii", "replace")
    found = re.fullmatch(r"tree ([0-9a-f]+)", first)
    if not found or len(found.group(1)) != len(commit):
        raise Refused(f"commit {commit} names no tree")
    return found.group(1)


def _entries(content: bytes, length: int) -> list[tuple[str, str, str]]:
    """(mode, name, id) of each entry of a tree object."""
    entries, position, size = [], 0, length // 2
    while position < len(content):
        space = content.find(b" ", position)
        nul = content.find(b"\0", space + 1)
        if space < 0 or nul < 0 or nul + 1 + size > len(content):
            raise Refused("a tree of the commit is damaged")
        mode = content[position:space].decode("ascii", "replace")
        name = content[space + 1:nul].decode("utf-8", "surrogateescape")
        entries.append((mode, name, content[nul + 1:nul + 1 + size].hex()))
        position = nul + 1 + size
    return entries


def take_tree(repo: Path, commit: str, into: Path) -> str:
    """The files of COMMIT's tree, checked object by object, into the new folder INTO; then
    INTO hashed as git would hash it, which must give the commit's tree id. Gives that id.
    Only regular files and folders: a commit holding a link or a submodule is refused. Every
    tree is read and checked (a name twice in one tree, a name no file may have, too much in
    all) before anything is written."""
    length = len(commit)
    tree = tree_of(repo, commit)
    objects = Objects(repo)
    folders: list[Path] = []
    blobs: list[tuple[str, Path, str]] = []
    names: dict[str, str] = {}
    level = [(tree, into)]
    while level:
        read = objects.read([ident for ident, _ in level])
        subtrees = []
        for tree_id, folder in level:
            kind, content = read[tree_id]
            if kind != "tree":
                raise Refused(f"object {tree_id} of commit {commit} is a {kind}, not a tree")
            seen: set[str] = set()
            for mode, name, entry in _entries(content, length):
                shown = printable(str((folder / name).relative_to(into)))
                if name in ("", ".", "..") or "/" in name or name.lower() == ".git":
                    raise Refused(f"commit {commit} holds a file named {printable(name)!r}")
                if name in seen:
                    raise Refused(f"commit {commit} holds a tree that names {shown} twice: it is "
                                  "no tree git makes, and nothing of it was written")
                seen.add(name)
                if mode == "40000":
                    folders.append(folder / name)
                    subtrees.append((entry, folder / name))
                elif mode in ("100644", "100755"):
                    blobs.append((entry, folder / name, mode))
                    names.setdefault(entry, shown)
                else:
                    raise Refused(f"commit {commit} holds {shown}, which is no file or "
                                  f"folder (mode {printable(mode)}): only files are rebuilt from")
        level = subtrees
    unique = sorted({blob for blob, _, _ in blobs})
    sizes = objects.sizes(unique)
    if sum(sizes.values()) + objects.total > TREE_CAP:
        largest = max(unique, key=lambda blob: sizes[blob])
        raise Refused(f"the sources of commit {commit} hold more than {TREE_CAP >> 20} MB, the "
                      f"most a release's sources may hold (the largest file: {names[largest]}, "
                      f"{sizes[largest]} bytes): this is no release's commit, and nothing of it "
                      "was written")
    into.mkdir(parents=True)
    for folder in folders:
        folder.mkdir()
    # A batch of files at a time: the memory held is bounded by the batch, not the tree.
    start = 0
    while start < len(unique):
        batch: list[str] = []
        held = 0
        while start < len(unique) and (not batch or held + sizes[unique[start]] <= Objects.BATCH):
            batch.append(unique[start])
            held += sizes[unique[start]]
            start += 1
        contents = objects.read(batch, names)
        wanted = set(batch)
        for blob, path, mode in blobs:
            if blob not in wanted:
                continue
            kind, content = contents[blob]
            if kind != "blob":
                raise Refused(f"object {blob} of commit {commit} is a {kind}, not a file")
            path.write_bytes(content)
            path.chmod(0o755 if mode == "100755" else 0o644)
    written = tree_id_of(into, length)
    if written != tree:
        raise Refused(f"the sources written from commit {commit} are not its tree {tree} "
                      f"(they hash to {written})")
    return tree


def tree_id_of(folder: Path, length: int) -> str:
    """The tree id git would give FOLDER: its files and folders, executable or not."""
    entries = []
    for entry in os.scandir(folder):
        mode = entry.stat(follow_symlinks=False).st_mode
        if stat.S_ISDIR(mode):
            entries.append((entry.name + "/", b"40000", entry.name,
                            tree_id_of(Path(entry.path), length)))
        elif stat.S_ISREG(mode):
            kind = b"100755" if mode & stat.S_IXUSR else b"100644"
            data = Path(entry.path).read_bytes()
            entries.append((entry.name, kind, entry.name, object_id("blob", data, length)))
        else:
            raise Refused(f"{entry.path} is no file or folder")
    content = b"".join(kind + b" " + name.encode("utf-8", "surrogateescape") + b"\0"
                       + bytes.fromhex(ident)
                       for _, kind, name, ident in sorted(
                           entries, key=lambda e: e[0].encode("utf-8", "surrogateescape")))
    return object_id("tree", content, length)
