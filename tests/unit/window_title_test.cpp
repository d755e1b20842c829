// The product name read from version resources as stubpack writes them, and from damaged ones.
#include "runtime/window_title.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "version_info.h"

namespace {

// A resource's bytes as the words the loader reads; an odd last byte is left out, as the
// platform leaves it out.
std::u16string Words(const std::vector<std::uint8_t>& bytes) {
    std::u16string words;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        words.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
    }
    return words;
}

std::u16string Built(const stubpack::VersionInfo& info) {
    const auto built = stubpack::BuildVersionInfo(info);
    EXPECT_TRUE(built.ok());
    return Words(built.value());
}

// The product name, read from a copy of exactly `words` (so that the sanitizer sees any read
// beyond them).
std::u16string ProductName(const std::u16string& words) {
    const std::vector<char16_t> exact(words.begin(), words.end());
    const std::u16string_view name =
        runtime::ProductNameOf(exact.data(), static_cast<std::uint32_t>(exact.size()));
    if (!name.empty()) {
        // NUL-terminated in place: the window takes it as it is.
        EXPECT_LT(name.data() + name.size(), exact.data() + exact.size());
        EXPECT_EQ(name.data()[name.size()], u'\0');
    }
    return std::u16string(name);
}

stubpack::VersionInfo Info(std::vector<std::pair<std::u16string, std::u16string>> strings,
                           bool fixed = true) {
    stubpack::VersionInfo info;
    if (fixed) info.fixed = stubpack::FixedFileInfo{};
    info.strings = std::move(strings);
    info.translations = {0x04B00409};
    return info;
}

TEST(ProductNameOf, FindsTheProductNameWhereverTheAuthorPutIt) {
    struct Case {
        const char* why;
        stubpack::VersionInfo info;
        std::u16string expected;
    };
    const Case cases[] = {
        {"among other keys",
         Info({{u"CompanyName", u"Acme"},
               {u"ProductName", u"Acme Big Setup"},
               {u"ProductVersion", u"2.1"}}),
         u"Acme Big Setup"},
        {"the first key, no fixed part", Info({{u"ProductName", u"Ünïcödé ✓"}}, false),
         u"Ünïcödé ✓"},
        {"the last key, after a key that contains its name",
         Info({{u"ProductNameX", u"not this"}, {u"ProductName", u"X"}}), u"X"},
        {"an odd-length value after an even one",
         Info({{u"Comments", u"ab"}, {u"ProductName", u"abc"}}), u"abc"},
        {"none", Info({{u"CompanyName", u"Acme"}, {u"FileVersion", u"1.0"}}), u""},
        {"an empty one", Info({{u"ProductName", u""}}), u""},
        {"a key of another case", Info({{u"productname", u"Acme"}}), u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(ProductName(Built(c.info)), c.expected);
    }
}

TEST(ProductNameOf, ReadsNothingBeyondWhatTheLengthsClaim) {
    const std::u16string good = Built(Info({{u"CompanyName", u"Acme"}, {u"ProductName", u"Big"}}));
    ASSERT_EQ(ProductName(good), u"Big");
    const std::size_t name = good.find(u"ProductName");
    ASSERT_NE(name, std::u16string::npos);
    const std::size_t entry = name - 3;  // the header of its block
    ASSERT_EQ(good[entry + 1], 4u) << "wValueLength of \"Big\" and its NUL";

    struct Case {
        const char* why;
        std::u16string words;
    };
    std::vector<Case> cases;
    // Cut anywhere: the root's length no longer fits, and nothing is read.
    for (std::size_t size = 0; size < good.size(); ++size) {
        cases.push_back({"cut short", good.substr(0, size)});
    }
    // The entry claims more than its table holds.
    std::u16string longer = good;
    longer[entry] = static_cast<char16_t>(longer[entry] + 0x100);
    cases.push_back({"an entry longer than its table", longer});
    // The entry ends inside its own header.
    std::u16string tiny = good;
    tiny[entry] = 4;
    cases.push_back({"an entry shorter than its header", tiny});
    // The entry ends within its value, before the value's NUL.
    std::u16string unterminated = good;
    unterminated[entry] = static_cast<char16_t>(2 * (name + 12 + 3 - entry));
    cases.push_back({"a value without its NUL", unterminated});
    // The entry ends before its key's NUL.
    std::u16string keyCut = good;
    keyCut[entry] = static_cast<char16_t>(2 * (3 + 5));
    cases.push_back({"a key without its NUL", keyCut});
    // The root claims more than the resource holds.
    std::u16string rootLonger = good;
    rootLonger[0] = static_cast<char16_t>(rootLonger[0] + 2);
    cases.push_back({"a root longer than the resource", rootLonger});

    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.why << ", " << c.words.size() << " words");
        EXPECT_EQ(ProductName(c.words), u"");
    }
    EXPECT_EQ(runtime::ProductNameOf(nullptr, 0), u"");
}

}  // namespace
