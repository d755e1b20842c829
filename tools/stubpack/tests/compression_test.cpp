#include "compression.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include "test_support.h"

namespace stubpack {
namespace {

using testing::Bytes;
using testing::SampleProgram;

package::LzmaSettings Resolve(const LzmaRequest& request) {
    auto settings = ResolveLzmaSettings(request);
    EXPECT_TRUE(settings.ok()) << settings.error().message;
    return *settings;
}

Bytes Compress(const Bytes& data, const LzmaRequest& request) {
    auto packed = CompressPayload(data, request, Resolve(request), {});
    EXPECT_TRUE(packed.ok()) << packed.error().message;
    return *packed;
}

// Decodes with liblzma's .lzma decoder, independently of DecodePayload: the five property
// bytes and the size as a 64-bit little-endian number in front of the stream make a .lzma file.
// `knownSize` false writes the "unknown size" marker, which needs an end marker to stop.
Result<Bytes> DecodeAsLzmaFile(const Bytes& packed, const package::LzmaSettings& settings,
                               std::uint64_t size, bool knownSize) {
    Bytes file(13);
    const auto properties = package::EncodeLzmaProperties(settings);
    std::copy(properties.begin(), properties.end(), file.begin());
    package::WriteUint64(file.data() + 5, knownSize ? size : UINT64_MAX);
    file.insert(file.end(), packed.begin(), packed.end());

    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&stream, UINT64_MAX) != LZMA_OK) return MakeError("init");
    Bytes out(size + 64);
    stream.next_in = file.data();
    stream.avail_in = file.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
    out.resize(stream.total_out);
    lzma_end(&stream);
    if (ret != LZMA_STREAM_END) return MakeError("lzma_code " + std::to_string(ret));
    return out;
}

TEST(ResolveLzmaSettings, DefaultsAndOverrides) {
    const struct {
        LzmaRequest request;
        std::uint32_t lc, lp, pb, dictionary;
    } kCases[] = {
        {{}, 3, 0, 2, 8u << 20},                                   // preset 6: 8 MiB
        {{{1, false}, {}, {}, {}, {}, false}, 3, 0, 2, 1u << 20},  // preset 1: 1 MiB
        {{{9, true}, {}, {}, {}, {}, false}, 3, 0, 2, 64u << 20},  // preset 9e: 64 MiB
        {{{6, false}, 4096, 0, 4, 0, false}, 0, 4, 0, 4096},
        {{{6, false}, 4u << 20, 4, 0, 4, false}, 4, 0, 4, 4u << 20},
    };
    for (const auto& c : kCases) {
        const package::LzmaSettings settings = Resolve(c.request);
        EXPECT_EQ(settings.lc, c.lc);
        EXPECT_EQ(settings.lp, c.lp);
        EXPECT_EQ(settings.pb, c.pb);
        EXPECT_EQ(settings.dictionarySize, c.dictionary);
    }
}

TEST(ResolveLzmaSettings, RefusesWhatLiblzmaCannotDecode) {
    const struct {
        LzmaRequest request;
        std::string named;
    } kCases[] = {
        {{{6, false}, {}, 4, 1, {}, false}, "lc + lp"},
        {{{6, false}, {}, 3, 2, {}, false}, "lc + lp"},
        {{{6, false}, {}, 8, 0, {}, false}, "lc + lp"},
        {{{6, false}, {}, {}, {}, 5, false}, "--pb"},
        {{{6, false}, 4095, {}, {}, {}, false}, "--dict"},
        {{{6, false}, (1u << 30) + (1u << 29) + 1, {}, {}, {}, false}, "--dict"},
    };
    for (const auto& c : kCases) {
        auto settings = ResolveLzmaSettings(c.request);
        ASSERT_FALSE(settings.ok()) << c.named;
        EXPECT_NE(settings.error().message.find(c.named), std::string::npos)
            << settings.error().message;
    }
}

TEST(CompressPayload, RoundTripsWithAndWithoutEndMarker) {
    const Bytes data = SampleProgram(300000, 1);
    for (const bool endMarker : {false, true}) {
        for (const std::uint32_t lc : {0u, 3u, 4u}) {
            LzmaRequest request;
            request.preset = {1, false};
            request.lc = lc;
            request.endMarker = endMarker;
            const package::LzmaSettings settings = Resolve(request);
            const Bytes packed = Compress(data, request);
            ASSERT_LT(packed.size(), data.size());
            EXPECT_EQ(packed[0], 0) << "a range-coded stream starts with a zero byte";

            auto decoded = DecodePayload(packed, package::EncodeLzmaProperties(settings),
                                         static_cast<std::uint32_t>(data.size()));
            ASSERT_TRUE(decoded.ok()) << decoded.error().message;
            EXPECT_EQ(*decoded, data);

            // The stream is the body of a .lzma file with the size in front of it...
            auto alone = DecodeAsLzmaFile(packed, settings, data.size(), true);
            ASSERT_TRUE(alone.ok()) << alone.error().message;
            EXPECT_EQ(*alone, data);
            // ...and only a stream with an end marker stops without being told the size.
            EXPECT_EQ(DecodeAsLzmaFile(packed, settings, data.size(), false).ok(), endMarker);
        }
    }
}

TEST(CompressPayload, IsDeterministicAndReportsProgress) {
    const Bytes data = SampleProgram(3 << 20, 2);
    LzmaRequest request;
    request.preset = {0, false};
    std::uint64_t lastConsumed = 0;
    int calls = 0;
    auto first = CompressPayload(data, request, Resolve(request),
                                 [&](std::uint64_t consumed, std::uint64_t total) {
                                     EXPECT_EQ(total, data.size());
                                     EXPECT_GE(consumed, lastConsumed);
                                     lastConsumed = consumed;
                                     ++calls;
                                 });
    ASSERT_TRUE(first.ok());
    EXPECT_GE(calls, 3);
    EXPECT_EQ(lastConsumed, data.size());
    EXPECT_EQ(*first, Compress(data, request));
}

TEST(CompressPayload, EmptyInputDecodesToNothing) {
    LzmaRequest request;
    const Bytes packed = Compress({}, request);
    auto decoded = DecodePayload(packed, package::EncodeLzmaProperties(Resolve(request)), 0);
    ASSERT_TRUE(decoded.ok());
    EXPECT_TRUE(decoded->empty());
}

TEST(DecodePayload, RefusesWhatTheLoaderRefuses) {
    const Bytes data = SampleProgram(50000, 3);
    const std::uint32_t size = static_cast<std::uint32_t>(data.size());
    const struct {
        bool endMarker;
        std::array<std::uint8_t, 5> properties;
        std::uint32_t unpackedSize;
        std::size_t keep;  // compressed bytes handed over; 0: all
        std::string why;
    } kCases[] = {
        {false, {225, 0, 0, 0x80, 0}, size, 0, "properties byte 225"},
        {false, {0xFF, 0, 0, 0x80, 0}, size, 0, "properties byte 255"},
        {false, {0x5D, 0, 0, 0, 0x80}, size, 0, "dictionary 2^31"},
        {false, {0x5D, 0, 0, 0x80, 0}, size + 1, 0, "stream ends before the size"},
        {true, {0x5D, 0, 0, 0x80, 0}, size + 1, 0, "end marker before the size"},
        {false, {0x5D, 0, 0, 0x80, 0}, size, 100, "input used up"},
        {false, {0x5D + 9 * 2, 0, 0, 0x80, 0}, size, 0, "lc 3 with lp 2 is not decodable"},
    };
    for (const auto& c : kCases) {
        LzmaRequest request;
        request.preset = {1, false};
        request.endMarker = c.endMarker;
        Bytes packed = Compress(data, request);
        if (c.keep != 0) packed.resize(c.keep);
        auto decoded = DecodePayload(packed, c.properties, c.unpackedSize);
        EXPECT_FALSE(decoded.ok()) << c.why;
    }
}

TEST(DecodePayload, AcceptsADictionaryOfZeroAndShorterSizes) {
    const Bytes data = SampleProgram(20000, 4);
    LzmaRequest request;
    request.dictionarySize = 4096;
    const Bytes packed = Compress(data, request);
    // A dictionary size of 0 is valid; the window is still 4096 bytes, enough for this stream.
    auto decoded =
        DecodePayload(packed, {0x5D, 0, 0, 0, 0}, static_cast<std::uint32_t>(data.size()));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(*decoded, data);
    // UnpackedSize 0: nothing is decoded and nothing is examined.
    auto nothing = DecodePayload(Bytes{1, 2, 3}, {0x5D, 0, 0, 0x80, 0}, 0);
    ASSERT_TRUE(nothing.ok());
    EXPECT_TRUE(nothing->empty());
    // Properties the decoder cannot be set up with are refused even then.
    EXPECT_FALSE(DecodePayload(Bytes{1, 2, 3}, {0x5D + 9 * 2, 0, 0, 0x80, 0}, 0).ok());
    EXPECT_FALSE(DecodePayload(Bytes{1, 2, 3}, {225, 0, 0, 0x80, 0}, 0).ok());
}

}  // namespace
}  // namespace stubpack
