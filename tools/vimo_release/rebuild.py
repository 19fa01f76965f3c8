"""The rebuild of a release's launchers from their sources, as the verifier chose them: the
commit's own tools/build-tenants for a release (or a shard of one), cmake alone for one
launcher's bundle, the way tools/build builds it. It runs under a time limit of its own
(VIMO_REBUILD_TIME_LIMIT seconds, an hour unless set: a rebuild of many launchers takes long),
writes all it says to the build root's build.log, and shows its progress as it goes.
"""

from __future__ import annotations

import os
import re
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import TextIO

from . import buildinfo, git, runner, settings
from .voice import Output, Refused

DEFAULT_LIMIT = 3600
PROGRESS = re.compile(r"\[(\d+)/(\d+)\] (.*)")
# What the rebuild gets of the verifier's environment, beyond the runner's own.
KEEP = ("VIMO_ANONYMOUS_LOG", "VIMO_TOOL_TIME_LIMIT", "TERM")


def time_limit() -> int:
    text = os.environ.get("VIMO_REBUILD_TIME_LIMIT", str(DEFAULT_LIMIT))
    if not re.fullmatch(r"[1-9][0-9]{0,6}", text):
        raise Refused(f"VIMO_REBUILD_TIME_LIMIT={text} is no number of seconds; nothing was run")
    return int(text)


@dataclass
class Plan:
    """What to rebuild, and where."""

    info: buildinfo.BuildInfo
    source: Path
    root: Path
    jobs: int
    overrides: list[str] = field(default_factory=list)
    shard: tuple[int, int] | None = None

    @property
    def log(self) -> Path:
        return self.root / "build.log"

    def settings(self) -> list[str]:
        """The recorded settings, with those given on the command line in place of any of
        the same name."""
        given = {settings.name_of(argument) for argument in self.overrides}
        recorded = [argument for argument in [*self.info.common, *self.info.ordinary]
                    if settings.name_of(argument) not in given]
        return recorded + self.overrides

    def exe(self, name: str) -> Path:
        if self.info.bundle:
            return self.root / "build" / f"{name}.exe"
        return self.root / "dist" / f"{name}.exe"

    def description(self, name: str) -> Path:
        if self.info.bundle:
            return self.root / "build" / f"{name}.package"
        # One build tree for all; a commit from before that had one per launcher.
        shared = self.root / "build/release" / f"{name}.package"
        return shared if shared.is_file() else self.root / "build" / name / f"{name}.package"


def take_sources(repo: Path, commit: str, into: Path) -> str:
    """The tree of COMMIT, from this clone, into the new folder INTO, each object checked
    against its id and the whole against the commit's tree id (git.take_tree): no replace
    ref, graft, attribute or filter of the clone's has a say. Gives the tree id."""
    return git.take_tree(repo, commit, into)


def check_icon(arguments: list[str]) -> None:
    """The icon, looked at again just before the build: a FIFO or device put in its place
    since the settings were checked would block the configure step and windres."""
    for argument in arguments:
        if settings.name_of(argument) == "VIMO_ICON":
            problem = settings.icon_problem(argument.split("=", 1)[1])
            if problem:
                raise Refused(f"{problem}; the rebuild did not start")


def commands(plan: Plan) -> list[list[str]]:
    settings = plan.settings()
    if plan.info.bundle:
        alone = [] if plan.info.bundle == "Vimo" else [f"-DVIMO_TENANT={plan.info.bundle[5:]}"]
        tree = str(plan.root / "build")
        # The diagnostic holds only the settings every launcher shares: a tenant's bundle,
        # whose BUILDINFO names no setting of the ordinary launcher, makes it all the same.
        diagnostic = ["VimoDiagnose"] if plan.info.diagnostic else []
        return [["cmake", "-S", str(plan.source), "--preset", "windows", "-B", tree, "--fresh",
                 "-DBUILD_TESTING=OFF", *settings, *alone],
                ["cmake", "--build", tree, "-j", str(plan.jobs), "--target", "Vimo",
                 *diagnostic]]
    tenants = plan.root / "tenants.txt"
    tenants.write_text("".join(f"{slug}\n" for slug in plan.info.slugs))
    script = plan.source / "tools/build-tenants"
    text = script.read_text(errors="replace")
    options = ["--jobs", str(plan.jobs)] if "--jobs" in text else []
    if plan.shard:
        if "--shard" not in text:
            raise Refused("the build-tenants of these sources cannot build a shard: verify the "
                          "whole release, without --shard")
        options += ["--shard", f"{plan.shard[0]}/{plan.shard[1]}"]
    return [[str(script), "--dist", str(plan.root / "dist"), "--build-root",
             str(plan.root / "build"), *options, str(tenants), *settings]]


def rebuild(plan: Plan, output: Output) -> None:
    """Runs the rebuild; a Refused naming the log when it fails or runs over its time."""
    limit = time_limit()
    argv = commands(plan)
    check_icon(plan.settings())
    env = runner.environment(keep=KEEP, extra={"SOURCE_DATE_EPOCH": plan.info.epoch})
    with open(plan.log, "w", encoding="utf-8", errors="replace") as log:
        show = _shower(output, log)
        for command in argv:
            try:
                result = runner.run(command, limit=limit, env=env, on_line=show)
            except Refused as refused:
                output.end_live()
                if "did not finish" in str(refused):
                    raise Refused(f"the rebuild did not finish within {limit} s and was ended "
                                  f"(VIMO_REBUILD_TIME_LIMIT sets that limit; all it said is in "
                                  f"{plan.log})") from None
                raise
            output.end_live()
            if result.returncode != 0:
                log.flush()
                _tail(output, plan.log)
                raise Refused(f"the rebuild failed (all of it in {plan.log})")


def _shower(output: Output, log: TextIO) -> Callable[[str], None]:
    """What to do with each line the rebuild says: all of it to the log; its "[N/M]" steps
    and its headings to the output."""
    def show(line: str) -> None:
        print(line, file=log, flush=True)
        found = PROGRESS.match(line)
        if found:
            output.progress("rebuild", int(found.group(1)), int(found.group(2)), found.group(3))
        elif line.startswith("== ") and not output.quiet:
            output.end_live()
            output.voice.say(f"   rebuild: {line[3:]}")
    return show


def _tail(output: Output, log: Path, lines: int = 20) -> None:
    with open(log, encoding="utf-8", errors="replace") as file:
        for line in file.read().splitlines()[-lines:]:
            output.voice.error(f"  | {line}")
