"""What the end-to-end cases share: the build products they run, the two wine prefixes they run
them in (made by wine_helpers/prefix.py; wine_helpers/trace.py reads what the runs did), and the
assertions on a run's outcome.

Message boxes are read from a WINEDEBUG=+relay trace limited to MessageBoxW and MessageBoxA. A
string that wine cut short in its trace comes back with its `truncated` flag set and is compared
as a prefix (see assert_box). The same trace holds wine's own account of each ShellExecuteExW
call (channel "exec"): verb, file, parameters, folder, mask and show command, as the call
received them.
"""

from __future__ import annotations

import contextlib
import functools
import struct
from pathlib import Path

from wine_helpers.prefix import BUILD, Prefix, RunResult, require_file
from wine_helpers.trace import MessageBox, RelayCall

# The two prefixes of the cases, shared by every case of a run.
PREFIX64 = Prefix("prefix64", "win64")
PREFIX32 = Prefix("prefix32", "win32")

STUB32 = BUILD / "stub32.exe"
STUBPACK = BUILD / "stubpack"
STUBPACK_EXE = BUILD / "stubpack.exe"


def require_loader() -> Path:
    return require_file(STUB32, "build it with `make win32` (or `make all`)")


def require_stubpack() -> Path:
    return require_file(STUBPACK, "build it with `make host` (or `make all`)")


def require_stubpack_exe() -> Path:
    return require_file(STUBPACK_EXE, "build it with `make win64` (or `make all`)")


# The calls that load a DLL, and the flag of LoadLibraryExW that keeps the search to the system
# folder.
LIBRARY_LOADS = ("LoadLibraryW", "LoadLibraryA", "LoadLibraryExW", "LoadLibraryExA")
LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800
_DEBUG_KEY = "HKCU\\Software\\Wine\\Debug"


@contextlib.contextmanager
def relaying(prefix: Prefix, functions):
    """Adds `functions` to those that the relay trace of `prefix`'s programs follows, for the
    length of a `with` block; RunResult.relay_calls then holds their calls."""
    standing = prefix.registry_value(_DEBUG_KEY, "RelayInclude")
    with prefix.registry_text(_DEBUG_KEY, "RelayInclude", ";".join((standing, *functions))):
        yield


@functools.cache
def _loader_image() -> range:
    """The addresses of the loader's image, which loads at its preferred base."""
    data = require_loader().read_bytes()
    optional = struct.unpack_from("<I", data, 0x3C)[0] + 24
    base, = struct.unpack_from("<I", data, optional + 28)
    size, = struct.unpack_from("<I", data, optional + 56)
    return range(base, base + size)


def loader_calls(result: RunResult, functions) -> list[RelayCall]:
    """The relayed calls of `functions` that the loader's own code made in a run of a package,
    in order: not those that wine's DLLs made on its behalf (their return address lies outside
    the loader's image)."""
    return [call for call in result.relay_calls
            if call.function in functions and call.caller in _loader_image()]


def assert_system_folder_loads(test, result: RunResult, library: str) -> None:
    """Asserts that the loader loaded `library` itself, and that it asked for every DLL it
    loaded from the system folder only: LoadLibraryExW with the bare name and the search flag,
    never a call that searches beside the package. The run must relay LIBRARY_LOADS."""
    loads = loader_calls(result, LIBRARY_LOADS)
    test.assertIn(library, [call.arguments[0] for call in loads], result.describe())
    for call in loads:
        test.assertEqual(call.function, "LoadLibraryExW", call)
        name, file, flags = call.arguments
        test.assertNotIn("\\", name, call)
        test.assertEqual((file, flags), (0, LOAD_LIBRARY_SEARCH_SYSTEM32), call)
        test.assertNotEqual(call.returned, 0, call)


def assert_box(test, box: MessageBox, *, text: str, caption: str, style: int, api: str = "W"):
    """Asserts one box. A text that wine cut short in its trace is compared as a prefix of
    `text`, and must be shorter than it."""
    test.assertEqual(box.api, api)
    test.assertEqual(box.style, style, f"style 0x{box.style:x}, expected 0x{style:x}")
    test.assertEqual(box.caption, caption)
    test.assertFalse(box.caption_truncated, "caption cut short in the trace")
    if box.text_truncated:
        test.assertLess(len(box.text), len(text), "text cut short yet longer than expected")
        test.assertEqual(box.text, text[: len(box.text)], "(text cut short by wine: prefix)")
    else:
        test.assertEqual(box.text, text)


def assert_outcome(test, result: RunResult, *, exit_code: int, box_text: str | None = None,
                   style: int | None = None):
    """Asserts how a run ended: no message box when `box_text` is None, else exactly one,
    captioned with the program's own path, with `box_text` and `style`; then `exit_code`."""
    if box_text is None:
        test.assertEqual(result.boxes, [], result.describe())
    else:
        test.assertEqual(len(result.boxes), 1, result.describe())
        assert_box(test, result.boxes[0], text=box_text, caption=result.program, style=style)
    test.assertEqual(result.exit_code, exit_code, result.describe())


def run_file(
    source: Path | bytes,
    case: str,
    parameters: list[str] | tuple[str, ...] = (),
    *,
    prefix: Prefix = PREFIX64,
    file_name: str = "pkg.exe",
    **options,
) -> RunResult:
    """Installs `source` for `case` in `prefix` and runs it with `parameters`."""
    windows_path = prefix.install(source, case, file_name)
    return prefix.run(windows_path, parameters, **options)
