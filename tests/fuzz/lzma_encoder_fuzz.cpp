// stubpack's encoder (the LZMA SDK's LzmaEnc) against the loader's decoder: whatever the
// program's bytes and the settings, the stream stubpack makes must decode in the loader, piece by
// piece, to exactly those bytes with a clean end; and the match-finder thread must not change one
// byte of it.
//
// Input:
//   0    preset: the level (0 to 9) is the byte modulo 10; bit 7 asks for the extreme preset
//   1    dictionary: 4 KiB shifted left by bits 0-2 (4 KiB to 512 KiB), plus bits 3-7 times 37
//        bytes, so that sizes which are no power of two come too
//   2    lc (modulo 5) and lp (the byte / 5, modulo 5); lp is cut down so that lc + lp <= 4
//   3    pb (modulo 5); bit 4: an end marker
//   4    the loader's compressed piece size - 1, in 64-byte steps (64 bytes to 16 KiB)
//   5    the loader's decoded piece size - 1, in 64-byte steps
//   then the program.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "compression.h"
#include "extract/payload_decoding.h"
#include "package/package_layout.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/sim/simulated_windows.h"

namespace {

constexpr std::size_t kFixedBytes = 6;

// The loader's decoding of `packed`: pieces of at most `inPiece` bytes in, as NextPackedPiece
// cuts them, of `outPiece` bytes out, `lastInput` with the last, as PayloadDecoding drives the
// decoder. Fails
// the input unless it finishes with exactly `expected` and has used every byte.
void CheckLoaderDecodes(const std::vector<std::uint8_t>& packed,
                        const std::array<std::uint8_t, package::kLzmaPropertiesSize>& properties,
                        const std::uint8_t* expected, std::size_t expectedSize, std::size_t inPiece,
                        std::size_t outPiece) {
    sim::Reset();  // the loader's decoder takes its window from the simulated heap
    extract::PieceDecoder decoder(extract::LoaderHeap());
    FUZZ_CHECK(decoder.Begin(properties, static_cast<std::uint32_t>(expectedSize)),
               "the loader refuses the properties stubpack wrote");
    std::vector<std::uint8_t> decoded;
    std::vector<std::uint8_t> piece(outPiece);
    std::size_t given = 0;
    std::size_t available = 0;
    const std::uint8_t* next = packed.data();
    // Bounded: each round consumes or produces, or the decoder must say it is stuck.
    for (std::size_t rounds = 0; rounds < 4 * (packed.size() + expectedSize) + 16; ++rounds) {
        if (available == 0 && given < packed.size()) {
            next = packed.data() + given;
            available = extract::NextPackedPiece(static_cast<std::uint32_t>(packed.size() - given),
                                                 static_cast<std::uint32_t>(inPiece));
            given += available;
        }
        const auto step =
            decoder.Decode(next, available, piece.data(), piece.size(), given == packed.size());
        next += step.consumed;
        available -= step.consumed;
        decoded.insert(decoded.end(), piece.begin(),
                       piece.begin() + static_cast<std::ptrdiff_t>(step.produced));
        FUZZ_CHECK(decoded.size() <= expectedSize, "the loader decodes more than the program");
        if (step.state == extract::PieceDecoder::State::kFinished) {
            FUZZ_CHECK(decoded.size() == expectedSize &&
                           std::equal(decoded.begin(), decoded.end(), expected),
                       "the loader decodes other bytes (" + std::to_string(decoded.size()) +
                           " of " + std::to_string(expectedSize) + ")");
            // An empty program is finished before the stream is looked at.
            FUZZ_CHECK(expectedSize == 0 || (available == 0 && given == packed.size()),
                       "the stream ends before the bytes stubpack wrote");
            return;
        }
        FUZZ_CHECK(step.state != extract::PieceDecoder::State::kFailed,
                   "the loader refuses the stream after " + std::to_string(decoded.size()) +
                       " of " + std::to_string(expectedSize) + " bytes");
    }
    FUZZ_CHECK(false, "the loader's decoder neither finished nor failed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kFixedBytes) return 0;
    stubpack::LzmaRequest request;
    request.preset = {data[0] % 10u, (data[0] & 0x80) != 0};
    request.dictionarySize = (4096u << (data[1] & 7)) + (data[1] >> 3) * 37u;
    const std::uint32_t lc = data[2] % 5u;
    request.lc = lc;
    request.lp = std::min((data[2] / 5u) % 5u, 4 - lc);
    request.pb = data[3] % 5u;
    request.endMarker = (data[3] & 0x10) != 0;
    const std::size_t inPiece = (data[4] + 1u) * 64u;
    const std::size_t outPiece = (data[5] + 1u) * 64u;
    const std::uint8_t* program = data + kFixedBytes;
    const std::size_t programSize = size - kFixedBytes;

    auto settings = stubpack::ResolveLzmaSettings(request);
    FUZZ_CHECK(settings.ok(), "settings refused: " + settings.error().message);
    const std::span<const std::uint8_t> bytes(program, programSize);

    std::vector<std::uint8_t> packed[2];
    for (const bool thread : {false, true}) {
        request.matchFinderThread = thread;
        auto result = stubpack::CompressPayload(bytes, request, *settings, {});
        FUZZ_CHECK(result.ok(), "compression failed: " + result.error().message);
        packed[thread] = std::move(*result);
    }
    FUZZ_CHECK(packed[0] == packed[1], "the match-finder thread changed the stream");

    CheckLoaderDecodes(packed[1], package::EncodeLzmaProperties(*settings), program, programSize,
                       inPiece, outPiece);
    return 0;
}
