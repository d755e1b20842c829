/*
 * Reads a 32-bit PE image held in memory and hands out its sections, imported DLL names and
 * resources, and separately parses a version-information block into a tree. The constructor checks
 * the signatures and loads the section table first, since address translation through FileOffset
 * searches that table. Import and resource lookups start from a data directory address, translate
 * it to a file offset and walk the raw bytes from there. The data of a version resource can then
 * go to ParseVersionBlock, which needs no PeImage. Reads go through Require, so a bad offset ends
 * in an exception.
 */
#include "tests/image/pe_image.h"

#include <stdexcept>
#include <utility>

namespace image {
namespace {

constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kOptionalSizeOfHeaders = 60;
constexpr std::size_t kOptionalDirectoryCount = 92;
constexpr std::size_t kOptionalDirectories = 96;
constexpr int kImportDirectory = 1;
constexpr int kResourceDirectory = 2;
// The two flags share a value but sit in different halves of an 8-byte resource entry: this one in
// the target field, kNamedFlag in the name field.
constexpr std::uint32_t kSubdirectoryFlag = 0x80000000;
constexpr std::uint32_t kNamedFlag = 0x80000000;
// Resource trees are three levels deep (type, name, language); a deeper one is malformed, and
// the bound also stops a directory that points back at itself.
constexpr int kResourceLevels = 3;
// Far more than any image has; stops a corrupt import directory that has no terminating entry.
constexpr std::size_t kMaxImportedDlls = 256;

[[noreturn]] void Malformed(const std::string& what) {
    throw std::runtime_error(what);
}

void Require(const Bytes& bytes, std::size_t offset, std::size_t length) {
    // The order keeps the arithmetic from wrapping: the subtraction runs only once offset is known
    // to be within the size. With 10 bytes, offset 8 and length 4 fail because 4 > 2, while offset
    // 10 with length 0 passes.
    if (offset > bytes.size() || length > bytes.size() - offset) {
        Malformed("read of " + std::to_string(length) + " bytes at " + std::to_string(offset) +
                  " beyond the end (" + std::to_string(bytes.size()) + ")");
    }
}

std::size_t AlignUp4(std::size_t offset) {
    // Rounds up to a multiple of 4: 30 becomes 32, and 32 stays 32.
    return (offset + 3) & ~std::size_t{3};
}

}  // namespace

std::uint8_t U8(const Bytes& bytes, std::size_t offset) {
    Require(bytes, offset, 1);
    return bytes[offset];
}

std::uint16_t U16(const Bytes& bytes, std::size_t offset) {
    Require(bytes, offset, 2);
    return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

std::uint32_t U32(const Bytes& bytes, std::size_t offset) {
    // The upper half is widened to unsigned before the shift, so a set top bit does not land in
    // the sign bit of an int.
    return U16(bytes, offset) | static_cast<std::uint32_t>(U16(bytes, offset + 2)) << 16;
}

Bytes Slice(const Bytes& bytes, std::size_t offset, std::size_t length) {
    Require(bytes, offset, length);
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

std::string Narrow(std::u16string_view text) {
    std::string narrow;
    for (char16_t unit : text) narrow += unit < 0x80 ? static_cast<char>(unit) : '?';
    return narrow;
}

PeImage::PeImage(Bytes bytes) : bytes_(std::move(bytes)) {
    if (U16(bytes_, 0) != 0x5A4D) Malformed("no MZ signature");
    // Must be set before any OptionalU16 or OptionalU32 call, because optionalOffset() is computed
    // from it.
    peOffset_ = U32(bytes_, 0x3C);
    if (U32(bytes_, peOffset_) != 0x00004550) Malformed("no PE signature at e_lfanew");
    // The directory offsets 92 and 96 used later hold only for the PE32 layout; the 64-bit header
    // places those fields elsewhere.
    if (OptionalU16(0) != 0x10B) Malformed("optional header is not PE32");
    const std::size_t sectionCount = U16(bytes_, coffOffset() + 2);
    const std::size_t table = optionalOffset() + U16(bytes_, coffOffset() + 16);
    for (std::size_t i = 0; i < sectionCount; ++i) {
        const std::size_t header = table + i * kSectionHeaderSize;
        Require(bytes_, header, kSectionHeaderSize);
        Section section;
        // A name of exactly 8 characters has no NUL, so the count ends the loop too.
        for (std::size_t c = 0; c < 8 && bytes_[header + c] != 0; ++c) {
            section.name += static_cast<char>(bytes_[header + c]);
        }
        section.virtualSize = U32(bytes_, header + 8);
        section.virtualAddress = U32(bytes_, header + 12);
        section.rawSize = U32(bytes_, header + 16);
        section.rawOffset = U32(bytes_, header + 20);
        sections_.push_back(section);
    }
}

std::size_t PeImage::headersEnd() const {
    return optionalOffset() + U16(bytes_, coffOffset() + 16) +
           sections_.size() * kSectionHeaderSize;
}

std::uint16_t PeImage::OptionalU16(std::size_t field) const {
    return U16(bytes_, optionalOffset() + field);
}

std::uint32_t PeImage::OptionalU32(std::size_t field) const {
    return U32(bytes_, optionalOffset() + field);
}

std::size_t PeImage::FileOffset(std::uint32_t rva) const {
    for (const Section& section : sections_) {
        // Compares with rawSize, not virtualSize: memory beyond the raw data has no byte in the
        // file. With virtualAddress 0x1000 and rawOffset 0x400, address 0x1010 gives 0x410.
        if (rva >= section.virtualAddress && rva - section.virtualAddress < section.rawSize) {
            return section.rawOffset + (rva - section.virtualAddress);
        }
    }
    // Headers are mapped at the image base unchanged, so there the address equals the file offset.
    if (rva < OptionalU32(kOptionalSizeOfHeaders)) return rva;
    Malformed("address " + std::to_string(rva) + " lies in no section");
}

std::string PeImage::TextAt(std::uint32_t rva) const {
    std::string text;
    // Only the start is translated; the text is then read contiguously in the file, and one
    // without a NUL throws at the end of the bytes.
    for (std::size_t offset = FileOffset(rva); U8(bytes_, offset) != 0; ++offset) {
        text += static_cast<char>(bytes_[offset]);
    }
    return text;
}

std::uint32_t PeImage::DataDirectoryRva(int index) const {
    // A directory beyond the stored count is treated like an absent one, and callers take 0 as
    // "none". With a count of 2, index 2 (resources) gives 0.
    if (static_cast<std::uint32_t>(index) >= OptionalU32(kOptionalDirectoryCount)) return 0;
    return OptionalU32(kOptionalDirectories + 8 * static_cast<std::size_t>(index));
}

std::vector<std::string> PeImage::ImportedDllNames() const {
    std::vector<std::string> names;
    const std::uint32_t directory = DataDirectoryRva(kImportDirectory);
    if (directory == 0) return names;
    // IMAGE_IMPORT_DESCRIPTOR: 20 bytes, the DLL name's address at 12; an all-zero one ends it.
    for (std::size_t offset = FileOffset(directory);; offset += 20) {
        const std::uint32_t nameRva = U32(bytes_, offset + 12);
        if (nameRva == 0 && U32(bytes_, offset) == 0 && U32(bytes_, offset + 16) == 0) break;
        // Tested before adding, so 256 names are accepted and a further descriptor throws.
        if (names.size() == kMaxImportedDlls) Malformed("import directory without an end");
        names.push_back(TextAt(nameRva));
    }
    return names;
}

ResourceName PeImage::ReadResourceName(std::size_t base, std::uint32_t field) const {
    ResourceName name;
    if ((field & kNamedFlag) == 0) {
        name.id = static_cast<std::uint16_t>(field);
        return name;
    }
    // Name offsets count from the start of the resource tree, not from the current directory. The
    // text there is prefixed with its length in UTF-16 units and needs no terminator.
    const std::size_t text = base + (field & ~kNamedFlag);
    const std::size_t length = U16(bytes_, text);
    for (std::size_t i = 0; i < length; ++i) {
        name.text += static_cast<char>(U16(bytes_, text + 2 + 2 * i));
    }
    return name;
}

void PeImage::ReadResourceLevel(std::size_t base, std::size_t directory, int level,
                                Resource partial, std::vector<Resource>& out) const {
    // Named entries and numbered entries are counted separately but stored in one consecutive
    // array.
    const std::size_t count =
        std::size_t{U16(bytes_, directory + 12)} + U16(bytes_, directory + 14);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = directory + 16 + 8 * i;
        const std::uint32_t nameField = U32(bytes_, entry);
        const std::uint32_t target = U32(bytes_, entry + 4);
        const bool isDirectory = (target & kSubdirectoryFlag) != 0;
        // Levels 0 and 1 must lead to directories and level 2 to data, which also limits the
        // recursion to three calls deep.
        if (isDirectory != (level < kResourceLevels - 1)) Malformed("resource tree not 3 levels");
        const ResourceName name = ReadResourceName(base, nameField);
        if (level == 0) partial.type = name;
        if (level == 1) partial.name = name;
        if (isDirectory) {
            // `partial` is passed by value, so what a deeper level fills in does not reach the
            // sibling entries here.
            ReadResourceLevel(base, base + (target & ~kSubdirectoryFlag), level + 1, partial, out);
            continue;
        }
        // Tests whether a number is present, not its value, so language 0 is accepted.
        if (!name.id) Malformed("named resource language");
        partial.language = *name.id;
        // IMAGE_RESOURCE_DATA_ENTRY: the data's address and size.
        const std::size_t dataEntry = base + target;
        // Unlike the offsets inside the tree, this address is relative to the image, hence
        // FileOffset instead of adding `base`.
        partial.data =
            Slice(bytes_, FileOffset(U32(bytes_, dataEntry)), U32(bytes_, dataEntry + 4));
        out.push_back(partial);
    }
}

std::vector<Resource> PeImage::Resources() const {
    std::vector<Resource> resources;
    const std::uint32_t directory = DataDirectoryRva(kResourceDirectory);
    if (directory == 0) return resources;
    const std::size_t base = FileOffset(directory);
    ReadResourceLevel(base, base, 0, Resource{}, resources);
    return resources;
}

const VersionBlock* VersionBlock::Child(std::u16string_view childKey) const {
    for (const VersionBlock& child : children) {
        // The first match wins; the pointer refers into `children` and is valid only while that
        // vector is unchanged.
        if (child.key == childKey) return &child;
    }
    return nullptr;
}

std::u16string VersionBlock::Text() const {
    std::u16string text;
    // An odd last byte is ignored.
    for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
        const auto unit = static_cast<char16_t>(value[i] | value[i + 1] << 8);
        if (unit == u'\0') break;
        text += unit;
    }
    return text;
}

namespace {

// A block: wLength, wValueLength, wType, the NUL-terminated key, padding to 4, the value,
// padding to 4, then child blocks up to wLength. A text value's length counts code units.
VersionBlock ParseBlockAt(const Bytes& bytes, std::size_t start, std::size_t limit) {
    VersionBlock block;
    const std::size_t length = U16(bytes, start);
    const std::size_t valueLength = U16(bytes, start + 2);
    block.type = U16(bytes, start + 4);
    const std::size_t end = start + length;
    // The minimum of 6 also guarantees that the parent's loop over its children moves forward, and
    // the limit keeps a child inside its parent.
    if (length < 6 || end > limit) Malformed("version block length " + std::to_string(length));
    std::size_t offset = start + 6;
    // The scan is bounded by the buffer, not by the block; a key that runs past `end` is caught by
    // the value check below.
    for (char16_t unit; (unit = static_cast<char16_t>(U16(bytes, offset))) != u'\0'; offset += 2) {
        block.key += unit;
    }
    // Skips the NUL, then pads. In a block at 0, an 11-unit key ends at 6 + 22 + 2 = 30, so the
    // value starts at 32.
    offset = AlignUp4(offset + 2);
    const std::size_t valueBytes = block.type == 1 ? 2 * valueLength : valueLength;
    if (offset + valueBytes > end) Malformed("version value beyond its block");
    block.value = Slice(bytes, offset, valueBytes);
    // A child's length need not include the padding after it, so the offset is aligned again
    // before each next child: one at 32 with length 30 ends at 62, and the next starts at 64.
    for (offset = AlignUp4(offset + valueBytes); offset < end; offset = AlignUp4(offset)) {
        VersionBlock child = ParseBlockAt(bytes, offset, end);
        offset += U16(bytes, offset);
        block.children.push_back(std::move(child));
    }
    return block;
}

}  // namespace

VersionBlock ParseVersionBlock(const Bytes& bytes) {
    // The root block must fit in `bytes` but need not fill it; bytes after its length are not
    // looked at.
    return ParseBlockAt(bytes, 0, bytes.size());
}

}  // namespace image
