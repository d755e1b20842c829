"""results.md: its sections in order, the targets and the headline figures, and the file
written from them."""

from __future__ import annotations

from pathlib import Path

from suite.common import REPO

RESULTS = REPO / "bench" / "results.md"


class Results:
    """The sections of results.md, in order."""

    def __init__(self) -> None:
        self.parts: list[str] = []
        self.headlines: list[str] = []
        self.targets: list[tuple[str, str, bool | None]] = []

    def section(self, title: str, text: str = "") -> None:
        self.parts.append(f"\n## {title}\n\n{text}".rstrip() + "\n")

    def table(self, header: list[str], rows: list[list[str]]) -> None:
        lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
        lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
        self.parts.append("\n" + "\n".join(lines) + "\n")

    def note(self, text: str) -> None:
        self.parts.append("\n" + text.strip() + "\n")

    def target(self, what: str, figure: str, met: bool | None) -> None:
        self.targets.append((what, figure, met))


def write_results(results: Results, facts: list[list[str]], seconds: float,
                  path: Path = RESULTS, command_line: str = "`make bench`") -> None:
    lines = ["# Benchmarks", "",
             "Written by `make bench` (bench/run.py); every figure has the command that produced "
             "it. Times are wall-clock medians unless a row says otherwise.", "",
             "## Machine", "",
             "| | |", "|---|---|"]
    lines += [f"| {name} | {value} |" for name, value in facts]
    lines += ["", "## Headline figures", ""]
    lines += [f"- {headline}" for headline in results.headlines]
    lines += ["", "## Targets", "", "| target | figure | met |", "|---|---|---|"]
    for what, figure, met in results.targets:
        lines.append(f"| {what} | {figure} | {'—' if met is None else ('yes' if met else '**no**')} |")
    text = "\n".join(lines) + "\n" + "".join(results.parts)
    text += f"\n---\n\n{command_line} took {seconds / 60:.1f} minutes.\n"
    path.write_text(text)
