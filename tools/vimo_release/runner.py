"""The one runner of outside programs (cmake, ninja, osslsigncode, wixl, msiinfo, msiextract,
git, openssl, sbverify): every release tool starts them through `run` alone.

- Each run has a time limit and a process group of its own: when it is ended, everything it
  started in turn (ninja's compilers under `cmake --build`) ends with it, at once.
- INT and TERM become `Interrupted` in the tool's main thread. `ended` (the command-line
  front's last word) then ends every group still running, and runs the clean-ups registered
  with `on_exit` (temporary folders, a half-made output folder put back), newest first.
- Nothing the main thread waits for is waited for in one sleep: `result_of`, `wait_all` and
  `run` itself wait in steps of POLL seconds. Surprise: Python runs a signal's handler only
  when the main thread runs Python code again; a signal that the kernel hands to another
  thread, or that comes just before the main thread goes to sleep, wakes nothing, and a plain
  wait would sleep through Ctrl-C until a hanging program reached its time limit.
- Once the tool is ending, nothing more is started: a worker thread that was starting a
  program just as `end_all` looked (its process not yet in the list) ends it itself, at once,
  instead of waiting out its time limit while the tool waits for the thread.
- A child started here is sent SIGKILL by the kernel when the thread that started it ends, so
  a tool killed with SIGKILL leaves no helper behind that waits or loops forever. (Only the
  child itself: what it started in turn is left to end as that child's own children do.)
- A limit holds whatever a program leaves behind. The tool is the reaper of its descendants
  (`become_reaper`): a process whose parent ends becomes the tool's child. When a group is
  ended (its limit, the cap, the tool ending), its descendants that left it (a session of
  their own) and those orphans are ended with it; and once the program is gone, its output is
  read for GRACE seconds more at most, then given up, whatever still holds its pipes.
- A child's environment is built on purpose (`environment`): the locale, PATH, HOME and the
  names its caller lists. No secret (SECRETS) is ever among them: each reaches the one program
  that uses it through a pipe of its own (osslsigncode's password, openssl's passphrase).
- A child's input is written whole, once, by a thread of its own, while its output is read:
  a program that reads late, or reads less than a pipe holds at a time, waits for nothing.
- What a program writes is kept up to a cap (CAP bytes unless its caller asks for another):
  one that writes more is ended, and that is a refusal naming it, so that no program, whatever
  a stranger's file makes it print, can make the tool's memory grow without end.
"""

from __future__ import annotations

import ctypes
import functools
import os
import re
import selectors
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from concurrent.futures import Future
from concurrent.futures import wait as wait_for_futures
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from types import FrameType
from typing import IO, TypeVar

from .voice import Refused, printable

SECRET = "VIMO_SIGN_PASSWORD"
# Every secret the tools hold (cli.secret takes them); no child's environment holds one.
SECRETS = (SECRET, "VIMO_RECEIPT_KEY", "VIMO_ARTIFACT_KEY", "VIMO_TENANTS_KEY")
# What every child gets of the tool's environment; the rest only when its caller names it.
BASE_NAMES = ("PATH", "HOME", "USER", "LOGNAME", "TMPDIR", "SOURCE_DATE_EPOCH")
# What a program that reads a stranger's file gets, in seconds, unless VIMO_TOOL_TIME_LIMIT says.
# Each such program takes well under a second on a quiet machine; two minutes leaves a busy
# machine a hundredfold, and the setting is there for one slower still.
TOOL_LIMIT = 120.0
# How long a group has after TERM before it is sent KILL. Only what a group does on TERM must
# fit in it (the programs run here end at once on it); a group that is slower still is killed,
# which ends it as surely, so nothing depends on this being long enough.
GRACE = 3.0
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
# The longest the main thread sleeps in one go while it waits (see the module's notes). Not a
# limit: a wait goes on for as many steps as it takes, so a slow program only costs more steps.
POLL = 0.2
# The most a program may write (standard output and error together), in bytes, unless its
# caller gives `run` another cap: the largest output read here, a launcher package's cabinet,
# is a few megabytes.
CAP = 64 << 20

T = TypeVar("T")


class Interrupted(BaseException):
    """INT or TERM reached the tool; SIGNAL is its number."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class Stopped(Refused):
    """A program was not started, or was ended at once, because the tool is ending."""

    def __init__(self, program: str) -> None:
        super().__init__(f"{program} was not run: the tool is ending")


class TimedOut(Refused):
    """A program ran over its time limit and was ended."""

    def __init__(self, program: str, limit: float) -> None:
        super().__init__(f"{program} did not finish within {limit:.0f} s and was ended")
        self.program = program
        self.limit = limit


@dataclass
class Result:
    returncode: int
    stdout: bytes
    stderr: bytes

    def text(self) -> str:
        return self.stdout.decode("utf-8", errors="replace")

    def last_words(self, most: int = 3) -> str:
        """The last lines the program wrote on standard error (else output), escaped: what a
        refusal quotes of a failed program."""
        lines = (self.stderr or self.stdout).decode("utf-8", errors="replace").strip().splitlines()
        return " / ".join(printable(line.strip())[:200] for line in lines[-most:])


_lock = threading.Lock()
_expired: set[int] = set()
_groups: dict[int, subprocess.Popen[bytes]] = {}
_cleanups: list[Callable[[], None]] = []
# The signal that `_interrupt` made an Interrupted of, until the front takes it (see
# `_raise_lost_signal`).
_signalled: int | None = None
# More than 0 while the tool is ending (`ended`) or a failed batch of work is being stopped
# (`closed`): `run` starts nothing then.
_closed = 0
_libc = ctypes.CDLL(None, use_errno=True)
# Held while a program is being started and until `run` has it in _groups: `_orphans` never
# takes a program that `run` has started for one of the tool's own.
_starting = threading.RLock()
# When each group was ended (time.monotonic()), by its process ID: its output is then read for
# at most GRACE seconds more.
_ended_at: dict[int, float] = {}


def _die_with_parent(parent: int) -> None:
    # Runs in the child between fork and exec. Surprise: "parent" here is the thread that
    # forked, not the process, so `run` is only ever called from threads that wait for what
    # they start.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    # A tool killed before the line above ran would never send the signal: the child's new
    # parent shows it.
    if os.getppid() != parent:
        os._exit(1)


def tool_limit() -> float:
    """The time limit of a program reading a stranger's file: VIMO_TOOL_TIME_LIMIT seconds, or
    TOOL_LIMIT. Any other value than a whole number of seconds is refused."""
    text = os.environ.get("VIMO_TOOL_TIME_LIMIT")
    if text is None:
        return TOOL_LIMIT
    if not re.fullmatch(r"[1-9][0-9]{0,5}", text):
        raise Refused(f"VIMO_TOOL_TIME_LIMIT={printable(text)} is no number of seconds")
    return float(text)


def environment(keep: Iterable[str] = (), extra: Mapping[str, str] | None = None) -> dict[str, str]:
    """A child's environment: BASE_NAMES and KEEP from the tool's own, the C locale, and
    EXTRA. A secret (SECRETS) is refused outright."""
    names = set(BASE_NAMES) | set(keep)
    _no_secret_in(names | set(extra or {}))
    env = {name: os.environ[name] for name in names if name in os.environ}
    env["LC_ALL"] = "C"
    env.setdefault("PATH", "/usr/bin:/bin")
    env.update(extra or {})
    return env


def _no_secret_in(names: Iterable[str]) -> None:
    for name in names:
        if name in SECRETS:
            raise ValueError(f"{name} is never passed to a child")


def run(argv: Sequence[str | os.PathLike[str]], *, limit: float, env: Mapping[str, str] | None = None,
        cwd: str | os.PathLike[str] | None = None, stdin: bytes | None = None,
        capture: bool = True, on_line: Callable[[str], None] | None = None,
        pass_fds: Sequence[int] = (), cap: int = CAP) -> Result:
    """Runs ARGV in a process group of its own, for at most LIMIT seconds, and gives its
    status and output; STDIN, if given, is its whole input. With ON_LINE, its output
    (standard error too) is handed over a line at a time instead of kept. A program that is
    missing, runs over its time or writes more than CAP bytes for keeping is a Refused."""
    args = [os.fspath(a) for a in argv]
    program = Path(args[0]).name
    if env is not None:
        _no_secret_in(env)
    if on_line is not None:
        out, err = subprocess.PIPE, subprocess.STDOUT
    elif capture:
        out, err = subprocess.PIPE, subprocess.PIPE
    else:
        out, err = None, None
    with _lock:
        if _closed:
            raise Stopped(program)
    with _starting:
        try:
            process = subprocess.Popen(
                args, stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                stdout=out, stderr=err, cwd=cwd,
                env=dict(env) if env is not None else environment(), start_new_session=True,
                preexec_fn=functools.partial(_die_with_parent, os.getpid()),
                pass_fds=tuple(pass_fds))
        except OSError as error:
            raise Refused(f"{program} cannot be started: {error.strerror}; is it installed? "
                          "tools/install-dependencies installs what the release tools "
                          "need") from None
        with _lock:
            stopped = _closed > 0
            if not stopped:
                _groups[process.pid] = process
    if stopped:
        # end_all ran while Popen was starting this one, and cannot have seen it.
        _end_group(process, expired=False)
        process.communicate()
        raise Stopped(program)
    _raise_lost_signal()  # the program is in _groups: ending the tool ends it
    timer = threading.Timer(limit, _end_group, (process,))
    timer.daemon = True
    timer.start()
    feeder = _feed(process, stdin) if stdin is not None else None
    over_cap = False
    try:
        if on_line is not None:
            _hand_over_lines(process, on_line)
            stdout, stderr = b"", b""
        else:
            stdout, stderr, over_cap = _collect(process, cap)
    finally:
        timer.cancel()
        # A timer that fired already ends the group first: only then may the process id be
        # forgotten (and the system hand it to another process).
        timer.join()
        if process.poll() is None:
            _end_group(process, expired=False)
        if feeder is not None:
            # The write ends once no one holds the pipe's other end: a program that left a
            # helper holding it (its group outlived it) has that group ended.
            feeder.join(POLL)
            while feeder.is_alive() and _group_alive(process.pid):
                _signal_group(process.pid, signal.SIGKILL)
                feeder.join(POLL)
        for stream in (process.stdout, process.stderr):
            if stream is not None:
                stream.close()
        process.wait()  # ended above: reaped before its ID is forgotten
        with _lock:
            _groups.pop(process.pid, None)
            _ended_at.pop(process.pid, None)
            timed_out = process.pid in _expired
            _expired.discard(process.pid)
    if timed_out:
        raise TimedOut(program, limit)
    if over_cap:
        raise Refused(f"{program} wrote more than {cap} bytes and was ended: more than any "
                      "file the tools read can account for")
    return Result(process.returncode, stdout, stderr)


def _collect(process: subprocess.Popen[bytes], cap: int) -> tuple[bytes, bytes, bool]:
    """The program's output and error until both end, and whether it wrote more than CAP
    bytes in all (then its group is ended, and what it wrote is dropped); then waits for it
    to end. Waits in steps (see the module's notes)."""
    kept: dict[int, list[bytes]] = {}
    with selectors.DefaultSelector() as selector:
        for stream in (process.stdout, process.stderr):
            if stream is not None:
                kept[stream.fileno()] = []
                selector.register(stream.fileno(), selectors.EVENT_READ)
        total = 0
        while selector.get_map() and not _given_up(process):
            _raise_lost_signal()
            for key, _ in selector.select(POLL):
                chunk = os.read(key.fd, 65536)
                if not chunk:
                    selector.unregister(key.fd)
                    continue
                total += len(chunk)
                if total > cap:
                    _end_group(process, expired=False)
                    _wait(process)
                    return b"", b"", True
                kept[key.fd].append(chunk)
    _wait(process)
    out = b"".join(kept[process.stdout.fileno()]) if process.stdout is not None else b""
    err = b"".join(kept[process.stderr.fileno()]) if process.stderr is not None else b""
    return out, err, False


def _given_up(process: subprocess.Popen[bytes]) -> bool:
    """Whether the reading of PROCESS's output stops before its end: its group was ended more
    than GRACE seconds ago and the program is gone. What still holds its pipes then (a helper
    that left the group and outlived the ending) is waited for no longer."""
    with _lock:
        ended = _ended_at.get(process.pid)
    return ended is not None and time.monotonic() - ended > GRACE and process.poll() is not None


def _wait(process: subprocess.Popen[bytes]) -> None:
    while True:
        _raise_lost_signal()
        try:
            process.wait(POLL)
            return
        except subprocess.TimeoutExpired:
            pass


def _hand_over_lines(process: subprocess.Popen[bytes], on_line: Callable[[str], None]) -> None:
    """Hands each line the program writes to ON_LINE, then waits for it to end."""
    assert process.stdout is not None
    source = process.stdout.fileno()
    pending = b""
    with selectors.DefaultSelector() as selector:
        selector.register(source, selectors.EVENT_READ)
        while not _given_up(process):
            _raise_lost_signal()
            if not selector.select(POLL):
                continue
            chunk = os.read(source, 65536)
            if not chunk:
                break
            *lines, pending = (pending + chunk).split(b"\n")
            for line in lines:
                on_line(line.decode("utf-8", errors="replace"))
    if pending:
        on_line(pending.decode("utf-8", errors="replace"))
    _wait(process)


def result_of(future: Future[T]) -> T:
    """FUTURE's outcome, once it is done, waited for in steps (see the module's notes)."""
    while not future.done():
        _raise_lost_signal()
        wait_for_futures([future], timeout=POLL)
    return future.result()


def wait_all(futures: Iterable[Future[T]]) -> None:
    """Waits until every one of FUTURES is done, in steps (see the module's notes)."""
    pending = set(futures)
    while pending:
        _raise_lost_signal()
        _, pending = wait_for_futures(pending, timeout=POLL)


def _feed(process: subprocess.Popen[bytes], data: bytes) -> threading.Thread:
    """Writes DATA to the child's input, whole, then closes it, from a thread of its own while
    its output is read (one of the two would wait for the other forever once a pipe is full,
    and a program may read its input as late as it likes)."""
    given = process.stdin
    assert given is not None
    pipe: IO[bytes] = given  # a name of its own, so that the thread below sees it as not None

    def write() -> None:
        try:
            pipe.write(data)
        except OSError:  # it ended without reading all of it
            pass
        try:
            pipe.close()
        except OSError:
            pass
    thread = threading.Thread(target=write, daemon=True)
    thread.start()
    return thread


def _end_group(process: subprocess.Popen[bytes], expired: bool = True) -> None:
    """TERM to the process group, and to every descendant that left it (a session of its own,
    or an orphan handed to the tool as their reaper), then KILL after GRACE seconds to any of
    it that is left."""
    with _lock:
        _ended_at.setdefault(process.pid, time.monotonic())
        if expired:
            _expired.add(process.pid)
    # Found before the group ends: a descendant whose parent ends goes to another.
    strays = _Strays(_descendants(process.pid) | _orphans())
    _signal_group(process.pid, signal.SIGTERM)
    strays.signal(signal.SIGTERM)
    deadline = time.monotonic() + GRACE
    while time.monotonic() < deadline:
        reap_orphans()  # one of the group that ended as an orphan is no longer in it
        if process.poll() is not None and not _group_alive(process.pid) and not strays.alive():
            break
        time.sleep(0.05)  # how often it looks; a group slower to end only costs more looks
    else:
        _signal_group(process.pid, signal.SIGKILL)
    strays.signal(signal.SIGKILL)
    strays.close()
    reap_orphans()


class _Strays:
    """Processes held by pidfd, so that a signal never reaches another process that took the
    ID of one that ended."""

    def __init__(self, pids: Iterable[int]) -> None:
        self.fds: list[int] = []
        for pid in pids:
            try:
                self.fds.append(os.pidfd_open(pid))
            except OSError:
                pass  # ended already

    def signal(self, signum: int) -> None:
        for fd in self.fds:
            try:
                signal.pidfd_send_signal(fd, signum)
            except OSError:
                pass

    def alive(self) -> bool:
        alive = False
        for fd in self.fds:
            try:
                signal.pidfd_send_signal(fd, 0)
                alive = alive or not _is_zombie_fd(fd)
            except OSError:
                pass
        return alive

    def close(self) -> None:
        for fd in self.fds:
            os.close(fd)
        self.fds = []


def _is_zombie_fd(fd: int) -> bool:
    # A pidfd becomes readable once its process has ended (a zombie included).
    ready = selectors.DefaultSelector()
    try:
        ready.register(fd, selectors.EVENT_READ)
        return bool(ready.select(0))
    finally:
        ready.close()


def _parents() -> dict[int, int]:
    """Every process's parent, by process ID, as /proc shows them now."""
    parents: dict[int, int] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as file:
                fields = file.read().rpartition(b")")[2].split()
            parents[int(entry)] = int(fields[1])
        except (OSError, IndexError, ValueError):
            pass  # ended while the list was read
    return parents


def _descendants(pid: int) -> set[int]:
    """PID's descendants still running, whatever group or session they moved to."""
    children: dict[int, list[int]] = {}
    for child, parent in _parents().items():
        children.setdefault(parent, []).append(child)
    found: set[int] = set()
    todo = [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            if child not in found:
                found.add(child)
                todo.append(child)
    return found


def _orphans() -> set[int]:
    """The tool's children that it did not start: processes whose parent ended before them,
    handed to the tool as their reaper (see `become_reaper`), and their descendants."""
    with _starting, _lock:
        ours = set(_groups)
        parents = _parents()
        me = os.getpid()
        found = {pid for pid, parent in parents.items() if parent == me and pid not in ours}
    for pid in list(found):
        found |= _descendants(pid)
    return found


def reap_orphans() -> None:
    """Reaps the tool's children that it did not start and that have ended."""
    with _starting, _lock:
        ours = set(_groups)
        for pid, parent in _parents().items():
            if parent == os.getpid() and pid not in ours:
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass


def become_reaper() -> None:
    """Makes the tool the reaper of whatever its programs leave behind: a process whose parent
    ends becomes the tool's child, not init's, so that `_end_group` and `ended` find it and
    end it however it left its group or session."""
    _libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def _signal_group(pgid: int, signum: int) -> None:
    try:
        os.killpg(pgid, signum)
    except (ProcessLookupError, PermissionError):
        pass


def _group_alive(pgid: int) -> bool:
    """Whether a process of group PGID still runs. One that has ended but is not yet reaped
    (a zombie) does not: an orphan of the group waits for the system's first process to reap
    it, which may take seconds, or never come in a container whose first process reaps
    nothing; counting it would make every end wait out the whole GRACE."""
    try:
        os.killpg(pgid, 0)
    except (ProcessLookupError, PermissionError):
        return False
    try:
        entries = list(os.scandir("/proc"))
    except OSError:
        return True
    for entry in entries:
        if not entry.name.isdigit():
            continue
        try:
            with open(f"/proc/{entry.name}/stat", "rb") as stat:
                # pid (comm) state ppid pgrp ...: comm may hold anything, even ")".
                fields = stat.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue  # it ended while the folder was read
        if len(fields) > 2 and fields[2] == str(pgid).encode() and fields[0] != b"Z":
            return True
    return False


@contextmanager
def closed() -> Iterator[None]:
    """Within the block, `run` starts nothing: for stopping a batch of work whose threads may
    be starting their next program while `end_all` ends the ones that run."""
    global _closed
    with _lock:
        _closed += 1
    try:
        yield
    finally:
        with _lock:
            _closed -= 1


def end_all() -> None:
    """Ends every group still running and whatever left them: TERM to all at once, then KILL to
    what is left. Call it within `closed` (or after `ended`), else a start racing with it may be
    missed."""
    with _lock:
        running = list(_groups.values())
        now = time.monotonic()
        for process in running:
            _ended_at.setdefault(process.pid, now)
    strays = _Strays(set().union(*(_descendants(p.pid) for p in running), _orphans()))
    for process in running:
        _signal_group(process.pid, signal.SIGTERM)
    strays.signal(signal.SIGTERM)
    deadline = time.monotonic() + GRACE
    while time.monotonic() < deadline and (any(_group_alive(p.pid) for p in running)
                                           or strays.alive()):
        for process in running:
            process.poll()
        reap_orphans()
        time.sleep(0.05)  # as in _end_group
    strays.signal(signal.SIGKILL)
    strays.close()
    for process in running:
        _signal_group(process.pid, signal.SIGKILL)
        try:
            # KILL cannot be refused: the wait is only for the kernel to reap it. One still
            # there is left to its thread's own wait (`run` reaps what it started).
            process.wait(GRACE)
        except subprocess.TimeoutExpired:
            pass
    reap_orphans()


def on_exit(cleanup: Callable[[], None]) -> Callable[[], None]:
    """Registers CLEANUP to run when the tool ends, however it ends; gives it back, so that
    `forget` can drop it once its work is done."""
    with _lock:
        _cleanups.append(cleanup)
    return cleanup


def forget(cleanup: Callable[[], None]) -> None:
    with _lock:
        if cleanup in _cleanups:
            _cleanups.remove(cleanup)


def temporary_folder(beside: Path, prefix: str) -> Path:
    """A new folder in BESIDE's parent (so that a rename can put it in BESIDE's place), removed
    when the tool ends unless `keep` takes it."""
    made = Path(tempfile.mkdtemp(prefix=f".{beside.name}.{prefix}.", dir=beside.parent))
    _temporary[made] = on_exit(lambda: shutil.rmtree(made, ignore_errors=True))
    return made


def scratch_folder(prefix: str) -> Path:
    """A new folder under TMPDIR, removed when the tool ends."""
    made = Path(tempfile.mkdtemp(prefix=f"vimo-{prefix}."))
    _temporary[made] = on_exit(lambda: shutil.rmtree(made, ignore_errors=True))
    return made


_temporary: dict[Path, Callable[[], None]] = {}


def keep(folder: Path) -> None:
    """FOLDER, made by temporary_folder, is no longer removed at the end."""
    cleanup = _temporary.pop(folder, None)
    if cleanup is not None:
        forget(cleanup)


def ended() -> None:
    """The tool's last word: from now on nothing is started (the threads of its work may still
    be finishing); what still runs is ended, then the clean-ups run, newest first."""
    global _closed
    with _lock:
        _closed += 1
    end_all()
    with _lock:
        cleanups = list(reversed(_cleanups))
        _cleanups.clear()
    for cleanup in cleanups:
        try:
            cleanup()
        except Exception:  # noqa: BLE001 - every clean-up gets its turn
            pass


def reopen() -> None:
    """Undoes every `ended`: only for a process that goes on after it (the unit tests)."""
    global _closed
    with _lock:
        _closed = 0
    take_signal()


def _interrupt(signum: int, frame: FrameType | None) -> None:
    global _signalled
    # Once is enough: a second Ctrl-C while cleaning up must not cut the clean-up short.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    _signalled = signum
    if not _fragile(frame):
        raise Interrupted(signum)
    # Kept for the next moment the tool looks (`_raise_lost_signal`): each wait of the main
    # thread looks at every step, and `run` once its program is started.


# Where an exception must not be raised: the library code that starts a program (and the
# hooks that run around its fork: the logging module's, for one), that starts a thread, or
# runs at the interpreter's exit. Python prints an exception raised in such a hook with a
# traceback and drops it ("Exception ignored in ..."), and one raised half-way through may
# leave a lock held.
FRAGILE = {("subprocess.py", "_execute_child"), ("subprocess.py", "__init__"),
           ("threading.py", "start"), ("threading.py", "_bootstrap_inner"),
           ("atexit", ""), ("logging", ""), ("weakref.py", ""), ("_weakrefset.py", "")}


def _fragile(frame: FrameType | None) -> bool:
    while frame is not None:
        path = frame.f_code.co_filename.replace("\\", "/")
        name = frame.f_code.co_name
        for place, function in FRAGILE:
            if (path.endswith("/" + place) or f"/{place}/" in path) and function in ("", name):
                return True
        frame = frame.f_back
    return False


def _raise_lost_signal() -> None:
    """A signal that came at a moment where no exception may be raised (see FRAGILE) is raised
    here, at the next moment that is safe: after Popen, and at each step of every wait of the
    main thread."""
    global _signalled
    if _signalled is not None and threading.current_thread() is threading.main_thread():
        signum, _signalled = _signalled, None
        raise Interrupted(signum)


def take_signal() -> None:
    """The front has the Interrupted of the last signal: none is lost any more."""
    global _signalled
    _signalled = None


def catch_signals() -> None:
    become_reaper()
    signal.signal(signal.SIGINT, _interrupt)
    signal.signal(signal.SIGTERM, _interrupt)


class Held:
    """Signals held off while a step must not be cut short (the swap of an output folder);
    one that came meanwhile is an `Interrupted` once the step is done, unless the tool had
    already stopped listening (it is cleaning up after an earlier one)."""

    def __init__(self) -> None:
        self.pending: int | None = None
        self._before: list[signal._HANDLER] = []

    def __enter__(self) -> Held:
        def hold(signum: int, _frame: FrameType | None) -> None:
            self.pending = signum
        self._before = [signal.signal(signum, hold) for signum in (signal.SIGINT, signal.SIGTERM)]
        return self

    def __exit__(self, *_: object) -> None:
        for signum, handler in zip((signal.SIGINT, signal.SIGTERM), self._before):
            signal.signal(signum, signal.SIG_DFL if handler is None else handler)
        if self.pending is not None and signal.SIG_IGN not in self._before:
            _interrupt(self.pending, None)
