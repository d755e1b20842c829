"""The loader's SHA-256, the very i686 object stub32.exe is linked from, under wine: the
published vectors in every piece size of the unit tests, on the path the loader takes, on the
portable code forced, and on the SHA instructions wherever the processor has them. The unit tests
prove the same code built for the host; this proves the build that ships, which is compiled for
a 32-bit stack and enters the instructions' code through a pointer."""

import re
import unittest
from pathlib import Path

from harness import PREFIX32, PREFIX64
from wine_helpers.prefix import E2E_TOOLS, require_file

CHECKS_PER_PATH = 5 * 9  # the vectors, each in every piece size (tests/sha256_vectors.h)


def processor_flags() -> set[str]:
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("flags"):
            return set(line.split(":", 1)[1].split())
    raise AssertionError("/proc/cpuinfo has no flags line")


class Sha256I686Test(unittest.TestCase):
    def test_published_vectors_on_every_path_the_processor_has(self):
        tool = require_file(E2E_TOOLS / "e2e-sha256-check.exe", "build it with `make win32`")
        has_instructions = {"sha_ni", "ssse3", "sse4_1"} <= processor_flags()
        expected_paths = ["loader", "portable"] + (["sha-instructions"] if has_instructions
                                                   else [])
        for prefix in (PREFIX32, PREFIX64):
            with self.subTest(prefix=prefix.name):
                run = prefix.run_console(prefix.install(tool, "sha256 check",
                                                        "sha256-check.exe"))
                output = run.stdout.decode("utf-8", "replace")
                self.assertEqual(run.exit_code, 0, run.describe())
                self.assertIn("sha256 processor="
                              + ("sha-instructions" if has_instructions else "portable"),
                              output, "cpuid under wine must report what Linux reports")
                paths = re.findall(r"^sha256 path=(\S+) checked=(\d+) failed=(\d+)\r?$", output,
                                   re.M)
                self.assertEqual(paths, [(path, str(CHECKS_PER_PATH), "0")
                                         for path in expected_paths], run.describe())


if __name__ == "__main__":
    unittest.main()
