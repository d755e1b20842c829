// The commands of stubpack, each in a file of its own, and what they share: how they report a
// bad command line or a refusal, and the exit code of the loader's verdict.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli_arguments.h"
#include "file_io.h"
#include "package_reader.h"

namespace stubpack {

// Each takes the arguments after the command's name; results go to `out`, errors and progress
// to `err`. They return the exit code.
int RunBuild(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);
int RunInspect(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);
int RunVerify(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);
int RunExtract(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);

// How a command is called: its name, the options it knows and its help text.
struct CommandSpec {
    std::string_view name;
    std::span<const KnownOption> options;
    std::string_view help;
};
// The command's arguments, or nullopt when nothing is left to do: its help and the exit codes
// shown on `out` for --help (`exitCode` 0), or a bad command line said on `err` (2).
std::optional<ParsedArguments> ParseCommand(const CommandSpec& command,
                                            std::span<const std::string> arguments,
                                            std::ostream& out, std::ostream& err, int& exitCode);

// "stubpack COMMAND: MESSAGE" and the hint to --help: exit code 2.
int UsageError(std::ostream& err, std::string_view command, const std::string& message);
// "stubpack COMMAND: MESSAGE": exit code 2.
int Refused(std::ostream& err, std::string_view command, const std::string& message);
int ExitCodeOf(LoaderVerdict verdict);

struct NamedInput {
    std::string option;
    std::string path;
};
// Writing over an input would destroy it (and read it while it is being replaced): refused when
// the output is the same file as any input, whatever name either has.
Status RefuseOutputAmongInputs(const std::string& output, const std::vector<NamedInput>& inputs);

// Opens the package named by the single positional argument.
Result<std::unique_ptr<io::InputFile>> OpenPackage(const ParsedArguments& parsed);

}  // namespace stubpack
