"""2b. liblzma 5.4.1 (bookworm) beside the newest xz source Debian offers (trixie), built with
the same flags, on the host and as the i686 build under wine, and the loader relinked with
each."""

from __future__ import annotations

import os
import re
import shutil
import statistics
from pathlib import Path

from suite.common import (BENCH, DEPS, MEASURED, REPO, Wine, google_benchmark, i686_lines,
                          icon_bytes, log, loader_liblzma_source, relinked_loader, run, shown,
                          source_version)
from suite.results import Results

LIBLZMA_ROUNDS = 4  # turns of the two liblzma versions
TRIXIE_SOURCES = "deb-src http://deb.debian.org/debian trixie main\n"
LIBLZMA_SCRIPT = REPO / "scripts" / "build-liblzma-mingw.sh"
# The C flags of the Windows build's liblzma, as that script passes them.
LIBLZMA_CFLAGS = re.search(r'-DCMAKE_C_FLAGS="([^"]*)"', LIBLZMA_SCRIPT.read_text()).group(1)


def fetch_trixie_xz() -> tuple[Path | None, str]:
    """The newest xz-utils source Debian offers (trixie's), as the Windows build fetches it
    (scripts/fetch-xz-source.sh). Returns its folder, or None and why not."""
    fetched = run([REPO / "scripts" / "fetch-xz-source.sh", DEPS], check=False, timeout=600)
    if fetched.returncode != 0:
        return None, (f"`scripts/fetch-xz-source.sh build/deps` could not fetch it (a "
                      f"`{TRIXIE_SOURCES.strip()}` line)")
    return Path(fetched.stdout.strip()), "`scripts/fetch-xz-source.sh build/deps`"


def i686_liblzma(which: str) -> tuple[Path, Path]:
    """A static i686 liblzma built as the Windows build's own (scripts/build-liblzma-mingw.sh)
    from `which` source: "host" is bookworm's (the installed liblzma-dev's version), "newest"
    the newest Debian offers. Returns its folder and the source it was built from."""
    label = f"i686-{which}"
    run([LIBLZMA_SCRIPT, DEPS, REPO / "cmake" / "mingw-i686.cmake", label, which], timeout=1800)
    prefix = DEPS / f"liblzma-{label}"
    return prefix, Path((prefix / "source").read_text().strip())


def host_liblzma(source: Path, prefix: Path) -> Path:
    """A static liblzma for the host from `source`, with the Windows build's flags. Not by
    scripts/build-liblzma-mingw.sh, which builds for a Windows toolchain only: this one is for
    the host's compiler, and position-independent, as the host benchmark links it into a PIE."""
    library = prefix / "lib" / "liblzma.a"
    if library.exists():
        return prefix
    build = prefix.parent / (prefix.name + "-build")
    run(["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
         "-DBUILD_SHARED_LIBS=OFF", f"-DCMAKE_C_FLAGS={LIBLZMA_CFLAGS}",
         "-DCMAKE_POSITION_INDEPENDENT_CODE=ON"])
    run(["cmake", "--build", build, "--target", "liblzma", f"-j{os.cpu_count() or 2}"])
    (prefix / "lib").mkdir(parents=True, exist_ok=True)
    (prefix / "include").mkdir(parents=True, exist_ok=True)
    shutil.copy(build / "liblzma.a", library)
    api = source / "src" / "liblzma" / "api"
    shutil.copy(api / "lzma.h", prefix / "include")
    shutil.copytree(api / "lzma", prefix / "include" / "lzma", dirs_exist_ok=True)
    return prefix


def host_decoder_with(liblzma: Path, version: str) -> Path:
    """bench_decoding linked against a static liblzma, in a host build of its own."""
    build = BENCH / f"host-xz-{version}"
    run(["cmake", "-S", REPO, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
         "-DSTUB32_SANITIZE=OFF", f"-DREPO_BUILD_DIR={build / 'out'}",
         f"-DBENCH_LIBLZMA={liblzma / 'lib' / 'liblzma.a'}",
         f"-DBENCH_LIBLZMA_INCLUDE={liblzma / 'include'}"])
    run(["cmake", "--build", build, "--target", "bench_decoding", f"-j{os.cpu_count() or 2}"],
        timeout=1800)
    return build / "out" / "bench" / "bench_decoding"


def i686_decoder_with(liblzma: Path, version: str) -> Path:
    """decode_bench.exe linked against another i686 liblzma."""
    build = BENCH / f"win32-xz-{version}"
    sources = loader_core_sources()
    run(["cmake", "-S", REPO / "bench" / "win32", "-B", build,
         f"-DCMAKE_TOOLCHAIN_FILE={REPO / 'cmake' / 'mingw-i686.cmake'}",
         "-DCMAKE_BUILD_TYPE=Release", f"-DSTUB32_SOURCE_DIR={REPO}",
         f"-DLOADER_CORE_SOURCES={';'.join(sources)}", f"-DBENCH_LZMA_I686={liblzma}",
         f"-DBENCH_SUFFIX=-xz{version}", f"-DBENCH_OUTPUT_DIR={MEASURED.win32}",
         f"-DSTUB32_7ZIP_SOURCE={sdk_source()}"])
    run(["cmake", "--build", build, "--target", "decode_bench", f"-j{os.cpu_count() or 2}"])
    return MEASURED.win32 / f"decode_bench-xz{version}.exe"


def sdk_source() -> Path:
    """Debian's 7zip source (the LZMA SDK's C sources in C/), where the builds find it
    (cmake/7zip-source.cmake): scripts/fetch-7zip-source.sh fetches it once and prints its
    folder."""
    return Path(run([REPO / "scripts" / "fetch-7zip-source.sh", DEPS], timeout=600).stdout.strip())


def loader_core_sources() -> list[str]:
    """Every layer's sources, as CMakeLists.txt lists them (set(STUB32_<LAYER>_SOURCES ...))."""
    text = (REPO / "CMakeLists.txt").read_text()
    blocks = re.findall(r"set\(STUB32_\w+_SOURCES(.*?)\)", text, re.S)
    return [source for block in blocks for source in block.split()]


def measure_liblzma_versions(results: Results, wine: Wine, files: dict[str, tuple[Path, str]],
                             quick: bool) -> None:
    trixie_source, how = fetch_trixie_xz()
    i686_libs = {"host": i686_liblzma("host")}
    bookworm_source = i686_libs["host"][1]
    results.section("2b. liblzma versions",
                    f"bookworm's source (`apt-get source xz-utils`, the installed liblzma-dev's "
                    f"version): `{shown(bookworm_source)}`; "
                    f"the newest Debian offers (a `{TRIXIE_SOURCES.strip()}` line, `apt-get "
                    f"source xz-utils=VERSION` into build/deps/src-trixie with apt's lists kept "
                    f"under build/deps/apt-trixie, so that the system's sources stay as they "
                    f"are): " + (f"`{shown(trixie_source)}`, by {how}" if trixie_source else how)
                    + f". The Windows build now links `{shown(loader_liblzma_source())}`.")
    if trixie_source is None:
        results.note("Trixie's source could not be had: only 5.4.1 was measured.")
        results.target("liblzma from trixie measured", how, None)
        return
    i686_libs["newest"] = i686_liblzma("newest")
    if i686_libs["newest"][1] != trixie_source:
        raise RuntimeError(f"{shown(LIBLZMA_SCRIPT)} built {i686_libs['newest'][1]}, "
                           f"not {trixie_source}")
    versions = {source_version(source): (source, lib) for lib, source in i686_libs.values()}
    host_rates: dict[str, dict[str, float]] = {}
    i686_rates: dict[str, dict[str, float]] = {}
    commands = []
    paths = [path for path, _ in files.values()]
    builds: dict[str, tuple[Path, Path]] = {}
    for version, (source, i686_lib) in versions.items():
        log(f"liblzma {version}: host build")
        host_lib = host_liblzma(source, DEPS / f"liblzma-host-{version}")
        builds[version] = (host_decoder_with(host_lib, version), i686_decoder_with(i686_lib, version))
        loader = relinked_loader(i686_lib, [], BENCH / f"stub32-xz{version}.exe")
        i686_rates[version] = {"image": loader.stat().st_size - icon_bytes()}
        host_rates[version] = {}
    # The versions take turns, round after round: on this shared machine a drift between one
    # version's runs and the other's would otherwise pass for a difference between them.
    host_samples: dict[str, dict[str, list[float]]] = {v: {} for v in versions}
    i686_samples: dict[str, dict[str, list[float]]] = {v: {} for v in versions}
    for round_number in range(LIBLZMA_ROUNDS):
        for version, (binary, exe) in builds.items():
            medians, command = google_benchmark(binary, paths, repetitions=3 if quick else 5,
                                                min_time=None)
            if round_number == 0:
                commands.append(command)
            for p in paths:
                host_samples[version].setdefault(p.stem, []).append(
                    medians[f"LiblzmaFloor/{p.stem}"]["bytes_per_second"] / 1e6)
                host_samples[version].setdefault(f"payload-{p.stem}", []).append(
                    medians[f"DecodePayload/{p.stem}"]["bytes_per_second"] / 1e6)
            for path in paths:
                lines, i686_command = i686_lines(wine, exe, "--rates", Wine.windows_path(path),
                                                 "10" if quick else "15")
                if round_number == 0:
                    commands.append(i686_command)
                by = {line["method"]: line for line in lines if "median_ms" in line}
                i686_samples[version].setdefault(path.stem, []).append(
                    float(by["LiblzmaFloor"]["median_mbps"]))
                i686_samples[version].setdefault(f"payload-{path.stem}", []).append(
                    float(by["DecodePayload"]["median_mbps"]))
    for version in versions:
        host_rates[version].update({k: statistics.median(v) for k, v in host_samples[version].items()})
        i686_rates[version].update({k: statistics.median(v) for k, v in i686_samples[version].items()})
    old, new = list(versions)
    rows = []
    for label, (path, _) in files.items():
        stem = path.stem
        rows.append([label, "host x86-64 floor", f"{host_rates[old][stem]:.1f}",
                     f"{host_rates[new][stem]:.1f}", f"{host_rates[new][stem] / host_rates[old][stem]:.3f}"])
        rows.append([label, "host DecodePayload", f"{host_rates[old]['payload-' + stem]:.1f}",
                     f"{host_rates[new]['payload-' + stem]:.1f}",
                     f"{host_rates[new]['payload-' + stem] / host_rates[old]['payload-' + stem]:.3f}"])
        rows.append([label, "i686 under wine, floor", f"{i686_rates[old][stem]:.1f}",
                     f"{i686_rates[new][stem]:.1f}", f"{i686_rates[new][stem] / i686_rates[old][stem]:.3f}"])
        rows.append([label, "i686 under wine, DecodePayload", f"{i686_rates[old]['payload-' + stem]:.1f}",
                     f"{i686_rates[new]['payload-' + stem]:.1f}",
                     f"{i686_rates[new]['payload-' + stem] / i686_rates[old]['payload-' + stem]:.3f}"])
    rows.append(["stub32.exe without the icon", "bytes", f"{i686_rates[old]['image']:,}",
                 f"{i686_rates[new]['image']:,}",
                 f"{i686_rates[new]['image'] / i686_rates[old]['image']:.3f}"])
    results.note(f"Both built from source with the same flags (`cmake -DCMAKE_BUILD_TYPE=Release "
                 f"-DBUILD_SHARED_LIBS=OFF -DCMAKE_C_FLAGS='{LIBLZMA_CFLAGS}'`, target liblzma; "
                 f"for i686 by `{shown(LIBLZMA_SCRIPT)}` with cmake/mingw-i686.cmake, for the host "
                 f"position-independent), the loader relinked with each. "
                 f"MB/s of decoded bytes: each command below ran {LIBLZMA_ROUNDS} times, the two "
                 f"versions taking turns, and each figure is the median of its runs' medians. "
                 f"Commands:\n\n" +
                 "\n".join(f"- `{c}`" for c in commands))
    results.table(["data", "measure", f"liblzma {old}", f"liblzma {new}", f"{new} / {old}"], rows)
    i686_gain = statistics.median(
        i686_rates[new][f"payload-{p.stem}"] / i686_rates[old][f"payload-{p.stem}"] for p in paths)
    host_gain = statistics.median(
        host_rates[new][f"payload-{p.stem}"] / host_rates[old][f"payload-{p.stem}"] for p in paths)
    kept = source_version(loader_liblzma_source())
    results.note(f"Median gain of DecodePayload with {new} over {old}: ×{i686_gain:.3f} on the "
                 f"i686 build under wine, ×{host_gain:.3f} on the host. The Windows build "
                 f"(scripts/build-liblzma-mingw.sh) takes trixie's source when it can be had: "
                 f"it links {kept}.")
    results.target(f"liblzma {new} kept if faster than {old}",
                   f"i686 DecodePayload ×{i686_gain:.3f}, host ×{host_gain:.3f}; stub32.exe links {kept}",
                   (i686_gain > 1.0) == (kept == new))
    results.headlines.append(f"liblzma {new} (trixie) against {old}: ×{i686_gain:.3f} on the "
                             f"i686 build, ×{host_gain:.3f} on the host")
