// The loader's built-in fatal messages and the run-time error box. Each shows one modal box and
// ends the process; none returns. Where nobody can answer a box (a silent switch, or a window
// station nobody sees, as a service's in session 0), the message goes to the Application event
// log and, where there is one, to standard error instead, and the process ends with the same
// exit code: a box there would wait until a deployment tool gives up on the run.
#pragma once

#include <cstdint>
#include <string>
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

// True when a box would wait for nobody: a silent switch, or a window station without
// WSF_VISIBLE. The switch is looked at first, so a silent run binds no windowing library.
bool NobodyCanAnswerABox();

// Shows `text` in a box with no owner, the own path as caption, MB_ICONERROR | MB_OK (or, where
// nobody can answer it, records "OWN PATH: TEXT" in the event log and writes it as one line to
// standard error), then ends the process with `exitCode`.
[[noreturn]] void ShowErrorText(const std::u16string& text, std::uint32_t exitCode);

// ShowErrorText with the text of `message`, ending the process with
// FatalMessageExitCode(message).
[[noreturn]] void ShowFatalError(FatalMessage message);
// As above, ending the process with `exitCode` instead.
[[noreturn]] void ShowFatalError(FatalMessage message, std::uint32_t exitCode);

// The box shown when memory cannot be obtained: captioned "Error", text "Runtime error 203 at "
// and `codeLocation` as eight upper-case hex digits, MB_OK; then exit code 203. Reported like the
// other messages where nobody can answer the box, without taking memory.
[[noreturn]] void ShowRuntimeError(std::uintptr_t codeLocation);

}  // namespace loader
