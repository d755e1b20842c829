#!/usr/bin/env python3
"""`make bench`: runs every benchmark of stub32 in full and writes bench/results.md.

Expects `make all` to have built the host build (build/host, with the benchmarks in
build/bench and the i686 ones in build/bench/win32), build/stub32.exe and build/stubpack.

What it measures, each figure with the command that produced it:

1. CalcCrc32 beside the 256-entry table loop and memcpy, on the host and as the i686 build
   under wine.
2. Decoding of real PE files from Debian's wine packages (stubpack's encoder: lc 3, lp 0, pb 2,
   4 MiB dictionary): DecodePayload beside the former growing stream and liblzma's floor, on the
   host and under wine; whole processes beside 7-Zip and xz; liblzma 5.4.1 (bookworm) beside the
   newest xz source Debian offers (trixie), built with the same flags.
3. Scaling from 1 to 512 MiB: the whole main sequence on the simulated Windows, and the decode
   and temporary copy of the i686 build under wine, the decoded stream sized up front or growing.
4. Peak memory of those runs against PackedSize + UnpackedSize + window + 2 MiB.
5. Whole runs under wine, kept warm: our package, an NSIS installer with the same payload, and a
   kernel32-only floor; start-up with and without user32 and shell32 imported.
6. The size of stub32.exe without its icon.

Test data and intermediate builds go to build/bench; nothing outside build/ is written but
bench/results.md. Options: --quick (fewer runs, smaller scaling sizes: for trying the script).
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
BUILD = REPO / "build"
BENCH = BUILD / "bench"
DATA = BENCH / "data"
WIN32 = BENCH / "win32"
DEPS = BUILD / "deps"
RESULTS = REPO / "bench" / "results.md"
PREFIX = BENCH / "wineprefix"
LIBLZMA_ROUNDS = 4  # turns of the two liblzma versions
NETWORK_DRIVE = "N:"  # in PREFIX, drive C:'s folder again, reported as a network drive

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
LIBLZMA_CFLAGS = "-O2 -ffunction-sections -fdata-sections"  # as scripts/build-liblzma-mingw.sh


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
    arguments: list = [BENCH / "bench_make_lzma", "--preset", preset]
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


class Wine:
    """A wine prefix of its own under build/bench, kept warm: a persistent wineserver and a
    program holding the desktop open while the timed runs go on."""

    def __init__(self) -> None:
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("WINE")}
        for variable in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(variable, None)
        self.env.update(WINEPREFIX=str(PREFIX), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        self.holder: subprocess.Popen | None = None

    def start(self) -> None:
        made = not (PREFIX / "system.reg").exists()
        PREFIX.mkdir(parents=True, exist_ok=True)
        # The server and the services that wineboot starts outlive the command: they get no
        # pipe that a caller would wait on for its end.
        self.background(["wineserver", "-p"])
        if made:
            log("making the wine prefix")
            self.background(["wineboot", "--init"], timeout=600)
        network_drive = PREFIX / "dosdevices" / NETWORK_DRIVE.lower()
        if not network_drive.is_symlink():
            # A second letter onto drive C: that wine reports as a network drive; its mount
            # manager reads the drive types (64-bit registry view) when the services start.
            self.background(["wine", "reg", "add", "HKLM\\Software\\Wine\\Drives", "/v",
                             NETWORK_DRIVE.lower(), "/d", "network", "/f", "/reg:64"])
            network_drive.symlink_to("../drive_c")
            self.background(["wineserver", "-k"])
            self.background(["wineserver", "-p"])
        self.holder = subprocess.Popen(["wine", str(WIN32 / "keep_desktop.exe")], env=self.env,
                                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        # The first programs bring the desktop and the services up (which would hold a pipe
        # of theirs open); later ones find them running.
        for _ in range(3):
            self.background(["wine", str(WIN32 / "probe.exe")])

    def background(self, arguments: list[str], timeout: float = 120) -> None:
        with open(BENCH / "wine.log", "ab") as sink:
            subprocess.run(arguments, env=self.env, stdin=subprocess.DEVNULL, stdout=sink,
                           stderr=sink, timeout=timeout, check=True)

    def stop(self) -> None:
        if self.holder is not None:
            self.holder.stdin.close()
            try:
                self.holder.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.holder.kill()
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)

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


def fetch_bookworm_xz() -> Path:
    """bookworm's xz-utils source (5.4.1), from the system's own deb-src lines."""
    target = DEPS / "src"
    found = sorted(target.glob("xz-utils-*/")) if target.is_dir() else []
    if not found:
        target.mkdir(parents=True, exist_ok=True)
        run(["apt-get", "source", "-qq", "xz-utils"], cwd=target, timeout=600)
        found = sorted(target.glob("xz-utils-*/"))
    return found[0]


def debian_version_key(version: str) -> list:
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", version)]


def build_liblzma(source: Path, prefix: Path, toolchain: Path | None) -> Path:
    """A static liblzma from `source` with the flags of the Windows build's one."""
    library = prefix / "lib" / "liblzma.a"
    if library.exists():
        return prefix
    build = prefix.parent / (prefix.name + "-build")
    arguments = ["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                 "-DBUILD_SHARED_LIBS=OFF", f"-DCMAKE_C_FLAGS={LIBLZMA_CFLAGS}",
                 "-DCMAKE_POSITION_INDEPENDENT_CODE=ON"]
    if toolchain is not None:
        arguments.append(f"-DCMAKE_TOOLCHAIN_FILE={toolchain}")
    run(arguments)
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
    text = (REPO / "CMakeLists.txt").read_text()
    block = re.search(r"set\(LOADER_CORE_SOURCES(.*?)\)", text, re.S)
    return block.group(1).split()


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
    medians, command = google_benchmark(BENCH / "bench_crc32", [],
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
    medians, command = google_benchmark(BENCH / "bench_decoding", paths,
                                        repetitions=3 if quick else 15, min_time=0.5)
    results.section(
        "2. Decoding",
        "Data: real PE files from Debian's wine packages, compressed by stubpack's encoder "
        "(`stubpack::CompressPayload`, preset 6, lc 3, lp 0, pb 2, 4 MiB dictionary, no end "
        "marker) into .lzma files (the package's raw stream behind the 13-byte header):\n\n" +
        "\n".join(f"- {label}: `{how}`" for label, (_, how) in files.items()) +
        "\n\nMB/s = 10^6 decoded bytes per second. *DecodePayload* is the loader's stage "
        "(compressed bytes read into the compressed stream, decoded into the decoded stream); "
        "*growing stream* the loop as it was before the decoded stream was sized up front; "
        "*floor* liblzma alone decoding the same stream into one buffer allocated beforehand.")
    rows = []
    for label, (path, _) in files.items():
        stem = path.stem
        payload = medians[f"DecodePayload/{stem}"]["bytes_per_second"] / 1e6
        growing = medians[f"GrowingStream/{stem}"]["bytes_per_second"] / 1e6
        floor = medians[f"LiblzmaFloor/{stem}"]["bytes_per_second"] / 1e6
        packed, unpacked = lzma_sizes(path)
        rows.append([label, f"{unpacked:,} → {packed:,} ({100 * packed / unpacked:.1f} %)",
                     f"{payload:.1f}", f"{growing:.1f}", f"{floor:.1f}",
                     f"{payload / floor:.3f}", f"{growing / floor:.3f}"])
    results.note(f"Host x86-64, Debian's liblzma 5.4.1 (medians of the repetitions): "
                 f"`{command}`")
    results.table(["data", "bytes → packed", "DecodePayload MB/s", "growing stream MB/s",
                   "floor MB/s", "DecodePayload / floor", "growing / floor"], rows)
    host_ratio = min(float(row[5]) for row in rows)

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
        paired = {line["method"]: float(line["median_rate_ratio"]) for line in lines
                  if "median_rate_ratio" in line}
        payload, growing, floor, fresh = (float(by[m]["median_mbps"]) for m in
                                          ("DecodePayload", "GrowingStream", "LiblzmaFloor",
                                           "FloorFreshBlock"))
        decode_ms[label] = float(by["DecodePayload"]["median_ms"])
        decode_ms[label + " floor"] = float(by["LiblzmaFloor"]["median_ms"])
        read_ms = float(by["PackageRead"]["median_ms"])
        rows.append([label, f"{payload:.1f} ({float(by['DecodePayload']['median_ms']):.1f} ms)",
                     f"{growing:.1f} ({float(by['GrowingStream']['median_ms']):.1f} ms)",
                     f"{floor:.1f} ({float(by['LiblzmaFloor']['median_ms']):.1f} ms)",
                     f"{payload / floor:.3f} (paired {paired['DecodePayload']:.3f})",
                     f"{growing / floor:.3f}",
                     f"{fresh / floor:.3f} (paired {paired['FloorFreshBlock']:.3f}; "
                     f"{float(by['FloorFreshBlock']['median_ms']):.1f} ms)",
                     f"{read_ms:.2f} ms"])
        i686_ratio = min(i686_ratio, paired["DecodePayload"])
    results.note("i686 build under wine (stub32.exe's code, platform layer, zlib and liblzma "
                 f"{source_version(loader_liblzma_source())}; the medians of " + runs +
                 " rounds in which the five take turns; the package file is opened once, as the "
                 "loader opens it once, and handed to DecodePayload; *paired*: the median over "
                 "the rounds of the floor's time over the other's in the same round, which the "
                 "drift of this shared machine leaves alone, and which the target is judged "
                 "by):\n\n" +
                 "\n".join(f"- `{c}`" for c in commands))
    results.table(["data", "DecodePayload MB/s", "growing stream MB/s", "floor MB/s",
                   "DecodePayload / floor", "growing / floor",
                   "floor into a fresh block / floor", "package read (position, read into the "
                   "compressed stream)"], rows)
    results.note("The floor decodes from memory into memory that is already there. "
                 "DecodePayload decodes straight into the decoded stream's block, but it also "
                 "takes the compressed stream's block and reads the compressed bytes into it "
                 "(the last column, measured alone), and takes the decoded stream's block fresh "
                 "from the heap, whose pages the system hands out zeroed on first touch: the "
                 "floor into a block taken fresh for each run shows what that costs. Before "
                 "the decoder wrote straight into the block, it went through a 64 KiB piece "
                 "copied after each call.")
    results.target("decoding through the streams at least 0.95 of the liblzma floor",
                   f"host {host_ratio:.3f}, i686 under wine {i686_ratio:.3f} (worst of the three files)",
                   host_ratio >= 0.95 and i686_ratio >= 0.95)
    big = list(files)[0]
    results.headlines.append(
        f"Decoding through the streams (DecodePayload) against liblzma's floor, worst of the "
        f"three files: {host_ratio:.2f} on the host, {i686_ratio:.2f} for the i686 build under "
        f"wine, where {big} decodes at {rows[0][1]}; the former growing stream reached "
        f"{float(rows[0][5]):.2f} of the floor there")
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
            "ours": [BENCH / "bench_decoding", "--write", path],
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
    bookworm_source = fetch_bookworm_xz()
    trixie_source, how = fetch_trixie_xz()
    results.section("2b. liblzma versions",
                    f"bookworm's source (`apt-get source xz-utils`): `{shown(bookworm_source)}`; "
                    f"the newest Debian offers (a `{TRIXIE_SOURCES.strip()}` line, `apt-get "
                    f"source xz-utils=VERSION` into build/deps/src-trixie with apt's lists kept "
                    f"under build/deps/apt-trixie, so that the system's sources stay as they "
                    f"are): " + (f"`{shown(trixie_source)}`, by {how}" if trixie_source else how)
                    + f". The Windows build now links `{shown(loader_liblzma_source())}`.")
    if trixie_source is None:
        results.note("Trixie's source could not be had: only 5.4.1 was measured.")
        results.target("liblzma from trixie measured", how, None)
        return
    versions = {source_version(bookworm_source): bookworm_source,
                source_version(trixie_source): trixie_source}
    host_rates: dict[str, dict[str, float]] = {}
    i686_rates: dict[str, dict[str, float]] = {}
    commands = []
    paths = [path for path, _ in files.values()]
    builds: dict[str, tuple[Path, Path]] = {}
    for version, source in versions.items():
        log(f"liblzma {version}: host and i686 builds")
        host_lib = build_liblzma(source, DEPS / f"liblzma-host-{version}", None)
        i686_lib = build_liblzma(source, DEPS / f"liblzma-i686-{version}",
                                 REPO / "cmake" / "mingw-i686.cmake")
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
                 f"for i686 with cmake/mingw-i686.cmake), the loader relinked with each. "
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
                    f"Data: {how}. The decoded stream is sized once, up front "
                    f"(`SetCapacity(UnpackedSize)`), before decoding; *growing* is the former "
                    f"stream that grew by 128 KiB steps, each step free to move the block.")
    rows = []
    paths = [files[m] for m in sizes]
    medians, command = google_benchmark(BENCH / "bench_scaling", paths, repetitions=3,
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
                     f"{per_mib[mib]:.2f}", f"{peak / MiB:.1f}", f"{bound / MiB:.1f}",
                     "yes" if peak <= bound else "**no**"])
    results.note(f"The whole main sequence on the simulated Windows (host x86-64; checks, CRC "
                 f"over the package data, decoding, the temporary copy into the simulated "
                 f"disk, start, wait, delete). Time: median of 3 runs. Peak: the most the "
                 f"loader held at once from the heap (`peakLiveBytes`); bound: PackedSize + "
                 f"UnpackedSize + window + 2 MiB. `{command}`")
    results.table(["payload", "packed", "ms", "ms per MiB", "peak MiB", "bound MiB",
                   "within the bound"], rows)
    host_ratio = per_mib[sizes[-1]] / per_mib[16] if 16 in per_mib else None
    worst = max(float(row[4]) / float(row[5]) for row in rows)
    results.target("peak memory of the whole main sequence within PackedSize + UnpackedSize + "
                   "window + 2 MiB", f"at most {worst:.3f} of the bound (1 to {sizes[-1]} MiB; "
                   "also checked by the unit tests DecodingMemoryTest.*)", worst <= 1.0)

    rows = []
    wine_per_mib: dict[str, dict[int, float]] = {"sized": {}, "growing": {}}
    sized_peaks: list[float] = []
    commands = set()
    for mib in sizes:
        packed, unpacked = lzma_sizes(files[mib])
        cells = [f"{mib} MiB"]
        for mode in ("sized", "growing"):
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
            cells += [f"{ms:.0f} ms ({ms / (unpacked / MiB):.2f} ms/MiB)", f"{peak / MiB:.1f}"]
        window = max(min(4 * MiB, unpacked), 4096)
        bound = packed + unpacked + window + 2 * MiB
        cells.append(f"{bound / MiB:.1f}")
        sized_peaks.append(float(cells[2]) * MiB / bound)
        rows.append(cells)
    results.note("The i686 build under wine: one decode of the payload (DecodePayload, or the "
                 "former growing stream) and its temporary copy written, closed and deleted, "
                 "in a fresh process; peak: how far the process's working set rose above "
                 "where it stood before the decode (`GetProcessMemoryInfo`: PeakWorkingSetSize "
                 "− WorkingSetSize; wine keeps no count of private bytes, and every byte the "
                 "decode takes is written). Bound: PackedSize + UnpackedSize + window + 2 MiB. "
                 "Median of 3 runs below 128 MiB, one run from 128 MiB on.\n\n" +
                 "\n".join(f"- `{c}`" for c in sorted(commands)))
    results.table(["payload", "sized up front", "peak MiB", "growing", "peak MiB", "bound MiB"],
                  rows)
    if GROWING_LIMIT_MIB < sizes[-1] and wine_per_mib["growing"]:
        largest = max(wine_per_mib["growing"])
        results.note(f"The growing stream is not run above {GROWING_LIMIT_MIB} MiB: every 128 KiB "
                     f"step moves the block, so a payload of N bytes copies about N²/256 KiB "
                     f"bytes; from {largest} MiB to {sizes[-1]} MiB that is "
                     f"{(sizes[-1] / largest) ** 2:.0f} times the copying.")
    results.target("peak memory of the decode and copy under wine (i686) within PackedSize + "
                   "UnpackedSize + window + 2 MiB", f"at most {max(sized_peaks):.3f} of the bound",
                   max(sized_peaks) <= 1.0)
    sized = wine_per_mib["sized"]
    wine_ratio = sized[sizes[-1]] / sized[16] if 16 in sized else None
    if host_ratio is not None and wine_ratio is not None:
        results.target("time per MiB at 512 MiB within 1.2 × that at 16 MiB",
                       f"host main sequence ×{host_ratio:.2f}, i686 under wine ×{wine_ratio:.2f}",
                       host_ratio <= 1.2 and wine_ratio <= 1.2)
        growing = wine_per_mib["growing"]
        grow_text = ""
        if 16 in growing and GROWING_LIMIT_MIB in growing:
            grow_text = (f"; the former growing stream went from {growing[16]:.2f} ms/MiB at 16 MiB "
                         f"to {growing[GROWING_LIMIT_MIB]:.2f} at {GROWING_LIMIT_MIB} MiB")
        results.headlines.append(
            f"Scaling: time per MiB at {sizes[-1]} MiB is ×{wine_ratio:.2f} that at 16 MiB "
            f"under wine ({sized[16]:.2f} → {sized[sizes[-1]]:.2f} ms/MiB), ×{host_ratio:.2f} "
            f"for the whole main sequence on the host{grow_text}")


def measure_whole_runs(results: Results, wine: Wine, decode_ms: dict[str, float],
                       quick: bool) -> None:
    runs, rounds = (5, 3) if quick else (5, 6)
    setup = BENCH / "setup.exe"  # the probe with the ~3 MB DLL appended
    setup.write_bytes((WIN32 / "probe.exe").read_bytes() + DLL64.read_bytes())
    package = wine.drive_c("pkg.exe")
    stubpack = [BUILD / "stubpack", "build", "-o", package, "--setup32", setup,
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
        f"(imports: {imports(eager_loader)}; now: {imports(BUILD / 'stub32.exe')})\n"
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
        f"(a)/(b) = {ab:.3f}; (a)/(c) = {ac:.3f}. The decode alone (DecodePayload of this "
        f"payload under wine, section 2) takes {decode:.1f} ms, so the bound for (a) is "
        f"1.15 × (c) + decode = {allowed:.1f} ms; (a) − (c) − decode = {overhead:+.1f} ms "
        "(the floor reads and writes the whole 3 MB setup program, the loader reads only the "
        "compressed bytes). For (a)/(b) = 0.45 with everything else as it is, the decode "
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


def measure_image(results: Results) -> None:
    exe = BUILD / "stub32.exe"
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


def write_results(results: Results, facts: list[list[str]], seconds: float) -> None:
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
    text += f"\n---\n\n`make bench` took {seconds / 60:.1f} minutes.\n"
    RESULTS.write_text(text)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="fewer runs and scaling only to 128 MiB (to try the script)")
    options = parser.parse_args()
    started = time.monotonic()
    for needed in (BENCH / "bench_decoding", WIN32 / "decode_bench.exe", BUILD / "stub32.exe",
                   BUILD / "stubpack"):
        if not needed.exists():
            print(f"bench: {shown(needed)} is missing; run `make all` first", file=sys.stderr)
            return 1
    sizes = SCALING_MIB[:3] if options.quick else SCALING_MIB
    results = Results()
    facts = machine_facts()
    wine = Wine()
    wine.start()
    try:
        log("CRC-32")
        measure_crc(results, wine, options.quick)
        files = decoding_data()
        log("decoding")
        decode_ms = measure_decoding(results, wine, files, options.quick)
        log("decoding as whole processes")
        measure_whole_processes(results, files, options.quick)
        log("liblzma versions")
        measure_liblzma_versions(results, wine, files, options.quick)
        log("scaling")
        measure_scaling(results, wine, sizes, options.quick)
        log("whole runs under wine")
        measure_whole_runs(results, wine, decode_ms, options.quick)
        measure_image(results)
    finally:
        wine.stop()
    write_results(results, facts, time.monotonic() - started)
    log(f"wrote {shown(RESULTS)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
