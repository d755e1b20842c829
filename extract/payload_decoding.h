// Decoding of the chosen setup program (LZMA1, headerless): its compressed bytes come from the
// package file in fixed pieces; the decoded bytes of a program larger than the proof keeps whole
// go to the temporary copy as they come, so the memory a run takes does not grow with the
// program's size, and a smaller one is decoded into the proof's block and written at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "extract/copy_proof.h"
#include "extract/temporary_copy.h"
#include "package/package_layout.h"
#include "platform/platform.h"
#include "runtime/outcome.h"
#include "runtime/progress.h"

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

// The decoder alone, with no file behind it: compressed pieces in, decoded pieces out.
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

    PieceDecoder() = default;
    PieceDecoder(const PieceDecoder&) = delete;
    PieceDecoder& operator=(const PieceDecoder&) = delete;
    ~PieceDecoder();

    // Sets the decoder up for `unpackedSize` bytes with the properties `lzmaProperties`, and takes
    // its window. False when the properties are refused or the size is more than the format
    // admits; the rule and the window are those of extract/lzma_setup.h.
    bool Begin(const std::array<std::uint8_t, package::kLzmaPropertiesSize>& lzmaProperties,
               std::uint32_t unpackedSize);
    // Decodes from `input` into `output`. `lastInput` says that no input follows this. A step
    // with kMore and nothing consumed or produced needs more input or more room than it had.
    Step Decode(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                std::size_t outputSize, bool lastInput);

  private:
    void* stream_ = nullptr;  // the decoder's state; opaque here, so LzmaDec.h stays in one file
    bool emptyOutput_ = false;
};

// Everything about the chosen program that can be judged without decoding it: an Offset the file
// can be positioned at, sizes the format admits, compressed bytes that lie inside the file, and
// properties the decoder takes. Anything else: read-error message, before anything is created.
runtime::Stop CheckPayloadBounds(
    platform::Handle packageFile, const package::VariantRecord& chosen,
    const std::array<std::uint8_t, package::kLzmaPropertiesSize>& lzmaProperties);

// The decoding of the chosen program, set up before the copy exists: the decoder with its
// window and the pieces (a decoded piece only for a program not kept whole) are all taken by the
// constructor, so that memory that cannot be had (the run-time error box) leaves nothing on
// disk. Where the decoder cannot be set up, SetupStop() gives the read-error message.
class PayloadDecoding {
  public:
    PayloadDecoding(platform::Handle packageFile, const package::VariantRecord& chosen,
                    const std::array<std::uint8_t, package::kLzmaPropertiesSize>& lzmaProperties);
    PayloadDecoding(const PayloadDecoding&) = delete;
    PayloadDecoding& operator=(const PayloadDecoding&) = delete;
    ~PayloadDecoding();

    // The read-error message when the decoder could not be set up; else nothing.
    runtime::Stop SetupStop() const;

    // Decodes the program into `copy` (just created, empty) and `proof`, which is for the same
    // UnpackedSize. A program that `proof` keeps whole is decoded straight into its block and
    // written in one call at the end; a larger one in pieces, each written at once and added to
    // `proof`. Progress is reported to `progress` as it is decoded. The copy is deleted, and the
    // run stops, where
    // - a read comes back short or the stream does not decode to exactly UnpackedSize bytes
    //   with a clean end: read-error message;
    // - a write comes back short: temporary-copy message;
    // - the user cancels: no message, exit 1602.
    runtime::Stop DecodeInto(CopyWriter& copy, CopyProof& proof, runtime::WorkProgress& progress);

  private:
    platform::Handle packageFile_;
    package::VariantRecord chosen_;
    PieceDecoder decoder_;
    std::uint8_t* input_ = nullptr;
    std::uint8_t* output_ = nullptr;
    std::uint32_t inputCapacity_ = 0;
    std::uint32_t outputCapacity_ = 0;
    bool setupFailed_ = false;
};

}  // namespace extract
