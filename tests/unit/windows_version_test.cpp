#include "checks/windows_version.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/sim/test_package.h"
#include "tests/unit/sim_fixture.h"

namespace {

// 0x7E0 sets bits 5 to 10 and the leading 8 sets bit 63. Bit 4 is clear, so Windows 2000 is
// refused with this set.
constexpr std::uint64_t kSampleSystems = 0x80000000000007E0ull;  // XP to 10, and later versions
// The platform ids that Windows itself reports: 2 for the NT line, 1 for Windows 95, 98 and ME.
constexpr std::uint32_t kNt = 2;
constexpr std::uint32_t kWin9x = 1;
// Stands for an accepted run. The names expected from refusals start with "Windows", so the two
// cannot be confused.
const std::u16string kPass = u"(passes)";

constexpr std::uint16_t kOpenEnded = package::kOpenEndedWin10Release;

std::uint64_t Bits(std::initializer_list<unsigned> bits) {
    std::uint64_t set = 0;
    // The 1 is widened before the shift because shifting a plain int by 63 would be undefined.
    // Each bit number must be below 64; Bits({4, 0}) gives 0x11.
    for (unsigned bit : bits) set |= std::uint64_t{1} << bit;
    return set;
}

class WindowsVersionTest : public SimulatedWindowsTest {
  protected:
    // Runs the gate on a package whose refusal text is the placeholder alone, so the box shows
    // just the system name. Returns that name, or kPass.
    std::u16string Gate(std::uint64_t systems, std::uint16_t minRelease = 1507,
                        std::uint16_t maxRelease = kOpenEnded) {
        majorVersion = kNotReturned;
        sim::TestPackage package;
        package.header.SupportedSystems = systems;
        package.header.MinWin10Release = minRelease;
        package.header.MaxWin10Release = maxRelease;
        package.data = sim::Utf16Bytes(u"%USER%");
        package.header.UnsupportedSystemMessage = {package.DataOffset(), 6};
        sim::AddFile(windows().modulePath, package.Build());
        const platform::Handle file = platform::OpenFileForReading(windows().modulePath);
        std::u16string text;
        const runtime::Outcome<std::uint32_t> gate =
            checks::CheckWindowsVersion(file, package.header, text);
        if (!gate.stop) {
            majorVersion = gate.value;
            EXPECT_TRUE(windows().messageBoxes.empty());
            return kPass;
        }
        EXPECT_EQ(EndOfStage(gate.stop, text), 1654u);
        EXPECT_EQ(windows().messageBoxes.size(), 1u);
        return windows().messageBoxes.at(0).text;
    }

    void SetVersion(std::uint32_t platformId, std::uint32_t major, std::uint32_t minor) {
        // The leading true makes the version query succeed. The build number is left out and takes
        // its default, so tests that depend on it assign the whole answer themselves.
        windows().version = {true, platformId, major, minor};
    }

    void SetRegistryText(const std::u16string& name, const std::u16string& text) {
        // The stored size includes the terminator: "20H2" becomes 8 bytes of text and 2 zero
        // bytes, 10 in all. Tests that need another size or no terminator write registryValues
        // directly.
        sim::Bytes bytes = sim::Utf16Bytes(text);
        bytes.push_back(0);  // the terminator a REG_SZ value is stored with
        bytes.push_back(0);
        windows().registryValues[name] = bytes;
    }

    // Differs from every major version used here, so finding it in majorVersion means that the
    // gate returned none.
    static constexpr std::uint32_t kNotReturned = 0xDEAD;
    std::uint32_t majorVersion = kNotReturned;
};

TEST_F(WindowsVersionTest, DecidesByMajorMinorAndPlatform) {
    struct Case {
        std::uint32_t platformId, major, minor;
        std::uint64_t systems;
        std::u16string result;
    };
    const std::uint64_t all = ~std::uint64_t{0};
    // Each row pairs a version with a set of bits chosen so that the deciding bit alone changes
    // the result. For 9x, minor 0 and 3 use bit 0, minor 10 uses bit 1, and minor 4 and 90 use bit
    // 2. Composed names add each number to the code unit '0', with a tens digit for the major
    // version: 7.0 becomes "07.0".
    const Case cases[] = {
        // The sample's systems.
        {kNt, 5, 1, kSampleSystems, kPass},
        {kNt, 5, 2, kSampleSystems, kPass},
        {kNt, 6, 0, kSampleSystems, kPass},
        {kNt, 6, 1, kSampleSystems, kPass},
        {kNt, 6, 2, kSampleSystems, kPass},
        {kNt, 6, 3, kSampleSystems, kPass},
        {kNt, 10, 0, kSampleSystems, kPass},
        {kNt, 10, 1, kSampleSystems, kPass},
        {kNt, 11, 0, kSampleSystems, kPass},
        {kNt, 5, 0, kSampleSystems, u"Windows 2000"},
        {kNt, 6, 4, kSampleSystems, u"Windows 6.4"},
        {kWin9x, 4, 10, kSampleSystems, u"Windows 98"},
        // Major 4: NT is judged by bit 3 alone, whatever the minor version.
        {kNt, 4, 0, Bits({3}), kPass},
        {kNt, 4, 10, Bits({3}), kPass},
        {kNt, 4, 90, Bits({0, 1, 2}), u"Windows NT 4"},
        {kWin9x, 4, 0, Bits({0}), kPass},
        {kWin9x, 4, 3, Bits({1, 2, 3}), u"Windows 95"},
        {kWin9x, 4, 10, Bits({1}), kPass},
        {kWin9x, 4, 90, Bits({2}), kPass},
        {kWin9x, 4, 90, Bits({0, 1, 3}), u"Windows ME"},
        {0, 4, 4, Bits({0, 1, 3}), u"Windows ME"},
        // Major 5 and 6 do not look at the platform.
        {kWin9x, 5, 1, Bits({5}), kPass},
        {kNt, 5, 7, Bits({0, 1, 2, 3, 4}), u"Windows XP"},
        {kNt, 6, 0, all & ~Bits({6}), u"Windows Vista"},
        {kNt, 6, 1, all & ~Bits({7}), u"Windows 7"},
        {kNt, 6, 2, all & ~Bits({8}), u"Windows 8"},
        {kNt, 6, 3, all & ~Bits({9}), u"Windows 8.1"},
        {kNt, 6, 9, all, u"Windows 6.9"},  // no bit at all stands for 6.4 and later
        // Major 10.
        {kNt, 10, 0, all & ~Bits({10}), u"Windows 10"},
        {kNt, 10, 1, Bits({10}), u"Windows 10.1"},
        {kNt, 10, 2, Bits({63}), kPass},
        // Every other major version: bit 63, and a name composed of code units.
        {kNt, 11, 0, Bits({10}), u"Windows 11.0"},
        {kNt, 7, 0, Bits({0, 10}), u"Windows 07.0"},
        {kNt, 3, 51, Bits({3}), u"Windows 03.c"},  // 48 + 51 is the code unit 'c'
        {kNt, 0, 0, 0, u"Windows 00.0"},
        {kNt, 99, 0, Bits({63}), kPass},
        // Bits 11 to 62 are never consulted.
        {kNt, 6, 1, all & ~Bits({7, 63}), u"Windows 7"},
        {kNt, 12, 0, all & ~Bits({63}), u"Windows 12.0"},
    };
    for (const Case& c : cases) {
        // The rows have no label, so the platform and version identify the failing one.
        SCOPED_TRACE(testing::Message() << c.platformId << " " << c.major << "." << c.minor);
        sim::Reset();
        SetVersion(c.platformId, c.major, c.minor);
        EXPECT_EQ(Narrow(Gate(c.systems)), Narrow(c.result));
        // No row needs the service pack. The 5.0 row has bit 4 clear and is refused before that
        // question comes up.
        EXPECT_EQ(windows().extendedVersionAsks, 0);
    }
}

TEST_F(WindowsVersionTest, WithoutATextTheRefusalNamesTheRunningWindows) {
    SetVersion(kNt, 6, 1);
    sim::TestPackage package;
    package.header.SupportedSystems = Bits({package::kWin10});
    package.header.UnsupportedSystemMessage = {package.DataOffset(), 0};
    sim::AddFile(windows().modulePath, package.Build());
    const platform::Handle file = platform::OpenFileForReading(windows().modulePath);
    std::u16string text;
    const runtime::Outcome<std::uint32_t> gate =
        checks::CheckWindowsVersion(file, package.header, text);
    ASSERT_TRUE(gate.stop);
    EXPECT_EQ(EndOfStage(gate.stop, text), 1654u);
    EXPECT_EQ(windows().messageBoxes.at(0).text, u"This program does not run on Windows 7.");
}

TEST_F(WindowsVersionTest, KeepsTheMajorVersionAndPassesWhenTheQueryFails) {
    SetVersion(kNt, 6, 1);
    EXPECT_EQ(Gate(kSampleSystems), kPass);
    EXPECT_EQ(majorVersion, 6u);

    sim::Reset();
    // The version left in the failed answer would be refused with an empty set of systems. The
    // gate passes all the same and returns major version 0, not 4, so nothing from a failed query
    // is used.
    windows().version = {false, kNt, 4, 0};
    EXPECT_EQ(Gate(0), kPass);
    EXPECT_EQ(majorVersion, 0u);
    EXPECT_EQ(windows().versionAsks, 1);
}

TEST_F(WindowsVersionTest, Windows2000NeedsServicePack4UnlessA9xSystemIsSupported) {
    struct Case {
        std::uint64_t systems;
        platform::ExtendedVersionAnswer answer;
        std::u16string result;
        int extendedAsks;
    };
    // The answer holds whether the query succeeded and the service pack number. Bits 0, 1 and 2
    // are the 9x systems: with one of them beside bit 4 the question is not asked, so service pack
    // 0 passes. Bit 3 has no such effect.
    const Case cases[] = {
        {Bits({4}), {true, 0}, u"Windows 2000 (no Service Pack)", 1},
        {Bits({4}), {true, 1}, u"Windows 2000 Service Pack 1", 1},
        {Bits({4}), {true, 3}, u"Windows 2000 Service Pack 3", 1},
        {Bits({4}), {true, 4}, kPass, 1},
        {Bits({4}), {true, 9}, kPass, 1},
        {Bits({4}), {false, 0}, kPass, 1},  // unknown service pack: sufficient
        {Bits({4, 0}), {true, 0}, kPass, 0},
        {Bits({4, 1}), {true, 0}, kPass, 0},
        {Bits({4, 2}), {true, 0}, kPass, 0},
        {Bits({4, 3}), {true, 0}, u"Windows 2000 (no Service Pack)", 1},  // NT 4 is not 9x
    };
    for (const Case& c : cases) {
        sim::Reset();
        SetVersion(kNt, 5, 0);
        windows().extendedVersion = c.answer;
        EXPECT_EQ(Narrow(Gate(c.systems)), Narrow(c.result));
        EXPECT_EQ(windows().extendedVersionAsks, c.extendedAsks);
    }
}

TEST_F(WindowsVersionTest, Windows10ReleasesAreJudgedByTheRegistry) {
    struct Case {
        const char* why;
        // An absent optional leaves the value out of the registry, which differs from an empty
        // text: empty DisplayVersion is still used and gives the name "Windows 10 " with its
        // trailing space.
        std::optional<std::u16string> displayVersion;
        std::optional<std::u16string> releaseId;
        std::uint16_t minRelease, maxRelease;
        std::u16string result;
    };
    // DisplayVersion 20H2 counts as 2009 and 21H1 as 2105. Other display texts have no number:
    // they pass when the maximum is at least kOpenEnded, whatever the minimum. ReleaseId is read
    // as leading digits cut to 16 bits, so "17a9" gives 17 and "67043" gives 67043 - 65536 = 1507.
    const Case cases[] = {
        {"20H2 outside", u"20H2", {}, 1507, 2004, u"Windows 10 20H2 (October 2020 Update)"},
        {"20H2 inside", u"20H2", {}, 1507, 2009, kPass},
        {"20H2 below the minimum",
         u"20H2",
         {},
         2010,
         kOpenEnded,
         u"Windows 10 20H2 (October 2020 Update)"},
        {"21H1 inside", u"21H1", {}, 2105, 2105, kPass},
        {"21H1 outside", u"21H1", {}, 1507, 2104, u"Windows 10 21H1 (May 2021 Update)"},
        {"22H2 open-ended", u"22H2", {}, 9000, kOpenEnded, kPass},
        {"22H2 with a maximum", u"22H2", {}, 1507, 2105, u"Windows 10 22H2"},
        {"22H2, the maximum just below open-ended",
         u"22H2",
         {},
         1507,
         kOpenEnded - 1,
         u"Windows 10 22H2"},
        {"lower-case 20h2 is any other text", u"20h2", {}, 1507, 2009, u"Windows 10 20h2"},
        {"lower-case 20h2, open-ended", u"20h2", {}, 3000, 10000, kPass},
        {"empty text", u"", {}, 1507, 2004, u"Windows 10 "},
        {"DisplayVersion wins over ReleaseId", u"21H1", u"1507", 1507, 1507,
         u"Windows 10 21H1 (May 2021 Update)"},
        {"ReleaseId 1709 below the range",
         {},
         u"1709",
         1803,
         kOpenEnded,
         u"Windows 10 1709 (Fall Creators Update)"},
        {"ReleaseId 1709 inside", {}, u"1709", 1709, 1709, kPass},
        {"ReleaseId 2009 has no name", {}, u"2009", 1507, 2004, u"Windows 10 2009"},
        {"ReleaseId 17a9 gives 17", {}, u"17a9", 18, kOpenEnded, u"Windows 10 17a9"},
        {"ReleaseId 17a9 inside", {}, u"17a9", 17, 17, kPass},
        {"ReleaseId not starting with a digit gives 0", {}, u"x", 0, 0, kPass},
        {"ReleaseId compared by its low 16 bits", {}, u"67043", 1507, 1507, kPass},
        {"nothing in the registry", {}, {}, 3000, 3000, kPass},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        SetVersion(kNt, 10, 0);
        if (c.displayVersion) SetRegistryText(u"DisplayVersion", *c.displayVersion);
        if (c.releaseId) SetRegistryText(u"ReleaseId", *c.releaseId);
        EXPECT_EQ(Narrow(Gate(Bits({10}), c.minRelease, c.maxRelease)), Narrow(c.result));
        // An accepted run must return major version 10; a refused one must leave the marker in
        // place.
        EXPECT_EQ(majorVersion, c.result == kPass ? 10u : kNotReturned);
    }
}

TEST_F(WindowsVersionTest, EachNamedWindows10ReleaseIsRefusedByItsNameAndPassesAsItsNumber) {
    struct Case {
        const char16_t* value;  // the registry value that names the release
        const char16_t* text;
        std::uint16_t number;
        const char16_t* name;
    };
    const Case cases[] = {
        {u"ReleaseId", u"1507", 1507, u"Windows 10 1507 (Original Release)"},
        {u"ReleaseId", u"1511", 1511, u"Windows 10 1511 (November Update)"},
        {u"ReleaseId", u"1607", 1607, u"Windows 10 1607 (Anniversary Update)"},
        {u"ReleaseId", u"1703", 1703, u"Windows 10 1703 (Creators Update)"},
        {u"ReleaseId", u"1709", 1709, u"Windows 10 1709 (Fall Creators Update)"},
        {u"ReleaseId", u"1803", 1803, u"Windows 10 1803 (April 2018 Update)"},
        {u"ReleaseId", u"1809", 1809, u"Windows 10 1809 (October 2018 Update)"},
        {u"ReleaseId", u"1903", 1903, u"Windows 10 1903 (May 2019 Update)"},
        {u"ReleaseId", u"1909", 1909, u"Windows 10 1909 (November 2019 Update)"},
        {u"ReleaseId", u"2004", 2004, u"Windows 10 2004 (May 2020 Update)"},
        {u"DisplayVersion", u"20H2", 2009, u"Windows 10 20H2 (October 2020 Update)"},
        {u"DisplayVersion", u"21H1", 2105, u"Windows 10 21H1 (May 2021 Update)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        // Outside the range just above it and just below it: refused by its name.
        for (const int beside : {1, -1}) {
            const auto range = static_cast<std::uint16_t>(c.number + beside);
            sim::Reset();
            SetVersion(kNt, 10, 0);
            SetRegistryText(c.value, c.text);
            EXPECT_EQ(Narrow(Gate(Bits({10}), range, range)), Narrow(c.name));
        }
        // A range of that release alone lets it pass.
        sim::Reset();
        SetVersion(kNt, 10, 0);
        SetRegistryText(c.value, c.text);
        EXPECT_EQ(Narrow(Gate(Bits({10}), c.number, c.number)), Narrow(kPass));
    }
}

TEST_F(WindowsVersionTest, Windows11IsJudgedAsAWindows10ReleaseAndNamedAsItself) {
    struct Case {
        std::uint32_t build;
        std::optional<std::u16string> displayVersion, releaseId;
        std::uint64_t systems;
        std::uint16_t maxRelease;
        std::u16string result;
    };
    // Builds 21999 and 22000 sit on either side of the boundary for the name. Windows 11 still
    // depends on bit 10: with bits 9 and 63 it is refused, and the name then carries no release
    // because the registry plays no part.
    const Case cases[] = {
        // The build alone decides the name; the range decides as for Windows 10.
        {19045, u"22H2", {}, Bits({10}), 2105, u"Windows 10 22H2"},
        {21999, u"21H2", {}, Bits({10}), 2105, u"Windows 10 21H2"},
        {22000, u"21H2", {}, Bits({10}), 2105, u"Windows 11 21H2"},
        {22631, u"23H2", {}, Bits({10}), 2105, u"Windows 11 23H2"},
        {26100, u"24H2", {}, Bits({10}), 2105, u"Windows 11 24H2"},
        {22631, u"23H2", {}, Bits({10}), 9999, kPass},
        {22631, u"23H2", {}, Bits({10, 63}), 9999, kPass},  // not a later version
        // No update names for Windows 11, whichever value names it.
        {22000, u"21H1", {}, Bits({10}), 2104, u"Windows 11 21H1"},
        {19043, u"21H1", {}, Bits({10}), 2104, u"Windows 10 21H1 (May 2021 Update)"},
        {22000, {}, u"2009", Bits({10}), 2004, u"Windows 11 2009"},
        // Without Windows 10 among the systems, no release is asked for.
        {22631, u"23H2", {}, Bits({9, 63}), 9999, u"Windows 11"},
        {19045, u"22H2", {}, Bits({9, 63}), 9999, u"Windows 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.build);
        // The label is DisplayVersion if the row has one, otherwise ReleaseId, which tells rows
        // with the same build apart.
        SCOPED_TRACE(Narrow(c.displayVersion.value_or(c.releaseId.value_or(u""))));
        sim::Reset();
        // Assigned in full because SetVersion does not set the build number, the last member here.
        windows().version = {true, kNt, 10, 0, c.build};
        if (c.displayVersion) SetRegistryText(u"DisplayVersion", *c.displayVersion);
        if (c.releaseId) SetRegistryText(u"ReleaseId", *c.releaseId);
        EXPECT_EQ(Narrow(Gate(c.systems, 1507, c.maxRelease)), Narrow(c.result));
    }
    // A later version with build numbers of that size is no Windows 11.
    sim::Reset();
    // Minor version 1 takes this out of the Windows 10 rules, so bit 63 decides. It is clear, and
    // the name is composed from the numbers although the build is above 22000.
    windows().version = {true, kNt, 10, 1, 22631};
    EXPECT_EQ(Gate(Bits({10})), u"Windows 10.1");
}

TEST_F(WindowsVersionTest, TheReleaseBufferHolds128BytesReadUpToTheFirstZero) {
    SetVersion(kNt, 10, 0);
    // A value longer than the buffer cannot be read; ReleaseId is asked instead.
    windows().registryValues[u"DisplayVersion"] = sim::Bytes(130, 'A');
    SetRegistryText(u"ReleaseId", u"1607");
    // 1607 is below the minimum of 1703, so the refusal shows which value was used. Had the
    // oversized DisplayVersion been accepted, the name would contain its text.
    EXPECT_EQ(Gate(Bits({10}), 1703, kOpenEnded), u"Windows 10 1607 (Anniversary Update)");
    // DisplayVersion must be tried first and ReleaseId only after it fails. The outer parentheses
    // keep the commas of the list out of the macro's arguments.
    EXPECT_EQ(windows().registryQueries,
              (std::vector<std::u16string>{u"DisplayVersion", u"ReleaseId"}));

    // Exactly 128 bytes without a terminator: all 64 code units are the text.
    sim::Reset();
    SetVersion(kNt, 10, 0);
    windows().registryValues[u"DisplayVersion"] = sim::Utf16Bytes(std::u16string(64, u'Z'));
    // The maximum of 2004 is not open-ended, so this unknown text is refused and the complete name
    // can be compared. A missing or extra code unit at the end of the buffer would show.
    EXPECT_EQ(Gate(Bits({10}), 1507, 2004), u"Windows 10 " + std::u16string(64, u'Z'));

    // A value of another type is read as code units all the same; the count of bytes stored
    // limits the digits, an odd byte count rounds down.
    sim::Reset();
    SetVersion(kNt, 10, 0);
    // Nine bytes make four code units, 1809, and the last byte is dropped. The range 1809 to 1809
    // passes only if that odd byte adds no fifth digit.
    windows().registryValues[u"ReleaseId"] = {'1', 0, '8', 0, '0', 0, '9', 0, '9'};
    EXPECT_EQ(Gate(Bits({10}), 1809, 1809), kPass);
}

TEST_F(WindowsVersionTest, ReleaseIdIsAskedWithTheWholeBufferAfterALongDisplayVersion) {
    // Windows answers a value too long for the buffer with the size the value needs, in the
    // same variable the next read takes its buffer's size from. A ReleaseId as long as the
    // DisplayVersion before it must not be read into the 128 bytes: it is too long as well, so
    // nothing is known, and the release passes. (Read with the size the DisplayVersion needed,
    // it would overrun the buffer, and its digits would refuse the run.)
    SetVersion(kNt, 10, 0);
    SetRegistryText(u"DisplayVersion", std::u16string(150, u'9'));
    SetRegistryText(u"ReleaseId", u"1507" + std::u16string(95, u' '));
    EXPECT_EQ(Narrow(Gate(Bits({10}), 1607, kOpenEnded)), Narrow(kPass));
    EXPECT_EQ(windows().registryQueries,
              (std::vector<std::u16string>{u"DisplayVersion", u"ReleaseId"}));
}

TEST_F(WindowsVersionTest, TheKeyIsClosedOnEveryPathAndUnreadableMeansAccepted) {
    struct Case {
        const char* why;
        std::optional<std::u16string> displayVersion, releaseId;
        std::uint16_t maxRelease;
        std::u16string result;
    };
    // The rows cover the ways out of the registry check: accepted or refused by either value, or
    // neither value present.
    const Case cases[] = {
        {"passes by DisplayVersion", u"22H2", std::nullopt, 9999, kPass},
        {"refused by DisplayVersion", u"20H2", std::nullopt, 2004,
         u"Windows 10 20H2 (October 2020 Update)"},
        {"passes by ReleaseId", std::nullopt, u"1809", 2004, kPass},
        {"refused by ReleaseId", std::nullopt, u"1709", 2004,
         u"Windows 10 1709 (Fall Creators Update)"},
        {"neither value", std::nullopt, std::nullopt, 2004, kPass},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        SetVersion(kNt, 10, 0);
        if (c.displayVersion) SetRegistryText(u"DisplayVersion", *c.displayVersion);
        if (c.releaseId) SetRegistryText(u"ReleaseId", *c.releaseId);
        EXPECT_EQ(Narrow(Gate(Bits({10}), 1803, c.maxRelease)), Narrow(c.result));
        // The table can also hold the package file that Gate opened, so only handles to registry
        // keys are judged.
        for (const auto& [handle, open] : windows().handles) {
            EXPECT_NE(open.kind, sim::HandleKind::kRegistryKey) << "the key is still open";
        }
    }

    sim::Reset();
    SetVersion(kNt, 10, 0);
    SetRegistryText(u"DisplayVersion", u"22H2");
    // The stored 22H2 would be refused with a maximum of 1507. Passing therefore shows that a key
    // which does not open counts as acceptance, and the empty query list shows that no value was
    // asked for afterwards.
    windows().registryKeyOpens = false;
    EXPECT_EQ(Gate(Bits({10}), 1507, 1507), kPass);
    EXPECT_TRUE(windows().registryQueries.empty());
}

}  // namespace
