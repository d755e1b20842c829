"""The loader's calls to Windows as wine's relay trace shows them, argument by argument, where no
outcome under wine could tell a wrong argument from a right one: how it starts the setup program,
how it opens the registry key of the Windows release, the buffer of the network-name query, and
how it keeps the DLL search to the system folder, and how it takes the current folder out of the
setup program's DLL search before the start (which wine 8 does not pass on to the child, see
test_planted_dll). And the harness's verdict on a loader that was
killed while it waited for its setup program.

The cases add the functions they read to the prefix's RelayInclude for as long as they run; each
run's trace serves every check of it. Only the calls made from the loader's own image count
(their return address lies in it): wine's own DLLs make calls of the same functions on its
behalf, and their ways are wine's (see harness.loader_calls)."""

import concurrent.futures
import os
import signal
import subprocess
import tempfile
import time
import unittest

from harness import (LIBRARY_LOADS, LOAD_LIBRARY_SEARCH_SYSTEM32, PREFIX64,
                     assert_system_folder_loads, loader_calls, relaying)
from packages import build_package, throwaway_bytes
from probes import (assert_probe_ran, build_probe_package, folder_of, install_with_probe,
                    remove_entry)
from wine_helpers.prefix import NETWORK_DRIVE
from wine_helpers.processes import processes_running
from wine_helpers.trace import RelayCall, parse_relay_calls

RELAYED = ("CreateProcessW", "RegOpenKeyExW", "WNetGetUniversalNameW", "SetDefaultDllDirectories",
           "RtlAllocateHeap", "SetDllDirectoryW", "ShellExecuteExW", *LIBRARY_LOADS)
STARTS = ("CreateProcessW", "ShellExecuteExW")

CREATE_SUSPENDED = 0x4
HKEY_LOCAL_MACHINE = 0x80000002
KEY_READ = 0x20019
UNIVERSAL_NAME_INFO_LEVEL = 1
UNIVERSAL_NAME_BUFFER_BYTES = 2000
POINTER_BYTES = 4
CURRENT_VERSION_KEY = "Software\\Microsoft\\Windows NT\\CurrentVersion"

PROBE_SLEEP_MS = 30000  # the setup program of a killed loader: it outlives the case
KILL_TIMEOUT_SECONDS = 30


class RelayedRuns(unittest.TestCase):
    """A test class whose runs trace the calls of RELAYED."""

    @classmethod
    def setUpClass(cls):
        cls.enterClassContext(relaying(PREFIX64, RELAYED))


class StartCallsTest(RelayedRuns):
    """One run of a package on a network drive that names the Windows 10 releases it runs on,
    started directly: the registry, the network-name query and the start."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        package = build_probe_package("calls: direct start",
                                      options=("--win10-releases", "1507-2009"))
        windows_path, cls.probe = install_with_probe(package.data, "calls: direct start",
                                                     prefix=PREFIX64)
        cls.windows_path = NETWORK_DRIVE + windows_path[2:]
        cls.result = PREFIX64.run(cls.windows_path, environment=cls.probe.environment())

    def setUp(self):
        assert_probe_ran(self, self.result, self.probe, bits=64)

    def only_call(self, function: str) -> RelayCall:
        calls = loader_calls(self.result, (function,))
        self.assertEqual(len(calls), 1, f"{function}: {calls}\n{self.result.describe()}")
        return calls[0]

    def test_the_setup_program_starts_suspended_inheriting_no_handle(self):
        call = self.only_call("CreateProcessW")
        (application, command_line, process_attributes, thread_attributes, inherit, flags,
         environment, current_folder, _, _) = call.arguments
        self.assertEqual(
            {"application name": application, "process attributes": process_attributes,
             "thread attributes": thread_attributes, "inherit handles": inherit,
             "creation flags": hex(flags), "environment": environment,
             "current folder": current_folder},
            {"application name": 0, "process attributes": 0, "thread attributes": 0,
             "inherit handles": 0, "creation flags": hex(CREATE_SUSPENDED), "environment": 0,
             "current folder": folder_of(self.windows_path)}, call)
        self.assertEqual(command_line, self.probe.report().command_line)

    def test_the_release_key_is_opened_for_reading(self):
        call = self.only_call("RegOpenKeyExW")
        self.assertEqual(call.arguments[:4], (HKEY_LOCAL_MACHINE, CURRENT_VERSION_KEY, 0, KEY_READ),
                         call)

    def test_the_network_name_is_asked_for_with_a_buffer_of_2000_bytes(self):
        call = self.only_call("WNetGetUniversalNameW")
        path, level, buffer, _ = call.arguments
        self.assertEqual((path, level), (self.windows_path, UNIVERSAL_NAME_INFO_LEVEL), call)
        # The size goes by pointer, which the trace does not follow: the buffer's size is read
        # from the allocation that returned it, the last one before the call.
        own = loader_calls(self.result, ("RtlAllocateHeap", "WNetGetUniversalNameW"))
        allocations = [c for c in own[:own.index(call)] if c.returned == buffer]
        self.assertTrue(allocations, f"no allocation returned the buffer {buffer:#x}")
        size = allocations[-1].arguments[2]
        # Whole pointers, and one more for the record at its start.
        self.assertEqual(size, UNIVERSAL_NAME_BUFFER_BYTES + POINTER_BYTES, allocations[-1])


class DllSearchTest(RelayedRuns):
    """The two defences of the loader's own code, each alone: the search restricted to the
    system folder before anything loads a DLL, and every system DLL it binds at first use asked
    for from the system folder only. (The third, the image's DependentLoadFlags, which wine does
    not apply, is read from the image by tests/image.) Each run binds another DLL: a box needs
    user32, a shell start shell32, a package on a network drive mpr; the progress window's
    comctl32 is checked by test_progress_window."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        no_program = build_package("calls: box", setup32=throwaway_bytes(3000, seed=2027))
        probes = build_probe_package("calls: probes")
        cls.runs = []
        for case, data, drive, options, library in (
                ("box", no_program.data, "C:", {}, "user32.dll"),
                ("shell start", probes.data, "C:", {"administrator": False}, "shell32.dll"),
                ("network drive", probes.data, NETWORK_DRIVE, {}, "mpr.dll")):
            windows_path, probe = install_with_probe(data, f"calls: {case}", prefix=PREFIX64)
            result = PREFIX64.run(drive + windows_path[2:], environment=probe.environment(),
                                  **options)
            cls.runs.append((case, result, library))

    def test_the_search_is_restricted_before_any_dll_is_loaded(self):
        for case, result, _ in self.runs:
            with self.subTest(case):
                calls = loader_calls(result, ("SetDefaultDllDirectories", *LIBRARY_LOADS))
                self.assertTrue(calls, result.describe())
                first = calls[0]
                self.assertEqual((first.function, first.arguments, first.returned),
                                 ("SetDefaultDllDirectories", (LOAD_LIBRARY_SEARCH_SYSTEM32,), 1),
                                 calls)

    def test_the_current_folder_is_taken_out_of_the_dll_search_right_before_the_start(self):
        """SetDllDirectoryW(L"") once, before the one start, direct or through the shell: as
        Windows documents it, the programs started after it search no DLL in their current
        folder, which stays the package's."""
        for case, result, _ in self.runs:
            with self.subTest(case):
                calls = loader_calls(result, ("SetDllDirectoryW", *STARTS))
                self.assertEqual([(call.function, call.arguments, call.returned)
                                  for call in calls[:1]], [("SetDllDirectoryW", ("",), 1)], calls)
                self.assertEqual(len(calls), 2, calls)
                self.assertIn(calls[1].function, STARTS, calls)

    def test_each_system_dll_is_asked_for_from_the_system_folder(self):
        for case, result, library in self.runs:
            with self.subTest(case):
                assert_system_folder_loads(self, result, library)


class KilledLoaderTest(RelayedRuns):
    """A loader ended from outside while it waits for its setup program leaves an exit code of
    0 behind it under wine, whichever way it was ended; the run must not read as one that
    returned 0 (or anything else)."""

    @staticmethod
    def kill_linux_process(windows_path: str) -> None:
        for pid in processes_running(windows_path):
            os.kill(pid, signal.SIGKILL)

    @staticmethod
    def terminate_process(loader_pid: int) -> None:
        """TerminateProcess, through wine's taskkill /f."""
        with tempfile.TemporaryFile(dir=PREFIX64.work) as output:
            completed = subprocess.run(["wine", "taskkill", "/f", "/pid", str(loader_pid)],
                                       env=PREFIX64.environment(), stdin=subprocess.DEVNULL,
                                       stdout=output, stderr=output,
                                       timeout=KILL_TIMEOUT_SECONDS, check=False)
            output.seek(0)
            if completed.returncode != 0:
                raise AssertionError(f"taskkill failed: {output.read()!r}")

    def test_a_killed_loader_has_no_exit_code(self):
        package = build_probe_package("calls: killed")
        for case, kill in (
                ("sigkill", lambda path, _: self.kill_linux_process(path)),
                ("taskkill", lambda _, pid: self.terminate_process(pid))):
            with self.subTest(case):
                windows_path, probe = install_with_probe(package.data, f"kill: {case}",
                                                         prefix=PREFIX64)
                with concurrent.futures.ThreadPoolExecutor(max_workers=1) as executor:
                    run = executor.submit(PREFIX64.run, windows_path,
                                          environment=probe.environment(sleep_ms=PROBE_SLEEP_MS))
                    start = self.started_copy(windows_path, run)
                    self.addCleanup(self.end_probe, start.arguments[1].split('"')[1])
                    kill(windows_path, start.pid)
                    result = run.result(timeout=KILL_TIMEOUT_SECONDS)
                self.assertLess(result.seconds, PROBE_SLEEP_MS / 1000,
                                "the loader ended after its setup program")
                self.assertTrue(result.killed, result.describe())
                self.assertIsNone(result.exit_code, result.describe())
                self.assertIn("killed", result.describe())

    def started_copy(self, windows_path: str, run: concurrent.futures.Future) -> RelayCall:
        """The loader's start of its setup program, once the trace shows it returned: the
        loader then waits for the program."""
        folder = PREFIX64.host_path(windows_path).parent
        trace = folder.with_name(folder.name + ".trace")
        deadline = time.monotonic() + KILL_TIMEOUT_SECONDS
        while not run.done():
            self.assertLess(time.monotonic(), deadline, "the loader started nothing")
            text = trace.read_text("utf-8", "replace") if trace.is_file() else ""
            for call in parse_relay_calls(text):
                # The launcher's start of the loader names its application; the loader's does
                # not.
                if (call.function == "CreateProcessW" and call.arguments[0] == 0
                        and call.returned):
                    return call
            time.sleep(0.05)
        self.fail(f"the run ended before it could be killed\n{run.result().describe()}")

    @staticmethod
    def end_probe(copy: str) -> None:
        """Ends the setup program that the killed loader left running, and removes its copy."""
        for pid in processes_running(copy):
            os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + KILL_TIMEOUT_SECONDS
        while processes_running(copy) and time.monotonic() < deadline:
            time.sleep(0.05)
        remove_entry(PREFIX64.host_path(folder_of(copy)))


if __name__ == "__main__":
    unittest.main()
