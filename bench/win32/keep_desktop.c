/* keep_desktop.exe: keeps wine's desktop process alive between the timed runs. Wine ends it a
 * moment after the last program on the desktop has ended, and the next program then pays for
 * starting it again. This one makes a hidden window on the desktop and stays until its standard
 * input ends. */
#include <windows.h>

void WINAPI KeepDesktopEntry(void) {
    HWND window = CreateWindowExW(0, L"STATIC", L"keep desktop", WS_POPUP, 0, 0, 1, 1, NULL, NULL,
                                  GetModuleHandleW(NULL), NULL);
    char buffer[64];
    DWORD count = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof(buffer), &count, NULL) &&
           count > 0) {
    }
    if (window != NULL) DestroyWindow(window);
    ExitProcess(0);
}
