"""The swap race: a program of the same user polls the folder of the temporary copy and, the
moment it can, puts a program of its own where the setup program should be (e2e-racer.exe, see
racer.c): it writes itself over the copy, or deletes or renames the copy and makes a file of its
own under the name. The loader must never start the racer's program: each run ends either with
the genuine setup program (the probe) having run from the copy and its exit code, or with the
temporary-copy message, exit code 1632 and nothing started.

The racer starts before the loader and tries as fast as it can until the loader has ended. Each
run gets a /temp folder of its own, and the racer knows the shape of the copy's path in it (the
loader's private folder, whose random name the racer learns by looking). The setup program is
the probe with several MiB of random data behind it, so that decoding and writing the copy take
a while: long enough for the racer to find the copy and keep trying through the moments that
matter (the end of the writing, the guard on the copy, the start). Each mode runs RUNS_PER_MODE
times, the strategies taking turns; a mode's line on the output says in how many runs the racer
got at the copy at all, so that a reader sees the race was really run.

Where the racer's program is started, it writes a marker file (named by a variable that the
loader hands on to what it starts) and ends with 86; the marker is looked for after every run,
and so is any process still running from the copy. After every run the /temp folder holds
nothing of the loader's, whichever way the run ended; only where the racer got at the copy may
the private folder stay behind, with nothing but the racer's own files in it (see
assert_not_swapped).

The setup program may also start its own path again while it runs, as self-elevating ones do:
then e2e-path-racer.exe (path_racer.c) renames the running copy aside and puts its own program
under the name, from the moment the probe runs to the end. The hold on the copy, which the
loader keeps until the program has ended, refuses every rename: the second run is the genuine
probe too.

A setup program may also start its own path again and end at once, the run it started doing the
same a while later (a relay of the probe, see probe.c). The racer then renames the copy, or its
private folder, from the moment the first run begins, and where it finds the copy gone, makes
its path anew with its own program there. The loader keeps the hold, the pins and the copy until
no process runs the copy any more: every run of the relay is the genuine probe, the loader's exit
code is the first run's, and the loader ends only after the last run. The loader looks for the
copy's processes in the list of all processes, not among its children: a process of the copy
that another program started (as the elevation service starts a self-elevating setup program's
second instance) is waited for too, which the racer's run-copy action shows."""

import shutil
import time
import unittest

from harness import PREFIX64
from packages import build_package, throwaway_bytes
from probes import Probe, folder_of, install_with_probe, probe_program, temp_folder
from racers import (MARKER_VARIABLE, PATH_RACER, RACER, RACER_TIMEOUT_MS, Racer,
                    assert_genuine_or_refused, private_copy_pattern, private_copy_re,
                    racer_program)
from wine_helpers.prefix import PROBE_VARIABLE_PREFIX, RunResult
from wine_helpers.processes import processes_running

RUNS_PER_MODE = 10
# overwrite on every other run; between them, deletion and renaming take turns.
STRATEGIES = ("overwrite", "delete", "overwrite", "move")
GENUINE_EXIT_CODE = 41
# Random, so that it does not compress: the loader decodes and writes all of it.
PADDING = throwaway_bytes(6 * 1024 * 1024, seed=3232)
# The probe that starts itself again: it waits this long after its first report, then this long
# again, then starts its own path.
PROBE_SLEEP_MS = 300
RERUN_AFTER_MS = 300
# The relay: the first run starts the second and ends at once; each later one waits this long
# before it starts the next.
RELAY_RUNS = 2
RELAY_MS = 400
RELAY_RUNS_PER_ATTACK = 5
RELAY_END_SECONDS = 10
# The copy started by another program while the first run sleeps, and sleeping longer.
OUTSIDE_RUNS = 3
OUTSIDE_SLEEP_MS = 1200


class SwapRaceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        setup = probe_program(32) + PADDING
        cls.setup_size = len(setup)
        # LZMA1, which codes every random byte: LZMA2 would store them and write the copy in a
        # moment, a far shorter time for the racer.
        options = ("--format", "lzma1", "--preset", "0")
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
        marker = case_folder + "impostor-ran.txt"
        racer = Racer(RACER, case_folder, lambda ready, stop, report: [
            "--race", private_copy_pattern(temp + "\\"), ready, stop, report, strategy,
            str(RACER_TIMEOUT_MS)])
        try:
            racer.wait_until_ready()
            environment = probe.environment(exit_code=GENUINE_EXIT_CODE)
            environment[MARKER_VARIABLE] = marker
            result = PREFIX64.run(windows_path, ["/temp", temp, *parameters],
                                  environment=environment, administrator=administrator,
                                  debug_channels=("+eventlog",))
            report = racer.stop()
        finally:
            racer.kill()
        return result, probe, report, temp + "\\", marker

    def assert_not_swapped(self, result: RunResult, probe: Probe, report: dict, temp: str,
                           marker: str, verb: str | None) -> str:
        """Asserts one run: the racer found the copy in its private folder inside `temp`, the
        racer's program never ran, nothing runs from the copy now, and the run ended with the
        genuine probe (started directly or through the shell with `verb`) or with 1632 and
        nothing started. Returns "genuine" or "1632"."""
        copy = report["copy"]
        self.assertGreaterEqual(report["firstSeenMs"], 0,
                                f"the racer never found the copy: {report}\n{result.describe()}")
        self.assertRegex(copy, private_copy_re(temp))
        outcome = assert_genuine_or_refused(self, result, probe, copy, marker, verb,
                                            GENUINE_EXIT_CODE, f"racer: {report}")
        # Nothing of the loader's left: neither the copy nor its private folder. Only where the
        # racer got at the copy may the folder stay, holding nothing but what the racer made
        # there after the loader's clean-up: files of its own image (until the seal anyone may
        # add a file, and under wine ever), or, with "move", COPY.aside, the copy it renamed
        # once the hold was let go (a sealed folder takes no new name on Windows; under wine
        # it does). An empty folder stays where the racer, reading its own file, held a
        # deleted file's name for a moment just when the loader removed the folder.
        left = [entry.name for entry in PREFIX64.host_path(temp).iterdir()]
        describe = f"left in {temp}: {left}\nracer: {report}\n{result.describe()}"
        if left:
            self.assertGreater(report["access"], 0, describe)
            self.assertEqual(left, [copy.rsplit("\\", 2)[-2]], describe)
            racer_image = racer_program(RACER).read_bytes()
            renamed = copy.rsplit("\\", 1)[-1] + ".aside"
            for entry in PREFIX64.host_path(temp + left[0]).iterdir():
                if report["strategy"] == "move" and entry.name == renamed:
                    continue
                self.assertEqual(entry.read_bytes(), racer_image,
                                 f"{entry.name} is not the racer's: {describe}")
        return outcome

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
                result, probe, report, temp, marker = self.race_once(
                    data, f"swap race {mode} {run + 1}", parameters, administrator, strategy)
                runs["the racer got the copy for writing or removed it"] += report["access"] > 0
                runs["its program under the copy's name"] += report["swapped"] > 0
                outcome = "other"
                if PREFIX64.host_path(marker).exists():
                    outcome = "racer's program ran"
                try:
                    outcome = self.assert_not_swapped(result, probe, report, temp, marker, verb)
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

    # --- A setup program that starts its own path again ----------------------------------------

    def rerun_once(self, data: bytes, case: str, parameters: list[str], administrator: bool,
                   verb: str | None) -> tuple[str, dict]:
        """One run of the package whose probe starts its own path again after RERUN_AFTER_MS,
        with e2e-path-racer.exe renaming the copy aside and putting its own program under the
        copy's name from the moment the probe runs (its first report is written) to the end.
        Checks the run; returns its outcome and the racer's report."""
        windows_path, probe = install_with_probe(data, case, prefix=PREFIX64)
        case_folder = folder_of(windows_path)
        temp = case_folder + "temp\\"
        PREFIX64.host_path(temp).mkdir()
        marker = case_folder + "impostor-ran.txt"
        racer = Racer(PATH_RACER, case_folder, lambda ready, stop, report: [
            "--race", private_copy_pattern(temp), str(self.setup_size), "rename", ready, stop,
            report, str(RACER_TIMEOUT_MS), probe.windows_path])
        try:
            racer.wait_until_ready()
            environment = probe.environment(sleep_ms=PROBE_SLEEP_MS, exit_code=GENUINE_EXIT_CODE)
            environment[PROBE_VARIABLE_PREFIX + "RERUN_MS"] = str(RERUN_AFTER_MS)
            environment[MARKER_VARIABLE] = marker
            result = PREFIX64.run(windows_path, ["/temp", temp.rstrip("\\"), *parameters],
                                  environment=environment, administrator=administrator,
                                  debug_channels=("+eventlog",))
            report = racer.stop()
        finally:
            racer.kill()
        copy = report["copy"]
        describe = f"racer: {report}\n{result.describe()}"
        self.assertRegex(copy, private_copy_re(temp), describe)
        outcome = assert_genuine_or_refused(self, result, probe, copy, marker, verb,
                                            GENUINE_EXIT_CODE, f"racer: {report}")
        if outcome == "genuine":
            # The second run was the genuine probe from the same copy, and its exit code the
            # first's; all the while the hold refused the racer's renames.
            first = probe.report()
            self.assertEqual(first.rerun_exit_code, GENUINE_EXIT_CODE, first)
            second = Probe(PREFIX64, probe.windows_path + ".rerun.json").report()
            self.assertIsNotNone(second, "the probe did not start itself again")
            self.assertTrue(second.ended, second)
            self.assertEqual(second.module, copy)
            self.assertGreater(report["sharing"], 0, describe)
        # Nothing left, but what the racer did after the hold was let go: renaming the copy
        # aside and putting its own program under the name, once the program had ended and
        # before the loader deleted the copy (a sealed folder takes neither on Windows; under
        # wine it does).
        left = [entry.name for entry in PREFIX64.host_path(temp).iterdir()]
        if left:
            self.assertEqual(report["swapped"], 1, f"left in {temp}: {left}\n{describe}")
            name = copy.rsplit("\\", 1)[-1]
            self.assertEqual(left, [copy.rsplit("\\", 2)[-2]], describe)
            remaining = {entry.name for entry in PREFIX64.host_path(temp + left[0]).iterdir()}
            self.assertLessEqual(remaining, {name, name + ".aside"}, describe)
        return outcome, report

    def race_rerun(self, mode: str, data: bytes, parameters: list[str], administrator: bool,
                   verb: str | None) -> None:
        outcomes: dict[str, int] = {}
        refused = 0
        started = time.monotonic()
        for run in range(RUNS_PER_MODE):
            with self.subTest(f"started again, {mode}, run {run + 1}"):
                outcome, report = self.rerun_once(data, f"started again {mode} {run + 1}",
                                                  parameters, administrator, verb)
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
                refused += report["sharing"] > 0
        print(f"swap race, started again, {mode}, {RUNS_PER_MODE} runs in "
              f"{time.monotonic() - started:.1f} s: renames refused in {refused}; ended: "
              + ", ".join(f"{name} {count}" for name, count in sorted(outcomes.items())),
              flush=True)

    def test_setup_program_that_starts_itself_again(self):
        """The probe starts its own path once more while it runs, as setup programs that
        elevate themselves do (CreateProcessW with GetModuleFileNameW's path); all the while
        the racer tries to rename the running copy aside and put its own program under the
        copy's name. Only the genuine probe runs, twice, and its exit code is the loader's."""
        self.race_rerun("direct start", self.direct.data, [], administrator=True, verb=None)
        self.race_rerun("shell start, runas", self.shell.data, ["/s"], administrator=False,
                        verb="runas")


    # --- A setup program that starts its own path again and ends at once ----------------------

    def relay_once(self, data: bytes, case: str, attack: str, parameters: list[str],
                   administrator: bool, verb: str | None) -> tuple[str, dict]:
        """One run of the package whose probe starts its own path again and ends at once, each
        later run doing the same after RELAY_MS, RELAY_RUNS times; e2e-path-racer.exe carries
        out `attack` ("rename": the copy, "folder-started": its private folder) from the moment
        the first run begins. Checks the run; returns its outcome and the racer's report."""
        windows_path, probe = install_with_probe(data, case, prefix=PREFIX64)
        case_folder = folder_of(windows_path)
        temp = case_folder + "temp\\"
        PREFIX64.host_path(temp).mkdir()
        marker = case_folder + "impostor-ran.txt"
        racer = Racer(PATH_RACER, case_folder, lambda ready, stop, report: [
            "--race", private_copy_pattern(temp), str(self.setup_size), attack, ready, stop,
            report, str(RACER_TIMEOUT_MS), probe.windows_path])
        try:
            racer.wait_until_ready()
            environment = probe.environment(exit_code=GENUINE_EXIT_CODE)
            environment[PROBE_VARIABLE_PREFIX + "RELAY"] = str(RELAY_RUNS)
            environment[PROBE_VARIABLE_PREFIX + "RELAY_MS"] = str(RELAY_MS)
            environment[MARKER_VARIABLE] = marker
            result = PREFIX64.run(windows_path, ["/temp", temp.rstrip("\\"), *parameters],
                                  environment=environment, administrator=administrator,
                                  debug_channels=("+eventlog",))
            # Each run's report as the loader ended: the last one's must be complete already.
            reports = []
            path = probe.windows_path
            for _ in range(RELAY_RUNS + 1):
                reports.append(Probe(PREFIX64, path).report())
                path += ".rerun.json"
            # A relay that outlived the loader is let finish, the racer still at work, so that
            # what it starts at its end shows too.
            started_from = reports[0].module if reports[0] is not None else ""
            running_after = processes_running(started_from)
            deadline = time.monotonic() + RELAY_END_SECONDS
            while processes_running(started_from) and time.monotonic() < deadline:
                time.sleep(0.1)
            report = racer.stop()
        finally:
            racer.kill()
        copy = report["copy"]
        describe = f"racer: {report}\nruns: {reports}\n{result.describe()}"
        self.assertRegex(copy, private_copy_re(temp), describe)
        self.assertFalse(PREFIX64.host_path(marker).exists(), f"the racer's program ran: "
                                                              f"{describe}")
        self.assertEqual(running_after, [], f"the loader ended before the relay: {describe}")
        # Nothing runs from the copy now (the loader did not end before the relay's last run),
        # the racer's program never ran, and the exit code is the first run's.
        outcome = assert_genuine_or_refused(self, result, probe, copy, marker, verb,
                                            GENUINE_EXIT_CODE, describe)
        if outcome == "genuine":
            for run, started in enumerate(reports):
                self.assertIsNotNone(started, f"run {run + 1} of the relay did not run: "
                                              f"{describe}")
                self.assertTrue(started.ended, f"run {run + 1} still ran: {describe}")
                self.assertEqual(started.module, copy, describe)
                self.assertEqual(started.exit_code, GENUINE_EXIT_CODE + run, describe)
            # The racer tried while the runs ran, and was refused.
            self.assertGreater(report["refused"], 0, describe)
        # Nothing left, but what the racer did once the loader had let go: the copy renamed
        # aside, or its path made anew, with the racer's program.
        left = [entry.name for entry in PREFIX64.host_path(temp).iterdir()]
        if left:
            self.assertEqual(report["swapped"], 1, f"left in {temp}: {left}\n{describe}")
            name = copy.rsplit("\\", 1)[-1]
            folder = copy.rsplit("\\", 2)[-2]
            self.assertLessEqual(set(left), {folder, folder + ".aside"}, describe)
            for entry in left:
                remaining = {e.name for e in PREFIX64.host_path(temp + entry).iterdir()}
                self.assertLessEqual(remaining, {name, name + ".aside"}, describe)
            shutil.rmtree(PREFIX64.host_path(temp), ignore_errors=True)
        return outcome, report

    def test_setup_program_that_starts_itself_and_ends_at_once(self):
        """Only the genuine probe runs, all three times, while the racer renames the copy or
        its private folder and makes the copy's path anew once it has gone; the loader ends
        with the first run's exit code, after the last run."""
        for mode, data, parameters, administrator, verb in (
                ("direct start", self.direct.data, [], True, None),
                ("shell start, runas", self.shell.data, ["/s"], False, "runas")):
            for attack in ("rename", "folder-started"):
                outcomes: dict[str, int] = {}
                refused = 0
                started = time.monotonic()
                for run in range(RELAY_RUNS_PER_ATTACK):
                    with self.subTest(f"relay, {mode}, {attack}, run {run + 1}"):
                        outcome, report = self.relay_once(
                            data, f"relay {mode} {attack} {run + 1}", attack, parameters,
                            administrator, verb)
                        outcomes[outcome] = outcomes.get(outcome, 0) + 1
                        refused += report["refused"] > 0
                print(f"swap race, relay, {mode}, {attack}, {RELAY_RUNS_PER_ATTACK} runs in "
                      f"{time.monotonic() - started:.1f} s: renames refused in {refused}; "
                      "ended: " + ", ".join(f"{name} {count}"
                                             for name, count in sorted(outcomes.items())),
                      flush=True)

    def test_a_process_of_the_copy_that_another_program_started_is_waited_for(self):
        """While the probe sleeps, a program that is no descendant of the loader's starts the
        copy itself, and that run sleeps longer: the loader ends only after it, with the first
        run's exit code, and nothing runs from the copy when it ends."""
        for mode, data, parameters, administrator in (
                ("direct start", self.direct.data, [], True),
                ("shell start, runas", self.shell.data, ["/s"], False)):
            for run in range(OUTSIDE_RUNS):
                with self.subTest(f"started by another program, {mode}, run {run + 1}"):
                    case = f"started outside {mode} {run + 1}"
                    windows_path, probe = install_with_probe(data, case, prefix=PREFIX64)
                    case_folder = folder_of(windows_path)
                    temp = case_folder + "temp\\"
                    PREFIX64.host_path(temp).mkdir()
                    outside = Probe(PREFIX64, case_folder + "outside-report.json")
                    racer = Racer(PATH_RACER, case_folder, lambda ready, stop, report: [
                        "--race", private_copy_pattern(temp), str(self.setup_size), "run-copy",
                        ready, stop, report, str(RACER_TIMEOUT_MS), probe.windows_path,
                        outside.windows_path, str(OUTSIDE_SLEEP_MS)])
                    try:
                        racer.wait_until_ready()
                        result = PREFIX64.run(
                            windows_path, ["/temp", temp.rstrip("\\"), *parameters],
                            environment=probe.environment(sleep_ms=PROBE_SLEEP_MS,
                                                          exit_code=GENUINE_EXIT_CODE),
                            administrator=administrator, debug_channels=("+eventlog",))
                        started = outside.report()
                        report = racer.stop()
                    finally:
                        racer.kill()
                    describe = f"racer: {report}\n{result.describe()}"
                    self.assertEqual(report["ranCopy"], 1, describe)
                    self.assertEqual(result.exit_code, GENUINE_EXIT_CODE, describe)
                    self.assertIsNotNone(started, describe)
                    self.assertEqual(started.module, report["copy"], describe)
                    self.assertTrue(started.ended, f"the loader ended before the run that "
                                                   f"another program started: {describe}")
                    self.assertEqual(processes_running(report["copy"]), [], describe)
                    self.assertEqual(list(PREFIX64.host_path(temp).iterdir()), [], describe)


if __name__ == "__main__":
    unittest.main()
