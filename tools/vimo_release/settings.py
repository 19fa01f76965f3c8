"""The launcher's own build settings: the only CMake definitions that build-tenants takes and
passes on. Anything else that reaches cmake can run commands (a compiler launcher, a toolchain
file, a script to include). The names are those of tools/lib/launcher-settings.txt, which the
shell tools' tools/lib/settings.bash reads too, so both agree. The values are checked by the
configure step's own rules, before anything is compiled.
"""

from __future__ import annotations

import os
import re
import stat
from pathlib import Path

NAMES_FILE = Path(__file__).resolve().parent.parent / "lib" / "launcher-settings.txt"
SETTING = re.compile(r"-D([A-Za-z0-9_]+)(:(STRING|FILEPATH|PATH))?=")
OURS = ("VIMO_TENANT", "VIMO_TENANT_BUILD")


def names() -> list[str]:
    return NAMES_FILE.read_text(encoding="ascii").split()


def problem(argument: str) -> str | None:
    """Why ARGUMENT is no -DNAME=VALUE (or -DNAME:TYPE=VALUE) of a launcher setting, or None."""
    if "\n" in argument or "\r" in argument:
        return "a setting holds a line break"
    found = SETTING.match(argument)
    if not found:
        return f'"{argument}" is no -DNAME=VALUE setting of the launcher'
    name = found.group(1)
    known = names()
    if name not in known:
        return f"{name} is no setting of the launcher (those are {' '.join(known)})"
    value = argument.split("=", 1)[1]
    if name == "VIMO_ICON" and value:
        return icon_problem(value)
    return None


def icon_problem(value: str) -> str | None:
    """The icon is read by the configure step and by windres: a FIFO or a device there would
    block them. Its content is the configure step's to check; stat opens nothing."""
    try:
        mode = os.stat(value).st_mode
    except OSError:
        return None
    if stat.S_ISREG(mode) or stat.S_ISDIR(mode):
        return None
    return (f'VIMO_ICON is "{value}", which is no regular file (a pipe, device or socket): '
            "VIMO_ICON names the .ico file of the launcher's icon")


def name_of(argument: str) -> str:
    """NAME of -DNAME=VALUE or -DNAME:TYPE=VALUE."""
    return argument[2:].split("=", 1)[0].split(":", 1)[0]


def reserved(argument: str) -> str | None:
    """The setting of ours that ARGUMENT names (VIMO_TENANT, VIMO_TENANT_BUILD), or None."""
    for name in OURS:
        if argument.startswith((f"-D{name}=", f"-D{name}:")):
            return argument.split("=", 1)[0]
    return None
