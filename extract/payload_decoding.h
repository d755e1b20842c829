// Decoding of the chosen setup program: its compressed bytes are read from the package into
// one memory stream and decoded (LZMA1, headerless) into another.
#pragma once

#include <cstdint>
#include <memory>

#include "extract/memory_stream.h"
#include "package/package_layout.h"
#include "platform/platform.h"

namespace extract {

struct DecodedPayload {
    std::unique_ptr<TStream> compressed;  // Size = PackedSize
    std::unique_ptr<TStream> decoded;     // Size = UnpackedSize: the setup program
};

// Decodes `compressed` (from its start, never beyond its Size) into the empty stream `decoded`
// with the properties `lzmaProperties` and the output limit `unpackedSize`. Returns false when
// the properties are refused, or `unpackedSize` is more than a stream holds, or decoding could not
// begin; the outcome is judged by decoded's size. decoded's block is taken once, for all of
// `unpackedSize`, before decoding, and does not move; the decoder's window is the dictionary, or
// the output size when that is smaller (at least 4 KiB).
bool DecodeLzmaStream(TStream& compressed, TStream& decoded,
                      const std::array<std::uint8_t, package::kLzmaPropertiesSize>& lzmaProperties,
                      std::uint32_t unpackedSize);

// Reads the chosen variant's PackedSize bytes at its Offset with one read and decodes them to
// exactly UnpackedSize bytes. Returns only on success; anything else ends in the read-error
// message. An Offset the file cannot be positioned at, sizes beyond what a stream can hold, and
// compressed bytes reaching past the end of the file are refused before any memory is taken;
// so are properties liblzma cannot decode (lc + lp above 4).
DecodedPayload DecodePayload(platform::Handle packageFile, const package::VariantRecord& chosen,
                             const std::array<std::uint8_t, package::kLzmaPropertiesSize>& lzmaProperties);

}  // namespace extract
