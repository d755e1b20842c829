// The platform layer on real Windows. Each function is one Win32 call, or a fixed short sequence
// of them, turned into plain values; the decisions are all made by the callers. Every Win32 call
// is written with `::` so that it can never resolve to the platform function of the same name.
#include <algorithm>
#include <iterator>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/owned_object.h"
#include "platform/win32/system_library.h"
#include "platform/win32/windows_api.h"
#include "runtime/utf8.h"

namespace platform {
namespace {

// mingw's wchar_t is the 16-bit UTF-16 code unit, so our texts cross the boundary unchanged.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

// The pointer is borrowed from `text`, so it is good only while that string lives unchanged.
// Windows stops at the first NUL, so anything behind an embedded one is not seen.
const wchar_t* Wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}
// For buffers that Windows writes into. The caller owns the buffer and passes its capacity
// separately.
wchar_t* Wide(char16_t* text) {
    return reinterpret_cast<wchar_t*>(text);
}
// Copies up to the terminating NUL, so the result outlives the buffer it came from. `text` must
// not be null.
std::u16string FromWide(const wchar_t* text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text));
}

HANDLE ToHandle(Handle handle) {
    return reinterpret_cast<HANDLE>(handle);
}
// No value needs translating: a null HANDLE becomes kNoHandle, and INVALID_HANDLE_VALUE, with all
// its bits set, becomes kInvalidHandle. The caller must still know which of the two its function
// uses for failure.
Handle FromHandle(HANDLE handle) {
    return reinterpret_cast<Handle>(handle);
}

using win32::AsFunction;
using win32::kUserLibrary;
using win32::SystemFunction;

// The record sizes the system checks, as fixed for the 32-bit image.
static_assert(sizeof(OSVERSIONINFOW) == 276);
static_assert(sizeof(OSVERSIONINFOEXW) == 284);
// These two records contain pointers and handles, so their sizes hold only with 4-byte pointers; a
// 64-bit build stops here.
static_assert(sizeof(STARTUPINFOW) == 68);
static_assert(sizeof(SHELLEXECUTEINFOW) == 60);

using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE process, PBOOL isWow64);
using CheckTokenMembershipFunction = BOOL(WINAPI*)(HANDLE token, PSID sid, PBOOL isMember);
using WNetGetUniversalNameWFunction = DWORD(WINAPI*)(LPCWSTR localPath, DWORD infoLevel,
                                                     LPVOID buffer, LPDWORD bufferSize);
using MessageBoxWFunction = int(WINAPI*)(HWND owner, LPCWSTR text, LPCWSTR caption, UINT style);
using MessageBoxAFunction = int(WINAPI*)(HWND owner, LPCSTR text, LPCSTR caption, UINT style);
using ShellExecuteExWFunction = BOOL(WINAPI*)(SHELLEXECUTEINFOW* info);
using GetProcessWindowStationFunction = HWINSTA(WINAPI*)();
using GetUserObjectInformationWFunction = BOOL(WINAPI*)(HANDLE object, int index, PVOID info,
                                                        DWORD length, LPDWORD needed);

// Remembered for the rest of the process once found.
CheckTokenMembershipFunction checkTokenMembership = nullptr;

constexpr wchar_t kNetworkLibrary[] = L"mpr.dll";
constexpr wchar_t kShellLibrary[] = L"shell32.dll";

// Each pointer is handed to SystemFunction with its library and export name at the point of use.
// As nothing here is an import, a missing function does not keep the image from starting; instead
// every caller has to turn a null result into an answer of its own.
MessageBoxWFunction messageBoxW = nullptr;
MessageBoxAFunction messageBoxA = nullptr;
GetProcessWindowStationFunction getProcessWindowStation = nullptr;
GetUserObjectInformationWFunction getUserObjectInformationW = nullptr;
ShellExecuteExWFunction shellExecuteExW = nullptr;
WNetGetUniversalNameWFunction getUniversalNameW = nullptr;

}  // namespace

// --- Files -------------------------------------------------------------------------------

Handle OpenFileForReading(const std::u16string& path) {
    // While this handle is open, others may open the file for reading but not for writing or
    // deleting.
    return FromHandle(::CreateFileW(Wide(path), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
}

// With no high part Windows takes the distance as a signed 32-bit number. An offset of 0x80000000
// would arrive as a negative distance and be refused, which is why kPositionLimit is 2^31,
// exclusive.
void PositionFile(Handle file, std::int32_t distance) {
    ::SetFilePointer(ToHandle(file), distance, nullptr, FILE_BEGIN);
}

// ReadFile and WriteFile set the count to 0 before doing anything, so a failed call reports 0.
std::uint32_t ReadFile(Handle file, void* buffer, std::uint32_t count) {
    DWORD bytesRead = 0;
    ::ReadFile(ToHandle(file), buffer, count, &bytesRead, nullptr);
    // A count of 0 also means the end of the file, and a count below the one asked for is passed
    // on as it is. The caller has to compare it with what it needed.
    return bytesRead;
}

FileSize GetFileSize(Handle file) {
    DWORD high = 0;
    const DWORD low = ::GetFileSize(ToHandle(file), &high);
    return FileSize{low, high};
}

CreateAnswer CreateNewFile(const std::u16string& path) {
    const HANDLE file = ::CreateFileW(Wide(path), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // The error is read straight after the call, before another call can replace it. After a
    // success it is reported as 0, since the thread's last error then says nothing about this
    // file.
    return CreateAnswer{FromHandle(file), file == INVALID_HANDLE_VALUE ? ::GetLastError() : 0};
}

std::uint32_t WriteFile(Handle file, const void* buffer, std::uint32_t count) {
    DWORD bytesWritten = 0;
    ::WriteFile(ToHandle(file), buffer, count, &bytesWritten, nullptr);
    return bytesWritten;
}

void CloseHandle(Handle handle) {
    ::CloseHandle(ToHandle(handle));
}

void DeleteFile(const std::u16string& path) {
    ::DeleteFileW(Wide(path));
}

TempPathAnswer GetTempPath(std::uint32_t capacity) {
    std::u16string buffer(capacity, u'\0');
    // The length without its NUL when it fits, the room it needs with its NUL when not.
    const DWORD length = ::GetTempPathW(capacity, Wide(buffer.data()));
    if (length == 0) return {{}, ::GetLastError()};
    if (length >= capacity) return {{}, ERROR_FILENAME_EXCED_RANGE};
    return {buffer.substr(0, buffer.find(u'\0')), 0};
}

// --- Process -----------------------------------------------------------------------------

std::u16string GetCommandLine() {
    return FromWide(::GetCommandLineW());
}

std::u16string GetModuleFileName(std::uint32_t capacity) {
    std::u16string buffer(capacity, u'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, Wide(buffer.data()), capacity);
    // A failed call returns 0 and gives an empty text. A result equal to `capacity` means the path
    // was cut short, so callers can detect that by comparing the length with the capacity they
    // passed.
    buffer.resize(std::min<DWORD>(length, capacity));
    return buffer;
}

// Without user32 no box can be shown; the process still ends with its exit code.
int MessageBox(const std::u16string& text, const std::u16string& caption, std::uint32_t style) {
    const auto messageBox = SystemFunction(messageBoxW, kUserLibrary, "MessageBoxW");
    // 0 is also what MessageBoxW returns when it fails, so the caller has one value for "no box
    // was shown".
    return messageBox == nullptr ? 0 : messageBox(nullptr, Wide(text), Wide(caption), style);
}

int MessageBoxAnsi(const char* text, const char* caption, std::uint32_t style) {
    const auto messageBox = SystemFunction(messageBoxA, kUserLibrary, "MessageBoxA");
    return messageBox == nullptr ? 0 : messageBox(nullptr, text, caption, style);
}

WindowStationAnswer AskWindowStation() {
    const auto processWindowStation =
        SystemFunction(getProcessWindowStation, kUserLibrary, "GetProcessWindowStation");
    const auto objectInformation =
        SystemFunction(getUserObjectInformationW, kUserLibrary, "GetUserObjectInformationW");
    // Both functions are needed for an answer. The empty record returned here and below has
    // `known` false, so its `visible` must not be read as "not visible".
    if (processWindowStation == nullptr || objectInformation == nullptr) return {};
    const HWINSTA station = processWindowStation();
    // The station handle belongs to the process and is not closed here.
    USEROBJECTFLAGS flags = {};
    DWORD needed = 0;
    if (station == nullptr ||
        !objectInformation(station, UOI_FLAGS, &flags, sizeof(flags), &needed)) {
        return {};
    }
    return WindowStationAnswer{true, (flags.dwFlags & WSF_VISIBLE) != 0};
}

void ReportEvent(std::uint16_t type, const char16_t* text) {
    const win32::OwnedEventSource source(::RegisterEventSourceW(nullptr, L"stub32"));
    if (!source.IsOpen()) return;
    const wchar_t* strings[] = {reinterpret_cast<const wchar_t*>(text)};
    ::ReportEventW(source.get(), type, 0, 1, nullptr, 1, 0, strings, nullptr);
}

std::size_t SystemErrorText(std::uint32_t error, char16_t* buffer, std::size_t capacity) {
    DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, error, 0, reinterpret_cast<wchar_t*>(buffer),
                                    static_cast<DWORD>(capacity), nullptr);
    while (length > 0 && buffer[length - 1] <= u' ') --length;  // its closing line break
    return length;
}

std::uint32_t AskSession() {
    DWORD session = 0;
    return ::ProcessIdToSessionId(::GetCurrentProcessId(), &session) ? session : kUnknownSession;
}

void WriteStandardErrorLine(std::u16string_view line) {
    const HANDLE output = ::GetStdHandle(STD_ERROR_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    DWORD written = 0;
    if (::GetConsoleMode(output, &mode)) {
        // A console takes UTF-16 as it is, in pieces it can hold.
        constexpr std::size_t kPiece = 4096;
        for (std::size_t at = 0; at < line.size(); at += kPiece) {
            const auto count = static_cast<DWORD>(std::min(kPiece, line.size() - at));
            ::WriteConsoleW(output, line.data() + at, count, &written, nullptr);
        }
        ::WriteConsoleW(output, L"\r\n", 2, &written, nullptr);
        return;
    }
    // A file or pipe gets UTF-8 in pieces of a fixed buffer (no memory is taken: the run-time
    // error is reported through this too), the line's end behind its last character.
    char buffer[1024];
    constexpr std::size_t kLineEnd = 2;
    for (std::size_t at = 0;;) {
        std::size_t used = runtime::EncodeUtf8(line, &at, buffer, sizeof(buffer) - kLineEnd);
        const bool last = at == line.size();
        if (last) {
            buffer[used++] = '\r';
            buffer[used++] = '\n';
        }
        ::WriteFile(output, buffer, static_cast<DWORD>(used), &written, nullptr);
        if (last) return;
    }
}

void ExitProcess(std::uint32_t exitCode) {
    ::ExitProcess(exitCode);
}

void* AllocateMemory(std::size_t size) {
    // The block is not zeroed. It comes from the process heap, as the two functions below expect
    // of any block they are given.
    return ::HeapAlloc(::GetProcessHeap(), 0, size);
}

void FreeMemory(void* block) {
    ::HeapFree(::GetProcessHeap(), 0, block);
}

// --- System facts ------------------------------------------------------------------------

VersionAnswer GetVersion() {
    OSVERSIONINFOW info = {};
    // Windows tells the two version records apart by this size, so it has to be set before the
    // call. From Windows 8.1 on, the version reported also depends on the image's manifest.
    info.dwOSVersionInfoSize = sizeof(info);
    const BOOL succeeded = ::GetVersionExW(&info);
    return VersionAnswer{succeeded != FALSE, info.dwPlatformId, info.dwMajorVersion,
                         info.dwMinorVersion, info.dwBuildNumber};
}

ExtendedVersionAnswer GetVersionExtended() {
    // The oldest systems refuse this larger record. Asking for it separately leaves GetVersion's
    // answer intact there, and `succeeded` is false here.
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    const BOOL succeeded = ::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info));
    return ExtendedVersionAnswer{succeeded != FALSE, info.wServicePackMajor};
}

RegistryKeyAnswer OpenLocalMachineKey(const std::u16string& subKey) {
    HKEY key = nullptr;
    // No registry view is chosen, so on 64-bit Windows this 32-bit process gets the redirected
    // view of keys such as SOFTWARE. After a failure `key` is still null and comes back as
    // kNoHandle.
    const LONG result = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(subKey), 0, KEY_READ, &key);
    return RegistryKeyAnswer{result, FromHandle(key)};
}

std::int32_t QueryRegistryValue(Handle key, const std::u16string& name, void* buffer,
                                std::uint32_t* size) {
    DWORD bytes = *size;
    // The value's type is not asked for, so the caller cannot learn it from here. The size is
    // written back after a failure too; when the buffer was too small it holds the number of bytes
    // needed.
    const LONG result = ::RegQueryValueExW(reinterpret_cast<HKEY>(key), Wide(name), nullptr,
                                           nullptr, static_cast<BYTE*>(buffer), &bytes);
    *size = bytes;
    return result;
}

void CloseRegistryKey(Handle key) {
    ::RegCloseKey(reinterpret_cast<HKEY>(key));
}

Wow64Answer AskWow64() {
    Wow64Answer answer;
    // GetModuleHandleW takes no reference on the module, so there is nothing to release.
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32");
    if (kernel == nullptr) return answer;
    const auto isWow64Process =
        AsFunction<IsWow64ProcessFunction>(::GetProcAddress(kernel, "IsWow64Process"));
    if (isWow64Process == nullptr) return answer;
    answer.functionFound = true;
    BOOL isWow64 = FALSE;
    answer.callSucceeded = isWow64Process(::GetCurrentProcess(), &isWow64) != FALSE;
    // True means a 32-bit process on 64-bit Windows. False is an answer only when `callSucceeded`
    // is true as well.
    answer.isWow64 = isWow64 != FALSE;
    return answer;
}

AdministratorAnswer AskAdministratorMembership() {
    AdministratorAnswer answer;
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    win32::OwnedSid administrators;
    if (!::AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                    DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                    administrators.Receive())) {
        return answer;
    }
    answer.sidAllocated = true;
    if (checkTokenMembership == nullptr) {
        // advapi32 is already in the process through the loader's own imports.
        const HMODULE advapi = ::GetModuleHandleW(L"advapi32.dll");
        if (advapi != nullptr) {
            checkTokenMembership = AsFunction<CheckTokenMembershipFunction>(
                ::GetProcAddress(advapi, "CheckTokenMembership"));
        }
    }
    if (checkTokenMembership != nullptr) {
        answer.functionFound = true;
        BOOL isMember = FALSE;
        answer.callSucceeded =
            checkTokenMembership(nullptr, administrators.get(), &isMember) != FALSE;
        answer.isMember = isMember != FALSE;
    }
    return answer;
}

std::uint32_t GetDriveType(const std::u16string& rootFolder) {
    return ::GetDriveTypeW(Wide(rootFolder));
}

UniversalNameAnswer GetUniversalName(const std::u16string& path, std::uint32_t bufferBytes) {
    UniversalNameAnswer answer;
    const auto getUniversalName =
        SystemFunction(getUniversalNameW, kNetworkLibrary, "WNetGetUniversalNameW");
    if (getUniversalName == nullptr) {
        // Any nonzero result tells the caller to leave `universalName` alone, so a missing library
        // looks like a call that failed.
        answer.result = ERROR_NOT_SUPPORTED;
        return answer;
    }
    // Allocated as pointers: the record at its start holds one.
    std::vector<void*> buffer(bufferBytes / sizeof(void*) + 1);
    // The vector is rounded up and never empty: 1000 bytes make 251 pointers, or 1004 bytes.
    // Windows is still told 1000, the size the caller asked for.
    DWORD size = bufferBytes;
    answer.result = getUniversalName(Wide(path), UNIVERSAL_NAME_INFO_LEVEL, buffer.data(), &size);
    if (answer.result == NO_ERROR) {
        // lpUniversalName points into `buffer`, so the text is copied out before the buffer goes.
        answer.universalName =
            FromWide(reinterpret_cast<const UNIVERSAL_NAME_INFOW*>(buffer.data())->lpUniversalName);
    }
    return answer;
}

// --- Starting programs -------------------------------------------------------------------

StartAnswer StartThroughShell(const std::u16string& verb, const std::u16string& file,
                              const std::u16string& parameters) {
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    // Without this flag hProcess is not filled in, and the caller would have nothing to wait for.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.hwnd = nullptr;
    info.lpVerb = Wide(verb);
    info.lpFile = Wide(file);
    info.lpParameters = Wide(parameters);
    info.lpDirectory = nullptr;
    info.nShow = SW_SHOW;
    const auto shellExecute = SystemFunction(shellExecuteExW, kShellLibrary, "ShellExecuteExW");
    if (shellExecute == nullptr) {
        const DWORD error = ::GetLastError();
        // An `error` of 0 means that none was given, so a failed lookup that left no error gets a
        // definite code.
        return StartAnswer{false, kNoHandle, error != 0 ? error : ERROR_PROC_NOT_FOUND};
    }
    if (!shellExecute(&info)) return StartAnswer{false, kNoHandle, ::GetLastError()};
    // The shell can succeed without starting a process, for example by handing the file to one
    // already running. `process` is then kNoHandle despite the success, so test it before waiting.
    return StartAnswer{true, FromHandle(info.hProcess), 0};
}

// Blocks until this one process ends; programs it has started itself are not waited for.
void WaitForProcess(Handle process) {
    ::WaitForSingleObject(ToHandle(process), INFINITE);
}

ExitCodeAnswer GetProcessExitCode(Handle process) {
    DWORD exitCode = 0;
    // A process that is still running yields STILL_ACTIVE (259) with success, so the code is final
    // only after WaitForProcess.
    const BOOL succeeded = ::GetExitCodeProcess(ToHandle(process), &exitCode);
    return ExitCodeAnswer{succeeded != FALSE, exitCode};
}

void Pause(std::uint32_t milliseconds) {
    ::Sleep(milliseconds);
}

void RemoveCurrentFolderFromDllSearch() {
    using SetDllDirectoryWFunction = BOOL(WINAPI*)(LPCWSTR folder);
    const auto setDllDirectory = AsFunction<SetDllDirectoryWFunction>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32"), "SetDllDirectoryW"));
    if (setDllDirectory != nullptr) setDllDirectory(L"");
}

bool RestrictDllSearchToSystemFolder() {
    using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
    const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32");
    const auto setDefaultDllDirectories = reinterpret_cast<SetDefaultDllDirectoriesFunction>(
        reinterpret_cast<void (*)()>(::GetProcAddress(kernel32, "SetDefaultDllDirectories")));
    // The null test comes first, so a missing function is never called. False covers both a system
    // without it and a call that failed; DLLs loaded earlier are not affected either way.
    return setDefaultDllDirectories != nullptr &&
           setDefaultDllDirectories(win32::kLoadLibrarySearchSystem32) != 0;
}

}  // namespace platform
