// The stream driver on its own (extract::StreamDriver): its memory, and LZMA2's chunks wherever
// the compressed pieces cut them. The loader's use of it, for both forms, is in
// payload_decoding_test.cpp.
#include "extract/core/stream_driver.h"

#include <7zTypes.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "compression.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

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
constexpr package::StreamForm kForms[] = {package::StreamForm::kLzma1, package::StreamForm::kLzma2};

Bytes Data() {
    Bytes data(600000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * i >> 7);
    return data;
}

Bytes Compress(const Bytes& data, package::StreamForm form) {
    stubpack::LzmaRequest request;
    request.form = form;
    auto packed = stubpack::CompressPayload(data, request, kSettings, nullptr);
    EXPECT_TRUE(packed.ok());
    return packed.ok() ? *packed : Bytes{};
}

// Reads from memory, keeps what is handed on.
struct MemoryAdapter {
    const Bytes& packed;
    std::size_t at = 0;
    Bytes decoded;
    std::vector<std::uint32_t> reads;
    bool Read(std::uint8_t* into, std::uint32_t size) {
        reads.push_back(size);
        if (size > packed.size() - at) return false;
        std::memcpy(into, packed.data() + at, size);
        at += size;
        return true;
    }
    bool Take(const std::uint8_t* bytes, std::uint32_t size) {
        decoded.insert(decoded.end(), bytes, bytes + size);
        return true;
    }
};

TEST(StreamDriver, TakesEveryBlockFromItsAllocatorAndGivesEachBack) {
    const Bytes data = Data();
    for (const package::StreamForm form : kForms) {
        SCOPED_TRACE(stubpack::StreamFormName(form));
        const Bytes packed = Compress(data, form);
        const auto properties = stubpack::PackageProperties(form, kSettings);
        const auto size = static_cast<std::uint32_t>(data.size());
        for (const extract::DecodedTo into :
             {extract::DecodedTo::kPieces, extract::DecodedTo::kOneBlock}) {
            CountingAllocator allocator;
            Bytes block(into == extract::DecodedTo::kOneBlock ? data.size() : 0);
            MemoryAdapter adapter{packed, 0, {}, {}};
            {
                extract::StreamDriver driver(allocator.interface);
                ASSERT_TRUE(driver.Begin(properties, static_cast<std::uint32_t>(packed.size()),
                                         size, into));
                if (into == extract::DecodedTo::kPieces) {
                    // The window (the dictionary, smaller than the program) is one of the blocks.
                    EXPECT_GE(allocator.largest, std::size_t{kSettings.dictionarySize});
                    EXPECT_LT(allocator.largest, data.size());
                } else {
                    // Decoded in the caller's block: no window, nothing of the program's size.
                    EXPECT_LT(allocator.largest, std::size_t{kSettings.dictionarySize});
                }
                EXPECT_EQ(driver.Run(adapter, block.data()),
                          extract::StreamDriver::Result::kDecoded);
                EXPECT_GT(allocator.live, 0);
            }
            EXPECT_EQ(adapter.decoded, data);
            if (into == extract::DecodedTo::kOneBlock) {
                EXPECT_EQ(block, data);
            }
            EXPECT_EQ(allocator.live, 0);
        }
    }
}

// An allocator without memory, at each request Begin makes: Begin says no, and whatever was
// taken before goes back.
TEST(StreamDriver, RefusesToBeginWithoutMemoryAndGivesBackWhatItTook) {
    for (const package::StreamForm form : kForms) {
        // The state and window, the probabilities, the compressed piece, the decoded piece.
        for (const int failAt : {1, 2, 3, 4}) {
            SCOPED_TRACE(failAt);
            CountingAllocator allocator;
            allocator.failAt = failAt;
            {
                extract::StreamDriver driver(allocator.interface);
                EXPECT_FALSE(driver.Begin(stubpack::PackageProperties(form, kSettings), 1000,
                                          100000, extract::DecodedTo::kPieces));
                EXPECT_EQ(allocator.requests, failAt);
            }
            EXPECT_EQ(allocator.live, 0);
        }
    }
}

// The chunks of an LZMA2 stream: where each header starts, and whether its chunk is stored.
struct Chunk {
    std::size_t at;
    bool stored;
};
std::vector<Chunk> ChunksOf(const Bytes& stream) {
    std::vector<Chunk> chunks;
    std::size_t at = 0;
    while (at < stream.size() && stream[at] != 0) {
        const std::uint8_t control = stream[at];
        const bool stored = control < 0x80;
        chunks.push_back({at, stored});
        if (stored) {
            at += 3 + ((stream[at + 1] << 8 | stream[at + 2]) + 1u);
        } else {
            const std::size_t packed = (stream[at + 3] << 8 | stream[at + 4]) + 1u;
            at += 5 + (control >= 0xC0 ? 1 : 0) + packed;
        }
    }
    return chunks;
}

// Noise between compressible runs: LZMA2 stores the noise in chunks of its own. Each piece size
// that ends a piece a few bytes before, on, or a few bytes into a stored chunk's header (and so
// into its data) decodes the same bytes, in pieces and into one block.
TEST(StreamDriver, Lzma2ChunksCutByThePiecesDecodeTheSame) {
    Bytes data;
    std::uint32_t seed = 5;
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 70000; ++i) {
            seed = seed * 1664525 + 1013904223;
            data.push_back(static_cast<std::uint8_t>(seed >> 24));
        }
        data.insert(data.end(), 30000, static_cast<std::uint8_t>('A' + round));
    }
    const Bytes packed = Compress(data, package::StreamForm::kLzma2);
    const std::vector<Chunk> chunks = ChunksOf(packed);
    ASSERT_GE(std::count_if(chunks.begin(), chunks.end(),
                            [](const Chunk& c) { return c.stored && c.at >= 64; }),
              2);
    const auto properties = stubpack::PackageProperties(package::StreamForm::kLzma2, kSettings);
    const auto packedSize = static_cast<std::uint32_t>(packed.size());
    const auto size = static_cast<std::uint32_t>(data.size());
    int tried = 0;
    for (const Chunk& chunk : chunks) {
        if (!chunk.stored || chunk.at < 64) continue;
        for (const std::size_t past : {0u, 1u, 2u, 3u, 4u, 7u}) {
            const auto piece = static_cast<std::uint32_t>(chunk.at + past);
            for (const extract::DecodedTo into :
                 {extract::DecodedTo::kPieces, extract::DecodedTo::kOneBlock}) {
                SCOPED_TRACE(testing::Message() << "chunk at " << chunk.at << ", piece " << piece);
                CountingAllocator allocator;
                extract::StreamDriver driver(allocator.interface);
                ASSERT_TRUE(driver.Begin(properties, packedSize, size, into, {piece, 4099}));
                MemoryAdapter adapter{packed, 0, {}, {}};
                Bytes block(into == extract::DecodedTo::kOneBlock ? size : 0);
                ASSERT_EQ(driver.Run(adapter, block.data()),
                          extract::StreamDriver::Result::kDecoded);
                EXPECT_TRUE(adapter.decoded == data);
                EXPECT_EQ(adapter.reads.front(), std::min(piece, packedSize));
                ++tried;
            }
        }
    }
    EXPECT_GE(tried, 24);
}

}  // namespace
