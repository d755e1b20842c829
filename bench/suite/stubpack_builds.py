"""8. stubpack building two setup programs at once against one after the other."""

from __future__ import annotations

import os

from suite.common import BENCH, MEASURED, command_text, timed_build
from suite.data import large_program
from suite.results import Results


def measure_stubpack(results: Results, quick: bool) -> None:
    """A package with both setup programs, compressed at once, against the same two programs
    compressed one after the other (each built alone)."""
    mib = 16 if quick else 64
    runs = 1 if quick else 3
    first, second = large_program(mib, 1), large_program(mib, 2)
    out = BENCH / "stubpack-bench.exe"
    base = [MEASURED.stubpack, "build", "-o", out, "--loader", MEASURED.stub32, "--preset", "1",
            "--quiet"]
    commands = {
        "both at once": base + ["--setup32", first, "--setup64", second],
        "32-bit alone": base + ["--setup32", first],
        "64-bit alone": base + ["--setup64", second],
    }
    figures = {}
    for name, arguments in commands.items():
        samples = sorted((timed_build(arguments) for _ in range(runs)), key=lambda s: s[0])
        figures[name] = samples[len(samples) // 2]
    out.unlink(missing_ok=True)
    one_after_other = figures["32-bit alone"][0] + figures["64-bit alone"][0]
    ratio = figures["both at once"][0] / one_after_other
    cores = len(os.sched_getaffinity(0))
    results.section(
        "8. stubpack: two setup programs at once",
        f"Two {mib} MiB setup programs of mixed data (`large_program`, seeds 1 and 2), "
        f"`--preset 1`, median of {runs} builds each; {cores} cores. \"One after the other\" "
        "is the sum of the two builds of each program alone. Command: "
        f"`python3 bench/run.py --only stubpack`; each row's command is "
        f"`{command_text(commands['both at once'])}` with the programs shown.")
    rows = [[name, f"{wall:.2f}", f"{cpu:.2f}", f"{peak:.0f}"]
            for name, (wall, cpu, peak) in figures.items()]
    rows.append(["one after the other", f"{one_after_other:.2f}",
                 f"{figures['32-bit alone'][1] + figures['64-bit alone'][1]:.2f}", ""])
    results.table(["build", "wall s", "CPU s", "peak MiB"], rows)
    met = ratio <= 0.6 if cores >= 2 else None
    results.target("a two-program build at most 0.6 x the two one after the other (2+ cores)",
                   f"{ratio:.2f}", met)
    results.headlines.append(f"stubpack: two {mib} MiB programs at once take {ratio:.2f} x the "
                             "time of one after the other")
