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

Bytes SyntheticLoader(std::size_t size) {
    Bytes image(size, 0);
    image[0] = 'M';
    image[1] = 'Z';
    image[60] = 0x00;  // e_lfanew = 256
    image[61] = 0x01;
    const char stub[] = "This program cannot be run in DOS mode.";
    std::copy(std::begin(stub), std::end(stub) - 1, image.begin() + 78);
    image[256] = 'P';
    image[257] = 'E';
    const auto put16 = [&](std::size_t at, std::uint16_t value) {
        image[at] = static_cast<std::uint8_t>(value);
        image[at + 1] = static_cast<std::uint8_t>(value >> 8);
    };
    const auto put32 = [&](std::size_t at, std::uint32_t value) {
        put16(at, static_cast<std::uint16_t>(value));
        put16(at + 2, static_cast<std::uint16_t>(value >> 16));
    };
    // What Windows needs to map it: one section holding everything from 512 on.
    const std::uint32_t data = static_cast<std::uint32_t>(size - 512);
    put16(256 + 4, 0x14C);        // i386
    put16(256 + 6, 1);            // one section
    put16(256 + 20, 96 + 6 * 8);  // an optional header with six data directories
    put16(256 + 22, 0x0102);      // executable, 32-bit
    const std::size_t optional = 256 + 24;
    put16(optional, 0x10B);  // PE32
    put32(optional + 32, 0x1000);
    put32(optional + 36, 0x200);
    put32(optional + 56, 0x1000 + (data + 0xFFF) / 0x1000 * 0x1000);  // SizeOfImage
    put32(optional + 60, 512);                                        // SizeOfHeaders
    put32(optional + 92, 6);
    const std::size_t section = optional + 96 + 6 * 8;
    std::copy_n(".data", 5, image.begin() + static_cast<std::ptrdiff_t>(section));
    put32(section + 8, data);
    put32(section + 12, 0x1000);
    put32(section + 16, data);
    put32(section + 20, 512);
    put32(section + 36, 0xC0000040);
    for (std::size_t i = 512; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7);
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
