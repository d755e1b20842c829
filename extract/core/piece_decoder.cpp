#include "extract/core/piece_decoder.h"

#include <LzmaDec.h>

#include <algorithm>

#include "extract/core/lzma_setup.h"

namespace extract {
namespace {

// The LZMA SDK's decoder and how far it has come. Its window (a circular buffer) is the start
// of the same block, as aligned as the allocator gives blocks; the state follows the window.
struct DecoderState {
    CLzmaDec lzma;
    std::uint32_t left;  // decoded bytes still to come
    bool finished;
    bool failed;
};

DecoderState* StateOf(void* state) {
    return static_cast<DecoderState*>(state);
}

}  // namespace

PieceDecoder::~PieceDecoder() {
    if (stream_ == nullptr) return;
    DecoderState* state = StateOf(stream_);
    LzmaDec_FreeProbs(&state->lzma, allocator_);
    ISzAlloc_Free(allocator_, state->lzma.dic);
}

bool PieceDecoder::Begin(
    const std::array<std::uint8_t, package::kLzmaPropertiesSize>& lzmaProperties,
    std::uint32_t unpackedSize) {
    if (!AcceptedLzmaProperties(lzmaProperties)) return false;
    if (!package::FitsMemoryStream(unpackedSize)) return false;
    // The limit is reached before the first symbol: nothing to decode, nothing read.
    emptyOutput_ = unpackedSize == 0;
    if (emptyOutput_) return true;

    // The window of extract/core/lzma_setup.h, rounded up to 16 bytes as liblzma rounds it: a
    // match reaches back as far as it did when the loader decoded with liblzma.
    const package::LzmaSettings settings = package::DecodeLzmaProperties(lzmaProperties);
    const std::uint32_t window =
        (DecoderWindowSize(settings.dictionarySize, unpackedSize) + 15u) & ~15u;
    std::uint8_t header[LZMA_PROPS_SIZE];
    header[0] = lzmaProperties[0];
    package::WriteUint32(header + 1, window);

    // The window is taken here, before anything is created on disk (a multiple of 16 bytes, so
    // the state behind it is aligned).
    auto* const block =
        static_cast<Byte*>(ISzAlloc_Alloc(allocator_, window + sizeof(DecoderState)));
    if (block == nullptr) return false;
    auto* const state = reinterpret_cast<DecoderState*>(block + window);
    LzmaDec_CONSTRUCT(&state->lzma);
    state->lzma.dic = block;
    state->left = unpackedSize;
    state->finished = false;
    state->failed = false;
    stream_ = state;
    if (LzmaDec_AllocateProbs(&state->lzma, header, sizeof(header), allocator_) != SZ_OK)
        return false;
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

}  // namespace extract
