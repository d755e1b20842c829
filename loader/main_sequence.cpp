#include "loader/main_sequence.h"

#include "checks/variant_choice.h"
#include "checks/windows_version.h"
#include "extract/payload_decoding.h"
#include "extract/temporary_copy.h"
#include "handoff/command_line.h"
#include "handoff/launch.h"
#include "loader/memory.h"
#include "loader/progress.h"
#include "package/integrity_checks.h"
#include "platform/platform.h"

namespace loader {

std::uint32_t RunMainSequence() {
    const std::uint32_t startTick = platform::GetTickCount();
    const std::u16string ownPath = handoff::ParameterAt(0);
    // A silent run is one nobody may be watching: no window, whatever it takes.
    WorkProgress progress(!handoff::HasSilentSwitch(), handoff::FileNameOf(ownPath), startTick);

    // Package checks.
    const platform::Handle packageFile = package::OpenPackageFile(ownPath);
    const package::LoaderHeader loaderHeader = package::ReadLoaderHeader(packageFile);
    package::CheckPackageSize(packageFile, loaderHeader);
    package::CheckPackageCrc(packageFile, loaderHeader, progress);
    const package::PackageHeader packageHeader =
        package::ReadPackageHeader(packageFile, loaderHeader);

    // Requirement checks.
    const package::VariantRecord chosenVariant = checks::ChooseVariant(packageFile, packageHeader);
    const std::uint32_t windowsMajorVersion =
        checks::CheckWindowsVersion(packageFile, packageHeader);

    // Extraction: everything that needs no decoding is judged before the copy exists; then the
    // program is decoded straight into the copy, and the copy proven before anything starts it.
    extract::CheckPayloadBounds(packageFile, chosenVariant, packageHeader.LzmaProperties);
    // The bar counts the decoding and then the proof; the CRC check before them keeps it at 0.
    progress.AddWork(2 * std::uint64_t{chosenVariant.UnpackedSize});
    // The decoder and the proof take their memory first: where it cannot be had, nothing has
    // been created.
    extract::PayloadDecoding decoding(packageFile, chosenVariant, packageHeader.LzmaProperties);
    extract::CopyProof proof(chosenVariant.UnpackedSize);
    extract::CopyWriter writer = extract::CreateTemporaryCopy();
    decoding.DecodeInto(writer, proof, progress);
    const extract::TemporaryCopy temporaryCopy =
        extract::ProveTemporaryCopy(writer, proof, chosenVariant.UnpackedSize, progress);

    // From here on the package file is not open, and no window of the loader's is shown.
    platform::CloseHandle(packageFile);
    progress.Close();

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
