#include "package/integrity/integrity_checks.h"

#include <cstdint>

#include "package/crc32.h"
#include "runtime/memory.h"

namespace package {
namespace {

using runtime::Fatal;
using runtime::FatalMessage;
using runtime::Outcome;
using runtime::Stop;

std::uint64_t ActualFileSize(platform::FileSize size) {
    return (static_cast<std::uint64_t>(size.high) << 32) | size.low;
}

}  // namespace

Outcome<platform::OwnedFile> OpenPackageFile(const std::u16string& ownPath) {
    platform::OwnedFile file(platform::OpenFileForReading(ownPath));
    if (!file.IsOpen()) return Fatal(FatalMessage::kReadError);
    return file;
}

Stop ReadLoaderHeader(platform::Handle packageFile, LoaderHeader& header) {
    LoaderHeaderBytes bytes{};
    platform::PositionFile(packageFile, static_cast<std::int32_t>(kLoaderHeaderOffset));
    if (platform::ReadFile(packageFile, bytes.data(), kLoaderHeaderSize) != kLoaderHeaderSize) {
        return Fatal(FatalMessage::kReadError);
    }
    header = DecodeLoaderHeader(bytes.data());
    if (header.PackageOffset == kNoPackage) return Fatal(FatalMessage::kReadError);
    return {};
}

Stop CheckPackageSize(platform::Handle packageFile, const LoaderHeader& loaderHeader) {
    const platform::FileSize size = platform::GetFileSize(packageFile);
    if (!IsLongEnough(loaderHeader, size.low, size.high)) return Fatal(FatalMessage::kTruncated);
    return {};
}

Stop CheckPackageCrc(platform::Handle packageFile, const LoaderHeader& loaderHeader,
                     runtime::WorkProgress& progress) {
    const std::uint32_t length = loaderHeader.CrcLength;
    // A region that cannot lie inside the file can never be read in full: refuse it before
    // reading anything.
    if (!CoveredRegionFits(loaderHeader, ActualFileSize(platform::GetFileSize(packageFile)))) {
        return Fatal(FatalMessage::kReadError);
    }
    platform::PositionFile(packageFile, static_cast<std::int32_t>(loaderHeader.PackageOffset));
    std::uint32_t crc = 0;
    if (length != 0) {
        const std::uint32_t pieceSize = length < kCrcPieceSize ? length : kCrcPieceSize;
        void* buffer = runtime::AllocateBlock(pieceSize);
        Stop stop;
        for (std::uint32_t left = length; left != 0;) {
            const std::uint32_t piece = left < pieceSize ? left : pieceSize;
            if (platform::ReadFile(packageFile, buffer, piece) != piece) {
                stop = Fatal(FatalMessage::kReadError);
                break;
            }
            crc = UpdateCrc32(crc, buffer, piece);
            left -= piece;
            if (!progress.Advance(0)) {  // the bar waits for the decoding
                stop = runtime::Cancelled();
                break;
            }
        }
        runtime::FreeBlock(buffer);
        if (stop) return stop;
    }
    if (crc != loaderHeader.CrcValue) return Fatal(FatalMessage::kReadError);
    return {};
}

Stop ReadPackageHeader(platform::Handle packageFile, const LoaderHeader& loaderHeader,
                       PackageHeader& header) {
    // A distance of 2^31 or more would be negative: the positioning would fail and the read
    // would start wherever the file happened to be.
    if (!CanPositionAt(loaderHeader.PackageOffset)) return Fatal(FatalMessage::kReadError);
    PackageHeaderBytes bytes{};
    platform::PositionFile(packageFile, static_cast<std::int32_t>(loaderHeader.PackageOffset));
    if (platform::ReadFile(packageFile, bytes.data(), kPackageHeaderSize) != kPackageHeaderSize) {
        return Fatal(FatalMessage::kReadError);
    }
    header = DecodePackageHeader(bytes.data());
    return {};
}

Stop ReadInstallerParameters(platform::Handle packageFile, const LoaderHeader& loaderHeader,
                             const PackageHeader& header, std::uint16_t kind,
                             std::u16string& parameters) {
    const ExtensionRecord& record = header.Extensions;
    if (record.IsEmpty()) return {};
    // Covered, it lies inside the file, as the CRC check has read it; the offset must still be
    // one the loader can position at.
    if (!ExtensionTableIsCovered(loaderHeader, record) || !CanPositionAt(record.TableOffset)) {
        return Fatal(FatalMessage::kReadError);
    }
    // One byte more, so that an empty table has a block too.
    auto* table = static_cast<std::uint8_t*>(runtime::AllocateBlock(record.TableLength + 1));
    platform::PositionFile(packageFile, static_cast<std::int32_t>(record.TableOffset));
    ExtensionEntry found[kParametersKinds];
    const bool sound =
        platform::ReadFile(packageFile, table, record.TableLength) == record.TableLength &&
        FindInstallerParameters(table, record.TableLength, found);
    if (sound) {
        const ExtensionEntry& chosen = kind == kPassiveParameters && found[kind].value == nullptr
                                           ? found[kSilentParameters]
                                           : found[kind];
        parameters.resize(chosen.length / 2);
        for (std::size_t i = 0; i < parameters.size(); ++i) {
            parameters[i] = static_cast<char16_t>(ReadUint16(chosen.value + 2 * i));
        }
    }
    runtime::FreeBlock(table);
    if (!sound) return Fatal(FatalMessage::kReadError);
    return {};
}

}  // namespace package
