// The headers of the smallest image stubpack takes as a loader, for the tests of both programs:
// "MZ", the PE header at 256, bytes 128 to 151 free for the loader header, and what Windows needs
// to map it: one section with every byte from 512 on, headers that hold the section table, a
// SizeOfImage that holds the section.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "loader/capability_mark.h"
#include "package/loader_capabilities.h"

namespace sim {

// Where the stand-in carries the mark of what it reads: the first bytes of its section.
inline constexpr std::size_t kStandInMarkOffset = 512;

// The mark of what a loader reads (package/loader_capabilities.h) at `at` of `image`.
inline void WriteCapabilityMark(std::vector<std::uint8_t>& image, std::size_t at,
                                std::uint32_t capabilities) {
    std::copy(package::kCapabilityMarkMagic.begin(), package::kCapabilityMarkMagic.end(),
              image.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::size_t i = 0; i < 4; ++i) {
        image[at + package::kCapabilityMarkMagic.size() + i] =
            static_cast<std::uint8_t>(capabilities >> (8 * i));
    }
}

// Writes those headers into `image` (at least 1,024 bytes, zero where nothing is written), and
// at kStandInMarkOffset the mark of what it reads: what this loader reads, unless `capabilities`
// says otherwise (an older image's).
inline void WriteStandInHeaders(std::vector<std::uint8_t>& image,
                                std::uint32_t capabilities = loader::kLoaderCapabilities) {
    const auto put16 = [&](std::size_t at, std::uint16_t value) {
        image[at] = static_cast<std::uint8_t>(value);
        image[at + 1] = static_cast<std::uint8_t>(value >> 8);
    };
    const auto put32 = [&](std::size_t at, std::uint32_t value) {
        put16(at, static_cast<std::uint16_t>(value));
        put16(at + 2, static_cast<std::uint16_t>(value >> 16));
    };
    const std::uint32_t data = static_cast<std::uint32_t>(image.size() - 512);
    image[0] = 'M';
    image[1] = 'Z';
    put32(60, 256);  // e_lfanew
    image[256] = 'P';
    image[257] = 'E';
    put16(256 + 4, 0x14C);        // i386
    put16(256 + 6, 1);            // one section
    put16(256 + 20, 96 + 6 * 8);  // an optional header with six data directories
    put16(256 + 22, 0x0102);      // executable, 32-bit
    const std::size_t optional = 256 + 24;
    put16(optional, 0x10B);  // PE32
    put32(optional + 32, 0x1000);
    put32(optional + 36, 0x200);
    put32(optional + 56, 0x1000 + (data + 0xFFF) / 0x1000 * 0x1000);  // SizeOfImage
    put32(optional + 60, 512);                                        // SizeOfHeaders
    put32(optional + 92, 6);
    const std::size_t section = optional + 96 + 6 * 8;
    std::copy_n(".data", 5, image.begin() + static_cast<std::ptrdiff_t>(section));
    put32(section + 8, data);
    put32(section + 12, 0x1000);
    put32(section + 16, data);
    put32(section + 20, 512);
    put32(section + 36, 0xC0000040);
    WriteCapabilityMark(image, kStandInMarkOffset, capabilities);
}

}  // namespace sim
