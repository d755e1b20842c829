/* floor.exe: the least a setup-package loader can do, to time the loader against. Reads the
 * file beside itself named as itself plus ".data" (floor.exe.data) with one read, writes it with
 * one write into the temporary-files folder as floor-setup.exe, starts it, waits for it, deletes
 * it and ends with its exit code. No C run time, no decoding, no checks: kernel32 only.
 * Exit code 1 when any step fails. */
#include <windows.h>

static const wchar_t kDataSuffix[] = L".data";
static const wchar_t kCopyName[] = L"floor-setup.exe";

static DWORD Length(const wchar_t* text) {
    DWORD n = 0;
    while (text[n] != 0) ++n;
    return n;
}

/* Appends `text` (with its NUL) at `at`, when it fits in `capacity` characters in all. */
static BOOL Append(wchar_t* buffer, DWORD at, DWORD capacity, const wchar_t* text) {
    const DWORD n = Length(text);
    if (at + n + 1 > capacity) return FALSE;
    for (DWORD i = 0; i <= n; ++i) buffer[at + i] = text[i];
    return TRUE;
}

static UINT Run(void) {
    wchar_t dataPath[MAX_PATH + 8];
    const DWORD ownLength = GetModuleFileNameW(NULL, dataPath, MAX_PATH);
    if (ownLength == 0 || ownLength >= MAX_PATH ||
        !Append(dataPath, ownLength, MAX_PATH + 8, kDataSuffix)) {
        return 1;
    }
    const HANDLE data =
        CreateFileW(dataPath, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (data == INVALID_HANDLE_VALUE) return 1;
    const DWORD size = GetFileSize(data, NULL);
    void* bytes = HeapAlloc(GetProcessHeap(), 0, size == 0 ? 1 : size);
    DWORD read = 0;
    if (bytes == NULL || !ReadFile(data, bytes, size, &read, NULL) || read != size) return 1;
    CloseHandle(data);

    wchar_t copyPath[MAX_PATH + 20];
    const DWORD tempLength = GetTempPathW(MAX_PATH, copyPath);
    if (tempLength == 0 || tempLength >= MAX_PATH ||
        !Append(copyPath, tempLength, MAX_PATH + 20, kCopyName)) {
        return 1;
    }
    const HANDLE copy =
        CreateFileW(copyPath, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (copy == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    const BOOL wrote = WriteFile(copy, bytes, size, &written, NULL) && written == size;
    CloseHandle(copy);
    HeapFree(GetProcessHeap(), 0, bytes);
    if (!wrote) return 1;

    wchar_t commandLine[MAX_PATH + 24];
    commandLine[0] = L'"';
    if (!Append(commandLine, 1, MAX_PATH + 24, copyPath)) return 1;
    if (!Append(commandLine, Length(commandLine), MAX_PATH + 24, L"\"")) return 1;
    STARTUPINFOW startup;
    PROCESS_INFORMATION process;
    BYTE* zero = (BYTE*)&startup;
    for (DWORD i = 0; i < sizeof(startup); ++i) zero[i] = 0;
    zero = (BYTE*)&process;
    for (DWORD i = 0; i < sizeof(process); ++i) zero[i] = 0;
    startup.cb = sizeof(startup);
    if (!CreateProcessW(NULL, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        DeleteFileW(copyPath);
        return 1;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    DeleteFileW(copyPath);
    return exitCode;
}

void WINAPI FloorEntry(void) {
    ExitProcess(Run());
}
