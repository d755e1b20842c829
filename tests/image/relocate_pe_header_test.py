#!/usr/bin/env python3
"""Checks of scripts/relocate-pe-header.py on small synthetic images laid out as GNU ld lays out
stub32.exe: what a successful move produces, and every case in which it must refuse."""

import importlib.util
import os
import struct
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "relocate-pe-header.py")
_spec = importlib.util.spec_from_file_location("relocate_pe_header", SCRIPT)
relocate_pe_header = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(relocate_pe_header)

OPTIONAL_SIZE = 224  # PE32 with 16 data directories


def linked_image(sections=10, pe_offset=128, size_of_headers=0x400, magic=0x10B,
                 first_raw_offset=None, directories=(), stray_at=None):
    """A linked image: DOS header and stub as ld writes them, PE headers at `pe_offset`, a section
    table of `sections` entries each with 0x200 bytes of data behind the headers."""
    first_raw_offset = size_of_headers if first_raw_offset is None else first_raw_offset
    image = bytearray(first_raw_offset + 0x200 * sections)
    image[0:2] = b"MZ"
    struct.pack_into("<HHHH", image, 2, 0x90, 3, 0, 4)  # e_cblp, e_cp, e_crlc, e_cparhdr
    struct.pack_into("<H", image, 0x18, 0x40)  # e_lfarlc
    struct.pack_into("<I", image, 0x3C, pe_offset)
    image[64:120] = bytes(range(1, 57))  # the DOS stub program and its text
    image[pe_offset:pe_offset + 4] = b"PE\0\0"
    coff = pe_offset + 4
    struct.pack_into("<HH", image, coff, 0x14C, sections)
    struct.pack_into("<HH", image, coff + 16, OPTIONAL_SIZE, 0x030E)
    optional = coff + 20
    struct.pack_into("<H", image, optional, magic)
    struct.pack_into("<I", image, optional + 60, size_of_headers)
    struct.pack_into("<I", image, optional + 92, 16)
    for index, address, size in directories:
        struct.pack_into("<II", image, optional + 96 + 8 * index, address, size)
    table = optional + OPTIONAL_SIZE
    for i in range(sections):
        struct.pack_into("<8sIIII", image, table + 40 * i, b".s%d" % i, 0x200, 0x1000 * (i + 1),
                         0x200, first_raw_offset + 0x200 * i)
        image[first_raw_offset + 0x200 * i] = 0xCC
    if stray_at is not None:
        image[table + 40 * sections + stray_at] = 0x01
    return bytes(image)


class SuccessfulMove(unittest.TestCase):
    def test_headers_move_unchanged_to_256_and_leave_128_to_255_zero(self):
        for sections in (1, 10, 13):  # 13 sections end exactly at SizeOfHeaders 0x400
            with self.subTest(sections=sections):
                linked = linked_image(sections=sections)
                moved = relocate_pe_header.relocate(linked)
                length = 4 + 20 + OPTIONAL_SIZE + 40 * sections
                headers = bytearray(linked[128:128 + length])
                headers[4 + 20 + 64:4 + 20 + 68] = bytes(4)  # the checksum is computed afresh
                moved_headers = bytearray(moved[256:256 + length])
                moved_headers[4 + 20 + 64:4 + 20 + 68] = bytes(4)
                self.assertEqual(len(moved), len(linked))
                self.assertEqual(struct.unpack_from("<I", moved, 0x3C)[0], 256)
                self.assertEqual(moved[128:256], bytes(128))
                self.assertEqual(moved_headers, headers)
                self.assertEqual(moved[256 + length:0x400], bytes(0x400 - 256 - length))
                self.assertEqual(moved[0x400:], linked[0x400:])
                self.assertEqual(moved[64:128], linked[64:128])
                # e_cblp, e_cp: the DOS image now ends at 128.
                self.assertEqual(struct.unpack_from("<HH", moved, 2), (128, 1))


class Refusals(unittest.TestCase):
    CASES = [
        ("headers beyond SizeOfHeaders", dict(sections=14), "beyond SizeOfHeaders"),
        ("non-zero byte in the way", dict(stray_at=100), "non-zero bytes"),
        ("non-zero byte at the new end", dict(sections=13, stray_at=127), "non-zero bytes"),
        ("DOS stub past 128", dict(pe_offset=192), "DOS stub"),
        ("not PE32", dict(magic=0x20B), "not PE32"),
        ("section data inside the headers", dict(first_raw_offset=0x200, size_of_headers=0x400),
         "inside the headers"),
        ("signed image", dict(directories=[(4, 0x8000, 0x100)]), "signed"),
        ("directory inside the headers", dict(directories=[(11, 0x300, 0x20)]),
         "inside the headers"),
    ]

    def test_refuses(self):
        for name, layout, message in self.CASES:
            with self.subTest(name):
                with self.assertRaises(relocate_pe_header.RelocationError) as raised:
                    relocate_pe_header.relocate(linked_image(**layout))
                self.assertIn(message, str(raised.exception))

    def test_refusal_fails_the_command_and_writes_nothing(self):
        with tempfile.TemporaryDirectory() as folder:
            linked = os.path.join(folder, "linked.exe")
            output = os.path.join(folder, "stub32.exe")
            with open(linked, "wb") as file:
                file.write(linked_image(sections=14))
            run = subprocess.run([sys.executable, SCRIPT, linked, output], capture_output=True,
                                 text=True)
            self.assertNotEqual(run.returncode, 0)
            self.assertIn("beyond SizeOfHeaders", run.stderr)
            self.assertEqual(os.listdir(folder), ["linked.exe"])


if __name__ == "__main__":
    unittest.main()
