/* e2e-load-control: the program that does what the loader must not do. It loads every DLL
 * named on its command line with a plain LoadLibraryW(L"name.dll"), the default search order
 * that looks in the program's own folder first, and prints one line for each:
 *
 *   <name as given>\t<full path of the module loaded, or "not loaded">
 *
 * Copied into a folder with planted DLLs beside it, it shows that the planted copies can be
 * loaded there under the same wine settings as the loader's run: a case that finds no planted
 * DLL in the loader's process then knows the loader avoided them, not that they were
 * unloadable. Exit code 0 when every name loaded, 1 otherwise.
 *
 * Built without the C run time and importing only kernel32, so that nothing but the names on
 * its command line is looked up beside it. Names are separated by blanks; none holds one. */
#include <windows.h>

static void Put(const wchar_t* text) {
    char utf8[4 * MAX_PATH];
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof(utf8), NULL, NULL);
    DWORD written = 0;
    if (size > 1) WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), utf8, (DWORD)size - 1, &written, NULL);
}

/* The entry point; there is no run time to call a main. */
void LoadControl(void) {
    const wchar_t* next = GetCommandLineW();
    /* The program name, quoted or not. */
    if (*next == L'"') {
        for (++next; *next != 0 && *next != L'"'; ++next) {
        }
        if (*next == L'"') ++next;
    } else {
        while (*next != 0 && *next != L' ') ++next;
    }
    UINT failed = 0;
    for (;;) {
        while (*next == L' ') ++next;
        if (*next == 0) break;
        wchar_t name[MAX_PATH];
        int length = 0;
        while (*next != 0 && *next != L' ' && length < MAX_PATH - 1) name[length++] = *next++;
        name[length] = 0;

        const HMODULE module = LoadLibraryW(name);
        wchar_t path[MAX_PATH] = L"not loaded";
        if (module == NULL || GetModuleFileNameW(module, path, MAX_PATH) == 0) failed = 1;
        Put(name);
        Put(L"\t");
        Put(path);
        Put(L"\n");
    }
    ExitProcess(failed);
}
