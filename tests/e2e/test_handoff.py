"""Extraction and hand-off on real packages: which probe runs, from where, with which command
line and current folder, started how, and what is left in the temporary-files folder after.

Wine runs every program as an elevated administrator, so the loader starts the probe directly
on every Windows version; the shell start is reached by starting the loader with a token that is
no member of the Administrators group (the launcher's --not-administrator). Wine's trace of
ShellExecuteExW shows what the loader asked the shell for; the probe's report shows what the
setup program got."""

import unittest

from harness import CASES_FOLDER, PREFIX32, PREFIX64, assert_box
from loader_messages import (ERROR_BAD_EXE_FORMAT, EXIT_READ_ERROR, FATAL_STYLE, READ_ERROR,
                             START_FAILURE)
from packages import Package, build_package, flip_byte, inspect, throwaway_bytes, verify
from probes import (assert_probe_ran, build_probe_package, folder_of, install_with_probe,
                    probe_program, run_with_probe, temp_folder, temp_folder_listing)

SEE_MASK_NOCLOSEPROCESS = 0x40
SW_SHOW = 5
ERROR_FILENAME_EXCED_RANGE = 206
NO_PROGRAM = throwaway_bytes(3000, seed=193)


class HandoffTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.package = build_probe_package("both probes")  # ElevationMode 2 by default

    def run_package(self, data: bytes, case: str, parameters=(), *, prefix=PREFIX64,
                    expect_left_in_temp=frozenset(), **options):
        """Runs a package and checks the temporary-files folder around it: afterwards it holds
        exactly the names of `expect_left_in_temp` more than before (they are removed when the
        case ends). Returns the run and its probe, and the temporary-files folder."""
        temp = temp_folder(prefix)
        before = temp_folder_listing(prefix)
        result, probe = run_with_probe(data, case, parameters, prefix=prefix, **options)
        left = temp_folder_listing(prefix) - before
        for name in left:
            self.addCleanup((prefix.host_path(temp) / name).unlink, missing_ok=True)
        self.assertEqual(left, set(expect_left_in_temp),
                         f"new in the temporary-files folder {temp}\n{result.describe()}")
        return result, probe, temp

    def test_direct_start(self):
        """The probe's build, its command line and current folder, with the direct start."""
        cases = [
            # (case, prefix, Windows version, administrator, parameters, bits of the probe,
            #  whether it runs under WoW64, its command line after the package path)
            ("64-bit Windows", PREFIX64, "win10", True, [], 64, False, ""),
            ("64-bit Windows with /32", PREFIX64, "win10", True, ["/32"], 32, True, " /32"),
            ("32-bit Windows", PREFIX32, "win10", True, [], 32, False, ""),
            # A parameter with a blank or a tab is quoted again; backslashes stay as they are.
            ("parameters with blanks and tabs", PREFIX64, "win10", True,
             ["/s", "C:\\My Files", "x", "tab\there", "C:\\dir\\", "C:\\My dir\\"], 64,
             False, ' /s "C:\\My Files" x "tab\there" C:\\dir\\ "C:\\My dir\\"'),
            # Before Vista there is no elevation: even a standard user's loader starts
            # the probe itself, and nothing is appended.
            ("Windows XP, not an administrator", PREFIX64, "winxp", False, [], 64, False, ""),
        ]
        for case, prefix, version, administrator, parameters, bits, wow64, tail in cases:
            with self.subTest(case):
                result, probe, temp = self.run_package(
                    self.package.data, case, parameters, prefix=prefix,
                    windows_version=version, administrator=administrator)
                report = assert_probe_ran(self, result, probe, bits=bits)
                copy = temp + "pkg.exe"
                self.assertEqual(report.module, copy)
                self.assertEqual(report.command_line, f'"{copy}" "{result.program}"{tail}')
                self.assertEqual(report.wow64, wow64)
                # The direct start names the package's folder as the current folder.
                self.assertEqual(report.current_folder, folder_of(result.program).rstrip("\\"))
                self.assertEqual(result.shell_starts, [])
                # What made the loader start the probe itself: on Vista and later, the
                # membership test that the probe repeats with the same token.
                self.assertEqual(report.administrator, "yes" if administrator else "no")

    def test_shell_start(self):
        """Not an administrator on Windows 10: the shell starts the probe, asked for elevation
        or told /noadmin as the package's ElevationMode and the silent switches say."""
        packages = {mode: build_probe_package(f"elevation mode {mode}",
                                              options=("--elevation", str(mode)))
                    for mode in (0, 1)}
        packages[2] = self.package
        cases = [
            # (case, ElevationMode, parameters, verb, what follows the parameters)
            ("mode 2, not silent", 2, [], "open", " /noadmin"),
            ("mode 1, /S", 1, ["/S"], "runas", ""),
            ("mode 0, /silent", 0, ["/silent"], "open", ""),
            ("mode 2, /s", 2, ["/s"], "open", " /noadmin"),
        ]
        for case, mode, parameters, verb, appended in cases:
            with self.subTest(case):
                result, probe, temp = self.run_package(packages[mode].data, case, parameters,
                                                       administrator=False)
                report = assert_probe_ran(self, result, probe, bits=64)
                copy = temp + "pkg.exe"
                setup_parameters = f'"{result.program}"' + "".join(
                    f" {p}" for p in parameters) + appended
                self.assertEqual(len(result.shell_starts), 1, result.describe())
                start = result.shell_starts[0]
                self.assertEqual(
                    (start.verb, start.file, start.parameters, start.directory, start.mask,
                     start.show),
                    (verb, copy, setup_parameters, None, SEE_MASK_NOCLOSEPROCESS, SW_SHOW))
                self.assertFalse(start.parameters_truncated)
                self.assertEqual(report.module, copy)
                self.assertEqual(report.command_line, f'"{copy}" {setup_parameters}')
                # No folder given: the probe inherits the loader's current folder.
                self.assertEqual(report.current_folder, CASES_FOLDER)

    def test_parameters_with_control_characters(self):
        """Every control character separates parameters, so each is handed on in quotes: the
        probe, splitting by the same rules, gets one parameter from each."""
        for case, administrator in (("direct", True), ("shell", False)):
            with self.subTest(case):
                program, probe = install_with_probe(self.package.data, f"control {case}",
                                                    prefix=PREFIX64)
                line = f'"{program}" "a\x01b" "c\x1fd" "\x7f"'
                result = PREFIX64.run(program, command_line=line, administrator=administrator,
                                      environment=probe.environment())
                report = assert_probe_ran(self, result, probe, bits=64)
                tail = ' "a\x01b" "c\x1fd" \x7f' + ("" if administrator else " /noadmin")
                self.assertEqual(report.command_line,
                                 f'"{report.module}" "{program}"{tail}')

    def test_many_parameters_start_as_fast_as_few(self):
        """16,000 parameters are split once: the run takes no second longer than its twin
        with one parameter, started directly and through the shell."""
        for case, administrator in (("direct", True), ("shell", False)):
            with self.subTest(case):
                seconds = {}
                for count in (1, 16000):
                    result, probe, _ = self.run_package(
                        self.package.data, f"{count} parameters {case}", ["x"] * count,
                        administrator=administrator)
                    report = assert_probe_ran(self, result, probe, bits=64)
                    self.assertTrue(report.command_line.endswith(" x" * count +
                                                                 ("" if administrator
                                                                  else " /noadmin")))
                    seconds[count] = result.seconds
                print(f"\n  {case} start: 1 parameter {seconds[1]:.2f} s, 16,000 parameters "
                      f"{seconds[16000]:.2f} s", flush=True)
                self.assertLess(seconds[16000], seconds[1] + 1.0)

    def test_too_long_command_line(self):
        """A setup program's line of 32,767 characters and its NUL is one too long: nothing
        starts, the start-failure message, 206. One character less starts.

        The launcher's own line must fit too, so the difference comes from the copy's path:
        /temp names a folder of 200 characters, which the setup program's line holds twice
        (in the copy's path and as the parameter) and the loader's own line once."""
        folder = CASES_FOLDER + "\\" + "t" * (200 - len(CASES_FOLDER) - 1)
        PREFIX64.ensure()  # before the folder is made in it
        PREFIX64.host_path(folder).mkdir(parents=True, exist_ok=True)
        copy = folder + "\\pkg.exe"
        for case, length in (("one over the limit", 32767), ("at the limit", 32766)):
            with self.subTest(case):
                program, probe = install_with_probe(self.package.data, f"long line {case}",
                                                    prefix=PREFIX64)
                own = f'"{program}" /temp "{folder}" '
                fill = "x" * (length - len(f'"{copy}" ') - len(own))
                try:
                    result = PREFIX64.run(program, command_line=own + fill,
                                          environment=probe.environment())
                finally:
                    # A failed start leaves its copy, which would make the next one pkg2.exe.
                    PREFIX64.host_path(copy).unlink(missing_ok=True)
                if length < 32767:
                    report = assert_probe_ran(self, result, probe, bits=64)
                    self.assertEqual(len(report.command_line), length)
                    continue
                self.assertEqual(len(result.boxes), 1, result.describe())
                assert_box(self, result.boxes[0], text=START_FAILURE, caption=result.program,
                           style=FATAL_STYLE)
                self.assertEqual(result.exit_code, ERROR_FILENAME_EXCED_RANGE, result.describe())
                self.assertIsNone(probe.report(), "a setup program was started")

    def test_exit_code_of_the_setup_program(self):
        result, probe, _ = self.run_package(self.package.data, "setup program fails",
                                            exit_code=7)
        assert_probe_ran(self, result, probe, bits=64, exit_code=7)

    def test_temp_switch(self):
        folder = CASES_FOLDER + "\\folder for temp copies"
        PREFIX64.host_path(folder).mkdir(parents=True, exist_ok=True)
        cases = [
            # (case, parameters, the copy's path given the package's own folder, the command
            #  line after the package path)
            ("/temp and a folder", ["/temp", folder], lambda own: folder + "\\pkg.exe",
             f' /temp "{folder}"'),
            # A last "/temp" means the package's own folder, where the package itself holds
            # the unnumbered name.
            ("/temp last", ["/temp", folder, "/temp"], lambda own: own + "pkg2.exe",
             f' /temp "{folder}" /temp'),
        ]
        for case, parameters, copy_in, tail in cases:
            with self.subTest(case):
                result, probe, _ = self.run_package(self.package.data, case, parameters)
                report = assert_probe_ran(self, result, probe, bits=64)
                copy = copy_in(folder_of(result.program))
                self.assertEqual(report.module, copy)
                self.assertEqual(report.command_line, f'"{copy}" "{result.program}"{tail}')
                self.assertEqual(PREFIX64.host_path(result.program).read_bytes(),
                                 self.package.data, "the package file was touched")

    def test_name_taken_in_the_temporary_folder(self):
        temp = temp_folder(PREFIX64)
        taken = PREFIX64.host_path(temp + "pkg.exe")
        self.assertFalse(taken.exists(), f"{taken} is left from an earlier case")
        taken.write_bytes(b"not ours to delete")
        self.addCleanup(taken.unlink, missing_ok=True)
        result, probe, _ = self.run_package(self.package.data, "name taken")
        report = assert_probe_ran(self, result, probe, bits=64)
        self.assertEqual(report.module, temp + "pkg2.exe")
        self.assertEqual(taken.read_bytes(), b"not ours to delete")

    def test_detached_package(self):
        sleep_ms = 4000
        package = build_probe_package("detached", options=("--detached",))
        result, probe, temp = self.run_package(package.data, "detached", sleep_ms=sleep_ms,
                                               expect_left_in_temp={"pkg.exe"})
        at_return = probe.report()
        self.assertEqual(result.boxes, [], result.describe())
        self.assertEqual(result.exit_code, 0, result.describe())
        self.assertLess(result.seconds, sleep_ms / 1000, "the loader waited for the probe")
        self.assertFalse(at_return is not None and at_return.ended,
                         "the probe had ended before the loader did")
        report = probe.wait_until_ended(timeout=sleep_ms / 1000 + 20)
        self.assertEqual(report.module, temp + "pkg.exe")
        self.assertTrue(PREFIX64.host_path(report.module).exists(),
                        "the copy of a detached package was deleted")

    def test_setup_program_that_is_no_program(self):
        package = build_package("no program", setup32=NO_PROGRAM)
        result, probe, temp = self.run_package(package.data, "no program",
                                               expect_left_in_temp={"pkg.exe"})
        self.assertEqual(len(result.boxes), 1, result.describe())
        assert_box(self, result.boxes[0], text=START_FAILURE, caption=result.program,
                   style=FATAL_STYLE)
        self.assertEqual(result.exit_code, ERROR_BAD_EXE_FORMAT, result.describe())
        # The copy stays, whole.
        self.assertEqual(PREFIX64.host_path(temp + "pkg.exe").read_bytes(), NO_PROGRAM)

    def test_setup_program_that_does_not_decode(self):
        # The CRC covers the package header only, so a damaged compressed program passes the
        # checks and fails in decoding: its first byte, which LZMA always writes as 0.
        probe32 = probe_program(32)
        built = build_package("does not decode", setup32=probe32,
                              options=("--crc-cover", "70"))
        setup32 = built.info["packageHeader"]["Setup32"]
        self.assertGreaterEqual(setup32["Offset"], built.covered.stop)
        damaged_path = built.path.with_name("damaged.exe")
        damaged_path.write_bytes(flip_byte(built.data, setup32["Offset"]))
        damaged = Package(damaged_path, damaged_path.read_bytes(), inspect(damaged_path))
        self.assertEqual(damaged.info["verdict"], "accepted", "the checks must pass")
        self.assertEqual(verify(damaged_path), 1, "stubpack must find it undecodable")

        result, probe, _ = self.run_package(damaged.data, "does not decode")
        self.assertEqual(len(result.boxes), 1, result.describe())
        assert_box(self, result.boxes[0], text=READ_ERROR, caption=result.program,
                   style=FATAL_STYLE)
        self.assertEqual(result.exit_code, EXIT_READ_ERROR, result.describe())
        self.assertIsNone(probe.report(), "a setup program was started")


if __name__ == "__main__":
    unittest.main()
