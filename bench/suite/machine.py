"""The machine's table at the top of results.md."""

from __future__ import annotations

import datetime
import platform
import re
import subprocess
from pathlib import Path

from suite.common import run


def machine_facts() -> list[list[str]]:
    cpu = "unknown"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    memory = "unknown"
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemTotal"):
            memory = f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB"
    def version(arguments: list[str], pattern: str = r"(.*)") -> str:
        try:
            out = run(arguments, check=False, timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            return "not installed"
        text = (out.stdout + out.stderr).strip().splitlines()
        for line in text:
            match = re.search(pattern, line)
            if match:
                return match.group(1).strip()
        return text[0] if text else "unknown"
    return [
        ["`nproc`", run(["nproc"]).stdout.strip()],
        ["CPU (`/proc/cpuinfo` model name)", cpu],
        ["memory", memory],
        ["kernel", platform.release()],
        ["wine (`wine --version`)", version(["wine", "--version"])],
        ["7-Zip (`7zz`)", version(["7zz"], r"^(7-Zip.*?)\s*:")],
        ["xz (`xz --version`)", version(["xz", "--version"], r"^(xz \(XZ Utils\).*)")],
        ["NSIS (`makensis -VERSION`)", version(["makensis", "-VERSION"])],
        ["hyperfine", version(["hyperfine", "--version"])],
        ["host liblzma (`dpkg-query -W liblzma5`)",
         version(["dpkg-query", "-W", "-f=${Version}", "liblzma5"])],
        ["date", datetime.date.today().isoformat()],
    ]
