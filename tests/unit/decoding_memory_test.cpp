// How much memory decoding takes: the decoder's window (never more than the program needs), a
// few fixed pieces, and a small program kept whole for the proof of its copy; beyond that size,
// nothing grows with the program.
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
// liblzma's decoder state beside its window: probabilities and buffers, some 30 KB.
constexpr std::size_t kDecoderState = 64 * 1024;
// The fixed pieces a run holds at once: the compressed and the decoded piece while decoding,
// one while the copy is read back.
constexpr std::size_t kPieces = extract::kPackedPieceSize + extract::kDecodedPieceSize;
// What a run may hold beyond the pieces and the window: texts, the command line.
constexpr std::size_t kAllowance = 256 * 1024;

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

sim::Bytes Compress(const sim::Bytes& data, const LzmaSettings& settings,
                    package::StreamForm form) {
    stubpack::LzmaRequest fast;
    fast.form = form;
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
    OneProgramPackage(std::size_t size, const LzmaSettings& settings,
                      package::StreamForm form = package::StreamForm::kLzma2)
        : program(ProgramLike(size, 99)),
          packed(Compress(program, EncodingSettings(settings, size), form)),
          properties(stubpack::PackageProperties(form, settings)) {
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
    sim::Outcome Run(const OneProgramPackage& package) {
        sim::AddFile(windows().modulePath, package.file);
        return sim::RunLoader();
    }
};

TEST_F(DecodingMemoryTest, AWholeRunHoldsTheWindowAndFixedPiecesWhateverTheProgramsSize) {
    struct Case {
        const char* why;
        std::size_t programSize;
        std::uint32_t dictionarySize;
        std::size_t window;  // what decoding the same bytes needs
    };
    const Case cases[] = {
        {"64 MiB dictionary, 300,000-byte program: a window of the program's size", 300000,
         64u << 20, 300000},
        {"1.5 GiB dictionary, 1 MiB program", kMiB, 3u << 29, kMiB},
        {"64 MiB dictionary, 1,000-byte program: at least 4 KiB", 1000, 64u << 20, 4096},
        {"1 MiB dictionary, 3 MiB program: the dictionary, the program kept whole", 3 * kMiB,
         1u << 20, kMiB},
        {"1 MiB dictionary, a program just beyond what is kept whole",
         extract::kWholeProofLimit + 1, 1u << 20, kMiB},
        {"1 MiB dictionary, 24 MiB program: no more than for the one above", 24 * kMiB, 1u << 20,
         kMiB},
    };
    for (const auto form : {package::StreamForm::kLzma1, package::StreamForm::kLzma2})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.why) + ", " + stubpack::StreamFormName(form));
            sim::Reset();
            const OneProgramPackage package(c.programSize, {3, 0, 2, c.dictionarySize}, form);
            const sim::Outcome outcome = Run(package);
            EXPECT_TRUE(outcome.returned);
            EXPECT_TRUE(windows().messageBoxes.empty());
            ASSERT_EQ(windows().writtenCopies.size(), 1u);
            EXPECT_TRUE(windows().writtenCopies[0] == package.program);
            // A program kept whole is decoded in the proof's block: no window beside it.
            const std::size_t keptWhole =
                c.programSize <= extract::kWholeProofLimit ? c.programSize : 0;
            const std::size_t window = keptWhole != 0 ? 0 : c.window;
            EXPECT_LE(windows().peakLiveBytes,
                      window + kDecoderState + kPieces + keptWhole + kAllowance);
            EXPECT_LE(windows().largestAllocation,
                      std::max({window, std::size_t{extract::kDecodedPieceSize}, keptWhole}) +
                          kDecoderState);
            EXPECT_EQ(sim::LiveAllocations(), 0u);
        }
}

TEST_F(DecodingMemoryTest, ARecordClaimingMoreThanTheStreamHoldsTakesNoMoreMemory) {
    // A record that claims far more than its stream decodes to: nothing is taken for the claim,
    // the stream runs out after 700,000 bytes, and the partial copy goes.
    OneProgramPackage claimsMore(700000, {3, 0, 2, 1u << 20});
    claimsMore.variant.UnpackedSize = 1536u << 20;
    sim::TestPackage rebuilt;
    rebuilt.header.LzmaProperties = claimsMore.properties;
    claimsMore.variant.Offset = rebuilt.DataOffset();
    rebuilt.header.Setup32 = claimsMore.variant;
    rebuilt.header.Setup64 = claimsMore.variant;
    rebuilt.data = claimsMore.packed;
    claimsMore.file = rebuilt.Build();
    windows().allocationLimit = 4 * kMiB;
    const sim::Outcome outcome = Run(claimsMore);
    EXPECT_EQ(outcome.exitCode, 1620u);
    EXPECT_EQ(windows().refusedAllocations, 0);
    EXPECT_FALSE(sim::FileExists(u"C:\\Temp\\pkg.exe"));
    EXPECT_TRUE(windows().starts.empty());
}

// Memory that runs out in the middle of a run ends in the run-time error, reported as every
// other message: in a box where someone watches, and where a switch says nobody does, as a record
// that names the package's path, with no box.
TEST_F(DecodingMemoryTest, MemoryRunningOutInASwitchedRunIsRecordedWithTheOwnPath) {
    const OneProgramPackage package(kMiB, {3, 0, 2, 1u << 20});
    for (const char16_t* parameters : {u"", u" /quiet", u" /passive"}) {
        SCOPED_TRACE(Narrow(parameters));
        sim::Reset();
        sim::SetCommandLine(u"pkg.exe" + std::u16string(parameters));
        windows().allocationLimit = 64 * 1024;  // less than the window needs
        const sim::Outcome outcome = Run(package);
        EXPECT_EQ(outcome.exitCode, 203u);
        EXPECT_FALSE(outcome.returned);
        EXPECT_TRUE(windows().writtenCopies.empty());
        if (*parameters == u'\0') {
            ASSERT_EQ(windows().messageBoxes.size(), 1u);
            EXPECT_EQ(windows().messageBoxes[0].text.substr(0, 21), u"Runtime error 203 at ");
            EXPECT_TRUE(windows().eventRecords.empty());
            continue;
        }
        EXPECT_TRUE(windows().messageBoxes.empty());
        ASSERT_EQ(windows().eventRecords.size(), 1u);
        EXPECT_EQ(
            windows().eventRecords[0].rfind(windows().modulePath + u": Runtime error 203 at ", 0),
            0u)
            << Narrow(windows().eventRecords[0]);
    }
}

}  // namespace
