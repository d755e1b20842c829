// The security descriptor the loader gives its private folder, built from an access list as
// Windows lays it out, for the Win32 platform layer (and for the check of it under wine, which
// converts it to SDDL).
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "platform/win32/owned_object.h"
#include "platform/win32/windows_api.h"

namespace platform::win32 {

// The well-known SIDs, in their binary form: revision 1, the count of parts, the authority (six
// bytes, big-endian), then each part.
constexpr BYTE kSystemSid[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // S-1-5-18
constexpr BYTE kAdministratorsSid[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
constexpr BYTE kOwnerRightsSid[] = {1, 1, 0, 0, 0, 0, 0, 3, 4, 0, 0, 0};  // S-1-3-4

// The SID of the process token's user, in `buffer`; null when it cannot be had.
inline const BYTE* CurrentUserSid(BYTE (&buffer)[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE]) {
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

}  // namespace platform::win32
