"""Logs that name no customer: with VIMO_ANONYMOUS_LOG=1 in the environment, tools/build-tenants,
tools/merge-release and tools/verify-release print no tenant slug, for the logs of a CI system
that others read. A launcher is then "[launcher N]", N its place in the release: 1 for the
ordinary launcher Vimo, 2 for the list's first tenant, and so on (the order of BUILDINFO's
tenant lines, which name them). A launcher's name that is not in the release, such as one
from a doctored part or found inside a stranger's exe, is "[a launcher]", and so is a bare
slug where a message names a launcher found inside a stranger's file (OTHER: "the launcher
of acme", "the package of acme", "https://acme."), whether the release holds it or not. A
bundle checked alone names its launcher without a number.

Every tool's voice masks its messages with Masker (voice.Voice.names gives it the release's
launchers).
"""

from __future__ import annotations

import os
import re
from collections.abc import Iterable

ENABLED = os.environ.get("VIMO_ANONYMOUS_LOG") == "1"
LAUNCHER = re.compile(r"Vimo-([a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)(?![a-z0-9-])")
SLUG = r"[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?"
OTHER = re.compile(r"((?:the launcher of|the package of) |https://)"
                   rf"(?!the ordinary launcher)({SLUG})(?![a-z0-9-])")
NOTE = ("launchers are named by number (launcher 1 is Vimo, launcher N+1 the N-th tenant of "
        "the list): their names are in the release's own BUILDINFO")


class Masker:
    """Masks a text's tenant slugs: each launcher's name and each bare slug. NAMES are
    (NUMBER, NAME) pairs; a NUMBER of None masks the name as "[a launcher]"."""

    def __init__(self, names: Iterable[tuple[int | None, str]] = ()) -> None:
        self.number: dict[str, int | None] = {}
        for number, name in names:
            if name.startswith("Vimo-") and self.number.get(name[len("Vimo-"):]) is None:
                self.number[name[len("Vimo-"):]] = number
        slugs = sorted(self.number, key=len, reverse=True)
        self.bare = (re.compile(r"(?<![A-Za-z0-9-])(" + "|".join(map(re.escape, slugs))
                                + r")(?![A-Za-z0-9-])") if slugs else None)

    @staticmethod
    def _named(number: int | None) -> str:
        return f"[launcher {number}]" if number else "[a launcher]"

    def _launcher(self, found: re.Match[str]) -> str:
        return self._named(self.number.get(found.group(1)))

    def mask(self, text: str) -> str:
        text = LAUNCHER.sub(self._launcher, text)
        if self.bare:
            text = self.bare.sub(lambda found: self._named(self.number[found.group(1)]), text)
        return OTHER.sub(lambda found: found.group(1) + self._named(
            self.number.get(found.group(2))), text)
