"""7. Large setup programs (64 MiB, 512 MiB, 1.5 GiB of mixed data) under wine: whole runs of
the loader, of the loader before it decoded in pieces and of an NSIS installer, with wall time
and peak VmHWM, beside liblzma's floor and the write of as many bytes."""

from __future__ import annotations

import os
import statistics
import subprocess
from pathlib import Path

from suite.common import (BENCH, BIG, DEPS, MEASURED, POLL_SECONDS, REPO, MiB, Wine, command_text,
                          file_key, i686_lines, linked_into, log, run, run_with_peak, shown)
from suite.data import LARGE_DATA_TEXT, LARGE_SEED, large_program, riched20_setup
from suite.results import Results

LARGE_MIB = (64, 512, 1536)
LARGE_COMPRESSION = ["--preset", "6", "--dict", "4M"]  # as the ~3 MB package of section 5
OLD_COMMIT = "3fd02fb"  # the last loader that held the whole program in memory


def old_loader() -> tuple[Path | None, str]:
    """stub32.exe as it was at OLD_COMMIT, built from that commit's files (`git archive`, so the
    work tree and its git state stay as they are) with the same deps; None and why not."""
    root = BENCH / f"old-loader-{OLD_COMMIT}"
    exe = root / "out" / "stub32.exe"
    how = (f"`git archive {OLD_COMMIT}` into {shown(root / 'src')}, then `cmake -S src -B win32 "
           f"-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=MinSizeRel "
           f"-DSTUB32_DEPS={shown(DEPS)} -DREPO_BUILD_DIR=out; cmake --build win32 --target stub32`")
    if exe.exists():
        return exe, how
    source = root / "src"
    try:
        if not (source / "CMakeLists.txt").exists():
            source.mkdir(parents=True, exist_ok=True)
            archive = subprocess.run(["git", "-C", str(REPO), "archive", "--format=tar", OLD_COMMIT],
                                     capture_output=True, check=True, timeout=300)
            subprocess.run(["tar", "-x", "-C", str(source)], input=archive.stdout, check=True,
                           timeout=300)
        run(["cmake", "-S", source, "-B", root / "win32",
             f"-DCMAKE_TOOLCHAIN_FILE={source / 'cmake' / 'mingw-i686.cmake'}",
             "-DCMAKE_BUILD_TYPE=MinSizeRel", f"-DSTUB32_DEPS={DEPS}",
             f"-DREPO_BUILD_DIR={root / 'out'}"])
        run(["cmake", "--build", root / "win32", "--target", "stub32", f"-j{os.cpu_count() or 2}"],
            timeout=1800)
    except (RuntimeError, subprocess.CalledProcessError, OSError) as error:
        return None, f"{how} failed: {str(error).splitlines()[0]}"
    return (exe, how) if exe.exists() else (None, f"{how} made no stub32.exe")


class Builds:
    """The slow builds (stubpack and makensis on up to 1.5 GiB), run side by side."""

    def __init__(self) -> None:
        self.pending: list[tuple[subprocess.Popen, Path, Path, list]] = []

    def make(self, out: Path, command) -> list:
        """Starts `command(target)` unless `out` exists; it writes `target`, which becomes
        `out` once the command has succeeded. Returns the command as it makes `out`."""
        shown_command = command(out)
        if out.exists():
            return shown_command
        partial = out.with_name(out.stem + ".partial" + out.suffix)
        partial.unlink(missing_ok=True)
        arguments = command(partial)
        while len(self.pending) >= max(2, (os.cpu_count() or 2) // 2):
            self.wait_one()
        log(f"making {shown(out)}")
        process = subprocess.Popen([str(a) for a in arguments], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        self.pending.append((process, partial, out, arguments))
        return shown_command

    def wait_one(self) -> None:
        process, partial, out, arguments = self.pending.pop(0)
        output, _ = process.communicate()
        if process.returncode != 0 or not partial.exists():
            raise RuntimeError(f"{command_text(arguments)} failed ({process.returncode}):\n"
                               f"{output[-3000:]}")
        partial.rename(out)

    def wait_all(self) -> None:
        while self.pending:
            self.wait_one()


def large_packages(programs: dict[str, tuple[Path, int]], loaders: dict[str, Path]
                   ) -> tuple[dict[tuple[str, str], Path], dict[tuple[str, str], str]]:
    """Each setup program packaged with each loader and made into an NSIS installer, in
    build/bench/big (made side by side where missing), and the commands that make them."""
    keys = {tag: file_key(path) for tag, path in loaders.items()}
    nsis_key = file_key(REPO / "bench" / "nsis" / "installer.nsi")
    builds = Builds()
    packages: dict[tuple[str, str], Path] = {}
    commands: dict[tuple[str, str], str] = {}
    for label, (setup, _) in programs.items():
        for tag, loader in loaders.items():
            compression = "-".join(a.strip("-") for a in LARGE_COMPRESSION)
            out = BIG / f"pkg-{setup.stem}-{compression}-{tag}{keys[tag]}.exe"
            arguments = builds.make(out, lambda target, setup=setup, loader=loader: [
                MEASURED.stubpack, "build", "-o", target, "--setup32", setup, *LARGE_COMPRESSION,
                "--loader", loader])
            packages[(label, tag)] = out
            commands[(label, tag)] = command_text(arguments)
        out = BIG / f"nsis-{setup.stem}-{nsis_key}.exe"
        arguments = builds.make(out, lambda target, setup=setup: [
            "makensis", "-V2", f"-DSETUP={setup}", f"-DOUTFILE={target}",
            REPO / "bench" / "nsis" / "installer.nsi"])
        packages[(label, "nsis")] = out
        commands[(label, "nsis")] = command_text(arguments)
    builds.wait_all()
    # Packages made for loaders since replaced are of no further use.
    wanted = set(packages.values())
    for stale in [*BIG.glob("pkg-*.exe"), *BIG.glob("nsis-*.exe")]:
        if stale not in wanted and ".partial" not in stale.name:
            stale.unlink()
    return packages, commands


def measure_large(results: Results, wine: Wine, quick: bool) -> None:
    sizes = LARGE_MIB[:1] if quick else LARGE_MIB
    seed = LARGE_SEED
    BIG.mkdir(parents=True, exist_ok=True)
    folder = MEASURED.prefix / "drive_c" / "bench" / "large"
    folder.mkdir(parents=True, exist_ok=True)
    old, old_how = old_loader()
    loaders = {"new": MEASURED.stub32}
    if old is not None:
        loaders["old"] = old

    # The ~3 MB setup program of section 5, packaged the same way: the baseline of the peak.
    small_setup = riched20_setup()
    programs = {"~3 MB": (small_setup, small_setup.stat().st_size)}
    for mib in sizes:
        programs[f"{mib} MiB"] = (large_program(mib, seed), mib * MiB)

    packages, commands = large_packages(programs, loaders)
    # Run from drive C: of the prefix, as section 5's packages are.
    runnable: dict[tuple[str, str], Path] = {}
    for key, package in packages.items():
        runnable[key] = linked_into(folder, package)
    for stale in folder.iterdir():
        if stale not in runnable.values():
            stale.unlink()

    kinds = ["new", "old", "nsis"] if "old" in loaders else ["new", "nsis"]
    measured: dict[tuple[str, str], list[dict]] = {}
    floors: dict[str, dict[str, dict[str, str]]] = {}
    floor_commands = []
    for label, (_, size) in programs.items():
        mib = size / MiB
        rounds = 5 if label == "~3 MB" else (1 if quick or mib >= 512 else 3)
        log(f"large programs: {label}, {rounds} round(s)")
        for _ in range(rounds):
            for kind in kinds:
                measured.setdefault((label, kind), []).append(
                    run_with_peak(wine, runnable[(label, kind)]))
        floor_rounds = "3" if mib < 512 else "1"
        lines, floor_command = i686_lines(wine, MEASURED.win32 / "decode_bench.exe", "--floor",
                                          Wine.windows_path(runnable[(label, "new")]),
                                          floor_rounds)
        floor_commands.append(floor_command)
        floors[label] = {line["method"]: line for line in lines if "median_ms" in line}
        digest_path = next((line["path"] for line in lines if "agree" in line), "not reported")

    results.section(
        "7. Large setup programs under wine",
        f"Setup programs of {', '.join(f'{m} MiB' for m in sizes)}: {LARGE_DATA_TEXT}. Beside "
        "them, for the peak's baseline, section 5's setup program (probe.exe with riched20.dll, "
        f"{small_setup.stat().st_size:,} bytes). Each packaged with stubpack, preset 6 and a "
        "4 MiB dictionary (as in section 5), once with the loader measured (*new*: "
        f"{shown(MEASURED.stub32)}) and once with the loader of commit {OLD_COMMIT} (*old*, "
        "which held the compressed and the decoded program in memory; built by " + old_how +
        "), and "
        "made into an NSIS installer (bench/nsis/installer.nsi: `SetCompressor /SOLID lzma`, "
        "4 MiB dictionary). Programs and packages are kept in build/bench/big, keyed by size, "
        "seed, compression and the loader's SHA-256. Each run is `wine C:\\bench\\large\\FILE` "
        "(a link into build/bench/big) in the warm prefix of section 5, from the start of wine "
        "to its end; the runs take turns (new, old, NSIS) round after round. Peak: the largest "
        "VmHWM of the process whose argv[0] is the package's Windows path (the setup program "
        "it starts runs from the temporary folder and wine's launcher is /usr/lib/wine/wine: "
        f"neither is counted), read every {POLL_SECONDS * 1000:.0f} ms while it runs. "
        "Package commands:\n\n" +
        "\n".join(f"- {label}, {kind}: `{commands[(label, kind)]}`"
                  for label in programs for kind in kinds))
    rows = []
    per_mib: dict[tuple[str, str], float] = {}
    peaks: dict[tuple[str, str], float] = {}
    for label, (_, size) in programs.items():
        for kind in kinds:
            runs = measured[(label, kind)]
            seconds = statistics.median(r["seconds"] for r in runs)
            exits = sorted({r["exit"] for r in runs})
            peak = max(r["peak_mib"] for r in runs)
            found = all(r["found"] for r in runs)
            per_mib[(label, kind)] = seconds * 1e3 / (size / MiB)
            peaks[(label, kind)] = peak if found else float("nan")
            name = {"new": "stub32 (new)", "old": f"stub32 ({OLD_COMMIT})", "nsis": "NSIS"}[kind]
            rows.append([label, name, f"{runnable[(label, kind)].stat().st_size:,}",
                         ", ".join(str(e) for e in exits), str(len(runs)),
                         f"{seconds:.2f}", f"{per_mib[(label, kind)]:.2f}",
                         f"{peak:.1f}" if found else "process not found",
                         f"`wine {Wine.windows_path(runnable[(label, kind)])}`"])
    results.table(["setup program", "run", "file bytes", "exit code", "runs", "median s",
                   "ms per MiB", "peak VmHWM MiB", "command"], rows)

    rows = []
    for label, (_, size) in programs.items():
        by = floors[label]
        mib = size / MiB

        def ms(method: str) -> float:
            return float(by[method]["median_ms"])
        rows.append([label, f"{ms('FloorPieces'):.0f} ({ms('FloorPieces') / mib:.2f})",
                     f"{ms('WriteFile'):.0f} ({ms('WriteFile') / mib:.2f}; delete "
                     f"{float(by['WriteFile']['delete_median_ms']):.0f} ms)",
                     f"{ms('FloorPiecesToFile'):.0f} ({ms('FloorPiecesToFile') / mib:.2f})",
                     f"{ms('Digest'):.0f} ({ms('Digest') / mib:.2f})",
                     f"{ms('DigestPortable'):.0f} ({ms('DigestPortable') / mib:.2f})",
                     f"{ms('Extraction'):.0f} ({ms('Extraction') / mib:.2f})",
                     by["FloorPieces"]["runs"]])
    results.note("The floor beside it, in the same prefix (i686, liblzma alone on the package's "
                 "own stream, the compressed bytes read from the package in 256 KiB pieces; "
                 "median ms, ms per MiB in brackets): *floor* decodes into one 256 KiB buffer "
                 "used again and again; *write* writes that many bytes from one 256 KiB buffer "
                 "to a new file in the temporary folder and closes it (its delete timed apart); "
                 "*floor to file* writes each decoded piece to a new file (closed and deleted); "
                 "*digest* is `extract::Sha256` over that many bytes, on the path the loader "
                 f"takes on this processor (decode_bench reports `{digest_path}`), and *portable "
                 "digest* the same forced onto the portable code; *extraction* is the "
                 "loader's own stage in-process (the copy created, DecodePayload, the proof, "
                 "closed, deleted).\n\n" + "\n".join(f"- `{c}`" for c in floor_commands))
    results.table(["setup program", "floor ms", "write ms", "floor to file ms", "digest ms",
                   "portable digest ms", "extraction ms", "rounds"], rows)

    largest = f"{sizes[-1]} MiB"
    floor = floors[largest]
    floor_per_mib = (float(floor["FloorPieces"]["median_ms"]) +
                     float(floor["WriteFile"]["median_ms"])) / sizes[-1]
    loader_per_mib = per_mib[(largest, "new")]
    allowed = 1.1 * floor_per_mib
    results.target(f"whole run at {largest}: time per MiB at most 1.1 × (floor decode + write)",
                   f"{loader_per_mib:.2f} ms/MiB against 1.1 × {floor_per_mib:.2f} = "
                   f"{allowed:.2f}", loader_per_mib <= allowed)
    growth = peaks[(largest, "new")] - peaks[("~3 MB", "new")]
    results.target(f"whole run at {largest}: peak memory at most 32 MiB above the ~3 MB program's",
                   f"{peaks[(largest, 'new')]:.1f} MiB against {peaks[('~3 MB', 'new')]:.1f} MiB "
                   f"(+{growth:.1f} MiB)", growth <= 32)
    old_text = ""
    if "old" in loaders:
        old_runs = measured[(largest, "old")]
        old_text = (f"; the loader of {OLD_COMMIT}: exit "
                    f"{', '.join(str(e) for e in sorted({r['exit'] for r in old_runs}))}, "
                    f"peak {max(r['peak_mib'] for r in old_runs):.0f} MiB")
    results.note(
        f"At {largest}: the loader takes {loader_per_mib:.2f} ms per MiB for its whole run, the "
        f"floor's decode {float(floor['FloorPieces']['median_ms']) / sizes[-1]:.2f} and the write "
        f"{float(floor['WriteFile']['median_ms']) / sizes[-1]:.2f}; the loader's stage alone "
        f"(extraction) {float(floor['Extraction']['median_ms']) / sizes[-1]:.2f}, of which the two "
        f"digests (the write's and the proof's) are some "
        f"{2 * float(floor['Digest']['median_ms']) / sizes[-1]:.2f}.")
    results.headlines.append(
        f"Large setup programs under wine: at {largest} the whole run takes "
        f"{loader_per_mib:.2f} ms/MiB (floor decode + write {floor_per_mib:.2f}) with a peak "
        f"VmHWM of {peaks[(largest, 'new')]:.1f} MiB (~3 MB program: "
        f"{peaks[('~3 MB', 'new')]:.1f} MiB); NSIS {per_mib[(largest, 'nsis')]:.2f} ms/MiB, "
        f"peak {peaks[(largest, 'nsis')]:.1f} MiB{old_text}")
