#include "handoff/launch.h"

#include <algorithm>

#include "package/package_layout.h"
#include "platform/platform.h"
#include "runtime/exit_codes.h"
#include "runtime/run_facts.h"

namespace handoff {
namespace {

constexpr std::uint32_t kUniversalNameBufferBytes = 2000;
constexpr std::uint32_t kFirstElevatingVersion = 6;  // Windows Vista
constexpr char16_t kNoAdmin[] = u" /noadmin";
constexpr char16_t kRunAs[] = u"runas";    // the verb that asks for administrator rights
constexpr char16_t kLastSeparator = 0x20;  // U+0001 to U+0020 separate parameters
// The longest command line Windows starts a program with: 32,767 characters with its NUL.
constexpr std::size_t kLongestCommandLine = 32767;
constexpr std::uint32_t kErrorFilenameExcedRange = 206;
// How often the processes of the copy are looked for once the setup program has ended.
constexpr std::uint32_t kCopyProcessPollMs = 100;

runtime::Stop FailStart(const platform::StartAnswer& answer) {
    return runtime::FailedCall(runtime::FatalMessage::kStartFailure,
                               answer.error != 0 ? answer.error : runtime::kExitInstallFailure,
                               answer.error);
}

// A line of `length` characters and its NUL: longer ones Windows refuses (CreateProcessW, with
// error 206) or cuts short.
bool FitsOnACommandLine(std::size_t length) {
    return length + 1 <= kLongestCommandLine;
}
constexpr platform::StartAnswer kTooLong{false, platform::kNoHandle, kErrorFilenameExcedRange};

// Appends a space and `parameter`, quoted where the setup program, splitting as the loader does,
// would cut it apart. A parameter never holds a quote, and a backslash escapes nothing, so
// nothing is escaped.
void AppendParameter(std::u16string& line, const std::u16string& parameter) {
    bool separates = false;  // a plain loop, as the standard search is unrolled four times
    for (const char16_t c : parameter) separates = separates || c <= kLastSeparator;
    line += separates ? u" \"" : u" ";
    line += parameter;
    if (separates) line += u'"';
}

std::uint32_t ExitCodeOf(platform::Handle process) {
    const platform::ExitCodeAnswer answer = platform::GetProcessExitCode(process);
    // Without the setup program's own code, only a failure code is safe to report.
    return answer.succeeded ? answer.exitCode : runtime::kExitInstallFailure;
}

// Drives that the system reports as local have no network name. Asking anyway would only load
// the network library (and on some systems the windowing library with it) to hear "not
// connected"; unknown and missing drives are still asked about.
bool IsLocalDrive(std::uint32_t driveType) {
    return driveType == platform::kDriveFixed || driveType == platform::kDriveRemovable ||
           driveType == platform::kDriveCdRom || driveType == platform::kDriveRamDisk;
}

// Whether the suspended program's image is the file the loader holds. Asked of the image's
// section where the system answers that (Windows 7 on): no rename of a path between the start and
// the check changes the answer. Elsewhere by the identity of the file at the image's path now
// (volume serial number and file index; the path may be a short form, or through another link),
// which the pins keep from being renamed. A system that cannot name a process's image (before
// Vista) gives no answer, and the program is let run: the pins are its proof.
bool IsTheHeldFile(platform::Handle process, platform::Handle copyGuard) {
    const platform::ImageMapping mapping = platform::CompareImageWithFile(process, copyGuard);
    if (mapping != platform::ImageMapping::kNotAsked) {
        return mapping == platform::ImageMapping::kSameFile;
    }
    const platform::ImageAnswer image = platform::ProcessImageIdentity(process);
    if (!image.available) return true;
    const platform::FileIdentity held = platform::IdentityOf(copyGuard);
    return image.known && held.known && image.identity.volume == held.volume &&
           image.identity.index == held.index;
}

// Whether a process still runs the held copy: one of the copy's file name whose image is the
// copy, or that cannot be told apart from it (one the loader may not open or ask, such as an
// instance that the system's elevation service started for another account, or any where
// Windows cannot name a process's image). Processes of other files are not waited for: the
// loader, which bears the package's name, or an application the setup program opened at its end.
bool TheCopyStillRuns(const std::u16string& copyName, const platform::FileIdentity& held) {
    const platform::NamedProcesses found = platform::FindProcessesNamed(copyName);
    // Without a list nothing is known to run it: the wait ends, as it did before processes were
    // looked for.
    if (!found.listed) return false;
    if (found.count > platform::kNamedProcessCapacity) return true;
    for (std::uint32_t i = 0; i < found.count; ++i) {
        const platform::ImageAnswer& image = found.images[i];
        if (!image.known ||
            (image.identity.volume == held.volume && image.identity.index == held.index)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::u16string UniversalPathOf(const std::u16string& path) {
    if (path.size() < 2 || path[1] != u':') return path;
    if (IsLocalDrive(platform::GetDriveType(path.substr(0, 2) + u"\\"))) return path;
    platform::UniversalNameAnswer answer =
        platform::GetUniversalName(path, kUniversalNameBufferBytes);
    return answer.result == 0 ? std::move(answer.universalName) : path;
}

bool IsAdministrator() {
    const platform::AdministratorAnswer answer = platform::AskAdministratorMembership();
    return answer.sidAllocated && answer.functionFound && answer.callSucceeded && answer.isMember;
}

std::u16string BuildSetupParameters(const CommandLine& commandLine,
                                    std::u16string_view authorParameters, std::u16string* added) {
    const std::vector<std::u16string>& parameters = commandLine.Parameters();
    std::u16string setupParameters = u"\"" + UniversalPathOf(parameters[0]) + u"\"";
    const std::size_t addedAt = setupParameters.size();
    for (std::size_t position = 0;;) {
        const ParameterRead parameter = NextParameter(authorParameters, position);
        if (parameter.text.empty()) break;
        position = parameter.end;
        // The run's parameter it is, searched with a plain loop; 0 (the own path): none.
        std::size_t given = parameters.size() - 1;
        while (given > 0 && !SameSwitch(parameters[given], parameter.text)) --given;
        if (given == 0) AppendParameter(setupParameters, parameter.text);
    }
    if (added != nullptr)
        added->assign(setupParameters.data() + addedAt, setupParameters.size() - addedAt);
    for (std::size_t i = 1; i < parameters.size(); ++i) {
        AppendParameter(setupParameters, parameters[i]);
    }
    return setupParameters;
}

ShellStartChoice ChooseShellStart(std::uint8_t elevationMode, bool silent) {
    if (!silent || elevationMode == package::kElevationNoAdmin) return {u"open", true};
    if (elevationMode == package::kElevationRunAs) return {kRunAs, false};
    return {u"open", false};
}

runtime::Outcome<std::uint32_t> LaunchSetupProgram(
    const CommandLine& commandLine, std::u16string& parameters, const std::u16string& copyPath,
    platform::OwnedFile&& copyGuard, std::uint32_t windowsMajorVersion, std::uint8_t elevationMode,
    std::uint32_t detachedFileSize, bool& copyStays) {
    std::u16string setupParameters = BuildSetupParameters(commandLine, parameters, &parameters);
    // A failed or detached start leaves the copy; every other end removes it.
    copyStays = true;

    // The setup program's current folder is the package's: relative paths given to it, and
    // files shipped beside the package, resolve there. It is taken out of the program's DLL
    // search instead, where Windows passes that on to the programs a process starts.
    platform::RemoveCurrentFolderFromDllSearch();
    platform::StartAnswer started;
    runtime::RunFacts& run = runtime::CurrentRun();
    if (!parameters.empty()) run.parametersAdded = {parameters.data() + 1, parameters.size() - 1};
    const bool direct = windowsMajorVersion < kFirstElevatingVersion || IsAdministrator();
    if (direct) {
        // Before Vista nothing is elevated; from it on, the loader's token already is.
        run.elevated = windowsMajorVersion >= kFirstElevatingVersion;
        const std::u16string setupLine = u"\"" + copyPath + u"\" " + setupParameters;
        if (!FitsOnACommandLine(setupLine.size())) return FailStart(kTooLong);
        started = platform::StartDirectlySuspended(setupLine, FolderOf(commandLine.OwnPath()));
    } else {
        const ShellStartChoice choice =
            ChooseShellStart(elevationMode, commandLine.HasSilentSwitch());
        if (choice.appendNoAdmin) setupParameters += kNoAdmin;
        run.elevated = choice.verb == kRunAs;
        // The shell starts the program with the line "PATH" PARAMETERS: the copy's path in
        // quotes, a blank, and the parameters as given (for the verbs open and runas alike, and
        // so does wine, which cuts a longer line short without a word). That line must fit.
        const std::size_t lineLength = 1 + copyPath.size() + 1 + 1 + setupParameters.size();
        if (!FitsOnACommandLine(lineLength)) return FailStart(kTooLong);
        // No image check is possible here: the shell gives a process handle only once the
        // program runs. The pins on the copy's folders are the proof instead.
        started = platform::StartThroughShell(choice.verb, copyPath, setupParameters);
    }
    platform::OwnedProcess process(started.process);
    {
        // The loader never uses the program's first thread (the shell gives none): it goes once
        // the program runs.
        platform::OwnedThread thread(started.thread);
        if (!started.succeeded) return FailStart(started);
        if (direct && !IsTheHeldFile(process.get(), copyGuard.get())) {
            // Not the program that was proven: it never runs a single instruction. Nothing of
            // the loader's holds the copy as it is deleted.
            platform::EndProcess(process.get(), runtime::kExitTempUnwritable);
            thread.Close();
            process.Close();
            copyGuard.Close();
            platform::DeleteFile(copyPath);
            copyStays = false;
            return runtime::Fatal(runtime::FatalMessage::kTemporaryCopy);
        }
        if (direct && !platform::ResumeThread(thread.get())) {
            platform::EndProcess(process.get(), runtime::kExitInstallFailure);
            return FailStart(platform::StartAnswer{});
        }
    }
    run.started = true;
    run.detached = detachedFileSize != 0;
    if (detachedFileSize != 0) return runtime::kExitSuccess;
    // The hold stays while the program runs: nobody can swap the file it may start again (as a
    // setup program that elevates itself does). It shares reading, as the program may open its
    // own file sharing nothing but reading.
    platform::WaitForProcess(process.get());
    const std::uint32_t exitCode = ExitCodeOf(process.get());
    process.Close();
    // A setup program may start its own file again and end at once, as self-elevating ones do:
    // the hold, the pins and the copy stay until no process runs the copy any more.
    const platform::FileIdentity held = platform::IdentityOf(copyGuard.get());
    const std::u16string copyName = FileNameOf(copyPath);
    while (TheCopyStillRuns(copyName, held)) platform::Pause(kCopyProcessPollMs);
    copyGuard.Close();  // the hold denies the deletion
    platform::DeleteFile(copyPath);
    copyStays = false;
    return exitCode;
}

}  // namespace handoff
