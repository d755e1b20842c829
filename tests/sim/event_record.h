// The record of an unattended run read back as data: its first line, then its fields by name,
// each checked for its place and the type of its value. The tests judge records through this,
// never as whole texts, so that a field out of order or of the wrong form is named as such.
#pragma once

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sim/simulated_windows.h"

namespace sim {

using platform::kErrorEvent;
using platform::kInformationEvent;

struct RecordField {
    std::u16string name;
    std::u16string value;
};

struct ReadRecord {
    std::u16string firstLine;  // "PATH: TEXT" (lines before the fields, joined by CR LF)
    std::vector<RecordField> fields;
};

// The fields a record may have, in the one order they come in.
inline const std::vector<std::u16string>& FieldOrder() {
    static const std::vector<std::u16string> order = {
        u"Cause", u"Program", u"Elevated", u"Parameters added", u"Exit code", u"Time taken"};
    return order;
}

// Splits `text` at CR LF; the trailing lines that are "Name: value" with a known name, in the
// known order, are the fields, everything before them the first line.
inline ReadRecord ReadBack(const std::u16string& text) {
    std::vector<std::u16string> lines;
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find(u"\r\n", at);
        lines.push_back(text.substr(at, end == std::u16string::npos ? end : end - at));
        if (end == std::u16string::npos) break;
        at = end + 2;
    }
    ReadRecord record;
    std::size_t first = lines.size();
    std::size_t order = FieldOrder().size();
    while (first > 1) {
        const std::u16string& line = lines[first - 1];
        std::size_t known = order;
        for (std::size_t i = 0; i < order; ++i) {
            const std::u16string prefix = FieldOrder()[i] + u": ";
            if (line.rfind(prefix, 0) == 0) known = i;
        }
        if (known == order) break;
        record.fields.insert(record.fields.begin(),
                             {FieldOrder()[known], line.substr(FieldOrder()[known].size() + 2)});
        order = known;
        --first;
    }
    for (std::size_t i = 0; i < first; ++i) {
        record.firstLine += (i == 0 ? u"" : u"\r\n") + lines[i];
    }
    return record;
}

inline bool IsDecimal(const std::u16string& text) {
    if (text.empty() || text.size() > 10) return false;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return false;
    }
    return true;
}

inline std::u16string Decimal(std::uint64_t number) {
    std::u16string digits;
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + number % 10));
        number /= 10;
    } while (number != 0);
    return digits;
}

// What a record must say. `program64` and `elevated` are given exactly when the setup program
// started; `windowsError` when a Windows call failed; `milliseconds` when the test knows the
// clock (otherwise only the form "N ms" is judged).
struct WantedRecord {
    std::uint16_t type = kErrorEvent;
    std::u16string firstLine;
    std::uint32_t exitCode = 0;
    std::optional<std::uint32_t> windowsError;
    std::optional<bool> program64;
    std::optional<bool> elevated;
    std::u16string parametersAdded;  // the package's parameters on the line; empty: no field
    std::optional<std::uint32_t> milliseconds;
    // Standard error's first line where it is not the record's (a record cut for the event log).
    std::optional<std::u16string> standardErrorFirstLine;
};

inline std::string Ascii(const std::u16string& text) {
    std::string narrow;
    for (char16_t c : text) narrow.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    return narrow;
}

// How `text`, an event of `type`, differs from `want`; empty when it says exactly that.
inline std::string RecordMismatch(const std::u16string& text, std::uint16_t type,
                                  const WantedRecord& want) {
    std::ostringstream problems;
    const auto problem = [&](const std::string& what) { problems << what << "; "; };
    if (type != want.type) problem("event type " + std::to_string(type));
    const ReadRecord record = ReadBack(text);
    if (record.firstLine != want.firstLine)
        problem("first line \"" + Ascii(record.firstLine) + "\"");
    std::vector<RecordField> wanted;
    if (want.windowsError) {
        const auto known = State().systemErrorTexts.find(*want.windowsError);
        wanted.push_back(
            {u"Cause",
             u"error " + Decimal(*want.windowsError) +
                 (known == State().systemErrorTexts.end() ? u"" : u": " + known->second)});
    }
    if (want.program64) wanted.push_back({u"Program", *want.program64 ? u"64-bit" : u"32-bit"});
    if (want.elevated) wanted.push_back({u"Elevated", *want.elevated ? u"yes" : u"no"});
    if (!want.parametersAdded.empty()) {
        wanted.push_back({u"Parameters added", want.parametersAdded});
    }
    wanted.push_back({u"Exit code", Decimal(want.exitCode)});
    wanted.push_back(
        {u"Time taken", want.milliseconds ? Decimal(*want.milliseconds) + u" ms" : u""});
    if (record.fields.size() != wanted.size()) {
        std::string names;
        for (const RecordField& field : record.fields) names += Ascii(field.name) + ",";
        problem(std::to_string(record.fields.size()) + " fields (" + names + "), expected " +
                std::to_string(wanted.size()));
        return problems.str();
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const RecordField& field = record.fields[i];
        if (field.name != wanted[i].name) {
            problem("field " + std::to_string(i) + " is " + Ascii(field.name));
        } else if (field.name == u"Time taken" && !want.milliseconds) {
            const std::size_t number = field.value.size() >= 3 ? field.value.size() - 3 : 0;
            if (field.value.substr(number) != u" ms" || !IsDecimal(field.value.substr(0, number))) {
                problem("time taken \"" + Ascii(field.value) + "\"");
            }
        } else if (field.value != wanted[i].value) {
            problem(Ascii(field.name) + " \"" + Ascii(field.value) + "\", expected \"" +
                    Ascii(wanted[i].value) + "\"");
        }
    }
    return problems.str();
}

// The one record of the run just made, judged against `want`; also that standard error (where
// the run has one) holds the same lines, the first one whole with its line breaks as blanks.
inline std::string OnlyRecordMismatch(const WantedRecord& want) {
    const Windows& w = State();
    if (w.eventRecords.size() != 1) {
        return std::to_string(w.eventRecords.size()) + " event records, expected one";
    }
    std::string problems = RecordMismatch(w.eventRecords[0], w.eventTypes[0], want);
    if (!w.standardErrorValid) {
        if (!w.standardErrorLines.empty()) problems += "lines on no standard error; ";
        return problems;
    }
    const ReadRecord record = ReadBack(w.eventRecords[0]);
    std::u16string first = want.standardErrorFirstLine.value_or(record.firstLine);
    for (char16_t& c : first) c = c == u'\r' || c == u'\n' ? u' ' : c;
    std::vector<std::u16string> lines{first};
    for (const RecordField& field : record.fields)
        lines.push_back(field.name + u": " + field.value);
    if (w.standardErrorLines != lines) problems += "standard error differs from the record; ";
    return problems;
}

}  // namespace sim
