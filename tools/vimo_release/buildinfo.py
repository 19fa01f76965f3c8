"""What a release was built from, its BUILDINFO, as typed data: build-tenants writes it (the
release's, and each bundle's, which names no other tenant), merge-release joins only parts
whose BUILDINFO agree, and verify-release rebuilds a release from it.

Read, it is read strictly: one "KEY VALUE" a line, '#' lines aside. BUILDINFO comes from
whoever handed the release over and is not signed, so it may name only the launcher's own
settings (`settings`): anything else that reaches cmake can run commands (a compiler
launcher, a toolchain file, a script to include).
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field

from . import anonymous
from .settings import name_of as setting_name
from .settings import problem as setting_problem
from .voice import Refused

# The Debian packages whose versions shape a release's bytes (the compiler, its runtime and
# headers, the binutils, CMake and Ninja, wixl and the libraries it packs with, msitools for
# the per-machine twin, osslsigncode), sorted so that BUILDINFO stays the same from run to run.
SHAPING_PACKAGES = (
    "binutils-mingw-w64-x86-64",
    "cmake",
    "g++-mingw-w64-x86-64-win32",
    "gcc-mingw-w64-base",
    "gcc-mingw-w64-x86-64-win32",
    "gcc-mingw-w64-x86-64-win32-runtime",
    "libgcab-1.0-0",
    "libmsi0",
    "mingw-w64-common",
    "mingw-w64-x86-64-dev",
    "msitools",
    "ninja-build",
    "osslsigncode",
    "wixl",
    "wixl-data",
)
SLUG = re.compile(r"[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?")
# A release records about 15 packages: far more is no BUILDINFO that build-tenants wrote.
MAX_PACKAGES = 100
ONCE = ("commit", "source", "epoch", "signed", "certificate", "bundle", "shard", "diagnostic")
# The line of a release (and each of its bundles) that ships the admins' diagnostic; a release
# made before it shipped one has none, and verifies as it did.
DIAGNOSTIC_LINE = "diagnostic VimoDiagnose.exe"
NOTHING_RUN = "; nothing was run"


def shaping_packages() -> list[str]:
    return list(SHAPING_PACKAGES)


@dataclass
class Settings:
    """The launcher settings of a run: COMMON go to every build, ORDINARY (the fallback
    address) to the ordinary launcher Vimo alone."""

    common: list[str] = field(default_factory=list)
    ordinary: list[str] = field(default_factory=list)

    def add(self, argument: str) -> None:
        if argument.startswith(("-DVIMO_DEFAULT_URL=", "-DVIMO_DEFAULT_URL:")):
            self.ordinary.append(argument)
        else:
            self.common.append(argument)


@dataclass
class BuildInfo:
    commit: str = ""
    source: str = ""
    epoch: str = ""
    signed: str = ""
    certificate: str = ""
    bundle: str = ""
    # Whether it ships VimoDiagnose.exe (its "diagnostic" line).
    diagnostic: bool = False
    slugs: list[str] = field(default_factory=list)
    common: list[str] = field(default_factory=list)
    ordinary: list[str] = field(default_factory=list)
    packages: list[tuple[str, str]] = field(default_factory=list)
    # Written, not read back: the part of a sharded release ("K/N"), and the "tool ..." and
    # "package ..." lines of what built it.
    shard: tuple[int, int] = (1, 1)
    tools: list[str] = field(default_factory=list)

    @property
    def names(self) -> list[str]:
        """The launchers it holds, in the release's order: Vimo first."""
        if self.bundle:
            return [self.bundle]
        return ["Vimo", *(f"Vimo-{slug}" for slug in self.slugs)]

    def setting(self, name: str) -> str | None:
        """The value of the common setting NAME, the last one given."""
        value = None
        for argument in self.common:
            if setting_name(argument) == name:
                value = argument.split("=", 1)[1]
        return value


    def text(self, bundle: str | None = None) -> str:
        """BUILDINFO of the release (or of its part), or with a launcher's name that of its
        bundle, which names no other tenant."""
        what = "this folder" if bundle is None else bundle
        lines = [f"# What {what} was built from: tools/verify-release rebuilds it from this.",
                 f"commit {self.commit}", f"source {self.source}", f"epoch {self.epoch}",
                 f"signed {self.signed}"]
        if self.certificate:
            lines.append(f"certificate {self.certificate}")
        if self.diagnostic:
            lines.append(DIAGNOSTIC_LINE)
        if bundle is None:
            index, count = self.shard
            if count != 1:
                lines.append(f"shard {index}/{count}")
            lines += [f"tenant {slug}" for slug in self.slugs]
        else:
            lines.append(f"bundle {bundle}")
            if bundle != "Vimo":
                lines.append(f"tenant {bundle.removeprefix('Vimo-')}")
        lines += [f"common {argument}" for argument in self.common]
        if bundle in (None, "Vimo"):
            lines += [f"ordinary {argument}" for argument in self.ordinary]
        lines += self.tools
        return "\n".join(lines) + "\n"


class _Line:
    def __init__(self, number: int, text: str) -> None:
        self.number = number
        self.text = text

    def bad(self, what: str) -> Refused:
        # A stranger's text may hold a customer's name: with VIMO_ANONYMOUS_LOG=1 it is not shown.
        if anonymous.ENABLED:
            return Refused(f"BUILDINFO:{self.number} is no line that BUILDINFO holds "
                           f"(VIMO_ANONYMOUS_LOG=1 hides its text){NOTHING_RUN}")
        return Refused(f"BUILDINFO:{self.number}: {what}{NOTHING_RUN}")


def parse(text: str) -> BuildInfo:
    """BUILDINFO's TEXT, read strictly; a Refused names the first line that is wrong."""
    info = BuildInfo()
    seen: set[str] = set()
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    for number, raw in enumerate(lines, 1):
        line = _Line(number, raw)
        if raw.startswith("#"):
            continue
        if " " not in raw:
            raise line.bad(f'"{raw}" is no KEY VALUE line')
        key, value = raw.split(" ", 1)
        if key in ONCE:
            if key in seen:
                raise line.bad(f"{key} comes twice")
            seen.add(key)
        _take(info, line, key, value)
    return info


def _take(info: BuildInfo, line: _Line, key: str, value: str) -> None:
    if key == "commit":
        if not re.fullmatch(r"[0-9a-f]{40}|[0-9a-f]{64}|unknown", value):
            raise line.bad(f'"{value}" is no commit')
        info.commit = value
    elif key == "source":
        if value not in ("clean", "modified", "unknown"):
            raise line.bad(f'source is "{value}", not clean, modified or unknown')
        info.source = value
    elif key == "epoch":
        if not re.fullmatch(r"[0-9]{1,12}", value):
            raise line.bad(f'epoch is "{value}", no number of seconds')
        info.epoch = value
    elif key == "signed":
        if value not in ("yes", "no"):
            raise line.bad(f'signed is "{value}", not yes or no')
        info.signed = value
    elif key == "tenant":
        if not SLUG.fullmatch(value):
            raise line.bad(f'"{value}" is no tenant slug')
        info.slugs.append(value)
    elif key in ("common", "ordinary"):
        _setting(info, line, key, value)
    elif key == "certificate":
        if not re.fullmatch(r"[0-9A-F]{2}(:[0-9A-F]{2}){31}", value):
            raise line.bad(f'"{value}" is no SHA-256 fingerprint')
        info.certificate = value
    elif key == "bundle":
        if not re.fullmatch(rf"Vimo(-{SLUG.pattern})?", value):
            raise line.bad(f'"{value}" is no launcher\'s name')
        info.bundle = value
    elif key == "shard":
        raise line.bad(f"this is part {value} of a release: join the parts with "
                       "tools/merge-release, then check the release")
    elif key == "diagnostic":
        if f"{key} {value}" != DIAGNOSTIC_LINE:
            raise line.bad(f'"{value}" is no diagnostic that a release ships')
        info.diagnostic = True
    elif key == "tool":
        pass  # what built it, for people to read
    elif key == "package":
        if not re.fullmatch(r"[a-z0-9][a-z0-9+.-]{0,99} [A-Za-z0-9.+~:-]{1,100}", value):
            raise line.bad(f'"{value}" is no Debian package and version')
        if len(info.packages) >= MAX_PACKAGES:
            raise line.bad(f"more than {MAX_PACKAGES} package lines: no build records so many")
        name, version = value.split(" ", 1)
        info.packages.append((name, version))
    else:
        raise line.bad(f'"{key}" is no key of a BUILDINFO')


def _setting(info: BuildInfo, line: _Line, key: str, value: str) -> None:
    problem = setting_problem(value)
    if problem:
        raise line.bad(problem)
    if re.match(r"-DVIMO_DEFAULT_URL[=:]", value):
        if key != "ordinary":
            raise line.bad("VIMO_DEFAULT_URL is a setting of the ordinary build alone")
        info.ordinary.append(value)
    else:
        if key != "common":
            raise line.bad("only VIMO_DEFAULT_URL is a setting of the ordinary build alone")
        info.common.append(value)


def check_launchers(info: BuildInfo) -> None:
    """What BUILDINFO must say beyond its lines' own rules."""
    if not info.epoch:
        raise Refused("BUILDINFO names no epoch")
    if not info.signed:
        raise Refused("BUILDINFO does not say whether it was signed")
    if info.bundle:
        # A bundle names its own tenant and no other; the ordinary launcher's names none.
        if info.bundle == "Vimo":
            if info.slugs:
                raise Refused("BUILDINFO of the bundle Vimo names a tenant")
        else:
            if info.slugs != [info.bundle[len("Vimo-"):]]:
                raise Refused(f"BUILDINFO of the bundle {info.bundle} names another tenant than "
                              f"{info.bundle[len('Vimo-'):]}")
            if info.ordinary:
                raise Refused(f"BUILDINFO of the bundle {info.bundle} names settings of the "
                              "ordinary launcher")
        return
    if not info.slugs:
        raise Refused("BUILDINFO names no tenant")
    seen: set[str] = set()
    for slug in info.slugs:
        if slug in seen:
            raise Refused(f"BUILDINFO names the tenant {slug} twice")
        seen.add(slug)


def bundle_text(lines: list[str], name: str) -> str:
    """What the release's BUILDINFO LINES say of the launcher NAME, as build-tenants writes
    it into that launcher's bundle (`BuildInfo.text(NAME)`): merge-release makes a bundle's
    BUILDINFO so, and verify-release checks it so, every other line kept as it stands."""
    out, named = [], False
    for line in lines:
        if line.startswith("# What this folder was built from:"):
            out.append(f"# What {name} was built from: tools/verify-release rebuilds it from this.")
        elif line.startswith("tenant "):
            if not named:
                named = True
                out.append(f"bundle {name}")
                if name != "Vimo":
                    out.append(f"tenant {name[len('Vimo-'):]}")
        elif line.startswith("ordinary "):
            if name == "Vimo":
                out.append(line)
        else:
            out.append(line)
    return "".join(f"{line}\n" for line in out)
