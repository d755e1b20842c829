/* What both racers do when they are not racing: the impostor. Started where an attack won in
 * place of the genuine setup program, it leaves its command line in the file that
 * STUB32_RACER_MARKER names, so the test sees that it ran, and ends with IMPOSTOR_EXIT_CODE. */
#pragma once

#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "find_copy.h"

#define IMPOSTOR_EXIT_CODE 86

static BOOL WriteWhole(HANDLE file, const void* data, DWORD size) {
    DWORD written = 0;
    return WriteFile(file, data, size, &written, NULL) && written == size;
}

static BOOL WriteTextFile(const wchar_t* path, const char* text) {
    HANDLE file =
        CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return FALSE;
    BOOL wrote = WriteWhole(file, text, (DWORD)strlen(text));
    return CloseHandle(file) && wrote;
}

static int Impostor(void) {
    wchar_t marker[COPY_PATH_CAPACITY];
    DWORD length = GetEnvironmentVariableW(L"STUB32_RACER_MARKER", marker, COPY_PATH_CAPACITY);
    if (length > 0 && length < COPY_PATH_CAPACITY) {
        const wchar_t* commandLine = GetCommandLineW();
        int size = WideCharToMultiByte(CP_UTF8, 0, commandLine, -1, NULL, 0, NULL, NULL);
        char* text = (char*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, (SIZE_T)size + 1);
        if (text != NULL) {
            WideCharToMultiByte(CP_UTF8, 0, commandLine, -1, text, size, NULL, NULL);
            WriteTextFile(marker, text);
        } else {
            WriteTextFile(marker, "impostor");
        }
    }
    return IMPOSTOR_EXIT_CODE;
}
