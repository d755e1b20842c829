// Damaged packages: real packages made by stubpack's builder, changed byte by byte and cut
// short, run through the whole loader on the simulated Windows. Every case must end exactly as
// the package rules say (tests/sim/expected_outcome.h works that out from the bytes alone), and
// must fall into the kind of end decided here, field by field: which message, or an end exactly
// like the intact package's where the loader does not read the byte or the change cannot matter
// on that machine.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/sim/expected_outcome.h"
#include "tests/sim/stubpack_package.h"
#include "tests/sim/test_package.h"
#include "tests/unit/sim_fixture.h"

namespace {

namespace ex = sim::expected;
using ex::Expected;

constexpr std::uint32_t kSetupExitCode = 3010;

// --- Machines and packages -----------------------------------------------------------------

enum class Gate { kNone, kArchitecture, kVersion };  // which gate stops the intact package

struct Scenario {
    const char* name;
    const sim::StubpackPackage* package;
    void (*prepare)();
    Gate stops;
    int chosen;           // 32 or 64: the build the intact package runs (when no gate stops it)
    unsigned versionBit;  // the SupportedSystems bit this machine's version is judged by
    std::optional<std::uint32_t> releaseId;  // Windows 10: the release the registry reports
};

void Windows10x64() {
    sim::State().registryValues[u"ReleaseId"] = sim::Utf16Bytes(u"1909");
}
void WindowsXp32() {
    sim::State().version = {true, 2, 5, 1};
    sim::State().wow64 = {false, false, false};
}
// Run by a deployment tool as a service, in session 0 with its output redirected: no message
// may wait in a box there.
void Windows2000() {
    sim::State().version = {true, 2, 5, 0};
    sim::State().extendedVersion = {true, 4};
    sim::State().wow64 = {false, false, false};
    sim::State().windowStation = {true, false};
    sim::State().session = 0;
    sim::State().standardErrorValid = true;
}

// Both builds and both texts; the CRC covers everything the loader reads.
const sim::StubpackPackage& BothBuilds() {
    static const sim::StubpackPackage package = sim::MakeStubpackPackage({});
    return package;
}

// The same as LZMA1, as every package before LZMA2 was made.
const sim::StubpackPackage& BothBuildsLzma1() {
    static const sim::StubpackPackage package = [] {
        sim::StubpackOptions options;
        options.form = package::StreamForm::kLzma1;
        return sim::MakeStubpackPackage(options);
    }();
    return package;
}

// A detached 32-bit package that refuses 64-bit Windows; the CRC covers the appended data too.
const sim::StubpackPackage& RefusesWindows64() {
    static const sim::StubpackPackage package = [] {
        sim::StubpackOptions options;
        options.setup64Size = 0;
        options.refuse64Bit = true;
        options.detached = true;
        options.coverAll = true;
        return sim::MakeStubpackPackage(options);
    }();
    return package;
}

std::vector<Scenario> Scenarios() {
    return {
        {"both builds, 64-bit Windows 10 1909", &BothBuilds(), Windows10x64, Gate::kNone, 64, 10,
         1909},
        {"both builds, 32-bit Windows XP", &BothBuilds(), WindowsXp32, Gate::kNone, 32, 5, {}},
        {"both builds, LZMA1, 64-bit Windows 10 1909", &BothBuildsLzma1(), Windows10x64,
         Gate::kNone, 64, 10, 1909},
        {"both builds, Windows 2000 (not supported), in session 0",
         &BothBuilds(),
         Windows2000,
         Gate::kVersion,
         32,
         4,
         {}},
        {"refuses 64-bit, on 64-bit Windows 10", &RefusesWindows64(), Windows10x64,
         Gate::kArchitecture, 32, 10, 1909},
        {"refuses 64-bit, detached, on 32-bit Windows XP",
         &RefusesWindows64(),
         WindowsXp32,
         Gate::kNone,
         32,
         5,
         {}},
    };
}

// --- Running and judging ----------------------------------------------------------------------

// The kinds of end a damaged package can have, relative to the intact package on the same machine.
enum class Kind {
    kReadError,
    kTruncated,
    kAsIntact,       // exactly the intact package's end
    kDetachedStart,  // the intact start, but not waited for: the copy stays
    kWaitedStart,    // the intact start, now waited for and cleaned up
    kOtherCopy,      // the intact start, with a different copy
    kOtherStart,     // a start where the intact package has none
    kPackageText,    // a package text other than the intact package's end
    kSomethingElse,
};

const char* KindName(Kind kind) {
    static const char* const kNames[] = {"read error",     "truncated",    "as intact",
                                         "detached start", "waited start", "other copy",
                                         "other start",    "package text", "something else"};
    return kNames[static_cast<int>(kind)];
}

Kind Classify(const Expected& e, const Expected& intact) {
    using End = Expected::End;
    if (e.end == End::kBox && !e.start && e.boxText == ex::kReadError) return Kind::kReadError;
    if (e.end == End::kBox && e.boxText == ex::kTruncated) return Kind::kTruncated;
    if (ex::SameEnd(e, intact)) return Kind::kAsIntact;
    const bool sameStart = e.start && intact.start && ex::SameStart(*e.start, *intact.start);
    if (e.end == End::kStarted && intact.end == End::kStarted && sameStart) {
        if (e.copy != intact.copy) return Kind::kOtherCopy;
        if (!e.waited && e.copyLeft && e.exitCode == 0 && intact.waited)
            return Kind::kDetachedStart;
        if (e.waited && !e.copyLeft && !intact.waited) return Kind::kWaitedStart;
    }
    if (e.end == End::kStarted && intact.end == End::kBox) return Kind::kOtherStart;
    if (e.end == End::kBox &&
        (e.exitCode == ex::kExitUnsupportedSystem || e.exitCode == ex::kExitWrongArchitecture)) {
        return Kind::kPackageText;
    }
    return Kind::kSomethingElse;
}

void Prepare(const Scenario& scenario, const sim::Bytes& file) {
    sim::Reset();
    scenario.prepare();
    sim::State().setupExitCode = kSetupExitCode;
    sim::AddFile(sim::State().modulePath, file);
}

Expected PredictFor(const Scenario& scenario, const sim::Bytes& file) {
    Prepare(scenario, file);
    return ex::Predict({});
}

// Runs `file` on the scenario's machine: the loader must end exactly as predicted, and the
// prediction must be of one of the kinds `allowed`. Returns the kind, for the callers' tallies.
Kind Judge(const Scenario& scenario, const Expected& intact, const sim::Bytes& file,
           std::set<Kind> allowed, const std::string& change) {
    Prepare(scenario, file);
    const Expected expected = ex::Predict({});
    const ex::PathSet before = ex::FilesOnDisk();
    const sim::Outcome outcome = sim::RunLoader();
    const Kind kind = Classify(expected, intact);
    const std::string mismatch = ex::Mismatch(expected, outcome, before);
    EXPECT_EQ(mismatch, "") << scenario.name << ": " << change;
    EXPECT_TRUE(allowed.count(kind) != 0) << scenario.name << ": " << change << " ends as "
                                          << KindName(kind) << " (" << expected.why << ")";
    return kind;
}

std::uint32_t Field32(const sim::Bytes& file, std::size_t at) {
    return ex::U32(file, at);
}

void PutField32(sim::Bytes& file, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The file with the CRC recomputed over its covered region, as a builder would write it.
sim::Bytes WithCrcRecomputed(sim::Bytes file) {
    const std::uint32_t offset = Field32(file, 128), length = Field32(file, 132);
    PutField32(file, 136, static_cast<std::uint32_t>(crc32(0, file.data() + offset, length)));
    return file;
}

// The single-byte changes tried at every position.
constexpr std::uint8_t kChanges[] = {0x01, 0x80, 0xFF};

std::string Change(std::size_t at, std::uint8_t mask) {
    return "byte " + std::to_string(at) + " ^ " + std::to_string(mask);
}

class DamagedPackageTest : public SimulatedWindowsTest {
  protected:
    std::vector<std::u16string> BoxTexts() {
        std::vector<std::u16string> texts;
        for (const sim::MessageBoxRecord& box : windows().messageBoxes) texts.push_back(box.text);
        return texts;
    }
};

// --- The intact packages ------------------------------------------------------------------------

TEST_F(DamagedPackageTest, TheIntactPackagesEndAsTheirMachinesDecide) {
    struct Want {
        bool started;
        std::u16string boxText;
        std::uint32_t exitCode;
        int build;
    };
    const Want wants[] = {
        {true, u"", kSetupExitCode, 64},
        {true, u"", kSetupExitCode, 32},
        {true, u"", kSetupExitCode, 64},  // LZMA1
        {false, u"Windows 2000 is not supported.  (Windows 2000, %User%)", 1654, 0},
        {false, u"This package needs 64-bit Windows. %USER%", 1633, 0},
        {true, u"", 0, 32},  // detached: 0 at once
    };
    const std::vector<Scenario> scenarios = Scenarios();
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        const Scenario& s = scenarios[i];
        SCOPED_TRACE(s.name);
        const Expected intact = PredictFor(s, s.package->file);
        const sim::Outcome outcome = sim::RunLoader();
        EXPECT_EQ(outcome.exitCode, wants[i].exitCode);
        EXPECT_EQ(outcome.returned, wants[i].started);
        EXPECT_EQ(intact.exitCode, wants[i].exitCode);
        if (wants[i].started) {
            ASSERT_EQ(windows().writtenCopies.size(), 1u);
            EXPECT_EQ(windows().writtenCopies[0],
                      wants[i].build == 64 ? s.package->setup64 : s.package->setup32);
            EXPECT_EQ(intact.copy, windows().writtenCopies[0]);
        } else {
            // In session 0 the text is recorded, never shown.
            const std::vector<std::u16string>& shown =
                intact.unattended ? windows().eventRecords : BoxTexts();
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(intact.unattended ? sim::ReadBack(shown[0]).firstLine : shown[0],
                      (intact.unattended ? windows().modulePath + u": " : u"") + wants[i].boxText);
            EXPECT_EQ(intact.boxText, wants[i].boxText);
            EXPECT_TRUE(windows().starts.empty());
        }
    }
}

// --- The loader header ------------------------------------------------------------------------

TEST_F(DamagedPackageTest, EveryByteOfTheLoaderHeader) {
    for (const Scenario& s : Scenarios()) {
        const sim::Bytes& original = s.package->file;
        const Expected intact = PredictFor(s, original);
        const std::uint64_t fileSize = original.size();
        for (std::size_t at = 128; at < 152; ++at) {
            for (std::uint8_t mask : kChanges) {
                sim::Bytes file = original;
                file[at] ^= mask;
                const std::uint32_t low = Field32(file, 140), high = Field32(file, 144),
                                    detached = Field32(file, 148);
                Kind want = Kind::kReadError;  // PackageOffset, CrcLength, CrcValue
                if (at >= 140) {
                    // The minimum file size: DetachedFileSize against the low half, or else
                    // FileSizeHigh:FileSizeLow as a signed 64-bit number. A negative one never
                    // makes a file too short.
                    const auto minimum =
                        static_cast<std::int64_t>((std::uint64_t{high} << 32) | low);
                    const bool tooShort = detached != 0
                                              ? detached > fileSize
                                              : minimum > static_cast<std::int64_t>(fileSize);
                    const bool wasDetached = s.package->options.detached;
                    const bool isDetached = detached != 0;
                    const bool started = intact.end == Expected::End::kStarted;
                    want = tooShort                                ? Kind::kTruncated
                           : !started || wasDetached == isDetached ? Kind::kAsIntact
                           : isDetached                            ? Kind::kDetachedStart
                                                                   : Kind::kWaitedStart;
                }
                Judge(s, intact, file, {want}, Change(at, mask));
            }
        }
    }
}

// --- The package header -------------------------------------------------------------------------

TEST_F(DamagedPackageTest, EveryByteOfThePackageHeaderBreaksTheCrc) {
    for (const Scenario& s : Scenarios()) {
        const sim::Bytes& original = s.package->file;
        const Expected intact = PredictFor(s, original);
        const std::size_t header = Field32(original, 128);
        for (std::size_t at = header; at < header + 70; ++at) {
            for (std::uint8_t mask : kChanges) {
                sim::Bytes file = original;
                file[at] ^= mask;
                Judge(s, intact, file, {Kind::kReadError}, Change(at, mask));
            }
        }
    }
}

// With the CRC made to match again, as a builder that wrote the wrong field would: each field
// acts, or does not, by what it means on that machine.
TEST_F(DamagedPackageTest, EveryByteOfThePackageHeaderWithTheCrcMadeToMatch) {
    const std::set<Kind> kDecoded = {Kind::kReadError, Kind::kAsIntact, Kind::kOtherCopy};
    const std::set<Kind> kText = {Kind::kPackageText, Kind::kReadError};
    std::map<Kind, int> tally;
    for (const Scenario& s : Scenarios()) {
        const sim::Bytes& original = s.package->file;
        const Expected intact = PredictFor(s, original);
        const std::size_t header = Field32(original, 128);
        const ex::Header h0 = ex::ReadHeader(original, header);
        for (std::size_t field = 0; field < 70; ++field) {
            for (std::uint8_t mask : kChanges) {
                sim::Bytes file = original;
                file[header + field] ^= mask;
                file = WithCrcRecomputed(file);
                const ex::Header h = ex::ReadHeader(file, header);
                std::set<Kind> want = {Kind::kAsIntact};
                if (field >= 46 && field < 52) {
                    // The extension record, of a package without a table, read before the
                    // gates: one that reaches outside the covered region is refused; an empty
                    // table inside it is none.
                    const bool inside =
                        h.tableOffset >= header &&
                        h.tableOffset + h.tableLength <= header + Field32(original, 132);
                    want = {inside && h.tableLength == 0 ? Kind::kAsIntact : Kind::kReadError};
                } else if (s.stops == Gate::kArchitecture) {
                    // Refused before anything else is looked at. Setup64's marker changed into a
                    // position makes both builds present: 64-bit Windows takes Setup64, whose
                    // new Offset is at 2^31 - 1 or more with nothing to read there.
                    if (field >= 30 && field < 34) want = {Kind::kReadError};
                    if (field >= 58 && field < 64) want = kText;
                } else if (field < 5) {
                    if (s.stops == Gate::kNone) want = kDecoded;
                } else if (field < 13) {
                    const bool had = (h0.systems >> s.versionBit) & 1;
                    const bool has = (h.systems >> s.versionBit) & 1;
                    if (had && !has) want = {Kind::kPackageText};
                    if (!had && has) want = {Kind::kOtherStart};  // Windows 2000 with SP4 now runs
                } else if (field < 17) {
                    if (s.releaseId &&
                        (h.minRelease > *s.releaseId || h.maxRelease < *s.releaseId)) {
                        want = {Kind::kPackageText};
                    }
                } else if (field == 17) {
                    // ElevationMode: no silent switch, so every mode appends " /noadmin"; on XP
                    // the start is direct.
                } else if (field < 30) {
                    if (s.stops == Gate::kNone && s.chosen == 32) want = kDecoded;
                } else if (field < 42) {
                    if (s.stops == Gate::kNone && s.chosen == 64) want = kDecoded;
                } else if (field < 46) {
                    // LoaderDataEnd: never read.
                } else if (field < 58) {
                    // The reserved bytes: never read.
                } else if (field < 64) {
                    // WrongArchitectureMessage: shown only by the architecture gate.
                } else if (s.stops == Gate::kVersion) {
                    want = kText;
                }
                ++tally[Judge(
                    s, intact, file, want,
                    "header field byte " + std::to_string(field) + " ^ " + std::to_string(mask))];
            }
        }
    }
    // The sweep reaches every kind of end the fields can lead to.
    for (Kind kind : {Kind::kReadError, Kind::kAsIntact, Kind::kOtherStart, Kind::kPackageText}) {
        EXPECT_GT(tally[kind], 0) << KindName(kind);
    }
}

// Every properties byte, and the chosen build's UnpackedSize made smaller step by step: the
// stream decodes to something else, or to nothing the loader takes. (liblzma ends a stream
// cleanly only where its range decoder is finished, so a shorter size or other properties in
// practice always end in the read error: none of these starts a different program.)
TEST_F(DamagedPackageTest, OtherLzmaPropertiesAndSmallerUnpackedSizes) {
    const std::set<Kind> kDecoded = {Kind::kReadError, Kind::kAsIntact, Kind::kOtherCopy};
    std::map<Kind, int> tally;
    for (const Scenario& s : Scenarios()) {
        if (s.stops != Gate::kNone) continue;
        const sim::Bytes& original = s.package->file;
        const Expected intact = PredictFor(s, original);
        const std::size_t header = Field32(original, 128);
        for (int properties = 0; properties < 256; ++properties) {
            sim::Bytes file = original;
            file[header] = static_cast<std::uint8_t>(properties);
            // 225 to 254 are no properties at all; 255 marks LZMA2.
            const bool refused = properties >= 225 && properties != package::kLzma2PropertiesMark;
            const Kind kind = Judge(s, intact, WithCrcRecomputed(file),
                                    refused ? std::set<Kind>{Kind::kReadError} : kDecoded,
                                    "properties byte " + std::to_string(properties));
            ++tally[kind];
        }
        const std::size_t unpacked = header + (s.chosen == 64 ? 38 : 26);
        for (std::uint32_t smaller = 1; smaller <= 300; ++smaller) {
            sim::Bytes file = original;
            PutField32(file, unpacked, Field32(original, unpacked) - smaller);
            ++tally[Judge(s, intact, WithCrcRecomputed(file), {Kind::kReadError, Kind::kOtherCopy},
                          "UnpackedSize - " + std::to_string(smaller))];
        }
    }
    EXPECT_EQ(tally[Kind::kOtherCopy], 0) << "a damaged stream started as a program";
}

// Properties liblzma's LZMA1 decoder cannot take (lc + lp above 4) are refused before anything
// is decoded, as package-format.md and DecodePayload's contract say, also when the chosen build
// is empty: nothing must be started from a package whose properties no decoder can set up.
TEST_F(DamagedPackageTest, PropertiesNoDecoderTakesAreRefusedEvenForAnEmptyProgram) {
    const Scenario s = Scenarios()[0];  // 64-bit Windows 10: Setup64 is chosen
    const sim::Bytes& original = s.package->file;
    const Expected intact = PredictFor(s, original);
    const std::size_t header = Field32(original, 128);
    for (const package::LzmaSettings settings :
         {package::LzmaSettings{3, 0, 2, 1 << 16}, package::LzmaSettings{4, 1, 2, 1 << 16},
          package::LzmaSettings{8, 4, 4, 1 << 16}, package::LzmaSettings{0, 2, 0, 1 << 16},
          package::LzmaSettings{2, 4, 0, 4096}}) {
        sim::Bytes file = original;
        PutField32(file, header + 38, 0);  // Setup64's UnpackedSize: an empty program
        const auto properties = package::EncodeLzmaProperties(settings);
        std::copy(properties.begin(), properties.end(),
                  file.begin() + static_cast<std::ptrdiff_t>(header));
        const bool decodable = settings.lc + settings.lp <= 4;
        Judge(s, intact, WithCrcRecomputed(file), {decodable ? Kind::kOtherCopy : Kind::kReadError},
              "lc " + std::to_string(settings.lc) + " lp " + std::to_string(settings.lp) +
                  ", UnpackedSize 0");
        EXPECT_EQ(windows().starts.empty(), !decodable);
    }
}

// --- The rest of the file -----------------------------------------------------------------------

TEST_F(DamagedPackageTest, ASampleOfTheCoveredRegionAndEverythingTheLoaderNeverReads) {
    for (const Scenario& s : Scenarios()) {
        const sim::Bytes& original = s.package->file;
        const Expected intact = PredictFor(s, original);
        const std::size_t begin = Field32(original, 128);
        const std::size_t end = begin + Field32(original, 132);
        std::set<std::size_t> positions;
        // The loader's image around the loader header, which it never reads.
        for (std::size_t at = 0; at < begin; at += 7) {
            if (at < 128 || at >= 152) positions.insert(at);
        }
        // Inside the covered region behind the package header: every part's first and last
        // bytes, and every 41st byte.
        const ex::Header h = ex::ReadHeader(original, begin);
        for (std::size_t at = begin + 70; at < end; at += 41) positions.insert(at);
        for (const ex::Variant& v : {h.setup32, h.setup64}) {
            if (v.offset == 0 || v.offset == 0xFFFFFFFFu) continue;
            positions.insert({v.offset, v.offset + v.packed - 1});
        }
        for (const ex::Message& m : {h.wrongArchitecture, h.unsupportedSystem}) {
            if (m.length != 0) positions.insert({m.offset, m.offset + 2 * m.length - 1});
        }
        positions.insert(end - 1);
        // Behind it: appended data not covered, and the bytes behind the minimum file size.
        for (std::size_t at = end; at < original.size(); at += 5) positions.insert(at);
        positions.insert(original.size() - 1);

        for (std::size_t at : positions) {
            const bool covered = at >= begin && at < end;
            for (std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0xFF}}) {
                sim::Bytes file = original;
                file[at] ^= mask;
                Judge(s, intact, file, {covered ? Kind::kReadError : Kind::kAsIntact},
                      Change(at, mask));
            }
        }
    }
}

TEST_F(DamagedPackageTest, CutAtEveryRecordBoundaryAndAtManyOtherLengths) {
    for (const Scenario& s : Scenarios()) {
        const sim::Bytes& original = s.package->file;
        const Expected intact = PredictFor(s, original);
        const std::size_t begin = Field32(original, 128);
        const ex::Header h = ex::ReadHeader(original, begin);
        const std::uint64_t minimum = s.package->minimumFileSize();
        std::set<std::size_t> boundaries = {0,
                                            1,
                                            2,
                                            64,
                                            127,
                                            128,
                                            132,
                                            140,
                                            148,
                                            begin,
                                            begin + 70,
                                            begin + Field32(original, 132),
                                            h.setup32.offset,
                                            h.setup32.offset + h.setup32.packed,
                                            static_cast<std::size_t>(minimum),
                                            original.size()};
        if (h.setup64.offset != 0xFFFFFFFFu) {
            boundaries.insert({h.setup64.offset, h.setup64.offset + h.setup64.packed});
        }
        for (const ex::Message& m : {h.wrongArchitecture, h.unsupportedSystem}) {
            boundaries.insert({m.offset, m.offset + 2 * m.length});
        }
        std::set<std::size_t> lengths;
        for (std::size_t b : boundaries) {
            for (std::size_t l : {b - 1, b, b + 1}) {
                if (b > 0 && l <= original.size()) lengths.insert(l);
            }
        }
        lengths.insert(0);
        for (std::size_t l = 3; l < original.size(); l += 53) lengths.insert(l);

        for (std::size_t length : lengths) {
            const sim::Bytes file(original.begin(),
                                  original.begin() + static_cast<std::ptrdiff_t>(length));
            const Kind want = length < 152       ? Kind::kReadError
                              : length < minimum ? Kind::kTruncated
                                                 : Kind::kAsIntact;
            Judge(s, intact, file, {want}, "cut to " + std::to_string(length) + " bytes");
        }
    }
}

}  // namespace
