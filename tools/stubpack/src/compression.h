// LZMA for the setup programs: the raw stream that a package stores (no header, no size field),
// LZMA2 (the default) or LZMA1. Compressed by the LZMA SDK's encoders (Lzma2Enc, LzmaEnc),
// decoded by the loader's own driver (extract::StreamDriver). No file I/O here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "byte_source.h"
#include "options.h"
#include "package/package_layout.h"
#include "result.h"

namespace stubpack {

// What the user asked for; unset fields come from the preset.
struct LzmaRequest {
    LzmaPreset preset;
    std::optional<std::uint32_t> dictionarySize;
    std::optional<std::uint32_t> lc;
    std::optional<std::uint32_t> lp;
    std::optional<std::uint32_t> pb;
    bool endMarker = false;  // LZMA1 only: an LZMA2 stream always ends with its end byte
    // Whether the binary-tree match finders of presets 4 to 9 and of every extreme preset run
    // on threads of their own beside the encoder (where there are two cores or more). The fast
    // presets' hash chains always run on the encoder's thread. The stream is the same either way.
    bool matchFinderThread = true;
    // LZMA2 stores what does not compress in chunks of its own, copied back at the speed of a
    // copy; LZMA1 codes every byte.
    package::StreamForm form = package::StreamForm::kLzma2;
};

// The encoder's bounds for the dictionary; liblzma's LZMA1 decoder needs lc + lp <= 4.
inline constexpr std::uint32_t kMinDictionarySize = 4096;
inline constexpr std::uint32_t kMaxDictionarySize = (1u << 30) + (1u << 29);  // 1.5 GiB
inline constexpr std::uint32_t kMaxLcPlusLp = 4;
inline constexpr std::uint32_t kMaxPb = 4;

// The settings of the encoder: the preset's dictionary size, lc 3, lp 0 and pb 2 unless
// overridden. Refuses lc + lp > 4, pb > 4, dictionary sizes outside 4 KiB to 1.5 GiB, and an end
// marker for LZMA2.
Result<package::LzmaSettings> ResolveLzmaSettings(const LzmaRequest& request);

// The package's LzmaProperties for streams of `form` encoded with `settings`: for LZMA1 its
// properties byte and the dictionary size; for LZMA2 package::kLzma2PropertiesMark and the
// dictionary size (its chunks carry lc, lp and pb).
std::array<std::uint8_t, package::kLzmaPropertiesSize> PackageProperties(
    package::StreamForm form, const package::LzmaSettings& settings);

// "lzma1" or "lzma2", as --format names the forms.
Result<package::StreamForm> ParseStreamForm(std::string_view text);
const char* StreamFormName(package::StreamForm form);

// Called now and then during compression with the input bytes consumed so far.
using ProgressCallback = std::function<void(std::uint64_t consumed, std::uint64_t total)>;

// Takes the compressed stream piece by piece as it is made.
using ByteSink = std::function<Status(std::span<const std::uint8_t> piece)>;

// Compresses the first `size` bytes of `input` as CompressPayload does, reading as the encoder
// asks and handing on the stream in pieces of 1 MiB, so memory stays at the encoder's own
// whatever the size. Returns the compressed size. Refuses input that ends early; a sink's error
// ends the compression. The same input and request give the same bytes on every platform, with
// or without the match-finder thread.
Result<std::uint64_t> CompressStream(const ByteSource& input, std::uint64_t size,
                                     const LzmaRequest& request,
                                     const package::LzmaSettings& settings, const ByteSink& sink,
                                     const ProgressCallback& progress);

// Compresses `data` into a raw stream of the request's form with `settings` and the preset's
// encoder effort. LZMA1: with `endMarker` the stream ends with an end-of-payload marker;
// without, it ends when the last symbol for data.size() bytes has been written, and the decoder
// must know the size. LZMA2: chunks, each stored where it does not compress, and the end byte.
Result<std::vector<std::uint8_t>> CompressPayload(std::span<const std::uint8_t> data,
                                                  const LzmaRequest& request,
                                                  const package::LzmaSettings& settings,
                                                  const ProgressCallback& progress);

// Decodes as the loader does, with its driver (extract::StreamDriver: the same refusals and the
// same window, for both forms): the `packedSize` compressed bytes at `offset` of `packed`, read
// in the loader's pieces, with the properties of `lzmaProperties`, to exactly `unpackedSize`
// bytes handed to `sink` in pieces as they come, so that the memory taken is the window and two
// pieces whatever the size. LZMA1: an end marker right behind the last byte is accepted, and
// compressed bytes after that are not looked at; LZMA2: the end byte must be right behind the
// last byte, and the last compressed byte. Errors: refused properties, no memory for the window,
// a short read, a data error (damaged chunks included), an end before `unpackedSize` bytes,
// input used up before then, a last match or chunk running past the size, a stream that does
// not end cleanly there; and the sink's own error, which ends the decoding.
Status DecodeStream(const ByteSource& packed, std::uint64_t offset, std::uint32_t packedSize,
                    const std::array<std::uint8_t, package::kLzmaPropertiesSize>& lzmaProperties,
                    std::uint32_t unpackedSize, const ByteSink& sink);

}  // namespace stubpack
