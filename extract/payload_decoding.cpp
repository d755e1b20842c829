#include "extract/payload_decoding.h"

#include <lzma.h>

#include <algorithm>

#include "extract/lzma_setup.h"
#include "runtime/memory.h"

namespace extract {
namespace {

constexpr std::size_t kLzmaAloneHeaderSize = 13;  // properties byte, window, 64-bit size

void* AllocateForDecoder(void*, std::size_t count, std::size_t size) {
    return runtime::AllocateBlock(count * size);  // never null: no memory ends the process
}

void FreeForDecoder(void*, void* block) {
    runtime::FreeBlock(block);
}

const lzma_allocator kDecoderAllocator = {&AllocateForDecoder, &FreeForDecoder, nullptr};

lzma_stream* StreamOf(void* stream) {
    return static_cast<lzma_stream*>(stream);
}

// Ends a decoding that went wrong: the partial copy goes first.
runtime::Stop FailDecoding(CopyWriter& copy, runtime::Stop stop) {
    DiscardTemporaryCopy(copy);
    return stop;
}

}  // namespace

PieceDecoder::~PieceDecoder() {
    if (stream_ == nullptr) return;
    lzma_end(StreamOf(stream_));
    runtime::FreeBlock(stream_);
}

bool PieceDecoder::Begin(
    const std::array<std::uint8_t, package::kLzmaPropertiesSize>& lzmaProperties,
    std::uint32_t unpackedSize) {
    if (!AcceptedLzmaProperties(lzmaProperties)) return false;
    if (!package::FitsMemoryStream(unpackedSize)) return false;
    // The limit is reached before the first symbol: nothing to decode, nothing read.
    emptyOutput_ = unpackedSize == 0;
    if (emptyOutput_) return true;

    // liblzma's .lzma decoder, fed the classic 13-byte header that makes the stream a .lzma file:
    // the properties byte, the window, the size. With a known size it accepts an end marker right
    // behind the last byte and no other, and a last match running past the size is an error; it
    // is the raw LZMA1 decoder without the filter chain machinery, which would link every filter
    // liblzma has into the loader.
    const package::LzmaSettings settings = package::DecodeLzmaProperties(lzmaProperties);
    std::uint8_t header[kLzmaAloneHeaderSize];
    header[0] = lzmaProperties[0];
    package::WriteUint32(header + 1, DecoderWindowSize(settings.dictionarySize, unpackedSize));
    package::WriteUint64(header + 5, unpackedSize);

    auto* stream = static_cast<lzma_stream*>(runtime::AllocateBlock(sizeof(lzma_stream)));
    *stream = LZMA_STREAM_INIT;
    stream->allocator = &kDecoderAllocator;
    stream_ = stream;
    if (lzma_alone_decoder(stream, UINT64_MAX) != LZMA_OK) return false;
    // The header now, with room for a byte (the decoder reads input only where it has room for
    // output): it takes its window here, before anything is created on disk, and decodes
    // nothing yet, as no compressed byte is given.
    std::uint8_t scratch = 0;
    stream->next_in = header;
    stream->avail_in = sizeof(header);
    stream->next_out = &scratch;
    stream->avail_out = 1;
    return lzma_code(stream, LZMA_RUN) == LZMA_OK && stream->avail_in == 0 &&
           stream->avail_out == 1;
}

PieceDecoder::Step PieceDecoder::Decode(const std::uint8_t* input, std::size_t inputSize,
                                        std::uint8_t* output, std::size_t outputSize,
                                        bool lastInput) {
    if (emptyOutput_) return Step{0, 0, State::kFinished};
    if (stream_ == nullptr) return Step{0, 0, State::kFailed};
    lzma_stream* stream = StreamOf(stream_);
    stream->next_in = input;
    stream->avail_in = inputSize;
    stream->next_out = output;
    stream->avail_out = outputSize;
    // With LZMA_FINISH, input that is used up before the end ends in LZMA_BUF_ERROR on the
    // second call that makes no progress.
    const lzma_ret result = lzma_code(stream, lastInput ? LZMA_FINISH : LZMA_RUN);
    Step step{inputSize - stream->avail_in, outputSize - stream->avail_out, State::kMore};
    // Only a clean end counts: a last match that runs past the size ends in an error after
    // exactly unpackedSize bytes, and must still be refused.
    if (result == LZMA_STREAM_END)
        step.state = State::kFinished;
    else if (result != LZMA_OK)
        step.state = State::kFailed;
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
