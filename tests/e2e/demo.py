"""Shows stub32.exe at work under wine, in a few readable lines per run (`make demo`).

A package made by stubpack from the two probe setup programs (tests/e2e/probe.c) runs twice,
once as it is and once with "/32"; each time the probe tells which build ran, from where, and
with which command line. Then `stubpack inspect` of the package, the boxes of the loader as
built and of a damaged package, and the damaged package run unattended with "/quiet": no box,
and the record it leaves in the event log (wine prints it on its "eventlog" channel)."""

import subprocess
import sys
import textwrap
from pathlib import Path

# The wine helpers live at the root of the repository.
sys.path.insert(1, str(Path(__file__).resolve().parents[2]))

import harness  # noqa: E402
from harness import require_loader, require_stubpack  # noqa: E402
from loader_messages import READ_ERROR  # noqa: E402
from packages import flip_byte  # noqa: E402
from probes import build_probe_package, run_with_probe  # noqa: E402
from wine_helpers.prefix import HarnessError, Prefix, RunResult  # noqa: E402

ICONS = {0x00: "", 0x10: "MB_ICONERROR", 0x20: "MB_ICONQUESTION", 0x30: "MB_ICONWARNING",
         0x40: "MB_ICONINFORMATION"}
BUTTONS = {0x0: "MB_OK", 0x1: "MB_OKCANCEL", 0x2: "MB_ABORTRETRYIGNORE", 0x3: "MB_YESNOCANCEL",
           0x4: "MB_YESNO", 0x5: "MB_RETRYCANCEL"}
LABEL = 16  # width of the labels, so the values line up
PARAMETERS = ["/s", "C:\\My Files"]
EVENT_TYPES = {0x1: "error", 0x2: "warning", 0x4: "information"}


def style_name(style: int) -> str:
    names = [ICONS.get(style & 0xF0, ""), BUTTONS.get(style & 0x0F, "")]
    other = style & ~0xFF
    if other:
        names.append(f"0x{other:x}")
    return f"0x{style:x} ({' | '.join(n for n in names if n)})"


def field(label: str, value: str) -> str:
    wrapped = textwrap.wrap(value, 100 - LABEL - 3, break_on_hyphens=False) or [""]
    indent = " " * (LABEL + 3)
    shown = label + ":" if label else ""
    return "\n".join([f"   {shown:<{LABEL}}{wrapped[0]}"] + [indent + w for w in wrapped[1:]])


def show_boxes(result: RunResult) -> None:
    for box in result.boxes:
        print(field("message box", f"MessageBox{box.api}, style {style_name(box.style)}"))
        print(field("caption", box.caption or "(none)"))
        shortened = " [shortened in wine's trace]" if box.text_truncated else ""
        print(field("text", (box.text or "(none)") + shortened))


def show_setup_run(number: int, title: str, case: str, prefix: Prefix, package,
                   parameters) -> bool:
    """Runs the package and tells what the probe saw; false when no probe ran, or when its
    temporary copy or the copy's private folder was left behind."""
    result, probe = run_with_probe(package.data, case, parameters, prefix=prefix,
                                   file_name="setup.exe")
    report = probe.report()
    print(f"\n{number}. {title}")
    print(field("started", result.command_line))
    show_boxes(result)
    if report is None:
        print(field("setup program", "none was started"))
        return False
    build = f"the {report.bits}-bit build" + (" (under WoW64)" if report.wow64 else "")
    print(field("ran", f"{build}, as {report.module}"))
    print(field("command line", report.command_line))
    print(field("current folder", report.current_folder))
    if result.shell_starts:
        start = f"through the shell, verb {result.shell_starts[0].verb}"
    else:
        start = "directly" + (": wine runs the loader as an administrator"
                              if report.administrator == "yes" else "")
    print(field("start", start))
    copy = prefix.host_path(report.module)
    removed = not copy.exists() and not copy.parent.exists()
    print(field("temporary copy", "removed with its private folder after the setup program "
                "ended" if removed else "still there"))
    print(field("exit code", f"{result.exit_code} (the setup program's)"))
    return removed


def show_box_run(number: int, title: str, result: RunResult) -> None:
    print(f"\n{number}. {title}")
    show_boxes(result)
    if not result.boxes:
        print(field("message box", "none"))
    print(field("exit code", str(result.exit_code)))


def main() -> int:
    try:
        loader = require_loader()
        stubpack = require_stubpack()
        prefix = Prefix("demo64", "win64")
        print("stub32.exe under wine: 64-bit Windows with WoW64, reported as Windows 10.",
              flush=True)
        prefix.ensure()

        package = build_probe_package("demo", options=(
            "--unsupported-text", "This setup does not run on %USER%."))
        print(f"\nThe package: {package.path.name}, {len(package.data)} bytes, made by stubpack "
              "from a 32-bit and a 64-bit probe setup program, installed as setup.exe.")
        ran = show_setup_run(1, "The package", "package", prefix, package, PARAMETERS)
        ran &= show_setup_run(2, "The package with /32", "package with 32", prefix, package,
                              PARAMETERS + ["/32"])

        print(f"\n3. stubpack inspect {package.path.name}")
        inspected = subprocess.run([str(stubpack), "inspect", str(package.path)],
                                   capture_output=True, text=True, check=False, timeout=60)
        print(textwrap.indent(inspected.stdout.rstrip(), "   "))

        show_box_run(4, "The loader as built: its loader header is zero, no package follows it",
                     harness.run_file(loader, "loader as built", prefix=prefix,
                                      file_name="stub32.exe"))
        damaged_at = package.covered.start + len(package.covered) // 2
        damaged = harness.run_file(flip_byte(package.data, damaged_at), "damaged package",
                                   prefix=prefix, file_name="setup.exe")
        show_box_run(5, f"The package with the byte at offset {damaged_at} flipped", damaged)
        unattended = harness.run_file(flip_byte(package.data, damaged_at), "damaged quiet",
                                      ["/quiet"], prefix=prefix, file_name="setup.exe",
                                      debug_channels=("+eventlog",))
        show_box_run(6, "The damaged package run unattended, with /quiet", unattended)
        for report in unattended.event_reports:
            kind = EVENT_TYPES.get(report.event_type, f"type {report.event_type}")
            print(field("event log", f"one {kind} event of the source stub32:"))
            for line in (report.text or "(no text)").split("\r\n"):
                print(field("", line))

        if not ran:
            print("\nUnexpected: a setup program did not run, or its copy was left behind.")
            return 1
        if [box.text for box in damaged.boxes] != [READ_ERROR]:
            print("\nUnexpected: the damaged package did not show the read-error message.")
            return 1
        if unattended.boxes or [r.event_type for r in unattended.event_reports] != [0x1]:
            print("\nUnexpected: the unattended run showed a box, or did not leave one error "
                  "record.")
            return 1
        return 0
    except HarnessError as error:
        print(f"demo: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
