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

#include "pe_format.h"
#include "result.h"

namespace stubpack::pe {

inline constexpr std::uint32_t kRtIcon = 3;
inline constexpr std::uint32_t kRtGroupIcon = 14;
inline constexpr std::uint32_t kRtVersion = 16;
inline constexpr std::uint32_t kRtManifest = 24;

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
