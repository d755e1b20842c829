/* e2e-planted.dll: a stand-in for a DLL that someone has put beside a package, in the hope that
 * the loader picks it up by name instead of the system's own.
 *
 * The cases copy this one DLL into a folder under the names of system DLLs (mpr.dll,
 * user32.dll, ...). Whenever a process maps it, its entry point appends one line to
 *
 *   <the folder of the DLL>\planted-dll-log.txt
 *
 * in UTF-8: the DLL's own full path (under the name it was loaded by), a tab, and the full path
 * of the program of the process that loaded it. A log that stays absent means no process ran
 * the planted code. The DLL exports nothing: a program that looks up a function in it finds
 * none, which is what a real planted DLL's host would notice last.
 *
 * Built without the C run time and importing only kernel32, so that it loads wherever it is
 * copied and never drags in another DLL by name itself. */
#include <windows.h>

static const wchar_t kLogName[] = L"planted-dll-log.txt";

static void AppendUtf8(HANDLE file, const wchar_t* text, int length) {
    char utf8[4 * MAX_PATH];
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, utf8, sizeof(utf8), NULL, NULL);
    DWORD written = 0;
    if (size > 0) WriteFile(file, utf8, (DWORD)size, &written, NULL);
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH) return TRUE;

    static wchar_t dllPath[MAX_PATH];
    static wchar_t programPath[MAX_PATH];
    static wchar_t logPath[MAX_PATH + sizeof(kLogName) / sizeof(wchar_t)];
    const DWORD dllLength = GetModuleFileNameW(self, dllPath, MAX_PATH);
    const DWORD programLength = GetModuleFileNameW(NULL, programPath, MAX_PATH);
    if (dllLength == 0 || dllLength >= MAX_PATH || programLength >= MAX_PATH) return TRUE;

    /* The log goes beside the DLL: its path up to and with the last backslash, then the name. */
    DWORD folderLength = dllLength;
    while (folderLength > 0 && dllPath[folderLength - 1] != L'\\') --folderLength;
    lstrcpynW(logPath, dllPath, (int)folderLength + 1);
    lstrcatW(logPath, kLogName);

    /* Appends only, so that every process that maps the DLL adds its own line. */
    HANDLE log = CreateFileW(logPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (log == INVALID_HANDLE_VALUE) return TRUE;
    AppendUtf8(log, dllPath, (int)dllLength);
    AppendUtf8(log, L"\t", 1);
    AppendUtf8(log, programPath, (int)programLength);
    AppendUtf8(log, L"\r\n", 2);
    CloseHandle(log);
    return TRUE;
}
