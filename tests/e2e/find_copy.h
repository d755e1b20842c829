/* Finding the loader's temporary copy from outside, as a program racing for it does: the copy
 * lies in a folder of its own whose name holds a random part, so a racer knows only its shape.
 *
 * A copy pattern is a full path whose next-to-last part may hold wildcards, such as
 * C:\temp\pkg.exe-*\pkg.exe: the copy is the first file found under that last name in a folder
 * that matches. A pattern without wildcards names the file itself. */
#pragma once

#include <wchar.h>
#include <windows.h>

#define COPY_PATH_CAPACITY (MAX_PATH * 2)

/* Whether `path` is a file (not a folder); its size in `size` when asked for. */
static BOOL IsFileWithSize(const wchar_t* path, ULONGLONG* size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return FALSE;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return FALSE;
    if (size != NULL) *size = ((ULONGLONG)data.nFileSizeHigh << 32) | data.nFileSizeLow;
    return TRUE;
}

/* Looks for the copy that `pattern` describes; its path goes to `copy` (COPY_PATH_CAPACITY). */
static BOOL FindCopy(const wchar_t* pattern, wchar_t* copy) {
    const size_t length = wcslen(pattern);
    if (length >= COPY_PATH_CAPACITY) return FALSE;
    if (wcspbrk(pattern, L"*?") == NULL) {
        wcscpy(copy, pattern);
        return IsFileWithSize(copy, NULL);
    }
    const wchar_t* name = wcsrchr(pattern, L'\\');
    if (name == NULL) return FALSE;
    wchar_t folders[COPY_PATH_CAPACITY];
    wcsncpy(folders, pattern, (size_t)(name - pattern));
    folders[name - pattern] = 0;
    wchar_t* folderPart = wcsrchr(folders, L'\\');
    if (folderPart == NULL) return FALSE;
    const size_t parentLength = (size_t)(folderPart - folders) + 1; /* with its backslash */

    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(folders, &found);
    if (search == INVALID_HANDLE_VALUE) return FALSE;
    BOOL located = FALSE;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        if (parentLength + wcslen(found.cFileName) + wcslen(name) >= COPY_PATH_CAPACITY) continue;
        wcsncpy(copy, folders, parentLength);
        copy[parentLength] = 0;
        wcscat(copy, found.cFileName);
        wcscat(copy, name);
        located = IsFileWithSize(copy, NULL);
    } while (!located && FindNextFileW(search, &found));
    FindClose(search);
    return located;
}

/* `path` in UTF-8 as it goes into a JSON string: its backslashes doubled (a path holds no quotes
 * or control characters). */
static void JsonPath(const wchar_t* path, char* out, size_t capacity) {
    char utf8[4 * COPY_PATH_CAPACITY];
    if (WideCharToMultiByte(CP_UTF8, 0, path, -1, utf8, sizeof(utf8), NULL, NULL) == 0) utf8[0] = 0;
    size_t at = 0;
    for (const char* c = utf8; *c != 0 && at + 3 < capacity; ++c) {
        if (*c == '\\') out[at++] = '\\';
        out[at++] = *c;
    }
    out[at] = 0;
}
