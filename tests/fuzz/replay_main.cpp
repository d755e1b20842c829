// Feeds files to a fuzz target's entry, as libFuzzer does, without libFuzzer: the corpus replay
// that `make test` runs (built with the host compiler, ASan and UBSan). Arguments are files or
// folders (every regular file inside, in name order). Each input runs in a child process, so a
// failed check (an abort with its message) or a sanitizer report fails that input and the rest
// still run; the replay fails when any input did.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// 0 when the input ran to its end in a child process.
int RunInChild(const std::vector<char>& bytes) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        std::fflush(nullptr);
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path = argv[i];
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                if (entry.is_regular_file()) inputs.push_back(entry.path());
            }
        } else {
            inputs.push_back(path);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        std::fprintf(stderr, "replay: no inputs\n");
        return 1;
    }
    std::vector<std::string> failed;
    for (const auto& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
        if (!in.good() && !in.eof()) {
            failed.push_back(path.string() + " (unreadable)");
            continue;
        }
        if (RunInChild(bytes) != 0) failed.push_back(path.string());
    }
    std::printf("replay: %zu inputs, %zu failed\n", inputs.size(), failed.size());
    for (const std::string& path : failed) std::printf("replay: FAILED %s\n", path.c_str());
    return failed.empty() ? 0 : 1;
}
