"""The two stream forms under wine: packages of LZMA2 (stubpack's default) and of LZMA1 (every
package before it) run and prove their copies, and a loader image that does not read LZMA2 gets
no LZMA2 package.

- A real NSIS installer (tests/e2e/nsis/real_files.nsi, built with makensis, carrying some MiB of
  wine's DLLs in its own solid LZMA): already compressed, so LZMA2 stores it (no more than 0.1 %
  above its size) where LZMA1 makes it larger. Both packages run it; the installer checks its
  own data when it starts, so it runs only from a copy that is itself byte for byte.
- Pure code: the 32-bit probe with 6 MiB of wine's x86-64 DLLs behind its image (which it never
  reads). LZMA2 packs it within 0.5 % of LZMA1; both run, and the copy, caught while the probe
  runs, has the program's SHA-256.
- The loader image with its mark saying it reads no LZMA2 (as an image of an earlier step):
  `build` refuses an LZMA2 package behind it, exit 2 and one line, and builds --format lzma1."""

from __future__ import annotations

import hashlib
import os
import shutil
import subprocess
import unittest
from pathlib import Path

from harness import PREFIX64, STUB32, require_loader, require_stubpack
from packages import build_package
from probes import assert_probe_ran, install_with_probe, probe_program
from test_large_programs import CopyCatcher
from wine_helpers.prefix import WORK, HarnessError

NSIS_SCRIPT = Path(__file__).resolve().parent / "nsis" / "real_files.nsi"
NSIS_REPORT_VARIABLE = "STUB32_NSIS_REPORT"
NSIS_EXIT_CODE = 43
WINE32_DLLS = Path("/usr/lib/i386-linux-gnu/wine/i386-windows")
WINE64_DLLS = Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows")
INSTALLER_FILES = ("shell32.dll", "comctl32.dll", "windowscodecs.dll")
CODE_SIZE = 6 * 1024 * 1024
PROBE_EXIT_CODE = 17
PROBE_SLEEP_MS = 1500
CAPABILITY_MAGIC = bytes([0xB7]) + b"LoaderReads"
READS_LZMA2 = 1 << 1


def make_installer() -> bytes:
    folder = WORK / "stream-forms"
    files = folder / "files"
    shutil.rmtree(folder, ignore_errors=True)
    files.mkdir(parents=True)
    for name in INSTALLER_FILES:
        shutil.copyfile(WINE32_DLLS / name, files / name)
    output = folder / "installer.exe"
    done = subprocess.run(["makensis", "-V2", f"-DOUTFILE={output}", f"-DFILES={files}",
                           str(NSIS_SCRIPT)], capture_output=True, text=True, timeout=300,
                          check=False)
    if done.returncode != 0:
        raise HarnessError(f"makensis failed:\n{done.stdout}{done.stderr}")
    return output.read_bytes()


def pure_code() -> bytes:
    code = bytearray(probe_program(32))
    for dll in sorted(WINE64_DLLS.glob("*.dll")):
        if len(code) >= CODE_SIZE:
            break
        code += dll.read_bytes()
    return bytes(code[:CODE_SIZE])


def older_loader() -> Path:
    """The loader image with the LZMA2 bit of its mark cleared: what an image of an earlier step
    says it reads."""
    image = bytearray(require_loader().read_bytes())
    at = image.find(CAPABILITY_MAGIC)
    if at < 0 or image.find(CAPABILITY_MAGIC, at + 1) >= 0:
        raise HarnessError(f"{STUB32} does not carry its capability mark once")
    bits_at = at + len(CAPABILITY_MAGIC)
    bits = int.from_bytes(image[bits_at:bits_at + 4], "little")
    if not bits & READS_LZMA2:
        raise HarnessError(f"{STUB32}'s mark does not say it reads LZMA2")
    image[bits_at:bits_at + 4] = (bits & ~READS_LZMA2).to_bytes(4, "little")
    path = WORK / "stream-forms-loader" / "older.exe"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(bytes(image))
    return path


def packed_size(package) -> int:
    return package.info["packageHeader"]["Setup32"]["PackedSize"]


class StreamFormsTest(unittest.TestCase):
    def assert_form(self, package, form: str) -> None:
        self.assertEqual(package.info["packageHeader"]["LzmaProperties"]["form"], form)

    def run_installer(self, package, case: str) -> None:
        windows_path = PREFIX64.install(package.data, case)
        report = windows_path.rsplit("\\", 1)[0] + "\\nsis-report.txt"
        PREFIX64.host_path(report).unlink(missing_ok=True)
        result = PREFIX64.run(windows_path, ["/S"], environment={NSIS_REPORT_VARIABLE: report})
        self.assertEqual(result.exit_code, NSIS_EXIT_CODE, result.describe())
        self.assertEqual(result.boxes, [], result.describe())
        self.assertTrue(PREFIX64.host_path(report).exists(),
                        f"the installer did not run\n{result.describe()}")

    def test_a_real_nsis_installer_is_stored_by_lzma2_and_runs_from_either_form(self):
        installer = make_installer()
        self.assertGreater(len(installer), 4 * 1024 * 1024, "more than the proof keeps whole")
        packages = {form: build_package(f"nsis real files {form}", setup32=installer,
                                        options=("--format", form))
                    for form in ("lzma2", "lzma1")}
        sizes = {form: packed_size(package) for form, package in packages.items()}
        print(f"NSIS installer of {len(installer)} bytes: LZMA2 {sizes['lzma2']}, "
              f"LZMA1 {sizes['lzma1']}", flush=True)
        self.assertLessEqual(sizes["lzma2"] * 1000, len(installer) * 1001)
        self.assertGreater(sizes["lzma1"], sizes["lzma2"])
        for form, package in packages.items():
            with self.subTest(form):
                self.assert_form(package, form)
                self.run_installer(package, f"nsis real files {form}")

    def test_pure_code_packs_alike_in_both_forms_and_the_copy_is_the_program(self):
        program = pure_code()
        digest = hashlib.sha256(program).hexdigest()
        packages = {form: build_package(f"pure code {form}", setup32=program,
                                        options=("--format", form))
                    for form in ("lzma2", "lzma1")}
        sizes = {form: packed_size(package) for form, package in packages.items()}
        print(f"pure code of {len(program)} bytes: LZMA2 {sizes['lzma2']}, "
              f"LZMA1 {sizes['lzma1']}", flush=True)
        self.assertLessEqual(sizes["lzma2"] * 1000, sizes["lzma1"] * 1005)
        for form, package in packages.items():
            with self.subTest(form):
                self.assert_form(package, form)
                windows_path, probe = install_with_probe(package.data, f"pure code {form}",
                                                         prefix=PREFIX64)
                with CopyCatcher(probe) as catcher:
                    result = PREFIX64.run(windows_path, [], environment=probe.environment(
                        sleep_ms=PROBE_SLEEP_MS, exit_code=PROBE_EXIT_CODE))
                assert_probe_ran(self, result, probe, bits=32, exit_code=PROBE_EXIT_CODE)
                self.assertIsNotNone(catcher.file, "the copy could not be opened")
                with catcher.file:
                    self.assertEqual(os.fstat(catcher.file.fileno()).st_size, len(program))
                    self.assertEqual(hashlib.sha256(catcher.file.read()).hexdigest(), digest)

    def test_an_lzma2_package_is_refused_behind_a_loader_that_does_not_read_it(self):
        older = older_loader()
        folder = WORK / "stream-forms-loader"
        (folder / "probe.exe").write_bytes(probe_program(32))
        output = folder / "pkg.exe"
        output.unlink(missing_ok=True)
        command = [str(require_stubpack()), "build", "-o", str(output), "--loader", str(older),
                   "--setup32", str(folder / "probe.exe")]
        refused = subprocess.run(command, capture_output=True, text=True, timeout=120,
                                 check=False)
        self.assertEqual(refused.returncode, 2, refused.stderr)
        self.assertEqual(refused.stderr,
                         f"stubpack build: --loader {older}: this loader cannot read LZMA2 "
                         f"programs (build with --format lzma1, or with a newer loader)\n")
        self.assertFalse(output.exists(), "a refused build leaves nothing")
        built = subprocess.run(command + ["--format", "lzma1"], capture_output=True, text=True,
                               timeout=120, check=False)
        self.assertEqual(built.returncode, 0, built.stderr)
        windows_path, probe = install_with_probe(output.read_bytes(), "older loader lzma1",
                                                 prefix=PREFIX64)
        result = PREFIX64.run(windows_path, [], environment=probe.environment(
            exit_code=PROBE_EXIT_CODE))
        assert_probe_ran(self, result, probe, bits=32, exit_code=PROBE_EXIT_CODE)


if __name__ == "__main__":
    unittest.main()
