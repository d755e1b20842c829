// A benchmark that cannot measure what it should (its decoders disagree, the run ends badly)
// says so and the program then ends with exit code 1: `make test` runs each benchmark once, and
// that run must fail when the thing measured no longer works.
#pragma once

#include <benchmark/benchmark.h>

namespace bench {

inline bool& AnyFailed() {
    static bool failed = false;
    return failed;
}

inline void Fail(benchmark::State& state, const char* why) {
    AnyFailed() = true;
    state.SkipWithError(why);
}

}  // namespace bench
