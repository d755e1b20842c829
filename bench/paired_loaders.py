#!/usr/bin/env python3
"""Whole runs under wine of packages that differ only in their loader, paired by round.

    python3 bench/paired_loaders.py [--rounds N] [--runs N] [--format F] LABEL=LOADER.exe ...

Each loader is packed by build/stubpack with the same ~3 MB setup program as `make bench`'s
whole runs (bench/win32/probe.exe with wine's x86-64 riched20.dll appended; preset 6, 4 MiB
dictionary), in stubpack's default stream form or the one `--format` names (a loader older than
LZMA2 is compared in lzma1). A round is one `hyperfine -N --warmup 3 --runs RUNS` call over all
the packages, in their order; the figures are each package's median over all its runs and, for each package, the
median over the rounds of its round median divided by the first package's: on a shared machine
whose speed drifts, the ratio compares runs that were made close together. The wine prefix is
build/bench/paired-prefix, kept warm by a persistent wineserver for the whole measurement.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BUILD = REPO / "build"
WORK = BUILD / "bench" / "paired"
PREFIX = BUILD / "bench" / "paired-prefix"
PROBE = BUILD / "bench" / "win32" / "probe.exe"
DLL64 = Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/riched20.dll")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=16)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--format", choices=["lzma1", "lzma2"])
    parser.add_argument("loaders", nargs="+", metavar="LABEL=LOADER")
    arguments = parser.parse_args()
    loaders = dict(item.split("=", 1) for item in arguments.loaders)

    env = dict(os.environ, WINEPREFIX=str(PREFIX), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    WORK.mkdir(parents=True, exist_ok=True)
    if not PREFIX.exists():
        subprocess.run(["wineboot", "-i"], env=env, check=True, capture_output=True)
    subprocess.run(["wineserver", "-p"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    setup = WORK / "setup.exe"
    setup.write_bytes(PROBE.read_bytes() + DLL64.read_bytes())
    folder = PREFIX / "drive_c" / "paired"
    folder.mkdir(exist_ok=True)
    commands = []
    for label, loader in loaders.items():
        package = folder / f"pkg-{label}.exe"
        subprocess.run([BUILD / "stubpack", "build", "-o", package, "--setup32", setup,
                        "--preset", "6", "--dict", "4M", "--loader", loader, "--quiet"]
                       + (["--format", arguments.format] if arguments.format else []),
                       check=True)
        # hyperfine splits a command into words as a shell would: a backslash escapes the next.
        commands.append(f"wine C:\\\\paired\\\\{package.name}")

    times = {label: [] for label in loaders}
    ratios = {label: [] for label in loaders}
    for round_number in range(arguments.rounds):
        out = WORK / f"round-{round_number + 1}.json"
        subprocess.run(["hyperfine", "-N", "--warmup", "3", "--runs", str(arguments.runs),
                        "--export-json", out, *commands],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        results = json.loads(out.read_text())["results"]
        if any(code != 0 for result in results for code in result["exit_codes"]):
            print(f"round {round_number + 1}: a run failed", file=sys.stderr)
            return 1
        medians = [statistics.median(result["times"]) for result in results]
        for label, result, median in zip(loaders, results, medians):
            times[label] += result["times"]
            ratios[label].append(median / medians[0])
    subprocess.run(["wineserver", "-k"], env=env)
    shutil.rmtree(folder, ignore_errors=True)

    first = next(iter(loaders))
    for label in loaders:
        print(f"{label}: median {statistics.median(times[label]) * 1e3:.1f} ms over "
              f"{len(times[label])} runs; against {first}, median of {arguments.rounds} rounds' "
              f"ratios {statistics.median(ratios[label]):.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
