// liblzma's LZMA1 decoder held to the loader's rules, with extract::PieceDecoder's interface: the
// loader's decoder before it was LzmaDec, kept as the reference that the differential fuzz
// target holds the loader to and that the decoding benchmark measures it against. The same
// properties refused (extract/core/lzma_setup.h), the same window, exactly UnpackedSize bytes
// with a clean end, through either of liblzma's two entries:
//   kAlone  the .lzma decoder fed the 13-byte header (properties byte, window, 64-bit size), as
//           the loader once drove it;
//   kRaw    the raw decoder with the LZMA1 filter and the same properties
//           (extract::Lzma1DecoderOptions), as stubpack once decoded.
// With a known size both accept an end marker right behind the last byte and no other, and
// refuse a last match running past the size.
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>

#include "extract/core/lzma_setup.h"
#include "extract/payload_decoding.h"
#include "package/package_layout.h"

namespace bench {

class LiblzmaPieceDecoder {
  public:
    using State = extract::PieceDecoder::State;
    using Step = extract::PieceDecoder::Step;

    enum class Entry { kAlone, kRaw };

    explicit LiblzmaPieceDecoder(Entry entry = Entry::kAlone) : entry_(entry) {}
    LiblzmaPieceDecoder(const LiblzmaPieceDecoder&) = delete;
    LiblzmaPieceDecoder& operator=(const LiblzmaPieceDecoder&) = delete;
    ~LiblzmaPieceDecoder() { lzma_end(&stream_); }

    bool Begin(const extract::LzmaPropertyBytes& properties, std::uint32_t unpackedSize) {
        if (!extract::AcceptedLzmaProperties(properties)) return false;
        if (!package::FitsMemoryStream(unpackedSize)) return false;
        emptyOutput_ = unpackedSize == 0;
        if (emptyOutput_) return true;
        if (entry_ == Entry::kRaw) {
            lzma_options_lzma options = extract::Lzma1DecoderOptions(properties, unpackedSize);
            const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options},
                                           {LZMA_VLI_UNKNOWN, nullptr}};
            began_ = lzma_raw_decoder(&stream_, filters) == LZMA_OK;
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
        stream_.next_in = input;
        stream_.avail_in = inputSize;
        stream_.next_out = output;
        stream_.avail_out = outputSize;
        const lzma_ret result = lzma_code(&stream_, lastInput ? LZMA_FINISH : LZMA_RUN);
        Step step{inputSize - stream_.avail_in, outputSize - stream_.avail_out, State::kMore};
        if (result == LZMA_STREAM_END)
            step.state = State::kFinished;
        else if (result != LZMA_OK)
            step.state = State::kFailed;
        return step;
    }

  private:
    Entry entry_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool began_ = false;
    bool emptyOutput_ = false;
};

}  // namespace bench
