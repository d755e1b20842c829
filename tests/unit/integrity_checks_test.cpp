#include "package/integrity/integrity_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "loader/fatal_error.h"
#include "package/crc32.h"
#include "runtime/exit_codes.h"
#include "tests/sim/test_package.h"
#include "tests/unit/sim_fixture.h"

namespace {

using package::LoaderHeader;
using runtime::FatalMessage;

// Run ties the message to the code: 38 must show the truncation text, any other failure code the
// read error text.
constexpr std::uint32_t kReadError = 1620;
constexpr std::uint32_t kTruncated = 38;
constexpr std::uint32_t kPassed = 0;

class IntegrityChecksTest : public SimulatedWindowsTest {
  protected:
    // Runs the five package stages on `file` as the loader's own package and returns how they
    // ended (kPassed when all returned); checks that a failure showed exactly the one box that
    // belongs to its exit code.
    std::uint32_t Run(const sim::Bytes& file) {
        sim::AddFile(windows().modulePath, file);
        const std::uint32_t exitCode = EndOfStage(PackageStages());
        if (exitCode == kPassed) {
            EXPECT_TRUE(windows().messageBoxes.empty());
        } else {
            EXPECT_EQ(windows().messageBoxes.size(), 1u);
            // EXPECT_EQ records a mismatch and carries on, so this guard keeps messageBoxes[0]
            // from being read when no box was shown.
            if (!windows().messageBoxes.empty()) {
                const FatalMessage expected =
                    exitCode == kTruncated ? FatalMessage::kTruncated : FatalMessage::kReadError;
                EXPECT_EQ(windows().messageBoxes[0].text, runtime::FatalMessageText(expected));
                EXPECT_EQ(windows().messageBoxes[0].caption, windows().modulePath);
            }
        }
        return exitCode;
    }

    runtime::Stop PackageStages() {
        const auto handle = package::OpenPackageFile(windows().modulePath);
        if (handle.stop) return handle.stop;
        LoaderHeader header;
        if (runtime::Stop stop = package::ReadLoaderHeader(handle.value.get(), header)) return stop;
        if (runtime::Stop stop = package::CheckPackageSize(handle.value.get(), header)) return stop;
        runtime::WorkProgress progress(false, u"pkg.exe", 0);
        if (runtime::Stop stop = package::CheckPackageCrc(handle.value.get(), header, progress)) {
            return stop;
        }
        package::PackageHeader packageHeader;
        return package::ReadPackageHeader(handle.value.get(), header, packageHeader);
    }

    // The data bytes follow i * 7 cut to eight bits: data[36] is 252 and data[37] is 259 - 256 =
    // 3. As 7 is odd, all 256 values appear before the pattern repeats, and neighbouring bytes
    // differ.
    static sim::TestPackage PackageWithData(std::size_t size) {
        sim::TestPackage package;
        package.data.resize(size);
        for (std::size_t i = 0; i < size; ++i) package.data[i] = static_cast<std::uint8_t>(i * 7);
        return package;
    }

    // Overwrites the loader header inside an already built file, leaving the length as it was. The
    // file must reach past the end of that header, because the encoder gets a bare pointer and no
    // size.
    static void Rewrite(sim::Bytes& file, const LoaderHeader& header) {
        package::EncodeLoaderHeader(header, file.data() + package::kLoaderHeaderOffset);
    }
};

TEST(CalcCrc32, IsTheStandardCrc) {
    // 0xCBF43926 is the well-known CRC-32 check value for these nine digits.
    EXPECT_EQ(package::CalcCrc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(package::CalcCrc32("", 0), 0u);
    // With length 0 the pointer must not be read, so null is allowed here.
    EXPECT_EQ(package::CalcCrc32(nullptr, 0), 0u);
    // Zero bytes still change the CRC because the register starts with all bits set; a start value
    // of 0 would give 0 for every run of zeros.
    const std::uint8_t zeros[4] = {};
    EXPECT_EQ(package::CalcCrc32(zeros, 4), 0x2144DF1Cu);
}

// With DetachedFileSize 0 the two halves form one signed 64-bit minimum; any other value replaces
// that minimum and is compared with the low half of the actual size alone.
TEST(IsLongEnough, ComparesTheMinimumFileSizeAsASigned64BitNumber) {
    struct Case {
        std::uint32_t minimumLow, minimumHigh, detached, actualLow, actualHigh;
        bool longEnough;
        const char* why;
    };
    // In the 4 GiB case the minimum is 1 * 2^32 + 0 = 4294967296, one more than the actual
    // 4294967295. Halves of 0xFFFFFFFF and 0xFFFFFFFF make -1, which even an empty file meets. In
    // the detached case with a high half of 7 the file is far above 4 GiB, yet 499 < 500 decides.
    const Case cases[] = {
        {1000, 0, 0, 1000, 0, true, "exactly as long"},
        {1000, 0, 0, 999, 0, false, "one byte short"},
        {1000, 0, 0, 0xFFFFFFFF, 0, true, "low halves compare unsigned"},
        {0x80000000, 0, 0, 0x7FFFFFFF, 0, false, "low halves compare unsigned, short"},
        {0, 1, 0, 0xFFFFFFFF, 0, false, "4 GiB needed"},
        {0, 1, 0, 0, 1, true, "4 GiB present"},
        {5, 0, 0, 0, 1, true, "higher high half"},
        {0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, true, "a negative minimum always passes"},
        {0, 0x80000000, 0, 10, 0, true, "the most negative minimum passes"},
        {10, 0, 0, 10, 0x80000000, false, "a negative actual size fails"},
        {0xDEAD, 0xBEEF, 500, 500, 0, true, "detached: only DetachedFileSize counts"},
        {0, 0, 500, 499, 0, false, "detached: one byte short"},
        {0, 0, 500, 499, 7, false, "detached: the high half is not looked at"},
        {0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0, true, "detached: compared unsigned"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        LoaderHeader header;
        header.FileSizeLow = c.minimumLow;
        header.FileSizeHigh = c.minimumHigh;
        header.DetachedFileSize = c.detached;
        EXPECT_EQ(package::IsLongEnough(header, c.actualLow, c.actualHigh), c.longEnough);
    }
}

TEST_F(IntegrityChecksTest, AnIntactPackagePassesAndItsHeaderIsReadFromTheFile) {
    sim::TestPackage package = PackageWithData(3000);
    package.header.ElevationMode = 1;
    sim::Bytes file = package.Build();
    EXPECT_EQ(Run(file), kPassed);

    const platform::OwnedFile handle = package::OpenPackageFile(windows().modulePath).value;
    LoaderHeader loaderHeader;
    EXPECT_FALSE(package::ReadLoaderHeader(handle.get(), loaderHeader));
    EXPECT_EQ(loaderHeader.PackageOffset, package.PackageOffset());
    package::PackageHeader packageHeader;
    EXPECT_FALSE(package::ReadPackageHeader(handle.get(), loaderHeader, packageHeader));
    EXPECT_EQ(packageHeader.ElevationMode, 1);
}

// Cutting the file inside the covered region would spoil the CRC too, which ends with kReadError.
// Getting kTruncated instead proves that the size is compared first. Files too short for the
// loader header fail before either check, since there is no minimum to compare with yet.
TEST_F(IntegrityChecksTest, TheSizeCheckComesBeforeTheCrcCheck) {
    struct Case {
        const char* why;
        std::optional<std::size_t> keptBytes;  // the file is cut to this length
        bool signatureAppended;
        std::uint32_t expected;
    };
    sim::TestPackage package = PackageWithData(3000);
    const sim::Bytes whole = package.Build();
    // The loader header ends at byte 152, so a file of 151 bytes lacks just its last byte, and one
    // of 100 bytes ends before the header starts at 128.
    const Case cases[] = {
        {"exactly as long as the minimum", std::nullopt, false, kPassed},
        {"one byte short of the minimum", whole.size() - 1, false, kTruncated},
        {"cut inside the covered region", package.DataOffset() + 100, false, kTruncated},
        {"longer than the minimum (a signature appended)", std::nullopt, true, kPassed},
        {"fewer than 152 bytes", 151, false, kReadError},
        {"nothing but the stub", 100, false, kReadError},
        {"empty file", 0, false, kReadError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        sim::Bytes file = whole;
        // An empty keptBytes keeps the whole file, while 0 is a real length and gives the empty
        // file.
        if (c.keptBytes) file.resize(*c.keptBytes);
        // Bytes behind the minimum file size, as a signature adds them.
        if (c.signatureAppended) file.insert(file.end(), 40, 0x5A);
        EXPECT_EQ(Run(file), c.expected);
    }
}

TEST_F(IntegrityChecksTest, TheDetachedSizeRuleIgnoresTheLowAndHighHalves) {
    sim::TestPackage package = PackageWithData(500);
    sim::Bytes file = package.Build();
    LoaderHeader header = package.loaderHeader;
    // Together the halves make the largest signed 64-bit number. No real file could meet it, so a
    // pass shows that DetachedFileSize replaced it.
    header.FileSizeLow = 0xFFFFFFFF;
    header.FileSizeHigh = 0x7FFFFFFF;  // would say 8 EiB
    header.DetachedFileSize = static_cast<std::uint32_t>(file.size());
    Rewrite(file, header);
    EXPECT_EQ(Run(file), kPassed);

    sim::Reset();
    // One more than the file holds is the smallest minimum that must fail.
    header.DetachedFileSize = static_cast<std::uint32_t>(file.size()) + 1;
    Rewrite(file, header);
    EXPECT_EQ(Run(file), kTruncated);
}

TEST_F(IntegrityChecksTest, TheCrcCoversExactlyItsRegion) {
    sim::TestPackage package = PackageWithData(2000);
    sim::Bytes intact = package.Build();
    // Cover only the header and the first 1000 data bytes; the rest is read unchecked.
    LoaderHeader header = package.loaderHeader;
    // Shortening the region leaves 1000 of the 2000 data bytes uncovered. The loader header can
    // hold the new CRC without changing it, because it lies in front of the region.
    header.CrcLength = package::kPackageHeaderSize + 1000;
    header.CrcValue = package::CalcCrc32(intact.data() + header.PackageOffset, header.CrcLength);
    Rewrite(intact, header);
    const std::size_t regionStart = header.PackageOffset;
    // regionEnd is exclusive: regionEnd - 1 is the last byte that counts, and regionEnd itself may
    // change freely.
    const std::size_t regionEnd = regionStart + header.CrcLength;

    struct Case {
        const char* why;
        std::size_t changedByte;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"first covered byte", regionStart, kReadError},
        {"a byte of the package header", regionStart + 17, kReadError},
        {"last covered byte", regionEnd - 1, kReadError},
        {"first byte behind the region", regionEnd, kPassed},
        {"last byte of the file", intact.size() - 1, kPassed},
        {"a byte of the loader image", 600, kPassed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        sim::Bytes file = intact;
        // Flipping a single bit is enough, since CRC-32 detects every single-bit change; a covered
        // byte can't pass by a chance match.
        file[c.changedByte] ^= 0x01;
        EXPECT_EQ(Run(file), c.expected);
    }
}

// The CRC of no bytes is 0, so an empty region is still compared and not simply waved through: a
// stored 1 or 0xFFFFFFFF is refused.
TEST_F(IntegrityChecksTest, AnEmptyRegionPassesOnlyWithCrcValueZero) {
    for (std::uint32_t crcValue : {0u, 1u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(crcValue);
        sim::Reset();
        sim::TestPackage package = PackageWithData(10);
        sim::Bytes file = package.Build();
        LoaderHeader header = package.loaderHeader;
        header.CrcLength = 0;
        header.CrcValue = crcValue;
        Rewrite(file, header);
        EXPECT_EQ(Run(file), crcValue == 0 ? kPassed : kReadError);
        EXPECT_EQ(windows().largestAllocation, 0u) << "an empty region needs no buffer";
    }
}

// A plain CRC mismatch would end with the same exit code, so the limit on the largest allocation
// is what shows that a huge CrcLength did not size a buffer.
TEST_F(IntegrityChecksTest, ImpossibleRegionsAreRefusedBeforeAnyBufferIsAllocated) {
    struct Case {
        const char* why;
        std::uint32_t packageOffset;
        std::uint32_t crcLength;  // 0: leave as built
    };
    sim::TestPackage package = PackageWithData(1000);
    const sim::Bytes built = package.Build();
    const std::uint32_t fileSize = static_cast<std::uint32_t>(built.size());
    // Several values would slip through careless 32-bit arithmetic: 0xFFFFFFFF + 16 wraps to 15,
    // which looks like an end inside the file, and 2^31 turns negative as a signed number.
    const Case cases[] = {
        {"region one byte past the end", package.PackageOffset(),
         fileSize - package.PackageOffset() + 1},
        {"region of 2 GiB - 1", package.PackageOffset(), 0x7FFFFFFF},
        {"CrcLength of 2^31", package.PackageOffset(), 0x80000000},
        {"CrcLength of 4 GiB - 1", package.PackageOffset(), 0xFFFFFFFF},
        {"PackageOffset beyond the end", fileSize + 10, 1},
        {"PackageOffset beyond the end, empty region", fileSize + 10, 0},
        {"PackageOffset of 2^31", 0x80000000, 1},
        {"PackageOffset of 2^31, empty region", 0x80000000, 0},
        {"PackageOffset of 4 GiB - 1", 0xFFFFFFFF, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        sim::Bytes file = built;
        LoaderHeader header = package.loaderHeader;
        header.PackageOffset = c.packageOffset;
        header.CrcLength = c.crcLength;
        // 0 is the right CRC for an empty region, so in the cases with CrcLength 0 the CRC value
        // can't be the cause of the refusal; the offset is.
        header.CrcValue = 0;
        Rewrite(file, header);
        EXPECT_EQ(Run(file), kReadError);
        EXPECT_LE(windows().largestAllocation, fileSize);
    }
}

// readCaps is indexed by the number of the read, counted from 0, and limits how many bytes that
// read returns. The order in requested must therefore match the order of the stages, and the
// region must be small enough to be fetched in one read.
TEST_F(IntegrityChecksTest, EveryShortReadIsAReadError) {
    sim::TestPackage package = PackageWithData(700);
    const sim::Bytes file = package.Build();
    // Reads in order: loader header, covered region, package header.
    const std::uint32_t requested[] = {package::kLoaderHeaderSize, package.loaderHeader.CrcLength,
                                       package::kPackageHeaderSize};
    for (int call = 0; call < 3; ++call) {
        // A cap of 0 returns nothing at all; a cap of one less than requested is the smallest
        // possible shortfall.
        for (std::uint32_t cap : {0u, requested[call] - 1}) {
            SCOPED_TRACE(testing::Message() << "read " << call << " capped at " << cap);
            sim::Reset();
            windows().readCaps[call] = cap;
            EXPECT_EQ(Run(file), kReadError);
        }
    }
}

TEST_F(IntegrityChecksTest, NoPackageOrNoFileIsAReadError) {
    sim::TestPackage package = PackageWithData(10);
    sim::Bytes file = package.Build();
    // The zeroed header asks for a minimum size of 0, which every file meets, so this can't end as
    // a truncation and has to be refused as a read error.
    std::fill(file.begin() + 128, file.begin() + 152, 0);  // a loader with no package behind it
    EXPECT_EQ(Run(file), kReadError);

    sim::Reset();
    // The file itself is intact here, so only the failed open can cause the error.
    windows().openFails = true;
    EXPECT_EQ(Run(package.Build()), kReadError);
}

// The region has to be read in pieces of at most kCrcPieceSize with one running CRC. The lengths
// sit on both sides of a piece boundary, where a loop would most easily drop or repeat a byte.
TEST_F(IntegrityChecksTest, RegionsAroundThePieceSizeAreCheckedWholeInFixedPieces) {
    constexpr std::uint32_t kPiece = package::kCrcPieceSize;
    struct Case {
        const char* why;
        std::uint32_t crcLength;
    };
    const Case cases[] = {
        {"a piece less one", kPiece - 1},
        {"a piece", kPiece},
        {"a piece and one", kPiece + 1},
        {"many pieces", 3 * kPiece + 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::TestPackage package = PackageWithData(c.crcLength);
        sim::Bytes intact = package.Build();
        LoaderHeader header = package.loaderHeader;
        // CrcLength counts the package header too, so the region stops kPackageHeaderSize bytes
        // before the end of the data.
        header.CrcLength = c.crcLength;
        header.CrcValue =
            package::CalcCrc32(intact.data() + header.PackageOffset, header.CrcLength);
        Rewrite(intact, header);
        const std::size_t regionEnd = header.PackageOffset + header.CrcLength;

        sim::Reset();
        EXPECT_EQ(Run(intact), kPassed);
        EXPECT_LE(windows().largestAllocation, kPiece) << "the region sized a buffer";
        // This holds for the two header reads as well as for the pieces.
        for (std::uint32_t size : windows().readSizes) EXPECT_LE(size, kPiece);
        EXPECT_EQ(sim::LiveAllocations(), 0u);

        // A change in the first or the last piece, on either side of a piece boundary.
        for (std::size_t changed : {std::size_t{header.PackageOffset} + 100, regionEnd - 1,
                                    std::size_t{header.PackageOffset} + kPiece - 1}) {
            // With a region of kPiece - 1 bytes, the third position is regionEnd itself. A change
            // there is not covered and would rightly pass, so it is skipped.
            if (changed >= regionEnd) continue;
            sim::Reset();
            sim::Bytes file = intact;
            file[changed] ^= 0x80;
            EXPECT_EQ(Run(file), kReadError) << "byte " << changed;
        }
        // The last piece read short, by one byte or entirely.
        const int lastPiece = 1 + static_cast<int>((c.crcLength - 1) / kPiece);
        // Read 0 is the loader header, so pieces count from read 1 and lastPiece is also the index
        // for readCaps. For 3 * kPiece + 5 bytes, lastPiece is 4 and lastSize is 5; for exactly
        // kPiece bytes they are 1 and kPiece, not 2 and 0, thanks to the - 1 in the division.
        const std::uint32_t lastSize = c.crcLength - (lastPiece - 1) * kPiece;
        for (std::uint32_t cap : {0u, lastSize - 1}) {
            sim::Reset();
            windows().readCaps[lastPiece] = cap;
            EXPECT_EQ(Run(intact), kReadError) << "last piece capped at " << cap;
        }
    }
}

TEST(UpdateCrc32, PiecesGiveTheCrcOfTheWhole) {
    const std::string text = "The quick brown fox jumps over the lazy dog";
    // The text has 43 characters, so the splits run 0, 7 and so on up to 42. Split 0 makes the
    // first piece empty, which must leave the running CRC at 0, and split 42 leaves one byte for
    // the second.
    for (std::size_t split = 0; split <= text.size(); split += 7) {
        const std::uint32_t first =
            package::UpdateCrc32(0, text.data(), static_cast<std::uint32_t>(split));
        EXPECT_EQ(package::UpdateCrc32(first, text.data() + split,
                                       static_cast<std::uint32_t>(text.size() - split)),
                  0x414FA339u);
    }
}

TEST_F(IntegrityChecksTest, TheCrcBufferIsFreedBeforeThePackageHeaderIsRead) {
    sim::TestPackage package = PackageWithData(50000);
    EXPECT_EQ(Run(package.Build()), kPassed);
    // A region no longer than a piece gets a buffer of exactly its own length; this equality needs
    // CrcLength to stay within kCrcPieceSize.
    EXPECT_EQ(windows().largestAllocation, package.loaderHeader.CrcLength);
    EXPECT_EQ(sim::LiveAllocations(), 0u);
}

}  // namespace
