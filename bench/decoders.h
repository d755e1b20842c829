// The decoders that the loader's decoding path is measured against, shared by the host and the
// i686 benchmarks, and the loader's own driver (extract::StreamDriver) driven the way
// DecodePayload drives it, without the file behind it (LZMA1 and LZMA2 alike):
//
//   DecodeWithPieceDecoder   the loader's driver, reading compressed pieces of kPackedPieceSize,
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

#include "bench/liblzma_options.h"
#include "extract/core/stream_driver.h"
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

// The loader's decoding as the loader drives it: extract::StreamDriver with the loader's heap
// (extract::LoaderHeap) and pieces, its compressed bytes taken from `source`, each decoded piece
// handed to `sink(piece, count)` (false from the sink stops the decoding). True when exactly
// `unpackedSize` bytes came out with the stream's end there. The default `Decoder`, LoaderDriver,
// is the driver; a reference decoder with a step interface (bench::LiblzmaPieceDecoder) is driven
// in the same pieces, decoded into `piece`.
struct LoaderDriver {};

// The driver's reads, copied out of the source's pieces as the loader's reads copy out of the
// file.
template <typename Source>
struct SourceReads {
    Source& source;
    Span pending;
    bool Read(std::uint8_t* into, std::uint32_t size) {
        while (size != 0) {
            if (pending.size == 0) {
                pending = source();
                if (pending.size == 0) return false;
            }
            const std::size_t n = std::min<std::size_t>(size, pending.size);
            std::memcpy(into, pending.data, n);
            into += n;
            size -= static_cast<std::uint32_t>(n);
            pending.data += n;
            pending.size -= n;
        }
        return true;
    }
};

template <typename Decoder = LoaderDriver, typename Source, typename Sink>
bool DecodeWithPieceDecoder(const LzmaProperties& properties, std::uint32_t unpackedSize,
                            std::uint64_t packedSize, Source&& source, std::uint8_t* piece,
                            std::size_t pieceSize, Sink&& sink) {
    if constexpr (std::is_same_v<Decoder, LoaderDriver>) {
        (void)piece;
        (void)pieceSize;
        if (packedSize > package::kMaxStreamSize) return false;
        extract::StreamDriver driver(extract::LoaderHeap());
        if (!driver.Begin(properties, static_cast<std::uint32_t>(packedSize), unpackedSize,
                          extract::DecodedTo::kPieces)) {
            return false;
        }
        struct Adapter : SourceReads<std::remove_reference_t<Source>> {
            Sink& sink;
            bool Take(const std::uint8_t* bytes, std::uint32_t size) { return sink(bytes, size); }
        } adapter{{source, {}}, sink};
        return driver.Run(adapter) == extract::StreamDriver::Result::kDecoded;
    } else {
        Decoder decoder;
        if (!decoder.Begin(properties, unpackedSize)) return false;
        std::uint64_t packedLeft = packedSize;
        Span input;
        std::uint64_t produced = 0;
        typename Decoder::State state = Decoder::State::kMore;
        while (state == Decoder::State::kMore) {
            if (input.size == 0 && packedLeft != 0) {
                input = source();
                if (input.size == 0) return false;
                packedLeft -= std::min<std::uint64_t>(packedLeft, input.size);
            }
            const typename Decoder::Step step =
                decoder.Decode(input.data, input.size, piece, pieceSize, packedLeft == 0);
            input.data += step.consumed;
            input.size -= step.consumed;
            state = step.state;
            if (step.produced != 0) {
                if (!sink(static_cast<const std::uint8_t*>(piece), step.produced)) return false;
                produced += step.produced;
            }
            if (step.state == Decoder::State::kMore && step.consumed == 0 && step.produced == 0 &&
                input.size == 0 && packedLeft == 0) {
                return false;  // no way on
            }
        }
        return state == Decoder::State::kFinished && produced == unpackedSize;
    }
}

// The floor: one call of liblzma's raw decoder (LZMA1 or LZMA2) from `in` straight into `out`,
// which holds `unpackedSize` bytes; the window is the loader's (extract/core/lzma_setup.h).
inline bool DecodeFloor(const LzmaProperties& properties, std::uint32_t unpackedSize,
                        const std::uint8_t* in, std::size_t packedSize, std::uint8_t* out) {
    const RawFilters filters(properties, unpackedSize);
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&stream, filters.chain) != LZMA_OK) return false;
    stream.next_in = in;
    stream.avail_in = packedSize;
    stream.next_out = out;
    stream.avail_out = unpackedSize;
    const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
    lzma_end(&stream);
    return result == LZMA_STREAM_END;
}

// The floor in pieces: liblzma's raw decoder with the same window, the input from
// `source`, each piece of output written into `piece` and handed to `sink(piece, count)`.
template <typename Source, typename Sink>
bool DecodeFloorInPieces(const LzmaProperties& properties, std::uint32_t unpackedSize,
                         Source&& source, std::uint8_t* piece, std::size_t pieceSize, Sink&& sink) {
    const RawFilters filters(properties, unpackedSize);
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&stream, filters.chain) != LZMA_OK) return false;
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

// The former loop: liblzma's raw decoder with the whole dictionary as its window, its
// output appended to `decoded` in 64 KiB pieces.
inline bool DecodeIntoGrowingStream(const LzmaProperties& properties, std::uint32_t unpackedSize,
                                    const std::uint8_t* in, std::size_t packedSize,
                                    GrowingBlock& decoded) {
    constexpr std::size_t kOutputChunk = 64 * 1024;
    RawFilters filters(properties, unpackedSize);
    filters.options.dict_size = package::DecodeLzmaProperties(properties).dictionarySize;
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&stream, filters.chain) != LZMA_OK) return false;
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
