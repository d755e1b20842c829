"""The test data: the .lzma files of the decoding and scaling measurements, and the setup
programs of the whole runs (the ~3 MB one, and the large ones of mixed data)."""

from __future__ import annotations

import hashlib
import os
import random
import subprocess
from pathlib import Path

from suite.common import (BIG, DATA, DLL64, EXE32, MEASURED, MiB, WINE64, command_text, log,
                          run, shown)

LARGE_SEED = 1
LARGE_DATA_TEXT = (
    "`bench/suite/data.py` (`large_program`) writes probe.exe (a GUI program that ends at once, "
    "kernel32 only) and behind it 1 MiB blocks from Python's `random.Random(1)`, in cycles of "
    "20 shuffled blocks: 8 of random bytes (40 %), 7 of text from a Zipf-weighted vocabulary "
    "of 5,000 made-up words, 3 of comma-separated records with counting fields, 2 of zeros; the "
    "file is exactly N MiB")


def make_lzma(out: Path, inputs: list[Path], *, preset: int = 6, size: int | None = None,
              raw: Path | None = None) -> str:
    arguments: list = [MEASURED.bin / "bench_make_lzma", "--preset", preset]
    if size is not None:
        arguments += ["--size", size]
    if raw is not None:
        arguments += ["--raw", raw]
    arguments += [out, *inputs]
    if not out.exists():
        log(f"making {shown(out)}")
        run(arguments)
    return command_text(arguments)


def decoding_data() -> dict[str, tuple[Path, str]]:
    """The three .lzma files of the decoding measurements, with the command that made each."""
    DATA.mkdir(parents=True, exist_ok=True)
    stripped = DATA / "riched20-stripped.dll"
    strip = ["x86_64-w64-mingw32-strip", "-o", stripped, DLL64]
    if not stripped.exists():
        run(strip)
    files = {
        "riched20.dll (x86-64)": (DATA / "riched20.lzma", make_lzma(DATA / "riched20.lzma", [DLL64])),
        "cmd.exe (i386)": (DATA / "cmd.lzma", make_lzma(DATA / "cmd.lzma", [EXE32])),
        "riched20.dll stripped": (DATA / "riched20-stripped.lzma",
                                  command_text(strip) + "; " +
                                  make_lzma(DATA / "riched20-stripped.lzma", [stripped])),
    }
    return files


def corpus_inputs() -> tuple[list[Path], list[Path]]:
    """Real programs for the scaling data: the compilers of the toolchains that the build
    installs, and the PE files of wine stripped of their debug data."""
    compilers = sorted(p for p in Path("/usr/lib/gcc").glob("*/*/*")
                       if p.name in ("cc1", "cc1plus", "lto1") and p.is_file())
    stripped_dir = DATA / "wine-stripped"
    stripped_dir.mkdir(parents=True, exist_ok=True)
    wine_files = sorted(p for p in WINE64.iterdir() if p.suffix in (".dll", ".exe"))
    pending = [p for p in wine_files if not (stripped_dir / p.name).exists()]
    processes = []
    for source in pending:
        processes.append(subprocess.Popen(
            ["x86_64-w64-mingw32-strip", "-o", str(stripped_dir / source.name), str(source)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if len(processes) >= (os.cpu_count() or 2) * 2:
            processes.pop(0).wait()
    for process in processes:
        process.wait()
    stripped = sorted(p for p in stripped_dir.iterdir() if p.stat().st_size > 200_000)
    return compilers, stripped


def scaling_data(sizes: tuple[int, ...]) -> tuple[dict[int, Path], str]:
    """scaling-N.lzma for each size: 1 MiB slices taken in turn from the compilers and from the
    stripped wine PE files (each stream read round and round), which compresses to about 30 %
    with preset 1 (each slice alone would compress like a program; no repeat lies within the
    4 MiB dictionary). Preset 1 keeps 512 MiB within a minute of compression."""
    compilers, stripped = corpus_inputs()
    files: dict[int, Path] = {}
    for mib in sizes:
        out = DATA / f"scaling-{mib}.lzma"
        files[mib] = out
        if out.exists():
            continue
        raw = DATA / f"scaling-{mib}.bin"
        with open(raw, "wb") as sink:
            streams = [ChainedFiles(compilers), ChainedFiles(stripped)]
            for i in range(mib):
                sink.write(streams[i % 2].read(MiB))
        make_lzma(out, [raw], preset=1)
        raw.unlink()
    how = ("`bench/run.py` writes N MiB in 1 MiB slices taken in turn from "
           "/usr/lib/gcc/*/*/{cc1,cc1plus,lto1} and from wine's x86-64 PE files stripped with "
           "`x86_64-w64-mingw32-strip` (those over 200 kB), then `build/bench/bench_make_lzma "
           "--preset 1 build/bench/data/scaling-N.lzma scaling-N.bin`")
    return files, how


class ChainedFiles:
    """The concatenation of files, read round and round."""

    def __init__(self, paths: list[Path]):
        self.paths = paths
        self.index = 0
        self.handle = open(paths[0], "rb")

    def read(self, count: int) -> bytes:
        chunks = []
        while count > 0:
            data = self.handle.read(count)
            if not data:
                self.handle.close()
                self.index = (self.index + 1) % len(self.paths)
                self.handle = open(self.paths[self.index], "rb")
                continue
            chunks.append(data)
            count -= len(data)
        return b"".join(chunks)


def mixed_block_writers(rng) -> dict:
    """Makers of 1 MiB blocks of four kinds: incompressible bytes, text from a Zipf-weighted
    vocabulary of made-up words, records of a comma-separated table, and zeros."""
    letters = "etaoinshrdlcumwfgypbvkjxqz"
    weights = [12.7, 9.1, 8.2, 7.5, 7.0, 6.7, 6.3, 6.1, 6.0, 4.3, 4.0, 2.8, 2.8, 2.4, 2.4, 2.2,
               2.0, 2.0, 1.9, 1.5, 1.0, 0.8, 0.2, 0.2, 0.1, 0.1]
    words: set[str] = set()
    while len(words) < 5000:
        length = min(12, int(rng.expovariate(1 / 5)) + 1)
        words.add("".join(rng.choices(letters, weights, k=length)))
    vocabulary = sorted(words)
    rng.shuffle(vocabulary)
    cumulative = []
    total = 0.0
    for rank in range(len(vocabulary)):
        total += 1 / (rank + 1)
        cumulative.append(total)

    def text(_index: int) -> bytes:
        lines, size = [], 0
        while size < MiB:
            line = " ".join(rng.choices(vocabulary, cum_weights=cumulative, k=12)) + ".\n"
            lines.append(line)
            size += len(line)
        return "".join(lines).encode()[:MiB]

    def records(index: int) -> bytes:
        rows, size, base, i = [], 0, rng.randrange(1 << 30), 0
        while size < MiB:
            row = (f"{index:06d},{base + i * 7:010d},item-{(base + i) % 977:04d},"
                   f"{(i * 37) % 1000:03d}.{i % 100:02d},OK\r\n")
            rows.append(row)
            size += len(row)
            i += 1
        return "".join(rows).encode()[:MiB]

    return {"random": lambda _index: rng.randbytes(MiB), "text": text, "records": records,
            "zeros": lambda _index: bytes(MiB)}


def large_program(mib: int, seed: int) -> Path:
    """A setup program of `mib` MiB: probe.exe (which ends at once) and behind it 1 MiB blocks
    from a fixed seed, in cycles of 20 shuffled blocks: 8 random, 7 text, 3 records, 2 zeros."""
    out = BIG / f"setup-{mib}m-seed{seed}.exe"
    if out.exists():
        return out
    BIG.mkdir(parents=True, exist_ok=True)
    log(f"writing {shown(out)}")
    rng = random.Random(seed)
    makers = mixed_block_writers(rng)
    kinds = ["random"] * 8 + ["text"] * 7 + ["records"] * 3 + ["zeros"] * 2
    partial = out.with_suffix(".partial")
    with open(partial, "wb") as sink:
        head = (MEASURED.win32 / "probe.exe").read_bytes()
        sink.write(head)
        left, index, cycle = mib * MiB - len(head), 0, []
        while left > 0:
            if not cycle:
                cycle = kinds[:]
                rng.shuffle(cycle)
            block = makers[cycle.pop()](index)[:left]
            sink.write(block)
            left -= len(block)
            index += 1
    partial.rename(out)
    return out


def riched20_setup() -> Path:
    """Section 5's setup program (probe.exe with riched20.dll behind it, ~3 MB) in
    build/bench/big, named by its SHA-256: the whole runs' baseline beside the large ones."""
    data = (MEASURED.win32 / "probe.exe").read_bytes() + DLL64.read_bytes()
    out = BIG / f"setup-riched20-{hashlib.sha256(data).hexdigest()[:10]}.exe"
    if not out.exists():
        BIG.mkdir(parents=True, exist_ok=True)
        out.write_bytes(data)
    return out
