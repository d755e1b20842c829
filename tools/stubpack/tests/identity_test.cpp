// The package's identity: .ico files, version information, and the rewrite of the real loader's
// resource section, read back with stubpack's own readers.
#include "identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "package/package_layout.h"
#include "package_builder.h"
#include "pe_resources.h"
#include "test_support.h"
#include "text.h"

namespace stubpack {
namespace {

using pe::ResourceKey;
using testing::Bytes;
using testing::ReadFile;
using testing::ScratchFolder;
using testing::WriteFile;

// --- Fixtures: icon images and files ---------------------------------------------------------

void Put16(Bytes& out, std::size_t at, std::uint16_t value) {
    // Little-endian, as in .ico and PE files. The bytes are overwritten in place, so the buffer
    // must already reach past `at` + 1.
    out[at] = static_cast<std::uint8_t>(value);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}
void Put32(Bytes& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A DIB as an icon holds it: BITMAPINFOHEADER with twice the height, colour bits, mask.
Bytes Dib(std::uint32_t size, std::uint16_t bits, std::uint8_t seed) {
    // Rows are padded to whole 32-bit units. 16 pixels of 8 bits fill 16 bytes; the mask has one
    // bit per pixel, so 16 pixels take 4 bytes and 48 pixels take 8.
    const std::size_t row = (size * bits + 31) / 32 * 4;
    const std::size_t maskRow = (size + 31) / 32 * 4;
    // Header, colour rows and mask rows. For 256 pixels at 32 bits this is 40 + 262144 + 8192 =
    // 270376 bytes. The mask stays zero.
    Bytes image(40 + row * size + maskRow * size, 0);
    Put32(image, 0, 40);
    Put32(image, 4, size);
    Put32(image, 8, size * 2);
    Put16(image, 12, 1);
    Put16(image, 14, bits);
    // A pattern that depends on position and seed, so shifted, cut or swapped image data does not
    // compare equal.
    for (std::size_t i = 40; i < 40 + row * size; ++i) {
        image[i] = static_cast<std::uint8_t>(i * 13 + seed);
    }
    return image;
}

// The start of a PNG file: signature and IHDR (8-bit RGBA), then some bytes.
Bytes Png(std::uint32_t size, std::uint8_t seed) {
    // 0, 0, 0, 13 is the length of the IHDR data: width, height and the five bytes appended below.
    Bytes image = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    // PNG numbers are big-endian, so Put32 would not do here. Width goes first, then the same
    // value as height.
    for (int shift = 24; shift >= 0; shift -= 8) image.push_back(size >> shift & 0xFF);
    for (int shift = 24; shift >= 0; shift -= 8) image.push_back(size >> shift & 0xFF);
    image.insert(image.end(), {8, 6, 0, 0, 0});
    // Filler instead of a checksum and further chunks. The result is no picture that can be shown,
    // but has what a reader of the signature and IHDR needs. Its size is 29 + 200 = 229 bytes.
    for (int i = 0; i < 200; ++i) image.push_back(static_cast<std::uint8_t>(i ^ seed));
    return image;
}

// Width and height are one byte each in an icon directory, where 0 stands for 256. `bits` is what
// the directory entry will claim; it is not taken from the image data.
IconImage Image(std::uint32_t size, std::uint16_t bits, Bytes data) {
    IconImage image;
    image.width = static_cast<std::uint8_t>(size);  // 256 becomes 0
    image.height = static_cast<std::uint8_t>(size);
    image.planes = 1;
    image.bitCount = bits;
    image.data = std::move(data);
    return image;
}

Bytes IconFile(const std::vector<IconImage>& images) {
    // A 6-byte header and 16 bytes per entry come first, all zero; the images are appended behind
    // them. Fields not set below, such as the reserved ones, stay 0.
    Bytes file(6 + 16 * images.size(), 0);
    // Type 1 marks icons; 2 would be a cursor.
    Put16(file, 2, 1);
    Put16(file, 4, static_cast<std::uint16_t>(images.size()));
    for (std::size_t i = 0; i < images.size(); ++i) {
        const IconImage& image = images[i];
        const std::size_t entry = 6 + 16 * i;
        file[entry] = image.width;
        file[entry + 1] = image.height;
        Put16(file, entry + 4, image.planes);
        Put16(file, entry + 6, image.bitCount);
        Put32(file, entry + 8, static_cast<std::uint32_t>(image.data.size()));
        // The current end of the file is where this image will start, so the offset must be
        // written before the data are appended. With one image it is 6 + 16 = 22.
        Put32(file, entry + 12, static_cast<std::uint32_t>(file.size()));
        file.insert(file.end(), image.data.begin(), image.data.end());
    }
    return file;
}

void ExpectSameImages(const std::vector<IconImage>& actual,
                      const std::vector<IconImage>& expected) {
    // On a mismatch this leaves the helper, not the calling test, and keeps the loop from reading
    // behind the shorter list.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("image " + std::to_string(i + 1));
        EXPECT_EQ(actual[i].width, expected[i].width);
        EXPECT_EQ(actual[i].height, expected[i].height);
        EXPECT_EQ(actual[i].planes, expected[i].planes);
        EXPECT_EQ(actual[i].bitCount, expected[i].bitCount);
        // A difference is reported without the bytes themselves, which can be hundreds of
        // kilobytes.
        EXPECT_TRUE(actual[i].data == expected[i].data);
    }
}

// Larger than the loader's whole resource section (about 155 KiB), so the section must grow.
std::vector<IconImage> LargeIcon() {
    // The first image alone has 270376 bytes. The mix covers bitmaps and PNG, two colour depths
    // and the width 256 that is stored as 0. The parser test relies on a bitmap at index 0 and the
    // PNG at index 2.
    return {Image(256, 32, Dib(256, 32, 1)), Image(128, 32, Dib(128, 32, 2)),
            Image(48, 32, Png(48, 3)), Image(16, 8, Dib(16, 8, 4))};
}
std::vector<IconImage> SmallIcon() {
    return {Image(32, 32, Png(32, 5))};
}

// --- .ico files ------------------------------------------------------------------------------

TEST(ParseIconFile, ReadsEveryImageInFileOrder) {
    const std::vector<IconImage> images = LargeIcon();
    auto parsed = ParseIconFile(IconFile(images));
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    ExpectSameImages(*parsed, images);
    // The stored width and height of this image are 0; the description has to turn them back into
    // 256.
    const IconImageFacts big = DescribeIconImage((*parsed)[0]);
    const IconImageFacts png = DescribeIconImage((*parsed)[2]);
    EXPECT_EQ(std::tie(big.width, big.height, big.bitCount, big.png),
              std::tuple(256u, 256u, 32u, false));
    EXPECT_EQ(std::tie(png.width, png.height, png.bitCount, png.png),
              std::tuple(48u, 48u, 32u, true));
}

TEST(ParseIconFile, RefusesWhatIsNoIconFile) {
    // One image of 229 bytes at offset 22, so the file has 251 bytes. The offsets changed below
    // rest on this layout: the entry starts at 6, with the length at 6 + 8 and the offset at 6 +
    // 12.
    const Bytes good = IconFile(SmallIcon());
    const auto changed = [&](std::size_t at, std::uint32_t value, int width) {
        Bytes bytes = good;
        // `width` is the size of the field in bytes, 2 or 4. Each call changes a fresh copy, so a
        // case has a single fault.
        width == 2 ? Put16(bytes, at, static_cast<std::uint16_t>(value)) : Put32(bytes, at, value);
        return bytes;
    };
    // 200 entries would need 6 + 200 * 16 = 3206 bytes, far more than 251. The last case
    // overwrites the first four bytes of the image, which destroys the PNG signature and does not
    // give a bitmap header size of 40 either.
    const struct {
        const char* name;
        Bytes file;
        const char* message;
    } cases[] = {
        {"cut short", Bytes(good.begin(), good.begin() + 4), "cut short: 4 bytes"},
        {"reserved field set", changed(0, 1, 2), "not an icon directory"},
        {"a cursor (type 2)", changed(2, 2, 2), "not an icon directory"},
        {"no images", changed(4, 0, 2), "holds no images"},
        {"more entries than the file holds", changed(4, 200, 2), "lists 200 images"},
        {"image behind the end", changed(6 + 12, 70000, 4), "reaches outside the file"},
        {"image longer than the file", changed(6 + 8, 100000, 4), "reaches outside the file"},
        {"empty image", changed(6 + 8, 0, 4), "image 1 of the icon file is empty"},
        {"image neither PNG nor DIB", changed(22, 0x12345678, 4), "neither PNG nor a bitmap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = ParseIconFile(c.file);
        ASSERT_FALSE(parsed.ok());
        EXPECT_NE(parsed.error().message.find(c.message), std::string::npos)
            << parsed.error().message;
    }
}

// --- Version information ---------------------------------------------------------------------

TEST(ParseNumericVersion, TakesOneToFourNumbersUpTo65535) {
    using Halves = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
    // The first half holds the first two numbers, the second half the other two, each number in 16
    // bits; missing ones are 0. "1.2.3" becomes 1 << 16 | 2 = 0x10002 and 3 << 16 = 0x30000. 65535
    // is the largest number that fits.
    const std::pair<std::u16string, Halves> cases[] = {
        {u"7", std::pair{0x70000u, 0u}},
        {u"1.2", std::pair{0x10002u, 0u}},
        {u"1.2.3", std::pair{0x10002u, 0x30000u}},
        {u"65535.0.0.65535", std::pair{0xFFFF0000u, 0xFFFFu}},
        {u"65536", std::nullopt},
        {u"1.2.3.4.5", std::nullopt},
        {u"", std::nullopt},
        {u"1.", std::nullopt},
        {u".1", std::nullopt},
        {u"1..2", std::nullopt},
        {u"1.2 beta", std::nullopt},
        {u"-1", std::nullopt},
        {u"\uFF11", std::nullopt},  // a fullwidth digit is no digit here
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ParseNumericVersion(text), expected) << Utf16ToUtf8(text);
    }
}

// "2.1 beta", "1.2.3.4 " and "0x10" are versions as authors write them: their leading numbers
// are what Windows can show.
TEST(LeadingNumericVersion, TakesTheNumbersTheTextStartsWith) {
    using Halves = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
    const std::pair<std::u16string, Halves> cases[] = {
        {u"2.1 beta", std::pair{0x20001u, 0u}},
        {u"1.2.3.4 ", std::pair{0x10002u, 0x30004u}},
        {u"1.2.3.4.5", std::pair{0x10002u, 0x30004u}},
        {u"0x10", std::pair{0u, 0u}},
        {u"7-rc1", std::pair{0x70000u, 0u}},
        {u"3.", std::pair{0x30000u, 0u}},
        {u"1..2", std::pair{0x10000u, 0u}},
        {u"4.65536", std::pair{0x40000u, 0u}},  // the part too large for 16 bits is not taken
        {u"10.20.30.40", std::pair{0xA0014u, 0x1E0028u}},
        {u"99999.1", std::nullopt},
        {u"beta 2", std::nullopt},
        {u" 1.2", std::nullopt},
        {u"v1.2", std::nullopt},
        {u"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(LeadingNumericVersion(text), expected) << Utf16ToUtf8(text);
    }
}

TEST(VersionInfo, RoundTripsStringsTranslationAndFixedPart) {
    VersionInfo info;
    info.fixed = FixedFileInfo{};
    info.fixed->fileVersionMs = 0x00030001;
    // A field that has nothing to do with the version numbers, so a fixed part that is only partly
    // written or read is noticed.
    info.fixed->fileDateLs = 0xDEADBEEF;
    // Four hex digits of language, then four of code page. In the translations below the language
    // is the low half: 0x04B00411 is the same pair.
    info.tableKey = u"041104B0";
    // An empty value has to come back as an entry of its own, not vanish.
    info.strings = {{u"CompanyName", u"株式会社"}, {u"Empty", u""}, {u"Odd", u"abc"}};
    // There are two translations for a single string table; the list must survive as it is and not
    // be rebuilt from the table key.
    info.translations = {0x04B00411, 0x04E40409};
    auto bytes = BuildVersionInfo(info);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message;
    auto parsed = ParseVersionInfo(*bytes);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed->fixed, info.fixed);
    EXPECT_EQ(parsed->tableKey, info.tableKey);
    EXPECT_EQ(parsed->strings, info.strings);
    EXPECT_EQ(parsed->translations, info.translations);

    // 33000 UTF-16 units are 66000 bytes, more than the 65535 that a 16-bit length can hold. The
    // build must fail rather than store a wrapped length.
    info.strings = {{u"Comments", std::u16string(33000, u'x')}};
    EXPECT_FALSE(BuildVersionInfo(info).ok()) << "a block longer than its 16-bit length";
}

// --- The loader's resources ------------------------------------------------------------------

Bytes Loader() {
    // STUB32_EXE is the path of the loader; the build command test passes the same file as
    // --loader.
    return ReadFile(STUB32_EXE);
}

pe::ResourceTree ResourcesOf(const Bytes& image) {
    auto tree = pe::ReadResources(image);
    EXPECT_TRUE(tree.ok()) << tree.error().message;
    // After a failed read the caller gets an empty tree and goes on; the failure is already
    // recorded.
    return tree.ok() ? *tree : pe::ResourceTree{};
}

TEST(ReadIdentity, ReadsTheLoadersOwnIconAndVersionInformation) {
    auto identity = ReadIdentity(Loader());
    ASSERT_TRUE(identity.ok()) << identity.error().message;
    // Both parts are optional and are dereferenced below, so the test must stop here if one is
    // missing.
    ASSERT_TRUE(identity->icon && identity->version);
    // This count and the texts below are fixed values of the loader's own resources and have to
    // change along with them.
    EXPECT_EQ(identity->icon->size(), 14u);
    const VersionInfo& version = *identity->version;
    EXPECT_EQ(version.Get(u"CompanyName"), u"stub32 project");
    EXPECT_EQ(version.Get(u"FileDescription"), u"Setup package loader");
    EXPECT_EQ(version.tableKey, u"040904E4");
    EXPECT_EQ(version.translations, std::vector<std::uint32_t>{0x04E40409});
    ASSERT_TRUE(version.fixed);
    EXPECT_EQ(FormatNumericVersion(version.fixed->fileVersionMs, version.fixed->fileVersionLs),
              "1.0.0.0");
}

// What every rewrite keeps: the headers' places, the free loader-header bytes, every section
// but the resource section byte for byte, every resource but icons and version information, a
// correct checksum and an image that ends with its last section.
void ExpectLayoutKept(const Bytes& original, const Bytes& rewritten) {
    EXPECT_TRUE(CheckLoaderImage(rewritten).ok());
    // The four bytes at offset 60 of the DOS header give the place of the PE header, which must
    // not move.
    EXPECT_EQ(package::ReadUint32(rewritten.data() + 60),
              package::ReadUint32(original.data() + 60));
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + 256, rewritten.begin()))
        << "the DOS header, its stub and bytes 128 to 255 stay";
    auto before = pe::ReadPeLayout(original);
    auto after = pe::ReadPeLayout(rewritten);
    ASSERT_TRUE(before.ok() && after.ok());
    // The loop uses one index for both section lists, so their lengths have to agree first.
    ASSERT_EQ(after->sections.size(), before->sections.size());
    std::uint64_t rawEnd = 0;
    std::uint64_t virtualEnd = 0;
    for (std::size_t i = 0; i < before->sections.size(); ++i) {
        const pe::Section& old = before->sections[i];
        const pe::Section& now = after->sections[i];
        SCOPED_TRACE(now.name);
        EXPECT_EQ(now.rawOffset % after->fileAlignment, 0u);
        EXPECT_EQ(now.rawSize % after->fileAlignment, 0u);
        EXPECT_EQ(now.virtualAddress % after->sectionAlignment, 0u);
        // The furthest ends in the file and in memory are collected over all sections, .rsrc
        // included, for the size checks after the loop.
        rawEnd = std::max<std::uint64_t>(rawEnd, now.rawOffset + now.rawSize);
        virtualEnd = std::max<std::uint64_t>(virtualEnd, now.virtualAddress + now.virtualSize);
        if (i > 0) {
            const pe::Section& previous = after->sections[i - 1];
            // A section may start no earlier than the end of the one before it, rounded up to the
            // section alignment. A virtual size of 0x1234 with alignment 0x1000 takes up 0x2000. A
            // grown .rsrc that does not push its successor along would fail here.
            EXPECT_GE(
                now.virtualAddress,
                previous.virtualAddress + (previous.virtualSize + after->sectionAlignment - 1) /
                                              after->sectionAlignment * after->sectionAlignment);
        }
        // The resource section may change in size and content. The alignment and overlap checks
        // above still cover it, so they must stay before this line.
        if (now.name == ".rsrc") continue;
        EXPECT_EQ(now.virtualSize, old.virtualSize);
        EXPECT_EQ(now.rawSize, old.rawSize);
        // Each image is read at its own offset, as a section behind .rsrc may have moved in the
        // file while its bytes stayed the same.
        EXPECT_TRUE(std::equal(original.begin() + old.rawOffset,
                               original.begin() + old.rawOffset + old.rawSize,
                               rewritten.begin() + now.rawOffset));
        if (now.name == ".reloc") {
            // When .reloc moves, the directory entry that leads to it has to follow, or Windows
            // would look for the relocations at the old address.
            EXPECT_EQ(after->directories[pe::kBaseRelocationDirectory].address, now.virtualAddress);
        }
    }
    // Nothing may follow the last section, and no section may be cut short.
    EXPECT_EQ(rewritten.size(), rawEnd);
    // Rounds up to whole pages of 0x1000 bytes: an end at 0x5001 gives 0x6000.
    EXPECT_EQ(after->sizeOfImage, (virtualEnd + 0xFFF) / 0x1000 * 0x1000);
    // The checksum is worked out without its own field, hence the offset argument. It has to be
    // computed again after any change to the image.
    EXPECT_EQ(package::ReadUint32(rewritten.data() + after->checksumOffset),
              pe::ComputeChecksum(rewritten, after->checksumOffset));

    pe::ResourceTree kept = ResourcesOf(original);
    pe::ResourceTree now = ResourcesOf(rewritten);
    // Takes the types a rewrite may change out of both trees, so that the rest can be compared as
    // a whole.
    for (const std::uint32_t type : {pe::kRtIcon, pe::kRtGroupIcon, pe::kRtVersion}) {
        kept.erase(ResourceKey::Id(type));
        now.erase(ResourceKey::Id(type));
    }
    // Without this the comparison below would also hold for two empty trees, which is what a
    // failed read gives.
    EXPECT_TRUE(kept.count(ResourceKey::Id(pe::kRtManifest)) == 1);
    EXPECT_TRUE(now == kept) << "the manifest and every other resource stay";
}

TEST(RewriteIdentity, ReadsBackWhatWasWrittenAndKeepsTheLayout) {
    const Bytes loader = Loader();
    auto base = ReadIdentity(loader);
    ASSERT_TRUE(base.ok());
    const struct {
        const char* name;
        std::optional<std::vector<IconImage>> icon;
        std::vector<std::pair<std::u16string, std::u16string>> strings;
        // Of the fixed part afterwards. With strings of the author's own, nothing of the
        // loader's version information stays.
        const char* fileVersion;
        const char* productVersion;
    } cases[] = {
        {"an icon larger than the loader's resources", LargeIcon(), {}, "1.0.0.0", "1.0.0.0"},
        {"an icon of one image", SmallIcon(), {}, "1.0.0.0", "1.0.0.0"},
        {"strings beyond ASCII",
         std::nullopt,
         {{u"CompanyName", u"Ärger & Söhne 株式会社 \U0001F600"}, {u"Comments", u""}},
         "0.0.0.0",
         "0.0.0.0"},
        {"numeric versions",
         SmallIcon(),
         {{u"FileVersion", u"2.3.4"}, {u"ProductVersion", u"65535.1.2.65535"}},
         "2.3.4.0",
         "65535.1.2.65535"},
        {"a version that is no number",
         std::nullopt,
         {{u"ProductVersion", u"7 beta"}},
         "0.0.0.0",
         "0.0.0.0"},
        {"a product version alone stands for both",
         std::nullopt,
         {{u"ProductVersion", u"4.2"}},
         "4.2.0.0",
         "4.2.0.0"},
        {"a file version alone stands for both",
         std::nullopt,
         {{u"FileVersion", u"0.9.1"}},
         "0.9.1.0",
         "0.9.1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IdentityChange change;
        change.icon = c.icon;
        change.strings = c.strings;
        auto rewritten = RewriteIdentity(loader, change);
        ASSERT_TRUE(rewritten.ok()) << rewritten.error().message;
        EXPECT_TRUE(RewriteIdentity(loader, change).value() == *rewritten) << "deterministic";
        ExpectLayoutKept(loader, *rewritten);

        auto identity = ReadIdentity(*rewritten);
        ASSERT_TRUE(identity.ok()) << identity.error().message;
        ExpectSameImages(*identity->icon, c.icon ? *c.icon : *base->icon);
        EXPECT_EQ(identity->version->strings,
                  c.strings.empty() ? base->version->strings : c.strings);
        EXPECT_EQ(identity->version->tableKey, base->version->tableKey);
        EXPECT_EQ(identity->version->translations, base->version->translations);
        ASSERT_TRUE(identity->version->fixed);
        const FixedFileInfo& fixed = *identity->version->fixed;
        EXPECT_EQ(FormatNumericVersion(fixed.fileVersionMs, fixed.fileVersionLs), c.fileVersion);
        EXPECT_EQ(FormatNumericVersion(fixed.productVersionMs, fixed.productVersionLs),
                  c.productVersion);
        EXPECT_EQ(fixed.fileOs, base->version->fixed->fileOs);

        // The group icon's old images are gone, not left behind unreferenced.
        const pe::ResourceTree tree = ResourcesOf(*rewritten);
        EXPECT_EQ(tree.at(ResourceKey::Id(pe::kRtIcon)).size(), identity->icon->size());
    }
}

TEST(RewriteIdentity, DirectoriesAreSortedNamesFirst) {
    pe::ResourceTree tree = ResourcesOf(Loader());
    // The three levels are type, name and language. ZULU is added before ALPHA, so a writer that
    // kept this order would fail below.
    tree[ResourceKey::Name(u"ZULU")][ResourceKey::Id(1)][ResourceKey::Id(0)] = {0, {1, 2, 3}};
    tree[ResourceKey::Name(u"ALPHA")][ResourceKey::Id(1)][ResourceKey::Id(0)] = {0, {4}};
    // Mixes a name with the numbers on the second level, under a type that already exists.
    tree[ResourceKey::Id(2)][ResourceKey::Name(u"B")][ResourceKey::Id(0)] = {0, {5}};
    auto rewritten = pe::ReplaceResources(Loader(), tree);
    ASSERT_TRUE(rewritten.ok()) << rewritten.error().message;
    EXPECT_TRUE(ResourcesOf(*rewritten) == tree);

    // The root table as Windows searches it: named entries first, in order, then IDs ascending.
    auto layout = pe::ReadPeLayout(*rewritten);
    ASSERT_TRUE(layout.ok());
    // Offsets inside the resource section count from this root table, so the names below are found
    // relative to it.
    const std::uint8_t* root =
        rewritten->data() + *layout->FileOffset(layout->directories[2].address, 16);
    // The table starts with a 16-byte header; the number of named entries is at 12 and that of ID
    // entries at 14. Here ALPHA and ZULU are named.
    ASSERT_EQ(package::ReadUint16(root + 12), 2);
    ASSERT_EQ(package::ReadUint16(root + 14), 5);  // 2, 3, 14, 16, 24
    std::vector<std::string> entries;
    // 2 named and 5 numbered entries of 8 bytes each follow the header.
    for (int i = 0; i < 7; ++i) {
        const std::uint32_t field = package::ReadUint32(root + 16 + 8 * i);
        // The high bit marks a name, and the other bits are its offset from the root. There a
        // 16-bit count of UTF-16 units comes first, then the text without a terminator, hence + 2
        // and * 2. Without the bit the field is the ID itself.
        if (field & 0x80000000) {
            const std::uint8_t* name = root + (field & 0x7FFFFFFF);
            entries.push_back(Utf16ToUtf8(DecodeUtf16Le(name + 2, package::ReadUint16(name) * 2)));
        } else {
            entries.push_back(std::to_string(field));
        }
    }
    // The IDs are in order of number, not of text, which would put "14" before "2".
    EXPECT_EQ(entries, (std::vector<std::string>{"ALPHA", "ZULU", "2", "3", "14", "16", "24"}));
}

TEST(RewriteIdentity, RefusesImagesItCannotRewriteSafely) {
    const Bytes loader = Loader();
    auto layout = pe::ReadPeLayout(loader);
    ASSERT_TRUE(layout.ok());
    // Looks a section up by name; the loader must have one with that name.
    const auto section = [&](const std::string& name) {
        return *std::find_if(layout->sections.begin(), layout->sections.end(),
                             [&](const pe::Section& s) { return s.name == name; });
    };
    // Directory entries are 8 bytes each, address first and then size.
    const auto certificate = layout->directoryTableOffset + 8 * pe::kCertificateDirectory;
    Bytes signed_ = loader;
    // Just the entry is set, and no certificate is appended. The refusal therefore has to come
    // from the entry itself and not from extra bytes at the end. For this directory the address is
    // an offset in the file.
    Put32(signed_, certificate, static_cast<std::uint32_t>(loader.size()));
    Put32(signed_, certificate + 4, 8);
    Bytes overlay = loader;
    overlay.resize(loader.size() + 100, 0x55);
    Bytes codeBehind = loader;  // the section behind .rsrc could be code: it must not move
    // The characteristics are at offset 36 of a section header, and 0x20000000 marks the section
    // as executable. The other flags are kept, so this bit makes the whole difference.
    Put32(codeBehind, section(".reloc").headerOffset + 36,
          section(".reloc").characteristics | 0x20000000);
    const struct {
        const char* name;
        Bytes image;
        const char* message;
    } cases[] = {
        {"signed", signed_, "certificate table"},
        {"data behind the last section", overlay, "100 bytes behind its last section"},
        {"a section behind .rsrc that is not only relocations", codeBehind,
         "section .reloc behind it holds more than base relocations"},
        {"not a PE file", testing::BytesOf("MZ but nothing more, not even a PE header here"),
         "not a PE file"},
    };
    IdentityChange change;
    // The large icon forces .rsrc to grow, so the section behind it would have to move. That is
    // what the case with the executable .reloc needs.
    change.icon = LargeIcon();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rewritten = RewriteIdentity(c.image, change);
        ASSERT_FALSE(rewritten.ok());
        EXPECT_NE(rewritten.error().message.find(c.message), std::string::npos)
            << rewritten.error().message;
    }
}

// --- The command-line side: files and assignments --------------------------------------------

TEST(LoadIdentityEdit, IdentityFromAPeFileWithOverrides) {
    ScratchFolder folder;
    // A source with an identity of its own: another language, no Comments.
    IdentityChange own;
    own.icon = LargeIcon();
    // A full version replaces the loader's version information, while `strings` in a change are
    // merged into it. This test uses the first way to make a source file whose identity differs
    // from the loader's in each checked part.
    own.version.emplace();
    own.version->fixed = FixedFileInfo{};
    own.version->fixed->fileVersionMs = 0x00050006;
    own.version->tableKey = u"041104B0";
    own.version->strings = {{u"CompanyName", u"Source Co"}, {u"ProductName", u"Source"}};
    own.version->translations = {0x04B00411};
    auto source = RewriteIdentity(Loader(), own);
    ASSERT_TRUE(source.ok()) << source.error().message;
    WriteFile(folder.Path("setup.exe"), *source);
    WriteFile(folder.Path("small.ico"), IconFile(SmallIcon()));

    IdentityEdit edit;
    edit.sourcePath = folder.Path("setup.exe");
    // Is applied on top of the strings taken from the source file.
    edit.versionInfo = {"ProductName=Override"};
    auto change = LoadIdentityEdit(edit);
    ASSERT_TRUE(change.ok()) << change.error().message;
    // Starts from the untouched loader again, so what is read back can only come from the loader
    // or from the edit.
    auto rewritten = RewriteIdentity(Loader(), *change);
    ASSERT_TRUE(rewritten.ok()) << rewritten.error().message;
    auto identity = ReadIdentity(*rewritten);
    ASSERT_TRUE(identity.ok());
    ExpectSameImages(*identity->icon, *own.icon);
    const std::vector<std::pair<std::u16string, std::u16string>> strings = {
        {u"CompanyName", u"Source Co"}, {u"ProductName", u"Override"}};
    EXPECT_EQ(identity->version->strings, strings) << "nothing of the loader's strings is left";
    EXPECT_EQ(identity->version->tableKey, u"041104B0");
    EXPECT_EQ(identity->version->translations, own.version->translations);
    // The fixed part comes from the source too; overriding ProductName does not touch its numbers.
    EXPECT_EQ(identity->version->fixed->fileVersionMs, 0x00050006u);

    // The source path is still set. An icon file given as well takes precedence over the source's
    // icon.
    edit.iconPath = folder.Path("small.ico");
    change = LoadIdentityEdit(edit);
    ASSERT_TRUE(change.ok()) << change.error().message;
    ExpectSameImages(*change->icon, SmallIcon());

    // A PE file without resources brings nothing, and is no error.
    Bytes bare = Loader();
    auto layout = pe::ReadPeLayout(bare);
    ASSERT_TRUE(layout.ok());
    // Clearing the address and size of the resource directory makes the resources unreachable,
    // although the section's bytes are still in the file.
    Put32(bare, layout->directoryTableOffset + 8 * pe::kResourceDirectory, 0);
    Put32(bare, layout->directoryTableOffset + 8 * pe::kResourceDirectory + 4, 0);
    WriteFile(folder.Path("bare.exe"), bare);
    // Without this reset the icon file and the version string from above would still supply
    // something.
    edit = {};
    edit.sourcePath = folder.Path("bare.exe");
    change = LoadIdentityEdit(edit);
    ASSERT_TRUE(change.ok()) << change.error().message;
    EXPECT_FALSE(change->icon || change->version);
}

TEST(LoadIdentityEdit, RefusesBadOptionsNamingThem) {
    ScratchFolder folder;
    WriteFile(folder.Path("text.txt"), testing::BytesOf("not a program"));
    WriteFile(folder.Path("bad.ico"), Bytes{0, 0, 2, 0, 1, 0});
    const auto withIcon = [&](const std::string& name) {
        IdentityEdit edit;
        edit.iconPath = folder.Path(name);
        return edit;
    };
    const auto withKeys = [](std::vector<std::string> keys) {
        IdentityEdit edit;
        edit.versionInfo = std::move(keys);
        return edit;
    };
    const auto withNumbers = [](std::string numbers) {
        IdentityEdit edit;
        edit.versionInfo = {"FileVersion=2.0 preview"};
        edit.versionNumbers = std::move(numbers);
        return edit;
    };
    IdentityEdit notPe;
    notPe.sourcePath = folder.Path("text.txt");
    const struct {
        const char* name;
        IdentityEdit edit;
        std::string message;
    } cases[] = {
        {"no '='", withKeys({"CompanyName"}), "--version-info \"CompanyName\": KEY=VALUE"},
        {"an empty key", withKeys({"=x"}), "--version-info \"=x\": the key is empty"},
        {"a key that is not UTF-8", withKeys({"Caf\xE9=x"}), "--version-info: the key: "},
        {"a FileVersion without leading numbers", withKeys({"FileVersion=beta 2"}),
         "--version-info FileVersion \"beta 2\" does not start with a version number"},
        {"a first number above 65535", withKeys({"ProductVersion=99999.1"}),
         "--version-info ProductVersion \"99999.1\" does not start"},
        {"--version-numbers that are no version", withNumbers("1.2.x"),
         "--version-numbers \"1.2.x\": 1 to 4 numbers of 0 to 65535 expected"},
        {"--version-numbers with five parts", withNumbers("1.2.3.4.5"), "--version-numbers"},
        {"a NUL in the value", withKeys({std::string("Comments=a\0b", 12)}), "holds a NUL"},
        {"invalid UTF-8", withKeys({"Comments=\xFF"}), "--version-info Comments: "},
        {"a key twice", withKeys({"Comments=a", "FileVersion=1", "Comments=b"}),
         "--version-info Comments is given more than once"},
        {"no .ico", withIcon("text.txt"), "--icon " + folder.Path("text.txt") + ": "},
        {"missing .ico", withIcon("missing.ico"), "--icon " + folder.Path("missing.ico")},
        {"a cursor file", withIcon("bad.ico"), "not an icon directory"},
        {"a source that is not a PE file", notPe,
         "--identity-from " + folder.Path("text.txt") + ": not a PE file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto change = LoadIdentityEdit(c.edit);
        ASSERT_FALSE(change.ok());
        EXPECT_NE(change.error().message.find(c.message), std::string::npos)
            << change.error().message;
    }
}

// A version text is kept as the author wrote it; the numeric version Windows shows comes from
// its leading numbers (said in one line), or from --version-numbers, which also admits a text
// without any. Every key is taken, the resource compiler's and the author's own.
TEST(LoadIdentityEdit, VersionTextsKeepTheirTextAndAnyKeyIsTaken) {
    const struct {
        const char* name;
        std::vector<std::string> strings;
        std::optional<std::string> numbers;  // --version-numbers
        const char* fileVersion;             // of the fixed part afterwards
        const char* productVersion;
        std::string notice;
    } cases[] = {
        {"numbers only",
         {"FileVersion=2.3", "ProductVersion=4.5.6.7"},
         std::nullopt,
         "2.3.0.0",
         "4.5.6.7",
         ""},
        {"a file version with a word behind",
         {"FileVersion=2.1 beta"},
         std::nullopt,
         "2.1.0.0",
         "2.1.0.0",
         "FileVersion \"2.1 beta\" is not 1 to 4 numbers: the numeric file version is 2.1.0.0, "
         "from its leading numbers"},
        {"both, one with a blank behind",
         {"FileVersion=1.2.3.4 ", "ProductVersion=0x10"},
         std::nullopt,
         "1.2.3.4",
         "0.0.0.0",
         "FileVersion \"1.2.3.4 \" is not 1 to 4 numbers: the numeric file version is 1.2.3.4, "
         "from its leading numbers; ProductVersion \"0x10\" is not 1 to 4 numbers: the numeric "
         "product version is 0.0.0.0, from its leading numbers"},
        {"--version-numbers over texts without numbers",
         {"FileVersion=Sommer", "ProductVersion=Herbst 2.0"},
         "3.1.4",
         "3.1.4.0",
         "3.1.4.0",
         ""},
        {"--version-numbers over numeric texts",
         {"FileVersion=9.9"},
         "1.2.3.4",
         "1.2.3.4",
         "1.2.3.4",
         ""},
        {"--version-numbers alone", {}, "5", "5.0.0.0", "5.0.0.0", ""},
    };
    const std::vector<std::string> ownKeys = {
        "LegalTrademarks=Example\xE2\x84\xA2", "PrivateBuild=by ci-7", "SpecialBuild=for Contoso",
        "Build Host=runner 3", "companyname=lower case is a key of its own"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IdentityEdit edit;
        edit.versionInfo = c.strings;
        edit.versionInfo.insert(edit.versionInfo.end(), ownKeys.begin(), ownKeys.end());
        edit.versionNumbers = c.numbers;
        auto change = LoadIdentityEdit(edit);
        ASSERT_TRUE(change.ok()) << change.error().message;
        EXPECT_EQ(change->notice, c.notice);
        auto rewritten = RewriteIdentity(Loader(), *change);
        ASSERT_TRUE(rewritten.ok()) << rewritten.error().message;
        auto identity = ReadIdentity(*rewritten);
        ASSERT_TRUE(identity.ok() && identity->version && identity->version->fixed);
        const VersionInfo& version = *identity->version;
        for (const std::string& assignment : edit.versionInfo) {
            const std::size_t equals = assignment.find('=');
            const auto value = version.Get(*Utf8ToUtf16(assignment.substr(0, equals)));
            ASSERT_TRUE(value) << assignment;
            EXPECT_EQ(Utf16ToUtf8(*value), assignment.substr(equals + 1));
        }
        EXPECT_EQ(version.Get(u"CompanyName"), std::nullopt) << "none of the loader's keys stay";
        for (const auto& [key, value] : version.strings) {
            EXPECT_EQ(Utf16ToUtf8(value).find("stub32"), std::string::npos) << Utf16ToUtf8(key);
        }
        EXPECT_EQ(FormatNumericVersion(version.fixed->fileVersionMs, version.fixed->fileVersionLs),
                  c.fileVersion);
        EXPECT_EQ(
            FormatNumericVersion(version.fixed->productVersionMs, version.fixed->productVersionLs),
            c.productVersion);
    }
}

// Of the author's own version information, the keys given and the two that follow from them.
TEST(LoadIdentityEdit, FileVersionAndFileDescriptionFollowProductVersionAndProductName) {
    using Strings = std::vector<std::pair<std::u16string, std::u16string>>;
    const struct {
        const char* name;
        std::vector<std::string> given;
        Strings strings;
        std::string notice;
    } cases[] = {
        {"the README's example",
         {"CompanyName=Example Software Ltd.", "ProductName=Example Photo Organizer",
          "ProductVersion=4.2"},
         {{u"CompanyName", u"Example Software Ltd."},
          {u"ProductName", u"Example Photo Organizer"},
          {u"ProductVersion", u"4.2"},
          {u"FileVersion", u"4.2"},
          {u"FileDescription", u"Example Photo Organizer Setup"}},
         "FileVersion \"4.2\", as ProductVersion; FileDescription \"Example Photo Organizer "
         "Setup\", from ProductName"},
        {"both given: nothing follows",
         {"ProductName=P", "FileDescription=D", "ProductVersion=2", "FileVersion=3"},
         {{u"ProductName", u"P"},
          {u"FileDescription", u"D"},
          {u"ProductVersion", u"2"},
          {u"FileVersion", u"3"}},
         ""},
        {"a FileVersion alone has no ProductVersion string",
         {"FileVersion=3"},
         {{u"FileVersion", u"3"}},
         ""},
        {"neither", {"CompanyName=C"}, {{u"CompanyName", u"C"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IdentityEdit edit;
        edit.versionInfo = c.given;
        auto change = LoadIdentityEdit(edit);
        ASSERT_TRUE(change.ok()) << change.error().message;
        EXPECT_EQ(change->notice, c.notice);
        auto rewritten = RewriteIdentity(Loader(), *change);
        ASSERT_TRUE(rewritten.ok()) << rewritten.error().message;
        auto identity = ReadIdentity(*rewritten);
        ASSERT_TRUE(identity.ok() && identity->version);
        EXPECT_EQ(identity->version->strings, c.strings);
    }
}

TEST(BuildCommand, SetsTheIdentityAndInspectShowsIt) {
    ScratchFolder folder;
    WriteFile(folder.Path("setup.exe"), testing::SampleProgram(3000, 7));
    WriteFile(folder.Path("small.ico"), IconFile(SmallIcon()));
    WriteFile(folder.Path("text.txt"), testing::BytesOf("no icon"));
    const auto build = [&](std::vector<std::string> extra) {
        std::vector<std::string> arguments = {
            "build",    "-o",        folder.Path("pkg.exe"),   "--loader",
            STUB32_EXE, "--setup32", folder.Path("setup.exe"), "--preset",
            "1"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return testing::RunStubpack(arguments);
    };
    const auto built = build({"--icon", folder.Path("small.ico"), "--version-info",
                              "CompanyName=Ärger GmbH", "--version-info=FileVersion=3.1"});
    ASSERT_EQ(built.exitCode, 0) << built.err;
    const auto inspected = testing::RunStubpack({"inspect", folder.Path("pkg.exe"), "--json"});
    ASSERT_EQ(inspected.exitCode, 0) << inspected.err;
    const auto identity = nlohmann::json::parse(inspected.out).at("identity");
    EXPECT_EQ(identity.at("versionInfo").at("strings").at("CompanyName"), "Ärger GmbH");
    EXPECT_FALSE(identity.at("versionInfo").at("strings").contains("ProductName"));
    EXPECT_EQ(identity.at("versionInfo").at("fileVersion"), "3.1.0.0");
    EXPECT_EQ(identity.at("versionInfo").at("productVersion"), "3.1.0.0");
    EXPECT_EQ(identity.at("icon"), nlohmann::json::parse(R"([{"width": 32, "height": 32,
        "bitCount": 32, "format": "PNG", "bytes": )" + std::to_string(SmallIcon()[0].data.size()) +
                                                         "}]"));
    const auto text = testing::RunStubpack({"inspect", folder.Path("pkg.exe")});
    EXPECT_NE(text.out.find("  CompanyName               \"Ärger GmbH\"\n"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  image 1                 32x32, 32 bits, PNG, "), std::string::npos)
        << text.out;

    EXPECT_EQ(built.err, testing::kUnrecognised32);

    // What stubpack set on its own, in one line; the text stays as given.
    const auto beta = build({"--version-info", "ProductVersion=4.2 beta", "--quiet"});
    ASSERT_EQ(beta.exitCode, 0) << beta.err;
    EXPECT_EQ(beta.err,
              "stubpack build: ProductVersion \"4.2 beta\" is not 1 to 4 numbers: the numeric "
              "product version is 4.2.0.0, from its leading numbers; FileVersion \"4.2 beta\", as "
              "ProductVersion\n" +
                  std::string(testing::kUnrecognised32));
    const auto betaIdentity = nlohmann::json::parse(
        testing::RunStubpack({"inspect", folder.Path("pkg.exe"), "--json"}).out)["identity"];
    EXPECT_EQ(betaIdentity["versionInfo"]["strings"]["ProductVersion"], "4.2 beta");
    EXPECT_EQ(betaIdentity["versionInfo"]["productVersion"], "4.2.0.0");
    EXPECT_EQ(betaIdentity["versionInfo"]["strings"]["FileVersion"], "4.2 beta");
    EXPECT_EQ(betaIdentity["versionInfo"]["fileVersion"], "4.2.0.0");

    std::filesystem::remove(folder.Path("pkg.exe"));
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--version-info", "Comments=a", "--version-info", "Comments=b"},
         "stubpack build: --version-info Comments is given more than once\n"},
        {{"--version-info", "ProductVersion=next"},
         "stubpack build: --version-info ProductVersion \"next\" does not start with a version "
         "number"},
        {{"--version-numbers", "1.2.3.70000"}, "stubpack build: --version-numbers \"1.2.3.70000\""},
        {{"--icon", folder.Path("text.txt")}, "stubpack build: --icon " + folder.Path("text.txt")},
        {{"--icon", folder.Path("small.ico"), "--icon", folder.Path("small.ico")},
         "stubpack build: --icon is given more than once\n"},
        {{"--identity-from", folder.Path("text.txt")},
         "stubpack build: --identity-from " + folder.Path("text.txt") + ": not a PE file"},
    };
    for (const auto& [extra, message] : refused) {
        SCOPED_TRACE(message);
        const auto run = build(extra);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.err.starts_with(message)) << run.err;
        EXPECT_FALSE(std::filesystem::exists(folder.Path("pkg.exe")));
    }
}

}  // namespace
}  // namespace stubpack
