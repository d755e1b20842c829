"""A damaged package run unattended: with /silent or /s no box waits for anyone; the message goes
to the Application event log (wine prints an error event's text on its "eventlog" channel) and
as one line to standard error, and the exit code is the same as with a box.

Wine's desktop is always visible, so the other reason for no box, a window station nobody sees
(session 0), is proven on the simulated Windows only (FatalErrorTest)."""

import unittest

from harness import PREFIX64, assert_outcome, run_file
from loader_messages import EXIT_READ_ERROR, FATAL_STYLE, READ_ERROR
from packages import flip_byte
from probes import build_probe_package

EVENTLOG_ERROR_TYPE = 0x1


class UnattendedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        package = build_probe_package("unattended")
        cls.damaged = flip_byte(package.data, package.covered.start)

    def test_silent_run_records_the_message_instead_of_a_box(self):
        for switch in ("/silent", "/s"):
            with self.subTest(switch):
                result = run_file(self.damaged, f"damaged {switch}", [switch],
                                  prefix=PREFIX64, debug_channels=("+eventlog",))
                trace = result.trace_path.read_text("utf-8", "replace")
                # Neither MessageBoxW nor MessageBoxA is called, by any process of the run.
                self.assertNotIn(":Call user32.MessageBox", trace, result.describe())
                record = f"{result.program}: {READ_ERROR}"
                self.assertEqual(len(result.event_reports), 1, result.describe())
                report = result.event_reports[0]
                self.assertEqual(report.event_type, EVENTLOG_ERROR_TYPE)
                if report.text_truncated:
                    self.assertEqual(report.text, record[: len(report.text)])
                else:
                    self.assertEqual(report.text, record)
                # The launcher hands on its standard error, where the trace goes too.
                self.assertIn(record, trace.splitlines(), "no line on standard error")
                self.assertEqual(result.exit_code, EXIT_READ_ERROR, result.describe())

    def test_without_the_switch_the_box_is_shown(self):
        result = run_file(self.damaged, "damaged, not silent", ["/x"], prefix=PREFIX64,
                          debug_channels=("+eventlog",))
        assert_outcome(self, result, exit_code=EXIT_READ_ERROR, box_text=READ_ERROR,
                       style=FATAL_STYLE)
        self.assertEqual(result.event_reports, [], result.describe())


if __name__ == "__main__":
    unittest.main()
