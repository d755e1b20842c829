// The platform layer's calls for the copy's private folder, its pins and the check of a started
// program's image and the processes that run the copy. The native calls come from ntdll, which is
// in every process: they are looked up there at run time, so it is no import of the image.

#include <cstring>

#include "platform/platform.h"
#include "platform/win32/owned_object.h"
#include "platform/win32/system_library.h"
#include "platform/win32/windows_api.h"

namespace platform {
namespace {

using win32::AsFunction;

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

constexpr ULONG kObjectCaseInsensitive = 0x40;  // OBJ_CASE_INSENSITIVE
constexpr ULONG kFileCreate = 2;                // FILE_CREATE
constexpr ULONG kFileDirectoryFile = 0x01;      // FILE_DIRECTORY_FILE
constexpr ULONG kFileSynchronousIo = 0x20;      // FILE_SYNCHRONOUS_IO_NONALERT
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
using GetFinalPathNameByHandleWFunction = DWORD(WINAPI*)(HANDLE file, LPWSTR path, DWORD length,
                                                         DWORD flags);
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

// The well-known SIDs, in their binary form: revision 1, the count of parts, the authority (six
// bytes, big-endian), then each part.
constexpr BYTE kSystemSid[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // S-1-5-18
constexpr BYTE kAdministratorsSid[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
constexpr BYTE kOwnerRightsSid[] = {1, 1, 0, 0, 0, 0, 0, 3, 4, 0, 0, 0};  // S-1-3-4

// The SID of the process token's user, in `buffer`; null when it cannot be had.
const BYTE* CurrentUserSid(BYTE (&buffer)[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE]) {
    win32::OwnedToken token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.Receive())) return nullptr;
    DWORD needed = 0;
    const bool found =
        ::GetTokenInformation(token.get(), TokenUser, buffer, sizeof(buffer), &needed);
    return found ? static_cast<const BYTE*>(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid)
                 : nullptr;
}

// A security descriptor whose only part is `list`, protected from what the folder above
// passes on. Written out as Windows lays it out: the list's header, then each entry's header,
// rights and SID.
class SecurityDescriptor {
  public:
    explicit SecurityDescriptor(const AccessList& list) {
        alignas(TOKEN_USER) BYTE userBuffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
        const BYTE* const user = CurrentUserSid(userBuffer);
        BYTE* at = aclBytes_ + sizeof(ACL);
        for (std::uint32_t i = 0; i < list.count; ++i) {
            const AccessEntry& entry = list.entries[i];
            const BYTE* const sid = entry.trustee == Trustee::kSystem           ? kSystemSid
                                    : entry.trustee == Trustee::kAdministrators ? kAdministratorsSid
                                    : entry.trustee == Trustee::kOwnerRights    ? kOwnerRightsSid
                                                                                : user;
            if (sid == nullptr) return;
            const WORD sidSize = static_cast<WORD>(8 + 4 * sid[1]);
            auto* ace = reinterpret_cast<ACE_HEADER*>(at);
            ace->AceType = ACCESS_ALLOWED_ACE_TYPE;
            ace->AceFlags = entry.inheritance;
            ace->AceSize = static_cast<WORD>(sizeof(ACE_HEADER) + sizeof(DWORD) + sidSize);
            std::memcpy(at + sizeof(ACE_HEADER), &entry.mask, sizeof(DWORD));
            std::memcpy(at + sizeof(ACE_HEADER) + sizeof(DWORD), sid, sidSize);
            at += ace->AceSize;
        }
        auto* acl = reinterpret_cast<ACL*>(aclBytes_);
        acl->AclRevision = ACL_REVISION;
        acl->AclSize = static_cast<WORD>(at - aclBytes_);
        acl->AceCount = static_cast<WORD>(list.count);
        descriptor_.Revision = SECURITY_DESCRIPTOR_REVISION;
        descriptor_.Control = SE_DACL_PRESENT | SE_DACL_PROTECTED;
        descriptor_.Dacl = acl;
        ok_ = true;
    }
    PSECURITY_DESCRIPTOR get() { return ok_ ? &descriptor_ : nullptr; }

  private:
    alignas(DWORD) BYTE aclBytes_[sizeof(ACL) + kAccessListCapacity * (sizeof(ACCESS_ALLOWED_ACE) +
                                                                       SECURITY_MAX_SID_SIZE)] = {};
    SECURITY_DESCRIPTOR descriptor_ = {};
    bool ok_ = false;
};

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

FolderAnswer CreatePrivateFolder(const std::u16string& path, const AccessList& list) {
    const auto createFile = NativeFunction<NtCreateFileFunction>(kNtdll, "NtCreateFile");
    SecurityDescriptor descriptor(list);
    if (createFile == nullptr || descriptor.get() == nullptr)
        return {kInvalidHandle, ERROR_GEN_FAILURE};
    std::u16string native = NativePath(path);
    if (native.size() * sizeof(char16_t) > 0xFFFE)
        return {kInvalidHandle, ERROR_FILENAME_EXCED_RANGE};
    CountedText name{static_cast<USHORT>(native.size() * sizeof(char16_t)),
                     static_cast<USHORT>(native.size() * sizeof(char16_t)),
                     reinterpret_cast<PWSTR>(native.data())};
    ObjectAttributes attributes{sizeof(ObjectAttributes), nullptr,          &name,
                                kObjectCaseInsensitive,   descriptor.get(), nullptr};
    IoStatus status = {};
    HANDLE folder = nullptr;
    const NtStatus result = createFile(&folder,
                                       FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES |
                                           DELETE | WRITE_DAC | READ_CONTROL | SYNCHRONIZE,
                                       &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, kFileCreate,
                                       kFileDirectoryFile | kFileSynchronousIo, nullptr, 0);
    if (result < 0) return {kInvalidHandle, ErrorOf(result)};
    return {FromHandle(folder), 0};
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

Handle PinFolder(const std::u16string& path) {
    // FILE_TRAVERSE, which even a folder one may not list grants, is an access that takes part
    // in sharing (it is FILE_EXECUTE), so the missing delete sharing is enforced.
    return FromHandle(::CreateFileW(Wide(path), FILE_TRAVERSE | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

FinalPathAnswer GetFinalPath(Handle handle) {
    const auto finalPath =
        NativeFunction<GetFinalPathNameByHandleWFunction>(kKernel32, "GetFinalPathNameByHandleW");
    if (finalPath == nullptr) return {};
    wchar_t* const longPath = LongPathBuffer();
    if (longPath == nullptr) return {};
    const DWORD length = finalPath(ToHandle(handle), longPath, kLongPathCapacity, 0);
    if (length == 0 || length >= kLongPathCapacity) return {};
    std::u16string path(reinterpret_cast<const char16_t*>(longPath), length);
    // "\\?\C:\..." gives "C:\...", "\\?\UNC\server\..." gives "\\server\...".
    if (path.compare(0, 8, u"\\\\?\\UNC\\") == 0) {
        path.erase(2, 6);
    } else if (path.compare(0, 4, u"\\\\?\\") == 0) {
        path.erase(0, 4);
    }
    return {true, path};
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
