#include "loader/main_sequence.h"

#include "checks/variant_choice.h"
#include "checks/windows_version.h"
#include "handoff/command_line.h"
#include "loader/memory.h"
#include "package/integrity_checks.h"
#include "platform/platform.h"

namespace loader {

std::uint32_t RunMainSequence() {
    // Package checks.
    const platform::Handle packageFile = package::OpenPackageFile(handoff::ParameterAt(0));
    const package::LoaderHeader loaderHeader = package::ReadLoaderHeader(packageFile);
    package::CheckPackageSize(packageFile, loaderHeader);
    package::CheckPackageCrc(packageFile, loaderHeader);
    const package::PackageHeader packageHeader =
        package::ReadPackageHeader(packageFile, loaderHeader);

    // Requirement checks.
    const package::VariantRecord chosenVariant = checks::ChooseVariant(packageFile, packageHeader);
    const std::uint32_t windowsMajorVersion =
        checks::CheckWindowsVersion(packageFile, packageHeader);

    static_cast<void>(chosenVariant);
    static_cast<void>(windowsMajorVersion);

    // Release: from here on the package file is not open.
    platform::CloseHandle(packageFile);
    return 0;
}

std::uint32_t RunLoader() {
    InstallOutOfMemoryHandler();
    return RunMainSequence();
}

}  // namespace loader
