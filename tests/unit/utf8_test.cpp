#include "runtime/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The whole text in one piece, from a buffer with room to spare.
std::string Encoded(std::u16string_view text) {
    std::string buffer(4 * text.size() + 4, '\0');
    std::size_t at = 0;
    buffer.resize(runtime::EncodeUtf8(text, &at, buffer.data(), buffer.size()));
    EXPECT_EQ(at, text.size());
    return buffer;
}

// The text piece by piece through a buffer of `capacity` bytes, as the Win32 layer writes it.
std::vector<std::string> Pieces(std::u16string_view text, std::size_t capacity) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (at < text.size()) {
        std::string piece(capacity, '\0');
        const std::size_t before = at;
        piece.resize(runtime::EncodeUtf8(text, &at, piece.data(), capacity));
        if (at == before) {
            ADD_FAILURE() << "no progress at " << at;
            break;
        }
        pieces.push_back(piece);
    }
    return pieces;
}

TEST(Utf8Test, EachCharacterTakesItsFormAndSurrogatesOutsideAPairBecomeTheReplacement) {
    struct Case {
        const char* why;
        std::u16string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty", u"", ""},
        {"ASCII, the control characters and DEL included", u"a\r\n~\x7F", "a\r\n~\x7F"},
        {"two bytes, lowest and highest", u"\u0080\u00E9\u07FF", "\xC2\x80\xC3\xA9\xDF\xBF"},
        {"three bytes, lowest and highest", u"\u0800\u20AC\uFFFF",
         "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF"},
        {"three bytes, right beside the surrogates", u"\uD7FF\uE000", "\xED\x9F\xBF\xEE\x80\x80"},
        {"a pair, lowest, one in the middle and highest", u"\xD800\xDC00\xD83D\xDE00\xDBFF\xDFFF",
         "\xF0\x90\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        {"a lone high surrogate at the end", u"a\xD800", "a\xEF\xBF\xBD"},
        {"a lone high surrogate keeps what follows it",
         u"\xD83D"
         u"b",
         "\xEF\xBF\xBD"
         "b"},
        {"a lone low surrogate",
         u"\xDC00"
         u"c",
         "\xEF\xBF\xBD"
         "c"},
        {"a pair the wrong way round is two lone ones", u"\xDE00\xD83D",
         "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a high surrogate before a pair stands alone", u"\xD800\xD83D\xDE00",
         "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Encoded(c.text), c.bytes) << c.why;
    }
}

TEST(Utf8Test, APieceHoldsOnlyWholeCharactersAndThePiecesMakeTheWholeText) {
    // Characters of every length, a lone surrogate among them.
    const std::u16string text =
        u"a\u00E9\u20AC\xD83D\xDE00"
        u"b\xDC00\u0800\xDBFF\xDFFF";
    const std::string whole = Encoded(text);
    for (std::size_t capacity = 4; capacity <= 12; ++capacity) {
        SCOPED_TRACE(capacity);
        std::string joined;
        for (const std::string& piece : Pieces(text, capacity)) {
            EXPECT_LE(piece.size(), capacity);
            // No piece starts inside a character, so none ends inside one.
            EXPECT_NE(static_cast<unsigned char>(piece[0]) & 0xC0, 0x80);
            joined += piece;
        }
        EXPECT_EQ(joined, whole);
    }
    // A pair that does not fit is left whole for the next piece, and so is a character that
    // would fill the last byte and one more.
    std::size_t at = 0;
    char buffer[5];
    EXPECT_EQ(runtime::EncodeUtf8(u"abc\xD83D\xDE00", &at, buffer, sizeof(buffer)), 3u);
    EXPECT_EQ(at, 3u);
    at = 0;
    EXPECT_EQ(runtime::EncodeUtf8(u"ab\u20AC\u20AC", &at, buffer, sizeof(buffer)), 5u);
    EXPECT_EQ(at, 3u);
    EXPECT_EQ(std::string(buffer, 5), "ab\xE2\x82\xAC");
}

TEST(Utf8Test, AFullBufferEndsAtItsCapacityAndTheNextPieceGoesOnFromThere) {
    // The Win32 layer's buffer, less the line's end: 340 characters of three bytes fill 1,020
    // of its 1,022 bytes; the 341st waits.
    const std::u16string text(400, u'\u20AC');
    char buffer[1022];
    std::size_t at = 0;
    EXPECT_EQ(runtime::EncodeUtf8(text, &at, buffer, sizeof(buffer)), 1020u);
    EXPECT_EQ(at, 340u);
    EXPECT_EQ(runtime::EncodeUtf8(text, &at, buffer, sizeof(buffer)), 180u);
    EXPECT_EQ(at, 400u);
    EXPECT_EQ(runtime::EncodeUtf8(text, &at, buffer, sizeof(buffer)), 0u);
    EXPECT_EQ(at, 400u);
}

}  // namespace
