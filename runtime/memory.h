// Memory for the loader's buffers. Memory that cannot be obtained is never reported to the
// caller: the process ends in the run-time error instead, through the report the loader installs
// (the run-time error box, which needs the command line, lies above this layer).
#pragma once

#include <cstddef>
#include <cstdint>

namespace runtime {

// A block of `size` bytes (size 0 gives a valid, empty block), or the run-time error.
void* AllocateBlock(std::size_t size);
void FreeBlock(void* block);

// What reports memory that ran out, given the code location of the failed request and the
// context last set (what the report knows of the run, which this layer cannot name; null until
// it is set); the process then ends with exit code 203. Without one installed, nothing is shown.
using OutOfMemoryReport = void (*)(std::uintptr_t codeLocation, const void* context);
void SetOutOfMemoryReport(OutOfMemoryReport report);
void SetOutOfMemoryContext(const void* context);

// Makes every failing `new` (texts, containers) end in the run-time error as well.
void InstallOutOfMemoryHandler();

}  // namespace runtime
