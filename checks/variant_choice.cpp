#include "checks/variant_choice.h"

#include <optional>

#include "checks/package_message.h"
#include "handoff/command_line.h"
#include "runtime/exit_codes.h"

namespace checks {
namespace {

runtime::Stop RefuseArchitecture(platform::Handle packageFile,
                                 const package::PackageHeader& header) {
    return PackageMessage(packageFile, header.WrongArchitectureMessage, std::nullopt,
                          runtime::kExitPlatformUnsupported);
}

}  // namespace

bool IsWindows64Bit() {
    const platform::Wow64Answer answer = platform::AskWow64();
    return answer.functionFound && answer.callSucceeded && answer.isWow64;
}

bool HasSwitch32() {
    for (int i = handoff::ParameterCount(); i >= 1; --i) {
        if (handoff::ParameterAt(i) == u"/32") return true;
    }
    return false;
}

runtime::Outcome<package::VariantRecord> ChooseVariant(platform::Handle packageFile,
                                                       const package::PackageHeader& header) {
    if (header.Setup32.Offset == package::kNoVariant) {
        // 64-bit only, whatever Setup64 holds and whatever the switches say.
        if (!IsWindows64Bit()) return RefuseArchitecture(packageFile, header);
        return header.Setup64;
    }
    if (header.Setup64.Offset == package::kRefuse64BitWindows) {
        if (IsWindows64Bit()) return RefuseArchitecture(packageFile, header);
        return header.Setup32;
    }
    if (header.Setup64.Offset == package::kNoVariant) return header.Setup32;
    if (HasSwitch32()) return header.Setup32;
    return IsWindows64Bit() ? header.Setup64 : header.Setup32;
}

}  // namespace checks
