"""The loader's Win32 platform layer itself under wine (e2e-platform-check.exe, see
platform_check.cpp), where a run of a package cannot show its work: wine keeps no access lists
on files, and has no image section to compare with a file.

- The access lists: the security descriptor the layer builds for the private folder, open and
  sealed, converted to SDDL by wine's advapi32 in the check's own process, compared entry by
  entry with the lists docs/security.md gives: protected (nothing inherited), each entry's
  flags, rights and SID, in order.
- The image comparison of the direct start: the genuine program and an impostor started
  suspended beside the held file. Wine answers no ProcessImageFileMapping, so the file at the
  image's name decides there: the genuine one is the held file (same volume serial number and
  index), the impostor is not; and an impostor whose folder is renamed back before the check
  passes by its name, which is why the pins must hold every folder from the root (on Windows 7
  and later the section tells, and refuses it)."""

import re
import unittest

from harness import PREFIX64
from probes import probe_program
from racers import PATH_RACER, racer_program
from wine_helpers.prefix import CASES_FOLDER, E2E_TOOLS, require_file

CHECK = E2E_TOOLS / "e2e-platform-check.exe"
# FILE_GENERIC_READ | FILE_GENERIC_EXECUTE: list, traverse, read and run.
READ_AND_RUN = 0x1200A9
FILE_ADD_FILE = 0x2
DELETE = 0x10000
ENTRY = re.compile(r"\(([^()]*)\)")


def entries(sddl: str) -> tuple[str, list[tuple[str, ...]]]:
    """The list's flags ("P": protected) and its entries as (type, flags, rights, trustee)."""
    match = re.fullmatch(r"D:([A-Z]*)((?:\([^()]*\))*)", sddl)
    if match is None:
        raise AssertionError(f"not one access list: {sddl}")
    listed = []
    for entry in ENTRY.findall(match.group(2)):
        kind, flags, rights, _, _, trustee = entry.split(";")
        listed.append((kind, flags, rights, trustee))
    return match.group(1), listed


def rights(mask: int) -> str:
    return f"0x{mask:x}"


class PlatformLayerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        PREFIX64.ensure()  # made (and an old one removed) before the cases' folders are made in it

    def run_check(self, *arguments: str) -> dict[str, str]:
        tool = require_file(CHECK, "build it with `make win32` (or `make all`)")
        run = PREFIX64.run_console(PREFIX64.install(tool, "platform check",
                                                    "platform-check.exe"), list(arguments))
        output = run.stdout.decode("utf-8", "replace")
        self.assertEqual(run.exit_code, 0, f"{run.describe()}\n{output}")
        lines = dict(line.split(" ", 1) for line in output.splitlines() if " " in line)
        return lines

    def test_access_lists_entry_by_entry(self):
        folder = CASES_FOLDER + "\\platform check access lists"
        PREFIX64.host_path(folder).mkdir(parents=True, exist_ok=True)
        lines = self.run_check("access-list", folder)
        user = lines["user"].strip()
        self.assertRegex(user, r"^S-1-5-21-")
        everything = ("A", "OICI", "FA")
        for state, add in (("open", FILE_ADD_FILE), ("sealed", 0)):
            with self.subTest(state):
                flags, listed = entries(lines[state].strip())
                self.assertEqual(flags, "P", "the list must be protected: nothing inherited")
                want = [
                    (*everything, "SY"),  # SYSTEM
                    (*everything, "BA"),  # Administrators
                    ("A", "", rights(READ_AND_RUN | add), user),  # the folder itself
                    ("A", "OIIO", rights(READ_AND_RUN | DELETE), user),  # the files in it
                    ("A", "OICI", "RC", "OW"),  # OWNER RIGHTS: read the list only
                ]
                self.assertEqual(len(listed), len(want), lines[state])
                for number, (got, wanted) in enumerate(zip(listed, want)):
                    self.assertEqual(got, wanted, f"entry {number + 1} of {lines[state]}")

    def test_image_compared_with_the_held_file(self):
        folder = CASES_FOLDER + "\\platform check image"
        host = PREFIX64.host_path(folder)
        for name, program in (("genuine", probe_program(32)),
                              ("impostor", racer_program(PATH_RACER).read_bytes())):
            (host / name).mkdir(parents=True, exist_ok=True)
            (host / name / "image.exe").write_bytes(program)
        lines = self.run_check("image", folder)
        self.assertEqual(lines.get("genuine"), "mapping not-asked identity same volume known")
        self.assertEqual(lines.get("impostor"), "mapping not-asked identity other volume known")
        # Wine's limit, the reason for the pins: the name is fooled by a rename back.
        self.assertEqual(lines.get("renamed"), "mapping not-asked identity same volume known")


if __name__ == "__main__":
    unittest.main()
