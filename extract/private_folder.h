// The copy's private folder: created fresh for each run inside the chosen temporary folder, under
// an access list of its own, and held in place, with every folder above it, from its creation
// to the clean-up. Nobody can rename, move or replace a folder on the copy's path while the run
// lasts, so the path the loader starts is the file it proved. Once the copy is written, the
// folder is sealed (nobody may add to it) and listed: only the copy may be in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/owned_handle.h"
#include "platform/platform.h"
#include "runtime/outcome.h"

namespace extract {

// The chosen folder as a full path in its plain form, "C:\...\" or "\\server\share\...\"
// (always ending with a backslash): made absolute against the current folder, and taken out of
// its "\\?\" or "\\.\" form ("\\?\UNC\" for a share). Empty when it has no such form (a device
// or a volume by its GUID) or the system cannot make it absolute.
std::u16string AbsoluteFolder(const std::u16string& folder);

// The private folder's name: at most the first 8 characters of the package's file name (never
// half of a surrogate pair), a hyphen and 16 lower-case hexadecimal digits of `random`.
std::u16string PrivateFolderName(const std::u16string& packageFileName, std::uint64_t random);

// The longest path a start takes (MAX_PATH without its NUL).
inline constexpr std::size_t kLongestStartPath = 259;

// The length of the root of `folder` (a full path in plain form): 3 for "C:\", up to and with
// the backslash after the share for "\\server\share\"; 0 when it has no root.
std::size_t RootLength(const std::u16string& folder);

// The access lists of the private folder. SYSTEM and Administrators may do anything; the user
// may list and traverse the folder, and read, run and delete the files in it; and until the
// seal, add files. OWNER RIGHTS takes the place of the owner's implicit right to change the list.
platform::AccessList PrivateFolderAccessList(bool sealed);

// The pins on the folders from the volume's root down to the chosen folder (folder handles,
// opened by PinFolder, each in the one before), in a block of the heap; they let go from the
// innermost up.
class FolderPins {
  public:
    FolderPins() = default;
    FolderPins(FolderPins&& other) noexcept
        : pins_(std::exchange(other.pins_, nullptr)),
          count_(std::exchange(other.count_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    FolderPins& operator=(FolderPins&&) = delete;
    ~FolderPins() { Release(); }

    // Takes the block for `capacity` pins (no memory: the run-time error box).
    void Reserve(std::size_t capacity);
    // Takes `pin`, below the ones before it, where there is room for it. False (and nothing to
    // hold) when the pin could not be had, or there is no room (the pin is closed then).
    bool Add(platform::Handle pin) {
        if (pin == platform::kInvalidHandle) return false;
        if (count_ == capacity_) {
            platform::CloseHandle(pin);
            return false;
        }
        pins_[count_++] = pin;
        return true;
    }
    // The innermost pin: the chosen folder (kNoHandle before the root's).
    platform::Handle Last() const { return count_ == 0 ? platform::kNoHandle : pins_[count_ - 1]; }
    // Lets every pin go, and the block.
    void Release();

  private:
    platform::Handle* pins_ = nullptr;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
};

// Pins every folder above `path` (a full path in plain form), from the volume's root down, each by
// its name in the one before, into `pins`. False when one cannot be had. Links on the way are
// pinned as they are.
bool PinFoldersAbove(const std::u16string& path, FolderPins& pins);

struct PrivateFolder {
    // The path of the folders held, each component the name it was opened by, ending with a
    // backslash: while the pins hold, it leads to this folder and nowhere else.
    std::u16string path;
    // The folders above, from the root, held against rename and delete. Declared before the
    // folder's own handle, so that they let go after it.
    FolderPins pins;
    // Created with the rights the user lacks (to seal and to delete it); it shares no delete,
    // so it also holds the folder itself in place.
    platform::OwnedFolder folder;
    bool sealed = false;  // no more files may be added
};

// Creates the private folder (into `folder`, a new one, which the caller holds) inside
// `chosenFolder` (as ChooseTemporaryFolder gives it) for the package at `ownPath`. Before anything
// is created, every folder from the volume's root down to the chosen folder is pinned, each opened
// by its name in the one before; the private folder is then created in the last of them. A name
// that exists is never opened: another random name is tried, a bounded number of times. Stops the
// run with the temporary-copy message, with nothing created, where the folder has no plain full
// path, where the copy's path would be longer than a start takes (error 206), where a folder on
// the way is a junction, a mount point or a symbolic link (error 4395), or where a pin or the
// folder cannot be had.
runtime::Stop CreatePrivateFolder(const std::u16string& chosenFolder, const std::u16string& ownPath,
                                  PrivateFolder& folder);

// After the copy's last write, with `copyHold` the hold on the copy at `copyPath`: takes away
// the right to add files, then lists the folder through its handle. Anything but the copy (by
// file identity) in it, a listing that fails, or a seal that fails on a volume that keeps access
// lists: `copyHold` is closed, the copy and everything else in the folder that can be deleted
// are deleted, and the run stops with the temporary-copy message. A volume without access lists
// (FAT) is listed unsealed.
runtime::Stop SealPrivateFolder(PrivateFolder& folder, const std::u16string& copyPath,
                                platform::OwnedFile& copyHold);

// The end of the run, as `folder` is about to go: unless `keepContent` (a copy left for a
// detached or failed start), deletes whatever is left in the folder and marks the folder itself
// to go as its handle closes. Its owners then close that handle (the folder goes, empty) and let
// every pin go after it.
void ClearPrivateFolder(PrivateFolder& folder, bool keepContent);

}  // namespace extract
