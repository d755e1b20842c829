#include <cstdio>

#include "cli.h"
#include "cli_commands.h"
#include "cli_help.h"
#include "cli_progress.h"
#include "embedded_loader.h"
#include "installer_recognition.h"
#include "loader_capabilities.h"
#include "options.h"
#include "package/loader_capabilities.h"
#include "package_builder.h"
#include "package_reader.h"
#include "report.h"
#include "runtime/fatal_messages.h"
#include "text.h"

namespace stubpack {

namespace {

// A message text given as @FILE can be at most 65,535 code units, which is at most four bytes
// each in UTF-8; anything larger is refused without reading it.
constexpr std::uint64_t kMaxTextFileSize = 4 * 65535 + 3;
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

constexpr KnownOption kBuildOptions[] = {
    {"--output", true},
    {"--loader", true},
    {"--setup32", true},
    {"--setup64", true},
    {"--refuse-64bit", false},
    {"--systems", true},
    {"--win10-releases", true},
    {"--elevation", true},
    {"--wrong-arch-text", true},
    {"--unsupported-text", true},
    {"--silent-parameters", true},
    {"--passive-parameters", true},
    {"--append", true},
    {"--crc-cover", true},
    {"--detached", false},
    {"--format", true},
    {"--preset", true},
    {"--dict", true},
    {"--lc", true},
    {"--lp", true},
    {"--pb", true},
    {"--end-marker", false},
    {"--allow-any-setup", false},
    {"--quiet", false},
    {"--json", false},
    {"--icon", true},
    {"--version-info", true, true},
    {"--identity-from", true},
    {"--version-numbers", true},
};

// The build options that name an input file.
constexpr std::string_view kBuildInputOptions[] = {"--loader", "--setup32", "--setup64",
                                                   "--append", "--icon",    "--identity-from"};

// The text of --wrong-arch-text or --unsupported-text: the value itself, or @FILE's content.
Result<std::u16string> LoadText(const ParsedArguments& parsed, std::string_view option) {
    const auto value = parsed.Get(option);
    if (!value) return std::u16string();
    std::string utf8 = *value;
    if (utf8.starts_with('@')) {
        auto content = io::ReadWholeFile(utf8.substr(1), kMaxTextFileSize);
        if (!content) return MakeError(std::string(option) + " " + content.error().message);
        utf8.assign(content->begin(), content->end());
        if (utf8.starts_with(kUtf8ByteOrderMark)) utf8.erase(0, kUtf8ByteOrderMark.size());
    }
    return PackageText(utf8, option);
}

// The setup programs, the loader and the appended data.
Status ReadInputs(const ParsedArguments& parsed, BuildRequest& request) {
    if (!parsed.positional.empty()) {
        return MakeError("unexpected argument \"" + parsed.positional.front() + "\"");
    }
    const auto output = parsed.Get("--output");
    if (!output || output->empty()) return MakeError("-o OUT is missing");
    request.outputPath = *output;
    request.loaderPath = parsed.Get("--loader");
    request.setup32Path = parsed.Get("--setup32");
    request.setup64Path = parsed.Get("--setup64");
    if (!request.setup32Path && !request.setup64Path) {
        return MakeError("no setup program: give --setup32, --setup64 or both");
    }
    request.refuse64Bit = parsed.Has("--refuse-64bit");
    if (request.refuse64Bit && request.setup64Path) {
        return MakeError("--refuse-64bit and --setup64 exclude each other");
    }
    request.appendPath = parsed.Get("--append");
    request.allowAnySetup = parsed.Has("--allow-any-setup");
    return Success();
}

// The supported systems, the Windows 10 releases and the elevation mode.
Status ReadRequirements(const ParsedArguments& parsed, BuildRequest& request) {
    if (const auto systems = parsed.Get("--systems")) {
        auto bits = ParseSystems(*systems);
        if (!bits) return bits.error();
        request.supportedSystems = *bits;
    }
    if (const auto releases = parsed.Get("--win10-releases")) {
        auto range = ParseWin10Releases(*releases);
        if (!range) return range.error();
        request.win10Releases = *range;
    }
    if (const auto elevation = parsed.Get("--elevation")) {
        auto mode = ParseElevationMode(*elevation);
        if (!mode) return mode.error();
        request.elevationMode = *mode;
    }
    return Success();
}

// The two message texts, the CRC's cover and --detached.
Status ReadMessagesAndIntegrity(const ParsedArguments& parsed, BuildRequest& request) {
    auto wrongArchitecture = LoadText(parsed, "--wrong-arch-text");
    if (!wrongArchitecture) return wrongArchitecture.error();
    request.wrongArchitectureText = std::move(*wrongArchitecture);
    auto unsupported = LoadText(parsed, "--unsupported-text");
    if (!unsupported) return unsupported.error();
    request.unsupportedSystemText = std::move(*unsupported);
    if (const auto cover = parsed.Get("--crc-cover")) {
        auto parsedCover = ParseCrcCover(*cover);
        if (!parsedCover) return parsedCover.error();
        request.crcCover = *parsedCover;
    }
    request.detached = parsed.Has("--detached");
    return Success();
}

// The setup program's own parameters for unattended and for passive runs, where given.
Status ReadInstallerParameters(const ParsedArguments& parsed, BuildRequest& request) {
    const std::pair<const char*, std::optional<std::u16string>*> kinds[] = {
        {"--silent-parameters", &request.silentParameters},
        {"--passive-parameters", &request.passiveParameters}};
    for (const auto& [option, target] : kinds) {
        const auto value = parsed.Get(option);
        if (!value) continue;
        auto text = InstallerParametersText(*value, option);
        if (!text) return text.error();
        *target = std::move(*text);
    }
    return Success();
}

Status ReadCompression(const ParsedArguments& parsed, BuildRequest& request) {
    if (const auto format = parsed.Get("--format")) {
        auto form = ParseStreamForm(*format);
        if (!form) return form.error();
        request.lzma.form = *form;
    }
    if (const auto preset = parsed.Get("--preset")) {
        auto parsedPreset = ParsePreset(*preset);
        if (!parsedPreset) return parsedPreset.error();
        request.lzma.preset = *parsedPreset;
    }
    if (const auto dict = parsed.Get("--dict")) {
        auto size = ParseSize(*dict, kMaxDictionarySize, "--dict");
        if (!size) return size.error();
        request.lzma.dictionarySize = static_cast<std::uint32_t>(*size);
    }
    const std::pair<const char*, std::optional<std::uint32_t>*> bits[] = {
        {"--lc", &request.lzma.lc}, {"--lp", &request.lzma.lp}, {"--pb", &request.lzma.pb}};
    for (const auto& [option, target] : bits) {
        if (const auto value = parsed.Get(option)) {
            auto number = ParseNumber(*value, 8, option);
            if (!number) return number.error();
            *target = static_cast<std::uint32_t>(*number);
        }
    }
    request.lzma.endMarker = parsed.Has("--end-marker");
    return Success();
}

void ReadIdentity(const ParsedArguments& parsed, BuildRequest& request) {
    request.identity.iconPath = parsed.Get("--icon");
    request.identity.sourcePath = parsed.Get("--identity-from");
    if (const auto found = parsed.lists.find("--version-info"); found != parsed.lists.end()) {
        request.identity.versionInfo = found->second;
    }
    request.identity.versionNumbers = parsed.Get("--version-numbers");
}

// The options in the order their errors are reported.
Result<BuildRequest> ReadBuildRequest(const ParsedArguments& parsed) {
    BuildRequest request;
    const auto steps = {ReadInputs, ReadRequirements, ReadMessagesAndIntegrity,
                        ReadInstallerParameters, ReadCompression};
    for (const auto& step : steps) {
        if (auto ok = step(parsed, request); !ok) return ok.error();
    }
    ReadIdentity(parsed, request);
    return request;
}

// Every file the build reads, by the option that names it.
std::vector<NamedInput> NamedInputs(const ParsedArguments& parsed) {
    std::vector<NamedInput> inputs;
    for (const std::string_view option : kBuildInputOptions) {
        if (const auto path = parsed.Get(option)) inputs.push_back({std::string(option), *path});
    }
    for (const std::string_view option : {"--wrong-arch-text", "--unsupported-text"}) {
        const auto value = parsed.Get(option);
        if (value && value->starts_with('@'))
            inputs.push_back({std::string(option), value->substr(1)});
    }
    return inputs;
}

// The report of --json, read back from disk: it describes the bytes that were written.
int PrintWrittenPackage(const std::string& path, std::ostream& out, std::ostream& err) {
    auto written = io::InputFile::Open(path);
    if (!written) return Refused(err, "build", written.error().message);
    PackageReport report = InspectPackage(**written);
    if (auto digests = AddDigests(**written, report); !digests) {
        return Refused(err, "build", path + " was written, but " + digests.error().message);
    }
    out << RenderWrittenJson(path, report);
    return kExitSuccess;
}

// The one-line summary: sizes, compression and CRC.
void PrintSummary(const std::string& path, const BuildSummary& summary, std::ostream& out) {
    const PackagePlan& plan = summary.plan;
    out << path << ": " << plan.minimumFileSize << " bytes";
    for (const bool is64Bit : {false, true}) {
        const package::VariantRecord& record =
            is64Bit ? summary.packageHeader.Setup64 : summary.packageHeader.Setup32;
        if (!IsPresent(record, is64Bit)) continue;
        out << (is64Bit ? ", 64-bit " : ", 32-bit ") << record.UnpackedSize << " -> "
            << record.PackedSize;
    }
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%08X", plan.loaderHeader.CrcValue);
    out << ", CRC " << crc << " over " << plan.loaderHeader.CrcLength << " bytes\n";
}

// The capability bits of the loader image the package is built on; an image that cannot be
// read counts as one that reads everything, the build itself then says what is wrong with it.
std::uint32_t LoaderCapabilities(const std::optional<std::string>& loaderPath) {
    if (!loaderPath) return ReadLoaderCapabilities(EmbeddedLoaderImage());
    auto image = io::ReadWholeFile(*loaderPath, std::uint64_t{1} << 31);
    return image ? ReadLoaderCapabilities(*image) : ~std::uint32_t{0};
}

// Where the package can refuse and has no text of its own for it, its users see the loader's
// (or, from a loader image older than those texts, an empty box).
void WarnOfMissingTexts(const package::PackageHeader& header, bool builtInShown,
                        std::ostream& err) {
    const auto shown = [builtInShown](std::u16string_view text) {
        return builtInShown ? "the loader shows its own, \"" + Utf16ToUtf8(text) + "\""
                            : std::string(
                                  "the loader image is older than the loader's own texts: "
                                  "a refusal shows an empty box");
    };
    if (header.WrongArchitectureMessage.TextLength == 0 && CanRefuseArchitecture(header)) {
        err << "stubpack build: warning: the package refuses "
            << (header.Setup32.Offset == package::kNoVariant ? "32" : "64")
            << "-bit Windows and has no --wrong-arch-text: "
            << shown(BuiltInWrongArchitectureText(header)) << "\n";
    }
    if (header.UnsupportedSystemMessage.TextLength == 0 && CanRefuseSystem(header)) {
        err << "stubpack build: warning: the package refuses some versions of Windows and has no "
               "--unsupported-text: "
            << shown(runtime::kUnsupportedSystemText) << "\n";
    }
}

// Without --silent-parameters: the silent parameters of the installer the setup programs are,
// where stubpack recognises it. Returns the line that says what was recognised and set (empty
// where a setup program cannot be opened: the build then names the problem). Errors: the two
// setup programs are not the same kind of installer.
Result<std::string> RecogniseSetupPrograms(BuildRequest& request) {
    std::vector<std::unique_ptr<io::InputFile>> files;
    std::vector<LabelledProgram> programs;
    for (const auto& [path, label] : {std::pair{&request.setup32Path, "32-bit setup program"},
                                      std::pair{&request.setup64Path, "64-bit setup program"}}) {
        if (!*path) continue;
        auto file = io::InputFile::Open(**path);
        if (!file) return std::string();
        programs.push_back({label, file->get()});
        files.push_back(std::move(*file));
    }
    auto choice = ChooseSilentParameters(programs);
    if (!choice) return choice.error();
    if (choice->parameters &&
        (LoaderCapabilities(request.loaderPath) & package::kReadsExtensionTable) == 0) {
        return choice->line.substr(0, choice->line.find(':')) + ", but the loader image " +
               *request.loaderPath +
               " does not read the installer's parameters: under /quiet the package passes "
               "only the run's own parameters to the setup program";
    }
    request.silentParameters = std::move(choice->parameters);
    return choice->line;
}

}  // namespace

int RunBuild(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
    int exitCode = kExitSuccess;
    const auto parsed =
        ParseCommand({"build", kBuildOptions, kBuildHelp}, arguments, out, err, exitCode);
    if (!parsed) return exitCode;
    auto request = ReadBuildRequest(*parsed);
    if (!request) return Refused(err, "build", request.error().message);
    if (auto ok = RefuseOutputAmongInputs(request->outputPath, NamedInputs(*parsed)); !ok) {
        return Refused(err, "build", ok.error().message);
    }
    std::string recognised;
    if (!request->silentParameters) {
        auto line = RecogniseSetupPrograms(*request);
        if (!line) return Refused(err, "build", line.error().message);
        recognised = std::move(*line);
    }

    ProgressLine progress(err, parsed->Has("--quiet")        ? ProgressLine::Mode::kOff
                               : io::IsErrorOutputTerminal() ? ProgressLine::Mode::kTerminal
                                                             : ProgressLine::Mode::kLines);
    // Progress that could not be written (standard error a closed pipe: SIGPIPE is ignored, the
    // write fails) makes the build a failed one, which leaves nothing behind.
    request->stillWanted = [&err]() -> Status {
        if (err) return Success();
        return MakeError(
            "standard error cannot be written (a closed pipe?): the package is "
            "not written");
    };
    auto summary = BuildPackage(
        *request, [&](std::string_view label, std::uint64_t consumed, std::uint64_t total) {
            progress.Report(label, consumed, total);
        });
    progress.Finish();
    if (!summary) return Refused(err, "build", summary.error().message);
    if (!summary->notice.empty()) err << "stubpack build: " << summary->notice << "\n";
    if (!recognised.empty()) err << "stubpack build: " << recognised << "\n";
    WarnOfMissingTexts(summary->packageHeader,
                       ShowsBuiltInTexts(LoaderCapabilities(request->loaderPath)), err);

    if (parsed->Has("--json")) return PrintWrittenPackage(request->outputPath, out, err);
    PrintSummary(request->outputPath, *summary, out);
    return kExitSuccess;
}

}  // namespace stubpack
