"""Packages for the e2e cases: made with build/stubpack from the probe setup programs (or from
bytes that are no program at all), read back with `stubpack inspect --json`, damaged byte by
byte, signed with a throwaway certificate."""

from __future__ import annotations

import dataclasses
import json
import random
import shutil
import subprocess
from pathlib import Path

from harness import STUB32, require_loader, require_stubpack
from wine_helpers.prefix import WORK, HarnessError

PACKAGES = WORK / "packages"
LOADER_HEADER = slice(128, 152)


@dataclasses.dataclass
class Package:
    path: Path
    data: bytes
    info: dict  # `stubpack inspect --json`

    @property
    def package_offset(self) -> int:
        return self.info["loaderHeader"]["PackageOffset"]

    @property
    def covered(self) -> range:
        """The file offsets that the CRC-32 covers."""
        length = self.info["loaderHeader"]["CrcLength"]
        return range(self.package_offset, self.package_offset + length)

    @property
    def minimum_file_size(self) -> int:
        return self.info["minimumFileSize"]


def _run(arguments: list[str], what: str) -> subprocess.CompletedProcess:
    completed = subprocess.run(arguments, capture_output=True, text=True, timeout=120, check=False)
    if completed.returncode != 0:
        raise HarnessError(f"{what} failed (exit code {completed.returncode}): "
                           f"{' '.join(map(str, arguments))}\n{completed.stdout}{completed.stderr}")
    return completed


def inspect(path: Path) -> dict:
    report = _run([str(require_stubpack()), "inspect", str(path), "--json"], "stubpack inspect")
    return json.loads(report.stdout)


def verify(path: Path) -> int:
    """The exit code of `stubpack verify`: 0 accepted, 1 read error, 3 truncated."""
    completed = subprocess.run([str(require_stubpack()), "verify", str(path)],
                               capture_output=True, text=True, timeout=120, check=False)
    return completed.returncode


def throwaway_bytes(size: int, seed: int) -> bytes:
    """Random bytes: appended data, which the loader never reads, or a setup program that is
    no program."""
    return random.Random(seed).randbytes(size)


def build_package(name: str, *, setup32: bytes | None = None, setup64: bytes | None = None,
                  append: bytes | None = None, options: tuple[str, ...] = ()) -> Package:
    """Builds packages/NAME/pkg.exe under the e2e work folder from the given inputs with
    stubpack."""
    require_loader()
    folder = PACKAGES / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    # The loader's cases package stand-ins too (no program, random bytes): stubpack's own checks
    # of setup programs are tested on their own.
    arguments = [str(require_stubpack()), "build", "-o", str(folder / "pkg.exe"),
                 "--loader", str(STUB32), "--allow-any-setup"]
    inputs = {"setup32": setup32, "setup64": setup64, "append": append}
    for option, content in inputs.items():
        if content is not None:
            (folder / option).write_bytes(content)
            arguments += [f"--{option}", str(folder / option)]
    _run(arguments + list(options), "stubpack build")
    path = folder / "pkg.exe"
    return Package(path, path.read_bytes(), inspect(path))


# --- Damage -------------------------------------------------------------------------------


def flip_byte(data: bytes, offset: int) -> bytes:
    damaged = bytearray(data)
    damaged[offset] ^= 0xFF
    return bytes(damaged)


def zero_loader_header(data: bytes) -> bytes:
    damaged = bytearray(data)
    damaged[LOADER_HEADER] = bytes(LOADER_HEADER.stop - LOADER_HEADER.start)
    return bytes(damaged)


# --- Authenticode -------------------------------------------------------------------------


def sign(package: Package) -> bytes:
    """The package signed with Authenticode by osslsigncode, with a self-signed certificate
    made for this run."""
    folder = package.path.parent
    key, certificate = folder / "key.pem", folder / "certificate.pem"
    signed = folder / "signed.exe"
    for tool in ("openssl", "osslsigncode"):
        if shutil.which(tool) is None:
            raise HarnessError(f"{tool} is missing; scripts/install-deps.sh installs it")
    _run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
          "-subj", "/CN=stub32 e2e throwaway", "-keyout", str(key), "-out", str(certificate)],
         "openssl req")
    signed.unlink(missing_ok=True)
    _run(["osslsigncode", "sign", "-certs", str(certificate), "-key", str(key),
          "-n", "stub32 e2e", "-h", "sha256", "-in", str(package.path), "-out", str(signed)],
         "osslsigncode sign")
    return signed.read_bytes()
