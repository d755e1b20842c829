/*
 * Checks how option texts become values, and how values are turned back into names. Most tests
 * walk a table that pairs an input with either the expected value or a refusal. The parsers return
 * a result that holds a value or an error, so each loop asserts ok() before it reads either side.
 * Where messages are checked, the tests look for a fragment or a prefix, which leaves the rest of
 * the wording free to change.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace stubpack {
namespace {

// A list becomes a 64-bit mask. The names up to win10 take bits 0 to 10 in order, while winlater
// takes bit 63. Letter case and spaces around a name don't matter, and a repeated name sets its
// bit once: "win7,win7" gives 1 << 7.
TEST(ParseSystems, SetsTheBitOfEachName) {
    const struct {
        std::string list;
        std::uint64_t bits;
    } kCases[] = {
        {"win95", 1ull << 0},
        {"win98", 1ull << 1},
        {"winme", 1ull << 2},
        {"winnt4", 1ull << 3},
        {"win2000", 1ull << 4},
        {"winxp", 1ull << 5},
        {"winvista", 1ull << 6},
        {"win7", 1ull << 7},
        {"win8", 1ull << 8},
        {"win81", 1ull << 9},
        {"win10", 1ull << 10},
        {"winlater", 1ull << 63},
        {"winxp,winvista,win7,win8,win81,win10,winlater", kDefaultSupportedSystems},
        {" WinXP , win10 ", (1ull << 5) | (1ull << 10)},
        {"win7,win7", 1ull << 7},
    };
    for (const auto& c : kCases) {
        auto bits = ParseSystems(c.list);
        ASSERT_TRUE(bits.ok()) << c.list << ": " << bits.error().message;
        EXPECT_EQ(*bits, c.bits) << c.list;
    }
    // The default matches the bytes e0 07 00 00 00 00 00 80.
    EXPECT_EQ(kDefaultSupportedSystems & 0xFF, 0xE0u);
    // The shift binds tighter than the `&`, so this reads the second-lowest byte. Bits 5 to 7 make
    // 0xE0 in the lowest byte, bits 8 to 10 make 0x07 here, and bit 63 makes 0x80 in the highest.
    EXPECT_EQ(kDefaultSupportedSystems >> 8 & 0xFF, 0x07u);
    EXPECT_EQ(kDefaultSupportedSystems >> 56, 0x80u);
}

// An unknown name must be quoted in the message, so that the user can find it in a long list. An
// empty item is refused too, whether it stands between two commas or after the last one.
TEST(ParseSystems, RefusesBadListsNamingTheProblem) {
    const struct {
        std::string list;
        std::string named;
    } kCases[] = {
        {"win11", "\"win11\""},        {"winxp,windows7", "\"windows7\""}, {"", "empty"},
        {"winxp,,win7", "empty name"}, {"winxp,", "empty name"},
    };
    for (const auto& c : kCases) {
        auto bits = ParseSystems(c.list);
        ASSERT_FALSE(bits.ok()) << c.list;
        EXPECT_NE(bits.error().message.find(c.named), std::string::npos) << bits.error().message;
    }
}

TEST(SystemNames, NamesEveryBitIncludingThoseWithoutMeaning) {
    EXPECT_EQ(SystemNames(kDefaultSupportedSystems),
              (std::vector<std::string>{"winxp", "winvista", "win7", "win8", "win81", "win10",
                                        "winlater"}));
    // Names come out in ascending bit order. A set bit without a name appears as "bit" and its
    // number, so no part of the mask is dropped silently.
    EXPECT_EQ(SystemNames((1ull << 0) | (1ull << 11) | (1ull << 62)),
              (std::vector<std::string>{"win95", "bit11", "bit62"}));
    EXPECT_TRUE(SystemNames(0).empty());
}

// Both ends must fit 16 bits, so 65535 is accepted and 65536 refused. MIN may equal MAX, but a
// lone number or an open end is an error.
TEST(ParseWin10Releases, AcceptsOrderedRangesOnly) {
    const struct {
        std::string text;
        bool ok;
        std::uint16_t min, max;
        std::string named;
    } kCases[] = {
        {"1507-9999", true, 1507, 9999, ""},
        {"2004-2004", true, 2004, 2004, ""},
        {"0-65535", true, 0, 65535, ""},
        {"2004-1507", false, 0, 0, "MIN 2004 is above MAX 1507"},
        {"1507", false, 0, 0, "MIN-MAX"},
        {"1507-", false, 0, 0, "missing"},
        {"-9999", false, 0, 0, "missing"},
        {"1507-65536", false, 0, 0, "above 65535"},
        {"15a7-9999", false, 0, 0, "not a number"},
    };
    for (const auto& c : kCases) {
        auto range = ParseWin10Releases(c.text);
        ASSERT_EQ(range.ok(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(range->min, c.min) << c.text;
            EXPECT_EQ(range->max, c.max) << c.text;
        } else {
            EXPECT_NE(range.error().message.find(c.named), std::string::npos)
                << range.error().message;
        }
    }
}

TEST(ParseElevationMode, TakesTheNumbersAndTheNames) {
    // "01" gives 1, so digits are read as a number and not matched as text. Outer spaces and
    // letter case are ignored, but a space inside a name is refused.
    const struct {
        std::string text;
        int mode;  // -1: refused
    } kCases[] = {
        {"0", 0},       {"none", 0},   {"NONE", 0},    {"1", 1},       {"runas", 1},
        {" RunAs ", 1}, {"2", 2},      {"noadmin", 2}, {"NoAdmin", 2}, {"3", -1},
        {"255", -1},    {"admin", -1}, {"", -1},       {"01", 1},      {"run as", -1},
    };
    for (const auto& c : kCases) {
        auto mode = ParseElevationMode(c.text);
        ASSERT_EQ(mode.ok(), c.mode >= 0) << c.text;
        if (c.mode >= 0) {
            EXPECT_EQ(*mode, c.mode) << c.text;
            // The mode just parsed must lead back to a table entry with the same number.
            EXPECT_EQ(FindElevationMode(*mode)->mode, *mode);
        } else {
            // rfind with position 0 can match only at the start, so this tests that the message
            // begins with the option's name.
            EXPECT_EQ(mode.error().message.rfind("--elevation: ", 0), 0u) << mode.error().message;
        }
    }
    // A package may hold any byte; only 0 to 2 have a name.
    EXPECT_EQ(FindElevationMode(2)->name, "noadmin");
    EXPECT_EQ(FindElevationMode(3), nullptr);
    EXPECT_EQ(FindElevationMode(255), nullptr);
}

TEST(ParseSize, ReadsBinarySuffixesAndEnforcesTheBound) {
    // This is 1610612736 bytes, and the bound is inclusive: "1536M" equals it and passes, "1537M"
    // is refused.
    const std::uint64_t kMax = 1536ull << 20;
    // Suffixes count in powers of 1024, so "64K" and "64kib" both give 65536. A space before the
    // suffix, a suffix without digits and an unknown suffix are refused.
    const struct {
        std::string text;
        bool ok;
        std::uint64_t value;
    } kCases[] = {
        {"4096", true, 4096},  {"64K", true, 64 << 10}, {"64kib", true, 64 << 10},
        {"4M", true, 4 << 20}, {"4MiB", true, 4 << 20}, {"1G", true, 1ull << 30},
        {"1536M", true, kMax}, {"1537M", false, 0},     {"2G", false, 0},
        {"4 M", false, 0},     {"M", false, 0},         {"4T", false, 0},
        {"", false, 0},
    };
    for (const auto& c : kCases) {
        // The caller passes the option's name, which must then open the error message.
        auto size = ParseSize(c.text, kMax, "--dict");
        ASSERT_EQ(size.ok(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(*size, c.value) << c.text;
        } else {
            EXPECT_EQ(size.error().message.rfind("--dict: ", 0), 0u) << size.error().message;
        }
    }
}

TEST(ParsePreset, TakesALevelAndAnOptionalExtremeFlag) {
    const struct {
        // The level is a single digit, so "10" is refused. An "e" in either case may follow the
        // digit but can't stand alone.
        std::string text;
        bool ok;
        std::uint32_t level;
        bool extreme;
    } kCases[] = {
        {"0", true, 0, false},   {"6", true, 6, false},   {"9e", true, 9, true},
        {"9E", true, 9, true},   {"10", false, 0, false}, {"e", false, 0, false},
        {"6x", false, 0, false}, {"", false, 0, false},   {"-1", false, 0, false},
    };
    for (const auto& c : kCases) {
        auto preset = ParsePreset(c.text);
        ASSERT_EQ(preset.ok(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(preset->level, c.level) << c.text;
            EXPECT_EQ(preset->extreme, c.extreme) << c.text;
        }
    }
}

}  // namespace
}  // namespace stubpack
