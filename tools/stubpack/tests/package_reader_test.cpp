#include "package_reader.h"

#include <gtest/gtest.h>

#include "package/crc32.h"
#include "package_builder.h"
#include "test_support.h"

namespace stubpack {
namespace {

using testing::Bytes;
using testing::ReadFile;
using testing::ScratchFolder;
using testing::WriteFile;

// The package must start right behind this loader, so 1024 is also the expected PackageOffset.
// SyntheticLoader writes fixed fields up to index 281, so the size cannot go below 282.
constexpr std::size_t kLoaderSize = 1024;
// Length of the 0xAB run at the end of the package. The last layout row must have exactly this
// length, and the CRC case for "appended data" relies on these bytes lying outside the covered
// region.
constexpr std::size_t kAppendedSize = 777;

// A package built by BuildPackage from the synthetic loader, held in memory.
class PackageReaderTest : public ::testing::Test {
  protected:
    // gtest creates a new fixture for each test, so each gets its own folder and its own
    // package.exe. The two setup programs are members and therefore already exist when this runs.
    void SetUp() override {
        WriteFile(folder_.Path("loader.exe"), testing::SyntheticLoader(kLoaderSize));
        WriteFile(folder_.Path("setup32.exe"), setup32_);
        WriteFile(folder_.Path("setup64.exe"), setup64_);
        WriteFile(folder_.Path("data.bin"), Bytes(kAppendedSize, 0xAB));
    }

    BuildRequest Request() const {
        BuildRequest request;
        request.outputPath = folder_.Path("package.exe");
        request.loaderPath = folder_.Path("loader.exe");
        request.setup32Path = folder_.Path("setup32.exe");
        request.setup64Path = folder_.Path("setup64.exe");
        request.wrongArchitectureText = u"64-bit only";
        // Stored with its percent signs intact: the first test compares the text read back with
        // this exact string.
        request.unsupportedSystemText = u"Not on %USER%";
        request.appendPath = folder_.Path("data.bin");
        request.lzma.preset = {1, false};
        return request;
    }

    // Uses EXPECT because gtest allows ASSERT only in functions returning void. A failed build is
    // therefore recorded, and the caller goes on with whatever ReadFile finds at the output path.
    Bytes Build(const BuildRequest& request) {
        auto summary = BuildPackage(request, {});
        EXPECT_TRUE(summary.ok()) << summary.error().message;
        return ReadFile(request.outputPath);
    }

    // There is no length check here, so the bytes must reach past the end of the loader header. A
    // finished package does, since the header sits inside the loader's image.
    static package::LoaderHeader LoaderHeaderOf(const Bytes& bytes) {
        return package::DecodeLoaderHeader(bytes.data() + package::kLoaderHeaderOffset);
    }
    static void SetLoaderHeader(Bytes& bytes, const package::LoaderHeader& header) {
        package::EncodeLoaderHeader(header, bytes.data() + package::kLoaderHeaderOffset);
    }

    // `original` with `change` made to its loader header.
    template <typename Change>
    static Bytes WithLoaderHeader(const Bytes& original, Change change) {
        Bytes bytes = original;
        package::LoaderHeader header = LoaderHeaderOf(bytes);
        change(header);
        SetLoaderHeader(bytes, header);
        return bytes;
    }

    // `original` with `change` made to its package header, the CRC brought up to date so only the
    // change matters.
    template <typename Change>
    static Bytes WithPackageHeader(const Bytes& original, Change change) {
        Bytes bytes = original;
        package::LoaderHeader loader = LoaderHeaderOf(bytes);
        std::uint8_t* at = bytes.data() + loader.PackageOffset;
        package::PackageHeader header = package::DecodePackageHeader(at);
        change(header);
        package::EncodePackageHeader(header, at);
        loader.CrcValue = package::CalcCrc32(at, loader.CrcLength);
        SetLoaderHeader(bytes, loader);
        return bytes;
    }

    // Extracts into `program`, as the command extracts into its file.
    static Extraction Extract(const ByteSource& source, bool is64Bit, Bytes& program) {
        return ExtractSetupProgram(source, is64Bit, [&](std::span<const std::uint8_t> piece) {
            program.insert(program.end(), piece.begin(), piece.end());
            return Success();
        });
    }
    static Extraction Extract(const ByteSource& source, bool is64Bit) {
        Bytes program;
        return Extract(source, is64Bit, program);
    }

    // Returns the first check with this name. A missing name is recorded as a failure, and the
    // first check is returned only to have something to refer to, so the list must not be empty.
    // The reference points into the report, which has to outlive it.
    static const CheckResult& Check(const PackageReport& report, std::string_view name) {
        for (const CheckResult& check : report.checks) {
            if (check.name == name) return check;
        }
        ADD_FAILURE() << "no check " << name;
        return report.checks.front();
    }

    ScratchFolder folder_;
    // The two lengths differ, so a mix-up of the variants cannot go unnoticed on extraction. The
    // second argument is only the seed for the generated bytes.
    const Bytes setup32_ = testing::SampleProgram(40000, 32);
    const Bytes setup64_ = testing::SampleProgram(70000, 64);
};

TEST_F(PackageReaderTest, ABuiltPackagePassesEveryCheckAndShowsItsParts) {
    const Bytes bytes = Build(Request());
    const MemorySource source(bytes);
    const PackageReport report = VerifyPackage(source);
    EXPECT_EQ(report.verdict, LoaderVerdict::kAccepted);
    std::vector<std::string> names;
    for (const CheckResult& check : report.checks) {
        EXPECT_EQ(check.state, CheckState::kPassed) << check.name << ": " << check.detail;
        names.push_back(check.name);
    }
    // The loader's order.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "loader header", "loader image", "file size", "CRC", "package header",
                         "extension table", "setup programs", "wrong-architecture text",
                         "unsupported-system text", "decode 32-bit setup program",
                         "decode 64-bit setup program"}));
    ASSERT_TRUE(report.unsupportedSystemText);
    EXPECT_EQ(*report.unsupportedSystemText, u"Not on %USER%");
    EXPECT_EQ(*report.wrongArchitectureText, u"64-bit only");

    // The layout covers the file from 0 to its end, part after part.
    std::uint64_t position = 0;
    std::vector<std::string> contents;
    for (const LayoutRow& row : report.layout) {
        EXPECT_EQ(row.offset, position) << row.content;
        position += row.length;
        contents.push_back(row.content.substr(0, row.content.find(" (")));
    }
    EXPECT_EQ(position, bytes.size());
    EXPECT_EQ(contents, (std::vector<std::string>{
                            "loader executable", "package header",
                            "compressed 32-bit setup program", "compressed 64-bit setup program",
                            "wrong-architecture text", "unsupported-system text",
                            "data the loader never reads, up to the minimum file size"}));
    EXPECT_EQ(report.layout.back().length, kAppendedSize);

    // Extraction gives back the inputs.
    for (const bool is64Bit : {false, true}) {
        Bytes program;
        const Extraction extraction = Extract(source, is64Bit, program);
        ASSERT_EQ(extraction.outcome, Extraction::Outcome::kExtracted) << extraction.problem;
        EXPECT_EQ(program, is64Bit ? setup64_ : setup32_);
        EXPECT_EQ(extraction.size, program.size());
    }
}

TEST_F(PackageReaderTest, EveryByteOfTheCoveredRegionIsCheckedAndNoneBehindIt) {
    const Bytes original = Build(Request());
    const package::LoaderHeader loader = LoaderHeaderOf(original);
    // With an empty region, coveredEnd - 1 would be the last byte of the loader and the case table
    // below would make no sense.
    ASSERT_GT(loader.CrcLength, 0u);
    // Widened to 64 bits before adding, since the sum of two 32-bit fields could wrap.
    const std::uint64_t coveredEnd = std::uint64_t{loader.PackageOffset} + loader.CrcLength;
    // The verdict column also gives the expected state of the CRC check. Byte 200 lies behind the
    // loader header, which ends at 152, and before PackageOffset at 1024, so the CRC does not see
    // it.
    const struct {
        std::uint64_t offset;
        LoaderVerdict verdict;
    } kCases[] = {
        {loader.PackageOffset, LoaderVerdict::kReadError},       // first byte of the header
        {loader.PackageOffset + 17, LoaderVerdict::kReadError},  // ElevationMode
        {loader.PackageOffset + 500, LoaderVerdict::kReadError},
        {coveredEnd - 1, LoaderVerdict::kReadError},  // last covered byte
        {coveredEnd, LoaderVerdict::kAccepted},       // appended data
        {original.size() - 1, LoaderVerdict::kAccepted},
        {200, LoaderVerdict::kAccepted},  // the loader's image
    };
    for (const auto& c : kCases) {
        Bytes bytes = original;
        // One flipped bit is enough, because a CRC-32 detects any single-bit error. Each case
        // starts from a new copy, so flips do not add up.
        bytes[c.offset] ^= 0x01;
        const PackageReport report = InspectPackage(MemorySource(bytes));
        EXPECT_EQ(report.verdict, c.verdict) << "byte " << c.offset;
        const CheckResult& crc = Check(report, "CRC");
        EXPECT_EQ(crc.state,
                  c.verdict == LoaderVerdict::kAccepted ? CheckState::kPassed : CheckState::kFailed)
            << "byte " << c.offset;
    }
}

TEST_F(PackageReaderTest, IntegrityFailuresGiveTheLoadersOutcome) {
    const Bytes original = Build(Request());
    const package::LoaderHeader loader = LoaderHeaderOf(original);
    const auto withHeader = [&](auto change) { return WithLoaderHeader(original, change); };
    const auto cut = [&](std::size_t size) {
        return Bytes(original.begin(), original.begin() + size);
    };
    const struct {
        Bytes bytes;
        std::string failedCheck;
        LoaderVerdict verdict;
        std::string why;
    } kCases[] = {
        {cut(151), "loader header", LoaderVerdict::kReadError, "shorter than 152 bytes"},
        {cut(0), "loader header", LoaderVerdict::kReadError, "empty file"},
        {testing::SyntheticLoader(), "loader header", LoaderVerdict::kReadError,
         "a loader without a package"},
        {cut(original.size() - 1), "file size", LoaderVerdict::kTruncated, "one byte short"},
        {cut(loader.PackageOffset + 100), "file size", LoaderVerdict::kTruncated,
         "cut inside the covered region: truncation, not read error"},
        {withHeader([](auto& h) { h.CrcLength = 0x80000000u; }), "CRC", LoaderVerdict::kReadError,
         "CrcLength 2^31"},
        {withHeader([&](auto& h) {
             h.CrcLength = static_cast<std::uint32_t>(original.size() - h.PackageOffset + 1);
         }),
         "CRC", LoaderVerdict::kReadError, "covered region past the end of the file"},
        {withHeader([](auto& h) { h.CrcValue ^= 1; }), "CRC", LoaderVerdict::kReadError,
         "CRC mismatch"},
        {withHeader([](auto& h) { h.CrcLength = 0, h.CrcValue = 1; }), "CRC",
         LoaderVerdict::kReadError, "empty region with a nonzero CRC"},
        {withHeader([&](auto& h) {
             h.PackageOffset = static_cast<std::uint32_t>(original.size() - 10);
             h.CrcLength = 0, h.CrcValue = 0;
         }),
         "package header", LoaderVerdict::kReadError, "package header past the end"},
        {withHeader([](auto& h) { h.FileSizeLow = 0xFFFFFFFF, h.FileSizeHigh = 7; }), "file size",
         LoaderVerdict::kTruncated, "minimum file size above 4 GiB"},
        {withHeader([&](auto& h) {
             h.DetachedFileSize = static_cast<std::uint32_t>(original.size() + 1);
         }),
         "file size", LoaderVerdict::kTruncated, "detached size one byte too large"},
    };
    for (const auto& c : kCases) {
        const PackageReport report = VerifyPackage(MemorySource(c.bytes));
        EXPECT_EQ(report.verdict, c.verdict) << c.why;
        const CheckResult* firstFailure = nullptr;
        for (const CheckResult& check : report.checks) {
            if (check.state == CheckState::kFailed && firstFailure == nullptr)
                firstFailure = &check;
        }
        ASSERT_NE(firstFailure, nullptr) << c.why;
        EXPECT_EQ(firstFailure->name, c.failedCheck) << c.why << ": " << firstFailure->detail;

        const Extraction extraction = Extract(MemorySource(c.bytes), false);
        EXPECT_EQ(extraction.outcome, Extraction::Outcome::kRefused) << c.why;
        EXPECT_EQ(extraction.verdict, c.verdict) << c.why;
    }
}

TEST_F(PackageReaderTest, PassesWhatTheLoaderAccepts) {
    const Bytes original = Build(Request());
    const auto withHeader = [&](auto change) { return WithLoaderHeader(original, change); };
    Bytes longer = original;
    longer.insert(longer.end(), 5000, 0);
    const struct {
        Bytes bytes;
        std::string why;
    } kCases[] = {
        {longer, "bytes behind the minimum file size"},
        {withHeader([](auto& h) { h.CrcLength = 0, h.CrcValue = 0; }), "nothing covered"},
        {withHeader([&](auto& h) {
             h.DetachedFileSize = static_cast<std::uint32_t>(original.size());
             h.FileSizeLow = 0xFFFFFFFF, h.FileSizeHigh = 0xFFFF;
         }),
         "detached: FileSizeLow and FileSizeHigh are not looked at"},
        {withHeader([&](auto& h) { h.FileSizeLow = 0, h.FileSizeHigh = 0xFFFFFFFF; }),
         "FileSizeHigh compared as a signed number"},
    };
    for (const auto& c : kCases) {
        const PackageReport report = VerifyPackage(MemorySource(c.bytes));
        EXPECT_EQ(report.verdict, LoaderVerdict::kAccepted) << c.why;
    }
}

TEST_F(PackageReaderTest, RequirementsAndDecodingFailuresAreReadErrors) {
    const Bytes original = Build(Request());
    const package::LoaderHeader loader = LoaderHeaderOf(original);
    const auto withPackageHeader = [&](auto change) { return WithPackageHeader(original, change); };
    // The last compressed byte of the 32-bit program, in the range coder's flush, with a bit
    // flipped: every byte of the program still comes out, but its stream does not end cleanly.
    const auto withFlushDamaged = [&] {
        Bytes bytes = original;
        std::uint8_t* at = bytes.data() + loader.PackageOffset;
        const package::VariantRecord setup32 = package::DecodePackageHeader(at).Setup32;
        bytes[setup32.Offset + setup32.PackedSize - 1] ^= 0x01;
        package::LoaderHeader updated = loader;
        updated.CrcValue = package::CalcCrc32(at, loader.CrcLength);
        SetLoaderHeader(bytes, updated);
        return bytes;
    };
    const std::uint32_t size = static_cast<std::uint32_t>(original.size());
    const struct {
        Bytes bytes;
        std::string failedCheck;
        std::string why;
    } kCases[] = {
        {withFlushDamaged(), "decode 32-bit setup program", "no clean end behind the last byte"},
        {withPackageHeader([](auto& h) { h.Setup32.Offset = 0, h.Setup64.Offset = 0; }),
         "setup programs", "neither setup program"},
        {withPackageHeader([](auto& h) { h.Setup32.Offset = 0, h.Setup64.Offset = 0xFFFFFFFF; }),
         "setup programs", "no 32-bit program and the 64-bit refusal marker"},
        {withPackageHeader([&](auto& h) { h.WrongArchitectureMessage.TextOffset = size; }),
         "wrong-architecture text", "text starts at the end of the file"},
        {withPackageHeader([&](auto& h) { h.UnsupportedSystemMessage.TextOffset = size - 2; }),
         "unsupported-system text", "text runs past the end of the file"},
        {withPackageHeader([](auto& h) { h.Setup32.UnpackedSize += 1; }),
         "decode 32-bit setup program", "stream ends before UnpackedSize"},
        {withPackageHeader([](auto& h) { h.Setup64.UnpackedSize -= 1; }),
         "decode 64-bit setup program", "UnpackedSize smaller than the stream"},
        {withPackageHeader([](auto& h) { h.Setup64.PackedSize -= 20; }),
         "decode 64-bit setup program", "compressed bytes cut short"},
        {withPackageHeader([&](auto& h) { h.Setup32.PackedSize = size; }),
         "decode 32-bit setup program", "compressed bytes past the end of the file"},
        {withPackageHeader([](auto& h) { h.Setup32.Offset = 0x80000000u; }),
         "decode 32-bit setup program", "offset 2^31"},
        {withPackageHeader([](auto& h) { h.LzmaProperties[0] = 225; }),
         "decode 32-bit setup program", "properties byte 225"},
        {withPackageHeader([](auto& h) { h.LzmaProperties[4] = 0x80; }),
         "decode 32-bit setup program", "dictionary 2^31"},
    };
    for (const auto& c : kCases) {
        const PackageReport report = VerifyPackage(MemorySource(c.bytes));
        EXPECT_EQ(report.verdict, LoaderVerdict::kReadError) << c.why;
        EXPECT_EQ(Check(report, "CRC").state, CheckState::kPassed) << c.why;
        EXPECT_EQ(Check(report, c.failedCheck).state, CheckState::kFailed) << c.why;
        // Inspection does not decode, so it only sees the record problems.
        const bool decoding = c.failedCheck.starts_with("decode");
        EXPECT_EQ(InspectPackage(MemorySource(c.bytes)).verdict,
                  decoding ? LoaderVerdict::kAccepted : LoaderVerdict::kReadError)
            << c.why;
    }
}

// The package's bytes followed by zeros up to `size`, as if the file were that long.
class LongFileSource final : public ByteSource {
  public:
    // Keeps a reference, so the bytes must outlive the source. The length is only a number: a file
    // of 3 GiB needs no 3 GiB of memory.
    LongFileSource(const Bytes& bytes, std::uint64_t size) : bytes_(bytes), size_(size) {}
    std::uint64_t Size() const override { return size_; }
    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* buffer,
                       std::size_t count) const override {
        // Must come first: for an offset beyond the end, size_ - offset would wrap to a huge
        // value.
        if (offset >= size_) return 0;
        // The minimum is taken in 64 bits and only then narrowed. With 10 bytes left and a count
        // of 100, n is 10.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
        for (std::size_t i = 0; i < n; ++i) {
            buffer[i] = offset + i < bytes_.size() ? bytes_[offset + i] : 0;
        }
        return n;
    }

  private:
    const Bytes& bytes_;
    std::uint64_t size_;
};

TEST_F(PackageReaderTest, NothingIsReadAtOrBeyond2To31EvenInALargerFile) {
    const Bytes original = Build(Request());
    const package::LoaderHeader loader = LoaderHeaderOf(original);
    const std::uint64_t kFileSize = 3ull << 30;
    EXPECT_EQ(VerifyPackage(LongFileSource(original, kFileSize)).verdict, LoaderVerdict::kAccepted);

    const auto withPackageHeader = [&](auto change) { return WithPackageHeader(original, change); };
    Bytes packageOffset = original;
    package::LoaderHeader moved = loader;
    moved.PackageOffset = 0x80000000u;
    moved.CrcLength = 0, moved.CrcValue = 0;
    SetLoaderHeader(packageOffset, moved);
    const struct {
        Bytes bytes;
        std::string failedCheck;
    } kCases[] = {
        {withPackageHeader([](auto& h) { h.Setup32.Offset = 0x80000000u; }),
         "decode 32-bit setup program"},
        {withPackageHeader([](auto& h) { h.Setup64.Offset = 0xFFFFFFFEu; }),
         "decode 64-bit setup program"},
        {withPackageHeader([](auto& h) { h.UnsupportedSystemMessage.TextOffset = 0x80000000u; }),
         "unsupported-system text"},
        {packageOffset, "CRC"},
    };
    for (const auto& c : kCases) {
        const PackageReport report = VerifyPackage(LongFileSource(c.bytes, kFileSize));
        EXPECT_EQ(report.verdict, LoaderVerdict::kReadError) << c.failedCheck;
        const CheckResult& check = Check(report, c.failedCheck);
        EXPECT_EQ(check.state, CheckState::kFailed) << c.failedCheck;
        EXPECT_NE(check.detail.find("2^31"), std::string::npos) << check.detail;
    }
}

TEST_F(PackageReaderTest, FieldsTheLoaderDoesNotReadChangeNothing) {
    const Bytes original = Build(Request());
    const package::LoaderHeader loader = LoaderHeaderOf(original);
    Bytes bytes = original;
    std::uint8_t* at = bytes.data() + loader.PackageOffset;
    package::PackageHeader header = package::DecodePackageHeader(at);
    // Points far behind the end of the file, so a reader that used the field would fail. The
    // builder does use it, as the end of the region covered with kLoaderData.
    header.LoaderDataEnd = 0xDEADBEEF;
    header.Reserved.fill(0x5A);
    package::EncodePackageHeader(header, at);
    package::LoaderHeader updated = loader;
    // Both edited fields lie in the covered region, so without this the CRC check would fail
    // first.
    updated.CrcValue = package::CalcCrc32(at, loader.CrcLength);
    SetLoaderHeader(bytes, updated);
    EXPECT_EQ(VerifyPackage(MemorySource(bytes)).verdict, LoaderVerdict::kAccepted);
}

TEST_F(PackageReaderTest, ExtractionOfAMissingVariant) {
    BuildRequest request = Request();
    request.setup64Path.reset();
    request.refuse64Bit = true;
    const Bytes bytes = Build(request);
    const PackageReport report = InspectPackage(MemorySource(bytes));
    EXPECT_EQ(report.packageHeader->Setup64.Offset, 0xFFFFFFFFu);
    EXPECT_EQ(report.verdict, LoaderVerdict::kAccepted);
    EXPECT_EQ(Extract(MemorySource(bytes), true).outcome, Extraction::Outcome::kAbsent);
    Bytes program;
    const Extraction extraction = Extract(MemorySource(bytes), false, program);
    ASSERT_EQ(extraction.outcome, Extraction::Outcome::kExtracted);
    EXPECT_EQ(program, setup32_);
}

TEST_F(PackageReaderTest, BuildWritesTheCrcAndSizesTheLoaderChecks) {
    const struct {
        CrcCover cover;
        bool detached;
    } kCases[] = {
        {{CrcCover::Kind::kLoaderData, 0}, false},
        {{CrcCover::Kind::kAll, 0}, false},
        {{CrcCover::Kind::kBytes, 0}, false},
        {{CrcCover::Kind::kBytes, 12345}, true},
    };
    for (const auto& c : kCases) {
        BuildRequest request = Request();
        request.crcCover = c.cover;
        request.detached = c.detached;
        const Bytes bytes = Build(request);
        const package::LoaderHeader loader = LoaderHeaderOf(bytes);
        const package::PackageHeader header =
            package::DecodePackageHeader(bytes.data() + loader.PackageOffset);
        EXPECT_EQ(loader.PackageOffset, kLoaderSize);
        const std::uint64_t expectedLength =
            c.cover.kind == CrcCover::Kind::kLoaderData ? header.LoaderDataEnd - kLoaderSize
            : c.cover.kind == CrcCover::Kind::kAll      ? bytes.size() - kLoaderSize
                                                        : c.cover.bytes;
        EXPECT_EQ(loader.CrcLength, expectedLength);
        EXPECT_EQ(loader.CrcValue,
                  package::CalcCrc32(bytes.data() + loader.PackageOffset, loader.CrcLength));
        EXPECT_EQ(package::MinimumFileSize(loader), bytes.size());
        EXPECT_EQ(loader.DetachedFileSize != 0, c.detached);
        EXPECT_EQ(VerifyPackage(MemorySource(bytes)).verdict, LoaderVerdict::kAccepted);
        // The PE checksum covers the whole package, as Windows computes it: the 16-bit words
        // with the field as zero, carries added back in, plus the length.
        constexpr std::size_t kChecksumField = 256 + 24 + 64;
        Bytes zeroed = bytes;
        std::fill_n(zeroed.begin() + kChecksumField, 4, 0);
        if (zeroed.size() % 2 != 0) zeroed.push_back(0);
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < zeroed.size(); i += 2) sum += zeroed[i] | zeroed[i + 1] << 8;
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        EXPECT_EQ(package::ReadUint32(bytes.data() + kChecksumField), sum + bytes.size());
        // The loader's image is copied unchanged apart from the loader header and checksum.
        Bytes image(zeroed.begin(), zeroed.begin() + kLoaderSize);
        std::fill(image.begin() + 128, image.begin() + 152, 0);
        EXPECT_EQ(image, testing::SyntheticLoader(kLoaderSize));
    }
}

// Reads like its bytes, but fails from `failFrom` on.
class FailingSource final : public ByteSource {
  public:
    FailingSource(const Bytes& bytes, std::uint64_t failFrom)
        : bytes_(bytes), failFrom_(failFrom) {}
    // Reports the full length, so a read that comes up short looks like a failure and not like the
    // end of the file.
    std::uint64_t Size() const override { return bytes_.size(); }
    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* buffer,
                       std::size_t count) const override {
        // Delivers what lies before failFrom_ and nothing from there on. With failFrom_ 1048576, a
        // read of 1000 bytes at 1048000 is cut to 576, and one at 1048576 to 0.
        if (offset + count > failFrom_) count = offset < failFrom_ ? failFrom_ - offset : 0;
        return MemorySource(bytes_).ReadAt(offset, buffer, count);
    }

  private:
    const Bytes& bytes_;
    std::uint64_t failFrom_;
};

TEST(AddDigests, HashesEachRowAcrossPiecesAndSkipsRowsPastTheEnd) {
    // 600,000 bytes 'z', the published 1,000,000 bytes 'a' (across the first 1 MiB piece), "abc".
    Bytes bytes(600000, 'z');
    bytes.insert(bytes.end(), 1000000, 'a');
    bytes.insert(bytes.end(), {'a', 'b', 'c'});
    PackageReport report;
    // The bytes number 1,600,003. The rows are neither sorted nor disjoint, and the empty one sits
    // right at the end, which is still in range. The last row would end at 1,600,004, one byte too
    // far.
    report.layout = {
        {600000, 1000000, "a million a"}, {1600000, 3, "abc"}, {1600003, 0, "empty"},
        {1599999, 3, "overlap"},  // "aab", also inside the rows before
        {1600000, 4, "past the end"},
    };
    ASSERT_TRUE(AddDigests(MemorySource(bytes), report).ok());
    // One entry per row, in row order. The row past the end keeps its place, so an index means the
    // same row in both lists.
    EXPECT_EQ(report.layoutSha256,
              (std::vector<std::string>{
                  "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
                  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                  "38760eabb666e8e61ee628a17c4090cc50728e095ff24218119d51bd22475363",
                  "",
              }));
    // The digest of the whole input, including the 600,000 leading bytes that belong to no row.
    EXPECT_EQ(report.sha256, "3e51e5924b225395884b45e2575239de03911fde01b0816680c31dec57c0f3b3");

    // A read that fails leaves no digests behind.
    PackageReport failed;
    failed.layout = report.layout;
    // The first 1 MiB piece is read in full and the next read fails, at a point where hashing is
    // already under way. The error must name the offset, 1048576.
    const auto status = AddDigests(FailingSource(bytes, 1 << 20), failed);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message.find("1048576"), std::string::npos) << status.error().message;
    EXPECT_EQ(failed.sha256, "");
    EXPECT_TRUE(failed.layoutSha256.empty());
}

}  // namespace
}  // namespace stubpack
