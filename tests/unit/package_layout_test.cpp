#include "package/package_layout.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "package/extension_table.h"

namespace {

using namespace package;

// The headers of a real package, byte for byte as they lie in the file.
constexpr std::array<std::uint8_t, kLoaderHeaderSize> kSampleLoaderHeader = {
    0x00, 0x28, 0x03, 0x00, 0x38, 0xd1, 0x14, 0x00, 0x08, 0x71, 0xa6, 0xfc,
    0x8b, 0x9f, 0x20, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr std::array<std::uint8_t, kPackageHeaderSize> kSamplePackageHeader = {
    0x5d, 0x00, 0x00, 0x40, 0x00, 0xe0, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0xe3,
    0x05, 0x0f, 0x27, 0x02, 0x46, 0x28, 0x03, 0x00, 0xd1, 0xc4, 0x07, 0x00, 0x08, 0xae,
    0x17, 0x00, 0x17, 0xed, 0x0a, 0x00, 0x02, 0x34, 0x0c, 0x00, 0x10, 0xa0, 0x2f, 0x00,
    0x95, 0x22, 0x17, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x19, 0x21, 0x17, 0x00, 0xbe, 0x00};

// Copies `bytes` to `misalignment` bytes past an aligned start, so that decoding must not rely
// on alignment.
template <std::size_t N>
std::vector<std::uint8_t> AtOffset(const std::array<std::uint8_t, N>& bytes,
                                   std::size_t misalignment) {
    // The filler 0xCC surrounds the header, so a field read beyond its end picks up a conspicuous
    // value instead of a harmless zero.
    std::vector<std::uint8_t> buffer(misalignment + N + 8, 0xCC);
    std::copy(bytes.begin(), bytes.end(), buffer.begin() + misalignment);
    return buffer;
}

TEST(PackageLayout, DecodesTheSampleHeadersAtAnyAlignment) {
    for (std::size_t misalignment = 0; misalignment < 8; ++misalignment) {
        SCOPED_TRACE(misalignment);
        auto loaderBytes = AtOffset(kSampleLoaderHeader, misalignment);
        LoaderHeader loader = DecodeLoaderHeader(loaderBytes.data() + misalignment);
        EXPECT_EQ(loader.PackageOffset, 206848u);
        EXPECT_EQ(loader.CrcLength, 1364280u);
        EXPECT_EQ(loader.CrcValue, 0xFCA67108u);
        EXPECT_EQ(loader.FileSizeLow, 18915211u);
        EXPECT_EQ(loader.FileSizeHigh, 0u);
        EXPECT_EQ(loader.DetachedFileSize, 0u);

        auto packageBytes = AtOffset(kSamplePackageHeader, misalignment);
        PackageHeader header = DecodePackageHeader(packageBytes.data() + misalignment);
        EXPECT_EQ(header.LzmaProperties[0], 0x5D);
        EXPECT_EQ(header.SupportedSystems, 0x80000000000007E0ull);
        EXPECT_EQ(header.MinWin10Release, 1507);
        EXPECT_EQ(header.MaxWin10Release, 9999);
        EXPECT_EQ(header.ElevationMode, 2);
        EXPECT_EQ(header.Setup32, (VariantRecord{206918, 509137, 1551880}));
        EXPECT_EQ(header.Setup64, (VariantRecord{716055, 799746, 3121168}));
        EXPECT_EQ(header.LoaderDataEnd, 1516181u);
        EXPECT_TRUE(header.Extensions.IsEmpty());
        EXPECT_EQ(header.WrongArchitectureMessage, (MessageRecord{0, 0}));
        EXPECT_EQ(header.UnsupportedSystemMessage, (MessageRecord{1515801, 190}));

        LzmaSettings lzma = DecodeLzmaProperties(header.LzmaProperties);
        EXPECT_EQ(lzma.lc, 3u);
        EXPECT_EQ(lzma.lp, 0u);
        EXPECT_EQ(lzma.pb, 2u);
        EXPECT_EQ(lzma.dictionarySize, 4194304u);
    }
}

TEST(PackageLayout, EncodingWritesBackTheSameBytes) {
    std::array<std::uint8_t, kLoaderHeaderSize> loader{};
    EncodeLoaderHeader(DecodeLoaderHeader(kSampleLoaderHeader.data()), loader.data());
    EXPECT_EQ(loader, kSampleLoaderHeader);

    // The extension record, the reserved bytes and fields the loader does not read survive a
    // round trip unchanged.
    auto withReserved = kSamplePackageHeader;
    for (std::size_t i = 0; i < kExtensionRecordSize + kReservedSize; ++i) {
        withReserved[package_field::kExtensionRecord + i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    EXPECT_EQ(DecodePackageHeader(withReserved.data()).Extensions,
              (ExtensionRecord{0xA3A2A1A0, 0xA5A4}));
    std::array<std::uint8_t, kPackageHeaderSize> package{};
    EncodePackageHeader(DecodePackageHeader(withReserved.data()), package.data());
    EXPECT_EQ(package, withReserved);

    EXPECT_EQ(EncodeLzmaProperties({3, 0, 2, 4194304}),
              (std::array<std::uint8_t, 5>{0x5D, 0x00, 0x00, 0x40, 0x00}));
    EXPECT_EQ(EncodeLzmaProperties({8, 4, 4, 0})[0], 224);
}

// What a reader of the extension table sees of each table: the entries it reaches, and whether
// the table ends exactly where its last entry does.
TEST(ExtensionCursor, GivesEveryEntryAndFindsTablesThatDoNotTile) {
    const struct {
        const char* name;
        std::vector<std::uint8_t> table;
        std::vector<std::uint16_t> kinds;  // of the entries given, in order
        bool damaged;
    } kCases[] = {
        {"empty", {}, {}, false},
        {"one entry", {1, 0, 2, 0, 'S', 0}, {1}, false},
        {"an empty value, then a kind unknown here",
         {2, 0, 0, 0, 0x34, 0x12, 1, 0, 9},
         {2, 0x1234},
         false},
        {"a value past the end", {1, 0, 4, 0, 'S', 0}, {}, true},
        {"an entry, then bytes too few for a header", {1, 0, 0, 0, 7, 0, 0}, {1}, true},
        {"a kind without its length", {1, 0}, {}, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ExtensionCursor cursor(c.table.data(), c.table.size());
        std::vector<std::uint16_t> kinds;
        ExtensionEntry entry;
        std::size_t valueBytes = 0;
        while (cursor.Next(entry)) {
            kinds.push_back(entry.kind);
            valueBytes += entry.length;
            ASSERT_GE(entry.value, c.table.data());
            ASSERT_LE(entry.value + entry.length, c.table.data() + c.table.size());
        }
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(cursor.Damaged(), c.damaged);
        if (!c.damaged) {
            EXPECT_EQ(valueBytes + 4 * kinds.size(), c.table.size());
        }
        EXPECT_FALSE(cursor.Next(entry)) << "a cursor at its end stays there";
    }
    std::array<std::uint8_t, kExtensionEntryHeaderSize> header{};
    EncodeExtensionEntryHeader(kPassiveParameters, 0x0102, header.data());
    EXPECT_EQ(header, (std::array<std::uint8_t, 4>{2, 0, 2, 1}));
}

TEST(PackageLayout, MarkersDecodeAsPlainValues) {
    std::array<std::uint8_t, kLoaderHeaderSize> zeroLoader{};
    EXPECT_EQ(DecodeLoaderHeader(zeroLoader.data()).PackageOffset, kNoPackage);

    auto bytes = kSamplePackageHeader;
    // Fills just the offset of the Setup64 record. Decoding hands the marker on like any other
    // offset, so it is up to the caller to compare it before using it as a position.
    for (std::size_t i = 0; i < 4; ++i) bytes[package_field::kSetup64 + i] = 0xFF;
    EXPECT_EQ(DecodePackageHeader(bytes.data()).Setup64.Offset, kRefuse64BitWindows);
}

TEST(PackageLayout, MinimumFileSizeFollowsTheDetachedRule) {
    LoaderHeader header;
    header.FileSizeLow = 0x10;
    header.FileSizeHigh = 0x2;
    // Without a detached size the two halves form one 64-bit number: 2 * 2^32 + 16. This relies on
    // DetachedFileSize being 0 in a new LoaderHeader.
    EXPECT_EQ(MinimumFileSize(header), 0x200000010ull);
    header.DetachedFileSize = 77;
    // A nonzero detached size replaces the other two fields entirely, even when it is far smaller.
    EXPECT_EQ(MinimumFileSize(header), 77u);
}

TEST(PackageLayout, ARecordFitsWhereTheLoaderCanPositionAtItAndReadItInFull) {
    // At 2^32 bytes the file also has room for the records that break another limit, so the end of
    // the file cannot be the reason they are refused.
    constexpr std::uint64_t kLargeFile = 0x100000000ull;  // larger than every offset
    const struct {
        const char* why;
        VariantRecord record;
        std::uint64_t fileSize;
        Fit fit;
    } variants[] = {
        {"ends at the end of the file", {100, 50, 1}, 150, Fit::kFits},
        {"one byte past the end", {100, 51, 1}, 150, Fit::kPastEndOfFile},
        {"starts past the end", {151, 0, 1}, 150, Fit::kPastEndOfFile},
        {"the last offset that can be positioned at", {0x7FFFFFFF, 1, 1}, kLargeFile, Fit::kFits},
        {"offset 2^31", {0x80000000, 1, 1}, kLargeFile, Fit::kBeyondPositionLimit},
        {"the largest stream", {100, kMaxStreamSize, kMaxStreamSize}, kLargeFile, Fit::kFits},
        {"PackedSize above the largest stream",
         {100, kMaxStreamSize + 1, 1},
         kLargeFile,
         Fit::kStreamTooLarge},
        {"UnpackedSize above it, before the offset counts",
         {0x80000000, 1, kMaxStreamSize + 1},
         0,
         Fit::kStreamTooLarge},
    };
    for (const auto& c : variants) {
        // The end is inclusive: 100 + 50 fits a file of 150 bytes. An empty record must still
        // start inside the file, so offset 151 is refused. The stream size is judged first, which
        // is why the last case reports it although its offset and the empty file would fail too.
        EXPECT_EQ(VariantFit(c.record, c.fileSize), c.fit) << c.why;
    }

    const struct {
        const char* why;
        MessageRecord record;
        std::uint64_t fileSize;
        Fit fit;
    } texts[] = {
        {"an empty text points anywhere", {0xFFFFFFFF, 0}, 10, Fit::kFits},
        {"two bytes a code unit, to the end of the file", {100, 25}, 150, Fit::kFits},
        {"one code unit past the end", {100, 26}, 150, Fit::kPastEndOfFile},
        {"offset 2^31", {0x80000000, 1}, kLargeFile, Fit::kBeyondPositionLimit},
    };
    for (const auto& c : texts) {
        // Length counts 16-bit code units: 25 of them from offset 100 end at 150, 26 end at 152.
        // Unlike a program record, an empty text is accepted whatever its offset, since nothing
        // has to be read.
        EXPECT_EQ(TextFit(c.record, c.fileSize), c.fit) << c.why;
    }
}

}  // namespace
