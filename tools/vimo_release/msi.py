"""tools/make-msi: packs a launcher into a Windows Installer package with wixl, then makes the
package reproducible (`compound`): the same input gives the same package, byte for byte."""

from __future__ import annotations

import os
import shutil
import uuid
from dataclasses import dataclass
from pathlib import Path

from . import cli, compound, jobs, reader, runner
from .compound import CODEPAGE, braced, placeholder
from .voice import Refused, UsageError, Voice, printable

USAGE = ("usage: tools/make-msi DESCRIPTION EXE OUT.msi --epoch SECONDS [--per-machine MACHINE.msi]"
         ", or tools/make-msi --list FILE --epoch SECONDS [--jobs N]")
# wixl and msibuild take about a second a package; ten minutes is for a machine that is very
# busy (hundreds of times slower), and a hung one ends in a refusal, not a hang.
PACK_LIMIT = 600.0
# The most each file it reads may hold: every file is opened as a regular file of at most its
# cap (a FIFO or device is refused at once, never waited on).
LIST_CAP = 64 << 20
DESCRIPTION_CAP = 1 << 20
FILE_CAP = 256 << 20

WXS = """<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="$(var.ProductCode)" UpgradeCode="$(var.UpgradeCode)" Name="$(var.ProductName)"
           Version="$(var.Version)" Manufacturer="$(var.Publisher)" Language="1033">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perUser"
             Description="$(var.ProductName)" Comments="Vimo workspace launcher"/>
    <MajorUpgrade DowngradeErrorMessage="A newer version of [ProductName] is already installed. Uninstall it first to install this older one."/>
    <Media Id="1" Cabinet="launcher.cab" EmbedCab="yes"/>

    <Icon Id="launcher.ico" SourceFile="$(var.IconFile)"/>
    <Property Id="ARPPRODUCTICON" Value="launcher.ico"/>
    <Property Id="ARPNOMODIFY" Value="1"/>

    <!-- Per user unless ALLUSERS is set: then Program Files, chosen before the folders are
         resolved (CostFinalize, 1000) in both sequences, so that /qn takes the same way. A
         fixed number: wixl puts an action "Before" another at a different place each run. -->
    <CustomAction Id="PerMachineFolder" Property="INSTALLDIR"
                  Value="[ProgramFiles64Folder]$(var.Folder)\\"/>
    <InstallUISequence>
      <Custom Action="PerMachineFolder" Sequence="990">ALLUSERS</Custom>
    </InstallUISequence>
    <InstallExecuteSequence>
      <Custom Action="PerMachineFolder" Sequence="990">ALLUSERS</Custom>
    </InstallExecuteSequence>

    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="LocalAppDataFolder">
        <Directory Id="UserProgramsFolder" Name="Programs">
          <Directory Id="INSTALLDIR" Name="$(var.Folder)">
            <Component Id="Launcher" Guid="$(var.LauncherComponent)">
              <File Id="LauncherExe" Name="$(var.ExeName)" Source="$(var.ExeFile)" KeyPath="yes"/>
              <RemoveFolder Id="RemoveInstallFolder" On="uninstall"/>
            </Component>
          </Directory>
        </Directory>
      </Directory>
      <Directory Id="ProgramMenuFolder">
        <Component Id="StartMenuShortcut" Guid="$(var.ShortcutComponent)">
          <Shortcut Id="LauncherShortcut" Name="$(var.ProductName)"
                    Description="Opens your Vimo workspace"
                    Target="[INSTALLDIR]$(var.ExeName)" WorkingDirectory="INSTALLDIR"/>
          <RegistryValue Root="HKCU" Key="Software\\Vimo\\Installed\\$(var.Folder)"
                         Name="StartMenuShortcut" Type="integer" Value="1" KeyPath="yes"/>
        </Component>
      </Directory>
    </Directory>

    <Feature Id="Launcher" Level="1">
      <ComponentRef Id="Launcher"/>
      <ComponentRef Id="StartMenuShortcut"/>
    </Feature>
  </Product>
</Wix>
"""

DESCRIPTION_KEYS = {"name", "version", "publisher", "default_url", "base_domain",
                    "tenant_build", "icon"}


class PackingError(Exception):
    """One package cannot be made; the others still are."""


def read_description(path: Path) -> dict[str, str]:
    """The package description: {key: value}, the values decoded from hex."""
    description = {}
    try:
        text = reader.read_named(path, DESCRIPTION_CAP, "a package description").decode("ascii")
    except Refused as error:
        raise PackingError(str(error)) from None
    except UnicodeDecodeError:
        raise PackingError(f"{printable(path)} holds bytes beyond ASCII: no package "
                           "description") from None
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, _, value = line.partition("=")
            try:
                description[key] = bytes.fromhex(value).decode("utf-8", errors="surrogateescape")
            except ValueError:
                raise PackingError(f"{printable(path)}: the value of {printable(key)} is no "
                                   "hex") from None
    missing = DESCRIPTION_KEYS - description.keys()
    if missing:
        raise PackingError(f"{printable(path)} lacks {', '.join(sorted(missing))}")
    return description


def codes(description: dict[str, str]) -> dict[str, str]:
    """The UpgradeCode, ProductCode and component GUIDs of the package, as name-based UUIDs."""
    if description["tenant_build"] == "1":
        launcher = "tenant launcher of " + description["default_url"].lower()
    else:
        launcher = "ordinary launcher of " + description["base_domain"].lower()
    upgrade = uuid.uuid5(compound.NAMESPACE, launcher)
    product = uuid.uuid5(compound.NAMESPACE, "\n".join([
        "product", str(upgrade), description["version"], description["publisher"],
        description["name"]]))
    return {
        "UpgradeCode": braced(upgrade),
        "ProductCode": braced(product),
        "LauncherComponent": braced(uuid.uuid5(upgrade, "launcher exe")),
        "ShortcutComponent": braced(uuid.uuid5(upgrade, "start menu shortcut")),
    }


def product_name(name: str) -> str:
    """Vimo for Vimo.exe, "Vimo (dorun)" for Vimo-dorun.exe."""
    prefix = "Vimo-"
    return f"Vimo ({name[len(prefix):]})" if name.startswith(prefix) else name


def make_per_machine(msi: Path, output: Path, epoch: int, msibuild: str = "msibuild") -> None:
    """Writes OUTPUT: the package MSI with ALLUSERS=1 set and administrator rights asked for."""
    shutil.copyfile(msi, output)
    query = "INSERT INTO `Property` (`Property`, `Value`) VALUES ('ALLUSERS', '1')"
    result = runner.run([msibuild, str(output), "-q", query], limit=PACK_LIMIT)
    if result.returncode != 0:
        raise PackingError(f"msibuild failed for {output.name}: {result.last_words()}")
    compound.make_reproducible(output, epoch, word_count=compound.COMPRESSED)


@dataclass
class Package:
    description: Path
    exe: Path
    output: Path
    per_machine: Path | None = None


def variables_of(description: dict[str, str], exe_name: str) -> tuple[dict[str, str], bool]:
    """wixl's variables, and whether the publisher goes in as a placeholder."""
    name, publisher = description["name"], description["publisher"]
    try:
        beyond_ascii = not publisher.isascii() and bool(publisher.encode(CODEPAGE))
    except UnicodeEncodeError:
        raise PackingError(f"the publisher {publisher!r} holds letters beyond "
                           "Windows-1252") from None
    return {
        **codes(description),
        "ProductName": product_name(name),
        "Version": description["version"],
        "Publisher": placeholder(publisher) if beyond_ascii else publisher,
        "Folder": name,
        "ExeName": f"{name}.exe",
        # wixl finds files by names relative to its working folder only.
        "ExeFile": exe_name,
        "IconFile": "launcher.ico",
    }, beyond_ascii


def pack(package: Package, epoch: int, wixl: str) -> None:
    """Packs PACKAGE's exe as its description describes it; raises PackingError."""
    description = read_description(package.description)
    name = description["name"]
    # Read whole before anything is made: each a regular file within its cap.
    exe_bytes = reader.read_named(package.exe, FILE_CAP, "an exe")
    icon_bytes = reader.read_named(description["icon"], FILE_CAP, "an icon")
    folder = runner.scratch_folder("make-msi")
    try:
        # The cabinet keeps each file's modification time: the fixed one.
        exe = folder / f"{name}.exe"
        exe.write_bytes(exe_bytes)
        os.utime(exe, (epoch, epoch))
        (folder / "launcher.ico").write_bytes(icon_bytes)
        (folder / "launcher.wxs").write_text(WXS, encoding="utf-8")
        variables, beyond_ascii = variables_of(description, exe.name)
        # Every value goes in as a variable: wixl would expand a "$(...)" written into the
        # source itself.
        command = [wixl, "--arch", "x64", "--output", "out.msi"]
        for key, value in variables.items():
            command += ["--define", f"{key}={value}"]
        result = runner.run(command + ["launcher.wxs"], cwd=folder, limit=PACK_LIMIT)
        if result.returncode != 0 or not (folder / "out.msi").is_file():
            raise PackingError(f"wixl failed for {name}: {result.last_words()}")
        try:
            if beyond_ascii:
                compound.put_publisher(folder / "out.msi", description["publisher"])
            compound.make_reproducible(folder / "out.msi", epoch)
        except ValueError as error:
            raise PackingError(f"the package of {name} is no compound file this tool can fix: "
                               f"{error}") from None
        if package.per_machine:
            try:
                make_per_machine(folder / "out.msi", folder / "machine.msi", epoch)
            except ValueError as error:
                raise PackingError(f"the per-machine package of {name} is no compound file "
                                   f"this tool can fix: {error}") from None
            package.per_machine.parent.mkdir(parents=True, exist_ok=True)
            shutil.move(folder / "machine.msi", package.per_machine)
        package.output.parent.mkdir(parents=True, exist_ok=True)
        shutil.move(folder / "out.msi", package.output)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        runner.keep(folder)  # removed already: nothing left for the end


def read_list(path: Path) -> list[Package]:
    """The packages of a --list file: DESCRIPTION, EXE, OUT.msi and optionally MACHINE.msi a
    line, separated by tabs."""
    packages = []
    try:
        text = reader.read_named(path, LIST_CAP, "a list of packages").decode("utf-8")
    except UnicodeDecodeError:
        raise Refused(f"{printable(path)} is not UTF-8 text: no list of packages") from None
    for number, line in enumerate(text.splitlines(), 1):
        fields = line.split("\t")
        if len(fields) not in (3, 4) or not all(fields):
            raise Refused(f"{printable(path)}:{number}: not DESCRIPTION, EXE, OUT.msi and "
                          "optionally MACHINE.msi separated by tabs")
        paths = [Path(field) for field in fields]
        packages.append(Package(paths[0], paths[1], paths[2], paths[3] if len(paths) == 4 else None))
    return packages


@dataclass
class Arguments:
    positional: list[str]
    options: dict[str, str]


VALUED = ("--list", "--jobs", "--epoch", "--per-machine", "--wixl")


def parse(argv: list[str]) -> Arguments:
    parsed = Arguments([], {})
    arguments = iter(argv)
    for argument in arguments:
        name, equals, value = argument.partition("=")
        if name in VALUED:
            if not equals:
                given = next(arguments, None)
                if given is None:
                    raise UsageError(f"{name} needs a value")
                value = given
            parsed.options[name] = value
        elif argument.startswith("-") and argument != "-":
            raise UsageError(f"unknown option {printable(argument)}")
        else:
            parsed.positional.append(argument)
    return parsed


def number(options: dict[str, str], name: str, default: int, least: int) -> int:
    text = options.get(name)
    if text is None:
        return default
    # The digits 0-9 alone: isdigit() takes "²", which int() then refuses.
    if not (text.isascii() and text.isdigit()) or int(text) < least:
        raise UsageError(f"{name} takes a whole number of {least} or more, not {printable(text)}")
    return int(text)


def packages_of(parsed: Arguments) -> list[Package]:
    single, options = parsed.positional, parsed.options
    if "--list" not in options and len(single) == 3:
        machine = options.get("--per-machine")
        return [Package(Path(single[0]), Path(single[1]), Path(single[2]),
                        Path(machine) if machine else None)]
    if "--list" in options and not single and "--per-machine" not in options:
        return read_list(Path(options["--list"]))
    raise UsageError("give DESCRIPTION EXE OUT.msi [--per-machine MACHINE.msi], or --list FILE")


def run(voice: Voice, _state: cli.State, argv: list[str]) -> int:
    if argv[:1] in (["-h"], ["--help"]):
        print(f"{USAGE}\nThe tool's doc: docs/deploying.md (what the packages do) and the "
              "comment at the top of tools/make-msi.")
        return 0
    parsed = parse(argv)
    if "--epoch" not in parsed.options:
        raise UsageError("--epoch SECONDS is needed: the time of every date in the package")
    epoch = number(parsed.options, "--epoch", 0, 0)
    count = number(parsed.options, "--jobs", os.cpu_count() or 1, 1)
    packages = packages_of(parsed)
    wixl = parsed.options.get("--wixl", "wixl")

    def pack_one(package: Package) -> str | None:
        try:
            pack(package, epoch, wixl)
            return None
        except (PackingError, Refused) as error:
            return str(error)

    errors = [error for error in jobs.each(pack_one, packages, count) if error]
    for error in errors:
        voice.error(error)
    if errors:
        raise Refused(f"{len(errors)} of {len(packages)} packages cannot be made")
    return 0


def main(argv: list[str]) -> int:
    cli.without_secret(argv)
    return cli.front("make-msi", run, argv[1:], USAGE)
