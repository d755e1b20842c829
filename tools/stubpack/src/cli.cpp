#include "cli.h"

#include <exception>
#include <iostream>
#include <span>
#include <string_view>

#include "cli_commands.h"
#include "cli_help.h"
#include "text.h"

#ifndef STUBPACK_VERSION
#define STUBPACK_VERSION "0.0.0"
#endif

namespace stubpack {

int RunCommandLine(const std::vector<std::string>& arguments, std::ostream& out,
                   std::ostream& err) {
    if (arguments.empty()) {
        err << kMainHelp;
        return kExitUsage;
    }
    const std::string& command = arguments.front();
    const std::span<const std::string> rest(arguments.data() + 1, arguments.size() - 1);
    if (command == "--help" || command == "-h" || command == "help") {
        out << kMainHelp << kExitCodesHelp;
        return kExitSuccess;
    }
    if (command == "--version") {
        out << "stubpack " << STUBPACK_VERSION << "\n";
        return kExitSuccess;
    }
    if (command == "build") return RunBuild(rest, out, err);
    if (command == "inspect") return RunInspect(rest, out, err);
    if (command == "verify") return RunVerify(rest, out, err);
    if (command == "extract") return RunExtract(rest, out, err);
    static constexpr std::string_view kCommands[] = {"build", "inspect", "verify", "extract"};
    err << "stubpack: unknown command \"" << command << "\""
        << SuggestName(command, kCommands, "the commands are") << "\nTry 'stubpack --help'.\n";
    return kExitUsage;
}

int RunMain(const std::vector<std::string>& arguments) {
    try {
        const int exitCode = RunCommandLine(arguments, std::cout, std::cerr);
        // A report that could not be written in full (standard output a closed pipe) is a
        // failure, even where the work itself was done.
        if (!std::cout.flush()) {
            std::cerr << "stubpack: standard output cannot be written (a closed pipe?)\n";
            return exitCode == kExitSuccess ? kExitUsage : exitCode;
        }
        return exitCode;
    } catch (const std::exception& error) {
        std::cerr << "stubpack: " << error.what() << "\n";
    } catch (...) {
        std::cerr << "stubpack: unexpected failure\n";
    }
    return kExitUsage;
}

}  // namespace stubpack
