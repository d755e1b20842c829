#include "extract/payload_decoding.h"

#include <7zTypes.h>

#include <algorithm>

#include "extract/core/lzma_setup.h"
#include "runtime/memory.h"

namespace extract {
namespace {

void* AllocateForDecoder(ISzAllocPtr, std::size_t size) {
    return runtime::AllocateBlock(size);  // never null: no memory ends the process
}

void FreeForDecoder(ISzAllocPtr, void* block) {
    runtime::FreeBlock(block);
}

const ISzAlloc kLoaderHeap = {&AllocateForDecoder, &FreeForDecoder};

// Ends a decoding that went wrong: the partial copy goes first.
runtime::Stop FailDecoding(CopyWriter& copy, runtime::Stop stop) {
    DiscardTemporaryCopy(copy);
    return stop;
}

}  // namespace

const ISzAlloc& LoaderHeap() {
    return kLoaderHeap;
}

runtime::Stop CheckPayloadBounds(
    platform::Handle packageFile, const package::VariantRecord& chosen,
    const std::array<std::uint8_t, package::kLzmaPropertiesSize>& lzmaProperties) {
    const platform::FileSize fileSize = platform::GetFileSize(packageFile);
    const std::uint64_t actualSize = (std::uint64_t{fileSize.high} << 32) | fileSize.low;
    if (package::VariantFit(chosen, actualSize) != package::Fit::kFits ||
        !AcceptedLzmaProperties(lzmaProperties)) {
        return runtime::Fatal(runtime::FatalMessage::kReadError);
    }
    return {};
}

PayloadDecoding::PayloadDecoding(
    platform::Handle packageFile, const package::VariantRecord& chosen,
    const std::array<std::uint8_t, package::kLzmaPropertiesSize>& lzmaProperties)
    : packageFile_(packageFile), chosen_(chosen) {
    // A decoder that cannot be set up takes no pieces: the run stops before anything is created.
    if (!decoder_.Begin(lzmaProperties, chosen.UnpackedSize)) {
        setupFailed_ = true;
        return;
    }
    const std::uint32_t packedSize = chosen.UnpackedSize == 0 ? 0 : chosen.PackedSize;
    inputCapacity_ = std::min(std::max(packedSize, 1u), kPackedPieceSize);
    input_ = static_cast<std::uint8_t*>(runtime::AllocateBlock(inputCapacity_));
    // A program kept whole is decoded into the proof's block: no decoded piece.
    if (!KeptWhole(chosen.UnpackedSize)) {
        outputCapacity_ = std::min(std::max(chosen.UnpackedSize, 1u), kDecodedPieceSize);
        output_ = static_cast<std::uint8_t*>(runtime::AllocateBlock(outputCapacity_));
    }
}

PayloadDecoding::~PayloadDecoding() {
    runtime::FreeBlock(output_);
    runtime::FreeBlock(input_);
}

runtime::Stop PayloadDecoding::SetupStop() const {
    if (setupFailed_) return runtime::Fatal(runtime::FatalMessage::kReadError);
    return {};
}

runtime::Stop PayloadDecoding::DecodeInto(CopyWriter& copy, CopyProof& proof,
                                          runtime::WorkProgress& progress) {
    const std::uint32_t unpackedSize = chosen_.UnpackedSize;
    // A program the proof keeps whole is decoded straight into the proof's block, each call given
    // all the room left there, and written in one call once it is all there: no piece is copied,
    // and a program whose compressed bytes fit one piece is decoded in one call. A larger one is
    // decoded piece by piece into the decoded piece, each written as it comes.
    std::uint8_t* const whole = output_ == nullptr ? proof.WholeBlock() : nullptr;
    std::uint32_t packedLeft = unpackedSize == 0 ? 0 : chosen_.PackedSize;
    platform::PositionFile(packageFile_, static_cast<std::int32_t>(chosen_.Offset));
    const std::uint8_t* next = input_;
    std::size_t available = 0;
    std::uint32_t decoded = 0;
    PieceDecoder::State state =
        unpackedSize == 0 ? PieceDecoder::State::kFinished : PieceDecoder::State::kMore;
    while (state == PieceDecoder::State::kMore) {
        if (available == 0 && packedLeft != 0) {
            const std::uint32_t piece = NextPackedPiece(packedLeft, inputCapacity_);
            if (platform::ReadFile(packageFile_, input_, piece) != piece) {
                return FailDecoding(copy, runtime::Fatal(runtime::FatalMessage::kReadError));
            }
            next = input_;
            available = piece;
            packedLeft -= piece;
        }
        std::uint8_t* const out = whole != nullptr ? whole + decoded : output_;
        const std::size_t room = whole != nullptr ? unpackedSize - decoded : outputCapacity_;
        const PieceDecoder::Step step =
            decoder_.Decode(next, available, out, room, packedLeft == 0);
        next += step.consumed;
        available -= step.consumed;
        state = step.state;
        if (step.produced != 0) {
            const auto produced = static_cast<std::uint32_t>(step.produced);
            if (whole != nullptr) {
                proof.AddWrittenInPlace(produced);
            } else {
                if (!WriteToCopy(copy, output_, produced)) {
                    return FailDecoding(copy,
                                        runtime::Fatal(runtime::FatalMessage::kTemporaryCopy));
                }
                proof.AddWritten(output_, produced);
            }
            decoded += produced;
            if (!progress.Advance(produced)) return FailDecoding(copy, runtime::Cancelled());
        }
    }
    if (state != PieceDecoder::State::kFinished || decoded != unpackedSize) {
        return FailDecoding(copy, runtime::Fatal(runtime::FatalMessage::kReadError));
    }
    if (whole != nullptr && !WriteToCopy(copy, whole, unpackedSize)) {
        return FailDecoding(copy, runtime::Fatal(runtime::FatalMessage::kTemporaryCopy));
    }
    return {};
}

}  // namespace extract
