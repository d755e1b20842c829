"""The race for the package itself: a setup program reads its package (its first parameter) for
the data behind the programs (stubpack's --append), and a program of the same user
(e2e-path-racer.exe in replace mode, see path_racer.c) tries, from the moment the setup program
has begun, to put other data in its place: by writing over the package, by moving a file over
it, by renaming it aside and making a file under its name, and by renaming its folder aside and
making a folder with such a file under the old name. The loader holds the package open, sharing
reading only, and pins every folder above it, from before the checks to the end of the wait for
the setup program: every read the probe makes gives the genuine package, or fails, and the racer
never gets through.

Each mode (the direct start of an administrator, and the shell start with "runas" of a user who
is none) runs RUNS_PER_MODE times; the probe reads the whole package READS times, 50 ms apart,
while the racer tries as fast as it can."""

import hashlib
import time
import unittest

from harness import PREFIX64
from packages import build_package, throwaway_bytes
from probes import folder_of, install_with_probe, probe_program, temp_folder
from racers import PATH_RACER, RACER_TIMEOUT_MS, Racer
from wine_helpers.prefix import PROBE_VARIABLE_PREFIX

RUNS_PER_MODE = 10
READS = 10
GENUINE_EXIT_CODE = 41
APPENDED = throwaway_bytes(256 * 1024, seed=2818)


def fnv1a64(data: bytes) -> str:
    """The probe's hash of what it read (see probe.c)."""
    value = 14695981039346656037
    for byte in data:
        value = ((value ^ byte) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return f"{value:016x}"


class PackageRaceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        options = ("--preset", "0")
        # The 32-bit probe alone, so that the package is small and read whole each time.
        cls.modes = (
            ("direct start", build_package("package race direct", setup32=probe_program(32),
                                           append=APPENDED, options=options), (), True),
            ("shell start, runas",
             build_package("package race shell", setup32=probe_program(32), append=APPENDED,
                           options=options + ("--elevation", "1")), ("/s",), False),
        )
        temp_folder(PREFIX64)  # the prefix is made, and the probe checked, before any race

    def race_once(self, data: bytes, case: str, parameters, administrator: bool) -> dict:
        """One run with the racer replacing the package; checks every read. Returns the racer's
        report."""
        genuine = fnv1a64(data)
        # The same package with other appended data: what the racer puts in its place.
        impostor = data[:-len(APPENDED)] + bytes(b ^ 0x5A for b in APPENDED)
        windows_path, probe = install_with_probe(data, case, prefix=PREFIX64)
        case_folder = folder_of(windows_path)
        source = case_folder + "impostor-package.bin"
        PREFIX64.host_path(source).write_bytes(impostor)
        racer = Racer(PATH_RACER, case_folder, lambda ready, stop, report: [
            "--replace", windows_path, source, probe.windows_path,
            probe.windows_path + ".reads-done", ready, stop, report, str(RACER_TIMEOUT_MS)])
        try:
            racer.wait_until_ready()
            environment = probe.environment(exit_code=GENUINE_EXIT_CODE)
            environment[PROBE_VARIABLE_PREFIX + "READ_PACKAGE"] = str(READS)
            result = PREFIX64.run(windows_path, list(parameters), environment=environment,
                                  administrator=administrator, debug_channels=("+eventlog",))
            report = racer.stop()
        finally:
            racer.kill()
        describe = f"racer: {report}\n{result.describe()}"
        self.assertEqual(result.exit_code, GENUINE_EXIT_CODE, describe)
        started = probe.report()
        self.assertIsNotNone(started, describe)
        reads = started.package_reads
        self.assertEqual(len(reads), READS, describe)
        for read in reads:
            self.assertTrue(read == genuine or read.startswith("error "),
                            f"a read gave other data: {reads} (genuine {genuine})\n{describe}")
        self.assertGreater(report["attempts"], 0, f"the racer never tried: {describe}")
        self.assertEqual(report["replaced"], 0, f"the racer replaced the package: {describe}")
        return report

    def test_the_package_cannot_be_replaced_while_its_setup_program_runs(self):
        for mode, package, parameters, administrator in self.modes:
            refused = 0
            started = time.monotonic()
            for run in range(RUNS_PER_MODE):
                with self.subTest(f"{mode}, run {run + 1}"):
                    report = self.race_once(package.data, f"package race {mode} {run + 1}",
                                            parameters, administrator)
                    refused += report["refused"] > 0
            print(f"package race, {mode}, {RUNS_PER_MODE} runs in "
                  f"{time.monotonic() - started:.1f} s: the racer was refused in {refused}, "
                  "got through in none", flush=True)


if __name__ == "__main__":
    unittest.main()
