// What the temporary copy must read back as before it may start. A small program is kept whole
// and compared byte for byte, which costs next to nothing; a larger one is compared by SHA-256
// and length, so that memory does not grow with the program. Unlike a CRC, neither can be met
// by other bytes made to order.
#pragma once

#include <cstdint>

#include "extract/core/sha256.h"

namespace extract {

// Programs up to this size are kept whole for the comparison.
inline constexpr std::uint32_t kWholeProofLimit = 4 * 1024 * 1024;

// True when a program of `unpackedSize` bytes is kept whole.
inline constexpr bool KeptWhole(std::uint32_t unpackedSize) {
    return unpackedSize != 0 && unpackedSize <= kWholeProofLimit;
}

class CopyProof {
  public:
    // Takes the block for a program of `unpackedSize` bytes when it is kept whole (no memory:
    // the run-time error box).
    explicit CopyProof(std::uint32_t unpackedSize);
    CopyProof(const CopyProof&) = delete;
    CopyProof& operator=(const CopyProof&) = delete;
    ~CopyProof();

    // The block of UnpackedSize bytes a program kept whole is held in, so that it can be decoded
    // straight into it; null when the program is proven by digest.
    std::uint8_t* WholeBlock() { return whole_; }
    // The bytes as they were written, in order.
    void AddWritten(const void* bytes, std::uint32_t count);
    // The next `count` bytes of WholeBlock(), as they are there, were written.
    void AddWrittenInPlace(std::uint32_t count);
    // The bytes as they were read back, in order.
    void AddReadBack(const void* bytes, std::uint32_t count);
    // True when what was read back is exactly what was written.
    bool Matches();

  private:
    std::uint8_t* whole_ = nullptr;  // the program, when it is kept whole
    std::uint32_t unpackedSize_;
    std::uint64_t written_ = 0;
    std::uint64_t readBack_ = 0;
    bool same_ = true;
    Sha256 writtenDigest_;
    Sha256 readBackDigest_;
};

}  // namespace extract
