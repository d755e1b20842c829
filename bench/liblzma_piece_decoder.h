// liblzma's decoders held to the loader's rules: the loader's decoder before it was LzmaDec,
// kept as the reference that the differential fuzz target holds the loader's driver to and that
// the decoding benchmark measures it against. The same properties refused
// (package::RefusalOf), the same window, exactly UnpackedSize bytes with a clean end, through
// either of liblzma's two entries:
//   kAlone  the .lzma decoder fed the 13-byte header (properties byte, window, 64-bit size), as
//           the loader once drove it (LZMA1 only);
//   kRaw    the raw decoder with the LZMA1 or LZMA2 filter (bench/liblzma_options.h), as
//           stubpack once decoded.
// With a known size both accept an end marker right behind the last byte and no other, and
// refuse a last match running past the size. liblzma's LZMA2 decoder knows no size: it ends at
// the end byte, and a step that would go past UnpackedSize, or an end with compressed bytes
// left, is a refusal here.
#pragma once

#include <lzma.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "bench/liblzma_options.h"
#include "extract/core/lzma_setup.h"
#include "package/package_layout.h"

namespace bench {

class LiblzmaPieceDecoder {
  public:
    enum class State { kMore, kFinished, kFailed };
    struct Step {
        std::size_t consumed = 0;
        std::size_t produced = 0;
        State state = State::kMore;
    };

    enum class Entry { kAlone, kRaw };

    explicit LiblzmaPieceDecoder(Entry entry = Entry::kAlone) : entry_(entry) {}
    LiblzmaPieceDecoder(const LiblzmaPieceDecoder&) = delete;
    LiblzmaPieceDecoder& operator=(const LiblzmaPieceDecoder&) = delete;
    ~LiblzmaPieceDecoder() { lzma_end(&stream_); }

    bool Begin(const extract::LzmaPropertyBytes& properties, std::uint32_t unpackedSize) {
        if (!package::AcceptedLzmaProperties(properties)) return false;
        if (!package::FitsMemoryStream(unpackedSize)) return false;
        lzma2_ = package::StreamFormOf(properties) == package::StreamForm::kLzma2;
        left_ = unpackedSize;
        emptyOutput_ = unpackedSize == 0 && !lzma2_;
        if (emptyOutput_) return true;
        if (entry_ == Entry::kRaw || lzma2_) {
            const RawFilters filters(properties, unpackedSize);
            began_ = lzma_raw_decoder(&stream_, filters.chain) == LZMA_OK;
            return began_;
        }
        const package::LzmaSettings settings = package::DecodeLzmaProperties(properties);
        std::uint8_t header[13];
        header[0] = properties[0];
        package::WriteUint32(header + 1,
                             extract::DecoderWindowSize(settings.dictionarySize, unpackedSize));
        package::WriteUint64(header + 5, unpackedSize);
        if (lzma_alone_decoder(&stream_, UINT64_MAX) != LZMA_OK) return false;
        began_ = true;
        std::uint8_t scratch = 0;
        stream_.next_in = header;
        stream_.avail_in = sizeof(header);
        stream_.next_out = &scratch;
        stream_.avail_out = 1;
        return lzma_code(&stream_, LZMA_RUN) == LZMA_OK && stream_.avail_in == 0 &&
               stream_.avail_out == 1;
    }

    Step Decode(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                std::size_t outputSize, bool lastInput) {
        if (emptyOutput_) return Step{0, 0, State::kFinished};
        if (!began_) return Step{0, 0, State::kFailed};
        // LZMA2: room for one byte more than is left, so that a stream running past
        // UnpackedSize shows it.
        if (lzma2_) outputSize = std::min<std::size_t>(outputSize, std::size_t{left_} + 1);
        stream_.next_in = input;
        stream_.avail_in = inputSize;
        stream_.next_out = output;
        stream_.avail_out = outputSize;
        const lzma_ret result = lzma_code(&stream_, lastInput ? LZMA_FINISH : LZMA_RUN);
        Step step{inputSize - stream_.avail_in, outputSize - stream_.avail_out, State::kMore};
        if (step.produced > left_) return Step{step.consumed, left_, State::kFailed};
        left_ -= static_cast<std::uint32_t>(step.produced);
        if (result == LZMA_STREAM_END) {
            const bool exact = !lzma2_ || (left_ == 0 && lastInput && stream_.avail_in == 0);
            step.state = exact ? State::kFinished : State::kFailed;
        } else if (result != LZMA_OK) {
            step.state = State::kFailed;
        }
        return step;
    }

  private:
    Entry entry_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    std::uint32_t left_ = 0;
    bool began_ = false;
    bool lzma2_ = false;
    bool emptyOutput_ = false;
};

}  // namespace bench
