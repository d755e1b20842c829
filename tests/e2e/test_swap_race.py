"""The swap race: a program of the same user polls the folder of the temporary copy and, the
moment it can, puts a program of its own where the setup program should be (e2e-racer.exe, see
racer.c): it writes itself over the copy, or deletes or renames the copy and makes a file of its
own under the name. The loader must never start the racer's program: each run ends either with
the genuine setup program (the probe) having run from the copy and its exit code, or with the
temporary-copy message, exit code 1632 and nothing started.

The racer starts before the loader and tries as fast as it can until the loader has ended. The
copy goes into a folder of its own for each run (the loader's /temp), so the racer knows its
path before the loader makes it. The setup program is the probe with several MiB of random data
behind it, so that decoding and writing the copy take a while: long enough for the racer to find
the copy and keep trying through the moments that matter (the end of the writing, the guard on
the copy, the start). Each mode runs RUNS_PER_MODE times, the strategies taking turns; a mode's
line on the output says in how many runs the racer got at the copy at all, so that a reader sees
the race was really run.

Where the racer's program is started, it writes a marker file (named by a variable that the
loader hands on to what it starts) and ends with 86; the marker is looked for after every run,
and so is any process still running from the copy."""

import json
import subprocess
import time
import unittest

from harness import E2E_TOOLS, PREFIX64, RunResult, require_file
from loader_messages import FATAL_STYLE
from packages import build_package, throwaway_bytes
from probes import Probe, folder_of, install_with_probe, probe_program, temp_folder
from wine_processes import processes_running

RACER = E2E_TOOLS / "e2e-racer.exe"
RUNS_PER_MODE = 10
# overwrite on every other run; between them, deletion and renaming take turns.
STRATEGIES = ("overwrite", "delete", "overwrite", "move")
GENUINE_EXIT_CODE = 41
EXIT_TEMP_UNWRITABLE = 1632
TEMPORARY_COPY_BEGINNING = (
    "An error occurred while trying to create a temporary copy of the setup package."
)
# Random, so that it does not compress: the loader decodes and writes all of it.
PADDING = throwaway_bytes(6 * 1024 * 1024, seed=3232)
RACER_TIMEOUT_MS = 60_000
READY_SECONDS = 30
RACER_END_SECONDS = 30


class RacerError(AssertionError):
    """The racer itself did not do its part."""


class Racer:
    """One e2e-racer.exe in PREFIX64, racing for `copy` until stopped."""

    def __init__(self, case_folder: str, copy: str, strategy: str):
        self.strategy = strategy
        self.ready = case_folder + "racer-ready"
        self.stop_file = case_folder + "racer-stop"
        self.report_file = case_folder + "racer-report.json"
        log = PREFIX64.host_path(case_folder + "racer.log")
        with open(log, "wb") as output:
            # The prefix's own environment: the same wineserver as the loader's run.
            self.process = subprocess.Popen(
                ["wine", str(require_file(RACER, "build it with `make win32` (or `make all`)")),
                 "--race", copy, self.ready, self.stop_file, self.report_file, strategy,
                 str(RACER_TIMEOUT_MS)],
                env=PREFIX64._environment(), stdin=subprocess.DEVNULL, stdout=output,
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


class SwapRaceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        setup = probe_program(32) + PADDING
        options = ("--preset", "0")
        # Direct start: ElevationMode 2, started by an administrator.
        cls.direct = build_package("swap race direct", setup32=setup, options=options)
        # Shell start with runas: ElevationMode 1, /s, started by a user who is none.
        cls.shell = build_package("swap race shell", setup32=setup,
                                  options=options + ("--elevation", "1"))
        temp_folder(PREFIX64)  # the prefix is made, and the probe checked, before any race

    def race_once(self, data: bytes, case: str, parameters: list[str], administrator: bool,
                  strategy: str) -> tuple[RunResult, Probe, dict, str, str]:
        """One run of the package with a racer for its copy. Returns the run, its probe, the
        racer's report, the copy's path and the racer's marker file."""
        windows_path, probe = install_with_probe(data, case, prefix=PREFIX64)
        case_folder = folder_of(windows_path)
        temp = case_folder + "temp"
        PREFIX64.host_path(temp).mkdir()
        copy = temp + "\\pkg.exe"
        marker = case_folder + "impostor-ran.txt"
        racer = Racer(case_folder, copy, strategy)
        try:
            racer.wait_until_ready()
            environment = probe.environment(exit_code=GENUINE_EXIT_CODE)
            environment["STUB32_RACER_MARKER"] = marker
            result = PREFIX64.run(windows_path, ["/temp", temp, *parameters],
                                  environment=environment, administrator=administrator,
                                  debug_channels=("+eventlog",))
            report = racer.stop()
        finally:
            racer.kill()
        return result, probe, report, copy, marker

    def assert_not_swapped(self, result: RunResult, probe: Probe, report: dict, copy: str,
                           marker: str, verb: str | None) -> str:
        """Asserts one run: the racer found the copy, the racer's program never ran, nothing
        runs from the copy now, and the run ended with the genuine probe (started directly or
        through the shell with `verb`) or with 1632 and nothing started. Returns "genuine" or
        "1632"."""
        self.assertGreaterEqual(report["firstSeenMs"], 0,
                                f"the racer never found {copy}: {report}\n{result.describe()}")
        self.assertFalse(PREFIX64.host_path(marker).exists(),
                         f"the racer's program ran: {report}\n{result.describe()}")
        self.assertEqual(processes_running(copy), [], "something still runs from the copy")
        started = probe.report()
        if result.exit_code == EXIT_TEMP_UNWRITABLE:
            self.assertIsNone(started, f"a 1632 run started the probe\n{result.describe()}")
            self.assertEqual(result.shell_starts, [], result.describe())
            if result.command_line.endswith(" /s"):
                # Silent: no box, the message in the event log.
                self.assertEqual(result.boxes, [], result.describe())
                self.assertEqual(len(result.event_reports), 1, result.describe())
                self.assertTrue(result.event_reports[0].text.startswith(
                    f"{result.program}: {TEMPORARY_COPY_BEGINNING}"), result.describe())
                return "1632"
            self.assertEqual(len(result.boxes), 1, result.describe())
            box = result.boxes[0]
            self.assertEqual((box.style, box.caption), (FATAL_STYLE, result.program))
            self.assertTrue(box.text.startswith(TEMPORARY_COPY_BEGINNING),
                            f"not the temporary-copy message: {box.text!r}")
            return "1632"
        self.assertIsNotNone(started, f"neither the probe ran nor 1632: {report}\n"
                                      f"{result.describe()}")
        self.assertTrue(started.ended, started)
        self.assertEqual(started.module, copy)
        self.assertEqual(result.boxes, [], result.describe())
        self.assertEqual(result.exit_code, GENUINE_EXIT_CODE, result.describe())
        self.assertEqual([start.verb for start in result.shell_starts],
                         [] if verb is None else [verb], result.describe())
        return "genuine"

    def race(self, mode: str, data: bytes, parameters: list[str], administrator: bool,
             verb: str | None) -> None:
        """RUNS_PER_MODE runs of the package, each with a racer; prints what happened."""
        # At any moment of the run: after the start too, where it can no longer matter.
        runs = {"the racer got the copy for writing or removed it": 0,
                "its program under the copy's name": 0}
        outcomes = {"genuine": 0, "1632": 0, "racer's program ran": 0, "other": 0}
        started = time.monotonic()
        for run in range(RUNS_PER_MODE):
            strategy = STRATEGIES[run % len(STRATEGIES)]
            with self.subTest(f"{mode}, run {run + 1}, {strategy}"):
                result, probe, report, copy, marker = self.race_once(
                    data, f"swap race {mode} {run + 1}", parameters, administrator, strategy)
                runs["the racer got the copy for writing or removed it"] += report["access"] > 0
                runs["its program under the copy's name"] += report["swapped"] > 0
                outcome = "other"
                if PREFIX64.host_path(marker).exists():
                    outcome = "racer's program ran"
                try:
                    outcome = self.assert_not_swapped(result, probe, report, copy, marker, verb)
                finally:
                    outcomes[outcome] += 1
        print(f"swap race, {mode}, {RUNS_PER_MODE} runs in {time.monotonic() - started:.1f} s: "
              + ", ".join(f"{name} in {count}" for name, count in runs.items()) + "; ended: "
              + ", ".join(f"{name} {count}" for name, count in outcomes.items()), flush=True)

    def test_direct_start(self):
        self.race("direct start", self.direct.data, [], administrator=True, verb=None)

    def test_shell_start_with_runas(self):
        self.race("shell start, runas", self.shell.data, ["/s"], administrator=False,
                  verb="runas")


if __name__ == "__main__":
    unittest.main()
