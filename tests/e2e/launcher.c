/* e2e-launcher: starts one program under wine and reports how it ended.
 *
 *   e2e-launcher.exe [--not-administrator] [--replace-after-start FILE] APPLICATION COMMAND-LINE
 *   e2e-launcher.exe --hold-desktop
 *
 * APPLICATION is the full Windows path of the program; COMMAND-LINE is handed to CreateProcessW
 * unchanged, so the caller decides exactly what the program finds in GetCommandLineW (program name
 * included). The program inherits the launcher's standard handles, so whatever it or its children
 * write to them reaches the caller.
 *
 * --replace-after-start FILE: the program is created suspended; then APPLICATION is renamed to
 * APPLICATION.started and FILE is moved to APPLICATION, and only then does the program run. The
 * running image is the original file, but whatever the program opens by its own path is FILE:
 * this is how a program gets to see a file that could never be started itself (one too short
 * to be an executable, for instance).
 *
 * --not-administrator: the program runs with a copy of the launcher's token in which the
 * Administrators group only denies access: a membership test (CheckTokenMembership) answers
 * "not a member", as it does for a standard user or for an administrator's token before
 * elevation. Wine otherwise runs every program as an administrator.
 *
 * --hold-desktop: joins the prefix's desktop and stays until its standard input ends. Wine ends
 * the desktop process a moment after the last program on it has ended, and starting it again
 * costs seconds (up to ten under wine 8, waiting for a service that does not start); a holder
 * that lives as long as the test run spares every case that wait.
 *
 * Wine passes only the low 8 bits of a Windows exit code on to its Unix parent, so the launcher
 * prints the full code itself, as the last line of its standard output, after the program ended:
 *
 *   e2e-launcher: pid=<hex> exit=<decimal>
 *
 * pid is the process id as wine's debug traces print it (the first field with +pid). exit is
 * what GetExitCodeProcess reads, which for a program killed from outside is whatever its killer
 * left (0 under wine when its Linux process got a signal): the launcher cannot tell that from a
 * real exit code, the harness does, from the trace (wine_prefix.py).
 *
 * The launcher's own exit code is 0 when that line was printed, 2 on wrong usage, 3 when the
 * program could not be started, 4 when its exit code could not be read, 5 when the file could
 * not be replaced (the program is then ended without running), 6 when the token without
 * administrator rights could not be made. */
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

static const wchar_t kStartedSuffix[] = L".started";

static void Report(const char* text) {
    DWORD written = 0;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    WriteFile(out, text, (DWORD)strlen(text), &written, NULL);
    FlushFileBuffers(out);
}

static void ReportFailure(const char* what) {
    char line[160];
    snprintf(line, sizeof(line), "e2e-launcher: %s failed, error %lu\n", what,
             (unsigned long)GetLastError());
    Report(line);
}

static wchar_t* Copy(const wchar_t* text, size_t extra) {
    size_t length = wcslen(text);
    wchar_t* copy = (wchar_t*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY,
                                        (length + extra + 1) * sizeof(wchar_t));
    if (copy != NULL) memcpy(copy, text, length * sizeof(wchar_t));
    return copy;
}

/* Moves the started image out of the way and `replacement` into its place. */
static BOOL ReplaceAfterStart(const wchar_t* application, const wchar_t* replacement) {
    wchar_t* started = Copy(application, wcslen(kStartedSuffix));
    if (started == NULL) return FALSE;
    wcscat(started, kStartedSuffix);
    if (!MoveFileExW(application, started, MOVEFILE_REPLACE_EXISTING)) {
        ReportFailure("moving the started program aside");
        return FALSE;
    }
    if (!MoveFileExW(replacement, application, 0)) {
        ReportFailure("moving the replacement in");
        return FALSE;
    }
    return TRUE;
}

/* A copy of the launcher's own token with the Administrators group for deny only, or NULL. */
static HANDLE TokenWithoutAdministrators(void) {
    HANDLE token = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token)) {
        ReportFailure("OpenProcessToken");
        return NULL;
    }
    SID_IDENTIFIER_AUTHORITY ntAuthority = {SECURITY_NT_AUTHORITY};
    PSID administrators = NULL;
    if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                  DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators)) {
        ReportFailure("AllocateAndInitializeSid");
        CloseHandle(token);
        return NULL;
    }
    SID_AND_ATTRIBUTES disabled = {administrators, 0};
    HANDLE restricted = NULL;
    if (!CreateRestrictedToken(token, 0, 1, &disabled, 0, NULL, 0, NULL, &restricted)) {
        ReportFailure("CreateRestrictedToken");
        restricted = NULL;
    }
    FreeSid(administrators);
    CloseHandle(token);
    return restricted;
}

static int HoldDesktop(void) {
    GetDesktopWindow();
    char buffer[64];
    DWORD count = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof(buffer), &count, NULL) &&
           count > 0) {
    }
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    if (argc == 2 && wcscmp(argv[1], L"--hold-desktop") == 0) return HoldDesktop();
    const wchar_t* replacement = NULL;
    BOOL notAdministrator = FALSE;
    int first = 1;
    if (argc > first && wcscmp(argv[first], L"--not-administrator") == 0) {
        notAdministrator = TRUE;
        first += 1;
    }
    if (argc > first + 1 && wcscmp(argv[first], L"--replace-after-start") == 0) {
        replacement = argv[first + 1];
        first += 2;
    }
    if (argc - first != 2) {
        Report(
            "e2e-launcher: usage: e2e-launcher.exe [--not-administrator] "
            "[--replace-after-start FILE] APPLICATION COMMAND-LINE\n"
            "       e2e-launcher.exe --hold-desktop\n");
        return 2;
    }
    const wchar_t* application = argv[first];
    /* CreateProcessW may write into the command line, so it gets a copy. */
    wchar_t* commandLine = Copy(argv[first + 1], 0);
    if (commandLine == NULL) return 3;

    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof(startup));
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process;
    ZeroMemory(&process, sizeof(process));

    HANDLE token = NULL;
    if (notAdministrator && (token = TokenWithoutAdministrators()) == NULL) return 6;
    DWORD flags = replacement != NULL ? CREATE_SUSPENDED : 0;
    BOOL started = token != NULL ? CreateProcessAsUserW(token, application, commandLine, NULL, NULL,
                                                        TRUE, flags, NULL, NULL, &startup, &process)
                                 : CreateProcessW(application, commandLine, NULL, NULL, TRUE, flags,
                                                  NULL, NULL, &startup, &process);
    if (!started) {
        ReportFailure(token != NULL ? "CreateProcessAsUserW" : "CreateProcessW");
        return 3;
    }
    if (replacement != NULL) {
        if (!ReplaceAfterStart(application, replacement)) {
            TerminateProcess(process.hProcess, 1);
            return 5;
        }
        ResumeThread(process.hThread);
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);

    DWORD exitCode = 0;
    if (!GetExitCodeProcess(process.hProcess, &exitCode)) {
        ReportFailure("GetExitCodeProcess");
        return 4;
    }
    CloseHandle(process.hProcess);
    char line[128];
    snprintf(line, sizeof(line), "e2e-launcher: pid=%04lx exit=%lu\n",
             (unsigned long)process.dwProcessId, (unsigned long)exitCode);
    Report(line);
    return 0;
}
