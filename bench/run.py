#!/usr/bin/env python3
"""`make bench`: runs every benchmark of stub32 in full and writes bench/results.md.

Expects `make all` to have built the host build (build/host, with the benchmarks in
build/bench and the i686 ones in build/bench/win32), build/stub32.exe and build/stubpack.

What it measures, each figure with the command that produced it:

1. CalcCrc32 beside the 256-entry table loop and memcpy, on the host and as the i686 build
   under wine.
2. Decoding of real PE files from Debian's wine packages (stubpack's encoder: lc 3, lp 0, pb 2,
   4 MiB dictionary): DecodePayload (decoding in pieces into the temporary copy) and the
   loader's decoder alone beside the loader's first form (a growing block) and liblzma's floor,
   on the host and under wine; whole processes beside 7-Zip and xz; liblzma 5.4.1 (bookworm)
   beside the newest xz source Debian offers (trixie), built with the same flags.
3. Scaling from 1 to 512 MiB: the whole main sequence on the simulated Windows, and the
   extraction of the i686 build under wine beside the first form's growing block.
4. Peak memory of those runs: the loader's heap against the decoder's window + two pieces.
5. Whole runs under wine, kept warm: our package, an NSIS installer with the same payload, and a
   kernel32-only floor; start-up with and without user32 and shell32 imported.
6. The size of stub32.exe without its icon.
7. Large setup programs (64 MiB, 512 MiB, 1.5 GiB of mixed data) under wine: whole runs of the
   loader, of the loader before it decoded in pieces (commit 3fd02fb) and of an NSIS installer,
   with wall time and peak VmHWM, beside liblzma's floor and the write of as many bytes.
8. stubpack building two setup programs at once against one after the other.
9. Peers: at ~3 MB, 64 MiB, 512 MiB and 1.5 GiB, stub32 against the LZMA SDK's installer SFX
   (built from Debian's 7zip source) and NSIS, each with time and peak VmHWM, the ratios paired
   by round, the floor and the decode alone at 3 MB, the build times (stubpack, `7zz a
   -m0=lzma`, makensis, on two cores), and liblzma against the SDK's LzmaDec on each package's
   stream, in pieces and in one call.

Test data and intermediate builds go to build/bench (the large programs and their packages to
build/bench/big, kept between runs); nothing outside build/ is written but bench/results.md.
Options: --quick (fewer runs, smaller sizes: for trying the script); --only SECTION (repeatable;
the results then go to build/bench/results-SECTION.md and bench/results.md is left alone);
--out DIR (measure the build whose REPO_BUILD_DIR is DIR). `make test` runs none of this: it
runs each benchmark program once, briefly, through ctest.
"""

from __future__ import annotations

import argparse
import datetime
import hashlib
import json
import os
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
# The wine helpers shared with the end-to-end cases.
sys.path.insert(0, str(REPO))
from wine_helpers.prefix import NETWORK_DRIVE, Prefix  # noqa: E402
BUILD = REPO / "build"
BENCH = BUILD / "bench"  # test data, caches and intermediate results
DATA = BENCH / "data"
DEPS = BUILD / "deps"
RESULTS = REPO / "bench" / "results.md"
# What is measured: stub32.exe, stubpack and the benchmark programs of one build (its
# REPO_BUILD_DIR; build/ unless --out names another), and the wine prefix they run in.
OUT = BUILD
BIN = OUT / "bench"
WIN32 = BIN / "win32"
STUB32 = OUT / "stub32.exe"
STUBPACK = OUT / "stubpack"
PREFIX = BIN / "wineprefix"
LIBLZMA_ROUNDS = 4  # turns of the two liblzma versions

WINE64 = Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows")
WINE32 = Path("/usr/lib/i386-linux-gnu/wine/i386-windows")
# The decoding data: a ~3 MB x86-64 DLL, a ~1.5 MB i386 program, and the DLL stripped of its
# debug data.
DLL64 = WINE64 / "riched20.dll"
EXE32 = WINE32 / "cmd.exe"

MiB = 1 << 20
SCALING_MIB = (1, 16, 128, 512)
# The former growing stream copies everything decoded so far at every 128 KiB step under wine's
# heap: at 512 MiB that is some 1 TiB of copying, far too long to wait for.
GROWING_LIMIT_MIB = 128

TRIXIE_SOURCES = "deb-src http://deb.debian.org/debian trixie main\n"
LIBLZMA_SCRIPT = REPO / "scripts" / "build-liblzma-mingw.sh"
# The C flags of the Windows build's liblzma, as that script passes them.
LIBLZMA_CFLAGS = re.search(r'-DCMAKE_C_FLAGS="([^"]*)"', LIBLZMA_SCRIPT.read_text()).group(1)


def log(text: str) -> None:
    print(f"bench: {text}", flush=True)


def shown(path: Path | str) -> str:
    try:
        return str(Path(path).relative_to(REPO))
    except ValueError:
        return str(path)


def command_text(arguments: list) -> str:
    return " ".join(shown(a) if isinstance(a, Path) else str(a) for a in arguments)


def run(arguments: list, *, env: dict | None = None, timeout: float = 3600, check: bool = True,
        cwd: Path | None = None) -> subprocess.CompletedProcess:
    completed = subprocess.run([str(a) for a in arguments], env=env, cwd=cwd, timeout=timeout,
                               capture_output=True, text=True, check=False)
    if check and completed.returncode != 0:
        raise RuntimeError(f"{command_text(arguments)} failed ({completed.returncode}):\n"
                           f"{completed.stdout[-3000:]}{completed.stderr[-3000:]}")
    return completed


def fields(line: str) -> dict[str, str]:
    """key=value pairs of one result line of the i686 benchmarks."""
    return dict(item.split("=", 1) for item in line.split()[1:] if "=" in item)


class Results:
    """The sections of results.md, in order."""

    def __init__(self) -> None:
        self.parts: list[str] = []
        self.headlines: list[str] = []
        self.targets: list[tuple[str, str, bool | None]] = []

    def section(self, title: str, text: str = "") -> None:
        self.parts.append(f"\n## {title}\n\n{text}".rstrip() + "\n")

    def table(self, header: list[str], rows: list[list[str]]) -> None:
        lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
        lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
        self.parts.append("\n" + "\n".join(lines) + "\n")

    def note(self, text: str) -> None:
        self.parts.append("\n" + text.strip() + "\n")

    def target(self, what: str, figure: str, met: bool | None) -> None:
        self.targets.append((what, figure, met))


# --- The machine ---------------------------------------------------------------------------


def machine_facts() -> list[list[str]]:
    cpu = "unknown"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    memory = "unknown"
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemTotal"):
            memory = f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB"
    def version(arguments: list[str], pattern: str = r"(.*)") -> str:
        try:
            out = run(arguments, check=False, timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            return "not installed"
        text = (out.stdout + out.stderr).strip().splitlines()
        for line in text:
            match = re.search(pattern, line)
            if match:
                return match.group(1).strip()
        return text[0] if text else "unknown"
    return [
        ["`nproc`", run(["nproc"]).stdout.strip()],
        ["CPU (`/proc/cpuinfo` model name)", cpu],
        ["memory", memory],
        ["kernel", platform.release()],
        ["wine (`wine --version`)", version(["wine", "--version"])],
        ["7-Zip (`7zz`)", version(["7zz"], r"^(7-Zip.*?)\s*:")],
        ["xz (`xz --version`)", version(["xz", "--version"], r"^(xz \(XZ Utils\).*)")],
        ["NSIS (`makensis -VERSION`)", version(["makensis", "-VERSION"])],
        ["hyperfine", version(["hyperfine", "--version"])],
        ["host liblzma (`dpkg-query -W liblzma5`)",
         version(["dpkg-query", "-W", "-f=${Version}", "liblzma5"])],
        ["date", datetime.date.today().isoformat()],
    ]


# --- Test data -----------------------------------------------------------------------------


def make_lzma(out: Path, inputs: list[Path], *, preset: int = 6, size: int | None = None,
              raw: Path | None = None) -> str:
    arguments: list = [BIN / "bench_make_lzma", "--preset", preset]
    if size is not None:
        arguments += ["--size", size]
    if raw is not None:
        arguments += ["--raw", raw]
    arguments += [out, *inputs]
    if not out.exists():
        log(f"making {shown(out)}")
        run(arguments)
    return command_text(arguments)


def decoding_data() -> dict[str, tuple[Path, str]]:
    """The three .lzma files of the decoding measurements, with the command that made each."""
    DATA.mkdir(parents=True, exist_ok=True)
    stripped = DATA / "riched20-stripped.dll"
    strip = ["x86_64-w64-mingw32-strip", "-o", stripped, DLL64]
    if not stripped.exists():
        run(strip)
    files = {
        "riched20.dll (x86-64)": (DATA / "riched20.lzma", make_lzma(DATA / "riched20.lzma", [DLL64])),
        "cmd.exe (i386)": (DATA / "cmd.lzma", make_lzma(DATA / "cmd.lzma", [EXE32])),
        "riched20.dll stripped": (DATA / "riched20-stripped.lzma",
                                  command_text(strip) + "; " +
                                  make_lzma(DATA / "riched20-stripped.lzma", [stripped])),
    }
    return files


def corpus_inputs() -> tuple[list[Path], list[Path]]:
    """Real programs for the scaling data: the compilers of the toolchains that the build
    installs, and the PE files of wine stripped of their debug data."""
    compilers = sorted(p for p in Path("/usr/lib/gcc").glob("*/*/*")
                       if p.name in ("cc1", "cc1plus", "lto1") and p.is_file())
    stripped_dir = DATA / "wine-stripped"
    stripped_dir.mkdir(parents=True, exist_ok=True)
    wine_files = sorted(p for p in WINE64.iterdir() if p.suffix in (".dll", ".exe"))
    pending = [p for p in wine_files if not (stripped_dir / p.name).exists()]
    processes = []
    for source in pending:
        processes.append(subprocess.Popen(
            ["x86_64-w64-mingw32-strip", "-o", str(stripped_dir / source.name), str(source)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if len(processes) >= (os.cpu_count() or 2) * 2:
            processes.pop(0).wait()
    for process in processes:
        process.wait()
    stripped = sorted(p for p in stripped_dir.iterdir() if p.stat().st_size > 200_000)
    return compilers, stripped


def scaling_data(sizes: tuple[int, ...]) -> tuple[dict[int, Path], str]:
    """scaling-N.lzma for each size: 1 MiB slices taken in turn from the compilers and from the
    stripped wine PE files (each stream read round and round), which compresses to about 30 %
    with preset 1 (each slice alone would compress like a program; no repeat lies within the
    4 MiB dictionary). Preset 1 keeps 512 MiB within a minute of compression."""
    compilers, stripped = corpus_inputs()
    files: dict[int, Path] = {}
    for mib in sizes:
        out = DATA / f"scaling-{mib}.lzma"
        files[mib] = out
        if out.exists():
            continue
        raw = DATA / f"scaling-{mib}.bin"
        with open(raw, "wb") as sink:
            streams = [ChainedFiles(compilers), ChainedFiles(stripped)]
            for i in range(mib):
                sink.write(streams[i % 2].read(MiB))
        make_lzma(out, [raw], preset=1)
        raw.unlink()
    how = ("`bench/run.py` writes N MiB in 1 MiB slices taken in turn from "
           "/usr/lib/gcc/*/*/{cc1,cc1plus,lto1} and from wine's x86-64 PE files stripped with "
           "`x86_64-w64-mingw32-strip` (those over 200 kB), then `build/bench/bench_make_lzma "
           "--preset 1 build/bench/data/scaling-N.lzma scaling-N.bin`")
    return files, how


class ChainedFiles:
    """The concatenation of files, read round and round."""

    def __init__(self, paths: list[Path]):
        self.paths = paths
        self.index = 0
        self.handle = open(paths[0], "rb")

    def read(self, count: int) -> bytes:
        chunks = []
        while count > 0:
            data = self.handle.read(count)
            if not data:
                self.handle.close()
                self.index = (self.index + 1) % len(self.paths)
                self.handle = open(self.paths[self.index], "rb")
                continue
            chunks.append(data)
            count -= len(data)
        return b"".join(chunks)


def lzma_sizes(path: Path) -> tuple[int, int]:
    """(packed, unpacked) of a .lzma file."""
    with open(path, "rb") as f:
        header = f.read(13)
    return path.stat().st_size - 13, int.from_bytes(header[5:13], "little")


# --- Google Benchmark --------------------------------------------------------------------


def google_benchmark(binary: Path, arguments: list, *, repetitions: int = 5,
                     min_time: float | None = None) -> tuple[dict[str, dict], str]:
    """Medians of `repetitions` runs per benchmark (randomly interleaved), by name."""
    out = BENCH / f"{binary.name}.json"
    flags = [f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=true",
             "--benchmark_enable_random_interleaving=true"]
    if min_time is not None:
        flags.append(f"--benchmark_min_time={min_time}")
    command = [binary, *flags, "--benchmark_format=json", f"--benchmark_out={out}", *arguments]
    run(command, timeout=7200)
    medians = {}
    for entry in json.loads(out.read_text())["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            medians[entry["run_name"]] = entry
    shown_command = command_text([binary, *flags, *arguments])
    return medians, shown_command


# --- Wine ----------------------------------------------------------------------------------


class Wine(Prefix):
    """A wine prefix of its own under build/bench, made by wine_helpers' prefix code and
    kept between runs, and kept warm: a wineserver that stays until stop() and keep_desktop.exe
    holding the desktop open while the timed runs go on."""

    def __init__(self) -> None:
        super().__init__(PREFIX.name, "win64", work=PREFIX.parent,
                         holder=[str(WIN32 / "keep_desktop.exe")], reuse=True, server_linger=None)

    @property
    def env(self) -> dict[str, str]:
        return self.environment()

    def start(self) -> None:
        self.ensure()
        # The first programs bring the desktop and the services up (which would hold a pipe
        # of theirs open); later ones find them running.
        for _ in range(3):
            self._wine("wine", str(WIN32 / "probe.exe"), timeout=120)

    def stop(self) -> None:
        self.kill_server()

    def drive_c(self, name: str) -> Path:
        folder = PREFIX / "drive_c" / "bench"
        folder.mkdir(parents=True, exist_ok=True)
        return folder / name

    @staticmethod
    def network_path(path: Path) -> str:
        """The path of a file on drive C: by way of the network drive."""
        return NETWORK_DRIVE + Wine.windows_path(path)[2:]

    @staticmethod
    def windows_path(path: Path) -> str:
        drive_c = PREFIX / "drive_c"
        try:
            return "C:\\" + str(path.relative_to(drive_c)).replace("/", "\\")
        except ValueError:
            return "Z:" + str(path).replace("/", "\\")

    def run_exe(self, exe: Path, *arguments: str, timeout: float = 3600) -> subprocess.CompletedProcess:
        return run(["wine", exe, *arguments], env=self.env, timeout=timeout)


def i686_lines(wine: Wine, exe: Path, *arguments: str) -> tuple[list[dict[str, str]], str]:
    completed = wine.run_exe(exe, *arguments)
    lines = [fields(line) for line in completed.stdout.splitlines() if "=" in line]
    return lines, "wine " + command_text([exe, *arguments])


def hyperfine(commands: dict[str, list], *, env: dict, runs: int, warmup: int,
              name: str, rounds: int = 1) -> dict[str, dict]:
    """The median of each command's times, over `rounds` hyperfine calls of `runs` runs each
    (after `warmup` runs), every call running all the commands: on a machine whose speed drifts,
    rounds spread the drift over all of them."""
    times: dict[str, list[float]] = {label: [] for label in commands}
    for round_number in range(rounds):
        out = BENCH / f"hyperfine-{name}-{round_number + 1}.json"
        arguments = ["hyperfine", "-N", "--warmup", str(warmup), "--runs", str(runs),
                     "--export-json", str(out)]
        # hyperfine splits a command into words as a shell would (without running one): a
        # backslash escapes the next character.
        for command in commands.values():
            arguments.append(" ".join(str(part).replace("\\", "\\\\") for part in command))
        run(arguments, env=env, timeout=7200)
        for label, result in zip(commands, json.loads(out.read_text())["results"]):
            times[label] += result["times"]
    return {label: {"median": statistics.median(t), "runs": len(t)} for label, t in times.items()}


# --- liblzma versions ----------------------------------------------------------------------


def fetch_trixie_xz() -> tuple[Path | None, str]:
    """The newest xz-utils source Debian offers (trixie's), as the Windows build fetches it
    (scripts/fetch-xz-source.sh). Returns its folder, or None and why not."""
    fetched = run([REPO / "scripts" / "fetch-xz-source.sh", DEPS], check=False, timeout=600)
    if fetched.returncode != 0:
        return None, (f"`scripts/fetch-xz-source.sh build/deps` could not fetch it (a "
                      f"`{TRIXIE_SOURCES.strip()}` line)")
    return Path(fetched.stdout.strip()), "`scripts/fetch-xz-source.sh build/deps`"


def debian_version_key(version: str) -> list:
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", version)]


def i686_liblzma(which: str) -> tuple[Path, Path]:
    """A static i686 liblzma built as the Windows build's own (scripts/build-liblzma-mingw.sh)
    from `which` source: "host" is bookworm's (the installed liblzma-dev's version), "newest"
    the newest Debian offers. Returns its folder and the source it was built from."""
    label = f"i686-{which}"
    run([LIBLZMA_SCRIPT, DEPS, REPO / "cmake" / "mingw-i686.cmake", label, which], timeout=1800)
    prefix = DEPS / f"liblzma-{label}"
    return prefix, Path((prefix / "source").read_text().strip())


def host_liblzma(source: Path, prefix: Path) -> Path:
    """A static liblzma for the host from `source`, with the Windows build's flags. Not by
    scripts/build-liblzma-mingw.sh, which builds for a Windows toolchain only: this one is for
    the host's compiler, and position-independent, as the host benchmark links it into a PIE."""
    library = prefix / "lib" / "liblzma.a"
    if library.exists():
        return prefix
    build = prefix.parent / (prefix.name + "-build")
    run(["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
         "-DBUILD_SHARED_LIBS=OFF", f"-DCMAKE_C_FLAGS={LIBLZMA_CFLAGS}",
         "-DCMAKE_POSITION_INDEPENDENT_CODE=ON"])
    run(["cmake", "--build", build, "--target", "liblzma", f"-j{os.cpu_count() or 2}"])
    (prefix / "lib").mkdir(parents=True, exist_ok=True)
    (prefix / "include").mkdir(parents=True, exist_ok=True)
    shutil.copy(build / "liblzma.a", library)
    api = source / "src" / "liblzma" / "api"
    shutil.copy(api / "lzma.h", prefix / "include")
    shutil.copytree(api / "lzma", prefix / "include" / "lzma", dirs_exist_ok=True)
    return prefix


def source_version(source: Path) -> str:
    return source.name.replace("xz-utils-", "")


def loader_liblzma_source() -> Path:
    """The xz-utils source that stub32.exe's liblzma was built from."""
    return Path((DEPS / "liblzma-i686" / "source").read_text().strip())


def host_decoder_with(liblzma: Path, version: str) -> Path:
    """bench_decoding linked against a static liblzma, in a host build of its own."""
    build = BENCH / f"host-xz-{version}"
    run(["cmake", "-S", REPO, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
         "-DSTUB32_SANITIZE=OFF", f"-DREPO_BUILD_DIR={build / 'out'}",
         f"-DBENCH_LIBLZMA={liblzma / 'lib' / 'liblzma.a'}",
         f"-DBENCH_LIBLZMA_INCLUDE={liblzma / 'include'}"])
    run(["cmake", "--build", build, "--target", "bench_decoding", f"-j{os.cpu_count() or 2}"],
        timeout=1800)
    return build / "out" / "bench" / "bench_decoding"


def i686_decoder_with(liblzma: Path, version: str) -> Path:
    """decode_bench.exe linked against another i686 liblzma."""
    build = BENCH / f"win32-xz-{version}"
    sources = loader_core_sources()
    run(["cmake", "-S", REPO / "bench" / "win32", "-B", build,
         f"-DCMAKE_TOOLCHAIN_FILE={REPO / 'cmake' / 'mingw-i686.cmake'}",
         "-DCMAKE_BUILD_TYPE=Release", f"-DSTUB32_SOURCE_DIR={REPO}",
         f"-DLOADER_CORE_SOURCES={';'.join(sources)}", f"-DBENCH_LZMA_I686={liblzma}",
         f"-DBENCH_SUFFIX=-xz{version}", f"-DBENCH_OUTPUT_DIR={WIN32}"])
    run(["cmake", "--build", build, "--target", "decode_bench", f"-j{os.cpu_count() or 2}"])
    return WIN32 / f"decode_bench-xz{version}.exe"


def loader_core_sources() -> list[str]:
    """Every layer's sources, as CMakeLists.txt lists them (set(STUB32_<LAYER>_SOURCES ...))."""
    text = (REPO / "CMakeLists.txt").read_text()
    blocks = re.findall(r"set\(STUB32_\w+_SOURCES(.*?)\)", text, re.S)
    return [source for block in blocks for source in block.split()]


def relinked_loader(liblzma: Path | None, extra: list[str], out: Path) -> Path:
    """stub32.exe linked again from the Windows build's own objects, with another liblzma or
    extra linker options, and its PE header moved as the build moves it."""
    link = (BUILD / "win32" / "CMakeFiles" / "stub32_linked.dir" / "link.txt").read_text()
    command = [line for line in link.splitlines() if "-o stub32-linked.exe" in line][0]
    command = command.replace("-o stub32-linked.exe", f"-o {out}.linked")
    command = re.sub(r"-Wl,--out-implib,\S+", "", command)
    libraries = (BUILD / "win32" / "CMakeFiles" / "stub32_linked.dir" / "linkLibs.rsp").read_text()
    if liblzma is not None:
        libraries = libraries.replace(str(DEPS / "liblzma-i686" / "lib" / "liblzma.a"),
                                      str(liblzma / "lib" / "liblzma.a"))
    rsp = out.with_suffix(".rsp")
    rsp.write_text(libraries)
    command = command.replace("@CMakeFiles/stub32_linked.dir/linkLibs.rsp", f"@{rsp}")
    run(["sh", "-c", command + " " + " ".join(extra)], cwd=BUILD / "win32")
    run([sys.executable, REPO / "scripts" / "relocate-pe-header.py", f"{out}.linked", out])
    return out


def icon_bytes() -> int:
    """The bytes of stub32.exe's icon, as the image tests count them."""
    completed = run([BUILD / "host" / "tests" / "image" / "image_tests",
                     "--gtest_filter=*MainIcon*"])
    match = re.search(r"stub32\.exe: (\d+) bytes, (\d+) without the icon", completed.stdout)
    return int(match.group(1)) - int(match.group(2))


def mpr_imports() -> str:
    return "imports: " + imports(WINE32 / "mpr.dll")


def imports(exe: Path) -> str:
    dump = run(["i686-w64-mingw32-objdump", "-p", exe]).stdout
    return ", ".join(sorted(name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)))


# --- The measurements ----------------------------------------------------------------------


def measure_crc(results: Results, wine: Wine, quick: bool) -> None:
    medians, command = google_benchmark(BIN / "bench_crc32", [],
                                        repetitions=3 if quick else 9)
    rows = []
    host = {name: medians[name]["bytes_per_second"] / 1e9 for name in medians}
    for name, label in (("CalcCrc32", "`CalcCrc32` (zlib `crc32`)"),
                        ("TableLoop", "256-entry table loop"), ("Memcpy", "`memcpy`")):
        rows.append(["host x86-64", label, f"{host[name]:.2f}", f"`{command}`"])
    lines, i686_command = i686_lines(wine, WIN32 / "crc32_bench.exe", *(["--quick"] if quick else []))
    i686 = {line["method"]: line for line in lines}
    for name, label in (("CalcCrc32", "`CalcCrc32` (zlib `crc32`)"),
                        ("TableLoop", "256-entry table loop"), ("memcpy", "`memcpy`")):
        rows.append(["i686 build under wine", label,
                     f"{float(i686[name]['median_gbps']):.2f} (best {float(i686[name]['best_gbps']):.2f})",
                     f"`{i686_command}`"])
    results.section("1. CRC-32 over 1,364,280 bytes",
                    "GB/s = 10^9 bytes per second, the median of the runs (host: Google "
                    "Benchmark, medians of the repetitions; i686: the median of 300 timed calls, "
                    "the three methods taking turns).")
    results.table(["build", "method", "GB/s", "command"], rows)
    crc = float(i686["CalcCrc32"]["median_gbps"])
    results.target("CRC at least 2 GB/s on the i686 build", f"{crc:.2f} GB/s", crc >= 2.0)
    results.headlines.append(
        f"CRC-32 of the 1,364,280-byte covered region: {crc:.2f} GB/s on the i686 build under "
        f"wine ({float(i686['TableLoop']['median_gbps']):.2f} GB/s for the table loop), "
        f"{host['CalcCrc32']:.2f} GB/s on the host")


def measure_decoding(results: Results, wine: Wine, files: dict[str, tuple[Path, str]],
                     quick: bool) -> dict[str, float]:
    paths = [path for path, _ in files.values()]
    medians, command = google_benchmark(BIN / "bench_decoding", paths,
                                        repetitions=3 if quick else 15, min_time=0.5)
    results.section(
        "2. Decoding",
        "Data: real PE files from Debian's wine packages, compressed by stubpack's encoder "
        "(`stubpack::CompressPayload`, preset 6, lc 3, lp 0, pb 2, 4 MiB dictionary, no end "
        "marker) into .lzma files (the package's raw stream behind the 13-byte header):\n\n" +
        "\n".join(f"- {label}: `{how}`" for label, (_, how) in files.items()) +
        "\n\nMB/s = 10^6 decoded bytes per second. *DecodePayload* is the loader's stage (the "
        "decoding set up, the temporary copy created, the compressed bytes read from the "
        "package file in 256 KiB pieces, decoded piece by piece, each 256 KiB piece written to "
        "the copy and added to its proof, which keeps a program of up to 4 MiB whole and takes the "
        "SHA-256 digest of a larger one); *PieceDecoder* the loader's decoder alone "
        "(`extract::PieceDecoder`, from memory, in the same pieces, into one piece buffer: no "
        "file, no proof); *growing* the loader's first form (the whole program decoded into "
        "one block growing by 128 KiB steps); *floor* liblzma alone decoding the same stream "
        "into one buffer allocated beforehand.")
    rows = []
    for label, (path, _) in files.items():
        stem = path.stem
        rate = {name: medians[f"{name}/{stem}"]["bytes_per_second"] / 1e6
                for name in ("DecodePayload", "PieceDecoder", "GrowingStream", "LiblzmaFloor")}
        floor = rate["LiblzmaFloor"]
        packed, unpacked = lzma_sizes(path)
        rows.append([label, f"{unpacked:,} → {packed:,} ({100 * packed / unpacked:.1f} %)",
                     f"{rate['DecodePayload']:.1f}", f"{rate['PieceDecoder']:.1f}",
                     f"{rate['GrowingStream']:.1f}", f"{floor:.1f}",
                     f"{rate['PieceDecoder'] / floor:.3f}", f"{rate['DecodePayload'] / floor:.3f}",
                     f"{rate['GrowingStream'] / floor:.3f}"])
    results.note(f"Host x86-64, Debian's liblzma 5.4.1 (medians of the repetitions; "
                 f"DecodePayload runs on the simulated Windows, whose files are byte vectors): "
                 f"`{command}`")
    results.table(["data", "bytes → packed", "DecodePayload MB/s", "PieceDecoder MB/s",
                   "growing MB/s", "floor MB/s", "PieceDecoder / floor", "DecodePayload / floor",
                   "growing / floor"], rows)
    host_ratio = min(float(row[6]) for row in rows)

    runs = "10" if quick else "40"
    rows = []
    i686_ratio = 1.0
    decode_ms: dict[str, float] = {}
    commands = []
    for label, (path, _) in files.items():
        lines, i686_command = i686_lines(wine, WIN32 / "decode_bench.exe", "--rates",
                                         Wine.windows_path(path), runs)
        commands.append(i686_command)
        by = {line["method"]: line for line in lines if "median_ms" in line}
        paired = {(line["method"], line["to"]): float(line["median_rate_ratio"]) for line in lines
                  if "median_rate_ratio" in line}
        mbps = {m: float(by[m]["median_mbps"]) for m in by}
        ms = {m: float(by[m]["median_ms"]) for m in by}
        # The decoding alone, for the whole runs of section 5 (which write the copy themselves).
        decode_ms[label] = ms["PieceDecoder"]
        decode_ms[label + " floor"] = ms["LiblzmaFloor"]
        decode_ms[label + " DecodePayload"] = ms["DecodePayload"]
        decode_ms[label + " Extraction"] = ms["Extraction"]

        def cell(method: str) -> str:
            return f"{mbps[method]:.1f} ({ms[method]:.1f} ms)"
        rows.append([label, cell("DecodePayload"), cell("Extraction"), cell("PieceDecoder"),
                     cell("GrowingStream"), cell("LiblzmaFloor"), cell("FloorThenWrite"),
                     f"{ms['WriteCopy']:.2f} ms", f"{ms['Digest']:.1f} ms",
                     f"{ms['PackageRead']:.2f} ms",
                     f"{mbps['PieceDecoder'] / mbps['LiblzmaFloor']:.3f} (paired "
                     f"{paired[('PieceDecoder', 'LiblzmaFloor')]:.3f})",
                     f"{mbps['DecodePayload'] / mbps['FloorThenWrite']:.3f} (paired "
                     f"{paired[('DecodePayload', 'FloorThenWrite')]:.3f})",
                     f"{mbps['Extraction'] / mbps['FloorThenWrite']:.3f} (paired "
                     f"{paired[('Extraction', 'FloorThenWrite')]:.3f})",
                     f"{mbps['GrowingStream'] / mbps['LiblzmaFloor']:.3f}"])
        i686_ratio = min(i686_ratio, paired[("PieceDecoder", "LiblzmaFloor")])
    results.note("i686 build under wine (stub32.exe's code, platform layer, zlib and liblzma "
                 f"{source_version(loader_liblzma_source())}; the medians of " + runs +
                 " rounds in which the nine take turns; the package file is opened once, as the "
                 "loader opens it once, and handed to DecodePayload; *Extraction*: DecodePayload "
                 "and then the proof of the copy (read back through the guard handle and compared "
                 "with what was written); *floor then write*: the floor, then the decoded bytes written to a "
                 "new file in the temporary folder in 256 KiB pieces, closed and deleted; the "
                 "write, the SHA-256 digest (`extract::Sha256`, which the proof of a program over "
                 "4 MiB takes twice; these three are kept whole) and the package read alone in "
                 "their own columns; *paired*: the median over the rounds of the one's time over the "
                 "other's in the same round, which the drift of this shared machine leaves "
                 "alone, and which the target is judged by):\n\n" +
                 "\n".join(f"- `{c}`" for c in commands))
    results.table(["data", "DecodePayload MB/s", "Extraction MB/s", "PieceDecoder MB/s",
                   "growing MB/s", "floor MB/s", "floor then write MB/s", "write alone",
                   "digest alone", "package read", "PieceDecoder / floor",
                   "DecodePayload / floor then write", "Extraction / floor then write",
                   "growing / floor"], rows)
    results.note("The floor decodes from memory into memory that is already there; the piece "
                 "decoder decodes the same stream in 256 KiB pieces into one piece buffer. "
                 "DecodePayload adds what the loader does with each piece: the read of the "
                 "compressed piece, the write to the copy and the proof's record of it; the "
                 "extraction adds the proof itself, which reads the copy back and compares it.")
    results.target("the loader's decoder (PieceDecoder, in pieces) at least 0.95 of the liblzma "
                   "floor",
                   f"host {host_ratio:.3f}, i686 under wine {i686_ratio:.3f} (paired; worst of "
                   "the three files)",
                   host_ratio >= 0.95 and i686_ratio >= 0.95)
    big = list(files)[0]
    results.headlines.append(
        f"Decoding: the loader's decoder in pieces against liblzma's floor, worst of the three "
        f"files: {host_ratio:.2f} on the host, {i686_ratio:.2f} for the i686 build under wine; "
        f"there {big} decodes at {rows[0][3]} alone, and at {rows[0][1]} through DecodePayload "
        f"(with the write to the copy and its proof's record; the floor followed by the write: "
        f"{rows[0][6]})")
    return decode_ms


def measure_whole_processes(results: Results, files: dict[str, tuple[Path, str]],
                            quick: bool) -> None:
    runs = 10 if quick else 30
    rows = []
    commands_shown = []
    for label, (path, _) in files.items():
        commands = {
            "7-Zip": ["7zz", "e", "-so", path],
            "xz": ["xz", "-dc", "--format=lzma", path],
            "ours": [BIN / "bench_decoding", "--write", path],
        }
        measured = hyperfine(commands, env=dict(os.environ), runs=runs, warmup=3,
                             name=f"processes-{path.stem}")
        commands_shown.append(
            f"hyperfine -N --warmup 3 --runs {runs} " +
            " ".join(f"'{command_text(c)}'" for c in commands.values()))
        _, unpacked = lzma_sizes(path)
        ours = measured["ours"]["median"]
        row = [label]
        for name in commands:
            median = measured[name]["median"]
            row.append(f"{median * 1e3:.1f} ms ({unpacked / median / 1e6:.1f} MB/s)")
        row.append(f"{ours / measured['7-Zip']['median']:.2f}")
        row.append(f"{ours / measured['xz']['median']:.2f}")
        rows.append(row)
    results.note("Whole processes on the host, decoding the same .lzma file to standard output "
                 "(hyperfine sends it to /dev/null); *ours* is `bench_decoding --write`, "
                 "DecodePayload on the simulated Windows (Debian's liblzma 5.4.1). Medians:\n\n" +
                 "\n".join(f"- `{c}`" for c in commands_shown))
    results.table(["data", "7-Zip (`7zz e -so`)", "xz (`xz -dc --format=lzma`)", "ours",
                   "ours / 7-Zip", "ours / xz"], rows)


def measure_liblzma_versions(results: Results, wine: Wine, files: dict[str, tuple[Path, str]],
                             quick: bool) -> None:
    trixie_source, how = fetch_trixie_xz()
    i686_libs = {"host": i686_liblzma("host")}
    bookworm_source = i686_libs["host"][1]
    results.section("2b. liblzma versions",
                    f"bookworm's source (`apt-get source xz-utils`, the installed liblzma-dev's "
                    f"version): `{shown(bookworm_source)}`; "
                    f"the newest Debian offers (a `{TRIXIE_SOURCES.strip()}` line, `apt-get "
                    f"source xz-utils=VERSION` into build/deps/src-trixie with apt's lists kept "
                    f"under build/deps/apt-trixie, so that the system's sources stay as they "
                    f"are): " + (f"`{shown(trixie_source)}`, by {how}" if trixie_source else how)
                    + f". The Windows build now links `{shown(loader_liblzma_source())}`.")
    if trixie_source is None:
        results.note("Trixie's source could not be had: only 5.4.1 was measured.")
        results.target("liblzma from trixie measured", how, None)
        return
    i686_libs["newest"] = i686_liblzma("newest")
    if i686_libs["newest"][1] != trixie_source:
        raise RuntimeError(f"{shown(LIBLZMA_SCRIPT)} built {i686_libs['newest'][1]}, "
                           f"not {trixie_source}")
    versions = {source_version(source): (source, lib) for lib, source in i686_libs.values()}
    host_rates: dict[str, dict[str, float]] = {}
    i686_rates: dict[str, dict[str, float]] = {}
    commands = []
    paths = [path for path, _ in files.values()]
    builds: dict[str, tuple[Path, Path]] = {}
    for version, (source, i686_lib) in versions.items():
        log(f"liblzma {version}: host build")
        host_lib = host_liblzma(source, DEPS / f"liblzma-host-{version}")
        builds[version] = (host_decoder_with(host_lib, version), i686_decoder_with(i686_lib, version))
        loader = relinked_loader(i686_lib, [], BENCH / f"stub32-xz{version}.exe")
        i686_rates[version] = {"image": loader.stat().st_size - icon_bytes()}
        host_rates[version] = {}
    # The versions take turns, round after round: on this shared machine a drift between one
    # version's runs and the other's would otherwise pass for a difference between them.
    host_samples: dict[str, dict[str, list[float]]] = {v: {} for v in versions}
    i686_samples: dict[str, dict[str, list[float]]] = {v: {} for v in versions}
    for round_number in range(LIBLZMA_ROUNDS):
        for version, (binary, exe) in builds.items():
            medians, command = google_benchmark(binary, paths, repetitions=3 if quick else 5,
                                                min_time=None)
            if round_number == 0:
                commands.append(command)
            for p in paths:
                host_samples[version].setdefault(p.stem, []).append(
                    medians[f"LiblzmaFloor/{p.stem}"]["bytes_per_second"] / 1e6)
                host_samples[version].setdefault(f"payload-{p.stem}", []).append(
                    medians[f"DecodePayload/{p.stem}"]["bytes_per_second"] / 1e6)
            for path in paths:
                lines, i686_command = i686_lines(wine, exe, "--rates", Wine.windows_path(path),
                                                 "10" if quick else "15")
                if round_number == 0:
                    commands.append(i686_command)
                by = {line["method"]: line for line in lines if "median_ms" in line}
                i686_samples[version].setdefault(path.stem, []).append(
                    float(by["LiblzmaFloor"]["median_mbps"]))
                i686_samples[version].setdefault(f"payload-{path.stem}", []).append(
                    float(by["DecodePayload"]["median_mbps"]))
    for version in versions:
        host_rates[version].update({k: statistics.median(v) for k, v in host_samples[version].items()})
        i686_rates[version].update({k: statistics.median(v) for k, v in i686_samples[version].items()})
    old, new = list(versions)
    rows = []
    for label, (path, _) in files.items():
        stem = path.stem
        rows.append([label, "host x86-64 floor", f"{host_rates[old][stem]:.1f}",
                     f"{host_rates[new][stem]:.1f}", f"{host_rates[new][stem] / host_rates[old][stem]:.3f}"])
        rows.append([label, "host DecodePayload", f"{host_rates[old]['payload-' + stem]:.1f}",
                     f"{host_rates[new]['payload-' + stem]:.1f}",
                     f"{host_rates[new]['payload-' + stem] / host_rates[old]['payload-' + stem]:.3f}"])
        rows.append([label, "i686 under wine, floor", f"{i686_rates[old][stem]:.1f}",
                     f"{i686_rates[new][stem]:.1f}", f"{i686_rates[new][stem] / i686_rates[old][stem]:.3f}"])
        rows.append([label, "i686 under wine, DecodePayload", f"{i686_rates[old]['payload-' + stem]:.1f}",
                     f"{i686_rates[new]['payload-' + stem]:.1f}",
                     f"{i686_rates[new]['payload-' + stem] / i686_rates[old]['payload-' + stem]:.3f}"])
    rows.append(["stub32.exe without the icon", "bytes", f"{i686_rates[old]['image']:,}",
                 f"{i686_rates[new]['image']:,}",
                 f"{i686_rates[new]['image'] / i686_rates[old]['image']:.3f}"])
    results.note(f"Both built from source with the same flags (`cmake -DCMAKE_BUILD_TYPE=Release "
                 f"-DBUILD_SHARED_LIBS=OFF -DCMAKE_C_FLAGS='{LIBLZMA_CFLAGS}'`, target liblzma; "
                 f"for i686 by `{shown(LIBLZMA_SCRIPT)}` with cmake/mingw-i686.cmake, for the host "
                 f"position-independent), the loader relinked with each. "
                 f"MB/s of decoded bytes: each command below ran {LIBLZMA_ROUNDS} times, the two "
                 f"versions taking turns, and each figure is the median of its runs' medians. "
                 f"Commands:\n\n" +
                 "\n".join(f"- `{c}`" for c in commands))
    results.table(["data", "measure", f"liblzma {old}", f"liblzma {new}", f"{new} / {old}"], rows)
    i686_gain = statistics.median(
        i686_rates[new][f"payload-{p.stem}"] / i686_rates[old][f"payload-{p.stem}"] for p in paths)
    host_gain = statistics.median(
        host_rates[new][f"payload-{p.stem}"] / host_rates[old][f"payload-{p.stem}"] for p in paths)
    kept = source_version(loader_liblzma_source())
    results.note(f"Median gain of DecodePayload with {new} over {old}: ×{i686_gain:.3f} on the "
                 f"i686 build under wine, ×{host_gain:.3f} on the host. The Windows build "
                 f"(scripts/build-liblzma-mingw.sh) takes trixie's source when it can be had: "
                 f"it links {kept}.")
    results.target(f"liblzma {new} kept if faster than {old}",
                   f"i686 DecodePayload ×{i686_gain:.3f}, host ×{host_gain:.3f}; stub32.exe links {kept}",
                   (i686_gain > 1.0) == (kept == new))
    results.headlines.append(f"liblzma {new} (trixie) against {old}: ×{i686_gain:.3f} on the "
                             f"i686 build, ×{host_gain:.3f} on the host")


def measure_scaling(results: Results, wine: Wine, sizes: tuple[int, ...], quick: bool) -> None:
    files, how = scaling_data(sizes)
    results.section("3. Scaling: 1 to 512 MiB",
                    f"Data: {how}. The loader decodes in 256 KiB pieces straight into the "
                    f"temporary copy; *growing* is the loader's first form, which decoded the "
                    f"whole program into one block growing by 128 KiB steps, each step free to "
                    f"move the block.")
    rows = []
    paths = [files[m] for m in sizes]
    medians, command = google_benchmark(BIN / "bench_scaling", paths, repetitions=3,
                                        min_time=0.01)
    per_mib = {}
    for mib in sizes:
        entry = medians[f"MainSequence/{files[mib].stem}/real_time"]
        packed, unpacked = lzma_sizes(files[mib])
        ms = entry["real_time"]
        per_mib[mib] = ms / (unpacked / MiB)
        peak = entry["peakLiveBytes"]
        bound = entry["bound"]
        rows.append([f"{mib} MiB", f"{packed / unpacked * 100:.1f} %", f"{ms:.1f}",
                     f"{per_mib[mib]:.2f}", f"{peak / MiB:.2f}", f"{bound / MiB:.2f}",
                     "yes" if peak <= bound else "**no**", f"{entry['formerBound'] / MiB:.1f}"])
    results.note(f"The whole main sequence on the simulated Windows (host x86-64; checks, CRC "
                 f"over the package data, decoding into the temporary copy on the simulated "
                 f"disk, its proof, start, wait, delete). Time: median of 3 runs. Peak: the most "
                 f"the loader held at once from the heap (`peakLiveBytes`); bound: the decoder's "
                 f"window + a compressed and a decoded piece (256 KiB each) + 2 MiB; former "
                 f"bound: PackedSize + UnpackedSize + window + 2 MiB, what the loader was "
                 f"allowed while it held the whole program. `{command}`")
    results.table(["payload", "packed", "ms", "ms per MiB", "peak MiB", "bound MiB",
                   "within the bound", "former bound MiB"], rows)
    host_ratio = per_mib[sizes[-1]] / per_mib[16] if 16 in per_mib else None
    worst = max(float(row[4]) / float(row[5]) for row in rows)
    results.target("peak memory of the whole main sequence (host) within the decoder's window + "
                   "two 256 KiB pieces + 2 MiB", f"at most {worst:.3f} of the bound (1 to "
                   f"{sizes[-1]} MiB)", worst <= 1.0)

    rows = []
    wine_per_mib: dict[str, dict[int, float]] = {"payload": {}, "growing": {}}
    payload_peaks: dict[int, float] = {}
    former_ratios: list[float] = []
    commands = set()
    for mib in sizes:
        packed, unpacked = lzma_sizes(files[mib])
        cells = [f"{mib} MiB"]
        for mode in ("payload", "growing"):
            if mode == "growing" and mib > GROWING_LIMIT_MIB:
                cells += ["not run (see below)", ""]
                continue
            repeats = 1 if mib >= 128 or quick else 3
            measured = []
            for _ in range(repeats):
                lines, i686_command = i686_lines(wine, WIN32 / "decode_bench.exe", "--run", mode,
                                                 Wine.windows_path(files[mib]))
                measured.append(lines[0])
            commands.add(i686_command.replace(files[mib].name, "scaling-N.lzma"))
            ms = statistics.median(float(line["ms"]) for line in measured)
            peak = max(int(line["peak_working_set"]) - int(line["start_working_set"])
                       for line in measured)
            wine_per_mib[mode][mib] = ms / (unpacked / MiB)
            if mode == "payload":
                payload_peaks[mib] = peak
                decode = statistics.median(float(line["decode_ms"]) for line in measured)
                cells += [f"{ms:.0f} ms ({ms / (unpacked / MiB):.2f} ms/MiB; DecodePayload "
                          f"{decode:.0f} ms)", f"{peak / MiB:.1f}"]
            else:
                cells += [f"{ms:.0f} ms ({ms / (unpacked / MiB):.2f} ms/MiB)", f"{peak / MiB:.1f}"]
        window = max(min(4 * MiB, unpacked), 4096)
        former = packed + unpacked + window + 2 * MiB
        cells.append(f"{former / MiB:.1f}")
        former_ratios.append(payload_peaks[mib] / former)
        rows.append(cells)
    results.note("The i686 build under wine: one extraction in a fresh process (the copy "
                 "created, DecodePayload, the proof, the copy closed and deleted), or the first "
                 "form (the compressed bytes read into one block, decoded into a growing block, "
                 "written to the copy in one call, deleted); peak: how far the process's "
                 "working set rose above where it stood before (`GetProcessMemoryInfo`: "
                 "PeakWorkingSetSize − WorkingSetSize; wine keeps no count of private bytes, and "
                 "every byte taken is written). Former bound: PackedSize + UnpackedSize + "
                 "window + 2 MiB. Median of 3 runs below 128 MiB, one run from 128 MiB on.\n\n" +
                 "\n".join(f"- `{c}`" for c in sorted(commands)))
    results.table(["payload", "extraction", "peak MiB", "growing", "peak MiB",
                   "former bound MiB"], rows)
    if GROWING_LIMIT_MIB < sizes[-1] and wine_per_mib["growing"]:
        largest = max(wine_per_mib["growing"])
        results.note(f"The growing stream is not run above {GROWING_LIMIT_MIB} MiB: every 128 KiB "
                     f"step moves the block, so a payload of N bytes copies about N²/256 KiB "
                     f"bytes; from {largest} MiB to {sizes[-1]} MiB that is "
                     f"{(sizes[-1] / largest) ** 2:.0f} times the copying.")
    smallest, largest_size = sizes[0], sizes[-1]
    growth = (payload_peaks[largest_size] - payload_peaks[smallest]) / MiB
    results.target("peak memory of the extraction under wine (i686) within PackedSize + "
                   "UnpackedSize + window + 2 MiB",
                   f"at most {max(former_ratios):.3f} of that bound; the peak rose by "
                   f"{growth:.1f} MiB from {smallest} to {largest_size} MiB",
                   max(former_ratios) <= 1.0)
    payload = wine_per_mib["payload"]
    wine_ratio = payload[sizes[-1]] / payload[16] if 16 in payload else None
    if host_ratio is not None and wine_ratio is not None:
        results.target("time per MiB at 512 MiB within 1.2 × that at 16 MiB",
                       f"host main sequence ×{host_ratio:.2f}, i686 under wine ×{wine_ratio:.2f}",
                       host_ratio <= 1.2 and wine_ratio <= 1.2)
        growing = wine_per_mib["growing"]
        grow_text = ""
        if 16 in growing and GROWING_LIMIT_MIB in growing:
            grow_text = (f"; the first form's growing block went from {growing[16]:.2f} ms/MiB "
                         f"at 16 MiB to {growing[GROWING_LIMIT_MIB]:.2f} at {GROWING_LIMIT_MIB} "
                         f"MiB")
        results.headlines.append(
            f"Scaling: time per MiB at {sizes[-1]} MiB is ×{wine_ratio:.2f} that at 16 MiB "
            f"under wine ({payload[16]:.2f} → {payload[sizes[-1]]:.2f} ms/MiB for the "
            f"extraction), ×{host_ratio:.2f} for the whole main sequence on the host; the "
            f"extraction's peak working set rose by {growth:.1f} MiB from {smallest} to "
            f"{largest_size} MiB{grow_text}")


def measure_whole_runs(results: Results, wine: Wine, decode_ms: dict[str, float],
                       quick: bool) -> None:
    runs, rounds = (5, 3) if quick else (5, 6)
    setup = BENCH / "setup.exe"  # the probe with the ~3 MB DLL appended
    setup.write_bytes((WIN32 / "probe.exe").read_bytes() + DLL64.read_bytes())
    package = wine.drive_c("pkg.exe")
    stubpack = [STUBPACK, "build", "-o", package, "--setup32", setup,
                "--preset", "6", "--dict", "4M"]
    run(stubpack)
    eager_loader = relinked_loader(None, ["-Wl,-u,_MessageBoxW@16", "-Wl,-u,_MessageBoxA@16",
                                          "-Wl,-u,_ShellExecuteExW@4"],
                                   BENCH / "stub32-eager-imports.exe")
    eager = wine.drive_c("pkg-eager-imports.exe")
    run([*stubpack[:3], eager, *stubpack[4:], "--loader", eager_loader])

    nsis_out = wine.drive_c("nsis.exe")
    nsis = ["makensis", "-V2", f"-DSETUP={setup}", f"-DOUTFILE={nsis_out}",
            REPO / "bench" / "nsis" / "installer.nsi"]
    run(nsis)
    floor = wine.drive_c("floor.exe")
    shutil.copy(WIN32 / "floor.exe", floor)
    shutil.copy(setup, floor.with_name("floor.exe.data"))
    probe = wine.drive_c("probe.exe")
    shutil.copy(WIN32 / "probe.exe", probe)
    probe_user32 = wine.drive_c("probe_user32.exe")
    shutil.copy(WIN32 / "probe_user32.exe", probe_user32)

    commands = {
        "a": ["wine", Wine.windows_path(package)],
        "b": ["wine", Wine.windows_path(nsis_out)],
        "c": ["wine", Wine.windows_path(floor)],
        "eager": ["wine", Wine.windows_path(eager)],
        "network": ["wine", Wine.network_path(package)],
        "probe": ["wine", Wine.windows_path(probe)],
        "probe_user32": ["wine", Wine.windows_path(probe_user32)],
    }
    measured = hyperfine(commands, env=wine.env, runs=runs, warmup=3, name="whole-runs",
                         rounds=rounds)
    median = {k: v["median"] * 1e3 for k, v in measured.items()}
    decode = decode_ms["riched20.dll (x86-64)"]
    floor_decode = decode_ms["riched20.dll (x86-64) floor"]
    sizes = {k: Path(p).stat().st_size for k, p in
             (("a", package), ("b", nsis_out), ("eager", eager))}
    results.section(
        "5. Whole runs under wine",
        "The setup program: `bench/win32/probe.exe` (a GUI program that ends at once, kernel32 "
        f"only) with riched20.dll ({DLL64.stat().st_size:,} bytes) appended: {setup.stat().st_size:,} "
        "bytes. Wine kept warm: a persistent `wineserver -p` and `keep_desktop.exe` (a hidden "
        "window) holding the desktop process open outside the timed runs. "
        f"{rounds} rounds of `hyperfine -N --warmup 3 --runs {runs}` with all seven commands "
        f"(JSON in build/bench/hyperfine-whole-runs-*.json), so that each ran {runs * rounds} "
        "times, spread over the whole measurement; medians of all the runs.\n\n"
        f"- (a) `{command_text(stubpack)}`\n"
        f"- (b) `{command_text(nsis)}` (bench/nsis/installer.nsi: `SetCompressor /SOLID lzma`, "
        "4 MiB dictionary, `SilentInstall silent`, `RequestExecutionLevel user`, extract to "
        "`$TEMP`, `ExecWait`, delete)\n"
        "- (c) `floor.exe` with the setup program beside it as floor.exe.data: one read, one "
        "write into the temporary folder, `CreateProcessW`, wait, delete; kernel32 only\n"
        "- (a, eager imports): the same package made with a stub32.exe linked again from the "
        "same objects with `-Wl,-u,_MessageBoxW@16 -Wl,-u,_MessageBoxA@16 "
        "-Wl,-u,_ShellExecuteExW@4`, so that user32 and shell32 are imported as before "
        f"(imports: {imports(eager_loader)}; now: {imports(STUB32)})\n"
        f"- (a, network drive): the package (a) run as {Wine.network_path(package)}, a drive "
        "that wine reports as remote: the loader asks mpr.dll for the network form of its "
        "path, as it used to on every drive-letter path")
    rows = [
        ["(a) stub32 package", f"{sizes['a']:,}", f"{median['a']:.1f}", f"`{command_text(commands['a'])}`"],
        ["(b) NSIS installer", f"{sizes['b']:,}", f"{median['b']:.1f}", f"`{command_text(commands['b'])}`"],
        ["(c) floor", "", f"{median['c']:.1f}", f"`{command_text(commands['c'])}`"],
        ["(a) with user32 and shell32 imported", f"{sizes['eager']:,}", f"{median['eager']:.1f}",
         f"`{command_text(commands['eager'])}`"],
        ["(a) from a network drive (the loader asks mpr for the path's network form)",
         f"{sizes['a']:,}", f"{median['network']:.1f}", f"`{command_text(commands['network'])}`"],
        ["probe.exe alone", "", f"{median['probe']:.1f}", f"`{command_text(commands['probe'])}`"],
        ["probe_user32.exe alone (imports user32)", "", f"{median['probe_user32']:.1f}",
         f"`{command_text(commands['probe_user32'])}`"],
    ]
    results.table(["run", "file bytes", "median ms", "command"], rows)
    ab = median["a"] / median["b"]
    ac = median["a"] / median["c"]
    allowed = 1.15 * median["c"] + decode
    overhead = median["a"] - median["c"] - decode
    needed = 0.45 * median["b"] - (median["a"] - decode)  # the decode time that would reach 0.45
    results.note(
        f"(a)/(b) = {ab:.3f}; (a)/(c) = {ac:.3f}. The decode alone (the loader's decoder, "
        f"PieceDecoder, on this payload under wine, section 2) takes {decode:.1f} ms, so the bound for (a) is "
        f"1.15 × (c) + decode = {allowed:.1f} ms; (a) − (c) − decode = {overhead:+.1f} ms "
        "(the floor reads and writes the whole 3 MB setup program; the loader reads the "
        "compressed bytes, writes the copy and reads it back for its proof). For (a)/(b) = 0.45 with everything else as it is, the decode "
        f"would have to take at most 0.45 × (b) − ((a) − decode) = {needed:.1f} ms" +
        (f", {floor_decode / needed:.1f} times as fast as liblzma's own floor decode of this "
         f"payload ({floor_decode:.1f} ms).\n\n" if needed > 0 else
         f": not even a decode of no time would do (liblzma's floor: {floor_decode:.1f} ms).\n\n") +
        f"Start-up: a successful run from a local drive loads no DLL at run time. Importing "
        f"user32 and shell32 instead: {median['eager'] - median['a']:+.1f} ms on the whole run "
        f"({median['eager']:.1f} against {median['a']:.1f} ms); user32 alone on the probe: "
        f"{median['probe_user32'] - median['probe']:+.1f} ms. Asking mpr for the network form "
        f"of the path, as every run from a drive letter did before the loader first asked "
        f"GetDriveTypeW: {median['network'] - median['a']:+.1f} ms ({median['network']:.1f} "
        f"against {median['a']:.1f} ms), since wine's mpr.dll imports user32 ({mpr_imports()}). "
        "The loader now asks only where the drive is remote or of unknown type.")
    results.target("(a)/(b) at most 0.45", f"{ab:.3f}", ab <= 0.45)
    results.target("(a)/(c) at most 1.15 plus the decode time",
                   f"(a) {median['a']:.1f} ms against 1.15 × {median['c']:.1f} + {decode:.1f} = "
                   f"{allowed:.1f} ms", median["a"] <= allowed)
    results.headlines.append(
        f"Whole run under wine, ~3 MB payload: stub32 package {median['a']:.0f} ms, NSIS "
        f"{median['b']:.0f} ms ((a)/(b) = {ab:.2f}), kernel32-only floor {median['c']:.0f} ms "
        f"((a)/(c) = {ac:.2f}, decode {decode:.0f} ms); with user32 and shell32 imported "
        f"{median['eager']:.0f} ms, and {median['network']:.0f} ms when mpr is asked for the "
        f"path's network form (now only on network drives)")


# --- Large setup programs ------------------------------------------------------------------

LARGE_MIB = (64, 512, 1536)
LARGE_SEED = 1
LARGE_COMPRESSION = ["--preset", "6", "--dict", "4M"]  # as the ~3 MB package of section 5
BIG = BENCH / "big"  # the programs and packages, kept between runs
OLD_COMMIT = "3fd02fb"  # the last loader that held the whole program in memory
POLL_SECONDS = 0.05


def mixed_block_writers(rng) -> dict:
    """Makers of 1 MiB blocks of four kinds: incompressible bytes, text from a Zipf-weighted
    vocabulary of made-up words, records of a comma-separated table, and zeros."""
    letters = "etaoinshrdlcumwfgypbvkjxqz"
    weights = [12.7, 9.1, 8.2, 7.5, 7.0, 6.7, 6.3, 6.1, 6.0, 4.3, 4.0, 2.8, 2.8, 2.4, 2.4, 2.2,
               2.0, 2.0, 1.9, 1.5, 1.0, 0.8, 0.2, 0.2, 0.1, 0.1]
    words: set[str] = set()
    while len(words) < 5000:
        length = min(12, int(rng.expovariate(1 / 5)) + 1)
        words.add("".join(rng.choices(letters, weights, k=length)))
    vocabulary = sorted(words)
    rng.shuffle(vocabulary)
    cumulative = []
    total = 0.0
    for rank in range(len(vocabulary)):
        total += 1 / (rank + 1)
        cumulative.append(total)

    def text(_index: int) -> bytes:
        lines, size = [], 0
        while size < MiB:
            line = " ".join(rng.choices(vocabulary, cum_weights=cumulative, k=12)) + ".\n"
            lines.append(line)
            size += len(line)
        return "".join(lines).encode()[:MiB]

    def records(index: int) -> bytes:
        rows, size, base, i = [], 0, rng.randrange(1 << 30), 0
        while size < MiB:
            row = (f"{index:06d},{base + i * 7:010d},item-{(base + i) % 977:04d},"
                   f"{(i * 37) % 1000:03d}.{i % 100:02d},OK\r\n")
            rows.append(row)
            size += len(row)
            i += 1
        return "".join(rows).encode()[:MiB]

    return {"random": lambda _index: rng.randbytes(MiB), "text": text, "records": records,
            "zeros": lambda _index: bytes(MiB)}


def large_program(mib: int, seed: int) -> Path:
    """A setup program of `mib` MiB: probe.exe (which ends at once) and behind it 1 MiB blocks
    from a fixed seed, in cycles of 20 shuffled blocks: 8 random, 7 text, 3 records, 2 zeros."""
    out = BIG / f"setup-{mib}m-seed{seed}.exe"
    if out.exists():
        return out
    BIG.mkdir(parents=True, exist_ok=True)
    log(f"writing {shown(out)}")
    rng = random.Random(seed)
    makers = mixed_block_writers(rng)
    kinds = ["random"] * 8 + ["text"] * 7 + ["records"] * 3 + ["zeros"] * 2
    partial = out.with_suffix(".partial")
    with open(partial, "wb") as sink:
        head = (WIN32 / "probe.exe").read_bytes()
        sink.write(head)
        left, index, cycle = mib * MiB - len(head), 0, []
        while left > 0:
            if not cycle:
                cycle = kinds[:]
                rng.shuffle(cycle)
            block = makers[cycle.pop()](index)[:left]
            sink.write(block)
            left -= len(block)
            index += 1
    partial.rename(out)
    return out


LARGE_DATA_TEXT = (
    "`bench/run.py` (`large_program`) writes probe.exe (a GUI program that ends at once, "
    "kernel32 only) and behind it 1 MiB blocks from Python's `random.Random(1)`, in cycles of "
    "20 shuffled blocks: 8 of random bytes (40 %), 7 of text from a Zipf-weighted vocabulary "
    "of 5,000 made-up words, 3 of comma-separated records with counting fields, 2 of zeros; the "
    "file is exactly N MiB")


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


def file_key(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()[:10]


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


def run_with_peak(wine: Wine, exe: Path, timeout: float = 3600) -> dict:
    """One `wine EXE` from the start of wine to its end: wall time, exit code, and the largest
    VmHWM of the process running EXE itself, found by its command line (argv[0] is the Windows
    path it was started by; the setup program it starts runs from the temporary folder, and
    wine's launcher is /usr/lib/wine/wine), polled every POLL_SECONDS."""
    target = Wine.windows_path(exe).lower()
    start = time.monotonic()
    process = subprocess.Popen(["wine", Wine.windows_path(exe)], env=wine.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    peak_kib, pids = 0, set()
    while True:
        ended = process.poll() is not None
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or entry in pids:
                continue
            try:
                argv0 = Path(f"/proc/{entry}/cmdline").read_bytes().split(b"\0")[0]
            except OSError:
                continue
            if argv0.decode(errors="replace").lower() == target:
                pids.add(entry)
        for pid in pids:
            try:
                for line in Path(f"/proc/{pid}/status").read_text().splitlines():
                    if line.startswith("VmHWM:"):
                        peak_kib = max(peak_kib, int(line.split()[1]))
            except OSError:
                pass
        if ended:
            break
        if time.monotonic() - start > timeout:
            process.kill()
            process.wait()
            break
        time.sleep(POLL_SECONDS)
    return {"seconds": time.monotonic() - start, "exit": process.returncode,
            "peak_mib": peak_kib / 1024, "found": bool(pids)}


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
                STUBPACK, "build", "-o", target, "--setup32", setup, *LARGE_COMPRESSION,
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
    folder = PREFIX / "drive_c" / "bench" / "large"
    folder.mkdir(parents=True, exist_ok=True)
    old, old_how = old_loader()
    loaders = {"new": STUB32}
    if old is not None:
        loaders["old"] = old

    # The ~3 MB setup program of section 5, packaged the same way: the baseline of the peak.
    small_bytes = (WIN32 / "probe.exe").read_bytes() + DLL64.read_bytes()
    small_setup = BIG / f"setup-riched20-{hashlib.sha256(small_bytes).hexdigest()[:10]}.exe"
    if not small_setup.exists():
        small_setup.write_bytes(small_bytes)
    programs = {"~3 MB": (small_setup, small_setup.stat().st_size)}
    for mib in sizes:
        programs[f"{mib} MiB"] = (large_program(mib, seed), mib * MiB)

    packages, commands = large_packages(programs, loaders)
    # Run from drive C: of the prefix, as section 5's packages are.
    runnable: dict[tuple[str, str], Path] = {}
    for key, package in packages.items():
        link = folder / package.name
        if not link.is_symlink() or link.resolve() != package.resolve():
            link.unlink(missing_ok=True)
            link.symlink_to(package)
        runnable[key] = link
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
        lines, floor_command = i686_lines(wine, WIN32 / "decode_bench.exe", "--floor",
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
        f"{shown(STUB32)}) and once with the loader of commit {OLD_COMMIT} (*old*, which held "
        "the compressed and the decoded program in memory; built by " + old_how + "), and "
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


# --- Peers: stub32, the LZMA SDK's installer SFX and NSIS, side by side -------------------

PEER_MIB = (64, 512, 1536)  # beside the ~3 MB setup program
PEER_DICT = "4M"  # every peer's dictionary: stubpack --dict, 7zz -m0=lzma:d=, NSIS's script
PEERS = BIG / "peers"  # the packages and their build times, kept between runs
PEER_CORES = "0,1"  # the builds run on two cores (taskset -c)


def sfx_module() -> Path:
    return WIN32 / "7zS2.sfx"


def peer_builds(setup: Path) -> tuple[dict[str, Path], dict[str, list]]:
    """`setup` packaged by each peer in build/bench/big/peers, each build alone on two cores
    and timed (wall, CPU, peak memory; kept in a .build.json beside the file, so that a later
    run reuses the file and its build's figures): stubpack, `7zz a -m0=lzma` with the same
    dictionary behind the SFX module, makensis."""
    PEERS.mkdir(parents=True, exist_ok=True)
    key = file_key(STUB32)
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
        "stub32": [STUBPACK, "build", "-o", outputs["stub32"], "--setup32", setup,
                   "--preset", "6", "--dict", PEER_DICT, "--loader", STUB32],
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
    folder = PREFIX / "drive_c" / "bench" / "peers"
    folder.mkdir(parents=True, exist_ok=True)
    small_bytes = (WIN32 / "probe.exe").read_bytes() + DLL64.read_bytes()
    small = BIG / f"setup-riched20-{hashlib.sha256(small_bytes).hexdigest()[:10]}.exe"
    BIG.mkdir(parents=True, exist_ok=True)
    if not small.exists():
        small.write_bytes(small_bytes)
    programs = {"3 MB": (small, small.stat().st_size)}
    for mib in sizes:
        programs[f"{mib} MiB"] = (large_program(mib, LARGE_SEED), mib * MiB)

    # The floor (c) with the ~3 MB program beside it, as in section 5.
    floor = folder / "floor.exe"
    shutil.copy(WIN32 / "floor.exe", floor)
    shutil.copy(small, floor.with_name("floor.exe.data"))

    packages: dict[str, dict[str, Path]] = {}
    builds: dict[str, dict[str, list]] = {}
    for label, (setup, _) in programs.items():
        made, builds[label] = peer_builds(setup)
        packages[label] = {}
        for kind, path in made.items():
            link = folder / path.name
            if not link.is_symlink() or link.resolve() != path.resolve():
                link.unlink(missing_ok=True)
                link.symlink_to(path)
            packages[label][kind] = link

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
        lines, command = i686_lines(wine, WIN32 / "decode_bench.exe", "--decoders",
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


def timed_build(arguments: list, cwd: Path | None = None) -> tuple[float, float, float]:
    """One build: wall seconds, CPU seconds (user and system), peak memory in MiB."""
    started = time.monotonic()
    process = subprocess.Popen([str(a) for a in arguments], cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - started
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{command_text(arguments)} failed: {process.stderr.read().decode()}")
    process.stderr.close()
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def measure_stubpack(results: Results, quick: bool) -> None:
    """A package with both setup programs, compressed at once, against the same two programs
    compressed one after the other (each built alone)."""
    mib = 16 if quick else 64
    runs = 1 if quick else 3
    first, second = large_program(mib, 1), large_program(mib, 2)
    out = BENCH / "stubpack-bench.exe"
    base = [STUBPACK, "build", "-o", out, "--loader", STUB32, "--preset", "1", "--quiet"]
    commands = {
        "both at once": base + ["--setup32", first, "--setup64", second],
        "32-bit alone": base + ["--setup32", first],
        "64-bit alone": base + ["--setup64", second],
    }
    figures = {}
    for name, arguments in commands.items():
        samples = sorted((timed_build(arguments) for _ in range(runs)), key=lambda s: s[0])
        figures[name] = samples[len(samples) // 2]
    out.unlink(missing_ok=True)
    one_after_other = figures["32-bit alone"][0] + figures["64-bit alone"][0]
    ratio = figures["both at once"][0] / one_after_other
    cores = len(os.sched_getaffinity(0))
    results.section(
        "8. stubpack: two setup programs at once",
        f"Two {mib} MiB setup programs of mixed data (`large_program`, seeds 1 and 2), "
        f"`--preset 1`, median of {runs} builds each; {cores} cores. \"One after the other\" "
        "is the sum of the two builds of each program alone. Command: "
        f"`python3 bench/run.py --only stubpack`; each row's command is "
        f"`{command_text(commands['both at once'])}` with the programs shown.")
    rows = [[name, f"{wall:.2f}", f"{cpu:.2f}", f"{peak:.0f}"]
            for name, (wall, cpu, peak) in figures.items()]
    rows.append(["one after the other", f"{one_after_other:.2f}",
                 f"{figures['32-bit alone'][1] + figures['64-bit alone'][1]:.2f}", ""])
    results.table(["build", "wall s", "CPU s", "peak MiB"], rows)
    met = ratio <= 0.6 if cores >= 2 else None
    results.target("a two-program build at most 0.6 x the two one after the other (2+ cores)",
                   f"{ratio:.2f}", met)
    results.headlines.append(f"stubpack: two {mib} MiB programs at once take {ratio:.2f} x the "
                             "time of one after the other")


def measure_image(results: Results) -> None:
    exe = STUB32
    size = exe.stat().st_size
    without = size - icon_bytes()
    results.section("6. Image size",
                    "`build/host/tests/image/image_tests --gtest_filter=*MainIcon*` prints it.")
    results.table(["file", "bytes", "without the icon", "imports"],
                  [["build/stub32.exe", f"{size:,}", f"{without:,} ({without / 1024:.1f} KiB)",
                    imports(exe)]])
    results.target("stub32.exe without the icon at most 80 KiB", f"{without:,} bytes",
                   without <= 80 * 1024)
    results.headlines.append(f"stub32.exe: {without:,} bytes without the icon "
                             f"({without / 1024:.1f} KiB), importing {imports(exe)}")


def write_results(results: Results, facts: list[list[str]], seconds: float,
                  path: Path = RESULTS, command_line: str = "`make bench`") -> None:
    lines = ["# Benchmarks", "",
             "Written by `make bench` (bench/run.py); every figure has the command that produced "
             "it. Times are wall-clock medians unless a row says otherwise.", "",
             "## Machine", "",
             "| | |", "|---|---|"]
    lines += [f"| {name} | {value} |" for name, value in facts]
    lines += ["", "## Headline figures", ""]
    lines += [f"- {headline}" for headline in results.headlines]
    lines += ["", "## Targets", "", "| target | figure | met |", "|---|---|---|"]
    for what, figure, met in results.targets:
        lines.append(f"| {what} | {figure} | {'—' if met is None else ('yes' if met else '**no**')} |")
    text = "\n".join(lines) + "\n" + "".join(results.parts)
    text += f"\n---\n\n{command_line} took {seconds / 60:.1f} minutes.\n"
    path.write_text(text)


SECTIONS = ("crc", "decoding", "scaling", "whole-runs", "large", "stubpack", "peers", "image")


def use_build(out: Path) -> None:
    """Measure the programs of the build whose REPO_BUILD_DIR is `out`."""
    global OUT, BIN, WIN32, STUB32, STUBPACK, PREFIX
    OUT = out.resolve()
    BIN = OUT / "bench"
    WIN32 = BIN / "win32"
    STUB32 = OUT / "stub32.exe"
    STUBPACK = OUT / "stubpack"
    PREFIX = BIN / "wineprefix"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="fewer runs, scaling only to 128 MiB, large programs only at 64 MiB "
                             "(to try the script)")
    parser.add_argument("--only", choices=SECTIONS, action="append",
                        help="run only these sections; the results then go to "
                             "build/bench/results-SECTION....md, and bench/results.md stays as "
                             "it is")
    parser.add_argument("--peer-sizes", type=int, nargs="+", metavar="MIB",
                        help=f"the peers' large setup programs in MiB (default: "
                             f"{' '.join(str(m) for m in PEER_MIB)}; the ~3 MB one always)")
    parser.add_argument("--out", type=Path, default=BUILD,
                        help="the REPO_BUILD_DIR of the build to measure (default: build)")
    options = parser.parse_args()
    use_build(options.out)
    chosen = options.only or list(SECTIONS)
    started = time.monotonic()
    for needed in (BIN / "bench_decoding", WIN32 / "decode_bench.exe", WIN32 / "7zS2.sfx", STUB32,
                   STUBPACK):
        if not needed.exists():
            print(f"bench: {shown(needed)} is missing; run `make all` first", file=sys.stderr)
            return 1
    BENCH.mkdir(parents=True, exist_ok=True)
    sizes = SCALING_MIB[:3] if options.quick else SCALING_MIB
    results = Results()
    facts = machine_facts()
    wine = Wine()
    wine.start()
    try:
        if "crc" in chosen:
            log("CRC-32")
            measure_crc(results, wine, options.quick)
        decode_ms: dict[str, float] = {}
        if "decoding" in chosen or "whole-runs" in chosen:
            files = decoding_data()
            log("decoding")
            decode_ms = measure_decoding(results, wine, files, options.quick)
        if "decoding" in chosen:
            log("decoding as whole processes")
            measure_whole_processes(results, files, options.quick)
            log("liblzma versions")
            measure_liblzma_versions(results, wine, files, options.quick)
        if "scaling" in chosen:
            log("scaling")
            measure_scaling(results, wine, sizes, options.quick)
        if "whole-runs" in chosen:
            log("whole runs under wine")
            measure_whole_runs(results, wine, decode_ms, options.quick)
        if "large" in chosen:
            log("large setup programs under wine")
            measure_large(results, wine, options.quick)
        if "stubpack" in chosen:
            log("stubpack builds")
            measure_stubpack(results, options.quick)
        if "peers" in chosen:
            log("peers under wine")
            measure_peers(results, wine, options.quick,
                          PEER_MIB[:1] if options.quick else options.peer_sizes or PEER_MIB)
        if "image" in chosen:
            measure_image(results)
    finally:
        wine.stop()
    if options.only:
        path = BENCH / f"results-{'-'.join(options.only)}.md"
        write_results(results, facts + [["measured build", f"`{shown(OUT)}`"]],
                      time.monotonic() - started, path,
                      f"`python3 bench/run.py {' '.join(sys.argv[1:])}`")
    else:
        path = RESULTS
        write_results(results, facts, time.monotonic() - started)
    log(f"wrote {shown(path)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
