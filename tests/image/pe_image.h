// A reader for the parts of a 32-bit PE image that the image checks look at: headers, section
// table, import directory, resource tree and version-information blocks. Every read is bounds
// checked; anything malformed throws std::runtime_error, which fails the test that asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace image {

using Bytes = std::vector<std::uint8_t>;

std::uint8_t U8(const Bytes& bytes, std::size_t offset);
std::uint16_t U16(const Bytes& bytes, std::size_t offset);
std::uint32_t U32(const Bytes& bytes, std::size_t offset);
Bytes Slice(const Bytes& bytes, std::size_t offset, std::size_t length);

struct Section {
    std::string name;
    std::uint32_t virtualAddress = 0;
    std::uint32_t virtualSize = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t rawOffset = 0;
};

// A resource type or name: a number, or a text (kept as ASCII; the checks only use ASCII names).
struct ResourceName {
    std::optional<std::uint16_t> id;
    std::string text;
    bool operator==(const ResourceName&) const = default;
};

struct Resource {
    ResourceName type;
    ResourceName name;
    std::uint16_t language = 0;
    Bytes data;
};

class PeImage {
  public:
    // Reads the DOS header, the PE headers and the section table.
    explicit PeImage(Bytes bytes);

    const Bytes& bytes() const { return bytes_; }
    std::uint32_t peOffset() const { return peOffset_; }
    std::size_t coffOffset() const { return peOffset_ + 4; }
    std::size_t optionalOffset() const { return peOffset_ + 24; }
    // File offset just past the section table: where the headers that the linker writes end.
    std::size_t headersEnd() const;
    const std::vector<Section>& sections() const { return sections_; }

    // Optional-header fields, by their offset inside the PE32 optional header.
    std::uint16_t OptionalU16(std::size_t field) const;
    std::uint32_t OptionalU32(std::size_t field) const;

    // The file offset of the byte at relative virtual address `rva`.
    std::size_t FileOffset(std::uint32_t rva) const;
    // The NUL-terminated ASCII text at `rva`.
    std::string TextAt(std::uint32_t rva) const;

    // The DLL names of the import directory, as written in the image.
    std::vector<std::string> ImportedDllNames() const;
    // Every resource of the resource tree (type, name, language), with its data.
    std::vector<Resource> Resources() const;

  private:
    std::uint32_t DataDirectoryRva(int index) const;
    void ReadResourceLevel(std::size_t base, std::size_t directory, int level, Resource partial,
                           std::vector<Resource>& out) const;
    ResourceName ReadResourceName(std::size_t base, std::uint32_t field) const;

    Bytes bytes_;
    std::uint32_t peOffset_ = 0;
    std::vector<Section> sections_;
};

// One block of a version resource: VS_VERSIONINFO, StringFileInfo, a string table, a String,
// VarFileInfo or a Var. `value` holds the raw value bytes (for text values, UTF-16 code units).
struct VersionBlock {
    std::u16string key;
    std::uint16_t type = 0;  // 1: text value, 0: binary value
    Bytes value;
    std::vector<VersionBlock> children;

    // The child with `key`, or null.
    const VersionBlock* Child(std::u16string_view childKey) const;
    // A text value up to its first NUL.
    std::u16string Text() const;
};

VersionBlock ParseVersionBlock(const Bytes& bytes);

std::string Narrow(std::u16string_view text);  // for messages; ASCII only

}  // namespace image
