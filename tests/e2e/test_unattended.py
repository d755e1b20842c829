"""Unattended runs under wine. A switch that says nobody watches ("/silent", "/s", "/quiet",
"/q", "/qn", "/verysilent", "/suppressmsgboxes"; "/passive" keeps only the progress window)
means no box: a failure goes to the Application event log and to standard error instead, with
the exit code a box would have ended with. Every such run, a successful one too, leaves one
record there. Wine prints each event's string on its "eventlog" channel; the record is read back
as data, its fields by name and order, never compared as a whole line.

Wine's desktop is always visible, so the other reason for no box, a window station nobody sees
(session 0), is proven on the simulated Windows only (FatalErrorTest). So are the cut of a text
too long for one event string and its mark: wine's trace shortens long strings itself."""

import re
import unittest

from harness import PREFIX64, assert_outcome, run_file
from loader_messages import (EXIT_READ_ERROR, EXIT_UNSUPPORTED_SYSTEM, FATAL_STYLE,
                             READ_ERROR)
from packages import flip_byte
from probes import assert_probe_ran, build_probe_package, run_with_probe

EVENTLOG_ERROR_TYPE = 0x1
EVENTLOG_INFORMATION_TYPE = 0x4
ENDED = "The setup program has ended."
# The fields a record may carry, in their one order, each with the form of its value.
FIELDS = (
    ("Cause", re.compile(r"error \d+(: .+)?")),
    ("Program", re.compile(r"(32|64)-bit")),
    ("Elevated", re.compile(r"yes|no")),
    ("Parameters added", re.compile(r".+")),
    ("Exit code", re.compile(r"\d+")),
    ("Time taken", re.compile(r"\d+ ms")),
)


def read_record(test: unittest.TestCase, text: str) -> tuple[str, dict[str, str]]:
    """A record's first line and its fields; fails `test` where a field is out of its order,
    repeated, of the wrong form, or where the two fields every record has are missing."""
    first, *lines = text.split("\r\n")
    fields: dict[str, str] = {}
    order = [name for name, _ in FIELDS]
    last = -1
    for line in lines:
        name, separator, value = line.partition(": ")
        test.assertTrue(separator and name in order, f"not a field: {line!r}")
        place = order.index(name)
        test.assertGreater(place, last, f"{name} out of order in {text!r}")
        last = place
        test.assertRegex(value, f"^(?:{FIELDS[place][1].pattern})$", name)
        fields[name] = value
    test.assertIn("Exit code", fields, text)
    test.assertIn("Time taken", fields, text)
    return first, fields


def standard_error_lines(result) -> list[str]:
    """The launcher hands on its standard error, where wine's trace goes too: the trace's lines
    without those of wine's channels."""
    trace = result.trace_path.read_text("utf-8", "replace")
    return [line for line in trace.splitlines()
            if not re.match(r"^[0-9a-f]{4}:[0-9a-f]{4}:", line) and line.strip()]


class UnattendedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.package = build_probe_package("unattended")
        cls.damaged = flip_byte(cls.package.data, cls.package.covered.start)

    def assert_one_record(self, result, event_type: int) -> tuple[str, dict[str, str]]:
        self.assertEqual(len(result.event_reports), 1, result.describe())
        report = result.event_reports[0]
        self.assertEqual(report.event_type, event_type, result.describe())
        self.assertIsNotNone(report.text, "wine printed no text for the event")
        self.assertFalse(report.text_truncated, report.text)
        first, fields = read_record(self, report.text)
        # Standard error holds the same lines.
        lines = standard_error_lines(result)
        self.assertIn(first, lines, "the first line is not on standard error")
        at = lines.index(first)
        self.assertEqual(lines[at + 1: at + 1 + len(fields)],
                         [f"{name}: {value}" for name, value in fields.items()])
        return first, fields

    def test_a_damaged_package_run_unattended_records_the_error_instead_of_a_box(self):
        for switch in ("/quiet", "/QN", "/silent", "/passive"):
            with self.subTest(switch):
                result = run_file(self.damaged, f"damaged {switch}", [switch],
                                  prefix=PREFIX64, debug_channels=("+eventlog",))
                trace = result.trace_path.read_text("utf-8", "replace")
                # Neither MessageBoxW nor MessageBoxA is called, by any process of the run.
                self.assertNotIn(":Call user32.MessageBox", trace, result.describe())
                first, fields = self.assert_one_record(result, EVENTLOG_ERROR_TYPE)
                self.assertEqual(first, f"{result.program}: {READ_ERROR}")
                # Nothing started: the record names no program, and no Windows call failed.
                self.assertEqual(list(fields), ["Exit code", "Time taken"])
                self.assertEqual(fields["Exit code"], str(EXIT_READ_ERROR))
                self.assertEqual(result.exit_code, EXIT_READ_ERROR, result.describe())

    def test_without_a_switch_the_box_is_shown_and_nothing_recorded(self):
        for parameters in ([], ["/x", "/quiet:yes", "-q"]):
            with self.subTest(parameters):
                result = run_file(self.damaged, f"damaged, watched {len(parameters)}",
                                  parameters, prefix=PREFIX64, debug_channels=("+eventlog",))
                assert_outcome(self, result, exit_code=EXIT_READ_ERROR, box_text=READ_ERROR,
                               style=FATAL_STYLE)
                self.assertEqual(result.event_reports, [], result.describe())

    def test_a_successful_unattended_run_records_the_program_and_its_exit_code(self):
        cases = (
            # wine runs every program as an elevated administrator: a direct start.
            ("/S", ["/S"], True, 64, "yes"),
            ("/qn /32", ["/qn", "/32"], True, 32, "yes"),
            # A standard user: the shell starts the program, with " /noadmin" (mode noadmin).
            ("/S, a standard user", ["/S"], False, 64, "no"),
        )
        for name, parameters, administrator, bits, elevated in cases:
            with self.subTest(name):
                result, probe = run_with_probe(
                    self.package.data, f"ran {name}", parameters, prefix=PREFIX64,
                    exit_code=3010, administrator=administrator,
                    debug_channels=("+eventlog",))
                report = assert_probe_ran(self, result, probe, bits=bits, exit_code=3010)
                first, fields = self.assert_one_record(result, EVENTLOG_INFORMATION_TYPE)
                self.assertEqual(first, f"{result.program}: {ENDED}")
                self.assertEqual(fields, {"Program": f"{bits}-bit", "Elevated": elevated,
                                          "Exit code": "3010",
                                          "Time taken": fields["Time taken"]})
                self.assertLess(int(fields["Time taken"].split()[0]), result.seconds * 1000 + 1)
                self.assertEqual(report.command_line.endswith(" /noadmin"), not administrator)

    def test_a_watched_successful_run_records_nothing(self):
        result, probe = run_with_probe(self.package.data, "ran watched", ["/x"],
                                       prefix=PREFIX64, exit_code=3010,
                                       debug_channels=("+eventlog",))
        assert_probe_ran(self, result, probe, bits=64, exit_code=3010)
        self.assertEqual(result.event_reports, [], result.describe())
        self.assertEqual(standard_error_lines(result), [])

    def test_the_longest_text_comes_whole_on_standard_error(self):
        # 65,535 UTF-16 units: line breaks (blanks on standard error), letters beyond ASCII and
        # a pair of surrogates (U+1F600) among them.
        piece = "Ab\u00e9\U0001F600 z\r\n"  # 9 units
        text = piece * (65535 // 9) + "." * (65535 % 9)
        self.assertEqual(len(text.encode("utf-16-le")) // 2, 65535)
        package = build_probe_package("unattended long text", options=(
            "--systems", "winxp", "--unsupported-text", text))
        result = run_file(package.data, "long text /q", ["/q"], prefix=PREFIX64,
                          debug_channels=("+eventlog",))
        self.assertEqual(result.boxes, [], result.describe())
        self.assertEqual(result.exit_code, EXIT_UNSUPPORTED_SYSTEM)
        one_line = f"{result.program}: " + text.replace("\r", " ").replace("\n", " ")
        lines = standard_error_lines(result)
        self.assertIn(one_line, lines, "the whole text is not on standard error")
        at = lines.index(one_line)
        self.assertEqual(lines[at + 1], f"Exit code: {EXIT_UNSUPPORTED_SYSTEM}")
        self.assertEqual(len(result.event_reports), 1, result.describe())
        self.assertEqual(result.event_reports[0].event_type, EVENTLOG_ERROR_TYPE)


if __name__ == "__main__":
    unittest.main()
