"""3 and 4. Scaling from 1 to 512 MiB: the whole main sequence on the simulated Windows, and
the extraction of the i686 build under wine beside the first form's growing block; the peak
memory of those runs against the decoder's window and two pieces."""

from __future__ import annotations

import statistics

from suite.common import MEASURED, MiB, Wine, google_benchmark, i686_lines, lzma_sizes
from suite.data import scaling_data
from suite.results import Results

SCALING_MIB = (1, 16, 128, 512)
# The former growing stream copies everything decoded so far at every 128 KiB step under wine's
# heap: at 512 MiB that is some 1 TiB of copying, far too long to wait for.
GROWING_LIMIT_MIB = 128


def measure_scaling(results: Results, wine: Wine, sizes: tuple[int, ...], quick: bool) -> None:
    files, how = scaling_data(sizes)
    results.section("3. Scaling: 1 to 512 MiB",
                    f"Data: {how}. The loader decodes in 256 KiB pieces straight into the "
                    f"temporary copy; *growing* is the loader's first form, which decoded the "
                    f"whole program into one block growing by 128 KiB steps, each step free to "
                    f"move the block.")
    rows = []
    paths = [files[m] for m in sizes]
    medians, command = google_benchmark(MEASURED.bin / "bench_scaling", paths, repetitions=3,
                                        min_time=0.01)
    per_mib = {}
    for mib in sizes:
        entry = medians[f"MainSequence/{files[mib].stem}/real_time"]
        packed, unpacked = lzma_sizes(files[mib])
        ms = entry["real_time"]
        per_mib[mib] = ms / (unpacked / MiB)
        peak = entry["peakLiveBytes"]
        bound = entry["bound"]
        rows.append([f"{mib} MiB", f"{packed / unpacked * 100:.1f} %", f"{ms:.1f}",
                     f"{per_mib[mib]:.2f}", f"{peak / MiB:.2f}", f"{bound / MiB:.2f}",
                     "yes" if peak <= bound else "**no**", f"{entry['formerBound'] / MiB:.1f}"])
    results.note(f"The whole main sequence on the simulated Windows (host x86-64; checks, CRC "
                 f"over the package data, decoding into the temporary copy on the simulated "
                 f"disk, its proof, start, wait, delete). Time: median of 3 runs. Peak: the most "
                 f"the loader held at once from the heap (`peakLiveBytes`); bound: the decoder's "
                 f"window + a compressed and a decoded piece (256 KiB each) + 2 MiB; former "
                 f"bound: PackedSize + UnpackedSize + window + 2 MiB, what the loader was "
                 f"allowed while it held the whole program. `{command}`")
    results.table(["payload", "packed", "ms", "ms per MiB", "peak MiB", "bound MiB",
                   "within the bound", "former bound MiB"], rows)
    host_ratio = per_mib[sizes[-1]] / per_mib[16] if 16 in per_mib else None
    worst = max(float(row[4]) / float(row[5]) for row in rows)
    results.target("peak memory of the whole main sequence (host) within the decoder's window + "
                   "two 256 KiB pieces + 2 MiB", f"at most {worst:.3f} of the bound (1 to "
                   f"{sizes[-1]} MiB)", worst <= 1.0)

    rows = []
    wine_per_mib: dict[str, dict[int, float]] = {"payload": {}, "growing": {}}
    payload_peaks: dict[int, float] = {}
    former_ratios: list[float] = []
    commands = set()
    for mib in sizes:
        packed, unpacked = lzma_sizes(files[mib])
        cells = [f"{mib} MiB"]
        for mode in ("payload", "growing"):
            if mode == "growing" and mib > GROWING_LIMIT_MIB:
                cells += ["not run (see below)", ""]
                continue
            repeats = 1 if mib >= 128 or quick else 3
            measured = []
            for _ in range(repeats):
                lines, i686_command = i686_lines(wine, MEASURED.win32 / "decode_bench.exe",
                                                 "--run", mode, Wine.windows_path(files[mib]))
                measured.append(lines[0])
            commands.add(i686_command.replace(files[mib].name, "scaling-N.lzma"))
            ms = statistics.median(float(line["ms"]) for line in measured)
            peak = max(int(line["peak_working_set"]) - int(line["start_working_set"])
                       for line in measured)
            wine_per_mib[mode][mib] = ms / (unpacked / MiB)
            if mode == "payload":
                payload_peaks[mib] = peak
                decode = statistics.median(float(line["decode_ms"]) for line in measured)
                cells += [f"{ms:.0f} ms ({ms / (unpacked / MiB):.2f} ms/MiB; DecodePayload "
                          f"{decode:.0f} ms)", f"{peak / MiB:.1f}"]
            else:
                cells += [f"{ms:.0f} ms ({ms / (unpacked / MiB):.2f} ms/MiB)", f"{peak / MiB:.1f}"]
        window = max(min(4 * MiB, unpacked), 4096)
        former = packed + unpacked + window + 2 * MiB
        cells.append(f"{former / MiB:.1f}")
        former_ratios.append(payload_peaks[mib] / former)
        rows.append(cells)
    results.note("The i686 build under wine: one extraction in a fresh process (the copy "
                 "created, DecodePayload, the proof, the copy closed and deleted), or the first "
                 "form (the compressed bytes read into one block, decoded into a growing block, "
                 "written to the copy in one call, deleted); peak: how far the process's "
                 "working set rose above where it stood before (`GetProcessMemoryInfo`: "
                 "PeakWorkingSetSize − WorkingSetSize; wine keeps no count of private bytes, and "
                 "every byte taken is written). Former bound: PackedSize + UnpackedSize + "
                 "window + 2 MiB. Median of 3 runs below 128 MiB, one run from 128 MiB on.\n\n" +
                 "\n".join(f"- `{c}`" for c in sorted(commands)))
    results.table(["payload", "extraction", "peak MiB", "growing", "peak MiB",
                   "former bound MiB"], rows)
    if GROWING_LIMIT_MIB < sizes[-1] and wine_per_mib["growing"]:
        largest = max(wine_per_mib["growing"])
        results.note(f"The growing stream is not run above {GROWING_LIMIT_MIB} MiB: every 128 KiB "
                     f"step moves the block, so a payload of N bytes copies about N²/256 KiB "
                     f"bytes; from {largest} MiB to {sizes[-1]} MiB that is "
                     f"{(sizes[-1] / largest) ** 2:.0f} times the copying.")
    smallest, largest_size = sizes[0], sizes[-1]
    growth = (payload_peaks[largest_size] - payload_peaks[smallest]) / MiB
    results.target("peak memory of the extraction under wine (i686) within PackedSize + "
                   "UnpackedSize + window + 2 MiB",
                   f"at most {max(former_ratios):.3f} of that bound; the peak rose by "
                   f"{growth:.1f} MiB from {smallest} to {largest_size} MiB",
                   max(former_ratios) <= 1.0)
    payload = wine_per_mib["payload"]
    wine_ratio = payload[sizes[-1]] / payload[16] if 16 in payload else None
    if host_ratio is not None and wine_ratio is not None:
        results.target("time per MiB at 512 MiB within 1.2 × that at 16 MiB",
                       f"host main sequence ×{host_ratio:.2f}, i686 under wine ×{wine_ratio:.2f}",
                       host_ratio <= 1.2 and wine_ratio <= 1.2)
        growing = wine_per_mib["growing"]
        grow_text = ""
        if 16 in growing and GROWING_LIMIT_MIB in growing:
            grow_text = (f"; the first form's growing block went from {growing[16]:.2f} ms/MiB "
                         f"at 16 MiB to {growing[GROWING_LIMIT_MIB]:.2f} at {GROWING_LIMIT_MIB} "
                         f"MiB")
        results.headlines.append(
            f"Scaling: time per MiB at {sizes[-1]} MiB is ×{wine_ratio:.2f} that at 16 MiB "
            f"under wine ({payload[16]:.2f} → {payload[sizes[-1]]:.2f} ms/MiB for the "
            f"extraction), ×{host_ratio:.2f} for the whole main sequence on the host; the "
            f"extraction's peak working set rose by {growth:.1f} MiB from {smallest} to "
            f"{largest_size} MiB{grow_text}")
