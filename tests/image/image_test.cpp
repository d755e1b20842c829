// Checks of stub32.exe as built: the layout that a package builder relies on (the free stretch
// at 128 for the loader header, the PE header at 256), the properties of the PE image (32-bit GUI
// program, ASLR and DEP, system DLLs only), and its three resources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "loader/capability_mark.h"
#include "package/loader_capabilities.h"
#include "tests/image/pe_image.h"

namespace image {
namespace {

// The DOS part of the stub may reach up to this offset but not past it. The 128 bytes from here to
// kPeHeaderOffset must all be zero.
constexpr std::size_t kLoaderHeaderOffset = 128;
constexpr std::uint32_t kPeHeaderOffset = 256;

constexpr std::uint16_t kRtIcon = 3;
// A group icon holds only a table of entries. Each entry leads by its id to the kRtIcon resource
// that holds the pixels, so the icon test reads both types.
constexpr std::uint16_t kRtGroupIcon = 14;
constexpr std::uint16_t kRtVersion = 16;
constexpr std::uint16_t kRtManifest = 24;

// The image, read once for all tests; null when the file cannot be read.
const PeImage* LoadImage() {
    // The lambda runs on the first call only, and a failed read is kept as well, so later tests do
    // not try the file again. The pointer returned leads into this static object and must not be
    // freed.
    static const std::optional<PeImage> loaded = []() -> std::optional<PeImage> {
        std::ifstream file(STUB32_EXE, std::ios::binary);
        if (!file) return std::nullopt;
        return PeImage(
            Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
    }();
    return loaded ? &*loaded : nullptr;
}

// --- A little XML: enough to read the manifest's elements and attributes -----------------

using Texts = std::vector<std::string>;

// The start tags ("<name ...>") of every element called `name`.
Texts StartTags(const std::string& xml, const std::string& name) {
    Texts tags;
    // End tags start with "</", so this search passes over them.
    for (std::size_t at = xml.find("<" + name); at != std::string::npos;
         at = xml.find("<" + name, at + 1)) {
        // The character after the name tells a whole name from a prefix: a search for "assembly"
        // also hits "<assemblyIdentity", where the next character is 'I', and skips it. A name at
        // the very end of the text yields '\0' and is skipped too.
        const char next = at + 1 + name.size() < xml.size() ? xml[at + 1 + name.size()] : '\0';
        if (!std::isspace(static_cast<unsigned char>(next)) && next != '/' && next != '>') continue;
        const std::size_t end = xml.find('>', at);
        if (end == std::string::npos) break;
        tags.push_back(xml.substr(at, end + 1 - at));
    }
    return tags;
}

// The value of `attribute` in each element called `name` that has it.
Texts Attributes(const std::string& xml, const std::string& name, const std::string& attribute) {
    Texts values;
    for (const std::string& tag : StartTags(xml, name)) {
        for (std::size_t at = tag.find(attribute + "=\""); at != std::string::npos;
             at = tag.find(attribute + "=\"", at + 1)) {
            // Without the white space before it, a longer attribute name that merely ends in this
            // one would match. Index at - 1 exists because every tag starts with '<', so a match
            // is never at 0.
            if (!std::isspace(static_cast<unsigned char>(tag[at - 1]))) continue;
            const std::size_t start = at + attribute.size() + 2;
            // The value starts after the name, the equals sign and the opening quote. If the
            // closing quote is missing, the count becomes huge and substr stops at the end of the
            // tag. The break then leaves at most one value per element.
            values.push_back(tag.substr(start, tag.find('"', start) - start));
            break;
        }
    }
    return values;
}

// The text inside each element called `name`, without surrounding white space.
Texts Contents(const std::string& xml, const std::string& name) {
    Texts contents;
    std::size_t from = 0;
    for (const std::string& tag : StartTags(xml, name)) {
        // Searching from the end of the previous element keeps two elements with identical start
        // tags apart.
        const std::size_t start = xml.find(tag, from) + tag.size();
        const std::size_t end = xml.find("</" + name + ">", start);
        // A self-closing or unclosed element still adds an empty string, so the result has one
        // entry per start tag and callers can check the count.
        if (tag.ends_with("/>") || end == std::string::npos) {
            contents.push_back("");
            continue;
        }
        std::string text = xml.substr(start, end - start);
        const std::size_t first = text.find_first_not_of(" \t\r\n");
        const std::size_t last = text.find_last_not_of(" \t\r\n");
        // Text of white space alone has no first position, and substr would throw on npos, hence
        // the separate case. For " true\n", first is 1 and last is 4, which gives the four
        // characters "true".
        contents.push_back(first == std::string::npos ? "" : text.substr(first, last + 1 - first));
        from = end;
    }
    return contents;
}

class StubImage : public ::testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can use image_
    // without checking it for null.
    void SetUp() override {
        image_ = LoadImage();
        ASSERT_NE(image_, nullptr) << "cannot read " << STUB32_EXE << " (build it with make win32)";
    }

    const Bytes& bytes() const { return image_->bytes(); }

    // Matches on the numeric type id alone and keeps the order in which the image lists its
    // resources. The result is empty when none matches, so callers assert the count before they
    // index.
    std::vector<Resource> ResourcesOfType(std::uint16_t type) const {
        std::vector<Resource> found;
        for (Resource& resource : image_->Resources()) {
            if (resource.type.id == type) found.push_back(std::move(resource));
        }
        return found;
    }

    // Borrowed from LoadImage, which keeps the image for the whole run; set anew before each test.
    const PeImage* image_ = nullptr;
};

// --- Layout --------------------------------------------------------------------------------

TEST_F(StubImage, DosHeaderAndStubEndBeforeTheLoaderHeader) {
    EXPECT_EQ(U16(bytes(), 0), 0x5A4D) << "MZ";
    EXPECT_EQ(U32(bytes(), 0x3C), kPeHeaderOffset) << "e_lfanew";

    // What the DOS header itself claims: its size, its relocations, the DOS image's length and
    // entry point (e_cs 0, so e_ip counts from the end of the header).
    const std::size_t headerBytes = U16(bytes(), 0x08) * std::size_t{16};
    const std::size_t pages = U16(bytes(), 0x04);
    const std::size_t lastPageBytes = U16(bytes(), 0x02);
    // The page count includes the last, partly filled page, and 0 bytes in that page means it is
    // full. One page with 128 bytes used gives 0 * 512 + 128 = 128, which just passes; one page
    // with 0 gives 512, which fails.
    const std::size_t dosImageEnd =
        lastPageBytes == 0 ? pages * 512 : (pages - 1) * 512 + lastPageBytes;
    // The fixed DOS header is 64 bytes long, its last field being the four-byte e_lfanew at 0x3C.
    EXPECT_GE(headerBytes, 64u);
    EXPECT_LE(headerBytes, kLoaderHeaderOffset);
    // Each relocation entry takes four bytes. With no entries the table's offset alone must still
    // lie within the limit.
    EXPECT_LE(U16(bytes(), 0x18) + 4u * U16(bytes(), 0x06), kLoaderHeaderOffset) << "relocations";
    EXPECT_LE(dosImageEnd, kLoaderHeaderOffset) << "e_cp " << pages << ", e_cblp " << lastPageBytes;
    EXPECT_EQ(U16(bytes(), 0x16), 0) << "e_cs";
    // Strictly less, unlike the ends above: an entry point at 128 would already lie in the loader
    // header.
    EXPECT_LT(headerBytes + U16(bytes(), 0x14), kLoaderHeaderOffset) << "e_ip";
}

TEST_F(StubImage, BytesFrom128To256AreFree) {
    // ASSERT stops at the first byte that is not zero; EXPECT could report up to 128 failures for
    // one cause.
    for (std::size_t offset = kLoaderHeaderOffset; offset < kPeHeaderOffset; ++offset) {
        ASSERT_EQ(U8(bytes(), offset), 0) << "byte at " << offset;
    }
}

// The package builder reads what the image can take from this mark alone: it must be in the
// image once, inside a section's raw data, with the bits the loader's code says it reads.
TEST_F(StubImage, CarriesItsCapabilityMarkOnceInASection) {
    const auto& magic = package::kCapabilityMarkMagic;
    std::vector<std::size_t> found;
    for (auto at = std::search(bytes().begin(), bytes().end(), magic.begin(), magic.end());
         at != bytes().end(); at = std::search(at + 1, bytes().end(), magic.begin(), magic.end())) {
        found.push_back(static_cast<std::size_t>(at - bytes().begin()));
    }
    ASSERT_EQ(found.size(), 1u);
    const std::size_t value = found[0] + magic.size();
    EXPECT_EQ(U32(bytes(), value), loader::kLoaderCapabilities);
    const bool inSection =
        std::any_of(image_->sections().begin(), image_->sections().end(), [&](const Section& s) {
            return found[0] >= s.rawOffset && value + 4 <= s.rawOffset + s.rawSize;
        });
    EXPECT_TRUE(inSection);
}

TEST_F(StubImage, HeadersFitInsideSizeOfHeaders) {
    const std::uint32_t sizeOfHeaders = image_->OptionalU32(60);
    EXPECT_LE(image_->headersEnd(), sizeOfHeaders);
    for (const Section& section : image_->sections()) {
        // A section without raw data, such as one for uninitialised variables, occupies nothing in
        // the file, so its raw offset is not compared.
        if (section.rawSize != 0) {
            EXPECT_GE(section.rawOffset, sizeOfHeaders) << section.name;
        }
    }
}

TEST_F(StubImage, IsA32BitGuiExecutableWithAslrAndDep) {
    ASSERT_EQ(image_->peOffset(), kPeHeaderOffset);
    const std::size_t coff = image_->coffOffset();
    EXPECT_EQ(U16(bytes(), coff), 0x14C) << "machine i386";
    // The fixed offsets used in these tests depend on this value: a PE32+ header places its data
    // directories at 112 instead of 96.
    EXPECT_EQ(image_->OptionalU16(0), 0x10B) << "PE32";
    EXPECT_EQ(image_->OptionalU16(68), 2) << "subsystem Windows GUI";

    struct Flag {
        const char* name;
        std::size_t offset;  // of the 16-bit field in the file
        std::uint16_t bit;
        bool set;
    };
    // The first three flags lie in the COFF header's Characteristics at 18, the other two in the
    // optional header's DllCharacteristics at 70. Some flags must be clear, so the loop compares
    // each bit with the wanted state instead of just testing that it is set.
    const Flag kFlags[] = {
        {"IMAGE_FILE_EXECUTABLE_IMAGE", coff + 18, 0x0002, true},
        {"IMAGE_FILE_32BIT_MACHINE", coff + 18, 0x0100, true},
        {"IMAGE_FILE_DLL", coff + 18, 0x2000, false},
        {"IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE", image_->optionalOffset() + 70, 0x0040, true},
        {"IMAGE_DLLCHARACTERISTICS_NX_COMPAT", image_->optionalOffset() + 70, 0x0100, true},
    };
    for (const Flag& flag : kFlags) {
        EXPECT_EQ((U16(bytes(), flag.offset) & flag.bit) != 0, flag.set) << flag.name;
    }
}

TEST_F(StubImage, LoadConfigurationTakesDependentDllsFromTheSystemFolder) {
    constexpr std::size_t kLoadConfigDirectory = 96 + 8 * 10;  // data directory 10 of a PE32
    // A directory entry is eight bytes, the RVA and then the size, so entry 10 starts at 96 + 80 =
    // 176 and its size is at 180.
    const std::uint32_t rva = image_->OptionalU32(kLoadConfigDirectory);
    const std::uint32_t size = image_->OptionalU32(kLoadConfigDirectory + 4);
    ASSERT_NE(rva, 0u) << "no load-configuration directory";
    // The directory gives an address in the loaded image; it has to be turned into a file offset
    // before the record's bytes can be read.
    const std::size_t record = image_->FileOffset(rva);
    EXPECT_EQ(U32(bytes(), record), size) << "the directory's size is the record's own";
    // The field takes two bytes at 0x36 and so ends at 0x38. This must hold before the next read,
    // or that read would take bytes beyond the record.
    ASSERT_GE(size, 0x38u) << "too short to hold DependentLoadFlags";
    EXPECT_EQ(U16(bytes(), record + 0x36), 0x0800)
        << "DependentLoadFlags: LOAD_LIBRARY_SEARCH_SYSTEM32";
}

// --- Imports -------------------------------------------------------------------------------

TEST_F(StubImage, ImportsKernel32AndAdvapi32Only) {
    // Known DLLs, which Windows always takes from the system folder, and only those that every
    // run needs. The exe has no C run time: msvcrt (or any other C library's DLL) among the
    // imports means that something of it was linked in again. user32 (the boxes), shell32 (the
    // shell start) and mpr (the network path) are bound at their first use, from the system
    // folder: importing user32 alone costs tens of milliseconds of start-up, and a run that ends
    // well shows no box.
    const std::set<std::string> kExpected = {"kernel32.dll", "advapi32.dll"};
    std::set<std::string> imported;
    std::string list;
    for (std::string name : image_->ImportedDllNames()) {
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        imported.insert(name);
        list += " " + name;
    }
    EXPECT_EQ(imported, kExpected) << list;
    std::printf("imports:%s\n", list.c_str());
}

TEST_F(StubImage, EveryImportIsAKnownDll) {
    // Windows maps the DLLs listed under Session Manager\KnownDLLs from the system folder only,
    // whatever lies beside the program; mpr.dll, for one, is not among them.
    const std::set<std::string> kKnownDlls = {
        "advapi32.dll", "clbcatq.dll",  "combase.dll", "comdlg32.dll", "coml2.dll",
        "difxapi.dll",  "gdi32.dll",    "gdiplus.dll", "imagehlp.dll", "imm32.dll",
        "kernel32.dll", "msctf.dll",    "msvcrt.dll",  "normaliz.dll", "nsi.dll",
        "ole32.dll",    "oleaut32.dll", "psapi.dll",   "rpcrt4.dll",   "sechost.dll",
        "setupapi.dll", "shcore.dll",   "shell32.dll", "shlwapi.dll",  "user32.dll",
        "wldap32.dll",  "ws2_32.dll"};
    for (std::string name : image_->ImportedDllNames()) {
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Membership only, so this still guards a DLL that is later added to the exact list of the
        // test above.
        EXPECT_EQ(kKnownDlls.count(name), 1u) << name << " is not a known DLL";
    }
}

// --- Resources -----------------------------------------------------------------------------

TEST_F(StubImage, ManifestAsksForNoElevationAndListsTheSupportedSystems) {
    const std::vector<Resource> manifests = ResourcesOfType(kRtManifest);
    ASSERT_EQ(manifests.size(), 1u);
    EXPECT_EQ(manifests[0].name.id, 1) << "CREATEPROCESS_MANIFEST_RESOURCE_ID";
    const std::string xml(manifests[0].data.begin(), manifests[0].data.end());
    SCOPED_TRACE(xml);

    EXPECT_EQ(Attributes(xml, "assembly", "manifestVersion"), Texts{"1.0"});
    const Texts descriptions = Contents(xml, "description");
    ASSERT_EQ(descriptions.size(), 1u);
    EXPECT_NE(descriptions[0], "");

    // Windows Vista, 7, 8, 8.1 and 10.
    const std::set<std::string> kSystems = {
        "{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
        "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"};
    const Texts systems = Attributes(xml, "supportedOS", "Id");
    EXPECT_EQ(std::set<std::string>(systems.begin(), systems.end()), kSystems);
    EXPECT_EQ(systems.size(), kSystems.size());

    EXPECT_EQ(Attributes(xml, "requestedExecutionLevel", "level"), Texts{"asInvoker"});
    EXPECT_EQ(Attributes(xml, "requestedExecutionLevel", "uiAccess"), Texts{"false"});
    // Per-monitor DPI awareness: version 2 and then 1 where the system reads dpiAwareness
    // (Windows 10), per-monitor on 8.1 and system-wide before it by dpiAware.
    EXPECT_EQ(Contents(xml, "dpiAware"), Texts{"true/pm"});
    EXPECT_EQ(Contents(xml, "dpiAwareness"), Texts{"PerMonitorV2, PerMonitor"});
    // The themed controls: the one dependency is Common Controls 6.
    const Texts assemblies = StartTags(xml, "assemblyIdentity");
    ASSERT_EQ(assemblies.size(), 1u);
    EXPECT_EQ(Attributes(xml, "assemblyIdentity", "name"),
              Texts{"Microsoft.Windows.Common-Controls"});
    EXPECT_EQ(Attributes(xml, "assemblyIdentity", "version"), Texts{"6.0.0.0"});
    EXPECT_EQ(Attributes(xml, "assemblyIdentity", "type"), Texts{"win32"});
    EXPECT_EQ(Attributes(xml, "assemblyIdentity", "publicKeyToken"), Texts{"6595b64144ccf1df"});
    EXPECT_EQ(Attributes(xml, "assemblyIdentity", "processorArchitecture"), Texts{"*"});
    EXPECT_EQ(StartTags(xml, "dependentAssembly").size(), 1u);
}

TEST_F(StubImage, VersionInformation) {
    const std::vector<Resource> versions = ResourcesOfType(kRtVersion);
    ASSERT_EQ(versions.size(), 1u);
    const VersionBlock root = ParseVersionBlock(versions[0].data);
    ASSERT_EQ(root.key, u"VS_VERSION_INFO");

    // VarFileInfo\Translation: language 0x0409, code page 0x04E4.
    const VersionBlock* varInfo = root.Child(u"VarFileInfo");
    ASSERT_NE(varInfo, nullptr);
    const VersionBlock* translation = varInfo->Child(u"Translation");
    ASSERT_NE(translation, nullptr);
    // Four bytes hold exactly one pair of language and code page; a second pair would make it
    // eight.
    ASSERT_EQ(translation->value.size(), 4u);
    EXPECT_EQ(U16(translation->value, 0), 0x0409);
    EXPECT_EQ(U16(translation->value, 2), 0x04E4);

    const VersionBlock* stringInfo = root.Child(u"StringFileInfo");
    ASSERT_NE(stringInfo, nullptr);
    ASSERT_EQ(stringInfo->children.size(), 1u);
    const VersionBlock& table = stringInfo->children[0];
    // The table's key is the Translation pair written in hexadecimal, 0409 and then 04E4, so the
    // two must be changed together.
    EXPECT_EQ(table.key, u"040904E4");

    std::set<std::u16string> names;
    for (const VersionBlock& entry : table.children) names.insert(entry.key);
    const std::set<std::u16string> kNames = {
        u"CompanyName",    u"FileDescription", u"FileVersion",      u"InternalName",
        u"LegalCopyright", u"LegalTrademarks", u"OriginalFilename", u"ProductName",
        u"ProductVersion", u"Comments"};
    EXPECT_EQ(names, kNames);

    // A missing entry yields a marker rather than an empty string. LegalTrademarks and
    // OriginalFilename must therefore be present and empty, not just absent. The non-empty checks
    // would accept the marker, but the comparison of names above already fails for a missing
    // entry.
    const auto text = [&](std::u16string_view name) {
        const VersionBlock* entry = table.Child(name);
        return entry == nullptr ? std::string("<missing>") : Narrow(entry->Text());
    };
    EXPECT_EQ(text(u"InternalName"), "Setup");
    EXPECT_EQ(text(u"LegalTrademarks"), "");
    EXPECT_EQ(text(u"OriginalFilename"), "");
    for (std::u16string_view name :
         {u"CompanyName", u"FileDescription", u"LegalCopyright", u"ProductName", u"Comments"}) {
        EXPECT_NE(text(name), "") << Narrow(name);
    }

    // VS_FIXEDFILEINFO: the same four-part versions as the strings, Windows 32-bit, application.
    const Bytes& fixed = root.value;
    ASSERT_EQ(fixed.size(), 52u);
    EXPECT_EQ(U32(fixed, 0), 0xFEEF04BDu) << "signature";
    const auto fourParts = [&](std::size_t offset) {
        const std::uint32_t high = U32(fixed, offset), low = U32(fixed, offset + 4);
        return std::to_string(high >> 16) + "." + std::to_string(high & 0xFFFF) + "." +
               std::to_string(low >> 16) + "." + std::to_string(low & 0xFFFF);
    };
    EXPECT_EQ(fourParts(8), text(u"FileVersion"));
    EXPECT_EQ(fourParts(16), text(u"ProductVersion"));
    EXPECT_EQ(U32(fixed, 32), 0x4u) << "FILEOS VOS__WINDOWS32";
    EXPECT_EQ(U32(fixed, 36), 0x1u) << "FILETYPE VFT_APP";
}

TEST_F(StubImage, MainIconHoldsFourteen32BitImages) {
    const std::vector<Resource> groups = ResourcesOfType(kRtGroupIcon);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].name.text, "MAINICON");
    const Bytes& group = groups[0].data;
    // Type 1 marks icons; a cursor group would have 2.
    ASSERT_EQ(U16(group, 2), 1) << "icon group";
    const std::size_t count = U16(group, 4);
    ASSERT_EQ(count, 14u);

    const std::vector<Resource> icons = ResourcesOfType(kRtIcon);
    // Sums the group table and every image it names, for the size without the icon printed at the
    // end.
    std::size_t iconBytes = group.size();
    std::vector<unsigned> sizes;
    for (std::size_t i = 0; i < count; ++i) {
        // GRPICONDIRENTRY: width, height, colours, reserved, planes, bit count, bytes, id.
        const std::size_t entry = 6 + 14 * i;
        // The table has a 6-byte header and 14-byte entries, so the third entry starts at 6 + 28 =
        // 34. Its width is a single byte, which cannot hold 256, so 0 stands for that size.
        const unsigned size = U8(group, entry) == 0 ? 256 : U8(group, entry);
        SCOPED_TRACE("icon image of " + std::to_string(size) + " pixels");
        sizes.push_back(size);
        EXPECT_EQ(U8(group, entry + 1), U8(group, entry)) << "square";
        EXPECT_EQ(U16(group, entry + 6), 32) << "bits per pixel in the group";
        const std::uint16_t id = U16(group, entry + 12);
        const auto icon = std::find_if(icons.begin(), icons.end(),
                                       [&](const Resource& r) { return r.name.id == id; });
        // Must be fatal, since the next line dereferences the iterator.
        ASSERT_NE(icon, icons.end()) << "no RT_ICON " << id;
        const Bytes& data = icon->data;
        EXPECT_EQ(data.size(), U32(group, entry + 8)) << "size in the group";
        iconBytes += data.size();

        const Bytes kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        // Only the 256-pixel image is stored as PNG; the smaller ones are plain bitmaps without a
        // file header.
        if (size == 256) {
            ASSERT_EQ(Slice(data, 0, 8), kPngSignature) << "PNG";
            // IHDR (big-endian): width, height, bit depth 8, colour type 6 (RGBA).
            const auto big32 = [&](std::size_t at) {
                // The first byte is widened to unsigned before the shift by 24, which keeps its
                // top bit out of a sign bit.
                return std::uint32_t{U8(data, at)} << 24 | U8(data, at + 1) << 16 |
                       U8(data, at + 2) << 8 | U8(data, at + 3);
            };
            // The chunk type follows the 8-byte signature and a 4-byte chunk length, so it starts
            // at 12 and the width at 16.
            EXPECT_EQ(std::string(data.begin() + 12, data.begin() + 16), "IHDR");
            EXPECT_EQ(big32(16), 256u);
            EXPECT_EQ(big32(20), 256u);
            EXPECT_EQ(U8(data, 24), 8) << "bit depth";
            EXPECT_EQ(U8(data, 25), 6) << "colour type RGBA";
        } else {
            // BITMAPINFOHEADER, height doubled for the AND mask; then the pixels and the mask.
            EXPECT_EQ(U32(data, 0), 40u) << "BITMAPINFOHEADER";
            EXPECT_EQ(U32(data, 4), size);
            EXPECT_EQ(U32(data, 8), 2 * size);
            EXPECT_EQ(U16(data, 12), 1) << "planes";
            EXPECT_EQ(U16(data, 14), 32) << "bits per pixel";
            EXPECT_EQ(U32(data, 16), 0u) << "BI_RGB";
            // The mask has one bit per pixel, with each row padded to 32 bits: 20 pixels need 4
            // bytes, 40 pixels need 8. A 16-pixel image is therefore 40 + 1024 + 4 * 16 = 1128
            // bytes.
            const std::size_t maskRow = (size + 31) / 32 * 4;
            EXPECT_EQ(data.size(), 40 + size * size * 4 + maskRow * size);
        }
    }
    // Sorting leaves the order within the group free, while a repeated or missing size still
    // fails.
    std::sort(sizes.begin(), sizes.end());
    const std::vector<unsigned> kSizes = {16, 20, 24, 28, 32, 36, 40, 48, 56, 64, 72, 80, 96, 256};
    EXPECT_EQ(sizes, kSizes);
    EXPECT_EQ(icons.size(), count) << "icon images outside the group";

    // Subtracts only the icon data itself; the resource directory's entries for it and any padding
    // stay in the figure.
    const std::size_t withoutIcon = bytes().size() - iconBytes;
    RecordProperty("image_bytes", static_cast<int>(bytes().size()));
    RecordProperty("image_bytes_without_icon", static_cast<int>(withoutIcon));
    std::printf("stub32.exe: %zu bytes, %zu without the icon\n", bytes().size(), withoutIcon);
}

}  // namespace
}  // namespace image
