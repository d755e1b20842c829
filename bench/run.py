#!/usr/bin/env python3
"""`make bench`: runs every benchmark of stub32 in full and writes bench/results.md.

Expects `make all` to have built the host build (build/host, with the benchmarks in
build/bench and the i686 ones in build/bench/win32), build/stub32.exe and build/stubpack.

What it measures, each figure with the command that produced it:

1. CalcCrc32 beside the 256-entry table loop and memcpy, on the host and as the i686 build
   under wine.
2. Decoding of real PE files from Debian's wine packages (stubpack's encoder: lc 3, lp 0, pb 2,
   4 MiB dictionary): DecodePayload (decoding in pieces into the temporary copy) and the
   loader's decoder alone beside the loader's first form (a growing block) and liblzma's floor,
   on the host and under wine; whole processes beside 7-Zip and xz; liblzma 5.4.1 (bookworm)
   beside the newest xz source Debian offers (trixie), built with the same flags.
3. Scaling from 1 to 512 MiB: the whole main sequence on the simulated Windows, and the
   extraction of the i686 build under wine beside the first form's growing block.
4. Peak memory of those runs: the loader's heap against the decoder's window + two pieces.
5. Whole runs under wine, kept warm: our package, an NSIS installer with the same payload, and a
   kernel32-only floor; start-up with and without user32 and shell32 imported.
6. The size of stub32.exe without its icon.
7. Large setup programs (64 MiB, 512 MiB, 1.5 GiB of mixed data) under wine: whole runs of the
   loader, of the loader before it decoded in pieces (commit 3fd02fb) and of an NSIS installer,
   with wall time and peak VmHWM, beside liblzma's floor and the write of as many bytes.
8. stubpack building two setup programs at once against one after the other.
9. Peers: at ~3 MB, 64 MiB, 512 MiB and 1.5 GiB, stub32 against the LZMA SDK's installer SFX
   (built from Debian's 7zip source) and NSIS, each with time and peak VmHWM, the ratios paired
   by round, the floor and the decode alone at 3 MB, the build times (stubpack, `7zz a
   -m0=lzma`, makensis, on two cores), and liblzma against the SDK's LzmaDec on each package's
   stream, in pieces and in one call.
10. Real installers: an NSIS installer of this machine's files (makensis) and an MSI of them
   (wixl) behind a small wrapper, beside the 64 MiB mix and pure code, each packaged by stub32
   with LZMA1 and LZMA2, by the SFX with LZMA and LZMA2 and by NSIS: whole runs with time and
   peak VmHWM, the floor (c) of each and the proof's digest, the package and stream sizes, and
   stubpack's build time against `7zz a -t7z -m0=lzma2:d=4m -mmt=2` on two cores.

Test data and intermediate builds go to build/bench (the large programs and their packages to
build/bench/big, kept between runs); nothing outside build/ is written but bench/results.md.
Options: --quick (fewer runs, smaller sizes: for trying the script); --only SECTION (repeatable;
the results then go to build/bench/results-SECTION.md and bench/results.md is left alone);
--out DIR (measure the build whose REPO_BUILD_DIR is DIR). `make test` runs none of this: it
runs each benchmark program once, briefly, through ctest.

Each section is a module of bench/suite/, and what they share is in suite/common.py; this file
only reads the options and runs the sections chosen, in order.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
# The wine helpers shared with the end-to-end cases (wine_helpers/), beside bench/suite.
sys.path.insert(1, str(REPO))

from suite import (crc, data, decoding, image, installers, large, liblzma_versions,  # noqa: E402
                   machine, peers, scaling, stubpack_builds, whole_runs)
from suite.common import BENCH, BUILD, MEASURED, Wine, log, shown  # noqa: E402
from suite.results import RESULTS, Results, write_results  # noqa: E402

SECTIONS = ("crc", "decoding", "scaling", "whole-runs", "large", "stubpack", "peers", "installers",
            "image")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="fewer runs, scaling only to 128 MiB, large programs only at 64 MiB "
                             "(to try the script)")
    parser.add_argument("--only", choices=SECTIONS, action="append",
                        help="run only these sections; the results then go to "
                             "build/bench/results-SECTION....md, and bench/results.md stays as "
                             "it is")
    parser.add_argument("--peer-sizes", type=int, nargs="+", metavar="MIB",
                        help=f"the peers' large setup programs in MiB (default: "
                             f"{' '.join(str(m) for m in peers.PEER_MIB)}; the ~3 MB one always)")
    parser.add_argument("--out", type=Path, default=BUILD,
                        help="the REPO_BUILD_DIR of the build to measure (default: build)")
    options = parser.parse_args()
    MEASURED.use(options.out.resolve())
    chosen = options.only or list(SECTIONS)
    started = time.monotonic()
    for needed in (MEASURED.bin / "bench_decoding", MEASURED.win32 / "decode_bench.exe",
                   MEASURED.win32 / "7zS2.sfx", MEASURED.stub32, MEASURED.stubpack):
        if not needed.exists():
            print(f"bench: {shown(needed)} is missing; run `make all` first", file=sys.stderr)
            return 1
    BENCH.mkdir(parents=True, exist_ok=True)
    sizes = scaling.SCALING_MIB[:3] if options.quick else scaling.SCALING_MIB
    results = Results()
    facts = machine.machine_facts()
    wine = Wine()
    wine.start()
    try:
        if "crc" in chosen:
            log("CRC-32")
            crc.measure_crc(results, wine, options.quick)
        decode_ms: dict[str, float] = {}
        if "decoding" in chosen or "whole-runs" in chosen:
            files = data.decoding_data()
            log("decoding")
            decode_ms = decoding.measure_decoding(results, wine, files, options.quick)
        if "decoding" in chosen:
            log("decoding as whole processes")
            decoding.measure_whole_processes(results, files, options.quick)
            log("liblzma versions")
            liblzma_versions.measure_liblzma_versions(results, wine, files, options.quick)
        if "scaling" in chosen:
            log("scaling")
            scaling.measure_scaling(results, wine, sizes, options.quick)
        if "whole-runs" in chosen:
            log("whole runs under wine")
            whole_runs.measure_whole_runs(results, wine, decode_ms, options.quick)
        if "large" in chosen:
            log("large setup programs under wine")
            large.measure_large(results, wine, options.quick)
        if "stubpack" in chosen:
            log("stubpack builds")
            stubpack_builds.measure_stubpack(results, options.quick)
        if "peers" in chosen:
            log("peers under wine")
            peers.measure_peers(results, wine, options.quick,
                                peers.PEER_MIB[:1] if options.quick
                                else options.peer_sizes or peers.PEER_MIB)
        if "installers" in chosen:
            log("real installers under wine")
            installers.measure_installers(results, wine, options.quick)
        if "image" in chosen:
            image.measure_image(results)
    finally:
        wine.stop()
    if options.only:
        path = BENCH / f"results-{'-'.join(options.only)}.md"
        write_results(results, facts + [["measured build", f"`{shown(MEASURED.out)}`"]],
                      time.monotonic() - started, path,
                      f"`python3 bench/run.py {' '.join(sys.argv[1:])}`")
    else:
        path = RESULTS
        write_results(results, facts, time.monotonic() - started)
    log(f"wrote {shown(path)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
