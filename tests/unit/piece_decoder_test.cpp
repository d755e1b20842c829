#include "extract/core/piece_decoder.h"

#include <7zTypes.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "compression.h"

namespace {

// An allocator that counts what it gives and takes back, and has no memory from its
// `failAt`-th request on (0: never fails).
struct CountingAllocator {
    ISzAlloc interface { &Allocate, &Release };
    int failAt = 0;
    int requests = 0;
    int live = 0;
    std::size_t largest = 0;

    static CountingAllocator& Of(ISzAllocPtr p) {
        return *reinterpret_cast<CountingAllocator*>(const_cast<ISzAlloc*>(p));
    }
    static void* Allocate(ISzAllocPtr p, std::size_t size) {
        CountingAllocator& self = Of(p);
        ++self.requests;
        if (self.failAt != 0 && self.requests >= self.failAt) return nullptr;
        ++self.live;
        self.largest = std::max(self.largest, size);
        return std::malloc(size);
    }
    static void Release(ISzAllocPtr p, void* block) {
        if (block == nullptr) return;
        --Of(p).live;
        std::free(block);
    }
};
static_assert(std::is_standard_layout_v<CountingAllocator>);

constexpr package::LzmaSettings kSettings{3, 0, 2, 1u << 16};

std::vector<std::uint8_t> Data() {
    std::vector<std::uint8_t> data(200000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * i >> 7);
    return data;
}

TEST(PieceDecoder, TakesEveryBlockFromItsAllocatorAndGivesEachBack) {
    const std::vector<std::uint8_t> data = Data();
    stubpack::LzmaRequest request;
    auto packed = stubpack::CompressPayload(data, request, kSettings, nullptr);
    ASSERT_TRUE(packed.ok());
    CountingAllocator allocator;
    std::vector<std::uint8_t> decoded(data.size());
    {
        extract::PieceDecoder decoder(allocator.interface);
        ASSERT_TRUE(decoder.Begin(package::EncodeLzmaProperties(kSettings),
                                  static_cast<std::uint32_t>(data.size())));
        // The window (the dictionary, smaller than the program) is one of the blocks.
        EXPECT_GE(allocator.largest, std::size_t{kSettings.dictionarySize});
        EXPECT_LT(allocator.largest, data.size());
        const extract::PieceDecoder::Step step =
            decoder.Decode(packed->data(), packed->size(), decoded.data(), decoded.size(), true);
        EXPECT_EQ(step.state, extract::PieceDecoder::State::kFinished);
        EXPECT_EQ(step.produced, data.size());
        EXPECT_GT(allocator.live, 0);
    }
    EXPECT_EQ(decoded, data);
    EXPECT_EQ(allocator.live, 0);
}

// An allocator without memory, at each request Begin makes: Begin says no, and whatever was
// taken before goes back.
TEST(PieceDecoder, RefusesToBeginWithoutMemoryAndGivesBackWhatItTook) {
    for (const int failAt : {1, 2}) {
        SCOPED_TRACE(failAt);
        CountingAllocator allocator;
        allocator.failAt = failAt;
        {
            extract::PieceDecoder decoder(allocator.interface);
            EXPECT_FALSE(decoder.Begin(package::EncodeLzmaProperties(kSettings), 100000));
            EXPECT_EQ(allocator.requests, failAt);
        }
        EXPECT_EQ(allocator.live, 0);
    }
}

}  // namespace
