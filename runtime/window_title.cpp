#include "runtime/window_title.h"

#include <algorithm>
#include <string_view>

#include "platform/platform.h"
#include "resources/loader_version.h"

namespace runtime {
namespace {

constexpr std::u16string_view kLoaderProductName = u"" STUB32_PRODUCT_NAME;
constexpr std::u16string_view kProductName = u"ProductName";
constexpr char16_t kTextValue = 1;         // wType of a block whose value is text
constexpr std::uint32_t kHeaderWords = 3;  // wLength, wValueLength, wType
// Offsets (in words) stay well within 32 bits with the alignments and value lengths added.
constexpr std::uint32_t kLargestResource = 0x10000000;

// One block of a version resource: wLength (in bytes), wValueLength (in words for text, else in
// bytes), wType, the NUL-terminated key, the value on a 4-byte boundary, the children on the
// next one. Offsets are in words from the resource's start, itself on a 4-byte boundary.
struct Block {
    std::uint32_t valueStart = 0;
    std::uint32_t childrenStart = 0;
    std::uint32_t end = 0;
    std::u16string_view key;
};

std::uint32_t Aligned(std::uint32_t offset) {
    return (offset + 1) & ~std::uint32_t{1};
}

// The count of words at `start` before the first NUL, or before `end` where none comes first.
std::uint32_t TextLength(const char16_t* words, std::uint32_t start, std::uint32_t end) {
    std::uint32_t at = start;
    while (at < end && words[at] != 0) ++at;
    return at - start;
}

// The block at `start`, which must end by `limit`; false where it does not fit.
bool ReadBlock(const char16_t* words, std::uint32_t start, std::uint32_t limit, Block& block) {
    if (start > limit || limit - start < kHeaderWords) return false;
    const std::uint32_t length = words[start] / 2u;
    if (length < kHeaderWords || length > limit - start) return false;
    block.end = start + length;
    const std::uint32_t keyStart = start + kHeaderWords;
    const std::uint32_t keyLength = TextLength(words, keyStart, block.end);
    if (keyStart + keyLength == block.end) return false;  // no NUL
    block.key = std::u16string_view(words + keyStart, keyLength);
    block.valueStart = Aligned(keyStart + keyLength + 1);
    const std::uint32_t valueLength = words[start + 1];
    block.childrenStart = Aligned(
        block.valueStart + (words[start + 2] == kTextValue ? valueLength : (valueLength + 1) / 2));
    return true;
}

// From `at` on, the first child of `parent` whose key is `key` (any key where it is empty), in
// `child`, with `at` moved behind it; false where none fits.
bool FindChild(const char16_t* words, const Block& parent, std::uint32_t& at,
               std::u16string_view key, Block& child) {
    while (ReadBlock(words, at, parent.end, child)) {
        at = Aligned(child.end);
        if (key.empty() || child.key == key) return true;
    }
    return false;
}

}  // namespace

std::u16string_view ProductNameOf(const char16_t* words, std::uint32_t count) {
    Block root, info, table, entry;
    if (words == nullptr || count > kLargestResource || !ReadBlock(words, 0, count, root))
        return {};
    // StringFileInfo and VarFileInfo, each with its blocks: only a string table holds text
    // entries, and VarFileInfo's Translation has no children, so neither needs its name matched.
    for (std::uint32_t infoAt = root.childrenStart; FindChild(words, root, infoAt, {}, info);) {
        for (std::uint32_t tableAt = info.childrenStart;
             FindChild(words, info, tableAt, {}, table);) {
            std::uint32_t at = table.childrenStart;
            if (!FindChild(words, table, at, kProductName, entry)) continue;
            // The value, up to its first NUL.
            const std::uint32_t start = std::min(entry.valueStart, entry.end);
            const std::uint32_t length = TextLength(words, start, entry.end);
            if (start + length == entry.end) return {};
            return std::u16string_view(words + start, length);
        }
    }
    return {};
}

const char16_t* ChooseWindowTitle(const std::u16string& fileName) {
    const platform::VersionResource own = platform::GetOwnVersionResource();
    const std::u16string_view name = ProductNameOf(own.words, own.count);
    for (const char16_t c : name) {
        if (c != u' ') return name == kLoaderProductName ? fileName.c_str() : name.data();
    }
    return fileName.c_str();
}

}  // namespace runtime
