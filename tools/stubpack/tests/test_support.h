// Helpers for stubpack's tests: scratch folders, files, a synthetic loader image, and running
// the built stubpack binary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace stubpack::testing {

using Bytes = std::vector<std::uint8_t>;

// What build says of setup programs that are no installer it recognises.
inline constexpr std::string_view kUnrecognised32 =
    "stubpack build: the 32-bit setup program is not an installer stubpack recognises: under "
    "/quiet the package passes only the run's own parameters to it (--silent-parameters TEXT "
    "gives the parameters it needs)\n";
inline constexpr std::string_view kUnrecognised64 =
    "stubpack build: the 64-bit setup program is not an installer stubpack recognises: under "
    "/quiet the package passes only the run's own parameters to it (--silent-parameters TEXT "
    "gives the parameters it needs)\n";
inline constexpr std::string_view kUnrecognisedBoth =
    "stubpack build: neither setup program is an installer stubpack recognises: under /quiet "
    "the package passes only the run's own parameters to them (--silent-parameters TEXT gives "
    "the parameters it needs)\n";

// A fresh folder for one test, removed with everything in it at destruction.
class ScratchFolder {
  public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string Path(const std::string& name) const { return (root_ / name).string(); }
    std::string Root() const { return root_.string(); }
    // Names of every entry in the folder, sorted.
    std::vector<std::string> Entries() const;

  private:
    std::filesystem::path root_;
};

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
Bytes BytesOf(const std::string& text);

// A minimal PE image as a loader: "MZ", e_lfanew 256, "PE\0\0" and a PE32 optional header at
// 256, one section with the bytes from 512 on, bytes 128 to 151 zero, `size` bytes in all (a
// multiple of 512, at least 1024).
Bytes SyntheticLoader(std::size_t size = 1024);

// Bytes that compress to something but not to nothing: a repeating pattern mixed with noise from
// a fixed seed, so results are repeatable. From kProgramHeadersSize bytes on they start with
// the headers of a 32-bit program (StampProgramHeaders), as a setup program must.
Bytes SampleProgram(std::size_t size, std::uint32_t seed);

// Overwrites the first kProgramHeadersSize bytes with a DOS header and a PE header of an
// executable image: PE32 (i386) or PE32+ (x86-64).
inline constexpr std::size_t kProgramHeadersSize = 96;
void StampProgramHeaders(Bytes& program, bool pe32Plus);

struct RunResult {
    int exitCode = -1;  // 128 + N when ended by signal N; -1 when it could not start or hung
    std::string out;
    std::string err;
    std::uint64_t peakMemoryKib = 0;  // the largest resident set of the process
};

// What a started program meets besides its arguments.
struct Surroundings {
    // Every open with O_TMPFILE fails with EOPNOTSUPP, as on a file system that lacks it (a
    // seccomp filter in the child; x86-64 only).
    bool withoutUnnamedFiles = false;
    // The CPU time limit (ulimit -t), 0 for none; the program gets SIGXCPU when it is reached.
    int cpuSeconds = 0;
};

// Whether `folder`'s file system makes files without a name (O_TMPFILE).
bool HasUnnamedFiles(const std::string& folder);

// A program started (found on PATH), standard input empty, both outputs captured, no core file;
// killed when destroyed while still running.
class RunningProgram {
  public:
    RunningProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const Surroundings& surroundings = {});
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    void Signal(int signalNumber) const;
    // The files in `folder` the program has open for writing, by the names /proc gives them
    // ("NAME", or "#INODE (deleted)" for a file without a name).
    std::vector<std::string> FilesWrittenIn(const std::string& folder) const;
    // Waits for the end, at most two minutes (then kills it and reports it hung).
    RunResult Wait();

  private:
    ScratchFolder capture_;
    std::string program_;
    std::string outPath_;
    std::string errPath_;
    int pid_ = -1;
};
// Runs the built stubpack with `arguments`, standard input empty, capturing both outputs.
RunResult RunStubpack(const std::vector<std::string>& arguments);
// Runs any program (found on PATH), as above.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace stubpack::testing
