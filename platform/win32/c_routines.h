// The few C library routines that stub32.exe needs, under names of their own: c_routines.cpp
// gives them the C library's names in the image, which links no C run time. Kept apart from those
// names so that the unit tests can call them on the host beside the host's own C library.
//
// The memory routines are used by the compiler for copies and clearings of its own (structure
// copies, zero-filled records), by the standard library's templates for strings and vectors, and
// by the LZMA SDK's decoders and zlib. No heap routine is here: nothing in the image calls
// malloc or free (the decoders take their memory from the allocator the loader gives them), and
// the link fails should anything start to. c_routines.cpp is built with
// -fno-tree-loop-distribute-patterns, so that the compiler cannot turn a loop here into a call of
// the very routine that holds it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace platform::win32 {

// The copies and fills use the processor's string instructions: on the processors of the last
// decade (fast short `rep movsb`) they are as fast as any loop for the short copies of the
// decoder's matches and as fast as the memory for the long ones. The direction flag is clear
// whenever code is entered, as the calling convention requires.
inline void* CopyBytes(void* destination, const void* source, std::size_t count) {
    void* to = destination;
    asm volatile("rep movsb" : "+D"(to), "+S"(source), "+c"(count) : : "memory");
    return destination;
}

inline void* MoveBytes(void* destination, const void* source, std::size_t count) {
    const auto to = reinterpret_cast<std::uintptr_t>(destination);
    const auto from = reinterpret_cast<std::uintptr_t>(source);
    if (to - from >= count) {
        // The destination starts before the source or at or behind its end: a forward copy
        // never overwrites a byte it has yet to read.
        return CopyBytes(destination, source, count);
    }
    // The destination starts inside the source: copy from the last byte down, then clear the
    // direction flag again.
    void* last = static_cast<unsigned char*>(destination) + count - 1;
    const void* lastSource = static_cast<const unsigned char*>(source) + count - 1;
    asm volatile("std\n\trep movsb\n\tcld"
                 : "+D"(last), "+S"(lastSource), "+c"(count)
                 :
                 : "memory", "cc");
    return destination;
}

// Only the low byte of `value` is stored, as memset does.
inline void* FillBytes(void* destination, int value, std::size_t count) {
    void* to = destination;
    asm volatile("rep stosb" : "+D"(to), "+c"(count) : "a"(value) : "memory");
    return destination;
}

// The proof of a small copy compares the whole program with what was read back: four bytes at a
// time while they agree, then byte by byte from the first word that differs. Bytes compare as
// unsigned, as memcmp's do.
inline int CompareBytes(const void* first, const void* second, std::size_t count) {
    const auto* a = static_cast<const unsigned char*>(first);
    const auto* b = static_cast<const unsigned char*>(second);
    for (; count >= sizeof(std::uint32_t); count -= sizeof(std::uint32_t)) {
        std::uint32_t wordA;
        std::uint32_t wordB;
        __builtin_memcpy(&wordA, a, sizeof(wordA));  // one unaligned load, never a call
        __builtin_memcpy(&wordB, b, sizeof(wordB));
        if (wordA != wordB) break;
        a += sizeof(std::uint32_t);
        b += sizeof(std::uint32_t);
    }
    for (; count != 0; --count, ++a, ++b) {
        if (*a != *b) return *a < *b ? -1 : 1;
    }
    return 0;
}

}  // namespace platform::win32
