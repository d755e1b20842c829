#include "checks/package_message.h"

#include <gtest/gtest.h>

#include "loader/fatal_error.h"
#include "tests/sim/test_package.h"
#include "tests/unit/sim_fixture.h"

namespace {

using checks::ReplacePlaceholders;

// Matching is exact, so the mixed-case %User% stays. In %USE%USER%R% the false start %USE must not
// swallow the percent sign behind it: the placeholder begins at the fifth character, and with the
// name 8 the result is %USE8R%.
TEST(ReplacePlaceholders, ReplacesBothFormsAndNothingElse) {
    struct Case {
        std::u16string text, name, shown;
    };
    const Case cases[] = {
        {u"Needs more than %USER%; %USER% or %user% won't do. %User% stays.", u"Windows 98",
         u"Needs more than Windows 98; Windows 98 or Windows 98 won't do. %User% stays."},
        {u"%USER% at the start", u"XP", u"XP at the start"},
        {u"at the end %user%", u"XP", u"at the end XP"},
        {u"%USER%", u"Windows Vista", u"Windows Vista"},
        {u"%USER%%user%", u"7", u"77"},
        {u"%USE%USER%R%", u"8", u"%USE8R%"},
        {u"no placeholder", u"XP", u"no placeholder"},
        {u"", u"XP", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        EXPECT_EQ(ReplacePlaceholders(c.text, c.name), c.shown);
    }
}

// In the last case the first pass makes [a%user%] and the second replaces that %user% by the whole
// name, which gives [aa%user%].
TEST(ReplacePlaceholders, ANameHoldingAPlaceholderIsInsertedOnceAndTheReplacementEnds) {
    // Only a registry text can bring such a name. Each pass goes on behind what it inserted, so
    // the name is never searched again by its own pass.
    EXPECT_EQ(ReplacePlaceholders(u"[%USER%] [%USER%]", u"Windows 10 %USER%"),
              u"[Windows 10 %USER%] [Windows 10 %USER%]");
    // Searching the inserted text again would never end here, as each replacement brings two new
    // placeholders.
    EXPECT_EQ(ReplacePlaceholders(u"[%user%]", u"%user%%user%"), u"[%user%%user%]");
    // The lower-case pass comes second and so sees what the upper-case pass inserted.
    EXPECT_EQ(ReplacePlaceholders(u"[%USER%]", u"a%user%"), u"[aa%user%]");
}

class PackageMessageTest : public SimulatedWindowsTest {
  protected:
    // Stores `text` in a package at the data area and shows it.
    sim::Outcome Show(const std::u16string& text, std::optional<std::u16string_view> name,
                      std::optional<package::MessageRecord> record = std::nullopt,
                      std::u16string_view builtInText = u"the loader's own, for %USER%") {
        sim::TestPackage package;
        package.data = sim::Utf16Bytes(text);
        package.data.push_back(
            0xEE);  // odd trailing byte: the text's length must not come from the file
        sim::AddFile(windows().modulePath, package.Build());
        const package::MessageRecord stored{package.DataOffset(),
                                            static_cast<std::uint16_t>(text.size())};
        const platform::Handle file = platform::OpenFileForReading(windows().modulePath);
        platform::PositionFile(file, 5);             // the routine must position the file itself
        std::u16string shown = u"left from before";  // what the string held is replaced
        const runtime::Stop stop =
            checks::PackageMessage(file, record.value_or(stored), name, 1654, builtInText, shown);
        if (!stop) ADD_FAILURE() << "PackageMessage gave no stop";
        return {EndOfStage(stop, shown), false};
    }
};

TEST_F(PackageMessageTest, ShowsTheStoredTextWithTheSystemNameAndEnds) {
    windows().modulePath = u"C:\\My Downloads\\pkg.exe";
    const sim::Outcome outcome = Show(
        u"This needs Windows 7.\r\nYou have %USER% (%user%, %User%) \u00FC\u4E2D.", u"Windows 98");
    EXPECT_EQ(outcome.exitCode, 1654u);
    ASSERT_EQ(windows().messageBoxes.size(), 1u);
    EXPECT_EQ(windows().messageBoxes[0].text,
              u"This needs Windows 7.\r\nYou have Windows 98 (Windows 98, %User%) \u00FC\u4E2D.");
    EXPECT_EQ(windows().messageBoxes[0].caption, u"C:\\My Downloads\\pkg.exe");
    EXPECT_EQ(windows().messageBoxes[0].style, 0x10u);
}

TEST_F(PackageMessageTest, WithoutASystemNameThePlaceholdersStay) {
    // A missing name and an empty one must act alike. Replacing with the empty name would delete
    // the placeholders from the text instead of leaving them.
    for (std::optional<std::u16string_view> name :
         {std::optional<std::u16string_view>{}, std::optional<std::u16string_view>{u""}}) {
        sim::Reset();
        Show(u"64-bit only; %USER% %user%", name);
        ASSERT_EQ(windows().messageBoxes.size(), 1u);
        EXPECT_EQ(windows().messageBoxes[0].text, u"64-bit only; %USER% %user%");
    }
}

TEST_F(PackageMessageTest, AnEmptyTextShowsTheBuiltInTextWhereverItsOffsetPoints) {
    // The built-in text takes the system name as a stored one does; without a name it stays.
    struct Case {
        std::uint32_t offset;
        std::optional<std::u16string_view> name;
        std::u16string shown;
    };
    const Case cases[] = {
        {0xFFFFFFFF, u"Windows XP", u"the loader's own, for Windows XP"},
        {0, std::nullopt, u"the loader's own, for %USER%"},
        {0x80000000, u"", u"the loader's own, for %USER%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        sim::Reset();
        EXPECT_EQ(Show(u"", c.name, package::MessageRecord{c.offset, 0}).exitCode, 1654u);
        ASSERT_EQ(windows().messageBoxes.size(), 1u);
        EXPECT_EQ(windows().messageBoxes[0].text, c.shown);
        EXPECT_EQ(windows().messageBoxes[0].caption, windows().modulePath);
    }
}

TEST_F(PackageMessageTest, AStoredTextIsShownAsItIsWhateverTheBuiltInText) {
    Show(u"own words", u"XP", std::nullopt, u"");
    EXPECT_EQ(windows().messageBoxes.at(0).text, u"own words");
}

TEST_F(PackageMessageTest, ATextThatCannotBeReadInFullGivesTheReadError) {
    struct Case {
        const char* why;
        std::uint32_t offset;
        std::uint16_t length;
    };
    // In the second case 7 code units need 14 bytes, and only 13 are stored.
    const Case cases[] = {
        {"offset past the end", 100000, 4},
        {"one code unit too many", 1024 + 70, 7},  // 6 code units and one odd byte are stored
        {"offset of 2^31", 0x80000000, 1},
        {"offset of 4 GiB - 1", 0xFFFFFFFF, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        const sim::Outcome outcome =
            Show(u"abcdef", u"XP", package::MessageRecord{c.offset, c.length});
        EXPECT_EQ(outcome.exitCode, 1620u);
        ASSERT_EQ(windows().messageBoxes.size(), 1u);
        EXPECT_EQ(windows().messageBoxes[0].text,
                  runtime::FatalMessageText(runtime::FatalMessage::kReadError));
    }
}

TEST_F(PackageMessageTest, AShortReadGivesTheReadErrorNotAPartialText) {
    // The caps are keyed by the number of the read call, counted from 0. The first read gives 5 of
    // the 12 bytes, and the two whole code units in them must not be shown.
    windows().readCaps[0] = 5;
    EXPECT_EQ(Show(u"abcdef", u"XP").exitCode, 1620u);
    EXPECT_EQ(windows().messageBoxes.at(0).text,
              runtime::FatalMessageText(runtime::FatalMessage::kReadError));
}

}  // namespace
