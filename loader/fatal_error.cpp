#include "loader/fatal_error.h"

#include <string>

#include "handoff/command_line.h"
#include "platform/platform.h"

namespace loader {
namespace {

constexpr std::uint32_t kMbOk = 0x00;
constexpr std::uint32_t kMbIconError = 0x10;

// The run-time error may come while the parameters are being split; it must not split them
// again then, and knows no switch.
bool NobodyCanAnswer(bool mayKeepParameters) {
    if ((mayKeepParameters || handoff::ParametersKept()) && handoff::HasSilentSwitch()) {
        return true;
    }
    const platform::WindowStationAnswer station = platform::AskWindowStation();
    return station.known && !station.visible;
}

// "OWN PATH: TEXT", written into `line` from its start; returns the length. No memory is taken:
// the run-time error is reported through this too.
template <std::size_t kCapacity>
std::size_t ComposeReport(char16_t (&line)[kCapacity], std::u16string_view text) {
    static constexpr std::u16string_view kSeparator = u": ";
    std::size_t length = 0;
    const auto append = [&](std::u16string_view part) {
        for (char16_t c : part) {
            if (length + 1 < kCapacity) line[length++] = c;
        }
    };
    if (handoff::ParametersKept()) {
        append(handoff::ParameterAt(0));
        append(kSeparator);
    }
    append(text);
    line[length] = u'\0';
    return length;
}

void ReportUnattended(char16_t* report, std::size_t length) {
    platform::ReportErrorEvent(report);
    // Standard error gets one line: a package's text may hold line breaks.
    for (std::size_t i = 0; i < length; ++i) {
        if (report[i] == u'\r' || report[i] == u'\n') report[i] = u' ';
    }
    platform::WriteStandardErrorLine(std::u16string_view(report, length));
}

}  // namespace

bool NobodyCanAnswerABox() {
    return NobodyCanAnswer(true);
}

void ShowErrorText(const std::u16string& text, const std::u16string& caption) {
    platform::CloseProgressWindow();  // the box alone, never behind a window of ours
    if (NobodyCanAnswerABox()) {
        std::u16string report = caption + u": " + text;
        // Both take the text up to a NUL a damaged package may hold, as a box would show it.
        ReportUnattended(report.data(), report.find(u'\0') == std::u16string::npos
                                            ? report.size()
                                            : report.find(u'\0'));
    } else {
        platform::MessageBox(text, caption, kMbIconError | kMbOk);
    }
}

std::uint32_t EndStoppedRun(const runtime::Stop& stop, const std::u16string& caption) {
    if (stop.kind == runtime::Stop::Kind::kCancelled) {
        platform::CloseProgressWindow();
    } else if (stop.kind == runtime::Stop::Kind::kPackageText) {
        ShowErrorText(runtime::StopText(), caption);
    } else {
        ShowErrorText(std::u16string(runtime::FatalMessageText(stop.message)), caption);
    }
    return stop.ExitCode();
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
    if (NobodyCanAnswer(false)) {
        char16_t wideText[sizeof(text)] = {};
        for (std::size_t i = 0; i < sizeof(text); ++i) wideText[i] = static_cast<char16_t>(text[i]);
        // Room for the longest own path Windows reports, the separator and the text; on the
        // stack, since a static buffer would be stored in the image.
        char16_t report[32768 + 64];
        const std::size_t length = ComposeReport(report, wideText);
        ReportUnattended(report, length);
    } else {
        platform::MessageBoxAnsi(text, "Error", kMbOk);
    }
}

}  // namespace loader
