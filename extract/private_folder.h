// The copy's private folder: created fresh for each run inside the chosen temporary folder, under
// an access list of its own, and held in place, with every folder above it, from its creation
// to the clean-up. Nobody can rename, move or replace a folder on the copy's path while the run
// lasts, so the path the loader starts is the file it proved. Once the copy is written, the
// folder is sealed (nobody may add to it) and listed: only the copy may be in it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/owned_handle.h"
#include "platform/platform.h"
#include "runtime/outcome.h"

namespace extract {

// The chosen folder made absolute against the current folder, always ending with a backslash;
// empty when the system cannot make it so.
std::u16string AbsoluteFolder(const std::u16string& folder);

// The private folder's name: the package's file name, a hyphen and 16 lower-case hexadecimal
// digits of `random`.
std::u16string PrivateFolderName(const std::u16string& packageFileName, std::uint64_t random);

// The folders above `folder` (a full path, drive letter or network share) that can be renamed,
// from the first below the volume's root (or the share) down to `folder`'s parent, as lengths of
// `folder`'s leading part (without a trailing backslash): the one after the one of length
// `after` (0 for the first), or 0 when there is none.
std::size_t NextFolderAbove(const std::u16string& folder, std::size_t after);

// The access lists of the private folder. SYSTEM and Administrators may do anything; the user
// may list and traverse the folder, and read, run and delete the files in it; and until the
// seal, add files. OWNER RIGHTS takes the place of the owner's implicit right to change the list.
platform::AccessList PrivateFolderAccessList(bool sealed);

// The pins on the folders above the private folder (folder handles, opened by PinFolder), from the
// root down, in a block of the heap; they let go from the innermost up.
class FolderPins {
  public:
    FolderPins() = default;
    FolderPins(FolderPins&& other) noexcept
        : pins_(std::exchange(other.pins_, nullptr)), count_(std::exchange(other.count_, 0)) {}
    FolderPins& operator=(FolderPins&&) = delete;
    ~FolderPins() { Release(); }

    // Takes the block for `capacity` pins (no memory: the run-time error box).
    void Reserve(std::size_t capacity);
    // Takes `pin`, below the ones before it, where there is room for it. False (and nothing to
    // hold) when the pin could not be had.
    bool Add(platform::Handle pin) {
        if (pin == platform::kInvalidHandle) return false;
        pins_[count_++] = pin;
        return true;
    }
    // Lets every pin go, and the block.
    void Release();

  private:
    platform::Handle* pins_ = nullptr;
    std::size_t count_ = 0;
};

// Pins every folder above `path` (a full path), from the root down, into `pins`. False when one
// cannot be had.
bool PinFoldersAbove(const std::u16string& path, FolderPins& pins);

struct PrivateFolder {
    std::u16string path;  // the final path, ending with a backslash
    // The folders above, held against rename and delete. Declared before the folder's own
    // handle, so that they let go after it.
    FolderPins pins;
    // Created with the rights the user lacks (to seal and to delete it); it shares no delete,
    // so it also holds the folder itself in place.
    platform::OwnedFolder folder;
    bool sealed = false;  // no more files may be added
};

// Creates the private folder (into `folder`, a new one, which the caller holds) inside
// `chosenFolder` (as ChooseTemporaryFolder gives it) for the package at `ownPath`, and pins it and
// every folder above it. A name that exists is never opened: another random name is tried, a
// bounded number of times. Every failure (the folder, its final path, a pin, or a folder above
// that moved before it was pinned) stops the run with the temporary-copy message; a folder
// already created is then marked to go as its handle closes, which happens, with the pins after
// it, as the caller's `folder` goes on the way out.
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
