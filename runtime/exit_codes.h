// The process exit code of every outcome the loader decides itself. A failure must never read as
// success to a deployment script, so each fatal outcome ends with a fixed code from the Windows
// installer range that deployment tools already understand.
#pragma once

#include <cstdint>

namespace runtime {

inline constexpr std::uint32_t kExitSuccess = 0;                 // detached package started
inline constexpr std::uint32_t kExitPackageInvalid = 1620;       // read-error message
inline constexpr std::uint32_t kExitHandleEof = 38;              // truncation message
inline constexpr std::uint32_t kExitTempUnwritable = 1632;       // temporary-copy message
inline constexpr std::uint32_t kExitInstallFailure = 1603;       // start failed, no Windows error
inline constexpr std::uint32_t kExitElevationDeclined = 1223;    // ERROR_CANCELLED
inline constexpr std::uint32_t kExitPlatformUnsupported = 1633;  // wrong-architecture text
inline constexpr std::uint32_t kExitSystemRejected = 1654;       // unsupported-system text
inline constexpr std::uint32_t kExitRuntimeError = 203;          // run-time error box
inline constexpr std::uint32_t kExitUserCancelled = 1602;  // the user cancelled the progress window

}  // namespace runtime
