"""Large setup programs under wine: the loader's memory must not grow with the program.

Two setup programs, each the 32-bit probe with data behind it (which the probe never reads; its
image ends where the probe ends):

- 1.5 GiB that compresses well: the probe, then one 64 KiB block of random bytes over and over;
- about 700 MiB that does not compress: the probe, then random bytes from a fixed seed.

Each is packed once with `stubpack build --preset 0` and kept in BUILD/e2e-large/, its name
carrying a key of everything it is made from (this file's recipe, the loader, stubpack and the
probe); a package whose key still matches is used again, one that does not is removed and made
anew. The setup program itself is written there only for the build, in pieces, and removed
after; what is kept beside each package is its size, digest and how long it took to make.

Each package runs in the 64-bit prefix and must run to its end: the probe starts from the
temporary copy, reports, and the loader ends with the probe's exit code and removes the copy.
While the probe runs, the copy is opened from here (an open file outlives its deletion) and its
SHA-256 compared with the setup program's: the copy is the program, byte for byte. Meanwhile the
loader's own Linux process, and nothing else (not the launcher, not the probe: see
wine_helpers/processes.py), is watched for its peak memory, which must stay at or below 128 MiB.
The figures are printed.

These cases need some GiB of disk and minutes of time; they run only with STUB32_LARGE_CASES=1
(CI sets it). Otherwise the module says so on the output and holds no case."""

from __future__ import annotations

import dataclasses
import fcntl
import hashlib
import json
import os
import random
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path
from typing import Iterator

from harness import PREFIX64, STUB32, require_loader, require_stubpack
from probes import (PROBE32, Probe, assert_probe_ran, install_with_probe, probe_program,
                    temp_folder)
from wine_helpers.prefix import BUILD, HarnessError
from wine_helpers.processes import PeakMemoryWatch

ENABLING_VARIABLE = "STUB32_LARGE_CASES"
ENABLED = os.environ.get(ENABLING_VARIABLE) == "1"
CACHE = BUILD / "e2e-large"
# Changes whenever the way the programs or their packages are made changes.
RECIPE_VERSION = 1
MIB = 1024 * 1024
CHUNK = 4 * MIB
REPEATED_BLOCK = 64 * 1024
PACK_OPTIONS = ("--preset", "0")
MEMORY_LIMIT_MIB = 128
EXIT_CODE = 29
# Long enough for this side to open the copy while the probe runs.
PROBE_SLEEP_MS = 2000
RUN_TIMEOUT_SECONDS = 900
BUILD_TIMEOUT_SECONDS = 3600
DISK_MARGIN = 512 * MIB


@dataclasses.dataclass(frozen=True)
class LargeProgram:
    name: str
    size: int  # the whole setup program, probe included
    fill: str  # "repeated" (one random block over and over) or "random"
    seed: int

    def pieces(self) -> Iterator[bytes]:
        """The setup program's bytes, in pieces of at most CHUNK."""
        probe = probe_program(32)
        yield probe
        generator = random.Random(self.seed)
        if self.fill == "repeated":
            pattern = generator.randbytes(REPEATED_BLOCK) * (CHUNK // REPEATED_BLOCK)
        remaining = self.size - len(probe)
        while remaining > 0:
            count = min(CHUNK, remaining)
            yield pattern[:count] if self.fill == "repeated" else generator.randbytes(count)
            remaining -= count


PROGRAMS = (
    LargeProgram("compressible-1536m", 1536 * MIB, "repeated", seed=1536),
    LargeProgram("random-700m", 700 * MIB, "random", seed=700),
)


def _stream_digest(file) -> str:
    """The SHA-256 of what is left to read in an open file, read in pieces."""
    digest = hashlib.sha256()
    while piece := file.read(CHUNK):
        digest.update(piece)
    return digest.hexdigest()


def _file_digest(path: Path) -> str:
    with open(path, "rb") as file:
        return _stream_digest(file)


def cache_key(program: LargeProgram) -> str:
    """A digest of everything the package is made from."""
    key = hashlib.sha256(json.dumps(
        [RECIPE_VERSION, dataclasses.asdict(program), PACK_OPTIONS, REPEATED_BLOCK, CHUNK]
    ).encode())
    for tool in (require_loader(), require_stubpack(), PROBE32):
        key.update(_file_digest(tool).encode())
    return key.hexdigest()[:16]


@dataclasses.dataclass(frozen=True)
class CachedPackage:
    path: Path
    facts: dict  # the setup program's size and digest; how it was made
    built_now: bool

    def describe(self) -> str:
        made = self.facts["made"]
        how = "made now" if self.built_now else "made earlier, used again"
        return (f"package {self.path.name}: {self.path.stat().st_size} bytes ({how}: program "
                f"written in {made['writeSeconds']:.1f} s, packed in {made['packSeconds']:.1f} s,"
                f" stubpack's peak memory {made['stubpackPeakMib']:.0f} MiB)")


def _pack(setup: Path, output: Path) -> tuple[float, float]:
    """stubpack build of `setup` alone into `output`; returns its seconds and peak memory in
    MiB (the largest resident set of the process, from the kernel's account of it)."""
    started = time.monotonic()
    with tempfile.TemporaryFile() as log:
        process = subprocess.Popen(
            [str(require_stubpack()), "build", "-o", str(output), "--loader", str(STUB32),
             "--setup32", str(setup), *PACK_OPTIONS],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        timer = threading.Timer(BUILD_TIMEOUT_SECONDS, process.kill)
        timer.start()
        try:
            _, status, usage = os.wait4(process.pid, 0)
        finally:
            timer.cancel()
        process.returncode = os.waitstatus_to_exitcode(status)
        seconds = time.monotonic() - started
        if process.returncode != 0:
            log.seek(0)
            raise HarnessError(f"stubpack build of {setup} failed (exit code "
                               f"{process.returncode}):\n{log.read().decode('utf-8', 'replace')}")
    return seconds, usage.ru_maxrss / 1024  # ru_maxrss counts KiB on Linux


def cached_package(program: LargeProgram) -> CachedPackage:
    """The package of `program` from the cache, made first where it is missing or stale; one
    test run at a time (two runs of one checkout may share the build folder)."""
    CACHE.mkdir(parents=True, exist_ok=True)
    with open(CACHE / ".lock", "wb") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return _cached_package(program)


def _cached_package(program: LargeProgram) -> CachedPackage:
    stem = f"{program.name}-r{RECIPE_VERSION}-{cache_key(program)}"
    package, facts_file = CACHE / f"{stem}.exe", CACHE / f"{stem}.json"
    if package.is_file() and facts_file.is_file():
        return CachedPackage(package, json.loads(facts_file.read_text()), built_now=False)
    for stale in CACHE.glob(f"{program.name}-*"):
        stale.unlink()
    free = shutil.disk_usage(CACHE).free
    needed = 2 * program.size + DISK_MARGIN
    if free < needed:
        raise HarnessError(f"{CACHE} has {free // MIB} MiB free; making {program.name} needs "
                           f"{needed // MIB} MiB")
    setup = CACHE / f"{program.name}-setup.partial"
    try:
        started = time.monotonic()
        digest = hashlib.sha256()
        with open(setup, "wb") as file:
            for piece in program.pieces():
                digest.update(piece)
                file.write(piece)
        write_seconds = time.monotonic() - started
        if setup.stat().st_size != program.size:
            raise HarnessError(f"{setup} holds {setup.stat().st_size} bytes, not {program.size}")
        pack_seconds, peak_mib = _pack(setup, package)
    finally:
        setup.unlink(missing_ok=True)
    facts = {"size": program.size, "sha256": digest.hexdigest(),
             "made": {"writeSeconds": write_seconds, "packSeconds": pack_seconds,
                      "stubpackPeakMib": peak_mib}}
    facts_file.write_text(json.dumps(facts, indent=1) + "\n")
    return CachedPackage(package, facts, built_now=True)


class CopyCatcher:
    """Opens the temporary copy from here as soon as the probe has reported from it, in a
    thread of its own for the length of a `with` block; the open file stays readable after the
    loader deletes the copy."""

    def __init__(self, probe: Probe):
        self.probe = probe
        self.file = None
        self.module: str | None = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._catch, name="copy catcher", daemon=True)

    def __enter__(self) -> "CopyCatcher":
        self._thread.start()
        return self

    def __exit__(self, *exception) -> None:
        self._stop.set()
        self._thread.join()

    def _catch(self) -> None:
        while not self._stop.wait(0.02):
            report = self.probe.report()
            if report is not None:
                self.module = report.module
                try:
                    self.file = open(self.probe.prefix.host_path(report.module), "rb")
                except OSError:
                    pass
                return


def load_tests(loader, standard_tests, pattern):
    """Without STUB32_LARGE_CASES=1 the module holds no case, and says so."""
    if not ENABLED:
        print(f"NOT RUN test_large_programs: {ENABLING_VARIABLE} is not 1; with it, the 1.5 GiB "
              f"and 700 MiB setup programs are made once (into {CACHE}) and run under wine "
              f"with the loader's memory measured", flush=True)
        return unittest.TestSuite()
    return standard_tests


class LargeProgramsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not ENABLED:
            raise unittest.SkipTest(f"set {ENABLING_VARIABLE}=1 to run the large programs")
        temp_folder(PREFIX64)

    def test_large_program_in_bounded_memory(self):
        for program in PROGRAMS:
            with self.subTest(program.name):
                self.run_large(program)

    def run_large(self, program: LargeProgram) -> None:
        made = cached_package(program)
        print(f"{program.name}: setup program {program.size} bytes ({program.fill}); "
              f"{made.describe()}", flush=True)
        windows_path, probe = install_with_probe(made.path, f"large {program.name}",
                                                 prefix=PREFIX64)
        self.addCleanup(PREFIX64.host_path(windows_path).unlink, missing_ok=True)
        with PeakMemoryWatch(windows_path) as watch, CopyCatcher(probe) as catcher:
            result = PREFIX64.run(windows_path, [], environment=probe.environment(
                sleep_ms=PROBE_SLEEP_MS, exit_code=EXIT_CODE), timeout=RUN_TIMEOUT_SECONDS)
        memory = watch.result
        slept = f", {PROBE_SLEEP_MS / 1000:.0f} s of them the probe's sleep" if probe.report() \
            else ", no probe ran"
        print(f"{program.name}: the run took {result.seconds:.1f} s{slept}, exit code "
              f"{result.exit_code}; {memory.describe()}", flush=True)
        with self.subTest(program.name, check="runs to its end"):
            assert_probe_ran(self, result, probe, bits=32, exit_code=EXIT_CODE)
        with self.subTest(program.name, check="the copy is the program"):
            if catcher.module is None:
                self.fail("no probe ran, so there was no copy to compare")
            self.assertIsNotNone(catcher.file, f"the copy {catcher.module} could not be opened "
                                               f"while the probe ran")
            with catcher.file:
                size = os.fstat(catcher.file.fileno()).st_size
                self.assertEqual(size, program.size, "the copy's size")
                self.assertEqual(_stream_digest(catcher.file), made.facts["sha256"],
                                 "the copy's SHA-256")
        with self.subTest(program.name, check=f"peak memory at most {MEMORY_LIMIT_MIB} MiB"):
            self.assertEqual(len(memory.peaks), 1,
                             f"not exactly one loader process: {memory.describe()}")
            self.assertLessEqual(memory.peak_kib, MEMORY_LIMIT_MIB * 1024, memory.describe())


if __name__ == "__main__":
    unittest.main()
