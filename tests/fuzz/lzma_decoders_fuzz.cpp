// The LZMA decoders side by side: the loader's (extract::StreamDriver on the LZMA SDK's LzmaDec
// and Lzma2Dec, in pieces and into one block as the loader uses it), liblzma held to the same
// rules through its raw decoder (LZMA1 or LZMA2) and, for LZMA1, its .lzma decoder
// (bench/liblzma_piece_decoder.h, the decoders of stubpack and of the loader before), and, for
// LZMA1, LzmaDec driven apart from the loader (bench/sdk_decoder.h), in pieces and in one call.
// On every input they must decode the same bytes or all refuse it: the properties taken, the
// window, and the clean end at UnpackedSize (for LZMA2 with its end byte and no byte behind it).
//
// Input (little-endian):
//   0-4  the package's LzmaProperties (properties byte or 255 for LZMA2, dictionary size)
//   5-7  UnpackedSize: the low 20 bits (at most 1 MiB - 1, so that a window stays small)
//   8    the loader's compressed piece size - 1, in 64-byte steps (1 to 16,384 bytes)
//   9    the loader's decoded piece size - 1, in 64-byte steps
//   10   the SDK's compressed piece size - 1 (1 to 256 bytes: many small steps)
//   11   the SDK's decoded piece size - 1, in 256-byte steps
//   then the compressed stream.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/liblzma_piece_decoder.h"
#include "bench/sdk_decoder.h"
#include "tests/fuzz/driver_decoding.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/sim/simulated_windows.h"

namespace {

constexpr std::size_t kFixedBytes = 12;

struct Outcome {
    bool accepted = false;
    std::vector<std::uint8_t> bytes;
};

// Drives a reference decoder as the loader's driver reads: a new compressed piece when the last
// one is used up, `lastInput` with the last piece, decoded pieces appended; accepted only when
// it finished with exactly `unpackedSize` bytes. liblzma gets its pieces as
// extract::NextPackedPiece cuts them; the SDK's decoder is given plain pieces, and must not mind
// where they split the stream.
template <typename Decoder, typename Decode>
Outcome DecodeInPieces(Decoder& decoder, const extract::LzmaPropertyBytes& properties,
                       std::uint32_t unpackedSize, const std::uint8_t* in, std::size_t inSize,
                       std::size_t inPiece, std::size_t outPiece, bool loaderPieces,
                       Decode decode) {
    Outcome outcome;
    if (!decoder.Begin(properties, unpackedSize)) return outcome;
    std::vector<std::uint8_t> piece(outPiece);
    std::size_t given = 0;
    std::size_t available = 0;
    const std::uint8_t* next = in;
    // Bounded: each round consumes or produces, or the decoder must say it is stuck.
    for (std::size_t rounds = 0; rounds < 4 * (inSize + unpackedSize) + 16; ++rounds) {
        if (available == 0 && given < inSize) {
            const std::size_t n =
                loaderPieces ? extract::NextPackedPiece(static_cast<std::uint32_t>(inSize - given),
                                                        static_cast<std::uint32_t>(inPiece))
                             : std::min(inPiece, inSize - given);
            next = in + given;
            available = n;
            given += n;
        }
        const auto step =
            decode(decoder, next, available, piece.data(), piece.size(), given == inSize);
        next += step.consumed;
        available -= step.consumed;
        const std::uint8_t* produced = step.output != nullptr ? step.output : piece.data();
        outcome.bytes.insert(outcome.bytes.end(), produced, produced + step.produced);
        using State = decltype(step.state);
        if (step.state == State::kFinished) {
            outcome.accepted = outcome.bytes.size() == unpackedSize;
            return outcome;
        }
        if (step.state == State::kFailed) return outcome;
        FUZZ_CHECK(outcome.bytes.size() <= unpackedSize, "more bytes than UnpackedSize");
        if (step.consumed == 0 && step.produced == 0 && available == 0 && given == inSize) {
            return outcome;  // no input left and no way on
        }
    }
    FUZZ_CHECK(false, "a decoder neither finished nor failed");
    return outcome;
}

template <typename State>
struct ReferenceStep {
    std::size_t consumed;
    const std::uint8_t* output;
    std::size_t produced;
    State state;
};

std::string Describe(const char* name, const Outcome& outcome) {
    return std::string(name) + (outcome.accepted ? " accepted " : " refused ") +
           std::to_string(outcome.bytes.size()) + " bytes";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kFixedBytes) return 0;
    extract::LzmaPropertyBytes properties;
    std::memcpy(properties.data(), data, properties.size());
    const bool lzma2 = package::StreamFormOf(properties) == package::StreamForm::kLzma2;
    const std::uint32_t unpackedSize = (data[5] | (data[6] << 8) | (data[7] << 16)) & 0xFFFFF;
    const std::uint32_t loaderIn = (data[8] + 1) * 64u, loaderOut = (data[9] + 1) * 64u;
    const std::size_t sdkIn = data[10] + 1u, sdkOut = (data[11] + 1) * 256u;
    const std::span<const std::uint8_t> stream(data + kFixedBytes, size - kFixedBytes);

    // The loader's driver takes its memory from the simulated heap.
    sim::Reset();
    fuzz::DriverOutcome inPieces = fuzz::DecodeWithDriver(
        properties, stream, unpackedSize, extract::DecodedTo::kPieces, {loaderIn, loaderOut});
    fuzz::DriverOutcome inOneBlock = fuzz::DecodeWithDriver(
        properties, stream, unpackedSize, extract::DecodedTo::kOneBlock, {loaderIn, loaderOut});
    const Outcome loaderPieces{inPieces.accepted, std::move(inPieces.bytes)};
    const Outcome loaderBlock{inOneBlock.accepted, std::move(inOneBlock.bytes)};

    // A step of liblzma's decoders: its output in the piece given.
    const auto liblzmaStep = [](bench::LiblzmaPieceDecoder& d, const std::uint8_t* in,
                                std::size_t n, std::uint8_t* out, std::size_t room, bool last) {
        const auto step = d.Decode(in, n, out, room, last);
        return ReferenceStep<bench::LiblzmaPieceDecoder::State>{step.consumed, nullptr,
                                                                step.produced, step.state};
    };
    // liblzma's raw decoder in the loader's compressed pieces (LZMA1 must get an end marker in
    // one call, which extract::NextPackedPiece sees to), its output in other pieces than the
    // loader's.
    bench::LiblzmaPieceDecoder raw(bench::LiblzmaPieceDecoder::Entry::kRaw);
    const Outcome liblzmaRaw = DecodeInPieces(raw, properties, unpackedSize, stream.data(),
                                              stream.size(), loaderIn, sdkOut, true, liblzmaStep);
    std::string seen = Describe("liblzma raw", liblzmaRaw) + ", " +
                       Describe("loader in pieces", loaderPieces) + ", " +
                       Describe("loader in one block", loaderBlock);
    std::vector<const Outcome*> others{&loaderPieces, &loaderBlock};

    // LZMA1 only: liblzma's .lzma decoder, and LzmaDec driven apart from the loader.
    Outcome liblzma, sdkCopying, sdkInPlace, oneCall;
    if (!lzma2) {
        bench::LiblzmaPieceDecoder alone;
        liblzma = DecodeInPieces(alone, properties, unpackedSize, stream.data(), stream.size(),
                                 loaderIn, sdkOut, true, liblzmaStep);
        bench::SdkDecoder copying;
        sdkCopying = DecodeInPieces(
            copying, properties, unpackedSize, stream.data(), stream.size(), sdkIn, sdkOut, false,
            [](bench::SdkDecoder& d, const std::uint8_t* in, std::size_t n, std::uint8_t* out,
               std::size_t room, bool last) { return d.Decode(in, n, out, room, last); });
        bench::SdkDecoder placed;
        sdkInPlace = DecodeInPieces(
            placed, properties, unpackedSize, stream.data(), stream.size(), loaderIn, sdkOut, false,
            [](bench::SdkDecoder& d, const std::uint8_t* in, std::size_t n, std::uint8_t*,
               std::size_t room, bool last) { return d.DecodeInPlace(in, n, room, last); });
        oneCall.bytes.resize(unpackedSize);
        oneCall.accepted = bench::DecodeSdkOneCall(properties, unpackedSize, stream.data(),
                                                   stream.size(), oneCall.bytes.data());
        seen += ", " + Describe("liblzma", liblzma) + ", " + Describe("SDK copying", sdkCopying) +
                ", " + Describe("SDK in place", sdkInPlace) + ", " +
                Describe("SDK one call", oneCall);
        others.insert(others.end(), {&liblzma, &sdkCopying, &sdkInPlace, &oneCall});
    }

    for (const Outcome* other : others) {
        FUZZ_CHECK(other->accepted == liblzmaRaw.accepted, seen);
        if (liblzmaRaw.accepted) FUZZ_CHECK(other->bytes == liblzmaRaw.bytes, seen);
    }
    if (liblzmaRaw.accepted) FUZZ_CHECK(liblzmaRaw.bytes.size() == unpackedSize, seen);
    return 0;
}
