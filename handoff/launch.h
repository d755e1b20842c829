// The hand-off: the temporary copy is started with the package's path and every parameter of
// the loader, directly or through the shell (which may ask Windows to elevate it), waited for
// and deleted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "handoff/command_line/command_line.h"
#include "platform/owned_handle.h"
#include "platform/platform.h"
#include "runtime/outcome.h"

namespace handoff {

// `path` in network form when it starts with a drive letter that the network knows; otherwise,
// and whenever the query fails, `path` unchanged.
std::u16string UniversalPathOf(const std::u16string& path);

// Whether the loader's token is in the built-in Administrators group; any failure counts as no.
bool IsAdministrator();

// SetupParameters: the quoted package path in network form; then each parameter of
// `authorParameters` (the package's own parameters for this run, split as the loader splits its
// command line) that the run does not have already (compared as SameSwitch compares); then each
// parameter of the run. Each after a space, in quotes when it holds a character the loader's
// splitting separates at (a space, a tab or another control character); backslashes are kept
// as they are. `added`, where given, gets the package's parameters as they stand on the line,
// each after its space (it may be where `authorParameters` lies).
std::u16string BuildSetupParameters(const CommandLine& commandLine,
                                    std::u16string_view authorParameters = {},
                                    std::u16string* added = nullptr);

// What a shell start does for `elevationMode`: the verb, and whether " /noadmin" is appended.
struct ShellStartChoice {
    const char16_t* verb;
    bool appendNoAdmin;
};
ShellStartChoice ChooseShellStart(std::uint8_t elevationMode, bool silent);

// Starts the proven copy at `copyPath` (an absolute path), and, unless `detachedFileSize` is
// nonzero, waits for it without time limit, then for every other process that runs the copy
// (the setup program started again by itself), and deletes it. A direct start is made suspended and
// resumed only when the process's image is the file `copyGuard` holds; otherwise the process is
// ended, the copy deleted, and the run stops with the temporary-copy message. `copyGuard` (the
// hold against writers and deletion), handed over, is kept until the program has ended: the
// launch closes it where the copy is deleted next, and on every other path it goes with its
// owner as the launch returns. Returns the loader's exit code: the first process's own after a
// wait, 0 for a detached package. A failed start gives the start-failure message with the start's
// Windows error as exit code. `copyStays` tells whether the copy is left on disk (a failed or a
// detached start). The program gets the parameters of `commandLine` and starts in the package's
// folder, which the loader has taken out of its DLL search first, with the package's own
// `parameters` for this run before them, those it does not have already; `parameters` then holds
// what was added, which the run's record names.
runtime::Outcome<std::uint32_t> LaunchSetupProgram(
    const CommandLine& commandLine, std::u16string& parameters, const std::u16string& copyPath,
    platform::OwnedFile&& copyGuard, std::uint32_t windowsMajorVersion, std::uint8_t elevationMode,
    std::uint32_t detachedFileSize, bool& copyStays);

}  // namespace handoff
