#include "handoff/command_line/command_line.h"

#include <cstdint>
#include <utility>

#include "platform/platform.h"

namespace handoff {
namespace {

constexpr char16_t kQuote = u'"';
constexpr char16_t kBackslash = u'\\';
constexpr char16_t kLastWhitespace = 0x20;
// The own path is first asked for with room for 260 characters and a terminator; a longer path
// is asked for again, up to the longest path Windows can report.
constexpr std::uint32_t kOwnPathCapacity = 261;
constexpr std::uint32_t kLongestPathCapacity = 32768;
const std::u16string kNone;

bool IsWhitespace(char16_t c) {
    return c >= 0x01 && c <= kLastWhitespace;
}

// The code unit at `position`, or U+0000 past the end: the text ends at U+0000 either way.
char16_t At(std::u16string_view text, std::size_t position) {
    return position < text.size() ? text[position] : u'\0';
}

}  // namespace

ParameterRead NextParameter(std::u16string_view commandLine, std::size_t position) {
    for (;;) {
        while (IsWhitespace(At(commandLine, position))) ++position;
        if (At(commandLine, position) == kQuote && At(commandLine, position + 1) == kQuote) {
            position += 2;
            continue;
        }
        break;
    }
    ParameterRead result;
    while (At(commandLine, position) > kLastWhitespace) {
        char16_t c = commandLine[position++];
        if (c != kQuote) {
            result.text.push_back(c);
            continue;
        }
        // A quoted section: everything up to the closing quote, whitespace included.
        while (At(commandLine, position) != u'\0' && commandLine[position] != kQuote) {
            result.text.push_back(commandLine[position++]);
        }
        if (At(commandLine, position) == kQuote) ++position;
    }
    result.end = position;
    return result;
}

CommandLine::CommandLine(std::u16string ownPath, std::u16string_view commandLine) {
    parameters_.push_back(std::move(ownPath));
    std::size_t position = NextParameter(commandLine, 0).end;  // the program name
    for (;;) {
        ParameterRead parameter = NextParameter(commandLine, position);
        if (parameter.text.empty()) break;
        position = parameter.end;
        parameters_.push_back(std::move(parameter.text));
    }
}

CommandLine ReadCommandLine() {
    const std::u16string commandLine = platform::GetCommandLine();
    return CommandLine(AskOwnPath(), commandLine);
}

const std::u16string& CommandLine::ParameterAt(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= parameters_.size()) return kNone;
    return parameters_[index];
}

namespace {

// Every switch that says who watches the run, each ended by a NUL: the two the elevation rules
// know first, the other unattended ones next, "/passive" last.
constexpr char16_t kAttendanceSwitches[] =
    u"/silent\0/s\0/quiet\0/q\0/qn\0/verysilent\0/suppressmsgboxes\0/passive";
constexpr std::size_t kSilentSwitches = 2;
constexpr std::size_t kUnattendedSwitches = 7;

}  // namespace

// The lowest place in kAttendanceSwitches of a switch that some parameter is (letters folded);
// past the last one when none is.
std::size_t CommandLine::LowestAttendanceSwitch() const {
    std::size_t lowest = kUnattendedSwitches + 1;
    for (std::size_t i = 1; i < parameters_.size(); ++i) {
        const std::u16string& parameter = parameters_[i];
        const char16_t* at = kAttendanceSwitches;
        for (std::size_t place = 0; place < lowest; ++place) {
            const std::u16string_view attendanceSwitch(at);
            if (SameSwitch(parameter, attendanceSwitch)) lowest = place;
            at += attendanceSwitch.size() + 1;
        }
    }
    return lowest;
}

bool CommandLine::HasSilentSwitch() const {
    return LowestAttendanceSwitch() < kSilentSwitches;
}

Attendance CommandLine::SwitchedAttendance() const {
    const std::size_t lowest = LowestAttendanceSwitch();
    return lowest < kUnattendedSwitches    ? Attendance::kUnattended
           : lowest == kUnattendedSwitches ? Attendance::kPassive
                                           : Attendance::kAttended;
}

std::u16string AskOwnPath() {
    std::uint32_t capacity = kOwnPathCapacity;
    for (;;) {
        std::u16string path = platform::GetModuleFileName(capacity);
        // An answer that fills the whole buffer may have been cut short.
        if (path.size() < capacity || capacity >= kLongestPathCapacity) return path;
        capacity = capacity * 2 < kLongestPathCapacity ? capacity * 2 : kLongestPathCapacity;
    }
}

bool SameSwitch(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    auto fold = [](char16_t c) -> char16_t {
        return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

std::u16string FolderOf(std::u16string_view path) {
    std::size_t slash = path.rfind(kBackslash);
    if (slash == std::u16string_view::npos) return {};
    return std::u16string(path.substr(0, slash + 1));
}

std::u16string FileNameOf(std::u16string_view path) {
    std::size_t slash = path.rfind(kBackslash);
    if (slash == std::u16string_view::npos) return std::u16string(path);
    return std::u16string(path.substr(slash + 1));
}

}  // namespace handoff
