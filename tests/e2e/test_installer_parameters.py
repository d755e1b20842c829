"""The installer's own unattended parameters, with a real installer: an NSIS installer with a
wizard (tests/e2e/nsis/wizard_install.nsi, built with makensis), which installs a file and ends
with exit code 37 of its own, packaged by `stubpack build` as it stands: stubpack recognises the
installer and gives the package the parameters it needs to run unattended, /S. On a real X
display (display.py), where its wizard would show and wait for a click, each unattended switch
of the loader installs it without a word within a time limit, the installer's code is the
loader's, and the run's record names the parameters added. The same installer packaged without
them (--silent-parameters "", which turns the recognition off) does not finish within a limit:
its wizard is on the screen, waiting, until the case ends the run."""

import concurrent.futures
import re
import shutil
import subprocess
import time
import unittest
from pathlib import Path

import display
from packages import build_package
from test_unattended import read_record
from wine_helpers.prefix import WORK, HarnessError

NSIS_SOURCE = Path(__file__).resolve().parent / "nsis" / "wizard_install.nsi"
INSTALL_FOLDER = "C:\\users\\Public\\stub32-wizard"
INSTALLED_FILE = INSTALL_FOLDER + "\\installed.txt"
WIZARD_TITLE = "Wizard Probe Setup: Installation Folder"  # NSIS names its first page so
EXIT_INSTALLER = 37
# A silent install takes a few seconds under wine; a wizard waits for ever.
TIME_LIMIT_SECONDS = 90
WIZARD_WATCHED_SECONDS = 25
POLL_SECONDS = 0.2

DISPLAY = display.Display()
PREFIX = display.DisplayPrefix("prefix-wizard", "win32", DISPLAY)


def make_installer() -> bytes:
    output = WORK / "nsis" / "wizard install.exe"
    output.parent.mkdir(parents=True, exist_ok=True)
    done = subprocess.run(["makensis", "-V2", f"-DOUTFILE={output}",
                           f"-DINSTALL_FOLDER={INSTALL_FOLDER}", str(NSIS_SOURCE)],
                          capture_output=True, text=True, timeout=120, check=False)
    if done.returncode != 0:
        raise HarnessError(f"makensis failed:\n{done.stdout}{done.stderr}")
    return output.read_bytes()


@unittest.skipIf(display.missing_tools() or shutil.which("makensis") is None,
                 "Xvfb, xdotool or makensis missing; scripts/install-deps.sh installs them")
class InstallerParametersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        installer = make_installer()
        cls.with_parameters = build_package("wizard recognised", setup32=installer)
        cls.without_parameters = build_package("wizard without", setup32=installer,
                                               options=("--silent-parameters", ""))
        DISPLAY.start()
        cls.addClassCleanup(DISPLAY.stop)
        cls.addClassCleanup(PREFIX.kill_server)  # before the display ends

    def install_and_run(self, package, case: str, parameters: list[str], *, timeout: float,
                        administrator: bool = True):
        PREFIX.host_path(INSTALLED_FILE).unlink(missing_ok=True)
        windows_path = PREFIX.install(package.data, case, "setup.exe")
        return PREFIX.run(windows_path, parameters, administrator=administrator,
                          debug_channels=("+eventlog",), timeout=timeout)

    def test_each_unattended_switch_installs_silently_and_ends_with_the_installers_code(self):
        cases = (
            # (switch, administrator, what the installer gets behind the package's path)
            ("/quiet", True, " /S /quiet"),
            ("/qn", True, " /S /qn"),
            ("/passive", True, " /S /passive"),
            # A standard user: the shell start, " /noadmin" last, after the run's own.
            ("/quiet", False, " /S /quiet /noadmin"),
        )
        table = self.with_parameters.info["packageHeader"]["ExtensionTable"]
        self.assertEqual(table["silentParameters"], "/S", "not recognised as an NSIS installer")
        for switch, administrator, expected in cases:
            with self.subTest(f"{switch}, {'elevated' if administrator else 'standard user'}"):
                result = self.install_and_run(self.with_parameters, f"wizard {switch}",
                                              [switch], timeout=TIME_LIMIT_SECONDS,
                                              administrator=administrator)
                self.assertEqual(result.exit_code, EXIT_INSTALLER, result.describe())
                self.assertLess(result.seconds, TIME_LIMIT_SECONDS)
                installed = PREFIX.host_path(INSTALLED_FILE)
                self.assertTrue(installed.exists(), f"nothing installed\n{result.describe()}")
                # NSIS keeps its command line as it got it: the copy's path, the package's,
                # then the parameters.
                command_line = installed.read_text("latin-1")
                self.assertRegex(command_line,
                                 r'^"[^"]+\\setup\.exe" "[^"]+\\setup\.exe"' + re.escape(expected)
                                 + "$")
                self.assertEqual(len(result.event_reports), 1, result.describe())
                _, fields = read_record(self, result.event_reports[0].text)
                self.assertEqual(fields.get("Parameters added"), "/S")
                self.assertEqual(fields["Exit code"], str(EXIT_INSTALLER))

    def test_without_the_parameters_the_wizard_waits_for_a_click(self):
        executor = concurrent.futures.ThreadPoolExecutor(max_workers=1)
        self.addCleanup(executor.shutdown, wait=True)
        run = executor.submit(self.install_and_run, self.without_parameters, "wizard waits",
                              ["/quiet"], timeout=WIZARD_WATCHED_SECONDS)
        seen = False
        while not run.done():
            seen = seen or bool(DISPLAY.windows_titled(WIZARD_TITLE, shown_only=True))
            time.sleep(POLL_SECONDS)
        # The run did not end within the limit: the harness ended it (and its prefix).
        with self.assertRaisesRegex(HarnessError, "did not end within"):
            run.result()
        self.assertTrue(seen, "no wizard on the screen: nothing proves that it waited")
        self.assertFalse(PREFIX.host_path(INSTALLED_FILE).exists())


if __name__ == "__main__":
    unittest.main()
