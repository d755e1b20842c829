#!/usr/bin/env python3
"""The sources `make bench` makes its real installers from, checked with the real tools on a few
small files with spaces and signs in their names and a folder within a folder (and names the
tools would read otherwise, a `$`, a quote, letters beyond ASCII, left out):
makensis builds the installer from bench/nsis/real-installer.nsi and the listing, and 7-Zip
finds every file in it under its own name; wixl builds an MSI of them. Quick (a few seconds)."""

from __future__ import annotations

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(REPO / "bench"), str(REPO)]

from suite import installers  # noqa: E402

NAMES = ("plain.txt", "with space, + and @=~-.txt", "a folder/in it/deep file.bin")


class InstallerSources(unittest.TestCase):
    def setUp(self) -> None:
        self.work = Path(tempfile.mkdtemp(prefix="installer-sources-"))
        self.addCleanup(shutil.rmtree, self.work)
        self.root = self.work / "files"
        for index, name in enumerate(NAMES):
            path = self.root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(bytes([index]) * (1000 + index))

    def test_plain_files_takes_each_regular_file_once_and_leaves_out_links_and_odd_names(self):
        (self.root / "link.txt").symlink_to(self.root / "plain.txt")
        for odd in ('quote".txt', "$INSTDIR.txt", "a folder/$dollar/file.txt", "caf\u00e9.txt"):
            (self.root / odd).parent.mkdir(parents=True, exist_ok=True)
            (self.root / odd).write_bytes(b"x")
        found = [p.relative_to(self.root).as_posix() for p in installers.plain_files(self.root)]
        self.assertEqual(sorted(found), sorted(NAMES))

    def test_makensis_builds_every_file_into_the_installer_under_its_own_name(self):
        groups = {"doc": installers.plain_files(self.root)}
        include = self.work / "files.nsh"
        include.write_text(installers.nsis_include(groups, {"doc": self.root}))
        out = self.work / "setup.exe"
        subprocess.run(["makensis", "-V1", f"-DFILES={include}", f"-DOUTFILE={out}",
                        installers.NSIS_SCRIPT], check=True, capture_output=True)
        listed = subprocess.run(["7zz", "l", "-slt", out], check=True, capture_output=True,
                                text=True).stdout
        paths = {line.split(" = ", 1)[1].replace("\\", "/") for line in listed.splitlines()
                 if line.startswith("Path = ") and line != f"Path = {out}"}
        for name in NAMES:
            self.assertIn(f"doc/{name}", paths)

    def test_wixl_builds_an_msi_of_the_files(self):
        files = installers.plain_files(self.root)
        wxs = self.work / "files.wxs"
        wxs.write_text(installers.wxs_document(files))
        msi = self.work / "files.msi"
        subprocess.run(["wixl", "-o", msi, wxs], check=True, capture_output=True, cwd="/")
        self.assertEqual(msi.read_bytes()[:8], bytes.fromhex("d0cf11e0a1b11ae1"))
        # 7-Zip opens the MSI's cabinet: every file in it, by its Id, with its size, compressed.
        listed = subprocess.run(["7zz", "l", "-slt", msi], check=True, capture_output=True,
                                text=True).stdout
        entries = listed.split("----------", 1)[1].strip().split("\n\n")
        found = {}
        for entry in entries:
            fields = dict(line.split(" = ", 1) for line in entry.splitlines() if " = " in line)
            found[fields["Path"]] = (int(fields["Size"]), fields["Method"])
        self.assertEqual(found, {f"f{i}": (p.stat().st_size, "MSZip") for i, p in enumerate(files)})

if __name__ == "__main__":
    unittest.main()
