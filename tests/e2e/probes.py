"""The probe setup programs (probe.c) in the e2e cases: what a started probe reported, and the
runs of packages that carry probes.

A case gives every run its own report file, in the case's folder beside the package, and sets
the probe's sleep and exit code through the environment that the loader passes on to it."""

from __future__ import annotations

import dataclasses
import json
import re
import shutil
import time
from pathlib import Path

from packages import Package, build_package
from wine_helpers.prefix import (E2E_TOOLS, PROBE_VARIABLE_PREFIX, HarnessError, Prefix, RunResult,
                                 require_file)

PROBE32 = E2E_TOOLS / "e2e-probe32.exe"
PROBE64 = E2E_TOOLS / "e2e-probe64.exe"
REPORT_NAME = "probe-report.json"


def probe_program(bits: int) -> bytes:
    """The bytes of the 32-bit or the 64-bit probe."""
    path = {32: PROBE32, 64: PROBE64}[bits]
    return require_file(path, "build it with `make win32` (or `make all`)").read_bytes()


@dataclasses.dataclass(frozen=True)
class ProbeReport:
    command_line: str
    module: str
    current_folder: str
    temp_folder: str
    bits: int
    wow64: bool
    administrator: str  # "yes", "no" or "unknown"
    elevation_type: str
    process_id: int
    exit_code: int
    ended: bool
    # With STUB32_PROBE_LOAD_DLL: the path of the DLL loaded ("" when none); else None.
    loaded_dll: str | None = None
    # With STUB32_PROBE_RERUN_MS, in the last report: the second run's exit code, else None.
    rerun_exit_code: int | None = None
    # With STUB32_PROBE_READ_PACKAGE: each read's hash of the package, or "error N"; else None.
    package_reads: list[str] | None = None

    @classmethod
    def from_json(cls, text: str) -> "ProbeReport":
        facts = json.loads(text)
        return cls(
            command_line=facts["commandLine"], module=facts["module"],
            current_folder=facts["currentFolder"], temp_folder=facts["tempFolder"],
            bits=facts["bits"], wow64=facts["wow64"], administrator=facts["administrator"],
            elevation_type=facts["elevationType"], process_id=facts["processId"],
            exit_code=facts["exitCode"], ended=facts["ended"],
            loaded_dll=facts.get("loadedDll"), rerun_exit_code=facts.get("rerunExitCode"),
            package_reads=facts.get("packageReads"))


class Probe:
    """The report file of one run: where it is, and what the probe wrote into it."""

    def __init__(self, prefix: Prefix, windows_path: str):
        self.prefix = prefix
        self.windows_path = windows_path
        self.host_path = prefix.host_path(windows_path)

    def environment(self, *, sleep_ms: int = 0, exit_code: int = 0) -> dict[str, str]:
        return {
            PROBE_VARIABLE_PREFIX + "REPORT": self.windows_path,
            PROBE_VARIABLE_PREFIX + "SLEEP_MS": str(sleep_ms),
            PROBE_VARIABLE_PREFIX + "EXIT_CODE": str(exit_code),
        }

    def report(self) -> ProbeReport | None:
        """What the probe wrote last, or None when no probe ran."""
        try:
            text = self.host_path.read_text("utf-8")
        except FileNotFoundError:
            return None
        return ProbeReport.from_json(text)

    def wait_until_ended(self, timeout: float) -> ProbeReport:
        """The report of a probe that still runs, once it has ended."""
        deadline = time.monotonic() + timeout
        while True:
            report = self.report()
            if report is not None and report.ended:
                return report
            if time.monotonic() > deadline:
                raise HarnessError(f"the probe did not end within {timeout} s "
                                   f"(last report: {report})")
            time.sleep(0.1)


def folder_of(windows_path: str) -> str:
    """The folder part of a Windows path, with its trailing backslash."""
    return windows_path[: windows_path.rindex("\\") + 1]


def install_with_probe(source: Path | bytes, case: str, *, prefix: Prefix,
                       file_name: str = "pkg.exe") -> tuple[str, Probe]:
    """Installs `source` for `case` and returns its Windows path and the probe's report file
    beside it (not there yet), for a case that needs to know the folder before the run."""
    windows_path = prefix.install(source, case, file_name)
    probe = Probe(prefix, folder_of(windows_path) + REPORT_NAME)
    probe.host_path.unlink(missing_ok=True)
    return windows_path, probe


def run_with_probe(source: Path | bytes, case: str, parameters=(), *, prefix: Prefix,
                   file_name: str = "pkg.exe", sleep_ms: int = 0, exit_code: int = 0,
                   **options) -> tuple[RunResult, Probe]:
    """Installs `source` for `case` and runs it with the probe's report file beside it; the
    probe, wherever the loader starts it, sleeps `sleep_ms` and ends with `exit_code`."""
    windows_path, probe = install_with_probe(source, case, prefix=prefix, file_name=file_name)
    environment = probe.environment(sleep_ms=sleep_ms, exit_code=exit_code)
    result = prefix.run(windows_path, parameters, environment=environment, **options)
    return result, probe


_temp_folders: dict[str, str] = {}


def temp_folder(prefix: Prefix) -> str:
    """The temporary-files folder that programs in `prefix` get from GetTempPathW, learnt once
    per prefix by starting the 32-bit probe itself; the probe's own report is checked on the
    way, so that every later case can trust it."""
    if prefix.name not in _temp_folders:
        parameters = ["first", "with blank", "/s"]
        result, probe = run_with_probe(probe_program(32), "probe itself", parameters,
                                       prefix=prefix, file_name="probe.exe", exit_code=5)
        report = probe.report()
        expected = {
            "command line": result.command_line,
            "module": result.program,
            "exit code": 5,
            "ended": True,
        }
        found = {
            "command line": report.command_line if report else None,
            "module": report.module if report else None,
            "exit code": result.exit_code,
            "ended": report.ended if report else None,
        }
        if found != expected or not report.temp_folder.endswith("\\"):
            raise HarnessError(f"the probe does not report what it was given: {found}, "
                               f"expected {expected}; {report}\n{result.describe()}")
        _temp_folders[prefix.name] = report.temp_folder
    return _temp_folders[prefix.name]


def temp_folder_listing(prefix: Prefix) -> set[str]:
    """The names in the prefix's temporary-files folder."""
    folder = prefix.host_path(temp_folder(prefix))
    return {entry.name for entry in folder.iterdir()} if folder.is_dir() else set()


def private_folder_pattern(file_name: str = "pkg.exe") -> re.Pattern:
    """The name of a run's private folder for a package of `file_name`: at most the first 8
    characters of the file name, a hyphen and 16 lower-case hexadecimal digits."""
    return re.compile(re.escape(file_name[:8]) + "-[0-9a-f]{16}")


def assert_copy_in(test, path: str, folder: str, file_name: str = "pkg.exe") -> str:
    """Asserts that `path` is a temporary copy made in `folder` (ending with a backslash): the
    package's file name, unnumbered, inside a private folder of its own there. Returns the
    private folder's path, with its trailing backslash."""
    test.assertTrue(path.startswith(folder), f"{path} does not lie in {folder}")
    private, _, name = path[len(folder):].partition("\\")
    test.assertIsNotNone(private_folder_pattern(file_name).fullmatch(private),
                         f"{path}: {private!r} is no private folder for {file_name}")
    test.assertEqual(name, file_name, path)
    return folder + private + "\\"


def remove_entry(path: Path) -> None:
    """Removes a file or a folder with everything in it, if it is there."""
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)
    else:
        path.unlink(missing_ok=True)


def build_probe_package(name: str, *, bits: tuple[int, ...] = (32, 64),
                        options: tuple[str, ...] = (), append: bytes | None = None) -> Package:
    """A package whose setup programs are the probes of the given builds."""
    return build_package(name, setup32=probe_program(32) if 32 in bits else None,
                         setup64=probe_program(64) if 64 in bits else None, append=append,
                         options=options)


def assert_probe_ran(test, result: RunResult, probe: Probe, *, bits: int,
                     exit_code: int = 0) -> ProbeReport:
    """Asserts a run that started the probe of `bits` and waited for it: no box, the probe's
    report complete, the loader's exit code the probe's `exit_code`, and the temporary copy the
    probe ran from deleted, with the private folder it lay in. Returns the report for further
    checks."""
    test.assertEqual(result.boxes, [], result.describe())
    report = probe.report()
    test.assertIsNotNone(report, f"no probe ran\n{result.describe()}")
    test.assertTrue(report.ended, f"the loader ended before the probe did: {report}")
    test.assertEqual(report.bits, bits, report)
    test.assertEqual(result.exit_code, exit_code, result.describe())
    test.assertFalse(probe.prefix.host_path(report.module).exists(),
                     f"the temporary copy {report.module} is still there")
    test.assertFalse(probe.prefix.host_path(folder_of(report.module)).exists(),
                     f"the copy's private folder {folder_of(report.module)} is still there")
    return report
