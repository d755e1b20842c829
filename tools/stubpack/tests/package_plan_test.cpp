#include <gtest/gtest.h>

#include "package_builder.h"
#include "test_support.h"

namespace stubpack {
namespace {

using package::kMaxStreamSize;
using package::kPackageHeaderSize;

constexpr std::uint64_t kGiB = 1ull << 30;

// With the 70-byte header this places the header at 4096, the programs at 4166 and 5166, the texts
// at 7166 and 7186, the end of the loader's data at 7226 and the end of the file at 7526. In
// VariantSizes the packed size comes first, then the unpacked one.
LayoutRequest SmallRequest() {
    LayoutRequest request;
    request.loaderSize = 4096;
    request.setup32 = VariantSizes{1000, 5000};
    request.setup64 = VariantSizes{2000, 9000};
    request.wrongArchitectureUnits = 10;
    request.unsupportedSystemUnits = 20;
    request.appendedSize = 300;
    return request;
}

TEST(PlanPackage, PlacesEveryPartInOrderWithoutGaps) {
    auto plan = PlanPackage(SmallRequest());
    ASSERT_TRUE(plan.ok()) << plan.error().message;
    const package::LoaderHeader& loader = plan->loaderHeader;
    const package::PackageHeader& header = plan->packageHeader;
    EXPECT_EQ(loader.PackageOffset, 4096u);
    EXPECT_EQ(header.Setup32, (package::VariantRecord{4096 + 70, 1000, 5000}));
    EXPECT_EQ(header.Setup64, (package::VariantRecord{4096 + 70 + 1000, 2000, 9000}));
    // A text's record holds its length in UTF-16 code units, but its place in the file is counted
    // in bytes. The 10 units here take 20 bytes, which is where the next text starts.
    EXPECT_EQ(header.WrongArchitectureMessage, (package::MessageRecord{4096 + 70 + 3000, 10}));
    EXPECT_EQ(header.UnsupportedSystemMessage, (package::MessageRecord{4096 + 70 + 3000 + 20, 20}));
    EXPECT_EQ(header.LoaderDataEnd, 4096u + 70 + 3000 + 20 + 40);
    // The covered region starts at the package header, not at the start of the file: 7226 - 4096 =
    // 3130.
    EXPECT_EQ(loader.CrcLength, 70u + 3000 + 60);  // default: up to LoaderDataEnd
    EXPECT_EQ(plan->minimumFileSize, header.LoaderDataEnd + 300ull);
    EXPECT_EQ(loader.FileSizeLow, plan->minimumFileSize);
    EXPECT_EQ(loader.FileSizeHigh, 0u);
    EXPECT_EQ(loader.DetachedFileSize, 0u);
    EXPECT_EQ(loader.CrcValue, 0u);  // computed from the data later
}

// The file's length is even, whatever the parts' lengths: a zero byte ends the package data where
// it would be odd, counted in the minimum file size and covered by --crc-cover all.
TEST(PlanPackage, OneZeroByteMakesTheFileLengthEven) {
    for (const std::uint64_t appended : {0, 1, 300, 301}) {
        for (const CrcCover::Kind cover : {CrcCover::Kind::kLoaderData, CrcCover::Kind::kAll}) {
            SCOPED_TRACE("appended " + std::to_string(appended));
            LayoutRequest request = SmallRequest();
            request.setup32 = VariantSizes{1001, 5000};  // an odd compressed length
            request.appendedSize = appended;
            request.crcCover.kind = cover;
            auto plan = PlanPackage(request);
            ASSERT_TRUE(plan.ok()) << plan.error().message;
            const std::uint64_t end = plan->packageHeader.LoaderDataEnd + appended;
            EXPECT_EQ(plan->paddingSize, end % 2);
            EXPECT_EQ(plan->minimumFileSize, end + end % 2);
            EXPECT_EQ(plan->loaderHeader.FileSizeLow, plan->minimumFileSize);
            EXPECT_EQ(plan->loaderHeader.CrcLength, cover == CrcCover::Kind::kAll
                                                        ? plan->minimumFileSize - 4096
                                                        : plan->packageHeader.LoaderDataEnd - 4096);
        }
    }
}

TEST(PlanPackage, MarkersAndEmptyTexts) {
    // An offset of 0 means that the package has no such program. 0xFFFFFFFF in the 64-bit record
    // stands for refuse64Bit, so a missing program and a deliberate refusal stay distinct.
    const struct {
        std::optional<VariantSizes> setup32, setup64;
        bool refuse64Bit;
        std::uint32_t offset32, offset64;
    } kCases[] = {
        {VariantSizes{10, 20}, std::nullopt, false, 4096 + 70, 0},
        {VariantSizes{10, 20}, std::nullopt, true, 4096 + 70, 0xFFFFFFFF},
        {std::nullopt, VariantSizes{10, 20}, false, 0, 4096 + 70},
    };
    for (const auto& c : kCases) {
        LayoutRequest request;
        request.loaderSize = 4096;
        request.setup32 = c.setup32;
        request.setup64 = c.setup64;
        request.refuse64Bit = c.refuse64Bit;
        auto plan = PlanPackage(request);
        ASSERT_TRUE(plan.ok()) << plan.error().message;
        EXPECT_EQ(plan->packageHeader.Setup32.Offset, c.offset32);
        EXPECT_EQ(plan->packageHeader.Setup64.Offset, c.offset64);
        // No texts: both records {0, 0}, and the loader's data ends behind the one program.
        EXPECT_EQ(plan->packageHeader.WrongArchitectureMessage, (package::MessageRecord{0, 0}));
        EXPECT_EQ(plan->packageHeader.UnsupportedSystemMessage, (package::MessageRecord{0, 0}));
        EXPECT_EQ(plan->packageHeader.LoaderDataEnd, 4096u + 70 + 10);
    }
}

TEST(PlanPackage, CoveredRegionAndDetachedSize) {
    // kAll adds the 300 appended bytes to the 3130 of the loader's data, giving 3430. An explicit
    // count may be anything from 0 up to that total, so 3431 is refused.
    const struct {
        CrcCover cover;
        bool detached;
        std::uint64_t appended;
        bool ok;
        std::uint32_t crcLength;
    } kCases[] = {
        {{CrcCover::Kind::kLoaderData, 0}, false, 300, true, 3130},
        {{CrcCover::Kind::kAll, 0}, false, 300, true, 3430},
        {{CrcCover::Kind::kBytes, 0}, false, 300, true, 0},
        {{CrcCover::Kind::kBytes, 70}, false, 300, true, 70},
        {{CrcCover::Kind::kBytes, 3430}, false, 300, true, 3430},
        {{CrcCover::Kind::kBytes, 3431}, false, 300, false, 0},  // beyond the package data
        {{CrcCover::Kind::kAll, 0}, false, 2 * kGiB, false, 0},  // 2^31 bytes or more
        {{CrcCover::Kind::kLoaderData, 0}, true, 300, true, 3130},
    };
    for (const auto& c : kCases) {
        LayoutRequest request = SmallRequest();
        request.crcCover = c.cover;
        request.detached = c.detached;
        request.appendedSize = c.appended;
        auto plan = PlanPackage(request);
        ASSERT_EQ(plan.ok(), c.ok) << c.crcLength << " " << c.appended;
        if (!c.ok) {
            EXPECT_NE(plan.error().message.find("--crc-cover"), std::string::npos);
            continue;
        }
        EXPECT_EQ(plan->loaderHeader.CrcLength, c.crcLength);
        // A detached package keeps its size in DetachedFileSize and leaves the two FileSize halves
        // at 0. An attached one does the reverse.
        if (c.detached) {
            EXPECT_EQ(plan->loaderHeader.DetachedFileSize, plan->minimumFileSize);
            EXPECT_EQ(plan->loaderHeader.FileSizeLow, 0u);
            EXPECT_EQ(plan->loaderHeader.FileSizeHigh, 0u);
        }
    }
}

TEST(PlanPackage, MinimumFileSizeBeyond4GiBUsesTheHighHalf) {
    LayoutRequest request = SmallRequest();
    // 5 GiB is 4 GiB + 1 GiB, so the high half is 1 and the low half holds the rest. The default
    // cover ends at LoaderDataEnd, so the large appended part does not make the covered region too
    // long.
    request.appendedSize = 5 * kGiB;
    auto plan = PlanPackage(request);
    ASSERT_TRUE(plan.ok()) << plan.error().message;
    EXPECT_EQ(plan->loaderHeader.FileSizeHigh, 1u);
    EXPECT_EQ(package::MinimumFileSize(plan->loaderHeader), plan->minimumFileSize);

    request.detached = true;  // 32 bits only
    auto detached = PlanPackage(request);
    ASSERT_FALSE(detached.ok());
    EXPECT_NE(detached.error().message.find("--detached"), std::string::npos);
}

TEST(PlanPackage, RefusesPositionsAtOrBeyond2To31AndOversizedPrograms) {
    const std::uint64_t kLimit = 1ull << 31;
    // Returns a fresh SmallRequest with one change applied, so a refusal can be traced to that
    // change.
    const auto with = [](auto change) {
        LayoutRequest request = SmallRequest();
        change(request);
        return request;
    };
    const struct {
        LayoutRequest request;
        std::string named;
    } kCases[] = {
        {with([&](LayoutRequest& r) { r.loaderSize = kLimit; }), "package header"},
        {with([&](LayoutRequest& r) { r.loaderSize = kLimit - kPackageHeaderSize; }),
         "the 32-bit setup program would be at offset 2147483648"},
        {with([&](LayoutRequest& r) {
             // The size itself is refused here, before the position of whatever follows comes into
             // question.
             r.setup32 = VariantSizes{kLimit, 1};
         }),
         "the compressed 32-bit setup program is 2147483648 bytes"},
        {with([&](LayoutRequest& r) { r.loaderSize = kLimit - kPackageHeaderSize - 1000; }),
         "the 64-bit setup program would be at offset 2147483648"},
        {with([&](LayoutRequest& r) {
             // The limit also applies to the unpacked size: 2147352577 is one more than
             // kMaxStreamSize, although the packed size is just 10.
             r.setup64 = VariantSizes{10, kMaxStreamSize + 1ull};
         }),
         "the 64-bit setup program is 2147352577 bytes"},
        {with([&](LayoutRequest& r) {
             r.setup32 = VariantSizes{kMaxStreamSize + 1ull, 10};
         }),
         "the compressed 32-bit setup program is 2147352577 bytes"},
        {with([&](LayoutRequest& r) {
             r.setup32 = VariantSizes{1500000000, kMaxStreamSize};
             // The 64-bit program starts at 1500004166, which is allowed, but ends at 2200004166.
             // The first position past the limit is thus that of the text behind it.
             r.setup64 = VariantSizes{700000000, 700000000};
         }),
         "wrong-architecture text would be at offset"},
        {with([&](LayoutRequest& r) {
             r.setup32 = VariantSizes{1500000000, kMaxStreamSize};
             // The 20 bytes left free are taken by the first text, so the second one would start
             // at exactly 2^31.
             r.setup64 = VariantSizes{kLimit - 1500000000 - 4096 - 70 - 20, 10};
         }),
         "unsupported-system text would be at offset 2147483648"},
        {with([&](LayoutRequest& r) {
             r.setup32 = VariantSizes{1500000000, kMaxStreamSize};
             // The 60 bytes left free hold both texts (20 + 40). Each part starts below the limit
             // and just the end reaches 2^31, which is refused as well.
             r.setup64 = VariantSizes{kLimit - 1500000000 - 4096 - 70 - 60, 10};
         }),
         "LoaderDataEnd (the end of the texts) would be at offset 2147483648"},
        {with([&](LayoutRequest& r) { r.setup32.reset(), r.setup64.reset(); }), "no setup program"},
        {with([&](LayoutRequest& r) { r.refuse64Bit = true; }), "exclude each other"},
        {with(
             [&](LayoutRequest& r) { r.refuse64Bit = true, r.setup64.reset(), r.setup32.reset(); }),
         "no setup program"},
        {with([&](LayoutRequest& r) { r.unsupportedSystemUnits = 65536; }), "65535"},
    };
    for (const auto& c : kCases) {
        auto plan = PlanPackage(c.request);
        ASSERT_FALSE(plan.ok()) << c.named;
        EXPECT_NE(plan.error().message.find(c.named), std::string::npos)
            << "expected \"" << c.named << "\" in: " << plan.error().message;
    }
}

TEST(PlanPackage, AcceptsTheLargestLayoutBelowTheLimits) {
    LayoutRequest request;
    request.loaderSize = 4096;
    // Both sizes sit exactly at their limit. The data ends at 4166 + 2147352576 = 2147356742,
    // still below 2^31, so neither rule refuses it.
    request.setup32 = VariantSizes{kMaxStreamSize, kMaxStreamSize};
    auto plan = PlanPackage(request);
    ASSERT_TRUE(plan.ok()) << plan.error().message;
    EXPECT_EQ(plan->packageHeader.Setup32.PackedSize, kMaxStreamSize);
    EXPECT_EQ(plan->packageHeader.LoaderDataEnd, 4096u + 70 + kMaxStreamSize);
}

// The synthetic loader image with `change` made to it.
template <typename Change>
testing::Bytes LoaderWith(Change change) {
    testing::Bytes image = testing::SyntheticLoader();
    change(image);
    return image;
}

TEST(CheckLoaderImage, AcceptsOnlyAFreshPeLoader) {
    using testing::Bytes;
    const struct {
        Bytes image;
        std::string named;  // "" when accepted
    } kCases[] = {
        {testing::SyntheticLoader(), ""},
        // The PE header and section table moved to 152, the first offset with room.
        {LoaderWith([](Bytes& b) {
             b[60] = 152, b[61] = 0;
             std::copy(b.begin() + 256, b.begin() + 256 + 24 + 144 + 40, b.begin() + 152);
         }),
         ""},
        {LoaderWith([](Bytes& b) { b[0] = 'Z'; }), "not a PE executable (no MZ header)"},
        {Bytes{'M', 'Z'}, "no MZ header"},
        {LoaderWith([](Bytes& b) { b[257] = 'X'; }), "no PE signature at offset 256"},
        {LoaderWith([](Bytes& b) { b[60] = 0xFF, b[61] = 0xFF, b[62] = 0xFF; }), "no PE signature"},
        {LoaderWith([](Bytes& b) { b.resize(258); }), "no PE signature"},
        {LoaderWith([](Bytes& b) { b[60] = 128, b[61] = 0, b[128] = 'P', b[129] = 'E'; }),
         "PE header starts at offset 128, before offset 152"},
        {LoaderWith([](Bytes& b) { b[60] = 151, b[61] = 0, b[151] = 'P', b[152] = 'E'; }),
         "before offset 152"},
        {LoaderWith([](Bytes& b) { b[128] = 1; }), "bytes 128 to 151 are not zero"},
        {LoaderWith([](Bytes& b) { b[151] = 0x80; }), "already a package"},
        // Damaged images, which Windows refuses to start: cut inside the section, headers that
        // reach past the end or miss the section table, SizeOfImage too small, a section over
        // the headers, a section table cut short.
        {LoaderWith([](Bytes& b) { b.resize(1000); }),
         "damaged: section .data reaches beyond the end of the file"},
        {LoaderWith([](Bytes& b) { b[256 + 24 + 60 + 1] = 0x10; }),  // SizeOfHeaders 4096
         "damaged: the headers (SizeOfHeaders 4096) reach beyond the end"},
        {LoaderWith([](Bytes& b) { b[256 + 24 + 60 + 1] = 0; }),  // SizeOfHeaders 0
         "does not hold the section table"},
        {LoaderWith([](Bytes& b) { b[256 + 24 + 56 + 1] = 0x10; }),  // SizeOfImage 4096
         "SizeOfImage 4096 does not hold the sections, which end at 8192"},
        {LoaderWith([](Bytes& b) { b[424 + 20 + 1] = 0x01; }),  // the section's data at 256
         "section .data starts inside the headers"},
        {LoaderWith([](Bytes& b) { b[256 + 6] = 40; }),
         "damaged: not a PE file (the headers are cut"},
    };
    for (const auto& c : kCases) {
        const Status status = CheckLoaderImage(c.image);
        if (c.named.empty()) {
            EXPECT_TRUE(status.ok()) << status.error().message;
        } else {
            ASSERT_FALSE(status.ok()) << c.named;
            EXPECT_NE(status.error().message.find(c.named), std::string::npos)
                << status.error().message;
        }
    }
}

// The setup programs' headers are read only as far as the file holds them: a file that ends
// inside the headers is refused as not a PE executable, never read beyond its end.
TEST(CheckSetupProgram, TakesPeProgramsForTheirSlotOnly) {
    using testing::Bytes;
    constexpr std::size_t kCharacteristics = 256 + 4 + 18;
    constexpr std::size_t kMagic = 256 + 24;
    const struct {
        Bytes image;
        bool for64BitSlot;
        std::string named;  // "" when accepted
    } kCases[] = {
        {testing::SyntheticLoader(), false, ""},
        {testing::SyntheticLoader(), true, ""},  // a 32-bit program may serve 64-bit Windows
        {LoaderWith([](Bytes& b) { b[kMagic + 1] = 0x02; }), true, ""},  // PE32+
        {LoaderWith([](Bytes& b) { b[kMagic + 1] = 0x02; }), false, "64-bit (PE32+) program"},
        {Bytes{}, false, "is empty"},
        {LoaderWith([](Bytes& b) { b.resize(63); }), false, "(no MZ header)"},
        {LoaderWith([](Bytes& b) { b[1] = 'X'; }), false, "(no MZ header)"},
        {LoaderWith([](Bytes& b) { b.resize(200); }), false, "(no PE header)"},  // e_lfanew beyond
        {LoaderWith([](Bytes& b) { b.resize(kMagic + 1); }), false, "(no PE header)"},  // Magic cut
        {LoaderWith([](Bytes& b) { b[257] = 'X'; }), false, "(no PE header)"},
        {LoaderWith([](Bytes& b) { b[kCharacteristics + 1] |= 0x20; }), false, "is a DLL"},
        {LoaderWith([](Bytes& b) { b[kCharacteristics] &= ~0x02; }), false,
         "not marked executable"},
        {LoaderWith([](Bytes& b) { b[kMagic] = 0x07; }), false, "(unknown optional header)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.named.empty() ? "accepted" : c.named);
        const Status status = CheckSetupProgram(MemorySource(c.image), c.for64BitSlot);
        if (c.named.empty()) {
            EXPECT_TRUE(status.ok()) << status.error().message;
        } else {
            ASSERT_FALSE(status.ok());
            EXPECT_NE(status.error().message.find(c.named), std::string::npos)
                << status.error().message;
        }
    }
}

// The limit of 65535 units is the same one that PlanPackage applies to the text lengths in a
// request.
TEST(PackageText, LimitsTheLengthInUtf16CodeUnits) {
    EXPECT_EQ(PackageText(std::string(65535, 'a'), "--unsupported-text")->size(), 65535u);
    // U+1F600 takes two code units: 32767 of them plus one ASCII letter fit exactly.
    std::string pairs;
    // That makes 32767 * 2 + 1 = 65535 units once the letter is added, and 131069 bytes of UTF-8,
    // so a limit counted in bytes would refuse it. One more letter gives 65536 and is refused
    // below.
    for (int i = 0; i < 32767; ++i) pairs += "\xF0\x9F\x98\x80";
    EXPECT_TRUE(PackageText(pairs + "a", "--wrong-arch-text").ok());
    // In the last case 0xE9 opens a three-byte UTF-8 sequence that never continues. It must be
    // reported as invalid, not replaced or dropped.
    const struct {
        std::string utf8;
        std::string named;
    } kRefused[] = {
        {std::string(65536, 'a'), "65536 UTF-16 code units"},
        {pairs + "ab", "65536 UTF-16 code units"},
        {"caf\xE9", "not valid UTF-8"},
    };
    for (const auto& c : kRefused) {
        auto text = PackageText(c.utf8, "--wrong-arch-text");
        ASSERT_FALSE(text.ok());
        // The caller's option name must open the message, since the same function serves both text
        // options.
        EXPECT_EQ(text.error().message.rfind("--wrong-arch-text: ", 0), 0u);
        EXPECT_NE(text.error().message.find(c.named), std::string::npos) << text.error().message;
    }
}

TEST(InstallerParametersText, TakesAtMost8191CodeUnitsWithoutNul) {
    EXPECT_EQ(*InstallerParametersText("/S /D=C:\\Program Files\\x", "--silent-parameters"),
              u"/S /D=C:\\Program Files\\x");
    EXPECT_EQ(InstallerParametersText("", "--passive-parameters")->size(), 0u);
    EXPECT_EQ(InstallerParametersText(std::string(8191, 'a'), "--silent-parameters")->size(),
              8191u);
    const struct {
        std::string utf8;
        std::string named;
    } kRefused[] = {
        {std::string(8192, 'a'), "8192 UTF-16 code units long, more than 8191"},
        {std::string(4095, 'a') + "\xF0\x9F\x98\x80" + std::string(4095, 'a'), "8192 UTF-16"},
        {std::string("/S\0/NCRC", 8), "NUL character at byte 2"},
        {"/D=caf\xE9", "not valid UTF-8"},
    };
    for (const auto& c : kRefused) {
        auto text = InstallerParametersText(c.utf8, "--passive-parameters");
        ASSERT_FALSE(text.ok()) << c.named;
        EXPECT_EQ(text.error().message.rfind("--passive-parameters: ", 0), 0u);
        EXPECT_NE(text.error().message.find(c.named), std::string::npos) << text.error().message;
    }
}

}  // namespace
}  // namespace stubpack
