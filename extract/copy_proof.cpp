#include "extract/copy_proof.h"

#include <cstring>

#include "runtime/memory.h"

namespace extract {

CopyProof::CopyProof(std::uint32_t unpackedSize) : unpackedSize_(unpackedSize) {
    if (KeptWhole(unpackedSize)) {
        whole_ = static_cast<std::uint8_t*>(runtime::AllocateBlock(unpackedSize));
    }
}

CopyProof::~CopyProof() {
    runtime::FreeBlock(whole_);
}

void CopyProof::AddWritten(const void* bytes, std::uint32_t count) {
    if (whole_ != nullptr) {
        // The decoder never yields more than the size it was set up for.
        if (written_ + count > unpackedSize_) {
            same_ = false;
            return;
        }
        std::memcpy(whole_ + written_, bytes, count);
    } else {
        writtenDigest_.Add(bytes, count);
    }
    written_ += count;
}

void CopyProof::AddWrittenInPlace(std::uint32_t count) {
    if (whole_ == nullptr || written_ + count > unpackedSize_) {
        same_ = false;
        return;
    }
    written_ += count;
}

void CopyProof::AddReadBack(const void* bytes, std::uint32_t count) {
    if (whole_ != nullptr) {
        same_ = same_ && readBack_ + count <= written_ &&
                std::memcmp(whole_ + readBack_, bytes, count) == 0;
    } else {
        readBackDigest_.Add(bytes, count);
    }
    readBack_ += count;
}

bool CopyProof::Matches() {
    if (!same_ || readBack_ != written_) return false;
    return whole_ != nullptr || writtenDigest_.Finish() == readBackDigest_.Finish();
}

}  // namespace extract
