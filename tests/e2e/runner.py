"""Runs the e2e cases: one line per case (each row of a table of cases too), then a summary.

    python3 tests/e2e/runner.py [unittest names...]   (default: every tests/e2e/test_*.py)
"""

import sys
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
# The wine helpers that the cases share with the benchmarks (wine_helpers/).
REPO = HERE.parents[1]


class CaseResult(unittest.TextTestResult):
    """Prints PASS/FAIL/ERROR per case as it ends; a test with rows reports each row."""

    def __init__(self, stream, descriptions, verbosity):
        super().__init__(stream, descriptions, verbosity=0)  # no dots: the lines below instead
        self.passed = 0
        self.failed = 0
        self._tests_with_rows = set()
        self._since = time.monotonic()

    def _line(self, verdict, name):
        now = time.monotonic()
        self.stream.writeln(f"{verdict:5} {name}  ({now - self._since:.1f} s)")
        self.stream.flush()
        self._since = now

    def startTest(self, test):
        super().startTest(test)
        self._since = time.monotonic()

    def addSubTest(self, test, subtest, outcome):
        super().addSubTest(test, subtest, outcome)
        self._tests_with_rows.add(test.id())
        failed = outcome is not None
        if not failed:
            verdict = "PASS"
        else:
            verdict = "FAIL" if issubclass(outcome[0], test.failureException) else "ERROR"
        self.passed += not failed
        self.failed += failed
        self._line(verdict, subtest.id())

    def addSuccess(self, test):
        super().addSuccess(test)
        if test.id() not in self._tests_with_rows:
            self.passed += 1
            self._line("PASS", test.id())

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.failed += 1
        self._line("FAIL", test.id())

    def addError(self, test, err):
        super().addError(test, err)
        self.failed += 1
        self._line("ERROR", test.id())

    def addSkip(self, test, reason):
        # The e2e cases never skip; a skip would hide a case that did not run.
        super().addSkip(test, reason)
        self.failed += 1
        self._line("SKIP", f"{test.id()}: {reason} (counted as a failure)")


def main(names):
    sys.path.insert(0, str(HERE))
    sys.path.insert(1, str(REPO))
    loader = unittest.TestLoader()
    if names:
        suite = loader.loadTestsFromNames(names)
    else:
        suite = loader.discover(str(HERE), pattern="test_*.py", top_level_dir=str(HERE))
    runner = unittest.TextTestRunner(resultclass=CaseResult, stream=sys.stdout, verbosity=0)
    started = time.monotonic()
    result = runner.run(suite)
    print(f"e2e: {result.passed} passed, {result.failed} failed "
          f"in {time.monotonic() - started:.1f} s")
    return 0 if result.failed == 0 and result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
