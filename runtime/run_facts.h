// What the stages learn about a run for its record in the event log: set as the run goes, read
// once at its end. A plain value at namespace scope, so that even the run-time error of memory
// exhaustion can read it.
#pragma once

#include <cstdint>
#include <string_view>

namespace runtime {

struct RunFacts {
    std::uint32_t startTick = 0;  // GetTickCount when the run began
    bool program64Bit = false;    // the 64-bit build of the setup program was chosen
    bool started = false;         // the setup program was started
    bool elevated = false;        // ...with administrator rights the loader had or asked for
    bool detached = false;        // ...and not waited for
    // The package's parameters put on the setup program's line before the run's own, as they
    // stand there (the text lives as long as the run); empty: none.
    std::u16string_view parametersAdded;
};

// The facts of the run under way; a new process starts with none.
inline RunFacts currentRunFacts;
inline RunFacts& CurrentRun() {
    return currentRunFacts;
}

}  // namespace runtime
