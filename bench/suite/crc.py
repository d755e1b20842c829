"""1. CalcCrc32 beside the 256-entry table loop and memcpy, on the host and as the i686 build
under wine."""

from __future__ import annotations

from suite.common import MEASURED, Wine, google_benchmark, i686_lines
from suite.results import Results


def measure_crc(results: Results, wine: Wine, quick: bool) -> None:
    medians, command = google_benchmark(MEASURED.bin / "bench_crc32", [],
                                        repetitions=3 if quick else 9)
    rows = []
    host = {name: medians[name]["bytes_per_second"] / 1e9 for name in medians}
    for name, label in (("CalcCrc32", "`CalcCrc32` (zlib `crc32`)"),
                        ("TableLoop", "256-entry table loop"), ("Memcpy", "`memcpy`")):
        rows.append(["host x86-64", label, f"{host[name]:.2f}", f"`{command}`"])
    lines, i686_command = i686_lines(wine, MEASURED.win32 / "crc32_bench.exe", *(["--quick"] if quick else []))
    i686 = {line["method"]: line for line in lines}
    for name, label in (("CalcCrc32", "`CalcCrc32` (zlib `crc32`)"),
                        ("TableLoop", "256-entry table loop"), ("memcpy", "`memcpy`")):
        rows.append(["i686 build under wine", label,
                     f"{float(i686[name]['median_gbps']):.2f} (best {float(i686[name]['best_gbps']):.2f})",
                     f"`{i686_command}`"])
    results.section("1. CRC-32 over 1,364,280 bytes",
                    "GB/s = 10^9 bytes per second, the median of the runs (host: Google "
                    "Benchmark, medians of the repetitions; i686: the median of 300 timed calls, "
                    "the three methods taking turns).")
    results.table(["build", "method", "GB/s", "command"], rows)
    crc = float(i686["CalcCrc32"]["median_gbps"])
    results.target("CRC at least 2 GB/s on the i686 build", f"{crc:.2f} GB/s", crc >= 2.0)
    results.headlines.append(
        f"CRC-32 of the 1,364,280-byte covered region: {crc:.2f} GB/s on the i686 build under "
        f"wine ({float(i686['TableLoop']['median_gbps']):.2f} GB/s for the table loop), "
        f"{host['CalcCrc32']:.2f} GB/s on the host")
