#!/usr/bin/env python3
"""Checks that the #include lines run only downwards between the layers of the loader and stubpack.

The table of the layers is cmake/layers.json, which CMakeLists.txt builds the libraries from.
Each source file belongs to one unit: the unit whose folder holds it (the nearest, for a file in
a sub-folder that is no unit of its own). A file may include its own unit, the units below it (the closure
of the table's `below`) and the table's `headers` of its unit; anything else (an include
upwards, sideways between stages, or in a circle) fails the check.

With --libraries, it checks the built layers' static libraries the same way: a symbol a layer's
library leaves undefined must not be defined by the library of a layer it may not use. A call
upwards from an object that the linker pulls in anyway would otherwise still link.

Usage: check-layers.py [ROOT]                       (the repository by default)
       check-layers.py --libraries FOLDER SUFFIX   (FOLDER/libstub32_<library>_SUFFIX.a)
"""
import json
import re
import subprocess
import sys
from pathlib import Path

TABLE = Path(__file__).resolve().parent.parent / "cmake" / "layers.json"
ENTRIES = json.loads(TABLE.read_text(encoding="utf-8"))["layers"]

# Unit -> the units right below it.
BELOW = {entry["unit"]: set(entry["below"]) for entry in ENTRIES}


def closure(unit: str) -> set[str]:
    """Every unit below `unit`, directly or through others."""
    found: set[str] = set()
    todo = list(BELOW[unit])
    while todo:
        below = todo.pop()
        if below not in found:
            found.add(below)
            todo.extend(BELOW.get(below, ()))
    return found


# Unit -> the units its files may include.
LAYERS = {unit: closure(unit) for unit in BELOW}
# Unit -> single headers of other units it may include besides.
HEADERS = {entry["unit"]: set(entry.get("headers", ())) for entry in ENTRIES}
# The library of each unit that has one (platform/ is an interface only).
LIBRARY = {entry["unit"]: entry["library"] for entry in ENTRIES
           if entry.get("library") not in (None, "platform")}
# (folder, unit): where each unit's files lie.
PLACES = [(entry.get("folder", entry["unit"]), entry["unit"]) for entry in ENTRIES]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def unit_of(path: str) -> str | None:
    """The unit of a repository path such as "handoff/launch.h", or None outside every unit."""
    folder = path.rpartition("/")[0]
    while folder:
        for place, unit in PLACES:
            if place == folder:
                return unit
        folder = folder.rpartition("/")[0]
    return None


def problems(root: Path) -> list[str]:
    found = []
    sources = set()
    for place, _ in PLACES:
        if (root / place).is_dir():
            sources.update(p for p in (root / place).rglob("*")
                           if p.suffix in (".h", ".cpp") and p.is_file())
    for source in sorted(sources):
        path = source.relative_to(root).as_posix()
        unit = unit_of(path)
        if unit is None:
            continue
        for included in INCLUDE.findall(source.read_text(encoding="utf-8")):
            target = unit_of(included)
            if target is None or target == unit or target in LAYERS[unit]:
                continue
            if included in HEADERS[unit]:
                continue
            found.append(f"{path}: includes {included} ({unit} may not include {target})")
    return found


def table_is_acyclic() -> bool:
    """True when no unit can reach itself through LAYERS: the table itself allows no circle."""
    def reaches(start: str, unit: str, seen: set[str]) -> bool:
        for below in BELOW[unit]:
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
