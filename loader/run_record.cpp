#include "loader/run_record.h"

#include "package/extension_table.h"
#include "platform/platform.h"
#include "runtime/run_facts.h"

namespace loader {
namespace {

// The longest own path Windows reports, the separator, the longest text a package holds, and
// room for every field (the longest, the cause, holds a system text of a line or two; the
// parameters added are at most the package's text of them, with a quote more at its end).
constexpr std::size_t kFieldsCapacity = 640;
constexpr std::size_t kParametersAddedCapacity = package::kMaxInstallerParametersLength + 1;
constexpr std::size_t kRecordCapacity =
    32768 + 2 + 65535 + kFieldsCapacity + kParametersAddedCapacity;
constexpr std::size_t kCutMarkLength = sizeof(kCutMark) / sizeof(char16_t) - 1;

// Text in a caller's buffer, taking what fits, each piece up to a NUL it may hold.
struct TextWriter {
    char16_t* text;
    std::size_t length = 0;

    void Append(const char16_t* part, std::size_t partLength) {
        for (std::size_t i = 0; i < partLength && part[i] != u'\0'; ++i) {
            if (length < kRecordCapacity) text[length++] = part[i];
        }
    }
    // Appends `format`, each U+0001 in it replaced by the next of `numbers` in decimal.
    void AppendFormat(const char16_t* format, const std::uint32_t* numbers = nullptr) {
        for (; *format != u'\0'; ++format) {
            if (*format != u'\1') {
                Append(format, 1);
                continue;
            }
            char16_t digits[10];
            std::size_t first = 10;
            std::uint32_t number = *numbers++;
            do {
                digits[--first] = static_cast<char16_t>(u'0' + number % 10);
                number /= 10;
            } while (number != 0);
            Append(digits + first, 10 - first);
        }
    }
};

void AppendFields(TextWriter& record, std::uint32_t windowsError, std::uint32_t exitCode) {
    const runtime::RunFacts& run = runtime::CurrentRun();
    const std::uint32_t numbers[] = {windowsError, run.program64Bit ? 64u : 32u, exitCode,
                                     platform::GetTickCount() - run.startTick};
    if (windowsError != 0) {
        record.AppendFormat(u"\r\nCause: error \1", numbers);
        char16_t systemText[kFieldsCapacity / 2];
        const std::size_t length =
            platform::SystemErrorText(windowsError, systemText, kFieldsCapacity / 2);
        record.Append(u": ", length != 0 ? 2 : 0);
        record.Append(systemText, length);
    }
    if (run.started) {
        record.AppendFormat(u"\r\nProgram: \1-bit", numbers + 1);
        record.AppendFormat(run.elevated ? u"\r\nElevated: yes" : u"\r\nElevated: no");
    }
    if (!run.parametersAdded.empty()) {
        record.AppendFormat(u"\r\nParameters added: ");
        record.Append(run.parametersAdded.data(), run.parametersAdded.size());
    }
    record.AppendFormat(u"\r\nExit code: \1\r\nTime taken: \1 ms", numbers + 2);
}

}  // namespace

bool NobodyWatchesTheRun(const handoff::CommandLine& commandLine) {
    if (commandLine.SwitchedAttendance() != handoff::Attendance::kAttended) return true;
    // A user's session, known (neither 0 nor kUnknownSession): the station is a visible one.
    if (platform::AskSession() - 1 < platform::kUnknownSession - 1) return false;
    const platform::WindowStationAnswer station = platform::AskWindowStation();
    return station.known && !station.visible;
}

void WriteRunRecord(const std::u16string* ownPath, RecordKind kind, std::u16string_view text,
                    std::uint32_t windowsError, std::uint32_t exitCode) {
    // On the stack, since a static buffer would be stored in the image.
    char16_t recordText[kRecordCapacity + 1];
    TextWriter record{recordText};
    if (ownPath != nullptr) {
        record.Append(ownPath->data(), ownPath->size());
        record.AppendFormat(u": ");
    }
    record.Append(text.data(), text.size());
    // The first line is one line, whatever line breaks a package's text holds.
    const std::size_t firstLineEnd = record.length;
    for (std::size_t i = 0; i < firstLineEnd; ++i) {
        if (recordText[i] == u'\r' || recordText[i] == u'\n') recordText[i] = u' ';
    }
    AppendFields(record, windowsError, exitCode);

    // Standard error: every line whole, in one write.
    platform::WriteStandardErrorLine(std::u16string_view(recordText, record.length));

    // The event's one string: where the whole does not fit, the first line is cut, and the cut
    // marked, so that the fields still fit (moved down over what is cut away).
    if (record.length > kEventStringLimit) {
        const std::size_t fieldsLength = record.length - firstLineEnd;
        record.length = kEventStringLimit - fieldsLength - kCutMarkLength;
        // Never half a character: a high surrogate goes with its pair.
        if ((recordText[record.length - 1] & 0xFC00) == 0xD800) --record.length;
        record.AppendFormat(kCutMark);
        record.Append(recordText + firstLineEnd, fieldsLength);
    }
    recordText[record.length] = u'\0';
    platform::ReportEvent(static_cast<std::uint16_t>(kind), recordText);
}

void RecordFinishedRun(const handoff::CommandLine& commandLine, std::uint32_t exitCode) {
    if (!NobodyWatchesTheRun(commandLine)) return;
    WriteRunRecord(&commandLine.OwnPath(), RecordKind::kInformation,
                   runtime::CurrentRun().detached
                       ? u"The setup program has started (a detached package: not waited for)."
                       : u"The setup program has ended.",
                   0, exitCode);
}

}  // namespace loader
