// The spine of the loader: the stages of every subsystem in their one fixed order. No stage runs
// twice and none returns to an earlier one. A stage that fails returns its stop; the main
// sequence alone shows its message, and the exit code goes back to the entry point.
#pragma once

#include <cstdint>

namespace loader {

struct RunEnd {
    std::uint32_t exitCode = 0;
    bool stopped = false;  // a stage stopped the run: a fatal message or a cancel
};

// Runs the main sequence: the exit code of the setup program (0 for a detached package), or of
// the stop that ended the run after its message was shown.
RunEnd RunMainSequence();

// The program entry's work: prepares the out-of-memory path, runs the main sequence and returns
// how it ended. The Win32 entry point ends the process with its exit code.
RunEnd RunLoader();

}  // namespace loader
