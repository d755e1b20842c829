#include "cli_commands.h"

#include "cli.h"
#include "cli_help.h"

namespace stubpack {

std::optional<ParsedArguments> ParseCommand(const CommandSpec& command,
                                            std::span<const std::string> arguments,
                                            std::ostream& out, std::ostream& err, int& exitCode) {
    auto parsed = ParseArguments(arguments, command.options);
    if (!parsed) {
        exitCode = UsageError(err, command.name, parsed.error().message);
        return std::nullopt;
    }
    if (parsed->help) {
        out << command.help << kExitCodesHelp;
        exitCode = kExitSuccess;
        return std::nullopt;
    }
    return std::move(*parsed);
}

int UsageError(std::ostream& err, std::string_view command, const std::string& message) {
    err << "stubpack " << command << ": " << message << "\n"
        << "Try 'stubpack " << command << " --help'.\n";
    return kExitUsage;
}

int Refused(std::ostream& err, std::string_view command, const std::string& message) {
    err << "stubpack " << command << ": " << message << "\n";
    return kExitUsage;
}

int ExitCodeOf(LoaderVerdict verdict) {
    switch (verdict) {
        case LoaderVerdict::kAccepted:
            return kExitSuccess;
        case LoaderVerdict::kReadError:
            return kExitReadError;
        case LoaderVerdict::kTruncated:
            return kExitTruncated;
        case LoaderVerdict::kNotStartable:
            return kExitNotStartable;
    }
    return kExitReadError;
}

Status RefuseOutputAmongInputs(const std::string& output, const std::vector<NamedInput>& inputs) {
    const std::optional<io::FileIdentity> written = io::IdentityOf(output);
    if (!written) return Success();
    for (const NamedInput& input : inputs) {
        if (io::IdentityOf(input.path) == written) {
            return MakeError("the output " + output + " is the same file as " + input.option + " " +
                             input.path + ": choose another output");
        }
    }
    return Success();
}

Result<std::unique_ptr<io::InputFile>> OpenPackage(const ParsedArguments& parsed) {
    if (parsed.positional.empty()) return MakeError("PKG is missing");
    if (parsed.positional.size() > 1) {
        return MakeError("unexpected argument \"" + parsed.positional[1] + "\"");
    }
    return io::InputFile::Open(parsed.positional.front());
}

}  // namespace stubpack
