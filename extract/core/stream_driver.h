// The decoding of a setup program's stream, LZMA1 or LZMA2 (package::StreamFormOf), from its
// first compressed byte to its end, with no file and no platform behind it: the one loop that
// reads the compressed pieces, decodes them and judges the end. Whoever drives it gives it an
// adapter that reads the next compressed bytes and takes the decoded ones (the loader's file and
// temporary copy, stubpack's package and sink, a benchmark's or a fuzz target's memory), and an
// allocator it takes every block from (the loader its heap, stubpack the C heap).
//
// The rules are the loader's, for both forms:
// - the properties as package::RefusalOf judges them, the window of extract/core/lzma_setup.h;
// - exactly UnpackedSize bytes, and the stream ends there: LZMA1 with an end marker right behind
//   the last byte or none (the bytes behind the end are not looked at, as the loader has always
//   had it); LZMA2 with its end byte, and no compressed byte left behind it;
// - LZMA2: a damaged chunk header, a chunk that claims more than is left, or a reset the format
//   does not allow there is a data error, as the LZMA SDK's Lzma2Dec finds them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "extract/core/lzma_setup.h"
#include "package/package_layout.h"

// Where the decoder takes its memory from: the LZMA SDK's own allocator interface (7zTypes.h),
// a block of a size or null when there is none, and its release (null: nothing). Whoever gives
// the decoder its memory defines one; the driver hands it on to the SDK's decoder as it is.
struct ISzAlloc;

namespace extract {

// The pieces: compressed bytes are read, and decoded bytes handed on, this many at a time.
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

// Where the decoded bytes go.
enum class DecodedTo : std::uint8_t {
    kPieces,    // a decoded piece, handed on and used again: a window of the dictionary's size
    kOneBlock,  // one block of UnpackedSize bytes that Run is given: it is the window itself
};

// The piece sizes; the loader's are the defaults, a fuzz target tries others (a compressed piece
// of at least kEndMarkerReach bytes).
struct PieceSizes {
    std::uint32_t packed = kPackedPieceSize;
    std::uint32_t decoded = kDecodedPieceSize;
};

class StreamDriver {
  public:
    enum class Result {
        kDecoded,    // exactly UnpackedSize bytes, and the stream's end there
        kShortRead,  // the adapter could not read the next compressed bytes
        kDataError,  // the stream is damaged, ends early or does not end there
        kStopped,    // the adapter refused decoded bytes: it knows why
    };

    // Every block the driver takes comes from `allocator`, which must outlive it.
    explicit StreamDriver(const ISzAlloc& allocator) : allocator_(&allocator) {}
    StreamDriver(const StreamDriver&) = delete;
    StreamDriver& operator=(const StreamDriver&) = delete;
    ~StreamDriver();

    // Sets the driver up for a stream of `packedSize` bytes that decodes to `unpackedSize` with
    // `properties`, and takes what it decodes with: its state, the window (none for kOneBlock),
    // the compressed piece and (for kPieces) the decoded piece. False when the properties are
    // refused, a size is more than the format admits, or the allocator has no memory.
    bool Begin(const LzmaPropertyBytes& properties, std::uint32_t packedSize,
               std::uint32_t unpackedSize, DecodedTo into, PieceSizes pieces = {});

    // Decodes the whole stream, after a Begin that returned true. `adapter` has
    //   bool Read(std::uint8_t* into, std::uint32_t size): the next `size` compressed bytes;
    //   bool Take(const std::uint8_t* bytes, std::uint32_t size): the next decoded bytes, in the
    //       decoded piece or, for kOneBlock, where they now lie in `block`; false stops.
    // `block` (kOneBlock only) holds UnpackedSize bytes.
    template <typename Adapter>
    Result Run(Adapter& adapter, std::uint8_t* block = nullptr) {
        for (;;) {
            if (NeedsInput()) {
                const std::uint32_t size = NextReadSize();
                if (!adapter.Read(input_, size)) return Result::kShortRead;
                Fed(size);
            }
            const Decoded decoded = Step(block);
            if (decoded.size != 0 && !adapter.Take(decoded.bytes, decoded.size)) {
                return Result::kStopped;
            }
            if (decoded.state == State::kFinished) return Result::kDecoded;
            if (decoded.state == State::kFailed) return Result::kDataError;
        }
    }

  private:
    enum class State : std::uint8_t { kMore, kFinished, kFailed };
    struct Decoded {
        const std::uint8_t* bytes;
        std::uint32_t size;
        State state;
    };

    bool NeedsInput() const { return available_ == 0 && packedLeft_ != 0; }
    std::uint32_t NextReadSize() const { return NextPackedPiece(packedLeft_, inputCapacity_); }
    void Fed(std::uint32_t size) {
        next_ = input_;
        available_ = size;
        packedLeft_ -= size;
    }
    // One call of the SDK's decoding loop on what is in the compressed piece.
    Decoded Step(std::uint8_t* block);

    const ISzAlloc* allocator_;
    void* state_ = nullptr;  // the SDK's decoder; opaque here, so its headers stay in one file
    std::uint8_t* input_ = nullptr;
    std::uint8_t* output_ = nullptr;
    const std::uint8_t* next_ = nullptr;
    std::uint32_t inputCapacity_ = 0;
    std::uint32_t outputCapacity_ = 0;
    std::uint32_t available_ = 0;   // compressed bytes in the piece not yet decoded
    std::uint32_t packedLeft_ = 0;  // compressed bytes not yet read
    std::uint32_t left_ = 0;        // decoded bytes still to come
    package::StreamForm form_ = package::StreamForm::kLzma1;
    DecodedTo into_ = DecodedTo::kPieces;
    bool finished_ = false;
};

}  // namespace extract
