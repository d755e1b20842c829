// The spine of the loader: the stages of every subsystem in their one fixed order. No stage runs
// twice and none returns to an earlier one; a stage that fails ends the process itself.
#pragma once

#include <cstdint>

namespace loader {

// Runs the main sequence and returns the process exit code of a run that got to its end.
std::uint32_t RunMainSequence();

// The program entry's work: prepares the run time's out-of-memory path, runs the main sequence
// and returns its exit code. The Win32 entry point ends the process with it.
std::uint32_t RunLoader();

}  // namespace loader
