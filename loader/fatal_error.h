// The loader's fatal messages and the run-time error box: one modal box each. Where nobody can
// answer a box (a silent switch, or a window station nobody sees, as a service's in session 0),
// the message goes to the Application event log and, where there is one, to standard error
// instead, and the process ends with the same exit code: a box there would wait until a
// deployment tool gives up on the run.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/outcome.h"

namespace loader {

// True when a box would wait for nobody: a silent switch, or a window station without
// WSF_VISIBLE. The switch is looked at first, so a silent run binds no windowing library.
bool NobodyCanAnswerABox();

// Shows `text` in a box with no owner, `caption` (the own path) as caption, MB_ICONERROR | MB_OK
// (or, where nobody can answer it, records "CAPTION: TEXT" in the event log and writes it as one
// line to standard error), after closing the progress window.
void ShowErrorText(const std::u16string& text, const std::u16string& caption);

// How a stopped run ends: the message of `stop` shown with `caption` as above (a cancel shows
// nothing and only closes the progress window). Returns the exit code to end the process with.
std::uint32_t EndStoppedRun(const runtime::Stop& stop, const std::u16string& caption);

// The box shown when memory cannot be obtained: captioned "Error", text "Runtime error 203 at "
// and `codeLocation` as eight upper-case hex digits, MB_OK. Reported like the other messages
// where nobody can answer the box, without taking memory. The memory layer then ends the process
// with 203.
void ShowRuntimeError(std::uintptr_t codeLocation);

}  // namespace loader
