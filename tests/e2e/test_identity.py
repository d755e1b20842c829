"""The package's identity: the icon and version information that `stubpack build` writes into
the loader's image (--icon, --version-info, --identity-from), read back by readers of their own
(pefile for the version information and the resource tree, wrestool for the icon), compared
with the inputs byte for byte; and the packages still verified, started under wine, the same
over two builds, and signable.

The setup program of every package is the 64-bit probe with an icon and version information of
its own, compiled here with mingw-w64's windres and gcc; it is also the --identity-from source."""

from __future__ import annotations

import re
import shutil
import struct
import subprocess
import sys
import unittest
import zlib

from harness import PREFIX64, STUB32, require_stubpack
from packages import Package, build_package, sign, verify
from probes import assert_probe_ran, run_with_probe
from wine_helpers.prefix import REPO, WORK, HarnessError

try:
    import pefile
except ImportError:
    # Debian's python3-pefile lives in the system's module folder, which a python3 of its own
    # (pyenv, a virtual environment) does not search.
    sys.path.append("/usr/lib/python3/dist-packages")
    import pefile

FOLDER = WORK / "identity"
RT_ICON = 3
RT_GROUP_ICON = 14
RT_MANIFEST = 24
RT_VERSION = 16
LOADER_HEADER = slice(128, 152)

# --- Icon files ------------------------------------------------------------------------------


def dib(size: int, seed: int) -> bytes:
    """A 32-bit icon bitmap: BITMAPINFOHEADER (twice the height: colours, then mask)."""
    pixels = bytes((i * 13 + seed) & 0xFF for i in range(size * size * 4))
    mask = bytes(((size + 31) // 32 * 4) * size)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, len(pixels) + len(mask),
                         0, 0, 0, 0)
    return header + pixels + mask


def png(size: int, seed: int) -> bytes:
    """A real RGBA PNG file."""
    rows = b"".join(b"\0" + bytes((x * 7 + y * 3 + seed) & 0xFF for x in range(size * 4))
                    for y in range(size))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def ico(images: list[tuple[int, bytes]]) -> bytes:
    """An .ico file of (size, image) pairs, 32 bits each."""
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    body = b""
    for size, data in images:
        directory += struct.pack("<BBBBHHII", size & 0xFF, size & 0xFF, 0, 0, 1, 32, len(data),
                                 offset + len(body))
        body += data
    return directory + body


def ico_images(data: bytes) -> list[tuple[tuple, bytes]]:
    """The (directory entry without its offset, image bytes) of each image of an .ico file."""
    count = struct.unpack_from("<HHH", data)[2]
    images = []
    for i in range(count):
        *entry, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        images.append((tuple(entry), data[offset:offset + size]))
    return images


# Larger than the loader's whole resource section: the section grows and .reloc moves.
LARGE_ICON = ico([(256, dib(256, 1)), (128, dib(128, 2)), (48, png(48, 3)), (16, dib(16, 4))])
SMALL_ICON = ico([(32, png(32, 5))])
SOURCE_ICON = ico([(40, dib(40, 6)), (24, png(24, 7))])

# The setup program's own version information: another language, no Comments.
SOURCE_RC = """\
APPICON ICON "source.ico"
1 VERSIONINFO
FILEVERSION 4,5,6,7
PRODUCTVERSION 4,5,0,0
FILEFLAGSMASK 0x3F
FILEFLAGS 0
FILEOS 0x40004
FILETYPE 1
FILESUBTYPE 0
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040704B0"
    BEGIN
      VALUE "CompanyName", "Quelle AG"
      VALUE "FileDescription", "Quellprogramm Setup"
      VALUE "FileVersion", "4.5.6.7"
      VALUE "ProductName", "Quellprogramm"
      VALUE "ProductVersion", "4.5"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x0407, 0x04B0
  END
END
"""
SOURCE_STRINGS = {"CompanyName": "Quelle AG", "FileDescription": "Quellprogramm Setup",
                  "FileVersion": "4.5.6.7", "ProductName": "Quellprogramm",
                  "ProductVersion": "4.5"}


def _tool(name: str) -> str:
    path = shutil.which(name)
    if path is None:
        raise HarnessError(f"{name} is missing; scripts/install-deps.sh installs it")
    return path


def _run(arguments: list[str]) -> subprocess.CompletedProcess:
    completed = subprocess.run(arguments, capture_output=True, timeout=120, check=False)
    if completed.returncode != 0:
        raise HarnessError(f"{' '.join(arguments)} failed ({completed.returncode}):\n"
                           f"{completed.stdout.decode(errors='replace')}"
                           f"{completed.stderr.decode(errors='replace')}")
    return completed


def build_source_program() -> bytes:
    """The 64-bit probe with SOURCE_ICON and SOURCE_RC linked in."""
    folder = FOLDER / "source"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    (folder / "source.ico").write_bytes(SOURCE_ICON)
    (folder / "source.rc").write_text(SOURCE_RC)
    _run([_tool("x86_64-w64-mingw32-windres"), "-I", str(folder), str(folder / "source.rc"),
          "-O", "coff", "-o", str(folder / "source.o")])
    _run([_tool("x86_64-w64-mingw32-gcc"), "-O2", "-municode", "-mwindows", "-static", "-s",
          "-o", str(folder / "source.exe"), str(REPO / "tests/e2e/probe.c"),
          str(folder / "source.o")])
    return (folder / "source.exe").read_bytes()


# --- Reading a package with pefile ----------------------------------------------------------


_ESCAPED_PAIR = re.compile(r"\\u(d[89ab][0-9a-f]{2})\\u(d[c-f][0-9a-f]{2})")


def _unescape_pairs(text: str) -> str:
    """pefile gives a surrogate pair of a version string as the text "\\udXXX\\udXXX"."""
    return _ESCAPED_PAIR.sub(lambda m: chr(0x10000 + ((int(m[1], 16) - 0xD800) << 10)
                                           + int(m[2], 16) - 0xDC00), text)


def version_of(pe: pefile.PE) -> dict:
    """The strings of the first string table, its name, the translations and the fixed part."""
    found = {"strings": None, "table": None, "translations": None}
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            table = info.StringTable[0]
            found["table"] = table.LangID.decode()
            found["strings"] = {k.decode(): _unescape_pairs(v.decode())
                                for k, v in table.entries.items()}
        elif info.Key == b"VarFileInfo":
            found["translations"] = info.Var[0].entry[b"Translation"]
    fixed = pe.VS_FIXEDFILEINFO[0]
    found["file version"] = (fixed.FileVersionMS, fixed.FileVersionLS)
    found["product version"] = (fixed.ProductVersionMS, fixed.ProductVersionLS)
    return found


def resource(pe: pefile.PE, type_id: int):
    """The resource-type directory entry `type_id`."""
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id == type_id:
            return entry
    raise AssertionError(f"no resources of type {type_id}")


def leaf_bytes(pe: pefile.PE, name_entry) -> bytes:
    data = name_entry.directory.entries[0].data.struct
    return pe.get_data(data.OffsetToData, data.Size)


def group_icon_images(pe: pefile.PE) -> list[tuple[tuple, bytes]]:
    """The first group icon's images as (entry without its ID, RT_ICON bytes), by pefile."""
    group = leaf_bytes(pe, resource(pe, RT_GROUP_ICON).directory.entries[0])
    icons = {entry.id: entry for entry in resource(pe, RT_ICON).directory.entries}
    count = struct.unpack_from("<HHH", group)[2]
    images = []
    for i in range(count):
        *entry, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        data = leaf_bytes(pe, icons[icon_id])
        if len(data) != size:
            raise AssertionError(f"icon {icon_id}: {len(data)} bytes, the group says {size}")
        images.append((tuple(entry), data))
    return images


def pe_checksum(image: bytes, field: int) -> int:
    """The image checksum: the 16-bit words of the file with the CheckSum field as zero, added
    with end-around carry, plus the file size. (pefile's generate_checksum sums what its write()
    gives back, which re-encodes characters beyond U+FFFF in version strings.)"""
    words = bytearray(image)
    words[field:field + 4] = bytes(4)
    total = sum(struct.unpack(f"<{len(words) // 2}H", words))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(image)


def version_halves(text: str) -> tuple[int, int]:
    parts = [int(p) for p in text.split(".")] + [0, 0, 0]
    return parts[0] << 16 | parts[1], parts[2] << 16 | parts[3]


class IdentityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_stubpack()
        FOLDER.mkdir(parents=True, exist_ok=True)
        for name, data in (("large.ico", LARGE_ICON), ("small.ico", SMALL_ICON)):
            (FOLDER / name).write_bytes(data)
        cls.source = build_source_program()
        (FOLDER / "source.exe").write_bytes(cls.source)
        cls.loader = pefile.PE(str(STUB32))
        cls.loader_version = version_of(cls.loader)
        cls.loader_icon = group_icon_images(cls.loader)
        cls.manifest = leaf_bytes(cls.loader, resource(cls.loader, RT_MANIFEST).directory.entries[0])

    def build(self, name: str, options: tuple[str, ...]) -> Package:
        return build_package(name, setup64=self.source, options=options)

    def assert_layout(self, package: Package, icon):
        """The rewritten image as the package layout needs it: where the loader has its headers,
        complete up to PackageOffset, without slack, and the checksum of the whole package."""
        data = package.data
        image = bytearray(data[:package.package_offset])
        self.assertEqual(image[:128], STUB32.read_bytes()[:128], "the DOS header moved or changed")
        image[LOADER_HEADER] = bytes(LOADER_HEADER.stop - LOADER_HEADER.start)
        pe = pefile.PE(data=bytes(image))
        end = max(s.PointerToRawData + s.SizeOfRawData for s in pe.sections)
        self.assertEqual(end, package.package_offset, "the package does not start behind the image")
        self.assertEqual(pe.OPTIONAL_HEADER.CheckSum,
                         pe_checksum(data, pe.OPTIONAL_HEADER.get_file_offset() + 64))
        # No slack: the loader's image without its icon, plus the new icon, plus 4 KiB at most.
        def icon_bytes(images):
            return 6 + 14 * len(images) + sum(len(data) for _, data in images)
        self.assertLessEqual(package.package_offset,
                             STUB32.stat().st_size - icon_bytes(self.loader_icon)
                             + icon_bytes(icon) + 4096)
        last = max(pe.sections, key=lambda s: s.VirtualAddress)
        self.assertEqual(pe.OPTIONAL_HEADER.SizeOfImage,
                         (last.VirtualAddress + last.Misc_VirtualSize + 0xFFF) // 0x1000 * 0x1000)
        self.assertEqual([s.Name for s in pe.sections], [s.Name for s in self.loader.sections])
        for section, original in zip(pe.sections, self.loader.sections):
            if section.Name.rstrip(b"\0") != b".rsrc":
                self.assertEqual(section.get_data(), original.get_data(), section.Name)
        self.assertEqual(leaf_bytes(pe, resource(pe, RT_MANIFEST).directory.entries[0]),
                         self.manifest, "the manifest changed")

    def test_identity_is_what_was_asked_for(self):
        source_icon = ico_images(SOURCE_ICON)
        cases = [
            # (case, options, the .ico images expected, string changes over the base, the base
            #  (the loader's (None), the source's, or none: {}), the fixed versions expected).
            # Version information of the author's own leaves nothing of the loader's.
            ("an icon larger than the loader's resources", ("--icon", str(FOLDER / "large.ico")),
             ico_images(LARGE_ICON), {}, None, ("1.0.0.0", "1.0.0.0")),
            ("one image and strings beyond ASCII",
             ("--icon", str(FOLDER / "small.ico"),
              "--version-info", "CompanyName=Ärger & Söhne 株式会社",
              "--version-info=FileDescription=Установщик \U0001F4E6"),
             ico_images(SMALL_ICON),
             {"CompanyName": "Ärger & Söhne 株式会社", "FileDescription": "Установщик \U0001F4E6"},
             {}, ("0.0.0.0", "0.0.0.0")),
            # The README's example, as it stands there: FileVersion follows ProductVersion, the
            # FileDescription comes from ProductName.
            ("the README's example",
             ("--icon", str(FOLDER / "small.ico"),
              "--version-info", "CompanyName=Example Software Ltd.",
              "--version-info", "ProductName=Example Photo Organizer",
              "--version-info", "ProductVersion=4.2"),
             ico_images(SMALL_ICON),
             {"CompanyName": "Example Software Ltd.", "ProductName": "Example Photo Organizer",
              "ProductVersion": "4.2", "FileVersion": "4.2",
              "FileDescription": "Example Photo Organizer Setup"},
             {}, ("4.2", "4.2")),
            ("numeric versions",
             ("--version-info", "FileVersion=2.3.4", "--version-info", "ProductVersion=10.20.30.40",
              "--version-info", "OriginalFilename=setup.exe"),
             None,
             {"FileVersion": "2.3.4", "ProductVersion": "10.20.30.40",
              "OriginalFilename": "setup.exe"},
             {}, ("2.3.4", "10.20.30.40")),
            # Versions as authors write them keep their text, the numbers come from their
            # start; keys of the author's own are taken like the resource compiler's.
            ("version texts and keys of the author's own",
             ("--version-info", "FileVersion=2.1 beta", "--version-info", "ProductVersion=2024 R2",
              "--version-info", "LegalTrademarks=Example\u2122",
              "--version-info", "PrivateBuild=ci 7", "--version-info", "SpecialBuild=for Contoso",
              "--version-info", "Build Host=runner-3"),
             None,
             {"FileVersion": "2.1 beta", "ProductVersion": "2024 R2",
              "LegalTrademarks": "Example\u2122", "PrivateBuild": "ci 7",
              "SpecialBuild": "for Contoso", "Build Host": "runner-3"},
             {}, ("2.1", "2024")),
            ("identity from the setup program, one key overridden",
             ("--identity-from", str(FOLDER / "source.exe"),
              "--version-info", "ProductName=Anders"),
             source_icon, {"ProductName": "Anders"}, SOURCE_STRINGS, ("4.5.6.7", "4.5")),
        ]
        for case, options, icon, changes, base, (file_version, product_version) in cases:
            with self.subTest(case):
                name = "identity " + case
                package = self.build(name, options)
                expected_icon = icon if icon is not None else self.loader_icon
                self.assert_layout(package, expected_icon)
                pe = pefile.PE(data=package.data)

                found = version_of(pe)
                expected = dict(base if base is not None else self.loader_version["strings"])
                expected.update(changes)
                self.assertEqual(found["strings"], expected)
                if base is SOURCE_STRINGS:
                    self.assertEqual((found["table"], found["translations"]),
                                     ("040704B0", "0x0407 0x04b0"))
                else:
                    self.assertEqual((found["table"], found["translations"]),
                                     (self.loader_version["table"],
                                      self.loader_version["translations"]))
                self.assertEqual(found["file version"], version_halves(file_version))
                self.assertEqual(found["product version"], version_halves(product_version))
                if base == {}:
                    # No string of the loader's identity anywhere in the version resource.
                    version_bytes = leaf_bytes(pe, resource(pe, RT_VERSION).directory.entries[0])
                    for key, value in self.loader_version["strings"].items():
                        # ("Setup", the loader's InternalName, is part of a FileDescription.)
                        if value and not any(value in own for own in expected.values()):
                            self.assertNotIn(value.encode("utf-16-le"), version_bytes, key)
                    self.assertNotIn("stub32".encode("utf-16-le"), version_bytes)

                self.assertEqual(group_icon_images(pe), expected_icon)
                extracted = FOLDER / "extracted"
                shutil.rmtree(extracted, ignore_errors=True)
                extracted.mkdir()
                _run([_tool("wrestool"), "-x", "-t", str(RT_GROUP_ICON), "-o", str(extracted),
                      str(package.path)])
                (ico_file,) = extracted.iterdir()
                self.assertEqual(ico_images(ico_file.read_bytes()), expected_icon,
                                 "wrestool extracts other images")

                self.assertEqual(verify(package.path), 0)
                again = self.build(name + " again", options)
                self.assertEqual(again.data, package.data, "two builds differ")
                result, probe = run_with_probe(package.data, case, prefix=PREFIX64, exit_code=7)
                assert_probe_ran(self, result, probe, bits=64, exit_code=7)

                # Unsigned, it fails for want of a signature, but its checksum is right.
                unsigned = subprocess.run([_tool("osslsigncode"), "verify", "-in",
                                           str(package.path)],
                                          capture_output=True, text=True, timeout=120, check=False)
                self.assertNotEqual(unsigned.returncode, 0)
                self.assertNotIn("invalid PE checksum", unsigned.stdout + unsigned.stderr)
                signed = sign(package)
                signed_path = package.path.parent / "signed.exe"
                certificate = package.path.parent / "certificate.pem"
                checked = subprocess.run([_tool("osslsigncode"), "verify", "-CAfile",
                                          str(certificate), "-in", str(signed_path)],
                                         capture_output=True, text=True, timeout=120, check=False)
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
                self.assertEqual(verify(signed_path), 0)
                self.assertEqual(version_of(pefile.PE(data=signed))["strings"], expected)

    def test_refused_inputs_write_nothing(self):
        text = FOLDER / "not-a-program.txt"
        text.write_text("neither an icon nor a program")
        no_images = FOLDER / "no-images.ico"
        no_images.write_bytes(struct.pack("<HHH", 0, 1, 0))
        outside = FOLDER / "outside.ico"
        outside.write_bytes(SMALL_ICON[:6 + 12] + struct.pack("<I", 1 << 20) + SMALL_ICON[22:])
        cursor = FOLDER / "cursor.ico"
        cursor.write_bytes(SMALL_ICON[:2] + struct.pack("<H", 2) + SMALL_ICON[4:])
        cases = [
            ("an .ico without images", ("--icon", str(no_images)), "holds no images"),
            ("an image outside the .ico", ("--icon", str(outside)), "reaches outside the file"),
            ("a cursor as the icon", ("--icon", str(cursor)), "not an icon directory"),
            ("a version without leading numbers", ("--version-info", "FileVersion=beta"),
             "FileVersion \"beta\" does not start with a version number"),
            ("version numbers that are none", ("--version-numbers", "1.2.3.4.5"),
             "--version-numbers \"1.2.3.4.5\""),
            ("no '='", ("--version-info", "CompanyName"), "KEY=VALUE expected"),
            ("a key twice", ("--version-info", "Comments=a", "--version-info", "Comments=b"),
             "--version-info Comments is given more than once"),
            ("a source that is no PE file", ("--identity-from", str(text)), "not a PE file"),
        ]
        for case, options, message in cases:
            with self.subTest(case):
                output = FOLDER / "refused.exe"
                output.unlink(missing_ok=True)
                completed = subprocess.run(
                    [str(require_stubpack()), "build", "-o", str(output), "--loader", str(STUB32),
                     "--setup64", str(FOLDER / "source.exe"), *options],
                    capture_output=True, text=True, timeout=120, check=False)
                self.assertEqual(completed.returncode, 2, completed.stderr)
                self.assertEqual(completed.stderr.count("\n"), 1, completed.stderr)
                self.assertTrue(completed.stderr.startswith("stubpack build: "), completed.stderr)
                self.assertIn(message, completed.stderr)
                self.assertFalse(output.exists())
                self.assertEqual([p.name for p in FOLDER.glob("refused*")], [])


if __name__ == "__main__":
    unittest.main()
