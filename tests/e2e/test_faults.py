"""When the temporary copy cannot be written: a "/temp" folder that does not exist, one that may
not be written to, and one on a file system too small for the copy. Each run ends in the
temporary-copy message and exit code 1632, leaves nothing where the copy was to go (neither the
copy nor the private folder it goes into, nor anything in the temporary-files folder) and starts
no setup program.

The cases run as root, and a folder's mode bits deny root nothing, so the read-only folder is a
small tmpfs mounted read-only inside the prefix's drive C: (only where the cases run as another
user is it a folder with mode 0555), and the full one a tmpfs of 64 KiB. Each is checked from
here before the run (writing to the read-only folder really fails; the small file system really
is empty and smaller than the copy) and unmounted when its case ends. Where mounting is refused
for want of privilege, which is a limit of the machine and no fault of the loader, the case
says so on its output and does not run; any other failure to mount fails it.

Wine's "file" trace shows what the loader tried: the private folder it set out to make in the
"/temp" folder (NtCreateFile with FILE_CREATE, a folder), then the copy in it (FILE_CREATE, a
file; both by their names in the folder held, which the trace reader follows),
and for the full file system the short write and the deletion of the partial copy, so that the
message cannot come from some other failure that happens to end the same way. The copy that
fits the small file system, run first, is the control: there the loader writes, the probe runs
from it, and the copy and its folder are deleted after."""

import atexit
import errno
import os
import subprocess
import time
import unittest
from pathlib import Path

from harness import PREFIX64
from loader_messages import FATAL_STYLE
from packages import build_package, throwaway_bytes
from probes import (Probe, assert_copy_in, assert_probe_ran, build_probe_package,
                    install_with_probe, private_folder_pattern, probe_program, temp_folder,
                    temp_folder_listing)
from wine_helpers.prefix import CASES_FOLDER, RunResult

# The temporary-copy message as far as wine's trace is sure to show it; the rest of it tells the
# user what to do, and wine cuts it short.
TEMPORARY_COPY_BEGINNING = (
    "An error occurred while trying to create a temporary copy of the setup package."
)
EXIT_TEMP_UNWRITABLE = 1632  # ERROR_INSTALL_TEMP_UNWRITABLE
# The dispositions under which NtCreateFile never makes a file.
FILE_OPEN, FILE_OVERWRITE = 1, 4
# NtCreateFile's disposition for something new, and its option for a folder.
FILE_CREATE = 2
FILE_DIRECTORY_FILE = 0x1

FULL_SIZE = 64 * 1024
# Larger than the small file system by far, so that no rounding of its blocks lets it fit.
TOO_LARGE = throwaway_bytes(4 * FULL_SIZE, seed=1632)

UNMOUNT_TRIES = 25
# Mounted by a case and not yet unmounted: what an interrupted run must still unmount, since the
# next run could not remove the prefix around a mount.
_mounted: set[Path] = set()


# The loader writes the decoded program in pieces of this size at most.
DECODED_PIECE_SIZE = 256 * 1024


class MountRefused(Exception):
    """The machine does not let these tests mount: no privilege for it."""


def _refused_for_privilege(message: str) -> bool:
    message = message.lower()
    return any(reason in message for reason in (
        "permission denied", "operation not permitted", "must be superuser", "only root"))


def _unmount(folder: Path) -> None:
    """Unmounts `folder`, waiting a moment for wine to let go of it; fails when it cannot."""
    for _ in range(UNMOUNT_TRIES):
        completed = subprocess.run(["umount", str(folder)], capture_output=True, text=True,
                                   check=False)
        if completed.returncode == 0:
            _mounted.discard(folder)
            return
        time.sleep(0.2)
    subprocess.run(["umount", "--lazy", str(folder)], capture_output=True, check=False)
    _mounted.discard(folder)
    raise AssertionError(f"{folder} stayed busy and was unmounted lazily: "
                         f"{completed.stderr.strip()}")


def mount_tmpfs(test: unittest.TestCase, folder: Path, options: str) -> None:
    """Mounts a tmpfs with `options` until the case ends, and makes `folder` a symbolic link to
    a folder inside it. Wine reports a Unix mount point as a mount point, which the loader
    refuses on the way to its folder (as it refuses every junction and link there), and a
    symbolic link as a plain folder: so the loader's path reaches the file system through the
    link, and never crosses its mount point by name. A read-only one is mounted writable, given
    its inner folder, and mounted again read-only. Raises MountRefused where the machine gives no
    privilege to mount; fails the case on any other failure."""
    mount = PREFIX64.work / "mounts" / folder.name
    read_only = "ro" in options.split(",")
    if read_only:
        options = ",".join("rw" if option == "ro" else option for option in options.split(","))
    mount.mkdir(parents=True, exist_ok=True)
    if os.geteuid() != 0:
        raise MountRefused(f"mounting a tmpfs needs root; the tests run as uid {os.geteuid()}")
    try:
        completed = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(mount)],
                                   capture_output=True, text=True, timeout=30, check=False)
    except FileNotFoundError:
        test.fail("mount(8) is missing; util-linux provides it")
    if completed.returncode != 0:
        message = completed.stderr.strip() or f"exit code {completed.returncode}"
        if _refused_for_privilege(message):
            raise MountRefused(f"mount -t tmpfs -o {options} was refused: {message}")
        test.fail(f"mount -t tmpfs -o {options} tmpfs {mount} failed: {message}")
    _mounted.add(mount)
    test.addCleanup(_unmount, mount)
    test.assertTrue(os.path.ismount(mount), f"{mount} is no mount point after mount")
    (mount / "folder").mkdir()
    if read_only:
        subprocess.run(["mount", "-o", "remount,ro", str(mount)], check=True,
                       capture_output=True, timeout=30)
    folder.parent.mkdir(parents=True, exist_ok=True)
    folder.symlink_to(mount / "folder", target_is_directory=True)
    test.addCleanup(folder.unlink)


@atexit.register
def _unmount_what_is_left() -> None:
    for folder in list(_mounted):
        subprocess.run(["umount", "--lazy", str(folder)], capture_output=True, check=False)


def not_run(test: unittest.TestCase, refused: MountRefused) -> None:
    print(f"NOT RUN {test.id()}: {refused} (a limit of this machine: the case needs root and "
          f"the privilege to mount)", flush=True)


def creating_calls(result: RunResult) -> list[tuple[str, int]]:
    """(path, disposition) of each NtCreateFile call of the loader that could make a file,
    wherever it was (every CreateFileW makes one too)."""
    return [(call.path, call.creation) for call in result.file_calls
            if call.call == "NtCreateFile" and not call.options & FILE_DIRECTORY_FILE
            and call.creation not in (FILE_OPEN, FILE_OVERWRITE)]


def created_folders(result: RunResult) -> list[str]:
    """The folders the loader set out to create, wherever they were."""
    return [call.path for call in result.file_calls
            if call.call == "NtCreateFile" and call.creation == FILE_CREATE
            and call.options & FILE_DIRECTORY_FILE]


class TemporaryCopyFaultsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # On 64-bit Windows the loader writes the 64-bit probe, which fits the small file
        # system; the package with the large program does not.
        cls.package = build_probe_package("faults")
        cls.too_large = build_package("faults too large", setup32=TOO_LARGE)
        # The prefix is made (and an old one removed) at its first use: before any mount in it.
        temp_folder(PREFIX64)

    def run_with_temp(self, data: bytes, case: str, folder: str) -> tuple[RunResult, Probe]:
        """Installs `data` for `case` and runs it with "/temp" and `folder`, the file trace on;
        asserts that nothing appeared in the temporary-files folder."""
        temp_before = temp_folder_listing(PREFIX64)
        windows_path, probe = install_with_probe(data, case, prefix=PREFIX64)
        result = PREFIX64.run(windows_path, ["/temp", folder], environment=probe.environment(),
                              debug_channels=("+file",))
        self.assertEqual(temp_folder_listing(PREFIX64) - temp_before, set(),
                         f"new in the temporary-files folder {temp_folder(PREFIX64)}\n"
                         f"{result.describe()}")
        return result, probe

    def assert_temporary_copy_failure(self, result: RunResult, probe: Probe) -> None:
        """One temporary-copy box captioned with the package's path, exit code 1632, and no
        setup program started."""
        self.assertEqual(len(result.boxes), 1, result.describe())
        box = result.boxes[0]
        self.assertEqual((box.api, box.style, box.caption, box.caption_truncated),
                         ("W", FATAL_STYLE, result.program, False), result.describe())
        self.assertTrue(box.text.startswith(TEMPORARY_COPY_BEGINNING),
                        f"not the temporary-copy message: {box.text!r}")
        self.assertEqual(result.exit_code, EXIT_TEMP_UNWRITABLE, result.describe())
        self.assertIsNone(probe.report(), "a setup program was started")

    def assert_private_folder_in(self, result: RunResult, folder: str) -> str:
        """The loader set out to make one folder, a private folder in `folder`. Returns its
        path."""
        created = created_folders(result)
        self.assertEqual(len(created), 1, f"folders created: {created}\n{result.describe()}")
        private, _, name = created[0].rpartition("\\")
        self.assertEqual(private, folder, result.describe())
        self.assertIsNotNone(private_folder_pattern().fullmatch(name), created[0])
        return created[0]

    def assert_create_refused(self, result: RunResult, folder: str) -> None:
        """The loader tried to make one thing, its private folder in `folder`, was refused, and
        made, wrote and deleted no file. (Had it made the folder, it would have gone on to
        create the copy in it.)"""
        self.assert_private_folder_in(result, folder)
        self.assertEqual(creating_calls(result), [], result.describe())
        self.assertEqual([call for call in result.file_calls
                          if call.call in ("WriteFile", "DeleteFileW")], [], result.describe())

    def test_temp_folder_that_does_not_exist(self):
        folder = CASES_FOLDER + "\\faults no such folder"
        host_folder = PREFIX64.host_path(folder)
        self.assertFalse(host_folder.exists(), f"{host_folder} is left from an earlier case")
        result, probe = self.run_with_temp(self.package.data, "temp folder missing", folder)
        self.assert_temporary_copy_failure(result, probe)
        # Its pin, by its name in the folder above, finds nothing: nothing is created at all.
        pins = [call.path for call in result.file_calls
                if call.call == "NtCreateFile" and call.relative and call.creation == FILE_OPEN]
        self.assertEqual(pins[-1:], [folder], result.describe())
        self.assertEqual(created_folders(result), [], result.describe())
        self.assertEqual(creating_calls(result), [], result.describe())
        self.assertFalse(host_folder.exists(), "the loader made the /temp folder")

    def test_temp_folder_that_is_read_only(self):
        folder = CASES_FOLDER + "\\faults read-only folder"
        host_folder = PREFIX64.host_path(folder)
        if os.geteuid() == 0:
            # Root ignores mode bits, not a read-only mount.
            try:
                mount_tmpfs(self, host_folder, "ro,size=1m")
            except MountRefused as refused:
                return not_run(self, refused)
            denial = errno.EROFS
        else:
            host_folder.mkdir(parents=True)
            host_folder.chmod(0o555)
            self.addCleanup(host_folder.rmdir)
            self.addCleanup(host_folder.chmod, 0o755)
            denial = errno.EACCES
        # Shown here, with the rights the loader runs with, before the run.
        with self.assertRaises(OSError) as refused:
            (host_folder / "written by us").write_bytes(b"x")
        self.assertEqual(refused.exception.errno, denial)

        result, probe = self.run_with_temp(self.package.data, "temp folder read-only", folder)
        self.assert_temporary_copy_failure(result, probe)
        self.assert_create_refused(result, folder)
        self.assertEqual(list(host_folder.iterdir()), [])

    def test_temp_folder_on_a_full_file_system(self):
        """One small tmpfs for both rows: a copy that fits runs from it, which shows that the
        loader can write there at all; one larger than it fails and leaves nothing behind."""
        folder = CASES_FOLDER + "\\faults small file system"
        host_folder = PREFIX64.host_path(folder)
        try:
            mount_tmpfs(self, host_folder, f"size={FULL_SIZE}")
        except MountRefused as refused:
            return not_run(self, refused)

        def assert_empty_and_small():
            stat = os.statvfs(host_folder)
            self.assertEqual(stat.f_blocks * stat.f_frsize, FULL_SIZE,
                             "the tmpfs is not the size asked for")
            self.assertEqual(list(host_folder.iterdir()), [])
            self.assertEqual(stat.f_bfree, stat.f_blocks, "the tmpfs is not empty")

        assert_empty_and_small()
        self.assertLess(len(probe_program(64)), FULL_SIZE, "the probe no longer fits")
        self.assertGreater(len(TOO_LARGE), FULL_SIZE)

        with self.subTest("a copy that fits"):
            result, probe = self.run_with_temp(self.package.data, "small file system, fits",
                                               folder)
            report = assert_probe_ran(self, result, probe, bits=64)
            assert_copy_in(self, report.module, folder + "\\")
            self.assertEqual(self.assert_private_folder_in(result, folder) + "\\pkg.exe",
                             report.module)
            assert_empty_and_small()

        with self.subTest("a copy larger than the file system"):
            result, probe = self.run_with_temp(self.too_large.data,
                                               "small file system, too large", folder)
            self.assert_temporary_copy_failure(result, probe)
            copy = self.assert_private_folder_in(result, folder) + "\\pkg.exe"
            self.assertEqual(creating_calls(result), [(copy, FILE_CREATE)], result.describe())
            # The copy is written piece by piece as it is decoded; the first short write ends
            # the run, and every write before it went through whole.
            writes = [call for call in result.file_calls if call.call == "WriteFile"]
            self.assertTrue(writes, result.describe())
            self.assertTrue(all(call.requested <= DECODED_PIECE_SIZE for call in writes),
                            [call.requested for call in writes])
            self.assertTrue(all(call.written == call.requested for call in writes[:-1]),
                            "the loader wrote on after a short write")
            self.assertLess(writes[-1].written, writes[-1].requested, "no write came back short")
            self.assertLess(sum(call.written for call in writes), len(TOO_LARGE),
                            "the copy was written whole")
            self.assertEqual([call.path for call in result.file_calls
                              if call.call == "DeleteFileW"], [copy], result.describe())
            assert_empty_and_small()


if __name__ == "__main__":
    unittest.main()
