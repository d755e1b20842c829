// Binding system DLLs at their first use, for the files of the Win32 platform layer. The exe
// imports only kernel32 and advapi32 (it has no C run time); everything else (user32 for a box or
// the progress window, comctl32 for its bar, shell32, mpr) is loaded here when it is first needed,
// from the system folder only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "platform/win32/windows_api.h"

namespace platform::win32 {

// GetProcAddress hands back a generic function pointer; going through void(*)() tells the
// compiler the cast to the real signature is intended.
template <typename Function>
Function AsFunction(FARPROC address) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}

inline constexpr wchar_t kUserLibrary[] = L"user32.dll";

// Loads a system DLL from the system folder only: by the search flag where the system knows it
// (it refuses the flag as an invalid parameter where it does not), otherwise by its full path in
// the system folder. A DLL that is not one of the system's known DLLs (mpr.dll) would otherwise
// be looked for beside the package first, and a planted copy there would run inside the loader.
//
// user32, shell32 and mpr are not imported but bound here at their first use: importing user32
// alone costs tens of milliseconds of start-up (under wine some 40 ms), and a run that ends well
// shows no box, so it never needs it. Null when the DLL cannot be loaded.
template <std::size_t kNameLength>
HMODULE LoadSystemLibrary(const wchar_t (&name)[kNameLength]) {
    HMODULE library = ::LoadLibraryExW(name, nullptr, kLoadLibrarySearchSystem32);
    if (library != nullptr || ::GetLastError() != ERROR_INVALID_PARAMETER) return library;
    wchar_t path[MAX_PATH + 1] = {};
    const UINT folderLength = ::GetSystemDirectoryW(path, MAX_PATH);
    if (folderLength == 0 || folderLength + 1 + kNameLength > std::size(path)) return nullptr;
    path[folderLength] = L'\\';
    std::copy_n(name, kNameLength, path + folderLength + 1);  // with its NUL
    return ::LoadLibraryW(path);
}

// The function `name` of a system DLL, found at its first use and remembered; null when the DLL
// or the function cannot be had.
template <typename Function, std::size_t kNameLength>
Function SystemFunction(Function& remembered, const wchar_t (&library)[kNameLength],
                        const char* name) {
    if (remembered == nullptr) {
        const HMODULE module = LoadSystemLibrary(library);
        if (module != nullptr) remembered = AsFunction<Function>(::GetProcAddress(module, name));
    }
    return remembered;
}

}  // namespace platform::win32
