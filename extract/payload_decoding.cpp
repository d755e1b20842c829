#include "extract/payload_decoding.h"

#include <7zTypes.h>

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
        !package::AcceptedLzmaProperties(lzmaProperties)) {
        return runtime::Fatal(runtime::FatalMessage::kReadError);
    }
    return {};
}

PayloadDecoding::PayloadDecoding(
    platform::Handle packageFile, const package::VariantRecord& chosen,
    const std::array<std::uint8_t, package::kLzmaPropertiesSize>& lzmaProperties)
    : packageFile_(packageFile), chosen_(chosen) {
    // A program the proof keeps whole is decoded in the proof's block: no window, no piece.
    const DecodedTo into =
        KeptWhole(chosen.UnpackedSize) ? DecodedTo::kOneBlock : DecodedTo::kPieces;
    setupFailed_ = !driver_.Begin(lzmaProperties, chosen.PackedSize, chosen.UnpackedSize, into);
}

PayloadDecoding::~PayloadDecoding() = default;

runtime::Stop PayloadDecoding::SetupStop() const {
    if (setupFailed_) return runtime::Fatal(runtime::FatalMessage::kReadError);
    return {};
}

namespace {

// The driver's reads from the package file and, for a program not kept whole, its decoded
// pieces written to the copy as they come; both added to the proof, and the progress advanced.
struct CopyAdapter {
    platform::Handle file;
    CopyWriter& copy;
    CopyProof& proof;
    runtime::WorkProgress& progress;
    bool inPlace;
    runtime::Stop stop{};

    bool Read(std::uint8_t* into, std::uint32_t size) {
        return platform::ReadFile(file, into, size) == size;
    }
    bool Take(const std::uint8_t* bytes, std::uint32_t size) {
        if (inPlace) {
            proof.AddWrittenInPlace(size);
        } else {
            if (!WriteToCopy(copy, bytes, size)) {
                stop = runtime::Fatal(runtime::FatalMessage::kTemporaryCopy);
                return false;
            }
            proof.AddWritten(bytes, size);
        }
        if (!progress.Advance(size)) {
            stop = runtime::Cancelled();
            return false;
        }
        return true;
    }
};

}  // namespace

runtime::Stop PayloadDecoding::DecodeInto(CopyWriter& copy, CopyProof& proof,
                                          runtime::WorkProgress& progress) {
    // A program kept whole is written in one call once it is all in the proof's block.
    std::uint8_t* const whole = KeptWhole(chosen_.UnpackedSize) ? proof.WholeBlock() : nullptr;
    platform::PositionFile(packageFile_, static_cast<std::int32_t>(chosen_.Offset));
    CopyAdapter adapter{packageFile_, copy, proof, progress, whole != nullptr};
    switch (driver_.Run(adapter, whole)) {
        case StreamDriver::Result::kDecoded:
            break;
        case StreamDriver::Result::kStopped:
            return FailDecoding(copy, adapter.stop);
        case StreamDriver::Result::kShortRead:
        case StreamDriver::Result::kDataError:
            return FailDecoding(copy, runtime::Fatal(runtime::FatalMessage::kReadError));
    }
    if (whole != nullptr && !WriteToCopy(copy, whole, chosen_.UnpackedSize)) {
        return FailDecoding(copy, runtime::Fatal(runtime::FatalMessage::kTemporaryCopy));
    }
    return {};
}

}  // namespace extract
