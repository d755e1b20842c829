// crc32_bench.exe: CalcCrc32 as stub32.exe has it (zlib's crc32, i686), beside the plain
// 256-entry table loop and memcpy, over a covered region of 1,364,280 bytes.
//
//   crc32_bench.exe [--quick]
//
// Prints one line per method: crc32 method=NAME bytes=N runs=R median_gbps=X best_gbps=Y.
// Exit code 1 when the table loop and CalcCrc32 disagree.
#include <cstring>
#include <cwchar>
#include <vector>

#include "bench/crc32_table_loop.h"
#include "bench/win32/timing.h"
#include "package/crc32.h"

namespace {

constexpr std::size_t kCoveredRegion = 1364280;

void Report(const char* method, int runs, const bench::Timings& timings) {
    const double gigabytes = kCoveredRegion / 1e9;
    std::printf("crc32 method=%s bytes=%zu runs=%d median_gbps=%.3f best_gbps=%.3f\n", method,
                kCoveredRegion, runs, gigabytes / timings.median, gigabytes / timings.best);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const int runs = argc > 1 && std::wcscmp(argv[1], L"--quick") == 0 ? 3 : 300;
    std::vector<std::uint8_t> region(kCoveredRegion);
    std::uint32_t seed = 7;
    for (std::uint8_t& byte : region) {
        seed = seed * 1664525 + 1013904223;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    std::vector<std::uint8_t> copy(kCoveredRegion);
    if (bench::TableLoopCrc32(region.data(), kCoveredRegion) !=
        package::CalcCrc32(region.data(), kCoveredRegion)) {
        std::puts("crc32_bench: the table loop and CalcCrc32 disagree");
        return 1;
    }
    volatile std::uint32_t sink = 0;
    using Body = std::function<void()>;
    const std::array<bench::Timings, 3> timings = bench::TimeInterleaved<3, Body>(
        runs, {[&] { sink = package::CalcCrc32(region.data(), kCoveredRegion); },
               [&] { sink = bench::TableLoopCrc32(region.data(), kCoveredRegion); },
               [&] {
                   std::memcpy(copy.data(), region.data(), kCoveredRegion);
                   sink = copy[kCoveredRegion / 2];
               }});
    Report("CalcCrc32", runs, timings[0]);
    Report("TableLoop", runs, timings[1]);
    Report("memcpy", runs, timings[2]);
    return 0;
}
