"""The README's commands for installer authors ("Making a package"), run exactly as they stand
there, one after the other, in a folder of their own: app32.exe and app64.exe are the probe
setup programs the build makes, app.ico the loader's icon as scripts/make-icon.py draws it,
cert.pem and key.pem a throwaway certificate. Every command must succeed; the packages they make
are then read back (the identity by pefile, a PE reader of the test's own) and run under wine."""

from __future__ import annotations

import json
import re
import shutil
import subprocess
import sys
import unittest

from harness import PREFIX64, require_stubpack
from probes import assert_probe_ran, probe_program, run_with_probe
from test_identity import RT_VERSION, leaf_bytes, resource, version_of
from wine_helpers.prefix import REPO, WORK

try:
    import pefile
except ImportError:
    sys.path.append("/usr/lib/python3/dist-packages")
    import pefile

FOLDER = WORK / "readme"


def readme_commands(section: str) -> list[str]:
    """The shell commands of the first ```sh block behind the heading `section`: comment lines
    dropped, lines continued with a backslash joined."""
    text = (REPO / "README.md").read_text("utf-8")
    start = text.index(f"\n## {section}\n")
    block = re.search(r"\n```sh\n(.*?)\n```\n", text[start:], re.S)
    if block is None:
        raise AssertionError(f"no sh block under {section!r}")
    commands, current = [], ""
    for line in block[1].splitlines():
        if not current and (not line.strip() or line.lstrip().startswith("#")):
            continue
        current += line.rstrip("\\").strip() + " " if line.endswith("\\") else line.strip()
        if not line.endswith("\\"):
            commands.append(current)
            current = ""
    return commands


class ReadmeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_stubpack()
        shutil.rmtree(FOLDER, ignore_errors=True)
        FOLDER.mkdir(parents=True)
        (FOLDER / "build").symlink_to(REPO / "build")
        (FOLDER / "app32.exe").write_bytes(probe_program(32))
        (FOLDER / "app64.exe").write_bytes(probe_program(64))
        subprocess.run([sys.executable, str(REPO / "scripts" / "make-icon.py"),
                        str(FOLDER / "app.ico")], check=True, timeout=120)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=Example Software Ltd.", "-keyout", str(FOLDER / "key.pem"),
                        "-out", str(FOLDER / "cert.pem")],
                       check=True, capture_output=True, timeout=120)

    def run_command(self, command: str) -> subprocess.CompletedProcess:
        done = subprocess.run(["sh", "-c", command], cwd=FOLDER, capture_output=True, text=True,
                              timeout=300, check=False)
        self.assertEqual(done.returncode, 0, f"{command}\n{done.stdout}{done.stderr}")
        return done

    def assert_authors_identity(self, package: bytes):
        """The README's identity example: the author's keys, the two that follow from them,
        nothing of the loader's."""
        pe = pefile.PE(data=package)
        found = version_of(pe)
        self.assertEqual(found["strings"], {
            "CompanyName": "Example Software Ltd.", "ProductName": "Example Photo Organizer",
            "ProductVersion": "4.2", "FileVersion": "4.2",
            "FileDescription": "Example Photo Organizer Setup"})
        self.assertEqual(found["file version"], (4 << 16 | 2, 0))
        self.assertEqual(found["product version"], (4 << 16 | 2, 0))
        version_bytes = leaf_bytes(pe, resource(pe, RT_VERSION).directory.entries[0])
        for text in ("stub32", "Setup package loader", "Copyright (C)"):
            self.assertNotIn(text.encode("utf-16-le"), version_bytes)

    def test_the_commands_for_installer_authors_run_as_written(self):
        commands = readme_commands("Making a package (for installer authors)")
        self.assertGreaterEqual(len(commands), 6, commands)
        builds = jsons = 0
        for command in commands:
            with self.subTest(command):
                done = self.run_command(command)
                if " build " in f" {command} ":
                    builds += 1
                    package = (FOLDER / "setup.exe").read_bytes()
                    # Both builds of the example, run as a user would.
                    result, probe = run_with_probe(package, f"readme build {builds}",
                                                   prefix=PREFIX64)
                    assert_probe_ran(self, result, probe, bits=64)
                    if "--version-info" in command:
                        self.assert_authors_identity(package)
                if "osslsigncode sign" in command:
                    signed = (FOLDER / "setup-signed.exe").read_bytes()
                    self.assert_authors_identity(signed)
                if " --json" in command:
                    self.assertEqual(json.loads(done.stdout)["verdict"], "accepted")
                    jsons += 1
        self.assertEqual((builds, jsons), (2, 1), commands)


if __name__ == "__main__":
    unittest.main()
