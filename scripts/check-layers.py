#!/usr/bin/env python3
"""Checks that the loader's #include lines run only downwards between its layers.

Each source file of the loader belongs to one unit: the folder it lies in (handoff/ is the launch,
handoff/command_line/ the command line below it; platform/win32/ is the Win32 implementation of
platform/). A file may include its own unit and the units LAYERS allows it;
anything else (an include upwards, sideways between stages, or in a circle) fails the check.
CMakeLists.txt links the layers' libraries in the same order.

With --libraries, it checks the built layers' static libraries the same way: a symbol a layer's
library leaves undefined must not be defined by the library of a layer it may not use. A call
upwards from an object that the linker pulls in anyway would otherwise still link.

Usage: check-layers.py [ROOT]                       (the repository by default)
       check-layers.py --libraries FOLDER SUFFIX   (FOLDER/libstub32_<layer>_SUFFIX.a)
"""
import re
import subprocess
import sys
from pathlib import Path

# Unit -> the units its files may include. Bottom to top.
LAYERS = {
    "platform": set(),
    "runtime": {"platform"},
    "package": {"platform", "runtime"},
    "handoff/command_line": {"platform", "runtime"},
    "checks": {"platform", "runtime", "package", "handoff/command_line"},
    "extract": {"platform", "runtime", "package", "handoff/command_line"},
    "handoff": {"platform", "runtime", "package", "handoff/command_line"},
    "loader": {"platform", "platform/win32", "runtime", "package", "handoff/command_line",
               "checks", "extract", "handoff"},
    # The Win32 implementation of the platform layer, linked only into the exe. It may call
    # runtime's platform-free helpers (standard error's UTF-8).
    "platform/win32": {"platform", "runtime"},
}

# The library of each unit that has one (platform/ is an interface only).
LIBRARY = {
    "runtime": "runtime",
    "package": "package",
    "handoff/command_line": "command_line",
    "checks": "checks",
    "extract": "extract",
    "handoff": "handoff",
    "loader": "loader",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def unit_of(path: str) -> str | None:
    """The unit of a repository path such as "handoff/launch.h": its folder, or None outside the
    loader."""
    folder = path.rpartition("/")[0]
    return folder if folder in LAYERS else None


def problems(root: Path) -> list[str]:
    found = []
    for folder in sorted({unit.split("/")[0] for unit in LAYERS}):
        for source in sorted((root / folder).rglob("*")):
            if source.suffix not in (".h", ".cpp") or not source.is_file():
                continue
            path = source.relative_to(root).as_posix()
            unit = unit_of(path)
            if unit is None:
                found.append(f"{path}: lies in no layer's folder")
                continue
            for included in INCLUDE.findall(source.read_text(encoding="utf-8")):
                target = unit_of(included)
                if target is None or target == unit or target in LAYERS[unit]:
                    continue
                found.append(f"{path}: includes {included} ({unit} may not include {target})")
    return found


def table_is_acyclic() -> bool:
    """True when no unit can reach itself through LAYERS: the table itself allows no circle."""
    def reaches(start: str, unit: str, seen: set[str]) -> bool:
        for below in LAYERS[unit]:
            if below == start or (below not in seen and reaches(start, below, seen | {below})):
                return True
        return False
    return not any(reaches(unit, unit, set()) for unit in LAYERS)


def symbols(library: Path, undefined: bool) -> set[str]:
    option = "--undefined-only" if undefined else "--defined-only"
    listing = subprocess.run(["nm", option, "--format=posix", library], check=True,
                             capture_output=True, text=True).stdout
    return {line.split()[0] for line in listing.splitlines()
            if line and not line.endswith(":") and len(line.split()) >= 2}


def library_problems(folder: Path, suffix: str) -> list[str]:
    paths = {unit: folder / f"libstub32_{name}_{suffix}.a" for unit, name in LIBRARY.items()}
    defined = {unit: symbols(path, undefined=False) for unit, path in paths.items()}
    found = []
    for unit, path in paths.items():
        allowed = {unit} | LAYERS[unit]
        for symbol in sorted(symbols(path, undefined=True) - defined[unit]):
            owners = [other for other in LIBRARY if symbol in defined[other]]
            for owner in owners:
                if owner not in allowed:
                    found.append(f"{path.name}: uses {symbol} of {owner} "
                                 f"({unit} may not use {owner})")
    return found


def main() -> int:
    if not table_is_acyclic():
        print("layers: the table of allowed includes has a circle")
        return 1
    if len(sys.argv) == 4 and sys.argv[1] == "--libraries":
        found = library_problems(Path(sys.argv[2]), sys.argv[3])
        for problem in found:
            print(problem)
        if found:
            return 1
        print("layers: every library uses only the layers below it")
        return 0
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent
    found = problems(root)
    for problem in found:
        print(problem)
    if found:
        return 1
    print("layers: every include runs downwards")
    return 0


if __name__ == "__main__":
    sys.exit(main())
