"""The forms a folder for the copy may be given in, and the lengths its path may have, under
wine, for "/temp" and for the temporary-files folder (%TEMP%, which GetTempPathW reports):

- "\\\\?\\C:\\...", "\\\\.\\C:\\..." and "\\\\?\\UNC\\server\\share\\..." name the folder they stand
  for: the probe runs from a private folder there, the copy's path in its plain form (the share
  is the prefix's drive C: as \\\\localhost\\c, through wine's dosdevices\\unc);
- a %TEMP% of 256 characters or more, which GetTempPathW cannot give whole, is refused: 1632,
  the temporary-copy message (in the event log: the runs are silent) with its cause, error 206,
  nothing started and nothing created, not in the drive's root either;
- a copy whose path would be longer than 259 characters is refused the same way, before anything
  is written, nothing left;
- a package name of 200 characters under the prefix's %TEMP% runs: the private folder takes at
  most 8 characters of it."""

import unittest

from harness import PREFIX64
from probes import (assert_copy_in, assert_probe_ran, build_probe_package, folder_of,
                    install_with_probe, temp_folder, temp_folder_listing)
from racers import EXIT_TEMP_UNWRITABLE, TEMPORARY_COPY_BEGINNING
from wine_helpers.prefix import CASES_FOLDER

UNC_SHARE = "\\\\localhost\\c"  # the prefix's drive C:
CAUSE_TOO_LONG = "Cause: error 206"
ENVIRONMENT_KEY = "HKCU\\Environment"


class PathFormsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.package = build_probe_package("path forms", bits=(32,))
        cls.temp = temp_folder(PREFIX64)
        share = PREFIX64.path / "dosdevices" / "unc" / "localhost" / "c"
        share.parent.mkdir(parents=True, exist_ok=True)
        if not share.is_symlink():
            share.symlink_to("../../../drive_c")

    def folder(self, case: str) -> str:
        """A folder of the case's own on drive C: (without a trailing backslash)."""
        folder = f"{CASES_FOLDER}\\{case}"
        PREFIX64.host_path(folder).mkdir(parents=True, exist_ok=True)
        return folder

    def run_refused(self, case: str, parameters: list[str]) -> str:
        """Runs the package for `case` straight under wine, its record on standard error, and
        asserts the refusal: 1632 (its low 8 bits, as wine passes them on), the temporary-copy
        message with the cause error 206, nothing started. Returns the record."""
        windows_path, probe = install_with_probe(self.package.data, case, prefix=PREFIX64)
        run = PREFIX64.run_console(windows_path, [*parameters, "/s"])
        record = run.stderr.decode("utf-8", "replace")
        self.assertEqual(run.exit_code, EXIT_TEMP_UNWRITABLE & 0xFF, run.describe())
        self.assertIn(f"{windows_path}: {TEMPORARY_COPY_BEGINNING}", record)
        self.assertIn(CAUSE_TOO_LONG, record)
        self.assertIn(f"Exit code: {EXIT_TEMP_UNWRITABLE}", record)
        self.assertIsNone(probe.report(), "a setup program was started")
        return record

    def test_each_form_of_a_temp_folder(self):
        folder = self.folder("path forms temp")
        plain = folder + "\\"
        forms = {
            "\\\\?\\": ("\\\\?\\" + folder, plain),
            "\\\\.\\": ("\\\\.\\" + folder + "\\", plain),
            "\\\\?\\UNC\\": ("\\\\?\\UNC\\localhost\\c" + folder[2:], UNC_SHARE + folder[2:] + "\\"),
        }
        for name, (given, expected) in forms.items():
            for how in ("/temp", "%TEMP%"):
                with self.subTest(form=name, given_by=how):
                    windows_path, probe = install_with_probe(
                        self.package.data, f"form {name} {how}", prefix=PREFIX64)
                    environment = probe.environment()
                    parameters = ["/temp", given] if how == "/temp" else []
                    # Wine takes %TEMP% from the registry, not from the Unix environment.
                    with (PREFIX64.registry_text(ENVIRONMENT_KEY, "TEMP", given),
                          PREFIX64.registry_text(ENVIRONMENT_KEY, "TMP", given)):
                        result = PREFIX64.run(windows_path, parameters, environment=environment)
                    self.assertEqual(result.boxes, [], result.describe())
                    report = probe.report()
                    self.assertIsNotNone(report, result.describe())
                    self.assertEqual(result.exit_code, 0, result.describe())
                    # The copy is started by its plain path; wine names a module started from
                    # a share "UNC\\server\\..." to the program itself.
                    started = report.command_line[1:report.command_line.index('"', 1)]
                    assert_copy_in(self, started, expected)
                    module = report.module
                    if module.startswith("UNC\\"):
                        module = "\\" + module[3:]
                    self.assertEqual(module, started)
                    self.assertEqual(list(PREFIX64.host_path(plain).iterdir()), [],
                                     f"left in {plain}")

    def test_a_temp_folder_not_given_whole_is_refused(self):
        folder = self.folder("path forms long temp\\" + "t" * 200 + "\\" + "u" * 40)
        self.assertGreaterEqual(len(folder) + 1, 256)
        root_before = {entry.name for entry in PREFIX64.host_path("C:\\").iterdir()}
        with (PREFIX64.registry_text(ENVIRONMENT_KEY, "TEMP", folder),
              PREFIX64.registry_text(ENVIRONMENT_KEY, "TMP", folder)):
            self.run_refused("long temp", [])
        self.assertEqual(list(PREFIX64.host_path(folder).iterdir()), [])
        self.assertEqual({entry.name for entry in PREFIX64.host_path("C:\\").iterdir()},
                         root_before, "something was made in the drive's root")

    def test_a_copy_path_longer_than_a_start_takes_is_refused(self):
        # The copy: the folder, "\\pkg.exe-" and 16 digits, "\\pkg.exe": 33 characters more.
        base = self.folder("path forms long copy")
        for total in (259, 260):
            with self.subTest(copy_path=total):
                folder = f"{base}\\{total}\\" + "f" * (total - 33 - len(base) - 5)
                PREFIX64.host_path(folder).mkdir(parents=True, exist_ok=True)
                if total == 259:
                    windows_path, probe = install_with_probe(
                        self.package.data, f"long copy {total}", prefix=PREFIX64)
                    result = PREFIX64.run(windows_path, ["/temp", folder],
                                          environment=probe.environment())
                    report = assert_probe_ran(self, result, probe, bits=32)
                    self.assertEqual(len(report.module), total, report.module)
                else:
                    self.run_refused(f"long copy {total}", ["/temp", folder])
                self.assertEqual(list(PREFIX64.host_path(folder).iterdir()), [])

    def test_a_package_name_of_200_characters_runs(self):
        name = "n" * 196 + ".exe"
        before = temp_folder_listing(PREFIX64)
        windows_path, probe = install_with_probe(self.package.data, "long package name",
                                                 prefix=PREFIX64, file_name=name)
        result = PREFIX64.run(windows_path, environment=probe.environment())
        report = assert_probe_ran(self, result, probe, bits=32)
        assert_copy_in(self, report.module, self.temp, file_name=name)
        self.assertLess(len(report.module), 260)
        self.assertEqual(folder_of(report.module)[len(self.temp):len(self.temp) + 9],
                         "nnnnnnnn-")
        self.assertEqual(temp_folder_listing(PREFIX64), before)


if __name__ == "__main__":
    unittest.main()
