"""stubpack.exe under wine: from the same inputs it makes the very bytes the Linux stubpack makes;
inspect, verify and extract read its packages back; a refused or interrupted build leaves nothing
behind; a copy alone in an empty folder builds with the loader built into it. Every file name,
text and argument holds characters outside ASCII, so the UTF-16 entry and the UTF-8 paths show."""

import json
import os
import stat
import subprocess
import unittest

from harness import PREFIX64, STUB32, require_loader, require_stubpack, require_stubpack_exe
from packages import throwaway_bytes
from wine_helpers.prefix import E2E_TOOLS, HarnessError, require_file

SETUP32 = "installé 32.exe"
SETUP64 = "インストール 64.exe"
APPEND = "données.bin"
TEXT_FILE = "texte ü.txt"
WRONG_ARCHITECTURE = "Nur für 64-Bit-Windows — 日本語 ✓\r\nund 😀 (außerhalb der BMP)"
UNSUPPORTED = "Pas sur %USER% : désolé ☹"
PACKAGE = "paquet ✓ ñ.exe"
TEXTS = ["--wrong-arch-text", "@" + TEXT_FILE, "--unsupported-text", UNSUPPORTED]

EXIT_USAGE = 2


def crlf_to_lf(output: bytes) -> str:
    """Text output of stubpack.exe as the Linux stubpack writes it: the C run time's text mode
    ends each line with CR LF."""
    return output.decode("utf-8").replace("\r\n", "\n")


class StubpackExeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stubpack = require_stubpack()
        exe = require_stubpack_exe()
        loader = require_loader()
        cls.tool = PREFIX64.install(exe, "stubpack.exe", "stubpack.exe")
        cls.folder = cls.tool.rsplit("\\", 1)[0]
        cls.host_folder = PREFIX64.host_path(cls.folder)
        probe32 = require_file(E2E_TOOLS / "e2e-probe32.exe", "build it with `make win32`")
        probe64 = require_file(E2E_TOOLS / "e2e-probe64.exe", "build it with `make win32`")
        # Real programs, and behind the 64-bit one more code and some noise, so that every match
        # finder of the encoder has work.
        cls.inputs = {
            SETUP32: probe32.read_bytes(),
            SETUP64: probe64.read_bytes() + loader.read_bytes() + throwaway_bytes(65536, seed=5),
            APPEND: throwaway_bytes(10000, seed=6),
            TEXT_FILE: b"\xef\xbb\xbf" + WRONG_ARCHITECTURE.encode("utf-8"),
        }
        for name, content in cls.inputs.items():
            (cls.host_folder / name).write_bytes(content)
        cls.built = cls.exe(["build", "-o", PACKAGE, "--setup32", SETUP32, "--setup64", SETUP64,
                             "--append", APPEND, *TEXTS])

    @classmethod
    def exe(cls, arguments, tool=None, folder=None, **options):
        """stubpack.exe (or `tool`) run in its folder (or the Windows folder `folder`)."""
        return PREFIX64.run_console(tool or cls.tool, arguments, folder=folder or cls.folder,
                                    **options)

    def linux(self, arguments):
        """The Linux stubpack run in the same folder, with the same relative names."""
        completed = subprocess.run([str(self.stubpack), *arguments], cwd=self.host_folder,
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                                   check=False)
        if completed.returncode != 0:
            raise HarnessError(f"stubpack {arguments} failed: {completed.stderr!r}")
        return completed

    def test_builds_the_bytes_of_the_linux_stubpack(self):
        cases = [
            ("defaults, texts, appended data", ["--append", APPEND, *TEXTS]),
            ("LZMA1, preset 0, 64 KiB dictionary, end marker",
             ["--format", "lzma1", "--preset", "0", "--dict", "64K", "--end-marker"]),
            ("LZMA1, preset 6", ["--format", "lzma1", *TEXTS]),
            ("preset 3", ["--preset", "3", *TEXTS]),
            # The binary trees of a window far shorter than the programs, on threads of their own.
            ("preset 5, 64 KiB dictionary", ["--preset", "5", "--dict", "64K"]),
            ("preset 9e, lc 0, lp 2, pb 0",
             ["--preset", "9e", "--lc", "0", "--lp", "2", "--pb", "0"]),
            ("requirements, CRC over all, detached",
             ["--append", APPEND, "--crc-cover", "all", "--systems", "win7,win10,winlater",
              "--win10-releases", "1809-9999", "--elevation", "0", "--detached"]),
        ]
        packages = set()
        for number, (case, options) in enumerate(cases):
            with self.subTest(case):
                inputs = ["--setup32", SETUP32, "--setup64", SETUP64, *options]
                name = f"case {number} ✓.exe"
                built = self.exe(["build", "-o", name, *inputs])
                self.assertEqual(built.exit_code, 0, built.describe())
                self.linux(["build", "-o", f"linux {number}.exe", *inputs])
                package = (self.host_folder / name).read_bytes()
                self.assertEqual(package, (self.host_folder / f"linux {number}.exe").read_bytes())
                packages.add(package)
        self.assertEqual(len(packages), len(cases), "the cases must make different packages")

    def test_inspect_verify_and_extract_read_its_package(self):
        self.assertEqual(self.built.exit_code, 0, self.built.describe())
        inspected = self.exe(["inspect", PACKAGE, "--json"])
        self.assertEqual(inspected.exit_code, 0, inspected.describe())
        report = json.loads(crlf_to_lf(inspected.stdout))
        self.assertEqual(report, json.loads(self.linux(["inspect", PACKAGE, "--json"]).stdout))
        header = report["packageHeader"]
        self.assertEqual(header["WrongArchitectureMessage"]["text"], WRONG_ARCHITECTURE)
        self.assertEqual(header["UnsupportedSystemMessage"]["text"], UNSUPPORTED)
        self.assertEqual(report["verdict"], "accepted")

        for command in (["inspect", PACKAGE], ["verify", PACKAGE]):
            with self.subTest(command[0]):
                run = self.exe(command)
                self.assertEqual(run.exit_code, 0, run.describe())
                self.assertEqual(crlf_to_lf(run.stdout), self.linux(command).stdout.decode())
                self.assertEqual(run.stderr, b"")

        for variant, name in (("32", SETUP32), ("64", SETUP64)):
            with self.subTest(f"extract {variant}"):
                out = f"extrait {variant} é.exe"
                run = self.exe(["extract", PACKAGE, "--variant", variant, "-o", out])
                self.assertEqual(run.exit_code, 0, run.describe())
                self.assertEqual((self.host_folder / out).read_bytes(), self.inputs[name])

    def test_a_refused_build_writes_nothing(self):
        (self.host_folder / "dossier é").mkdir(exist_ok=True)
        (self.host_folder / "ancien ✓.exe").write_bytes(b"the package before")
        cases = [
            # (case, arguments, what the message names)
            ("missing setup program",
             ["-o", "nouveau ✓.exe", "--setup32", "manquant ü.exe"], "--setup32 manquant ü.exe"),
            ("a folder as setup program",
             ["-o", "ancien ✓.exe", "--setup64", "dossier é"], "dossier é: is a folder"),
            ("no such output folder",
             ["-o", "absent é\\paquet.exe", "--setup32", SETUP32], "cannot create a file in"),
            # Device names, which Windows opens as the device in any folder, with any extension.
            ("the null device", ["-o", "NUL", "--setup32", SETUP32],
             "NUL: names the Windows device NUL, not a file"),
            ("a device name in a folder", ["-o", "dossier é\\com1.exe", "--setup32", SETUP32],
             "names the Windows device COM1"),
        ]
        for case, arguments, named in cases:
            with self.subTest(case):
                before = sorted(p.name for p in self.host_folder.iterdir())
                run = self.exe(["build", *arguments])
                self.assertEqual(run.exit_code, EXIT_USAGE, run.describe())
                self.assertIn(named, run.stderr.decode("utf-8"), run.describe())
                self.assertEqual(sorted(p.name for p in self.host_folder.iterdir()), before)
                self.assertEqual((self.host_folder / "ancien ✓.exe").read_bytes(),
                                 b"the package before")

    def test_a_copy_alone_in_an_empty_folder_builds_with_its_built_in_loader(self):
        alone = PREFIX64.install(require_stubpack_exe(), "stubpack.exe alone", "stubpack.exe")
        alone_folder = alone.rsplit("\\", 1)[0]
        inputs = ["--setup32", f"{self.folder}\\{SETUP32}", "--setup64",
                  f"{self.folder}\\{SETUP64}", *TEXTS[2:]]
        run = self.exe(["build", "-o", "paquet é.exe", *inputs], tool=alone, folder=alone_folder)
        self.assertEqual(run.exit_code, 0, run.describe())
        reference = ["build", "-o", "référence.exe", "--loader", str(STUB32),
                     "--setup32", SETUP32, "--setup64", SETUP64, *TEXTS[2:]]
        self.linux(reference)
        self.assertEqual((PREFIX64.host_path(alone_folder) / "paquet é.exe").read_bytes(),
                         (self.host_folder / "référence.exe").read_bytes())

    def test_ctrl_c_removes_the_unfinished_package(self):
        # 2 GiB of appended data (a sparse file) keep the package unfinished for some seconds
        # after its temporary file appears.
        appended = self.host_folder / "vide énorme.bin"
        with open(appended, "wb") as file:
            file.truncate(2 << 30)
        try:
            run = self.exe(["build", "-o", "interrompu ✓.exe", "--setup32", SETUP32,
                            "--append", appended.name],
                           interrupt_when=lambda: any(self.host_folder.glob("interrompu*")))
        finally:
            appended.unlink()
        self.assertEqual(run.exit_code, 130, run.describe())
        self.assertEqual(list(self.host_folder.glob("interrompu*")), [])

    def test_a_fifo_put_at_the_output_during_the_build_is_refused_and_left_alone(self):
        # The check right before the rename refuses it: wine's MoveFileExW would refuse too
        # ("rename failed: Access denied"), so the message tells which did. The appended data
        # keep the build going meanwhile.
        appended = self.host_folder / "vide grand.bin"
        with open(appended, "wb") as file:
            file.truncate(1 << 30)
        output = self.host_folder / "planté ✓.exe"

        def plant_once_written() -> bool:
            """Never interrupts: puts the FIFO at the output once the temporary file is there."""
            if not output.exists() and any(self.host_folder.glob("planté ✓.exe.tmp-*")):
                os.mkfifo(output)
            return False

        try:
            run = self.exe(["build", "-o", output.name, "--setup32", SETUP32, "--append",
                            appended.name], interrupt_when=plant_once_written)
        finally:
            appended.unlink()
        try:
            self.assertEqual(run.exit_code, EXIT_USAGE, run.describe())
            self.assertEqual(crlf_to_lf(run.stderr).count("\n"), 1, run.describe())
            self.assertTrue(crlf_to_lf(run.stderr).startswith(f"stubpack build: {output.name}: "),
                            run.describe())
            self.assertNotIn("rename failed", crlf_to_lf(run.stderr), run.describe())
            self.assertTrue(stat.S_ISFIFO(output.lstat().st_mode), "the FIFO was replaced")
            self.assertEqual(list(self.host_folder.glob("planté*")), [output])
        finally:
            output.unlink(missing_ok=True)

    def test_paths_longer_than_max_path(self):
        # Nested folders, each name short enough, the whole path over 260 characters: such paths
        # go to Windows in the \\?\ form. Wine takes long paths either way, so this shows that
        # form right, not needed.
        nested = "\\".join(["dossier très long numéro " + str(i) for i in range(12)])
        folder = f"{self.folder}\\{nested}"
        self.assertGreater(len(folder), 300)
        PREFIX64.host_path(folder).mkdir(parents=True, exist_ok=True)
        setup = f"{folder}\\{SETUP32}"
        PREFIX64.host_path(setup).write_bytes(self.inputs[SETUP32])
        package = f"{folder}\\{PACKAGE}"
        built = self.exe(["build", "-o", package, "--setup32", setup])
        self.assertEqual(built.exit_code, 0, built.describe())
        extracted = f"{folder}\\extrait.exe"
        run = self.exe(["extract", package, "--variant", "32", "-o", extracted])
        self.assertEqual(run.exit_code, 0, run.describe())
        self.assertEqual(PREFIX64.host_path(extracted).read_bytes(), self.inputs[SETUP32])


if __name__ == "__main__":
    unittest.main()
