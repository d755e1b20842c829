// e2e-window-probe TITLE MODE ...: finds the top-level window captioned exactly TITLE, once it
// is shown (waiting up to twenty seconds for it), and then, by MODE:
//
//   identity                writes the window's title as the system holds it (UTF-8)
//   watch                   writes "lifetime MS DISABLED_MS" when the window has gone: the
//                           milliseconds from its showing to its end, and to when it stopped
//                           taking input (-1 where it never did)
//   cancel KIND WHEN        at WHEN, gives the window a Cancel as a user would, by input through
//                           the system: KIND "click" (the Cancel button), "escape" or "close"
//                           (Alt+F4); then writes "sent BEFORE AFTER", each 1 where the window
//                           took input (it exists and is enabled) right before and right after
//                           the input went in. WHEN is "T" and the milliseconds after the
//                           showing, or "P", a bar position, "+" and microseconds: that long
//                           after the bar first showed at least that position (its position is
//                           asked of the window, which answers between two pieces of work)
//
// Exit code 0, or 1 where no such window came. The window's state is read from the system, which
// is why this runs inside wine: the X server does not see a window being disabled.
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

static int TakesInput(HWND window) {
    return IsWindow(window) && IsWindowEnabled(window);
}

static void Key(WORD key, int up) {
    INPUT input = {0};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &input, sizeof(input));
}

static void Click(HWND window) {
    RECT button;
    GetWindowRect(GetDlgItem(window, IDCANCEL), &button);
    SetCursorPos((button.left + button.right) / 2, (button.top + button.bottom) / 2);
    INPUT input[2] = {{0}, {0}};
    input[0].type = input[1].type = INPUT_MOUSE;
    input[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    input[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    SendInput(2, input, sizeof(INPUT));
}

// The progress bar's position (PBM_GETPOS), or -1 once the window no longer answers.
static long BarPosition(HWND window) {
    DWORD_PTR position = 0;
    if (!SendMessageTimeoutW(GetDlgItem(window, 101), WM_USER + 8, 0, 0, SMTO_ABORTIFHUNG, 2000,
                             &position)) {
        return -1;
    }
    return (long)position;
}

static void WaitMicroseconds(LONGLONG microseconds) {
    LARGE_INTEGER frequency, start, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    do {
        QueryPerformanceCounter(&now);
    } while ((now.QuadPart - start.QuadPart) * 1000000 < microseconds * frequency.QuadPart);
}

int wmain(int argc, wchar_t** argv) {
    const int watch = argc == 3 && wcscmp(argv[2], L"watch") == 0;
    const int cancel = argc == 5 && wcscmp(argv[2], L"cancel") == 0;
    const int identity = argc == 3 && wcscmp(argv[2], L"identity") == 0;
    if (!watch && !cancel && !identity) {
        fprintf(stderr,
                "usage: e2e-window-probe TITLE watch | TITLE identity | TITLE cancel KIND "
                "T<ms>|P<position>+<us>\n");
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
    const DWORD shown = GetTickCount();
    if (identity) {
        wchar_t title[256];
        char text[1024];
        GetWindowTextW(window, title, 256);
        WideCharToMultiByte(CP_UTF8, 0, title, -1, text, sizeof(text), NULL, NULL);
        printf("%s\n", text);
    } else if (watch) {
        long disabled = -1;
        while (IsWindow(window)) {
            if (disabled < 0 && !IsWindowEnabled(window)) disabled = (long)(GetTickCount() - shown);
            Sleep(1);
        }
        printf("lifetime %lu %ld\n", (unsigned long)(GetTickCount() - shown), disabled);
    } else {
        SetForegroundWindow(window);
        const wchar_t* when = argv[4];
        if (when[0] == L'P') {
            wchar_t* rest = NULL;
            const long wanted = wcstol(when + 1, &rest, 10);
            for (long position = 0; position >= 0 && position < wanted;) {
                position = BarPosition(window);
            }
            WaitMicroseconds(*rest == L'+' ? _wtoi(rest + 1) : 0);
        } else {
            const DWORD delay = (DWORD)_wtoi(when + 1);
            while (GetTickCount() - shown < delay) Sleep(1);
        }
        const int before = TakesInput(window);
        if (wcscmp(argv[3], L"click") == 0) {
            Click(window);
        } else if (wcscmp(argv[3], L"escape") == 0) {
            Key(VK_ESCAPE, 0);
            Key(VK_ESCAPE, 1);
        } else {
            Key(VK_MENU, 0);
            Key(VK_F4, 0);
            Key(VK_F4, 1);
            Key(VK_MENU, 1);
        }
        const int after = TakesInput(window);
        printf("sent %d %d\n", before, after);
    }
    fflush(stdout);
    return 0;
}
