// The Windows version gate: the running Windows must be one the package supports. Whatever the
// loader cannot find out (a failed version query, a missing registry value) lets it go on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "package/package_layout.h"
#include "platform/platform.h"
#include "runtime/outcome.h"

namespace checks {

// Bits of SupportedSystems.
using package::SystemBit;
using enum package::SystemBit;

inline constexpr std::uint32_t kPlatformWin32Nt = 2;
inline constexpr char16_t kCurrentVersionKey[] = u"Software\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr std::uint32_t kReleaseBufferBytes = 128;
using ReleaseBuffer = std::array<std::uint8_t, kReleaseBufferBytes>;

// What the version numbers alone decide.
struct VersionVerdict {
    enum Kind { kPass, kRefuse, kCheckServicePack, kCheckWindows10Release } kind = kPass;
    std::u16string systemName;  // for kRefuse
};
VersionVerdict JudgeVersion(const platform::VersionAnswer& version, std::uint64_t supportedSystems);

// Windows 2000: the refusal's system name, or none when the service pack suffices or cannot be
// found out.
std::optional<std::u16string> JudgeServicePack(const platform::ExtendedVersionAnswer& answer);

// Windows 11 reports itself as 10.0, from this build on. It counts as a Windows 10 release for
// the gate; only the names it is refused with say "Windows 11".
inline constexpr std::uint32_t kFirstWindows11Build = 22000;
bool IsWindows11(const platform::VersionAnswer& version);

// Windows 10 (and 11), from a "DisplayVersion" read into `buffer`: the refusal's system name,
// or none.
std::optional<std::u16string> JudgeDisplayVersion(const ReleaseBuffer& buffer,
                                                  std::uint16_t minRelease,
                                                  std::uint16_t maxRelease, bool windows11);
// Windows 10 (and 11), from a "ReleaseId" of `bytesStored` bytes read into `buffer`.
std::optional<std::u16string> JudgeReleaseId(const ReleaseBuffer& buffer, std::uint32_t bytesStored,
                                             std::uint16_t minRelease, std::uint16_t maxRelease,
                                             bool windows11);

// Runs the gate once. Returns the major version the version query reported (0 when it failed);
// a refusal gives the stop that shows UnsupportedSystemMessage with the system name, its text in
// `packageText`.
runtime::Outcome<std::uint32_t> CheckWindowsVersion(platform::Handle packageFile,
                                                    const package::PackageHeader& header,
                                                    std::u16string& packageText);

// Windows 2000 without one of Windows 95, 98 and ME supported: Service Pack 4 is required.
runtime::Stop CheckWindows2000ServicePack(platform::Handle packageFile,
                                          const package::PackageHeader& header,
                                          std::u16string& packageText);

}  // namespace checks
