#include "text.h"

#include <gtest/gtest.h>

#include "report.h"

namespace stubpack {
namespace {

// Code points above U+FFFF need two units: U+1F600 less 0x10000 is 0xF600, whose top ten bits 0x3D
// give D83D and low ten bits 0x200 give DE00.
TEST(Utf8ToUtf16, ConvertsWellFormedText) {
    const struct {
        std::string utf8;
        std::u16string utf16;
    } kCases[] = {
        {"", u""},
        {"Windows %USER%", u"Windows %USER%"},
        {"line one\r\nline two", u"line one\r\nline two"},
        {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},  // two-byte sequences
        {"\xE2\x9C\x93", u"\u2713"},              // three bytes
        {"\xEF\xBF\xBF", u"\uFFFF"},              // highest BMP code point
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},    // surrogate pair
        {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},    // U+10FFFF
    };
    for (const auto& c : kCases) {
        auto converted = Utf8ToUtf16(c.utf8);
        // Must end the test on failure, as the next check dereferences the result.
        ASSERT_TRUE(converted.ok()) << c.utf8;
        EXPECT_EQ(*converted, c.utf16) << c.utf8;
    }
}

// The offset is where the bad sequence starts, not where it breaks off: E2 9C runs out after two
// bytes yet reports byte 0.
TEST(Utf8ToUtf16, RefusesMalformedTextNamingTheOffset) {
    const struct {
        std::string utf8;
        std::string offset;
    } kCases[] = {
        {"ab\xFF", "byte 2"},            // not a lead byte
        {"\x80", "byte 0"},              // stray continuation byte
        {"ok\xC3", "byte 2"},            // truncated two-byte sequence
        {"\xE2\x9C", "byte 0"},          // truncated three-byte sequence
        {"\xC0\xAF", "byte 0"},          // overlong '/'
        {"\xE0\x80\xAF", "byte 0"},      // overlong, three bytes
        {"x\xED\xA0\x80", "byte 1"},     // encoded surrogate U+D800
        {"\xF4\x90\x80\x80", "byte 0"},  // above U+10FFFF
        {"\xC3(", "byte 0"},             // continuation byte missing
    };
    for (const auto& c : kCases) {
        auto converted = Utf8ToUtf16(c.utf8);
        ASSERT_FALSE(converted.ok()) << "accepted: " << ::testing::PrintToString(c.utf8);
        EXPECT_NE(converted.error().message.find("UTF-8"), std::string::npos);
        EXPECT_NE(converted.error().message.find(c.offset), std::string::npos)
            << converted.error().message;
    }
}

TEST(Utf16Le, StoresLowByteFirstAndReadsBack) {
    // Five units make ten bytes, with the high surrogate's bytes before the low one's.
    const std::u16string text = u"A\u00E9\u2713\xD83D\xDE00";
    const std::vector<std::uint8_t> bytes = EncodeUtf16Le(text);
    const std::vector<std::uint8_t> expected = {0x41, 0x00, 0xE9, 0x00, 0x13,
                                                0x27, 0x3D, 0xD8, 0x00, 0xDE};
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(DecodeUtf16Le(bytes.data(), bytes.size()), text);
    EXPECT_EQ(Utf16ToUtf8(text), "A\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80");
}

TEST(Utf16ToUtf8, ReplacesUnpairedSurrogates) {
    // Split literal: a hex escape takes in every hex digit that follows, so an adjoining b would
    // become part of it.
    EXPECT_EQ(Utf16ToUtf8(u"a\xD800"
                          "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(Utf16ToUtf8(u"\xDC00"), "\xEF\xBF\xBD");
    EXPECT_EQ(Utf16ToUtf8(u"x\xD83D"), "x\xEF\xBF\xBD");
}

TEST(JsonString, EscapesWhatJsonRequires) {
    const struct {
        std::string text;
        std::string json;
    } kCases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\Temp", "\"C:\\\\Temp\""},
        {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x1B[0m", "\"\\u001b[0m\""},
        {"\b\f\x7F", "\"\\u0008\\u000c\\u007f\""},  // every control character as \u00XX
        {"\\b\\f", "\"\\\\b\\\\f\""},               // a backslash before b or f stays one
        {"\xE2\x9C\x93", "\"\xE2\x9C\x93\""},       // valid UTF-8 kept as is
        {"bad\xFFz", "\"bad\xEF\xBF\xBDz\""},       // invalid byte replaced
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(JsonString(c.text), c.json) << ::testing::PrintToString(c.text);
    }
}

// A slip of the keyboard finds its name; a word far from every name gets the list alone.
TEST(SuggestName, NamesTheNearestWithinReachAndListsThemAll) {
    static constexpr std::string_view kNames[] = {"--systems", "--setup32", "--setup64", "--preset",
                                                  "--win10-releases"};
    constexpr std::string_view kList =
        "; the options are: --systems, --setup32, --setup64, --preset, --win10-releases";
    const struct {
        std::string_view given;
        std::string_view nearest;  // "" when none is suggested
    } kCases[] = {
        {"--sytems", "--systems"},   // a letter left out
        {"--ssytems", "--systems"},  // two neighbours swapped
        {"--SYSTEMS", "--systems"},  // letters in another case
        {"--setup86", "--setup32"},  // two letters off, the first of the nearest
        {"--setpu64", "--setup64"},  //
        {"--win10-release", "--win10-releases"},
        {"--prest", "--preset"},
        {"--frobnicate", ""},
        {"--xml", ""},
        {"", ""},
    };
    for (const auto& c : kCases) {
        const std::string expected =
            (c.nearest.empty() ? "" : " (did you mean " + std::string(c.nearest) + "?)") +
            std::string(kList);
        EXPECT_EQ(SuggestName(c.given, kNames, "the options are"), expected) << c.given;
    }
}

}  // namespace
}  // namespace stubpack
