"""The requirement checks on real packages: the architecture of the running Windows and its
version, as wine reports them, against what a package says it supports.

A refusal is the package's own text in an error box captioned with the package's path, the
placeholders filled with the name of the running Windows where the text is about the version;
a package that is let through starts its probe."""

import unittest

from harness import PREFIX32, PREFIX64, assert_outcome
from loader_messages import EXIT_UNSUPPORTED_SYSTEM, EXIT_WRONG_ARCHITECTURE, PACKAGE_TEXT_STYLE
from probes import assert_probe_ran, build_probe_package, run_with_probe

# Placeholders in the wrong-architecture text stay as they are: no system name goes there.
WRONG_ARCHITECTURE = "This package has no setup program for this computer (%USER%, %user%)."
UNSUPPORTED = "Setup does not support %USER%.\nRunning on %user%; %User% is ordinary text."


def unsupported_on(system_name: str) -> str:
    return (f"Setup does not support {system_name}.\nRunning on {system_name}; %User% is "
            "ordinary text.")


CURRENT_VERSION_KEY = "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion"
TEXTS = ("--wrong-arch-text", WRONG_ARCHITECTURE, "--unsupported-text", UNSUPPORTED)


class GatesTest(unittest.TestCase):
    def assert_refused(self, result, probe, text, exit_code):
        assert_outcome(self, result, exit_code=exit_code, box_text=text,
                       style=PACKAGE_TEXT_STYLE)
        self.assertIsNone(probe.report(), "a setup program was started")

    def run_table(self, cases):
        """Rows of (case, package, prefix, Windows version, parameters, bits of the probe
        expected to run or the refusal's (text, exit code))."""
        for case, package, prefix, version, parameters, expected in cases:
            with self.subTest(case):
                result, probe = run_with_probe(package.data, case, parameters, prefix=prefix,
                                               windows_version=version)
                if isinstance(expected, int):
                    assert_probe_ran(self, result, probe, bits=expected)
                else:
                    self.assert_refused(result, probe, *expected)

    def test_architecture(self):
        refuses_64bit = build_probe_package("32-bit Windows only", bits=(32,),
                                            options=("--refuse-64bit",) + TEXTS)
        only_64bit = build_probe_package("64-bit only", bits=(64,), options=TEXTS)
        self.assertEqual(refuses_64bit.info["packageHeader"]["Setup64"]["state"], "refuse-64bit")
        self.assertEqual(only_64bit.info["packageHeader"]["Setup32"]["state"], "absent")
        refused = (WRONG_ARCHITECTURE, EXIT_WRONG_ARCHITECTURE)
        self.run_table([
            ("32-bit only on 64-bit Windows", refuses_64bit, PREFIX64, "win10", [], refused),
            # "/32" does not open a package that refuses 64-bit Windows.
            ("32-bit only on 64-bit Windows with /32", refuses_64bit, PREFIX64, "win10",
             ["/32"], refused),
            ("32-bit only on 32-bit Windows", refuses_64bit, PREFIX32, "win10", [], 32),
            ("64-bit only on 32-bit Windows", only_64bit, PREFIX32, "win10", [], refused),
            # With no 32-bit program, "/32" has no effect.
            ("64-bit only on 64-bit Windows with /32", only_64bit, PREFIX64, "win10", ["/32"],
             64),
        ])

    def test_windows_version(self):
        # Every system but Windows XP; the default list holds XP.
        without_xp = build_probe_package(
            "without XP", options=("--systems", "winvista,win7,win8,win81,win10,winlater")
            + TEXTS)
        # The loader's manifest declares it ready for Windows 10; without that, wine would
        # report Windows 8 to it, and the two packages below would swap their outcomes.
        win10_only = build_probe_package("Windows 10 only", options=("--systems", "win10")
                                         + TEXTS)
        win8_only = build_probe_package("Windows 8 only", options=("--systems", "win8") + TEXTS)
        self.run_table([
            ("Windows XP not supported", without_xp, PREFIX64, "winxp", [],
             (unsupported_on("Windows XP"), EXIT_UNSUPPORTED_SYSTEM)),
            ("Windows 10 only on Windows 10", win10_only, PREFIX64, "win10", [], 64),
            ("Windows 8 only on Windows 10", win8_only, PREFIX64, "win10", [],
             (unsupported_on("Windows 10"), EXIT_UNSUPPORTED_SYSTEM)),
        ])

    def test_windows_10_release(self):
        up_to_2004 = build_probe_package("releases 1507-2004",
                                         options=("--win10-releases", "1507-2004") + TEXTS)
        up_to_2009 = build_probe_package("releases 1507-2009",
                                         options=("--win10-releases", "1507-2009") + TEXTS)
        # Wine's registry names no release of its own; the loader reads the 32-bit view.
        with PREFIX64.registry_text(CURRENT_VERSION_KEY, "DisplayVersion", "20H2"):
            self.run_table([
                ("20H2 above the range", up_to_2004, PREFIX64, "win10", [],
                 (unsupported_on("Windows 10 20H2 (October 2020 Update)"),
                  EXIT_UNSUPPORTED_SYSTEM)),
                ("20H2 at the top of the range", up_to_2009, PREFIX64, "win10", [], 64),
            ])

    def test_a_refusal_without_a_text_has_the_loaders_words(self):
        # No --wrong-arch-text, no --unsupported-text: the loader's own texts, in the box and,
        # under /quiet, in the record.
        only_64bit = build_probe_package("64-bit only, no text", bits=(64,))
        refuses_64bit = build_probe_package("32-bit only, no text", bits=(32,),
                                            options=("--refuse-64bit",))
        win10_only = build_probe_package("Windows 10 only, no text",
                                         options=("--systems", "win10"))
        cases = [
            ("64-bit only on 32-bit Windows", only_64bit, PREFIX32, "win10",
             "This program needs a 64-bit version of Windows.", EXIT_WRONG_ARCHITECTURE),
            ("32-bit only on 64-bit Windows", refuses_64bit, PREFIX64, "win10",
             "This program needs a 32-bit version of Windows.", EXIT_WRONG_ARCHITECTURE),
            ("Windows 10 only on Windows 7", win10_only, PREFIX64, "win7",
             "This program does not run on Windows 7.", EXIT_UNSUPPORTED_SYSTEM),
        ]
        for case, package, prefix, version, text, exit_code in cases:
            with self.subTest(case):
                result, probe = run_with_probe(package.data, case, prefix=prefix,
                                               windows_version=version)
                self.assert_refused(result, probe, text, exit_code)
            with self.subTest(case + ", /quiet"):
                result, probe = run_with_probe(package.data, case + " quiet", ["/quiet"],
                                               prefix=prefix, windows_version=version,
                                               debug_channels=("+eventlog",))
                assert_outcome(self, result, exit_code=exit_code)
                self.assertIsNone(probe.report(), "a setup program was started")
                self.assertEqual(len(result.event_reports), 1, result.describe())
                record = result.event_reports[0].text
                self.assertEqual(record.split("\r\n")[0], f"{result.program}: {text}", record)


if __name__ == "__main__":
    unittest.main()
