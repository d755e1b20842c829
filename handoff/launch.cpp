#include "handoff/launch.h"

#include "handoff/command_line.h"
#include "loader/exit_codes.h"
#include "loader/fatal_error.h"
#include "platform/platform.h"

namespace handoff {
namespace {

constexpr std::uint32_t kUniversalNameBufferBytes = 2000;
constexpr std::uint32_t kFirstElevatingVersion = 6;  // Windows Vista
constexpr std::uint8_t kElevateWhenSilent = 1;
constexpr std::uint8_t kNeverElevate = 2;
constexpr char16_t kNoAdmin[] = u" /noadmin";

void ReleaseGuard(const extract::TemporaryCopy& copy) {
    if (copy.guard != platform::kInvalidHandle) platform::CloseHandle(copy.guard);
}

[[noreturn]] void FailStart(const extract::TemporaryCopy& copy, const platform::StartAnswer& answer) {
    ReleaseGuard(copy);
    loader::ShowFatalError(loader::FatalMessage::kStartFailure,
                           answer.error != 0 ? answer.error : loader::kExitInstallFailure);
}

std::uint32_t ExitCodeOf(platform::Handle process) {
    const platform::ExitCodeAnswer answer = platform::GetProcessExitCode(process);
    // Without the setup program's own code, only a failure code is safe to report.
    return answer.succeeded ? answer.exitCode : loader::kExitInstallFailure;
}

// Drives that the system reports as local have no network name. Asking anyway would only load
// the network library (and on some systems the windowing library with it) to hear "not
// connected"; unknown and missing drives are still asked about.
bool IsLocalDrive(std::uint32_t driveType) {
    return driveType == platform::kDriveFixed || driveType == platform::kDriveRemovable ||
           driveType == platform::kDriveCdRom || driveType == platform::kDriveRamDisk;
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

std::u16string BuildSetupParameters() {
    std::u16string parameters = u"\"" + UniversalPathOf(ParameterAt(0)) + u"\"";
    const int count = ParameterCount();
    for (int i = 1; i <= count; ++i) {
        const std::u16string parameter = ParameterAt(i);
        // Only a space leads to quotes; a parameter never holds a quote, so nothing is escaped.
        if (parameter.find(u' ') != std::u16string::npos) {
            parameters += u" \"" + parameter + u"\"";
        } else {
            parameters += u" " + parameter;
        }
    }
    return parameters;
}

bool HasSilentSwitch() {
    for (int i = ParameterCount(); i >= 1; --i) {
        const std::u16string parameter = ParameterAt(i);
        if (SameSwitch(parameter, u"/silent") || SameSwitch(parameter, u"/s")) return true;
    }
    return false;
}

ShellStartChoice ChooseShellStart(std::uint8_t elevationMode, bool silent) {
    if (!silent || elevationMode == kNeverElevate) return {u"open", true};
    if (elevationMode == kElevateWhenSilent) return {u"runas", false};
    return {u"open", false};
}

std::uint32_t LaunchSetupProgram(const extract::TemporaryCopy& temporaryCopy,
                                 std::uint32_t windowsMajorVersion, std::uint8_t elevationMode,
                                 std::uint32_t detachedFileSize) {
    std::u16string setupParameters = BuildSetupParameters();

    platform::StartAnswer started;
    if (windowsMajorVersion < kFirstElevatingVersion || IsAdministrator()) {
        const std::u16string commandLine = u"\"" + temporaryCopy.path + u"\" " + setupParameters;
        started = platform::StartDirectly(commandLine, FolderOf(ParameterAt(0)));
        if (!started.succeeded) FailStart(temporaryCopy, started);
        // The loader never uses the program's first thread.
        platform::CloseHandle(started.thread);
    } else {
        const ShellStartChoice choice = ChooseShellStart(elevationMode, HasSilentSwitch());
        if (choice.appendNoAdmin) setupParameters += kNoAdmin;
        started = platform::StartThroughShell(choice.verb, temporaryCopy.path, setupParameters);
        if (!started.succeeded) FailStart(temporaryCopy, started);
    }
    ReleaseGuard(temporaryCopy);
    if (detachedFileSize != 0) {
        platform::CloseHandle(started.process);
        return loader::kExitSuccess;
    }
    platform::WaitForProcess(started.process);
    const std::uint32_t exitCode = ExitCodeOf(started.process);
    platform::CloseHandle(started.process);
    platform::DeleteFile(temporaryCopy.path);
    return exitCode;
}

}  // namespace handoff
