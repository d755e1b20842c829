// How a package's LzmaProperties set the decoder up: which properties are taken and the window.
// extract::PieceDecoder, which the loader, stubpack's verify and extract, and the benchmarks all
// decode with, follows it; so does liblzma's raw LZMA1 decoder set up by Lzma1DecoderOptions,
// which the differential fuzz target and the benchmarks hold it against.
#pragma once

#include <lzma.h>

#include <array>
#include <cstdint>

#include "package/package_layout.h"

namespace extract {

using LzmaPropertyBytes = std::array<std::uint8_t, package::kLzmaPropertiesSize>;

// Why the decoder cannot be set up for the properties; kAccepted when it can.
enum class LzmaRefusal {
    kAccepted,
    kPropertiesByte,  // 225 or more
    kDictionary,      // 2^31 or more
    kLcPlusLp,        // lc + lp above 4: liblzma decodes no more
};

inline LzmaRefusal RefusalOf(const LzmaPropertyBytes& properties) {
    if (properties[0] >= package::kLzmaPropertiesByteLimit) return LzmaRefusal::kPropertiesByte;
    const package::LzmaSettings settings = package::DecodeLzmaProperties(properties);
    if (settings.dictionarySize >= package::kLzmaDictionaryLimit) return LzmaRefusal::kDictionary;
    if (settings.lc + settings.lp > LZMA_LCLP_MAX) return LzmaRefusal::kLcPlusLp;
    return LzmaRefusal::kAccepted;
}

inline bool AcceptedLzmaProperties(const LzmaPropertyBytes& properties) {
    return RefusalOf(properties) == LzmaRefusal::kAccepted;
}

// The smallest window the decoder keeps, whatever the dictionary size says.
inline constexpr std::uint32_t kSmallestWindow = 4096;

// The window that decodes `unpackedSize` bytes exactly as one of the dictionary size would: no
// match reaches further back than the start of the output, so a dictionary larger than the
// output never holds more than the output.
inline std::uint32_t DecoderWindowSize(std::uint32_t dictionarySize, std::uint32_t unpackedSize) {
    const std::uint32_t window = dictionarySize < unpackedSize ? dictionarySize : unpackedSize;
    return window < kSmallestWindow ? kSmallestWindow : window;
}

// liblzma's raw LZMA1 decoder's options for a stream of exactly `unpackedSize` bytes: an end
// marker is accepted right behind the last byte, as extract::PieceDecoder accepts it.
inline lzma_options_lzma Lzma1DecoderOptions(const LzmaPropertyBytes& properties,
                                             std::uint32_t unpackedSize) {
    const package::LzmaSettings settings = package::DecodeLzmaProperties(properties);
    lzma_options_lzma options{};
    options.dict_size = DecoderWindowSize(settings.dictionarySize, unpackedSize);
    options.lc = settings.lc;
    options.lp = settings.lp;
    options.pb = settings.pb;
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = unpackedSize;
    options.ext_size_high = 0;
    return options;
}

}  // namespace extract
