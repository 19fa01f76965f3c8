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
import sys
import tempfile
import traceback
from collections.abc import Callable, Sequence

from . import runner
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


def without_secret(argv: Sequence[str]) -> None:
    """A tool that signs nothing starts itself again at once without the signing password in
    its environment: deleting it from os.environ would leave it in the environment block that
    /proc/PID/environ shows for the whole run."""
    if runner.SECRET in os.environ:
        env = {k: v for k, v in os.environ.items() if k != runner.SECRET}
        os.execve(sys.executable, [sys.executable, *argv], env)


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
