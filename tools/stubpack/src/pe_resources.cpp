#include "pe_resources.h"

#include <algorithm>
#include <set>

#include "package/package_layout.h"
#include "pe_format.h"
#include "text.h"

namespace stubpack::pe {
namespace {

using package::ReadUint16;
using package::ReadUint32;

// The resource directory's own records, field offsets from each record's start.
constexpr std::size_t kDirectoryTableSize = 16;
constexpr std::size_t kNumberOfNamedEntries = 12;
constexpr std::size_t kNumberOfIdEntries = 14;
constexpr std::size_t kDirectoryEntrySize = 8;
constexpr std::size_t kEntryName = 0;
constexpr std::size_t kEntryTarget = 4;
constexpr std::size_t kDataEntrySize = 16;
constexpr std::size_t kDataRva = 0;
constexpr std::size_t kDataSize = 4;
constexpr std::size_t kDataCodePage = 8;
constexpr std::uint32_t kHighBit = 0x80000000;
constexpr std::uint32_t kSectionCode = 0x00000020;
constexpr std::uint32_t kSectionInitializedData = 0x00000040;
constexpr std::uint32_t kSectionExecute = 0x20000000;
// A base relocation block: the page's RVA, the block's size, then 16-bit entries.
constexpr std::uint32_t kRelocationPageRva = 0;
constexpr std::uint32_t kRelocationBlockSize = 4;
constexpr std::uint32_t kRelocationBlockHeader = 8;
constexpr std::uint16_t kRelocationHighLow = 3;
constexpr std::uint16_t kRelocationDir64 = 10;

// Unchecked: the caller has to make `out` large enough for offset + 2 bytes beforehand.
void WriteUint16(std::vector<std::uint8_t>& out, std::size_t offset, std::uint16_t value) {
    package::WriteUint16(out.data() + offset, value);
}
void WriteUint32(std::vector<std::uint8_t>& out, std::size_t offset, std::uint32_t value) {
    package::WriteUint32(out.data() + offset, value);
}

// The ranges are half open, so 0x1000 with size 0x200 does not overlap a range starting at 0x1200.
// An empty range overlaps nothing, which lets absent data directories pass.
bool Overlaps(std::uint64_t aStart, std::uint64_t aSize, std::uint64_t bStart,
              std::uint64_t bSize) {
    return aSize != 0 && bSize != 0 && aStart < bStart + bSize && bStart < aStart + aSize;
}

// A section can be longer in memory (uninitialized tail) or in the file (padding). Overlap tests
// take the longer of the two, to err towards refusing.
std::uint32_t SpanOf(const Section& section) {
    return std::max(section.virtualSize, section.rawSize);
}

Error Malformed(const std::string& what) {
    return MakeError("malformed resources: " + what);
}

// --- Reading the resource directory ----------------------------------------------------------

class DirectoryReader {
  public:
    // Holds views and a reference, so image and layout must outlive the reader. `directory` has to
    // begin at the root table, because offsets in the tree count from there. One reader serves one
    // Read: visited_ keeps its entries, and a second run would be refused at offset 0.
    DirectoryReader(std::span<const std::uint8_t> image, const PeLayout& layout,
                    std::span<const std::uint8_t> directory)
        : image_(image), layout_(layout), directory_(directory) {}

    // Three nested ReadTable calls, one per level. A callback fills the child map completely
    // before moving it into its parent, and an error in the innermost level is handed up through
    // the outer loops, so no partial tree is returned.
    Result<ResourceTree> Read() {
        ResourceTree tree;
        if (auto ok = ReadTable(
                0, 0,
                [&](ResourceKey key, std::uint32_t offset) -> Status {
                    NameTable names;
                    auto read =
                        ReadTable(offset, 1, [&](ResourceKey name, std::uint32_t at) -> Status {
                            LanguageTable languages;
                            auto leaves = ReadTable(
                                at, 2, [&](ResourceKey language, std::uint32_t entry) -> Status {
                                    auto data = ReadData(entry);
                                    if (!data) return data.error();
                                    // emplace reports false when the key is there already. Without
                                    // this test the second entry would be dropped silently and
                                    // lost in a rewrite.
                                    if (!languages.emplace(std::move(language), std::move(*data))
                                             .second) {
                                        return Malformed(
                                            "a language appears twice in one directory");
                                    }
                                    return Success();
                                });
                            if (!leaves) return leaves;
                            if (!names.emplace(std::move(name), std::move(languages)).second) {
                                return Malformed("a name appears twice in one directory");
                            }
                            return Success();
                        });
                    if (!read) return read;
                    if (!tree.emplace(std::move(key), std::move(names)).second) {
                        return Malformed("a type appears twice in the root directory");
                    }
                    return Success();
                });
            !ok) {
            return ok.error();
        }
        return tree;
    }

  private:
    // Calls `visit(key, offset)` for every entry of the table at `offset`; `level` 0 and 1 hold
    // subdirectories, level 2 data entries.
    template <typename Visit>
    Status ReadTable(std::uint32_t offset, int level, Visit&& visit) {
        if (!visited_.insert(offset).second) return Malformed("a directory table is used twice");
        if (offset > directory_.size() || directory_.size() - offset < kDirectoryTableSize) {
            return Malformed("a directory table lies outside the resource section");
        }
        const std::uint8_t* table = directory_.data() + offset;
        const std::size_t count = std::size_t{ReadUint16(table + kNumberOfNamedEntries)} +
                                  ReadUint16(table + kNumberOfIdEntries);
        if ((directory_.size() - offset - kDirectoryTableSize) / kDirectoryEntrySize < count) {
            return Malformed("a directory table's entries reach outside the resource section");
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* entry = table + kDirectoryTableSize + i * kDirectoryEntrySize;
            const std::uint32_t nameField = ReadUint32(entry + kEntryName);
            const std::uint32_t target = ReadUint32(entry + kEntryTarget);
            ResourceKey key;
            if (nameField & kHighBit) {
                auto name = ReadName(nameField & ~kHighBit);
                if (!name) return name.error();
                key = ResourceKey::Name(std::move(*name));
            } else {
                key = ResourceKey::Id(nameField);
            }
            const bool isTable = (target & kHighBit) != 0;
            if (isTable != (level < 2)) {
                return Malformed(level < 2 ? "a data entry stands where a directory belongs"
                                           : "the tree is deeper than type, name and language");
            }
            if (auto ok = visit(std::move(key), target & ~kHighBit); !ok) return ok;
        }
        return Success();
    }

    // A name is a 16-bit count of UTF-16 units followed by the text without a terminator: 3 units
    // take 2 + 6 = 8 bytes.
    Result<std::u16string> ReadName(std::uint32_t offset) {
        if (offset > directory_.size() || directory_.size() - offset < 2) {
            return Malformed("a name lies outside the resource section");
        }
        const std::size_t length = ReadUint16(directory_.data() + offset);
        if ((directory_.size() - offset - 2) / 2 < length) {
            return Malformed("a name reaches outside the resource section");
        }
        return DecodeUtf16Le(directory_.data() + offset + 2, length * 2);
    }

    Result<ResourceData> ReadData(std::uint32_t offset) {
        if (offset > directory_.size() || directory_.size() - offset < kDataEntrySize) {
            return Malformed("a data entry lies outside the resource section");
        }
        const std::uint8_t* entry = directory_.data() + offset;
        const std::uint32_t rva = ReadUint32(entry + kDataRva);
        const std::uint32_t size = ReadUint32(entry + kDataSize);
        const auto at = layout_.FileOffset(rva, size);
        if (!at) return Malformed("resource data lies outside the sections' file data");
        ResourceData data;
        data.codePage = ReadUint32(entry + kDataCodePage);
        data.bytes.assign(image_.begin() + static_cast<std::ptrdiff_t>(*at),
                          image_.begin() + static_cast<std::ptrdiff_t>(*at + size));
        return data;
    }

    std::span<const std::uint8_t> image_;
    const PeLayout& layout_;
    std::span<const std::uint8_t> directory_;
    // Offsets of the tables read so far, shared by the three levels.
    std::set<std::uint32_t> visited_;
};

// --- Writing a resource section --------------------------------------------------------------

class SectionWriter {
  public:
    // The data entries hold addresses built from `sectionRva`, so the bytes that Write returns fit
    // that address alone.
    explicit SectionWriter(std::uint32_t sectionRva) : rva_(sectionRva) {}

    // Directory tables breadth first, then the data entries, the names and the data, each
    // piece of data on an 8-byte boundary.
    Result<std::vector<std::uint8_t>> Write(const ResourceTree& tree) {
        const std::size_t namesStart = MeasureTables(tree);
        if (auto ok = PlaceNames(tree, namesStart); !ok) return ok.error();
        dataStart_ = static_cast<std::size_t>(AlignUp(namesEnd_, 8));
        std::uint64_t end = dataStart_;
        ForEachLeaf(tree,
                    [&](const ResourceData& data) { end = AlignUp(end + data.bytes.size(), 8); });
        if (end + rva_ >= kHighBit) return MakeError("the resources are too large");
        out_.assign(static_cast<std::size_t>(end), 0);
        WriteNames();
        WriteTables(tree);
        return std::move(out_);
    }

  private:
    // For example, a table with 3 entries takes 16 + 3 * 8 = 40 bytes.
    static std::size_t TableSize(std::size_t entries) {
        return kDirectoryTableSize + entries * kDirectoryEntrySize;
    }

    template <typename Visit>
    static void ForEachLeaf(const ResourceTree& tree, Visit&& visit) {
        for (const auto& [type, names] : tree) {
            for (const auto& [name, languages] : names) {
                for (const auto& [language, data] : languages) visit(data);
            }
        }
    }

    // Sizes the directory tables and the data entries behind them; returns where the names
    // start.
    std::size_t MeasureTables(const ResourceTree& tree) {
        std::size_t tables = TableSize(tree.size());
        std::size_t leaves = 0;
        for (const auto& [type, names] : tree) {
            tables += TableSize(names.size());
            for (const auto& [name, languages] : names) {
                tables += TableSize(languages.size());
                leaves += languages.size();
            }
        }
        entriesStart_ = tables;
        return entriesStart_ + leaves * kDataEntrySize;
    }

    // Gives every name its place, each distinct name once, from `namesStart` on.
    Status PlaceNames(const ResourceTree& tree, std::size_t namesStart) {
        namesEnd_ = namesStart;
        const auto placeName = [&](const ResourceKey& key) -> Status {
            if (!key.named) {
                if (key.id & kHighBit)
                    return MakeError("resource ID " + Describe(key) + " too big");
                return Success();
            }
            if (key.name.size() > 0xFFFF) return MakeError("a resource name is too long");
            if (nameOffsets_.emplace(key.name, static_cast<std::uint32_t>(namesEnd_)).second) {
                namesEnd_ += 2 + key.name.size() * 2;
            }
            return Success();
        };
        for (const auto& [type, names] : tree) {
            if (auto ok = placeName(type); !ok) return ok;
            for (const auto& [name, languages] : names) {
                if (auto ok = placeName(name); !ok) return ok;
                for (const auto& [language, data] : languages) {
                    if (auto ok = placeName(language); !ok) return ok;
                }
            }
        }
        return Success();
    }

    void WriteNames() {
        for (const auto& [text, offset] : nameOffsets_) {
            WriteUint16(out_, offset, static_cast<std::uint16_t>(text.size()));
            for (std::size_t i = 0; i < text.size(); ++i) {
                WriteUint16(out_, offset + 2 + 2 * i, text[i]);
            }
        }
    }

    std::uint32_t KeyField(const ResourceKey& key) const {
        return key.named ? (nameOffsets_.at(key.name) | kHighBit) : key.id;
    }

    // Each table's place follows from the sizes of those before it, breadth first.
    void WriteTables(const ResourceTree& tree) {
        std::size_t nextTable = TableSize(tree.size());
        nextEntry_ = entriesStart_;
        nextData_ = dataStart_;
        std::vector<std::size_t> typeTables;
        for (const auto& [type, names] : tree) {
            typeTables.push_back(nextTable);
            nextTable += TableSize(names.size());
        }
        WriteTable(0, tree, [&](std::size_t i, const auto& type) {
            return std::pair{KeyField(type), static_cast<std::uint32_t>(typeTables[i]) | kHighBit};
        });
        std::size_t typeIndex = 0;
        for (const auto& [type, names] : tree) {
            std::vector<std::size_t> nameTables;
            for (const auto& [name, languages] : names) {
                nameTables.push_back(nextTable);
                nextTable += TableSize(languages.size());
            }
            WriteTable(typeTables[typeIndex++], names, [&](std::size_t i, const auto& name) {
                return std::pair{KeyField(name),
                                 static_cast<std::uint32_t>(nameTables[i]) | kHighBit};
            });
            std::size_t nameIndex = 0;
            for (const auto& named : names)
                WriteLanguageTable(nameTables[nameIndex++], named.second);
        }
    }

    // A table of languages, each entry pointing at a data entry and its data.
    void WriteLanguageTable(std::size_t offset, const LanguageTable& languages) {
        WriteTable(offset, languages, [&](std::size_t, const auto& language) {
            const ResourceData& data = languages.at(language);
            const std::size_t entry = nextEntry_;
            nextEntry_ += kDataEntrySize;
            WriteUint32(out_, entry + kDataRva, rva_ + static_cast<std::uint32_t>(nextData_));
            WriteUint32(out_, entry + kDataSize, static_cast<std::uint32_t>(data.bytes.size()));
            WriteUint32(out_, entry + kDataCodePage, data.codePage);
            std::copy(data.bytes.begin(), data.bytes.end(),
                      out_.begin() + static_cast<std::ptrdiff_t>(nextData_));
            nextData_ = static_cast<std::size_t>(AlignUp(nextData_ + data.bytes.size(), 8));
            return std::pair{KeyField(language), static_cast<std::uint32_t>(entry)};
        });
    }

    // `fields(index, key)` gives an entry's name field and target field.
    template <typename Map, typename Fields>
    void WriteTable(std::size_t offset, const Map& entries, Fields&& fields) {
        std::uint16_t named = 0;
        std::uint16_t numbered = 0;
        std::size_t i = 0;
        for (const auto& [key, value] : entries) {
            (key.named ? named : numbered)++;
            const auto [name, target] = fields(i, key);
            const std::size_t entry = offset + kDirectoryTableSize + i * kDirectoryEntrySize;
            WriteUint32(out_, entry + kEntryName, name);
            WriteUint32(out_, entry + kEntryTarget, target);
            ++i;
        }
        WriteUint16(out_, offset + kNumberOfNamedEntries, named);
        WriteUint16(out_, offset + kNumberOfIdEntries, numbered);
    }

    std::uint32_t rva_;
    std::size_t entriesStart_ = 0;  // the data entries, behind the tables
    std::size_t namesEnd_ = 0;
    std::size_t dataStart_ = 0;
    std::size_t nextEntry_ = 0;
    std::size_t nextData_ = 0;
    std::map<std::u16string, std::uint32_t> nameOffsets_;
    std::vector<std::uint8_t> out_;
};

// Refuses a rewrite when a base relocation patches, or a relocated pointer points at, an address
// from `from` on: the resource section's contents change and what lies behind it may move.
Status CheckNothingPointsBehind(std::span<const std::uint8_t> image, const PeLayout& layout,
                                std::uint32_t from) {
    if (layout.directories.size() <= kBaseRelocationDirectory) return Success();
    const DataDirectory relocations = layout.directories[kBaseRelocationDirectory];
    if (relocations.size == 0) return Success();
    const auto start = layout.FileOffset(relocations.address, relocations.size);
    if (!start) return MakeError("the base relocations lie outside the sections' file data");
    const std::uint8_t* blocks = image.data() + *start;
    for (std::uint32_t at = 0; relocations.size - at >= kRelocationBlockHeader;) {
        const std::uint32_t page = ReadUint32(blocks + at + kRelocationPageRva);
        const std::uint32_t blockSize = ReadUint32(blocks + at + kRelocationBlockSize);
        if (blockSize < kRelocationBlockHeader || blockSize > relocations.size - at) {
            return MakeError("a base relocation block is malformed");
        }
        for (std::uint32_t i = kRelocationBlockHeader; i + 2 <= blockSize; i += 2) {
            const std::uint16_t entry = ReadUint16(blocks + at + i);
            const std::uint16_t type = entry >> 12;
            if (type != kRelocationHighLow && type != kRelocationDir64) continue;
            const std::uint32_t site = page + (entry & 0xFFF);
            const std::uint32_t width = type == kRelocationDir64 ? 8 : 4;
            if (site + width > from) {
                return MakeError("a base relocation patches the resource section or what follows");
            }
            const auto siteOffset = layout.FileOffset(site, width);
            if (!siteOffset) continue;  // uninitialized data: no pointer there yet
            const std::uint64_t pointer = width == 8
                                              ? package::ReadUint64(image.data() + *siteOffset)
                                              : ReadUint32(image.data() + *siteOffset);
            if (pointer >= layout.imageBase + from &&
                pointer < layout.imageBase + layout.sizeOfImage) {
                return MakeError(
                    "the image's code or data points into the resource section or "
                    "behind it");
            }
        }
        at += blockSize;
    }
    return Success();
}

// --- Rewriting the resource section ---------------------------------------------------------

const DataDirectory* Directory(const PeLayout& layout, std::size_t index) {
    return index < layout.directories.size() ? &layout.directories[index] : nullptr;
}

// Refuses an image whose data the rewrite could lose or break.
Status CheckImageRewritable(std::span<const std::uint8_t> image, const PeLayout& layout) {
    if (const DataDirectory* certificates = Directory(layout, kCertificateDirectory);
        certificates && certificates->size != 0) {
        return MakeError("the image is signed (it has a certificate table)");
    }
    std::uint64_t rawEnd = layout.sizeOfHeaders;
    for (const Section& section : layout.sections) {
        if (section.rawSize != 0)
            rawEnd = std::max<std::uint64_t>(rawEnd, section.rawOffset + section.rawSize);
    }
    if (image.size() > rawEnd) {
        return MakeError("the image has " + std::to_string(image.size() - rawEnd) +
                         " bytes behind its last section");
    }
    if (!IsPowerOfTwo(layout.fileAlignment) || !IsPowerOfTwo(layout.sectionAlignment) ||
        layout.sectionAlignment < layout.fileAlignment) {
        return MakeError("the image's file or section alignment is not usable");
    }
    return Success();
}

// The section that the resource directory starts, when it can be rewritten: aligned, holding no
// other directory, and nothing in the image points at it or behind it.
Result<Section> FindRewritableSection(std::span<const std::uint8_t> image, const PeLayout& layout) {
    if (auto ok = CheckImageRewritable(image, layout); !ok) return ok.error();
    const DataDirectory* resources = Directory(layout, kResourceDirectory);
    if (!resources || resources->address == 0) {
        return MakeError("the image has no resource section");
    }
    const auto found =
        std::find_if(layout.sections.begin(), layout.sections.end(),
                     [&](const Section& s) { return s.virtualAddress == resources->address; });
    if (found == layout.sections.end()) {
        return MakeError("the resource directory does not start a section of its own");
    }
    const Section& rsrc = *found;
    if (rsrc.rawOffset % layout.fileAlignment != 0 || rsrc.rawSize % layout.fileAlignment != 0) {
        return MakeError("the resource section is not aligned to the file alignment");
    }
    for (std::size_t i = 0; i < layout.directories.size(); ++i) {
        if (i == kResourceDirectory || i == kCertificateDirectory) continue;
        const DataDirectory& d = layout.directories[i];
        if (Overlaps(d.address, d.size, rsrc.virtualAddress, SpanOf(rsrc))) {
            return MakeError("data directory " + std::to_string(i) +
                             " lies inside the resource section");
        }
    }
    if (auto ok = CheckNothingPointsBehind(image, layout, rsrc.virtualAddress); !ok) {
        return ok.error();
    }
    return rsrc;
}

// Whether `section` holds the base relocations and nothing else a directory points at.
bool HoldsOnlyRelocations(const PeLayout& layout, const Section& section) {
    const DataDirectory* relocations = Directory(layout, kBaseRelocationDirectory);
    if (!relocations ||
        !Overlaps(relocations->address, relocations->size, section.virtualAddress,
                  SpanOf(section)) ||
        (section.characteristics & (kSectionCode | kSectionExecute)) != 0) {
        return false;
    }
    for (std::size_t i = 0; i < layout.directories.size(); ++i) {
        if (i == kBaseRelocationDirectory || i == kCertificateDirectory) continue;
        const DataDirectory& d = layout.directories[i];
        if (Overlaps(d.address, d.size, section.virtualAddress, SpanOf(section))) return false;
    }
    return true;
}

// Why the sections behind the resource section cannot move, or "" when they can.
std::string WhySectionsStay(const PeLayout& layout, const Section& rsrc) {
    const std::uint64_t oldRawEnd = std::uint64_t{rsrc.rawOffset} + rsrc.rawSize;
    for (const Section& other : layout.sections) {
        const bool isBehind = other.virtualAddress > rsrc.virtualAddress;
        const bool rawBehind = other.rawSize != 0 && other.rawOffset >= oldRawEnd;
        if (isBehind != rawBehind && other.rawSize != 0) {
            return "the sections' file data is not in address order around " + other.name;
        }
        // Base relocations hold addresses of other sections only, so their section can move.
        if (isBehind && !HoldsOnlyRelocations(layout, other)) {
            return "section " + other.name + " behind it holds more than base relocations";
        }
    }
    return "";
}

// Where the new resource section goes and how far the sections behind it move.
struct Placement {
    Section rsrc;                // as it was
    std::uint64_t dataSize = 0;  // the new section's data: its VirtualSize
    std::uint32_t rawSize = 0;   // its new SizeOfRawData
    std::int64_t rawDelta = 0;
    std::int64_t virtualDelta = 0;
};

// The section takes the room its data needs, no more: it shrinks as well as grows, and the
// sections behind it follow. Where they cannot move, it keeps its room if the data fits.
Result<Placement> PlaceSection(const PeLayout& layout, const Section& rsrc, std::uint64_t size,
                               std::size_t imageSize) {
    bool anyBehind = false;
    std::uint64_t virtualRoom = UINT64_MAX;
    for (const Section& other : layout.sections) {
        if (other.virtualAddress <= rsrc.virtualAddress) continue;
        anyBehind = true;
        virtualRoom =
            std::min<std::uint64_t>(virtualRoom, other.virtualAddress - rsrc.virtualAddress);
    }
    Placement placement{rsrc, size, rsrc.rawSize, 0, 0};
    if (const std::string stuck = WhySectionsStay(layout, rsrc); !stuck.empty()) {
        if (size > rsrc.rawSize || size > virtualRoom) {
            return MakeError("the resource section cannot grow: " + stuck);
        }
    } else {
        placement.rawSize = static_cast<std::uint32_t>(AlignUp(size, layout.fileAlignment));
        placement.rawDelta = std::int64_t{placement.rawSize} - std::int64_t{rsrc.rawSize};
        if (anyBehind) {
            const std::uint64_t virtualEnd =
                AlignUp(rsrc.virtualAddress + size, layout.sectionAlignment);
            placement.virtualDelta = static_cast<std::int64_t>(virtualEnd) -
                                     static_cast<std::int64_t>(rsrc.virtualAddress + virtualRoom);
        }
    }
    if (static_cast<std::int64_t>(imageSize) + placement.rawDelta >= kHighBit) {
        return MakeError("the image would be too large");
    }
    return placement;
}

// The image with the new section's data in place of the old, padded to its raw size.
std::vector<std::uint8_t> Splice(std::span<const std::uint8_t> image, const Section& rsrc,
                                 const std::vector<std::uint8_t>& section,
                                 const Placement& placement) {
    const std::uint64_t oldRawEnd = std::uint64_t{rsrc.rawOffset} + rsrc.rawSize;
    std::vector<std::uint8_t> out(image.begin(), image.begin() + rsrc.rawOffset);
    out.insert(out.end(), section.begin(), section.end());
    out.resize(std::size_t{rsrc.rawOffset} + placement.rawSize, 0);
    out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(oldRawEnd), image.end());
    return out;
}

// The resource section's new sizes, the sections behind it moved, and the directories that
// point into what moved.
void UpdateSectionTable(std::vector<std::uint8_t>& out, const PeLayout& layout,
                        const Placement& placement) {
    namespace sh = section_header;
    const Section& rsrc = placement.rsrc;
    WriteUint32(out, rsrc.headerOffset + sh::kVirtualSize,
                static_cast<std::uint32_t>(placement.dataSize));
    WriteUint32(out, rsrc.headerOffset + sh::kSizeOfRawData, placement.rawSize);
    for (const Section& other : layout.sections) {
        if (other.virtualAddress <= rsrc.virtualAddress) continue;
        WriteUint32(out, other.headerOffset + sh::kVirtualAddress,
                    static_cast<std::uint32_t>(other.virtualAddress + placement.virtualDelta));
        if (other.rawSize != 0) {
            WriteUint32(out, other.headerOffset + sh::kPointerToRawData,
                        static_cast<std::uint32_t>(other.rawOffset + placement.rawDelta));
        }
    }
    WriteUint32(out, layout.DirectoryField(kResourceDirectory, data_directory::kSizeField),
                static_cast<std::uint32_t>(placement.dataSize));
    const DataDirectory* relocations = Directory(layout, kBaseRelocationDirectory);
    if (placement.virtualDelta != 0 && relocations && relocations->size != 0) {
        WriteUint32(
            out, layout.DirectoryField(kBaseRelocationDirectory, data_directory::kVirtualAddress),
            static_cast<std::uint32_t>(relocations->address + placement.virtualDelta));
    }
}

// SizeOfImage for the moved sections, and SizeOfInitializedData for the resized one.
void UpdateOptionalHeader(std::vector<std::uint8_t>& out, const PeLayout& layout,
                          const Placement& placement) {
    namespace oh = optional_header;
    const Section& rsrc = placement.rsrc;
    std::uint64_t imageEnd = AlignUp(layout.sizeOfHeaders, layout.sectionAlignment);
    for (const Section& other : layout.sections) {
        const bool isRsrc = other.headerOffset == rsrc.headerOffset;
        const std::uint64_t start = static_cast<std::uint64_t>(
            other.virtualAddress +
            (other.virtualAddress > rsrc.virtualAddress ? placement.virtualDelta : 0));
        const std::uint64_t extent =
            isRsrc ? placement.dataSize
                   : (other.virtualSize != 0 ? other.virtualSize : other.rawSize);
        imageEnd = std::max(imageEnd, AlignUp(start + extent, layout.sectionAlignment));
    }
    WriteUint32(out, layout.optionalHeader + oh::kSizeOfImage,
                static_cast<std::uint32_t>(imageEnd));
    if ((rsrc.characteristics & kSectionInitializedData) != 0 &&
        placement.rawSize != rsrc.rawSize) {
        const std::size_t field = layout.optionalHeader + oh::kSizeOfInitializedData;
        WriteUint32(
            out, field,
            static_cast<std::uint32_t>(ReadUint32(out.data() + field) + placement.rawDelta));
    }
}

}  // namespace

// Names sort before IDs, and IDs by value. Names compare with a to z folded to capitals, so
// "apple" comes before "Banana"; other letters are compared as they are.
bool ResourceKeyOrder::operator()(const ResourceKey& a, const ResourceKey& b) const {
    if (a.named != b.named) return a.named;
    if (!a.named) return a.id < b.id;
    const auto upper = [](char16_t c) -> char16_t { return c >= u'a' && c <= u'z' ? c - 32 : c; };
    const auto folded =
        std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                     [&](char16_t x, char16_t y) { return upper(x) < upper(y); });
    if (folded) return true;
    const auto reverse =
        std::lexicographical_compare(b.name.begin(), b.name.end(), a.name.begin(), a.name.end(),
                                     [&](char16_t x, char16_t y) { return upper(x) < upper(y); });
    // Here the folded names are equal or in reverse order. For equal ones the exact spelling
    // decides ("Icon" before "icon"), so two spellings remain two different keys.
    return !reverse && a.name < b.name;
}

// The quotes keep a resource named "1" apart from ID 1 in messages.
std::string Describe(const ResourceKey& key) {
    return key.named ? "\"" + Utf16ToUtf8(key.name) + "\"" : std::to_string(key.id);
}

Result<ResourceTree> ReadResources(std::span<const std::uint8_t> image) {
    auto layout = ReadPeLayout(image);
    if (!layout) return layout.error();
    // An image without a resource directory gives an empty tree, not an error.
    if (layout->directories.size() <= kResourceDirectory) return ResourceTree{};
    const DataDirectory resources = layout->directories[kResourceDirectory];
    if (resources.address == 0 || resources.size == 0) return ResourceTree{};
    const auto start = layout->FileOffset(resources.address, resources.size);
    if (!start) return Malformed("the resource directory lies outside the sections' file data");
    // Offsets inside the directory count from its start and stay within its section. Sections'
    // file data may overlap, or map less than they hold: the end never moves before the
    // directory's own end.
    std::size_t end = *start + resources.size;
    for (const Section& section : layout->sections) {
        if (*start >= section.rawOffset && *start < section.rawOffset + section.rawSize) {
            // With the directory at file offset 0x2000, a stated size of 0x100 and 0x600 mapped
            // bytes in its section, the reader may look up to 0x2600, so names and entries behind
            // the stated size are found.
            end = std::max<std::size_t>(end, section.rawOffset + MappedRawSize(section));
        }
    }
    DirectoryReader reader(image, *layout, image.subspan(*start, end - *start));
    return reader.Read();
}

Result<std::vector<std::uint8_t>> ReplaceResources(std::span<const std::uint8_t> image,
                                                   const ResourceTree& tree) {
    auto parsed = ReadPeLayout(image);
    if (!parsed) return parsed.error();
    const PeLayout& layout = *parsed;
    auto found = FindRewritableSection(image, layout);
    if (!found) return found.error();
    const Section& rsrc = *found;
    auto written = SectionWriter(rsrc.virtualAddress).Write(tree);
    if (!written) return written.error();
    auto placement = PlaceSection(layout, rsrc, written->size(), image.size());
    if (!placement) return placement.error();
    std::vector<std::uint8_t> out = Splice(image, rsrc, *written, *placement);
    UpdateSectionTable(out, layout, *placement);
    UpdateOptionalHeader(out, layout, *placement);
    WriteUint32(out, layout.checksumOffset, ComputeChecksum(out, layout.checksumOffset));
    return out;
}

}  // namespace stubpack::pe
