#include "loader/main_sequence.h"

#include "checks/variant_choice.h"
#include "checks/windows_version.h"
#include "extract/payload_decoding.h"
#include "extract/temporary_copy.h"
#include "handoff/command_line.h"
#include "handoff/launch.h"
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

    // Extraction.
    extract::DecodedPayload payload =
        extract::DecodePayload(packageFile, chosenVariant, packageHeader.LzmaProperties);
    const extract::TemporaryCopy temporaryCopy =
        extract::WriteTemporaryCopy(*payload.decoded, chosenVariant.UnpackedSize);

    // Release, in this order; from here on the package file is not open.
    payload.decoded.reset();
    payload.compressed.reset();
    platform::CloseHandle(packageFile);

    // Hand-off.
    return handoff::LaunchSetupProgram(temporaryCopy, windowsMajorVersion,
                                       packageHeader.ElevationMode, loaderHeader.DetachedFileSize);
}

std::uint32_t RunLoader() {
    // Before anything can load a DLL: none may come from the package's folder (often Downloads,
    // where anyone's file may lie). Where the system lacks the call, the loader goes on.
    platform::RestrictDllSearchToSystemFolder();
    InstallOutOfMemoryHandler();
    return RunMainSequence();
}

}  // namespace loader
