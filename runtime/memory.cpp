#include "runtime/memory.h"

#include <new>

#include "platform/platform.h"
#include "runtime/exit_codes.h"

namespace runtime {
namespace {

OutOfMemoryReport installedReport = nullptr;
const void* installedContext = nullptr;

// The code location shown is the caller of the failed allocation.
[[noreturn, gnu::noinline]] void OutOfMemory(void* caller) {
    if (installedReport != nullptr) {
        installedReport(reinterpret_cast<std::uintptr_t>(caller), installedContext);
    }
    platform::ExitProcess(kExitRuntimeError);
}

[[gnu::noinline]] void OnNewFailure() {
    OutOfMemory(__builtin_return_address(0));
}

}  // namespace

[[gnu::noinline]] void* AllocateBlock(std::size_t size) {
    void* block = platform::AllocateMemory(size == 0 ? 1 : size);
    if (block == nullptr) OutOfMemory(__builtin_return_address(0));
    return block;
}

void FreeBlock(void* block) {
    if (block != nullptr) platform::FreeMemory(block);
}

void SetOutOfMemoryReport(OutOfMemoryReport report) {
    installedReport = report;
}

void SetOutOfMemoryContext(const void* context) {
    installedContext = context;
}

void InstallOutOfMemoryHandler() {
    std::set_new_handler(&OnNewFailure);
}

}  // namespace runtime
