// SHA-256 (FIPS 180-4), fed in pieces. The loader proves with it that the copy it starts holds
// the bytes it wrote: unlike a CRC, nobody can make other bytes that give the same digest.
// Written here rather than asked of the system: the system's providers load further DLLs into
// every run, and the oldest systems the loader supports have none with SHA-256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace extract {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
  public:
    Sha256();
    // Adds `size` bytes at `data`.
    void Add(const void* data, std::size_t size);
    // The digest of everything added. The object is then spent.
    Sha256Digest Finish();

  private:
    void Compress(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state_;
    std::uint8_t pending_[64];
    std::size_t pendingSize_ = 0;
    std::uint64_t totalSize_ = 0;
};

}  // namespace extract
