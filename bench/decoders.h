// The two decoders the loader's DecodePayload is measured against, shared by the host and the
// i686 benchmarks: the decode loop as it was before the decoded stream was sized up front, and
// liblzma alone decoding into one buffer allocated beforehand (the floor).
#pragma once

#include <lzma.h>

#include <algorithm>
#include <cstdint>

#include "extract/memory_stream.h"
#include "package/package_layout.h"

namespace bench {

inline lzma_options_lzma Lzma1Options(const std::array<std::uint8_t, package::kLzmaPropertiesSize>& properties,
                                      std::uint32_t window, std::uint32_t unpackedSize) {
    const package::LzmaSettings settings = package::DecodeLzmaProperties(properties);
    lzma_options_lzma options{};
    options.dict_size = window;
    options.lc = settings.lc;
    options.lp = settings.lp;
    options.pb = settings.pb;
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = unpackedSize;
    options.ext_size_high = 0;
    return options;
}

// The former loop: liblzma's raw LZMA1 decoder with the whole dictionary as its window, its
// output appended to `decoded` with Write in 64 KiB pieces, the stream growing by 128 KiB steps.
inline bool DecodeIntoGrowingStream(const std::array<std::uint8_t, package::kLzmaPropertiesSize>& properties,
                                    std::uint32_t unpackedSize, extract::TStream& compressed,
                                    extract::TStream& decoded) {
    constexpr std::size_t kOutputChunk = 64 * 1024;
    lzma_options_lzma options = Lzma1Options(
        properties, package::DecodeLzmaProperties(properties).dictionarySize, unpackedSize);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK) return false;
    stream.next_in = compressed.Memory();
    stream.avail_in = static_cast<std::size_t>(compressed.GetSize());
    static std::uint8_t chunk[kOutputChunk];
    lzma_ret result = LZMA_OK;
    while (result == LZMA_OK) {
        stream.next_out = chunk;
        stream.avail_out = sizeof(chunk);
        result = lzma_code(&stream, LZMA_FINISH);
        const auto produced = static_cast<std::int32_t>(sizeof(chunk) - stream.avail_out);
        if (produced > 0 && decoded.Write(chunk, produced) != produced) break;
    }
    lzma_end(&stream);
    return result == LZMA_STREAM_END && decoded.Size() == static_cast<std::int32_t>(unpackedSize);
}

// The floor: one call of liblzma's raw LZMA1 decoder from `in` straight into `out`, which holds
// `unpackedSize` bytes; the window is what decoding that many bytes needs.
inline bool DecodeFloor(const std::array<std::uint8_t, package::kLzmaPropertiesSize>& properties,
                        std::uint32_t unpackedSize, const std::uint8_t* in, std::size_t packedSize,
                        std::uint8_t* out) {
    const std::uint32_t dictionary = package::DecodeLzmaProperties(properties).dictionarySize;
    lzma_options_lzma options =
        Lzma1Options(properties, std::max<std::uint32_t>(std::min(dictionary, unpackedSize), 4096),
                     unpackedSize);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK) return false;
    stream.next_in = in;
    stream.avail_in = packedSize;
    stream.next_out = out;
    stream.avail_out = unpackedSize;
    const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
    lzma_end(&stream);
    return result == LZMA_STREAM_END;
}

}  // namespace bench
