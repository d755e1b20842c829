"""stub32.exe exactly as built: its loader header is zero, so no package follows it."""

import unittest

from harness import PREFIX32, PREFIX64, assert_outcome, require_loader, run_file
from loader_messages import EXIT_READ_ERROR, FATAL_STYLE, READ_ERROR
from packages import LOADER_HEADER


class BareLoaderTest(unittest.TestCase):
    # With a silent switch the message goes to the event log instead of a box.
    CASES = [
        (PREFIX64, ()),
        (PREFIX64, ("/silent",)),
        (PREFIX64, ("/s",)),
        (PREFIX32, ()),
    ]

    def test_shows_the_read_error_and_fails(self):
        loader = require_loader()
        self.assertEqual(loader.read_bytes()[LOADER_HEADER], bytes(24),
                         "the loader as built must carry an all-zero loader header")
        for prefix, parameters in self.CASES:
            with self.subTest(prefix=prefix.name, parameters=parameters):
                result = run_file(loader, "bare loader", parameters, prefix=prefix,
                                  debug_channels=("+eventlog",))
                silent = bool(parameters)
                assert_outcome(self, result, exit_code=EXIT_READ_ERROR,
                               box_text=None if silent else READ_ERROR, style=FATAL_STYLE)
                # The record's first line; its fields are read in test_unattended.
                self.assertEqual([report.text.split("\r\n")[0]
                                  for report in result.event_reports],
                                 [f"{result.program}: {READ_ERROR}"] if silent else [])


if __name__ == "__main__":
    unittest.main()
