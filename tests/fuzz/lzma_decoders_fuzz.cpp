// The LZMA decoders side by side: the loader's (extract::PieceDecoder, the LZMA SDK's LzmaDec as
// the loader and stubpack set it up), liblzma held to the same rules through its raw LZMA1
// decoder and through its .lzma decoder (bench/liblzma_piece_decoder.h, the decoders of stubpack
// and of the loader before), and LzmaDec driven apart from the loader (bench/sdk_decoder.h), in
// pieces and in one call. On every input they must decode the same bytes or all refuse it: the
// properties taken, the window, and the clean end at UnpackedSize.
//
// Input (little-endian):
//   0-4  the package's LzmaProperties (properties byte, dictionary size)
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
#include "extract/core/lzma_setup.h"
#include "extract/payload_decoding.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/sim/simulated_windows.h"

namespace {

constexpr std::size_t kFixedBytes = 12;

struct Outcome {
    bool accepted = false;
    std::vector<std::uint8_t> bytes;
};

// Drives a decoder as DecodePayload does: a new compressed piece when the last one is used up,
// `lastInput` with the last piece, decoded pieces appended; accepted only when it finished with
// exactly `unpackedSize` bytes.
// The loader reads its pieces as extract::NextPackedPiece says; the SDK's decoder is given
// plain pieces, and must not mind where they split the stream.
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
    }
    FUZZ_CHECK(false, "a decoder neither finished nor failed");
    return outcome;
}

struct LoaderStep {
    std::size_t consumed;
    const std::uint8_t* output;
    std::size_t produced;
    extract::PieceDecoder::State state;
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
    const std::uint32_t unpackedSize = (data[5] | (data[6] << 8) | (data[7] << 16)) & 0xFFFFF;
    const std::size_t loaderIn = (data[8] + 1) * 64u, loaderOut = (data[9] + 1) * 64u;
    const std::size_t sdkIn = data[10] + 1u, sdkOut = (data[11] + 1) * 256u;
    const std::uint8_t* stream = data + kFixedBytes;
    const std::size_t streamSize = size - kFixedBytes;

    // A step of a decoder with extract::PieceDecoder's interface: its output in the piece given.
    const auto pieceStep = [](auto& d, const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                              std::size_t room, bool last) {
        const extract::PieceDecoder::Step step = d.Decode(in, n, out, room, last);
        return LoaderStep{step.consumed, nullptr, step.produced, step.state};
    };

    sim::Reset();  // the loader's decoder takes its memory from the simulated heap
    extract::PieceDecoder loader(extract::LoaderHeap());
    const Outcome loaderOutcome = DecodeInPieces(loader, properties, unpackedSize, stream,
                                                 streamSize, loaderIn, loaderOut, true, pieceStep);

    // liblzma in the loader's compressed pieces (it must get an end marker in one call, which
    // extract::NextPackedPiece sees to), its output in other pieces than the loader's.
    bench::LiblzmaPieceDecoder reference;
    const Outcome liblzma = DecodeInPieces(reference, properties, unpackedSize, stream, streamSize,
                                           loaderIn, sdkOut, true, pieceStep);

    // liblzma's raw decoder with the same properties, in the same pieces.
    bench::LiblzmaPieceDecoder raw(bench::LiblzmaPieceDecoder::Entry::kRaw);
    const Outcome liblzmaRaw = DecodeInPieces(raw, properties, unpackedSize, stream, streamSize,
                                              loaderIn, sdkOut, true, pieceStep);

    bench::SdkDecoder copying;
    const Outcome sdkCopying = DecodeInPieces(
        copying, properties, unpackedSize, stream, streamSize, sdkIn, sdkOut, false,
        [](bench::SdkDecoder& d, const std::uint8_t* in, std::size_t n, std::uint8_t* out,
           std::size_t room, bool last) { return d.Decode(in, n, out, room, last); });

    bench::SdkDecoder inPlace;
    const Outcome sdkInPlace = DecodeInPieces(
        inPlace, properties, unpackedSize, stream, streamSize, loaderIn, sdkOut, false,
        [](bench::SdkDecoder& d, const std::uint8_t* in, std::size_t n, std::uint8_t*,
           std::size_t room, bool last) { return d.DecodeInPlace(in, n, room, last); });

    Outcome oneCall;
    oneCall.bytes.resize(unpackedSize);
    oneCall.accepted =
        bench::DecodeSdkOneCall(properties, unpackedSize, stream, streamSize, oneCall.bytes.data());

    const std::string seen =
        Describe("liblzma", liblzma) + ", " + Describe("liblzma raw", liblzmaRaw) + ", " +
        Describe("loader", loaderOutcome) + ", " + Describe("SDK copying", sdkCopying) + ", " +
        Describe("SDK in place", sdkInPlace) + ", " + Describe("SDK one call", oneCall);
    for (const Outcome* sdk : {&liblzmaRaw, &loaderOutcome, &sdkCopying, &sdkInPlace,
                               static_cast<const Outcome*>(&oneCall)}) {
        FUZZ_CHECK(sdk->accepted == liblzma.accepted, seen);
        if (liblzma.accepted) FUZZ_CHECK(sdk->bytes == liblzma.bytes, seen);
    }
    if (liblzma.accepted) FUZZ_CHECK(liblzma.bytes.size() == unpackedSize, seen);
    return 0;
}
