#include "pe_format.h"

#include <algorithm>

#include "package/package_layout.h"

namespace stubpack::pe {
namespace {

using package::ReadUint16;
using package::ReadUint32;

// `count` bytes at `offset`, or nullopt when the source holds fewer.
std::optional<std::vector<std::uint8_t>> ReadBytes(const ByteSource& source, std::uint64_t offset,
                                                   std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    if (source.ReadAt(offset, bytes.data(), count) != count) return std::nullopt;
    return bytes;
}

Section ParseSectionHeader(const std::uint8_t* header, std::size_t headerOffset) {
    namespace sh = section_header;
    const std::uint8_t* name = header + sh::kName;
    Section section;
    section.name.assign(reinterpret_cast<const char*>(name),
                        std::find(name, name + sh::kNameSize, 0) - name);
    section.virtualSize = ReadUint32(header + sh::kVirtualSize);
    section.virtualAddress = ReadUint32(header + sh::kVirtualAddress);
    section.rawSize = ReadUint32(header + sh::kSizeOfRawData);
    section.rawOffset = ReadUint32(header + sh::kPointerToRawData);
    section.characteristics = ReadUint32(header + sh::kCharacteristics);
    section.headerOffset = headerOffset;
    return section;
}

// The optional header's fields that ReadPeLayout keeps; `optional` holds at least up to the
// data directories.
void ReadOptionalFields(const std::uint8_t* optional, PeLayout& layout) {
    namespace oh = optional_header;
    layout.imageBase = layout.pe32Plus ? package::ReadUint64(optional + oh::kImageBase64)
                                       : ReadUint32(optional + oh::kImageBase32);
    layout.sectionAlignment = ReadUint32(optional + oh::kSectionAlignment);
    layout.fileAlignment = ReadUint32(optional + oh::kFileAlignment);
    layout.sizeOfImage = ReadUint32(optional + oh::kSizeOfImage);
    layout.sizeOfHeaders = ReadUint32(optional + oh::kSizeOfHeaders);
    layout.checksumOffset = layout.optionalHeader + oh::kCheckSum;
}

}  // namespace

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

bool IsPowerOfTwo(std::uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

std::optional<DosHeader> ReadDosHeader(const ByteSource& source) {
    const auto bytes = ReadBytes(source, 0, dos_header::kSize);
    if (!bytes) return std::nullopt;
    const std::uint8_t* magic = bytes->data() + dos_header::kMagic;
    return DosHeader{magic[0] == 'M' && magic[1] == 'Z',
                     ReadUint32(bytes->data() + dos_header::kLfanew)};
}

bool HasPeSignature(const ByteSource& source, std::uint64_t peOffset) {
    const auto bytes = ReadBytes(source, peOffset, kPeSignature.size());
    return bytes && std::equal(kPeSignature.begin(), kPeSignature.end(), bytes->begin());
}

std::optional<NtHeaders> ReadNtHeaders(const ByteSource& source, std::uint64_t peOffset) {
    const auto bytes = ReadBytes(source, peOffset, kPeSignature.size() + file_header::kSize);
    if (!bytes) return std::nullopt;
    const std::uint8_t* file = bytes->data() + kPeSignature.size();
    NtHeaders nt;
    nt.peOffset = peOffset;
    nt.hasSignature = std::equal(kPeSignature.begin(), kPeSignature.end(), bytes->begin());
    nt.machine = ReadUint16(file + file_header::kMachine);
    nt.numberOfSections = ReadUint16(file + file_header::kNumberOfSections);
    nt.sizeOfOptionalHeader = ReadUint16(file + file_header::kSizeOfOptionalHeader);
    nt.characteristics = ReadUint16(file + file_header::kCharacteristics);
    return nt;
}

std::optional<std::uint16_t> ReadOptionalMagic(const ByteSource& source, const NtHeaders& nt) {
    const auto bytes = ReadBytes(source, nt.OptionalHeaderOffset() + optional_header::kMagic, 2);
    if (!bytes) return std::nullopt;
    return ReadUint16(bytes->data());
}

std::optional<std::size_t> DataDirectoriesOffset(std::uint16_t magic) {
    if (magic == kPe32Magic) return optional_header::kDataDirectories32;
    if (magic == kPe32PlusMagic) return optional_header::kDataDirectories64;
    return std::nullopt;
}

std::optional<DataDirectory> ReadDataDirectory(const ByteSource& source, const NtHeaders& nt,
                                               std::uint16_t magic, std::size_t index) {
    const auto directories = DataDirectoriesOffset(magic);
    if (!directories) return std::nullopt;
    const auto bytes =
        ReadBytes(source, nt.OptionalHeaderOffset() + *directories + index * data_directory::kSize,
                  data_directory::kSize);
    if (!bytes) return std::nullopt;
    return DataDirectory{ReadUint32(bytes->data() + data_directory::kVirtualAddress),
                         ReadUint32(bytes->data() + data_directory::kSizeField)};
}

std::optional<std::vector<Section>> ReadSectionTable(const ByteSource& source,
                                                     const NtHeaders& nt) {
    const std::uint64_t table = nt.SectionTableOffset();
    const auto bytes =
        ReadBytes(source, table, std::size_t{nt.numberOfSections} * section_header::kSize);
    if (!bytes) return std::nullopt;
    std::vector<Section> sections;
    for (std::size_t i = 0; i < nt.numberOfSections; ++i) {
        const std::size_t at = i * section_header::kSize;
        sections.push_back(
            ParseSectionHeader(bytes->data() + at, static_cast<std::size_t>(table) + at));
    }
    return sections;
}

std::uint32_t MappedRawSize(const Section& section) {
    return section.virtualSize != 0 ? std::min(section.rawSize, section.virtualSize)
                                    : section.rawSize;
}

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
    const MemorySource source(image);
    const auto dos = ReadDosHeader(source);
    if (!dos || !dos->hasMagic) return MakeError("not a PE file (no MZ header)");
    PeLayout layout;
    layout.peOffset = dos->e_lfanew;
    const std::uint64_t pe = layout.peOffset;
    const auto nt = ReadNtHeaders(source, pe);
    const auto magic = nt ? ReadOptionalMagic(source, *nt) : std::nullopt;
    if (!magic || !nt->hasSignature) {
        return MakeError("not a PE file (no PE signature at offset " + std::to_string(pe) + ")");
    }
    const auto directoriesAt = DataDirectoriesOffset(*magic);
    if (!directoriesAt) {
        return MakeError("not a PE file (optional header magic is neither PE32 nor PE32+)");
    }
    layout.pe32Plus = *magic == kPe32PlusMagic;
    layout.optionalHeader = static_cast<std::size_t>(nt->OptionalHeaderOffset());
    const std::size_t optionalSize = nt->sizeOfOptionalHeader;
    if (optionalSize < *directoriesAt ||
        image.size() - layout.optionalHeader <
            optionalSize + std::size_t{nt->numberOfSections} * section_header::kSize) {
        return MakeError("not a PE file (the headers are cut short)");
    }
    const std::uint8_t* optional = image.data() + layout.optionalHeader;
    ReadOptionalFields(optional, layout);
    const std::size_t countField = layout.pe32Plus ? optional_header::kNumberOfRvaAndSizes64
                                                   : optional_header::kNumberOfRvaAndSizes32;
    const std::size_t directoryCount = std::min<std::size_t>(
        ReadUint32(optional + countField), (optionalSize - *directoriesAt) / data_directory::kSize);
    layout.directoryTableOffset = layout.optionalHeader + *directoriesAt;
    for (std::size_t i = 0; i < directoryCount; ++i) {
        const std::uint8_t* entry = image.data() + layout.DirectoryField(i, 0);
        layout.directories.push_back({ReadUint32(entry + data_directory::kVirtualAddress),
                                      ReadUint32(entry + data_directory::kSizeField)});
    }
    // The size check above has made sure that the section table lies in the image.
    layout.sections = std::move(*ReadSectionTable(source, *nt));
    for (const Section& section : layout.sections) {
        if (section.rawSize != 0 && (section.rawOffset > image.size() ||
                                     image.size() - section.rawOffset < section.rawSize)) {
            return MakeError("section " + section.name + " reaches beyond the end of the file");
        }
    }
    return layout;
}

Status CheckImageLayout(std::span<const std::uint8_t> image, const PeLayout& layout) {
    const std::uint64_t tableEnd =
        layout.sections.empty() ? layout.optionalHeader
                                : layout.sections.back().headerOffset + section_header::kSize;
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

}  // namespace stubpack::pe
