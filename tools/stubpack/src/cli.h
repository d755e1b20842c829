// The command line of stubpack: subcommands, options, help texts, exit codes. The work itself is
// done by package_builder.h and package_reader.h.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace stubpack {

// Exit codes of every subcommand.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitReadError = 1;     // the loader would show its read-error message
inline constexpr int kExitUsage = 2;         // bad command line, unreadable input, refused build
inline constexpr int kExitTruncated = 3;     // the loader would show its truncation message
inline constexpr int kExitNoVariant = 4;     // extract: the package has no such setup program
inline constexpr int kExitNotStartable = 5;  // verify: Windows cannot map the loader image

// Runs stubpack with `arguments` (the program name not included). Results go to `out`, errors
// and progress to `err`. Returns the exit code.
int RunCommandLine(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

// RunCommandLine on the standard streams, for main: an exception that escapes (out of memory,
// say) becomes one line on standard error and exit code 2.
int RunMain(const std::vector<std::string>& arguments);

}  // namespace stubpack
