// decode_bench.exe: decoding under wine with stub32.exe's own code, platform layer and liblzma.
//
//   decode_bench.exe --rates FILE.lzma [RUNS]
//       times, over RUNS runs (default 15), decoders of the .lzma file's stream (the file
//       itself serves as the package: the stream starts at offset 13; it is opened once, as the
//       loader opens its package once):
//         DecodePayload  the loader's stage: one read into the compressed stream, decoding into
//                        the decoded stream, sized up front;
//         GrowingStream  the former loop, the decoded stream growing by 128 KiB steps;
//         LiblzmaFloor   liblzma alone, into one buffer allocated beforehand;
//         FloorFreshBlock liblzma alone, into a block taken from the heap for each run (as
//                        DecodePayload's decoded stream is), whose pages are new each time;
//         PackageRead    what DecodePayload does before decoding (position the file, read the
//                        compressed bytes into the compressed stream), which the floor does not.
//       The five run in turn, round after round, so that a drift of the machine weighs on all.
//       One line each: decode method=NAME unpacked=N packed=M runs=R median_ms=X best_ms=Y
//       median_mbps=Z (decoded bytes, MB = 10^6 bytes); then, for DecodePayload and
//       FloorFreshBlock, the median over the rounds of the rate against the floor's in the same
//       round: paired method=NAME to=LiblzmaFloor median_rate_ratio=R.
//
//   decode_bench.exe --run sized|growing FILE.lzma
//       one decode and the temporary copy written, closed and deleted, in a fresh process:
//       "sized" is DecodePayload, "growing" the former loop. One line, with the working set
//       (GetProcessMemoryInfo) before the decode and its peak (wine keeps no count of private
//       bytes, so the working set is what tells: every byte taken is also written):
//       run mode=M unpacked=N packed=P ms=X start_working_set=B peak_working_set=B
//
// Exit code 1 when a file cannot be read or decoded (a decoding that fails inside DecodePayload
// ends the process in the loader's own read-error message), 2 on wrong usage.
#define PSAPI_VERSION 2
#include "platform/win32/windows_api.h"  // windows.h, without the A/W macros of our names
#include <psapi.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "bench/decoders.h"
#include "bench/win32/timing.h"
#include "extract/payload_decoding.h"
#include "extract/temporary_copy.h"
#include "platform/platform.h"

namespace {

constexpr std::uint32_t kLzmaFileHeaderSize = 13;

// The file stays open for the whole run, as the package file does in the loader: DecodePayload is
// handed the open handle and positions it itself.
struct Input {
    std::u16string path;
    platform::Handle file = platform::kInvalidHandle;
    std::array<std::uint8_t, package::kLzmaPropertiesSize> properties{};
    package::VariantRecord variant;  // the stream inside the file
};

bool OpenInput(const wchar_t* path, Input& input) {
    input.path = reinterpret_cast<const char16_t*>(path);
    const platform::Handle file = platform::OpenFileForReading(input.path);
    if (file == platform::kInvalidHandle) return false;
    std::uint8_t header[kLzmaFileHeaderSize];
    const bool read = platform::ReadFile(file, header, sizeof(header)) == sizeof(header);
    const std::uint32_t fileSize = platform::GetFileSize(file).low;
    input.file = file;
    if (!read || package::ReadUint32(header + 9) != 0) return false;
    std::memcpy(input.properties.data(), header, input.properties.size());
    input.variant = {kLzmaFileHeaderSize, fileSize - kLzmaFileHeaderSize,
                     package::ReadUint32(header + 5)};
    return true;
}

extract::DecodedPayload Sized(const Input& input) {
    return extract::DecodePayload(input.file, input.variant, input.properties);
}

// What DecodePayload does before it decodes, which the floor does not: position the file, take
// the compressed stream's block, read the compressed bytes into it.
void ReadCompressed(const Input& input) {
    platform::PositionFile(input.file, static_cast<std::int32_t>(input.variant.Offset));
    extract::TStream compressed;
    compressed.SetSize(static_cast<std::int32_t>(input.variant.PackedSize));
    platform::ReadFile(input.file, compressed.Memory(), input.variant.PackedSize);
}

// Null when decoding fails.
std::unique_ptr<extract::TStream> Growing(const Input& input) {
    platform::PositionFile(input.file, static_cast<std::int32_t>(input.variant.Offset));
    extract::TStream compressed;
    compressed.SetSize(static_cast<std::int32_t>(input.variant.PackedSize));
    const bool read = platform::ReadFile(input.file, compressed.Memory(),
                                         input.variant.PackedSize) == input.variant.PackedSize;
    auto decoded = std::make_unique<extract::TStream>();
    if (!read || !bench::DecodeIntoGrowingStream(input.properties, input.variant.UnpackedSize,
                                                 compressed, *decoded)) {
        return nullptr;
    }
    return decoded;
}

void Report(const char* method, const Input& input, int runs, const bench::Timings& timings) {
    std::printf("decode method=%s unpacked=%u packed=%u runs=%d median_ms=%.3f best_ms=%.3f "
                "median_mbps=%.2f\n",
                method, input.variant.UnpackedSize, input.variant.PackedSize, runs,
                timings.median * 1e3, timings.best * 1e3,
                input.variant.UnpackedSize / 1e6 / timings.median);
}

int Rates(const Input& input, int runs) {
    // The three must decode the same bytes, or the comparison means nothing.
    std::vector<std::uint8_t> in(input.variant.PackedSize);
    platform::PositionFile(input.file, static_cast<std::int32_t>(input.variant.Offset));
    const bool read = platform::ReadFile(input.file, in.data(), input.variant.PackedSize) ==
                      input.variant.PackedSize;
    std::vector<std::uint8_t> out(input.variant.UnpackedSize, 1);
    const extract::DecodedPayload sized = Sized(input);
    const std::unique_ptr<extract::TStream> growing = Growing(input);
    if (!read || !growing ||
        !bench::DecodeFloor(input.properties, input.variant.UnpackedSize, in.data(), in.size(),
                            out.data()) ||
        std::memcmp(sized.decoded->Memory(), out.data(), out.size()) != 0 ||
        std::memcmp(growing->Memory(), out.data(), out.size()) != 0) {
        std::puts("decode_bench: the decoders disagree");
        return 1;
    }
    using Body = std::function<void()>;
    const std::array<bench::Timings, 5> timings = bench::TimeInterleaved<5, Body>(
        runs, {[&] { Sized(input); }, [&] { Growing(input); },
               [&] {
                   bench::DecodeFloor(input.properties, input.variant.UnpackedSize, in.data(),
                                      in.size(), out.data());
               },
               [&] {
                   extract::TStream fresh;
                   fresh.SetCapacity(static_cast<std::int32_t>(input.variant.UnpackedSize));
                   bench::DecodeFloor(input.properties, input.variant.UnpackedSize, in.data(),
                                      in.size(), fresh.Memory());
               },
               [&] { ReadCompressed(input); }});
    Report("DecodePayload", input, runs, timings[0]);
    Report("GrowingStream", input, runs, timings[1]);
    Report("LiblzmaFloor", input, runs, timings[2]);
    Report("FloorFreshBlock", input, runs, timings[3]);
    Report("PackageRead", input, runs, timings[4]);
    // Rates against the floor's, round by round: the floor's time over the other's.
    std::printf("paired method=DecodePayload to=LiblzmaFloor median_rate_ratio=%.4f\n",
                bench::PairedRatio(timings[2], timings[0]));
    std::printf("paired method=FloorFreshBlock to=LiblzmaFloor median_rate_ratio=%.4f\n",
                bench::PairedRatio(timings[2], timings[3]));
    return 0;
}

PROCESS_MEMORY_COUNTERS MemoryCounters() {
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
    return counters;
}

int OneRun(const Input& input, bool sized) {
    const SIZE_T startWorkingSet = MemoryCounters().WorkingSetSize;
    const double start = bench::Seconds();
    std::unique_ptr<extract::TStream> compressed;
    std::unique_ptr<extract::TStream> decoded;
    if (sized) {
        extract::DecodedPayload payload = Sized(input);
        compressed = std::move(payload.compressed);
        decoded = std::move(payload.decoded);
    } else {
        decoded = Growing(input);
        if (!decoded) return 1;
    }
    const extract::TemporaryCopy copy =
        extract::WriteTemporaryCopy(*decoded, input.variant.UnpackedSize);
    decoded.reset();
    compressed.reset();
    if (copy.guard != platform::kInvalidHandle) platform::CloseHandle(copy.guard);
    platform::DeleteFile(copy.path);
    const double seconds = bench::Seconds() - start;

    const PROCESS_MEMORY_COUNTERS counters = MemoryCounters();
    std::printf("run mode=%s unpacked=%u packed=%u ms=%.3f start_working_set=%lu "
                "peak_working_set=%lu\n",
                sized ? "sized" : "growing", input.variant.UnpackedSize, input.variant.PackedSize,
                seconds * 1e3, static_cast<unsigned long>(startWorkingSet),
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
    if (argc == 4 && std::wcscmp(argv[1], L"--run") == 0) {
        const bool sized = std::wcscmp(argv[2], L"sized") == 0;
        if (!sized && std::wcscmp(argv[2], L"growing") != 0) return 2;
        if (!OpenInput(argv[3], input)) return 1;
        return OneRun(input, sized);
    }
    std::puts("usage: decode_bench.exe --rates FILE.lzma [RUNS]\n"
              "       decode_bench.exe --run sized|growing FILE.lzma");
    return 2;
}
