// The decoders that the loader's decoding path is measured against, shared by the host and the
// i686 benchmarks, and the loader's own decoder (extract::PieceDecoder) driven the way
// DecodePayload drives it, without the file behind it:
//
//   DecodeWithPieceDecoder   the loader's decoder, fed compressed pieces of kPackedPieceSize,
//                            its output in pieces of kDecodedPieceSize;
//   DecodeFloor              liblzma alone, one call from memory into one buffer allocated
//                            beforehand (the floor);
//   DecodeFloorInPieces      liblzma alone, the output in pieces into one buffer used again and
//                            again: the floor where the whole output cannot be held;
//   DecodeIntoGrowingStream  the loop as it was before the decoded program was sized up front
//                            (the loader's first form): a block growing by 128 KiB steps.
//
// Where the input comes in pieces, a source gives them: `source()` returns the next compressed
// bytes as a Span (empty at the end) and stays valid until the next call.
#pragma once

#include <lzma.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "extract/core/lzma_setup.h"
#include "extract/payload_decoding.h"
#include "package/package_layout.h"

namespace bench {

using LzmaProperties = std::array<std::uint8_t, package::kLzmaPropertiesSize>;

struct Span {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// Compressed bytes already in memory, handed out in pieces of `pieceSize` without a copy.
class MemorySource {
  public:
    MemorySource(const std::uint8_t* data, std::size_t size,
                 std::size_t pieceSize = extract::kPackedPieceSize)
        : data_(data), left_(size), pieceSize_(pieceSize) {}
    Span operator()() {
        const std::size_t n = std::min(left_, pieceSize_);
        const Span span{data_, n};
        data_ += n;
        left_ -= n;
        return span;
    }
    bool Empty() const { return left_ == 0; }

  private:
    const std::uint8_t* data_;
    std::size_t left_;
    std::size_t pieceSize_;
};

// The loader's decoder (or `Decoder`, one with its interface) as DecodePayload drives it: a new
// compressed piece when the last one is used up, `lastInput` once the source has given its last
// piece, and each decoded piece handed to `sink(piece, count)` (false from the sink stops the
// decoding). True when exactly `unpackedSize` bytes came out with a clean end.
// The loader's decoder takes its memory from the loader's heap (extract::LoaderHeap).
template <typename Decoder>
Decoder MakeDecoder() {
    if constexpr (std::is_same_v<Decoder, extract::PieceDecoder>) {
        return Decoder(extract::LoaderHeap());
    } else {
        return Decoder();
    }
}

template <typename Decoder = extract::PieceDecoder, typename Source, typename Sink>
bool DecodeWithPieceDecoder(const LzmaProperties& properties, std::uint32_t unpackedSize,
                            std::uint64_t packedSize, Source&& source, std::uint8_t* piece,
                            std::size_t pieceSize, Sink&& sink) {
    Decoder decoder = MakeDecoder<Decoder>();
    if (!decoder.Begin(properties, unpackedSize)) return false;
    std::uint64_t packedLeft = unpackedSize == 0 ? 0 : packedSize;
    Span input;
    std::uint64_t produced = 0;
    extract::PieceDecoder::State state = extract::PieceDecoder::State::kMore;
    while (state == extract::PieceDecoder::State::kMore) {
        if (input.size == 0 && packedLeft != 0) {
            input = source();
            if (input.size == 0) return false;
            packedLeft -= std::min<std::uint64_t>(packedLeft, input.size);
        }
        const extract::PieceDecoder::Step step =
            decoder.Decode(input.data, input.size, piece, pieceSize, packedLeft == 0);
        input.data += step.consumed;
        input.size -= step.consumed;
        state = step.state;
        if (step.produced != 0) {
            if (!sink(piece, step.produced)) return false;
            produced += step.produced;
        }
    }
    return state == extract::PieceDecoder::State::kFinished && produced == unpackedSize;
}

// The floor: one call of liblzma's raw LZMA1 decoder from `in` straight into `out`, which holds
// `unpackedSize` bytes; the window is the loader's (extract/core/lzma_setup.h).
inline bool DecodeFloor(const LzmaProperties& properties, std::uint32_t unpackedSize,
                        const std::uint8_t* in, std::size_t packedSize, std::uint8_t* out) {
    lzma_options_lzma options = extract::Lzma1DecoderOptions(properties, unpackedSize);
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

// The floor in pieces: liblzma's raw LZMA1 decoder with the same window, the input from
// `source`, each piece of output written into `piece` and handed to `sink(piece, count)`.
template <typename Source, typename Sink>
bool DecodeFloorInPieces(const LzmaProperties& properties, std::uint32_t unpackedSize,
                         Source&& source, std::uint8_t* piece, std::size_t pieceSize, Sink&& sink) {
    lzma_options_lzma options = extract::Lzma1DecoderOptions(properties, unpackedSize);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK) return false;
    std::uint64_t produced = 0;
    bool sourceDone = false;
    lzma_ret result = LZMA_OK;
    while (result == LZMA_OK) {
        if (stream.avail_in == 0 && !sourceDone) {
            const Span input = source();
            sourceDone = input.size == 0;
            stream.next_in = input.data;
            stream.avail_in = input.size;
        }
        stream.next_out = piece;
        stream.avail_out = pieceSize;
        result = lzma_code(&stream, sourceDone ? LZMA_FINISH : LZMA_RUN);
        const std::size_t n = pieceSize - stream.avail_out;
        if (n != 0) {
            if (!sink(static_cast<const std::uint8_t*>(piece), n)) break;
            produced += n;
        }
    }
    lzma_end(&stream);
    return result == LZMA_STREAM_END && produced == unpackedSize;
}

// The decoded program as the loader's first form held it: one heap block that grows by 128 KiB
// steps as output comes, each step free to move the block (realloc, as HeapReAlloc did there).
class GrowingBlock {
  public:
    static constexpr std::size_t kStep = 128 * 1024;

    GrowingBlock() = default;
    GrowingBlock(const GrowingBlock&) = delete;
    GrowingBlock& operator=(const GrowingBlock&) = delete;
    ~GrowingBlock() { std::free(memory_); }

    void Append(const std::uint8_t* bytes, std::size_t count) {
        if (size_ + count > capacity_) {
            capacity_ = (size_ + count + kStep - 1) / kStep * kStep;
            void* resized = std::realloc(memory_, capacity_);
            if (resized == nullptr) std::abort();  // a measurement without its memory is void
            memory_ = static_cast<std::uint8_t*>(resized);
        }
        std::memcpy(memory_ + size_, bytes, count);
        size_ += count;
    }
    const std::uint8_t* Memory() const { return memory_; }
    std::size_t Size() const { return size_; }

  private:
    std::uint8_t* memory_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The former loop: liblzma's raw LZMA1 decoder with the whole dictionary as its window, its
// output appended to `decoded` in 64 KiB pieces.
inline bool DecodeIntoGrowingStream(const LzmaProperties& properties, std::uint32_t unpackedSize,
                                    const std::uint8_t* in, std::size_t packedSize,
                                    GrowingBlock& decoded) {
    constexpr std::size_t kOutputChunk = 64 * 1024;
    lzma_options_lzma options = extract::Lzma1DecoderOptions(properties, unpackedSize);
    options.dict_size = package::DecodeLzmaProperties(properties).dictionarySize;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK) return false;
    stream.next_in = in;
    stream.avail_in = packedSize;
    static std::uint8_t chunk[kOutputChunk];
    lzma_ret result = LZMA_OK;
    while (result == LZMA_OK) {
        stream.next_out = chunk;
        stream.avail_out = sizeof(chunk);
        result = lzma_code(&stream, LZMA_FINISH);
        const std::size_t produced = sizeof(chunk) - stream.avail_out;
        if (produced > 0) decoded.Append(chunk, produced);
    }
    lzma_end(&stream);
    return result == LZMA_STREAM_END && decoded.Size() == unpackedSize;
}

}  // namespace bench
