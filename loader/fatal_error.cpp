#include "loader/fatal_error.h"

#include <string>

#include "handoff/command_line.h"
#include "loader/exit_codes.h"
#include "loader/fatal_messages.h"
#include "platform/platform.h"

namespace loader {
namespace {

constexpr std::uint32_t kMbOk = 0x00;
constexpr std::uint32_t kMbIconError = 0x10;

}  // namespace

std::u16string_view FatalMessageText(FatalMessage message) {
    switch (message) {
        case FatalMessage::kReadError:
            return kReadErrorText;
        case FatalMessage::kTruncated:
            return kTruncationText;
        case FatalMessage::kTemporaryCopy:
            return kTemporaryCopyText;
        case FatalMessage::kStartFailure:
            return kStartFailureText;
    }
    return {};
}

std::uint32_t FatalMessageExitCode(FatalMessage message) {
    switch (message) {
        case FatalMessage::kReadError:
            return kExitPackageInvalid;
        case FatalMessage::kTruncated:
            return kExitHandleEof;
        case FatalMessage::kTemporaryCopy:
            return kExitTempUnwritable;
        case FatalMessage::kStartFailure:
            return kExitInstallFailure;
    }
    return kExitPackageInvalid;
}

void ShowFatalError(FatalMessage message) { ShowFatalError(message, FatalMessageExitCode(message)); }

void ShowFatalError(FatalMessage message, std::uint32_t exitCode) {
    platform::CloseProgressWindow();  // the box alone, never behind a window of ours
    platform::MessageBox(std::u16string(FatalMessageText(message)), handoff::ParameterAt(0),
                         kMbIconError | kMbOk);
    platform::ExitProcess(exitCode);
}

void ShowRuntimeError(std::uintptr_t codeLocation) {
    // Built in a fixed buffer: this runs when memory is short.
    char text[] = "Runtime error 203 at 00000000";
    constexpr char kHexDigits[] = "0123456789ABCDEF";
    char* digits = text + sizeof(text) - 1 - 8;
    auto location = static_cast<std::uint32_t>(codeLocation);
    for (int i = 7; i >= 0; --i) {
        digits[i] = kHexDigits[location & 0xF];
        location >>= 4;
    }
    platform::MessageBoxAnsi(text, "Error", kMbOk);
    platform::ExitProcess(kExitRuntimeError);
}

}  // namespace loader
