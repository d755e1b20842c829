#include "loader/fatal_error.h"

#include <string>

#include "loader/run_record.h"
#include "platform/platform.h"

namespace loader {
namespace {

constexpr std::uint32_t kMbOk = 0x00;
constexpr std::uint32_t kMbIconError = 0x10;
constexpr std::u16string_view kCancelledText = u"The run was cancelled.";

}  // namespace

bool NobodyCanAnswerABox(const handoff::CommandLine* commandLine) {
    if (commandLine != nullptr &&
        commandLine->SwitchedAttendance() != handoff::Attendance::kAttended) {
        return true;
    }
    const platform::WindowStationAnswer station = platform::AskWindowStation();
    return station.known && !station.visible;
}

std::uint32_t EndStoppedRun(const runtime::Stop& stop, std::u16string_view packageText,
                            const handoff::CommandLine& commandLine) {
    platform::CloseProgressWindow();  // a box alone, never behind a window of ours
    // A passive run shows its window, and can be cancelled: its record says so.
    const bool cancelled = stop.kind == runtime::Stop::Kind::kCancelled;
    const std::u16string_view text = cancelled ? kCancelledText
                                     : stop.kind == runtime::Stop::Kind::kPackageText
                                         ? packageText
                                         : runtime::FatalMessageText(stop.message);
    const std::uint32_t exitCode = stop.ExitCode();
    if (NobodyCanAnswerABox(&commandLine)) {
        WriteRunRecord(&commandLine.OwnPath(),
                       cancelled ? RecordKind::kInformation : RecordKind::kError, text,
                       stop.WindowsError(), exitCode);
    } else if (!cancelled) {
        platform::MessageBox(std::u16string(text), commandLine.OwnPath(), kMbIconError | kMbOk);
    }
    return exitCode;
}

void ShowRuntimeError(std::uintptr_t codeLocation, const void* commandLine) {
    const auto* run = static_cast<const handoff::CommandLine*>(commandLine);
    // Built in a fixed buffer: this runs when memory is short.
    char text[] = "Runtime error 203 at 00000000";
    constexpr char kHexDigits[] = "0123456789ABCDEF";
    char* digits = text + sizeof(text) - 1 - 8;
    auto location = static_cast<std::uint32_t>(codeLocation);
    for (int i = 7; i >= 0; --i) {
        digits[i] = kHexDigits[location & 0xF];
        location >>= 4;
    }
    if (NobodyCanAnswerABox(run)) {
        char16_t wideText[sizeof(text)] = {};
        for (std::size_t i = 0; i < sizeof(text); ++i) wideText[i] = static_cast<char16_t>(text[i]);
        WriteRunRecord(run != nullptr ? &run->OwnPath() : nullptr, RecordKind::kError,
                       std::u16string_view(wideText, sizeof(text) - 1), 0,
                       runtime::kExitRuntimeError);
    } else {
        platform::MessageBoxAnsi(text, "Error", kMbOk);
    }
}

}  // namespace loader
