"""A private X display for the e2e cases that look at the loader's own windows.

The harness runs every other case without a display, and wine then draws nothing. The cases that
need to see a window start an Xvfb server of their own, run the loader in a wine prefix of their
own whose programs draw on it (DisplayPrefix), and look at the screen with xdotool (find a
window by its title, give it the keyboard focus, press keys) and ImageMagick's import (take a
picture of one window).

The server has no window manager, so the prefix's windows are unmanaged (wine's X11 driver
setting "Managed" = "N"): wine then draws each window's frame and caption itself, as Windows
does, and does not wait, two seconds each time and in vain, for a window manager to confirm
that a window it hides has gone.
"""

from __future__ import annotations

import atexit
import dataclasses
import os
import re
import select
import shutil
import subprocess
from pathlib import Path

from wine_helpers.prefix import HarnessError, Prefix

# The programs these cases need, and the Debian package of each (scripts/install-deps.sh
# installs them).
REQUIRED_TOOLS = {"Xvfb": "xvfb", "xdotool": "xdotool", "import": "imagemagick",
                  "xprop": "x11-utils"}

# Debian's fonts-wine.
WINE_FONTS = Path("/usr/share/wine/fonts")

SCREEN_WIDTH = 1024
SCREEN_HEIGHT = 768
TOOL_TIMEOUT_SECONDS = 20
START_TIMEOUT_SECONDS = 20


def missing_tools() -> list[str]:
    """The packages of the required programs that are not installed."""
    return [package for tool, package in REQUIRED_TOOLS.items() if shutil.which(tool) is None]


def _exact_title(title: str) -> str:
    """A POSIX extended regular expression (xdotool's) that matches exactly `title`."""
    return "^" + re.sub(r"([][\\.^$*+?(){}|])", r"\\\1", title) + "$"


@dataclasses.dataclass(frozen=True)
class Geometry:
    x: int
    y: int
    width: int
    height: int


@dataclasses.dataclass(frozen=True)
class Picture:
    """A window's pixels, as RGB triples row by row."""

    width: int
    height: int
    rgb: bytes

    def count(self, predicate) -> int:
        """How many pixels the predicate (r, g, b) -> bool accepts."""
        rgb = self.rgb
        return sum(1 for i in range(0, len(rgb), 3) if predicate(rgb[i], rgb[i + 1], rgb[i + 2]))


def _parse_ppm(data: bytes) -> Picture:
    """A binary PPM (P6, 8 bits per channel) as ImageMagick writes it."""
    match = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
    if not match:
        raise HarnessError(f"not an 8-bit PPM picture: {data[:20]!r}")
    width, height = int(match.group(1)), int(match.group(2))
    rgb = data[match.end():]
    if len(rgb) != width * height * 3:
        raise HarnessError(f"PPM of {width}x{height} with {len(rgb)} bytes of pixels")
    return Picture(width, height, rgb)


class Display:
    """An Xvfb server on the first free display number, for as long as the cases need it."""

    def __init__(self):
        self.name: str | None = None
        self._server: subprocess.Popen | None = None

    def start(self) -> None:
        if self._server is not None:
            return
        read_end, write_end = os.pipe()
        try:
            # -displayfd: the server picks a free number and writes it to the pipe once it
            # accepts connections.
            self._server = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                 f"{SCREEN_WIDTH}x{SCREEN_HEIGHT}x24", "-nolisten", "tcp"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
            os.close(write_end)
            write_end = -1
            number = b""
            while not number.endswith(b"\n"):
                ready, _, _ = select.select([read_end], [], [], START_TIMEOUT_SECONDS)
                chunk = os.read(read_end, 16) if ready else b""
                if not chunk:
                    self.stop()
                    raise HarnessError("Xvfb did not start")
                number += chunk
        finally:
            os.close(read_end)
            if write_end >= 0:
                os.close(write_end)
        self.name = ":" + number.decode().strip()
        atexit.register(self.stop)  # also when the run is interrupted before its cleanups

    def stop(self) -> None:
        if self._server is not None:
            self._server.terminate()
            try:
                self._server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._server.kill()
                self._server.wait()
            self._server = None
            self.name = None

    def _tool(self, *arguments: str, accept=(0,)) -> subprocess.CompletedProcess:
        if self.name is None:
            raise HarnessError("the display has not been started")
        environment = dict(os.environ, DISPLAY=self.name)
        try:
            completed = subprocess.run(arguments, env=environment, stdin=subprocess.DEVNULL,
                                       capture_output=True, timeout=TOOL_TIMEOUT_SECONDS,
                                       check=False)
        except subprocess.TimeoutExpired:
            raise HarnessError(f"{' '.join(arguments)} did not end within "
                               f"{TOOL_TIMEOUT_SECONDS} s") from None
        if completed.returncode not in accept:
            raise HarnessError(f"{' '.join(arguments)} failed with exit code "
                               f"{completed.returncode}: {completed.stderr.decode(errors='replace')}")
        return completed

    def windows_titled(self, title: str, *, shown_only: bool = False) -> list[int]:
        """The X windows whose title is exactly `title`: every one that exists, or only those
        on the screen."""
        options = ["--onlyvisible"] if shown_only else []
        # xdotool ends with 1 when it finds nothing.
        completed = self._tool("xdotool", "search", *options, "--name", _exact_title(title),
                               accept=(0, 1))
        return [int(line) for line in completed.stdout.split()]

    def geometry(self, window: int) -> Geometry:
        completed = self._tool("xdotool", "getwindowgeometry", "--shell", str(window))
        values = dict(line.split("=", 1) for line in completed.stdout.decode().split())
        return Geometry(int(values["X"]), int(values["Y"]), int(values["WIDTH"]),
                        int(values["HEIGHT"]))

    def icons(self, window: int) -> dict[tuple[int, int], list[int]]:
        """The icons wine gave `window` for task bars (its _NET_WM_ICON, made from the icons the
        program set): each size's pixels, ARGB, row by row."""
        completed = self._tool("xprop", "-id", str(window), "-notype", "32c", "_NET_WM_ICON")
        text = completed.stdout.decode()
        if "=" not in text:
            return {}
        numbers = [int(n) for n in text.split("=", 1)[1].replace(",", " ").split()]
        icons = {}
        while len(numbers) >= 2:
            width, height = numbers[0], numbers[1]
            icons[(width, height)] = numbers[2:2 + width * height]
            numbers = numbers[2 + width * height:]
        return icons

    def press(self, window: int, keys: str) -> None:
        """Gives `window` the keyboard focus, then presses `keys` (xdotool's names: "Escape",
        "alt+F4")."""
        self._tool("xdotool", "windowfocus", "--sync", str(window))
        self._tool("xdotool", "key", "--clearmodifiers", keys)

    def picture(self, window: int) -> Picture:
        return _parse_ppm(self._tool("import", "-window", str(window), "-depth", "8",
                                     "ppm:-").stdout)

    def png(self, window: int) -> bytes:
        """A PNG picture of the window alone, as small as ImageMagick makes it."""
        return self._tool("import", "-window", str(window), "-strip", "-define",
                          "png:compression-level=9", "png:-").stdout


class DisplayPrefix(Prefix):
    """A wine prefix whose programs (its desktop included) draw on `display`."""

    def __init__(self, name: str, arch: str, display: Display):
        super().__init__(name, arch)
        self.display = display

    def _environment(self, winedebug: str = "-all",
                     extra: dict[str, str] | None = None) -> dict[str, str]:
        env = super()._environment(winedebug, extra)
        if self.display.name is not None:  # none any more when the server is ended at the end
            env["DISPLAY"] = self.display.name
        return env

    def ensure(self) -> None:
        if self._ready:
            return
        super().ensure()
        self._wine("wine", "reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Managed",
                   "/d", "N", "/f")
        # Wine's own Tahoma (its "MS Shell Dlg") and Marlett (the glyphs of the caption's
        # buttons), which Debian's wine does not find by itself: windows then look as they do on
        # Windows, and not in whatever sans-serif font the host has.
        fonts = self.path / "drive_c" / "windows" / "Fonts"
        fonts.mkdir(parents=True, exist_ok=True)
        for font in sorted(WINE_FONTS.glob("*.ttf")):
            shutil.copyfile(font, fonts / font.name)
