// Owners of the Win32 objects the platform layer opens for the length of one of its calls: each
// releases its object with the call for its kind when it goes, and can be moved but never
// copied. The handles the decision code holds have their owners in platform/owned_handle.h.
#pragma once

#include <utility>

#include "platform/win32/windows_api.h"

namespace platform::win32 {

// `Kind` gives the object's type (Native), the value that means "none" (Empty) and the call that
// releases one (Release).
template <typename Kind>
class OwnedObject {
  public:
    using Native = typename Kind::Native;

    OwnedObject() = default;
    explicit OwnedObject(Native object) : object_(object) {}
    OwnedObject(OwnedObject&& other) noexcept
        : object_(std::exchange(other.object_, Kind::Empty())) {}
    OwnedObject& operator=(OwnedObject&&) = delete;
    OwnedObject(const OwnedObject&) = delete;
    [[gnu::always_inline]] ~OwnedObject() {
        if (IsOpen()) Kind::Release(object_);
    }

    Native get() const { return object_; }
    bool IsOpen() const { return object_ != Kind::Empty(); }
    // Where a call hands its object back through a pointer; the owner holds none yet.
    Native* Receive() { return &object_; }

  private:
    Native object_ = Kind::Empty();
};

// A kernel object whose "none" is null: a process token, a process opened by its id.
struct KernelObjectKind {
    using Native = HANDLE;
    static Native Empty() { return nullptr; }
    static void Release(Native object) { ::CloseHandle(object); }
};
// A file or folder opened with CreateFileW, whose "none" is INVALID_HANDLE_VALUE.
struct OpenedFileKind {
    using Native = HANDLE;
    static Native Empty() { return INVALID_HANDLE_VALUE; }
    static void Release(Native object) { ::CloseHandle(object); }
};
struct EventSourceKind {
    using Native = HANDLE;
    static Native Empty() { return nullptr; }
    static void Release(Native object) { ::DeregisterEventSource(object); }
};
// A SID from AllocateAndInitializeSid.
struct AllocatedSidKind {
    using Native = PSID;
    static Native Empty() { return nullptr; }
    static void Release(Native object) { ::FreeSid(object); }
};

using OwnedToken = OwnedObject<KernelObjectKind>;
using OwnedKernelObject = OwnedObject<KernelObjectKind>;
using OwnedOpenedFile = OwnedObject<OpenedFileKind>;
using OwnedEventSource = OwnedObject<EventSourceKind>;
using OwnedSid = OwnedObject<AllocatedSidKind>;

}  // namespace platform::win32
