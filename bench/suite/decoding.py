"""2. Decoding of real PE files: DecodePayload and the loader's decoder alone beside the
loader's first form (a growing block) and liblzma's floor, on the host and under wine; and
whole processes beside 7-Zip and xz."""

from __future__ import annotations

import os
from pathlib import Path

from suite.common import (MEASURED, Wine, command_text, google_benchmark, hyperfine, i686_lines,
                          loader_liblzma_source, lzma_sizes, source_version)
from suite.results import Results


def measure_decoding(results: Results, wine: Wine, files: dict[str, tuple[Path, str]],
                     quick: bool) -> dict[str, float]:
    paths = [path for path, _ in files.values()]
    medians, command = google_benchmark(MEASURED.bin / "bench_decoding", paths,
                                        repetitions=3 if quick else 15, min_time=0.5)
    results.section(
        "2. Decoding",
        "Data: real PE files from Debian's wine packages, compressed by stubpack's encoder "
        "(`stubpack::CompressPayload`, preset 6, lc 3, lp 0, pb 2, 4 MiB dictionary, no end "
        "marker) into .lzma files (the package's raw stream behind the 13-byte header):\n\n" +
        "\n".join(f"- {label}: `{how}`" for label, (_, how) in files.items()) +
        "\n\nMB/s = 10^6 decoded bytes per second. *DecodePayload* is the loader's stage (the "
        "decoding set up, the temporary copy created, the compressed bytes read from the "
        "package file in 256 KiB pieces, decoded piece by piece, each 256 KiB piece written to "
        "the copy and added to its proof, which keeps a program of up to 4 MiB whole and takes the "
        "SHA-256 digest of a larger one); *PieceDecoder* the loader's decoder alone "
        "(`extract::PieceDecoder`, from memory, in the same pieces, into one piece buffer: no "
        "file, no proof); *growing* the loader's first form (the whole program decoded into "
        "one block growing by 128 KiB steps); *floor* liblzma alone decoding the same stream "
        "into one buffer allocated beforehand.")
    rows = []
    for label, (path, _) in files.items():
        stem = path.stem
        rate = {name: medians[f"{name}/{stem}"]["bytes_per_second"] / 1e6
                for name in ("DecodePayload", "PieceDecoder", "GrowingStream", "LiblzmaFloor")}
        floor = rate["LiblzmaFloor"]
        packed, unpacked = lzma_sizes(path)
        rows.append([label, f"{unpacked:,} → {packed:,} ({100 * packed / unpacked:.1f} %)",
                     f"{rate['DecodePayload']:.1f}", f"{rate['PieceDecoder']:.1f}",
                     f"{rate['GrowingStream']:.1f}", f"{floor:.1f}",
                     f"{rate['PieceDecoder'] / floor:.3f}", f"{rate['DecodePayload'] / floor:.3f}",
                     f"{rate['GrowingStream'] / floor:.3f}"])
    results.note(f"Host x86-64, Debian's liblzma 5.4.1 (medians of the repetitions; "
                 f"DecodePayload runs on the simulated Windows, whose files are byte vectors): "
                 f"`{command}`")
    results.table(["data", "bytes → packed", "DecodePayload MB/s", "PieceDecoder MB/s",
                   "growing MB/s", "floor MB/s", "PieceDecoder / floor", "DecodePayload / floor",
                   "growing / floor"], rows)
    host_ratio = min(float(row[6]) for row in rows)

    runs = "10" if quick else "40"
    rows = []
    i686_ratio = 1.0
    decode_ms: dict[str, float] = {}
    commands = []
    for label, (path, _) in files.items():
        lines, i686_command = i686_lines(wine, MEASURED.win32 / "decode_bench.exe", "--rates",
                                         Wine.windows_path(path), runs)
        commands.append(i686_command)
        by = {line["method"]: line for line in lines if "median_ms" in line}
        paired = {(line["method"], line["to"]): float(line["median_rate_ratio"]) for line in lines
                  if "median_rate_ratio" in line}
        mbps = {m: float(by[m]["median_mbps"]) for m in by}
        ms = {m: float(by[m]["median_ms"]) for m in by}
        # The decoding alone, for the whole runs of section 5 (which write the copy themselves).
        decode_ms[label] = ms["PieceDecoder"]
        decode_ms[label + " floor"] = ms["LiblzmaFloor"]
        decode_ms[label + " DecodePayload"] = ms["DecodePayload"]
        decode_ms[label + " Extraction"] = ms["Extraction"]

        def cell(method: str) -> str:
            return f"{mbps[method]:.1f} ({ms[method]:.1f} ms)"
        rows.append([label, cell("DecodePayload"), cell("Extraction"), cell("PieceDecoder"),
                     cell("GrowingStream"), cell("LiblzmaFloor"), cell("FloorThenWrite"),
                     f"{ms['WriteCopy']:.2f} ms", f"{ms['Digest']:.1f} ms",
                     f"{ms['PackageRead']:.2f} ms",
                     f"{mbps['PieceDecoder'] / mbps['LiblzmaFloor']:.3f} (paired "
                     f"{paired[('PieceDecoder', 'LiblzmaFloor')]:.3f})",
                     f"{mbps['DecodePayload'] / mbps['FloorThenWrite']:.3f} (paired "
                     f"{paired[('DecodePayload', 'FloorThenWrite')]:.3f})",
                     f"{mbps['Extraction'] / mbps['FloorThenWrite']:.3f} (paired "
                     f"{paired[('Extraction', 'FloorThenWrite')]:.3f})",
                     f"{mbps['GrowingStream'] / mbps['LiblzmaFloor']:.3f}"])
        i686_ratio = min(i686_ratio, paired[("PieceDecoder", "LiblzmaFloor")])
    results.note("i686 build under wine (stub32.exe's code, platform layer, zlib and liblzma "
                 f"{source_version(loader_liblzma_source())}; the medians of " + runs +
                 " rounds in which the nine take turns; the package file is opened once, as the "
                 "loader opens it once, and handed to DecodePayload; *Extraction*: DecodePayload "
                 "and then the proof of the copy (read back through the guard handle and compared "
                 "with what was written); *floor then write*: the floor, then the decoded bytes written to a "
                 "new file in the temporary folder in 256 KiB pieces, closed and deleted; the "
                 "write, the SHA-256 digest (`extract::Sha256`, which the proof of a program over "
                 "4 MiB takes twice; these three are kept whole) and the package read alone in "
                 "their own columns; *paired*: the median over the rounds of the one's time over the "
                 "other's in the same round, which the drift of this shared machine leaves "
                 "alone, and which the target is judged by):\n\n" +
                 "\n".join(f"- `{c}`" for c in commands))
    results.table(["data", "DecodePayload MB/s", "Extraction MB/s", "PieceDecoder MB/s",
                   "growing MB/s", "floor MB/s", "floor then write MB/s", "write alone",
                   "digest alone", "package read", "PieceDecoder / floor",
                   "DecodePayload / floor then write", "Extraction / floor then write",
                   "growing / floor"], rows)
    results.note("The floor decodes from memory into memory that is already there; the piece "
                 "decoder decodes the same stream in 256 KiB pieces into one piece buffer. "
                 "DecodePayload adds what the loader does with each piece: the read of the "
                 "compressed piece, the write to the copy and the proof's record of it; the "
                 "extraction adds the proof itself, which reads the copy back and compares it.")
    results.target("the loader's decoder (PieceDecoder, in pieces) at least 0.95 of the liblzma "
                   "floor",
                   f"host {host_ratio:.3f}, i686 under wine {i686_ratio:.3f} (paired; worst of "
                   "the three files)",
                   host_ratio >= 0.95 and i686_ratio >= 0.95)
    big = list(files)[0]
    results.headlines.append(
        f"Decoding: the loader's decoder in pieces against liblzma's floor, worst of the three "
        f"files: {host_ratio:.2f} on the host, {i686_ratio:.2f} for the i686 build under wine; "
        f"there {big} decodes at {rows[0][3]} alone, and at {rows[0][1]} through DecodePayload "
        f"(with the write to the copy and its proof's record; the floor followed by the write: "
        f"{rows[0][6]})")
    return decode_ms


def measure_whole_processes(results: Results, files: dict[str, tuple[Path, str]],
                            quick: bool) -> None:
    runs = 10 if quick else 30
    rows = []
    commands_shown = []
    for label, (path, _) in files.items():
        commands = {
            "7-Zip": ["7zz", "e", "-so", path],
            "xz": ["xz", "-dc", "--format=lzma", path],
            "ours": [MEASURED.bin / "bench_decoding", "--write", path],
        }
        measured = hyperfine(commands, env=dict(os.environ), runs=runs, warmup=3,
                             name=f"processes-{path.stem}")
        commands_shown.append(
            f"hyperfine -N --warmup 3 --runs {runs} " +
            " ".join(f"'{command_text(c)}'" for c in commands.values()))
        _, unpacked = lzma_sizes(path)
        ours = measured["ours"]["median"]
        row = [label]
        for name in commands:
            median = measured[name]["median"]
            row.append(f"{median * 1e3:.1f} ms ({unpacked / median / 1e6:.1f} MB/s)")
        row.append(f"{ours / measured['7-Zip']['median']:.2f}")
        row.append(f"{ours / measured['xz']['median']:.2f}")
        rows.append(row)
    results.note("Whole processes on the host, decoding the same .lzma file to standard output "
                 "(hyperfine sends it to /dev/null); *ours* is `bench_decoding --write`, "
                 "DecodePayload on the simulated Windows (Debian's liblzma 5.4.1). Medians:\n\n" +
                 "\n".join(f"- `{c}`" for c in commands_shown))
    results.table(["data", "7-Zip (`7zz e -so`)", "xz (`xz -dc --format=lzma`)", "ours",
                   "ours / 7-Zip", "ours / xz"], rows)
