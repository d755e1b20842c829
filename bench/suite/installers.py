"""10. Real installers: setup programs that carry compressed data already (an NSIS installer of
this machine's files, an MSI of them behind a small wrapper) beside the mix and pure code, each
packaged by stub32 with LZMA1 and with LZMA2, by the LZMA SDK's installer SFX with LZMA and with
LZMA2, and by NSIS; whole runs under wine with time and peak VmHWM, the floor (c) of each, the
proof's digest, the package sizes and the build times against 7-Zip's LZMA2."""

from __future__ import annotations

import datetime
import hashlib
import json
import os
import re
import shutil
import statistics
import uuid
from pathlib import Path

from suite.common import (BIG, MEASURED, POLL_SECONDS, REPO, WINE32, WINE64, MiB, Wine,
                          command_text, i686_lines, linked_into, log, run, run_with_peak, shown,
                          timed_build)
from suite.data import LARGE_SEED, large_program, riched20_setup
from suite.peers import PEER_CORES, PEER_DICT, sfx_module
from suite.results import Results

INSTALLERS = BIG / "installers"  # the installers, their packages and build figures, kept
NSIS_SCRIPT = REPO / "bench" / "nsis" / "real-installer.nsi"
WRAPPER_SCRIPT = REPO / "bench" / "nsis" / "installer.nsi"
# What the NSIS installer carries: this machine's documentation and fonts, and wine's x86-64
# DLLs (in name order) up to NSIS_DLL_BYTES; the MSI carries wine's i386 DLLs up to MSI_DLL_BYTES
# and wine's own fonts.
DOCS = Path("/usr/share/doc")
FONTS = (Path("/usr/share/fonts"), Path("/usr/share/wine/fonts"))
NSIS_DLL_BYTES = 224 * MiB
MSI_DLL_BYTES = 96 * MiB
INSTALLER_AT_LEAST = 64 * MiB
# Names NSIS's and wixl's sources take as they are: others (a `$`, which both read as the start
# of a variable, quotes, markup, letters beyond ASCII) are left out.
PLAIN_NAME = re.compile(r"^[A-Za-z0-9._+,@=~ -]+$")
TASKSET = ["taskset", "-c", PEER_CORES]
BUILD_ROUNDS = 3  # the build-time target: stubpack and 7zz in turns, this many times each

# The runs of each setup program, in the order of the table.
KINDS = ("stub32-lzma1", "stub32-lzma2", "sfx-lzma", "sfx-lzma2", "nsis")
KIND_NAMES = {"stub32-lzma1": "stub32 LZMA1", "stub32-lzma2": "stub32 LZMA2",
              "sfx-lzma": "SFX LZMA", "sfx-lzma2": "SFX LZMA2", "nsis": "NSIS",
              "floor": "floor (c)"}


def stubpack_formats() -> bool:
    """Whether the measured stubpack takes `--format lzma1|lzma2`."""
    completed = run([MEASURED.stubpack, "build", "--help"], check=False)
    return "--format" in completed.stdout + completed.stderr


def content_key(*parts: str | Path) -> str:
    digest = hashlib.sha256()
    for part in parts:
        digest.update((part.read_bytes() if isinstance(part, Path) else part.encode()) + b"\0")
    return digest.hexdigest()[:10]


def plain_files(root: Path) -> list[Path]:
    """The regular files under root (no links), in path order, whose every path part is plain."""
    found = []
    for folder, folders, files in os.walk(root):
        folders.sort()
        for name in sorted(files):
            path = Path(folder) / name
            if path.is_symlink() or not path.is_file():
                continue
            if all(PLAIN_NAME.match(part) for part in path.relative_to(root).parts):
                found.append(path)
    return found


def dlls_up_to(folder: Path, budget: int) -> list[Path]:
    chosen, total = [], 0
    for path in sorted(folder.glob("*.dll")):
        if total >= budget:
            break
        chosen.append(path)
        total += path.stat().st_size
    return chosen


def listing(groups: dict[str, list[Path]]) -> str:
    """The files, their sizes and times: what a cached installer was made from."""
    return "\n".join(f"{group} {p} {p.stat().st_size} {p.stat().st_mtime_ns}"
                     for group, paths in groups.items() for p in paths)


def total_bytes(groups: dict[str, list[Path]]) -> int:
    return sum(p.stat().st_size for paths in groups.values() for p in paths)


def nsis_files() -> tuple[dict[str, list[Path]], dict[str, Path]]:
    groups = {"doc": plain_files(DOCS), "fonts": [p for f in FONTS for p in plain_files(f)],
              "dll": dlls_up_to(WINE64, NSIS_DLL_BYTES)}
    roots = {"doc": DOCS, "dll": WINE64}
    return groups, roots


def nsis_include(groups: dict[str, list[Path]], roots: dict[str, Path]) -> str:
    """The installer's File lines, each file in its folder below $INSTDIR\\GROUP."""
    lines, folder = [], None
    for group, paths in groups.items():
        for path in paths:
            root = roots.get(group)
            relative = path.parent.relative_to(root) if root else Path()
            target = "\\".join(("$INSTDIR", group, *relative.parts))
            if target != folder:
                lines.append(f'SetOutPath "{target}"')
                folder = target
            lines.append(f'File "{path}"')
    return "\n".join(lines) + "\n"


def nsis_installer() -> tuple[Path, dict, str]:
    """The real NSIS installer (built by makensis on two cores where missing), its build's
    figures and what it carries."""
    groups, roots = nsis_files()
    key = content_key(listing(groups), NSIS_SCRIPT)
    out = INSTALLERS / f"setup-nsis-real-{key}.exe"
    include = INSTALLERS / f"setup-nsis-real-{key}.nsh"
    command = TASKSET + ["makensis", "-V2", f"-DFILES={include}", f"-DOUTFILE={out}", NSIS_SCRIPT]
    record = out.with_name(out.name + ".build.json")
    if not (out.exists() and record.exists()):
        INSTALLERS.mkdir(parents=True, exist_ok=True)
        for stale in INSTALLERS.glob("setup-nsis-real-*"):
            stale.unlink()
        include.write_text(nsis_include(groups, roots))
        log(f"making {shown(out)} from {total_bytes(groups) / MiB:.0f} MiB of files")
        wall, cpu, peak = timed_build(command)
        record.write_text(json.dumps({"wall": wall, "cpu": cpu, "peak": peak,
                                      "date": datetime.date.today().isoformat()}))
    if out.stat().st_size < INSTALLER_AT_LEAST:
        raise RuntimeError(f"{shown(out)} is {out.stat().st_size:,} bytes, under "
                           f"{INSTALLER_AT_LEAST:,}: raise NSIS_DLL_BYTES")
    what = (f"{sum(len(p) for p in groups.values()):,} files, {total_bytes(groups):,} bytes: "
            f"{DOCS} ({len(groups['doc'])} files), {', '.join(str(f) for f in FONTS)} "
            f"({len(groups['fonts'])}), wine's x86-64 DLLs in name order up to "
            f"{NSIS_DLL_BYTES // MiB} MiB ({len(groups['dll'])}, `{WINE64}`)")
    return out, {**json.loads(record.read_text()), "command": command_text(command)}, what


def component_guid(text: str) -> str:
    return str(uuid.uuid5(uuid.NAMESPACE_URL, "stub32-bench:" + text)).upper()


def wxs_document(files: list[Path]) -> str:
    """A per-user MSI of `files` (paths relative to /, as wixl reads sources there), one component
    each, in one cabinet embedded in the MSI; fixed GUIDs, so the same files give the same
    tables."""
    components, references = [], []
    for index, path in enumerate(files):
        components.append(
            f'          <Component Id="c{index}" Guid="{component_guid(str(path))}">\n'
            f'            <File Id="f{index}" Name="{path.name}" '
            f'Source="{str(path).lstrip("/")}" KeyPath="yes"/>\n'
            f'          </Component>')
        references.append(f'      <ComponentRef Id="c{index}"/>')
    return f"""<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="{component_guid('product')}" Name="stub32 benchmark files" Language="1033"
           Version="1.0.0" Manufacturer="stub32 benchmark" UpgradeCode="{component_guid('upgrade')}">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perUser"/>
    <Media Id="1" Cabinet="files.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="LocalAppDataFolder">
        <Directory Id="INSTALLDIR" Name="stub32-bench-files">
{chr(10).join(components)}
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="files" Level="1">
{chr(10).join(references)}
    </Feature>
  </Product>
</Wix>
"""


def msi_setup() -> tuple[Path, dict, str]:
    """The MSI (built by wixl where missing) behind a small wrapper: probe.exe, which ends at
    once, with the MSI appended, as section 5's setup program carries riched20.dll."""
    files = dlls_up_to(WINE32, MSI_DLL_BYTES) + plain_files(FONTS[1])
    # Names must differ within the one folder: the first of each name is kept.
    seen: set[str] = set()
    files = [p for p in files if not (p.name.lower() in seen or seen.add(p.name.lower()))]
    key = content_key(listing({"msi": files}))
    wxs = INSTALLERS / f"files-{key}.wxs"
    msi = INSTALLERS / f"files-{key}.msi"
    command = TASKSET + ["wixl", "-o", msi, wxs]
    record = msi.with_name(msi.name + ".build.json")
    if not (msi.exists() and record.exists()):
        INSTALLERS.mkdir(parents=True, exist_ok=True)
        wxs.write_text(wxs_document(files))
        log(f"making {shown(msi)} from {sum(p.stat().st_size for p in files) / MiB:.0f} MiB")
        wall, cpu, peak = timed_build(command, cwd=Path("/"))
        record.write_text(json.dumps({"wall": wall, "cpu": cpu, "peak": peak,
                                      "date": datetime.date.today().isoformat()}))
    wrapper = (MEASURED.win32 / "probe.exe").read_bytes()
    out = INSTALLERS / f"setup-msi-{key}-{hashlib.sha256(wrapper).hexdigest()[:10]}.exe"
    if not out.exists():
        out.write_bytes(wrapper + msi.read_bytes())
    what = (f"`{shown(msi)}`, {msi.stat().st_size:,} bytes (its cabinet MSZIP-compressed by "
            f"wixl) of {len(files)} files, {sum(p.stat().st_size for p in files):,} bytes: wine's "
            f"i386 DLLs in name order up to {MSI_DLL_BYTES // MiB} MiB and {FONTS[1]}; behind "
            "probe.exe (which ends at once)")
    return out, {**json.loads(record.read_text()), "command": command_text(command)}, what


def package_commands(setup: Path, formats: bool) -> dict[str, tuple[Path, list, Path | None]]:
    """Each packager's output, command (without taskset) and the folder it runs in."""
    key = content_key(MEASURED.stub32)
    nsis_key = content_key(WRAPPER_SCRIPT)
    named = INSTALLERS / f"{setup.stem}-named" / "setup.exe"
    stubpack = [MEASURED.stubpack, "build", "--setup32", setup, "--preset", "6", "--dict",
                PEER_DICT, "--loader", MEASURED.stub32]
    commands: dict[str, tuple[Path, list, Path | None]] = {}
    for form in ("lzma1", "lzma2"):
        if form == "lzma2" and not formats:
            continue
        out = INSTALLERS / f"pkg-{setup.stem}-{form}-d{PEER_DICT}-{key}.exe"
        commands[f"stub32-{form}"] = (
            out, stubpack[:2] + ["-o", out] + stubpack[2:] +
            (["--format", form] if formats else []), None)
    for method in ("lzma", "lzma2"):
        out = INSTALLERS / f"{setup.stem}-{method}-d{PEER_DICT}.7z"
        # Plain LZMA as the others: no x86 branch filter (7zz's default for programs).
        commands[f"7z-{method}"] = (out, ["7zz", "a", "-t7z", f"-m0={method}:d={PEER_DICT.lower()}",
                                          "-mf=off", "-mmt=2", "-bd", "-bso0", out, named.name],
                                    named.parent)
    out = INSTALLERS / f"nsis-{setup.stem}-{nsis_key}.exe"
    commands["nsis"] = (out, ["makensis", "-V2", f"-DSETUP={setup}", f"-DOUTFILE={out}",
                              WRAPPER_SCRIPT], None)
    return commands


def packages_of(setup: Path, formats: bool) -> tuple[dict[str, Path], dict[str, dict]]:
    """`setup` packaged by each packager (each build alone on two cores, timed and kept with its
    figures in a .build.json beside it), and the SFX files made from the 7z archives."""
    named = INSTALLERS / f"{setup.stem}-named" / "setup.exe"
    if not named.exists():
        named.parent.mkdir(parents=True, exist_ok=True)
        os.link(setup, named)
    made: dict[str, Path] = {}
    figures: dict[str, dict] = {}
    for name, (out, command, cwd) in package_commands(setup, formats).items():
        record = out.with_name(out.name + ".build.json")
        if not (out.exists() and record.exists()):
            out.unlink(missing_ok=True)
            log(f"building {shown(out)} (2 cores)")
            wall, cpu, peak = timed_build(TASKSET + command, cwd=cwd)
            record.write_text(json.dumps({"wall": wall, "cpu": cpu, "peak": peak,
                                          "date": datetime.date.today().isoformat()}))
        figures[name] = {**json.loads(record.read_text()), "command": command_text(TASKSET + command)}
        made[name] = out
    # Packages made with loaders since replaced are of no further use.
    for stale in INSTALLERS.glob(f"pkg-{setup.stem}-*.exe"):
        if stale not in made.values():
            stale.unlink()
            stale.with_name(stale.name + ".build.json").unlink(missing_ok=True)
    sfx_key = content_key(sfx_module())
    packages = {k: made[k] for k in made if k.startswith("stub32")}
    for method in ("lzma", "lzma2"):
        sfx = INSTALLERS / f"sfx-{setup.stem}-{method}-d{PEER_DICT}-{sfx_key}.exe"
        if not sfx.exists():
            sfx.write_bytes(sfx_module().read_bytes() + made[f"7z-{method}"].read_bytes())
        packages[f"sfx-{method}"] = sfx
    packages["nsis"] = made["nsis"]
    return packages, figures


def build_time_rounds(setup: Path, formats: bool) -> tuple[list[float], list[float], str, str]:
    """stubpack at its default preset (LZMA2, the peers' dictionary) and `7zz a -t7z
    -m0=lzma2:d=4m -mmt=2` on the same input, in turns on two cores, BUILD_ROUNDS times each;
    the outputs are thrown away."""
    scratch = INSTALLERS / "build-rounds"
    scratch.mkdir(parents=True, exist_ok=True)
    named = INSTALLERS / f"{setup.stem}-named" / "setup.exe"
    archive, package = scratch / "out.7z", scratch / "out.exe"
    ours = TASKSET + [MEASURED.stubpack, "build", "-o", package, "--setup32", setup, "--dict",
                      PEER_DICT, "--loader", MEASURED.stub32] + (["--format", "lzma2"] if formats else [])
    theirs = TASKSET + ["7zz", "a", "-t7z", f"-m0=lzma2:d={PEER_DICT.lower()}", "-mmt=2", "-bd",
                        "-bso0", archive, named.name]
    our_times, their_times = [], []
    for _ in range(BUILD_ROUNDS):
        package.unlink(missing_ok=True)
        archive.unlink(missing_ok=True)
        our_times.append(timed_build(ours)[0])
        their_times.append(timed_build(theirs, cwd=named.parent)[0])
    package.unlink(missing_ok=True)
    archive.unlink(missing_ok=True)
    return our_times, their_times, command_text(ours), command_text(theirs)


def packed_stream(package: Path) -> tuple[int, int]:
    """(PackedSize, UnpackedSize) of the package's 32-bit setup program, as inspect reads them."""
    header = json.loads(run([MEASURED.stubpack, "inspect", package, "--json"]).stdout)["packageHeader"]
    return int(header["Setup32"]["PackedSize"]), int(header["Setup32"]["UnpackedSize"])


def measure_installers(results: Results, wine: Wine, quick: bool) -> None:
    formats = stubpack_formats()
    folder = MEASURED.prefix / "drive_c" / "bench" / "installers"
    folder.mkdir(parents=True, exist_ok=True)
    nsis_setup, nsis_build, nsis_what = nsis_installer()
    msi_wrapped, msi_build, msi_what = msi_setup()
    mix_mib = 16 if quick else 64
    programs = {"pure code (~3 MB)": riched20_setup(),
                f"mix {mix_mib} MiB": large_program(mix_mib, LARGE_SEED),
                "NSIS installer": nsis_setup,
                "MSI behind a wrapper": msi_wrapped}

    packages: dict[str, dict[str, Path]] = {}
    builds: dict[str, dict[str, dict]] = {}
    floors: dict[str, Path] = {}
    for label, setup in programs.items():
        made, builds[label] = packages_of(setup, formats)
        packages[label] = {kind: linked_into(folder, path) for kind, path in made.items()}
        # The floor (c) with this program beside it: floor-KEY.exe reads floor-KEY.exe.data.
        floor = folder / f"floor-{setup.stem}.exe"
        shutil.copy(MEASURED.win32 / "floor.exe", floor)
        data = floor.with_name(floor.name + ".data")
        if not data.is_symlink() or data.resolve() != setup.resolve():
            data.unlink(missing_ok=True)
            data.symlink_to(setup)
        floors[label] = floor
    kinds = [k for k in KINDS if k in packages[next(iter(programs))]] + ["floor"]

    measured: dict[tuple[str, str], list[dict]] = {}
    for label, setup in programs.items():
        small = setup.stat().st_size < 8 * MiB
        rounds = (3 if quick else 15) if small else (1 if quick else 7)
        log(f"installers: {label}, {rounds} round(s)")
        for round_number in range(rounds):
            # Each round starts one further along, so that no run always follows the same one.
            shift = round_number % len(kinds)
            for kind in kinds[shift:] + kinds[:shift]:
                exe = floors[label] if kind == "floor" else packages[label][kind]
                measured.setdefault((label, kind), []).append(run_with_peak(wine, exe))

    # The loader's stage in-process beside liblzma's decode and the write, and the proof's
    # digest as decode_bench measures it (`extract::Sha256` over UnpackedSize bytes in pieces:
    # it does not depend on the form), on the newest form's package.
    newest = [k for k in kinds if k.startswith("stub32")][-1]
    stages: dict[str, dict[str, dict[str, str]]] = {}
    stage_commands = []
    digest_path = "not reported"
    for label in (f"mix {mix_mib} MiB", "NSIS installer"):
        lines, command = i686_lines(wine, MEASURED.win32 / "decode_bench.exe", "--floor",
                                    Wine.windows_path(packages[label][newest]),
                                    "1" if quick else "3")
        stages[label] = {line["method"]: line for line in lines if "median_ms" in line}
        stage_commands.append(command)
        digest_path = next((line["path"] for line in lines if "agree" in line), digest_path)
    digest_ms = float(stages["NSIS installer"]["Digest"]["median_ms"])
    digest_command = stage_commands[-1]

    if not quick:
        build_rounds = {label: build_time_rounds(programs[label], formats)
                        for label in ("NSIS installer", f"mix {mix_mib} MiB", "MSI behind a wrapper")}
    else:
        build_rounds = {}

    def median_s(label: str, kind: str) -> float:
        return statistics.median(r["seconds"] for r in measured[(label, kind)])

    def paired(label: str, kind: str, to: str) -> float:
        return statistics.median(a["seconds"] / b["seconds"] for a, b in
                                 zip(measured[(label, kind)], measured[(label, to)]))

    def peak(label: str, kind: str) -> float | None:
        runs = measured[(label, kind)]
        return max(r["peak_mib"] for r in runs) if all(r["found"] for r in runs) else None

    def exits(label: str, kind: str) -> str:
        return ", ".join(str(e) for e in sorted({r["exit"] for r in measured[(label, kind)]}))

    streams = {(label, kind): packed_stream(path) for label in programs
               for kind, path in packages[label].items() if kind.startswith("stub32")}

    results.section(
        "10. Real installers: stub32 LZMA1 and LZMA2, the SFX with LZMA and LZMA2, NSIS",
        "Setup programs that carry compressed data already, made by the bench itself in "
        f"{shown(INSTALLERS)}, beside the mix of section 7 and section 5's pure code:\n\n"
        f"- *NSIS installer*: `{nsis_build['command']}` (bench/nsis/real-installer.nsi, solid "
        f"LZMA, NSIS's 8 MiB dictionary), {nsis_setup.stat().st_size:,} bytes, of {nsis_what}. "
        "Started, it ends at once (.onInit quits, its CRC check is off).\n"
        f"- *MSI behind a wrapper*: `{msi_build['command']}` (run in /), {msi_what}; "
        f"{msi_wrapped.stat().st_size:,} bytes.\n"
        f"- *mix {mix_mib} MiB*: section 7's `large_program({mix_mib}, {LARGE_SEED})` (40 % "
        "random bytes).\n"
        f"- *pure code*: section 5's probe.exe with riched20.dll, {programs['pure code (~3 MB)'].stat().st_size:,} bytes.\n\n"
        f"Each packaged with a {PEER_DICT}iB dictionary: stub32 (`stubpack build --preset 6 --dict "
        f"{PEER_DICT}`" + (" `--format lzma1` and `--format lzma2`)" if formats else
                           "; this stubpack has no `--format`: LZMA1 only)") +
        ", the SFX (section 9's 7zS2.sfx behind `7zz a -t7z -m0=lzma:d=4m -mf=off -mmt=2` or "
        "`-m0=lzma2:d=4m`) and NSIS (bench/nsis/installer.nsi). Each run is `wine C:\\bench\\"
        "installers\\FILE` in the warm prefix, from the start of wine to its end, every kind and "
        "the floor (c) (floor.exe, with the program beside it as its .data) taking turns round "
        "after round, each round starting one further along; peak: the largest VmHWM of the "
        f"package's process, read every {POLL_SECONDS * 1000:.0f} ms. Ratios are paired: the "
        "median over the rounds of the one's time over the other's in the same round. Command: "
        "`python3 bench/run.py --only installers`.")
    rows = []
    for label, setup in programs.items():
        size = setup.stat().st_size
        for kind in kinds:
            exe = floors[label] if kind == "floor" else packages[label][kind]
            file_bytes = "" if kind == "floor" else f"{exe.stat().st_size:,} ({exe.stat().st_size / size:.4f})"
            stream = streams.get((label, kind))
            top = peak(label, kind)
            rows.append([label, KIND_NAMES[kind], f"{size:,}", file_bytes,
                         f"{stream[0]:,} ({stream[0] / stream[1]:.4f})" if stream else "",
                         exits(label, kind), str(len(measured[(label, kind)])),
                         f"{median_s(label, kind) * 1e3:,.1f}",
                         f"{top:.1f}" if top is not None else "not seen",
                         "" if kind == "stub32-lzma1" else f"{paired(label, kind, 'stub32-lzma1'):.3f}",
                         f"{paired(label, 'stub32-lzma2', kind):.3f}"
                         if "stub32-lzma2" in kinds and kind != "stub32-lzma2" else "",
                         f"`wine {Wine.windows_path(exe)}`"])
    results.table(["setup program", "run", "program bytes", "file bytes (/ program)",
                   "stream bytes (/ program)", "exit code", "runs", "median ms", "peak VmHWM MiB",
                   "this / stub32 LZMA1", "stub32 LZMA2 / this", "command"], rows)

    rows = []
    for label in programs:
        for name, figure in builds[label].items():
            rows.append([label, name, f"{figure['wall']:.2f}", f"{figure['cpu']:.2f}",
                         f"{figure['peak']:.0f}", figure["date"], f"`{figure['command']}`"])
    rows.append(["NSIS installer", "makensis (the installer itself)", f"{nsis_build['wall']:.2f}",
                 f"{nsis_build['cpu']:.2f}", f"{nsis_build['peak']:.0f}", nsis_build["date"],
                 f"`{nsis_build['command']}`"])
    rows.append(["MSI", "wixl (the MSI itself)", f"{msi_build['wall']:.2f}",
                 f"{msi_build['cpu']:.2f}", f"{msi_build['peak']:.0f}", msi_build["date"],
                 f"`{msi_build['command']}`"])
    results.note("Builds, each alone on two cores (`taskset -c 0,1`), once per file (kept with "
                 "its figures in build/bench/big/installers; wall and CPU seconds, peak RSS):")
    results.table(["setup program", "build", "wall s", "CPU s", "peak MiB", "built", "command"],
                  rows)
    if build_rounds:
        rows = []
        for label, (ours, theirs, our_command, their_command) in build_rounds.items():
            rows.append([label, " ".join(f"{t:.2f}" for t in ours),
                         " ".join(f"{t:.2f}" for t in theirs),
                         f"{statistics.median(ours) / statistics.median(theirs):.3f}",
                         f"`{our_command}`", f"`{their_command}`"])
        results.note(f"Build time at the default preset against 7-Zip's LZMA2, the two in turns "
                     f"on two cores, {BUILD_ROUNDS} builds each (wall seconds; the ratio of the "
                     "medians):")
        results.table(["setup program", "stubpack s", "7zz s", "stubpack / 7zz", "stubpack",
                       "7zz"], rows)

    # The targets.
    label = "NSIS installer"
    floor_ms = median_s(label, "floor") * 1e3
    size = programs[label].stat().st_size
    allowed = floor_ms + 2 * digest_ms
    results.note(
        f"The proof's digest of the NSIS installer's {size:,} bytes (`extract::Sha256` in pieces, "
        f"on the loader's path here: `{digest_path}`): {digest_ms:.1f} ms, median of "
        f"`{digest_command}` (method Digest); a program over 4 MiB is digested twice (the bytes "
        f"written and the bytes read back).")
    rows = []
    for stage_label, by in stages.items():
        def ms(method: str) -> str:
            return f"{float(by[method]['median_ms']):,.1f}"
        rows.append([stage_label, KIND_NAMES[newest], ms("FloorPieces"), ms("WriteFile"),
                     ms("Digest"), ms("Extraction"),
                     f"{median_s(stage_label, newest) * 1e3:,.1f}",
                     f"{median_s(stage_label, 'floor') * 1e3:,.1f}",
                     f"{median_s(stage_label, 'sfx-lzma2') * 1e3:,.1f}"])
    results.note("Where the time goes (i686 under wine, median ms): liblzma alone decoding the "
                 "package's stream in 256 KiB pieces (*decode*), the write of as many bytes, the "
                 "digest, and the loader's stage in-process (*extraction*: the copy created, "
                 "decoded, written and proven, closed, deleted), beside the whole runs of the "
                 "table:\n\n" + "\n".join(f"- `{c}`" for c in stage_commands))
    results.table(["setup program", "package", "decode", "write", "digest", "extraction",
                   "whole run", "floor (c) whole run", "SFX LZMA2 whole run"], rows)

    if "stub32-lzma2" in kinds:
        ours = median_s(label, "stub32-lzma2") * 1e3
        # The floor's runs under wine fall into two groups (here some 0.27 s and some 0.4 s for
        # the same file): judged against its fastest run, the figure cannot be met by a slow
        # floor; the paired ratio and the medians beside it.
        fastest = min(r["seconds"] for r in measured[(label, "floor")]) * 1e3
        to_allowed = statistics.median(
            a["seconds"] * 1e3 / (b["seconds"] * 1e3 + 2 * digest_ms)
            for a, b in zip(measured[(label, "stub32-lzma2")], measured[(label, "floor")]))
        floor_runs = ", ".join(f"{r['seconds'] * 1e3:.0f}" for r in measured[(label, "floor")])
        results.target("NSIS installer: stub32 LZMA2's whole run at most 1.15 × (floor (c) + "
                       "2 × digest)",
                       f"{ours:,.1f} ms against the floor's fastest run {fastest:,.1f} + 2 × "
                       f"{digest_ms:.1f} = {fastest + 2 * digest_ms:,.1f} ms: "
                       f"{ours / (fastest + 2 * digest_ms):.3f} (paired by round "
                       f"{to_allowed:.3f}; medians {ours / allowed:.3f}). To the floor alone: "
                       f"{ours / fastest:.3f} of its fastest run, "
                       f"{paired(label, 'stub32-lzma2', 'floor'):.3f} paired (the floor's runs: "
                       f"{floor_runs} ms)",
                       ours <= 1.15 * (fastest + 2 * digest_ms))
        mix = f"mix {mix_mib} MiB"
        to_lzma1 = paired(mix, "stub32-lzma2", "stub32-lzma1")
        results.target(f"{mix}: stub32 LZMA2 at most 0.3 × stub32 LZMA1", f"{to_lzma1:.3f}",
                       to_lzma1 <= 0.3)
        to_sfx = paired(mix, "stub32-lzma2", "sfx-lzma2")
        results.target(f"{mix}: stub32 LZMA2 at most 0.85 × the SFX with LZMA2", f"{to_sfx:.3f}",
                       to_sfx <= 0.85)
        pure = "pure code (~3 MB)"
        to_lzma1 = paired(pure, "stub32-lzma2", "stub32-lzma1")
        results.target("pure code: stub32 LZMA2 at most 1.02 × stub32 LZMA1 (whole runs)",
                       f"{to_lzma1:.3f}", to_lzma1 <= 1.02)
        lz1, lz2 = streams[(pure, "stub32-lzma1")][0], streams[(pure, "stub32-lzma2")][0]
        results.target("pure code: the LZMA2 stream within 0.5 % of LZMA1's",
                       f"{lz2:,} against {lz1:,} bytes ({lz2 / lz1:.4f})",
                       abs(lz2 / lz1 - 1) <= 0.005)
        for compressed in ("NSIS installer", "MSI behind a wrapper"):
            packed, unpacked = streams[(compressed, "stub32-lzma2")]
            file_size = packages[compressed]["stub32-lzma2"].stat().st_size
            results.target(f"{compressed}: the LZMA2 stream at most the program + 0.1 %",
                           f"{packed:,} against {unpacked:,} bytes ({packed / unpacked:.5f}); the "
                           f"whole package with the loader {file_size:,} ({file_size / unpacked:.5f})",
                           packed <= unpacked * 1.001)
    else:
        results.target("the LZMA2 targets", "not measured: this stubpack has no `--format`", None)
    stub_kinds = [k for k in kinds if k.startswith("stub32")]
    base = peak("pure code (~3 MB)", stub_kinds[-1])
    highest = max(peak(label, stub_kinds[-1]) or 0 for label in programs)
    if base is not None:
        results.target(f"{KIND_NAMES[stub_kinds[-1]]}: peak at most 32 MiB above the ~3 MB peak, "
                       "every program", f"{highest:.1f} MiB against {base:.1f} MiB",
                       highest - base <= 32)
    for label, (ours, theirs, _, _) in build_rounds.items():
        ratio = statistics.median(ours) / statistics.median(theirs)
        results.target(f"{label}: stubpack build at most 1.0 × `7zz a -t7z -m0=lzma2:d=4m -mmt=2`, "
                       "2 cores", f"{statistics.median(ours):.2f} s against "
                       f"{statistics.median(theirs):.2f} s ({ratio:.3f})", ratio <= 1.0)
    headline = [f"{label}: " + ", ".join(f"{KIND_NAMES[k]} {median_s(label, k):.2f} s"
                                         for k in kinds) for label in programs]
    results.headlines.append("Real installers under wine: " + "; ".join(headline))
