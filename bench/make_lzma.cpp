// bench_make_lzma: makes the benchmarks' test data. Concatenates the input files (up to --size
// bytes, when given) and compresses them with stubpack's encoder into a .lzma file (lzma_file.h).
//
//   bench_make_lzma [--format lzma1|lzma2] [--preset N] [--dict BYTES] [--size BYTES]
//                   [--raw RAW] OUT INPUT...
//
// Defaults: LZMA1 (the file as 7-Zip and xz read it), preset 6, lc 3, lp 0, pb 2, a 4 MiB
// dictionary, no end marker. --format lzma2 writes the LZMA2 stream stubpack builds by default,
// behind the package's LzmaProperties for it (byte 0 255), which only the benchmarks' own
// decoders read. --raw also writes the uncompressed bytes to RAW. Prints one line: the sizes and
// the ratio.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/lzma_file.h"
#include "compression.h"

namespace {

int Usage() {
    std::fputs(
        "usage: bench_make_lzma [--format lzma1|lzma2] [--preset N] [--dict BYTES] "
        "[--size BYTES] [--raw RAW] OUT INPUT...\n",
        stderr);
    return 2;
}

bool WriteCreatingFolder(const std::string& path, const bench::Bytes& bytes) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code ignored;
    if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
    return bench::WriteWholeFile(path, bytes);
}

}  // namespace

int main(int argc, char** argv) {
    stubpack::LzmaRequest request;
    request.form = package::StreamForm::kLzma1;  // a .lzma file, as 7-Zip and xz read it
    package::LzmaSettings settings{3, 0, 2, 4u << 20};
    std::size_t size = SIZE_MAX;
    std::string rawPath;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--preset" && hasValue) {
            request.preset.level = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (argument == "--dict" && hasValue) {
            settings.dictionarySize =
                static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (argument == "--format" && hasValue) {
            auto form = stubpack::ParseStreamForm(argv[++i]);
            if (!form) return Usage();
            request.form = *form;
        } else if (argument == "--size" && hasValue) {
            size = std::strtoull(argv[++i], nullptr, 10);
        } else if (argument == "--raw" && hasValue) {
            rawPath = argv[++i];
        } else if (argument.starts_with("--")) {
            return Usage();
        } else {
            paths.push_back(argument);
        }
    }
    if (paths.size() < 2) return Usage();

    bench::Bytes data;
    for (std::size_t i = 1; i < paths.size() && data.size() < size; ++i) {
        const std::optional<bench::Bytes> input = bench::ReadWholeFile(paths[i]);
        if (!input) {
            std::fprintf(stderr, "bench_make_lzma: cannot read %s\n", paths[i].c_str());
            return 1;
        }
        data.insert(data.end(), input->begin(), input->end());
    }
    if (size != SIZE_MAX) {
        if (data.size() < size) {
            std::fprintf(stderr, "bench_make_lzma: the inputs hold only %zu bytes\n", data.size());
            return 1;
        }
        data.resize(size);
    }
    if (data.size() > package::kMaxStreamSize) {
        std::fputs("bench_make_lzma: more than a package can hold\n", stderr);
        return 1;
    }

    auto packed = stubpack::CompressPayload(data, request, settings, nullptr);
    if (!packed.ok()) {
        std::fprintf(stderr, "bench_make_lzma: %s\n", packed.error().message.c_str());
        return 1;
    }
    bench::LzmaFile file;
    file.properties = stubpack::PackageProperties(request.form, settings);
    file.unpackedSize = static_cast<std::uint32_t>(data.size());
    file.stream = std::move(*packed);
    if (!WriteCreatingFolder(paths[0], bench::LzmaFileBytes(file)) ||
        (!rawPath.empty() && !WriteCreatingFolder(rawPath, data))) {
        std::fputs("bench_make_lzma: cannot write the output\n", stderr);
        return 1;
    }
    std::printf("%s: %zu bytes -> %zu bytes (%.1f %%)\n", paths[0].c_str(), data.size(),
                file.stream.size(),
                100.0 * static_cast<double>(file.stream.size()) /
                    static_cast<double>(data.size() == 0 ? 1 : data.size()));
    return 0;
}
