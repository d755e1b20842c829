// Owners of the handles the decision code holds: each closes its handle with the call for its
// kind when it goes, and can be moved but never copied, so that a handle has one owner at a time
// and is closed once. A stage that hands a handle on to a later one moves its owner there; a
// stage that returns early closes what it holds by returning.
#pragma once

#include <utility>

#include "platform/platform.h"

namespace platform {

// `Kind` gives the value that means "no handle" (kEmpty) and the call that closes one (Close).
// Always inlined: an owner then costs the exe no more than the close it replaces.
template <typename Kind>
class OwnedHandle {
  public:
    OwnedHandle() = default;
    explicit OwnedHandle(Handle handle) : handle_(handle) {}
    [[gnu::always_inline]] OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.Take()) {}
    [[gnu::always_inline]] OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            Close();
            handle_ = other.Take();
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    [[gnu::always_inline]] ~OwnedHandle() {
        if (IsOpen()) Kind::Close(handle_);
    }

    // The handle, for the calls that use it; it stays owned here.
    Handle get() const { return handle_; }
    bool IsOpen() const { return handle_ != Kind::kEmpty; }
    // Closes it now, where the order of closing matters; nothing where none is held.
    [[gnu::always_inline]] void Close() {
        if (IsOpen()) Kind::Close(Take());
    }

  private:
    Handle Take() { return std::exchange(handle_, Kind::kEmpty); }

    Handle handle_ = Kind::kEmpty;
};

// Each kind its own type, so that no handle is passed where another kind is expected, nor closed
// with another kind's call.
struct FileKind {
    static constexpr Handle kEmpty = kInvalidHandle;
    static void Close(Handle handle) { CloseHandle(handle); }
};
struct FolderKind {
    static constexpr Handle kEmpty = kInvalidHandle;
    static void Close(Handle handle) { CloseHandle(handle); }
};
struct RegistryKeyKind {
    static constexpr Handle kEmpty = kNoHandle;
    static void Close(Handle handle) { CloseRegistryKey(handle); }
};
struct ProcessKind {
    static constexpr Handle kEmpty = kNoHandle;
    static void Close(Handle handle) { CloseHandle(handle); }
};
struct ThreadKind {
    static constexpr Handle kEmpty = kNoHandle;
    static void Close(Handle handle) { CloseHandle(handle); }
};

// A file opened or created with CreateFileW.
using OwnedFile = OwnedHandle<FileKind>;
// A folder: the private folder's own handle, or a pin on a folder above it.
using OwnedFolder = OwnedHandle<FolderKind>;
using OwnedRegistryKey = OwnedHandle<RegistryKeyKind>;
// A started program's process, and the direct start's first thread.
using OwnedProcess = OwnedHandle<ProcessKind>;
using OwnedThread = OwnedHandle<ThreadKind>;

}  // namespace platform
