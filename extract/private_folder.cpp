#include "extract/private_folder.h"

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

runtime::Stop Fail() {
    return runtime::Fatal(runtime::FatalMessage::kTemporaryCopy);
}

char16_t HexDigit(unsigned value) {
    return static_cast<char16_t>(value < 10 ? u'0' + value : u'a' + (value - 10));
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
    pins_ =
        static_cast<platform::Handle*>(runtime::AllocateBlock(capacity * sizeof(platform::Handle)));
}

void FolderPins::Release() {
    while (count_ != 0) platform::CloseHandle(pins_[--count_]);
    runtime::FreeBlock(pins_);
    pins_ = nullptr;
}

bool PinFoldersAbove(const std::u16string& path, FolderPins& pins) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = NextFolderAbove(path, at)) != 0;) ++count;
    pins.Reserve(count);
    for (std::size_t at = 0; (at = NextFolderAbove(path, at)) != 0;) {
        if (!pins.Add(platform::PinFolder(path.substr(0, at)))) return false;
    }
    return true;
}

std::u16string AbsoluteFolder(const std::u16string& folder) {
    std::u16string absolute = platform::GetFullPathName(folder);
    if (!absolute.empty() && absolute.back() != u'\\') absolute.push_back(u'\\');
    return absolute;
}

std::u16string PrivateFolderName(const std::u16string& packageFileName, std::uint64_t random) {
    char16_t suffix[17];
    suffix[0] = u'-';
    for (int digit = 16; digit > 0; --digit, random >>= 4) {
        suffix[digit] = HexDigit(static_cast<unsigned>(random) & 0xF);
    }
    std::u16string name = packageFileName;
    name.append(suffix, 17);
    return name;
}

std::size_t NextFolderAbove(const std::u16string& folder, std::size_t after) {
    // The root: "C:\" for a drive, "\\server\share\" for a network share.
    std::size_t root = 0;
    if (folder.size() >= 3 && folder[1] == u':' && folder[2] == u'\\') {
        root = 3;
    } else if (folder.rfind(u"\\\\", 0) == 0) {
        const std::size_t server = folder.find(u'\\', 2);
        if (server == std::u16string::npos) return 0;
        root = folder.find(u'\\', server + 1);
        if (root == std::u16string::npos) return 0;
        ++root;
    } else {
        return 0;
    }
    const std::size_t at = folder.find(u'\\', after < root ? root : after + 1);
    return at == std::u16string::npos || at + 1 >= folder.size() ? 0 : at;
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
    const platform::AccessList list = PrivateFolderAccessList(false);
    for (int attempt = 0;; ++attempt) {
        std::uint64_t random = 0;
        if (attempt == kNameAttempts || !platform::GenerateRandom(&random, sizeof(random))) {
            return Fail();
        }
        folder.path = absolute + PrivateFolderName(fileName, random);
        const platform::FolderAnswer created = platform::CreatePrivateFolder(folder.path, list);
        folder.folder = platform::OwnedFolder(created.folder);
        if (folder.folder.IsOpen()) break;
        if (created.error != platform::kErrorAlreadyExists &&
            created.error != platform::kErrorFileExists) {
            return runtime::FailedCall(runtime::FatalMessage::kTemporaryCopy, 0, created.error);
        }
    }
    // Through a junction or a link the folder lies elsewhere: that path is the one to pin and
    // to start by. A folder above that was moved before its pin was had leaves the folder
    // somewhere else than the path the pins hold: asked again with every pin in place, the
    // final path would show it.
    const platform::FinalPathAnswer finalPath = platform::GetFinalPath(folder.folder.get());
    if (finalPath.known) folder.path = finalPath.path;
    if (!PinFoldersAbove(folder.path, folder.pins) ||
        (finalPath.known && platform::GetFinalPath(folder.folder.get()).path != finalPath.path)) {
        platform::DeleteThroughHandle(folder.folder.get());
        return Fail();
    }
    folder.path.push_back(u'\\');
    return {};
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
