// The Windows implementation of file_io.h. Paths stay UTF-8 everywhere else in stubpack and are
// converted to UTF-16 at each call here; every file is read and written at explicit offsets, so
// no file pointer has to be kept in step.
#include "file_io.h"
#include "temporary_file_slots.h"

#ifndef NOMINMAX  // libstdc++ may have defined it
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>

namespace stubpack::io {
namespace {

// Bounds the search for a free temporary name; each attempt that fails because the name exists
// means another writer holds that name, so a handful of attempts is plenty.
constexpr int kTemporaryNameAttempts = 100;
// ReadFile and WriteFile count in 32 bits.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;
constexpr std::intptr_t kNoHandle = -1;  // INVALID_HANDLE_VALUE
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Names this long or longer go through the \\?\ form: MAX_PATH less the 12 characters Windows
// keeps free for a file name in a folder.
constexpr std::size_t kLongPath = MAX_PATH - 12;

HANDLE AsHandle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

std::wstring Utf16(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
    return wide;
}

std::string Utf8(const wchar_t* wide, std::size_t count) {
    if (count == 0) return {};
    const int size = static_cast<int>(count);
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, size, utf8.data(), length, nullptr, nullptr);
    return utf8;
}

// `path` as the Windows calls take it. A long one is made a full path in the \\?\ form, which
// lifts the MAX_PATH limit but is taken literally: no relative parts, no forward slashes.
std::wstring WidePath(const std::string& path) {
    std::wstring wide = Utf16(path);
    if (wide.size() < kLongPath || wide.starts_with(L"\\\\?\\")) return wide;
    const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return wide;
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return wide;
    full.resize(length);
    if (full.starts_with(L"\\\\.\\")) return full;  // a device
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// The system's text for an error code, as one line without a full stop, like every message of
// stubpack.
std::string SystemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length == 0 ? std::string() : Utf8(buffer, length);
    LocalFree(buffer);
    std::replace(text.begin(), text.end(), '\r', ' ');
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
    if (text.empty()) text = "Windows error " + std::to_string(code);
    return text;
}

Error SystemError(const std::string& path) {
    const DWORD code = GetLastError();
    return MakeError(path + ": " + SystemMessage(code));
}

// The temporary files not yet committed, where the console handler finds them.
TemporaryFileSlots<wchar_t, 4096> temporaryFiles;

}  // namespace

int ClaimTemporaryFileSlot(const std::string& path) {
    return temporaryFiles.Claim(WidePath(path));
}

void ReleaseTemporaryFileSlot(int slot) {
    temporaryFiles.Release(slot);
}

namespace {

// Runs on a thread of its own while the main thread goes on. The temporary files are open with
// FILE_SHARE_DELETE, so deleting them succeeds at once and they go when the process ends. The
// process then ends as _exit would: no exit handlers in the middle of the main thread's work.
BOOL WINAPI RemoveTemporaryFilesAndExit(DWORD event) {
    temporaryFiles.ForEachClaimed([](const wchar_t* path) { DeleteFileW(path); });
    const bool interrupted = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    TerminateProcess(GetCurrentProcess(), interrupted ? 130 : 129);
    return TRUE;
}

std::string_view KindOf(DWORD fileType) {
    if (fileType == FILE_TYPE_CHAR) return "a character device";
    if (fileType == FILE_TYPE_PIPE) return "a pipe";
    return "not a file";
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
    return path.substr(0, slash);
}

FileIdentity IdentityFrom(const BY_HANDLE_FILE_INFORMATION& info) {
    return FileIdentity{info.dwVolumeSerialNumber,
                        (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

Result<BY_HANDLE_FILE_INFORMATION> RegularFileInformation(HANDLE handle, const std::string& path) {
    const DWORD type = GetFileType(handle);
    if (type != FILE_TYPE_DISK) {
        return MakeError(path + ": not a regular file (" + std::string(KindOf(type)) + ")");
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return SystemError(path);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        return MakeError(path + ": is a folder, not a file");
    }
    return info;
}

OVERLAPPED At(std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

std::size_t ReadFully(HANDLE handle, std::uint64_t offset, std::uint8_t* buffer,
                      std::size_t count) {
    std::size_t total = 0;
    while (total < count) {
        OVERLAPPED at = At(offset + total);
        const DWORD want = static_cast<DWORD>(std::min(count - total, kMaxTransfer));
        DWORD got = 0;
        if (!ReadFile(handle, buffer + total, want, &got, &at) || got == 0) break;
        total += got;
    }
    return total;
}

bool WriteFully(HANDLE handle, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    std::size_t total = 0;
    while (total < bytes.size()) {
        OVERLAPPED at = At(offset + total);
        const DWORD want = static_cast<DWORD>(std::min(bytes.size() - total, kMaxTransfer));
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data() + total, want, &written, &at) || written == 0) {
            return false;
        }
        total += written;
    }
    return true;
}

}  // namespace

std::optional<FileIdentity> IdentityOf(const std::string& path) {
    // No access asked for: enough to read the identity, even of a file another program holds.
    const HANDLE handle = CreateFileW(WidePath(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(handle, &info);
    CloseHandle(handle);
    if (!known) return std::nullopt;
    return IdentityFrom(info);
}

bool IsRegularFile(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

std::string ExecutableDirectory() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return "";
        if (length < buffer.size()) return FolderOf(Utf8(buffer.data(), length));
        if (buffer.size() >= 32768) return "";  // longer than any Windows path
        buffer.resize(buffer.size() * 2);
    }
}

bool IsErrorOutputTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// --- InputFile ---------------------------------------------------------------------------

Result<std::unique_ptr<InputFile>> InputFile::Open(const std::string& path) {
    // FILE_FLAG_BACKUP_SEMANTICS opens a folder as well, so that it is refused by name below
    // instead of with "access denied". Opening a pipe or a device does not wait.
    const HANDLE handle = CreateFileW(WidePath(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return SystemError(path);
    auto info = RegularFileInformation(handle, path);
    if (!info) {
        CloseHandle(handle);
        return info.error();
    }
    const std::uint64_t size = (std::uint64_t{info->nFileSizeHigh} << 32) | info->nFileSizeLow;
    return std::unique_ptr<InputFile>(
        new InputFile(reinterpret_cast<std::intptr_t>(handle), size, IdentityFrom(*info)));
}

InputFile::~InputFile() {
    CloseHandle(AsHandle(handle_));
}

std::uint64_t InputFile::Size() const {
    return size_;
}

std::size_t InputFile::ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) const {
    return ReadFully(AsHandle(handle_), offset, buffer, count);
}

// --- OutputFile --------------------------------------------------------------------------

Status CheckOutputPath(const std::string& path) {
    if (const std::string device = WindowsDeviceName(path); !device.empty()) {
        return MakeError(path + ": names the Windows device " + device +
                         ", not a file: choose another name");
    }
    const std::wstring wide = WidePath(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Success();
        return MakeError(path + ": " + SystemMessage(error));
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        return MakeError(path +
                         ": is a symbolic link (a reparse point), which stubpack neither follows "
                         "nor replaces: name the file itself, or remove the link");
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return MakeError(path + ": is a folder");
    if (attributes & FILE_ATTRIBUTE_DEVICE) {
        return MakeError(path +
                         ": not a regular file (a device): stubpack replaces only a "
                         "regular file");
    }
    // No access asked for: the type can be read without waiting on a pipe or a device.
    const HANDLE handle =
        CreateFileW(wide.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return Success();  // the rename will tell
    const DWORD type = GetFileType(handle);
    CloseHandle(handle);
    if (type != FILE_TYPE_DISK) {
        return MakeError(path + ": not a regular file (" + std::string(KindOf(type)) +
                         "): stubpack replaces only a regular file");
    }
    return Success();
}

Result<std::unique_ptr<OutputFile>> OutputFile::Create(const std::string& finalPath) {
    if (auto ok = CheckOutputPath(finalPath); !ok) return ok.error();
    return CreateScratch(finalPath);
}

Result<std::unique_ptr<OutputFile>> OutputFile::CreateScratch(const std::string& besidePath) {
    const std::string& finalPath = besidePath;
    const std::string stem = finalPath + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-";
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        const std::string temporaryPath = stem + std::to_string(attempt);
        // FILE_SHARE_DELETE: the console control handler deletes the file while it is open.
        const HANDLE handle =
            CreateFileW(WidePath(temporaryPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            return std::unique_ptr<OutputFile>(
                new OutputFile(reinterpret_cast<std::intptr_t>(handle), temporaryPath, finalPath));
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            return MakeError("cannot create a file in " + FolderOf(finalPath) + ": " +
                             SystemMessage(error));
        }
    }
    return MakeError("cannot create a file in " + FolderOf(finalPath) + ": no free temporary name");
}

OutputFile::~OutputFile() {
    if (committed_) return;
    if (handle_ != kNoHandle) CloseHandle(AsHandle(handle_));
    DeleteFileW(WidePath(temporaryPath_).c_str());
    ReleaseTemporaryFileSlot(interruptSlot_);
}

Error OutputFile::Failure(const std::string& what) const {
    const DWORD code = GetLastError();
    return MakeError(finalPath_ + ": " + what + ": " + SystemMessage(code));
}

Status OutputFile::Write(std::span<const std::uint8_t> bytes) {
    // Everything written so far ends where the file does: appending is writing at its size.
    LARGE_INTEGER end{};
    if (!GetFileSizeEx(AsHandle(handle_), &end)) return Failure("seek failed");
    if (!WriteFully(AsHandle(handle_), static_cast<std::uint64_t>(end.QuadPart), bytes)) {
        return Failure("write failed");
    }
    return Success();
}

Status OutputFile::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (!WriteFully(AsHandle(handle_), offset, bytes)) return Failure("write failed");
    return Success();
}

std::size_t OutputFile::ReadAt(std::uint64_t offset, std::uint8_t* buffer,
                               std::size_t count) const {
    return ReadFully(AsHandle(handle_), offset, buffer, count);
}

Status OutputFile::Commit() {
    const HANDLE handle = AsHandle(handle_);
    if (!FlushFileBuffers(handle)) return Failure("flush failed");
    handle_ = kNoHandle;
    if (!CloseHandle(handle)) return Failure("close failed");
    // Once more right before the rename, which would put the file in place of whatever is there
    // now: what came since Create is refused too.
    if (auto ok = CheckOutputPath(finalPath_); !ok) return ok;
    const std::wstring from = WidePath(temporaryPath_);
    const std::wstring to = WidePath(finalPath_);
    if (!MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return Failure("rename failed");
    }
    committed_ = true;
    ReleaseTemporaryFileSlot(interruptSlot_);
    return Success();
}

void RemoveTemporaryFilesOnInterrupt() {
    SetConsoleCtrlHandler(RemoveTemporaryFilesAndExit, TRUE);
}

}  // namespace stubpack::io
