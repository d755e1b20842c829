"""What the sections share: where things are, the build that is measured, commands run and
shown, Google Benchmark and hyperfine, the warm wine prefix and the runs in it, and the loader
relinked or looked into."""

from __future__ import annotations

import hashlib
import json
import os
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

from wine_helpers.prefix import NETWORK_DRIVE, Prefix
from wine_helpers.processes import high_water_kib, processes_running

REPO = Path(__file__).resolve().parents[2]
BUILD = REPO / "build"
BENCH = BUILD / "bench"  # test data, caches and intermediate results
DATA = BENCH / "data"
BIG = BENCH / "big"  # the large programs and their packages, kept between runs
DEPS = BUILD / "deps"

WINE64 = Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows")
WINE32 = Path("/usr/lib/i386-linux-gnu/wine/i386-windows")
# The decoding data: a ~3 MB x86-64 DLL, a ~1.5 MB i386 program, and the DLL stripped of its
# debug data.
DLL64 = WINE64 / "riched20.dll"
EXE32 = WINE32 / "cmd.exe"

MiB = 1 << 20
POLL_SECONDS = 0.05  # how often run_with_peak reads the memory of a run


class MeasuredBuild:
    """What is measured: stub32.exe, stubpack and the benchmark programs of one build (its
    REPO_BUILD_DIR; build/ unless --out names another), and the wine prefix they run in."""

    def __init__(self, out: Path) -> None:
        self.use(out)

    def use(self, out: Path) -> None:
        self.out = out
        self.bin = out / "bench"
        self.win32 = self.bin / "win32"
        self.stub32 = out / "stub32.exe"
        self.stubpack = out / "stubpack"
        self.prefix = self.bin / "wineprefix"


MEASURED = MeasuredBuild(BUILD)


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


def lzma_sizes(path: Path) -> tuple[int, int]:
    """(packed, unpacked) of a .lzma file."""
    with open(path, "rb") as f:
        header = f.read(13)
    return path.stat().st_size - 13, int.from_bytes(header[5:13], "little")


def file_key(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()[:10]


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


class Wine(Prefix):
    """A wine prefix of its own under build/bench, made by wine_helpers' prefix code and
    kept between runs, and kept warm: a wineserver that stays until stop() and keep_desktop.exe
    holding the desktop open while the timed runs go on."""

    def __init__(self) -> None:
        super().__init__(MEASURED.prefix.name, "win64", work=MEASURED.prefix.parent,
                         holder=[str(MEASURED.win32 / "keep_desktop.exe")], reuse=True,
                         server_linger=None)

    @property
    def env(self) -> dict[str, str]:
        return self.environment()

    def start(self) -> None:
        self.ensure()
        # The first programs bring the desktop and the services up (which would hold a pipe
        # of theirs open); later ones find them running.
        for _ in range(3):
            self._wine("wine", str(MEASURED.win32 / "probe.exe"), timeout=120)

    def stop(self) -> None:
        self.kill_server()

    def drive_c(self, name: str) -> Path:
        folder = MEASURED.prefix / "drive_c" / "bench"
        folder.mkdir(parents=True, exist_ok=True)
        return folder / name

    @staticmethod
    def network_path(path: Path) -> str:
        """The path of a file on drive C: by way of the network drive."""
        return NETWORK_DRIVE + Wine.windows_path(path)[2:]

    @staticmethod
    def windows_path(path: Path) -> str:
        drive_c = MEASURED.prefix / "drive_c"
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


def run_with_peak(wine: Wine, exe: Path, timeout: float = 3600) -> dict:
    """One `wine EXE` from the start of wine to its end: wall time, exit code, and the largest
    VmHWM of the process running EXE itself, found by its command line (argv[0] is the Windows
    path it was started by; the setup program it starts runs from the temporary folder, and
    wine's launcher is /usr/lib/wine/wine; wine_helpers.processes tells them apart), polled
    every POLL_SECONDS."""
    windows_path = Wine.windows_path(exe)
    start = time.monotonic()
    process = subprocess.Popen(["wine", windows_path], env=wine.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    peak_kib, pids = 0, set()
    while True:
        ended = process.poll() is not None
        pids.update(processes_running(windows_path))
        for pid in pids:
            peak_kib = max(peak_kib, high_water_kib(pid) or 0)
        if ended:
            break
        if time.monotonic() - start > timeout:
            process.kill()
            process.wait()
            break
        time.sleep(POLL_SECONDS)
    return {"seconds": time.monotonic() - start, "exit": process.returncode,
            "peak_mib": peak_kib / 1024, "found": bool(pids)}


def linked_into(folder: Path, target: Path) -> Path:
    """A link to `target` in `folder` (a folder of the prefix's drive C:), made anew where it
    points elsewhere."""
    link = folder / target.name
    if not link.is_symlink() or link.resolve() != target.resolve():
        link.unlink(missing_ok=True)
        link.symlink_to(target)
    return link


def source_version(source: Path) -> str:
    return source.name.replace("xz-utils-", "")


def loader_liblzma_source() -> Path:
    """The xz-utils source that stub32.exe's liblzma was built from."""
    return Path((DEPS / "liblzma-i686" / "source").read_text().strip())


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


def imports(exe: Path) -> str:
    dump = run(["i686-w64-mingw32-objdump", "-p", exe]).stdout
    return ", ".join(sorted(name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)))
