// Builds of large setup programs: bounded memory, progress in logs, interruption, and the two
// programs compressed at once. The inputs are sparse files, so they cost no disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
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
    // Only the headers are written as data. The resize then extends the file, and the added range
    // reads as zeros. `size` must be at least kProgramHeadersSize, because a smaller value would
    // cut the headers off.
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
    // The output is pkg.exe in the test's own folder, so the tests can look for that name and for
    // temporary names that begin with it. The options in `extra` follow the common ones.
    std::vector<std::string> BuildArguments(std::vector<std::string> extra) const {
        std::vector<std::string> arguments = {"build", "-o", folder_.Path("pkg.exe"), "--loader",
                                              STUB32_EXE};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }
    // GoogleTest creates a new fixture object for each test, so a big.exe written by one test is
    // not seen by the next.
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

// Waits until `build` writes `count` files in `folder` (the package, and the scratch file of the
// second program when there are two), at most 30 s; returns what it writes then.
std::vector<std::string> WaitUntilWriting(const testing::RunningProgram& build,
                                          const ScratchFolder& folder, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::string> written;
    while (written.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        written = build.FilesWrittenIn(folder.Root());
    }
    return written;
}

// How the output is written: into files without a name, or (on a file system without O_TMPFILE)
// into named temporary files. The first only where the scratch folder's file system has it.
struct WritingMode {
    bool withoutUnnamedFiles;
    const char* name;
};
constexpr WritingMode kWritingModes[] = {{false, "files without a name"},
                                         {true, "named temporary files"}};

bool Skipped(const WritingMode& mode, const ScratchFolder& folder) {
    if (mode.withoutUnnamedFiles || testing::HasUnnamedFiles(folder.Root())) return false;
    std::printf("[ NOT RUN  ] %s: %s has no O_TMPFILE\n", mode.name, folder.Root().c_str());
    return true;
}

TEST_F(LargeBuildTest, AnInterruptedBuildLeavesNoTemporaryFile) {
    WriteSparseProgram(folder_.Path("big.exe"), kGiB);
    for (const WritingMode& mode : kWritingModes) {
        if (Skipped(mode, folder_)) continue;
        for (const int signalNumber :
             {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
            testing::RunningProgram build(
                STUBPACK_BINARY,
                BuildArguments({"--setup32", folder_.Path("big.exe"), "--setup64",
                                folder_.Path("big.exe"), "--preset", "0", "--quiet"}),
                {.withoutUnnamedFiles = mode.withoutUnnamedFiles});
            // Interrupted once both the output and the scratch file for the second program are
            // being written, well into the compression (which takes seconds).
            const std::vector<std::string> written = WaitUntilWriting(build, folder_, 2);
            ASSERT_EQ(written.size(), 2u) << mode.name << ": the build did not get going";
            // Names on disk only where the file system cannot do without them.
            const std::size_t named = std::count_if(
                written.begin(), written.end(),
                [](const std::string& name) { return name.starts_with("pkg.exe.tmp-"); });
            EXPECT_EQ(named, mode.withoutUnnamedFiles ? 2u : 0u) << mode.name;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            build.Signal(signalNumber);
            const RunResult run = build.Wait();
            EXPECT_EQ(run.exitCode, 128 + signalNumber) << mode.name << "\n" << Describe(run);
            EXPECT_EQ(folder_.Entries(), std::vector<std::string>{"big.exe"})
                << mode.name << ", after signal " << signalNumber;
        }
    }
}

// The signals a program cannot catch (SIGKILL), those that come from its own faults (SIGSEGV,
// SIGBUS, ...) and those whose default ends it that stubpack does not catch: with files without
// a name, each leaves nothing, and no name is ever seen in the folder while the build runs.
TEST_F(LargeBuildTest, EverySignalThatEndsTheBuildLeavesNothing) {
    if (Skipped(kWritingModes[0], folder_)) GTEST_SKIP();
    WriteSparseProgram(folder_.Path("big.exe"), kGiB);
    std::vector<int> signals = {SIGKILL, SIGSEGV, SIGBUS, SIGILL, SIGFPE,    SIGABRT, SIGTRAP,
                                SIGSYS,  SIGXCPU, SIGIO,  SIGPWR, SIGSTKFLT, SIGPROF, SIGVTALRM};
    for (int realTime = SIGRTMIN; realTime <= SIGRTMAX; ++realTime) signals.push_back(realTime);
    for (const int signalNumber : signals) {
        testing::RunningProgram build(
            STUBPACK_BINARY, BuildArguments({"--setup32", folder_.Path("big.exe"), "--setup64",
                                             folder_.Path("big.exe"), "--preset", "0", "--quiet"}));
        ASSERT_EQ(WaitUntilWriting(build, folder_, 2).size(), 2u)
            << "the build did not get going, before signal " << signalNumber;
        EXPECT_EQ(folder_.Entries(), std::vector<std::string>{"big.exe"})
            << "a name on disk while the build runs";
        build.Signal(signalNumber);
        const RunResult run = build.Wait();
        EXPECT_EQ(run.exitCode, 128 + signalNumber) << Describe(run);
        EXPECT_EQ(folder_.Entries(), std::vector<std::string>{"big.exe"})
            << "after signal " << signalNumber;
    }
}

// `ulimit -t`: the kernel sends SIGXCPU when the build has used its CPU time.
TEST_F(LargeBuildTest, ACpuTimeLimitEndsTheBuildAndLeavesNothing) {
    if (Skipped(kWritingModes[0], folder_)) GTEST_SKIP();
    WriteSparseProgram(folder_.Path("big.exe"), kGiB);
    const RunResult run =
        testing::RunningProgram(STUBPACK_BINARY,
                                BuildArguments({"--setup32", folder_.Path("big.exe"), "--setup64",
                                                folder_.Path("big.exe"), "--preset", "0"}),
                                {.cpuSeconds = 1})
            .Wait();
    EXPECT_EQ(run.exitCode, 128 + SIGXCPU) << Describe(run);
    EXPECT_EQ(folder_.Entries(), std::vector<std::string>{"big.exe"});
}

// SIGKILL at any moment of a short build, many times, the moments spread over the whole build
// and its commit: the folder then holds the inputs and either no package (or the one that was
// there before) or the whole new package, never a part of one. The one other name is the
// instant of replacing a package: the whole new package under a temporary name, linked there
// for the rename over the old one. The build reports with --json, which reads the package back
// after the commit: kills land after the commit too.
TEST_F(LargeBuildTest, KilledAtAnyMomentTheBuildLeavesTheOldOrTheWholeNewPackage) {
    if (Skipped(kWritingModes[0], folder_)) GTEST_SKIP();
    WriteFile(folder_.Path("setup32.exe"), testing::SampleProgram(200000, 32));
    WriteFile(folder_.Path("setup64.exe"), testing::SampleProgram(150000, 64));
    const std::vector<std::string> arguments =
        BuildArguments({"--setup32", folder_.Path("setup32.exe"), "--setup64",
                        folder_.Path("setup64.exe"), "--preset", "1", "--quiet", "--json"});
    const std::vector<std::string> inputs = {"setup32.exe", "setup64.exe"};
    const std::vector<std::string> withPackage = {"pkg.exe", "setup32.exe", "setup64.exe"};
    // The whole package, and how long a build takes, from a few builds left alone; a build
    // through named temporary files gives the same bytes and leaves only the package as well.
    std::vector<double> seconds;
    Bytes package;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const RunResult run =
            testing::RunningProgram(STUBPACK_BINARY, arguments, {.withoutUnnamedFiles = i == 4})
                .Wait();
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ASSERT_EQ(run.exitCode, 0) << Describe(run);
        ASSERT_EQ(folder_.Entries(), withPackage);
        if (i == 0) package = ReadFile(folder_.Path("pkg.exe"));
        EXPECT_EQ(ReadFile(folder_.Path("pkg.exe")), package) << "build " << i;
        std::filesystem::remove(folder_.Path("pkg.exe"));
    }
    std::sort(seconds.begin(), seconds.end());
    const double typical = seconds[2];

    const Bytes older = testing::BytesOf("an older package");
    std::mt19937 random(1632);
    std::uniform_real_distribution<double> moment(0, 1.1 * typical);
    constexpr int kRuns = 150;
    for (const bool replacing : {false, true}) {
        int before = 0;    // killed with the package not yet in place
        int instant = 0;   // killed between the link and the rename
        int after = 0;     // killed with the package in place
        int finished = 0;  // ended before the signal
        // Until both sides of the commit were hit: on a loaded machine a build's parts take
        // other shares of its time, and the moments drawn may miss one side for a while.
        int runs = 0;
        for (int i = 0; i < kRuns || ((before == 0 || after == 0) && i < 4 * kRuns); ++i) {
            ++runs;
            if (replacing) WriteFile(folder_.Path("pkg.exe"), older);
            testing::RunningProgram build(STUBPACK_BINARY, arguments);
            std::this_thread::sleep_for(std::chrono::duration<double>(moment(random)));
            build.Signal(SIGKILL);
            const RunResult run = build.Wait();
            ASSERT_TRUE(run.exitCode == 0 || run.exitCode == 128 + SIGKILL) << Describe(run);
            std::vector<std::string> entries = folder_.Entries();
            const auto linked = std::find_if(entries.begin(), entries.end(), [](auto& name) {
                return name.starts_with("pkg.exe.tmp-");
            });
            const bool inTheInstant = replacing && linked != entries.end();
            if (inTheInstant) {
                EXPECT_EQ(ReadFile(folder_.Path(*linked)), package) << "run " << i;
                std::filesystem::remove(folder_.Path(*linked));
                entries.erase(linked);
                ++instant;
            }
            if (!replacing && entries == inputs) {
                ++before;
                continue;
            }
            ASSERT_EQ(entries, withPackage) << (replacing ? "replacing, " : "") << "run " << i;
            const Bytes found = ReadFile(folder_.Path("pkg.exe"));
            if (replacing && found == older) {
                before += inTheInstant ? 0 : 1;
            } else {
                ASSERT_EQ(found, package) << "a part of the package, run " << i;
                ++(run.exitCode == 0 ? finished : after);
            }
            std::filesystem::remove(folder_.Path("pkg.exe"));
        }
        std::printf(
            "[ figure   ] SIGKILL %d times within 1.1 x %.1f ms%s: %d before the package "
            "was in place, %d in the instant of the commit, %d after, %d builds had "
            "ended\n",
            runs, typical * 1000, replacing ? ", replacing a package" : "", before, instant, after,
            finished);
        // Killed on both sides of the commit, or the race did not reach it.
        EXPECT_GT(before, 0);
        EXPECT_GT(after, 0);
    }
}

// What comes at OUT while the build runs (a same-user program planting a link or a FIFO there)
// is refused by the check right before the package is put in place, and stays as it is: the
// rename would replace it.
TEST_F(LargeBuildTest, WhatComesAtTheOutputDuringTheBuildIsRefusedAndLeftAlone) {
    WriteSparseProgram(folder_.Path("big.exe"), kGiB / 4);
    const Bytes target = testing::BytesOf("the link's target");
    WriteFile(folder_.Path("target.exe"), target);
    const std::string output = folder_.Path("pkg.exe");
    const struct {
        const char* named;
        mode_t type;
    } kPlanted[] = {{"pkg.exe: is a symbolic link", S_IFLNK},
                    {"pkg.exe: not a regular file (a FIFO)", S_IFIFO}};
    for (const WritingMode& mode : kWritingModes) {
        if (Skipped(mode, folder_)) continue;
        for (const auto& planted : kPlanted) {
            testing::RunningProgram build(
                STUBPACK_BINARY,
                BuildArguments({"--setup32", folder_.Path("big.exe"), "--preset", "0", "--quiet"}),
                {.withoutUnnamedFiles = mode.withoutUnnamedFiles});
            ASSERT_EQ(WaitUntilWriting(build, folder_, 1).size(), 1u)
                << mode.name << ": the build did not get going";
            if (planted.type == S_IFLNK) {
                std::filesystem::create_symlink(folder_.Path("target.exe"), output);
            } else {
                ASSERT_EQ(::mkfifo(output.c_str(), 0600), 0);
            }
            const RunResult run = build.Wait();
            EXPECT_EQ(run.exitCode, 2) << mode.name << "\n" << Describe(run);
            EXPECT_NE(run.err.find(planted.named), std::string::npos)
                << mode.name << ": " << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            struct stat info {};
            ASSERT_EQ(::lstat(output.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & S_IFMT, planted.type) << mode.name << ": " << planted.named;
            EXPECT_EQ(ReadFile(folder_.Path("target.exe")), target) << mode.name;
            EXPECT_EQ(folder_.Entries(),
                      (std::vector<std::string>{"big.exe", "pkg.exe", "target.exe"}))
                << mode.name << ": " << planted.named;
            std::filesystem::remove(output);
        }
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
    // Indexed by the bool `parallel`: element 0 holds the sequential package, element 1 the
    // parallel one.
    Bytes built[2];
    for (const bool parallel : {false, true}) {
        BuildRequest request;
        // Separate names keep the second build from overwriting the first, and both files appear
        // in the final listing.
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
                // Progress calls repeat a label many times, so one is stored only when it differs
                // from the last. A return to an earlier label would add another entry and fail the
                // comparison below.
                if (labels.empty() || labels.back() != label) labels.emplace_back(label);
            });
        ASSERT_TRUE(summary) << summary.error().message;
        built[parallel] = ReadFile(request.outputPath);
        // A parallel build reports both programs under one joint label. A sequential one reports
        // them separately, the 32-bit program first.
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
