"""6. The size of stub32.exe without its icon, and what it imports."""

from __future__ import annotations

from suite.common import MEASURED, icon_bytes, imports
from suite.results import Results


def measure_image(results: Results) -> None:
    exe = MEASURED.stub32
    size = exe.stat().st_size
    without = size - icon_bytes()
    results.section("6. Image size",
                    "`build/host/tests/image/image_tests --gtest_filter=*MainIcon*` prints it.")
    results.table(["file", "bytes", "without the icon", "imports"],
                  [["build/stub32.exe", f"{size:,}", f"{without:,} ({without / 1024:.1f} KiB)",
                    imports(exe)]])
    results.target("stub32.exe without the icon at most 80 KiB", f"{without:,} bytes",
                   without <= 80 * 1024)
    results.headlines.append(f"stub32.exe: {without:,} bytes without the icon "
                             f"({without / 1024:.1f} KiB), importing {imports(exe)}")
