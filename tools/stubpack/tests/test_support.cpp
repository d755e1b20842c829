#include "test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace stubpack::testing {
namespace {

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
    image[256 + 24] = 0x0B;  // PE32 optional header magic 0x10B
    image[256 + 25] = 0x01;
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
    return bytes;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& arguments) {
    ScratchFolder capture;
    const std::string outPath = capture.Path("stdout");
    const std::string errPath = capture.Path("stderr");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t child = 0;
    const int spawned =
        posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    RunResult result;
    if (spawned != 0) {
        result.err = "cannot start " + program;
        return result;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = Slurp(outPath);
    result.err = Slurp(errPath);
    return result;
}

RunResult RunStubpack(const std::vector<std::string>& arguments) {
    return RunProgram(STUBPACK_BINARY, arguments);
}

}  // namespace stubpack::testing
