// e2e-window-probe TITLE MODE ...: finds the top-level window captioned exactly TITLE, once it
// is shown (waiting up to twenty seconds for it), and then, by MODE:
//
//   identity                writes the window's title as the system holds it (UTF-8)
//
// Exit code 0, or 1 where no such window came.
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    const int identity = argc == 3 && wcscmp(argv[2], L"identity") == 0;
    if (!identity) {
        fprintf(stderr, "usage: e2e-window-probe TITLE identity\n");
        return 2;
    }
    HWND window = NULL;
    for (int tries = 0; tries < 4000; ++tries) {
        window = FindWindowW(NULL, argv[1]);
        if (window != NULL && IsWindowVisible(window)) break;
        window = NULL;
        Sleep(5);
    }
    if (window == NULL) {
        printf("no window\n");
        return 1;
    }
    wchar_t title[256];
    char text[1024];
    GetWindowTextW(window, title, 256);
    WideCharToMultiByte(CP_UTF8, 0, title, -1, text, sizeof(text), NULL, NULL);
    printf("%s\n", text);
    fflush(stdout);
    return 0;
}
