// How much memory decoding takes: the decoder's window when the dictionary is larger than the
// setup program, the decoded stream's block taken once up front, and the peak of a whole run.
#include <gtest/gtest.h>

#include <algorithm>

#include "compression.h"
#include "extract/payload_decoding.h"
#include "tests/sim/test_package.h"
#include "tests/unit/sim_fixture.h"

namespace {

using package::LzmaSettings;
using package::VariantRecord;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::uint32_t kStep = 131072;
// liblzma's decoder state beside its window: probabilities and buffers, some 30 KB.
constexpr std::size_t kDecoderState = 64 * 1024;
// What a run may hold beyond the two streams and the window: the decoder's own state, texts.
constexpr std::size_t kAllowance = 2 * kMiB;

// Bytes that compress roughly like a program: runs of structure between stretches of noise.
sim::Bytes ProgramLike(std::size_t size, std::uint32_t seed) {
    sim::Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        seed = seed * 1664525 + 1013904223;
        data[i] = (i / 512) % 3 == 0 ? static_cast<std::uint8_t>(seed >> 24)
                                     : static_cast<std::uint8_t>((i * 7) % 251);
    }
    return data;
}

sim::Bytes Compress(const sim::Bytes& data, const LzmaSettings& settings) {
    stubpack::LzmaRequest fast;
    fast.preset.level = 1;
    auto packed = stubpack::CompressPayload(data, fast, settings, nullptr);
    EXPECT_TRUE(packed.ok());
    return packed.ok() ? *packed : sim::Bytes{};
}

LzmaSettings EncodingSettings(LzmaSettings settings, std::size_t size) {
    const std::size_t covering = std::max<std::size_t>(size, stubpack::kMinDictionarySize);
    settings.dictionarySize =
        static_cast<std::uint32_t>(std::min<std::size_t>(settings.dictionarySize, covering));
    return settings;
}

std::uint32_t RoundedToStep(std::uint32_t size) { return (size + kStep - 1) / kStep * kStep; }

// A package whose two builds are the same stream, so that any variant choice decodes it.
struct OneProgramPackage {
    sim::Bytes program;
    sim::Bytes packed;
    sim::Bytes file;
    VariantRecord variant;
    std::array<std::uint8_t, package::kLzmaPropertiesSize> properties;

    // A stream with no match reaching further back than its start decodes alike under every
    // dictionary that covers it: it is encoded with the smallest such, which spares the encoder a
    // match finder for a dictionary of gigabytes, and the properties name `settings`.
    OneProgramPackage(std::size_t size, const LzmaSettings& settings)
        : program(ProgramLike(size, 99)),
          packed(Compress(program, EncodingSettings(settings, size))),
          properties(package::EncodeLzmaProperties(settings)) {
        sim::TestPackage package;
        package.header.LzmaProperties = properties;
        variant = {package.DataOffset(), static_cast<std::uint32_t>(packed.size()),
                   static_cast<std::uint32_t>(program.size())};
        package.header.Setup32 = variant;
        package.header.Setup64 = variant;
        package.data = packed;
        file = package.Build();
    }
};

class DecodingMemoryTest : public SimulatedWindowsTest {
protected:
    // Decodes `package` straight through DecodePayload; the exit code when the process ended.
    std::optional<std::uint32_t> Decode(const OneProgramPackage& package) {
        sim::AddFile(windows().modulePath, package.file);
        const platform::Handle file = platform::OpenFileForReading(windows().modulePath);
        try {
            const extract::DecodedPayload payload =
                extract::DecodePayload(file, package.variant, package.properties);
            decodedCapacity = payload.decoded->Capacity();
            decodedMatches =
                payload.decoded->Size() == static_cast<std::int32_t>(package.program.size()) &&
                std::equal(package.program.begin(), package.program.end(), payload.decoded->Memory());
            return std::nullopt;
        } catch (const sim::ProcessExit& exit) {
            return exit.exitCode;
        }
    }

    std::int32_t decodedCapacity = 0;
    bool decodedMatches = false;
};

TEST_F(DecodingMemoryTest, ADictionaryLargerThanTheProgramTakesAWindowOfTheProgramsSizeOnly) {
    struct Case {
        const char* why;
        std::size_t programSize;
        std::uint32_t dictionarySize;
        std::size_t window;  // what decoding the same bytes needs
    };
    const Case cases[] = {
        {"64 MiB dictionary, 300,000-byte program", 300000, 64u << 20, 300000},
        {"1.5 GiB dictionary, 1 MiB program", kMiB, 3u << 29, kMiB},
        {"64 MiB dictionary, 1,000-byte program: at least 4 KiB", 1000, 64u << 20, 4096},
        {"1 MiB dictionary, 1.5 MiB program: the dictionary", kMiB * 3 / 2, 1u << 20, kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        const OneProgramPackage package(c.programSize, {3, 0, 2, c.dictionarySize});
        // The streams' blocks (whole steps of 128 KiB), the window, and the decoder's state.
        const std::size_t packedBlock = RoundedToStep(package.variant.PackedSize);
        const std::size_t decodedBlock = RoundedToStep(package.variant.UnpackedSize);
        windows().allocationLimit = std::max({c.window, packedBlock, decodedBlock}) + kDecoderState;
        EXPECT_EQ(Decode(package), std::nullopt) << "ended the process";
        EXPECT_TRUE(decodedMatches);
        EXPECT_LE(windows().peakLiveBytes, packedBlock + decodedBlock + c.window + kDecoderState);
    }
}

TEST_F(DecodingMemoryTest, TheDecodedStreamIsTakenWholeBeforeDecodingAndNeverGrows) {
    const OneProgramPackage package(700000, {3, 0, 2, 1u << 22});
    EXPECT_EQ(Decode(package), std::nullopt);
    EXPECT_TRUE(decodedMatches);
    EXPECT_EQ(decodedCapacity, static_cast<std::int32_t>(RoundedToStep(700000)));

    // A record that claims far more than the stream holds: growing step by step would run out of
    // input after 700,000 bytes (the read-error message); the block for all of it is asked for
    // before the first byte is decoded, and a heap that cannot give it ends the run in the
    // run-time error box.
    sim::Reset();
    OneProgramPackage claimsMore(700000, {3, 0, 2, 1u << 20});
    claimsMore.variant.UnpackedSize = 64u << 20;
    windows().allocationLimit = 16 * kMiB;
    EXPECT_EQ(Decode(claimsMore), std::optional<std::uint32_t>{203});
    EXPECT_EQ(windows().messageBoxes.at(0).caption, u"Error");
}

TEST_F(DecodingMemoryTest, AWholeRunHoldsNoMoreThanBothStreamsTheWindowAndTwoMiB) {
    struct Case {
        const char* why;
        std::size_t programSize;
        std::uint32_t dictionarySize;
    };
    const Case cases[] = {
        {"a 3 MiB program, 4 MiB dictionary", 3 * kMiB, 1u << 22},
        {"a 6 MiB program, 1 MiB dictionary", 6 * kMiB, 1u << 20},
        {"a 2 MiB program, 256 MiB dictionary", 2 * kMiB, 1u << 28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        const OneProgramPackage package(c.programSize, {3, 0, 2, c.dictionarySize});
        sim::AddFile(windows().modulePath, package.file);
        const sim::Outcome outcome = sim::RunLoader();
        EXPECT_TRUE(outcome.returned);
        EXPECT_TRUE(windows().messageBoxes.empty());
        ASSERT_EQ(windows().writtenCopies.size(), 1u);
        EXPECT_EQ(windows().writtenCopies[0], package.program);

        const std::size_t window = std::max<std::size_t>(
            std::min<std::size_t>(c.dictionarySize, c.programSize), 4096);
        const std::size_t bound = package.variant.PackedSize + package.variant.UnpackedSize + window + kAllowance;
        EXPECT_LE(windows().peakLiveBytes, bound);
        EXPECT_LE(windows().largestAllocation,
                  std::max({std::size_t{RoundedToStep(package.variant.UnpackedSize)}, window,
                            std::size_t{package.file.size()}}));
        EXPECT_EQ(sim::LiveAllocations(), 0u);
    }
}

}  // namespace
