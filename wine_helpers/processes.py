"""The Linux processes behind the Windows programs of a case: which of them runs a given Windows
file, and how much memory one of them held at its peak.

Under wine every Windows process is a Linux process of its own, and wine writes the Windows path
it was started from as the first word of its command line (/proc/PID/cmdline). That word tells
the processes of a run apart: the loader's is the package's path; the launcher's is its own
Unix path (the package's path is only a later word of it); the setup program's is the temporary
copy's path (the package's path is its second word). So a process is matched by its first word
alone, never by a search of the whole command line.

Peak memory is the kernel's VmHWM ("high water mark" of the resident set) from
/proc/PID/status, which only grows during the life of a process: a sample taken late in the run
covers every moment before it. What a watch can miss is a peak in the last moments before the
process ends, after the last sample; the watch samples a process it has found every
SAMPLE_SECONDS, and looks for new ones every FIND_SECONDS."""

from __future__ import annotations

import dataclasses
import threading
from pathlib import Path

FIND_SECONDS = 0.05
SAMPLE_SECONDS = 0.01
PROC = Path("/proc")


def first_word(pid: int) -> str | None:
    """The first word of the process's command line, or None when it has ended (or is a
    zombie, or the kernel's own)."""
    try:
        raw = (PROC / str(pid) / "cmdline").read_bytes()
    except OSError:
        return None
    if not raw:
        return None
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


def _same_windows_path(a: str, b: str) -> bool:
    return a.casefold() == b.casefold()


def processes_running(windows_path: str) -> list[int]:
    """The ids of the Linux processes whose Windows program was started from `windows_path`
    (compared without case, as Windows compares paths)."""
    found = []
    for entry in PROC.iterdir():
        if entry.name.isdigit():
            word = first_word(int(entry.name))
            if word is not None and _same_windows_path(word, windows_path):
                found.append(int(entry.name))
    return found


def high_water_kib(pid: int) -> int | None:
    """VmHWM of the process in KiB, or None when it has ended."""
    try:
        status = (PROC / str(pid) / "status").read_text()
    except OSError:
        return None
    for line in status.splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return None  # a zombie: no memory left to report


@dataclasses.dataclass
class PeakMemory:
    """What a watch saw: the largest VmHWM of every process it found, in KiB."""

    windows_path: str
    peaks: dict[int, int] = dataclasses.field(default_factory=dict)
    samples: int = 0

    @property
    def peak_kib(self) -> int | None:
        return max(self.peaks.values()) if self.peaks else None

    @property
    def peak_mib(self) -> float | None:
        return None if self.peak_kib is None else self.peak_kib / 1024

    def describe(self) -> str:
        if not self.peaks:
            return f"no process ran {self.windows_path} while watched"
        processes = ", ".join(f"pid {pid}: {kib / 1024:.1f} MiB"
                              for pid, kib in sorted(self.peaks.items()))
        return (f"peak memory (VmHWM) of {self.windows_path}: {self.peak_mib:.1f} MiB "
                f"({processes}; {self.samples} samples)")


class PeakMemoryWatch:
    """Watches, in a thread of its own for the length of a `with` block, every process that runs
    `windows_path`, and records its largest VmHWM in `result`."""

    def __init__(self, windows_path: str):
        self.result = PeakMemory(windows_path)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, name="peak memory", daemon=True)

    def __enter__(self) -> "PeakMemoryWatch":
        self._thread.start()
        return self

    def __exit__(self, *exception) -> None:
        self._stop.set()
        self._thread.join()

    def _sample(self, pids: set[int]) -> None:
        for pid in list(pids):
            kib = high_water_kib(pid)
            if kib is None:
                pids.discard(pid)
                continue
            self.result.samples += 1
            self.result.peaks[pid] = max(kib, self.result.peaks.get(pid, 0))

    def _watch(self) -> None:
        alive: set[int] = set()
        until_find = 0.0
        while not self._stop.is_set():
            if until_find <= 0:
                for pid in processes_running(self.result.windows_path):
                    alive.add(pid)
                until_find = FIND_SECONDS
            self._sample(alive)
            self._stop.wait(SAMPLE_SECONDS)
            until_find -= SAMPLE_SECONDS
        # One last look: the process may still be there as the block ends.
        self._sample(alive)
