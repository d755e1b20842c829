#include "extract/payload_decoding.h"

#include <LzmaDec.h>

#include <algorithm>

#include "extract/lzma_setup.h"
#include "runtime/memory.h"

namespace extract {
namespace {

void* AllocateForDecoder(ISzAllocPtr, std::size_t size) {
    return runtime::AllocateBlock(size);  // never null: no memory ends the process
}

void FreeForDecoder(ISzAllocPtr, void* block) {
    runtime::FreeBlock(block);
}

const ISzAlloc kDecoderAllocator = {&AllocateForDecoder, &FreeForDecoder};

// The LZMA SDK's decoder with its window (a circular buffer) and how far it has come.
struct DecoderState {
    CLzmaDec lzma;
    std::uint32_t left;  // decoded bytes still to come
    bool finished;
    bool failed;
};

DecoderState* StateOf(void* state) {
    return static_cast<DecoderState*>(state);
}

// Ends a decoding that went wrong: the partial copy goes first.
runtime::Stop FailDecoding(CopyWriter& copy, runtime::Stop stop) {
    DiscardTemporaryCopy(copy);
    return stop;
}

}  // namespace

PieceDecoder::~PieceDecoder() {
    if (stream_ == nullptr) return;
    DecoderState* state = StateOf(stream_);
    LzmaDec_FreeProbs(&state->lzma, &kDecoderAllocator);
    runtime::FreeBlock(state->lzma.dic);
    runtime::FreeBlock(state);
}

bool PieceDecoder::Begin(
    const std::array<std::uint8_t, package::kLzmaPropertiesSize>& lzmaProperties,
    std::uint32_t unpackedSize) {
    if (!AcceptedLzmaProperties(lzmaProperties)) return false;
    if (!package::FitsMemoryStream(unpackedSize)) return false;
    // The limit is reached before the first symbol: nothing to decode, nothing read.
    emptyOutput_ = unpackedSize == 0;
    if (emptyOutput_) return true;

    // The window of extract/lzma_setup.h, rounded up to 16 bytes as liblzma rounds it: a match
    // reaches back as far as it did when the loader decoded with liblzma.
    const package::LzmaSettings settings = package::DecodeLzmaProperties(lzmaProperties);
    const std::uint32_t window =
        (DecoderWindowSize(settings.dictionarySize, unpackedSize) + 15u) & ~15u;
    std::uint8_t header[LZMA_PROPS_SIZE];
    header[0] = lzmaProperties[0];
    package::WriteUint32(header + 1, window);

    auto* state = static_cast<DecoderState*>(runtime::AllocateBlock(sizeof(DecoderState)));
    LzmaDec_CONSTRUCT(&state->lzma);
    state->left = unpackedSize;
    state->finished = false;
    state->failed = false;
    stream_ = state;
    // The window is taken here, before anything is created on disk.
    if (LzmaDec_AllocateProbs(&state->lzma, header, sizeof(header), &kDecoderAllocator) != SZ_OK)
        return false;
    state->lzma.dic = static_cast<Byte*>(runtime::AllocateBlock(window));
    state->lzma.dicBufSize = window;
    LzmaDec_Init(&state->lzma);
    return true;
}

PieceDecoder::Step PieceDecoder::Decode(const std::uint8_t* input, std::size_t inputSize,
                                        std::uint8_t* output, std::size_t outputSize,
                                        bool lastInput) {
    if (emptyOutput_) return Step{0, 0, State::kFinished};
    if (stream_ == nullptr) return Step{0, 0, State::kFailed};
    DecoderState& state = *StateOf(stream_);
    CLzmaDec& lzma = state.lzma;
    Step step;
    // The decoded bytes are copied out of the window, so a call may wrap it once.
    while (!state.finished && !state.failed) {
        if (lzma.dicPos == lzma.dicBufSize) lzma.dicPos = 0;
        const std::size_t start = lzma.dicPos;
        const std::size_t upTo = std::min<std::size_t>(
            {lzma.dicBufSize - start, outputSize - step.produced, state.left});
        // At the end the stream must end there: an end marker right behind the last byte, or
        // none; a last match running past it is an error.
        const bool reachesEnd = upTo == state.left;
        SizeT consumed = inputSize - step.consumed;
        ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
        const SRes result =
            LzmaDec_DecodeToDic(&lzma, start + upTo, input + step.consumed, &consumed,
                                reachesEnd ? LZMA_FINISH_END : LZMA_FINISH_ANY, &status);
        const std::size_t produced = lzma.dicPos - start;
        if (produced != 0) std::copy_n(lzma.dic + start, produced, output + step.produced);
        step.consumed += consumed;
        step.produced += produced;
        state.left -= static_cast<std::uint32_t>(produced);
        if (result != SZ_OK) {
            state.failed = true;
        } else if (state.left == 0 && (status == LZMA_STATUS_FINISHED_WITH_MARK ||
                                       status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK)) {
            state.finished = true;
        } else if (status == LZMA_STATUS_FINISHED_WITH_MARK) {
            state.failed = true;  // an end marker before UnpackedSize bytes
        } else if (status == LZMA_STATUS_NEEDS_MORE_INPUT && lastInput &&
                   step.consumed == inputSize) {
            state.failed = true;  // the input ran out before the end
        }
        // Once more only where the window wrapped with room and input left.
        if (produced == 0 || step.produced == outputSize || lzma.dicPos != lzma.dicBufSize) break;
    }
    step.state = state.finished ? State::kFinished : state.failed ? State::kFailed : State::kMore;
    return step;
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
