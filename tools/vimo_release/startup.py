"""A tool's first moment: from the first line of its script until the front takes over
(`cli.front`, which turns INT and TERM into `runner.Interrupted`), a signal ends the tool at
once with its one line and the signal's exit status. Nothing has been started or written
yet that would need ending or putting back, and the tool's modules are still being imported:
no exception is raised there (an import cut short prints a traceback)."""

from __future__ import annotations

import os
import signal
import sys
from types import FrameType

from .voice import INTERRUPTED_INT, INTERRUPTED_TERM


def begin(tool: str) -> None:
    def interrupted(signum: int, _frame: FrameType | None) -> None:
        try:
            sys.stderr.write(f"{tool}: interrupted\n")
            sys.stderr.flush()
        finally:
            os._exit(INTERRUPTED_INT if signum == signal.SIGINT else INTERRUPTED_TERM)

    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)
