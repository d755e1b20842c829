#include "cli.h"
#include "cli_commands.h"
#include "cli_help.h"
#include "report.h"

namespace stubpack {

int RunVerify(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
    static constexpr KnownOption kOptions[] = {{"--json", false}};
    int exitCode = kExitSuccess;
    const auto parsed =
        ParseCommand({"verify", kOptions, kVerifyHelp}, arguments, out, err, exitCode);
    if (!parsed) return exitCode;
    auto package = OpenPackage(*parsed);
    if (!package) return UsageError(err, "verify", package.error().message);
    const std::string& name = parsed->positional.front();
    const PackageReport report = VerifyPackage(**package);
    const bool json = parsed->Has("--json");
    if (json) {
        out << RenderChecksJson(name, report);
    } else {
        for (const CheckResult& check : report.checks) {
            out << "  " << CheckStateName(check.state) << "  " << check.name << ": " << check.detail
                << "\n";
        }
    }
    if (report.verdict == LoaderVerdict::kAccepted) {
        if (!json) out << name << ": the loader accepts the package\n";
        return kExitSuccess;
    }
    for (const CheckResult& check : report.checks) {
        if (check.state != CheckState::kFailed) continue;
        err << "stubpack verify: " << name << ": " << check.name << ": " << check.detail << "\n";
        break;
    }
    if (report.verdict == LoaderVerdict::kNotStartable) {
        err << "stubpack verify: Windows does not start the package: its loader image is "
               "damaged\n";
    } else {
        err << "stubpack verify: the loader shows: " << LoaderMessage(report.verdict) << "\n";
    }
    if (!report.hint.empty()) err << "stubpack verify: hint: " << report.hint << "\n";
    return ExitCodeOf(report.verdict);
}

}  // namespace stubpack
