// Packages made by stubpack's own builder, for the tests on the simulated Windows: the very
// bytes `stubpack build` writes, from a stand-in loader image and generated setup programs.
// Header only; the tests that include it link stubpack's library.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "package_builder.h"
#include "tests/sim/simulated_windows.h"
#include "tests/sim/stand_in_image.h"

namespace sim {

// Bytes that compress like a program, from a fixed seed: stretches of structure between noise.
inline Bytes ProgramBytes(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    std::uint32_t state = seed * 2654435761u + 7;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = (i / 96) % 3 == 0 ? static_cast<std::uint8_t>(state >> 24)
                                     : static_cast<std::uint8_t>("MZ setup program 1.0 "[i % 21]);
    }
    return bytes;
}

// The smallest image stubpack takes as a loader, with nothing behind its headers.
inline Bytes StandInLoaderImage() {
    Bytes image(1024, 0);
    WriteStandInHeaders(image);
    return image;
}

struct StubpackOptions {
    std::size_t setup32Size = 6000;  // 0: no 32-bit program
    std::size_t setup64Size = 9000;  // 0: no 64-bit program
    bool refuse64Bit = false;
    std::uint64_t supportedSystems = 0x80000000000007E0ull;  // XP to 10 and later
    std::uint16_t minRelease = 1507;
    std::uint16_t maxRelease = package::kOpenEndedWin10Release;
    std::uint8_t elevationMode = package::kElevationNoAdmin;
    std::u16string wrongArchitectureText = u"This package needs 64-bit Windows. %USER%";
    std::u16string unsupportedSystemText = u"%USER% is not supported.  (%user%, %User%)";
    std::size_t appendedSize = 300;  // data the loader never reads
    bool coverAll = false;           // the CRC covers the appended data too
    bool detached = false;
    std::size_t trailingSize = 32;  // behind the minimum file size, as a signature would be
    // The setup program's own parameters (--silent-parameters, --passive-parameters).
    std::optional<std::u16string> silentParameters;
    std::optional<std::u16string> passiveParameters;
    package::StreamForm form = package::StreamForm::kLzma2;  // stubpack's default
};

struct StubpackPackage {
    Bytes file;
    Bytes setup32, setup64;
    stubpack::BuildSummary summary;
    StubpackOptions options;
    std::uint64_t minimumFileSize() const { return summary.plan.minimumFileSize; }
};

inline StubpackPackage MakeStubpackPackage(const StubpackOptions& options) {
    static int made = 0;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("stub32-sim-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
    std::filesystem::create_directories(folder);
    const auto write = [&](const std::string& name, const Bytes& bytes) {
        std::ofstream out(folder / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return (folder / name).string();
    };

    StubpackPackage package;
    package.options = options;
    stubpack::BuildRequest request;
    request.outputPath = (folder / "pkg.exe").string();
    request.loaderPath = write("stub32.exe", StandInLoaderImage());
    if (options.setup32Size != 0) {
        package.setup32 = ProgramBytes(options.setup32Size, 32);
        request.setup32Path = write("setup32.exe", package.setup32);
    }
    if (options.setup64Size != 0) {
        package.setup64 = ProgramBytes(options.setup64Size, 64);
        request.setup64Path = write("setup64.exe", package.setup64);
    }
    if (options.appendedSize != 0) {
        request.appendPath = write("appended.bin", ProgramBytes(options.appendedSize, 99));
    }
    request.refuse64Bit = options.refuse64Bit;
    request.supportedSystems = options.supportedSystems;
    request.win10Releases = {options.minRelease, options.maxRelease};
    request.elevationMode = options.elevationMode;
    request.wrongArchitectureText = options.wrongArchitectureText;
    request.unsupportedSystemText = options.unsupportedSystemText;
    request.crcCover.kind =
        options.coverAll ? stubpack::CrcCover::Kind::kAll : stubpack::CrcCover::Kind::kLoaderData;
    request.detached = options.detached;
    request.silentParameters = options.silentParameters;
    request.passiveParameters = options.passiveParameters;
    request.lzma.dictionarySize = 64 * 1024;  // covers the programs; keeps the encoder small
    request.lzma.form = options.form;
    request.allowAnySetup = true;  // the loader never looks inside the programs

    auto built = stubpack::BuildPackage(request, nullptr);
    if (!built) {
        std::filesystem::remove_all(folder);
        throw std::runtime_error("stubpack build: " + built.error().message);
    }
    package.summary = *built;
    std::ifstream in(request.outputPath, std::ios::binary);
    package.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(folder);
    for (std::size_t i = 0; i < options.trailingSize; ++i) {
        package.file.push_back(static_cast<std::uint8_t>(0xA5 ^ i));
    }
    return package;
}

}  // namespace sim
