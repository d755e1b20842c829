// Whole runs of the main sequence on the simulated Windows, one per payload: checks, CRC,
// variant choice, decoding, the temporary copy, the start of the setup program, the wait, the
// clean-up. Each .lzma file given becomes the setup program of a package; time must grow
// linearly with the payload, and the peak of the loader's heap (peakLiveBytes) must stay within
// the decoder's window + a compressed and a decoded piece + 2 MiB (counter "bound"), whatever the
// program's size ("formerBound": PackedSize + UnpackedSize + window + 2 MiB, the bound while the
// loader held the whole program).
//
//   bench_scaling [benchmark flags] FILE.lzma...
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/failures.h"
#include "bench/lzma_file.h"
#include "extract/core/lzma_setup.h"
#include "extract/payload_decoding.h"
#include "tests/sim/simulated_windows.h"
#include "tests/sim/test_package.h"

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::uint64_t kAllowance = 2 * 1024 * 1024;

struct Package {
    sim::Bytes file;
    package::VariantRecord variant;
    std::uint32_t dictionarySize = 0;
};

Package MakePackage(const bench::LzmaFile& lzma) {
    sim::TestPackage layout;
    layout.header.LzmaProperties = lzma.properties;
    Package package;
    package.variant = {layout.DataOffset(), static_cast<std::uint32_t>(lzma.stream.size()),
                       lzma.unpackedSize};
    layout.header.Setup32 = package.variant;
    layout.header.Setup64 = package.variant;
    layout.data = lzma.stream;
    package.file = layout.Build();
    package.dictionarySize = package::DecodeLzmaProperties(lzma.properties).dictionarySize;
    return package;
}

void MainSequence(benchmark::State& state, const Package* package) {
    for (auto _ : state) {
        state.PauseTiming();
        sim::Reset();
        sim::AddFile(sim::State().modulePath, package->file);
        state.ResumeTiming();
        const sim::Outcome outcome = sim::RunLoader();
        if (!outcome.returned || outcome.exitCode != 0 || !sim::State().messageBoxes.empty()) {
            bench::Fail(state, "the run did not end well");
            return;
        }
    }
    const std::uint64_t window =
        extract::DecoderWindowSize(package->dictionarySize, package->variant.UnpackedSize);
    state.counters["MiB"] = package->variant.UnpackedSize / kMiB;
    state.counters["peakLiveBytes"] = static_cast<double>(sim::State().peakLiveBytes);
    state.counters["largestAllocation"] = static_cast<double>(sim::State().largestAllocation);
    // The loader holds the decoder's window and one piece each of compressed and decoded bytes,
    // whatever the program's size; before it wrote the copy piece by piece it held both streams.
    state.counters["bound"] = static_cast<double>(window + extract::kPackedPieceSize +
                                                  extract::kDecodedPieceSize + kAllowance);
    state.counters["formerBound"] =
        static_cast<double>(std::uint64_t{package->variant.PackedSize} +
                            package->variant.UnpackedSize + window + kAllowance);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            package->variant.UnpackedSize);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<std::unique_ptr<Package>> packages;
    for (int i = 1; i < argc; ++i) {
        const std::optional<bench::LzmaFile> lzma = bench::ReadLzmaFile(argv[i]);
        if (!lzma) {
            std::fprintf(stderr, "bench_scaling: cannot read %s as a .lzma file\n", argv[i]);
            return 1;
        }
        packages.push_back(std::make_unique<Package>(MakePackage(*lzma)));
        const std::string name = std::filesystem::path(argv[i]).stem().string();
        benchmark::RegisterBenchmark(("MainSequence/" + name).c_str(), MainSequence,
                                     packages.back().get())
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    if (packages.empty()) {
        std::fputs("usage: bench_scaling [benchmark flags] FILE.lzma...\n", stderr);
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return bench::AnyFailed() ? 1 : 0;
}
