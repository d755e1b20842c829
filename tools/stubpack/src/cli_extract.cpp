#include <memory>

#include "cli.h"
#include "cli_commands.h"
#include "cli_help.h"
#include "report.h"

namespace stubpack {

int RunExtract(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
    static constexpr KnownOption kOptions[] = {{"--variant", true}, {"--output", true}};
    int exitCode = kExitSuccess;
    const auto parsed =
        ParseCommand({"extract", kOptions, kExtractHelp}, arguments, out, err, exitCode);
    if (!parsed) return exitCode;
    const auto variant = parsed->Get("--variant");
    if (!variant) return UsageError(err, "extract", "--variant 32|64 is missing");
    if (*variant != "32" && *variant != "64") {
        return UsageError(err, "extract", "--variant: \"" + *variant + "\" is not 32 or 64");
    }
    const auto output = parsed->Get("--output");
    if (!output || output->empty()) return UsageError(err, "extract", "-o FILE is missing");
    auto package = OpenPackage(*parsed);
    if (!package) return UsageError(err, "extract", package.error().message);
    const std::string& name = parsed->positional.front();
    if (auto ok = RefuseOutputAmongInputs(*output, {{"PKG", name}}); !ok) {
        return Refused(err, "extract", ok.error().message);
    }

    // The output is created with the first decoded piece and written as the pieces come: a
    // package the loader refuses leaves none.
    std::unique_ptr<io::OutputFile> file;
    const auto write = [&](std::span<const std::uint8_t> piece) -> Status {
        if (!file) {
            auto created = io::OutputFile::Create(*output);
            if (!created) return created.error();
            file = std::move(*created);
        }
        return file->Write(piece);
    };
    const Extraction extraction = ExtractSetupProgram(**package, *variant == "64", write);
    switch (extraction.outcome) {
        case Extraction::Outcome::kAbsent:
            err << "stubpack extract: " << name << ": " << extraction.problem << "\n";
            return kExitNoVariant;
        case Extraction::Outcome::kRefused:
            err << "stubpack extract: " << name << ": " << extraction.problem << "\n"
                << "stubpack extract: the loader shows: " << LoaderMessage(extraction.verdict)
                << "\n";
            return ExitCodeOf(extraction.verdict);
        case Extraction::Outcome::kNotWritten:
            return Refused(err, "extract", extraction.problem);
        case Extraction::Outcome::kExtracted:
            break;
    }
    // An empty program: no piece came, so the file is created now.
    if (auto written = write({}); !written) return Refused(err, "extract", written.error().message);
    if (auto committed = file->Commit(); !committed) {
        return Refused(err, "extract", committed.error().message);
    }
    out << *output << ": " << extraction.size << " bytes\n";
    return kExitSuccess;
}

}  // namespace stubpack
