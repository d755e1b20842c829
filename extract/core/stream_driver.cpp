#include "extract/core/stream_driver.h"

#include <Lzma2Dec.h>

#include <algorithm>

namespace extract {
namespace {

// The LZMA SDK's decoders: Lzma2Dec's chunk reader around the LzmaDec that decodes an LZMA1
// stream alone.
struct DecoderState {
    CLzma2Dec lzma2;
};

DecoderState& StateOf(void* state) {
    return *static_cast<DecoderState*>(state);
}

}  // namespace

StreamDriver::~StreamDriver() {
    if (state_ != nullptr) {
        CLzmaDec& lzma = StateOf(state_).lzma2.decoder;
        LzmaDec_FreeProbs(&lzma, allocator_);
        // The window, with the state behind it; kOneBlock has only the state.
        ISzAlloc_Free(allocator_,
                      into_ == DecodedTo::kPieces ? lzma.dic : static_cast<Byte*>(state_));
    }
    ISzAlloc_Free(allocator_, output_);
    ISzAlloc_Free(allocator_, input_);
}

bool StreamDriver::Begin(const LzmaPropertyBytes& properties, std::uint32_t packedSize,
                         std::uint32_t unpackedSize, DecodedTo into, PieceSizes pieces) {
    if (!package::AcceptedLzmaProperties(properties)) return false;
    if (!package::FitsMemoryStream(packedSize) || !package::FitsMemoryStream(unpackedSize)) {
        return false;
    }
    form_ = package::StreamFormOf(properties);
    // An empty program has no block to decode into: its stream (LZMA2's end byte) goes through
    // the pieces.
    if (unpackedSize == 0) into = DecodedTo::kPieces;
    into_ = into;
    left_ = unpackedSize;
    // An LZMA1 stream reaches its limit before the first symbol: nothing to decode, nothing
    // read. An LZMA2 stream still has to end, with its end byte and nothing behind it.
    if (form_ == package::StreamForm::kLzma1 && unpackedSize == 0) {
        finished_ = true;
        return true;
    }
    packedLeft_ = packedSize;

    // The window reaches back as far as liblzma's did (extract/core/lzma_setup.h). It is taken
    // here, before anything is created on disk: a multiple of 16 bytes, so the state behind it
    // is aligned. A stream decoded into one block has that block as its window.
    const std::uint32_t reach = MatchReach(properties, unpackedSize);
    const std::uint32_t window = into == DecodedTo::kPieces ? reach : 0;
    auto* const block =
        static_cast<Byte*>(ISzAlloc_Alloc(allocator_, window + sizeof(DecoderState)));
    if (block == nullptr) return false;
    auto* const state = reinterpret_cast<DecoderState*>(block + window);
    Lzma2Dec_CONSTRUCT(&state->lzma2);
    state_ = state;
    CLzmaDec& lzma = state->lzma2.decoder;
    lzma.dic = block;
    SRes probs = SZ_OK;
    if (form_ == package::StreamForm::kLzma2) {
        // Any dictionary byte: the reach below is the one that counts.
        probs = Lzma2Dec_AllocateProbs(&state->lzma2, 0, allocator_);
    } else {
        Byte header[LZMA_PROPS_SIZE];
        header[0] = properties[0];
        package::WriteUint32(header + 1, reach);
        probs = LzmaDec_AllocateProbs(&lzma, header, sizeof(header), allocator_);
    }
    if (probs != SZ_OK) return false;
    lzma.prop.dicSize = reach;
    lzma.dicBufSize = into == DecodedTo::kPieces ? reach : unpackedSize;

    // A compressed piece holds the end's reach at least, so that NextPackedPiece never asks
    // for nothing.
    inputCapacity_ = std::min(std::max(packedSize, 1u), std::max(pieces.packed, kEndMarkerReach));
    input_ = static_cast<std::uint8_t*>(ISzAlloc_Alloc(allocator_, inputCapacity_));
    if (input_ == nullptr) return false;
    if (into == DecodedTo::kPieces) {
        outputCapacity_ = std::min(std::max(unpackedSize, 1u), std::max(pieces.decoded, 1u));
        output_ = static_cast<std::uint8_t*>(ISzAlloc_Alloc(allocator_, outputCapacity_));
        if (output_ == nullptr) return false;
    }
    if (form_ == package::StreamForm::kLzma2) {
        Lzma2Dec_Init(&state->lzma2);
    } else {
        LzmaDec_Init(&lzma);
    }
    return true;
}

StreamDriver::Decoded StreamDriver::Step(std::uint8_t* block) {
    if (finished_) return {nullptr, 0, State::kFinished};
    if (state_ == nullptr) return {nullptr, 0, State::kFailed};
    CLzma2Dec& lzma2 = StateOf(state_).lzma2;
    CLzmaDec& lzma = lzma2.decoder;
    const bool lzma2Form = form_ == package::StreamForm::kLzma2;
    SizeT consumed = available_;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    SRes result = SZ_OK;
    Decoded decoded{output_, 0, State::kMore};
    if (into_ == DecodedTo::kOneBlock) {
        // The block is the window: decoded in place, to its end, where the stream must end.
        if (block == nullptr) return {nullptr, 0, State::kFailed};
        lzma.dic = block;
        const SizeT start = lzma.dicPos;
        result = lzma2Form ? Lzma2Dec_DecodeToDic(&lzma2, lzma.dicBufSize, next_, &consumed,
                                                  LZMA_FINISH_END, &status)
                           : LzmaDec_DecodeToDic(&lzma, lzma.dicBufSize, next_, &consumed,
                                                 LZMA_FINISH_END, &status);
        decoded.bytes = block + start;
        decoded.size = static_cast<std::uint32_t>(lzma.dicPos - start);
    } else {
        // Copied out of the window into the decoded piece. At the end the stream must end
        // there: a last match or chunk running past it is an error.
        SizeT produced = std::min(outputCapacity_, left_);
        const ELzmaFinishMode finish = produced == left_ ? LZMA_FINISH_END : LZMA_FINISH_ANY;
        result = lzma2Form ? Lzma2Dec_DecodeToBuf(&lzma2, output_, &produced, next_, &consumed,
                                                  finish, &status)
                           : LzmaDec_DecodeToBuf(&lzma, output_, &produced, next_, &consumed,
                                                 finish, &status);
        decoded.size = static_cast<std::uint32_t>(produced);
    }
    next_ += consumed;
    available_ -= static_cast<std::uint32_t>(consumed);
    left_ -= decoded.size;
    const bool inputUsedUp = available_ == 0 && packedLeft_ == 0;
    if (result != SZ_OK) {
        decoded.state = State::kFailed;
    } else if (lzma2Form && status == LZMA_STATUS_FINISHED_WITH_MARK) {
        // The end byte: right behind the last byte, and the last compressed byte.
        decoded.state = left_ == 0 && inputUsedUp ? State::kFinished : State::kFailed;
    } else if (!lzma2Form && left_ == 0 &&
               (status == LZMA_STATUS_FINISHED_WITH_MARK ||
                status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK)) {
        decoded.state = State::kFinished;
    } else if (status == LZMA_STATUS_FINISHED_WITH_MARK) {
        decoded.state = State::kFailed;  // an end marker before UnpackedSize bytes
    } else if (status == LZMA_STATUS_NEEDS_MORE_INPUT && inputUsedUp) {
        decoded.state = State::kFailed;  // the input ran out before the end
    } else if (consumed == 0 && decoded.size == 0 && (available_ != 0 || packedLeft_ == 0)) {
        decoded.state = State::kFailed;  // no way on: the decoder stands still
    }
    finished_ = decoded.state == State::kFinished;
    return decoded;
}

}  // namespace extract
