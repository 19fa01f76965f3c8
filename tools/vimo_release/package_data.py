"""tools/package-data: what an administrator needs to deploy a set of Vimo packages, as JSON,
read from each package's own tables (`msi_tables`: each package read once, in this process).
The packages are listed by file name, so the same packages give the same file, byte for
byte.
"""

from __future__ import annotations

import json
import os
import re
from collections.abc import Callable
from pathlib import Path
from typing import Any

from . import cli, jobs, layout, msi_tables
from .reader import check_file
from .voice import Refused, UsageError, Voice, excerpt, naming, printable

USAGE = "usage: tools/package-data [--jobs N] [--bundles DIR] OUT.json PACKAGE.msi..."

# The installer's folder properties that a package's paths start from, as Windows
# environment variables (a 64-bit package: ProgramFiles64Folder is %ProgramFiles%).
FOLDERS = {
    "LocalAppDataFolder": "%LOCALAPPDATA%",
    "ProgramFiles64Folder": "%ProgramFiles%",
    "ProgramFilesFolder": "%ProgramFiles(x86)%",
    "AppDataFolder": "%APPDATA%",
}

Entry = dict[str, Any]
GUID = re.compile(r"\{[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}\}")


def long_name(default_dir: str) -> str:
    """The folder name that a Directory row's DefaultDir gives the installed folder."""
    target = default_dir.split(":", 1)[0]
    return target.split("|")[-1]


def folder_path(directories: dict[str, msi_tables.Row], identifier: str) -> str:
    """The Windows path of the folder IDENTIFIER, from the Directory table (a tree:
    msi_tables.folder_tree checked it)."""
    parts = []
    while identifier not in FOLDERS:
        row = directories.get(identifier)
        if row is None or not row.get("Directory_Parent"):
            raise msi_tables.NotAPackage(f"the folder {printable(identifier)} leads to no "
                                         "known folder")
        name = long_name(row.get("DefaultDir", ""))
        if name != ".":
            parts.append(name)
        identifier = row["Directory_Parent"]
    return "\\".join([FOLDERS[identifier], *reversed(parts)])


def expand(target: str) -> str:
    """A custom action's formatted folder ([ProgramFiles64Folder]Vimo\\) as a path."""
    for name, variable in FOLDERS.items():
        target = target.replace(f"[{name}]", variable + "\\")
    return target.rstrip("\\")


def launcher_of(file_name: str) -> str:
    """Vimo-acme for Vimo-acme.msi and Vimo-acme.per-machine.msi."""
    for suffix in (".per-machine.msi", ".msi"):
        if file_name.endswith(suffix):
            return file_name[:-len(suffix)]
    raise Refused(f"{printable(file_name)} is no package of a launcher: its name ends in "
                  "neither .msi nor .per-machine.msi")


def uninstall_command(product_code: str, file_name: str) -> str:
    """The silent uninstall, in the form of the deployment docs' install line: no restart,
    and a verbose log in the user's TEMP folder, named for the launcher when the package's
    name is a launcher's (a name of letters, digits and dashes), else for Vimo."""
    log = (layout.launcher_of(file_name) or "Vimo").lower()
    return f'msiexec /x {product_code} /qn /norestart /l*v "%TEMP%\\{log}-uninstall.log"'


def read_package(msi: Path) -> Entry:
    """What PACKAGES.json says of the package MSI; NotAPackage when it is none of a launcher."""
    return entry_of(msi_tables.read(msi), msi.name)


def entry_of(package: msi_tables.Package, file_name: str) -> Entry:
    """What PACKAGES.json says of PACKAGE, the file FILE_NAME, read already."""
    properties = package.properties()
    directories = package.folder_tree()
    actions = {row.get("Action", ""): row for row in package.table("CustomAction")}
    files = package.table("File")
    exes = [long_name(row.get("FileName", "")) for row in files
            if row.get("FileName", "").lower().endswith(".exe")]
    if len(exes) != 1 or "PerMachineFolder" not in actions:
        raise msi_tables.NotAPackage("it is no package of a Vimo launcher")
    missing = [key for key in ("ProductName", "ProductVersion", "Manufacturer", "ProductCode",
                               "UpgradeCode") if key not in properties]
    if missing or "Target" not in actions["PerMachineFolder"]:
        raise msi_tables.NotAPackage("it is no package of a Vimo launcher: it has no "
                                     f"{', '.join(missing) or 'Target'}")
    # The ProductCode goes into a command line that administrators run: a GUID and no more.
    if not GUID.fullmatch(properties["ProductCode"]):
        raise msi_tables.NotAPackage("its ProductCode is no GUID: "
                                     f"{excerpt(properties['ProductCode'])}")
    return {
        "file": file_name,
        "product_name": properties["ProductName"],
        "product_version": properties["ProductVersion"],
        "publisher": properties["Manufacturer"],
        "product_code": properties["ProductCode"],
        "upgrade_code": properties["UpgradeCode"],
        "scope": "per-machine" if properties.get("ALLUSERS") == "1" else "per-user",
        "exe": exes[0],
        "install_folder": {
            "per_user": folder_path(directories, "INSTALLDIR"),
            "per_machine": expand(actions["PerMachineFolder"]["Target"]),
        },
        "uninstall_command": uninstall_command(properties["ProductCode"], file_name),
    }


def package(msi: Path, shown: str | None = None) -> Entry:
    """The entry of the package MSI, checked first to be a regular file within its cap (it may
    be a release's package that its bundle links to). SHOWN names it in a refusal."""
    name = shown if shown is not None else printable(msi)
    check_file(msi, linked=True)
    with naming(name):
        return read_package(msi)


def text_of(entries: list[Entry]) -> str:
    ordered = sorted(entries, key=lambda entry: str(entry["file"]))
    return json.dumps({"packages": ordered}, indent=2, ensure_ascii=False) + "\n"


def write(path: Path, entries: list[Entry]) -> None:
    path.write_text(text_of(entries), encoding="utf-8")


def write_all(output: Path, entries: list[Entry], bundles: Path | None) -> None:
    """OUTPUT of every package, and with BUNDLES, BUNDLES/<launcher>/PACKAGES.json of each
    launcher's packages alone: a customer's bundle names no other launcher."""
    write(output, entries)
    if bundles is None:
        return
    by_launcher: dict[str, list[Entry]] = {}
    for entry in entries:
        by_launcher.setdefault(launcher_of(str(entry["file"])), []).append(entry)
    for launcher, own in by_launcher.items():
        folder = bundles / launcher
        if not folder.is_dir():
            raise Refused(f"{printable(folder)}: no such folder")
        write(folder / "PACKAGES.json", own)


def read_all(msis: list[Path], jobs_count: int, shown: Callable[[Path], str] | None = None,
             done: Callable[[Path], None] | None = None) -> list[Entry]:
    """The entries of MSIS, JOBS_COUNT packages at a time."""
    return jobs.each(lambda msi: package(msi, shown(msi) if shown else None), msis,
                     jobs_count, done)


def jobs_value(text: str) -> int:
    if not (text.isascii() and text.isdigit()) or int(text) < 1:
        raise UsageError(f"--jobs takes a number of 1 or more, not {printable(text)}")
    return int(text)


def parse(argv: list[str]) -> tuple[int, Path | None, Path, list[Path]]:
    count, bundles = os.cpu_count() or 1, None
    rest: list[str] = []
    arguments = iter(argv)
    for argument in arguments:
        if argument in ("--jobs", "--bundles"):
            value = next(arguments, None)
            if value is None:
                raise UsageError(f"{argument} needs a value")
            if argument == "--jobs":
                count = jobs_value(value)
            else:
                bundles = Path(value)
        elif argument.startswith("--jobs="):
            count = jobs_value(argument[len("--jobs="):])
        elif argument.startswith("--bundles="):
            bundles = Path(argument[len("--bundles="):])
        elif argument == "--":
            rest += list(arguments)
        elif argument.startswith("-") and argument != "-":
            raise UsageError(f"unknown option {printable(argument)}")
        else:
            rest.append(argument)
    if not rest:
        raise UsageError("")
    return count, bundles, Path(rest[0]), [Path(msi) for msi in rest[1:]]


def run(_voice: Voice, _state: cli.State, argv: list[str]) -> int:
    if argv[:1] in (["-h"], ["--help"]):
        print(f"{USAGE}\nThe tool's doc: docs/deploying.md (\"PACKAGES.json\").")
        return 0
    count, bundles, output, msis = parse(argv)
    entries = read_all(msis, count)
    write_all(output, entries, bundles)
    return 0


def main(argv: list[str]) -> int:
    cli.without_secret(argv)
    return cli.front("package-data", run, argv[1:], USAGE)
