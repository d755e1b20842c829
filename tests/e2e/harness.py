"""Runs the real stub32.exe under wine and reports what it did.

Each test run makes its own throwaway wine prefixes under build/e2e/: a 64-bit one with WoW64 and
a 32-bit one, each created on first use and reused by every case of the run. A case copies a
file into a prefix under a Windows path with a blank in it, starts it through e2e-launcher.exe
(which reads the full 32-bit exit code inside wine) and gets back a RunResult: the exit code,
the message boxes the program asked for, and what the run wrote to standard output.

Every program of a case starts in CASES_FOLDER as its current folder, so a child that inherits
the folder can be told from one that was given another.

Message boxes are read from a WINEDEBUG=+relay trace limited to MessageBoxW and MessageBoxA.
Without a display wine returns from a message box at once, so no box ever waits. Wine's trace
shortens a string after about 290 characters of its escaped form; such a string comes back with
its `truncated` flag set and is compared as a prefix (see assert_box). The same trace holds
wine's own account of each ShellExecuteExW call (channel "exec"): verb, file, parameters,
folder, mask and show command, as the call received them.
"""

from __future__ import annotations

import atexit
import contextlib
import dataclasses
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
# STUB32_BUILD names another folder of finished programs (stub32.exe, stubpack, e2e-tools/),
# for a second build of the same checkout.
BUILD = Path(os.environ.get("STUB32_BUILD") or REPO / "build").resolve()
STUB32 = BUILD / "stub32.exe"
STUBPACK = BUILD / "stubpack"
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


def require_loader() -> Path:
    return require_file(STUB32, "build it with `make win32` (or `make all`)")


def require_stubpack() -> Path:
    return require_file(STUBPACK, "build it with `make host` (or `make all`)")


# --- The relay trace ------------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class MessageBox:
    """One call of MessageBoxW ("W") or MessageBoxA ("A") as the relay trace shows it.

    text and caption are None for a null pointer. A *_truncated flag says that wine cut the
    string short in its trace: the string shown is then only its beginning."""

    api: str
    pid: int
    owner: int
    text: str | None
    caption: str | None
    style: int
    text_truncated: bool = False
    caption_truncated: bool = False


_BOX_CALL = re.compile(
    r"^(?P<pid>[0-9a-f]+):(?P<tid>[0-9a-f]+):Call user32\.MessageBox(?P<api>[AW])\((?P<args>.*)\)"
    r" ret=[0-9a-f]+$"
)
_W_ESCAPE = re.compile(r"\\(?:([nrt\"\\])|([0-9a-f]{4}))")
_A_ESCAPE = re.compile(r"\\(?:([nrt\"\\])|x([0-9a-f]{2}))")
_SIMPLE_ESCAPES = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}


class _ArgumentReader:
    """Reads the argument list of one relay "Call" line: hex numbers, each string argument
    written as `ADDRESS L"..."` (wide) or `ADDRESS "..."` (narrow), a `...` after the closing
    quote when wine shortened the string."""

    def __init__(self, text: str):
        self.text = text
        self.pos = 0

    def number(self) -> int:
        match = re.compile(r"[0-9a-f]+").match(self.text, self.pos)
        if not match:
            raise ValueError(f"no number at {self.pos} in {self.text!r}")
        self.pos = match.end()
        return int(match.group(0), 16)

    def string(self, wide: bool) -> tuple[str | None, bool]:
        address = self.number()
        prefix = ' L"' if wide else ' "'
        if not self.text.startswith(prefix, self.pos):
            if address == 0:
                return None, False
            raise ValueError(f"string argument without text at {self.pos} in {self.text!r}")
        self.pos += len(prefix)
        start = self.pos
        while self.text[self.pos] != '"':
            self.pos += 2 if self.text[self.pos] == "\\" else 1
        raw = self.text[start : self.pos]
        self.pos += 1
        truncated = self.text.startswith("...", self.pos)
        if truncated:
            self.pos += 3
        escape = _W_ESCAPE if wide else _A_ESCAPE

        def unescape(match: re.Match) -> str:
            if match.group(1):
                return _SIMPLE_ESCAPES[match.group(1)]
            code = int(match.group(2), 16)
            return chr(code) if wide else bytes([code]).decode("cp1252", "replace")

        return escape.sub(unescape, raw), truncated

    def comma(self) -> None:
        if not self.text.startswith(",", self.pos):
            raise ValueError(f"expected ',' at {self.pos} in {self.text!r}")
        self.pos += 1

    def end(self) -> None:
        if self.pos != len(self.text):
            raise ValueError(f"unexpected text at {self.pos} in {self.text!r}")


def parse_message_boxes(trace: str) -> list[MessageBox]:
    """Every MessageBoxW/MessageBoxA call in a `WINEDEBUG=+pid,+relay` trace, in trace order."""
    boxes = []
    for line in trace.splitlines():
        match = _BOX_CALL.match(line)
        if not match:
            continue
        wide = match.group("api") == "W"
        reader = _ArgumentReader(match.group("args"))
        owner = reader.number()
        reader.comma()
        text, text_truncated = reader.string(wide)
        reader.comma()
        caption, caption_truncated = reader.string(wide)
        reader.comma()
        style = reader.number()
        reader.end()
        boxes.append(
            MessageBox(
                api=match.group("api"),
                pid=int(match.group("pid"), 16),
                owner=owner,
                text=text,
                caption=caption,
                style=style,
                text_truncated=text_truncated,
                caption_truncated=caption_truncated,
            )
        )
    return boxes


@dataclasses.dataclass(frozen=True)
class ShellStart:
    """One ShellExecuteExW call as wine's "exec" trace channel reports it on entry. A string is
    None for a null pointer; *_truncated says wine cut it short in its trace."""

    pid: int
    mask: int
    verb: str | None
    file: str | None
    parameters: str | None
    directory: str | None
    show: int
    parameters_truncated: bool = False


# wine 8, dlls/shell32/shlexec.c: the TRACE at the start of SHELL_execute.
_SHELL_EXECUTE = re.compile(
    r"^(?P<pid>[0-9a-f]+):[0-9a-f]+:trace:exec:SHELL_execute mask=0x(?P<mask>[0-9a-f]+)"
    r" hwnd=[0-9a-f]+ verb=(?P<verb>.*) file=(?P<file>.*) parm=(?P<parm>.*) dir=(?P<dir>.*)"
    r" show=0x(?P<show>[0-9a-f]+) class=.*$"
)


def _trace_string(text: str) -> tuple[str | None, bool]:
    """A string as wine's debugstr_w writes it: (null), or L"..." with a `...` when cut short."""
    if text == "(null)":
        return None, False
    reader = _ArgumentReader("0 " + text)
    value, truncated = reader.string(wide=True)
    reader.end()
    return value, truncated


def parse_shell_starts(trace: str) -> list[ShellStart]:
    """Every ShellExecuteExW call in a trace with the "exec" channel on, in trace order."""
    starts = []
    for line in trace.splitlines():
        match = _SHELL_EXECUTE.match(line)
        if not match:
            continue
        verb, _ = _trace_string(match.group("verb"))
        file, _ = _trace_string(match.group("file"))
        parameters, parameters_truncated = _trace_string(match.group("parm"))
        directory, _ = _trace_string(match.group("dir"))
        starts.append(ShellStart(
            pid=int(match.group("pid"), 16), mask=int(match.group("mask"), 16), verb=verb,
            file=file, parameters=parameters, directory=directory,
            show=int(match.group("show"), 16), parameters_truncated=parameters_truncated))
    return starts


@dataclasses.dataclass(frozen=True)
class LoadedDll:
    """One module that wine mapped into a process, as its "loaddll" trace channel reports it."""

    pid: int
    path: str  # the Windows path it was loaded from (for a builtin: where wine found its name)
    native: bool  # the file's own code, as opposed to wine's builtin of that name


# wine 8, dlls/ntdll/loader.c: the TRACE_(loaddll) of build_module.
_LOADED_DLL = re.compile(
    r"^(?P<pid>[0-9a-f]+):[0-9a-f]+:trace:loaddll:\w+ Loaded (?P<path>L\".*\") at [0-9A-Fa-f]+:"
    r" (?P<kind>native|builtin)$"
)


def parse_loaded_dlls(trace: str) -> list[LoadedDll]:
    """Every module load in a trace with the "loaddll" channel on, in trace order."""
    loaded = []
    for line in trace.splitlines():
        match = _LOADED_DLL.match(line)
        if match:
            path, _ = _trace_string(match.group("path"))
            loaded.append(LoadedDll(pid=int(match.group("pid"), 16), path=path,
                                    native=match.group("kind") == "native"))
    return loaded


@dataclasses.dataclass(frozen=True)
class FileCall:
    """A CreateFileW, WriteFile or DeleteFileW call as wine's "file" trace channel reports it."""

    pid: int
    call: str  # "CreateFileW", "WriteFile" or "DeleteFileW"
    path: str | None = None  # the file of CreateFileW and DeleteFileW
    creation: int | None = None  # CreateFileW's disposition: 1 CREATE_NEW, 3 OPEN_EXISTING, ...
    succeeded: bool | None = None  # CreateFileW: whether it returned a handle
    requested: int | None = None  # WriteFile: the bytes it was asked to write
    written: int | None = None  # WriteFile: the bytes written, as NtWriteFile reported them


# wine 8, dlls/kernelbase/file.c and dlls/ntdll/unix/file.c: the TRACEs on entry to CreateFileW,
# WriteFile and DeleteFileW, CreateFileW's "returning" and NtWriteFile's result.
_FILE_CALL = re.compile(
    r"^(?P<pid>[0-9a-f]+):(?P<tid>[0-9a-f]+):trace:file:(?:"
    r"CreateFileW (?P<created>L\".*\") .* creation (?P<creation>\d+) attributes 0x[0-9a-f]+"
    r"|CreateFileW returning (?P<handle>[0-9A-Fa-f]+)"
    r"|WriteFile [0-9A-Fa-f]+ [0-9A-Fa-f]+ (?P<requested>\d+) .*"
    r"|NtWriteFile = (?P<status>\w+) \((?P<written>\d+)\)"
    r"|DeleteFileW (?P<deleted>L\".*\"))$"
)


def parse_file_calls(trace: str) -> list[FileCall]:
    """Every CreateFileW, WriteFile and DeleteFileW call in a trace with the "file" channel
    on, in trace order, each with its outcome where the trace gives it."""
    calls: list[FileCall] = []
    open_calls: dict[tuple[str, str], int] = {}  # thread -> index of its call awaiting a result
    for line in trace.splitlines():
        match = _FILE_CALL.match(line)
        if not match:
            continue
        pid, thread = int(match.group("pid"), 16), (match.group("pid"), match.group("tid"))
        if match.group("created"):
            open_calls[thread] = len(calls)
            path, _ = _trace_string(match.group("created"))
            calls.append(FileCall(pid, "CreateFileW", path=path,
                                  creation=int(match.group("creation"))))
        elif match.group("requested"):
            open_calls[thread] = len(calls)
            calls.append(FileCall(pid, "WriteFile", requested=int(match.group("requested"))))
        elif match.group("deleted"):
            path, _ = _trace_string(match.group("deleted"))
            calls.append(FileCall(pid, "DeleteFileW", path=path))
        elif thread in open_calls:
            index = open_calls.pop(thread)
            call = calls[index]
            if match.group("handle") and call.call == "CreateFileW":
                calls[index] = dataclasses.replace(
                    call, succeeded=int(match.group("handle"), 16) not in (0xFFFFFFFF, 2**64 - 1))
            elif match.group("written") and call.call == "WriteFile":
                calls[index] = dataclasses.replace(call, written=int(match.group("written")))
    return calls


_REPORT_EVENT_CALL = re.compile(
    r"^(?P<pid>[0-9a-f]+):[0-9a-f]+:Call advapi32\.ReportEventW\((?P<args>.*)\) ret=[0-9a-f]+$")
# wine 8, dlls/advapi32/eventlog.c: ReportEventW writes each line of each string of an error
# event as an ERR of channel "eventlog".
_EVENTLOG_ERROR = re.compile(
    r"^(?P<pid>[0-9a-f]+):[0-9a-f]+:err:eventlog:ReportEventW (?P<text>L\".*)$")


@dataclasses.dataclass(frozen=True)
class EventReport:
    """One ReportEventW call as the relay trace shows it, with the text wine's "eventlog"
    channel printed for it (an error event; None when that channel was off)."""

    pid: int
    event_type: int
    text: str | None
    text_truncated: bool = False


def parse_event_reports(trace: str) -> list[EventReport]:
    """Every ReportEventW call in a trace, in trace order, each with the error text that wine
    printed right after it."""
    reports: list[EventReport] = []
    for line in trace.splitlines():
        call = _REPORT_EVENT_CALL.match(line)
        if call:
            arguments = call.group("args").split(",")
            reports.append(EventReport(pid=int(call.group("pid"), 16),
                                       event_type=int(arguments[1], 16), text=None))
            continue
        printed = _EVENTLOG_ERROR.match(line)
        if printed and reports and reports[-1].pid == int(printed.group("pid"), 16):
            text, truncated = _trace_string(printed.group("text"))
            last = reports[-1]
            reports[-1] = dataclasses.replace(
                last, text=(last.text or "") + text, text_truncated=truncated)
    return reports


# --- Runs -----------------------------------------------------------------------------------


@dataclasses.dataclass
class RunResult:
    program: str  # the Windows path of the started program
    exit_code: int  # the full 32-bit Windows exit code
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

    def describe(self) -> str:
        lines = [f"command line: {self.command_line}", f"exit code: {self.exit_code}"]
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
    """One throwaway wine prefix, created on first use, removed at the start of the next run."""

    def __init__(self, name: str, arch: str):
        self.name = name
        self.arch = arch  # "win64" (with WoW64) or "win32"
        self.path = WORK / name
        self.log = WORK / f"{name}.log"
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
                ["wine", str(LAUNCHER), "--hold-desktop"],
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

    def ensure(self) -> None:
        if self._ready:
            return
        require_file(LAUNCHER, "build it with `make win32` (or `make all`)")
        WORK.mkdir(parents=True, exist_ok=True)
        # A prefix left behind by an earlier run: end its server before removing it.
        self.kill_server()
        shutil.rmtree(self.path, ignore_errors=True)
        self.log.unlink(missing_ok=True)
        self.path.mkdir(parents=True)
        self._windows_version = None
        started = time.monotonic()
        # Programs started from here (wineboot's services) hold the log file, never a pipe
        # that the harness would wait on.
        self._wine("wineserver", f"-p{SERVER_LINGER_SECONDS}")
        if self not in _created_prefixes:
            _created_prefixes.append(self)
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
            self._wine("wineserver", f"-p{SERVER_LINGER_SECONDS}")
        self._hold_desktop()
        self._ready = True
        print(f"wine prefix {_shown(self.path)} ({self.arch}) made in "
              f"{time.monotonic() - started:.1f} s", flush=True)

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
        completed = subprocess.run(
            ["wine", "reg", "query", key, "/v", name, "/reg:32"], env=self._environment(),
            stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT_SECONDS,
            check=False)
        for line in completed.stdout.decode("utf-8", "replace").splitlines():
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
        return RunResult(
            program=windows_path,
            exit_code=int(report.group(2)),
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
        )


_created_prefixes: list[Prefix] = []


@atexit.register
def _end_servers() -> None:
    for prefix in _created_prefixes:
        prefix.kill_server()


PREFIX64 = Prefix("prefix64", "win64")
PREFIX32 = Prefix("prefix32", "win32")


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
