// The platform layer's calls for the copy's private folder, its pins and the check of a started
// program's image and the processes that run the copy. The native calls come from ntdll, which is
// in every process: they are looked up there at run time, so it is no import of the image.

#include <cstring>

#include "platform/platform.h"
#include "platform/win32/owned_object.h"
#include "platform/win32/security_descriptor.h"
#include "platform/win32/system_library.h"
#include "platform/win32/windows_api.h"

namespace platform {
namespace {

using win32::AsFunction;
using win32::SecurityDescriptor;

const wchar_t* Wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}
HANDLE ToHandle(Handle handle) {
    return reinterpret_cast<HANDLE>(handle);
}
Handle FromHandle(HANDLE handle) {
    return reinterpret_cast<Handle>(handle);
}

// The native records, as ntdll takes them (mingw declares only some of them, in other headers).
using NtStatus = LONG;
struct CountedText {  // UNICODE_STRING
    USHORT length;
    USHORT maximumLength;
    PWSTR buffer;
};
struct ObjectAttributes {  // OBJECT_ATTRIBUTES
    ULONG length;
    HANDLE rootDirectory;
    CountedText* objectName;
    ULONG attributes;
    PVOID securityDescriptor;
    PVOID securityQualityOfService;
};
struct IoStatus {  // IO_STATUS_BLOCK
    union {
        NtStatus status;
        PVOID pointer;
    };
    ULONG_PTR information;
};
struct DirectoryEntry {  // FILE_ID_BOTH_DIR_INFORMATION
    ULONG nextEntryOffset;
    ULONG fileIndex;
    LARGE_INTEGER creationTime, lastAccessTime, lastWriteTime, changeTime, endOfFile,
        allocationSize;
    ULONG fileAttributes;
    ULONG fileNameLength;
    ULONG eaSize;
    CCHAR shortNameLength;
    WCHAR shortName[12];
    LARGE_INTEGER fileId;
    WCHAR fileName[1];
};
struct PlainDirectoryEntry {  // FILE_DIRECTORY_INFORMATION
    ULONG nextEntryOffset;
    ULONG fileIndex;
    LARGE_INTEGER creationTime, lastAccessTime, lastWriteTime, changeTime, endOfFile,
        allocationSize;
    ULONG fileAttributes;
    ULONG fileNameLength;
    WCHAR fileName[1];
};
struct VolumeAttributes {  // FILE_FS_ATTRIBUTE_INFORMATION
    ULONG fileSystemAttributes;
    LONG maximumComponentNameLength;
    ULONG fileSystemNameLength;
    WCHAR fileSystemName[1];
};

constexpr ULONG kObjectCaseInsensitive = 0x40;       // OBJ_CASE_INSENSITIVE
constexpr ULONG kFileOpen = 1;                       // FILE_OPEN
constexpr ULONG kFileCreate = 2;                     // FILE_CREATE
constexpr ULONG kFileDirectoryFile = 0x01;           // FILE_DIRECTORY_FILE
constexpr ULONG kFileSynchronousIo = 0x20;           // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kFileNonDirectoryFile = 0x40;        // FILE_NON_DIRECTORY_FILE
constexpr ULONG kFileOpenReparsePoint = 0x00200000;  // FILE_OPEN_REPARSE_POINT
constexpr int kProcessImageFileMapping = 44;
constexpr NtStatus kStatusUnsuccessful = static_cast<NtStatus>(0xC0000001);
constexpr NtStatus kStatusInfoLengthMismatch = static_cast<NtStatus>(0xC0000004);
constexpr int kFileDirectoryInformation = 1;
constexpr int kFileIdBothDirectoryInformation = 37;
constexpr int kFileDispositionInformation = 13;
constexpr int kFileFsAttributeInformation = 5;
constexpr NtStatus kStatusNoMoreFiles = static_cast<NtStatus>(0x80000006);
constexpr NtStatus kStatusBufferOverflow = static_cast<NtStatus>(0x80000005);

using NtCreateFileFunction = NtStatus(NTAPI*)(PHANDLE file, ACCESS_MASK access,
                                              ObjectAttributes* attributes, IoStatus* status,
                                              PLARGE_INTEGER allocationSize, ULONG fileAttributes,
                                              ULONG shareAccess, ULONG disposition, ULONG options,
                                              PVOID eaBuffer, ULONG eaLength);
using NtQueryDirectoryFileFunction = NtStatus(NTAPI*)(HANDLE file, HANDLE event, PVOID apcRoutine,
                                                      PVOID apcContext, IoStatus* status,
                                                      PVOID buffer, ULONG length, int infoClass,
                                                      BOOLEAN singleEntry, CountedText* fileName,
                                                      BOOLEAN restartScan);
using NtSetInformationFileFunction = NtStatus(NTAPI*)(HANDLE file, IoStatus* status, PVOID info,
                                                      ULONG length, int infoClass);
using NtQueryVolumeInformationFileFunction = NtStatus(NTAPI*)(HANDLE file, IoStatus* status,
                                                              PVOID info, ULONG length,
                                                              int infoClass);
using RtlNtStatusToDosErrorFunction = ULONG(NTAPI*)(NtStatus status);
using RandomFunction = BOOLEAN(WINAPI*)(PVOID buffer, ULONG length);
using AcquireProviderFunction = BOOL(WINAPI*)(ULONG_PTR* provider, LPCWSTR container,
                                              LPCWSTR providerName, DWORD type, DWORD flags);
using GenerateFunction = BOOL(WINAPI*)(ULONG_PTR provider, DWORD length, BYTE* buffer);
using ReleaseProviderFunction = BOOL(WINAPI*)(ULONG_PTR provider, DWORD flags);
using NtQueryInformationProcessFunction = NtStatus(NTAPI*)(HANDLE process, int infoClass,
                                                           PVOID info, ULONG length,
                                                           PULONG returned);
using QueryFullProcessImageNameWFunction = BOOL(WINAPI*)(HANDLE process, DWORD flags, LPWSTR name,
                                                         PDWORD length);

template <typename Function>
Function NativeFunction(const wchar_t* module, const char* name) {
    const HMODULE loaded = ::GetModuleHandleW(module);
    return loaded == nullptr ? nullptr : AsFunction<Function>(::GetProcAddress(loaded, name));
}
constexpr wchar_t kNtdll[] = L"ntdll.dll";

// Room for the longest path there is, for the answers that give one, taken at its first use;
// the loader has one thread. Null when the memory cannot be had.
constexpr DWORD kLongPathCapacity = 32768;
wchar_t* LongPathBuffer() {
    static wchar_t* buffer = nullptr;
    if (buffer == nullptr) {
        buffer = static_cast<wchar_t*>(AllocateMemory(kLongPathCapacity * sizeof(wchar_t)));
    }
    return buffer;
}
constexpr wchar_t kKernel32[] = L"kernel32.dll";

// The native form of a full path: \??\C:\... or \??\UNC\server\share\...
std::u16string NativePath(const std::u16string& path) {
    if (path.size() > 2 && path[0] == u'\\' && path[1] == u'\\')
        return u"\\??\\UNC" + path.substr(1);
    return u"\\??\\" + path;
}

std::uint32_t ErrorOf(NtStatus status) {
    const auto toError =
        NativeFunction<RtlNtStatusToDosErrorFunction>(kNtdll, "RtlNtStatusToDosError");
    return toError == nullptr ? ERROR_GEN_FAILURE : toError(status);
}

// NtCreateFile of `name` in the folder `folder` holds, or of the full path `name` where `folder`
// is kNoHandle, synchronous, case-insensitive, with `descriptor` for what it creates.
FolderAnswer OpenIn(Handle folder, const std::u16string& name, ACCESS_MASK access, ULONG sharing,
                    ULONG disposition, ULONG options, PVOID descriptor = nullptr) {
    const auto createFile = NativeFunction<NtCreateFileFunction>(kNtdll, "NtCreateFile");
    if (createFile == nullptr) return {kInvalidHandle, ERROR_GEN_FAILURE};
    std::u16string native = folder == kNoHandle ? NativePath(name) : name;
    if (native.size() * sizeof(char16_t) > 0xFFFE)
        return {kInvalidHandle, ERROR_FILENAME_EXCED_RANGE};
    CountedText counted{static_cast<USHORT>(native.size() * sizeof(char16_t)),
                        static_cast<USHORT>(native.size() * sizeof(char16_t)),
                        reinterpret_cast<PWSTR>(native.data())};
    ObjectAttributes attributes{sizeof(ObjectAttributes), ToHandle(folder), &counted,
                                kObjectCaseInsensitive,   descriptor,       nullptr};
    IoStatus status = {};
    HANDLE opened = nullptr;
    const NtStatus result =
        createFile(&opened, access, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL, sharing,
                   disposition, options | kFileSynchronousIo, nullptr, 0);
    if (result < 0) return {kInvalidHandle, ErrorOf(result)};
    return {FromHandle(opened), 0};
}

FileIdentity IdentityOfHandle(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!::GetFileInformationByHandle(file, &information)) return {};
    return FileIdentity{
        true, information.dwVolumeSerialNumber,
        (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

}  // namespace

std::u16string GetFullPathName(const std::u16string& path) {
    const DWORD needed = ::GetFullPathNameW(Wide(path), 0, nullptr, nullptr);
    if (needed == 0) return {};
    std::u16string full(needed, u'\0');
    const DWORD length =
        ::GetFullPathNameW(Wide(path), needed, reinterpret_cast<wchar_t*>(full.data()), nullptr);
    if (length == 0 || length >= needed) return {};
    full.resize(length);
    return full;
}

bool GenerateRandom(void* buffer, std::uint32_t count) {
    // advapi32 is in the process through the image's own imports. Windows 2000 lacks
    // SystemFunction036 (RtlGenRandom); there the same source is reached through a provider.
    constexpr wchar_t kAdvapi32[] = L"advapi32.dll";
    if (const auto random = NativeFunction<RandomFunction>(kAdvapi32, "SystemFunction036")) {
        return random(buffer, count) != FALSE;
    }
    const auto acquire = NativeFunction<AcquireProviderFunction>(kAdvapi32, "CryptAcquireContextW");
    const auto generate = NativeFunction<GenerateFunction>(kAdvapi32, "CryptGenRandom");
    const auto release = NativeFunction<ReleaseProviderFunction>(kAdvapi32, "CryptReleaseContext");
    constexpr DWORD kProviderRsaFull = 1;             // PROV_RSA_FULL
    constexpr DWORD kVerifyContextOnly = 0xF0000000;  // CRYPT_VERIFYCONTEXT: no key container
    ULONG_PTR provider = 0;
    if (acquire == nullptr || generate == nullptr || release == nullptr ||
        !acquire(&provider, nullptr, nullptr, kProviderRsaFull, kVerifyContextOnly)) {
        return false;
    }
    const bool generated = generate(provider, count, static_cast<BYTE*>(buffer)) != FALSE;
    release(provider, 0);
    return generated;
}

FolderAnswer CreatePrivateFolder(Handle folder, const std::u16string& name,
                                 const AccessList& list) {
    SecurityDescriptor descriptor(list);
    if (descriptor.get() == nullptr) return {kInvalidHandle, ERROR_GEN_FAILURE};
    return OpenIn(folder, name,
                  FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | DELETE | WRITE_DAC |
                      READ_CONTROL | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, kFileCreate, kFileDirectoryFile,
                  descriptor.get());
}

CreateAnswer CreateFileIn(Handle folder, const std::u16string& name) {
    const FolderAnswer created = OpenIn(folder, name, GENERIC_WRITE | SYNCHRONIZE, FILE_SHARE_READ,
                                        kFileCreate, kFileNonDirectoryFile);
    return {created.folder, created.error};
}

Handle HoldFileIn(Handle folder, const std::u16string& name) {
    return OpenIn(folder, name, GENERIC_READ | FILE_EXECUTE, FILE_SHARE_READ, kFileOpen,
                  kFileNonDirectoryFile)
        .folder;
}

AccessListAnswer SetFolderAccessList(Handle folder, const AccessList& list) {
    SecurityDescriptor descriptor(list);
    if (descriptor.get() != nullptr &&
        ::SetKernelObjectSecurity(ToHandle(folder), DACL_SECURITY_INFORMATION, descriptor.get())) {
        return {true, true, 0};
    }
    AccessListAnswer answer{false, true, ::GetLastError()};
    const auto queryVolume = NativeFunction<NtQueryVolumeInformationFileFunction>(
        kNtdll, "NtQueryVolumeInformationFile");
    alignas(ULONG) BYTE buffer[sizeof(VolumeAttributes) + 64 * sizeof(WCHAR)];
    IoStatus status = {};
    if (queryVolume != nullptr) {
        const NtStatus result = queryVolume(ToHandle(folder), &status, buffer, sizeof(buffer),
                                            kFileFsAttributeInformation);
        if (result >= 0 || result == kStatusBufferOverflow) {
            answer.volumeKeepsLists =
                (reinterpret_cast<VolumeAttributes*>(buffer)->fileSystemAttributes &
                 FILE_PERSISTENT_ACLS) != 0;
        }
    }
    return answer;
}

FolderAnswer PinFolder(Handle folder, const std::u16string& name) {
    // FILE_TRAVERSE, which even a folder one may not list grants, is an access that takes part
    // in sharing (it is FILE_EXECUTE), so the missing delete sharing is enforced.
    FolderAnswer pin = OpenIn(folder, name, FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, kFileOpen,
                              kFileDirectoryFile | kFileOpenReparsePoint);
    BY_HANDLE_FILE_INFORMATION information;
    pin.isLink = pin.folder != kInvalidHandle &&
                 (!::GetFileInformationByHandle(ToHandle(pin.folder), &information) ||
                  (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0);
    return pin;
}

FileIdentity IdentityOf(Handle file) {
    return IdentityOfHandle(ToHandle(file));
}

namespace {

// One entry of a listing. Windows 2000 has no class of listing with the file index, and gives
// it as unknown.
struct ListedEntry {
    const WCHAR* name;
    ULONG length;
    bool isFolder;
    bool indexKnown;
    std::uint64_t index;
};

// Calls `visit` with each entry of `folder` but "." and "..", from the start. False when the
// listing failed.
using VisitEntry = void (*)(void* context, const ListedEntry& entry);
bool VisitFolder(Handle folder, VisitEntry visit, void* context) {
    const auto queryDirectory =
        NativeFunction<NtQueryDirectoryFileFunction>(kNtdll, "NtQueryDirectoryFile");
    if (queryDirectory == nullptr) return false;
    alignas(LARGE_INTEGER) BYTE buffer[4096];
    int infoClass = kFileIdBothDirectoryInformation;
    for (BOOLEAN restart = TRUE;; restart = FALSE) {
        IoStatus status = {};
        NtStatus result =
            queryDirectory(ToHandle(folder), nullptr, nullptr, nullptr, &status, buffer,
                           sizeof(buffer), infoClass, FALSE, nullptr, restart);
        // Windows 2000 knows no listing with file indexes. Which error it gives is not
        // documented, so any failure of the first asking tries the plain class.
        if (result < 0 && result != kStatusNoMoreFiles && restart) {
            infoClass = kFileDirectoryInformation;
            status = {};
            result = queryDirectory(ToHandle(folder), nullptr, nullptr, nullptr, &status, buffer,
                                    sizeof(buffer), infoClass, FALSE, nullptr, restart);
        }
        if (result == kStatusNoMoreFiles) return true;
        if (result < 0) return false;
        const bool withIndex = infoClass == kFileIdBothDirectoryInformation;
        for (ULONG at = 0;;) {
            const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
            // Both classes agree up to the name's length; the name follows at its own place.
            const WCHAR* name = withIndex
                                    ? entry->fileName
                                    : reinterpret_cast<const PlainDirectoryEntry*>(entry)->fileName;
            const ULONG length = entry->fileNameLength / sizeof(WCHAR);
            const bool dots = name[0] == L'.' && (length == 1 || (length == 2 && name[1] == L'.'));
            if (!dots) {
                visit(context,
                      {name, length, (entry->fileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                       withIndex,
                       withIndex ? static_cast<std::uint64_t>(entry->fileId.QuadPart) : 0});
            }
            if (entry->nextEntryOffset == 0) break;
            at += entry->nextEntryOffset;
        }
    }
}

}  // namespace

FolderListing ListFolder(Handle folder) {
    FolderListing listing;
    listing.complete = VisitFolder(
        folder,
        [](void* context, const ListedEntry& entry) {
            auto& listed = *static_cast<FolderListing*>(context);
            if (listed.entryCount++ == 0) {
                listed.first = {entry.index, entry.isFolder, entry.indexKnown};
            }
        },
        &listing);
    return listing;
}

void DeleteFolderContent(Handle folder, const std::u16string& path) {
    std::u16string name = path;
    VisitFolder(
        folder,
        [](void* context, const ListedEntry& entry) {
            auto& named = *static_cast<std::u16string*>(context);
            const std::size_t folderLength = named.rfind(u'\\') + 1;
            named.replace(folderLength, named.size() - folderLength,
                          reinterpret_cast<const char16_t*>(entry.name), entry.length);
            if (entry.isFolder) {
                ::RemoveDirectoryW(Wide(named));
            } else {
                ::DeleteFileW(Wide(named));
            }
        },
        &name);
}

void DeleteThroughHandle(Handle handle) {
    const auto setInformation =
        NativeFunction<NtSetInformationFileFunction>(kNtdll, "NtSetInformationFile");
    if (setInformation == nullptr) return;
    BOOLEAN deleteFile = TRUE;  // FILE_DISPOSITION_INFORMATION
    IoStatus status = {};
    setInformation(ToHandle(handle), &status, &deleteFile, sizeof(deleteFile),
                   kFileDispositionInformation);
}

void RemoveFolder(const std::u16string& path) {
    ::RemoveDirectoryW(Wide(path));
}

StartAnswer StartDirectlySuspended(const std::u16string& commandLine,
                                   const std::u16string& currentFolder) {
    std::u16string writableCommandLine = commandLine;  // CreateProcessW may write into it
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(writableCommandLine.data()), nullptr,
                          nullptr, FALSE, CREATE_SUSPENDED, nullptr, Wide(currentFolder), &startup,
                          &process)) {
        return StartAnswer{false, kNoHandle, ::GetLastError()};
    }
    return StartAnswer{true, FromHandle(process.hProcess), 0, FromHandle(process.hThread)};
}

ImageMapping CompareImageWithFile(Handle process, Handle file) {
    const auto queryProcess =
        NativeFunction<NtQueryInformationProcessFunction>(kNtdll, "NtQueryInformationProcess");
    if (queryProcess == nullptr) return ImageMapping::kNotAsked;
    // The class takes the handle as the system's own width: under WOW64 that of 64-bit Windows,
    // a handle's value unchanged in the wider field.
    std::uint64_t held = file;
    NtStatus result =
        queryProcess(ToHandle(process), kProcessImageFileMapping, &held, sizeof(HANDLE), nullptr);
    if (result == kStatusInfoLengthMismatch) {
        result =
            queryProcess(ToHandle(process), kProcessImageFileMapping, &held, sizeof(held), nullptr);
    }
    if (result >= 0) return ImageMapping::kSameFile;
    return result == kStatusUnsuccessful ? ImageMapping::kOtherFile : ImageMapping::kNotAsked;
}

namespace {

ImageAnswer ImageOf(HANDLE process) {
    const auto imageName =
        NativeFunction<QueryFullProcessImageNameWFunction>(kKernel32, "QueryFullProcessImageNameW");
    if (imageName == nullptr) return {false, false, {}};
    wchar_t* const longPath = LongPathBuffer();
    if (longPath == nullptr) return {true, false, {}};
    DWORD length = kLongPathCapacity;
    if (!imageName(process, 0, longPath, &length)) return {true, false, {}};
    // Opened for its attributes only, which no sharing refuses.
    const win32::OwnedOpenedFile image(::CreateFileW(
        longPath, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!image.IsOpen()) return {true, false, {}};
    const FileIdentity identity = IdentityOfHandle(image.get());
    return {true, identity.known, identity};
}

}  // namespace

ImageAnswer ProcessImageIdentity(Handle process) {
    return ImageOf(ToHandle(process));
}

NamedProcesses FindProcessesNamed(const std::u16string& fileName) {
    constexpr DWORD kQueryLimitedInformation = 0x1000;  // PROCESS_QUERY_LIMITED_INFORMATION
    NamedProcesses found;
    const win32::OwnedOpenedFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.IsOpen()) return found;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof(entry);
    const DWORD own = ::GetCurrentProcessId();
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == own || entry.cntThreads == 0 ||
            ::lstrcmpiW(entry.szExeFile, Wide(fileName)) != 0) {
            continue;
        }
        if (found.count < kNamedProcessCapacity) {
            const win32::OwnedKernelObject process(
                ::OpenProcess(kQueryLimitedInformation, FALSE, entry.th32ProcessID));
            if (process.IsOpen()) found.images[found.count] = ImageOf(process.get());
        }
        ++found.count;
    }
    found.listed = true;
    return found;
}

bool ResumeThread(Handle thread) {
    return ::ResumeThread(ToHandle(thread)) != static_cast<DWORD>(-1);
}

void EndProcess(Handle process, std::uint32_t exitCode) {
    ::TerminateProcess(ToHandle(process), exitCode);
    ::WaitForSingleObject(ToHandle(process), INFINITE);
}

}  // namespace platform
