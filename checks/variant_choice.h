// Which build of the setup program runs: the 32-bit or the 64-bit one, by the running Windows
// and the switch "/32"; and the refusal when the package has no build for it.
#pragma once

#include <string>

#include "handoff/command_line/command_line.h"
#include "package/package_layout.h"
#include "platform/platform.h"
#include "runtime/outcome.h"

namespace checks {

// True when the loader (a 32-bit program) runs under WOW64 on 64-bit Windows. IsWow64Process
// missing or failing counts as 32-bit Windows.
bool IsWindows64Bit();

// True when some parameter from the last to the first is exactly "/32".
bool HasSwitch32(const handoff::CommandLine& commandLine);

// Returns a copy of Setup32 or Setup64 as a whole. A package without a build for the running
// architecture gives the stop that shows WrongArchitectureMessage (no system name), its text in
// `packageText`. The 64-bit answer is asked at most once, and not at all where the records or
// "/32" of `commandLine` decide alone.
runtime::Outcome<package::VariantRecord> ChooseVariant(platform::Handle packageFile,
                                                       const package::PackageHeader& header,
                                                       const handoff::CommandLine& commandLine,
                                                       std::u16string& packageText);

}  // namespace checks
