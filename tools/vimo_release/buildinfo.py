"""What a release was built from, as build-tenants writes it into BUILDINFO (the release's, and
each bundle's, which names no other tenant): tools/verify-release rebuilds a release from it,
and tools/merge-release joins only parts whose BUILDINFO agree.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

# The Debian packages whose versions shape a release's bytes (the compiler, its runtime and
# headers, the binutils, CMake and Ninja, wixl and the libraries it packs with, msitools for
# the per-machine twin, osslsigncode), sorted so that BUILDINFO stays the same from run to
# run: one a line in tools/lib/shaping-packages.txt, which tools/lib/packages.bash reads too.
PACKAGES_FILE = Path(__file__).resolve().parent.parent / "lib" / "shaping-packages.txt"


def shaping_packages() -> list[str]:
    return PACKAGES_FILE.read_text(encoding="ascii").split()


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
    commit: str
    source: str
    epoch: int
    signed: bool
    certificate: str
    slugs: list[str]
    settings: Settings
    shard: tuple[int, int] = (1, 1)
    tools: list[str] = field(default_factory=list)

    def text(self, bundle: str | None = None) -> str:
        """BUILDINFO of the release (or of its part), or with a launcher's name that of its
        bundle, which names no other tenant."""
        what = "this folder" if bundle is None else bundle
        lines = [f"# What {what} was built from: tools/verify-release rebuilds it from this.",
                 f"commit {self.commit}", f"source {self.source}", f"epoch {self.epoch}",
                 f"signed {'yes' if self.signed else 'no'}"]
        if self.certificate:
            lines.append(f"certificate {self.certificate}")
        if bundle is None:
            index, count = self.shard
            if count != 1:
                lines.append(f"shard {index}/{count}")
            lines += [f"tenant {slug}" for slug in self.slugs]
        else:
            lines.append(f"bundle {bundle}")
            if bundle != "Vimo":
                lines.append(f"tenant {bundle.removeprefix('Vimo-')}")
        lines += [f"common {argument}" for argument in self.settings.common]
        if bundle in (None, "Vimo"):
            lines += [f"ordinary {argument}" for argument in self.settings.ordinary]
        lines += self.tools
        return "\n".join(lines) + "\n"
