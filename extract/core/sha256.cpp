#include "extract/core/sha256.h"

#include <cpuid.h>

#include <atomic>
#include <cstring>

#include "extract/core/sha256_instructions.h"

namespace extract {
namespace {

constexpr std::uint32_t RotateRight(std::uint32_t value, int bits) {
    return (value >> bits) | (value << (32 - bits));
}

std::uint32_t BigEndian32(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

void CompressPortable(std::uint32_t* state, const std::uint8_t* block) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = BigEndian32(block + 4 * i);
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 =
            RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 =
            RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // Eight rounds at a time, the roles of the eight words turning instead of the words moving.
    const auto round = [&w](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t& d,
                            std::uint32_t e, std::uint32_t f, std::uint32_t g, std::uint32_t& h,
                            int i) {
        const std::uint32_t t1 = h + (RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25)) +
                                 ((e & f) ^ (~e & g)) + kSha256RoundConstants[i] + w[i];
        const std::uint32_t t2 = (RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22)) +
                                 ((a & b) ^ (a & c) ^ (b & c));
        d += t1;
        h = t1 + t2;
    };
    for (int i = 0; i < 64; i += 8) {
        round(a, b, c, d, e, f, g, h, i);
        round(h, a, b, c, d, e, f, g, i + 1);
        round(g, h, a, b, c, d, e, f, i + 2);
        round(f, g, h, a, b, c, d, e, i + 3);
        round(e, f, g, h, a, b, c, d, i + 4);
        round(d, e, f, g, h, a, b, c, i + 5);
        round(c, d, e, f, g, h, a, b, i + 6);
        round(b, c, d, e, f, g, h, a, i + 7);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

void CompressPortableBlocks(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
    for (; count != 0; --count, blocks += 64) CompressPortable(state, blocks);
}

// -1 until asked, then the Sha256Path of this processor.
std::atomic<int> processorPath{-1};

}  // namespace

Sha256CpuFeatures QueryCpuFeatures() {
    Sha256CpuFeatures features;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
        features.ssse3 = (ecx & (1u << 9)) != 0;
        features.sse41 = (ecx & (1u << 19)) != 0;
    }
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0)
        features.sha = (ebx & (1u << 29)) != 0;
    return features;
}

Sha256Path Sha256PathFor(const Sha256CpuFeatures& features) {
    return features.ssse3 && features.sse41 && features.sha ? Sha256Path::kShaInstructions
                                                            : Sha256Path::kPortable;
}

Sha256Path FastestSha256Path() {
    int path = processorPath.load(std::memory_order_relaxed);
    if (path < 0) {
        path = static_cast<int>(Sha256PathFor(QueryCpuFeatures()));
        processorPath.store(path, std::memory_order_relaxed);
    }
    return static_cast<Sha256Path>(path);
}

Sha256Compressor CompressorFor(Sha256Path path) {
    if (path == Sha256Path::kShaInstructions &&
        FastestSha256Path() == Sha256Path::kShaInstructions) {
        return &CompressOnShaInstructions<ShaInstructions>;
    }
    return &CompressPortableBlocks;
}

Sha256::Sha256() : Sha256(CompressorFor(FastestSha256Path())) {}

Sha256::Sha256(Sha256Compressor compressor)
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
      compress_(compressor) {}

void Sha256::Add(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    totalSize_ += size;
    if (pendingSize_ != 0) {
        const std::size_t take = size < 64 - pendingSize_ ? size : 64 - pendingSize_;
        std::memcpy(pending_ + pendingSize_, bytes, take);
        pendingSize_ += take;
        bytes += take;
        size -= take;
        if (pendingSize_ < 64) return;
        compress_(state_.data(), pending_, 1);
        pendingSize_ = 0;
    }
    if (size >= 64) {
        compress_(state_.data(), bytes, size / 64);
        bytes += size / 64 * 64;
        size %= 64;
    }
    if (size != 0) std::memcpy(pending_, bytes, size);
    pendingSize_ = size;
}

Sha256Digest Sha256::Finish() {
    const std::uint64_t bits = totalSize_ * 8;
    std::uint8_t tail[72] = {0x80};
    const std::size_t padding = (pendingSize_ < 56 ? 56 : 120) - pendingSize_;
    for (int i = 0; i < 8; ++i) tail[padding + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    Add(tail, padding + 8);
    Sha256Digest digest;
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 4; ++j) {
            digest[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
        }
    }
    return digest;
}

}  // namespace extract
