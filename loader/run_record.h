// The record every unattended run leaves in the Application event log, and the same lines on
// standard error: the package's path and what happened on the first line ("PATH: TEXT", as the
// box would have shown TEXT, its line breaks as blanks), then one line per field, in this order,
// each "Name: value":
//   Cause: error 5: Access is denied.   where a Windows call failed
//   Program: 32-bit | 64-bit            once the setup program has started
//   Elevated: yes | no                  once the setup program has started
//   Parameters added: /S                the package's parameters given before the run's own
//   Exit code: 3010                     the loader's exit code, always
//   Time taken: 1234 ms                 from the loader's start, always
// A failure's record is an error event, any other an information event. The event log takes at
// most kEventStringLimit characters in one string: a longer first line is cut so that the fields
// still fit, with kCutMark at the cut. Standard error gets every line whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "handoff/command_line/command_line.h"

namespace loader {

inline constexpr std::size_t kEventStringLimit = 31839;
inline constexpr char16_t kCutMark[] = u"[...]";

// By the event type each is written as.
enum class RecordKind : std::uint16_t {
    kError = 1,        // EVENTLOG_ERROR_TYPE
    kInformation = 4,  // EVENTLOG_INFORMATION_TYPE
};

// Writes the record whose first line is "OWN PATH: TEXT" (`ownPath`, where it is known: null
// before the command line is split; `text` up to a NUL it may hold, as a box shows it), with the
// cause `windowsError` (0: none) and `exitCode`; the other fields come from runtime::CurrentRun().
// Standard error gets every line in one write. Takes no memory.
void WriteRunRecord(const std::u16string* ownPath, RecordKind kind, std::u16string_view text,
                    std::uint32_t windowsError, std::uint32_t exitCode);

// True when nobody may be watching the run: a switch asks for an unattended or passive run, or
// the window station is not visible. The station is asked about (binding user32) only in session
// 0, where services run, or where the session is not known.
bool NobodyWatchesTheRun(const handoff::CommandLine& commandLine);

// The record of a run that ended without a stop (an information event: the setup program's
// end, or a detached program's start), where it leaves one: where nobody watches the run.
void RecordFinishedRun(const handoff::CommandLine& commandLine, std::uint32_t exitCode);

}  // namespace loader
