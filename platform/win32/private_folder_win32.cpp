// The platform layer's calls for the copy's private folder, its pins and the check of a started
// program's image. The native calls come from ntdll, which is in every process: they are looked
// up there at run time, so it is no import of the image.
#include <cstring>
#include <vector>

#include "platform/platform.h"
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
struct VolumeAttributes {  // FILE_FS_ATTRIBUTE_INFORMATION
    ULONG fileSystemAttributes;
    LONG maximumComponentNameLength;
    ULONG fileSystemNameLength;
    WCHAR fileSystemName[1];
};

constexpr ULONG kObjectCaseInsensitive = 0x40;      // OBJ_CASE_INSENSITIVE
constexpr ULONG kFileCreate = 2;                    // FILE_CREATE
constexpr ULONG kFileDirectoryFile = 0x01;          // FILE_DIRECTORY_FILE
constexpr ULONG kFileSynchronousIo = 0x20;          // FILE_SYNCHRONOUS_IO_NONALERT
constexpr int kFileIdBothDirectoryInformation = 37;
constexpr int kFileDispositionInformation = 13;
constexpr int kFileFsAttributeInformation = 5;
constexpr NtStatus kStatusNoMoreFiles = static_cast<NtStatus>(0x80000006);
constexpr NtStatus kStatusBufferOverflow = static_cast<NtStatus>(0x80000005);

using NtCreateFileFunction = NtStatus(NTAPI*)(PHANDLE file, ACCESS_MASK access,
                                              ObjectAttributes* attributes, IoStatus* status,
                                              PLARGE_INTEGER allocationSize, ULONG fileAttributes,
                                              ULONG shareAccess, ULONG disposition,
                                              ULONG options, PVOID eaBuffer, ULONG eaLength);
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
using GetFinalPathNameByHandleWFunction = DWORD(WINAPI*)(HANDLE file, LPWSTR path, DWORD length,
                                                         DWORD flags);
using QueryFullProcessImageNameWFunction = BOOL(WINAPI*)(HANDLE process, DWORD flags,
                                                         LPWSTR name, PDWORD length);

template <typename Function>
Function NativeFunction(const wchar_t* module, const char* name) {
    const HMODULE loaded = ::GetModuleHandleW(module);
    return loaded == nullptr ? nullptr : AsFunction<Function>(::GetProcAddress(loaded, name));
}
constexpr wchar_t kNtdll[] = L"ntdll.dll";
constexpr wchar_t kKernel32[] = L"kernel32.dll";

// A SID of any kind, in a buffer of its largest size.
struct SidBuffer {
    alignas(DWORD) BYTE bytes[SECURITY_MAX_SID_SIZE];
    PSID sid() { return bytes; }
};

bool WellKnownSid(SidBuffer& out, SID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD first,
                  DWORD second) {
    if (!::InitializeSid(out.sid(), &authority, count)) return false;
    *::GetSidSubAuthority(out.sid(), 0) = first;
    if (count > 1) *::GetSidSubAuthority(out.sid(), 1) = second;
    return true;
}

bool CurrentUserSid(SidBuffer& out) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD needed = 0;
    const bool found =
        ::GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &needed) &&
        ::CopySid(sizeof(out.bytes), out.sid(), reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    ::CloseHandle(token);
    return found;
}

bool SidOf(Trustee trustee, SidBuffer& out) {
    switch (trustee) {
        case Trustee::kSystem:
            return WellKnownSid(out, SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SYSTEM_RID, 0);
        case Trustee::kAdministrators:
            return WellKnownSid(out, SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                DOMAIN_ALIAS_RID_ADMINS);
        case Trustee::kOwnerRights:
            return WellKnownSid(out, SECURITY_CREATOR_SID_AUTHORITY, 1, 4, 0);
        case Trustee::kCurrentUser:
            return CurrentUserSid(out);
    }
    return false;
}

// A security descriptor whose only part is `list`, protected from what the folder above
// passes on.
class SecurityDescriptor {
  public:
    explicit SecurityDescriptor(const AccessList& list) {
        ok_ = ::InitializeAcl(acl(), sizeof(aclBytes_), ACL_REVISION) != FALSE;
        for (std::uint32_t i = 0; ok_ && i < list.count; ++i) {
            SidBuffer sid;
            const AccessEntry& entry = list.entries[i];
            ok_ = SidOf(entry.trustee, sid) &&
                  ::AddAccessAllowedAceEx(acl(), ACL_REVISION, entry.inheritance, entry.mask,
                                          sid.sid());
        }
        ok_ = ok_ && ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
              ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl(), FALSE) &&
              ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    }
    PSECURITY_DESCRIPTOR get() { return ok_ ? &descriptor_ : nullptr; }

  private:
    PACL acl() { return reinterpret_cast<PACL>(aclBytes_); }
    alignas(DWORD) BYTE aclBytes_[sizeof(ACL) + kAccessListCapacity * (sizeof(ACCESS_ALLOWED_ACE) +
                                                                       SECURITY_MAX_SID_SIZE)];
    SECURITY_DESCRIPTOR descriptor_ = {};
    bool ok_ = false;
};

// The native form of a full path: \??\C:\... or \??\UNC\server\share\...
std::u16string NativePath(const std::u16string& path) {
    if (path.size() > 2 && path[0] == u'\\' && path[1] == u'\\') return u"\\??\\UNC" + path.substr(1);
    return u"\\??\\" + path;
}

std::uint32_t ErrorOf(NtStatus status) {
    const auto toError = NativeFunction<RtlNtStatusToDosErrorFunction>(kNtdll, "RtlNtStatusToDosError");
    return toError == nullptr ? ERROR_GEN_FAILURE : toError(status);
}

FileIdentity IdentityOfHandle(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!::GetFileInformationByHandle(file, &information)) return {};
    return FileIdentity{true, information.dwVolumeSerialNumber,
                        (std::uint64_t{information.nFileIndexHigh} << 32) |
                            information.nFileIndexLow};
}

}  // namespace

std::u16string GetFullPathName(const std::u16string& path) {
    const DWORD needed = ::GetFullPathNameW(Wide(path), 0, nullptr, nullptr);
    if (needed == 0) return {};
    std::u16string full(needed, u'\0');
    const DWORD length = ::GetFullPathNameW(Wide(path), needed,
                                            reinterpret_cast<wchar_t*>(full.data()), nullptr);
    if (length == 0 || length >= needed) return {};
    full.resize(length);
    return full;
}

bool GenerateRandom(void* buffer, std::uint32_t count) {
    // advapi32 is in the process through the image's own imports.
    const auto random = NativeFunction<RandomFunction>(L"advapi32.dll", "SystemFunction036");
    return random != nullptr && random(buffer, count) != FALSE;
}

FolderAnswer CreatePrivateFolder(const std::u16string& path, const AccessList& list) {
    const auto createFile = NativeFunction<NtCreateFileFunction>(kNtdll, "NtCreateFile");
    SecurityDescriptor descriptor(list);
    if (createFile == nullptr || descriptor.get() == nullptr) return {kInvalidHandle, ERROR_GEN_FAILURE};
    std::u16string native = NativePath(path);
    if (native.size() * sizeof(char16_t) > 0xFFFE) return {kInvalidHandle, ERROR_FILENAME_EXCED_RANGE};
    CountedText name{static_cast<USHORT>(native.size() * sizeof(char16_t)),
                     static_cast<USHORT>(native.size() * sizeof(char16_t)),
                     reinterpret_cast<PWSTR>(native.data())};
    ObjectAttributes attributes{sizeof(ObjectAttributes), nullptr, &name, kObjectCaseInsensitive,
                                descriptor.get(), nullptr};
    IoStatus status = {};
    HANDLE folder = nullptr;
    const NtStatus result = createFile(
        &folder,
        FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | DELETE | WRITE_DAC |
            READ_CONTROL | SYNCHRONIZE,
        &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE,
        kFileCreate, kFileDirectoryFile | kFileSynchronousIo, nullptr, 0);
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
    const auto finalPath = NativeFunction<GetFinalPathNameByHandleWFunction>(
        kKernel32, "GetFinalPathNameByHandleW");
    if (finalPath == nullptr) return {};
    std::u16string path(MAX_PATH, u'\0');
    for (;;) {
        const DWORD length = finalPath(ToHandle(handle), reinterpret_cast<wchar_t*>(path.data()),
                                       static_cast<DWORD>(path.size()), 0);
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.assign(length, u'\0');  // the size it needs, with its NUL
    }
    constexpr char16_t kUncPrefix[] = u"\\\\?\\UNC\\";
    constexpr char16_t kPrefix[] = u"\\\\?\\";
    if (path.rfind(kUncPrefix, 0) == 0) return {true, u"\\\\" + path.substr(8)};
    if (path.rfind(kPrefix, 0) == 0) return {true, path.substr(4)};
    return {true, path};
}

FileIdentity IdentityOf(Handle file) {
    return IdentityOfHandle(ToHandle(file));
}

FolderListing ListFolder(Handle folder) {
    const auto queryDirectory =
        NativeFunction<NtQueryDirectoryFileFunction>(kNtdll, "NtQueryDirectoryFile");
    FolderListing listing;
    if (queryDirectory == nullptr) return listing;
    alignas(LARGE_INTEGER) BYTE buffer[4096];
    for (BOOLEAN restart = TRUE;; restart = FALSE) {
        IoStatus status = {};
        const NtStatus result =
            queryDirectory(ToHandle(folder), nullptr, nullptr, nullptr, &status, buffer,
                           sizeof(buffer), kFileIdBothDirectoryInformation, FALSE, nullptr, restart);
        if (result == kStatusNoMoreFiles) break;
        if (result < 0) return listing;
        for (ULONG at = 0;;) {
            const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
            std::u16string name(reinterpret_cast<const char16_t*>(entry->fileName),
                                entry->fileNameLength / sizeof(WCHAR));
            if (name != u"." && name != u"..") {
                listing.entries.push_back(
                    {std::move(name), static_cast<std::uint64_t>(entry->fileId.QuadPart),
                     (entry->fileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
            }
            if (entry->nextEntryOffset == 0) break;
            at += entry->nextEntryOffset;
        }
    }
    listing.complete = true;
    return listing;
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

ImageAnswer ProcessImageIdentity(Handle process) {
    const auto imageName = NativeFunction<QueryFullProcessImageNameWFunction>(
        kKernel32, "QueryFullProcessImageNameW");
    if (imageName == nullptr) return {false, false, {}};
    std::vector<wchar_t> name(32768);
    DWORD length = static_cast<DWORD>(name.size());
    if (!imageName(ToHandle(process), 0, name.data(), &length)) return {true, false, {}};
    // Opened for its attributes only, which no sharing refuses.
    const HANDLE image = ::CreateFileW(name.data(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (image == INVALID_HANDLE_VALUE) return {true, false, {}};
    const FileIdentity identity = IdentityOfHandle(image);
    ::CloseHandle(image);
    return {true, identity.known, identity};
}

bool ResumeThread(Handle thread) {
    return ::ResumeThread(ToHandle(thread)) != static_cast<DWORD>(-1);
}

void EndProcess(Handle process, std::uint32_t exitCode) {
    ::TerminateProcess(ToHandle(process), exitCode);
    ::WaitForSingleObject(ToHandle(process), INFINITE);
}

}  // namespace platform
