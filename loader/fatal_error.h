// The loader's built-in fatal messages and the run-time error box. Each shows one modal box and
// ends the process; none returns.
#pragma once

#include <cstdint>
#include <string_view>

namespace loader {

enum class FatalMessage {
    kReadError,      // the package cannot be read or is damaged
    kTruncated,      // the package file is shorter than it says
    kTemporaryCopy,  // the temporary copy cannot be written
    kStartFailure,   // the temporary copy cannot be started
};

// The fixed English text of `message`.
std::u16string_view FatalMessageText(FatalMessage message);
// The exit code that ends the process after `message` (the start failure passes its own).
std::uint32_t FatalMessageExitCode(FatalMessage message);

// Shows `message` in a box with no owner, the own path as caption, MB_ICONERROR | MB_OK, then
// ends the process with FatalMessageExitCode(message).
[[noreturn]] void ShowFatalError(FatalMessage message);
// As above, ending the process with `exitCode` instead.
[[noreturn]] void ShowFatalError(FatalMessage message, std::uint32_t exitCode);

// The box shown when memory cannot be obtained: captioned "Error", text "Runtime error 203 at "
// and `codeLocation` as eight upper-case hex digits, MB_OK; then exit code 203.
[[noreturn]] void ShowRuntimeError(std::uintptr_t codeLocation);

}  // namespace loader
