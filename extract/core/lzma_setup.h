// How a package's LzmaProperties set the decoder up: the window it keeps. The properties' limits
// are the format's (package/package_layout.h); extract::StreamDriver, which the loader,
// stubpack's verify and extract, the benchmarks and the fuzz targets all decode with, follows
// both, and so does liblzma set up as the reference (bench/liblzma_options.h).
#pragma once

#include <array>
#include <cstdint>

#include "package/package_layout.h"

namespace extract {

using LzmaPropertyBytes = std::array<std::uint8_t, package::kLzmaPropertiesSize>;

// The smallest window the decoder keeps, whatever the dictionary size says.
inline constexpr std::uint32_t kSmallestWindow = 4096;

// The window that decodes `unpackedSize` bytes exactly as one of the dictionary size would: no
// match reaches further back than the start of the output, so a dictionary larger than the
// output never holds more than the output.
inline std::uint32_t DecoderWindowSize(std::uint32_t dictionarySize, std::uint32_t unpackedSize) {
    const std::uint32_t window = dictionarySize < unpackedSize ? dictionarySize : unpackedSize;
    return window < kSmallestWindow ? kSmallestWindow : window;
}

// The farthest back a match may reach: the window rounded up to 16 bytes, as liblzma rounds its
// dictionary (the loader's first decoder, and the reference of the differential fuzz target).
inline std::uint32_t MatchReach(const LzmaPropertyBytes& properties, std::uint32_t unpackedSize) {
    const package::LzmaSettings settings = package::DecodeLzmaProperties(properties);
    return (DecoderWindowSize(settings.dictionarySize, unpackedSize) + 15u) & ~15u;
}

}  // namespace extract
