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

constexpr std::size_t kFileHeaderSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kDirectoryTableSize = 16;
constexpr std::size_t kDirectoryEntrySize = 8;
constexpr std::size_t kDataEntrySize = 16;
constexpr std::uint32_t kHighBit = 0x80000000;
constexpr std::uint32_t kSectionCode = 0x00000020;
constexpr std::uint32_t kSectionInitializedData = 0x00000040;
constexpr std::uint32_t kSectionExecute = 0x20000000;
constexpr std::uint16_t kRelocationHighLow = 3;
constexpr std::uint16_t kRelocationDir64 = 10;
// Optional-header field offsets shared by PE32 and PE32+.
constexpr std::size_t kSizeOfInitializedData = 8;
constexpr std::size_t kSectionAlignment = 32;
constexpr std::size_t kFileAlignment = 36;
constexpr std::size_t kSizeOfImage = 56;
constexpr std::size_t kSizeOfHeaders = 60;
constexpr std::size_t kCheckSum = 64;

void WriteUint16(std::vector<std::uint8_t>& out, std::size_t offset, std::uint16_t value) {
    package::WriteUint16(out.data() + offset, value);
}
void WriteUint32(std::vector<std::uint8_t>& out, std::size_t offset, std::uint32_t value) {
    package::WriteUint32(out.data() + offset, value);
}

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

bool IsPowerOfTwo(std::uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

bool Overlaps(std::uint64_t aStart, std::uint64_t aSize, std::uint64_t bStart,
              std::uint64_t bSize) {
    return aSize != 0 && bSize != 0 && aStart < bStart + bSize && bStart < aStart + aSize;
}

std::uint32_t SpanOf(const Section& section) {
    return std::max(section.virtualSize, section.rawSize);
}

// The file data that the loader maps: the raw data up to the virtual size.
std::uint32_t MappedRawSize(const Section& section) {
    return section.virtualSize != 0 ? std::min(section.rawSize, section.virtualSize)
                                    : section.rawSize;
}

Error Malformed(const std::string& what) {
    return MakeError("malformed resources: " + what);
}

// --- Reading the resource directory ----------------------------------------------------------

class DirectoryReader {
  public:
    DirectoryReader(std::span<const std::uint8_t> image, const PeLayout& layout,
                    std::span<const std::uint8_t> directory)
        : image_(image), layout_(layout), directory_(directory) {}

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
        const std::size_t count = std::size_t{ReadUint16(table + 12)} + ReadUint16(table + 14);
        if ((directory_.size() - offset - kDirectoryTableSize) / kDirectoryEntrySize < count) {
            return Malformed("a directory table's entries reach outside the resource section");
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* entry = table + kDirectoryTableSize + i * kDirectoryEntrySize;
            const std::uint32_t nameField = ReadUint32(entry);
            const std::uint32_t target = ReadUint32(entry + 4);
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
        const std::uint32_t rva = ReadUint32(entry);
        const std::uint32_t size = ReadUint32(entry + 4);
        const auto at = layout_.FileOffset(rva, size);
        if (!at) return Malformed("resource data lies outside the sections' file data");
        ResourceData data;
        data.codePage = ReadUint32(entry + 8);
        data.bytes.assign(image_.begin() + static_cast<std::ptrdiff_t>(*at),
                          image_.begin() + static_cast<std::ptrdiff_t>(*at + size));
        return data;
    }

    std::span<const std::uint8_t> image_;
    const PeLayout& layout_;
    std::span<const std::uint8_t> directory_;
    std::set<std::uint32_t> visited_;
};

// --- Writing a resource section --------------------------------------------------------------

class SectionWriter {
  public:
    explicit SectionWriter(std::uint32_t sectionRva) : rva_(sectionRva) {}

    // Directory tables breadth first, then the data entries, the names and the data, each
    // piece of data on an 8-byte boundary.
    Result<std::vector<std::uint8_t>> Write(const ResourceTree& tree) {
        std::size_t tables = TableSize(tree.size());
        std::size_t leaves = 0;
        for (const auto& [type, names] : tree) {
            tables += TableSize(names.size());
            for (const auto& [name, languages] : names) {
                tables += TableSize(languages.size());
                leaves += languages.size();
            }
        }
        const std::size_t entriesStart = tables;
        std::size_t namesEnd = entriesStart + leaves * kDataEntrySize;
        std::map<std::u16string, std::uint32_t> nameOffsets;
        const auto placeName = [&](const ResourceKey& key) -> Status {
            if (!key.named) {
                if (key.id & kHighBit)
                    return MakeError("resource ID " + Describe(key) + " too big");
                return Success();
            }
            if (key.name.size() > 0xFFFF) return MakeError("a resource name is too long");
            if (nameOffsets.emplace(key.name, static_cast<std::uint32_t>(namesEnd)).second) {
                namesEnd += 2 + key.name.size() * 2;
            }
            return Success();
        };
        for (const auto& [type, names] : tree) {
            if (auto ok = placeName(type); !ok) return ok.error();
            for (const auto& [name, languages] : names) {
                if (auto ok = placeName(name); !ok) return ok.error();
                for (const auto& [language, data] : languages) {
                    if (auto ok = placeName(language); !ok) return ok.error();
                }
            }
        }
        std::uint64_t end = AlignUp(namesEnd, 8);
        for (const auto& [type, names] : tree) {
            for (const auto& [name, languages] : names) {
                for (const auto& [language, data] : languages) {
                    end = AlignUp(end + data.bytes.size(), 8);
                }
            }
        }
        if (end + rva_ >= kHighBit) return MakeError("the resources are too large");

        out_.assign(static_cast<std::size_t>(end), 0);
        for (const auto& [text, offset] : nameOffsets) {
            WriteUint16(out_, offset, static_cast<std::uint16_t>(text.size()));
            for (std::size_t i = 0; i < text.size(); ++i) {
                WriteUint16(out_, offset + 2 + 2 * i, text[i]);
            }
        }
        const auto keyField = [&](const ResourceKey& key) {
            return key.named ? (nameOffsets.at(key.name) | kHighBit) : key.id;
        };

        // Each table's place follows from the sizes of those before it, breadth first.
        std::size_t nextTable = TableSize(tree.size());
        std::size_t nextEntry = entriesStart;
        std::size_t nextData = static_cast<std::size_t>(AlignUp(namesEnd, 8));
        std::vector<std::size_t> typeTables;
        for (const auto& [type, names] : tree) {
            typeTables.push_back(nextTable);
            nextTable += TableSize(names.size());
        }
        WriteTable(0, tree, [&](std::size_t i, const auto& type) {
            return std::pair{keyField(type), static_cast<std::uint32_t>(typeTables[i]) | kHighBit};
        });
        std::size_t typeIndex = 0;
        for (const auto& [type, names] : tree) {
            std::vector<std::size_t> nameTables;
            for (const auto& [name, languages] : names) {
                nameTables.push_back(nextTable);
                nextTable += TableSize(languages.size());
            }
            WriteTable(typeTables[typeIndex++], names, [&](std::size_t i, const auto& name) {
                return std::pair{keyField(name),
                                 static_cast<std::uint32_t>(nameTables[i]) | kHighBit};
            });
            std::size_t nameIndex = 0;
            for (const auto& named : names) {
                const auto& languages = named.second;  // a plain reference: lambdas capture it
                WriteTable(
                    nameTables[nameIndex++], languages, [&](std::size_t, const auto& language) {
                        const ResourceData& data = languages.at(language);
                        const std::size_t entry = nextEntry;
                        nextEntry += kDataEntrySize;
                        WriteUint32(out_, entry, rva_ + static_cast<std::uint32_t>(nextData));
                        WriteUint32(out_, entry + 4, static_cast<std::uint32_t>(data.bytes.size()));
                        WriteUint32(out_, entry + 8, data.codePage);
                        std::copy(data.bytes.begin(), data.bytes.end(),
                                  out_.begin() + static_cast<std::ptrdiff_t>(nextData));
                        nextData =
                            static_cast<std::size_t>(AlignUp(nextData + data.bytes.size(), 8));
                        return std::pair{keyField(language), static_cast<std::uint32_t>(entry)};
                    });
            }
        }
        return std::move(out_);
    }

  private:
    static std::size_t TableSize(std::size_t entries) {
        return kDirectoryTableSize + entries * kDirectoryEntrySize;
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
            WriteUint32(out_, entry, name);
            WriteUint32(out_, entry + 4, target);
            ++i;
        }
        WriteUint16(out_, offset + 12, named);
        WriteUint16(out_, offset + 14, numbered);
    }

    std::uint32_t rva_;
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
    for (std::uint32_t at = 0; relocations.size - at >= 8;) {
        const std::uint32_t page = ReadUint32(blocks + at);
        const std::uint32_t blockSize = ReadUint32(blocks + at + 4);
        if (blockSize < 8 || blockSize > relocations.size - at) {
            return MakeError("a base relocation block is malformed");
        }
        for (std::uint32_t i = 8; i + 2 <= blockSize; i += 2) {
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

}  // namespace

std::optional<std::size_t> PeLayout::FileOffset(std::uint32_t rva, std::uint32_t size) const {
    for (const Section& section : sections) {
        if (rva < section.virtualAddress) continue;
        const std::uint64_t inside = rva - section.virtualAddress;
        const std::uint64_t mapped = MappedRawSize(section);
        if (inside + size <= mapped && (inside < mapped || size == 0)) {
            return section.rawOffset + static_cast<std::size_t>(inside);
        }
    }
    return std::nullopt;
}

Result<PeLayout> ReadPeLayout(std::span<const std::uint8_t> image) {
    if (image.size() < kDosHeaderSize || image[0] != 'M' || image[1] != 'Z') {
        return MakeError("not a PE file (no MZ header)");
    }
    PeLayout layout;
    layout.peOffset = ReadUint32(image.data() + kPeOffsetField);
    const std::uint64_t pe = layout.peOffset;
    if (pe > image.size() || image.size() - pe < 4 + kFileHeaderSize + 2 ||
        !std::equal(kPeSignature.begin(), kPeSignature.end(), image.begin() + pe)) {
        return MakeError("not a PE file (no PE signature at offset " + std::to_string(pe) + ")");
    }
    const std::uint8_t* fileHeader = image.data() + pe + 4;
    const std::size_t sectionCount = ReadUint16(fileHeader + 2);
    const std::size_t optionalSize = ReadUint16(fileHeader + 16);
    layout.optionalHeader = static_cast<std::size_t>(pe) + kOptionalHeaderOffset;
    const std::uint16_t magic = ReadUint16(image.data() + layout.optionalHeader);
    if (magic != kPe32Magic && magic != kPe32PlusMagic) {
        return MakeError("not a PE file (optional header magic is neither PE32 nor PE32+)");
    }
    layout.pe32Plus = magic == kPe32PlusMagic;
    const std::size_t directoriesAt = layout.pe32Plus ? 112 : 96;
    if (optionalSize < directoriesAt ||
        image.size() - layout.optionalHeader < optionalSize + sectionCount * kSectionHeaderSize) {
        return MakeError("not a PE file (the headers are cut short)");
    }
    const std::uint8_t* optional = image.data() + layout.optionalHeader;
    layout.imageBase =
        layout.pe32Plus ? package::ReadUint64(optional + 24) : ReadUint32(optional + 28);
    layout.sectionAlignment = ReadUint32(optional + kSectionAlignment);
    layout.fileAlignment = ReadUint32(optional + kFileAlignment);
    layout.sizeOfImage = ReadUint32(optional + kSizeOfImage);
    layout.sizeOfHeaders = ReadUint32(optional + kSizeOfHeaders);
    layout.checksumOffset = layout.optionalHeader + kCheckSum;
    const std::size_t directoryCount = std::min<std::size_t>(
        ReadUint32(optional + directoriesAt - 4), (optionalSize - directoriesAt) / 8);
    layout.directoryTableOffset = layout.optionalHeader + directoriesAt;
    for (std::size_t i = 0; i < directoryCount; ++i) {
        const std::uint8_t* entry = optional + directoriesAt + 8 * i;
        layout.directories.push_back({ReadUint32(entry), ReadUint32(entry + 4)});
    }
    for (std::size_t i = 0; i < sectionCount; ++i) {
        const std::size_t at = layout.optionalHeader + optionalSize + i * kSectionHeaderSize;
        const std::uint8_t* header = image.data() + at;
        Section section;
        section.name.assign(reinterpret_cast<const char*>(header),
                            std::find(header, header + 8, 0) - header);
        section.virtualSize = ReadUint32(header + 8);
        section.virtualAddress = ReadUint32(header + 12);
        section.rawSize = ReadUint32(header + 16);
        section.rawOffset = ReadUint32(header + 20);
        section.characteristics = ReadUint32(header + 36);
        section.headerOffset = at;
        if (section.rawSize != 0 && (section.rawOffset > image.size() ||
                                     image.size() - section.rawOffset < section.rawSize)) {
            return MakeError("section " + section.name + " reaches beyond the end of the file");
        }
        layout.sections.push_back(std::move(section));
    }
    return layout;
}

Status CheckImageLayout(std::span<const std::uint8_t> image, const PeLayout& layout) {
    const std::uint64_t tableEnd = layout.sections.empty()
                                       ? layout.optionalHeader
                                       : layout.sections.back().headerOffset + kSectionHeaderSize;
    if (layout.sizeOfHeaders > image.size()) {
        return MakeError("the headers (SizeOfHeaders " + std::to_string(layout.sizeOfHeaders) +
                         ") reach beyond the end of the file (" + std::to_string(image.size()) +
                         " bytes)");
    }
    if (layout.sizeOfHeaders < tableEnd) {
        return MakeError("SizeOfHeaders " + std::to_string(layout.sizeOfHeaders) +
                         " does not hold the section table, which ends at " +
                         std::to_string(tableEnd));
    }
    if (!IsPowerOfTwo(layout.fileAlignment) || !IsPowerOfTwo(layout.sectionAlignment) ||
        layout.sectionAlignment < layout.fileAlignment) {
        return MakeError("the file or section alignment is not usable");
    }
    if (layout.sections.empty()) return MakeError("the image has no sections");
    std::uint64_t imageEnd = AlignUp(layout.sizeOfHeaders, layout.sectionAlignment);
    for (const Section& section : layout.sections) {
        if (section.rawSize != 0 && section.rawOffset < layout.sizeOfHeaders) {
            return MakeError("section " + section.name + " starts inside the headers");
        }
        // ReadPeLayout has made sure that the file data lies inside the file.
        const std::uint64_t extent =
            section.virtualSize != 0 ? section.virtualSize : section.rawSize;
        imageEnd = std::max(imageEnd, AlignUp(std::uint64_t{section.virtualAddress} + extent,
                                              layout.sectionAlignment));
    }
    if (layout.sizeOfImage < imageEnd) {
        return MakeError("SizeOfImage " + std::to_string(layout.sizeOfImage) +
                         " does not hold the sections, which end at " + std::to_string(imageEnd));
    }
    return Success();
}

void ChecksumAccumulator::Add(std::span<const std::uint8_t> bytes) {
    std::uint64_t sum = sum_;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const std::uint64_t at = position_ + i;
        if (at == field_ || at == field_ + 2) continue;
        std::uint32_t word = bytes[i];
        if (i + 1 < bytes.size()) word |= std::uint32_t{bytes[i + 1]} << 8;
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum_ = static_cast<std::uint32_t>(sum);
    position_ += bytes.size();
}

std::uint32_t ChecksumAccumulator::Value() const {
    const std::uint32_t folded = (sum_ & 0xFFFF) + (sum_ >> 16);
    return static_cast<std::uint32_t>(folded + position_);
}

std::uint32_t ComputeChecksum(std::span<const std::uint8_t> image, std::size_t checksumOffset) {
    ChecksumAccumulator checksum(checksumOffset);
    checksum.Add(image);
    return checksum.Value();
}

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
    return !reverse && a.name < b.name;
}

std::string Describe(const ResourceKey& key) {
    return key.named ? "\"" + Utf16ToUtf8(key.name) + "\"" : std::to_string(key.id);
}

Result<ResourceTree> ReadResources(std::span<const std::uint8_t> image) {
    auto layout = ReadPeLayout(image);
    if (!layout) return layout.error();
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
    if (layout.directories.size() > kCertificateDirectory &&
        layout.directories[kCertificateDirectory].size != 0) {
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
    if (layout.directories.size() <= kResourceDirectory ||
        layout.directories[kResourceDirectory].address == 0) {
        return MakeError("the image has no resource section");
    }
    const std::uint32_t rsrcRva = layout.directories[kResourceDirectory].address;
    const auto found = std::find_if(layout.sections.begin(), layout.sections.end(),
                                    [&](const Section& s) { return s.virtualAddress == rsrcRva; });
    if (found == layout.sections.end()) {
        return MakeError("the resource directory does not start a section of its own");
    }
    const Section rsrc = *found;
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

    auto written = SectionWriter(rsrc.virtualAddress).Write(tree);
    if (!written) return written.error();
    const std::vector<std::uint8_t>& section = *written;
    const std::uint64_t size = section.size();

    std::vector<const Section*> behind;
    std::uint64_t virtualRoom = UINT64_MAX;
    for (const Section& other : layout.sections) {
        if (other.virtualAddress <= rsrc.virtualAddress) continue;
        behind.push_back(&other);
        virtualRoom =
            std::min<std::uint64_t>(virtualRoom, other.virtualAddress - rsrc.virtualAddress);
    }
    const std::uint64_t oldRawEnd = std::uint64_t{rsrc.rawOffset} + rsrc.rawSize;
    // Why the sections behind the resource section cannot move, or "" when they can.
    std::string stuck;
    for (const Section& other : layout.sections) {
        const bool isBehind = other.virtualAddress > rsrc.virtualAddress;
        const bool rawBehind = other.rawSize != 0 && other.rawOffset >= oldRawEnd;
        if (isBehind != rawBehind && other.rawSize != 0) {
            stuck = "the sections' file data is not in address order around " + other.name;
            break;
        }
        if (!isBehind) continue;
        // Base relocations hold addresses of other sections only, so their section can move.
        const bool relocationsOnly =
            layout.directories.size() > kBaseRelocationDirectory &&
            Overlaps(layout.directories[kBaseRelocationDirectory].address,
                     layout.directories[kBaseRelocationDirectory].size, other.virtualAddress,
                     SpanOf(other)) &&
            (other.characteristics & (kSectionCode | kSectionExecute)) == 0;
        bool holdsOther = false;
        for (std::size_t i = 0; i < layout.directories.size(); ++i) {
            if (i == kBaseRelocationDirectory || i == kCertificateDirectory) continue;
            const DataDirectory& d = layout.directories[i];
            holdsOther |= Overlaps(d.address, d.size, other.virtualAddress, SpanOf(other));
        }
        if (!relocationsOnly || holdsOther) {
            stuck = "section " + other.name + " behind it holds more than base relocations";
            break;
        }
    }
    // The section takes the room its data needs, no more: it shrinks as well as grows, and the
    // sections behind it follow. Where they cannot move, it keeps its room if the data fits.
    std::int64_t rawDelta = 0;
    std::int64_t virtualDelta = 0;
    std::uint32_t rawSize = rsrc.rawSize;
    if (stuck.empty()) {
        rawSize = static_cast<std::uint32_t>(AlignUp(size, layout.fileAlignment));
        rawDelta = std::int64_t{rawSize} - std::int64_t{rsrc.rawSize};
        if (!behind.empty()) {
            const std::uint64_t virtualEnd =
                AlignUp(rsrc.virtualAddress + size, layout.sectionAlignment);
            virtualDelta = static_cast<std::int64_t>(virtualEnd) -
                           static_cast<std::int64_t>(rsrc.virtualAddress + virtualRoom);
        }
    } else if (size > rsrc.rawSize || size > virtualRoom) {
        return MakeError("the resource section cannot grow: " + stuck);
    }
    if (static_cast<std::int64_t>(image.size()) + rawDelta >= kHighBit) {
        return MakeError("the image would be too large");
    }

    std::vector<std::uint8_t> out(image.begin(), image.begin() + rsrc.rawOffset);
    out.insert(out.end(), section.begin(), section.end());
    out.resize(std::size_t{rsrc.rawOffset} + rawSize, 0);
    out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(oldRawEnd), image.end());

    WriteUint32(out, rsrc.headerOffset + 8, static_cast<std::uint32_t>(size));
    WriteUint32(out, rsrc.headerOffset + 16, rawSize);
    for (const Section* other : behind) {
        WriteUint32(out, other->headerOffset + 12,
                    static_cast<std::uint32_t>(other->virtualAddress + virtualDelta));
        if (other->rawSize != 0) {
            WriteUint32(out, other->headerOffset + 20,
                        static_cast<std::uint32_t>(other->rawOffset + rawDelta));
        }
    }
    const auto directory = [&](std::size_t index) {
        return layout.directoryTableOffset + 8 * index;
    };
    WriteUint32(out, directory(kResourceDirectory) + 4, static_cast<std::uint32_t>(size));
    if (virtualDelta != 0 && layout.directories.size() > kBaseRelocationDirectory &&
        layout.directories[kBaseRelocationDirectory].size != 0) {
        WriteUint32(out, directory(kBaseRelocationDirectory),
                    static_cast<std::uint32_t>(
                        layout.directories[kBaseRelocationDirectory].address + virtualDelta));
    }
    std::uint64_t imageEnd = AlignUp(layout.sizeOfHeaders, layout.sectionAlignment);
    for (const Section& other : layout.sections) {
        const bool isRsrc = other.headerOffset == rsrc.headerOffset;
        const std::uint64_t start = static_cast<std::uint64_t>(
            other.virtualAddress + (other.virtualAddress > rsrc.virtualAddress ? virtualDelta : 0));
        const std::uint64_t extent =
            isRsrc ? size : (other.virtualSize != 0 ? other.virtualSize : other.rawSize);
        imageEnd = std::max(imageEnd, AlignUp(start + extent, layout.sectionAlignment));
    }
    WriteUint32(out, layout.optionalHeader + kSizeOfImage, static_cast<std::uint32_t>(imageEnd));
    if ((rsrc.characteristics & kSectionInitializedData) != 0 && rawSize != rsrc.rawSize) {
        const std::size_t field = layout.optionalHeader + kSizeOfInitializedData;
        WriteUint32(out, field,
                    static_cast<std::uint32_t>(ReadUint32(out.data() + field) + rawDelta));
    }
    WriteUint32(out, layout.checksumOffset, ComputeChecksum(out, layout.checksumOffset));
    return out;
}

}  // namespace stubpack::pe
