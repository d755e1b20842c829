// The loader's progress window on real Windows: a modeless dialog made from a template held in
// the image. The dialog manager lays it out in dialog units of the system's dialog font, so its
// size follows the monitor's DPI (the manifest declares the loader per-monitor DPI-aware), and
// it turns Esc and the close box into Cancel. user32 and comctl32 are not imported: they are
// bound at the first window, so a run that never shows one loads neither.
#include <cstddef>

#include "platform/platform.h"
#include "platform/win32/system_library.h"
#include "platform/win32/windows_api.h"

// commctrl.h needs the Windows types that windows_api.h brings, so it comes after it.
// clang-format off
#include <commctrl.h>
// clang-format on

namespace platform {
namespace {

constexpr wchar_t kCommonControlsLibrary[] = L"comctl32.dll";
// The group icon the package's own icon replaces (stubpack keeps the name).
constexpr wchar_t kMainIcon[] = L"MAINICON";

constexpr WORD kTextId = 100;
constexpr WORD kBarId = 101;

// One control of the template: its record, its class (an ordinal, 0xFFFF and the atom, or a
// name), its text and the size of its creation data (none). Each control starts on a 4-byte
// boundary.
template <std::size_t kClassLength, std::size_t kTextLength>
struct alignas(4) ControlTemplate {
    DLGITEMTEMPLATE control;
    wchar_t windowClass[kClassLength];
    wchar_t text[kTextLength];
    WORD creationDataSize;
};

// The window in dialog units (a quarter of the font's average character width across, an
// eighth of its height down): the line of text, the bar below it, Cancel at the bottom right.
struct WindowTemplate {
    DLGTEMPLATE dialog;
    WORD menu;
    WORD windowClass;
    wchar_t title[1];  // set when the window is made
    WORD pointSize;
    wchar_t font[13];
    ControlTemplate<2, 1> text;  // set when the window is made
    ControlTemplate<18, 1> bar;
    ControlTemplate<2, 7> cancel;
};
static_assert(offsetof(WindowTemplate, text) % 4 == 0);
static_assert(offsetof(WindowTemplate, bar) % 4 == 0);
static_assert(offsetof(WindowTemplate, cancel) % 4 == 0);

constexpr short kWidth = 200;
constexpr short kMargin = 7;
constexpr short kButtonWidth = 50;
constexpr short kButtonHeight = 14;
constexpr short kButtonTop = 38;

// A fixed frame (no sizing border, no maximize box), hidden until it has its texts and place.
constexpr WindowTemplate kWindowTemplate = {
    {WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT, 0, 3, 0, 0, kWidth,
     kButtonTop + kButtonHeight + kMargin},
    0,
    0,
    L"",
    8,
    L"MS Shell Dlg",
    {{WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP | SS_NOPREFIX, 0, kMargin, kMargin,
      kWidth - 2 * kMargin, 8, kTextId},
     {0xFFFF, 0x0082},  // STATIC
     L"",
     0},
    {{WS_CHILD | WS_VISIBLE | PBS_SMOOTH, 0, kMargin, 20, kWidth - 2 * kMargin, 10, kBarId},
     L"msctls_progress32",
     L"",
     0},
    {{WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, kWidth - kMargin - kButtonWidth,
      kButtonTop, kButtonWidth, kButtonHeight, IDCANCEL},
     {0xFFFF, 0x0080},  // BUTTON
     L"Cancel",
     0},
};

// The user32 functions of the window, bound all together at the first window.
struct WindowFunctions {
    decltype(&::CreateDialogIndirectParamW) createDialog;
    decltype(&::SetWindowTextW) setWindowText;
    decltype(&::SetDlgItemTextW) setControlText;
    decltype(&::SendDlgItemMessageW) sendControlMessage;
    decltype(&::GetWindowRect) getWindowRect;
    decltype(&::GetSystemMetrics) getSystemMetrics;
    decltype(&::SetWindowPos) setWindowPos;
    decltype(&::ShowWindow) showWindow;
    decltype(&::UpdateWindow) updateWindow;
    decltype(&::PeekMessageW) peekMessage;
    decltype(&::IsDialogMessageW) isDialogMessage;
    decltype(&::TranslateMessage) translateMessage;
    decltype(&::DispatchMessageW) dispatchMessage;
    decltype(&::DestroyWindow) destroyWindow;
    decltype(&::EnableWindow) enableWindow;
    decltype(&::GetCursorPos) getCursorPosition;
    decltype(&::SendMessageW) sendMessage;
    decltype(&::LoadImageW) loadImage;
};

WindowFunctions user = {};
bool functionsBound = false;
HWND window = nullptr;
bool stopRequested = false;
// Set once the window takes no more input.
bool inputStopped = false;

template <typename Function>
bool Bind(HMODULE module, const char* name, Function& function) {
    function = win32::AsFunction<Function>(::GetProcAddress(module, name));
    return function != nullptr;
}

// comctl32 by its name alone, so that the manifest's dependency on Common Controls 6 (the
// themed controls) redirects it, under the process's activation context, to the side-by-side
// copy; a full path would bypass the redirection where the search flag is unknown, and give
// version 5. The redirection comes before any folder is searched, and the manifest makes the
// system ignore a .local folder, so no copy beside the package can take its place.
HMODULE LoadCommonControls() {
    const HMODULE library =
        ::LoadLibraryExW(kCommonControlsLibrary, nullptr, win32::kLoadLibrarySearchSystem32);
    if (library != nullptr || ::GetLastError() != ERROR_INVALID_PARAMETER) return library;
    return ::LoadLibraryW(kCommonControlsLibrary);
}

// Loads user32 from the system folder and comctl32, and registers the bar's window class.
bool BindWindowFunctions() {
    if (functionsBound) return true;
    const HMODULE userLibrary = win32::LoadSystemLibrary(win32::kUserLibrary);
    const HMODULE controlsLibrary = LoadCommonControls();
    if (userLibrary == nullptr || controlsLibrary == nullptr) return false;
    decltype(&::InitCommonControlsEx) initCommonControls = nullptr;
    functionsBound = Bind(controlsLibrary, "InitCommonControlsEx", initCommonControls) &
                     Bind(userLibrary, "CreateDialogIndirectParamW", user.createDialog) &
                     Bind(userLibrary, "SetWindowTextW", user.setWindowText) &
                     Bind(userLibrary, "SetDlgItemTextW", user.setControlText) &
                     Bind(userLibrary, "SendDlgItemMessageW", user.sendControlMessage) &
                     Bind(userLibrary, "GetWindowRect", user.getWindowRect) &
                     Bind(userLibrary, "GetSystemMetrics", user.getSystemMetrics) &
                     Bind(userLibrary, "SetWindowPos", user.setWindowPos) &
                     Bind(userLibrary, "ShowWindow", user.showWindow) &
                     Bind(userLibrary, "UpdateWindow", user.updateWindow) &
                     Bind(userLibrary, "PeekMessageW", user.peekMessage) &
                     Bind(userLibrary, "IsDialogMessageW", user.isDialogMessage) &
                     Bind(userLibrary, "TranslateMessage", user.translateMessage) &
                     Bind(userLibrary, "DispatchMessageW", user.dispatchMessage) &
                     Bind(userLibrary, "DestroyWindow", user.destroyWindow) &
                     Bind(userLibrary, "EnableWindow", user.enableWindow) &
                     Bind(userLibrary, "GetCursorPos", user.getCursorPosition) &
                     Bind(userLibrary, "SendMessageW", user.sendMessage) &
                     Bind(userLibrary, "LoadImageW", user.loadImage);
    if (!functionsBound) return false;
    // A failure here shows as a window that cannot be made.
    INITCOMMONCONTROLSEX classes = {sizeof(classes), ICC_PROGRESS_CLASS};
    initCommonControls(&classes);
    return true;
}

// True where the cursor lies on Cancel, as Cancel's own hit test tells.
bool CursorOnCancel() {
    POINT cursor;
    return user.getCursorPosition(&cursor) &&
           user.sendControlMessage(window, IDCANCEL, WM_NCHITTEST, 0,
                                   MAKELPARAM(cursor.x, cursor.y)) == HTCLIENT;
}

// Cancel, Esc (which the dialog manager sends as Cancel) and closing the window all ask to
// stop; the window itself stays until CloseProgressWindow destroys it. Once it is disabled, the
// system drops a click that was still waiting, and tells only of the cursor over a disabled
// window: a release there on Cancel was a click on it, given before.
INT_PTR CALLBACK HandleWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE || (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) ||
        (inputStopped && message == WM_SETCURSOR && static_cast<short>(LOWORD(lParam)) == HTERROR &&
         HIWORD(lParam) == WM_LBUTTONUP && CursorOnCancel())) {
        stopRequested = true;
        return TRUE;
    }
    return message == WM_INITDIALOG;  // TRUE: the focus goes to Cancel, the one tab stop
}

// The image's main icon, which is the package's own where its author gave one, in the size of
// `widthMetric` (whose height metric follows it), as the window's `which` icon. A size the icon
// lacks is scaled from another.
void SetWindowIcon(HINSTANCE module, WPARAM which, int widthMetric) {
    static_assert(SM_CYICON == SM_CXICON + 1 && SM_CYSMICON == SM_CXSMICON + 1);
    const HANDLE image =
        user.loadImage(module, kMainIcon, IMAGE_ICON, user.getSystemMetrics(widthMetric),
                       user.getSystemMetrics(widthMetric + 1), LR_DEFAULTCOLOR);
    if (image != nullptr) {
        user.sendMessage(window, WM_SETICON, which, reinterpret_cast<LPARAM>(image));
    }
}

// Every message waiting for the window. Once it is disabled (`inputStopped`), the input still
// waiting and only that (nothing is drawn, so that this takes no time): the system sent every
// key given before to the control that had the focus, and the disabling took the focus away,
// so a key sent to the window itself came after, and is left alone. Alt+F4 given before still
// counts, though the disabled window ignores the close it asks for; Esc is Cancel as ever.
void HandleWaitingMessages() {
    MSG message;
    while (user.peekMessage(&message, nullptr, 0, 0,
                            inputStopped ? PM_REMOVE | PM_QS_INPUT : PM_REMOVE)) {
        if (inputStopped) {
            if (message.message >= WM_KEYFIRST && message.message <= WM_KEYLAST &&
                message.hwnd == window) {
                continue;
            }
            if (message.message == WM_SYSKEYDOWN && message.wParam == VK_F4 &&
                (message.lParam & (KF_ALTDOWN << 16)) != 0) {
                stopRequested = true;
            }
        }
        if (window != nullptr && user.isDialogMessage(window, &message)) continue;
        user.translateMessage(&message);
        user.dispatchMessage(&message);
    }
}

}  // namespace

std::uint32_t GetTickCount() {
    return ::GetTickCount();
}

bool OpenProgressWindow(const char16_t* title, const char16_t* text) {
    if (window != nullptr) return true;
    if (!BindWindowFunctions()) return false;
    stopRequested = false;
    inputStopped = false;
    const HINSTANCE module = ::GetModuleHandleW(nullptr);
    window = user.createDialog(module, &kWindowTemplate.dialog, nullptr, HandleWindowMessage, 0);
    if (window == nullptr) return false;
    // Large for the task bar and Alt+Tab, small for the title bar.
    SetWindowIcon(module, ICON_BIG, SM_CXICON);
    SetWindowIcon(module, ICON_SMALL, SM_CXSMICON);
    user.setWindowText(window, reinterpret_cast<const wchar_t*>(title));
    user.setControlText(window, kTextId, reinterpret_cast<const wchar_t*>(text));
    user.sendControlMessage(window, kBarId, PBM_SETRANGE32, 0, kProgressBarRange);
    RECT frame;
    if (user.getWindowRect(window, &frame)) {
        const int width = frame.right - frame.left;
        const int height = frame.bottom - frame.top;
        user.setWindowPos(window, nullptr, (user.getSystemMetrics(SM_CXSCREEN) - width) / 2,
                          (user.getSystemMetrics(SM_CYSCREEN) - height) / 2, 0, 0,
                          SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    user.showWindow(window, SW_SHOWNORMAL);
    user.updateWindow(window);
    return true;
}

void SetProgressPosition(std::uint32_t position) {
    if (window != nullptr) user.sendControlMessage(window, kBarId, PBM_SETPOS, position, 0);
}

bool PumpProgressWindow() {
    if (window == nullptr) return false;
    HandleWaitingMessages();
    return stopRequested;
}

bool StopProgressWindowInput() {
    if (window == nullptr) return false;
    user.enableWindow(window, FALSE);
    inputStopped = true;
    HandleWaitingMessages();
    return stopRequested;
}

// The messages of the destruction are handled at once, so the window leaves the screen now and
// not at some later pump.
void CloseProgressWindow() {
    if (window == nullptr) return;
    user.destroyWindow(window);
    window = nullptr;
    inputStopped = false;
    HandleWaitingMessages();
}

// VS_VERSION_INFO and RT_VERSION, which windows.h spells only as narrow-character names here.
// The resource is 4-byte aligned in the image.
VersionResource GetOwnVersionResource() {
    const HRSRC found = ::FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));
    if (found == nullptr) return {};
    const HGLOBAL loaded = ::LoadResource(nullptr, found);
    const void* bytes = loaded == nullptr ? nullptr : ::LockResource(loaded);
    if (bytes == nullptr) return {};
    return {static_cast<const char16_t*>(bytes), ::SizeofResource(nullptr, found) / 2};
}

}  // namespace platform
