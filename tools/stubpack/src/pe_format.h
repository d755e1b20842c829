// The PE executable format as far as stubpack reads and writes it: the headers' fields by name,
// and one reader of them for every part of stubpack that looks into an image (the loader it
// builds from, the setup programs, the packages it inspects, the resources it rewrites).
// Every read is bounded by what the file holds; a header cut short reads as nullopt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "byte_source.h"
#include "result.h"

namespace stubpack::pe {

// --- Field offsets, each counted from the start of its own header -----------------------------

namespace dos_header {
inline constexpr std::size_t kSize = 64;
inline constexpr std::size_t kMagic = 0;    // "MZ"
inline constexpr std::size_t kLfanew = 60;  // e_lfanew: file offset of the PE signature
}  // namespace dos_header

inline constexpr std::array<std::uint8_t, 4> kPeSignature{'P', 'E', 0, 0};

// The file header follows the signature.
namespace file_header {
inline constexpr std::size_t kSize = 20;
inline constexpr std::size_t kMachine = 0;
inline constexpr std::size_t kNumberOfSections = 2;
inline constexpr std::size_t kSizeOfOptionalHeader = 16;
inline constexpr std::size_t kCharacteristics = 18;
}  // namespace file_header

// File header Characteristics.
inline constexpr std::uint16_t kImageFileExecutableImage = 0x0002;
inline constexpr std::uint16_t kImageFileDll = 0x2000;

// The optional header follows the file header. Its fields up to the data directories have the
// same offsets in PE32 and PE32+, except the image base and what follows it.
namespace optional_header {
inline constexpr std::size_t kMagic = 0;
inline constexpr std::size_t kSizeOfInitializedData = 8;
inline constexpr std::size_t kImageBase32 = 28;  // 4 bytes in PE32
inline constexpr std::size_t kImageBase64 = 24;  // 8 bytes in PE32+
inline constexpr std::size_t kSectionAlignment = 32;
inline constexpr std::size_t kFileAlignment = 36;
inline constexpr std::size_t kSizeOfImage = 56;
inline constexpr std::size_t kSizeOfHeaders = 60;
inline constexpr std::size_t kCheckSum = 64;
inline constexpr std::size_t kNumberOfRvaAndSizes32 = 92;
inline constexpr std::size_t kNumberOfRvaAndSizes64 = 108;
inline constexpr std::size_t kDataDirectories32 = 96;
inline constexpr std::size_t kDataDirectories64 = 112;
}  // namespace optional_header

inline constexpr std::uint16_t kPe32Magic = 0x10B;
inline constexpr std::uint16_t kPe32PlusMagic = 0x20B;

// One entry of the data directories.
namespace data_directory {
inline constexpr std::size_t kSize = 8;
inline constexpr std::size_t kVirtualAddress = 0;  // a file offset for the certificate table
inline constexpr std::size_t kSizeField = 4;
}  // namespace data_directory

inline constexpr std::size_t kResourceDirectory = 2;
inline constexpr std::size_t kCertificateDirectory = 4;
inline constexpr std::size_t kBaseRelocationDirectory = 5;

// The section table follows the optional header.
namespace section_header {
inline constexpr std::size_t kSize = 40;
inline constexpr std::size_t kName = 0;
inline constexpr std::size_t kNameSize = 8;
inline constexpr std::size_t kVirtualSize = 8;
inline constexpr std::size_t kVirtualAddress = 12;
inline constexpr std::size_t kSizeOfRawData = 16;
inline constexpr std::size_t kPointerToRawData = 20;
inline constexpr std::size_t kCharacteristics = 36;
}  // namespace section_header

// --- The headers, read from any ByteSource -----------------------------------------------------

struct DosHeader {
    bool hasMagic = false;  // starts with "MZ"
    std::uint32_t e_lfanew = 0;
};
// Nullopt when the file is shorter than a DOS header.
std::optional<DosHeader> ReadDosHeader(const ByteSource& source);

// Whether the four bytes at `peOffset` are the PE signature.
bool HasPeSignature(const ByteSource& source, std::uint64_t peOffset);

// The signature and the file header at `peOffset`.
struct NtHeaders {
    std::uint64_t peOffset = 0;
    bool hasSignature = false;  // "PE\0\0"
    std::uint16_t machine = 0;
    std::uint16_t numberOfSections = 0;
    std::uint16_t sizeOfOptionalHeader = 0;
    std::uint16_t characteristics = 0;

    std::uint64_t OptionalHeaderOffset() const { return peOffset + 4 + file_header::kSize; }
    std::uint64_t SectionTableOffset() const {
        return OptionalHeaderOffset() + sizeOfOptionalHeader;
    }
};
// Nullopt when the file ends before the file header does.
std::optional<NtHeaders> ReadNtHeaders(const ByteSource& source, std::uint64_t peOffset);

// The optional header's Magic: PE32, PE32+ or anything else.
std::optional<std::uint16_t> ReadOptionalMagic(const ByteSource& source, const NtHeaders& nt);

// Where the data directories start in an optional header of `magic`; nullopt for an unknown one.
std::optional<std::size_t> DataDirectoriesOffset(std::uint16_t magic);

struct DataDirectory {
    std::uint32_t address = 0;  // an RVA; a file offset for the certificate table
    std::uint32_t size = 0;
};
// Data directory `index` where an optional header of `magic` puts it, whatever
// SizeOfOptionalHeader and NumberOfRvaAndSizes say.
std::optional<DataDirectory> ReadDataDirectory(const ByteSource& source, const NtHeaders& nt,
                                               std::uint16_t magic, std::size_t index);

struct Section {
    std::string name;  // up to 8 characters
    std::uint32_t virtualSize = 0;
    std::uint32_t virtualAddress = 0;
    std::uint32_t rawSize = 0;    // SizeOfRawData
    std::uint32_t rawOffset = 0;  // PointerToRawData
    std::uint32_t characteristics = 0;
    std::size_t headerOffset = 0;  // file offset of its section header
};
// The section table behind the optional header; nullopt when it is cut short.
std::optional<std::vector<Section>> ReadSectionTable(const ByteSource& source, const NtHeaders& nt);

// --- A whole image in memory -------------------------------------------------------------------

// What the headers of a PE32 or PE32+ image say.
struct PeLayout {
    std::uint32_t peOffset = 0;  // e_lfanew
    bool pe32Plus = false;
    std::size_t optionalHeader = 0;  // file offset
    std::uint64_t imageBase = 0;
    std::uint32_t sectionAlignment = 0;
    std::uint32_t fileAlignment = 0;
    std::uint32_t sizeOfImage = 0;
    std::uint32_t sizeOfHeaders = 0;
    std::size_t checksumOffset = 0;        // file offset of CheckSum
    std::size_t directoryTableOffset = 0;  // file offset of data directory 0
    std::vector<DataDirectory> directories;
    std::vector<Section> sections;

    // The file offset of `size` bytes at `rva`, when they lie in one section's file data.
    std::optional<std::size_t> FileOffset(std::uint32_t rva, std::uint32_t size) const;
    // The file offset of a field of data directory `index`.
    std::size_t DirectoryField(std::size_t index, std::size_t field) const {
        return directoryTableOffset + index * data_directory::kSize + field;
    }
};

// Errors: "not a PE file (...)", headers cut short.
Result<PeLayout> ReadPeLayout(std::span<const std::uint8_t> image);

// What Windows needs to map the image: headers (SizeOfHeaders) inside the file and holding the
// section table, usable alignments, every section's file data inside the file and behind the
// headers, and a SizeOfImage that holds every section. Errors name the first problem.
Status CheckImageLayout(std::span<const std::uint8_t> image, const PeLayout& layout);

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment);
bool IsPowerOfTwo(std::uint32_t value);

// The file data that the loader maps of a section: the raw data up to the virtual size.
std::uint32_t MappedRawSize(const Section& section);

// The image checksum of a whole file as CheckSumMappedFile computes it: the 16-bit words of the
// file (an odd last byte as a word of its own) with the CheckSum field taken as zero, added with
// end-around carry, plus the file size. Fed in pieces of even length, in file order.
class ChecksumAccumulator {
  public:
    explicit ChecksumAccumulator(std::uint64_t checksumOffset) : field_(checksumOffset) {}
    void Add(std::span<const std::uint8_t> bytes);
    std::uint32_t Value() const;

  private:
    std::uint64_t field_;
    std::uint64_t position_ = 0;
    std::uint32_t sum_ = 0;
};
std::uint32_t ComputeChecksum(std::span<const std::uint8_t> image, std::size_t checksumOffset);

}  // namespace stubpack::pe
