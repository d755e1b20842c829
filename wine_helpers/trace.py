"""Reads what wine's debug traces say a program did: its message boxes (the relay trace of
MessageBoxW and MessageBoxA), its ShellExecuteExW calls (channel "exec"), the modules mapped into
it (channel "loaddll") and its file calls (channel "file"). Plain text in, records out; nothing
here runs wine.

Wine's trace shortens a string after about 290 characters of its escaped form; such a string
comes back with its `truncated` flag set.
"""

from __future__ import annotations

import dataclasses
import re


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
    """A CreateFileW, WriteFile, DeleteFileW or NtCreateFile call as wine's "file" trace channel
    reports it. Every CreateFileW shows up a second time as the NtCreateFile it makes; a folder
    created with a handle of its own shows up as an NtCreateFile alone."""

    pid: int
    call: str  # "CreateFileW", "WriteFile", "DeleteFileW" or "NtCreateFile"
    # The file of CreateFileW, DeleteFileW and NtCreateFile (for NtCreateFile without the
    # "\\??\\" of the NT name)
    path: str | None = None
    # CreateFileW's disposition: 1 CREATE_NEW, 3 OPEN_EXISTING, ...; NtCreateFile's: 1 FILE_OPEN,
    # 2 FILE_CREATE, ...
    creation: int | None = None
    succeeded: bool | None = None  # CreateFileW: whether it returned a handle
    requested: int | None = None  # WriteFile: the bytes it was asked to write
    written: int | None = None  # WriteFile: the bytes written, as NtWriteFile reported them
    access: int | None = None  # NtCreateFile: the access asked for
    sharing: int | None = None  # NtCreateFile: the sharing granted to others
    options: int | None = None  # NtCreateFile: its create options (0x1 FILE_DIRECTORY_FILE, ...)
    # NtCreateFile: named in a folder held (a RootDirectory), its path made from the folder the
    # same thread opened or made last
    relative: bool = False


# wine 8, dlls/kernelbase/file.c and dlls/ntdll/unix/file.c: the TRACEs on entry to CreateFileW,
# WriteFile, DeleteFileW and NtCreateFile, CreateFileW's "returning" and NtWriteFile's result.
_FILE_DIRECTORY_FILE = 0x1
_FILE_CALL = re.compile(
    r"^(?P<pid>[0-9a-f]+):(?P<tid>[0-9a-f]+):trace:file:(?:"
    r"CreateFileW (?P<created>L\".*\") .* creation (?P<creation>\d+) attributes 0x[0-9a-f]+"
    r"|NtCreateFile handle=\S+ access=(?P<nt_access>[0-9a-f]+) name=(?P<nt_name>L\".*\")"
    r" objattr=[0-9a-f]+ root=(?P<nt_root>\S+) .* sharing=(?P<nt_sharing>[0-9a-f]+)"
    r" disp=(?P<nt_creation>\d+)"
    r" options=(?P<nt_options>[0-9a-f]+) ea=.*"
    r"|CreateFileW returning (?P<handle>[0-9A-Fa-f]+)"
    r"|WriteFile [0-9A-Fa-f]+ [0-9A-Fa-f]+ (?P<requested>\d+) .*"
    r"|NtWriteFile = (?P<status>\w+) \((?P<written>\d+)\)"
    r"|DeleteFileW (?P<deleted>L\".*\"))$"
)


def parse_file_calls(trace: str) -> list[FileCall]:
    """Every CreateFileW, WriteFile, DeleteFileW and NtCreateFile call in a trace with the
    "file" channel on, in trace order, each with its outcome where the trace gives it (never for
    NtCreateFile)."""
    calls: list[FileCall] = []
    open_calls: dict[tuple[str, str], int] = {}  # thread -> index of its call awaiting a result
    last_folder: dict[tuple[str, str], str] = {}  # thread -> the folder it opened or made last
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
        elif match.group("nt_name"):
            path, _ = _trace_string(match.group("nt_name"))
            path = path.removeprefix("\\??\\") if path is not None else None
            options = int(match.group("nt_options"), 16)
            if match.group("nt_root") != "(nil)" and path is not None:
                # A name in a folder held: the loader opens each folder in the one it opened
                # last, and the copy in the last folder it made.
                path = f"{last_folder.get(thread, '').rstrip(chr(92))}\\{path}"
            if options & _FILE_DIRECTORY_FILE and path is not None:
                last_folder[thread] = path
            calls.append(FileCall(pid, "NtCreateFile", path=path, relative=match.group("nt_root") != "(nil)",
                                  creation=int(match.group("nt_creation")),
                                  access=int(match.group("nt_access"), 16),
                                  sharing=int(match.group("nt_sharing"), 16),
                                  options=options))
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
# wine 8, dlls/advapi32/eventlog.c: ReportEventW prints each string of an event on the channel
# "eventlog": an error event's as an ERR, an information event's as a TRACE (+eventlog shows
# both), a warning's as a WARN.
_EVENTLOG_TEXT = re.compile(
    r"^(?P<pid>[0-9a-f]+):[0-9a-f]+:(?:err|warn|trace):eventlog:ReportEventW (?P<text>L\".*)$")


@dataclasses.dataclass(frozen=True)
class EventReport:
    """One ReportEventW call as the relay trace shows it, with the text wine's "eventlog"
    channel printed for it (None when that channel was off)."""

    pid: int
    event_type: int
    text: str | None
    text_truncated: bool = False


def parse_event_reports(trace: str) -> list[EventReport]:
    """Every ReportEventW call in a trace, in trace order, each with the text that wine printed
    right after it."""
    reports: list[EventReport] = []
    for line in trace.splitlines():
        call = _REPORT_EVENT_CALL.match(line)
        if call:
            arguments = call.group("args").split(",")
            reports.append(EventReport(pid=int(call.group("pid"), 16),
                                       event_type=int(arguments[1], 16), text=None))
            continue
        printed = _EVENTLOG_TEXT.match(line)
        if printed and reports and reports[-1].pid == int(printed.group("pid"), 16):
            text, truncated = _trace_string(printed.group("text"))
            last = reports[-1]
            reports[-1] = dataclasses.replace(
                last, text=(last.text or "") + text, text_truncated=truncated)
    return reports


@dataclasses.dataclass(frozen=True)
class RelayCall:
    """One call of a function that the relay trace follows (RelayInclude), with its result.

    Each argument is a number, or, for one that wine shows as a string, the string (None for a
    null pointer). `returned` is None when the trace ends before the call returns."""

    pid: int
    module: str  # as the trace spells it: "KERNEL32", "advapi32", "mpr", ...
    function: str
    arguments: tuple[int | str | None, ...]
    caller: int  # the return address: which module made the call
    returned: int | None = None


_RELAY_CALL = re.compile(
    r"^(?P<pid>[0-9a-f]+):(?P<tid>[0-9a-f]+):Call (?P<module>[\w.-]+)\.(?P<function>\w+)"
    r"\((?P<args>.*)\) ret=(?P<caller>[0-9a-f]+)$")
_RELAY_RETURN = re.compile(
    r"^(?P<pid>[0-9a-f]+):(?P<tid>[0-9a-f]+):Ret  (?P<module>[\w.-]+)\.(?P<function>\w+)\(\)"
    r" retval=(?P<value>[0-9a-f]+) ret=[0-9a-f]+$")


def _relay_arguments(text: str) -> tuple[int | str | None, ...]:
    """The arguments of a relay "Call" line: numbers, and strings as `ADDRESS L"..."` or
    `ADDRESS "..."` (a null pointer shows as a bare 0)."""
    reader = _ArgumentReader(text)
    values: list[int | str | None] = []
    while reader.pos < len(text):
        if values:
            reader.comma()
        start = reader.pos
        number = reader.number()
        for wide, prefix in ((True, ' L"'), (False, ' "')):
            if text.startswith(prefix, reader.pos):
                reader.pos = start
                values.append(reader.string(wide)[0])
                break
        else:
            values.append(number)
    return tuple(values)


def parse_relay_calls(trace: str) -> list[RelayCall]:
    """Every call of a function that a `+relay` trace follows, but the DLL entry points and
    TLS callbacks, in trace order, each with its result where the trace has it."""
    calls: list[RelayCall] = []
    waiting: dict[tuple[str, str], list[int]] = {}  # thread -> its calls that have not returned
    for line in trace.splitlines():
        call = _RELAY_CALL.match(line)
        if call:
            if call.group("module") in ("PE", "TLS"):
                continue
            thread = (call.group("pid"), call.group("tid"))
            waiting.setdefault(thread, []).append(len(calls))
            calls.append(RelayCall(
                pid=int(call.group("pid"), 16), module=call.group("module"),
                function=call.group("function"), arguments=_relay_arguments(call.group("args")),
                caller=int(call.group("caller"), 16)))
            continue
        returned = _RELAY_RETURN.match(line)
        if returned:
            pending = waiting.get((returned.group("pid"), returned.group("tid")), [])
            # Calls nest: a return belongs to the innermost call of its function.
            for position in range(len(pending) - 1, -1, -1):
                index = pending[position]
                if calls[index].function == returned.group("function"):
                    calls[index] = dataclasses.replace(
                        calls[index], returned=int(returned.group("value"), 16))
                    del pending[position:]
                    break
    return calls


# wine 8, dlls/ntdll/loader.c: with +relay, every call of a DLL's entry point. A process calls
# them with PROCESS_DETACH only on its own way out (ExitProcess, or the return of its last
# thread); one that is terminated from outside, or whose Linux process is killed, never does.
_PROCESS_DETACH = re.compile(
    r"^(?P<pid>[0-9a-f]+):[0-9a-f]+:Call PE DLL \(.*,reason=PROCESS_DETACH,.*\)$")


def processes_that_exited(trace: str) -> set[int]:
    """The processes of a `+relay` trace that ended by their own exit."""
    return {int(match.group("pid"), 16)
            for match in map(_PROCESS_DETACH.match, trace.splitlines()) if match}
