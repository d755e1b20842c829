#include "checks/variant_choice.h"

#include <optional>

#include "checks/package_message.h"
#include "runtime/exit_codes.h"
#include "runtime/fatal_messages.h"
#include "runtime/run_facts.h"

namespace checks {
namespace {

// `needs64Bit`: the package has only a 64-bit build (else it refuses 64-bit Windows).
runtime::Stop RefuseArchitecture(platform::Handle packageFile, const package::PackageHeader& header,
                                 bool needs64Bit, std::u16string& text) {
    return PackageMessage(
        packageFile, header.WrongArchitectureMessage, std::nullopt,
        runtime::kExitPlatformUnsupported,
        needs64Bit ? runtime::kNeeds64BitWindowsText : runtime::kNeeds32BitWindowsText, text);
}

// The chosen build, noted for the run's record.
package::VariantRecord Chosen(const package::PackageHeader& header, bool setup64) {
    runtime::CurrentRun().program64Bit = setup64;
    return setup64 ? header.Setup64 : header.Setup32;
}

}  // namespace

bool IsWindows64Bit() {
    const platform::Wow64Answer answer = platform::AskWow64();
    return answer.functionFound && answer.callSucceeded && answer.isWow64;
}

bool HasSwitch32(const handoff::CommandLine& commandLine) {
    for (int i = commandLine.ParameterCount(); i >= 1; --i) {
        if (commandLine.ParameterAt(i) == u"/32") return true;
    }
    return false;
}

runtime::Outcome<package::VariantRecord> ChooseVariant(platform::Handle packageFile,
                                                       const package::PackageHeader& header,
                                                       const handoff::CommandLine& commandLine,
                                                       std::u16string& packageText) {
    if (header.Setup32.Offset == package::kNoVariant) {
        // 64-bit only, whatever Setup64 holds and whatever the switches say.
        if (!IsWindows64Bit()) return RefuseArchitecture(packageFile, header, true, packageText);
        return Chosen(header, true);
    }
    if (header.Setup64.Offset == package::kRefuse64BitWindows) {
        if (IsWindows64Bit()) return RefuseArchitecture(packageFile, header, false, packageText);
        return Chosen(header, false);
    }
    if (header.Setup64.Offset == package::kNoVariant) return Chosen(header, false);
    if (HasSwitch32(commandLine)) return Chosen(header, false);
    return Chosen(header, IsWindows64Bit());
}

}  // namespace checks
