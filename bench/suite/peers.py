"""9. Peers: at ~3 MB, 64 MiB, 512 MiB and 1.5 GiB, stub32 against the LZMA SDK's installer SFX
and NSIS, each with time and peak VmHWM, the ratios paired by round; the floor and the decode
alone at 3 MB; the build times; liblzma against the SDK's LzmaDec on each package's stream."""

from __future__ import annotations

import datetime
import json
import os
import shutil
import statistics
from pathlib import Path

from suite.common import (BIG, MEASURED, POLL_SECONDS, REPO, MiB, Wine, command_text, file_key,
                          i686_lines, linked_into, log, run_with_peak, shown, timed_build)
from suite.data import LARGE_DATA_TEXT, LARGE_SEED, large_program, riched20_setup
from suite.results import Results

PEER_MIB = (64, 512, 1536)  # beside the ~3 MB setup program
PEER_DICT = "4M"  # every peer's dictionary: stubpack --dict, 7zz -m0=lzma:d=, NSIS's script
PEERS = BIG / "peers"  # the packages and their build times, kept between runs
PEER_CORES = "0,1"  # the builds run on two cores (taskset -c)


def sfx_module() -> Path:
    return MEASURED.win32 / "7zS2.sfx"


def peer_builds(setup: Path) -> tuple[dict[str, Path], dict[str, list]]:
    """`setup` packaged by each peer in build/bench/big/peers, each build alone on two cores
    and timed (wall, CPU, peak memory; kept in a .build.json beside the file, so that a later
    run reuses the file and its build's figures): stubpack, `7zz a -m0=lzma` with the same
    dictionary behind the SFX module, makensis."""
    PEERS.mkdir(parents=True, exist_ok=True)
    key = file_key(MEASURED.stub32)
    nsis_key = file_key(REPO / "bench" / "nsis" / "installer.nsi")
    sfx_key = file_key(sfx_module())
    # The SFX starts the archive's setup.exe: the program under that name, in a folder of its own.
    named = PEERS / f"{setup.stem}-named" / "setup.exe"
    if not named.exists():
        named.parent.mkdir(parents=True, exist_ok=True)
        os.link(setup, named)
    archive = PEERS / f"{setup.stem}-d{PEER_DICT}.7z"
    outputs = {"stub32": PEERS / f"pkg-{setup.stem}-d{PEER_DICT}-{key}.exe",
               "7z": archive,
               "nsis": PEERS / f"nsis-{setup.stem}-{nsis_key}.exe"}
    taskset = ["taskset", "-c", PEER_CORES]
    commands = {
        "stub32": [MEASURED.stubpack, "build", "-o", outputs["stub32"], "--setup32", setup,
                   "--preset", "6", "--dict", PEER_DICT, "--loader", MEASURED.stub32],
        # Plain LZMA as the others: no x86 branch filter (7zz's default for programs).
        "7z": ["7zz", "a", "-t7z", f"-m0=lzma:d={PEER_DICT.lower()}", "-mf=off", "-mmt=2", "-bd",
               "-bso0", archive, named.name],
        "nsis": ["makensis", "-V2", f"-DSETUP={setup}", f"-DOUTFILE={outputs['nsis']}",
                 REPO / "bench" / "nsis" / "installer.nsi"],
    }
    figures: dict[str, list] = {}
    for name, out in outputs.items():
        record = out.with_name(out.name + ".build.json")
        if not (out.exists() and record.exists()):
            out.unlink(missing_ok=True)
            log(f"building {shown(out)} (2 cores)")
            # 7zz stores the path as given: setup.exe, from its own folder.
            wall, cpu, peak = timed_build(taskset + commands[name],
                                          cwd=named.parent if name == "7z" else None)
            record.write_text(json.dumps({"wall": wall, "cpu": cpu, "peak": peak,
                                          "date": datetime.date.today().isoformat()}))
        figures[name] = [json.loads(record.read_text()), command_text(taskset + commands[name])]
    sfx = PEERS / f"sfx-{setup.stem}-d{PEER_DICT}-{sfx_key}.exe"
    if not sfx.exists():
        sfx.write_bytes(sfx_module().read_bytes() + archive.read_bytes())
    return {"stub32": outputs["stub32"], "sfx": sfx, "nsis": outputs["nsis"]}, figures


def measure_peers(results: Results, wine: Wine, quick: bool, sizes: tuple[int, ...]) -> None:
    folder = MEASURED.prefix / "drive_c" / "bench" / "peers"
    folder.mkdir(parents=True, exist_ok=True)
    small = riched20_setup()
    programs = {"3 MB": (small, small.stat().st_size)}
    for mib in sizes:
        programs[f"{mib} MiB"] = (large_program(mib, LARGE_SEED), mib * MiB)

    # The floor (c) with the ~3 MB program beside it, as in section 5.
    floor = folder / "floor.exe"
    shutil.copy(MEASURED.win32 / "floor.exe", floor)
    shutil.copy(small, floor.with_name("floor.exe.data"))

    packages: dict[str, dict[str, Path]] = {}
    builds: dict[str, dict[str, list]] = {}
    for label, (setup, _) in programs.items():
        made, builds[label] = peer_builds(setup)
        packages[label] = {}
        for kind, path in made.items():
            packages[label][kind] = linked_into(folder, path)

    kinds = ("stub32", "sfx", "nsis")
    measured: dict[tuple[str, str], list[dict]] = {}
    decoders: dict[str, dict[str, dict[str, str]]] = {}
    decoder_commands = []
    for label, (_, size) in programs.items():
        mib = size / MiB
        rounds = (3 if quick else 10) if label == "3 MB" else (1 if quick or mib >= 512 else 3)
        log(f"peers: {label}, {rounds} round(s)")
        for _ in range(rounds):
            for kind in kinds:
                measured.setdefault((label, kind), []).append(
                    run_with_peak(wine, packages[label][kind]))
            if label == "3 MB":
                measured.setdefault((label, "floor"), []).append(run_with_peak(wine, floor))
        lines, command = i686_lines(wine, MEASURED.win32 / "decode_bench.exe", "--decoders",
                                    Wine.windows_path(packages[label]["stub32"]),
                                    "5" if mib < 64 else ("3" if mib < 512 else "1"))
        decoder_commands.append(command)
        decoders[label] = {}
        for line in lines:
            decoders[label][line.get("method", "") + ("/" + line["to"] if "to" in line else "")] = line

    def median_s(label: str, kind: str) -> float:
        return statistics.median(r["seconds"] for r in measured[(label, kind)])

    def peak(label: str, kind: str) -> str:
        runs = measured[(label, kind)]
        if all(r["found"] for r in runs):
            return f"{max(r['peak_mib'] for r in runs):.1f}"
        return "not seen (it ends between two readings)"

    def paired(label: str, kind: str) -> float:
        return statistics.median(a["seconds"] / b["seconds"] for a, b in
                                 zip(measured[(label, "stub32")], measured[(label, kind)]))

    def exits(label: str, kind: str) -> str:
        return ", ".join(str(e) for e in sorted({r["exit"] for r in measured[(label, kind)]}))

    results.section(
        "9. Peers: stub32, the LZMA SDK's installer SFX and NSIS",
        f"One table, made in one run of `python3 bench/run.py --only peers`: the ~3 MB setup "
        f"program of section 5 and the mixed setup programs of section 7 ({LARGE_DATA_TEXT}), "
        f"each packaged by the three with LZMA and a {PEER_DICT}iB dictionary: stub32 "
        "(stubpack, preset 6), the LZMA SDK's installer SFX (bench/win32's 7zS2.sfx, built with "
        "mingw-w64 i686 -O2 from C/Util/SfxSetup of Debian's 7zip source, with a 7z archive of "
        "the program as setup.exe behind it: it decodes the whole archive in one call into "
        "memory, writes the program to a folder in the temporary folder, starts it, waits and "
        "deletes it) and NSIS (bench/nsis/installer.nsi, solid LZMA). Each run is "
        "`wine C:\\bench\\peers\\FILE` in the warm prefix of section 5, from the start of wine "
        "to its end, the three taking turns round after round (at 3 MB with the floor (c) of "
        "section 5 among them); peak: the largest VmHWM of the process whose argv[0] is the "
        f"package's Windows path, read every {POLL_SECONDS * 1000:.0f} ms. Ratios: the median "
        "over the rounds of stub32's time over the peer's in the same round.")
    rows = []
    for label in programs:
        for kind in kinds:
            name = {"stub32": "stub32", "sfx": "SFX", "nsis": "NSIS"}[kind]
            ratio = "" if kind == "stub32" else f"{paired(label, kind):.3f}"
            rows.append([label, name, f"{packages[label][kind].stat().st_size:,}",
                         exits(label, kind), str(len(measured[(label, kind)])),
                         f"{median_s(label, kind) * 1e3:,.1f}", peak(label, kind), ratio,
                         f"`wine {Wine.windows_path(packages[label][kind])}`"])
        if label == "3 MB":
            rows.append([label, "floor (c)", "", exits(label, "floor"),
                         str(len(measured[(label, "floor")])),
                         f"{median_s(label, 'floor') * 1e3:,.1f}", peak(label, "floor"), "",
                         f"`wine {Wine.windows_path(floor)}`"])
    results.table(["setup program", "run", "file bytes", "exit code", "runs", "median ms",
                   "peak VmHWM MiB", "stub32 / this (paired)", "command"], rows)

    small_decode = float(decoders["3 MB"]["LiblzmaPieces"]["median_ms"])
    floor_ms = median_s("3 MB", "floor") * 1e3
    stub_ms = median_s("3 MB", "stub32") * 1e3
    results.note(
        f"At 3 MB: (a) {stub_ms:.1f} ms, the floor (c) {floor_ms:.1f} ms, the decode alone "
        f"(the loader's decoder, in 256 KiB pieces from the package, `decode_bench.exe "
        f"--decoders`: LiblzmaPieces) {small_decode:.1f} ms; (a) / ((c) + decode) = "
        f"{stub_ms / (floor_ms + small_decode):.3f}.")

    rows = []
    for label in programs:
        for kind, name in (("stub32", "stubpack build (preset 6)"),
                           ("7z", f"7zz a -m0=lzma:d={PEER_DICT.lower()} -mmt=2"),
                           ("nsis", "makensis")):
            figure, command = builds[label][kind]
            rows.append([label, name, f"{figure['wall']:.2f}", f"{figure['cpu']:.2f}",
                         f"{figure['peak']:.0f}", figure["date"], f"`{command}`"])
    results.note("Build times, each build alone on two cores (`taskset -c 0,1`), once per "
                 "package (wall and CPU seconds, peak RSS; a package is kept with its build's "
                 "figures in build/bench/big/peers, and the date says when it was built):")
    results.table(["setup program", "build", "wall s", "CPU s", "peak MiB", "built", "command"],
                  rows)

    rows = []
    for label in programs:
        by = decoders[label]
        one = "LiblzmaOneCall" in by
        rows.append([label, by["LiblzmaPieces"]["median_ms"], by["SdkPieces"]["median_ms"],
                     by["SdkPiecesCopy"]["median_ms"],
                     by["LiblzmaOneCall"]["median_ms"] if one else "does not fit",
                     by["SdkOneCall"]["median_ms"] if one else "",
                     by["SdkPieces/LiblzmaPieces"]["median_time_ratio"],
                     by["SdkPiecesCopy/LiblzmaPieces"]["median_time_ratio"],
                     by["SdkOneCall/LiblzmaOneCall"]["median_time_ratio"] if one else "",
                     by["LiblzmaPieces"]["runs"]])
    results.note("The decoders on each stub32 package's own stream (i686 -O2 under wine, "
                 "`decode_bench.exe --decoders`; median ms; ratios: the median over the rounds "
                 "of LzmaDec's time over liblzma's in the same round, below 1 where LzmaDec is "
                 "faster). *Pieces*: the compressed bytes read from the package in 256 KiB "
                 "pieces, the output in 256 KiB pieces (liblzma: the loader's decoder; LzmaDec "
                 "in place: each piece where it lies in its window; copying: into one piece "
                 "buffer, as the loader's); *one call*: from memory into the whole output.\n\n" +
                 "\n".join(f"- `{c}`" for c in decoder_commands))
    results.table(["setup program", "liblzma pieces", "LzmaDec pieces in place",
                   "LzmaDec pieces copying", "liblzma one call", "LzmaDec one call",
                   "in place / liblzma", "copying / liblzma", "one call / liblzma", "rounds"],
                  rows)

    for label in programs:
        ratio = paired(label, "sfx")
        limit = 0.85 if label == "3 MB" else 1.0
        if label in ("3 MB", "64 MiB", "512 MiB"):
            results.target(f"stub32 / SFX at most {limit} at {label}", f"{ratio:.3f}",
                           ratio <= limit)
    results.target("stub32 / NSIS at most 0.5 at 3 MB", f"{paired('3 MB', 'nsis'):.3f}",
                   paired("3 MB", "nsis") <= 0.5)
    allowed = 1.05 * (floor_ms + small_decode)
    results.target("at 3 MB, (a) at most 1.05 × (floor + decode alone)",
                   f"(a) {stub_ms:.1f} ms against 1.05 × ({floor_ms:.1f} + {small_decode:.1f}) "
                   f"= {allowed:.1f} ms", stub_ms <= allowed)
    peak_3mb = max(r["peak_mib"] for r in measured[("3 MB", "stub32")])
    highest = max(max(r["peak_mib"] for r in measured[(label, "stub32")]) for label in programs)
    results.target("stub32's peak at most 32 MiB above its 3 MB peak at any size",
                   f"{highest:.1f} MiB against {peak_3mb:.1f} MiB", highest - peak_3mb <= 32)
    for label in programs:
        if label == "3 MB":
            continue
        ours, theirs = builds[label]["stub32"][0]["wall"], builds[label]["7z"][0]["wall"]
        results.target(f"stubpack build at most 1.0 × `7zz a -m0=lzma -mmt=2` on 2 cores, "
                       f"{label}", f"{ours:.1f} s against {theirs:.1f} s ({ours / theirs:.2f})",
                       ours <= theirs)
    results.headlines.append(
        "Peers under wine (stub32 / SFX, stub32 / NSIS, paired): " +
        "; ".join(f"{label} {paired(label, 'sfx'):.3f}, {paired(label, 'nsis'):.3f}"
                  for label in programs))
