// Helpers for stubpack's tests: scratch folders, files, a synthetic loader image, and running
// the built stubpack binary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace stubpack::testing {

using Bytes = std::vector<std::uint8_t>;

// A fresh folder for one test, removed with everything in it at destruction.
class ScratchFolder {
  public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string Path(const std::string& name) const { return (root_ / name).string(); }
    // Names of every entry in the folder, sorted.
    std::vector<std::string> Entries() const;

  private:
    std::filesystem::path root_;
};

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
Bytes BytesOf(const std::string& text);

// A minimal PE image as a loader: "MZ", e_lfanew 256, "PE\0\0" and a PE32 optional-header magic
// at 256, bytes 128 to 151 zero, `size` bytes in all.
Bytes SyntheticLoader(std::size_t size = 1024);

// Bytes that compress to something but not to nothing: a repeating pattern mixed with noise from
// a fixed seed, so results are repeatable.
Bytes SampleProgram(std::size_t size, std::uint32_t seed);

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};
// Runs the built stubpack with `arguments`, standard input empty, capturing both outputs.
RunResult RunStubpack(const std::vector<std::string>& arguments);
// Runs any program (found on PATH), as above.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace stubpack::testing
