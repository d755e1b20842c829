#include "extract/payload_decoding.h"

#include <LzmaDec.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <set>

#include "bench/liblzma_options.h"
#include "compression.h"
#include "extract/core/lzma_setup.h"
#include "handoff/command_line/command_line.h"
#include "loader/fatal_error.h"
#include "runtime/memory.h"
#include "tests/sim/test_package.h"
#include "tests/unit/sim_fixture.h"

namespace {

using package::VariantRecord;
using Properties = std::array<std::uint8_t, package::kLzmaPropertiesSize>;

// Data that compresses like a program: runs, repeats and noise.
sim::Bytes ProgramLikeData(std::size_t size) {
    // Each 4096 bytes start with 2048 that count from 0 to 96 over and over, followed by 2048 of
    // noise. The seed is fixed, so a given size gives the same bytes in every run.
    sim::Bytes data(size);
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245 + 12345;
        // The noise comes from the top byte of the seed, because the low bits of such a generator
        // repeat quickly: the lowest one merely alternates.
        data[i] = (i % 4096 < 2048) ? static_cast<std::uint8_t>(i % 97)
                                    : static_cast<std::uint8_t>(seed >> 24);
    }
    return data;
}

using package::StreamForm;

sim::Bytes Compress(const sim::Bytes& data, bool endMarker, const package::LzmaSettings& settings,
                    StreamForm form = StreamForm::kLzma1) {
    stubpack::LzmaRequest request;
    request.form = form;
    request.endMarker = endMarker;
    auto packed = stubpack::CompressPayload(data, request, settings, nullptr);
    EXPECT_TRUE(packed.ok());
    return packed.ok() ? *packed : sim::Bytes{};
}

const package::LzmaSettings kSettings{3, 0, 2, 1u << 22};

void* TestAllocate(ISzAllocPtr, std::size_t size) {
    return std::malloc(size);
}
void TestFree(ISzAllocPtr, void* block) {
    std::free(block);
}

// The first `size` bytes of `packed` (kSettings), decoded by the LZMA SDK in one call that
// stops there without asking how the stream ends; empty on a data error.
sim::Bytes DecodeWithoutEndCheck(const sim::Bytes& packed, std::size_t size) {
    const ISzAlloc allocator = {TestAllocate, TestFree};
    const Properties properties = package::EncodeLzmaProperties(kSettings);
    sim::Bytes out(size);
    SizeT outSize = size;
    SizeT inSize = packed.size();
    ELzmaStatus status;
    if (LzmaDecode(out.data(), &outSize, packed.data(), &inSize, properties.data(),
                   properties.size(), LZMA_FINISH_ANY, &status, &allocator) != SZ_OK ||
        outSize != size) {
        return {};
    }
    return out;
}
// The decoder's state beside its window: probabilities and buffers, some 30 KB.
constexpr std::size_t kDecoderState = 64 * 1024;
const std::u16string kCopy = u"C:\\Temp\\pkg.exe";

class PayloadDecodingTest : public SimulatedWindowsTest {
  protected:
    // The properties of the package's programs: LZMA1 unless a test says otherwise.
    Properties properties_ = package::EncodeLzmaProperties(kSettings);

    // Stores `packed` in a package behind its header; returns the variant record for it.
    VariantRecord Store(const sim::Bytes& packed, std::uint32_t unpackedSize) {
        sim::TestPackage package;
        package.data = packed;
        sim::AddFile(windows().modulePath, package.Build());
        file = platform::OpenFileForReading(windows().modulePath);
        // PackedSize covers all of `packed`, including whatever a test has appended or cut off.
        // Tests that need a record at odds with the file change the returned one.
        return {package.DataOffset(), static_cast<std::uint32_t>(packed.size()), unpackedSize};
    }

    // Judges the record, creates the copy and decodes into it, as the main sequence does;
    // returns the copy's bytes, or nullopt after the read-error message, which must leave no copy
    // behind.
    std::optional<sim::Bytes> Decode(const VariantRecord& variant) {
        return Decode(variant, properties_);
    }
    std::optional<sim::Bytes> Decode(const VariantRecord& variant, const Properties& properties) {
        sim::Bytes decoded;
        const runtime::Stop stop = DecodeStages(variant, properties, decoded);
        if (!stop) return decoded;
        EXPECT_EQ(EndOfStage(stop), 1620u);
        EXPECT_EQ(windows().messageBoxes.at(0).text,
                  runtime::FatalMessageText(runtime::FatalMessage::kReadError));
        EXPECT_FALSE(sim::FileExists(kCopy)) << "a partial copy was left";
        return std::nullopt;
    }

    runtime::Stop DecodeStages(const VariantRecord& variant, const Properties& properties,
                               sim::Bytes& decoded) {
        if (runtime::Stop stop = extract::CheckPayloadBounds(file, variant, properties))
            return stop;
        extract::PayloadDecoding decoding(file, variant, properties);
        if (runtime::Stop stop = decoding.SetupStop()) return stop;
        const std::u16string folder =
            extract::ChooseTemporaryFolder(handoff::ReadCommandLine()).value;
        const platform::OwnedFolder held(platform::PinFolder(platform::kNoHandle, folder).folder);
        runtime::Outcome<extract::CopyWriter> copy =
            extract::CreateTemporaryCopy(held.get(), folder, handoff::AskOwnPath());
        if (copy.stop) return copy.stop;
        runtime::WorkProgress progress(false, u"pkg.exe", 0);
        extract::CopyProof proof(variant.UnpackedSize);
        if (runtime::Stop stop = decoding.DecodeInto(copy.value, proof, progress)) return stop;
        copy.value.file.Close();
        decoded = sim::FileContent(copy.value.path);
        return {};
    }

    platform::Handle file = platform::kInvalidHandle;
};

// The tests that hold for both forms: the same rules, the same pieces, the same memory.
class BothFormsTest : public PayloadDecodingTest, public testing::WithParamInterface<StreamForm> {
  protected:
    BothFormsTest() { properties_ = stubpack::PackageProperties(GetParam(), kSettings); }
    sim::Bytes Pack(const sim::Bytes& data) const {
        return Compress(data, false, kSettings, GetParam());
    }
};
INSTANTIATE_TEST_SUITE_P(, BothFormsTest, testing::Values(StreamForm::kLzma1, StreamForm::kLzma2),
                         [](const auto& info) {
                             return std::string(stubpack::StreamFormName(info.param));
                         });

// The format's limits, which the loader, stubpack and the benchmarks share: which properties are
// refused, for what reason first (stubpack's messages name it), and the window taken.
TEST(LzmaSetup, RefusesWhatTheDecoderCannotTakeAndClampsTheWindow) {
    using package::LzmaRefusal;
    const struct {
        Properties properties;
        LzmaRefusal refusal;
    } cases[] = {
        {{0x5D, 0xFF, 0xFF, 0xFF, 0x7F}, LzmaRefusal::kAccepted},    // dictionary 2^31 - 1
        {{0x5D, 0x00, 0x00, 0x00, 0x80}, LzmaRefusal::kDictionary},  // 2^31
        {{4, 0, 0, 0, 0}, LzmaRefusal::kAccepted},                   // lc 4, lp 0
        {{4 + 9, 0, 0, 0, 0}, LzmaRefusal::kLcPlusLp},               // lc 4, lp 1
        {{224, 0, 0, 0, 0}, LzmaRefusal::kLcPlusLp},                 // the largest byte
        {{225, 0, 0, 0, 0x80}, LzmaRefusal::kPropertiesByte},        // the byte comes first
        {{254, 0, 0, 0, 0}, LzmaRefusal::kPropertiesByte},           // the last below the mark
        {{255, 0xFF, 0xFF, 0xFF, 0x7F}, LzmaRefusal::kAccepted},     // LZMA2, 2^31 - 1
        {{255, 0, 0, 0, 0}, LzmaRefusal::kAccepted},                 // LZMA2, the smallest window
        {{255, 0x00, 0x00, 0x00, 0x80}, LzmaRefusal::kDictionary},   // LZMA2, 2^31
    };
    for (const auto& c : cases) {
        EXPECT_EQ(package::RefusalOf(c.properties), c.refusal) << int{c.properties[0]};
    }

    // 1.5 GiB of dictionary for 10,000 bytes: the output's size; 1 MiB for 10 MiB: the
    // dictionary; never below 4 KiB. The same for liblzma as the reference, in either form.
    EXPECT_EQ(extract::DecoderWindowSize(3u << 29, 10000), 10000u);
    EXPECT_EQ(extract::DecoderWindowSize(1u << 20, 10u << 20), 1u << 20);
    EXPECT_EQ(extract::DecoderWindowSize(1u << 20, 100), 4096u);
    EXPECT_EQ(extract::DecoderWindowSize(0, 1u << 20), 4096u);
    EXPECT_EQ(bench::Lzma1DecoderOptions({0x5D, 0, 0, 0, 0x60}, 10000).dict_size, 10000u);
    const bench::RawFilters lzma2({0xFF, 0, 0, 0x10, 0}, 10u << 20);
    EXPECT_EQ(lzma2.chain[0].id, LZMA_FILTER_LZMA2);
    EXPECT_EQ(lzma2.options.dict_size, 1u << 20);
}

TEST_F(PayloadDecodingTest, DecodesToExactlyUnpackedSizeWithOrWithoutAnEndMarker) {
    const sim::Bytes data = ProgramLikeData(300000);
    for (bool endMarker : {false, true}) {
        SCOPED_TRACE(endMarker);
        sim::Reset();
        const sim::Bytes packed = Compress(data, endMarker, kSettings);
        EXPECT_EQ(Decode(Store(packed, 300000)), data);
    }
}

TEST_F(PayloadDecodingTest, Lzma1BytesBehindTheStreamAreNotLookedAt) {
    const sim::Bytes data = ProgramLikeData(50000);
    sim::Bytes packed = Compress(data, false, kSettings);
    packed.insert(packed.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02});
    EXPECT_EQ(Decode(Store(packed, 50000)), data);
}

TEST_F(PayloadDecodingTest, Lzma1RefusesEveryStreamThatDoesNotEndCleanlyAtUnpackedSize) {
    const sim::Bytes data = ProgramLikeData(100000);
    const sim::Bytes plain = Compress(data, false, kSettings);
    const sim::Bytes marked = Compress(data, true, kSettings);
    sim::Bytes damaged = plain;
    damaged[damaged.size() / 2] ^= 0x55;
    // Damage in the range coder's flush: every byte still comes out, but the stream does not
    // end cleanly behind them. Such a program is corrupt, and it is refused.
    sim::Bytes flushDamaged = plain;
    flushDamaged.back() ^= 0x01;
    ASSERT_EQ(DecodeWithoutEndCheck(flushDamaged, data.size()), data);
    struct Case {
        const char* why;
        const sim::Bytes* packed;
        std::uint32_t unpackedSize;
        std::uint32_t packedSize;  // 0: all of it
    };
    const Case cases[] = {
        {"one byte too many asked for", &plain, 100001, 0},
        {"one byte too few: the last symbol runs past the size", &plain, 99999, 0},
        {"an end marker before the size", &marked, 100001, 0},
        {"damaged data", &damaged, 100000, 0},
        {"input used up early", &plain, 100000, static_cast<std::uint32_t>(plain.size() / 2)},
        {"all the bytes, and no clean end behind them", &flushDamaged, 100000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        VariantRecord variant = Store(*c.packed, c.unpackedSize);
        if (c.packedSize != 0) variant.PackedSize = c.packedSize;
        EXPECT_EQ(Decode(variant), std::nullopt);
    }
}

TEST_F(PayloadDecodingTest, AnEmptyLzma1ProgramDecodesFromAnyStream) {
    const sim::Bytes packed = Compress(ProgramLikeData(1000), false, kSettings);
    EXPECT_EQ(Decode(Store(packed, 0)), sim::Bytes{});
    sim::Reset();
    EXPECT_EQ(Decode(Store({}, 0)), sim::Bytes{});
}

// LZMA2: exactly UnpackedSize bytes with the end byte right behind them, and no compressed byte
// behind it; the chunk headers as the format has them, the resets where it demands them. Each
// refusal beside the same stream changed so that it is accepted, where there is one.
TEST_F(PayloadDecodingTest, Lzma2RefusesEveryStreamThatDoesNotEndExactlyAtUnpackedSize) {
    properties_ = package::EncodeLzma2Properties(kSettings.dictionarySize);
    const sim::Bytes data = ProgramLikeData(100000);
    const sim::Bytes plain = Compress(data, false, kSettings, StreamForm::kLzma2);
    ASSERT_EQ(plain[0] & 0xE0, 0xE0) << "the first chunk resets the dictionary and properties";
    ASSERT_EQ(plain.back(), 0x00) << "the end byte";
    const auto join = [](std::initializer_list<sim::Bytes> parts) {
        sim::Bytes joined;
        for (const sim::Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
        return joined;
    };
    const sim::Bytes withoutEnd(plain.begin(), plain.end() - 1);
    const sim::Bytes storedX = {0x02, 0x00, 0x00, 'x'};       // a stored byte, no reset
    const sim::Bytes storedXReset = {0x01, 0x00, 0x00, 'x'};  // a stored byte, dictionary reset
    const auto withFirstByte = [&](std::uint8_t first) {
        sim::Bytes changed = plain;
        changed[0] = first;
        return changed;
    };
    // The first chunk's resets changed; the high bits of its size stay.
    const auto withControl = [&](std::uint8_t control) {
        return withFirstByte(static_cast<std::uint8_t>(control | (plain[0] & 0x1F)));
    };
    sim::Bytes longerChunk = plain;  // the first chunk claims one decoded byte more than it holds
    const std::uint32_t claimed =
        ((longerChunk[0] & 0x1Fu) << 16 | longerChunk[1] << 8 | longerChunk[2]) + 1;
    longerChunk[0] = static_cast<std::uint8_t>((longerChunk[0] & 0xE0) | (claimed >> 16));
    longerChunk[1] = static_cast<std::uint8_t>(claimed >> 8);
    longerChunk[2] = static_cast<std::uint8_t>(claimed);
    sim::Bytes damaged = plain;
    damaged[damaged.size() / 2] ^= 0x55;
    const sim::Bytes xThenData = join({{'x'}, data});
    struct Case {
        const char* why;
        sim::Bytes packed;
        std::uint32_t unpackedSize;
        std::optional<sim::Bytes> decoded;  // nullopt: refused
        std::uint32_t packedSize = 0;       // 0: all of it
    };
    const Case cases[] = {
        {"the stream as it is", plain, 100000, data},
        {"one byte too many asked for: the end byte comes early", plain, 100001, {}},
        {"one byte too few: the last chunk claims more than is left", plain, 99999, {}},
        {"no end byte", withoutEnd, 100000, {}},
        {"a byte behind the end byte", join({plain, {0x00}}), 100000, {}},
        {"a stored chunk behind the last byte: it ends late",
         join({withoutEnd, storedX, {0}}),
         100000,
         {}},
        {"the same stream for one byte more", join({withoutEnd, storedX, {0}}), 100001,
         join({data, {'x'}})},
        {"a control byte no chunk has", withFirstByte(0x03), 100000, {}},
        {"a first chunk that does not reset the dictionary", withControl(0xC0), 100000, {}},
        {"a stored first chunk without the reset", join({storedX, {0}}), 1, {}},
        {"a stored first chunk with it", join({storedXReset, {0}}), 1, sim::Bytes{'x'}},
        {"no state reset after a stored first chunk",
         join({storedXReset, withControl(0xA0)}),
         100001,
         {}},
        {"no state reset, new properties", join({storedXReset, withControl(0x80)}), 100001, {}},
        {"a second dictionary reset there", join({storedXReset, withControl(0xE0)}), 100001,
         xThenData},
        {"a chunk claiming more than it holds", longerChunk, 100000, {}},
        {"damaged data", damaged, 100000, {}},
        {"input used up early", plain, 100000, {}, static_cast<std::uint32_t>(plain.size() / 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        VariantRecord variant = Store(c.packed, c.unpackedSize);
        if (c.packedSize != 0) variant.PackedSize = c.packedSize;
        EXPECT_EQ(Decode(variant), c.decoded);
    }
}

// An empty LZMA2 program is its end byte, and nothing else.
TEST_F(PayloadDecodingTest, AnEmptyLzma2ProgramIsItsEndByte) {
    properties_ = package::EncodeLzma2Properties(kSettings.dictionarySize);
    EXPECT_EQ(Compress({}, false, kSettings, StreamForm::kLzma2), sim::Bytes{0x00});
    EXPECT_EQ(Decode(Store({0x00}, 0)), sim::Bytes{});
    for (const sim::Bytes& packed :
         {sim::Bytes{}, sim::Bytes{0x00, 0x00},
          Compress(ProgramLikeData(1000), false, kSettings, StreamForm::kLzma2)}) {
        SCOPED_TRACE(packed.size());
        sim::Reset();
        EXPECT_EQ(Decode(Store(packed, 0)), std::nullopt);
    }
}

TEST_F(PayloadDecodingTest, JudgesThePropertiesFirst) {
    const sim::Bytes data = ProgramLikeData(20000);
    // Compressed with a dictionary of 4096, so that no match reaches back further than the
    // smallest window. That is why the case with a dictionary of 0, which is raised to 4096, still
    // decodes to the same data.
    const sim::Bytes packed = Compress(data, false, {3, 0, 2, 4096});
    struct Case {
        const char* why;
        Properties properties;
        bool decodes;
    };
    // The hand-written properties carry a valid dictionary of 65536, which leaves the first byte
    // as the only reason to refuse them. The 64 MiB dictionary in the last case is cut down to the
    // 20000 bytes of output.
    const Case cases[] = {
        {"byte 225", {225, 0, 0, 1, 0}, false},
        {"byte 255", {255, 0, 0, 1, 0}, false},
        {"byte 224: lc 8, lp 4, which liblzma cannot decode", {224, 0, 0, 1, 0}, false},
        {"lc 4, lp 1", package::EncodeLzmaProperties({4, 1, 2, 4096}), false},
        {"dictionary of 2^31", package::EncodeLzmaProperties({3, 0, 2, 0x80000000}), false},
        {"dictionary of 4 GiB - 1", package::EncodeLzmaProperties({3, 0, 2, 0xFFFFFFFF}), false},
        {"dictionary of 0", package::EncodeLzmaProperties({3, 0, 2, 0}), true},
        {"dictionary larger than the data", package::EncodeLzmaProperties({3, 0, 2, 1u << 26}),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        const std::optional<sim::Bytes> decoded = Decode(Store(packed, 20000), c.properties);
        EXPECT_EQ(decoded.has_value(), c.decodes);
        if (c.decodes) {
            EXPECT_EQ(*decoded, data);
        }
    }
}

TEST_P(BothFormsTest, RecordsThatCannotFitAreRefusedBeforeAnyMemoryIsTaken) {
    const sim::Bytes packed = Pack(ProgramLikeData(5000));
    struct Case {
        const char* why;
        std::optional<std::uint32_t> offset, packedSize, unpackedSize;
    };
    const Case cases[] = {
        {"compressed bytes reaching past the end of the file", {}, 1u << 30, {}},
        {"one byte past the end", {}, static_cast<std::uint32_t>(packed.size() + 1), {}},
        {"offset of 2^31", 0x80000000u, {}, {}},
        {"offset 0xFFFFFFFF", 0xFFFFFFFFu, {}, {}},
        {"PackedSize beyond a stream", {}, 2147352577u, {}},
        {"UnpackedSize beyond a stream", {}, {}, 2147352577u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        VariantRecord variant = Store(packed, 5000);
        if (c.offset) variant.Offset = *c.offset;
        if (c.packedSize) variant.PackedSize = *c.packedSize;
        if (c.unpackedSize) variant.UnpackedSize = *c.unpackedSize;
        EXPECT_EQ(Decode(variant), std::nullopt);
        EXPECT_EQ(windows().largestAllocation, 0u);
    }
}

TEST_P(BothFormsTest, AShortReadOfTheCompressedBytesIsAReadError) {
    const sim::Bytes packed = Pack(ProgramLikeData(5000));
    const VariantRecord variant = Store(packed, 5000);
    windows().readCaps[windows().readCalls] = static_cast<std::uint32_t>(packed.size() - 1);
    EXPECT_EQ(Decode(variant), std::nullopt);
}

TEST_P(BothFormsTest, MemoryForDecodingThatCannotBeHadEndsInTheRuntimeErrorBox) {
    const sim::Bytes packed = Pack(ProgramLikeData(1 << 20));
    const VariantRecord variant = Store(packed, 1 << 20);
    windows().allocationLimit = 64 * 1024;  // less than the window or a piece needs
    runtime::SetOutOfMemoryReport(&loader::ShowRuntimeError);  // as the loader's entry does
    try {
        extract::PayloadDecoding decoding(file, variant, properties_);
        ADD_FAILURE() << "the decoding was set up";
    } catch (const sim::ProcessExit& exit) {
        EXPECT_EQ(exit.exitCode, 203u);
        EXPECT_EQ(windows().messageBoxes.at(0).caption, u"Error");
        EXPECT_FALSE(sim::FileExists(kCopy)) << "nothing is created before the memory is had";
    }
}

// Noise: every byte of it costs a compressed byte, so the compressed program spans as many
// pieces as the decoded one.
sim::Bytes Noise(std::size_t size, std::uint32_t seed) {
    sim::Bytes data(size);
    for (auto& byte : data) {
        seed = seed * 1664525 + 1013904223;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    return data;
}

TEST_P(BothFormsTest, ProgramsAroundThePieceSizesComeOutByteForByte) {
    constexpr std::size_t kPiece = extract::kDecodedPieceSize;
    static_assert(extract::kPackedPieceSize == extract::kDecodedPieceSize);
    struct Case {
        const char* why;
        std::size_t size;
        bool noise;
    };
    const Case cases[] = {
        {"empty", 0, false},
        {"one byte", 1, true},
        {"a piece less one", kPiece - 1, false},
        {"a piece", kPiece, false},
        {"a piece and one", kPiece + 1, false},
        {"many pieces", 5 * kPiece + 4321, false},
        {"noise: compressed a piece less one", kPiece - 40, true},
        {"noise: compressed around a piece", kPiece, true},
        {"noise: many compressed pieces", 3 * kPiece + 7, true},
        {"the most that is kept whole", extract::kWholeProofLimit, false},
        {"a byte more than is kept whole", extract::kWholeProofLimit + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        const sim::Bytes data = c.noise ? Noise(c.size, 7) : ProgramLikeData(c.size);
        const sim::Bytes packed = Pack(data);
        EXPECT_EQ(Decode(Store(packed, static_cast<std::uint32_t>(c.size))), data);
        // Each read is one piece at most. A program the proof keeps whole is decoded in the
        // proof's block, which is the decoder's window: no window and no decoded piece beside
        // it; it is written in one call. A larger one in pieces, none held whole.
        for (std::uint32_t size : windows().readSizes) EXPECT_LE(size, extract::kPackedPieceSize);
        const auto size = static_cast<std::uint32_t>(c.size);
        if (extract::KeptWhole(size)) {
            EXPECT_EQ(windows().writeSizes, std::vector<std::uint32_t>{size});
            const std::size_t packedPiece =
                std::min<std::size_t>(packed.size(), extract::kPackedPieceSize);
            EXPECT_LE(windows().peakLiveBytes, kDecoderState + packedPiece + c.size);
        } else {
            for (std::uint32_t size : windows().writeSizes) EXPECT_LE(size, kPiece);
            EXPECT_EQ(std::accumulate(windows().writeSizes.begin(), windows().writeSizes.end(),
                                      std::uint64_t{0}),
                      c.size);
        }
        EXPECT_LE(windows().largestAllocation, (1u << 22) + 64 * 1024);
    }
}

// liblzma refuses an end marker that it is given in two calls; the last piece read holds the
// whole of it, however few bytes the stream runs past a piece.
TEST_F(PayloadDecodingTest, AnEndMarkerJustPastAPieceIsAccepted) {
    constexpr std::size_t kPiece = extract::kPackedPieceSize;
    stubpack::LzmaRequest request;
    request.form = StreamForm::kLzma1;
    request.preset.level = 0;  // fast: the size of noise's stream hardly depends on the preset
    request.endMarker = true;
    const auto compress = [&](const sim::Bytes& data) {
        auto packed = stubpack::CompressPayload(data, request, kSettings, nullptr);
        return packed.ok() ? *packed : sim::Bytes{};
    };
    // Noise compresses to a little more than itself: from a size whose stream ends just short of
    // a piece, each byte more ends it further into the second piece.
    std::size_t size = kPiece;
    size -= compress(Noise(size, 3)).size() - kPiece + 1;
    std::set<std::size_t> pasts;
    for (; pasts.size() < 8 && size < kPiece; ++size) {
        const sim::Bytes data = Noise(size, 3);
        const sim::Bytes packed = compress(data);
        ASSERT_FALSE(packed.empty());
        if (packed.size() <= kPiece || !pasts.insert(packed.size() - kPiece).second) continue;
        if (packed.size() > kPiece + extract::kEndMarkerReach) break;
        SCOPED_TRACE(packed.size() - kPiece);
        sim::Reset();
        EXPECT_EQ(Decode(Store(packed, static_cast<std::uint32_t>(size))), data);
    }
    EXPECT_TRUE(pasts.contains(1) && pasts.contains(2)) << "no stream ended just past a piece";
}

TEST_P(BothFormsTest, ADecodingFailureInAnyPieceLeavesNoCopy) {
    const sim::Bytes data = Noise(4 * extract::kDecodedPieceSize, 11);
    const sim::Bytes packed = Pack(data);
    ASSERT_GT(packed.size(), 3 * extract::kPackedPieceSize);
    struct Case {
        const char* why;
        std::size_t at;  // the compressed byte turned into garbage, and everything behind it
    };
    const Case cases[] = {
        {"first piece", 100},
        {"a middle piece", 2 * extract::kPackedPieceSize + 5},
        {"last piece", packed.size() - 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        sim::Bytes damaged = packed;
        // Cut short there: the stream cannot decode to its size whatever the bytes mean.
        damaged.resize(c.at);
        const VariantRecord variant = Store(damaged, static_cast<std::uint32_t>(data.size()));
        EXPECT_EQ(Decode(variant), std::nullopt);
        // Pieces were written before the failure showed: the copy existed and is gone.
        EXPECT_EQ(windows().deletes, std::vector<std::u16string>{kCopy});
        EXPECT_TRUE(windows().starts.empty());
    }
}

TEST_P(BothFormsTest, AShortReadInALaterPieceIsAReadError) {
    const sim::Bytes packed = Pack(Noise(3 * extract::kDecodedPieceSize, 5));
    const VariantRecord variant = Store(packed, 3 * extract::kDecodedPieceSize);
    windows().readCaps[windows().readCalls + 1] = extract::kPackedPieceSize - 1;
    EXPECT_EQ(Decode(variant), std::nullopt);
}

}  // namespace
