#include "compression.h"

#include <LzmaDec.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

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

// Something like a program for every match finder to work on: stretches of noise, of words from
// a small vocabulary, and copies of earlier stretches (now and then altered) from near and far
// back, so matches come at every length and distance.
void* TestAllocate(ISzAllocPtr, std::size_t size) {
    return std::malloc(size);
}
void TestFree(ISzAllocPtr, void* block) {
    std::free(block);
}

// DecodeStream over bytes in memory, collecting what it decodes.
Result<Bytes> DecodeInMemory(const Bytes& packed, const std::array<std::uint8_t, 5>& properties,
                             std::uint32_t unpackedSize) {
    Bytes decoded;
    const MemorySource source(packed);
    auto done = DecodeStream(source, 0, static_cast<std::uint32_t>(packed.size()), properties,
                             unpackedSize, [&](std::span<const std::uint8_t> piece) {
                                 decoded.insert(decoded.end(), piece.begin(), piece.end());
                                 return Success();
                             });
    if (!done) return done.error();
    return decoded;
}

Bytes MixedProgram(std::size_t size, std::uint32_t seed) {
    static constexpr const char* kWords[] = {"setup ", "program ",    "install ", "kernel32.dll ",
                                             "\r\n",   "0x00401000 ", "MZ\x90",   "Files "};
    std::mt19937 next(seed);
    Bytes bytes;
    bytes.reserve(size + 4096);
    while (bytes.size() < size) {
        const std::size_t length = 16 + next() % 2000;
        switch (bytes.empty() ? 0 : next() % 5) {
            case 0:
            case 1:
                for (std::size_t i = 0; i < length; ++i) bytes.push_back(next() & 0xFF);
                break;
            case 2:
                for (std::size_t end = bytes.size() + length; bytes.size() < end;) {
                    const std::string word = kWords[next() % std::size(kWords)];
                    bytes.insert(bytes.end(), word.begin(), word.end());
                }
                break;
            default: {
                // Byte by byte: a copy may overlap itself.
                const std::size_t distance = 1 + next() % bytes.size();
                for (std::size_t i = 0; i < length; ++i) {
                    const std::uint8_t byte = bytes[bytes.size() - distance];
                    bytes.push_back(next() % 300 == 0 ? byte ^ 0x20 : byte);
                }
            }
        }
    }
    bytes.resize(size);
    return bytes;
}

// The threads of this process now.
std::size_t ThreadCount() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    std::size_t count = 0;
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

// liblzma's raw LZMA1 encoder at the preset, with the same settings: how stubpack encoded before.
Bytes CompressWithLiblzma(const Bytes& data, const LzmaPreset& preset,
                          const package::LzmaSettings& settings) {
    lzma_options_lzma options{};
    EXPECT_FALSE(
        lzma_lzma_preset(&options, preset.level | (preset.extreme ? LZMA_PRESET_EXTREME : 0)));
    options.dict_size = settings.dictionarySize;
    options.lc = settings.lc;
    options.lp = settings.lp;
    options.pb = settings.pb;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes out(data.size() + data.size() / 2 + 4096);
    std::size_t written = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(),
                                     &written, out.size()),
              LZMA_OK);
    out.resize(written);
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
            request.form = package::StreamForm::kLzma1;
            request.preset = {1, false};
            request.lc = lc;
            request.endMarker = endMarker;
            const package::LzmaSettings settings = Resolve(request);
            const Bytes packed = Compress(data, request);
            ASSERT_LT(packed.size(), data.size());
            EXPECT_EQ(packed[0], 0) << "a range-coded stream starts with a zero byte";

            auto decoded = DecodeInMemory(packed, package::EncodeLzmaProperties(settings),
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
    for (const auto form : {package::StreamForm::kLzma1, package::StreamForm::kLzma2}) {
        SCOPED_TRACE(StreamFormName(form));
        LzmaRequest request;
        request.form = form;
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
}

TEST(CompressStream, TheMatchFinderThreadRunsBesideTheEncoderAndChangesNoByte) {
    const Bytes data = MixedProgram((1 << 20) + 7, 5);
    const struct {
        LzmaRequest request;
        bool threads;  // the match finder has threads of its own
        std::string named;
    } kCases[] = {
        {{{4, false}, {}, {}, {}, {}, false}, true, "preset 4"},
        {{{6, false}, {}, {}, {}, {}, true}, true, "preset 6, end marker"},
        {{{9, true}, {}, 0, 2, 0, false}, true, "preset 9e, lc 0, lp 2, pb 0"},
        {{{2, true}, {}, {}, {}, {}, false}, true, "preset 2e: binary trees"},
        // A window far shorter than the input: the trees wrap round many times.
        {{{6, false}, 1u << 16, {}, {}, {}, false}, true, "preset 6, 64 KiB dictionary"},
        // The fast presets' hash chains have no thread.
        {{{0, false}, {}, {}, {}, {}, false}, false, "preset 0"},
        {{{3, false}, {}, {}, {}, {}, true}, false, "preset 3, end marker"},
    };
    for (const auto& c : kCases) {
        for (const auto form : {package::StreamForm::kLzma1, package::StreamForm::kLzma2}) {
            SCOPED_TRACE(c.named + ", " + StreamFormName(form));
            LzmaRequest formRequest = c.request;
            formRequest.form = form;
            // An LZMA2 stream has its end byte, and no end marker.
            if (form == package::StreamForm::kLzma2) formRequest.endMarker = false;
            const package::LzmaSettings settings = Resolve(formRequest);
            Bytes packed[2];
            for (const bool thread : {false, true}) {
                LzmaRequest request = formRequest;
                request.matchFinderThread = thread;
                const std::size_t before = ThreadCount();
                std::size_t during = 0;
                auto result =
                    CompressPayload(data, request, settings, [&](std::uint64_t, std::uint64_t) {
                        during = std::max(during, ThreadCount());
                    });
                ASSERT_TRUE(result.ok()) << result.error().message;
                packed[thread] = *result;
                const bool expected =
                    thread && c.threads && std::thread::hardware_concurrency() > 1;
                EXPECT_EQ(during > before, expected) << before << " threads, then " << during;
            }
            EXPECT_EQ(packed[1], packed[0]);
            auto decoded = DecodeInMemory(packed[1], PackageProperties(form, settings),
                                          static_cast<std::uint32_t>(data.size()));
            ASSERT_TRUE(decoded.ok()) << decoded.error().message;
            EXPECT_EQ(*decoded, data);
        }
    }
}

// Reads only the first `readable` bytes of its data, as a file cut short while it is read.
class CutShortSource final : public ByteSource {
  public:
    CutShortSource(const Bytes& bytes, std::size_t readable) : bytes_(bytes), readable_(readable) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* buffer,
                       std::size_t count) const override {
        if (offset >= readable_) return 0;
        const std::size_t n = std::min<std::size_t>(count, readable_ - offset);
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), n, buffer);
        return n;
    }

  private:
    const Bytes& bytes_;
    std::size_t readable_;
};

TEST(CompressStream, AShortReadOrAFailingSinkEndsIt) {
    const Bytes data = MixedProgram(3 << 20, 6);
    const struct {
        std::uint32_t level;
        bool thread;
    } kCases[] = {{6, false}, {6, true}, {1, true}};
    for (const auto& c : kCases) {
        for (const auto form : {package::StreamForm::kLzma1, package::StreamForm::kLzma2}) {
            SCOPED_TRACE("preset " + std::to_string(c.level) + (c.thread ? ", thread, " : ", ") +
                         StreamFormName(form));
            LzmaRequest request;
            request.form = form;
            request.preset = {c.level, false};
            request.dictionarySize = 1u << 20;
            request.matchFinderThread = c.thread;
            const package::LzmaSettings settings = Resolve(request);

            const CutShortSource cut(data, (2 << 20) + 3);
            auto read = CompressStream(cut, data.size(), request, settings,
                                       [](std::span<const std::uint8_t>) { return Success(); }, {});
            ASSERT_FALSE(read.ok());
            EXPECT_NE(read.error().message.find("could not be read in full"), std::string::npos)
                << read.error().message;

            int pieces = 0;
            const MemorySource whole(data);
            auto sunk = CompressStream(whole, data.size(), request, settings,
                                       [&](std::span<const std::uint8_t> piece) -> Status {
                                           EXPECT_EQ(piece.size(), std::size_t{1} << 20)
                                               << "pieces of 1 MiB";
                                           ++pieces;
                                           return MakeError("disk full");
                                       },
                                       {});
            ASSERT_FALSE(sunk.ok());
            EXPECT_EQ(sunk.error().message, "disk full");
            EXPECT_EQ(pieces, 1) << "nothing is handed on after a failure";
        }
    }
}

TEST(CompressPayload, EveryPresetPacksAsTightlyAsLiblzmasWithinHalfAPercent) {
    const Bytes data = MixedProgram(1 << 20, 7);
    for (const bool extreme : {false, true}) {
        for (std::uint32_t level = 0; level <= 9; ++level) {
            LzmaRequest request;
            request.form = package::StreamForm::kLzma1;
            request.preset = {level, extreme};
            // The program fits in 2 MiB: a larger window (presets 7 to 9) would change no match,
            // only take liblzma's tables to hundreds of MiB in this process.
            if (Resolve(request).dictionarySize > (2u << 20)) request.dictionarySize = 2u << 20;
            const package::LzmaSettings settings = Resolve(request);
            const std::size_t ours = Compress(data, request).size();
            const std::size_t liblzmas = CompressWithLiblzma(data, request.preset, settings).size();
            EXPECT_LE(ours * 1000, liblzmas * 1005)
                << "preset " << level << (extreme ? "e" : "") << ": " << ours << " bytes, liblzma "
                << liblzmas;
            // LZMA2's chunk headers cost no more than half a percent over LZMA1.
            request.form = package::StreamForm::kLzma2;
            const std::size_t lzma2 = Compress(data, request).size();
            EXPECT_LE(lzma2 * 1000, ours * 1005) << "preset " << level << (extreme ? "e" : "")
                                                 << ": LZMA2 " << lzma2 << " bytes, LZMA1 " << ours;
            std::printf("[ figure   ] preset %u%s: %zu bytes, liblzma's %zu (%.3f)\n", level,
                        extreme ? "e" : "", ours, liblzmas,
                        static_cast<double>(ours) / static_cast<double>(liblzmas));
        }
    }
}

TEST(CompressPayload, EmptyInputDecodesToNothing) {
    for (const auto form : {package::StreamForm::kLzma1, package::StreamForm::kLzma2}) {
        SCOPED_TRACE(StreamFormName(form));
        LzmaRequest request;
        request.form = form;
        const Bytes packed = Compress({}, request);
        auto decoded = DecodeInMemory(packed, PackageProperties(form, Resolve(request)), 0);
        ASSERT_TRUE(decoded.ok());
        EXPECT_TRUE(decoded->empty());
    }
}

// What does not compress (an installer's own archive, say): LZMA1 codes every byte and grows
// it; LZMA2 stores it, at most 0.1 % above its size, and the loader's driver copies it back.
TEST(CompressPayload, Lzma2StoresWhatDoesNotCompress) {
    Bytes noise(3 << 20);
    std::mt19937 next(8);
    for (auto& byte : noise) byte = static_cast<std::uint8_t>(next());
    LzmaRequest request;
    request.form = package::StreamForm::kLzma1;
    const std::size_t lzma1 = Compress(noise, request).size();
    request.form = package::StreamForm::kLzma2;
    const Bytes lzma2 = Compress(noise, request);
    EXPECT_GT(lzma1, noise.size());
    EXPECT_LE(lzma2.size() * 1000, noise.size() * 1001) << lzma2.size() << " bytes";
    std::printf("[ figure   ] 3 MiB of noise: LZMA1 %zu bytes, LZMA2 %zu\n", lzma1, lzma2.size());
    auto decoded = DecodeInMemory(lzma2, PackageProperties(request.form, Resolve(request)),
                                  static_cast<std::uint32_t>(noise.size()));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_TRUE(*decoded == noise);
}

// The format's choice on the command line; an end marker is LZMA1's alone.
TEST(ResolveLzmaSettings, TheFormAndItsProperties) {
    EXPECT_EQ(*ParseStreamForm("lzma1"), package::StreamForm::kLzma1);
    EXPECT_EQ(*ParseStreamForm("lzma2"), package::StreamForm::kLzma2);
    EXPECT_FALSE(ParseStreamForm("LZMA2").ok());
    EXPECT_FALSE(ParseStreamForm("xz").ok());
    LzmaRequest request;
    EXPECT_EQ(request.form, package::StreamForm::kLzma2) << "LZMA2 by default";
    request.endMarker = true;
    EXPECT_FALSE(ResolveLzmaSettings(request).ok());
    request.form = package::StreamForm::kLzma1;
    EXPECT_TRUE(ResolveLzmaSettings(request).ok());
    const package::LzmaSettings settings{3, 0, 2, 1u << 22};
    EXPECT_EQ(PackageProperties(package::StreamForm::kLzma2, settings),
              (std::array<std::uint8_t, 5>{0xFF, 0, 0, 0x40, 0}));
    EXPECT_EQ(PackageProperties(package::StreamForm::kLzma1, settings),
              (std::array<std::uint8_t, 5>{0x5D, 0, 0, 0x40, 0}));
}

TEST(DecodeStream, RefusesWhatTheLoaderRefuses) {
    const Bytes data = SampleProgram(50000, 3);
    const std::uint32_t size = static_cast<std::uint32_t>(data.size());
    const struct {
        bool endMarker;
        std::array<std::uint8_t, 5> properties;
        std::uint32_t unpackedSize;
        std::size_t keep;  // compressed bytes handed over; 0: all
        std::string why;
        bool flushDamaged = false;  // a bit of the range coder's flush, the last byte, flipped
    } kCases[] = {
        {false, {225, 0, 0, 0x80, 0}, size, 0, "properties byte 225"},
        {false, {0xFF, 0, 0, 0x80, 0}, size, 0, "an LZMA1 stream marked LZMA2"},
        {false, {0x5D, 0, 0, 0, 0x80}, size, 0, "dictionary 2^31"},
        {false, {0x5D, 0, 0, 0x80, 0}, size + 1, 0, "stream ends before the size"},
        {true, {0x5D, 0, 0, 0x80, 0}, size + 1, 0, "end marker before the size"},
        {false, {0x5D, 0, 0, 0x80, 0}, size, 100, "input used up"},
        {false, {0x5D + 9 * 2, 0, 0, 0x80, 0}, size, 0, "lc 3 with lp 2 is not decodable"},
        {false, {0x5D, 0, 0, 0x80, 0}, size, 0, "every byte, but no clean end behind them", true},
    };
    for (const auto& c : kCases) {
        LzmaRequest request;
        request.form = package::StreamForm::kLzma1;
        request.preset = {1, false};
        request.endMarker = c.endMarker;
        Bytes packed = Compress(data, request);
        if (c.keep != 0) packed.resize(c.keep);
        if (c.flushDamaged) {
            packed.back() ^= 0x01;
            // The damage does not show in the bytes: decoded without the end's check, they
            // are all there.
            Bytes out(size);
            SizeT outSize = size, inSize = packed.size();
            ELzmaStatus status;
            const ISzAlloc allocator = {TestAllocate, TestFree};
            ASSERT_EQ(LzmaDecode(out.data(), &outSize, packed.data(), &inSize, c.properties.data(),
                                 c.properties.size(), LZMA_FINISH_ANY, &status, &allocator),
                      SZ_OK);
            ASSERT_EQ(out, data);
        }
        auto decoded = DecodeInMemory(packed, c.properties, c.unpackedSize);
        EXPECT_FALSE(decoded.ok()) << c.why;
    }
}

TEST(DecodeStream, AcceptsADictionaryOfZeroAndShorterSizes) {
    const Bytes data = SampleProgram(20000, 4);
    LzmaRequest request;
    request.form = package::StreamForm::kLzma1;
    request.dictionarySize = 4096;
    const Bytes packed = Compress(data, request);
    // A dictionary size of 0 is valid; the window is still 4096 bytes, enough for this stream.
    auto decoded =
        DecodeInMemory(packed, {0x5D, 0, 0, 0, 0}, static_cast<std::uint32_t>(data.size()));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(*decoded, data);
    // UnpackedSize 0: nothing is decoded and nothing is examined.
    auto nothing = DecodeInMemory(Bytes{1, 2, 3}, {0x5D, 0, 0, 0x80, 0}, 0);
    ASSERT_TRUE(nothing.ok());
    EXPECT_TRUE(nothing->empty());
    // Properties the decoder cannot be set up with are refused even then.
    EXPECT_FALSE(DecodeInMemory(Bytes{1, 2, 3}, {0x5D + 9 * 2, 0, 0, 0x80, 0}, 0).ok());
    EXPECT_FALSE(DecodeInMemory(Bytes{1, 2, 3}, {225, 0, 0, 0x80, 0}, 0).ok());
}

}  // namespace
}  // namespace stubpack
