#!/usr/bin/env python3
"""The log filter of the shell tools (tools/lib/anonymous.bash starts it): the release
package's own, run as a program."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from vimo_release.anonymous import ENABLED, NOTE, Masker, main  # noqa: E402,F401

if __name__ == "__main__":
    main()
