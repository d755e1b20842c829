"""The racing programs of the e2e cases, e2e-racer.exe (racer.c) and e2e-path-racer.exe
(path_racer.c): a program of the same user as the loader's, started in PREFIX64 before the
loader and stopped after it, and what every raced run must show.

The copy lies in a private folder with a random name, so a racer is given the shape of the
copy's path (private_copy_pattern) and finds the copy itself. Wherever a racer's own image is
started, it writes the marker file named by MARKER_VARIABLE, which the loader hands on to what
it starts, and ends with IMPOSTOR_EXIT_CODE."""

from __future__ import annotations

import json
import re
import subprocess
import time
from pathlib import Path
from typing import Callable

from harness import PREFIX64
from loader_messages import FATAL_STYLE
from probes import Probe
from wine_helpers.prefix import E2E_TOOLS, RunResult, require_file
from wine_helpers.processes import processes_running

RACER = E2E_TOOLS / "e2e-racer.exe"
PATH_RACER = E2E_TOOLS / "e2e-path-racer.exe"
MARKER_VARIABLE = "STUB32_RACER_MARKER"
IMPOSTOR_EXIT_CODE = 86
EXIT_TEMP_UNWRITABLE = 1632
TEMPORARY_COPY_BEGINNING = (
    "An error occurred while trying to create a temporary copy of the setup package."
)
RACER_TIMEOUT_MS = 60_000
READY_SECONDS = 30
RACER_END_SECONDS = 30


def private_copy_pattern(folder: str, name: str = "pkg.exe") -> str:
    """The shape of the copy's path inside `folder` (ending with a backslash), in the racers'
    wildcards."""
    return f"{folder}{name[:8]}-*\\{name}"


def private_copy_re(folder: str, name: str = "pkg.exe") -> re.Pattern:
    """The copy's path inside `folder` (ending with a backslash): a folder of its own named
    after the package (at most its first 8 characters) with 16 random lower-case hexadecimal
    digits, and the package's name."""
    return re.compile(re.escape(f"{folder}{name[:8]}-") + "[0-9a-f]{16}" +
                      re.escape(f"\\{name}"))


def racer_program(path: Path) -> Path:
    return require_file(path, "build it with `make win32` (or `make all`)")


class RacerError(AssertionError):
    """The racer itself did not do its part."""


class Racer:
    """One racing program in PREFIX64, racing until stopped. `arguments` makes its command line
    after the program from the Windows paths of its ready, stop and report files."""

    def __init__(self, program: Path, case_folder: str,
                 arguments: Callable[[str, str, str], list[str]]):
        self.ready = case_folder + "racer-ready"
        self.stop_file = case_folder + "racer-stop"
        self.report_file = case_folder + "racer-report.json"
        for name in (self.ready, self.stop_file, self.report_file):
            PREFIX64.host_path(name).unlink(missing_ok=True)
        log = PREFIX64.host_path(case_folder + "racer.log")
        with open(log, "wb") as output:
            # The prefix's own environment: the same wineserver as the loader's run.
            self.process = subprocess.Popen(
                ["wine", str(racer_program(program)),
                 *arguments(self.ready, self.stop_file, self.report_file)],
                env=PREFIX64.environment(), stdin=subprocess.DEVNULL, stdout=output,
                stderr=output)
        self.log = log

    def wait_until_ready(self) -> None:
        ready = PREFIX64.host_path(self.ready)
        deadline = time.monotonic() + READY_SECONDS
        while not ready.exists():
            if self.process.poll() is not None:
                raise RacerError(f"the racer ended with {self.process.returncode} before it "
                                 f"was ready; see {self.log}")
            if time.monotonic() > deadline:
                self.kill()
                raise RacerError(f"the racer was not ready within {READY_SECONDS} s")
            time.sleep(0.02)

    def stop(self) -> dict:
        """Stops the racer and returns its report."""
        PREFIX64.host_path(self.stop_file).write_bytes(b"stop\n")
        try:
            self.process.wait(timeout=RACER_END_SECONDS)
        except subprocess.TimeoutExpired:
            self.kill()
            raise RacerError(f"the racer did not stop within {RACER_END_SECONDS} s") from None
        if self.process.returncode != 0:
            raise RacerError(f"the racer ended with {self.process.returncode}; see {self.log}")
        return json.loads(PREFIX64.host_path(self.report_file).read_text())

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def assert_genuine_or_refused(test, result: RunResult, probe: Probe, copy: str, marker: str,
                              verb: str | None, exit_code: int, context: str = "") -> str:
    """Asserts one raced run: the racer's program never ran, nothing runs from the copy now,
    and the run ended either with the genuine probe, run from `copy`, started directly (`verb`
    None) or through the shell with `verb`, and its `exit_code`; or with the temporary-copy
    message (a box, or the event log under "/s"), exit code 1632 and nothing started. Returns
    "genuine" or "1632"."""
    describe = f"{context}\n{result.describe()}"
    test.assertFalse(PREFIX64.host_path(marker).exists(), f"the racer's program ran: {describe}")
    test.assertEqual(processes_running(copy), [], "something still runs from the copy")
    started = probe.report()
    if result.exit_code == EXIT_TEMP_UNWRITABLE:
        test.assertIsNone(started, f"a 1632 run started the probe: {describe}")
        test.assertEqual(result.shell_starts, [], describe)
        if result.command_line.endswith(" /s"):
            # Silent: no box, the message in the event log.
            test.assertEqual(result.boxes, [], describe)
            test.assertEqual(len(result.event_reports), 1, describe)
            test.assertTrue(result.event_reports[0].text.startswith(
                f"{result.program}: {TEMPORARY_COPY_BEGINNING}"), describe)
            return "1632"
        test.assertEqual(len(result.boxes), 1, describe)
        box = result.boxes[0]
        test.assertEqual((box.style, box.caption), (FATAL_STYLE, result.program))
        test.assertTrue(box.text.startswith(TEMPORARY_COPY_BEGINNING),
                        f"not the temporary-copy message: {box.text!r}")
        return "1632"
    test.assertIsNotNone(started, f"neither the probe ran nor 1632: {describe}")
    test.assertTrue(started.ended, started)
    test.assertEqual(started.module, copy)
    test.assertEqual(result.boxes, [], describe)
    test.assertEqual(result.exit_code, exit_code, describe)
    test.assertEqual([start.verb for start in result.shell_starts],
                     [] if verb is None else [verb], describe)
    return "genuine"
