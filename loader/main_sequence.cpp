#include "loader/main_sequence.h"

#include "checks/variant_choice.h"
#include "checks/windows_version.h"
#include "extract/payload_decoding.h"
#include "extract/private_folder.h"
#include "extract/temporary_copy.h"
#include "handoff/command_line/command_line.h"
#include "handoff/launch.h"
#include "loader/fatal_error.h"
#include "loader/run_record.h"
#include "package/integrity/integrity_checks.h"
#include "platform/owned_handle.h"
#include "platform/platform.h"
#include "runtime/memory.h"
#include "runtime/progress.h"
#include "runtime/run_facts.h"

namespace loader {
namespace {

using runtime::Stop;

// From the private folder on: the copy written, proven and sealed in, then started. The folder
// stays held until the caller lets it go; `copyStays` tells whether the copy is to be left.
Stop ExtractAndLaunch(extract::PrivateFolder& privateFolder, extract::PayloadDecoding& decoding,
                      extract::CopyProof& proof, const package::VariantRecord& chosen,
                      const package::PackageHeader& header,
                      const package::LoaderHeader& loaderHeader, std::uint32_t windowsMajorVersion,
                      runtime::WorkProgress& progress, const handoff::CommandLine& commandLine,
                      std::u16string& parametersAdded, std::uint32_t& exitCode, bool& copyStays) {
    auto writer = extract::CreateTemporaryCopy(privateFolder.folder.get(), privateFolder.path,
                                               commandLine.OwnPath());
    if (writer.stop) return writer.stop;
    if (Stop stop = decoding.DecodeInto(writer.value, proof, progress)) return stop;
    auto temporaryCopy =
        extract::ProveTemporaryCopy(writer.value, proof, chosen.UnpackedSize, progress);
    if (temporaryCopy.stop) return temporaryCopy.stop;
    if (Stop stop = extract::SealPrivateFolder(privateFolder, temporaryCopy.value.path,
                                               temporaryCopy.value.guard)) {
        return stop;
    }

    // The decision to start: a Cancel given until now still stops the run (the copy goes with
    // the folder, once its hold is gone). From here on no window of the loader's is shown.
    if (!progress.DecideStart()) return runtime::Cancelled();

    // Hand-off: the hold on the copy goes to the launch.
    const auto launch =
        handoff::LaunchSetupProgram(commandLine, parametersAdded, temporaryCopy.value.path,
                                    std::move(temporaryCopy.value.guard), windowsMajorVersion,
                                    header.ElevationMode, loaderHeader.DetachedFileSize, copyStays);
    exitCode = launch.value;
    return launch.stop;
}

// Which of the package's own parameters this run gives the setup program: none where someone
// may be watching the run; for a /passive run the passive ones; else the silent ones. Nobody is
// asked about the window station for a package without any.
std::uint16_t InstallerParametersKind(const handoff::CommandLine& commandLine,
                                      const package::PackageHeader& header) {
    if (header.Extensions.IsEmpty() || !NobodyWatchesTheRun(commandLine)) return 0;
    return commandLine.SwitchedAttendance() == handoff::Attendance::kPassive
               ? package::kPassiveParameters
               : package::kSilentParameters;
}

// The stages, up to the setup program's exit code (in `exitCode`) or the first stop (the text of a
// refusal in the package's words in `packageText`). Everything a stage set up is released on the
// way out but the package file and the pins on its folders, which `file` and `filePins` hold for
// the caller: to the end of the wait for the setup program, which may read the package (the file
// shares reading only, so nobody can write or replace it, and with its folders pinned nobody can
// rename it or them), and on a stop until the run's message has been shown. `parametersAdded`
// gets what the setup program is given before the run's own parameters; it lives on until the
// run's record is written.
Stop RunStages(const handoff::CommandLine& commandLine, runtime::WorkProgress& progress,
               platform::OwnedFile& file, extract::FolderPins& filePins, std::uint32_t& exitCode,
               std::u16string& packageText, std::u16string& parametersAdded) {
    const std::u16string& ownPath = commandLine.OwnPath();
    // Package checks.
    auto packageFile = package::OpenPackageFile(ownPath);
    if (packageFile.stop) return packageFile.stop;
    file = std::move(packageFile.value);
    if (!extract::PinFoldersAbove(ownPath, filePins)) {
        return runtime::Fatal(runtime::FatalMessage::kReadError);
    }
    package::LoaderHeader loaderHeader;
    if (Stop stop = package::ReadLoaderHeader(file.get(), loaderHeader)) return stop;
    if (Stop stop = package::CheckPackageSize(file.get(), loaderHeader)) return stop;
    if (Stop stop = package::CheckPackageCrc(file.get(), loaderHeader, progress)) return stop;
    package::PackageHeader header;
    if (Stop stop = package::ReadPackageHeader(file.get(), loaderHeader, header)) return stop;
    if (Stop stop = package::ReadInstallerParameters(file.get(), loaderHeader, header,
                                                     InstallerParametersKind(commandLine, header),
                                                     parametersAdded)) {
        return stop;
    }

    // Requirement checks.
    const auto chosenVariant = checks::ChooseVariant(file.get(), header, commandLine, packageText);
    if (chosenVariant.stop) return chosenVariant.stop;
    const package::VariantRecord& chosen = chosenVariant.value;
    const auto windowsMajorVersion = checks::CheckWindowsVersion(file.get(), header, packageText);
    if (windowsMajorVersion.stop) return windowsMajorVersion.stop;

    // Extraction: everything that needs no decoding is judged before the copy exists; then the
    // program is decoded straight into the copy, and the copy proven before anything starts it.
    if (Stop stop = extract::CheckPayloadBounds(file.get(), chosen, header.LzmaProperties))
        return stop;
    // The bar counts the decoding and then the proof; the CRC check before them keeps it at 0.
    progress.AddWork(2 * std::uint64_t{chosen.UnpackedSize});
    // The decoder and the proof take their memory first: where it cannot be had, nothing has
    // been created.
    extract::PayloadDecoding decoding(file.get(), chosen, header.LzmaProperties);
    if (Stop stop = decoding.SetupStop()) return stop;
    extract::CopyProof proof(chosen.UnpackedSize);
    const auto chosenFolder = extract::ChooseTemporaryFolder(commandLine);
    if (chosenFolder.stop) return chosenFolder.stop;
    extract::PrivateFolder privateFolder;
    if (Stop stop = extract::CreatePrivateFolder(chosenFolder.value, ownPath, privateFolder)) {
        return stop;
    }
    bool copyStays = false;
    const Stop stop = ExtractAndLaunch(privateFolder, decoding, proof, chosen, header, loaderHeader,
                                       windowsMajorVersion.value, progress, commandLine,
                                       parametersAdded, exitCode, copyStays);
    extract::ClearPrivateFolder(privateFolder, copyStays);
    return stop;  // the folder's handle closes here, then its pins let go
}

}  // namespace

RunEnd RunMainSequence() {
    const std::uint32_t startTick = platform::GetTickCount();
    runtime::CurrentRun().startTick = startTick;
    // Split once, here, and handed to every stage that reads it. Once it is split, the run-time
    // error knows its switches and the own path too.
    const handoff::CommandLine commandLine = handoff::ReadCommandLine();
    runtime::SetOutOfMemoryContext(&commandLine);
    // An unattended run is one nobody may be watching: no window, whatever it takes.
    runtime::WorkProgress progress(
        commandLine.SwitchedAttendance() != handoff::Attendance::kUnattended,
        handoff::FileNameOf(commandLine.OwnPath()), startTick);
    std::uint32_t exitCode = 0;
    std::u16string packageText;
    std::u16string parametersAdded;
    // Held across the stages, and closed as the run ends.
    platform::OwnedFile packageFile;
    extract::FolderPins packageFilePins;
    const Stop stop = RunStages(commandLine, progress, packageFile, packageFilePins, exitCode,
                                packageText, parametersAdded);
    RunEnd end{exitCode, false};
    // The one place a run's message is shown.
    if (stop) {
        end = RunEnd{EndStoppedRun(stop, packageText, commandLine), true};
    } else {
        RecordFinishedRun(commandLine, exitCode);
    }
    // The command line ends with the run.
    runtime::SetOutOfMemoryContext(nullptr);
    return end;
}

RunEnd RunLoader() {
    // Before anything can load a DLL: none may come from the package's folder (often Downloads,
    // where anyone's file may lie). Where the system lacks the call, the loader goes on.
    platform::RestrictDllSearchToSystemFolder();
    runtime::SetOutOfMemoryReport(&ShowRuntimeError);
    runtime::InstallOutOfMemoryHandler();
    return RunMainSequence();
}

}  // namespace loader
