"""A real NSIS installer as the setup program (tests/e2e/nsis/folder_probe.nsi, built with
makensis): what the appended " /noadmin" does to NSIS's "/D=", and that the .onInit of
docs/setup-program.md undoes it. The installer only writes down the install folder it got."""

import subprocess
import unittest
from pathlib import Path

from harness import PREFIX64
from packages import build_package
from wine_helpers.prefix import WORK, HarnessError

NSIS_SOURCE = Path(__file__).resolve().parent / "nsis" / "folder_probe.nsi"
OUTPUT_FILE = "C:\\users\\Public\\stub32-nsis-folder.txt"


def make_installer(name: str, fixed: bool) -> bytes:
    output = WORK / "nsis" / f"{name}.exe"
    output.parent.mkdir(parents=True, exist_ok=True)
    command = ["makensis", "-V2", f"-DOUTPUT={output}", f"-DOUTPUT_FILE={OUTPUT_FILE}"]
    if fixed:
        command.append("-DFIXED")
    done = subprocess.run([*command, str(NSIS_SOURCE)], capture_output=True, text=True,
                          timeout=120, check=False)
    if done.returncode != 0:
        raise HarnessError(f"makensis failed:\n{done.stdout}{done.stderr}")
    return output.read_bytes()


class NsisSetupTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.installers = {fixed: make_installer(f"folder probe {fixed}", fixed)
                          for fixed in (False, True)}

    def installed_into(self, fixed: bool, mode: str, administrator: bool,
                       parameters: list[str]) -> str:
        package = build_package(f"nsis {fixed} {mode}", setup32=self.installers[fixed],
                                options=("--elevation", mode))
        output = PREFIX64.host_path(OUTPUT_FILE)
        output.unlink(missing_ok=True)
        case = f"nsis {fixed} {mode} {administrator} {len(parameters)}"
        result = PREFIX64.run(PREFIX64.install(package.data, case, "setup.exe"), parameters,
                              administrator=administrator)
        self.assertEqual(result.exit_code, 0, result.describe())
        self.assertTrue(output.exists(), f"the installer did not run\n{result.describe()}")
        return output.read_text("latin-1")

    def test_the_appended_noadmin_ends_up_in_the_install_folder_unless_the_script_undoes_it(self):
        acme = ["/S", "/D=C:\\Acme"]
        cases = (
            # (installer fixed, elevation mode, administrator, parameters, folder|noadmin)
            (False, "noadmin", False, acme, "C:\\Acme noadmin|"),
            (False, "noadmin", False, ["/D=C:\\Acme"], "C:\\Acme noadmin|"),
            (False, "none", False, ["/D=C:\\Acme"], "C:\\Acme noadmin|"),
            (False, "none", False, acme, "C:\\Acme|"),
            (False, "runas", False, acme, "C:\\Acme|"),
            # /quiet is unattended, but no silent switch to the elevation rules.
            (False, "runas", False, ["/quiet", "/D=C:\\Acme"], "C:\\Acme noadmin|"),
            (False, "noadmin", True, acme, "C:\\Acme|"),
            (True, "noadmin", False, acme, "C:\\Acme|yes"),
            (True, "noadmin", False, ["/S"], "C:\\Probe|yes"),
            (True, "noadmin", True, acme, "C:\\Acme|"),
        )
        for fixed, mode, administrator, parameters, expected in cases:
            name = (f"{'fixed' if fixed else 'plain'}, {mode}, "
                    f"{'elevated' if administrator else 'standard user'}, {' '.join(parameters)}")
            with self.subTest(name):
                self.assertEqual(self.installed_into(fixed, mode, administrator, parameters),
                                 expected)


if __name__ == "__main__":
    unittest.main()
