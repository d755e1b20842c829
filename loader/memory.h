// Memory for the loader's buffers. Memory that cannot be obtained is never reported to the
// caller: the process ends in the run-time error box instead.
#pragma once

#include <cstddef>

namespace loader {

// A block of `size` bytes (size 0 gives a valid, empty block), or the run-time error box.
void* AllocateBlock(std::size_t size);
// Resizes `block` (null: a new block); contents up to the smaller length survive.
void* ResizeBlock(void* block, std::size_t size);
void FreeBlock(void* block);
// Ends the process in the run-time error box, naming the caller: for requests no heap can meet.
[[noreturn]] void ReportOutOfMemory();

// Makes every failing `new` (texts, containers) end in the run-time error box.
void InstallOutOfMemoryHandler();

}  // namespace loader
