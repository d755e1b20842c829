/*
 * Heap blocks come from the platform layer, and a null answer goes to OutOfMemory, which shows the
 * run-time error box with the address of the requesting code. A failing new arrives there too,
 * once the handler is installed.
 */
#include "loader/memory.h"

#include <cstdint>
#include <new>

#include "loader/fatal_error.h"
#include "platform/platform.h"

namespace loader {
namespace {

// The code location shown in the box is the caller of the failed allocation.
[[noreturn, gnu::noinline]] void OutOfMemory(void* caller) {
    ShowRuntimeError(reinterpret_cast<std::uintptr_t>(caller));
}

// Kept out of line, since the return address at level 0 names the caller only while this function
// has a frame of its own.
[[gnu::noinline]] void OnNewFailure() { OutOfMemory(__builtin_return_address(0)); }

}  // namespace

[[gnu::noinline]] void* AllocateBlock(std::size_t size) {
    // A request for 0 bytes becomes 1, so a null answer can be read as failure.
    void* block = platform::AllocateMemory(size == 0 ? 1 : size);
    if (block == nullptr) OutOfMemory(__builtin_return_address(0));
    return block;
}

[[gnu::noinline]] void* ResizeBlock(void* block, std::size_t size) {
    if (block == nullptr) return AllocateBlock(size);
    void* resized = platform::ReallocateMemory(block, size == 0 ? 1 : size);
    if (resized == nullptr) OutOfMemory(__builtin_return_address(0));
    return resized;
}

void FreeBlock(void* block) {
    if (block != nullptr) platform::FreeMemory(block);
}

[[gnu::noinline]] void ReportOutOfMemory() { OutOfMemory(__builtin_return_address(0)); }

void InstallOutOfMemoryHandler() { std::set_new_handler(&OnNewFailure); }

}  // namespace loader
