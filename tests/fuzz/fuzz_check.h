// What every fuzz target shares: a failed check prints what was found and aborts, which libFuzzer
// records as a crash with the input that caused it, and the corpus replay as a failed test.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(condition, message)                                             \
    do {                                                                           \
        if (!(condition)) ::fuzz::Fail(__FILE__, __LINE__, #condition, (message)); \
    } while (0)

namespace fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* condition,
                              const std::string& message) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n  %s\n", file, line, condition, message.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace fuzz
