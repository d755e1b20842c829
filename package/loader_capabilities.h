// What a loader image can read beyond the format's first form. Every image carries one mark of
// it in its read-only data: kCapabilityMarkMagic, then the capability bits as a 32-bit
// little-endian number. A package builder reads the mark of the image it builds on and refuses
// to put into a package what that image would misread or ignore; an image without the mark (every
// image older than the extension table) reads nothing beyond the first form.
#pragma once

#include <array>
#include <cstdint>

namespace package {

enum LoaderCapability : std::uint32_t {
    kReadsExtensionTable = 1u << 0,  // the installer parameters of the extension table
    kReadsLzma2 = 1u << 1,           // programs in the LZMA2 stream form
    kReadsBlockIndex = 1u << 2,      // programs in independent blocks, with their index
};

// Long enough, and led by a byte that is no ASCII text, not to occur by chance elsewhere in an
// image; a reader takes a mark found more than once as no mark.
inline constexpr std::array<std::uint8_t, 12> kCapabilityMarkMagic = {
    0xB7, 'L', 'o', 'a', 'd', 'e', 'r', 'R', 'e', 'a', 'd', 's'};
inline constexpr std::uint32_t kCapabilityMarkSize = kCapabilityMarkMagic.size() + 4;

}  // namespace package
