"""tools/build-tenants: the ordinary launcher and one per tenant of a list, each packed into its
two MSI packages, signed when given a key, swapped into --dist as a whole once all is done."""

from __future__ import annotations

import os
import re
import shutil
import threading
import time
from collections.abc import Callable
from concurrent.futures import FIRST_EXCEPTION, Future, ThreadPoolExecutor, wait
from dataclasses import dataclass, field
from pathlib import Path

from . import anonymous, build, cli, dist, layout, reader, runner, settings, signing, tenants
from .buildinfo import BuildInfo, Settings
from .voice import USAGE as USAGE_STATUS
from .voice import Output, Refused, Step, UsageError, Voice, counted, printable

TOOL = "build-tenants"
REPO = Path(__file__).resolve().parents[2]
USAGE = ("usage: tools/build-tenants [--dist DIR] [--build-root DIR] [--jobs N] [--shard K/N] "
         f"{signing.USAGE} LIST_FILE [-DNAME=VALUE...]")
# make-msi and package-data take about a second per launcher, and apt may download for
# minutes: an hour each fits a thousand launchers on a slow, busy machine.
TOOL_LIMIT = 3600.0
INSTALL_LIMIT = 3600.0


def product_name(name: str) -> str:
    """The name Windows shows for a signed file: "Vimo", or "Vimo (dorun)" for Vimo-dorun,
    "Vimo diagnostic" for the admins' diagnostic."""
    if name == layout.DIAGNOSTIC:
        return "Vimo diagnostic"
    return f"Vimo ({name[len('Vimo-'):]})" if name.startswith("Vimo-") else name


# The command line --------------------------------------------------------------------------

@dataclass
class Arguments:
    dist: str = str(REPO / "dist")
    build_root: str = str(REPO / "build" / "tenants")
    jobs: str = field(default_factory=lambda: str(os.cpu_count() or 1))
    shard: str = ""
    list_file: str | None = None
    settings: Settings = field(default_factory=Settings)
    signing: signing.Options = field(default_factory=signing.Options)
    help: bool = False


def _setting(arguments: Arguments, argument: str) -> None:
    ours = settings.reserved(argument)
    if ours:
        raise Refused(f"{ours}: this script sets VIMO_TENANT and VIMO_TENANT_BUILD itself")
    wrong = settings.problem(argument)
    if wrong:
        raise Refused(wrong)
    arguments.settings.add(argument)


def parse(argv: list[str]) -> Arguments:
    """Options, the list file and the settings, in any order."""
    arguments = Arguments()
    valued = {"--dist": "dist", "--build-root": "build_root", "--jobs": "jobs", "--shard": "shard"}
    at = 0
    while at < len(argv):
        argument = argv[at]
        taken = arguments.signing.take(argv, at)
        if taken:
            at += taken
            continue
        name, equals, value = argument.partition("=")
        if argument in valued:
            if at + 1 >= len(argv):
                raise UsageError("")
            setattr(arguments, valued[argument], argv[at + 1])
            at += 2
            continue
        if equals and name in valued:
            setattr(arguments, valued[name], value)
        elif argument == "-D":
            if at + 1 >= len(argv):
                raise UsageError("-D needs a setting")
            _setting(arguments, "-D" + argv[at + 1])
            at += 1
        elif argument.startswith("-D") and len(argument) > 2:
            _setting(arguments, argument)
        elif argument in ("-h", "--help"):
            arguments.help = True
        elif argument.startswith("-"):
            raise UsageError(f"unknown option {argument}")
        elif arguments.list_file is not None:
            raise UsageError(f"{argument}: a second list file (the first is "
                             f"{arguments.list_file})")
        else:
            arguments.list_file = argument
        at += 1
    return arguments


@dataclass
class Checked:
    dist: Path
    build_root: Path
    jobs: int
    shard: tuple[int, int]
    list_file: str


def check(arguments: Arguments) -> Checked:
    if arguments.list_file is None:
        raise UsageError("")
    if arguments.list_file == "":
        raise UsageError("no tenant list was given: LIST_FILE is an empty argument")
    jobs = cli.whole_number(arguments.jobs, "--jobs")
    shard = (1, 1)
    if arguments.shard:
        found = re.fullmatch(r"([1-9][0-9]{0,3})/([1-9][0-9]{0,3})", arguments.shard)
        if not found:
            raise UsageError(f"--shard {printable(arguments.shard)} is no part K/N of a "
                             "release, such as 2/8")
        shard = (int(found.group(1)), int(found.group(2)))
        if shard[0] > shard[1]:
            raise Refused(f"--shard {arguments.shard}: there is no part {shard[0]} of {shard[1]}")
    arguments.signing.check()
    reader.check_named(arguments.list_file, arguments.list_file)
    if not arguments.dist or not arguments.build_root:
        raise UsageError("")
    return Checked(Path(os.path.realpath(arguments.dist)),
                   Path(os.path.realpath(arguments.build_root)), jobs, shard,
                   arguments.list_file)


# The stages after linking ------------------------------------------------------------------

class Stages:
    """What happens to each launcher once linked: signed, packed, its bundle made."""

    def __init__(self, tree: Path, staging: Path, scratch: Path, signer: signing.Signer | None,
                 info: BuildInfo, output: Output, jobs: int) -> None:
        self.tree = tree
        self.staging = staging
        self.scratch = scratch
        self.signer = signer
        self.info = info
        self.output = output
        self.jobs = jobs
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.sign_seconds = 0.0
        self.stamp_seconds = 0.0
        self.signatures = 0

    def _sign(self, source: Path, target: Path, name: str) -> None:
        assert self.signer is not None
        started = time.monotonic()
        self.signer.sign(source, target, product_name(name))
        signed = time.monotonic()
        if self.signer.options.timestamps and not self.stopping.is_set():
            self.signer.timestamp(target)
        with self.lock:
            self.signatures += 1
            self.sign_seconds += signed - started
            self.stamp_seconds += time.monotonic() - signed

    def sign_exe(self, name: str) -> None:
        """Signs (and timestamps) the exe into the staging folder, or copies it there."""
        if self.signer is None:
            shutil.copyfile(self.tree / f"{name}.exe", self.staging / f"{name}.exe")
        else:
            self._sign(self.tree / f"{name}.exe", self.staging / f"{name}.exe", name)

    def finish(self, name: str) -> None:
        """Signs (and timestamps) the packages into the staging folder, and makes the
        launcher's bundle."""
        for package in (f"{name}.msi", f"{name}.per-machine.msi"):
            if self.stopping.is_set():
                return
            if self.signer is not None:
                self._sign(self.scratch / package, self.staging / package, name)
                (self.scratch / package).unlink()
            else:
                shutil.move(self.scratch / package, self.staging / package)
            os.chmod(self.staging / package, 0o644)
        os.chmod(self.staging / f"{name}.exe", 0o755)
        bundle = self.staging / "bundles" / name
        bundle.mkdir()
        for file in (f"{name}.exe", f"{name}.msi", f"{name}.per-machine.msi"):
            # Hard links: a bundle costs no more room than its manifests.
            try:
                os.link(self.staging / file, bundle / file)
            except OSError:
                shutil.copy2(self.staging / file, bundle / file)
        for file in self.diagnostic():
            # A copy: a release's file has one name, or two (the top's and its bundle's).
            shutil.copy2(self.staging / file, bundle / file)
        (bundle / "BUILDINFO").write_text(self.info.text(name))
        os.chmod(bundle / "BUILDINFO", 0o644)
        os.chmod(bundle, 0o755)

    def seal(self, name: str) -> None:
        """Ends the launcher's bundle with its SHA256SUMS, once its PACKAGES.json is there."""
        bundle = self.staging / "bundles" / name
        layout.write_sums(bundle, ["BUILDINFO", "PACKAGES.json", f"{name}.exe", f"{name}.msi",
                            f"{name}.per-machine.msi", *self.diagnostic()])

    def diagnostic(self) -> list[str]:
        """The diagnostic's file, when this run made it (the part that holds Vimo), which
        every bundle holds too (a part without it gets it from the merge)."""
        return [layout.DIAGNOSTIC_EXE] if (self.staging / layout.DIAGNOSTIC_EXE).is_file() \
            else []

    def each(self, names: list[str], stage: Callable[[str], None],
             done: Callable[[str], None] | None = None, jobs: int | None = None) -> None:
        """Runs STAGE for every launcher, JOBS at a time, DONE after each; stops at the first
        failure, once what runs has ended, and names it."""
        pool = ThreadPoolExecutor(max_workers=jobs or self.jobs)
        try:
            running: dict[Future[None], str] = {pool.submit(stage, n): n for n in names}
            pending = set(running)
            while pending:
                # In steps, so that a signal's handler runs (runner.POLL).
                finished, pending = wait(pending, timeout=runner.POLL,
                                         return_when=FIRST_EXCEPTION)
                if any(future.exception() for future in finished):
                    self.stopping.set()
                    for other in pending:
                        other.cancel()
                    runner.wait_all(pending)
                    raise _cause(list(running))
                for future in finished:
                    if done is not None:
                        done(running[future])
        except BaseException:
            self.stopping.set()
            pool.shutdown(wait=False, cancel_futures=True)
            raise
        pool.shutdown()


def _cause(futures: list[Future[None]]) -> BaseException:
    """The failure that stopped a stage: the first that is not the consequence of another."""
    errors = [f.exception() for f in futures if not f.cancelled() and f.exception()]
    causes = [e for e in errors if not isinstance(e, signing.NotTried)] or errors
    assert causes[0] is not None
    return causes[0]


def finished_line(output: Output, advance: Callable[[str], None], done: str,
                  total: int) -> Callable[[str], None]:
    """What is said as each launcher is done: the terminal's live line, else a line of its
    own, "[3/40] Vimo-dorun: built, packed, signed", as tools/verify-release's logs show it."""
    count = 0

    def finished(name: str) -> None:
        nonlocal count
        count += 1
        if output.kind == "terminal":
            advance(name)
        else:
            output.voice.say(f"[{count}/{total}] {name}: {done}")
    return finished


# What the other release tools get of this one's environment, beyond the runner's own names;
# install-dependencies also apt's: the proxy of a network that needs one, and debconf's mode.
TOOL_NAMES = ("VIMO_ANONYMOUS_LOG", "VIMO_TOOL_TIME_LIMIT")
APT_NAMES = ("http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY",
             "DEBIAN_FRONTEND")


def run_tool(argv: list[str | Path], voice: Voice, failed: str,
             keep: tuple[str, ...] = TOOL_NAMES, limit: float = TOOL_LIMIT) -> None:
    """One of the other release tools, its output through this tool's voice."""
    env = runner.environment(keep=keep)
    result = runner.run(argv, limit=limit, env=env, on_line=voice.say)
    if result.returncode != 0:
        raise Refused(failed)


# The run -----------------------------------------------------------------------------------

def main(argv: list[str]) -> int:
    try:
        signing.restart_without_password(argv)
    except Refused as refused:
        Voice(TOOL).error(str(refused))
        return 1
    return cli.front(TOOL, build_tenants, argv[1:], USAGE)


def build_tenants(voice: Voice, state: cli.State, argv: list[str]) -> int:
    if anonymous.ENABLED:
        voice.say(f"{TOOL}: VIMO_ANONYMOUS_LOG=1: no tenant is named here; {anonymous.NOTE}")
    password = signing.read_password(voice)
    try:
        arguments = parse(argv)
        if arguments.help:
            print(f"{USAGE}\nThe tool's doc: docs/releasing.md (\"Release builds\", \"Signing\").")
            return 0
        checked = check(arguments)
    except UsageError as error:
        # One line: what is wrong, then the usage.
        voice.error(f"{error}; {USAGE}" if str(error) else USAGE)
        return USAGE_STATUS
    return release(voice, state, arguments, checked, password)


def read_tenants(path: str, voice: Voice) -> list[tenants.Tenant]:
    try:
        return tenants.read(path)
    except tenants.BadList as bad:
        for problem in bad.problems[:-1]:
            voice.error(problem)
        raise


def release(voice: Voice, state: cli.State, arguments: Arguments, checked: Checked,
            password: bytes | None) -> int:
    started = time.monotonic()
    listed = read_tenants(checked.list_file, voice)
    slugs = [tenant.slug for tenant in listed]
    first_line = {tenant.slug: tenant.line for tenant in listed}
    voice.names(["Vimo", *(f"Vimo-{slug}" for slug in slugs)])
    target = checked.dist
    dist.check_replaceable(target, "this script")
    state.output = str(target)
    replaced = dist.describe(target)
    root = build.BuildRoot(checked.build_root, target)
    run_tool([REPO / "tools/install-dependencies", "--release"], voice,
             "installing what the release needs failed", TOOL_NAMES + APT_NAMES, INSTALL_LIMIT)
    target.parent.mkdir(parents=True, exist_ok=True)
    scratch = runner.scratch_folder(TOOL)
    output = Output(voice)
    jobs = checked.jobs

    signer = None
    if arguments.signing.enabled:
        signer = signing.Signer(arguments.signing, password, scratch, voice)
        signer.prepare()
        voice.say(f"== Signing with {arguments.signing.described()}")
    else:
        voice.say(f"{TOOL}: no signing key given (--sign-pkcs12, --sign-pkcs11-* or "
                  "--sign-command): the "
                  "launchers and packages are unsigned")
    if replaced:
        voice.say(f"== {target} holds {replaced}: this run replaces it once it succeeds")

    source = build.source_of(REPO, checked.build_root, voice)
    epoch = build.epoch_of(REPO, source.commit)
    index, count = checked.shard
    all_names = ["Vimo", *(f"Vimo-{slug}" for slug in slugs)]
    names = [name for at, name in enumerate(all_names) if at % count + 1 == index]
    # The admins' diagnostic, one per release: made by the part that holds Vimo.
    made = names + ([layout.DIAGNOSTIC] if "Vimo" in names else [])
    shard_slugs = [name[len("Vimo-"):] for name in names if name != "Vimo"]
    part = f", part {index} of {count} of a release of {len(all_names)}," if arguments.shard else ""

    configure_started = time.monotonic()
    tree = checked.build_root / "release"
    with output.group(f"== Configuring {counted(len(names), 'launcher')}{part} in {tree}"):
        build.configure(source.folder, checked.build_root, arguments.settings, shard_slugs,
                        first_line)
    steps = [Step("configure", 1, time.monotonic() - configure_started, True)]
    compile_seconds = link_seconds = 0.0
    # A build tree that is up to date compiles or links nothing: that step then says so
    # rather than show a time of 0.0 s. The build log's lines are ninja's, one per step done.
    compiled = linked = False
    if names:
        with output.group(f"== Compiling and linking, {jobs} at a time (log: "
                          f"{checked.build_root / 'build.log'})"):
            compile_seconds, link_seconds = build.compile_launchers(
                tree, checked.build_root, made, jobs, voice, voice.say)
        log = (checked.build_root / "build.log").read_text(errors="replace")
        compiled = re.search(r"(?m)^\[[0-9]+/[0-9]+\] Building ", log) is not None
        linked = re.search(r"(?m)^\[[0-9]+/[0-9]+\] Linking ", log) is not None
    up_to_date = [step for step, done in (("compile", compiled), ("link", linked))
                  if names and not done]
    steps += [Step("compile", len(names), compile_seconds, compiled),
              Step("link", len(names), link_seconds, linked)]

    tools = build.tool_lines(tree)
    certificate = ""
    if signer is not None:
        tools.append(f"tool {signer.version()}")
        certificate = signer.fingerprint()
    info = BuildInfo(commit=source.commit, source=source.state, epoch=str(epoch),
                     signed="yes" if signer is not None else "no", certificate=certificate,
                     diagnostic=True, slugs=slugs, common=arguments.settings.common,
                     ordinary=arguments.settings.ordinary, shard=checked.shard, tools=tools)

    staging = runner.temporary_folder(target, "staging")
    (staging / "bundles").mkdir()
    stages = Stages(tree, staging, scratch, signer, info, output, jobs)
    done = "built, packed"
    # A signing command waits on a service across the network, not on this machine's cores:
    # its signatures go --sign-jobs at a time, whatever --jobs says.
    signing_jobs = arguments.signing.places if arguments.signing.command else jobs
    if signer is not None:
        at_once = min(jobs, arguments.signing.places) if signing_jobs == jobs else signing_jobs
        done += ", signed" + (", timestamped" if arguments.signing.timestamps else "")
        with output.group(f"== Signing the exes, {at_once} at a time"):
            stages.each(made, stages.sign_exe, jobs=signing_jobs)
    else:
        stages.each(made, stages.sign_exe)
    if layout.DIAGNOSTIC in made:
        os.chmod(staging / layout.DIAGNOSTIC_EXE, 0o755)

    pack_started = time.monotonic()
    with output.group(f"== Packing, {jobs} at a time"):
        (scratch / "packages").write_text("".join(
            f"{tree}/{name}.package\t{staging}/{name}.exe\t{scratch}/{name}.msi\t"
            f"{scratch}/{name}.per-machine.msi\n" for name in names))
        if names:
            run_tool([REPO / "tools/make-msi", "--list", scratch / "packages", "--jobs",
                      str(jobs), "--epoch", str(epoch)], voice, f"packing failed; {target} is as it was")
        pack_seconds = time.monotonic() - pack_started
        with output.step(done, len(names)) as advance:
            stages.each(names, stages.finish, finished_line(output, advance, done, len(names)),
                        jobs=signing_jobs)

    data_started = time.monotonic()
    with output.group("== Reading the packages' data"):
        packages = sorted(p.name for p in staging.iterdir() if p.name.endswith(".msi"))
        run_tool([REPO / "tools/package-data", "--jobs", str(jobs), "--bundles",
                  staging / "bundles", staging / "PACKAGES.json",
                  *[staging / p for p in packages]], voice, "reading the packages' data failed")
        for manifest in [staging / "PACKAGES.json", *staging.glob("bundles/*/PACKAGES.json")]:
            os.chmod(manifest, 0o644)
        data_seconds = time.monotonic() - data_started
        stages.each(names, stages.seal)

    (staging / "BUILDINFO").write_text(info.text())
    files = sorted(os.listdir(staging))
    layout.write_sums(staging, ["BUILDINFO", "PACKAGES.json",
                         *(f for f in files if f.endswith(".exe")),
                         *(f for f in files if f.endswith(".msi"))])
    os.chmod(staging / "BUILDINFO", 0o644)
    os.chmod(staging, 0o755)
    os.chmod(staging / "bundles", 0o755)
    dist.swap_in(staging, target, "this script")

    signed = signer is not None
    timestamped = signed and bool(arguments.signing.timestamps)
    steps += [Step("sign", stages.signatures, stages.sign_seconds, signed),
              Step("timestamp", stages.signatures, stages.stamp_seconds, timestamped),
              Step("pack", len(names), pack_seconds, bool(names)),
              Step("package data", len(names), data_seconds, True)]
    output.steps = steps
    summed = [*(["compile"] if compiled else []), *(["link"] if linked else []),
              *(["sign"] if signed else []), *(["timestamp"] if timestamped else [])]
    how = " and ".join(summed) if len(summed) <= 2 else \
        f"{', '.join(summed[:-1])} and {summed[-1]}"
    fresh = (f"; {' and '.join(up_to_date)}: up to date in {tree}, nothing to do"
             if up_to_date else "")
    voice.say(f"Time per step: {output.timings()}{fresh} ("
              + (f"{how} summed over the launchers; the others " if summed else "")
              + f"wall time, {jobs} at a time)")
    whole = time.monotonic() - started
    in_part = f", part {index} of {count}" if count != 1 else ""
    voice.say(f"Built {counted(len(names), 'launcher')} into {target} in {whole:.1f} s, with a bundle "
              f"each in {target}/bundles{in_part}")
    size = sum((target / name).stat().st_size for name in os.listdir(target)
               if name.endswith((".exe", ".msi")))
    output.summary("Vimo release", [
        ("launchers", str(len(names))),
        ("part", f"{index} of {count}"),
        ("exes and packages", f"{size / 1e6:.1f} MB"),
        ("signed", ("yes, timestamped" if timestamped else "yes") if signed else "no"),
        ("time", f"{whole:.1f} s"),
    ])
    return 0
