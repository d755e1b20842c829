// SHA-256 (FIPS 180-4), fed in pieces. The loader proves with it that the copy it starts holds
// the bytes it wrote: unlike a CRC, nobody can make other bytes that give the same digest.
// Written here rather than asked of the system: the system's providers load further DLLs into
// every run, and the oldest systems the loader supports have none with SHA-256.
//
// Two ways of compressing blocks, with the same digests: the processor's SHA instructions, some
// four times as fast, where cpuid reports them (with SSSE3 and SSE4.1, which they are used
// with), and portable code everywhere else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace extract {

using Sha256Digest = std::array<std::uint8_t, 32>;

enum class Sha256Path {
    kPortable,
    kShaInstructions,
};

// What cpuid says of the instructions the faster path needs.
struct Sha256CpuFeatures {
    bool ssse3 = false;  // leaf 1, ECX bit 9
    bool sse41 = false;  // leaf 1, ECX bit 19
    bool sha = false;    // leaf 7 subleaf 0, EBX bit 29
};

// The features of the processor this runs on (all false where cpuid does not report them).
Sha256CpuFeatures QueryCpuFeatures();

// The path for a processor with `features`: the SHA instructions only where all three are there.
Sha256Path Sha256PathFor(const Sha256CpuFeatures& features);

// The path of this processor, asked of cpuid once.
Sha256Path FastestSha256Path();

// Compresses `count` 64-byte blocks at `blocks` into the eight words of `state`.
using Sha256Compressor = void (*)(std::uint32_t* state, const std::uint8_t* blocks,
                                  std::size_t count);

// The compressor of `path`; for kShaInstructions on a processor without them, the portable one.
Sha256Compressor CompressorFor(Sha256Path path);

class Sha256 {
  public:
    // On the fastest path this processor has.
    Sha256();
    // With `compressor` (that of a path, CompressorFor).
    explicit Sha256(Sha256Compressor compressor);
    // Adds `size` bytes at `data`.
    void Add(const void* data, std::size_t size);
    // The digest of everything added. The object is then spent.
    Sha256Digest Finish();

  private:
    std::array<std::uint32_t, 8> state_;
    std::uint8_t pending_[64];
    std::size_t pendingSize_ = 0;
    std::uint64_t totalSize_ = 0;
    Sha256Compressor compress_;
};

}  // namespace extract
