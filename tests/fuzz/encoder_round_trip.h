// stubpack's encoder against the loader's driver, for the fuzz targets of both stream forms:
// whatever the program's bytes and the settings, the stream stubpack makes must decode in the
// loader, piece by piece and into one block, to exactly those bytes with the stream's end there;
// the match-finder thread must not change one byte of it; and an LZMA2 stream is never more
// than the program and its chunks' headers (what does not compress is stored).
//
// Input:
//   0    preset: the level (0 to 9) is the byte modulo 10; bit 7 asks for the extreme preset
//   1    dictionary: 4 KiB shifted left by bits 0-2 (4 KiB to 512 KiB), plus bits 3-7 times 37
//        bytes, so that sizes which are no power of two come too
//   2    lc (modulo 5) and lp (the byte / 5, modulo 5); lp is cut down so that lc + lp <= 4
//   3    pb (modulo 5); bit 4: an end marker (LZMA1 only)
//   4    the loader's compressed piece size - 1, in 64-byte steps (64 bytes to 16 KiB)
//   5    the loader's decoded piece size - 1, in 64-byte steps
//   then the program.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "compression.h"
#include "package/package_layout.h"
#include "tests/fuzz/driver_decoding.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/sim/simulated_windows.h"

namespace fuzz {

inline int EncoderRoundTrip(const std::uint8_t* data, std::size_t size, package::StreamForm form) {
    constexpr std::size_t kFixedBytes = 6;
    if (size < kFixedBytes) return 0;
    stubpack::LzmaRequest request;
    request.form = form;
    request.preset = {data[0] % 10u, (data[0] & 0x80) != 0};
    request.dictionarySize = (4096u << (data[1] & 7)) + (data[1] >> 3) * 37u;
    const std::uint32_t lc = data[2] % 5u;
    request.lc = lc;
    request.lp = std::min((data[2] / 5u) % 5u, 4 - lc);
    request.pb = data[3] % 5u;
    request.endMarker = form == package::StreamForm::kLzma1 && (data[3] & 0x10) != 0;
    const extract::PieceSizes pieces{(data[4] + 1u) * 64u, (data[5] + 1u) * 64u};
    const std::span<const std::uint8_t> program(data + kFixedBytes, size - kFixedBytes);

    auto settings = stubpack::ResolveLzmaSettings(request);
    FUZZ_CHECK(settings.ok(), "settings refused: " + settings.error().message);

    std::vector<std::uint8_t> packed[2];
    for (const bool thread : {false, true}) {
        request.matchFinderThread = thread;
        auto result = stubpack::CompressPayload(program, request, *settings, {});
        FUZZ_CHECK(result.ok(), "compression failed: " + result.error().message);
        packed[thread] = std::move(*result);
    }
    FUZZ_CHECK(packed[0] == packed[1], "the match-finder thread changed the stream");
    if (form == package::StreamForm::kLzma2) {
        // A stored chunk holds at most 64 KiB behind its 3-byte header; the end byte follows.
        const std::size_t bound = program.size() + 3 * ((program.size() + 65535) / 65536) + 1;
        FUZZ_CHECK(packed[1].size() <= bound, "the LZMA2 stream is larger than the program stored");
    }

    const auto properties = stubpack::PackageProperties(form, *settings);
    const auto unpacked = static_cast<std::uint32_t>(program.size());
    for (const extract::DecodedTo into :
         {extract::DecodedTo::kPieces, extract::DecodedTo::kOneBlock}) {
        sim::Reset();  // the loader's driver takes its memory from the simulated heap
        const DriverOutcome decoded =
            DecodeWithDriver(properties, packed[1], unpacked, into, pieces);
        FUZZ_CHECK(decoded.accepted, "the loader refuses the stream stubpack wrote (" +
                                         std::to_string(decoded.bytes.size()) + " of " +
                                         std::to_string(unpacked) + " bytes)");
        FUZZ_CHECK(
            std::equal(decoded.bytes.begin(), decoded.bytes.end(), program.begin(), program.end()),
            "the loader decodes other bytes");
    }
    return 0;
}

}  // namespace fuzz
