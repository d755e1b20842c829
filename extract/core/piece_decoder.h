// The decoder of a setup program's stream (LZMA1, headerless), with no file and no platform
// behind it: compressed pieces in, decoded pieces out, its memory from the allocator it is given.
// The loader gives it its heap; stubpack, which verifies and extracts with it, gives it its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "package/package_layout.h"

// Where the decoder takes its memory from: the LZMA SDK's own allocator interface (7zTypes.h),
// a block of a size or null when there is none, and its release (null: nothing). Whoever gives
// the decoder its memory defines one; the decoder hands it on to the SDK's decoder as it is.
struct ISzAlloc;

namespace extract {

// The pieces: compressed bytes are read, and decoded bytes written, this many at a time.
inline constexpr std::uint32_t kPackedPieceSize = 256 * 1024;
inline constexpr std::uint32_t kDecodedPieceSize = 256 * 1024;

// The last symbol of a stream with an end marker and the range coder's flush behind it lie in
// its last kEndMarkerReach bytes. liblzma, which the loader decoded with before and which the
// differential fuzz target holds it to, refuses an end marker behind UnpackedSize bytes that it
// is given in two calls (it resumes the marker as a symbol no longer allowed), so the last piece
// read holds at least this many bytes, and both decoders see the same pieces.
inline constexpr std::uint32_t kEndMarkerReach = 64;

// How many compressed bytes the next read takes, with `packedLeft` to read and room for
// `capacity`: a whole piece, but one short enough to leave kEndMarkerReach for the last.
inline constexpr std::uint32_t NextPackedPiece(std::uint32_t packedLeft, std::uint32_t capacity) {
    if (packedLeft <= capacity) return packedLeft;
    return packedLeft - capacity < kEndMarkerReach ? packedLeft - kEndMarkerReach : capacity;
}

class PieceDecoder {
  public:
    enum class State {
        kMore,      // give it more input or more room
        kFinished,  // exactly unpackedSize bytes, and a clean end
        kFailed,    // a data error, or the input ran out before the end
    };
    struct Step {
        std::size_t consumed = 0;
        std::size_t produced = 0;
        State state = State::kMore;
    };

    // Every block the decoder takes comes from `allocator`, which must outlive it.
    explicit PieceDecoder(const ISzAlloc& allocator) : allocator_(&allocator) {}
    PieceDecoder(const PieceDecoder&) = delete;
    PieceDecoder& operator=(const PieceDecoder&) = delete;
    ~PieceDecoder();

    // Sets the decoder up for `unpackedSize` bytes with the properties `lzmaProperties`, and takes
    // its window. False when the properties are refused, the size is more than the format
    // admits, or the allocator has no memory for the window; the rule and the window are those
    // of extract/core/lzma_setup.h.
    bool Begin(const std::array<std::uint8_t, package::kLzmaPropertiesSize>& lzmaProperties,
               std::uint32_t unpackedSize);
    // Decodes from `input` into `output`, after a Begin that returned true. `lastInput` says that
    // no input follows this. A step
    // with kMore and nothing consumed or produced needs more input or more room than it had.
    Step Decode(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                std::size_t outputSize, bool lastInput);

  private:
    const ISzAlloc* allocator_;
    void* stream_ = nullptr;  // the decoder's state; opaque here, so LzmaDec.h stays in one file
    bool emptyOutput_ = false;
};

}  // namespace extract
