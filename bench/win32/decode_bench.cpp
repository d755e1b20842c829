// decode_bench.exe: decoding under wine with stub32.exe's own code, platform layer and liblzma.
// FILE is a .lzma file, which then serves as the package (the stream starts at offset 13), or a
// package, whose 32-bit setup program is decoded. It is opened once, as the loader opens its
// package once, and handed to DecodePayload, which positions it.
//
//   decode_bench.exe --rates FILE.lzma [RUNS]
//       times, over RUNS rounds (default 15), in which they take turns so that a drift of the
//       machine weighs on all:
//         DecodePayload   the loader's stage: the copy created in the temporary folder, the
//                         compressed bytes read in pieces and decoded: up to 4 MiB straight into
//                         the block its proof keeps (extract::CopyProof), written to the copy in
//                         one call; beyond, each piece written to the copy and added to the
//                         proof's SHA-256 digest; then the copy discarded;
//         Extraction      the same, and the copy proven (read back through the guard handle and
//                         compared with what was written) before it is closed and deleted;
//         PieceDecoder    the loader's stream driver alone, from memory, in the same pieces;
//         GrowingStream   the loader's first form: the whole program decoded into one block that
//                         grows by 128 KiB steps;
//         LiblzmaFloor    liblzma alone, from memory into one buffer allocated beforehand;
//         FloorThenWrite  the floor, then the decoded bytes written to a new file in the
//                         temporary folder in pieces, closed and deleted;
//         WriteCopy       that write alone (create, write, close, delete);
//         Digest          the SHA-256 digest (extract::Sha256) of the decoded bytes in pieces,
//                         what the proof takes twice for a program over 4 MiB;
//         PackageRead     the compressed bytes read from the package file in pieces.
//       First, as for --floor, the digest's path: sha256 path=sha-instructions|portable agree=1
//       (agree: both paths gave the same digest of the same bytes). One line each: decode
//       method=NAME unpacked=N packed=M runs=R median_ms=X best_ms=Y
//       median_mbps=Z (decoded bytes, MB = 10^6 bytes); then the median over the rounds of one
//       method's rate against another's in the same round:
//       paired method=NAME to=OTHER median_rate_ratio=R.
//
//   decode_bench.exe --decoders FILE [RUNS]
//       (LZMA1 files only: LzmaDec alone takes no LZMA2; every other mode decodes both forms)
//       liblzma against the LZMA SDK's LzmaDec (bench/sdk_decoder.h, held to the loader's rules)
//       on the same stream, RUNS rounds (default 3), the methods taking turns; in pieces the
//       compressed bytes are read from the file in 256 KiB pieces, the output is 256 KiB pieces:
//         LiblzmaPieces   liblzma as the loader had it (bench/liblzma_piece_decoder.h), into
//                         one piece buffer;
//         SdkPieces       LzmaDec, the pieces handed out where they lie in its window;
//         SdkPiecesCopy   LzmaDec, each piece copied into one piece buffer, as the loader's
//                         driver (extract::StreamDriver) does;
//         LiblzmaOneCall  liblzma in one call from memory into the whole output (the floor);
//         SdkOneCall      LzmaDecode in one call from memory into the whole output.
//       The one-call pair only where the compressed and the decoded program fit in memory
//       together. Every method's output is checked against the first's (in pieces: its
//       SHA-256 digest). One line each as for --floor (kind "decoders"), then the median over
//       the rounds of the SDK's time over liblzma's in the same round (below 1: LzmaDec is
//       faster): paired method=NAME to=OTHER median_time_ratio=R, for SdkPieces and
//       SdkPiecesCopy to LiblzmaPieces and SdkOneCall to LiblzmaOneCall.
//
//   decode_bench.exe --run payload|growing FILE.lzma
//       one run in a fresh process: "payload" is the loader's extraction (the copy created,
//       DecodePayload, ProveTemporaryCopy, the copy closed and deleted); "growing" the first
//       form (the compressed bytes read into one block, decoded into a growing block, written to
//       the copy, closed, deleted). One line, with the working set (GetProcessMemoryInfo) before
//       and its peak (wine keeps no count of private bytes; every byte taken is also written):
//       run mode=M unpacked=N packed=P ms=X decode_ms=D start_working_set=B peak_working_set=B
//
//   decode_bench.exe --floor FILE.lzma [RUNS]
//       for programs too large to hold: everything in pieces, the compressed bytes read from the
//       file, RUNS rounds (default 1), the methods taking turns:
//         FloorPieces        liblzma alone, the output into one piece buffer, nothing written;
//         WriteFile          UnpackedSize bytes written from one piece buffer to a new file in
//                            the temporary folder, closed (the delete timed apart: delete_ms);
//         FloorPiecesToFile  liblzma alone, each piece written to a new file, closed, deleted;
//         Digest             the digest of UnpackedSize bytes, in pieces, on the path the
//                            loader takes here;
//         Extraction         the loader's extraction, as above;
//         DigestPortable     the digest again, forced onto the portable path.
//       One line each: floor method=NAME unpacked=N packed=M runs=R median_ms=X best_ms=Y
//       median_mbps=Z [delete_median_ms=D].
//
// Exit code 1 when a file cannot be read or decoded (a decoding that fails inside DecodePayload
// ends the process in the loader's own read-error message), 2 on wrong usage.
// psapi.h needs the Windows types that windows_api.h brings, so it comes after it.
// clang-format off
#define PSAPI_VERSION 2
#include "platform/win32/windows_api.h"  // windows.h, without the A/W macros of our names
#include <psapi.h>
// clang-format on

#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include "bench/decoders.h"
#include "bench/liblzma_piece_decoder.h"
#include "bench/sdk_decoder.h"
#include "bench/win32/timing.h"
#include "extract/core/sha256.h"
#include "extract/payload_decoding.h"
#include "extract/temporary_copy.h"
#include "handoff/command_line/command_line.h"
#include "platform/platform.h"
#include "runtime/memory.h"
#include "runtime/progress.h"

namespace {

constexpr std::uint32_t kLzmaFileHeaderSize = 13;
constexpr std::uint32_t kPiece = extract::kDecodedPieceSize;

struct Input {
    std::u16string path;
    platform::Handle file = platform::kInvalidHandle;
    bench::LzmaProperties properties{};
    package::VariantRecord variant;  // the stream inside the file
};

// A .lzma file, or a package: then its 32-bit setup program's stream, found through the loader
// header and the package header as the loader finds it.
bool OpenInput(const wchar_t* path, Input& input) {
    input.path = reinterpret_cast<const char16_t*>(path);
    const platform::Handle file = platform::OpenFileForReading(input.path);
    if (file == platform::kInvalidHandle) return false;
    input.file = file;
    std::uint8_t start[package::kLoaderHeaderEnd];
    if (platform::ReadFile(file, start, sizeof(start)) != sizeof(start)) return false;
    const platform::FileSize fileSize = platform::GetFileSize(file);
    if (fileSize.high != 0) return false;
    if (start[0] == 'M' && start[1] == 'Z') {
        const package::LoaderHeader loaderHeader =
            package::DecodeLoaderHeader(start + package::kLoaderHeaderOffset);
        std::uint8_t header[package::kPackageHeaderSize];
        platform::PositionFile(file, static_cast<std::int32_t>(loaderHeader.PackageOffset));
        if (platform::ReadFile(file, header, sizeof(header)) != sizeof(header)) return false;
        const package::PackageHeader packageHeader = package::DecodePackageHeader(header);
        input.properties = packageHeader.LzmaProperties;
        input.variant = packageHeader.Setup32;
        return input.variant.Offset != package::kNoVariant &&
               package::VariantFit(input.variant, fileSize.low) == package::Fit::kFits;
    }
    if (package::ReadUint32(start + 9) != 0) return false;
    std::memcpy(input.properties.data(), start, input.properties.size());
    input.variant = {kLzmaFileHeaderSize, fileSize.low - kLzmaFileHeaderSize,
                     package::ReadUint32(start + 5)};
    return true;
}

// The compressed bytes read from the open file in pieces into one buffer, as DecodePayload reads
// them.
class FileSource {
  public:
    explicit FileSource(const Input& input)
        : file_(input.file), left_(input.variant.PackedSize), buffer_(extract::kPackedPieceSize) {
        platform::PositionFile(file_, static_cast<std::int32_t>(input.variant.Offset));
    }
    bench::Span operator()() {
        const std::uint32_t n = std::min<std::uint32_t>(left_, extract::kPackedPieceSize);
        if (n == 0 || platform::ReadFile(file_, buffer_.data(), n) != n) return {};
        left_ -= n;
        return {buffer_.data(), n};
    }

  private:
    platform::Handle file_;
    std::uint32_t left_;
    std::vector<std::uint8_t> buffer_;
};

// A new file in the temporary folder, the loader's copy's neighbour; one left behind by an
// earlier run that ended early goes first.
class ScratchFile {
  public:
    ScratchFile()
        : path_(extract::ChooseTemporaryFolder(handoff::ReadCommandLine()).value +
                u"decode_bench-scratch.bin") {
        platform::DeleteFile(path_);
        file_ = platform::CreateNewFile(path_).file;
    }
    ~ScratchFile() { Close(); }
    bool Open() const { return file_ != platform::kInvalidHandle; }
    bool Write(const std::uint8_t* bytes, std::size_t count) {
        return platform::WriteFile(file_, bytes, static_cast<std::uint32_t>(count)) == count;
    }
    void Close() {
        if (file_ != platform::kInvalidHandle) platform::CloseHandle(file_);
        file_ = platform::kInvalidHandle;
    }
    void Delete() {
        Close();
        platform::DeleteFile(path_);
    }

  private:
    std::u16string path_;
    platform::Handle file_ = platform::kInvalidHandle;
};

// The loader's stage (DecodePayload): the decoding set up, the copy created and filled, as the
// main sequence does it. Returns the writer, still open.
// A stage that stops ends the bench with the stop's exit code: its figures would mean nothing.
template <typename T>
T ValueOrEnd(runtime::Outcome<T> outcome) {
    if (outcome.stop) platform::ExitProcess(outcome.stop.ExitCode());
    return std::move(outcome.value);
}

extract::CopyWriter DecodeIntoCopy(const Input& input, extract::CopyProof& proof) {
    runtime::WorkProgress progress(false, u"", 0);
    extract::PayloadDecoding decoding(input.file, input.variant, input.properties);
    if (const runtime::Stop stop = decoding.SetupStop()) platform::ExitProcess(stop.ExitCode());
    // The copy goes straight into the temporary folder, held for the bench's whole run.
    const std::u16string folder =
        ValueOrEnd(extract::ChooseTemporaryFolder(handoff::ReadCommandLine()));
    static const platform::OwnedFolder held(
        platform::PinFolder(platform::kNoHandle, folder).folder);
    extract::CopyWriter copy =
        ValueOrEnd(extract::CreateTemporaryCopy(held.get(), folder, handoff::AskOwnPath()));
    if (const runtime::Stop stop = decoding.DecodeInto(copy, proof, progress)) {
        platform::ExitProcess(stop.ExitCode());
    }
    return copy;
}

void DecodeAndDiscard(const Input& input) {
    extract::CopyProof proof(input.variant.UnpackedSize);
    extract::CopyWriter copy = DecodeIntoCopy(input, proof);
    extract::DiscardTemporaryCopy(copy);
}

// The loader's extraction: decoding into the copy, then its proof. `decodeSeconds`, when given,
// receives the time up to the end of DecodePayload.
void Extraction(const Input& input, double* decodeSeconds = nullptr) {
    const double start = bench::Seconds();
    extract::CopyProof proof(input.variant.UnpackedSize);
    extract::CopyWriter copy = DecodeIntoCopy(input, proof);
    if (decodeSeconds != nullptr) *decodeSeconds = bench::Seconds() - start;
    runtime::WorkProgress progress(false, u"", 0);
    extract::TemporaryCopy proven =
        ValueOrEnd(extract::ProveTemporaryCopy(copy, proof, input.variant.UnpackedSize, progress));
    proven.guard.Close();
    platform::DeleteFile(proven.path);
}

// Writes `size` bytes from `piece` (kPiece bytes) to a new file, then closes it. False when the
// file could not be made or a write came back short.
bool WriteFromPiece(ScratchFile& file, const std::uint8_t* piece, std::uint32_t size) {
    if (!file.Open()) return false;
    for (std::uint32_t left = size; left != 0;) {
        const std::uint32_t n = std::min(left, kPiece);
        if (!file.Write(piece, n)) return false;
        left -= n;
    }
    file.Close();
    return true;
}

bool WriteInPieces(const std::uint8_t* bytes, std::uint32_t size) {
    ScratchFile file;
    if (!file.Open()) return false;
    for (std::uint32_t done = 0; done < size;) {
        const std::uint32_t n = std::min(size - done, kPiece);
        if (!file.Write(bytes + done, n)) return false;
        done += n;
    }
    file.Delete();
    return true;
}

// Where the digests go, so that their work is not optimised away.
volatile std::uint8_t digestSink;

// The digest of `size` bytes, as the loader takes it (extract::Sha256); `bytes` advances by a
// piece at a time unless `stride` is 0, where the same piece is given again and again.
void DigestInPieces(const std::uint8_t* bytes, std::uint32_t size, std::uint32_t stride,
                    extract::Sha256Path path = extract::FastestSha256Path()) {
    extract::Sha256 digest(extract::CompressorFor(path));
    for (std::uint32_t done = 0; done < size;) {
        const std::uint32_t n = std::min(size - done, kPiece);
        digest.Add(bytes, n);
        bytes += stride == 0 ? 0 : n;
        done += n;
    }
    digestSink = digest.Finish()[0];
}

// Which path the loader's digest takes on this processor, and that both paths agree here.
bool ReportSha256Path() {
    std::vector<std::uint8_t> bytes(3 * kPiece + 77);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    extract::Sha256 loaders;
    extract::Sha256 portable(extract::CompressorFor(extract::Sha256Path::kPortable));
    loaders.Add(bytes.data(), bytes.size());
    portable.Add(bytes.data(), bytes.size());
    const bool agree = loaders.Finish() == portable.Finish();
    const bool instructions = extract::FastestSha256Path() == extract::Sha256Path::kShaInstructions;
    std::printf("sha256 path=%s agree=%d\n", instructions ? "sha-instructions" : "portable",
                agree ? 1 : 0);
    return agree;
}

void ReadCompressed(const Input& input) {
    FileSource source(input);
    while (source().size != 0) {
    }
}

void Report(const char* kind, const char* method, const Input& input, int runs,
            const bench::Timings& timings, const char* extra = "") {
    std::printf(
        "%s method=%s unpacked=%u packed=%u runs=%d median_ms=%.3f best_ms=%.3f "
        "median_mbps=%.2f%s\n",
        kind, method, input.variant.UnpackedSize, input.variant.PackedSize, runs,
        timings.median * 1e3, timings.best * 1e3, input.variant.UnpackedSize / 1e6 / timings.median,
        extra);
}

void ReportPaired(const char* method, const char* to, const bench::Timings& methodTimes,
                  const bench::Timings& toTimes) {
    // Rates against the other's, round by round: the other's time over this one's.
    std::printf("paired method=%s to=%s median_rate_ratio=%.4f\n", method, to,
                bench::PairedRatio(toTimes, methodTimes));
}

int Rates(const Input& input, int runs) {
    if (!ReportSha256Path()) return 1;
    const std::uint32_t unpacked = input.variant.UnpackedSize;
    std::vector<std::uint8_t> in(input.variant.PackedSize);
    platform::PositionFile(input.file, static_cast<std::int32_t>(input.variant.Offset));
    const bool read = platform::ReadFile(input.file, in.data(), input.variant.PackedSize) ==
                      input.variant.PackedSize;
    std::vector<std::uint8_t> out(unpacked, 1);
    std::vector<std::uint8_t> piece(kPiece);

    // Every decoder must decode the same bytes, or the comparison means nothing: the floor's
    // output against the piece decoder's, the growing block's and the copy DecodePayload wrote
    // (whose proof reads it back against what was written).
    std::vector<std::uint8_t> pieces;
    const auto keep = [&](const std::uint8_t* bytes, std::size_t count) {
        pieces.insert(pieces.end(), bytes, bytes + count);
        return true;
    };
    bench::GrowingBlock growing;
    extract::CopyProof written(input.variant.UnpackedSize);
    extract::CopyWriter copy = DecodeIntoCopy(input, written);
    copy.file.Close();
    std::vector<std::uint8_t> copied(unpacked + 1);
    const platform::Handle copyFile = platform::OpenFileForReading(copy.path);
    const std::uint32_t copiedSize =
        platform::ReadFile(copyFile, copied.data(), static_cast<std::uint32_t>(copied.size()));
    platform::CloseHandle(copyFile);
    platform::DeleteFile(copy.path);
    copied.resize(copiedSize);
    if (!read ||
        !bench::DecodeFloor(input.properties, unpacked, in.data(), in.size(), out.data()) ||
        !bench::DecodeWithPieceDecoder(input.properties, unpacked, in.size(),
                                       bench::MemorySource(in.data(), in.size()), piece.data(),
                                       piece.size(), keep) ||
        !bench::DecodeIntoGrowingStream(input.properties, unpacked, in.data(), in.size(),
                                        growing) ||
        pieces != out || copied != out ||
        std::memcmp(growing.Memory(), out.data(), out.size()) != 0 ||
        !WriteInPieces(out.data(), unpacked)) {
        std::puts("decode_bench: the decoders disagree, or the copy cannot be written");
        return 1;
    }

    const auto drop = [](const std::uint8_t*, std::size_t) { return true; };
    using Body = std::function<void()>;
    const std::array<bench::Timings, 9> timings = bench::TimeInterleaved<9, Body>(
        runs,
        {[&] { DecodeAndDiscard(input); }, [&] { Extraction(input); },
         [&] {
             bench::DecodeWithPieceDecoder(input.properties, unpacked, in.size(),
                                           bench::MemorySource(in.data(), in.size()), piece.data(),
                                           piece.size(), drop);
         },
         [&] {
             bench::GrowingBlock block;
             bench::DecodeIntoGrowingStream(input.properties, unpacked, in.data(), in.size(),
                                            block);
         },
         [&] { bench::DecodeFloor(input.properties, unpacked, in.data(), in.size(), out.data()); },
         [&] {
             bench::DecodeFloor(input.properties, unpacked, in.data(), in.size(), out.data());
             WriteInPieces(out.data(), unpacked);
         },
         [&] { WriteInPieces(out.data(), unpacked); },
         [&] { DigestInPieces(out.data(), unpacked, kPiece); }, [&] { ReadCompressed(input); }});
    static const char* const kNames[] = {"DecodePayload", "Extraction",   "PieceDecoder",
                                         "GrowingStream", "LiblzmaFloor", "FloorThenWrite",
                                         "WriteCopy",     "Digest",       "PackageRead"};
    for (std::size_t i = 0; i < timings.size(); ++i) {
        Report("decode", kNames[i], input, runs, timings[i]);
    }
    ReportPaired("PieceDecoder", "LiblzmaFloor", timings[2], timings[4]);
    ReportPaired("DecodePayload", "LiblzmaFloor", timings[0], timings[4]);
    ReportPaired("DecodePayload", "FloorThenWrite", timings[0], timings[5]);
    ReportPaired("Extraction", "FloorThenWrite", timings[1], timings[5]);
    return 0;
}

int Floor(const Input& input, int runs) {
    const std::uint32_t unpacked = input.variant.UnpackedSize;
    std::vector<std::uint8_t> piece(kPiece);
    std::vector<std::uint8_t> pattern(kPiece);
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const auto drop = [](const std::uint8_t*, std::size_t) { return true; };

    if (!ReportSha256Path()) return 1;
    constexpr int kMethods = 6;
    std::array<std::vector<double>, kMethods> seconds;
    std::vector<double> deletes;
    bool ok = true;
    for (int round = 0; round < runs && ok; ++round) {
        double start = bench::Seconds();
        ok = bench::DecodeFloorInPieces(input.properties, unpacked, FileSource(input), piece.data(),
                                        piece.size(), drop);
        seconds[0].push_back(bench::Seconds() - start);

        {
            ScratchFile file;
            start = bench::Seconds();
            ok = WriteFromPiece(file, pattern.data(), unpacked) && ok;
            seconds[1].push_back(bench::Seconds() - start);
            start = bench::Seconds();
            file.Delete();
            deletes.push_back(bench::Seconds() - start);
        }

        start = bench::Seconds();
        {
            ScratchFile file;
            ok = file.Open() &&
                 bench::DecodeFloorInPieces(input.properties, unpacked, FileSource(input),
                                            piece.data(), piece.size(),
                                            [&](const std::uint8_t* bytes, std::size_t n) {
                                                return file.Write(bytes, n);
                                            }) &&
                 ok;
            file.Delete();
        }
        seconds[2].push_back(bench::Seconds() - start);

        start = bench::Seconds();
        DigestInPieces(pattern.data(), unpacked, 0);
        seconds[3].push_back(bench::Seconds() - start);

        start = bench::Seconds();
        Extraction(input);
        seconds[4].push_back(bench::Seconds() - start);

        start = bench::Seconds();
        DigestInPieces(pattern.data(), unpacked, 0, extract::Sha256Path::kPortable);
        seconds[5].push_back(bench::Seconds() - start);
    }
    if (!ok) {
        std::puts("decode_bench: the floor could not decode the file, or a write failed");
        return 1;
    }
    static const char* const kNames[] = {"FloorPieces", "WriteFile",  "FloorPiecesToFile",
                                         "Digest",      "Extraction", "DigestPortable"};
    for (int i = 0; i < kMethods; ++i) {
        char extra[64] = "";
        if (i == 1) {
            std::snprintf(extra, sizeof(extra), " delete_median_ms=%.3f",
                          bench::Summary(deletes).median * 1e3);
        }
        Report("floor", kNames[i], input, runs, bench::Summary(seconds[i]), extra);
    }
    return 0;
}

// The digest of a decoding in pieces, and whether it ended with exactly UnpackedSize bytes.
struct PiecesResult {
    bool ok = false;
    std::array<std::uint8_t, 32> digest{};
};

template <typename Decode>
PiecesResult DecodeFileInPieces(const Input& input, bool digest, Decode decode) {
    extract::Sha256 sha;
    FileSource source(input);
    PiecesResult result;
    result.ok = decode(source, [&](const std::uint8_t* bytes, std::size_t n) {
        if (digest) sha.Add(bytes, static_cast<std::uint32_t>(n));
        return true;
    });
    if (digest) {
        const auto value = sha.Finish();
        std::copy(value.begin(), value.end(), result.digest.begin());
    }
    return result;
}

// LzmaDec in pieces from `source`, each piece handed to `sink` where it lies in the window, or
// (`copy`) copied into `piece` first.
template <typename Source, typename Sink>
bool DecodeWithSdk(const Input& input, Source&& source, std::uint8_t* piece, bool copy,
                   Sink&& sink) {
    bench::SdkDecoder decoder;
    const std::uint32_t unpacked = input.variant.UnpackedSize;
    if (!decoder.Begin(input.properties, unpacked)) return false;
    std::uint32_t packedLeft = unpacked == 0 ? 0 : input.variant.PackedSize;
    bench::Span in;
    std::uint64_t produced = 0;
    bench::SdkDecoder::State state = bench::SdkDecoder::State::kMore;
    while (state == bench::SdkDecoder::State::kMore) {
        if (in.size == 0 && packedLeft != 0) {
            in = source();
            if (in.size == 0) return false;
            packedLeft -= std::min<std::uint32_t>(packedLeft, static_cast<std::uint32_t>(in.size));
        }
        const bench::SdkDecoder::Step step =
            copy ? decoder.Decode(in.data, in.size, piece, kPiece, packedLeft == 0)
                 : decoder.DecodeInPlace(in.data, in.size, kPiece, packedLeft == 0);
        in.data += step.consumed;
        in.size -= step.consumed;
        state = step.state;
        if (step.produced != 0) {
            if (!sink(step.output, step.produced)) return false;
            produced += step.produced;
        }
    }
    return state == bench::SdkDecoder::State::kFinished && produced == unpacked;
}

int Decoders(const Input& input, int runs) {
    const std::uint32_t unpacked = input.variant.UnpackedSize;
    const std::uint32_t packed = input.variant.PackedSize;
    std::vector<std::uint8_t> piece(kPiece);
    const auto liblzmaPieces = [&](bool digest) {
        return DecodeFileInPieces(input, digest, [&](FileSource& source, auto sink) {
            return bench::DecodeWithPieceDecoder<bench::LiblzmaPieceDecoder>(
                input.properties, unpacked, packed, source, piece.data(), piece.size(), sink);
        });
    };
    const auto sdkPieces = [&](bool digest, bool copy) {
        return DecodeFileInPieces(input, digest, [&](FileSource& source, auto sink) {
            return DecodeWithSdk(input, source, piece.data(), copy, sink);
        });
    };
    // The one-call pair needs both programs in memory at once.
    auto* in = static_cast<std::uint8_t*>(std::malloc(std::max(packed, 1u)));
    auto* out = in == nullptr ? nullptr : static_cast<std::uint8_t*>(std::malloc(unpacked + 1u));
    const bool oneCall = out != nullptr;
    if (oneCall) {
        platform::PositionFile(input.file, static_cast<std::int32_t>(input.variant.Offset));
        if (platform::ReadFile(input.file, in, packed) != packed) return 1;
    }

    // All must decode the same bytes.
    const PiecesResult reference = liblzmaPieces(true);
    const PiecesResult sdk = sdkPieces(true, false);
    const PiecesResult sdkCopy = sdkPieces(true, true);
    bool same = reference.ok && sdk.ok && sdkCopy.ok && sdk.digest == reference.digest &&
                sdkCopy.digest == reference.digest;
    if (same && oneCall) {
        extract::Sha256 sha;
        same = bench::DecodeFloor(input.properties, unpacked, in, packed, out);
        sha.Add(out, unpacked);
        const auto floorDigest = sha.Finish();
        std::memset(out, 0, unpacked);
        extract::Sha256 sdkSha;
        same = same && bench::DecodeSdkOneCall(input.properties, unpacked, in, packed, out);
        sdkSha.Add(out, unpacked);
        const auto sdkDigest = sdkSha.Finish();
        same = same &&
               std::equal(floorDigest.begin(), floorDigest.end(), reference.digest.begin()) &&
               std::equal(sdkDigest.begin(), sdkDigest.end(), reference.digest.begin());
    }
    if (!same) {
        std::puts("decode_bench: liblzma and LzmaDec disagree, or one could not decode the file");
        return 1;
    }

    static const char* const kNames[] = {"LiblzmaPieces", "SdkPieces", "SdkPiecesCopy",
                                         "LiblzmaOneCall", "SdkOneCall"};
    const int methods = oneCall ? 5 : 3;
    std::array<std::vector<double>, 5> seconds;
    for (int round = 0; round < runs; ++round) {
        for (int m = 0; m < methods; ++m) {
            const double start = bench::Seconds();
            switch (m) {
                case 0:
                    liblzmaPieces(false);
                    break;
                case 1:
                    sdkPieces(false, false);
                    break;
                case 2:
                    sdkPieces(false, true);
                    break;
                case 3:
                    bench::DecodeFloor(input.properties, unpacked, in, packed, out);
                    break;
                default:
                    bench::DecodeSdkOneCall(input.properties, unpacked, in, packed, out);
            }
            seconds[m].push_back(bench::Seconds() - start);
        }
    }
    std::free(out);
    std::free(in);
    std::array<bench::Timings, 5> timings;
    for (int m = 0; m < methods; ++m) {
        timings[m] = bench::Summary(seconds[m]);
        Report("decoders", kNames[m], input, runs, timings[m]);
    }
    // As a time ratio, SDK over liblzma: below 1 where LzmaDec is faster.
    const auto paired = [&](int a, int b) {
        std::printf("paired method=%s to=%s median_time_ratio=%.4f\n", kNames[a], kNames[b],
                    bench::PairedRatio(timings[a], timings[b]));
    };
    paired(1, 0);
    paired(2, 0);
    if (oneCall) paired(4, 3);
    return 0;
}

PROCESS_MEMORY_COUNTERS MemoryCounters() {
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
    return counters;
}

// The first form: everything in memory, the copy written in one call.
bool GrowingRun(const Input& input) {
    const std::uint32_t packed = input.variant.PackedSize;
    auto* in = static_cast<std::uint8_t*>(runtime::AllocateBlock(packed));
    platform::PositionFile(input.file, static_cast<std::int32_t>(input.variant.Offset));
    bool ok = platform::ReadFile(input.file, in, packed) == packed;
    {
        bench::GrowingBlock decoded;
        ok = ok && bench::DecodeIntoGrowingStream(input.properties, input.variant.UnpackedSize, in,
                                                  packed, decoded);
        ScratchFile file;
        ok = ok && file.Open() && file.Write(decoded.Memory(), decoded.Size());
        file.Delete();
    }
    runtime::FreeBlock(in);
    return ok;
}

int OneRun(const Input& input, bool payload) {
    const SIZE_T startWorkingSet = MemoryCounters().WorkingSetSize;
    const double start = bench::Seconds();
    double decodeSeconds = 0;
    if (payload) {
        Extraction(input, &decodeSeconds);
    } else if (!GrowingRun(input)) {
        return 1;
    }
    const double seconds = bench::Seconds() - start;
    if (!payload) decodeSeconds = seconds;

    const PROCESS_MEMORY_COUNTERS counters = MemoryCounters();
    std::printf(
        "run mode=%s unpacked=%u packed=%u ms=%.3f decode_ms=%.3f start_working_set=%lu "
        "peak_working_set=%lu\n",
        payload ? "payload" : "growing", input.variant.UnpackedSize, input.variant.PackedSize,
        seconds * 1e3, decodeSeconds * 1e3, static_cast<unsigned long>(startWorkingSet),
        static_cast<unsigned long>(counters.PeakWorkingSetSize));
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Input input;
    if (argc >= 3 && std::wcscmp(argv[1], L"--rates") == 0) {
        if (!OpenInput(argv[2], input)) return 1;
        return Rates(input, argc > 3 ? std::max(1, _wtoi(argv[3])) : 15);
    }
    if (argc >= 3 && std::wcscmp(argv[1], L"--floor") == 0) {
        if (!OpenInput(argv[2], input)) return 1;
        return Floor(input, argc > 3 ? std::max(1, _wtoi(argv[3])) : 1);
    }
    if (argc >= 3 && std::wcscmp(argv[1], L"--decoders") == 0) {
        if (!OpenInput(argv[2], input)) return 1;
        return Decoders(input, argc > 3 ? std::max(1, _wtoi(argv[3])) : 3);
    }
    if (argc == 4 && std::wcscmp(argv[1], L"--run") == 0) {
        const bool payload = std::wcscmp(argv[2], L"payload") == 0;
        if (!payload && std::wcscmp(argv[2], L"growing") != 0) return 2;
        if (!OpenInput(argv[3], input)) return 1;
        return OneRun(input, payload);
    }
    std::puts(
        "usage: decode_bench.exe --rates FILE.lzma [RUNS]\n"
        "       decode_bench.exe --floor FILE.lzma [RUNS]\n"
        "       decode_bench.exe --decoders FILE [RUNS]\n"
        "       decode_bench.exe --run payload|growing FILE.lzma");
    return 2;
}
