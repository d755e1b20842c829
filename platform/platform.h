// The loader's one window onto the system: free functions, one per thing the loader asks of
// Windows. Every answer comes back as plain values (byte counts, flags, texts), so the decision
// code never sees a Windows type. Two implementations exist, chosen at link time: the Win32 one
// (platform/win32) in stub32.exe, the simulated Windows (tests/sim) in the unit tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// An open file, search, registry key or process. Opaque to the decision code.
using Handle = std::uintptr_t;
inline constexpr Handle kInvalidHandle = ~Handle{0};  // INVALID_HANDLE_VALUE
inline constexpr Handle kNoHandle = 0;

// --- Files -------------------------------------------------------------------------------

// CreateFileW(GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING). kInvalidHandle on failure.
Handle OpenFileForReading(const std::u16string& path);
// SetFilePointer(distance, no high part, FILE_BEGIN). Its result is not reported.
void PositionFile(Handle file, std::int32_t distance);
// ReadFile of `count` bytes at the current position. Returns the bytes actually read (0 on
// failure).
std::uint32_t ReadFile(Handle file, void* buffer, std::uint32_t count);
struct FileSize {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
};
// GetFileSize: both halves of the current size.
FileSize GetFileSize(Handle file);
// CreateFileW(GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL): never opens
// or follows what is already there. `error` is GetLastError when the handle is invalid.
struct CreateAnswer {
    Handle file = kInvalidHandle;
    std::uint32_t error = 0;
};
inline constexpr std::uint32_t kErrorFileExists = 80;      // ERROR_FILE_EXISTS
inline constexpr std::uint32_t kErrorAlreadyExists = 183;  // ERROR_ALREADY_EXISTS
CreateAnswer CreateNewFile(const std::u16string& path);
// WriteFile of `count` bytes. Returns the bytes actually written.
std::uint32_t WriteFile(Handle file, const void* buffer, std::uint32_t count);
// CloseHandle. Its result is not reported.
void CloseHandle(Handle handle);
// DeleteFileW. Its result is not reported.
void DeleteFile(const std::u16string& path);
// GetTempPathW into a zero-filled buffer of `capacity` characters: the text up to its first NUL,
// or none and why: 206 (ERROR_FILENAME_EXCED_RANGE) where the call asked for more than
// `capacity`, else GetLastError of the failed call.
struct TempPathAnswer {
    std::u16string path;
    std::uint32_t error = 0;
};
TempPathAnswer GetTempPath(std::uint32_t capacity);

// --- The copy's private folder ---------------------------------------------------------

// GetFullPathNameW: `path` made absolute against the current folder (relative paths) or the
// current drive; empty when the call fails.
std::u16string GetFullPathName(const std::u16string& path);
// RtlGenRandom (advapi32's SystemFunction036): `count` bytes from the system's random source.
// False when none could be had.
bool GenerateRandom(void* buffer, std::uint32_t count);

// Who an entry of an access list is for.
enum class Trustee : std::uint8_t {
    kSystem,          // S-1-5-18
    kAdministrators,  // S-1-5-32-544
    kCurrentUser,     // the user of the process's token
    kOwnerRights,     // S-1-3-4: in place of the owner's implicit rights (Vista and later)
};
// An access-allowed entry: the rights in `mask` for `trustee`, inherited as `inheritance` says.
struct AccessEntry {
    Trustee trustee = Trustee::kSystem;
    std::uint32_t mask = 0;
    std::uint8_t inheritance = 0;
};
inline constexpr std::uint8_t kInheritToFiles = 0x01;    // OBJECT_INHERIT_ACE
inline constexpr std::uint8_t kInheritToFolders = 0x02;  // CONTAINER_INHERIT_ACE
inline constexpr std::uint8_t kInheritOnly = 0x08;       // INHERIT_ONLY_ACE
// A protected access list (nothing inherited from the folder above), in this order.
inline constexpr std::uint32_t kAccessListCapacity = 6;
struct AccessList {
    AccessEntry entries[kAccessListCapacity] = {};
    std::uint32_t count = 0;
};

struct FolderAnswer {
    Handle folder = kInvalidHandle;
    std::uint32_t error = 0;  // the Win32 error when the folder is invalid
    bool isLink = false;      // a pin on a junction, a mount point or a symbolic link
};
// The native calls below name what they open by `name` inside the folder `folder` holds (the
// OBJECT_ATTRIBUTES' RootDirectory), never by a whole path: what they reach is the entry `name`
// of the very folder held, whatever has been renamed since.
//
// NtCreateFile(FILE_CREATE, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT) of `name` in
// `folder`, with `list` as the new folder's access list, asking in the same call for listing,
// DELETE, WRITE_DAC, READ_CONTROL and SYNCHRONIZE, sharing read and write but never delete: the
// handle that seals and deletes the folder, and that holds it in place. Never opens what already
// exists (kErrorAlreadyExists).
FolderAnswer CreatePrivateFolder(Handle folder, const std::u16string& name, const AccessList& list);
// NtCreateFile(FILE_CREATE, GENERIC_WRITE, FILE_SHARE_READ, FILE_NON_DIRECTORY_FILE) of `name` in
// `folder`: the copy, created where nothing is.
CreateAnswer CreateFileIn(Handle folder, const std::u16string& name);
// NtCreateFile(FILE_OPEN, GENERIC_READ | FILE_EXECUTE, FILE_SHARE_READ, FILE_NON_DIRECTORY_FILE)
// of `name` in `folder`: the hold on the copy, which denies writers and deletion, and which may
// be compared with a process's image (FILE_EXECUTE). kInvalidHandle on failure.
Handle HoldFileIn(Handle folder, const std::u16string& name);
struct AccessListAnswer {
    bool succeeded = false;
    bool volumeKeepsLists = true;  // FILE_PERSISTENT_ACLS of the folder's volume
    std::uint32_t error = 0;
};
// SetKernelObjectSecurity(DACL, protected) through `folder` (which holds WRITE_DAC); on failure,
// whether the folder's volume keeps access lists at all (NtQueryVolumeInformationFile).
AccessListAnswer SetFolderAccessList(Handle folder, const AccessList& list);
// NtCreateFile(FILE_OPEN, FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT) of `name` in `folder`,
// or of the root `name` ("C:\" or "\\server\share\") where `folder` is kNoHandle, asking for
// traversal and attributes, sharing read and write but not delete: while held, the folder cannot
// be renamed, moved or deleted (each of which opens it for delete). A link is opened itself, not
// what it leads to, and reported (GetFileInformationByHandle's FILE_ATTRIBUTE_REPARSE_POINT).
FolderAnswer PinFolder(Handle folder, const std::u16string& name);
// GetFileInformationByHandle: the volume's serial number and the file index, which together
// name one file whatever path leads to it.
struct FileIdentity {
    bool known = false;
    std::uint32_t volume = 0;
    std::uint64_t index = 0;
};
FileIdentity IdentityOf(Handle file);
// NtQueryDirectoryFile(FileIdBothDirectoryInformation) through `folder`, from the start: how
// many entries there are but "." and "..", and the first of them with its file index. Where
// that class is unknown (Windows 2000), FileDirectoryInformation, without the index
// (`indexKnown` false). `complete` false when the listing failed.
struct FolderEntry {
    std::uint64_t index = 0;
    bool isFolder = false;
    bool indexKnown = false;
};
struct FolderListing {
    bool complete = false;
    std::uint32_t entryCount = 0;
    FolderEntry first;
};
FolderListing ListFolder(Handle folder);
// Through `folder` (whose path is `path`, ending with a backslash), from the start: DeleteFileW
// of each file in it and RemoveDirectoryW of each folder in it, by name. Its result is not
// reported: what cannot be deleted stays.
void DeleteFolderContent(Handle folder, const std::u16string& path);
// NtSetInformationFile(FileDispositionInformation) through `handle`, which holds DELETE: the
// entry goes when its last handle closes (a folder only when empty). Its result is not reported.
void DeleteThroughHandle(Handle handle);
// RemoveDirectoryW. Its result is not reported.
void RemoveFolder(const std::u16string& path);

// --- Process -----------------------------------------------------------------------------

// SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32), looked up at run time in "kernel32":
// every DLL loaded from now on comes from the system folder, never from the package's folder.
// Returns false where the system does not have the function (the search order stays as it was).
bool RestrictDllSearchToSystemFolder();

// GetCommandLineW: the process's command line as the system reports it.
std::u16string GetCommandLine();
// GetModuleFileNameW for the process's own module into a buffer of `capacity` characters,
// taken at the length the call returns (equal to `capacity` when the path was cut short).
std::u16string GetModuleFileName(std::uint32_t capacity);
// MessageBoxW with no owner window. Returns what the box returned.
int MessageBox(const std::u16string& text, const std::u16string& caption, std::uint32_t style);
// MessageBoxA with no owner window, for the run-time error box.
int MessageBoxAnsi(const char* text, const char* caption, std::uint32_t style);
// --- Reports nobody has to answer -----------------------------------------------------------

// GetProcessWindowStation, then GetUserObjectInformationW(UOI_FLAGS): whether the window station
// has WSF_VISIBLE (a service's, in session 0, has not). user32 is bound at this first use.
// `known` is false when the answer cannot be had.
struct WindowStationAnswer {
    bool known = false;
    bool visible = false;
};
WindowStationAnswer AskWindowStation();
// RegisterEventSourceW(local computer, "stub32"), ReportEventW(`type`, category 0, event 1, no
// user, the NUL-terminated `text` as its one string, no data), DeregisterEventSource. Its result
// is not reported.
inline constexpr std::uint16_t kErrorEvent = 1;        // EVENTLOG_ERROR_TYPE
inline constexpr std::uint16_t kInformationEvent = 4;  // EVENTLOG_INFORMATION_TYPE
void ReportEvent(std::uint16_t type, const char16_t* text);
// FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, the user's
// language) of the Windows error `error` into `buffer` of `capacity` characters, without its
// closing line break. Returns its length: 0 when the system has no text for it.
std::size_t SystemErrorText(std::uint32_t error, char16_t* buffer, std::size_t capacity);
// ProcessIdToSessionId of the own process: session 0 holds the services, and a window station
// nobody sees. kUnknownSession when the answer cannot be had.
inline constexpr std::uint32_t kUnknownSession = ~std::uint32_t{0};
std::uint32_t AskSession();
// GetStdHandle(STD_ERROR_HANDLE); where that is a valid handle, `line` (its lines apart by CR LF)
// and CR LF: WriteConsoleW on a console, else UTF-8 through WriteFile. Its result is not
// reported.
void WriteStandardErrorLine(std::u16string_view line);

// Ends the process with `exitCode`. (The simulated Windows unwinds back to the test instead.)
[[noreturn]] void ExitProcess(std::uint32_t exitCode);
// A block of `size` bytes from the general-purpose heap, or null when none can be had.
void* AllocateMemory(std::size_t size);
void FreeMemory(void* block);

// --- Progress window ---------------------------------------------------------------------

// GetTickCount: milliseconds since the system started (wraps after 49.7 days).
std::uint32_t GetTickCount();
// The loader's one window of its own, for long runs: caption `title`, the line `text` (both
// NUL-terminated), the image's main icon, a progress bar (0 to kProgressBarRange) and a Cancel
// button, centred on the screen. user32 (from the system folder) and comctl32 (Common Controls
// 6, by the manifest) are bound at this first use. False when it cannot be shown.
inline constexpr std::uint32_t kProgressBarRange = 1000;
bool OpenProgressWindow(const char16_t* title, const char16_t* text);
// Moves the bar to `position` (0 to kProgressBarRange).
void SetProgressPosition(std::uint32_t position);
// Handles every message waiting for the window, without blocking. True once the user has asked
// to stop: Cancel, Esc, or closing the window.
bool PumpProgressWindow();
// EnableWindow(FALSE): from here on the window takes no input, and Cancel, Esc and the close box
// ask for nothing; it stays on the screen until CloseProgressWindow. Then handles every message
// that was still waiting, and true where one of them (given before the window stopped taking
// input, or any earlier one) asked to stop.
bool StopProgressWindowInput();
// Destroys the window, if one is open.
void CloseProgressWindow();

// FindResourceW(own module, 1, RT_VERSION), LoadResource, LockResource and SizeofResource: the
// own version information (VS_VERSION_INFO), whose fields are all 16-bit words, as `count`
// words (an odd last byte left out) that stay valid for the whole run; none (null, 0) where the
// image holds none.
struct VersionResource {
    const char16_t* words = nullptr;
    std::uint32_t count = 0;
};
VersionResource GetOwnVersionResource();

// --- System facts ------------------------------------------------------------------------

// GetVersionExW with an OSVERSIONINFOW (size 276).
struct VersionAnswer {
    bool succeeded = false;
    std::uint32_t platformId = 0;
    std::uint32_t majorVersion = 0;
    std::uint32_t minorVersion = 0;
    std::uint32_t buildNumber = 0;
};
VersionAnswer GetVersion();
// GetVersionExW with an OSVERSIONINFOEXW (size 284).
struct ExtendedVersionAnswer {
    bool succeeded = false;
    std::uint16_t servicePackMajor = 0;
};
ExtendedVersionAnswer GetVersionExtended();

// RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, KEY_READ). Result 0 means open.
struct RegistryKeyAnswer {
    std::int32_t result = 0;
    Handle key = kNoHandle;
};
RegistryKeyAnswer OpenLocalMachineKey(const std::u16string& subKey);
// RegQueryValueExW into `buffer` of `*size` bytes; on entry *size is the buffer's size, on
// success it is the number of bytes stored. Returns the call's result (0 = success).
std::int32_t QueryRegistryValue(Handle key, const std::u16string& name, void* buffer,
                                std::uint32_t* size);
void CloseRegistryKey(Handle key);

// IsWow64Process, looked up at run time in "kernel32".
struct Wow64Answer {
    bool functionFound = false;
    bool callSucceeded = false;
    bool isWow64 = false;
};
Wow64Answer AskWow64();

// Membership of the process token in BUILTIN\Administrators: AllocateAndInitializeSid,
// CheckTokenMembership (looked up at run time in "advapi32.dll", remembered), FreeSid.
struct AdministratorAnswer {
    bool sidAllocated = false;
    bool functionFound = false;
    bool callSucceeded = false;
    bool isMember = false;
};
AdministratorAnswer AskAdministratorMembership();

// GetDriveTypeW of a root folder such as "C:\".
enum DriveType : std::uint32_t {
    kDriveUnknown = 0,
    kDriveNoRootFolder = 1,
    kDriveRemovable = 2,
    kDriveFixed = 3,
    kDriveRemote = 4,
    kDriveCdRom = 5,
    kDriveRamDisk = 6,
};
std::uint32_t GetDriveType(const std::u16string& rootFolder);

// WNetGetUniversalNameW(UNIVERSAL_NAME_INFO_LEVEL) into a buffer of `bufferBytes`.
struct UniversalNameAnswer {
    std::uint32_t result = 0;
    std::u16string universalName;  // only meaningful when result is 0
};
UniversalNameAnswer GetUniversalName(const std::u16string& path, std::uint32_t bufferBytes);

// --- Starting programs -------------------------------------------------------------------

struct StartAnswer {
    bool succeeded = false;
    Handle process = kNoHandle;
    std::uint32_t error = 0;    // GetLastError after a failed start, 0 when none was given
    Handle thread = kNoHandle;  // the direct start's first thread; the shell gives none
};
// CreateProcessW with no application name, a writable copy of `commandLine`, no inheritance,
// CREATE_SUSPENDED, the own environment and `currentFolder`. Both handles it receives are the
// caller's to close; the program runs once its thread is resumed.
StartAnswer StartDirectlySuspended(const std::u16string& commandLine,
                                   const std::u16string& currentFolder);
// NtQueryInformationProcess(ProcessImageFileMapping) with `file` (which holds FILE_EXECUTE),
// looked up at run time in ntdll (Windows 7 and later): whether the process's image section was
// made from the file `file` is open on, asked of the section itself, so no rename of a path since
// the start changes the answer. kNotAsked where the system has no such class or gives no answer.
enum class ImageMapping : std::uint8_t { kNotAsked, kSameFile, kOtherFile };
ImageMapping CompareImageWithFile(Handle process, Handle file);
// The file a process was started from: QueryFullProcessImageNameW (looked up at run time in
// kernel32, Vista and later), and the identity of the file at that path now. `available` false
// where the system has no such call; `known` false where the image cannot be named or asked.
struct ImageAnswer {
    bool available = false;
    bool known = false;
    FileIdentity identity;
};
ImageAnswer ProcessImageIdentity(Handle process);
// The running processes but the loader's own whose image's file name is `fileName` (compared
// without case), from CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS), those with no thread left
// (ended, still held by a handle) left out: the identity of each one's image, as
// ProcessImageIdentity gives it through OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION) (not
// `known` where the process cannot be opened or asked), for the first kNamedProcessCapacity of
// them; `count` counts them all. `listed` false where no list could be had.
inline constexpr std::uint32_t kNamedProcessCapacity = 8;
struct NamedProcesses {
    bool listed = false;
    std::uint32_t count = 0;
    ImageAnswer images[kNamedProcessCapacity];
};
NamedProcesses FindProcessesNamed(const std::u16string& fileName);
// Sleep.
void Pause(std::uint32_t milliseconds);
// SetDllDirectoryW(L""), looked up at run time in kernel32 (Windows XP SP1 and later): the
// current folder is taken out of the DLL search of this process and, as Windows documents it for
// a process that is neither packaged nor protected, of the programs it starts from then on.
// Its result is not reported.
void RemoveCurrentFolderFromDllSearch();
// ResumeThread. False when the thread could not be resumed.
bool ResumeThread(Handle thread);
// TerminateProcess with `exitCode`, then WaitForSingleObject(INFINITE) until it has ended. Its
// result is not reported.
void EndProcess(Handle process, std::uint32_t exitCode);
// ShellExecuteExW with SEE_MASK_NOCLOSEPROCESS, no owner, no folder, SW_SHOW.
StartAnswer StartThroughShell(const std::u16string& verb, const std::u16string& file,
                              const std::u16string& parameters);
// WaitForSingleObject(process, INFINITE). Its result is not reported. A process handle is closed
// with CloseHandle.
void WaitForProcess(Handle process);
// GetExitCodeProcess. `succeeded` false when the code could not be had.
struct ExitCodeAnswer {
    bool succeeded = false;
    std::uint32_t exitCode = 0;
};
ExitCodeAnswer GetProcessExitCode(Handle process);

}  // namespace platform
