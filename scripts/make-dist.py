#!/usr/bin/env python3
"""Writes the release archives into DIST_DIR from a finished build:

    stub32-VERSION-linux-x86_64.tar.gz    bin/stubpack, share/stub32/stub32.exe, share/doc/stub32/
    stub32-VERSION-windows-x86_64.zip     stubpack.exe, stub32.exe, README.md, docs/
    SHA256SUMS                            both, in sha256sum's format

each archive under one top folder of its own name. The same build gives the same bytes: names in
sorted order, every time the one of SOURCE_DATE_EPOCH (default: the last commit's), owner and
group 0, fixed permissions.

    make-dist.py VERSION BUILD_DIR DIST_DIR
"""

import gzip
import hashlib
import io
import os
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


def source_date_epoch() -> int:
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    completed = subprocess.run(["git", "-C", str(REPO), "log", "-1", "--format=%ct"],
                               capture_output=True, text=True, check=False)
    return int(completed.stdout.strip()) if completed.returncode == 0 else 0


def documents() -> list[tuple[str, Path]]:
    """README.md and docs/*.md, docs/*.png, by their names relative to the repository."""
    files = [REPO / "README.md", *(REPO / "docs").glob("*.md"), *(REPO / "docs").glob("*.png")]
    return sorted((str(f.relative_to(REPO)), f) for f in files)


def stripped(program: Path) -> bytes:
    """The host stubpack without its debugging information (RelWithDebInfo builds it with)."""
    with tempfile.TemporaryDirectory() as folder:
        copy = Path(folder) / program.name
        subprocess.run(["strip", "-o", str(copy), str(program)], check=True)
        return copy.read_bytes()


def write_tar_gz(path: Path, top: str, members: list[tuple[str, bytes, int]], mtime: int):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        folders = sorted({"/".join(name.split("/")[:i])
                          for name, _, _ in members for i in range(1, name.count("/") + 1)})
        entries = [(folder, None, 0o755) for folder in ["", *folders]]
        entries += members
        for name, data, mode in sorted(entries, key=lambda entry: entry[0]):
            info = tarfile.TarInfo(f"{top}/{name}".rstrip("/"))
            info.mtime, info.mode = mtime, mode
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            if data is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    with open(path, "wb") as out, gzip.GzipFile(filename="", mode="wb", fileobj=out,
                                                 mtime=mtime, compresslevel=9) as gz:
        gz.write(buffer.getvalue())


def write_zip(path: Path, top: str, members: list[tuple[str, bytes, int]], mtime: int):
    # Zip keeps local times at two-second steps from 1980 on; the epoch's UTC time stands in.
    stamp = time.gmtime(max(mtime, 315532800))[:6]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for name, data, mode in sorted(members):
            info = zipfile.ZipInfo(f"{top}/{name}", date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so that the permissions below count
            info.external_attr = (0o100000 | mode) << 16
            archive.writestr(info, data)


def main(version: str, build: Path, dist: Path) -> int:
    stubpack, stubpack_exe, loader = build / "stubpack", build / "stubpack.exe", build / "stub32.exe"
    for needed in (stubpack, stubpack_exe, loader):
        if not needed.is_file():
            print(f"make-dist: {needed} is missing: run make first", file=sys.stderr)
            return 1
    mtime = source_date_epoch()
    docs = [(name, file.read_bytes(), 0o644) for name, file in documents()]
    linux = [("bin/stubpack", stripped(stubpack), 0o755),
             ("share/stub32/stub32.exe", loader.read_bytes(), 0o644),
             *((f"share/doc/stub32/{name}", data, mode) for name, data, mode in docs)]
    windows = [("stubpack.exe", stubpack_exe.read_bytes(), 0o755),
               ("stub32.exe", loader.read_bytes(), 0o644), *docs]

    dist.mkdir(parents=True, exist_ok=True)
    archives = []
    for top, suffix, members, write in (
            (f"stub32-{version}-linux-x86_64", ".tar.gz", linux, write_tar_gz),
            (f"stub32-{version}-windows-x86_64", ".zip", windows, write_zip)):
        path = dist / (top + suffix)
        write(path, top, members, mtime)
        archives.append(path)
    sums = "".join(f"{hashlib.sha256(p.read_bytes()).hexdigest()}  {p.name}\n" for p in archives)
    (dist / "SHA256SUMS").write_text(sums)
    for path in archives:
        print(f"{path}: {path.stat().st_size} bytes")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__.split("\n\n")[-1].strip())
    sys.exit(main(sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3])))
