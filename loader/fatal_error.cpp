#include "loader/fatal_error.h"

#include <string>

#include "handoff/command_line.h"
#include "loader/exit_codes.h"
#include "platform/platform.h"

namespace loader {
namespace {

constexpr std::uint32_t kMbOk = 0x00;
constexpr std::uint32_t kMbIconError = 0x10;

}  // namespace

std::u16string_view FatalMessageText(FatalMessage message) {
    switch (message) {
        case FatalMessage::kReadError:
            return u"An error occurred while trying to read the setup package.  It has most "
                   u"likely been damaged.  Please obtain a new copy from the vendor.";
        case FatalMessage::kTruncated:
            return u"The setup package has been truncated.  You most likely have an incomplete "
                   u"download.  Try downloading it again.";
        case FatalMessage::kTemporaryCopy:
            return u"An error occurred while trying to create a temporary copy of the setup "
                   u"package.  Please make sure that you have sufficient access rights to this "
                   u"computer to install software and that the Windows TEMP folder can be "
                   u"written to.  You can make this installer use a different folder for its "
                   u"temporary files using the /temp command line parameter followed by the "
                   u"path to a folder you can write to and run applications from.";
        case FatalMessage::kStartFailure:
            return u"The temporary copy of the setup package could not be executed.  Your "
                   u"system may have a software restriction policy in place that blocks "
                   u"executables in the temporary files folder.  You can make this installer "
                   u"use a different folder for its temporary files using the /temp command "
                   u"line parameter followed by the path to a folder you can write to and run "
                   u"applications from.";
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
