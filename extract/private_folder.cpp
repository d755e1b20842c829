#include "extract/private_folder.h"

#include <algorithm>

#include "handoff/command_line/command_line.h"
#include "runtime/memory.h"

namespace extract {
namespace {

// A name is drawn again only when the one drawn exists already, which with 64 random bits means
// someone planted it; a few tries are plenty, and the bound keeps a hostile folder from holding
// the loader.
constexpr int kNameAttempts = 16;

// The rights, as Windows numbers them.
constexpr std::uint32_t kListFolder = 0x0001;              // FILE_LIST_DIRECTORY
constexpr std::uint32_t kAddFile = 0x0002;                 // FILE_ADD_FILE
constexpr std::uint32_t kReadExtendedAttributes = 0x0008;  // FILE_READ_EA
constexpr std::uint32_t kTraverseOrExecute = 0x0020;       // FILE_TRAVERSE, FILE_EXECUTE
constexpr std::uint32_t kReadAttributes = 0x0080;          // FILE_READ_ATTRIBUTES
constexpr std::uint32_t kDelete = 0x00010000;              // DELETE
constexpr std::uint32_t kReadControl = 0x00020000;         // READ_CONTROL
constexpr std::uint32_t kSynchronize = 0x00100000;         // SYNCHRONIZE
constexpr std::uint32_t kAllAccess = 0x001F01FF;           // FILE_ALL_ACCESS
// Reading and running (for a file: FILE_GENERIC_READ | FILE_GENERIC_EXECUTE; for a folder:
// listing and traversing it).
constexpr std::uint32_t kReadAndRun = kListFolder | kReadExtendedAttributes | kTraverseOrExecute |
                                      kReadAttributes | kReadControl | kSynchronize;

// Causes of a refusal, as Windows numbers them.
constexpr std::uint32_t kErrorFileNameTooLong = 206;   // ERROR_FILENAME_EXCED_RANGE
constexpr std::uint32_t kErrorReparsePointMet = 4395;  // ERROR_REPARSE_POINT_ENCOUNTERED
constexpr std::size_t kPackageNameInFolderName = 8;    // characters of the package's name
constexpr std::size_t kRandomDigits = 16;

runtime::Stop Fail(std::uint32_t cause = 0) {
    return runtime::FailedCall(runtime::FatalMessage::kTemporaryCopy, 0, cause);
}

char16_t HexDigit(unsigned value) {
    return static_cast<char16_t>(value < 10 ? u'0' + value : u'a' + (value - 10));
}

// Takes `pin` below the pins before it. A pin that could not be had ends the run, and so does one
// on a link where `refuseLinks` (what a link leads to is not held by its own name, and could be
// turned elsewhere).
runtime::Stop TakePin(FolderPins& pins, const platform::FolderAnswer& pin, bool refuseLinks) {
    if (!pins.Add(pin.folder)) return Fail(pin.error);
    return pin.isLink && refuseLinks ? Fail(kErrorReparsePointMet) : runtime::Stop{};
}

// Pins every folder from the volume's root down to `absolute` (a full path in plain form, ending
// with a backslash), each by its name in the one pinned before, into `pins`, and puts the path as
// opened into `opened`. Empty components (a doubled backslash) name nothing and are left out.
runtime::Stop PinFromTheRoot(const std::u16string& absolute, FolderPins& pins,
                             std::u16string& opened, bool refuseLinks) {
    const std::size_t root = RootLength(absolute);
    std::size_t count = 1;
    for (std::size_t at = root; at < absolute.size(); ++at) count += absolute[at] == u'\\';
    pins.Reserve(count);
    opened = absolute.substr(0, root);
    if (runtime::Stop stop =
            TakePin(pins, platform::PinFolder(platform::kNoHandle, opened), refuseLinks)) {
        return stop;
    }
    for (std::size_t at = root; at < absolute.size();) {
        const std::size_t end = absolute.find(u'\\', at);  // `absolute` ends with one
        if (end > at) {
            const std::u16string name = absolute.substr(at, end - at);
            if (runtime::Stop stop =
                    TakePin(pins, platform::PinFolder(pins.Last(), name), refuseLinks)) {
                return stop;
            }
            opened.append(name).push_back(u'\\');
        }
        at = end + 1;
    }
    return {};
}

// Deletes every entry of the folder that can be deleted: whatever a run or someone else left.
// Sealed first, so that a run stopped before its seal gives nobody the time to add a file that
// would keep the folder.
void EmptyFolder(PrivateFolder& folder) {
    if (!folder.sealed) {
        folder.sealed =
            platform::SetFolderAccessList(folder.folder.get(), PrivateFolderAccessList(true))
                .succeeded;
    }
    platform::DeleteFolderContent(folder.folder.get(), folder.path);
}

// Where the listing names no index, a single file is still the copy: the hold shares no delete,
// so the copy can be neither renamed nor deleted, and it is in the folder.
bool IsOnlyTheCopy(const platform::FolderListing& listing, const platform::FileIdentity& copy) {
    return listing.complete && copy.known && listing.entryCount == 1 && !listing.first.isFolder &&
           (!listing.first.indexKnown || listing.first.index == copy.index);
}

}  // namespace

void FolderPins::Reserve(std::size_t capacity) {
    Release();
    pins_ =
        static_cast<platform::Handle*>(runtime::AllocateBlock(capacity * sizeof(platform::Handle)));
    capacity_ = capacity;
}

void FolderPins::Release() {
    while (count_ != 0) platform::CloseHandle(pins_[--count_]);
    runtime::FreeBlock(pins_);
    pins_ = nullptr;
    capacity_ = 0;
}

bool PinFoldersAbove(const std::u16string& path, FolderPins& pins) {
    // The package may lie behind a link (a redirected Downloads folder, say): its folders are
    // pinned as they are, the file itself being held open.
    const std::size_t folderEnd = path.rfind(u'\\');
    if (RootLength(path) == 0 || folderEnd == std::u16string::npos) return true;
    std::u16string opened;
    return !PinFromTheRoot(path.substr(0, folderEnd + 1), pins, opened, false);
}

std::u16string AbsoluteFolder(const std::u16string& folder) {
    // "\\?\C:\x" and "\\.\C:\x" name C:\x, "\\?\UNC\server\share" names \\server\share.
    std::u16string plain = folder;
    if (plain.size() >= 4 && plain[0] == u'\\' && plain[1] == u'\\' &&
        (plain[2] == u'?' || plain[2] == u'.') && plain[3] == u'\\') {
        plain.erase(0, 4);
        if (plain.size() >= 4 && handoff::SameSwitch(plain.substr(0, 4), u"unc\\")) {
            plain.erase(0, 2);  // "UNC\server" becomes "\\server"
            plain[0] = u'\\';
        } else if (plain.size() < 2 || plain[1] != u':') {
            return {};  // a device, or a volume by its GUID: no path a start takes
        }
    }
    std::u16string absolute = platform::GetFullPathName(plain);
    if (RootLength(absolute) == 0) return {};
    if (absolute.back() != u'\\') absolute.push_back(u'\\');
    return absolute;
}

std::u16string PrivateFolderName(const std::u16string& packageFileName, std::uint64_t random) {
    std::size_t kept = std::min(packageFileName.size(), kPackageNameInFolderName);
    // A high surrogate whose low one would be cut off goes with it.
    if (kept != 0 && (packageFileName[kept - 1] & 0xFC00) == 0xD800) --kept;
    std::u16string name = packageFileName.substr(0, kept);
    name.push_back(u'-');
    for (int shift = 4 * (kRandomDigits - 1); shift >= 0; shift -= 4) {
        name.push_back(HexDigit(static_cast<unsigned>(random >> shift) & 0xF));
    }
    return name;
}

std::size_t RootLength(const std::u16string& folder) {
    if (folder.size() >= 3 && folder[1] == u':' && folder[2] == u'\\') return 3;
    // "\\server\share\": a server and a share, neither empty.
    if (folder.size() < 5 || folder[0] != u'\\' || folder[1] != u'\\' || folder[2] == u'\\') {
        return 0;
    }
    const std::size_t server = folder.find(u'\\', 2);
    if (server == std::u16string::npos || server + 1 >= folder.size() ||
        folder[server + 1] == u'\\') {
        return 0;
    }
    const std::size_t share = folder.find(u'\\', server + 1);
    return share == std::u16string::npos ? folder.size() : share + 1;
}

platform::AccessList PrivateFolderAccessList(bool sealed) {
    using platform::Trustee;
    constexpr std::uint8_t kEverything = platform::kInheritToFiles | platform::kInheritToFolders;
    platform::AccessList list;
    list.entries[list.count++] = {Trustee::kSystem, kAllAccess, kEverything};
    list.entries[list.count++] = {Trustee::kAdministrators, kAllAccess, kEverything};
    // The folder itself: list and traverse it, and add the copy until the seal.
    list.entries[list.count++] = {Trustee::kCurrentUser, kReadAndRun | (sealed ? 0 : kAddFile), 0};
    // The files in it: read, run, and delete (the loader deletes the copy at the end by name).
    list.entries[list.count++] = {Trustee::kCurrentUser, kReadAndRun | kDelete,
                                  platform::kInheritToFiles | platform::kInheritOnly};
    // In place of the owner's implicit right to change the list: only to read it.
    list.entries[list.count++] = {Trustee::kOwnerRights, kReadControl, kEverything};
    return list;
}

runtime::Stop CreatePrivateFolder(const std::u16string& chosenFolder, const std::u16string& ownPath,
                                  PrivateFolder& folder) {
    const std::u16string absolute = AbsoluteFolder(chosenFolder);
    if (absolute.empty()) return Fail();
    const std::u16string fileName = handoff::FileNameOf(ownPath);
    // The copy's path: the folder, the private folder's name, a backslash and the package's name.
    const std::size_t copyPathLength =
        absolute.size() + PrivateFolderName(fileName, 0).size() + 1 + fileName.size();
    if (copyPathLength > kLongestStartPath) return Fail(kErrorFileNameTooLong);
    // Every folder on the way held, the path as opened leads to the last pin, and to what is
    // created in it, until the pins let go.
    if (runtime::Stop stop = PinFromTheRoot(absolute, folder.pins, folder.path, true)) {
        return stop;
    }
    const platform::AccessList list = PrivateFolderAccessList(false);
    const std::u16string above = folder.path;
    for (int attempt = 0;; ++attempt) {
        std::uint64_t random = 0;
        if (attempt == kNameAttempts || !platform::GenerateRandom(&random, sizeof(random))) {
            return Fail();
        }
        const std::u16string name = PrivateFolderName(fileName, random);
        const platform::FolderAnswer created =
            platform::CreatePrivateFolder(folder.pins.Last(), name, list);
        folder.folder = platform::OwnedFolder(created.folder);
        if (folder.folder.IsOpen()) {
            folder.path = above + name + u'\\';
            return {};
        }
        if (created.error != platform::kErrorAlreadyExists &&
            created.error != platform::kErrorFileExists) {
            return Fail(created.error);
        }
    }
}

runtime::Stop SealPrivateFolder(PrivateFolder& folder, const std::u16string& copyPath,
                                platform::OwnedFile& copyHold) {
    const platform::AccessListAnswer sealed =
        platform::SetFolderAccessList(folder.folder.get(), PrivateFolderAccessList(true));
    folder.sealed = sealed.succeeded;
    if ((sealed.succeeded || !sealed.volumeKeepsLists) &&
        IsOnlyTheCopy(platform::ListFolder(folder.folder.get()),
                      platform::IdentityOf(copyHold.get()))) {
        return {};
    }
    copyHold.Close();                // the hold denies the deletion
    platform::DeleteFile(copyPath);  // by its name, should the listing itself have failed
    EmptyFolder(folder);
    return Fail();
}

void ClearPrivateFolder(PrivateFolder& folder, bool keepContent) {
    if (keepContent || !folder.folder.IsOpen()) return;
    EmptyFolder(folder);
    platform::DeleteThroughHandle(folder.folder.get());
}

}  // namespace extract
