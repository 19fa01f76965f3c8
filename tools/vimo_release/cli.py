"""The command-line front that every release tool shares: the tool's own `main` runs inside
`front`, which gives it its voice, turns signals and refusals into the exit statuses of the
table in `voice`, and has the runner end whatever the tool started, however it ends.
"""

from __future__ import annotations

import os
import signal
import sys
from collections.abc import Callable, Sequence

from . import runner
from .voice import INTERRUPTED_INT, INTERRUPTED_TERM, REFUSED, USAGE, Refused, UsageError, Voice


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
        runner.ended()
        where = f": {state.output} is as it was" if state.output else ""
        voice.error(f"interrupted{where}")
        return INTERRUPTED_INT if interrupted.signum == signal.SIGINT else INTERRUPTED_TERM
    finally:
        # The tool's result stands: a signal now would cut the clean-up short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        runner.ended()
        for signum, handler in before:
            signal.signal(signum, signal.SIG_DFL if handler is None else handler)
