// How a stage ends when it cannot hand back its value: a fatal message with its exit code, or the
// user's cancel. Stages return it; only the main sequence shows the message and ends the process,
// so every stage's cleanup runs on the way out, on Windows and on the simulated one alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/exit_codes.h"

namespace runtime {

enum class FatalMessage : std::uint8_t {
    kReadError,      // the package cannot be read or is damaged
    kTruncated,      // the package file is shorter than it says
    kTemporaryCopy,  // the temporary copy cannot be written
    kStartFailure,   // the temporary copy cannot be started
};

// The fixed English text of `message`.
std::u16string_view FatalMessageText(FatalMessage message);
// The exit code that ends the process after `message` (the start failure passes its own).
std::uint32_t FatalMessageExitCode(FatalMessage message);

// A plain value, cheap to hand back through every stage: the package's text, the only piece that
// needs memory, goes to the main sequence beside it (the checks that refuse in the package's words
// are handed the string to put it in).
struct [[nodiscard]] Stop {
    enum class Kind : std::uint8_t {
        kNone,         // the stage did its work: go on
        kMessage,      // a built-in message
        kPackageText,  // the package's own text
        kCancelled,    // the user cancelled: no box
    };
    Kind kind = Kind::kNone;
    FatalMessage message = FatalMessage::kReadError;
    std::uint32_t exitCode = 0;  // 0 for a message: the message's own (FatalMessageExitCode)
    // The Windows error of the failed call behind a built-in message (0: none), for the record
    // of an unattended run; boxes never show it.
    std::uint32_t windowsError = 0;

    explicit operator bool() const { return kind != Kind::kNone; }
    // The Windows error it carries: a built-in message's, where a call failed.
    std::uint32_t WindowsError() const { return kind == Kind::kMessage ? windowsError : 0; }
    // The code the process ends with.
    std::uint32_t ExitCode() const {
        return kind == Kind::kMessage && exitCode == 0 ? FatalMessageExitCode(message) : exitCode;
    }
};

inline Stop Fatal(FatalMessage message, std::uint32_t exitCode) {
    return Stop{Stop::Kind::kMessage, message, exitCode};
}
inline Stop Fatal(FatalMessage message) {
    return Fatal(message, 0);
}
// The stop of a built-in message after a call that failed with `windowsError`.
inline Stop FailedCall(FatalMessage message, std::uint32_t exitCode, std::uint32_t windowsError) {
    return Stop{Stop::Kind::kMessage, message, exitCode, windowsError};
}
// The stop that shows the package's own text, which the stage has put in the string it was
// handed for it: the one text of a run's one stop, kept apart so that a Stop stays a plain value.
inline Stop PackageText(std::uint32_t exitCode) {
    return Stop{Stop::Kind::kPackageText, FatalMessage::kReadError, exitCode};
}
inline Stop Cancelled() {
    return Stop{Stop::Kind::kCancelled, FatalMessage::kReadError, kExitUserCancelled};
}

// A stage's value, or the stop that took its place.
template <typename T>
struct [[nodiscard]] Outcome {
    T value{};
    Stop stop;

    Outcome(T result) : value(std::move(result)) {}
    Outcome(Stop ending) : stop(ending) {}
};

}  // namespace runtime
