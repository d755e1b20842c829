#!/usr/bin/env python3
"""Moves the PE header of a freshly linked stub32.exe to file offset 256.

Usage: relocate-pe-header.py LINKED.exe OUTPUT.exe [LINKER.map]

With the linker's map file, the step also points the load-configuration data directory at the
image's `_load_config_used` record, which GNU ld leaves unset: Windows reads the image's
DependentLoadFlags from there.

A package builder writes the 24-byte loader header at file offset 128, so bytes 128 to 255 must
belong to nothing the linker writes. GNU ld puts the PE header straight behind its 128-byte DOS
header and stub, at 128. This step moves the PE signature, COFF header, optional header and
section table, unchanged, to 256, zeroes 128 to 255, points e_lfanew at 256, sets the DOS
header's own size fields to the 128 bytes of DOS header and stub, and computes the image
checksum afresh for the changed bytes (GNU ld writes one).

Nothing inside the moved headers refers to their own file position, and the image is mapped
from file offset 0 up to SizeOfHeaders as before, so the image loads exactly as linked. The step
refuses (exit status 1, output not written) whenever that would not hold: headers that would
reach beyond SizeOfHeaders or over bytes that are not zero, a signature that the move would
invalidate, or data of the image that lives inside the header area.
"""

import os
import struct
import sys

NEW_PE_OFFSET = 256
DOS_AREA_END = 128  # the DOS header and stub must end here: the loader header follows
SECTION_HEADER_SIZE = 40
PE32_MAGIC = 0x10B
CERTIFICATE_DIRECTORY = 4  # the one data directory that holds a file offset, not an address
LOAD_CONFIG_DIRECTORY = 10
LOAD_CONFIG_SYMBOL = "_load_config_used"


class RelocationError(Exception):
    pass


def u16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def load_config_address(map_text):
    """The virtual address of the load-configuration record, from a GNU ld map file."""
    for line in map_text.splitlines():
        fields = line.split()
        if len(fields) == 2 and fields[1] == LOAD_CONFIG_SYMBOL and fields[0].startswith("0x"):
            return int(fields[0], 16)
    raise RelocationError(f"the map names no {LOAD_CONFIG_SYMBOL}")


def file_offset_of(data, optional, optional_size, section_count, rva):
    sections = optional + optional_size
    for index in range(section_count):
        header = sections + SECTION_HEADER_SIZE * index
        virtual_size, virtual_address, raw_size, raw_offset = struct.unpack_from("<IIII", data, header + 8)
        if virtual_address <= rva < virtual_address + max(virtual_size, raw_size):
            if rva - virtual_address >= raw_size:
                break
            return raw_offset + rva - virtual_address
    raise RelocationError(f"address {rva:#x} lies in no section's file data")


def set_load_config(result, address):
    """Points data directory 10 at the record at virtual `address`; its size is the record's own
    first field."""
    optional = NEW_PE_OFFSET + 24
    coff = NEW_PE_OFFSET + 4
    section_count, optional_size = u16(result, coff + 2), u16(result, coff + 16)
    image_base = u32(result, optional + 28)
    if u32(result, optional + 92) <= LOAD_CONFIG_DIRECTORY:
        raise RelocationError("the optional header has no load-configuration directory")
    rva = address - image_base
    size = u32(result, file_offset_of(result, optional, optional_size, section_count, rva))
    struct.pack_into("<II", result, optional + 96 + 8 * LOAD_CONFIG_DIRECTORY, rva, size)


def relocate(data, load_config=None):
    if data[:2] != b"MZ":
        raise RelocationError("no DOS header (MZ) at offset 0")
    old_pe_offset = u32(data, 0x3C)
    if old_pe_offset > DOS_AREA_END:
        raise RelocationError(f"PE header at {old_pe_offset}: the DOS stub may reach past "
                              f"{DOS_AREA_END}, where the loader header goes")
    relocation_count, header_paragraphs, relocation_table = (
        u16(data, 0x06), u16(data, 0x08), u16(data, 0x18))
    if (header_paragraphs * 16 > DOS_AREA_END
            or relocation_table + 4 * relocation_count > DOS_AREA_END):
        raise RelocationError(f"DOS header reaches past {DOS_AREA_END}")
    if data[old_pe_offset:old_pe_offset + 4] != b"PE\0\0":
        raise RelocationError(f"no PE signature at offset {old_pe_offset}")

    coff = old_pe_offset + 4
    section_count = u16(data, coff + 2)
    optional_size = u16(data, coff + 16)
    optional = coff + 20
    if u16(data, optional) != PE32_MAGIC:
        raise RelocationError("optional header is not PE32")
    size_of_headers = u32(data, optional + 60)
    header_length = 4 + 20 + optional_size + SECTION_HEADER_SIZE * section_count
    old_end = old_pe_offset + header_length
    new_end = NEW_PE_OFFSET + header_length

    if new_end > size_of_headers:
        raise RelocationError(f"moved headers would end at {new_end}, beyond SizeOfHeaders "
                              f"{size_of_headers}")
    sections = optional + optional_size
    for index in range(section_count):
        raw_size = u32(data, sections + SECTION_HEADER_SIZE * index + 16)
        raw_offset = u32(data, sections + SECTION_HEADER_SIZE * index + 20)
        if raw_size and raw_offset < size_of_headers:
            raise RelocationError(f"section {index} starts at {raw_offset}, inside the headers")
    stray = [offset for offset in range(old_end, new_end) if data[offset]]
    if stray:
        raise RelocationError(f"moved headers would overwrite non-zero bytes at {stray[0]}")

    directory_count = u32(data, optional + 92)
    for index in range(directory_count):
        address, size = struct.unpack_from("<II", data, optional + 96 + 8 * index)
        if index == CERTIFICATE_DIRECTORY and size:
            raise RelocationError("the image is signed; moving the header would break it")
        if size and address < size_of_headers:
            raise RelocationError(f"data directory {index} lies inside the headers")

    result = bytearray(data)
    headers = data[old_pe_offset:old_end]
    result[old_pe_offset:new_end] = bytes(new_end - old_pe_offset)
    result[NEW_PE_OFFSET:new_end] = headers
    struct.pack_into("<I", result, 0x3C, NEW_PE_OFFSET)
    # e_cblp, e_cp: the DOS image is the DOS header and stub, 128 bytes in one 512-byte page.
    struct.pack_into("<HH", result, 0x02, DOS_AREA_END, 1)
    if load_config is not None:
        set_load_config(result, load_config)
    checksum_offset = NEW_PE_OFFSET + 24 + 64
    struct.pack_into("<I", result, checksum_offset, image_checksum(result, checksum_offset))
    return bytes(result)


def image_checksum(image, checksum_offset):
    """The PE image checksum: the 16-bit little-endian words of the file, the checksum field
    counted as zero, added with end-around carry, plus the file length."""
    total = 0
    padded = bytes(image) + b"\0" * (len(image) % 2)
    for offset, (word,) in enumerate(struct.iter_unpack("<H", padded)):
        if checksum_offset <= 2 * offset < checksum_offset + 4:
            continue
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF


def main(argv):
    if len(argv) not in (3, 4):
        sys.exit("usage: relocate-pe-header.py LINKED.exe OUTPUT.exe [LINKER.map]")
    source, output = argv[1], argv[2]
    with open(source, "rb") as file:
        data = file.read()
    try:
        load_config = None
        if len(argv) == 4:
            with open(argv[3], encoding="utf-8", errors="replace") as map_file:
                load_config = load_config_address(map_file.read())
        relocated = relocate(data, load_config)
    except (RelocationError, struct.error) as error:
        sys.exit(f"relocate-pe-header: {source}: {error}")
    temporary = output + ".tmp"
    with open(temporary, "wb") as file:
        file.write(relocated)
    os.replace(temporary, output)


if __name__ == "__main__":
    main(sys.argv)
