// windows.h for the files that talk to Windows directly: the Win32 platform layer (with its
// progress window) and the program entry. Nothing else includes it.
#pragma once

#include <windows.h>

// windows.h maps these names to their A/W forms by macro; they are also names of our own
// platform functions, which the macros would silently rename.
#undef MessageBox
#undef DeleteFile
#undef FindFirstFile
#undef GetTempPath
#undef GetCommandLine
#undef GetModuleFileName
#undef GetDriveType
