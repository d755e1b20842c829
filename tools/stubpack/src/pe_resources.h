// The resources of a PE image as a tree of type, name and language, read from the image's
// resource section and written back as a fresh one. The rewrite keeps the DOS header, the PE
// header's position and every section before the resource section byte for byte; the resource
// section takes exactly the room its data needs, growing or shrinking, when the sections behind
// it hold nothing but base relocations (they move with it), and the checksum is recomputed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "result.h"

namespace stubpack::pe {

inline constexpr std::uint32_t kRtIcon = 3;
inline constexpr std::uint32_t kRtGroupIcon = 14;
inline constexpr std::uint32_t kRtVersion = 16;
inline constexpr std::uint32_t kRtManifest = 24;

inline constexpr std::size_t kResourceDirectory = 2;
inline constexpr std::size_t kCertificateDirectory = 4;
inline constexpr std::size_t kBaseRelocationDirectory = 5;

struct Section {
    std::string name;  // up to 8 characters
    std::uint32_t virtualSize = 0;
    std::uint32_t virtualAddress = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t rawOffset = 0;
    std::uint32_t characteristics = 0;
    std::size_t headerOffset = 0;  // file offset of its 40-byte section header
};

struct DataDirectory {
    std::uint32_t address = 0;  // an RVA; a file offset for the certificate table
    std::uint32_t size = 0;
};

// What the headers of a PE32 or PE32+ image say.
struct PeLayout {
    std::uint32_t peOffset = 0;  // e_lfanew
    bool pe32Plus = false;
    std::size_t optionalHeader = 0;  // file offset
    std::uint64_t imageBase = 0;
    std::uint32_t sectionAlignment = 0;
    std::uint32_t fileAlignment = 0;
    std::uint32_t sizeOfImage = 0;
    std::uint32_t sizeOfHeaders = 0;
    std::size_t checksumOffset = 0;        // file offset of CheckSum
    std::size_t directoryTableOffset = 0;  // file offset of data directory 0
    std::vector<DataDirectory> directories;
    std::vector<Section> sections;

    // The file offset of `size` bytes at `rva`, when they lie in one section's file data.
    std::optional<std::size_t> FileOffset(std::uint32_t rva, std::uint32_t size) const;
};

// Errors: "not a PE file (...)", headers cut short.
Result<PeLayout> ReadPeLayout(std::span<const std::uint8_t> image);

// What Windows needs to map the image: headers (SizeOfHeaders) inside the file and holding the
// section table, usable alignments, every section's file data inside the file and behind the
// headers, and a SizeOfImage that holds every section. Errors name the first problem.
Status CheckImageLayout(std::span<const std::uint8_t> image, const PeLayout& layout);

// The image checksum of a whole file as CheckSumMappedFile computes it: the 16-bit words of the
// file (an odd last byte as a word of its own) with the CheckSum field taken as zero, added with
// end-around carry, plus the file size. Fed in pieces of even length, in file order.
class ChecksumAccumulator {
  public:
    explicit ChecksumAccumulator(std::uint64_t checksumOffset) : field_(checksumOffset) {}
    void Add(std::span<const std::uint8_t> bytes);
    std::uint32_t Value() const;

  private:
    std::uint64_t field_;
    std::uint64_t position_ = 0;
    std::uint32_t sum_ = 0;
};
std::uint32_t ComputeChecksum(std::span<const std::uint8_t> image, std::size_t checksumOffset);

// A type, name or language: a number or a string.
struct ResourceKey {
    bool named = false;
    std::uint32_t id = 0;  // when !named
    std::u16string name;   // when named

    static ResourceKey Id(std::uint32_t id) { return {false, id, {}}; }
    static ResourceKey Name(std::u16string name) { return {true, 0, std::move(name)}; }
    bool operator==(const ResourceKey&) const = default;
};
// The order of a resource directory: named entries first, by name with ASCII letters compared
// as upper case (how resource names are stored and looked up), then the numbers ascending.
struct ResourceKeyOrder {
    bool operator()(const ResourceKey& a, const ResourceKey& b) const;
};
std::string Describe(const ResourceKey& key);  // "14", "\"MAINICON\""

struct ResourceData {
    std::uint32_t codePage = 0;
    std::vector<std::uint8_t> bytes;
    bool operator==(const ResourceData&) const = default;
};

using LanguageTable = std::map<ResourceKey, ResourceData, ResourceKeyOrder>;
using NameTable = std::map<ResourceKey, LanguageTable, ResourceKeyOrder>;
using ResourceTree = std::map<ResourceKey, NameTable, ResourceKeyOrder>;

// The resource tree of an image; empty when it has no resource directory. Errors: not a PE
// file, "malformed resources: ...".
Result<ResourceTree> ReadResources(std::span<const std::uint8_t> image);

// The image with a resource section that holds exactly `tree`. Refuses a signed image, data
// behind the last section, an image whose resource directory does not start its own section,
// and growth that would have to move a section holding more than base relocations.
Result<std::vector<std::uint8_t>> ReplaceResources(std::span<const std::uint8_t> image,
                                                   const ResourceTree& tree);

}  // namespace stubpack::pe
