"""5. Whole runs under wine, kept warm: our package, an NSIS installer with the same payload
and a kernel32-only floor; start-up with and without user32 and shell32 imported, and from a
network drive."""

from __future__ import annotations

import shutil
from pathlib import Path

from suite.common import (BENCH, DLL64, MEASURED, REPO, WINE32, Wine, command_text, hyperfine,
                          imports, relinked_loader, run)
from suite.results import Results


def mpr_imports() -> str:
    return "imports: " + imports(WINE32 / "mpr.dll")


def measure_whole_runs(results: Results, wine: Wine, decode_ms: dict[str, float],
                       quick: bool) -> None:
    runs, rounds = (5, 3) if quick else (5, 6)
    setup = BENCH / "setup.exe"  # the probe with the ~3 MB DLL appended
    setup.write_bytes((MEASURED.win32 / "probe.exe").read_bytes() + DLL64.read_bytes())
    package = wine.drive_c("pkg.exe")
    stubpack = [MEASURED.stubpack, "build", "-o", package, "--setup32", setup,
                "--preset", "6", "--dict", "4M"]
    run(stubpack)
    eager_loader = relinked_loader(None, ["-Wl,-u,_MessageBoxW@16", "-Wl,-u,_MessageBoxA@16",
                                          "-Wl,-u,_ShellExecuteExW@4"],
                                   BENCH / "stub32-eager-imports.exe")
    eager = wine.drive_c("pkg-eager-imports.exe")
    run([*stubpack[:3], eager, *stubpack[4:], "--loader", eager_loader])

    nsis_out = wine.drive_c("nsis.exe")
    nsis = ["makensis", "-V2", f"-DSETUP={setup}", f"-DOUTFILE={nsis_out}",
            REPO / "bench" / "nsis" / "installer.nsi"]
    run(nsis)
    floor = wine.drive_c("floor.exe")
    shutil.copy(MEASURED.win32 / "floor.exe", floor)
    shutil.copy(setup, floor.with_name("floor.exe.data"))
    probe = wine.drive_c("probe.exe")
    shutil.copy(MEASURED.win32 / "probe.exe", probe)
    probe_user32 = wine.drive_c("probe_user32.exe")
    shutil.copy(MEASURED.win32 / "probe_user32.exe", probe_user32)

    commands = {
        "a": ["wine", Wine.windows_path(package)],
        "b": ["wine", Wine.windows_path(nsis_out)],
        "c": ["wine", Wine.windows_path(floor)],
        "eager": ["wine", Wine.windows_path(eager)],
        "network": ["wine", Wine.network_path(package)],
        "probe": ["wine", Wine.windows_path(probe)],
        "probe_user32": ["wine", Wine.windows_path(probe_user32)],
    }
    measured = hyperfine(commands, env=wine.env, runs=runs, warmup=3, name="whole-runs",
                         rounds=rounds)
    median = {k: v["median"] * 1e3 for k, v in measured.items()}
    decode = decode_ms["riched20.dll (x86-64)"]
    floor_decode = decode_ms["riched20.dll (x86-64) floor"]
    sizes = {k: Path(p).stat().st_size for k, p in
             (("a", package), ("b", nsis_out), ("eager", eager))}
    results.section(
        "5. Whole runs under wine",
        "The setup program: `bench/win32/probe.exe` (a GUI program that ends at once, kernel32 "
        f"only) with riched20.dll ({DLL64.stat().st_size:,} bytes) appended: {setup.stat().st_size:,} "
        "bytes. Wine kept warm: a persistent `wineserver -p` and `keep_desktop.exe` (a hidden "
        "window) holding the desktop process open outside the timed runs. "
        f"{rounds} rounds of `hyperfine -N --warmup 3 --runs {runs}` with all seven commands "
        f"(JSON in build/bench/hyperfine-whole-runs-*.json), so that each ran {runs * rounds} "
        "times, spread over the whole measurement; medians of all the runs.\n\n"
        f"- (a) `{command_text(stubpack)}`\n"
        f"- (b) `{command_text(nsis)}` (bench/nsis/installer.nsi: `SetCompressor /SOLID lzma`, "
        "4 MiB dictionary, `SilentInstall silent`, `RequestExecutionLevel user`, extract to "
        "`$TEMP`, `ExecWait`, delete)\n"
        "- (c) `floor.exe` with the setup program beside it as floor.exe.data: one read, one "
        "write into the temporary folder, `CreateProcessW`, wait, delete; kernel32 only\n"
        "- (a, eager imports): the same package made with a stub32.exe linked again from the "
        "same objects with `-Wl,-u,_MessageBoxW@16 -Wl,-u,_MessageBoxA@16 "
        "-Wl,-u,_ShellExecuteExW@4`, so that user32 and shell32 are imported as before "
        f"(imports: {imports(eager_loader)}; now: {imports(MEASURED.stub32)})\n"
        f"- (a, network drive): the package (a) run as {Wine.network_path(package)}, a drive "
        "that wine reports as remote: the loader asks mpr.dll for the network form of its "
        "path, as it used to on every drive-letter path")
    rows = [
        ["(a) stub32 package", f"{sizes['a']:,}", f"{median['a']:.1f}", f"`{command_text(commands['a'])}`"],
        ["(b) NSIS installer", f"{sizes['b']:,}", f"{median['b']:.1f}", f"`{command_text(commands['b'])}`"],
        ["(c) floor", "", f"{median['c']:.1f}", f"`{command_text(commands['c'])}`"],
        ["(a) with user32 and shell32 imported", f"{sizes['eager']:,}", f"{median['eager']:.1f}",
         f"`{command_text(commands['eager'])}`"],
        ["(a) from a network drive (the loader asks mpr for the path's network form)",
         f"{sizes['a']:,}", f"{median['network']:.1f}", f"`{command_text(commands['network'])}`"],
        ["probe.exe alone", "", f"{median['probe']:.1f}", f"`{command_text(commands['probe'])}`"],
        ["probe_user32.exe alone (imports user32)", "", f"{median['probe_user32']:.1f}",
         f"`{command_text(commands['probe_user32'])}`"],
    ]
    results.table(["run", "file bytes", "median ms", "command"], rows)
    ab = median["a"] / median["b"]
    ac = median["a"] / median["c"]
    allowed = 1.15 * median["c"] + decode
    overhead = median["a"] - median["c"] - decode
    needed = 0.45 * median["b"] - (median["a"] - decode)  # the decode time that would reach 0.45
    results.note(
        f"(a)/(b) = {ab:.3f}; (a)/(c) = {ac:.3f}. The decode alone (the loader's decoder, "
        f"PieceDecoder, on this payload under wine, section 2) takes {decode:.1f} ms, so the bound for (a) is "
        f"1.15 × (c) + decode = {allowed:.1f} ms; (a) − (c) − decode = {overhead:+.1f} ms "
        "(the floor reads and writes the whole 3 MB setup program; the loader reads the "
        "compressed bytes, writes the copy and reads it back for its proof). For (a)/(b) = 0.45 with everything else as it is, the decode "
        f"would have to take at most 0.45 × (b) − ((a) − decode) = {needed:.1f} ms" +
        (f", {floor_decode / needed:.1f} times as fast as liblzma's own floor decode of this "
         f"payload ({floor_decode:.1f} ms).\n\n" if needed > 0 else
         f": not even a decode of no time would do (liblzma's floor: {floor_decode:.1f} ms).\n\n") +
        f"Start-up: a successful run from a local drive loads no DLL at run time. Importing "
        f"user32 and shell32 instead: {median['eager'] - median['a']:+.1f} ms on the whole run "
        f"({median['eager']:.1f} against {median['a']:.1f} ms); user32 alone on the probe: "
        f"{median['probe_user32'] - median['probe']:+.1f} ms. Asking mpr for the network form "
        f"of the path, as every run from a drive letter did before the loader first asked "
        f"GetDriveTypeW: {median['network'] - median['a']:+.1f} ms ({median['network']:.1f} "
        f"against {median['a']:.1f} ms), since wine's mpr.dll imports user32 ({mpr_imports()}). "
        "The loader now asks only where the drive is remote or of unknown type.")
    results.target("(a)/(b) at most 0.45", f"{ab:.3f}", ab <= 0.45)
    results.target("(a)/(c) at most 1.15 plus the decode time",
                   f"(a) {median['a']:.1f} ms against 1.15 × {median['c']:.1f} + {decode:.1f} = "
                   f"{allowed:.1f} ms", median["a"] <= allowed)
    results.headlines.append(
        f"Whole run under wine, ~3 MB payload: stub32 package {median['a']:.0f} ms, NSIS "
        f"{median['b']:.0f} ms ((a)/(b) = {ab:.2f}), kernel32-only floor {median['c']:.0f} ms "
        f"((a)/(c) = {ac:.2f}, decode {decode:.0f} ms); with user32 and shell32 imported "
        f"{median['eager']:.0f} ms, and {median['network']:.0f} ms when mpr is asked for the "
        f"path's network form (now only on network drives)")
