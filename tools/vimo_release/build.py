"""The launchers' build for build-tenants: one build root, held by one run at a time, holding the
commit's own tree (source/) and one CMake build tree (release/) for every launcher, configured
afresh each run, so that the code they share is compiled once and per tenant only its settings
and resources, then linked.
"""

from __future__ import annotations

import fcntl
import os
import re
import time
from collections.abc import Callable
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path

from . import git, runner
from .buildinfo import Settings, shaping_packages
from .voice import Refused, Voice

LOCK_NAME = "build-tenants.lock"
# Time limits, each far beyond what the step takes on a busy machine, since reaching one ends
# the release: a git call reads the local checkout (under a second; five minutes allows a slow
# disk and a huge repository); the configure step runs every tenant's settings checks (a
# minute for a thousand tenants); the build compiles and links every launcher (about a
# second each at -j2, so four hours is a thousand launchers on a machine ten times slower);
# a tool's --version or one dpkg-query answers at once, so a minute is a machine all but
# stalled.
GIT_LIMIT = 300.0
CONFIGURE_LIMIT = 1800.0
BUILD_LIMIT = 4 * 3600.0
QUICK_LIMIT = 60.0
# How often a long compile says how far it is: no wait, only how often the log shows a line.
PROGRESS_EVERY = 20.0


def _env(extra: dict[str, str] | None = None) -> dict[str, str]:
    # git, cmake, ninja and the compilers need nothing of the caller's environment beyond the
    # runner's few names (PATH, HOME, SOURCE_DATE_EPOCH...): no key or list of a CI job's
    # reaches them, and no setting of the caller's shell changes what the build makes.
    return runner.environment(extra=extra)


# The lock ----------------------------------------------------------------------------------

class BuildRoot:
    """The build root ROOT, locked for this run (the lock file says who holds it). A root that
    this run made and that holds nothing but the lock file when the run ends is removed."""

    def __init__(self, root: Path, dist: Path) -> None:
        self.root = root
        made = not root.is_dir()
        try:
            root.mkdir(parents=True, exist_ok=True)
        except OSError:
            raise Refused(f"--build-root {root} cannot be made") from None
        lock = root / LOCK_NAME
        try:
            # Closed on exec: no helper holds the lock on after the tool has ended.
            self.fd = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        except OSError:
            raise Refused(f"--build-root {root}: its lock file {lock} cannot be opened") from None
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            holder = os.pread(self.fd, 4096, 0).decode("utf-8", errors="replace")
            holder = "".join(c for c in holder.split("\n", 1)[0] if c.isprintable())
            os.close(self.fd)
            raise Refused(f"--build-root {root} is in use by another run "
                          f"({holder or 'which has not yet said who it is'}): wait for it to "
                          "end, or give this run another --build-root") from None
        started = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        os.ftruncate(self.fd, 0)
        os.pwrite(self.fd, f"PID {os.getpid()}, started {started}, --dist {dist}\n".encode(), 0)
        if made:
            runner.on_exit(self._remove_if_unused)

    def _remove_if_unused(self) -> None:
        if [p.name for p in self.root.iterdir()] == [LOCK_NAME]:
            (self.root / LOCK_NAME).unlink()
            self.root.rmdir()


# The sources -------------------------------------------------------------------------------

@dataclass
class Source:
    folder: Path
    commit: str = "unknown"
    state: str = "unknown"


def _git(repo: Path | None, *arguments: str, extra: dict[str, str] | None = None,
         cwd: Path | None = None) -> runner.Result:
    # The git module's plain settings: replace refs and grafts off, no configuration that
    # changes what git says, and looking at the checkout never rewrites its index.
    env = _env({**git.ENVIRONMENT, **(extra or {})})
    return git.run(repo, *arguments, limit=GIT_LIMIT, env=env, cwd=cwd)


def _names_of(text: str) -> str:
    """At most ten names of a listing, one a line."""
    names = text.splitlines()
    return ", ".join(names[:10]) + (", ..." if len(names) > 10 else "")


def source_of(repo: Path, root: Path, voice: Voice) -> Source:
    """What the build is made of. When no tracked file differs from the commit, the launchers
    are built from the commit's own tree, kept in ROOT/source (each file rewritten only when
    it changes, so that ninja compiles again only what changed): untracked files in the
    checkout, such as the tenant list, the keys, an earlier --dist or a CMakeUserPresets.json,
    then cannot reach the build and the release is "source clean". Otherwise the checkout is
    built as it stands, and what differs from the commit is named."""
    top = _git(repo, "rev-parse", "--show-toplevel")
    toplevel = top.text().strip()
    # Only the checkout of this tool counts, not one that happens to hold its folder.
    if top.returncode != 0 or not toplevel or not os.path.exists(toplevel) \
            or not os.path.samefile(toplevel, repo):
        return Source(repo)
    head = _git(repo, "rev-parse", "--verify", "-q", "HEAD")
    if head.returncode != 0:
        return Source(repo)
    commit = head.text().strip()
    changed = _git(repo, "diff", "--name-only", "HEAD", "--")
    if changed.returncode != 0:
        raise Refused(f"git cannot tell which files of {repo} differ from {commit}")
    if not changed.text().strip():
        folder = root / "source"
        folder.mkdir(parents=True, exist_ok=True)
        git_dir = _git(repo, "rev-parse", "--absolute-git-dir").text().strip()
        written = _git(None, "read-tree", "--reset", "-u", commit, cwd=folder,
                       extra={"GIT_DIR": git_dir, "GIT_WORK_TREE": os.fspath(folder),
                              "GIT_INDEX_FILE": os.fspath(root / "source.index")})
        if written.returncode != 0:
            raise Refused(f"the tree of commit {commit} cannot be written to {folder}")
        return Source(folder, commit, "clean")
    untracked = _git(repo, "ls-files", "--others", "--exclude-standard").text()
    differing = f"changed tracked files: {_names_of(changed.text())}"
    if untracked.strip():
        differing += f"; untracked files: {_names_of(untracked)}"
    voice.say(f"build-tenants: building the checkout as it stands, not commit {commit}: "
              f"{differing}. BUILDINFO says \"source modified\": tools/verify-release then needs "
              "these sources (--source DIR); commit them for a release that verifies")
    return Source(repo, commit, "modified")


def epoch_of(repo: Path, commit: str) -> int:
    """SOURCE_DATE_EPOCH, else the commit's time, else 0."""
    given = os.environ.get("SOURCE_DATE_EPOCH", "")
    if re.fullmatch(r"[0-9]+", given):
        return int(given)
    if commit != "unknown":
        return int(_git(repo, "log", "-1", "--format=%ct", commit).text().strip() or 0)
    return 0


# Configure and compile ---------------------------------------------------------------------

def configure_error(log: str) -> str:
    """The text of CMake's first error in LOG, on one line, without the call stack."""
    text: list[str] = []
    found = False
    for line in log.splitlines():
        if line.startswith("CMake Error"):
            if found:
                break
            found = True
        elif found and line.startswith("Call Stack"):
            break
        elif found and line.startswith("  "):
            text.append(line.lstrip(" "))
        elif found and line.split():
            break
    return " ".join(text)


def configure(source: Path, root: Path, settings: Settings, slugs: list[str],
              first_line: dict[str, int]) -> Path:
    """Configures the build tree ROOT/release for SLUGS afresh (a new cache, so that no setting
    of an earlier run lingers; the objects are kept, so ninja compiles again only what
    changed). Gives the tree."""
    tree = root / "release"
    tenants = root / "tenants.txt"
    tenants.write_text("".join(f"{slug}\n" for slug in slugs))
    (tree / "CMakeCache.txt").unlink(missing_ok=True)
    result = runner.run(
        ["cmake", "-S", source, "--preset", "windows", "-B", tree, "--log-level=WARNING",
         "-DBUILD_TESTING=OFF", *settings.common, *settings.ordinary,
         f"-DVIMO_RELEASE_TENANTS={tenants}"], limit=CONFIGURE_LIMIT, env=_env())
    log = result.stdout + result.stderr
    (root / "configure.log").write_bytes(log)
    if result.returncode != 0:
        message = configure_error(log.decode("utf-8", errors="replace"))
        found = re.fullmatch(r"Vimo-([a-z0-9-]+): (.*)", message)
        if found and found.group(1) in first_line:
            raise Refused(f"configuring the tenant {found.group(1)} (line "
                          f"{first_line[found.group(1)]}) failed: {found.group(2)}")
        raise Refused(f"configuring failed: {message or f'see {root}/configure.log'}")
    return tree


def _ninja_lines(tree: Path) -> set[str]:
    try:
        return set((tree / ".ninja_log").read_text(errors="replace").splitlines())
    except OSError:
        return set()


def _make_program(tree: Path) -> str:
    """The ninja that the configure step chose, from the tree's cache."""
    for line in (tree / "CMakeCache.txt").read_text(errors="replace").splitlines():
        if line.startswith("CMAKE_MAKE_PROGRAM:"):
            return line.split("=", 1)[1]
    return "ninja"


def compile_launchers(tree: Path, root: Path, names: list[str], jobs: int, voice: Voice,
                      progress: Callable[[str], None]) -> tuple[float, float]:
    """Compiles and links NAMES, JOBS at a time; every 20 s PROGRESS hears how far the build
    is. Gives the seconds of compiling and of linking, summed from ninja's log."""
    before = _ninja_lines(tree)
    log_path = root / "build.log"
    last_step, said = "", time.monotonic()
    step = re.compile(r"^\[[0-9]+/[0-9]+\]")
    with open(log_path, "w", encoding="utf-8") as log:
        # No loop of its own: the build's own lines drive the progress, so nothing is left
        # behind when the tool is killed.
        def line(text: str) -> None:
            nonlocal last_step, said
            log.write(text + "\n")
            found = step.match(text)
            if found:
                last_step = found.group(0)
            if last_step and time.monotonic() - said >= PROGRESS_EVERY:
                progress(f"   ... {last_step} build steps")
                said = time.monotonic()

        # ninja itself, not `cmake --build` above it: the kernel's parent-death signal reaches
        # a direct child only, and ninja is what starts the compilers.
        result = runner.run([_make_program(tree), "-C", tree, "-j", str(jobs), *names],
                            limit=BUILD_LIMIT, env=_env(), on_line=line)
    if result.returncode != 0:
        lines = log_path.read_text(errors="replace").splitlines()
        for shown in _error_context(lines):
            voice.error(shown)
        raise Refused(f"building failed (all of it in {log_path})")
    compile_ms = link_ms = 0
    for entry in _ninja_lines(tree) - before:
        fields = entry.split("\t")
        if entry.startswith("#") or len(fields) < 4 or not fields[0].isdigit():
            continue
        spent = int(fields[1]) - int(fields[0])
        if re.search(r"\.(obj|res)$", fields[3]):
            compile_ms += spent
        elif re.search(r"\.(exe|a)$", fields[3]):
            link_ms += spent
    return compile_ms / 1000, link_ms / 1000


def _error_context(lines: list[str]) -> list[str]:
    """The lines around the first 20 that name an error, else the last 20."""
    hits = [i for i, text in enumerate(lines) if "error" in text or "Error" in text][:20]
    if not hits:
        return lines[-20:]
    shown: list[int] = []
    for hit in hits:
        shown += [i for i in range(max(0, hit - 2), min(len(lines), hit + 11)) if i not in shown]
    return [lines[i] for i in shown]


# What BUILDINFO says of the tools ----------------------------------------------------------

def _first_line(argv: list[str]) -> str:
    try:
        result = runner.run(argv, limit=QUICK_LIMIT)
    except Refused:
        return ""
    lines = result.text().splitlines()
    return lines[0] if lines else ""


def package_version(package: str) -> str:
    """The installed Debian version of PACKAGE, or "none"."""
    result = runner.run(["dpkg-query", "-W", "-f=${db:Status-Status} ${Version}", package],
                        limit=QUICK_LIMIT)
    text = result.text()
    return text[len("installed "):] if text.startswith("installed ") and len(text) > 10 else "none"


def tool_lines(tree: Path) -> list[str]:
    """The compiler (the tree's), wixl and the exact Debian version of each package that
    shapes the bytes, as Debian's .buildinfo records them."""
    cache = (tree / "CMakeCache.txt").read_text(errors="replace")
    found = re.search(r"^CMAKE_CXX_COMPILER:[A-Z]*=(.*)$", cache, re.MULTILINE)
    compiler = found.group(1) if found else "c++"
    lines = [f"tool {_first_line([compiler, '--version'])}",
             f"tool wixl {_first_line(['wixl', '--version'])}"]
    lines += [f"package {package} {package_version(package)}" for package in shaping_packages()]
    return lines
