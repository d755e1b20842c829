#include "loader_capabilities.h"

#include <gtest/gtest.h>

#include <vector>

#include "package/loader_capabilities.h"

namespace stubpack {
namespace {

std::vector<std::uint8_t> Mark(std::uint32_t bits) {
    std::vector<std::uint8_t> mark(package::kCapabilityMarkMagic.begin(),
                                   package::kCapabilityMarkMagic.end());
    for (int i = 0; i < 4; ++i) mark.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    return mark;
}

std::vector<std::uint8_t> Join(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> joined;
    for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

TEST(ReadLoaderCapabilities, TakesTheBitsOfOneWholeMarkOnly) {
    const std::vector<std::uint8_t> filler(300, 0xCC);
    const auto mark = Mark(0x80000005);
    auto cutShort = Join({filler, mark});
    cutShort.resize(cutShort.size() - 1);
    const struct {
        const char* name;
        std::vector<std::uint8_t> image;
        std::uint32_t expected;
    } kCases[] = {
        {"no mark (an older image)", filler, 0},
        {"one mark amid data", Join({filler, mark, filler}), 0x80000005},
        {"one mark at the very end", Join({filler, mark}), 0x80000005},
        {"a mark whose bits are cut off", cutShort, 0},
        {"two marks", Join({filler, mark, filler, Mark(1)}), 0},
        {"an empty image", {}, 0},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(ReadLoaderCapabilities(c.image), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace stubpack
