// Builds package files for the simulated Windows: a stand-in loader image with the loader
// header at offset 128, the package header behind it, and whatever data a test puts there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/crc32.h"
#include "package/package_layout.h"
#include "tests/sim/simulated_windows.h"

namespace sim {

struct TestPackage {
    std::uint32_t imageSize = 1024;  // the stand-in loader image before the package data
    package::PackageHeader header = DefaultHeader();
    Bytes data;  // behind the package header
    // Filled in by Build() unless a test overrides them afterwards.
    package::LoaderHeader loaderHeader;

    static package::PackageHeader DefaultHeader() {
        package::PackageHeader header;
        header.LzmaProperties = package::EncodeLzmaProperties({3, 0, 2, 1u << 22});
        header.SupportedSystems = 0x80000000000007E0ull;
        header.MinWin10Release = 1507;
        header.MaxWin10Release = package::kOpenEndedWin10Release;
        header.ElevationMode = package::kElevationNoAdmin;
        return header;
    }

    std::uint32_t PackageOffset() const { return imageSize; }
    std::uint32_t DataOffset() const { return imageSize + package::kPackageHeaderSize; }

    // Lays the file out and fills in the loader header: the CRC covers the package header and
    // the data, the minimum file size is the end of the data.
    Bytes Build() {
        loaderHeader.PackageOffset = PackageOffset();
        loaderHeader.CrcLength =
            package::kPackageHeaderSize + static_cast<std::uint32_t>(data.size());
        loaderHeader.FileSizeLow = DataOffset() + static_cast<std::uint32_t>(data.size());
        loaderHeader.FileSizeHigh = 0;
        Bytes file = Layout();
        loaderHeader.CrcValue =
            package::CalcCrc32(file.data() + PackageOffset(), loaderHeader.CrcLength);
        package::EncodeLoaderHeader(loaderHeader, file.data() + package::kLoaderHeaderOffset);
        return file;
    }

    // Lays the file out with `loaderHeader` exactly as it stands.
    Bytes Layout() const {
        Bytes file(DataOffset() + data.size(), 0);
        file[0] = 'M';
        file[1] = 'Z';
        package::EncodeLoaderHeader(loaderHeader, file.data() + package::kLoaderHeaderOffset);
        package::EncodePackageHeader(header, file.data() + PackageOffset());
        std::copy(data.begin(), data.end(), file.begin() + DataOffset());
        return file;
    }
};

// Text as UTF-16LE bytes, as packages store it.
inline Bytes Utf16Bytes(const std::u16string& text) {
    Bytes bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return bytes;
}

}  // namespace sim
