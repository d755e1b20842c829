#include "package/package_layout.h"

namespace package {
namespace {

VariantRecord DecodeVariantRecord(const std::uint8_t* bytes) {
    VariantRecord record;
    record.Offset = ReadUint32(bytes + variant_field::kOffset);
    record.PackedSize = ReadUint32(bytes + variant_field::kPackedSize);
    record.UnpackedSize = ReadUint32(bytes + variant_field::kUnpackedSize);
    return record;
}

// Writes through the caller's pointer, which must have room for the whole record; the same holds
// for the other encoders that take a pointer.
void EncodeVariantRecord(const VariantRecord& record, std::uint8_t* bytes) {
    WriteUint32(bytes + variant_field::kOffset, record.Offset);
    WriteUint32(bytes + variant_field::kPackedSize, record.PackedSize);
    WriteUint32(bytes + variant_field::kUnpackedSize, record.UnpackedSize);
}

MessageRecord DecodeMessageRecord(const std::uint8_t* bytes) {
    MessageRecord record;
    record.TextOffset = ReadUint32(bytes + message_field::kTextOffset);
    record.TextLength = ReadUint16(bytes + message_field::kTextLength);
    return record;
}

void EncodeMessageRecord(const MessageRecord& record, std::uint8_t* bytes) {
    WriteUint32(bytes + message_field::kTextOffset, record.TextOffset);
    WriteUint16(bytes + message_field::kTextLength, record.TextLength);
}

ExtensionRecord DecodeExtensionRecord(const std::uint8_t* bytes) {
    ExtensionRecord record;
    record.TableOffset = ReadUint32(bytes + extension_field::kTableOffset);
    record.TableLength = ReadUint16(bytes + extension_field::kTableLength);
    return record;
}

void EncodeExtensionRecord(const ExtensionRecord& record, std::uint8_t* bytes) {
    WriteUint32(bytes + extension_field::kTableOffset, record.TableOffset);
    WriteUint16(bytes + extension_field::kTableLength, record.TableLength);
}

}  // namespace

// Fields are picked out one at a time by offset, so padding in the struct has no influence on the
// stored layout.
LoaderHeader DecodeLoaderHeader(const std::uint8_t* bytes) {
    LoaderHeader header;
    header.PackageOffset = ReadUint32(bytes + loader_field::kPackageOffset);
    header.CrcLength = ReadUint32(bytes + loader_field::kCrcLength);
    header.CrcValue = ReadUint32(bytes + loader_field::kCrcValue);
    header.FileSizeLow = ReadUint32(bytes + loader_field::kFileSizeLow);
    header.FileSizeHigh = ReadUint32(bytes + loader_field::kFileSizeHigh);
    header.DetachedFileSize = ReadUint32(bytes + loader_field::kDetachedFileSize);
    return header;
}

void EncodeLoaderHeader(const LoaderHeader& header, std::uint8_t* bytes) {
    WriteUint32(bytes + loader_field::kPackageOffset, header.PackageOffset);
    WriteUint32(bytes + loader_field::kCrcLength, header.CrcLength);
    WriteUint32(bytes + loader_field::kCrcValue, header.CrcValue);
    WriteUint32(bytes + loader_field::kFileSizeLow, header.FileSizeLow);
    WriteUint32(bytes + loader_field::kFileSizeHigh, header.FileSizeHigh);
    WriteUint32(bytes + loader_field::kDetachedFileSize, header.DetachedFileSize);
}

PackageHeader DecodePackageHeader(const std::uint8_t* bytes) {
    PackageHeader header;
    for (std::size_t i = 0; i < kLzmaPropertiesSize; ++i) {
        header.LzmaProperties[i] = bytes[package_field::kLzmaProperties + i];
    }
    header.SupportedSystems = ReadUint64(bytes + package_field::kSupportedSystems);
    header.MinWin10Release = ReadUint16(bytes + package_field::kMinWin10Release);
    header.MaxWin10Release = ReadUint16(bytes + package_field::kMaxWin10Release);
    header.ElevationMode = bytes[package_field::kElevationMode];
    header.Setup32 = DecodeVariantRecord(bytes + package_field::kSetup32);
    header.Setup64 = DecodeVariantRecord(bytes + package_field::kSetup64);
    header.LoaderDataEnd = ReadUint32(bytes + package_field::kLoaderDataEnd);
    header.Extensions = DecodeExtensionRecord(bytes + package_field::kExtensionRecord);
    for (std::size_t i = 0; i < kReservedSize; ++i) {
        header.Reserved[i] = bytes[package_field::kReserved + i];
    }
    header.WrongArchitectureMessage =
        DecodeMessageRecord(bytes + package_field::kWrongArchitectureMessage);
    header.UnsupportedSystemMessage =
        DecodeMessageRecord(bytes + package_field::kUnsupportedSystemMessage);
    return header;
}

void EncodePackageHeader(const PackageHeader& header, std::uint8_t* bytes) {
    for (std::size_t i = 0; i < kLzmaPropertiesSize; ++i) {
        bytes[package_field::kLzmaProperties + i] = header.LzmaProperties[i];
    }
    WriteUint64(bytes + package_field::kSupportedSystems, header.SupportedSystems);
    WriteUint16(bytes + package_field::kMinWin10Release, header.MinWin10Release);
    WriteUint16(bytes + package_field::kMaxWin10Release, header.MaxWin10Release);
    bytes[package_field::kElevationMode] = header.ElevationMode;
    EncodeVariantRecord(header.Setup32, bytes + package_field::kSetup32);
    EncodeVariantRecord(header.Setup64, bytes + package_field::kSetup64);
    WriteUint32(bytes + package_field::kLoaderDataEnd, header.LoaderDataEnd);
    EncodeExtensionRecord(header.Extensions, bytes + package_field::kExtensionRecord);
    for (std::size_t i = 0; i < kReservedSize; ++i) {
        bytes[package_field::kReserved + i] = header.Reserved[i];
    }
    EncodeMessageRecord(header.WrongArchitectureMessage,
                        bytes + package_field::kWrongArchitectureMessage);
    EncodeMessageRecord(header.UnsupportedSystemMessage,
                        bytes + package_field::kUnsupportedSystemMessage);
}

bool IsLongEnough(const LoaderHeader& header, std::uint32_t fileSizeLow,
                  std::uint32_t fileSizeHigh) {
    // A nonzero DetachedFileSize replaces the 64-bit minimum altogether, and the high half of the
    // actual size is then ignored.
    if (header.DetachedFileSize != 0) return header.DetachedFileSize <= fileSizeLow;
    // Only the high halves are signed: 0xFFFFFFFF counts as -1 and is less than 0. A minimum of
    // 1:0 against a file of 0:0xFFFFFFFF is decided here, as 1 is not below 0.
    const auto minimumHigh = static_cast<std::int32_t>(header.FileSizeHigh);
    const auto actualHigh = static_cast<std::int32_t>(fileSizeHigh);
    if (minimumHigh != actualHigh) return minimumHigh < actualHigh;
    // With equal high halves the low ones decide, compared unsigned; a file of exactly the minimum
    // size passes.
    return header.FileSizeLow <= fileSizeLow;
}

bool CoveredRegionFits(const LoaderHeader& header, std::uint64_t fileSize) {
    // Added in 64 bits, because a 32-bit sum could wrap and look small: 0x7FFFFFFF plus 0x90000000
    // would become 0x0FFFFFFF.
    const std::uint64_t end = static_cast<std::uint64_t>(header.PackageOffset) + header.CrcLength;
    return CanPositionAt(header.PackageOffset) && header.CrcLength < kCrcLengthLimit &&
           end <= fileSize;
}

bool ExtensionTableIsCovered(const LoaderHeader& loaderHeader, const ExtensionRecord& record) {
    if (record.IsEmpty()) return true;
    const std::uint64_t tableEnd = std::uint64_t{record.TableOffset} + record.TableLength;
    return record.TableOffset >= loaderHeader.PackageOffset &&
           tableEnd <= std::uint64_t{loaderHeader.PackageOffset} + loaderHeader.CrcLength;
}

Fit RegionFit(std::uint64_t offset, std::uint64_t length, std::uint64_t fileSize) {
    // The position limit is tested first, so a region that breaks both rules is reported as
    // kBeyondPositionLimit.
    if (!CanPositionAt(offset)) return Fit::kBeyondPositionLimit;
    if (!LiesInFile(offset, length, fileSize)) return Fit::kPastEndOfFile;
    return Fit::kFits;
}

Fit VariantFit(const VariantRecord& record, std::uint64_t fileSize) {
    // Both sizes must fit a memory stream, but only the packed one is measured against the file,
    // since the unpacked data does not lie in it.
    if (!FitsMemoryStream(record.PackedSize) || !FitsMemoryStream(record.UnpackedSize)) {
        return Fit::kStreamTooLarge;
    }
    return RegionFit(record.Offset, record.PackedSize, fileSize);
}

Fit TextFit(const MessageRecord& record, std::uint64_t fileSize) {
    // An empty text is never read, so its offset may hold anything.
    if (record.TextLength == 0) return Fit::kFits;
    // TextLength counts two-byte characters: a length of 10 covers 20 bytes. It is widened first,
    // so the doubling cannot overflow.
    return RegionFit(record.TextOffset, std::uint64_t{record.TextLength} * 2, fileSize);
}

LzmaSettings DecodeLzmaProperties(const std::array<std::uint8_t, kLzmaPropertiesSize>& bytes) {
    LzmaSettings settings;
    // The first byte packs three numbers as (pb * 5 + lp) * 9 + lc. For 93, the remainder by 9
    // gives lc 3 and the quotient 10 gives lp 0 and pb 2.
    std::uint32_t d = bytes[0];
    settings.lc = d % 9;
    d /= 9;
    settings.lp = d % 5;
    // The quotient is not limited here: byte values from 225 up give a pb of 5, which is passed on
    // to the caller.
    settings.pb = d / 5;
    settings.dictionarySize = ReadUint32(bytes.data() + 1);
    return settings;
}

std::array<std::uint8_t, kLzmaPropertiesSize> EncodeLzmaProperties(const LzmaSettings& settings) {
    std::array<std::uint8_t, kLzmaPropertiesSize> bytes{};
    // Reverses the split above: pb 2, lp 0 and lc 3 give 93. This holds only for lc below 9 and lp
    // below 5; an lc of 9 would come back as lc 0 with lp raised by one.
    bytes[0] = static_cast<std::uint8_t>((settings.pb * 5 + settings.lp) * 9 + settings.lc);
    WriteUint32(bytes.data() + 1, settings.dictionarySize);
    return bytes;
}

std::array<std::uint8_t, kLzmaPropertiesSize> EncodeLzma2Properties(std::uint32_t dictionarySize) {
    std::array<std::uint8_t, kLzmaPropertiesSize> bytes{};
    bytes[0] = kLzma2PropertiesMark;
    WriteUint32(bytes.data() + 1, dictionarySize);
    return bytes;
}

LzmaRefusal RefusalOf(const std::array<std::uint8_t, kLzmaPropertiesSize>& bytes) {
    const bool lzma2 = StreamFormOf(bytes) == StreamForm::kLzma2;
    if (!lzma2 && bytes[0] >= kLzmaPropertiesByteLimit) return LzmaRefusal::kPropertiesByte;
    const LzmaSettings settings = DecodeLzmaProperties(bytes);
    if (settings.dictionarySize >= kLzmaDictionaryLimit) return LzmaRefusal::kDictionary;
    // An LZMA2 stream gives lc, lp and pb in its chunks, and its decoder judges them there.
    if (!lzma2 && settings.lc + settings.lp > kLzmaLcPlusLpMax) return LzmaRefusal::kLcPlusLp;
    return LzmaRefusal::kAccepted;
}

}  // namespace package
