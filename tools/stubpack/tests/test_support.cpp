#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/sim/stand_in_image.h"

extern char** environ;

namespace stubpack::testing {
namespace {

constexpr auto kRunTimeout = std::chrono::seconds(120);

std::atomic<int> folderCounter{0};

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

ScratchFolder::ScratchFolder() {
    root_ = std::filesystem::temp_directory_path() /
            ("stubpack-test-" + std::to_string(::getpid()) + "-" + std::to_string(folderCounter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::vector<std::string> ScratchFolder::Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

Bytes ReadFile(const std::string& path) {
    const std::string content = Slurp(path);
    return Bytes(content.begin(), content.end());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes BytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes SyntheticLoader(std::size_t size, std::optional<std::uint32_t> capabilities) {
    Bytes image(size, 0);
    sim::WriteStandInHeaders(image);
    const char stub[] = "This program cannot be run in DOS mode.";
    std::copy(std::begin(stub), std::end(stub) - 1, image.begin() + 78);
    for (std::size_t i = 512; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7);
    if (capabilities) sim::WriteCapabilityMark(image, 512, *capabilities);
    return image;
}

Bytes SampleProgram(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = (i / 64) % 3 == 0 ? static_cast<std::uint8_t>(state >> 24)
                                     : static_cast<std::uint8_t>("MZ setup program "[i % 17]);
    }
    if (size >= kProgramHeadersSize) StampProgramHeaders(bytes, false);
    return bytes;
}

void StampProgramHeaders(Bytes& program, bool pe32Plus) {
    constexpr std::size_t kPe = 64;
    std::fill(program.begin(), program.begin() + kProgramHeadersSize, 0);
    program[0] = 'M';
    program[1] = 'Z';
    program[60] = kPe;
    program[kPe] = 'P';
    program[kPe + 1] = 'E';
    program[kPe + 4] = pe32Plus ? 0x64 : 0x4C;  // machine: x86-64 or i386
    program[kPe + 5] = pe32Plus ? 0x86 : 0x01;
    program[kPe + 22] = 0x02;  // an executable image
    program[kPe + 24] = 0x0B;  // optional header magic 0x10B or 0x20B
    program[kPe + 25] = pe32Plus ? 0x02 : 0x01;
}

RunningProgram::RunningProgram(const std::string& program,
                               const std::vector<std::string>& arguments)
    : program_(program), outPath_(capture_.Path("stdout")), errPath_(capture_.Path("stderr")) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
}

RunningProgram::~RunningProgram() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void RunningProgram::Signal(int signalNumber) const {
    if (pid_ > 0) ::kill(pid_, signalNumber);
}

namespace {

// The peak resident set of the process's own address space so far (VmHWM), in KiB; 0 once it
// has ended. wait4's ru_maxrss would also count the peak of this test process, in whose memory
// the spawned child runs until it execs.
std::uint64_t PeakResidentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

}  // namespace

RunResult RunningProgram::Wait() {
    RunResult result;
    if (pid_ <= 0) {
        result.err = "cannot start " + program_;
        return result;
    }
    // A run that hangs (on a FIFO, say) fails its test instead of stopping the suite.
    int status = 0;
    struct rusage usage {};
    const auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
    std::uint64_t peakKib = 0;
    while (::wait4(pid_, &status, WNOHANG, &usage) == 0) {
        peakKib = std::max(peakKib, PeakResidentKib(pid_));
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            result.err = "timed out: " + program_ + "\n";
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pid_ = -1;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A run too short to be looked at while it ran has only wait4's figure.
    result.peakMemoryKib = peakKib != 0 ? peakKib : static_cast<std::uint64_t>(usage.ru_maxrss);
    result.out = Slurp(outPath_);
    result.err = Slurp(errPath_);
    return result;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& arguments) {
    return RunningProgram(program, arguments).Wait();
}

RunResult RunStubpack(const std::vector<std::string>& arguments) {
    return RunProgram(STUBPACK_BINARY, arguments);
}

}  // namespace stubpack::testing
