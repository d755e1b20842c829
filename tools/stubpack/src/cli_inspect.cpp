#include "cli.h"
#include "cli_commands.h"
#include "cli_help.h"
#include "report.h"

namespace stubpack {

int RunInspect(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
    static constexpr KnownOption kOptions[] = {{"--json", false}};
    int exitCode = kExitSuccess;
    const auto parsed =
        ParseCommand({"inspect", kOptions, kInspectHelp}, arguments, out, err, exitCode);
    if (!parsed) return exitCode;
    auto package = OpenPackage(*parsed);
    if (!package) return UsageError(err, "inspect", package.error().message);
    PackageReport report = InspectPackage(**package);
    const std::string& name = parsed->positional.front();
    // A file that cannot be read to its end still gets its report, with null digests.
    if (parsed->Has("--json")) static_cast<void>(AddDigests(**package, report));
    out << (parsed->Has("--json") ? RenderReportJson(name, report)
                                  : RenderReportText(name, report));
    return kExitSuccess;
}

}  // namespace stubpack
