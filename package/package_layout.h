// The records of a package file: the one definition of their layout, used by the loader to read
// them and by stubpack to write them. Every integer is unsigned little-endian, records are packed
// (fields may sit at odd offsets) and every position is an absolute file offset. Records are
// decoded and encoded byte by byte, never by casting a struct, and decoding validates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace package {

// --- Where the records are ---------------------------------------------------------------

inline constexpr std::uint32_t kLoaderHeaderOffset = 128;  // fixed; no search, no signature
inline constexpr std::uint32_t kLoaderHeaderSize = 24;
inline constexpr std::uint32_t kLoaderHeaderEnd = kLoaderHeaderOffset + kLoaderHeaderSize;  // 152
inline constexpr std::uint32_t kPackageHeaderSize = 70;
inline constexpr std::uint32_t kVariantRecordSize = 12;
inline constexpr std::uint32_t kMessageRecordSize = 6;
inline constexpr std::uint32_t kLzmaPropertiesSize = 5;
inline constexpr std::uint32_t kExtensionRecordSize = 6;
inline constexpr std::uint32_t kReservedSize = 6;

// Field offsets inside the loader header.
namespace loader_field {
inline constexpr std::size_t kPackageOffset = 0;
inline constexpr std::size_t kCrcLength = 4;
inline constexpr std::size_t kCrcValue = 8;
inline constexpr std::size_t kFileSizeLow = 12;
inline constexpr std::size_t kFileSizeHigh = 16;
inline constexpr std::size_t kDetachedFileSize = 20;
}  // namespace loader_field

// Field offsets inside the package header.
namespace package_field {
inline constexpr std::size_t kLzmaProperties = 0;
inline constexpr std::size_t kSupportedSystems = 5;
inline constexpr std::size_t kMinWin10Release = 13;
inline constexpr std::size_t kMaxWin10Release = 15;
inline constexpr std::size_t kElevationMode = 17;
inline constexpr std::size_t kSetup32 = 18;
inline constexpr std::size_t kSetup64 = 30;
inline constexpr std::size_t kLoaderDataEnd = 42;
inline constexpr std::size_t kExtensionRecord = 46;
inline constexpr std::size_t kReserved = 52;
inline constexpr std::size_t kWrongArchitectureMessage = 58;
inline constexpr std::size_t kUnsupportedSystemMessage = 64;
}  // namespace package_field

// Field offsets inside a variant record and a message record.
namespace variant_field {
inline constexpr std::size_t kOffset = 0;
inline constexpr std::size_t kPackedSize = 4;
inline constexpr std::size_t kUnpackedSize = 8;
}  // namespace variant_field
namespace message_field {
inline constexpr std::size_t kTextOffset = 0;
inline constexpr std::size_t kTextLength = 4;
}  // namespace message_field
namespace extension_field {
inline constexpr std::size_t kTableOffset = 0;
inline constexpr std::size_t kTableLength = 4;
}  // namespace extension_field

// --- Markers and limits ------------------------------------------------------------------

inline constexpr std::uint32_t kNoPackage = 0;                    // PackageOffset: nothing follows
inline constexpr std::uint32_t kNoVariant = 0;                    // Setup32/Setup64 Offset: none
inline constexpr std::uint32_t kRefuse64BitWindows = 0xFFFFFFFF;  // Setup64 Offset only
// Every offset the loader reads at is positioned with a signed 32-bit distance.
inline constexpr std::uint64_t kPositionLimit = 0x80000000;   // 2^31, exclusive
inline constexpr std::uint64_t kCrcLengthLimit = 0x80000000;  // 2^31, exclusive
inline constexpr std::uint32_t kMaxTextLength = 0xFFFF;       // UTF-16 code units
// The largest block a memory stream can hold: the largest multiple of 128 KiB below 2^31.
inline constexpr std::uint32_t kMaxStreamSize = 2147352576;

// --- Field values ------------------------------------------------------------------------

// Bits of SupportedSystems, named as stubpack's --systems names them (kWin81: "win81").
enum SystemBit : unsigned {
    kWin95 = 0,
    kWin98 = 1,
    kWinME = 2,
    kWinNT4 = 3,
    kWin2000 = 4,
    kWinXP = 5,
    kWinVista = 6,
    kWin7 = 7,
    kWin8 = 8,
    kWin81 = 9,
    kWin10 = 10,
    kWinLater = 63,
};

// A MaxWin10Release of this or more also admits the releases named by a display version the
// loader does not know (such as 22H2).
inline constexpr std::uint16_t kOpenEndedWin10Release = 9999;

// ElevationMode: how the setup program is started on Windows Vista and later when the loader
// does not run elevated. Values above kLastElevationMode act as kElevationNone.
enum ElevationMode : std::uint8_t {
    kElevationNone = 0,     // "open"; " /noadmin" only without a silent switch
    kElevationRunAs = 1,    // with a silent switch "runas", otherwise as kElevationNone
    kElevationNoAdmin = 2,  // "open" and " /noadmin", silent or not
};
inline constexpr std::uint8_t kLastElevationMode = kElevationNoAdmin;

// --- Records -----------------------------------------------------------------------------

using LoaderHeaderBytes = std::array<std::uint8_t, kLoaderHeaderSize>;
using PackageHeaderBytes = std::array<std::uint8_t, kPackageHeaderSize>;

struct LoaderHeader {
    std::uint32_t PackageOffset = 0;
    std::uint32_t CrcLength = 0;
    std::uint32_t CrcValue = 0;
    std::uint32_t FileSizeLow = 0;
    std::uint32_t FileSizeHigh = 0;
    std::uint32_t DetachedFileSize = 0;
};

struct VariantRecord {
    std::uint32_t Offset = 0;
    std::uint32_t PackedSize = 0;
    std::uint32_t UnpackedSize = 0;
    friend bool operator==(const VariantRecord&, const VariantRecord&) = default;
};

struct MessageRecord {
    std::uint32_t TextOffset = 0;
    std::uint16_t TextLength = 0;
    friend bool operator==(const MessageRecord&, const MessageRecord&) = default;
};

// Where the package's extension table lies (package/extension_table.h); {0, 0}: it has none.
struct ExtensionRecord {
    std::uint32_t TableOffset = 0;
    std::uint16_t TableLength = 0;
    bool IsEmpty() const { return TableOffset == 0 && TableLength == 0; }
    friend bool operator==(const ExtensionRecord&, const ExtensionRecord&) = default;
};

struct PackageHeader {
    std::array<std::uint8_t, kLzmaPropertiesSize> LzmaProperties{};
    std::uint64_t SupportedSystems = 0;
    std::uint16_t MinWin10Release = 0;
    std::uint16_t MaxWin10Release = 0;
    std::uint8_t ElevationMode = 0;
    VariantRecord Setup32;
    VariantRecord Setup64;
    std::uint32_t LoaderDataEnd = 0;
    ExtensionRecord Extensions;
    std::array<std::uint8_t, kReservedSize> Reserved{};  // written as zeros, never read
    MessageRecord WrongArchitectureMessage;
    MessageRecord UnsupportedSystemMessage;
};

// --- Little-endian fields ----------------------------------------------------------------

inline std::uint16_t ReadUint16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}
inline std::uint32_t ReadUint32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) |
           (static_cast<std::uint32_t>(bytes[3]) << 24);
}
inline std::uint64_t ReadUint64(const std::uint8_t* bytes) {
    return static_cast<std::uint64_t>(ReadUint32(bytes)) |
           (static_cast<std::uint64_t>(ReadUint32(bytes + 4)) << 32);
}
inline void WriteUint16(std::uint8_t* bytes, std::uint16_t value) {
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
}
inline void WriteUint32(std::uint8_t* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline void WriteUint64(std::uint8_t* bytes, std::uint64_t value) {
    WriteUint32(bytes, static_cast<std::uint32_t>(value));
    WriteUint32(bytes + 4, static_cast<std::uint32_t>(value >> 32));
}

// --- Decoding and encoding ---------------------------------------------------------------

// `bytes` points at kLoaderHeaderSize bytes, at any alignment.
LoaderHeader DecodeLoaderHeader(const std::uint8_t* bytes);
void EncodeLoaderHeader(const LoaderHeader& header, std::uint8_t* bytes);
// `bytes` points at kPackageHeaderSize bytes, at any alignment.
PackageHeader DecodePackageHeader(const std::uint8_t* bytes);
void EncodePackageHeader(const PackageHeader& header, std::uint8_t* bytes);

// The minimum file size that CheckPackageSize compares with, as a builder writes it.
inline std::uint64_t MinimumFileSize(const LoaderHeader& header) {
    if (header.DetachedFileSize != 0) return header.DetachedFileSize;
    return (static_cast<std::uint64_t>(header.FileSizeHigh) << 32) | header.FileSizeLow;
}

// --- Rules on the records --------------------------------------------------------------

// True when a file of `fileSize` bytes (both halves of the actual size) is at least the minimum
// file size: FileSizeHigh:FileSizeLow against the actual size as signed 64-bit numbers, or, for a
// detached package, DetachedFileSize against the low 32 bits only.
bool IsLongEnough(const LoaderHeader& header, std::uint32_t fileSizeLow,
                  std::uint32_t fileSizeHigh);

// True when the covered region (CrcLength bytes from PackageOffset) can be positioned at and read
// in full from a file of `fileSize` bytes.
bool CoveredRegionFits(const LoaderHeader& header, std::uint64_t fileSize);

// True when the extension table lies inside the covered region (an empty record has no table
// and always passes): the table decides what the setup program is given, so it must be covered.
bool ExtensionTableIsCovered(const LoaderHeader& loaderHeader, const ExtensionRecord& record);

// The loader moves to every offset it reads at with a signed 32-bit distance.
inline constexpr bool CanPositionAt(std::uint64_t offset) {
    return offset < kPositionLimit;
}
inline constexpr bool FitsMemoryStream(std::uint64_t size) {
    return size <= kMaxStreamSize;
}
inline constexpr bool LiesInFile(std::uint64_t offset, std::uint64_t length,
                                 std::uint64_t fileSize) {
    return offset <= fileSize && length <= fileSize - offset;
}

// Whether the loader can read a record's bytes from a file, and what stops it first.
enum class Fit {
    kFits,
    kStreamTooLarge,       // a variant's PackedSize or UnpackedSize is above kMaxStreamSize
    kBeyondPositionLimit,  // the offset is 2^31 or more
    kPastEndOfFile,        // the bytes reach past the end of the file
};
Fit RegionFit(std::uint64_t offset, std::uint64_t length, std::uint64_t fileSize);
// A variant: both sizes within a memory stream, its compressed bytes inside the file.
Fit VariantFit(const VariantRecord& record, std::uint64_t fileSize);
// A text: TextLength code units at TextOffset; an empty text fits wherever it points.
Fit TextFit(const MessageRecord& record, std::uint64_t fileSize);

// --- LZMA properties ---------------------------------------------------------------------

// The standard 5-byte LZMA properties: (pb * 5 + lp) * 9 + lc, then the dictionary size.
struct LzmaSettings {
    std::uint32_t lc = 0;
    std::uint32_t lp = 0;
    std::uint32_t pb = 0;
    std::uint32_t dictionarySize = 0;
};
inline constexpr std::uint8_t kLzmaPropertiesByteLimit = 225;      // 9 * 5 * 5, exclusive
inline constexpr std::uint32_t kLzmaDictionaryLimit = 0x80000000;  // exclusive
// The largest lc + lp a stream may use: LZMA2 allows no more, and neither does the loader in an
// LZMA1 stream.
inline constexpr std::uint32_t kLzmaLcPlusLpMax = 4;
// Properties byte 0 of a package whose programs are LZMA2 streams: no LZMA1 stream has it (every
// byte from kLzmaPropertiesByteLimit up is refused), so a loader that reads only LZMA1 refuses
// the package instead of decoding it. Bytes 1-4 are the dictionary size, as for LZMA1.
inline constexpr std::uint8_t kLzma2PropertiesMark = 0xFF;
LzmaSettings DecodeLzmaProperties(const std::array<std::uint8_t, kLzmaPropertiesSize>& bytes);
std::array<std::uint8_t, kLzmaPropertiesSize> EncodeLzmaProperties(const LzmaSettings& settings);

// The two forms of a setup program's stream: raw LZMA1 (properties byte 0 below 225, the
// stream without header or size) and raw LZMA2 (byte 0 kLzma2PropertiesMark, the chunks with
// their end byte).
enum class StreamForm : std::uint8_t { kLzma1, kLzma2 };
inline constexpr StreamForm StreamFormOf(
    const std::array<std::uint8_t, kLzmaPropertiesSize>& bytes) {
    return bytes[0] == kLzma2PropertiesMark ? StreamForm::kLzma2 : StreamForm::kLzma1;
}
// LzmaProperties for an LZMA2 stream with a dictionary of `dictionarySize` bytes.
std::array<std::uint8_t, kLzmaPropertiesSize> EncodeLzma2Properties(std::uint32_t dictionarySize);

// Why properties are refused; kAccepted when a stream with them can be decoded.
enum class LzmaRefusal {
    kAccepted,
    kPropertiesByte,  // 225 to 254: neither an LZMA1 properties byte nor the LZMA2 mark
    kDictionary,      // 2^31 or more
    kLcPlusLp,        // LZMA1 with lc + lp above kLzmaLcPlusLpMax
};
LzmaRefusal RefusalOf(const std::array<std::uint8_t, kLzmaPropertiesSize>& bytes);
inline bool AcceptedLzmaProperties(const std::array<std::uint8_t, kLzmaPropertiesSize>& bytes) {
    return RefusalOf(bytes) == LzmaRefusal::kAccepted;
}

}  // namespace package
