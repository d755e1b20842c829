#include "test_support.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/sim/stand_in_image.h"

namespace stubpack::testing {
namespace {

constexpr auto kRunTimeout = std::chrono::seconds(120);

std::atomic<int> folderCounter{0};

// A file that cannot be opened gives an empty string, not an error.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes open and openat with O_TMPFILE fail with EOPNOTSUPP in this process and what it
// executes, as they fail on a file system without it. Only async-signal-safe calls: it runs
// between fork and exec.
bool RefuseUnnamedFiles() {
#if defined(__x86_64__)
    constexpr unsigned kTmpFileFlag = O_TMPFILE & ~O_DIRECTORY;
    constexpr unsigned kLow = offsetof(seccomp_data, args);  // the low half on x86-64
    // Relative jumps: to the flags' test (8) or to the end (10).
    struct sock_filter filter[] = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 8),
        /* 2 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 2),
        /* 4 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kLow + 2 * sizeof(std::uint64_t)),
        /* 5 */ BPF_JUMP(BPF_JMP | BPF_JA, 2, 0, 0),
        /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 0, 3),
        /* 7 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kLow + 1 * sizeof(std::uint64_t)),
        /* 8 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kTmpFileFlag, 0, 1),
        /* 9 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        /* 10 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    return false;
#endif
}

}  // namespace

bool HasUnnamedFiles(const std::string& folder) {
    const int descriptor = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor < 0) return false;
    ::close(descriptor);
    return true;
}

ScratchFolder::ScratchFolder() {
    // The process id separates test processes running side by side, and the counter separates
    // folders within one process.
    root_ = std::filesystem::temp_directory_path() /
            ("stubpack-test-" + std::to_string(::getpid()) + "-" + std::to_string(folderCounter++));
    // Process ids get reused, so a folder left by an earlier run may have the same name.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    // The overload with an error code does not throw, and an exception leaving a destructor would
    // end the process.
    std::filesystem::remove_all(root_, ignored);
}

std::vector<std::string> ScratchFolder::Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator promises no order, so the names are sorted to make comparisons stable.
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
    sim::WriteStandInHeaders(image);
    const char stub[] = "This program cannot be run in DOS mode.";
    std::copy(std::begin(stub), std::end(stub) - 1, image.begin() + 78);
    // Behind the mark of what it reads, at the section's start.
    const std::size_t data = sim::kStandInMarkOffset + package::kCapabilityMarkSize;
    for (std::size_t i = data; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7);
    return image;
}

// Of every three blocks of 64 bytes the first is pseudo-random and the other two repeat a
// 17-character text, so the result compresses, but not to almost nothing. The seed changes only
// the random blocks. Sizes below kProgramHeadersSize get no headers.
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
    // Clears the whole header area first, so nothing of the old content remains between the
    // fields. The program must be at least kProgramHeadersSize long.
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
                               const std::vector<std::string>& arguments,
                               const Surroundings& surroundings)
    : program_(program), outPath_(capture_.Path("stdout")), errPath_(capture_.Path("stderr")) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int output = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int error = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Closed by the exec: the parent goes on only then, so that nothing it measures of the
    // child (its peak memory) is of this process's copy.
    int started[2] = {-1, -1};
    if (::pipe2(started, O_CLOEXEC) != 0) started[0] = started[1] = -1;
    pid_ = ::fork();
    if (pid_ == 0) {
        // Between fork and exec: only async-signal-safe calls.
        const struct rlimit noCore = {0, 0};
        const struct rlimit cpu = {static_cast<rlim_t>(surroundings.cpuSeconds), RLIM_INFINITY};
        const bool ready = ::dup2(input, STDIN_FILENO) >= 0 && ::dup2(output, STDOUT_FILENO) >= 0 &&
                           ::dup2(error, STDERR_FILENO) >= 0 &&
                           ::setrlimit(RLIMIT_CORE, &noCore) == 0 &&
                           (surroundings.cpuSeconds == 0 || ::setrlimit(RLIMIT_CPU, &cpu) == 0) &&
                           (!surroundings.withoutUnnamedFiles || RefuseUnnamedFiles());
        if (ready) ::execvp(program.c_str(), argv.data());
        ::_exit(127);
    }
    for (const int descriptor : {input, output, error, started[1]}) ::close(descriptor);
    char ignored;
    while (pid_ > 0 && started[0] >= 0 && ::read(started[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    ::close(started[0]);
}

std::vector<std::string> RunningProgram::FilesWrittenIn(const std::string& folder) const {
    std::vector<std::string> names;
    const std::filesystem::path where = std::filesystem::weakly_canonical(folder);
    const std::filesystem::path descriptors = "/proc/" + std::to_string(pid_) + "/fd";
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(descriptors, failed)) {
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), failed);
        if (failed || target.parent_path() != where) continue;
        std::ifstream info("/proc/" + std::to_string(pid_) + "/fdinfo/" +
                           entry.path().filename().string());
        std::string line;
        while (std::getline(info, line)) {
            // The flags in octal: O_WRONLY or O_RDWR in the lowest digit.
            if (line.rfind("flags:", 0) == 0 && (std::stoul(line.substr(6), nullptr, 8) & 3) != 0) {
                names.push_back(target.filename().string());
            }
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

RunningProgram::~RunningProgram() {
    // Runs only if Wait has not reaped the child. The test for a positive pid matters, since kill
    // with -1 signals every process it may reach.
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
    // The temporary lives until Wait has returned its result, and by then its destructor has
    // nothing left to kill.
    return RunningProgram(program, arguments).Wait();
}

RunResult RunStubpack(const std::vector<std::string>& arguments) {
    return RunProgram(STUBPACK_BINARY, arguments);
}

}  // namespace stubpack::testing
