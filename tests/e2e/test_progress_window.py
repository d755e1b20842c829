"""The progress window of a long run, on a real X display: it appears with the package's name as
its title, centred, and its bar moves; closing it cancels the run, with nothing started and
nothing left behind; a run left alone closes it before the setup program starts; a silent run
never shows it (see display.py for the display and its prefix). A package with a product name
and an icon of its author's shows both, and a Cancel given at any moment up to the decision to
start cancels, one given after it does not.

The package's setup program is the 32-bit probe with 48 MiB of random bytes behind it, packed
as LZMA1 with preset 0 (LZMA2 would store them, and copy them back in a moment). Random bytes do
not compress, LZMA1 codes every one of them, and the loader decodes them under wine at some
15 MB/s, so a run lasts a few seconds: the window, which opens one second after the
loader's start, stays up for most of it. The package takes seconds to build, so it is kept
under the e2e work folder between test runs, rebuilt only when the loader, the probe or
stubpack has changed.

The run of the package with the author's product name and icon leaves a picture of its window
in the e2e work folder (progress-window.png); with STUB32_UPDATE_SCREENSHOT=1 it also replaces
docs/progress-window.png."""

import concurrent.futures
import hashlib
import os
import random
import struct
import time
import unittest
from pathlib import Path

import display
from harness import (LIBRARY_LOADS, assert_system_folder_loads, relaying, require_loader,
                     require_stubpack)
from packages import PACKAGES, build_package
from probes import (assert_copy_in, assert_probe_ran, install_with_probe, probe_program,
                    temp_folder, temp_folder_listing)
from wine_helpers.prefix import E2E_TOOLS, REPO, WORK, RunResult

TITLE = "pkg.exe"  # the window's caption: the package's file name
PAYLOAD_MIB = 48
PAYLOAD_SEED = 4217
EXIT_USER_CANCELLED = 1602  # ERROR_INSTALL_USER_EXIT
BAR_FULL = 1000  # the position of a full bar (the loader's kProgressBarRange)
FILE_CREATE, FILE_DIRECTORY_FILE = 2, 0x1  # NtCreateFile: a new one; a folder
# Where wine reports the system DLLs of a process in a 32-bit prefix as loaded from: user32
# from the system folder, comctl32 from the side-by-side copy of Common Controls 6 that the
# manifest's dependency redirects its name to (a full path would give version 5 from the system
# folder).
WINDOW_LIBRARIES = {
    "user32.dll": "c:\\windows\\system32\\",
    "comctl32.dll": "c:\\windows\\winsxs\\x86_microsoft.windows.common-controls_6595b64144ccf1df_6.",
}
# The package of the author's product: its name and icon (a blue 32-pixel image for the task
# bar, an orange 16-pixel one for the title bar, every pixel alike).
PRODUCT_NAME = "Acme Big Setup"
BIG_ICON_ARGB = 0xFF2D6CDF
SMALL_ICON_ARGB = 0xFFF28C28
# The races' package: a shorter run (its window stays some 0.7 s), so that there can be many.
RACE_PAYLOAD_MIB = 24
# How long after the bar is full (the last piece read back) the races give their Cancel, in
# microseconds: before, at and after the decision to start.
CANCEL_AFTER_FULL_BAR_US = (0, 0, 100, 300, 600, 800, 1000, 1200, 1500, 2000, 3000, 5000, 8000, 15000)
# The window opens one second after the loader's start; a run shorter than this would end
# before it could, and its silence would prove nothing.
LONGER_THAN_THE_DELAY_SECONDS = 2.0
POLL_SECONDS = 0.05
PICTURE = WORK / "progress-window.png"
DOCS_PICTURE = REPO / "docs" / "progress-window.png"

DISPLAY = display.Display()
PREFIX = display.DisplayPrefix("prefix-display", "win32", DISPLAY)


def slow_package(name: str = "progress window", mib: int = PAYLOAD_MIB,
                 options: tuple[str, ...] = ()) -> Path:
    """The package of a few seconds' run, built once for its inputs and kept."""
    program = probe_program(32)
    inputs = hashlib.sha256()
    for data in (require_loader().read_bytes(), program, require_stubpack().read_bytes()):
        inputs.update(data)
    inputs.update(f"{mib} MiB, seed {PAYLOAD_SEED}, LZMA1 preset 0, {options}".encode())
    stamp = PACKAGES / name / "inputs.sha256"
    package = PACKAGES / name / "pkg.exe"
    if stamp.is_file() and stamp.read_text() == inputs.hexdigest() and package.is_file():
        return package
    payload = bytearray(program)
    generator = random.Random(PAYLOAD_SEED)
    for _ in range(mib):
        payload += generator.randbytes(1 << 20)
    build_package(name, setup32=bytes(payload),
                  options=("--format", "lzma1", "--preset", "0", *options))
    stamp.write_text(inputs.hexdigest())
    return package


def solid_icon_image(size: int, argb: int) -> bytes:
    """A 32-bit icon bitmap of one colour: BITMAPINFOHEADER (twice the height: colours, then
    the AND mask, all clear)."""
    pixels = struct.pack("<I", argb) * (size * size)
    mask = bytes(((size + 31) // 32 * 4) * size)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, len(pixels) + len(mask),
                         0, 0, 0, 0)
    return header + pixels + mask


def product_icon() -> bytes:
    """The .ico file of the author's product: the 32-pixel and the 16-pixel image."""
    images = [(32, solid_icon_image(32, BIG_ICON_ARGB)), (16, solid_icon_image(16, SMALL_ICON_ARGB))]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    body = b""
    for size, data in images:
        directory += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data),
                                 offset + len(body))
        body += data
    return directory + body


def product_package(mib: int) -> Path:
    """The package of the author's product, with `mib` MiB of payload."""
    icon = PACKAGES / "product icon.ico"
    icon.parent.mkdir(parents=True, exist_ok=True)
    icon.write_bytes(product_icon())
    return slow_package(f"product window {mib}", mib,
                        ("--version-info", f"ProductName={PRODUCT_NAME}",
                         "--version-info", "CompanyName=Acme", "--icon", str(icon)))


def is_coloured(r: int, g: int, b: int) -> bool:
    """Everything in the window is grey but the bar's filled part (and an active caption)."""
    return max(r, g, b) - min(r, g, b) > 60


def base_name(path: str) -> str:
    return path.rsplit("\\", 1)[-1].lower()


class Run:
    """A run of the loader in the background, while the case watches the screen."""

    def __init__(self, windows_path: str, parameters, environment, **options):
        self._executor = concurrent.futures.ThreadPoolExecutor(max_workers=1)
        self._future = self._executor.submit(PREFIX.run, windows_path, parameters,
                                             environment=environment, **options)
        self._executor.shutdown(wait=False)

    def running(self) -> bool:
        return not self._future.done()

    def result(self) -> RunResult:
        return self._future.result()


@unittest.skipIf(display.missing_tools(),
                 f"{', '.join(display.missing_tools())} missing; scripts/install-deps.sh "
                 "installs them")
class ProgressWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.package = slow_package()
        DISPLAY.start()
        cls.addClassCleanup(DISPLAY.stop)
        cls.addClassCleanup(PREFIX.kill_server)  # before the display ends
        cls.enterClassContext(relaying(PREFIX, LIBRARY_LOADS))
        cls.temp = temp_folder(PREFIX)
        # Watches the window from beside the loader (window_probe.c).
        cls.window_probe = PREFIX.install(E2E_TOOLS / "e2e-window-probe.exe", "window probe",
                                          "e2e-window-probe.exe")

    def start(self, case: str, parameters=(), *, sleep_ms: int = 0, package: Path | None = None,
              **options):
        """Starts the package for `case` (the slow one unless `package`); returns the run and
        its probe, whose report shows whether and when a setup program started."""
        windows_path, probe = install_with_probe(package or self.package, case, prefix=PREFIX)
        environment = probe.environment(sleep_ms=sleep_ms)
        return Run(windows_path, parameters, environment, **options), probe

    def wait_for_window(self, run: Run, title: str = TITLE) -> int:
        """The window, once it is on the screen; fails when the run ends without one."""
        while run.running():
            windows = DISPLAY.windows_titled(title, shown_only=True)
            if windows:
                self.assertEqual(len(windows), 1, windows)
                return windows[0]
            time.sleep(POLL_SECONDS)
        self.fail(f"the run ended without showing a window titled {title!r}\n"
                  f"{run.result().describe()}")

    def assert_window_libraries(self, result: RunResult, loaded: bool):
        """The window's libraries in the loader's process, where WINDOW_LIBRARIES says, when the
        window was shown, neither when it never was (a run that ends well shows no box either,
        so nothing else binds user32). Where it was, the loader asked for both from the system
        folder only: under the manifest's redirection a plain search would find the same
        comctl32, so only the call itself shows the difference."""
        found = {base_name(dll.path): dll.path for dll in result.loaded_dlls
                 if base_name(dll.path) in WINDOW_LIBRARIES}
        if not loaded:
            self.assertEqual(found, {}, result.describe())
            return
        self.assertEqual(set(found), set(WINDOW_LIBRARIES), result.describe())
        for name, path in found.items():
            self.assertTrue(path.lower().startswith(WINDOW_LIBRARIES[name]), path)
        for name in WINDOW_LIBRARIES:
            assert_system_folder_loads(self, result, name)

    def assert_cancelled(self, result: RunResult, probe, before: set[str]):
        """1602, no box, nothing started and nothing left in the temporary-files folder."""
        self.assertEqual(result.boxes, [], result.describe())
        self.assertEqual(result.exit_code, EXIT_USER_CANCELLED, result.describe())
        self.assertIsNone(probe.report(), "the setup program ran")
        self.assertEqual(temp_folder_listing(PREFIX), before)

    def test_closing_the_window_cancels_the_run(self):
        before = temp_folder_listing(PREFIX)
        run, probe = self.start("window closed", debug_channels=("+loaddll", "+file"))
        try:
            window = self.wait_for_window(run)
            frame = DISPLAY.geometry(window)
            early = DISPLAY.picture(window)
            time.sleep(0.5)
            later = DISPLAY.picture(window)
            DISPLAY.press(window, "alt+F4")  # the close box's key, as a user would
        finally:
            result = run.result()

        # Centred on the screen.
        self.assertLessEqual(abs(2 * frame.x + frame.width - display.SCREEN_WIDTH), 1, frame)
        self.assertLessEqual(abs(2 * frame.y + frame.height - display.SCREEN_HEIGHT), 1, frame)
        # The bar had begun and went on filling.
        early_fill, later_fill = early.count(is_coloured), later.count(is_coloured)
        self.assertGreater(early_fill, 0)
        self.assertGreater(later_fill, early_fill)

        self.assertEqual(result.boxes, [], result.describe())
        self.assertEqual(result.exit_code, EXIT_USER_CANCELLED, result.describe())
        self.assertIsNone(probe.report(), "the setup program ran")
        # The copy had been begun in its private folder in the temporary-files folder, and
        # was deleted again, with the folder.
        copies = [call.path for call in result.file_calls
                  if call.call == "NtCreateFile" and call.creation == FILE_CREATE
                  and not call.options & FILE_DIRECTORY_FILE
                  and call.path.lower().startswith(self.temp.lower())]
        self.assertEqual(len(copies), 1, result.describe())
        assert_copy_in(self, copies[0], self.temp)
        self.assertIn(copies[0], [call.path for call in result.file_calls
                                  if call.call == "DeleteFileW"])
        self.assertEqual(temp_folder_listing(PREFIX), before)
        self.assertEqual(DISPLAY.windows_titled(TITLE), [])
        self.assert_window_libraries(result, loaded=True)

    def test_window_carries_the_authors_product_name_and_icon(self):
        """Title: the package's ProductName; task-bar and title-bar icons: the package's own,
        each of its size; Esc still cancels."""
        before = temp_folder_listing(PREFIX)
        run, probe = self.start("product window", package=product_package(PAYLOAD_MIB),
                                debug_channels=("+loaddll",))
        try:
            window = self.wait_for_window(run, PRODUCT_NAME)
            # The title as the system holds it, beside the X window's name.
            identity = PREFIX.run_console(self.window_probe, [PRODUCT_NAME, "identity"])
            time.sleep(0.5)  # the bar a little filled, for the picture
            icons = DISPLAY.icons(window)
            PICTURE.write_bytes(DISPLAY.png(window))
            picture = DISPLAY.picture(window)
            DISPLAY.press(window, "Escape")
        finally:
            result = run.result()
        self.assertEqual(identity.exit_code, 0, identity)
        self.assertEqual(identity.stdout.decode("utf-8").splitlines(), [PRODUCT_NAME])
        # The icons the window was given (WM_SETICON), as wine hands them to task bars
        # (_NET_WM_ICON); a window given none shows wine's own logo there. WM_GETICON cannot be
        # asked from another process: under this wine the send fails.
        self.assertEqual(sorted(icons), [(16, 16), (32, 32)], "the sizes the package has")
        self.assertEqual(set(icons[(32, 32)]), {BIG_ICON_ARGB})
        self.assertEqual(set(icons[(16, 16)]), {SMALL_ICON_ARGB})
        # Wine draws the caption itself (no window manager), with the small icon in it.
        r, g, b = (SMALL_ICON_ARGB >> 16) & 0xFF, (SMALL_ICON_ARGB >> 8) & 0xFF, SMALL_ICON_ARGB & 0xFF
        self.assertGreaterEqual(picture.count(lambda *pixel: pixel == (r, g, b)), 16 * 16 // 2)
        self.assertEqual(DISPLAY.windows_titled(TITLE), [], "also titled with the file name")
        self.assert_cancelled(result, probe, before)
        self.assert_window_libraries(result, loaded=True)
        if os.environ.get("STUB32_UPDATE_SCREENSHOT") == "1":
            DOCS_PICTURE.write_bytes(PICTURE.read_bytes())

    def test_a_cancel_until_the_start_is_decided_cancels_and_one_after_it_does_not(self):
        """A Cancel (the button, Esc, Alt+F4) given through the system's input at moments spread
        over the window's life, and then many times close around its end: once the bar is full
        (the last piece read back), a few microseconds to milliseconds later, where the copy is
        sealed and the start decided. Each run either ends with 1602 and nothing started, or
        starts the setup program, never both; a Cancel given while the window still took input
        after it went in always cancels; sends after it stopped taking input must start the
        program in some runs (one given right at the edge may still be read by the last pass
        before the decision, and then cancels). The left-alone run shows that the window stops taking input and then goes
        at once."""
        package = product_package(RACE_PAYLOAD_MIB)

        def watched(case: str, mode: list[str]) -> tuple[RunResult, object, str]:
            run, probe = self.start(case, package=package)
            try:
                watch = PREFIX.run_console(self.window_probe, [PRODUCT_NAME, *mode])
            finally:
                result = run.result()
            self.assertEqual(watch.exit_code, 0, watch)
            return result, probe, watch.stdout.decode().strip()

        result, probe, line = watched("window watched", ["watch"])
        assert_probe_ran(self, result, probe, bits=32)
        _, lifetime, disabled = line.split()
        lifetime, disabled = int(lifetime), int(disabled)
        self.assertGreater(disabled, 0, "the window never stopped taking input")
        self.assertLessEqual(lifetime - disabled, 100, "it did not go at once after that")

        moments = [f"T{int(disabled * f)}" for f in (0.1, 0.5, 0.9)]
        moments += [f"P{position}+0" for position in (900, 990)]
        moments += [f"P{BAR_FULL}+{us}" for us in CANCEL_AFTER_FULL_BAR_US]
        kinds = ["click", "escape", "close"]
        before = temp_folder_listing(PREFIX)
        outcomes = []
        counts = {"cancelled while it took input": 0, "started, given after": 0, "either": 0}
        for i, moment in enumerate(moments):
            kind = kinds[i % len(kinds)]
            with self.subTest(moment=moment, kind=kind):
                result, probe, line = watched(f"cancel {i}", ["cancel", kind, moment])
                _, took_before, took_after = line.split()
                cancelled = result.exit_code == EXIT_USER_CANCELLED
                started = probe.report() is not None
                outcomes.append((moment, kind, took_before + took_after, cancelled))
                self.assertNotEqual(cancelled, started, result.describe())
                if cancelled:
                    self.assert_cancelled(result, probe, before)
                else:
                    assert_probe_ran(self, result, probe, bits=32)
                if took_after == "1":
                    self.assertTrue(cancelled, "a Cancel given while the window took input was "
                                               f"lost\n{result.describe()}")
                    counts["cancelled while it took input"] += 1
                elif took_before == "0" and started:
                    counts["started, given after"] += 1
                else:
                    # Given around the disabling: the last pass over the queued input may still
                    # read a click's release, and the start is decided only after that pass, so
                    # either end is right here, as long as it is only one of them.
                    counts["either"] += 1
        print(f"\nwindow for {lifetime} ms, input stopped at {disabled} ms; {counts}; "
              f"(moment, kind, took input before and after, cancelled): {outcomes}")
        # Both sides of the edge were reached, or the race proved nothing.
        self.assertGreater(counts["cancelled while it took input"], 0)
        self.assertGreater(counts["started, given after"], 0)

    def test_window_closes_before_the_setup_program_starts(self):
        """Left alone, the run goes to its end; the window is gone before the setup program
        starts (which here waits a while before it ends)."""
        run, probe = self.start("window left alone", sleep_ms=1000)
        looks_while_setup_ran = 0
        windows_while_setup_ran = set()
        try:
            self.wait_for_window(run)
            while run.running():
                if probe.report() is not None:  # first the start, then the screen
                    looks_while_setup_ran += 1
                    windows_while_setup_ran.update(DISPLAY.windows_titled(TITLE))
                time.sleep(POLL_SECONDS)
        finally:
            result = run.result()
        assert_probe_ran(self, result, probe, bits=32)
        self.assertGreater(looks_while_setup_ran, 0, "the screen was never seen while the "
                                                     "setup program ran")
        self.assertEqual(windows_while_setup_ran, set())

    def test_silent_run_shows_no_window(self):
        run, probe = self.start("silent run", ["/silent"], debug_channels=("+loaddll",))
        try:
            windows = set()
            while run.running():
                windows.update(DISPLAY.windows_titled(TITLE))
                time.sleep(POLL_SECONDS)
        finally:
            result = run.result()
        self.assertEqual(windows, set())
        self.assertGreater(result.seconds, LONGER_THAN_THE_DELAY_SECONDS, result.describe())
        assert_probe_ran(self, result, probe, bits=32)
        self.assert_window_libraries(result, loaded=False)


if __name__ == "__main__":
    unittest.main()
