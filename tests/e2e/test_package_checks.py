"""The loader's checks on a real package file: complete, undamaged, and nothing more."""

import unittest

from harness import PREFIX64, assert_outcome
from loader_messages import EXIT_READ_ERROR, EXIT_TRUNCATED, FATAL_STYLE, READ_ERROR, TRUNCATED
from packages import LOADER_HEADER, flip_byte, sign, throwaway_bytes, zero_loader_header
from probes import assert_probe_ran, build_probe_package, run_with_probe

APPENDED = throwaway_bytes(4096, seed=1)

# The outcome of a package that passes the checks: on 64-bit Windows its 64-bit probe runs.
RUNS = object()


class PackageChecksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The CRC covers what the loader reads; the appended data behind it is left uncovered.
        cls.package = build_probe_package("checks", append=APPENDED)

    def assert_outcome(self, result, probe, text, exit_code=None):
        """With `text` RUNS: the probe ran and its copy is gone. Else exactly one fatal box
        with `text`, `exit_code`, and no probe started."""
        if text is RUNS:
            assert_probe_ran(self, result, probe, bits=64)
            return
        assert_outcome(self, result, exit_code=exit_code, box_text=text, style=FATAL_STYLE)
        self.assertIsNone(probe.report(), "a setup program was started")

    def test_package_file_as_found(self):
        package = self.package
        covered, data = package.covered, package.data
        self.assertEqual(len(data), package.minimum_file_size)
        self.assertGreater(package.minimum_file_size, covered.stop,
                           "the package needs uncovered bytes behind the covered region")
        cases = [
            # (case, file, RUNS or the text of the one box expected, exit code after the box)
            ("intact", data, RUNS, None),
            ("first covered byte flipped", flip_byte(data, covered.start),
             READ_ERROR, EXIT_READ_ERROR),
            ("last covered byte flipped", flip_byte(data, covered.stop - 1),
             READ_ERROR, EXIT_READ_ERROR),
            ("first byte behind the covered region flipped", flip_byte(data, covered.stop),
             RUNS, None),
            ("one byte short of the minimum file size", data[: package.minimum_file_size - 1],
             TRUNCATED, EXIT_TRUNCATED),
            # The size check comes first, so a cut inside the covered region is a truncation.
            ("cut inside the covered region", data[: covered.start + len(covered) // 2],
             TRUNCATED, EXIT_TRUNCATED),
            ("loader header zeroed", zero_loader_header(data), READ_ERROR, EXIT_READ_ERROR),
        ]
        for case, file, text, exit_code in cases:
            with self.subTest(case):
                self.assert_outcome(*run_with_probe(file, case, prefix=PREFIX64), text, exit_code)

    def test_package_file_replaced_after_start(self):
        # No file shorter than the loader header can be started, so the intact package is
        # started and the file under test takes its place before the loader opens its own
        # path. The intact replacement shows that the loader then reads the replacement fine.
        data = self.package.data
        cases = [
            ("replaced by an intact package", data, RUNS, None),
            ("replaced by a file too short for the loader header", data[: LOADER_HEADER.stop - 1],
             READ_ERROR, EXIT_READ_ERROR),
        ]
        for case, replacement, text, exit_code in cases:
            with self.subTest(case):
                result, probe = run_with_probe(data, case, prefix=PREFIX64,
                                               replace_after_start=replacement)
                self.assert_outcome(result, probe, text, exit_code)

    def test_signed_package_runs(self):
        # Covering all of the package data shows that signing leaves every byte of it alone.
        package = build_probe_package("signed", append=APPENDED, options=("--crc-cover", "all"))
        self.assertEqual(package.covered.stop, package.minimum_file_size,
                         "--crc-cover all must cover the appended data too")
        signed = sign(package)
        self.assertGreater(len(signed), len(package.data), "osslsigncode appended no signature")
        self.assert_outcome(*run_with_probe(signed, "signed", prefix=PREFIX64), RUNS)


if __name__ == "__main__":
    unittest.main()
