// The LZMA SDK's LZMA1 decoder (LzmaDec) driven apart from the loader's driver
// (extract::StreamDriver), held to its rules: the same properties refused (package::RefusalOf;
// the LZMA2 mark too, which LzmaDec does not take), the same window, exactly UnpackedSize
// bytes with a clean end (an end marker right behind the last byte, or none; a last match running
// past the size is an error). The decoding benchmark measures it against liblzma, and the
// differential fuzz target holds the two to the same bytes or the same refusal.
//
// The window is LzmaDec's dictionary, a circular buffer taken in Begin. DecodeInPlace hands out
// the decoded bytes where they lie in it (no copy); Decode copies them into the caller's piece,
// as the loader's driver does.
#pragma once

#include <LzmaDec.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "extract/core/lzma_setup.h"
#include "package/package_layout.h"

namespace bench {

// The loader's window as liblzma keeps it: its dictionary is rounded up to a multiple of 16
// bytes, and a match may reach as far back as that.
inline std::uint32_t LiblzmaWindow(std::uint32_t dictionarySize, std::uint32_t unpackedSize) {
    return (extract::DecoderWindowSize(dictionarySize, unpackedSize) + 15u) & ~15u;
}

class SdkDecoder {
  public:
    enum class State { kMore, kFinished, kFailed };
    struct Step {
        std::size_t consumed = 0;
        const std::uint8_t* output = nullptr;  // DecodeInPlace: where the produced bytes lie
        std::size_t produced = 0;
        State state = State::kMore;
    };

    SdkDecoder() { LzmaDec_CONSTRUCT(&decoder_); }
    SdkDecoder(const SdkDecoder&) = delete;
    SdkDecoder& operator=(const SdkDecoder&) = delete;
    ~SdkDecoder() {
        LzmaDec_FreeProbs(&decoder_, &kAllocator);
        std::free(window_);
    }

    bool Begin(const extract::LzmaPropertyBytes& properties, std::uint32_t unpackedSize) {
        if (!package::AcceptedLzmaProperties(properties)) return false;
        if (!package::FitsMemoryStream(unpackedSize)) return false;
        left_ = unpackedSize;
        // The limit is reached before the first symbol: nothing to decode, nothing read.
        finished_ = unpackedSize == 0;
        if (finished_) return true;
        const package::LzmaSettings settings = package::DecodeLzmaProperties(properties);
        const std::uint32_t window = LiblzmaWindow(settings.dictionarySize, unpackedSize);
        std::uint8_t header[LZMA_PROPS_SIZE];
        header[0] = properties[0];
        package::WriteUint32(header + 1, window);
        if (LzmaDec_AllocateProbs(&decoder_, header, sizeof(header), &kAllocator) != SZ_OK) {
            return false;
        }
        window_ = static_cast<std::uint8_t*>(std::malloc(window));
        if (window_ == nullptr) return false;
        decoder_.dic = window_;
        decoder_.dicBufSize = window;
        LzmaDec_Init(&decoder_);
        return true;
    }

    // Decodes at most `room` bytes from `input`; the bytes lie in the window at step.output
    // until the next call. `lastInput` says that no input follows this.
    Step DecodeInPlace(const std::uint8_t* input, std::size_t inputSize, std::size_t room,
                       bool lastInput) {
        if (finished_) return Step{0, nullptr, 0, State::kFinished};
        if (failed_ || window_ == nullptr) return Step{0, nullptr, 0, State::kFailed};
        if (decoder_.dicPos == decoder_.dicBufSize) decoder_.dicPos = 0;
        const std::size_t start = decoder_.dicPos;
        const std::size_t upTo = std::min<std::size_t>({decoder_.dicBufSize - start, room, left_});
        const bool reachesEnd = upTo == left_;
        SizeT consumed = inputSize;
        ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
        const SRes result =
            LzmaDec_DecodeToDic(&decoder_, start + upTo, input, &consumed,
                                reachesEnd ? LZMA_FINISH_END : LZMA_FINISH_ANY, &status);
        Step step{consumed, window_ + start, decoder_.dicPos - start, State::kMore};
        left_ -= static_cast<std::uint32_t>(step.produced);
        if (result != SZ_OK) {
            step.state = State::kFailed;
        } else if (left_ == 0 && (status == LZMA_STATUS_FINISHED_WITH_MARK ||
                                  status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK)) {
            step.state = State::kFinished;
        } else if (status == LZMA_STATUS_FINISHED_WITH_MARK) {
            step.state = State::kFailed;  // an end marker before UnpackedSize bytes
        } else if (status == LZMA_STATUS_NEEDS_MORE_INPUT && lastInput && consumed == inputSize) {
            step.state = State::kFailed;  // the input ran out before the end
        }
        failed_ = step.state == State::kFailed;
        finished_ = step.state == State::kFinished;
        return step;
    }

    // As the loader's driver does in pieces: the decoded bytes copied into `output`.
    Step Decode(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                std::size_t outputSize, bool lastInput) {
        Step total;
        for (;;) {
            const Step step = DecodeInPlace(input + total.consumed, inputSize - total.consumed,
                                            outputSize - total.produced, lastInput);
            if (step.produced != 0)
                std::memcpy(output + total.produced, step.output, step.produced);
            total.consumed += step.consumed;
            total.produced += step.produced;
            total.state = step.state;
            // Once more where the window wrapped and there is room and input left.
            if (step.state != State::kMore || step.produced == 0 || total.produced == outputSize ||
                decoder_.dicPos != decoder_.dicBufSize) {
                break;
            }
        }
        total.output = output;
        return total;
    }

  private:
    static void* Allocate(ISzAllocPtr, std::size_t size) { return std::malloc(size); }
    static void Free(ISzAllocPtr, void* block) { std::free(block); }
    static constexpr ISzAlloc kAllocator = {&Allocate, &Free};

    CLzmaDec decoder_;
    std::uint8_t* window_ = nullptr;
    std::uint32_t left_ = 0;
    bool finished_ = false;
    bool failed_ = false;
};

// The SDK's decoder in one call, from `in` straight into `out` (UnpackedSize bytes), the whole
// output as its dictionary: LzmaDecode, with the loader's rules.
inline bool DecodeSdkOneCall(const extract::LzmaPropertyBytes& properties,
                             std::uint32_t unpackedSize, const std::uint8_t* in,
                             std::size_t packedSize, std::uint8_t* out) {
    if (!package::AcceptedLzmaProperties(properties)) return false;
    if (!package::FitsMemoryStream(unpackedSize)) return false;
    if (unpackedSize == 0) return true;
    const package::LzmaSettings settings = package::DecodeLzmaProperties(properties);
    std::uint8_t header[LZMA_PROPS_SIZE];
    header[0] = properties[0];
    package::WriteUint32(header + 1, LiblzmaWindow(settings.dictionarySize, unpackedSize));
    SizeT outSize = unpackedSize;
    SizeT inSize = packedSize;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    static constexpr ISzAlloc kAllocator = {
        [](ISzAllocPtr, std::size_t size) { return std::malloc(size); },
        [](ISzAllocPtr, void* block) { std::free(block); }};
    const SRes result = LzmaDecode(out, &outSize, in, &inSize, header, sizeof(header),
                                   LZMA_FINISH_END, &status, &kAllocator);
    return result == SZ_OK && outSize == unpackedSize &&
           (status == LZMA_STATUS_FINISHED_WITH_MARK ||
            status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK);
}

}  // namespace bench
