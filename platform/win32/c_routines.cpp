// The C library routines of stub32.exe, in the image itself: the exe is linked without a C run
// time (no C library's DLL, no start-up code), so nothing else supplies them. A routine that is
// not here and is called after all fails the link (the exe links no C library), so none can come
// back unnoticed.
//
// This file declares the routines itself instead of including <string.h>, whose
// declarations name them as imports of the C run time's DLL.
#include "platform/win32/c_routines.h"

#include <cstddef>

extern "C" {

void* memcpy(void* destination, const void* source, std::size_t count) {
    return platform::win32::CopyBytes(destination, source, count);
}

void* memmove(void* destination, const void* source, std::size_t count) {
    return platform::win32::MoveBytes(destination, source, count);
}

void* memset(void* destination, int value, std::size_t count) {
    return platform::win32::FillBytes(destination, value, count);
}

int memcmp(const void* first, const void* second, std::size_t count) {
    return platform::win32::CompareBytes(first, second, count);
}

}  // extern "C"
