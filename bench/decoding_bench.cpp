// Decoding a setup program three ways, each from the same .lzma file (lzma_file.h):
//
//   DecodePayload   the loader's own path on the simulated Windows: the compressed bytes read
//                   into the compressed stream, decoded into the decoded stream;
//   GrowingStream   the path as it was before the decoded stream was sized up front: the same
//                   decoder and loop, the stream growing by 128 KiB steps as the output comes;
//   LiblzmaFloor    liblzma alone, decoding into one buffer allocated beforehand: the floor.
//
// Rates are of decoded bytes. With --write FILE the program instead decodes FILE once through
// DecodePayload and writes the result to standard output, to be timed as a whole process beside
// other decoders.
//
//   bench_decoding [benchmark flags] FILE.lzma...
//   bench_decoding --write FILE.lzma > decoded
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/decoders.h"
#include "bench/lzma_file.h"
#include "extract/payload_decoding.h"
#include "tests/sim/simulated_windows.h"

namespace {

// The simulated machine holds `file` as the package: its raw stream starts at offset 13.
package::VariantRecord StoreAsPackage(const bench::LzmaFile& file) {
    sim::Reset();
    sim::AddFile(sim::State().modulePath, bench::LzmaFileBytes(file));
    return {static_cast<std::uint32_t>(bench::kLzmaFileHeaderSize),
            static_cast<std::uint32_t>(file.stream.size()), file.unpackedSize};
}

// Null after the read-error message (the simulated process ended).
std::unique_ptr<extract::TStream> DecodeThroughStreams(const bench::LzmaFile& file,
                                                       const package::VariantRecord& variant) {
    const platform::Handle handle = platform::OpenFileForReading(sim::State().modulePath);
    std::unique_ptr<extract::TStream> decoded;
    try {
        decoded = extract::DecodePayload(handle, variant, file.properties).decoded;
    } catch (const sim::ProcessExit&) {
    }
    platform::CloseHandle(handle);
    return decoded;
}

void SetRate(benchmark::State& state, const bench::LzmaFile& file) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * file.unpackedSize);
    state.counters["unpacked"] = file.unpackedSize;
    state.counters["packed"] = static_cast<double>(file.stream.size());
}

void DecodePayload(benchmark::State& state, const bench::LzmaFile* file) {
    const package::VariantRecord variant = StoreAsPackage(*file);
    std::vector<std::uint8_t> floor(file->unpackedSize);
    const std::unique_ptr<extract::TStream> first = DecodeThroughStreams(*file, variant);
    if (!first || !bench::DecodeFloor(file->properties, file->unpackedSize, file->stream.data(),
                                                   file->stream.size(), floor.data()) ||
        std::memcmp(first->Memory(), floor.data(), floor.size()) != 0) {
        state.SkipWithError("DecodePayload and liblzma disagree");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(DecodeThroughStreams(*file, variant));
    SetRate(state, *file);
}

void GrowingStream(benchmark::State& state, const bench::LzmaFile* file) {
    sim::Reset();
    for (auto _ : state) {
        extract::TStream compressed;
        extract::TStream decoded;
        compressed.SetSize(static_cast<std::int32_t>(file->stream.size()));
        std::memcpy(compressed.Memory(), file->stream.data(), file->stream.size());
        if (!bench::DecodeIntoGrowingStream(file->properties, file->unpackedSize, compressed,
                                            decoded)) {
            state.SkipWithError("decoding into a growing stream failed");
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
            state.SkipWithError("liblzma failed");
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
    const std::unique_ptr<extract::TStream> decoded = DecodeThroughStreams(*file, variant);
    if (!decoded) return 1;
    const auto size = static_cast<std::size_t>(decoded->Size());
    return std::fwrite(decoded->Memory(), 1, size, stdout) == size ? 0 : 1;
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
        benchmark::RegisterBenchmark(("GrowingStream/" + name).c_str(), GrowingStream, data);
        benchmark::RegisterBenchmark(("LiblzmaFloor/" + name).c_str(), LiblzmaFloor, data);
    }
    if (files.empty()) {
        std::fputs("usage: bench_decoding [benchmark flags] FILE.lzma...\n"
                   "       bench_decoding --write FILE.lzma\n", stderr);
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
