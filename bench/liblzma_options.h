// liblzma set up as the reference of the loader's decoding (the differential fuzz target, the
// decoding benchmarks): its raw decoder with the filter of the package's stream form and the
// loader's window (extract/core/lzma_setup.h). liblzma is no part of the loader's build.
#pragma once

#include <lzma.h>

#include <cstdint>

#include "extract/core/lzma_setup.h"
#include "package/package_layout.h"

namespace bench {

// The format's bound on lc + lp is liblzma's.
static_assert(package::kLzmaLcPlusLpMax == LZMA_LCLP_MAX);

// liblzma's raw LZMA1 decoder's options for a stream of exactly `unpackedSize` bytes: an end
// marker is accepted right behind the last byte, as extract::StreamDriver accepts it.
inline lzma_options_lzma Lzma1DecoderOptions(const extract::LzmaPropertyBytes& properties,
                                             std::uint32_t unpackedSize) {
    const package::LzmaSettings settings = package::DecodeLzmaProperties(properties);
    lzma_options_lzma options{};
    options.dict_size = extract::DecoderWindowSize(settings.dictionarySize, unpackedSize);
    options.lc = settings.lc;
    options.lp = settings.lp;
    options.pb = settings.pb;
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = unpackedSize;
    options.ext_size_high = 0;
    return options;
}

// The raw filter chain for the package's stream: LZMA1 with the options above, or LZMA2 with
// the loader's window (its chunks carry lc, lp and pb; liblzma knows no UnpackedSize there, so
// the caller judges the end).
struct RawFilters {
    lzma_options_lzma options;
    lzma_filter chain[2];

    RawFilters(const extract::LzmaPropertyBytes& properties, std::uint32_t unpackedSize) {
        options = Lzma1DecoderOptions(properties, unpackedSize);
        const bool lzma2 = package::StreamFormOf(properties) == package::StreamForm::kLzma2;
        if (lzma2) {
            const std::uint32_t window = options.dict_size;
            options = lzma_options_lzma{};
            options.dict_size = window;
            options.lc = 0;  // liblzma checks the options it is given; the chunks set the real ones
            options.pb = 0;
        }
        chain[0] = {lzma2 ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1EXT, &options};
        chain[1] = {LZMA_VLI_UNKNOWN, nullptr};
    }
    RawFilters(const RawFilters&) = delete;
    RawFilters& operator=(const RawFilters&) = delete;
};

}  // namespace bench
