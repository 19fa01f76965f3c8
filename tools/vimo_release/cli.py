"""The command-line front that every release tool shares: the tool's own `main` runs inside
`front`, which gives it its voice, turns signals and refusals into the exit statuses of the
table in `voice`, and has the runner end whatever the tool started, however it ends.

An error that the tool did not foresee is its own fault, not its input's: one line says so,
with an exit status of its own (FAULT), and the traceback goes to a file of its own in TMPDIR
that the line names, for a bug report; it is not printed, since it may quote a stranger's
bytes at length.
"""

from __future__ import annotations

import os
import re
import signal
import stat
import sys
import tempfile
import traceback
from collections.abc import Callable, Sequence
from pathlib import Path

from . import reader, runner
from .voice import (FAULT, INTERRUPTED_INT, INTERRUPTED_TERM, REFUSED, USAGE, Refused,
                    UsageError, Voice, printable)


def whole_number(text: str, option: str, least: int = 1, most: int = 9999) -> int:
    """TEXT, the value of OPTION, as a whole number from LEAST to MOST, written in the digits
    0 to 9 alone (Python's int() and isdigit() take "²" and other scripts' digits too); a
    UsageError otherwise."""
    if re.fullmatch(r"[0-9]{1,9}", text) and least <= int(text) <= most:
        return int(text)
    raise UsageError(f"{option} {printable(text)} is no number from {least} to {most}")


def fault(tool: str, voice: Voice) -> int:
    """The current exception, an error the tool did not foresee: its traceback into a file of
    its own, one line naming that file. Gives FAULT."""
    kind = sys.exc_info()[0]
    name = kind.__name__ if kind is not None else "error"
    try:
        handle, path = tempfile.mkstemp(prefix=f"vimo-{tool}-fault.", suffix=".txt")
        with os.fdopen(handle, "w", encoding="utf-8", errors="backslashreplace") as kept:
            kept.write(f"{tool}, Python {sys.version.split()[0]}\n{traceback.format_exc()}")
        where = f"its details are in {path}: send that file with a bug report"
    except OSError as error:
        where = f"its details could not be kept ({error.strerror})"
    voice.error(f"a fault of {tool} itself, not of what it was given ({name}); {where}")
    return FAULT


# The secrets ---------------------------------------------------------------------------------
# Each secret of runner.SECRETS comes either from the file that NAME_FILE names (how the CI
# examples give them: no shell then holds the secret itself) or from the variable NAME (a
# person at a terminal). A process's starting environment stays readable in /proc/PID/environ
# for as long as it runs, to every process of the same user, even after the variable is
# deleted: so a tool given a secret in its environment starts itself again at once, in the
# same process (exec), without it, and hands the secrets on in an inherited memory file that
# the new start reads and closes before anything else happens. HANDOVER names that file's
# descriptor and, as the mark of this restart, the process ID, which exec keeps.
HANDOVER = "VIMO_SECRETS_FD"
FILE_SUFFIX = "_FILE"
# A password, a PIN or a key of 64 hex digits is far shorter; more is no secret of this kind.
MAX_SECRET = 4096

_handed: dict[str, bytes] = {}
_read: dict[str, bytes | None] = {}


def without_secret(argv: Sequence[str]) -> None:
    """The first thing every tool does: takes the secrets a restart of its own handed on,
    else, with any secret in the environment, starts the tool again (ARGV) without them. A
    HANDOVER that is not this process's own is ignored, with a warning."""
    _take_handover(Path(argv[0]).name if argv else "tool")
    given = [name for name in runner.SECRETS if name.encode() in os.environb]
    if not given:
        return
    env = {key: value for key, value in os.environb.items()
           if key.decode("utf-8", "surrogateescape") not in (*runner.SECRETS, HANDOVER)}
    carried = os.memfd_create("vimo-secrets", 0)
    os.set_inheritable(carried, True)  # by the new start; it starts nothing before it reads it
    os.write(carried, b"".join(name.encode() + b"=" + os.environb[name.encode()] + b"\0"
                               for name in given))
    os.lseek(carried, 0, os.SEEK_SET)
    env[HANDOVER.encode()] = f"{carried}:{os.getpid()}".encode()
    os.execve(sys.executable, [sys.executable, *argv], env)


def _take_handover(tool: str) -> None:
    value = os.environ.pop(HANDOVER, None)
    if value is None:
        return
    found = re.fullmatch(r"([0-9]{1,4}):([0-9]{1,10})", value)
    fd = int(found.group(1)) if found else -1
    try:
        ours = (found is not None and int(found.group(2)) == os.getpid() and fd >= 3
                and stat.S_ISREG(os.fstat(fd).st_mode))
    except OSError:
        ours = False
    if not ours:
        Voice(tool).warn(f"ignoring {HANDOVER} from the environment: only the tool's own "
                         "restart sets it")
        return
    chunks = []
    while chunk := os.read(fd, 65536):
        chunks.append(chunk)
    os.close(fd)
    for entry in b"".join(chunks).split(b"\0")[:-1]:
        name, _, secret = entry.partition(b"=")
        _handed[name.decode()] = secret


def secret(name: str) -> bytes | None:
    """The secret NAME (one of runner.SECRETS): from the environment the tool started with, or
    the file that NAME_FILE names, without one line end at its end. An empty one counts as
    none (what a CI system gives for a secret it does not have): None. Both ways at once, a
    file that is no regular file, and a secret over MAX_SECRET bytes are refused."""
    if name not in _read:
        _read[name] = _secret(name)
    return _read[name]


def _secret(name: str) -> bytes | None:
    file_variable = name + FILE_SUFFIX
    path = os.environ.get(file_variable)
    handed = _handed.get(name) or os.environb.get(name.encode()) or None
    if handed is not None and path:
        raise Refused(f"{name} and {file_variable} are both set: give the secret one way")
    if handed is not None:
        if len(handed) > MAX_SECRET:
            raise Refused(f"{name} is longer than {MAX_SECRET} bytes: no secret of the tools")
        return handed
    if not path:
        return None
    data = reader.read_named(path, MAX_SECRET + 2, f"a secret file ({file_variable})")
    data = data[:-2] if data.endswith(b"\r\n") else data[:-1] if data.endswith(b"\n") else data
    if len(data) > MAX_SECRET:
        raise Refused(f"{file_variable} names a file longer than {MAX_SECRET} bytes: no secret "
                      "of the tools")
    return data or None


def missing(name: str) -> str:
    """Why the secret NAME is missing, in words: the variable is not set, or the file named
    holds nothing."""
    path = os.environ.get(name + FILE_SUFFIX)
    if path:
        return f"{name}{FILE_SUFFIX} names {printable(path)}, which is empty"
    return f"{name} is not set"


def forget_secrets() -> None:
    """Only for the unit tests: the secrets are read again at their next use."""
    _handed.clear()
    _read.clear()


class State:
    """What the tool tells the front as it goes: the folder an interruption leaves as it was."""

    def __init__(self) -> None:
        self.output: str | None = None


def front(tool: str, main: Callable[[Voice, State, list[str]], int], argv: list[str],
          usage: str) -> int:
    """Runs MAIN(voice, state, arguments) and gives the tool's exit status."""
    voice = Voice(tool)
    state = State()
    before = [(signum, signal.getsignal(signum)) for signum in (signal.SIGINT, signal.SIGTERM)]
    try:
        runner.catch_signals()
        return main(voice, state, argv)
    except UsageError as error:
        if str(error):
            voice.error(f"{error}")
        voice.error(usage)
        return USAGE
    except Refused as error:
        voice.error(str(error))
        return REFUSED
    except runner.Interrupted as interrupted:
        runner.take_signal()
        runner.ended()
        where = f": {state.output} is as it was" if state.output else ""
        voice.error(f"interrupted{where}")
        return INTERRUPTED_INT if interrupted.signum == signal.SIGINT else INTERRUPTED_TERM
    except Exception:  # noqa: BLE001 - what no one foresaw, named as the tool's own fault
        return fault(tool, voice)
    finally:
        # The tool's result stands: a signal now would cut the clean-up short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        runner.ended()
        for signum, handler in before:
            signal.signal(signum, signal.SIG_DFL if handler is None else handler)
