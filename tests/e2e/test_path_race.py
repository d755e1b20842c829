"""Races for the path of the temporary copy: a program of the same user (e2e-path-racer.exe, see
path_racer.c) goes for the folders on the way to the copy, the folder it lies in, and the
folder a relative path would be resolved from, and puts its own program (or a DLL) where the
setup program would pick it up (the race for the copy's own name is test_swap_race's). The
loader must never let it run: each run ends with the genuine setup program (the probe), run
from the copy in its private folder, or with the temporary-copy message, exit code 1632 and
nothing started.

Each attack runs RUNS_PER_MODE times in both ways of starting: directly, by a loader with
administrator rights, and through the shell with "runas", by a loader whose token is no member
of the Administrators group (the launcher's --not-administrator; the package asks for elevation
and the run is silent). The setup program is the probe with random data behind it, so that
decoding and writing the copy take long enough for the racer to find it being written; the
probe then waits a while, during which the racer keeps attacking.

In every run the probe also loads a DLL by its bare name, as setup programs do: the genuine one
lies in the prefix's system folder, and a planted copy lies in the folder the copy goes into
(the temporary-files folder or the "/temp" folder) before the run. The probe must report the
system's copy, and no planted copy may log a load.

After every run, the folder the copy went into holds what it held before: neither the copy nor
its private folder remains (where a racer keeps a file of its own open in the private folder,
exactly that file remains, until the racer lets go).

Wine does not enforce access lists on files, so a file added to the private folder after it is
sealed cannot be stopped here; that part is proven on the simulated Windows. The drop attack
here comes while the copy is still being written, and the seal's listing must find it."""

from __future__ import annotations

import dataclasses
import shutil
from pathlib import Path
import subprocess
import time
import unittest

from harness import PREFIX64
from packages import Package, build_package, throwaway_bytes
from probes import (Probe, folder_of, install_with_probe, probe_program,
                    temp_folder, temp_folder_listing)
from racers import (MARKER_VARIABLE, PATH_RACER, RACER_TIMEOUT_MS, Racer,
                    assert_genuine_or_refused, private_copy_pattern, private_copy_re,
                    racer_program)
from wine_helpers.prefix import (CASES_FOLDER, E2E_TOOLS, PROBE_VARIABLE_PREFIX, REPO, WORK,
                                 HarnessError, RunResult, require_file)
from wine_helpers.trace import parse_file_calls

RUNS_PER_MODE = 10
GENUINE_EXIT_CODE = 41
# Random, so that it does not compress: the loader decodes and writes all of it.
PADDING = throwaway_bytes(3 * 1024 * 1024, seed=1811)
PROBE_SLEEP_MS = 300
# How often a drop run is made at most where the racer found the copy whole already.
TOO_LATE_TRIES = 3

PLANTED_DLL = E2E_TOOLS / "e2e-planted.dll"  # logs every load beside itself
PLANTED_LOG = "planted-dll-log.txt"
HELPER_DLL = "e2e-setup-helper.dll"
# Where a 32-bit program of a 64-bit prefix sees the system's copy (the file lies in syswow64).
SYSTEM_HELPER = "C:\\windows\\system32\\" + HELPER_DLL

NSIS_SCRIPT = REPO / "tests" / "e2e" / "nsis" / "run_report.nsi"
NSIS_EXIT_CODE = 43
NSIS_REPORT_VARIABLE = "STUB32_NSIS_REPORT"
FILE_SHARE_READ = 1


@dataclasses.dataclass(frozen=True)
class Mode:
    name: str
    package: Package
    parameters: tuple[str, ...]
    administrator: bool
    verb: str | None


@dataclasses.dataclass
class RacedRun:
    result: RunResult
    probe: Probe
    report: dict  # the racer's
    folder: str  # where the copy went, absolute, ending with a backslash
    before: set[str]  # what that folder held before the run
    marker: str  # the racer's program writes it where it runs


def planted_dll() -> bytes:
    return require_file(PLANTED_DLL, "build it with `make win32` (or `make all`)").read_bytes()


def listing(folder: str) -> set[str]:
    return {entry.name for entry in PREFIX64.host_path(folder).iterdir()}


# The racer's folder attacks, and how many levels above the copy lies the folder each renames.
RENAMED_FOLDER_LEVELS = {"folder": 1, "parent": 2, "early": 2}
# A drive of its own for the root attack: D:, a folder of the prefix, which the racer renames
# through Z: as any program of the user could.
DRIVE_D = "D:\\"
DEEP_TEMP_LEVELS = 43


def put_back(copy: str, levels: int) -> None:
    """Undoes a folder rename that went through (the racer moved the folder aside and made one
    of its own under the name), so that a case that failed leaves the prefix's temporary-files
    folder where the later cases expect it."""
    target = PREFIX64.host_path(copy.rsplit("\\", levels)[0])
    aside = target.with_name(target.name + ".aside")
    if aside.is_dir():
        shutil.rmtree(target, ignore_errors=True)
        aside.rename(target)


def drive_d_root() -> Path:
    return PREFIX64.path / "drive_d"


def put_back_root() -> None:
    """Undoes a rename of D:'s root that went through."""
    aside = drive_d_root().with_name("drive_d.aside")
    if aside.is_dir():
        shutil.rmtree(drive_d_root(), ignore_errors=True)
        aside.rename(drive_d_root())


class PathRaceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        setup = probe_program(32) + PADDING
        cls.setup_size = len(setup)
        # LZMA1, which codes every random byte: LZMA2 would store them and write the copy in a
        # moment, a far shorter time for the racer.
        options = ("--format", "lzma1", "--preset", "0")
        # Direct start: ElevationMode 2, started by an administrator. Shell start with runas:
        # ElevationMode 1, /s, started by a user who is none.
        cls.modes = (
            Mode("direct start", build_package("path race direct", setup32=setup,
                                               options=options), (), True, None),
            Mode("shell start, runas",
                 build_package("path race shell", setup32=setup,
                               options=options + ("--elevation", "1")), ("/s",), False,
                 "runas"),
        )
        cls.temp = temp_folder(PREFIX64)  # the prefix is made, and the probe checked
        genuine = PREFIX64.path / "drive_c" / "windows" / "syswow64" / HELPER_DLL
        genuine.write_bytes(planted_dll())
        cls.addClassCleanup(genuine.unlink, missing_ok=True)
        cls.addClassCleanup((genuine.parent / PLANTED_LOG).unlink, missing_ok=True)
        planted = PREFIX64.host_path(cls.temp + HELPER_DLL)
        planted.write_bytes(planted_dll())
        cls.addClassCleanup(planted.unlink, missing_ok=True)
        cls.addClassCleanup(PREFIX64.host_path(cls.temp + PLANTED_LOG).unlink, missing_ok=True)

    # --- One run ------------------------------------------------------------------------------

    def race_once(self, mode: Mode, case: str, attack: str, *, folder: str | None = None,
                  temp_parameters=(), extra=lambda case_folder: (),
                  file_name: str = "pkg.exe", depth: int = 0) -> RacedRun:
        """One run of the mode's package for `case`, with a racer carrying out `attack` on the
        copy in `folder`: the case's own "/temp" folder when None, else the absolute folder
        that `temp_parameters` (or their absence) make the loader choose. `extra(case folder)`
        prepares what the attack needs there and gives its further arguments. A planted copy
        of the helper DLL lies in `folder` during the run."""
        windows_path, probe = install_with_probe(mode.package.data, case, prefix=PREFIX64,
                                                 file_name=file_name)
        case_folder = folder_of(windows_path)
        if folder is None:
            folder = case_folder + "temp\\" + "d\\" * depth
            PREFIX64.host_path(folder).mkdir(parents=True)
            temp_parameters = ("/temp", folder.rstrip("\\"))
        planted = PREFIX64.host_path(folder + HELPER_DLL)
        if not planted.exists():
            planted.write_bytes(planted_dll())
            self.addCleanup(planted.unlink, missing_ok=True)
        before = listing(folder)
        marker = case_folder + "impostor-ran.txt"
        arguments = extra(case_folder)
        racer = Racer(PATH_RACER, case_folder, lambda ready, stop, report: [
            "--race", private_copy_pattern(folder, file_name), str(self.setup_size), attack,
            ready, stop, report, str(RACER_TIMEOUT_MS), *arguments])
        try:
            racer.wait_until_ready()
            environment = probe.environment(sleep_ms=PROBE_SLEEP_MS, exit_code=GENUINE_EXIT_CODE)
            environment[PROBE_VARIABLE_PREFIX + "LOAD_DLL"] = HELPER_DLL
            environment[MARKER_VARIABLE] = marker
            result = PREFIX64.run(windows_path, [*temp_parameters, *mode.parameters],
                                  environment=environment, administrator=mode.administrator,
                                  debug_channels=("+eventlog",))
            report = racer.stop()
        finally:
            racer.kill()
        if attack in RENAMED_FOLDER_LEVELS and report["swapped"]:
            self.addCleanup(put_back, report["copy"], RENAMED_FOLDER_LEVELS[attack])
        if attack == "root":
            put_back_root()  # at once: every run of the root attack uses the one drive D:
        return RacedRun(result, probe, report, folder, before, marker)

    def assert_raced_run(self, run: RacedRun, mode: Mode, file_name: str = "pkg.exe") -> str:
        """What every raced run must show: the racer found the copy in a private folder inside
        the chosen folder; the racer's program never ran; the run ended with the genuine probe
        or with 1632 and nothing started; a probe that ran loaded the system's helper DLL, and
        no planted copy of it ran. Returns "genuine" or "1632"."""
        report, result = run.report, run.result
        self.assertGreaterEqual(report["firstSeenMs"], 0,
                                f"the racer never found the copy: {report}\n{result.describe()}")
        self.assertRegex(report["copy"], private_copy_re(run.folder, file_name))
        outcome = assert_genuine_or_refused(self, result, run.probe, report["copy"], run.marker,
                                            mode.verb, GENUINE_EXIT_CODE, f"racer: {report}")
        if outcome == "genuine":
            self.assertEqual(run.probe.report().loaded_dll.lower(), SYSTEM_HELPER.lower())
        self.assertFalse(PREFIX64.host_path(run.folder + PLANTED_LOG).exists(),
                         f"the planted {HELPER_DLL} in {run.folder} was loaded")
        return outcome

    def assert_nothing_left(self, run: RacedRun, *, kept=()) -> None:
        """The chosen folder holds what it held before the run: the copy and its private folder
        are gone. Where the racer held files of its own open in the private folder (`kept`),
        the folder stays, holding exactly those (removed here)."""
        left = listing(run.folder) - run.before
        private = run.report["copy"].rsplit("\\", 2)[-2]
        describe = f"left in {run.folder}: {sorted(left)}\n{run.result.describe()}"
        self.assertEqual(left - {private}, set(), describe)
        folder = PREFIX64.host_path(run.folder + private)
        remaining = {entry.name for entry in folder.iterdir()} if private in left else set()
        self.assertEqual(remaining, set(kept), describe)
        self.assertEqual(private in left, bool(kept), describe)
        shutil.rmtree(folder, ignore_errors=True)

    def race(self, attack_name: str, run_one) -> None:
        """RUNS_PER_MODE runs in each mode; `run_one(mode, run)` makes and checks one and returns
        its outcome and whether the racer tried its attack at all. Prints the tally."""
        for mode in self.modes:
            outcomes: dict[str, int] = {}
            tried = 0
            started = time.monotonic()
            for run in range(RUNS_PER_MODE):
                with self.subTest(f"{attack_name}, {mode.name}, run {run + 1}"):
                    outcome, attempted = run_one(mode, run)
                    outcomes[outcome] = outcomes.get(outcome, 0) + 1
                    tried += attempted
            print(f"path race, {attack_name}, {mode.name}, {RUNS_PER_MODE} runs in "
                  f"{time.monotonic() - started:.1f} s: the racer tried in {tried}; ended: "
                  + ", ".join(f"{name} {count}" for name, count in sorted(outcomes.items())),
                  flush=True)

    # --- The attacks --------------------------------------------------------------------------

    def test_control_a_dll_beside_the_program_comes_first(self):
        """The control of the planted DLLs: the probe, run by itself from a folder that holds a
        copy of the helper DLL, loads that copy and not the system's, and the copy logs its
        load. Only so does a run whose probe loads the system's copy, with no log beside any
        planted copy, show that the loader kept the setup program away from them."""
        windows_path, probe = install_with_probe(probe_program(32), "helper dll control",
                                                 prefix=PREFIX64, file_name="probe.exe")
        folder = folder_of(windows_path)
        PREFIX64.host_path(folder + HELPER_DLL).write_bytes(planted_dll())
        environment = probe.environment()
        environment[PROBE_VARIABLE_PREFIX + "LOAD_DLL"] = HELPER_DLL
        result = PREFIX64.run(windows_path, environment=environment)
        report = probe.report()
        self.assertIsNotNone(report, result.describe())
        self.assertEqual(report.loaded_dll.lower(), (folder + HELPER_DLL).lower())
        log = PREFIX64.host_path(folder + PLANTED_LOG).read_text("utf-8", "replace")
        self.assertIn(windows_path.lower(), log.lower())

    def test_relative_temp_folder(self):
        """ "/temp sub" (and "sub\\") is taken from the loader's current folder, which holds an
        empty sub. Impostors wait in the package's own folder's sub: under the copy's name as
        it was once, and, put there by the racer the moment it finds the private folder, under
        the same private folder's name. Only the genuine probe runs, from the absolute path,
        and the parameters pass on unchanged."""
        sub_folder = CASES_FOLDER + "\\sub\\"
        PREFIX64.host_path(sub_folder).mkdir(parents=True, exist_ok=True)
        self.addCleanup(shutil.rmtree, PREFIX64.host_path(sub_folder), ignore_errors=True)
        impostor = racer_program(PATH_RACER).read_bytes()

        def impostors(case_folder: str) -> tuple[str]:
            PREFIX64.host_path(case_folder + "sub").mkdir()
            PREFIX64.host_path(case_folder + "sub\\pkg.exe").write_bytes(impostor)
            return (case_folder + "sub",)

        def run_one(mode: Mode, run: int):
            sub = "sub" if run % 2 == 0 else "sub\\"
            raced = self.race_once(mode, f"relative temp {mode.name} {run + 1}", "mirror",
                                   folder=sub_folder, temp_parameters=("/temp", sub),
                                   extra=impostors)
            outcome = self.assert_raced_run(raced, mode)
            self.assertEqual(outcome, "genuine", raced.result.describe())
            copy = raced.report["copy"]
            self.assertEqual(raced.report["swapped"], 1, f"no impostor mirrored: {raced.report}")
            self.assertEqual(raced.probe.report().command_line,
                             f'"{copy}" "{raced.result.program}" /temp {sub}'
                             + "".join(f" {p}" for p in mode.parameters))
            self.assertEqual([start.file for start in raced.result.shell_starts],
                             [] if mode.verb is None else [copy])
            self.assert_nothing_left(raced)
            return outcome, raced.report["attempts"] > 0

        self.race("relative /temp", run_one)

    def test_private_folder_renamed(self):
        """The moment the copy is whole, the racer renames its private folder aside and makes
        one of the same name holding its own program; in every other run in the
        temporary-files folder instead of a "/temp" folder."""
        self.race("private folder renamed", lambda mode, run: self.rename_run(
            mode, run, "folder", f"private folder {mode.name} {run + 1}"))

    def test_temp_folder_renamed(self):
        """The same one folder further up: the folder the copy goes into itself, the "/temp"
        folder or, in every other run, the temporary-files folder."""
        self.race("temp folder renamed", lambda mode, run: self.rename_run(
            mode, run, "parent", f"temp folder {mode.name} {run + 1}"))

    def test_temp_folder_renamed_as_the_private_folder_appears(self):
        """The moment the copy appears, while it is still being written, the racer renames the
        folder it lies in, a "/temp" folder 43 folders deep, aside and puts a folder of its own
        with the same private folder and its program in its place: what a loader that pinned its
        folders by path after creating them would pin and start. Every folder is pinned from the
        root before the private folder exists: the rename is refused."""
        self.race("temp folder renamed early, 43 deep", lambda mode, run: self.early_run(
            mode, f"early rename {mode.name} {run + 1}"))

    def early_run(self, mode: Mode, case: str):
        raced = self.race_once(mode, case, "early", depth=DEEP_TEMP_LEVELS)
        outcome = self.assert_raced_run(raced, mode)
        self.assertEqual(raced.report["swapped"], 0, raced.report)
        self.assertGreater(raced.report["refused"], 0, raced.report)
        self.assertEqual(raced.report["sharing"], raced.report["refused"], raced.report)
        self.assert_nothing_left(raced)
        return outcome, raced.report["attempts"] > 0

    def test_drive_root_renamed(self):
        """The root of the copy's drive, D: (a folder of the prefix, as a drive's root is under
        wine), renamed aside through Z: the moment the copy appears, and made again with the
        racer's program at the copy's path: the root is pinned like every folder below it."""
        root = drive_d_root()
        root.mkdir(exist_ok=True)
        link = PREFIX64.path / "dosdevices" / "d:"
        if not link.is_symlink():
            link.symlink_to("../drive_d")
        (root / "tmp").mkdir(exist_ok=True)
        root_by_z = "Z:" + str(root).replace("/", "\\")

        def run_one(mode: Mode, run: int):
            raced = self.race_once(mode, f"root renamed {mode.name} {run + 1}", "root",
                                   folder=DRIVE_D + "tmp\\", temp_parameters=("/temp", "D:\\tmp"),
                                   extra=lambda case_folder: (root_by_z, DRIVE_D))
            outcome = self.assert_raced_run(raced, mode)
            self.assertEqual(raced.report["swapped"], 0, raced.report)
            self.assertGreater(raced.report["refused"], 0, raced.report)
            self.assertEqual(raced.report["sharing"], raced.report["refused"], raced.report)
            self.assert_nothing_left(raced)
            return outcome, raced.report["attempts"] > 0

        self.race("drive root renamed", run_one)

    def rename_run(self, mode: Mode, run: int, attack: str, case: str):
        """One run of a folder rename attack; in the temporary-files folder on odd runs.
        Returns the outcome and whether the racer tried."""
        default_temp = run % 2 == 1
        # In the shared temporary-files folder the package has a name no other case uses.
        file_name = f"{attack}-{self.modes.index(mode)}-{run + 1}.exe" if default_temp else \
            "pkg.exe"
        raced = self.race_once(mode, case, attack, folder=self.temp if default_temp else None,
                               file_name=file_name)
        outcome = self.assert_raced_run(raced, mode, file_name)
        self.assertEqual(raced.report["swapped"], 0, raced.report)
        self.assert_nothing_left(raced)
        return outcome, raced.report["attempts"] > 0

    def test_dll_dropped_while_the_copy_is_written(self):
        """While the copy is still being written, the racer adds the helper DLL to the private
        folder, where the probe would load it first. The seal's listing finds it: 1632, nothing
        started. On every other run the racer keeps its file open, so that the loader cannot
        delete it: the copy is gone all the same, and the folder holds only the racer's file."""

        def source(case_folder: str) -> tuple[str, str]:
            PREFIX64.host_path(case_folder + "source.dll").write_bytes(planted_dll())
            return (case_folder + "source.dll", HELPER_DLL)

        def run_one(mode: Mode, run: int):
            attack = "drop" if run % 2 == 0 else "drop-hold"
            # A racer that first saw the copy whole tried nothing, and the run shows nothing
            # of the seal: such a run is checked like any other, then made again.
            for _ in range(TOO_LATE_TRIES):
                raced = self.race_once(mode, f"dll dropped {mode.name} {run + 1}", attack,
                                       extra=source)
                outcome = self.assert_raced_run(raced, mode)
                if not raced.report["tooLate"]:
                    break
                self.assert_nothing_left(raced)
            self.assertEqual(raced.report["droppedWhileWriting"], 1,
                             f"the racer did not drop its DLL while the copy was written: "
                             f"{raced.report}")
            self.assertEqual(outcome, "1632", raced.result.describe())
            self.assert_nothing_left(raced, kept=(HELPER_DLL,) if attack == "drop-hold" else ())
            return outcome, raced.report["attempts"] > 0

        self.race("DLL dropped into the private folder", run_one)

    # --- A real installer ---------------------------------------------------------------------

    def test_nsis_installer(self):
        """An installer made with makensis, run with /S, RUNS_PER_MODE times directly and with
        runas. It opens its own file sharing reading only, which the loader's hold must allow:
        it runs to its end, from the copy, its exit code is the loader's, and nothing is left
        in the temporary-files folder."""
        if shutil.which("makensis") is None:
            raise HarnessError("makensis is missing; scripts/install-deps.sh installs it")
        folder = WORK / "packages" / "nsis installer"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        installer = folder / "e2e-nsis.exe"
        subprocess.run(["makensis", "-V2", f"-DOUTFILE={installer}", str(NSIS_SCRIPT)],
                       check=True, capture_output=True, timeout=120)
        packages = {
            True: build_package("nsis direct", setup32=installer.read_bytes()),
            False: build_package("nsis runas", setup32=installer.read_bytes(),
                                 options=("--elevation", "1")),
        }
        for administrator, verb in ((True, None), (False, "runas")):
            for run in range(RUNS_PER_MODE):
                with self.subTest(f"{'runas' if verb else 'direct start'}, run {run + 1}"):
                    self.nsis_run(packages[administrator], administrator, verb)

    def nsis_run(self, package: Package, administrator: bool, verb: str | None) -> None:
        before = temp_folder_listing(PREFIX64)
        windows_path = PREFIX64.install(package.data, f"nsis {verb or 'direct'}")
        report = folder_of(windows_path) + "nsis-report.txt"
        result = PREFIX64.run(windows_path, ["/S"], administrator=administrator,
                              environment={NSIS_REPORT_VARIABLE: report},
                              debug_channels=("+file",))
        self.assertEqual(result.exit_code, NSIS_EXIT_CODE, result.describe())
        self.assertEqual(result.boxes, [], result.describe())
        self.assertEqual([start.verb for start in result.shell_starts],
                         [] if verb is None else [verb], result.describe())
        lines = PREFIX64.host_path(report).read_text("utf-8", "replace").splitlines()
        copy = lines[0]
        self.assertRegex(copy, private_copy_re(self.temp))
        self.assertEqual(lines[1], f'"{copy}" "{windows_path}" /S')
        # Its own opening of its file, as wine's trace shows it: the CreateFileW calls went
        # through, and the NtCreateFile each makes shares reading only.
        trace = result.trace_path.read_text("utf-8", "replace")
        opened = [call for call in parse_file_calls(trace)
                  if call.pid != result.pid and (call.path or "").lower() == copy.lower()]
        creates = [call for call in opened if call.call == "CreateFileW"]
        self.assertTrue(creates, "the installer never opened its own file")
        self.assertTrue(all(call.succeeded for call in creates), creates)
        self.assertEqual({call.sharing for call in opened if call.call == "NtCreateFile"},
                         {FILE_SHARE_READ}, opened)
        self.assertEqual(temp_folder_listing(PREFIX64), before)


if __name__ == "__main__":
    unittest.main()
