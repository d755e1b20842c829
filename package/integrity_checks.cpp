#include "package/integrity_checks.h"

#include <cstdint>

#include "loader/fatal_error.h"
#include "loader/memory.h"
#include "package/crc32.h"

namespace package {
namespace {

using loader::FatalMessage;
using loader::ShowFatalError;

std::uint64_t ActualFileSize(platform::FileSize size) {
    // The high half is widened before the shift, which would otherwise push it out of 32 bits:
    // high 1 and low 5 give 4,294,967,301.
    return (static_cast<std::uint64_t>(size.high) << 32) | size.low;
}

}  // namespace

platform::Handle OpenPackageFile(const std::u16string& ownPath) {
    platform::Handle file = platform::OpenFileForReading(ownPath);
    if (file == platform::kInvalidHandle) ShowFatalError(FatalMessage::kReadError);
    return file;
}

LoaderHeader ReadLoaderHeader(platform::Handle packageFile) {
    LoaderHeaderBytes bytes{};
    platform::PositionFile(packageFile, static_cast<std::int32_t>(kLoaderHeaderOffset));
    if (platform::ReadFile(packageFile, bytes.data(), kLoaderHeaderSize) != kLoaderHeaderSize) {
        ShowFatalError(FatalMessage::kReadError);
    }
    LoaderHeader header = DecodeLoaderHeader(bytes.data());
    if (header.PackageOffset == kNoPackage) ShowFatalError(FatalMessage::kReadError);
    return header;
}

void CheckPackageSize(platform::Handle packageFile, const LoaderHeader& loaderHeader) {
    const platform::FileSize size = platform::GetFileSize(packageFile);
    if (!IsLongEnough(loaderHeader, size.low, size.high)) {
        ShowFatalError(FatalMessage::kTruncated);
    }
}

void CheckPackageCrc(platform::Handle packageFile, const LoaderHeader& loaderHeader,
                     loader::WorkProgress& progress) {
    const std::uint32_t length = loaderHeader.CrcLength;
    // A region that cannot lie inside the file can never be read in full: refuse it before
    // reading anything.
    if (!CoveredRegionFits(loaderHeader, ActualFileSize(platform::GetFileSize(packageFile)))) {
        ShowFatalError(FatalMessage::kReadError);
    }
    platform::PositionFile(packageFile, static_cast<std::int32_t>(loaderHeader.PackageOffset));
    std::uint32_t crc = 0;
    if (length != 0) {
        const std::uint32_t pieceSize = length < kCrcPieceSize ? length : kCrcPieceSize;
        void* buffer = loader::AllocateBlock(pieceSize);
        for (std::uint32_t left = length; left != 0;) {
            const std::uint32_t piece = left < pieceSize ? left : pieceSize;
            if (platform::ReadFile(packageFile, buffer, piece) != piece) {
                ShowFatalError(FatalMessage::kReadError);
            }
            crc = UpdateCrc32(crc, buffer, piece);
            left -= piece;
            if (!progress.Advance(0)) loader::EndCancelled();  // the bar waits for the decoding
        }
        loader::FreeBlock(buffer);
    }
    if (crc != loaderHeader.CrcValue) ShowFatalError(FatalMessage::kReadError);
}

PackageHeader ReadPackageHeader(platform::Handle packageFile, const LoaderHeader& loaderHeader) {
    // A distance of 2^31 or more would be negative: the positioning would fail and the read
    // would start wherever the file happened to be.
    if (!CanPositionAt(loaderHeader.PackageOffset)) ShowFatalError(FatalMessage::kReadError);
    PackageHeaderBytes bytes{};
    platform::PositionFile(packageFile, static_cast<std::int32_t>(loaderHeader.PackageOffset));
    if (platform::ReadFile(packageFile, bytes.data(), kPackageHeaderSize) != kPackageHeaderSize) {
        ShowFatalError(FatalMessage::kReadError);
    }
    return DecodePackageHeader(bytes.data());
}

}  // namespace package
