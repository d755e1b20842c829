"""Wine prefixes and the runs of programs in them.

A prefix is created on first use; the end-to-end cases make a 64-bit one with WoW64 and a
32-bit one and share them between all their cases, the benchmarks keep one warm between their
runs. A case copies a file into a prefix under a Windows path with a blank in it, starts it
through e2e-launcher.exe (which reads the full 32-bit exit code inside wine) and gets back a
RunResult: the exit code, the message boxes the program asked for, and what the run wrote to
standard output.

A program that was killed (its Linux process by a signal, or the process by TerminateProcess
from outside) has no exit code of its own: wine's GetExitCodeProcess then reads whatever the
killer left, 0 after a signal. The trace tells the two apart (a process that exits calls its
DLLs' entry points to detach them; a killed one never does), and such a run's exit_code is None.

Every program of a case starts in CASES_FOLDER as its current folder, so a child that inherits
the folder can be told from one that was given another.

Without a display wine returns from a message box at once, so no box ever waits.
"""

from __future__ import annotations

import atexit
import contextlib
import dataclasses
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Callable

from wine_helpers.trace import (EventReport, FileCall, LoadedDll, MessageBox, RelayCall, ShellStart,
                                parse_event_reports, parse_file_calls, parse_loaded_dlls,
                                parse_message_boxes, parse_relay_calls, parse_shell_starts,
                                processes_that_exited)

REPO = Path(__file__).resolve().parents[1]
# STUB32_BUILD names another folder of finished programs (stub32.exe, stubpack, e2e-tools/),
# for a second build of the same checkout.
BUILD = Path(os.environ.get("STUB32_BUILD") or REPO / "build").resolve()
E2E_TOOLS = BUILD / "e2e-tools"
LAUNCHER = E2E_TOOLS / "e2e-launcher.exe"
# Prefixes, packages and traces of a run; STUB32_E2E_WORK moves them elsewhere, so that two runs
# on one checkout do not share (and clobber) their prefixes.
WORK = Path(os.environ.get("STUB32_E2E_WORK") or BUILD / "e2e").resolve()

# Variables of this prefix steer the probe setup programs (probe.c); the harness passes only the
# ones a case sets, never any from its own environment.
PROBE_VARIABLE_PREFIX = "STUB32_PROBE_"

# The folder inside every prefix that holds the files of the cases; the blank in it shows that a
# caption is the whole path and not just its first word.
CASES_FOLDER = "C:\\users\\Public\\stub32 e2e"

# In the 64-bit prefix, a second drive letter onto drive C:'s folder that wine reports as a
# network drive (GetDriveTypeW: DRIVE_REMOTE): a package run from it takes the loader's path for
# network drives. Wine's mount manager reads the drive types under HKLM\Software\Wine\Drives
# (in the 64-bit view) when it starts.
NETWORK_DRIVE = "N:"

WINDOWS_VERSIONS = ("winxp", "win7", "win8", "win81", "win10")
DEFAULT_WINDOWS_VERSION = "win10"

# Wine's DLL overrides for every program of a prefix: no installers for Mono and Gecko, which
# would ask and wait, and no menu entries or file associations written into the user's home
# folder. A run may add overrides of its own (Prefix.run's dll_overrides).
STANDING_DLL_OVERRIDES = "mscoree,mshtml=;winemenubuilder.exe=d"
# The debug channels of every run's trace: the relay trace of the message boxes (see
# RelayInclude below), wine's account of each shell start, and no noise.
RUN_DEBUG_CHANNELS = "+pid,+relay,+exec,fixme-all,err-winediag"

RUN_TIMEOUT_SECONDS = 60
CREATE_TIMEOUT_SECONDS = 180
# How long a prefix's wineserver outlives its last program: long enough to bridge the gaps
# between cases, short enough that a harness killed hard leaves nothing running for long.
SERVER_LINGER_SECONDS = 120

_LAUNCHER_REPORT = re.compile(r"^e2e-launcher: pid=([0-9a-f]+) exit=(\d+)\n?\Z", re.M)


class HarnessError(AssertionError):
    """The harness could not run a case: a missing build product or a wine failure.

    An AssertionError, so a case that meets it fails instead of erroring into a skip."""


def require_file(path: Path, how_to_make: str) -> Path:
    """Returns `path`, or fails with a message naming it and how to make it."""
    if not path.is_file():
        raise HarnessError(f"{path.relative_to(REPO)} is missing; {how_to_make}")
    return path


def _shown(path: Path) -> str:
    """`path` relative to the repository where it lies inside it."""
    return str(path.relative_to(REPO)) if path.is_relative_to(REPO) else str(path)


# --- Runs -----------------------------------------------------------------------------------


@dataclasses.dataclass
class RunResult:
    program: str  # the Windows path of the started program
    # The full 32-bit Windows exit code; None when the program did not end by its own exit
    # (see termination_code).
    exit_code: int | None
    boxes: list[MessageBox]  # the boxes of the started process itself, in order
    other_boxes: list[MessageBox]  # boxes of every other process of the run (its children)
    shell_starts: list[ShellStart]  # the ShellExecuteExW calls of the started process
    seconds: float  # from the start of the launcher to its end
    stdout: str  # what the started process and its children wrote to standard output
    command_line: str
    pid: int
    trace_path: Path  # the whole wine trace of the run, for diagnosis
    # The modules mapped into the started process; filled only when the run's debug channels
    # include "+loaddll".
    loaded_dlls: list[LoadedDll] = dataclasses.field(default_factory=list)
    # The file calls of the started process; filled only when they include "+file".
    file_calls: list[FileCall] = dataclasses.field(default_factory=list)
    # The ReportEventW calls of the started process, each with its text where the run's debug
    # channels include "+eventlog".
    event_reports: list[EventReport] = dataclasses.field(default_factory=list)
    # The calls of the started process to the functions that the prefix's RelayInclude names.
    relay_calls: list[RelayCall] = dataclasses.field(default_factory=list)
    # What GetExitCodeProcess read, however the program ended: for a killed one, whatever its
    # killer left there.
    termination_code: int | None = None

    @property
    def killed(self) -> bool:
        return self.exit_code is None

    def describe(self) -> str:
        ended = (f"exit code: {self.exit_code}" if not self.killed else
                 f"no exit code: killed from outside (the code read: {self.termination_code})")
        lines = [f"command line: {self.command_line}", ended]
        for box in self.boxes:
            lines.append(
                f"MessageBox{box.api} style=0x{box.style:x} caption={box.caption!r}"
                f" text={box.text!r}{' (cut short by wine)' if box.text_truncated else ''}"
            )
        if not self.boxes:
            lines.append("no message box")
        for box in self.other_boxes:
            lines.append(f"MessageBox{box.api} of process {box.pid:04x}: {box.text!r}")
        for start in self.shell_starts:
            lines.append(f"ShellExecuteExW verb={start.verb!r} file={start.file!r} "
                         f"parameters={start.parameters!r}")
        lines.append(f"ran {self.seconds:.2f} s")
        lines.append(f"trace: {self.trace_path}")
        return "\n".join(lines)


@dataclasses.dataclass
class ConsoleRun:
    """A console program's run straight under wine, without the launcher."""

    command: list[str]
    exit_code: int  # only the low 8 bits: wine passes no more on as its own exit code
    stdout: bytes
    stderr: bytes

    def describe(self) -> str:
        return (f"command: {self.command}\nexit code: {self.exit_code}\n"
                f"stdout: {self.stdout.decode('utf-8', 'replace')}\n"
                f"stderr: {self.stderr.decode('utf-8', 'replace')}")


def quote_parameter(parameter: str) -> str:
    """A parameter as it goes on a command line: in double quotes when it holds a blank or a
    tab or is empty."""
    if parameter == "" or any(c in parameter for c in " \t"):
        return f'"{parameter}"'
    return parameter


def command_line_for(windows_path: str, parameters: list[str] | tuple[str, ...]) -> str:
    return " ".join([quote_parameter(windows_path)] + [quote_parameter(p) for p in parameters])


def _copy_into(source: Path | bytes, target: Path) -> None:
    if isinstance(source, bytes):
        target.write_bytes(source)
    else:
        shutil.copyfile(source, target)


def _case_folder_name(name: str) -> str:
    return re.sub(r"[^A-Za-z0-9 ._-]", "_", name)


class Prefix:
    """One throwaway wine prefix, created on first use, removed at the start of the next run.

    `work` is the folder of the prefix and its log; `holder` the program that holds the desktop
    open (e2e-launcher.exe --hold-desktop unless given), which stays until its standard input
    ends. With `reuse`, a prefix that an earlier run made in full is kept (the benchmarks take
    it warm). `server_linger` is how long the wineserver outlives its last program; None keeps
    it until kill_server."""

    def __init__(self, name: str, arch: str, *, work: Path | None = None,
                 holder: list[str] | None = None, reuse: bool = False,
                 server_linger: int | None = SERVER_LINGER_SECONDS):
        self.name = name
        self.arch = arch  # "win64" (with WoW64) or "win32"
        self.work = work if work is not None else WORK
        self.path = self.work / name
        self.log = self.work / f"{name}.log"
        self.holder = holder if holder is not None else [str(LAUNCHER), "--hold-desktop"]
        self.reuse = reuse
        self._server_option = "-p" if server_linger is None else f"-p{server_linger}"
        self._ready = False
        self._holder: subprocess.Popen | None = None
        self._windows_version: str | None = None
        self._case_numbers: dict[str, int] = {}

    # The environment of every wine command on this prefix; never the user's own prefix.
    def _environment(self, winedebug: str = "-all",
                     extra: dict[str, str] | None = None) -> dict[str, str]:
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("WINE") and not k.startswith(PROBE_VARIABLE_PREFIX)}
        for variable in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(variable, None)
        env.update(
            WINEPREFIX=str(self.path),
            WINEARCH=self.arch,
            WINEDEBUG=winedebug,
            WINEDLLOVERRIDES=STANDING_DLL_OVERRIDES,
        )
        env.update(extra or {})
        return env

    def _wine(self, *arguments: str, timeout: float = RUN_TIMEOUT_SECONDS) -> None:
        """Runs a wine tool on this prefix, its output appended to the prefix's log."""
        with open(self.log, "ab") as log:
            try:
                completed = subprocess.run(
                    arguments,
                    env=self._environment(),
                    stdin=subprocess.DEVNULL,
                    stdout=log,
                    stderr=log,
                    timeout=timeout,
                    check=False,
                )
            except subprocess.TimeoutExpired:
                raise HarnessError(f"{' '.join(arguments)} did not end within {timeout} s on "
                                   f"prefix {self.name}; see {self.log}") from None
        if completed.returncode != 0:
            raise HarnessError(
                f"{' '.join(arguments)} failed on prefix {self.name} with exit code "
                f"{completed.returncode}; see {self.log}"
            )

    def _hold_desktop(self) -> None:
        """Starts e2e-launcher's desktop holder, which stays until its standard input closes:
        at the end of the run, or when the harness itself ends however it ends."""
        with open(self.log, "ab") as log:
            self._holder = subprocess.Popen(
                ["wine", *self.holder],
                env=self._environment(),
                stdin=subprocess.PIPE,
                stdout=log,
                stderr=log,
            )

    def kill_server(self) -> None:
        """Ends this prefix's wineserver and every program still running in the prefix."""
        if self._holder is not None:
            self._holder.stdin.close()
            try:
                self._holder.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass  # wineserver -k below ends it
            self._holder = None
        if self.path.is_dir():
            subprocess.run(
                ["wineserver", "-k"],
                env=self._environment(),
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                timeout=30,
                check=False,
            )

    def environment(self) -> dict[str, str]:
        """The environment of a wine command on this prefix, for programs run by other means."""
        return self._environment()

    def _made_in_full(self) -> bool:
        return (self.path / "system.reg").is_file() and (
            self.arch != "win64" or (self.path / "dosdevices" / NETWORK_DRIVE.lower()).is_symlink())

    def ensure(self) -> None:
        if self._ready:
            return
        require_file(Path(self.holder[0]), "build it with `make win32` (or `make all`)")
        self.work.mkdir(parents=True, exist_ok=True)
        reused = self.reuse and self._made_in_full()
        if not reused:
            # A prefix left behind by an earlier run: end its server before removing it.
            self.kill_server()
            shutil.rmtree(self.path, ignore_errors=True)
            self.log.unlink(missing_ok=True)
            self.path.mkdir(parents=True)
        self._windows_version = None
        started = time.monotonic()
        # Programs started from here (wineboot's services) hold the log file, never a pipe
        # that the harness would wait on.
        self._wine("wineserver", self._server_option)
        if self not in _created_prefixes:
            _created_prefixes.append(self)
        if not reused:
            self._make()
        self._hold_desktop()
        self._ready = True
        if not reused:
            print(f"wine prefix {_shown(self.path)} ({self.arch}) made in "
                  f"{time.monotonic() - started:.1f} s", flush=True)

    def _make(self) -> None:
        self._wine("wineboot", "--init", timeout=CREATE_TIMEOUT_SECONDS)
        self._wine(
            "wine", "reg", "add", "HKCU\\Software\\Wine\\Debug", "/v", "RelayInclude",
            "/d", "user32.MessageBoxW;user32.MessageBoxA;advapi32.ReportEventW", "/f",
        )
        if self.arch == "win64":
            self._wine("wine", "reg", "add", "HKLM\\Software\\Wine\\Drives", "/v",
                       NETWORK_DRIVE.lower(), "/d", "network", "/f", "/reg:64")
            (self.path / "dosdevices" / NETWORK_DRIVE.lower()).symlink_to("../drive_c")
            # The mount manager learns of the drive when the services start again.
            self._wine("wineserver", "-k")
            self._wine("wineserver", self._server_option)

    def set_windows_version(self, version: str) -> None:
        """Makes wine report `version` (one of WINDOWS_VERSIONS) to every later program."""
        if version not in WINDOWS_VERSIONS:
            raise HarnessError(f"unknown Windows version {version!r}")
        self.ensure()
        if version != self._windows_version:
            self._wine("wine", "reg", "add", "HKCU\\Software\\Wine", "/v", "Version", "/d",
                       version, "/f")
            self._windows_version = version

    def registry_value(self, key: str, name: str) -> str | None:
        """The text of a registry value as the 32-bit view (the loader's) holds it, or None."""
        self.ensure()
        # A file, not a pipe: a wine service that the query starts would hold a pipe open.
        with tempfile.TemporaryFile(dir=self.work) as output:
            subprocess.run(["wine", "reg", "query", key, "/v", name, "/reg:32"],
                           env=self._environment(), stdin=subprocess.DEVNULL, stdout=output,
                           stderr=subprocess.DEVNULL, timeout=RUN_TIMEOUT_SECONDS, check=False)
            output.seek(0)
            text = output.read().decode("utf-8", "replace")
        for line in text.splitlines():
            fields = line.strip().split(None, 2)
            if len(fields) >= 2 and fields[0] == name and fields[1].startswith("REG_"):
                return fields[2] if len(fields) == 3 else ""
        return None

    @contextlib.contextmanager
    def registry_text(self, key: str, name: str, text: str):
        """Sets a REG_SZ value in the 32-bit view of the registry, where the 32-bit loader
        reads it, for the length of a `with` block; then puts back what was there (or
        nothing)."""
        before = self.registry_value(key, name)
        self._wine("wine", "reg", "add", key, "/v", name, "/d", text, "/f", "/reg:32")
        try:
            yield
        finally:
            if before is None:
                self._wine("wine", "reg", "delete", key, "/v", name, "/f", "/reg:32")
            else:
                self._wine("wine", "reg", "add", key, "/v", name, "/d", before, "/f", "/reg:32")

    def host_path(self, windows_path: str) -> Path:
        """The Unix path of a file on the prefix's drive C: (or on its network drive, which
        shows the same folder)."""
        drives = ("C:\\", NETWORK_DRIVE + "\\") if self.arch == "win64" else ("C:\\",)
        if windows_path[:3].upper() not in drives:
            # Another drive a case gave the prefix, as a folder of it (a link in dosdevices).
            link = self.path / "dosdevices" / windows_path[:2].lower()
            if windows_path[1:3] == ":\\" and link.is_symlink() and windows_path[0] not in "zZ":
                return (link.parent / link.readlink()).resolve() / Path(
                    *windows_path[3:].split("\\"))
            raise HarnessError(f"{windows_path!r} is not on drive C: or {NETWORK_DRIVE}")
        return self.path / "drive_c" / Path(*windows_path[3:].split("\\"))

    def install(self, source: Path | bytes, case: str, file_name: str = "pkg.exe") -> str:
        """Copies `source` (a file, or the bytes of one) into a folder of its own for `case`
        and returns its Windows path."""
        self.ensure()
        number = self._case_numbers.get(case, 0) + 1
        self._case_numbers[case] = number
        folder = _case_folder_name(case) + (f" {number}" if number > 1 else "")
        windows_path = f"{CASES_FOLDER}\\{folder}\\{file_name}"
        target = self.host_path(windows_path)
        target.parent.mkdir(parents=True, exist_ok=True)
        _copy_into(source, target)
        return windows_path

    def run_console(self, windows_path: str, parameters: list[str] | tuple[str, ...] = (), *,
                    folder: str = CASES_FOLDER,
                    interrupt_when: Callable[[], bool] | None = None,
                    timeout: float = RUN_TIMEOUT_SECONDS) -> ConsoleRun:
        """Runs the console program at `windows_path` with `parameters` straight under wine,
        its current folder the Windows folder `folder`, and returns its exit code and both
        outputs. Wine reads the parameters as UTF-8 (the run's locale is C.UTF-8) and hands
        them on in UTF-16.

        With `interrupt_when`, the run gets SIGINT as soon as that function returns true, as
        a terminal's Ctrl+C sends it to the whole process group; wine hands it on to the
        program as CTRL_C_EVENT."""
        self.ensure()
        command = ["wine", windows_path, *parameters]
        # Files, not pipes: a wine service started by the run would hold a pipe open.
        with (tempfile.TemporaryFile(dir=self.work) as stdout,
              tempfile.TemporaryFile(dir=self.work) as stderr):
            process = subprocess.Popen(
                command,
                env=self._environment(extra={"LC_ALL": "C.UTF-8"}),
                cwd=self.host_path(folder),
                stdin=subprocess.DEVNULL,
                stdout=stdout,
                stderr=stderr,
                start_new_session=True,
            )
            deadline = time.monotonic() + timeout
            try:
                if interrupt_when is not None:
                    while process.poll() is None and not interrupt_when():
                        if time.monotonic() > deadline:
                            raise subprocess.TimeoutExpired(command, timeout)
                        time.sleep(0.01)
                    if process.poll() is None:
                        os.killpg(process.pid, signal.SIGINT)
                process.wait(timeout=max(deadline - time.monotonic(), 1))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                self.kill_server()
                self._ready = False
                raise HarnessError(f"{command} did not end within {timeout} s; prefix "
                                   f"{self.name} was killed") from None
            stdout.seek(0)
            stderr.seek(0)
            return ConsoleRun(command, process.returncode, stdout.read(), stderr.read())

    def run(
        self,
        windows_path: str,
        parameters: list[str] | tuple[str, ...] = (),
        *,
        command_line: str | None = None,
        windows_version: str = DEFAULT_WINDOWS_VERSION,
        replace_after_start: Path | bytes | None = None,
        administrator: bool = True,
        environment: dict[str, str] | None = None,
        dll_overrides: tuple[str, ...] = (),
        debug_channels: tuple[str, ...] = (),
        timeout: float = RUN_TIMEOUT_SECONDS,
    ) -> RunResult:
        """Starts the program at `windows_path` with `parameters` (or with exactly
        `command_line`, program name included), waits for it and reports what it did.

        With `replace_after_start`, the program is started from its file as it is, and the
        given file takes the place of that file before the program runs its first instruction:
        whatever the program then opens by its own path is the replacement.

        With `administrator` false, the program runs with a token that is no member of the
        Administrators group (wine otherwise runs every program as an elevated administrator).

        `environment` adds variables to the program's environment (which its children
        inherit).

        `dll_overrides` adds entries in WINEDLLOVERRIDES' own syntax to the standing ones for
        this run, the program and its children: "mpr,user32=n,b" makes wine load a file of
        those names that the search order finds as it is, where it would otherwise map its
        own builtin; "winedbg.exe=d" keeps wine's debugger from starting on a crash.
        `debug_channels` adds wine debug channels (such as "+loaddll" or "+file") to the
        run's trace."""
        self.set_windows_version(windows_version)
        if command_line is None:
            command_line = command_line_for(windows_path, parameters)
        case_folder = self.host_path(windows_path).parent
        launcher_options = [] if administrator else ["--not-administrator"]
        if replace_after_start is not None:
            replacement = windows_path + ".replacement"
            _copy_into(replace_after_start, self.host_path(replacement))
            launcher_options += ["--replace-after-start", replacement]
        stdout_path = case_folder.with_name(case_folder.name + ".stdout")
        trace_path = case_folder.with_name(case_folder.name + ".trace")
        current_folder = self.host_path(CASES_FOLDER)
        current_folder.mkdir(parents=True, exist_ok=True)
        run_environment = dict(environment or {})
        if dll_overrides:
            run_environment["WINEDLLOVERRIDES"] = ";".join((STANDING_DLL_OVERRIDES,
                                                            *dll_overrides))
        channels = ",".join((RUN_DEBUG_CHANNELS, *debug_channels))
        started = time.monotonic()
        with open(stdout_path, "wb") as stdout, open(trace_path, "wb") as trace:
            # Wine turns the Unix current folder inside drive_c into C:\..., so the launcher
            # and the program start in CASES_FOLDER.
            process = subprocess.Popen(
                ["wine", str(LAUNCHER), *launcher_options, windows_path, command_line],
                env=self._environment(channels, run_environment),
                cwd=current_folder,
                stdin=subprocess.DEVNULL,
                stdout=stdout,
                stderr=trace,
            )
            try:
                process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.kill_server()
                self._ready = False
                process.kill()
                process.wait()
                raise HarnessError(
                    f"{command_line} did not end within {timeout} s; prefix {self.name} was "
                    f"killed; trace: {trace_path}"
                ) from None
        seconds = time.monotonic() - started
        output = stdout_path.read_bytes().decode("utf-8", "replace")
        report = _LAUNCHER_REPORT.search(output)
        if process.returncode != 0 or not report:
            raise HarnessError(
                f"e2e-launcher could not run {command_line} (exit code {process.returncode}):\n"
                f"{output}\ntrace: {trace_path}"
            )
        pid = int(report.group(1), 16)
        trace_text = trace_path.read_text("utf-8", "replace")
        boxes = parse_message_boxes(trace_text)
        code = int(report.group(2))
        return RunResult(
            program=windows_path,
            exit_code=code if pid in processes_that_exited(trace_text) else None,
            boxes=[box for box in boxes if box.pid == pid],
            other_boxes=[box for box in boxes if box.pid != pid],
            shell_starts=[start for start in parse_shell_starts(trace_text) if start.pid == pid],
            seconds=seconds,
            stdout=output[: report.start()],
            command_line=command_line,
            pid=pid,
            trace_path=trace_path,
            loaded_dlls=[dll for dll in parse_loaded_dlls(trace_text) if dll.pid == pid],
            file_calls=[call for call in parse_file_calls(trace_text) if call.pid == pid],
            event_reports=[report for report in parse_event_reports(trace_text)
                           if report.pid == pid],
            relay_calls=[call for call in parse_relay_calls(trace_text) if call.pid == pid],
            termination_code=code,
        )


_created_prefixes: list[Prefix] = []


@atexit.register
def _end_servers() -> None:
    for prefix in _created_prefixes:
        prefix.kill_server()
