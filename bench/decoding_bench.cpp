// Decoding a setup program four ways, each from the same .lzma file (lzma_file.h):
//
//   DecodePayload   the loader's own stage on the simulated Windows: the copy created, the
//                   compressed bytes read from the package file in pieces, decoded piece by
//                   piece, each piece written to the copy and added to the digest;
//   PieceDecoder    the loader's stream driver alone (extract::StreamDriver), from memory, in the
//   same
//                   pieces, its output into one piece buffer: no file, no digest;
//   GrowingStream   the loader's first form: the whole program decoded into one block that
//                   grows by 128 KiB steps as the output comes;
//   LiblzmaFloor    liblzma alone, decoding into one buffer allocated beforehand: the floor.
//
// Rates are of decoded bytes. With --write FILE the program instead decodes FILE once through
// DecodePayload into the simulated copy and writes the copy to standard output, to be timed as a
// whole process beside other decoders.
//
//   bench_decoding [benchmark flags] FILE.lzma...
//   bench_decoding --write FILE.lzma > decoded
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "bench/decoders.h"
#include "bench/failures.h"
#include "bench/lzma_file.h"
#include "extract/payload_decoding.h"
#include "extract/temporary_copy.h"
#include "handoff/command_line/command_line.h"
#include "runtime/progress.h"
#include "tests/sim/simulated_windows.h"

namespace {

// The simulated machine holds `file` as the package: its raw stream starts at offset 13.
package::VariantRecord StoreAsPackage(const bench::LzmaFile& file) {
    sim::Reset();
    sim::AddFile(sim::State().modulePath, bench::LzmaFileBytes(file));
    return {static_cast<std::uint32_t>(bench::kLzmaFileHeaderSize),
            static_cast<std::uint32_t>(file.stream.size()), file.unpackedSize};
}

// The simulated machine keeps a record of every call; between runs that record is dropped, so
// that it neither grows with the repetitions nor is measured.
void ForgetRecords() {
    sim::Windows& state = sim::State();
    state.writtenCopies.clear();
    state.closes.clear();
    state.deletes.clear();
    state.readSizes.clear();
    state.writeSizes.clear();
}

// The loader's stage (DecodePayload): the decoding set up, the copy created and filled from the
// open package file, as the main sequence does it.
// Returns the writer, still open; nullopt after the read-error or temporary-copy message.
std::optional<extract::CopyWriter> DecodeIntoCopy(platform::Handle packageFile,
                                                  const bench::LzmaFile& file,
                                                  const package::VariantRecord& variant) {
    runtime::WorkProgress progress(false, u"", 0);
    extract::PayloadDecoding decoding(packageFile, variant, file.properties);
    if (decoding.SetupStop()) return std::nullopt;
    extract::CopyProof proof(variant.UnpackedSize);
    const std::u16string folder = extract::ChooseTemporaryFolder(handoff::ReadCommandLine()).value;
    const platform::OwnedFolder held(platform::PinFolder(platform::kNoHandle, folder).folder);
    runtime::Outcome<extract::CopyWriter> copy =
        extract::CreateTemporaryCopy(held.get(), folder, handoff::AskOwnPath());
    if (copy.stop) return std::nullopt;
    if (decoding.DecodeInto(copy.value, proof, progress)) return std::nullopt;
    return std::move(copy.value);
}

// The copy's content, and the copy closed and deleted; empty when the decoding failed.
bench::Bytes DecodedBytes(const bench::LzmaFile& file, const package::VariantRecord& variant) {
    const platform::Handle packageFile = platform::OpenFileForReading(sim::State().modulePath);
    std::optional<extract::CopyWriter> copy = DecodeIntoCopy(packageFile, file, variant);
    platform::CloseHandle(packageFile);
    if (!copy) return {};
    copy->file.Close();
    bench::Bytes bytes = sim::FileContent(copy->path);
    platform::DeleteFile(copy->path);
    ForgetRecords();
    return bytes;
}

void SetRate(benchmark::State& state, const bench::LzmaFile& file) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * file.unpackedSize);
    state.counters["unpacked"] = file.unpackedSize;
    state.counters["packed"] = static_cast<double>(file.stream.size());
}

// What every decoder must give: liblzma's own decoding of the stream.
bool FloorDecoding(const bench::LzmaFile& file, bench::Bytes& out) {
    out.assign(file.unpackedSize, 0);
    return bench::DecodeFloor(file.properties, file.unpackedSize, file.stream.data(),
                              file.stream.size(), out.data());
}

void DecodePayload(benchmark::State& state, const bench::LzmaFile* file) {
    const package::VariantRecord variant = StoreAsPackage(*file);
    bench::Bytes floor;
    if (!FloorDecoding(*file, floor) || DecodedBytes(*file, variant) != floor) {
        bench::Fail(state, "DecodePayload and liblzma disagree");
        return;
    }
    // The package file stays open, as the loader holds it open; DecodePayload positions it.
    const platform::Handle packageFile = platform::OpenFileForReading(sim::State().modulePath);
    for (auto _ : state) {
        std::optional<extract::CopyWriter> copy = DecodeIntoCopy(packageFile, *file, variant);
        if (!copy) {
            bench::Fail(state, "DecodePayload failed");
            break;
        }
        state.PauseTiming();
        extract::DiscardTemporaryCopy(*copy);
        ForgetRecords();
        state.ResumeTiming();
    }
    platform::CloseHandle(packageFile);
    SetRate(state, *file);
}

void PieceDecoder(benchmark::State& state, const bench::LzmaFile* file) {
    bench::Bytes floor;
    bench::Bytes decoded;
    std::vector<std::uint8_t> piece(extract::kDecodedPieceSize);
    const auto keep = [&](const std::uint8_t* bytes, std::size_t count) {
        decoded.insert(decoded.end(), bytes, bytes + count);
        return true;
    };
    if (!FloorDecoding(*file, floor) ||
        !bench::DecodeWithPieceDecoder(
            file->properties, file->unpackedSize, file->stream.size(),
            bench::MemorySource(file->stream.data(), file->stream.size()), piece.data(),
            piece.size(), keep) ||
        decoded != floor) {
        bench::Fail(state, "PieceDecoder and liblzma disagree");
        return;
    }
    const auto drop = [](const std::uint8_t*, std::size_t) { return true; };
    for (auto _ : state) {
        if (!bench::DecodeWithPieceDecoder(
                file->properties, file->unpackedSize, file->stream.size(),
                bench::MemorySource(file->stream.data(), file->stream.size()), piece.data(),
                piece.size(), drop)) {
            bench::Fail(state, "PieceDecoder failed");
            return;
        }
        benchmark::ClobberMemory();
    }
    SetRate(state, *file);
}

void GrowingStream(benchmark::State& state, const bench::LzmaFile* file) {
    sim::Reset();
    for (auto _ : state) {
        bench::GrowingBlock decoded;
        if (!bench::DecodeIntoGrowingStream(file->properties, file->unpackedSize,
                                            file->stream.data(), file->stream.size(), decoded)) {
            bench::Fail(state, "decoding into a growing stream failed");
            return;
        }
        benchmark::DoNotOptimize(decoded.Memory());
    }
    SetRate(state, *file);
}

void LiblzmaFloor(benchmark::State& state, const bench::LzmaFile* file) {
    std::vector<std::uint8_t> out(file->unpackedSize, 1);  // allocated and touched beforehand
    for (auto _ : state) {
        if (!bench::DecodeFloor(file->properties, file->unpackedSize, file->stream.data(),
                                file->stream.size(), out.data())) {
            bench::Fail(state, "liblzma failed");
            return;
        }
        benchmark::ClobberMemory();
    }
    SetRate(state, *file);
}

int WriteDecoded(const char* path) {
    const std::optional<bench::LzmaFile> file = bench::ReadLzmaFile(path);
    if (!file) return 1;
    const package::VariantRecord variant = StoreAsPackage(*file);
    const bench::Bytes decoded = DecodedBytes(*file, variant);
    if (decoded.size() != file->unpackedSize) return 1;
    return std::fwrite(decoded.data(), 1, decoded.size(), stdout) == decoded.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write") == 0) return WriteDecoded(argv[2]);
    benchmark::Initialize(&argc, argv);
    std::vector<std::unique_ptr<bench::LzmaFile>> files;
    for (int i = 1; i < argc; ++i) {
        std::optional<bench::LzmaFile> file = bench::ReadLzmaFile(argv[i]);
        if (!file) {
            std::fprintf(stderr, "bench_decoding: cannot read %s as a .lzma file\n", argv[i]);
            return 1;
        }
        files.push_back(std::make_unique<bench::LzmaFile>(std::move(*file)));
        const std::string name = std::filesystem::path(argv[i]).stem().string();
        const bench::LzmaFile* data = files.back().get();
        benchmark::RegisterBenchmark(("DecodePayload/" + name).c_str(), DecodePayload, data);
        benchmark::RegisterBenchmark(("PieceDecoder/" + name).c_str(), PieceDecoder, data);
        benchmark::RegisterBenchmark(("GrowingStream/" + name).c_str(), GrowingStream, data);
        benchmark::RegisterBenchmark(("LiblzmaFloor/" + name).c_str(), LiblzmaFloor, data);
    }
    if (files.empty()) {
        std::fputs(
            "usage: bench_decoding [benchmark flags] FILE.lzma...\n"
            "       bench_decoding --write FILE.lzma\n",
            stderr);
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return bench::AnyFailed() ? 1 : 0;
}
