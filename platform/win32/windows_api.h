// windows.h (and the process listing of tlhelp32.h) for the files that talk to Windows directly:
// the Win32 platform layer (with its progress window) and the program entry. Nothing else includes
// it.
#pragma once

#include <windows.h>
// After windows.h, whose types it takes: the process listing.
#include <tlhelp32.h>

// windows.h maps these names to their A/W forms by macro; they are also names of our own
// platform functions, which the macros would silently rename.
#undef MessageBox
#undef DeleteFile
#undef FindFirstFile
#undef GetFullPathName
#undef GetTempPath
#undef GetCommandLine
#undef GetModuleFileName
#undef GetDriveType
#undef ReportEvent

namespace platform::win32 {

// LOAD_LIBRARY_SEARCH_SYSTEM32, which mingw's headers declare only for newer target versions of
// Windows than the loader's: for LoadLibraryExW, SetDefaultDllDirectories and the image's
// DependentLoadFlags.
inline constexpr DWORD kLoadLibrarySearchSystem32 = 0x00000800;

}  // namespace platform::win32
