// CalcCrc32 over a covered region as large as the sample package's (1,364,280 bytes), beside the
// plain 256-entry table loop that computes the same CRC and beside memcpy of the same size: the
// speed of reading the bytes at all.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/crc32_table_loop.h"
#include "bench/failures.h"
#include "package/crc32.h"

namespace {

constexpr std::size_t kCoveredRegion = 1364280;

std::vector<std::uint8_t> Region() {
    std::vector<std::uint8_t> bytes(kCoveredRegion);
    std::uint32_t seed = 7;
    for (std::uint8_t& byte : bytes) {
        seed = seed * 1664525 + 1013904223;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    return bytes;
}

void CalcCrc32(benchmark::State& state) {
    const std::vector<std::uint8_t> region = Region();
    for (auto _ : state) {
        benchmark::DoNotOptimize(package::CalcCrc32(region.data(), kCoveredRegion));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCoveredRegion));
}
BENCHMARK(CalcCrc32);

void TableLoop(benchmark::State& state) {
    const std::vector<std::uint8_t> region = Region();
    // The two must agree, or the comparison means nothing.
    if (bench::TableLoopCrc32(region.data(), kCoveredRegion) !=
        package::CalcCrc32(region.data(), kCoveredRegion)) {
        bench::Fail(state, "the table loop and CalcCrc32 disagree");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench::TableLoopCrc32(region.data(), kCoveredRegion));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCoveredRegion));
}
BENCHMARK(TableLoop);

void Memcpy(benchmark::State& state) {
    const std::vector<std::uint8_t> region = Region();
    std::vector<std::uint8_t> copy(kCoveredRegion);
    for (auto _ : state) {
        std::memcpy(copy.data(), region.data(), kCoveredRegion);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCoveredRegion));
}
BENCHMARK(Memcpy);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return bench::AnyFailed() ? 1 : 0;
}
