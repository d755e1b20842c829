/* e2e-probe: a stand-in setup program that reports what it was handed.
 *
 * Built twice from this one source, as e2e-probe32.exe and e2e-probe64.exe (GUI subsystem: no
 * console is made for it, just as for a real setup program started by the loader). Every
 * parameter on its command line belongs to the case under test, so the probe is controlled
 * through its environment, which it inherits from the loader, which inherits it from the
 * harness:
 *
 *   STUB32_PROBE_REPORT     Windows path of the report file; default
 *                           C:\users\Public\stub32-probe-report.json
 *   STUB32_PROBE_SLEEP_MS   milliseconds to wait before ending (default 0)
 *   STUB32_PROBE_EXIT_CODE  the exit code to end with (default 0; decimal)
 *   STUB32_PROBE_LOAD_DLL   a DLL to load at the start with LoadLibraryW and this name as it is:
 *                           a bare name is looked for in the probe's own folder first, as any
 *                           program's DLLs are (default: none)
 *   STUB32_PROBE_RERUN_MS   when set, the probe starts its own file again after this many
 *                           milliseconds, as self-elevating setup programs do: CreateProcessW
 *                           with GetModuleFileNameW's path and its own command line. The second
 *                           run reports to REPORT.rerun.json and does not start itself again;
 *                           the first waits for it and ends with its exit code.
 *   STUB32_PROBE_RELAY      a count N: the probe starts its own file again as above, but without
 *                           waiting for it, and ends at once; the run it started waits
 *                           STUB32_PROBE_RELAY_MS milliseconds and does the same with N-1, and so
 *                           on, the last run (0) starting none. Each run reports to the report
 *                           of the one that started it with ".rerun.json" appended, and every
 *                           run after the first ends with its exit code plus 1.
 *   STUB32_PROBE_READ_PACKAGE  a count: the probe reads the whole file named by its first
 *                           parameter (the package), opened as a setup program opens it
 *                           (GENERIC_READ, FILE_SHARE_READ), that many times, 50 ms apart,
 *                           and then creates the empty file REPORT.reads-done
 *
 * The report is one JSON object in UTF-8, written twice: once at the start, with "ended" false,
 * and once more just before the probe ends, with "ended" true. Each write goes to REPORT.tmp
 * first and is then renamed over REPORT, so a reader never sees half a report. A report that
 * cannot be written ends the probe at once with 251 (create), 252 (write) or 253 (rename); 250
 * means it ran out of memory.
 *
 *   commandLine    GetCommandLineW, exactly
 *   module         GetModuleFileNameW of the probe itself
 *   currentFolder  GetCurrentDirectoryW
 *   tempFolder     GetTempPathW
 *   bits           32 or 64: the probe's own build
 *   wow64          IsWow64Process of the probe (always false for the 64-bit build)
 *   administrator  whether CheckTokenMembership finds the token in BUILTIN\Administrators
 *                  ("yes", "no", or "unknown" when the test itself failed)
 *   elevationType  TokenElevationType: "default", "full", "limited" or "unknown"
 *   processId      the probe's own process id
 *   exitCode       the code it ends (or will end) with
 *   loadedDll      with STUB32_PROBE_LOAD_DLL only: GetModuleFileNameW of the DLL loaded, or ""
 *                  when none could be loaded
 *   rerunExitCode  with STUB32_PROBE_RERUN_MS, in the last write only: the second run's exit
 *                  code; "rerunError" instead when it could not be started (the probe then
 *                  ends with 249)
 *   relayStarted   with STUB32_PROBE_RELAY above 0, in the last write only: the process id of
 *                  the run it started; "rerunError" instead when it could not be started
 *   packageReads   with STUB32_PROBE_READ_PACKAGE: one text per read, the FNV-1a 64 hash of
 *                  the bytes read in 16 hexadecimal digits, or "error N" with the Windows error
 *                  of the open or the read that failed
 *   ended          false in the first write, true in the last
 */
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

static const wchar_t kDefaultReport[] = L"C:\\users\\Public\\stub32-probe-report.json";

/* A growable UTF-16 text; the probe never runs long enough for its memory to matter. */
typedef struct {
    wchar_t* text;
    size_t length;
    size_t capacity;
} Text;

static void Append(Text* out, const wchar_t* part, size_t length) {
    if (out->length + length + 1 > out->capacity) {
        size_t capacity = (out->length + length + 1) * 2;
        wchar_t* grown = (wchar_t*)realloc(out->text, capacity * sizeof(wchar_t));
        if (grown == NULL) ExitProcess(250);
        out->text = grown;
        out->capacity = capacity;
    }
    memcpy(out->text + out->length, part, length * sizeof(wchar_t));
    out->length += length;
    out->text[out->length] = 0;
}

static void AppendText(Text* out, const wchar_t* part) {
    Append(out, part, wcslen(part));
}

/* `value` as a JSON string, in quotes, with every character JSON cannot hold as it is escaped. */
static void AppendJsonString(Text* out, const wchar_t* value) {
    AppendText(out, L"\"");
    for (const wchar_t* c = value; *c != 0; ++c) {
        if (*c == L'"' || *c == L'\\') {
            wchar_t escaped[2] = {L'\\', *c};
            Append(out, escaped, 2);
        } else if (*c < 0x20) {
            wchar_t escaped[8];
            swprintf(escaped, 8, L"\\u%04x", (unsigned)*c);
            AppendText(out, escaped);
        } else {
            Append(out, c, 1);
        }
    }
    AppendText(out, L"\"");
}

/* Appends `"name": rawValue` to a list of members, with a comma after any member before it. */
static void AppendMember(Text* out, const wchar_t* name, const wchar_t* rawValue) {
    if (out->length > 0) AppendText(out, L",\n ");
    AppendJsonString(out, name);
    AppendText(out, L": ");
    AppendText(out, rawValue);
}

static void AppendStringMember(Text* out, const wchar_t* name, const wchar_t* value) {
    Text quoted = {0};
    AppendJsonString(&quoted, value);
    AppendMember(out, name, quoted.text);
    free(quoted.text);
}

static void AppendNumberMember(Text* out, const wchar_t* name, unsigned long value) {
    wchar_t digits[16];
    swprintf(digits, 16, L"%lu", value);
    AppendMember(out, name, digits);
}

/* The variable's value, or NULL when it is not set. The caller frees it. */
static wchar_t* Environment(const wchar_t* name) {
    DWORD size = GetEnvironmentVariableW(name, NULL, 0);
    if (size == 0) return NULL;
    wchar_t* value = (wchar_t*)calloc(size, sizeof(wchar_t));
    if (value == NULL || GetEnvironmentVariableW(name, value, size) >= size) {
        free(value);
        return NULL;
    }
    return value;
}

static unsigned long EnvironmentNumber(const wchar_t* name) {
    wchar_t* value = Environment(name);
    unsigned long number = value != NULL ? wcstoul(value, NULL, 10) : 0;
    free(value);
    return number;
}

static const wchar_t* AdministratorAnswer(void) {
    SID_IDENTIFIER_AUTHORITY ntAuthority = {SECURITY_NT_AUTHORITY};
    PSID administrators = NULL;
    if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                  DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators)) {
        return L"unknown";
    }
    BOOL member = FALSE;
    BOOL asked = CheckTokenMembership(NULL, administrators, &member);
    FreeSid(administrators);
    if (!asked) return L"unknown";
    return member ? L"yes" : L"no";
}

static const wchar_t* ElevationTypeAnswer(void) {
    HANDLE token = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"unknown";
    TOKEN_ELEVATION_TYPE type = 0;
    DWORD size = 0;
    BOOL asked = GetTokenInformation(token, TokenElevationType, &type, sizeof(type), &size);
    CloseHandle(token);
    if (!asked) return L"unknown";
    switch (type) {
        case TokenElevationTypeDefault:
            return L"default";
        case TokenElevationTypeFull:
            return L"full";
        case TokenElevationTypeLimited:
            return L"limited";
    }
    return L"unknown";
}

static BOOL IsWow64(void) {
    typedef BOOL(WINAPI * IsWow64ProcessFunction)(HANDLE, PBOOL);
    IsWow64ProcessFunction isWow64Process = (IsWow64ProcessFunction)(void (*)(void))GetProcAddress(
        GetModuleHandleW(L"kernel32"), "IsWow64Process");
    BOOL wow64 = FALSE;
    if (isWow64Process == NULL || !isWow64Process(GetCurrentProcess(), &wow64)) return FALSE;
    return wow64;
}

/* Writes `report` as UTF-8 to `path` through `path`.tmp. */
static void WriteReport(const wchar_t* path, const Text* report) {
    int size =
        WideCharToMultiByte(CP_UTF8, 0, report->text, (int)report->length, NULL, 0, NULL, NULL);
    char* utf8 = (char*)malloc(size > 0 ? (size_t)size : 1);
    if (utf8 == NULL) ExitProcess(250);
    WideCharToMultiByte(CP_UTF8, 0, report->text, (int)report->length, utf8, size, NULL, NULL);

    Text temporary = {0};
    AppendText(&temporary, path);
    AppendText(&temporary, L".tmp");
    HANDLE file = CreateFileW(temporary.text, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) ExitProcess(251);
    DWORD written = 0;
    BOOL wrote = WriteFile(file, utf8, (DWORD)size, &written, NULL);
    CloseHandle(file);
    if (!wrote || written != (DWORD)size) ExitProcess(252);
    if (!MoveFileExW(temporary.text, path, MOVEFILE_REPLACE_EXISTING)) ExitProcess(253);
    free(temporary.text);
    free(utf8);
}

static void Report(const wchar_t* path, const Text* facts, BOOL ended) {
    Text members = {0};
    Append(&members, facts->text, facts->length);
    AppendMember(&members, L"ended", ended ? L"true" : L"false");
    Text report = {0};
    AppendText(&report, L"{");
    Append(&report, members.text, members.length);
    AppendText(&report, L"}\n");
    free(members.text);
    WriteReport(path, &report);
    free(report.text);
}

/* Starts the probe's own file (`module`) again with its own command line. FALSE, with the error
 * in `facts`, when it could not be started. */
static BOOL StartOwnFileAgain(const wchar_t* module, PROCESS_INFORMATION* process, Text* facts) {
    Text commandLine = {0};
    AppendText(&commandLine, GetCommandLineW());
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof(startup));
    startup.cb = sizeof(startup);
    const BOOL started = CreateProcessW(module, commandLine.text, NULL, NULL, FALSE, 0, NULL, NULL,
                                        &startup, process);
    free(commandLine.text);
    if (!started) AppendNumberMember(facts, L"rerunError", GetLastError());
    return started;
}

/* The next run of the probe reports to REPORT.rerun.json. */
static void SetRerunReport(const wchar_t* reportPath) {
    Text rerunReport = {0};
    AppendText(&rerunReport, reportPath);
    AppendText(&rerunReport, L".rerun.json");
    SetEnvironmentVariableW(L"STUB32_PROBE_REPORT", rerunReport.text);
    free(rerunReport.text);
}

/* Starts the probe's own file again with its own command line, the second run reporting to
 * REPORT.rerun.json and not starting itself again; waits for it. Returns its exit code, after
 * adding it to `facts`; 249 when it could not be started. */
static unsigned long RunAgain(const wchar_t* module, const wchar_t* reportPath, Text* facts) {
    SetRerunReport(reportPath);
    SetEnvironmentVariableW(L"STUB32_PROBE_RERUN_MS", NULL);
    PROCESS_INFORMATION process;
    if (!StartOwnFileAgain(module, &process, facts)) return 249;
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 249;
    if (!GetExitCodeProcess(process.hProcess, &code)) code = 249;
    CloseHandle(process.hProcess);
    AppendNumberMember(facts, L"rerunExitCode", code);
    return code;
}

/* The first parameter of the command line, which the loader always quotes: the package's path. */
static wchar_t* FirstParameter(void) {
    const wchar_t* line = GetCommandLineW();
    if (*line == L'"') {
        line = wcschr(line + 1, L'"');
        if (line == NULL) return NULL;
        ++line;
    } else {
        while (*line != 0 && *line != L' ') ++line;
    }
    while (*line == L' ') ++line;
    if (*line != L'"') return NULL;
    const wchar_t* end = wcschr(line + 1, L'"');
    if (end == NULL) return NULL;
    const size_t length = (size_t)(end - line - 1);
    wchar_t* parameter = (wchar_t*)calloc(length + 1, sizeof(wchar_t));
    if (parameter == NULL) ExitProcess(250);
    memcpy(parameter, line + 1, length * sizeof(wchar_t));
    return parameter;
}

/* Reads the whole file at `path` as a setup program reads its package: its FNV-1a 64 hash, or
 * the error. */
static void ReadPackage(const wchar_t* path, wchar_t* outcome, size_t capacity) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        swprintf(outcome, capacity, L"error %lu", GetLastError());
        return;
    }
    static BYTE buffer[65536];
    unsigned long long hash = 14695981039346656037ull;
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file, buffer, sizeof(buffer), &read, NULL)) {
            swprintf(outcome, capacity, L"error %lu", GetLastError());
            CloseHandle(file);
            return;
        }
        if (read == 0) break;
        for (DWORD i = 0; i < read; ++i) hash = (hash ^ buffer[i]) * 1099511628211ull;
    }
    CloseHandle(file);
    swprintf(outcome, capacity, L"%016llx", hash);
}

/* Starts the probe's own file again for the next run of a relay of `relay` more, and does not
 * wait for it. */
static void Relay(const wchar_t* module, const wchar_t* reportPath, unsigned long relay,
                  Text* facts) {
    SetRerunReport(reportPath);
    wchar_t number[16];
    swprintf(number, 16, L"%lu", relay - 1);
    SetEnvironmentVariableW(L"STUB32_PROBE_RELAY", number);
    SetEnvironmentVariableW(L"STUB32_PROBE_RELAY_RUN", L"1");
    swprintf(number, 16, L"%lu", EnvironmentNumber(L"STUB32_PROBE_EXIT_CODE") + 1);
    SetEnvironmentVariableW(L"STUB32_PROBE_EXIT_CODE", number);
    PROCESS_INFORMATION process;
    if (!StartOwnFileAgain(module, &process, facts)) return;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    AppendNumberMember(facts, L"relayStarted", process.dwProcessId);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR commandLine, int show) {
    (void)instance;
    (void)previous;
    (void)commandLine;
    (void)show;
    wchar_t* reportPath = Environment(L"STUB32_PROBE_REPORT");
    const unsigned long sleepMs = EnvironmentNumber(L"STUB32_PROBE_SLEEP_MS");
    unsigned long exitCode = EnvironmentNumber(L"STUB32_PROBE_EXIT_CODE");
    wchar_t* loadDll = Environment(L"STUB32_PROBE_LOAD_DLL");
    wchar_t* rerun = Environment(L"STUB32_PROBE_RERUN_MS");

    static wchar_t module[32768];
    static wchar_t currentFolder[32768];
    static wchar_t tempFolder[32768];
    GetModuleFileNameW(NULL, module, 32768);
    GetCurrentDirectoryW(32768, currentFolder);
    GetTempPathW(32768, tempFolder);

    /* Every member of the report but "ended". */
    Text facts = {0};
    AppendStringMember(&facts, L"commandLine", GetCommandLineW());
    AppendStringMember(&facts, L"module", module);
    AppendStringMember(&facts, L"currentFolder", currentFolder);
    AppendStringMember(&facts, L"tempFolder", tempFolder);
    AppendNumberMember(&facts, L"bits", sizeof(void*) * 8);
    AppendMember(&facts, L"wow64", IsWow64() ? L"true" : L"false");
    AppendStringMember(&facts, L"administrator", AdministratorAnswer());
    AppendStringMember(&facts, L"elevationType", ElevationTypeAnswer());
    AppendNumberMember(&facts, L"processId", GetCurrentProcessId());
    AppendNumberMember(&facts, L"exitCode", exitCode);
    if (loadDll != NULL) {
        static wchar_t loaded[32768];
        const HMODULE dll = LoadLibraryW(loadDll);
        if (dll == NULL || GetModuleFileNameW(dll, loaded, 32768) == 0) loaded[0] = 0;
        AppendStringMember(&facts, L"loadedDll", loaded);
    }

    const wchar_t* path = reportPath != NULL ? reportPath : kDefaultReport;
    Report(path, &facts, FALSE);
    const unsigned long packageReads = EnvironmentNumber(L"STUB32_PROBE_READ_PACKAGE");
    if (packageReads > 0) {
        wchar_t* package = FirstParameter();
        Text reads = {0};
        AppendText(&reads, L"[");
        for (unsigned long i = 0; i < packageReads; ++i) {
            if (i > 0) {
                AppendText(&reads, L", ");
                Sleep(50);
            }
            wchar_t outcome[32] = L"error 0";
            if (package != NULL) ReadPackage(package, outcome, 32);
            AppendJsonString(&reads, outcome);
        }
        AppendText(&reads, L"]");
        AppendMember(&facts, L"packageReads", reads.text);
        free(reads.text);
        free(package);
        Text done = {0};
        AppendText(&done, path);
        AppendText(&done, L".reads-done");
        Text doneText = {0};
        AppendText(&doneText, L"done\n");
        WriteReport(done.text, &doneText);
        free(doneText.text);
        free(done.text);
    }
    if (sleepMs > 0) Sleep(sleepMs);
    const unsigned long relay = EnvironmentNumber(L"STUB32_PROBE_RELAY");
    if (relay > 0) {
        wchar_t* laterRun = Environment(L"STUB32_PROBE_RELAY_RUN");
        if (laterRun != NULL) Sleep(EnvironmentNumber(L"STUB32_PROBE_RELAY_MS"));
        free(laterRun);
        Relay(module, path, relay, &facts);
    }
    if (rerun != NULL) {
        Sleep(wcstoul(rerun, NULL, 10));
        exitCode = RunAgain(module, path, &facts);
    }
    Report(path, &facts, TRUE);
    return (int)exitCode;
}
