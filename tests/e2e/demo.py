"""Shows stub32.exe at work under wine, in a few readable lines per run (`make demo`)."""

import sys
import textwrap

import harness
from harness import HarnessError, Prefix, require_loader
from loader_messages import READ_ERROR
from packages import build_package, flip_byte, throwaway_bytes

ICONS = {0x00: "", 0x10: "MB_ICONERROR", 0x20: "MB_ICONQUESTION", 0x30: "MB_ICONWARNING",
         0x40: "MB_ICONINFORMATION"}
BUTTONS = {0x0: "MB_OK", 0x1: "MB_OKCANCEL", 0x2: "MB_ABORTRETRYIGNORE", 0x3: "MB_YESNOCANCEL",
           0x4: "MB_YESNO", 0x5: "MB_RETRYCANCEL"}
LABEL = 13  # width of the labels, so the values line up


def style_name(style: int) -> str:
    names = [ICONS.get(style & 0xF0, ""), BUTTONS.get(style & 0x0F, "")]
    other = style & ~0xFF
    if other:
        names.append(f"0x{other:x}")
    return f"0x{style:x} ({' | '.join(n for n in names if n)})"


def field(label: str, value: str) -> str:
    wrapped = textwrap.wrap(value, 96 - LABEL - 3, break_on_hyphens=False) or [""]
    indent = " " * (LABEL + 3)
    return "\n".join([f"   {label + ':':<{LABEL}}{wrapped[0]}"] + [indent + w for w in wrapped[1:]])


def show(number: int, title: str, result: harness.RunResult) -> None:
    print(f"\n{number}. {title}")
    print(field("started", result.command_line))
    if not result.boxes:
        print(field("message box", "none: the loader's checks passed and it ended quietly"))
    for box in result.boxes:
        print(field("message box", f"MessageBox{box.api}, style {style_name(box.style)}"))
        print(field("caption", box.caption or "(none)"))
        shortened = " (shortened in wine's trace)" if box.text_truncated else ""
        print(field("text", (box.text or "(none)") + shortened))
    print(field("exit code", str(result.exit_code)))


def main() -> int:
    try:
        loader = require_loader()
        prefix = Prefix("demo64", "win64")
        print("stub32.exe under wine: 64-bit Windows with WoW64, reported as Windows 10.",
              flush=True)
        prefix.ensure()

        show(1, "The loader as built: its loader header is zero, no package follows it",
             harness.run_file(loader, "loader as built", prefix=prefix, file_name="stub32.exe"))

        if not harness.STUBPACK.is_file():
            print("\nbuild/stubpack is not built yet, so there is no package to show.")
            return 0
        package = build_package("demo", setup32=throwaway_bytes(3000, 32),
                                setup64=throwaway_bytes(5000, 64), append=throwaway_bytes(4096, 1))
        covered = package.covered
        show(2, f"A package made by stubpack ({len(package.data)} bytes; the CRC-32 covers "
                f"{len(covered)} bytes from offset {covered.start})",
             harness.run_file(package.data, "intact package", prefix=prefix, file_name="setup.exe"))

        damaged_at = covered.start + len(covered) // 2
        result = harness.run_file(flip_byte(package.data, damaged_at), "damaged package",
                                  prefix=prefix, file_name="setup.exe")
        show(3, f"The same package with the byte at offset {damaged_at} flipped", result)
        if [box.text for box in result.boxes] != [READ_ERROR]:
            print("\nUnexpected: the damaged package did not show the read-error message.")
            return 1
        return 0
    except HarnessError as error:
        print(f"demo: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
