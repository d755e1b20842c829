// The loader's fatal messages and the run-time error box: one modal box each. Where nobody can
// answer a box (an unattended or passive switch, or a window station nobody sees, as a service's
// in session 0), the message goes to the Application event log and, where there is one, to
// standard error instead, and the process ends with the same exit code: a box there would wait
// until a deployment tool gives up on the run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "handoff/command_line/command_line.h"
#include "runtime/outcome.h"

namespace loader {

// True when a box would wait for nobody: an unattended or passive switch of `commandLine`, or a
// window station without WSF_VISIBLE. The switches are looked at first, so a switched run binds
// no windowing library for this. Without a command line (null), only the station decides.
bool NobodyCanAnswerABox(const handoff::CommandLine* commandLine);

// How a stopped run ends: the progress window closed, then the message of `stop` (`packageText`
// for a stop that shows the package's own text) shown in a box with no owner, the own path of
// `commandLine` as caption, MB_ICONERROR | MB_OK; where nobody can answer it, the run's record
// (loader/run_record.h) takes its place, an error event with the stop's Windows error. A cancel
// shows nothing (where a record is written, it says so). Returns the exit code to end the process
// with.
std::uint32_t EndStoppedRun(const runtime::Stop& stop, std::u16string_view packageText,
                            const handoff::CommandLine& commandLine);

// The box shown when memory cannot be obtained: captioned "Error", text "Runtime error 203 at "
// and `codeLocation` as eight upper-case hex digits, MB_OK. Reported like the other messages
// where nobody can answer the box, without taking memory. The memory layer then ends the process
// with 203. A runtime::OutOfMemoryReport: its context is the run's handoff::CommandLine once the
// command line is split (runtime::SetOutOfMemoryContext), and null before. Memory may run out while
// it is split; the report then knows no switch and no own path, and never starts the split again.
void ShowRuntimeError(std::uintptr_t codeLocation, const void* commandLine);

}  // namespace loader
