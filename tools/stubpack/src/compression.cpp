/*
 * Turns a request into checked LZMA settings, encodes input into a raw LZMA1 stream and decodes
 * such a stream again. Settings are resolved first and then passed to the compressor, which does
 * not repeat the range checks. The streaming compressor does all the encoding; the in-memory one
 * wraps it with a memory source and a sink that appends to a vector. Decoding takes its parameters
 * from the packed property bytes and the expected size, because the stream itself carries neither.
 * Failures come back as error results with liblzma's codes put into words.
 */
#include "compression.h"

#include <lzma.h>

#include <algorithm>
#include <string>

#include "extract/lzma_setup.h"

namespace stubpack {
namespace {

constexpr std::size_t kInputChunk = 1 << 20;   // input handed to the encoder per call
constexpr std::size_t kOutputChunk = 1 << 20;  // growth step of the output

// The encoder's bounds on lc and lp are the decoder's.
static_assert(kMaxLcPlusLp == LZMA_LCLP_MAX);

std::string LzmaErrorText(lzma_ret ret) {
    switch (ret) {
        case LZMA_MEM_ERROR:
            return "out of memory";
        case LZMA_OPTIONS_ERROR:
            return "unsupported LZMA properties";
        case LZMA_DATA_ERROR:
            return "compressed data is corrupt";
        case LZMA_BUF_ERROR:
            return "compressed data ends too early";
        case LZMA_PROG_ERROR:
            return "invalid LZMA settings";
        default:
            return "liblzma error " + std::to_string(static_cast<int>(ret));
    }
}

// The stream is ended with lzma_end however we leave.
struct StreamGuard {
    // The initializer matters even if set-up fails: lzma_end may only be given a stream that was
    // initialized, and on one without a coder it does nothing.
    lzma_stream stream = LZMA_STREAM_INIT;
    ~StreamGuard() { lzma_end(&stream); }
};

bool LoadPreset(const LzmaPreset& preset, lzma_options_lzma& options) {
    // The level sits in the low bits and the extreme flag is a separate high bit, so OR combines
    // them without disturbing the level.
    const std::uint32_t flags = preset.level | (preset.extreme ? LZMA_PRESET_EXTREME : 0);
    return lzma_lzma_preset(&options, flags) == 0;  // returns false (0) on success
}

}  // namespace

Result<package::LzmaSettings> ResolveLzmaSettings(const LzmaRequest& request) {
    lzma_options_lzma options{};
    if (!LoadPreset(request.preset, options)) return MakeError("--preset: not supported");
    package::LzmaSettings settings;
    // Only the dictionary size falls back to the preset; lc, lp and pb fall back to fixed numbers,
    // so they are the same at every preset level.
    settings.dictionarySize = request.dictionarySize.value_or(options.dict_size);
    settings.lc = request.lc.value_or(3);
    settings.lp = request.lp.value_or(0);
    settings.pb = request.pb.value_or(2);
    // The limit is on the sum: lc 4 with lp 0 passes, lc 3 with lp 2 makes 5 and is refused.
    if (settings.lc + settings.lp > kMaxLcPlusLp) {
        return MakeError("--lc " + std::to_string(settings.lc) + " with --lp " +
                         std::to_string(settings.lp) +
                         ": lc + lp must not exceed 4 (liblzma cannot decode more)");
    }
    if (settings.pb > kMaxPb) return MakeError("--pb: must be 0 to 4");
    if (settings.dictionarySize < kMinDictionarySize ||
        settings.dictionarySize > kMaxDictionarySize) {
        return MakeError("--dict: " + std::to_string(settings.dictionarySize) +
                         " bytes is outside 4 KiB to 1.5 GiB");
    }
    return settings;
}

// Of `request` only the preset and the end marker choice are read here; the sizes and bit counts
// come from `settings`. After an error the sink may already hold part of a stream, which the
// caller must discard.
Result<std::uint64_t> CompressStream(const ByteSource& input, std::uint64_t size,
                                     const LzmaRequest& request,
                                     const package::LzmaSettings& settings, const ByteSink& sink,
                                     const ProgressCallback& progress) {
    lzma_options_lzma options{};
    if (!LoadPreset(request.preset, options)) return MakeError("--preset: not supported");
    // These four replace the preset's values, so the encoder matches the properties stored for the
    // decoder. What remains of the preset is encoder effort, which the decoder need not know.
    options.dict_size = settings.dictionarySize;
    options.lc = settings.lc;
    options.lp = settings.lp;
    options.pb = settings.pb;
    // The plain LZMA1 encoder always writes an end marker; LZMA1EXT without
    // LZMA_LZMA1EXT_ALLOW_EOPM writes none.
    options.ext_flags = 0;
    const lzma_filter filters[] = {
        {request.endMarker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &options},
        {LZMA_VLI_UNKNOWN, nullptr},
    };

    StreamGuard guard;
    lzma_stream& stream = guard.stream;
    lzma_ret ret = lzma_raw_encoder(&stream, filters);
    if (ret != LZMA_OK) return MakeError("cannot start the LZMA encoder: " + LzmaErrorText(ret));

    // Small inputs get a buffer of their own size. For size 0 it is empty, and the loop below goes
    // straight to LZMA_FINISH.
    std::vector<std::uint8_t> in(
        static_cast<std::size_t>(std::min<std::uint64_t>(kInputChunk, size)));
    std::vector<std::uint8_t> out(kOutputChunk);
    stream.next_out = out.data();
    stream.avail_out = out.size();
    std::uint64_t consumed = 0;
    // Hands over the filled part of `out` and rewinds it. The sink must use or copy the piece
    // before returning, since the next output overwrites it.
    const auto flush = [&]() -> Status {
        const std::size_t used = out.size() - stream.avail_out;
        if (used != 0) {
            if (auto ok = sink(std::span<const std::uint8_t>(out.data(), used)); !ok) return ok;
        }
        stream.next_out = out.data();
        stream.avail_out = out.size();
        return Success();
    };
    while (true) {
        // Refills only once the encoder has taken the whole chunk, as the buffer is reused. An
        // input of 2.5 MiB is read as 1, 1 and 0.5 MiB.
        if (stream.avail_in == 0 && consumed < size) {
            const std::size_t chunk =
                static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), size - consumed));
            if (input.ReadAt(consumed, in.data(), chunk) != chunk) {
                return MakeError("could not be read in full (did it change?)");
            }
            stream.next_in = in.data();
            stream.avail_in = chunk;
            consumed += chunk;
        }
        // Switches to LZMA_FINISH as soon as the last chunk is loaded, not after it is encoded.
        // `consumed` then stays at `size`, so no input is added and the action never changes back,
        // as liblzma requires.
        const lzma_action action = consumed == size ? LZMA_FINISH : LZMA_RUN;
        ret = lzma_code(&stream, action);
        if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
            return MakeError("LZMA compression failed: " + LzmaErrorText(ret));
        }
        // A full buffer must be emptied before the next call, or the encoder could not go on; at
        // the end the partly filled one is passed on too.
        if (stream.avail_out == 0 || ret == LZMA_STREAM_END) {
            if (auto ok = flush(); !ok) return ok.error();
        }
        if (ret == LZMA_STREAM_END) break;
        if (progress && stream.avail_in == 0) progress(consumed, size);
    }
    // Also reached for empty input, so the callback must cope with a total of 0.
    if (progress) progress(size, size);
    return static_cast<std::uint64_t>(stream.total_out);
}

Result<std::vector<std::uint8_t>> CompressPayload(std::span<const std::uint8_t> data,
                                                  const LzmaRequest& request,
                                                  const package::LzmaSettings& settings,
                                                  const ProgressCallback& progress) {
    std::vector<std::uint8_t> packed;
    const MemorySource source(data);
    auto size = CompressStream(
        source, data.size(), request, settings,
        [&](std::span<const std::uint8_t> piece) {
            packed.insert(packed.end(), piece.begin(), piece.end());
            return Success();
        },
        progress);
    if (!size) return size.error();
    return packed;
}

Result<std::vector<std::uint8_t>> DecodePayload(
    std::span<const std::uint8_t> packed,
    const std::array<std::uint8_t, package::kLzmaPropertiesSize>& lzmaProperties,
    std::uint32_t unpackedSize) {
    // Used only for the error texts below; the decoder options are built from the raw property
    // bytes.
    const package::LzmaSettings settings = package::DecodeLzmaProperties(lzmaProperties);
    // Checked before the size, so bad properties are an error even when nothing is to be decoded.
    switch (extract::RefusalOf(lzmaProperties)) {
        case extract::LzmaRefusal::kAccepted:
            break;
        case extract::LzmaRefusal::kPropertiesByte:
            return MakeError("LzmaProperties byte " + std::to_string(lzmaProperties[0]) +
                             " is not valid (225 and above)");
        case extract::LzmaRefusal::kDictionary:
            return MakeError("LZMA dictionary size " + std::to_string(settings.dictionarySize) +
                             " is 2^31 or more");
        case extract::LzmaRefusal::kLcPlusLp:
            return MakeError("LZMA properties lc " + std::to_string(settings.lc) + " lp " +
                             std::to_string(settings.lp) + " cannot be decoded (lc + lp above 4)");
    }
    // Nothing to decode: the size test passes without looking at the stream.
    if (unpackedSize == 0) return std::vector<std::uint8_t>{};

    lzma_options_lzma options = extract::Lzma1DecoderOptions(lzmaProperties, unpackedSize);
    const lzma_filter filters[] = {
        {LZMA_FILTER_LZMA1EXT, &options},
        {LZMA_VLI_UNKNOWN, nullptr},
    };

    StreamGuard guard;
    lzma_stream& stream = guard.stream;
    lzma_ret ret = lzma_raw_decoder(&stream, filters);
    if (ret != LZMA_OK) return MakeError("cannot start the LZMA decoder: " + LzmaErrorText(ret));

    // Exactly the expected size, so the decoder has no room to write beyond it.
    std::vector<std::uint8_t> out(unpackedSize);
    stream.next_in = packed.data();
    stream.avail_in = packed.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    // All input and output space is offered at once. The loop cannot spin forever: repeated calls
    // without progress yield LZMA_BUF_ERROR.
    ret = lzma_code(&stream, LZMA_FINISH);
    while (ret == LZMA_OK) ret = lzma_code(&stream, LZMA_FINISH);
    if (ret != LZMA_STREAM_END) {
        return MakeError("decoding failed after " + std::to_string(stream.total_out) + " of " +
                         std::to_string(unpackedSize) + " bytes: " + LzmaErrorText(ret));
    }
    // A stream end alone does not prove the length; without this test a short result would be
    // returned padded with the vector's zeros.
    if (stream.total_out != unpackedSize) {
        return MakeError("decoding ended after " + std::to_string(stream.total_out) + " of " +
                         std::to_string(unpackedSize) + " bytes");
    }
    return out;
}

}  // namespace stubpack
