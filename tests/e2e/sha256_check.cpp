// The loader's own SHA-256 (the i686 build of extract/core/sha256.cpp, compiled as it is for
// stub32.exe) against the published vectors, in every piece size of the unit tests, on each
// path this processor can run: the one the loader takes (Sha256's default), the portable code
// forced, and the SHA instructions where cpuid reports them. One line for the processor, then
// one per path:
//   sha256 processor=sha-instructions|portable
//   sha256 path=NAME checked=N failed=F
// Exits 0 when every digest is the published one.
#include <cstdio>
#include <cstring>
#include <vector>

#include "extract/core/sha256.h"
#include "tests/sha256_vectors.h"

namespace {

bool SameAsHex(const extract::Sha256Digest& digest, const char* hex) {
    static const char kDigits[] = "0123456789abcdef";
    if (std::strlen(hex) != 2 * digest.size()) return false;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        if (hex[2 * i] != kDigits[digest[i] >> 4] || hex[2 * i + 1] != kDigits[digest[i] & 15])
            return false;
    }
    return true;
}

// Checks every vector in every piece size with digests made by `make`; returns the failures.
template <class MakeSha256>
int CheckPath(const char* name, MakeSha256 make) {
    int checked = 0, failed = 0;
    for (const sha256_vectors::Vector& vector : sha256_vectors::kVectors) {
        const std::size_t length = std::strlen(vector.text);
        std::vector<unsigned char> message(length * vector.repeat);
        for (std::size_t i = 0; i < vector.repeat; ++i)
            std::memcpy(message.data() + i * length, vector.text, length);
        for (std::size_t piece : sha256_vectors::kPieceSizes) {
            extract::Sha256 sha = make();
            const std::size_t step = piece == 0 ? message.size() : piece;
            for (std::size_t at = 0; at < message.size(); at += step) {
                sha.Add(message.data() + at,
                        message.size() - at < step ? message.size() - at : step);
            }
            ++checked;
            if (!SameAsHex(sha.Finish(), vector.digest)) {
                ++failed;
                std::printf("sha256 path=%s mismatch bytes=%zu piece=%zu\n", name, message.size(),
                            piece);
            }
        }
    }
    std::printf("sha256 path=%s checked=%d failed=%d\n", name, checked, failed);
    return failed;
}

}  // namespace

int main() {
    const bool instructions = extract::FastestSha256Path() == extract::Sha256Path::kShaInstructions;
    std::printf("sha256 processor=%s\n", instructions ? "sha-instructions" : "portable");
    int failed = CheckPath("loader", [] { return extract::Sha256(); });
    failed += CheckPath("portable", [] {
        return extract::Sha256(extract::CompressorFor(extract::Sha256Path::kPortable));
    });
    if (instructions) {
        failed += CheckPath("sha-instructions", [] {
            return extract::Sha256(extract::CompressorFor(extract::Sha256Path::kShaInstructions));
        });
    }
    std::fflush(stdout);
    return failed == 0 ? 0 : 1;
}
