// Builds of large setup programs: bounded memory, progress in logs, interruption, and the two
// programs compressed at once. The inputs are sparse files, so they cost no disk.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "package_builder.h"
#include "test_support.h"

namespace stubpack {
namespace {

using testing::Bytes;
using testing::ReadFile;
using testing::RunResult;
using testing::RunStubpack;
using testing::ScratchFolder;
using testing::WriteFile;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// A program of `size` bytes: the headers of a 32-bit program, then a hole of zeros.
void WriteSparseProgram(const std::string& path, std::uint64_t size) {
    Bytes headers(testing::kProgramHeadersSize);
    testing::StampProgramHeaders(headers, false);
    WriteFile(path, headers);
    std::filesystem::resize_file(path, size);
}

std::string Describe(const RunResult& run) {
    return "exit " + std::to_string(run.exitCode) + "\nstdout: " + run.out + "\nstderr: " + run.err;
}

class LargeBuildTest : public ::testing::Test {
  protected:
    std::vector<std::string> BuildArguments(std::vector<std::string> extra) const {
        std::vector<std::string> arguments = {"build", "-o", folder_.Path("pkg.exe"), "--loader",
                                              STUB32_EXE};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }
    ScratchFolder folder_;
};

TEST_F(LargeBuildTest, AOneGibProgramBuildsInFlatMemoryWithProgressLinesInALog) {
    WriteSparseProgram(folder_.Path("big.exe"), kGiB);
    // The default preset: its encoder takes some 90 MiB whatever the input's size.
    const RunResult run = RunStubpack(BuildArguments({"--setup32", folder_.Path("big.exe")}));
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    std::printf("[ figure   ] building a 1 GiB setup program: peak memory %.1f MiB\n",
                static_cast<double>(run.peakMemoryKib) / 1024);
    EXPECT_LT(run.peakMemoryKib, 256u * 1024);

    // Standard error is a file here: a line at each tenth, none twice, however fast the machine.
    std::string expected;
    for (int percent = 10; percent <= 100; percent += 10) {
        expected +=
            "stubpack: compressing the 32-bit setup program: " + std::to_string(percent) + "%\n";
    }
    EXPECT_EQ(run.err, expected + std::string(testing::kUnrecognised32));

    // Verifying decodes the whole program through the decoder's window and a few pieces: its
    // memory does not grow with the program.
    const RunResult verify = RunStubpack({"verify", folder_.Path("pkg.exe")});
    EXPECT_EQ(verify.exitCode, 0) << Describe(verify);
    std::printf("[ figure   ] verifying a 1 GiB setup program: peak memory %.1f MiB\n",
                static_cast<double>(verify.peakMemoryKib) / 1024);
    EXPECT_LT(verify.peakMemoryKib, 64u * 1024);
}

TEST_F(LargeBuildTest, ExtractingWritesTheProgramInPiecesInFlatMemory) {
    constexpr std::uint64_t kSize = kGiB / 8;
    WriteSparseProgram(folder_.Path("big.exe"), kSize);
    const RunResult build = RunStubpack(
        BuildArguments({"--setup32", folder_.Path("big.exe"), "--preset", "0", "--quiet"}));
    ASSERT_EQ(build.exitCode, 0) << Describe(build);
    const RunResult run = RunStubpack(
        {"extract", folder_.Path("pkg.exe"), "--variant", "32", "-o", folder_.Path("out.exe")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    std::printf("[ figure   ] extracting a 128 MiB setup program: peak memory %.1f MiB\n",
                static_cast<double>(run.peakMemoryKib) / 1024);
    EXPECT_LT(run.peakMemoryKib, 32u * 1024);
    // Every byte as it went in.
    std::ifstream original(folder_.Path("big.exe"), std::ios::binary);
    std::ifstream extracted(folder_.Path("out.exe"), std::ios::binary);
    std::vector<char> a(1 << 20), b(1 << 20);
    std::uint64_t compared = 0;
    while (original.read(a.data(), a.size()), original.gcount() > 0) {
        extracted.read(b.data(), b.size());
        ASSERT_EQ(extracted.gcount(), original.gcount()) << "at " << compared;
        ASSERT_TRUE(std::equal(a.begin(), a.begin() + original.gcount(), b.begin()))
            << "in the MiB from " << compared;
        compared += static_cast<std::uint64_t>(original.gcount());
    }
    EXPECT_EQ(compared, kSize);
    EXPECT_FALSE(extracted.read(b.data(), 1)) << "bytes behind the program";
}

TEST_F(LargeBuildTest, QuietShowsNoProgress) {
    WriteSparseProgram(folder_.Path("big.exe"), kGiB / 2);
    const RunResult run = RunStubpack(
        BuildArguments({"--setup32", folder_.Path("big.exe"), "--preset", "0", "--quiet"}));
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_EQ(run.err, testing::kUnrecognised32);
}

TEST_F(LargeBuildTest, AnInterruptedBuildLeavesNoTemporaryFile) {
    WriteSparseProgram(folder_.Path("big.exe"), kGiB);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
        testing::RunningProgram build(
            STUBPACK_BINARY, BuildArguments({"--setup32", folder_.Path("big.exe"), "--setup64",
                                             folder_.Path("big.exe"), "--preset", "0", "--quiet"}));
        // Interrupt it once both the output and the scratch file for the second program exist,
        // well into the compression (which takes seconds).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::size_t temporaries = 0;
        while (temporaries != 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            temporaries = 0;
            for (const std::string& name : folder_.Entries()) {
                if (name.starts_with("pkg.exe.tmp-")) ++temporaries;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(temporaries, 2u) << "the build did not get going";
        build.Signal(signalNumber);
        const RunResult run = build.Wait();
        EXPECT_EQ(run.exitCode, 128 + signalNumber) << Describe(run);
        EXPECT_EQ(folder_.Entries(), std::vector<std::string>{"big.exe"})
            << "after signal " << signalNumber;
    }
}

// Progress lines into a pipe that was closed: SIGPIPE is ignored, the write fails, and the build
// fails as a whole, leaving nothing behind, rather than dying with a partial file.
TEST_F(LargeBuildTest, ProgressIntoAClosedPipeFailsTheBuildAndLeavesNothing) {
    WriteSparseProgram(folder_.Path("big.exe"), kGiB);
    std::vector<std::string> arguments = {
        "-c", "\"$0\" \"$@\" 2>&1 >/dev/null | true; echo \"${PIPESTATUS[0]}\"", STUBPACK_BINARY};
    for (const std::string& argument :
         BuildArguments({"--setup32", folder_.Path("big.exe"), "--preset", "0"})) {
        arguments.push_back(argument);
    }
    const RunResult run = testing::RunProgram("bash", arguments);
    EXPECT_EQ(run.out, "2\n") << Describe(run);
    EXPECT_EQ(folder_.Entries(), std::vector<std::string>{"big.exe"});
}

TEST(ParallelBuildTest, GivesTheBytesOfOneProgramAfterTheOther) {
    ScratchFolder folder;
    WriteFile(folder.Path("setup32.exe"), testing::SampleProgram(900000, 32));
    WriteFile(folder.Path("setup64.exe"), testing::SampleProgram(700000, 64));
    WriteFile(folder.Path("loader.exe"), testing::SyntheticLoader());
    Bytes built[2];
    for (const bool parallel : {false, true}) {
        BuildRequest request;
        request.outputPath = folder.Path(parallel ? "parallel.exe" : "sequential.exe");
        request.loaderPath = folder.Path("loader.exe");
        request.setup32Path = folder.Path("setup32.exe");
        request.setup64Path = folder.Path("setup64.exe");
        request.lzma.preset.level = 1;
        request.parallel = parallel;
        std::vector<std::string> labels;
        auto summary = BuildPackage(
            request, [&](std::string_view label, std::uint64_t consumed, std::uint64_t total) {
                EXPECT_LE(consumed, total);
                if (labels.empty() || labels.back() != label) labels.emplace_back(label);
            });
        ASSERT_TRUE(summary) << summary.error().message;
        built[parallel] = ReadFile(request.outputPath);
        const std::vector<std::string> expected =
            parallel ? std::vector<std::string>{"setup programs"}
                     : std::vector<std::string>{"32-bit setup program", "64-bit setup program"};
        EXPECT_EQ(labels, expected);
    }
    EXPECT_EQ(built[0], built[1]);
    // Only the two packages and the inputs: the scratch file is gone.
    EXPECT_EQ(folder.Entries(),
              (std::vector<std::string>{"loader.exe", "parallel.exe", "sequential.exe",
                                        "setup32.exe", "setup64.exe"}));
}

}  // namespace
}  // namespace stubpack
