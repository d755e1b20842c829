"""DLLs planted beside a package: the loader must not run them.

A package is typically run from a Downloads folder, where anybody's files may lie beside it. The
cases copy e2e-planted.dll (planted_dll.c) beside the package under the names of the system DLLs
that the loader's process loads after its start: mpr.dll for the network form of the path of a
package on a network drive, user32.dll for a box and shell32.dll for the shell start, which the
loader loads itself at their first use, and the DLLs that wine's user32 and shell32 load by name
in turn; also libgcc_s_dw2-1.dll, which a C run time's start-up code would ask for by name (the
loader has none). Whenever a process maps the planted DLL, it appends a line to
planted-dll-log.txt beside itself.

Every run tells wine to load those names native first (WINEDLLOVERRIDES "...=n,b"): without it
wine would map its own builtin even where it found a planted file, and no planted code could run
whatever the loader did. The control, e2e-load-control.exe, loads each name with a plain
LoadLibraryW from a folder holding the planted copies, under the same overrides, and must get
the planted copy every time; only then does a loader run that leaves no log show that the loader
avoided them. Wine's "loaddll" trace shows, in addition, that the loader's process did load the
system's copies of those names, so each run really went through the code that loads them.

The DLL that the image imports besides kernel32 (advapi32.dll; kernel32.dll wine always takes
from itself) is resolved by wine before the loader's own code starts, so nothing the loader
does can keep it to the system folder. On Windows it is a known DLL and always comes from
the system folder. Wine 8 has no known DLLs and does not apply the image's DependentLoadFlags
(the system folder only) to the import: it looks for it, and for what its builtin imports in
turn (sechost.dll, msvcrt.dll, ucrtbase.dll), in the package's folder first. With its default
load order it then maps its own builtin under the planted file's path, and no planted code runs;
with native-first overrides it runs the planted copies in the loader's process.
test_imported_dlls_under_wine records that as it is, and is the control that the log does
catch planted code inside the loader's own process.

The setup program's own DLLs: its current folder is the package's folder (relative paths given
to it resolve there), and a DLL that is in none of the system folders (a C run time not yet
installed, say) is looked for in the current folder on every Windows version. The loader asks
Windows to leave the current folder out of the DLL search of the programs it starts
(SetDllDirectoryW(L""), see test_system_calls and the simulated Windows); wine 8 does not pass
that on to a child, and test_dll_beside_the_package_in_the_setup_program_under_wine records
what then happens there."""

import struct
import unittest
from pathlib import Path

from harness import PREFIX64, STUB32, assert_box
from loader_messages import ERROR_BAD_EXE_FORMAT, FATAL_STYLE, START_FAILURE
from packages import build_package, throwaway_bytes
from probes import (assert_probe_ran, build_probe_package, folder_of, install_with_probe,
                    probe_program, remove_entry, temp_folder, temp_folder_listing)
from wine_helpers.prefix import (E2E_TOOLS, NETWORK_DRIVE, PROBE_VARIABLE_PREFIX, RunResult,
                                 require_file)

PLANTED_DLL = E2E_TOOLS / "e2e-planted.dll"
LOAD_CONTROL = E2E_TOOLS / "e2e-load-control.exe"
LOG_NAME = "planted-dll-log.txt"

# Loaded by the loader itself at first use: the network form of a path on a network drive, the
# message box, the shell start.
LOADED_BY_THE_LOADER = ("mpr.dll", "user32.dll", "shell32.dll")
# Loaded by name by wine's user32, shell32 and gdi32 once they are in the process, and the
# unwinder DLL that a C run time's start-up code asks for by name (the loader has none).
LOADED_ON_THEIR_BEHALF = ("version.dll", "uxtheme.dll", "imm32.dll", "gdi32.dll", "win32u.dll",
                          "shlwapi.dll", "shcore.dll", "libgcc_s_dw2-1.dll")
PLANTED = LOADED_BY_THE_LOADER + LOADED_ON_THEIR_BEHALF
# Wine's own DLL: it never maps a native kernel32 or kernelbase.
ALWAYS_WINES_OWN = {"kernel32.dll", "kernelbase.dll"}
# Where wine reports the system DLLs of a 32-bit process as loaded from.
SYSTEM_FOLDER = "c:\\windows\\system32\\"
NO_DEBUGGER = "winedbg.exe=d"  # a loader that crashes on a planted import ends at once

NO_PROGRAM = throwaway_bytes(3000, seed=1914)
# A DLL the setup program loads by its bare name that lies in none of the system folders.
SETUP_PROGRAMS_OWN_DLL = "e2e-runtime-helper.dll"


def native_first(names) -> str:
    """The WINEDLLOVERRIDES entry that makes wine load files of these names as they are."""
    return ",".join(name.removesuffix(".dll") for name in names) + "=n,b"


def imported_dlls(image: Path) -> list[str]:
    """The DLL names of a 32-bit PE image's import directory, in lower case."""
    data = image.read_bytes()
    header = struct.unpack_from("<I", data, 0x3C)[0]
    if data[header:header + 4] != b"PE\0\0":
        raise AssertionError(f"{image} is no PE image")
    sections = struct.unpack_from("<H", data, header + 6)[0]
    optional_size = struct.unpack_from("<H", data, header + 20)[0]
    optional = header + 24
    if struct.unpack_from("<H", data, optional)[0] != 0x10B:
        raise AssertionError(f"{image} is not a 32-bit image")
    import_rva = struct.unpack_from("<I", data, optional + 96 + 8)[0]

    def offset(rva: int) -> int:
        for index in range(sections):
            entry = optional + optional_size + 40 * index
            size, address, raw_size, raw = struct.unpack_from("<IIII", data, entry + 8)
            if address <= rva < address + max(size, raw_size):
                return raw + rva - address
        raise AssertionError(f"RVA {rva:#x} lies in no section of {image}")

    names = []
    descriptor = offset(import_rva)
    while any(data[descriptor:descriptor + 20]):
        name_at = offset(struct.unpack_from("<I", data, descriptor + 12)[0])
        names.append(data[name_at:data.index(b"\0", name_at)].decode("ascii").lower())
        descriptor += 20
    return names


def plant(folder: Path, names) -> None:
    """Copies the planted DLL into `folder` under each of `names`."""
    planted = require_file(PLANTED_DLL, "build it with `make win32` (or `make all`)").read_bytes()
    for name in names:
        (folder / name).write_bytes(planted)


def planted_log(folder: Path) -> list[tuple[str, str]]:
    """What the planted DLLs in `folder` logged: (the DLL's path, the loading program's path)
    per load; empty when none ran."""
    try:
        text = (folder / LOG_NAME).read_text("utf-8")
    except FileNotFoundError:
        return []
    return [tuple(line.split("\t")) for line in text.splitlines() if line]


def base_name(windows_path: str) -> str:
    return windows_path.rsplit("\\", 1)[-1].lower()


class PlantedDllTest(unittest.TestCase):
    _control: tuple[RunResult, str, list] | None = None

    @classmethod
    def setUpClass(cls):
        cls.failing = build_package("planted: no program", setup32=NO_PROGRAM)
        cls.passing = build_probe_package("planted: probes")

    def control(self) -> tuple[RunResult, str, list]:
        """The control's run, once per test run: its result, its folder and the log there."""
        cls = type(self)
        if cls._control is None:
            program = require_file(LOAD_CONTROL, "build it with `make win32` (or `make all`)")
            windows_path = PREFIX64.install(program, "planted: control", "e2e-load-control.exe")
            host_folder = PREFIX64.host_path(windows_path).parent
            plant(host_folder, PLANTED)
            result = PREFIX64.run(windows_path, list(PLANTED),
                                  dll_overrides=(native_first(PLANTED),))
            cls._control = (result, folder_of(windows_path), planted_log(host_folder))
        return cls._control

    def assert_control_loaded_the_planted_copies(self, names) -> None:
        result, folder, log = self.control()
        self.assertEqual(result.exit_code, 0, f"the control could not load them all\n"
                                              f"{result.stdout}{result.describe()}")
        self.assertEqual(result.stdout.splitlines(),
                         [f"{name}\t{folder}{name}" for name in PLANTED],
                         "the control did not load every planted copy from its own folder")
        self.assertEqual(sorted(log), sorted((folder + name, result.program) for name in names),
                         "the planted copies did not all run in the control")

    def run_loader(self, data: bytes, case: str, names, *, overrides=(), drive="C:",
                   **options):
        """Installs `data` for `case` with `names` planted beside it and runs it, from `drive`,
        with them native first and the "loaddll" trace on. Returns the run, its probe, the
        package's folder and what the planted DLLs logged; removes a copy left in the
        temporary-files folder, with its private folder."""
        temp_before = temp_folder_listing(PREFIX64)
        windows_path, probe = install_with_probe(data, case, prefix=PREFIX64)
        windows_path = drive + windows_path[2:]
        host_folder = PREFIX64.host_path(windows_path).parent
        plant(host_folder, names)
        result = PREFIX64.run(windows_path, environment=probe.environment(),
                              dll_overrides=(native_first(names), *overrides),
                              debug_channels=("+loaddll",), **options)
        temp = PREFIX64.host_path(temp_folder(PREFIX64))
        for name in temp_folder_listing(PREFIX64) - temp_before:
            self.addCleanup(remove_entry, temp / name)
        return result, probe, folder_of(windows_path), planted_log(host_folder)

    def assert_system_copies_only(self, result: RunResult, package_folder: str, used,
                                  unused=()) -> None:
        """Nothing from the package's folder was mapped into the loader but its own image, the
        planted names it did load came from the system folder, `used` were among them and
        `unused` were not (a DLL may still come in as another one's import: wine's shell32
        imports user32)."""
        describe = "\n".join(f"{'native ' if dll.native else 'builtin'} {dll.path}"
                             for dll in result.loaded_dlls)
        self.assertEqual([dll.path for dll in result.loaded_dlls
                          if dll.path.lower().startswith(package_folder.lower())],
                         [result.program], describe)
        planted_names = [dll for dll in result.loaded_dlls if base_name(dll.path) in PLANTED]
        self.assertEqual([dll.path for dll in planted_names
                          if not dll.path.lower().startswith(SYSTEM_FOLDER)], [], describe)
        loaded = {base_name(dll.path) for dll in planted_names}
        self.assertTrue(set(used) <= loaded, f"the run did not load {sorted(used)}:\n{describe}")
        self.assertEqual(loaded & set(unused), set(), f"the run loaded too much:\n{describe}")

    def test_control_loads_the_planted_copies(self):
        self.assert_control_loaded_the_planted_copies(PLANTED)

    def test_package_that_shows_a_box(self):
        """The setup program cannot be started: user32 for the start-failure box (the drive
        is local: no mpr)."""
        self.assert_control_loaded_the_planted_copies(PLANTED)
        result, probe, folder, log = self.run_loader(self.failing.data, "planted: box", PLANTED)
        self.assertEqual(log, [], "planted code ran")
        self.assertEqual(len(result.boxes), 1, result.describe())
        assert_box(self, result.boxes[0], text=START_FAILURE, caption=result.program,
                   style=FATAL_STYLE)
        self.assertEqual(result.exit_code, ERROR_BAD_EXE_FORMAT, result.describe())
        self.assert_system_copies_only(result, folder, ("user32.dll",),
                                       ("mpr.dll", "shell32.dll"))

    def test_package_started_through_the_shell(self):
        """Not an administrator: shell32 for the shell start; the probe runs and ends as
        always."""
        self.assert_control_loaded_the_planted_copies(PLANTED)
        result, probe, folder, log = self.run_loader(self.passing.data, "planted: shell start",
                                                     PLANTED, administrator=False)
        self.assertEqual(log, [], "planted code ran")
        assert_probe_ran(self, result, probe, bits=64)
        self.assertEqual(len(result.shell_starts), 1, result.describe())
        self.assert_system_copies_only(result, folder, ("shell32.dll",), ("mpr.dll",))

    def test_package_started_directly_from_a_local_drive(self):
        """The ordinary successful run loads none of the DLLs that the loader loads itself:
        no box, no shell start, and a local drive has no network form to ask mpr for."""
        self.assert_control_loaded_the_planted_copies(PLANTED)
        result, probe, folder, log = self.run_loader(self.passing.data, "planted: direct start",
                                                     PLANTED)
        self.assertEqual(log, [], "planted code ran")
        assert_probe_ran(self, result, probe, bits=64)
        self.assertEqual(result.shell_starts, [], result.describe())
        self.assert_system_copies_only(result, folder, (), LOADED_BY_THE_LOADER)

    def test_package_on_a_network_drive(self):
        """From a network drive: mpr for the network form of the package's path, from the
        system folder. Wine knows no network name for the drive, so the path goes on in its
        drive-letter form."""
        self.assert_control_loaded_the_planted_copies(PLANTED)
        result, probe, folder, log = self.run_loader(self.passing.data, "planted: network drive",
                                                     PLANTED, drive=NETWORK_DRIVE)
        self.assertEqual(log, [], "planted code ran")
        report = assert_probe_ran(self, result, probe, bits=64)
        self.assertTrue(result.program.startswith(NETWORK_DRIVE + "\\"), result.program)
        self.assertTrue(report.command_line.endswith(f'"{result.program}"'), report.command_line)
        self.assert_system_copies_only(result, folder, ("mpr.dll",), ("shell32.dll",))

    def test_imported_dlls_under_wine(self):
        """A known limit of wine, recorded as it is: the planted copies of the image's own
        imports run in the loader's process (see the module's text). Should this fail because
        nothing ran, the imports have become safe here too and belong with PLANTED."""
        imported = [name for name in imported_dlls(require_file(STUB32, "build it"))
                    if name not in ALWAYS_WINES_OWN]
        self.assertEqual(sorted(imported), ["advapi32.dll"],
                         "the image imports other DLLs now: look at them here")
        result, probe, folder, log = self.run_loader(self.failing.data, "planted: imports",
                                                     imported, overrides=(NO_DEBUGGER,))
        self.assertEqual(sorted((base_name(dll), program) for dll, program in log),
                         [(name, result.program) for name in sorted(imported)],
                         "the planted imports did not run in the loader's process")
        self.assertIsNone(probe.report(), "a setup program was started")
        print(f"KNOWN LIMIT under wine: planted {', '.join(imported)} beside a package run in "
              f"the loader's process before its own code starts, where wine is told to load "
              f"them native first (on Windows they are known DLLs)", flush=True)

    def test_dll_beside_the_package_in_the_setup_program_under_wine(self):
        """A known limit of wine, recorded as it is: the setup program, started directly in
        the package's folder, loads a DLL that lies in none of the system folders from there,
        although the loader asked for the current folder to be left out of its search just
        before the start. Should this fail because the planted copy no longer loads, wine
        honours SetDllDirectoryW for children now, and this becomes the proof."""
        package = build_package("planted: the setup program's dll", setup32=probe_program(32))
        windows_path, probe = install_with_probe(package.data, "planted: setup program's dll",
                                                 prefix=PREFIX64)
        folder = folder_of(windows_path)
        host_folder = PREFIX64.host_path(windows_path).parent
        plant(host_folder, (SETUP_PROGRAMS_OWN_DLL,))
        environment = probe.environment()
        environment[PROBE_VARIABLE_PREFIX + "LOAD_DLL"] = SETUP_PROGRAMS_OWN_DLL
        result = PREFIX64.run(windows_path, environment=environment)
        report = assert_probe_ran(self, result, probe, bits=32)
        self.assertEqual(report.current_folder.rstrip("\\").lower(), folder.rstrip("\\").lower(),
                         "the setup program's current folder is not the package's")
        self.assertEqual(report.loaded_dll.lower(), (folder + SETUP_PROGRAMS_OWN_DLL).lower(),
                         report)
        self.assertEqual([(dll.lower(), program.lower()) for dll, program in
                          planted_log(host_folder)],
                         [((folder + SETUP_PROGRAMS_OWN_DLL).lower(), report.module.lower())])
        print(f"KNOWN LIMIT under wine: {SETUP_PROGRAMS_OWN_DLL}, planted beside the package, "
              f"ran in the setup program from its current folder (the package's) although the "
              f"loader called SetDllDirectoryW(L\"\") before the start", flush=True)


if __name__ == "__main__":
    unittest.main()
