"""Extraction and hand-off on real packages: which probe runs, from where, with which command
line and current folder, started how, and what is left in the temporary-files folder after.

Wine runs every program as an elevated administrator, so the loader starts the probe directly
on every Windows version; the shell start is reached by starting the loader with a token that is
no member of the Administrators group (the launcher's --not-administrator). Wine's trace of
ShellExecuteExW shows what the loader asked the shell for; the probe's report shows what the
setup program got.

The copy lies in a private folder of its own per run, inside the temporary-files folder or the
folder named with "/temp": `<folder>\\pkg.exe-<16 hex digits>\\pkg.exe`. Once the setup program
has ended, both are gone; a detached or failed start keeps them."""

import unittest

from harness import PREFIX32, PREFIX64, assert_box
from loader_messages import (ERROR_BAD_EXE_FORMAT, EXIT_READ_ERROR, FATAL_STYLE, READ_ERROR,
                             START_FAILURE)
from packages import Package, build_package, flip_byte, inspect, throwaway_bytes, verify
from probes import (assert_copy_in, assert_probe_ran, build_probe_package, folder_of,
                    install_with_probe, private_folder_pattern, probe_program, remove_entry,
                    run_with_probe, temp_folder, temp_folder_listing)
from wine_helpers.prefix import CASES_FOLDER

SEE_MASK_NOCLOSEPROCESS = 0x40
SW_SHOW = 5
ERROR_FILENAME_EXCED_RANGE = 206
NO_PROGRAM = throwaway_bytes(3000, seed=193)


class HandoffTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.package = build_probe_package("both probes")  # ElevationMode 2 by default

    def run_package(self, data: bytes, case: str, parameters=(), *, prefix=PREFIX64,
                    copy_stays=False, **options):
        """Runs a package and checks the temporary-files folder around it: afterwards it holds
        nothing new, or with `copy_stays` one new private folder that holds the copy alone
        (removed when the case ends). Returns the run, its probe, the temporary-files folder and
        the path of the copy that stayed (None without `copy_stays`)."""
        temp = temp_folder(prefix)
        before = temp_folder_listing(prefix)
        result, probe = run_with_probe(data, case, parameters, prefix=prefix, **options)
        left = temp_folder_listing(prefix) - before
        for name in left:
            self.addCleanup(remove_entry, prefix.host_path(temp) / name)
        if not copy_stays:
            self.assertEqual(left, set(),
                             f"new in the temporary-files folder {temp}\n{result.describe()}")
            return result, probe, temp, None
        file_name = options.get("file_name", "pkg.exe")
        self.assertEqual(len(left), 1,
                         f"new in the temporary-files folder {temp}: {left}\n{result.describe()}")
        (private,) = left
        self.assertIsNotNone(private_folder_pattern(file_name).fullmatch(private), private)
        self.assertEqual([entry.name for entry in (prefix.host_path(temp) / private).iterdir()],
                         [file_name], "the private folder holds more than the copy")
        return result, probe, temp, f"{temp}{private}\\{file_name}"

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
                result, probe, temp, _ = self.run_package(
                    self.package.data, case, parameters, prefix=prefix,
                    windows_version=version, administrator=administrator)
                report = assert_probe_ran(self, result, probe, bits=bits)
                copy = report.module
                assert_copy_in(self, copy, temp)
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
                result, probe, temp, _ = self.run_package(packages[mode].data, case,
                                                          parameters, administrator=False)
                report = assert_probe_ran(self, result, probe, bits=64)
                copy = report.module
                assert_copy_in(self, copy, temp)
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
                    result, probe, _, _ = self.run_package(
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
        starts, the start-failure message, 206, and the copy stays in its private folder. One
        character less starts.

        The launcher's own line must fit too, so the difference comes from the copy's path:
        /temp names a folder of 200 characters, which the setup program's line holds twice
        (in the copy's path and as the parameter) and the loader's own line once. The copy's
        path adds the private folder and the file name to it."""
        folder = CASES_FOLDER + "\\" + "t" * (200 - len(CASES_FOLDER) - 1)
        PREFIX64.ensure()  # before the folder is made in it
        host_folder = PREFIX64.host_path(folder)
        host_folder.mkdir(parents=True, exist_ok=True)
        # <folder>\pkg.exe-<16 hexadecimal digits>\pkg.exe
        copy_length = len(folder) + len("\\pkg.exe-") + 16 + len("\\pkg.exe")
        for case, length in (("one over the limit", 32767), ("at the limit", 32766)):
            with self.subTest(case):
                program, probe = install_with_probe(self.package.data, f"long line {case}",
                                                    prefix=PREFIX64)
                own = f'"{program}" /temp "{folder}" '
                fill = "x" * (length - len('"" ') - copy_length - len(own))
                before = {entry.name for entry in host_folder.iterdir()}
                result = PREFIX64.run(program, command_line=own + fill,
                                      environment=probe.environment())
                kept = sorted({entry.name for entry in host_folder.iterdir()} - before)
                for name in kept:
                    self.addCleanup(remove_entry, host_folder / name)
                if length < 32767:
                    report = assert_probe_ran(self, result, probe, bits=64)
                    self.assertEqual(len(report.command_line), length)
                    assert_copy_in(self, report.module, folder + "\\")
                    self.assertEqual(kept, [], "left in the /temp folder")
                    continue
                self.assertEqual(len(result.boxes), 1, result.describe())
                assert_box(self, result.boxes[0], text=START_FAILURE, caption=result.program,
                           style=FATAL_STYLE)
                self.assertEqual(result.exit_code, ERROR_FILENAME_EXCED_RANGE, result.describe())
                self.assertIsNone(probe.report(), "a setup program was started")
                # A failed start keeps its copy, whole, alone in its private folder.
                self.assertEqual(len(kept), 1, f"in the /temp folder: {kept}")
                copy = f"{folder}\\{kept[0]}\\pkg.exe"
                assert_copy_in(self, copy, folder + "\\")
                self.assertEqual(len(copy), copy_length)
                self.assertEqual([entry.name for entry in (host_folder / kept[0]).iterdir()],
                                 ["pkg.exe"])
                self.assertEqual(PREFIX64.host_path(copy).read_bytes(), probe_program(64))

    def test_exit_code_of_the_setup_program(self):
        result, probe, _, _ = self.run_package(self.package.data, "setup program fails",
                                               exit_code=7)
        assert_probe_ran(self, result, probe, bits=64, exit_code=7)

    def test_temp_switch(self):
        """The private folder goes into the folder that "/temp" names. A relative one is taken
        from the loader's current folder (CASES_FOLDER, not the package's folder), once: the
        setup program's line names the copy by its absolute path, and the parameters pass on
        as they were given."""
        folder = CASES_FOLDER + "\\folder for temp copies"
        PREFIX64.host_path(folder).mkdir(parents=True, exist_ok=True)
        relative = "relative temp"
        PREFIX64.host_path(f"{CASES_FOLDER}\\{relative}").mkdir(parents=True, exist_ok=True)
        cases = [
            # (case, parameters, the folder of the private folder given the package's own
            #  folder, the command line after the package path)
            ("/temp and a folder", ["/temp", folder], lambda own: folder + "\\",
             f' /temp "{folder}"'),
            # A last "/temp" means the package's own folder: the private folder lies beside
            # the package, and the copy in it bears the package's own name.
            ("/temp last", ["/temp", folder, "/temp"], lambda own: own,
             f' /temp "{folder}" /temp'),
            ("/temp relative", ["/temp", relative],
             lambda own: f"{CASES_FOLDER}\\{relative}\\", f' /temp "{relative}"'),
            ("/temp relative, with a backslash", ["/temp", relative + "\\"],
             lambda own: f"{CASES_FOLDER}\\{relative}\\", f' /temp "{relative}\\"'),
        ]
        for case, parameters, folder_in, tail in cases:
            with self.subTest(case):
                result, probe, _, _ = self.run_package(self.package.data, case, parameters)
                report = assert_probe_ran(self, result, probe, bits=64)
                copy = report.module
                assert_copy_in(self, copy, folder_in(folder_of(result.program)))
                self.assertEqual(report.command_line, f'"{copy}" "{result.program}"{tail}')
                self.assertEqual(PREFIX64.host_path(result.program).read_bytes(),
                                 self.package.data, "the package file was touched")

    def test_every_run_has_a_private_folder_of_its_own(self):
        """Two runs of one package get private folders of different names, and names taken in
        the temporary-files folder stay as they were: a file under the package's name (where
        the copy once lay) and a folder named as a private folder, with a file in it."""
        temp = temp_folder(PREFIX64)
        host_temp = PREFIX64.host_path(temp)
        taken_file = host_temp / "pkg.exe"
        taken_folder = host_temp / ("pkg.exe-" + "0" * 16)
        for taken in (taken_file, taken_folder):
            self.assertFalse(taken.exists(), f"{taken} is left from an earlier case")
            self.addCleanup(remove_entry, taken)
        taken_file.write_bytes(b"not ours to delete")
        taken_folder.mkdir()
        (taken_folder / "pkg.exe").write_bytes(b"nor this")
        private_folders = []
        for run in ("first", "second"):
            result, probe, _, _ = self.run_package(self.package.data, f"names taken, {run}")
            report = assert_probe_ran(self, result, probe, bits=64)
            private_folders.append(assert_copy_in(self, report.module, temp))
        self.assertNotEqual(private_folders[0], private_folders[1])
        self.assertEqual(taken_file.read_bytes(), b"not ours to delete")
        self.assertEqual([entry.name for entry in taken_folder.iterdir()], ["pkg.exe"])
        self.assertEqual((taken_folder / "pkg.exe").read_bytes(), b"nor this")

    def test_detached_package(self):
        sleep_ms = 4000
        package = build_probe_package("detached", options=("--detached",))
        result, probe, temp, kept = self.run_package(package.data, "detached",
                                                     sleep_ms=sleep_ms, copy_stays=True)
        at_return = probe.report()
        self.assertEqual(result.boxes, [], result.describe())
        self.assertEqual(result.exit_code, 0, result.describe())
        self.assertLess(result.seconds, sleep_ms / 1000, "the loader waited for the probe")
        self.assertFalse(at_return is not None and at_return.ended,
                         "the probe had ended before the loader did")
        report = probe.wait_until_ended(timeout=sleep_ms / 1000 + 20)
        self.assertEqual(report.module, kept)
        self.assertTrue(PREFIX64.host_path(report.module).exists(),
                        "the copy of a detached package was deleted")

    def test_setup_program_that_is_no_program(self):
        package = build_package("no program", setup32=NO_PROGRAM)
        result, probe, temp, kept = self.run_package(package.data, "no program",
                                                     copy_stays=True)
        self.assertEqual(len(result.boxes), 1, result.describe())
        assert_box(self, result.boxes[0], text=START_FAILURE, caption=result.program,
                   style=FATAL_STYLE)
        self.assertEqual(result.exit_code, ERROR_BAD_EXE_FORMAT, result.describe())
        # The copy stays, whole.
        self.assertEqual(PREFIX64.host_path(kept).read_bytes(), NO_PROGRAM)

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

        result, probe, _, _ = self.run_package(damaged.data, "does not decode")
        self.assertEqual(len(result.boxes), 1, result.describe())
        assert_box(self, result.boxes[0], text=READ_ERROR, caption=result.program,
                   style=FATAL_STYLE)
        self.assertEqual(result.exit_code, EXIT_READ_ERROR, result.describe())
        self.assertIsNone(probe.report(), "a setup program was started")


if __name__ == "__main__":
    unittest.main()
