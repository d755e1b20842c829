#include "cli.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <string_view>

#include "file_io.h"
#include "options.h"
#include "package_builder.h"
#include "package_reader.h"
#include "report.h"
#include "text.h"

#ifndef STUBPACK_VERSION
// Used when the build does not define the macro. A definition must be a string literal, because
// --version prints it as text.
#define STUBPACK_VERSION "0.0.0"
#endif

namespace stubpack {
namespace {

// A message text given as @FILE can be at most 65,535 code units, which is at most four bytes
// each in UTF-8; anything larger is refused without reading it.
constexpr std::uint64_t kMaxTextFileSize = 4 * 65535 + 3;
// These three bytes are the + 3 in the limit above, 4 * 65535 + 3 = 262,143, so a text of the
// greatest length still fits with its mark.
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
// Counted separately for each label that ProgressLine reports, so a short second compression stays
// silent even after a long first one.
constexpr auto kProgressDelay = std::chrono::seconds(1);

constexpr std::string_view kExitCodesHelp =
    "Exit codes:\n"
    "  0  success (verify: the loader accepts the package)\n"
    "  1  the loader would refuse the package with its read-error message\n"
    "  2  bad command line or unusable input; a refused build writes nothing\n"
    "  3  the loader would refuse the package with its truncation message\n"
    "  4  extract: the package has no setup program for that variant\n"
    "  5  verify: Windows would not start the package: its loader image is damaged\n";

// Also printed on standard error, without the exit codes, when stubpack is started with no
// arguments.
constexpr std::string_view kMainHelp =
    "Usage: stubpack COMMAND [OPTIONS]\n"
    "Makes, inspects, verifies and unpacks setup packages for the stub32 loader.\n"
    "\n"
    "Commands:\n"
    "  build    -o OUT [options]           make a package from the loader and setup programs\n"
    "  inspect  PKG [--json]               show every field, the layout and the checks\n"
    "  verify   PKG [--json]               run the loader's checks and decode the programs\n"
    "  extract  PKG --variant 32|64 -o FILE  write a setup program back out\n"
    "\n"
    "  stubpack COMMAND --help   help on one command\n"
    "  stubpack --version        the version\n"
    "\n";

constexpr std::string_view kBuildHelp =
    "Usage: stubpack build -o OUT [options]\n"
    "Makes a package: the loader's image with its loader header filled in, then the package\n"
    "header, the compressed 32-bit and 64-bit setup programs, the two message texts and the\n"
    "appended data. The same inputs always give the same bytes. OUT appears only when complete;\n"
    "a refused or failed build leaves no OUT behind (an existing OUT stays as it was).\n"
    "\n"
    "Inputs:\n"
    "  -o, --output OUT          the package to write\n"
    "  --loader FILE             the loader (default: the stub32.exe built into stubpack); a PE\n"
    "                            executable whose bytes 128 to 151 are zero and whose PE header\n"
    "                            starts at 152 or later\n"
    "  --setup32 FILE            the 32-bit setup program\n"
    "  --setup64 FILE            the 64-bit setup program (at least one of the two is needed)\n"
    "  --refuse-64bit            the package runs on 32-bit Windows only (needs --setup32,\n"
    "                            excludes --setup64)\n"
    "  --append FILE             data behind everything the loader reads; the loader never\n"
    "                            reads it, the setup program can\n"
    "  --allow-any-setup         take setup programs that are not PE executables, are empty, or\n"
    "                            are 64-bit (PE32+) in the 32-bit slot; refused otherwise\n"
    "\n"
    "Requirements:\n"
    "  --systems LIST            supported Windows versions, comma-separated, from win95, win98,\n"
    "                            winme, winnt4, win2000, winxp, winvista, win7, win8, win81,\n"
    "                            win10, winlater (every later version); default\n"
    "                            winxp,winvista,win7,win8,win81,win10,winlater\n"
    "  --win10-releases MIN-MAX  accepted Windows 10 releases, e.g. 1809-2004 (default\n"
    "                            1507-9999; a MAX of 9999 also admits releases named by a\n"
    "                            display version such as 22H2)\n"
    "  --elevation MODE          how the setup program is started on Windows Vista and later\n"
    "                            when the loader does not run elevated (default noadmin):\n"
    "    0, none                 \"open\" with the user's rights; \" /noadmin\" appended only\n"
    "                            without /silent or /s\n"
    "    1, runas                with /silent or /s \"runas\" (the elevation prompt), nothing\n"
    "                            appended; without them \"open\", \" /noadmin\" appended\n"
    "    2, noadmin              \"open\" with the user's rights, \" /noadmin\" appended, with\n"
    "                            or without /silent or /s\n"
    "                            On Windows XP and earlier, or run elevated, the loader starts\n"
    "                            it directly with its own rights and appends nothing, whatever\n"
    "                            the mode.\n"
    "\n"
    "Messages (UTF-8 text, or @FILE for the UTF-8 content of FILE; at most 65,535 UTF-16\n"
    "code units; empty or absent: no text):\n"
    "  --wrong-arch-text TEXT    shown, unchanged, when the package has no setup program for the\n"
    "                            running Windows' architecture\n"
    "  --unsupported-text TEXT   shown when the running Windows version is not supported; the\n"
    "                            loader puts the running Windows' name (e.g. \"Windows Vista\")\n"
    "                            in place of every %USER% and %user% in it\n"
    "\n"
    "Integrity:\n"
    "  --crc-cover loader|all|BYTES  what the CRC-32 protects, counted from the package header:\n"
    "                            loader (default) up to the end of the texts, all up to the end\n"
    "                            of the appended data, or exactly BYTES bytes\n"
    "  --detached                the loader starts the setup program and ends without waiting\n"
    "                            or deleting it; the file size is then checked in 32 bits only\n"
    "\n"
    "Compression (one setting for both programs):\n"
    "  --preset 0-9[e]           encoder preset (default 6); e for extra effort\n"
    "  --dict SIZE               dictionary size, e.g. 4M (default: the preset's)\n"
    "  --lc N, --lp N, --pb N    literal context bits, literal position bits, position bits\n"
    "                            (default 3, 0, 2; lc + lp at most 4, pb at most 4)\n"
    "  --end-marker              end each stream with an end marker (default: none)\n"
    "  --quiet                   no progress on standard error (shown otherwise for compressions\n"
    "                            over a second: in place on a terminal, else a line per 10 %)\n"
    "\n"
    "Output:\n"
    "  --json                    print, read back from OUT, its layout, sizes, CRC and the\n"
    "                            SHA-256 of each part and of the whole file, as one JSON object\n"
    "                            named as in inspect --json (instead of the one-line summary)\n"
    "\n"
    "Identity (what Windows shows for the package; the loader's manifest and other resources\n"
    "stay as they are):\n"
    "  --icon FILE.ico           the package's icon: every image of FILE.ico (PNG or BMP)\n"
    "  --version-info KEY=VALUE  one version string, UTF-8; repeat it for more keys, each key\n"
    "                            once. Any KEY (case-sensitive): CompanyName, FileDescription,\n"
    "                            FileVersion, ProductName, ProductVersion, LegalCopyright,\n"
    "                            LegalTrademarks, OriginalFilename, InternalName, Comments,\n"
    "                            PrivateBuild, SpecialBuild or one of the author's own. A\n"
    "                            FileVersion or ProductVersion of 1 to 4 numbers (e.g.\n"
    "                            2.1.0.7) also sets the numeric version; any other keeps its\n"
    "                            text and sets the numeric version from its leading numbers\n"
    "                            (\"2.1 beta\": 2.1.0.0, said on standard error), and without\n"
    "                            leading numbers is refused unless --version-numbers is given.\n"
    "                            Keys not given keep the loader's values (or those of\n"
    "                            --identity-from)\n"
    "  --version-numbers A.B.C.D the numeric file and product version (1 to 4 numbers of 0 to\n"
    "                            65535), whatever FileVersion and ProductVersion say\n"
    "  --identity-from FILE      the icon and version information of a PE file, typically the\n"
    "                            setup program; --icon and --version-info override its parts\n"
    "\n"
    "A package can be signed afterwards (Authenticode): the signature goes behind the minimum\n"
    "file size, where the loader does not look.\n"
    "What the setup program receives (command line, exit code): docs/setup-program.md\n"
    "\n";

// The number written after `before` in `text` (0 when there is none).
constexpr std::uint32_t NumberAfter(std::string_view text, std::string_view before) {
    // Runs at compile time for the assertion below. In "1507-9999;" the search for "1507-" leaves
    // the position on the first 9, and the loop stops at the semicolon with 9999. Rewording the
    // help so that a search text disappears gives 0 and breaks the build, which is intended to
    // keep help and constant together.
    std::uint32_t value = 0;
    std::size_t at = text.find(before);
    if (at == std::string_view::npos) return 0;
    for (at += before.size(); at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
    }
    return value;
}
// The help writes the open-ended release as a number: it must be the one the loader knows.
static_assert(NumberAfter(kBuildHelp, "1507-") == package::kOpenEndedWin10Release &&
              NumberAfter(kBuildHelp, "a MAX of ") == package::kOpenEndedWin10Release);

// A package that cannot be opened gets no report; RunInspect then ends with kExitUsage.
constexpr std::string_view kInspectHelp =
    "Usage: stubpack inspect PKG [--json]\n"
    "Shows every field of the loader header and the package header, the message texts, the\n"
    "supported systems and Windows 10 releases, the layout of the file (including bytes behind\n"
    "the minimum file size, such as a signature) and the verdict of each of the loader's\n"
    "checks, without decoding the setup programs (verify does that).\n"
    "  --json   the same as one JSON object, for scripts, with the SHA-256 of the file and\n"
    "           of each part of the layout\n"
    "Exits 0 whenever a report was made, whatever the verdict; the verdict is in the report.\n"
    "\n";

constexpr std::string_view kVerifyHelp =
    "Usage: stubpack verify PKG [--json]\n"
    "Runs the loader's checks in the loader's order: the loader header, the file size, the\n"
    "CRC-32 of the covered region, the package header, the setup programs and message texts\n"
    "the records point to; then decodes each setup program in the package to exactly its\n"
    "size. Lists each check on standard output; on a refusal prints the problem and the\n"
    "message a user of the loader would see on standard error.\n"
    "  --json   the verdict and the checks as one JSON object, named as in inspect --json\n"
    "\n";

constexpr std::string_view kExtractHelp =
    "Usage: stubpack extract PKG --variant 32|64 -o FILE\n"
    "Runs the loader's integrity checks and writes the decoded 32-bit or 64-bit setup program\n"
    "as FILE.\n"
    "  --variant 32|64   which setup program\n"
    "  -o, --output FILE where to write it\n"
    "\n";

// --- Argument parsing --------------------------------------------------------------------

struct KnownOption {
    // Matched exactly and in full; abbreviations are not accepted. The alias is replaced before
    // the search, so option tables list only the long name.
    std::string_view name;  // "--setup32"; "-o" is an alias of "--output"
    // When false, "--json=yes" is an error and the argument after the flag is left alone.
    bool takesValue;
    bool repeatable = false;  // every value is kept, in order, in ParsedArguments::lists
};

// What ParseArguments found, before any value is interpreted. A repeatable option appears in both
// maps: options shows that it was given, lists has all its values. The std::less<> comparison lets
// a string_view be looked up without first making a std::string.
struct ParsedArguments {
    std::map<std::string, std::string, std::less<>> options;             // flags map to ""
    std::map<std::string, std::vector<std::string>, std::less<>> lists;  // repeatable options
    // Arguments without a leading dash, a lone "-", empty arguments and everything after "--". The
    // subcommands decide how many they accept.
    std::vector<std::string> positional;
    bool help = false;

    bool Has(std::string_view name) const { return options.find(name) != options.end(); }
    // Distinguishes an option that is absent (nullopt) from one given with an empty value (an
    // empty string). For a repeatable option this is the first value.
    std::optional<std::string> Get(std::string_view name) const {
        const auto found = options.find(name);
        if (found == options.end()) return std::nullopt;
        return found->second;
    }
};

Result<ParsedArguments> ParseArguments(std::span<const std::string> arguments,
                                       std::span<const KnownOption> knownOptions) {
    ParsedArguments parsed;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string argument = arguments[i];
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            parsed.positional.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (argument == "--help" || argument == "-h") {
            parsed.help = true;
            continue;
        }
        std::optional<std::string> inlineValue;
        if (const std::size_t equals = argument.find('=');
            equals != std::string::npos && argument.starts_with("--")) {
            inlineValue = argument.substr(equals + 1);
            argument.resize(equals);
        }
        if (argument == "-o") argument = "--output";
        const KnownOption* known = nullptr;
        for (const KnownOption& candidate : knownOptions) {
            if (candidate.name == argument) known = &candidate;
        }
        if (known == nullptr) {
            std::vector<std::string_view> names;
            for (const KnownOption& candidate : knownOptions) names.push_back(candidate.name);
            names.push_back("--help");
            return MakeError("unknown option " + argument +
                             SuggestName(argument, names, "the options are"));
        }
        if (parsed.Has(argument) && !known->repeatable) {
            return MakeError(argument + " is given more than once");
        }
        std::string value;
        if (known->takesValue) {
            if (inlineValue) {
                value = *inlineValue;
            } else if (i + 1 < arguments.size()) {
                value = arguments[++i];
            } else {
                return MakeError(argument + " needs a value");
            }
        } else if (inlineValue) {
            return MakeError(argument + " takes no value");
        }
        if (known->repeatable) parsed.lists[argument].push_back(value);
        parsed.options.emplace(argument, value);
    }
    return parsed;
}

// --- Progress ----------------------------------------------------------------------------

// Progress of compressions that run longer than a second: on a terminal one line rewritten in
// place; elsewhere (a CI log) a line at every 10 %.
class ProgressLine {
  public:
    // kOff prints nothing, kTerminal rewrites one line with a carriage return, and kLines writes
    // complete lines suited to a file.
    enum class Mode { kOff, kTerminal, kLines };
    ProgressLine(std::ostream& err, Mode mode) : err_(err), mode_(mode) {}
    // Also ends an unfinished terminal line when the scope is left by an exception. The stream is
    // held by reference and must outlive this object.
    ~ProgressLine() { Finish(); }

    void Report(std::string_view label, std::uint64_t consumed, std::uint64_t total) {
        if (mode_ == Mode::kOff) return;
        const auto now = std::chrono::steady_clock::now();
        // A new label starts a new measurement. The first call gets here too, because label_ is
        // still empty then.
        if (label != label_) {
            // Must run before label_ is replaced, since it prints the old label to complete that
            // line.
            Finish();
            label_ = label;
            started_ = now;
            lastTenth_ = 0;
        }
        // Nothing is shown in the first second of a label, so quick compressions leave no trace.
        // Calls in that time still set the start.
        if (now - started_ < kProgressDelay) return;
        // A total of 0 counts as complete, which avoids a division by zero. The multiplication
        // comes first because the division discards the fraction: 3 of 8 gives 300 / 8 = 37.
        const unsigned percent = total == 0 ? 100 : static_cast<unsigned>(consumed * 100 / total);
        if (mode_ == Mode::kTerminal) {
            // The carriage return goes back to the start of the line without clearing it. That
            // suffices while the percentage rises, because the text then never gets shorter.
            err_ << "\rstubpack: compressing the " << label_ << ": " << percent << "%"
                 << std::flush;
        } else {
            // Works in whole tenths: 37 % gives 3 and prints 30%, and nothing more appears until
            // 40 %. Below 10 % the tenth is 0 and is skipped; a jump from 9 % to 35 % prints the
            // 30% line alone.
            if (percent / 10 <= lastTenth_) return;
            lastTenth_ = percent / 10;
            err_ << "stubpack: compressing the " << label_ << ": " << lastTenth_ * 10 << "%\n"
                 << std::flush;
        }
        // Set only after something was printed, so Finish does not announce a compression that
        // stayed within the delay.
        shown_ = true;
    }

    void Finish() {
        // "done" has the same four characters as "100%" and covers it completely. In line mode
        // each line is already finished, so nothing is added.
        if (shown_ && mode_ == Mode::kTerminal) {
            err_ << "\rstubpack: compressing the " << label_ << ": done\n" << std::flush;
        }
        // Makes a second call harmless: RunBuild calls Finish itself and the destructor does so
        // again. Clearing the label makes the next Report start afresh.
        shown_ = false;
        label_.clear();
    }

  private:
    std::ostream& err_;
    Mode mode_;
    bool shown_ = false;
    // The last tenth printed in line mode, 0 to 10, reset for each label.
    unsigned lastTenth_ = 0;
    std::string label_;
    std::chrono::steady_clock::time_point started_;
};

// --- Inputs and outputs ------------------------------------------------------------------

// The build options that name an input file.
constexpr std::string_view kBuildInputOptions[] = {"--loader", "--setup32", "--setup64",
                                                   "--append", "--icon",    "--identity-from"};

// An input path with the word that introduced it on the command line, so a refusal can say which
// input is meant. RunExtract uses "PKG", since its input is positional.
struct NamedInput {
    std::string option;
    std::string path;
};

// Writing over an input would destroy it (and read it while it is being replaced): refused when
// the output is the same file as any input, whatever name either has.
Status RefuseOutputAmongInputs(const std::string& output, const std::vector<NamedInput>& inputs) {
    // No identity for the output means there is no existing file to match, so any name is
    // accepted.
    const std::optional<io::FileIdentity> written = io::IdentityOf(output);
    if (!written) return Success();
    for (const NamedInput& input : inputs) {
        // Compares identities and not path strings, which is how two names for one file are
        // recognised. An input without an identity compares unequal here, because written is known
        // to hold one; such an input is left for the code that opens it.
        if (io::IdentityOf(input.path) == written) {
            return MakeError("the output " + output + " is the same file as " + input.option + " " +
                             input.path + ": choose another output");
        }
    }
    return Success();
}

// --- Subcommands -------------------------------------------------------------------------

int UsageError(std::ostream& err, std::string_view command, const std::string& message) {
    // The hint names the subcommand, so it leads to the help that lists the options in question.
    // The exit code is the same as for Refused.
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

// The text of --wrong-arch-text or --unsupported-text: the value itself, or @FILE's content.
Result<std::u16string> LoadText(const ParsedArguments& parsed, std::string_view option) {
    // An absent option and an empty value both lead to an empty text, so callers need not tell
    // them apart.
    const auto value = parsed.Get(option);
    if (!value) return std::u16string();
    std::string utf8 = *value;
    if (utf8.starts_with('@')) {
        // The leading @ is cut off and the rest is the path. The size limit applies to the file's
        // bytes, before conversion to UTF-16.
        auto content = io::ReadWholeFile(utf8.substr(1), kMaxTextFileSize);
        if (!content) return MakeError(std::string(option) + " " + content.error().message);
        utf8.assign(content->begin(), content->end());
        // Only a mark at the start of a file is dropped; a value typed on the command line is
        // passed on as it is.
        if (utf8.starts_with(kUtf8ByteOrderMark)) utf8.erase(0, kUtf8ByteOrderMark.size());
    }
    return PackageText(utf8, option);
}

Result<BuildRequest> ReadBuildRequest(const ParsedArguments& parsed) {
    BuildRequest request;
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
    auto wrongArchitecture = LoadText(parsed, "--wrong-arch-text");
    if (!wrongArchitecture) return wrongArchitecture.error();
    request.wrongArchitectureText = std::move(*wrongArchitecture);
    auto unsupported = LoadText(parsed, "--unsupported-text");
    if (!unsupported) return unsupported.error();
    request.unsupportedSystemText = std::move(*unsupported);
    request.appendPath = parsed.Get("--append");
    if (const auto cover = parsed.Get("--crc-cover")) {
        auto parsedCover = ParseCrcCover(*cover);
        if (!parsedCover) return parsedCover.error();
        request.crcCover = *parsedCover;
    }
    request.detached = parsed.Has("--detached");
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
    request.allowAnySetup = parsed.Has("--allow-any-setup");
    request.identity.iconPath = parsed.Get("--icon");
    request.identity.sourcePath = parsed.Get("--identity-from");
    if (const auto found = parsed.lists.find("--version-info"); found != parsed.lists.end()) {
        request.identity.versionInfo = found->second;
    }
    request.identity.versionNumbers = parsed.Get("--version-numbers");
    return request;
}

int RunBuild(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
    static constexpr KnownOption kOptions[] = {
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
        {"--append", true},
        {"--crc-cover", true},
        {"--detached", false},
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
    auto parsed = ParseArguments(arguments, kOptions);
    if (!parsed) return UsageError(err, "build", parsed.error().message);
    if (parsed->help) {
        out << kBuildHelp << kExitCodesHelp;
        return kExitSuccess;
    }
    auto request = ReadBuildRequest(*parsed);
    if (!request) return Refused(err, "build", request.error().message);
    std::vector<NamedInput> inputs;
    for (const std::string_view option : kBuildInputOptions) {
        if (const auto path = parsed->Get(option)) inputs.push_back({std::string(option), *path});
    }
    for (const std::string_view option : {"--wrong-arch-text", "--unsupported-text"}) {
        const auto value = parsed->Get(option);
        if (value && value->starts_with('@'))
            inputs.push_back({std::string(option), value->substr(1)});
    }
    if (auto ok = RefuseOutputAmongInputs(request->outputPath, inputs); !ok) {
        return Refused(err, "build", ok.error().message);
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

    if (parsed->Has("--json")) {
        // Read back from disk: the report describes the bytes that were written.
        auto written = io::InputFile::Open(request->outputPath);
        if (!written) return Refused(err, "build", written.error().message);
        PackageReport report = InspectPackage(**written);
        if (auto digests = AddDigests(**written, report); !digests) {
            return Refused(err, "build",
                           request->outputPath + " was written, but " + digests.error().message);
        }
        out << RenderWrittenJson(request->outputPath, report);
        return kExitSuccess;
    }
    const PackagePlan& plan = summary->plan;
    out << request->outputPath << ": " << plan.minimumFileSize << " bytes";
    for (const bool is64Bit : {false, true}) {
        const package::VariantRecord& record =
            is64Bit ? summary->packageHeader.Setup64 : summary->packageHeader.Setup32;
        if (!IsPresent(record, is64Bit)) continue;
        out << (is64Bit ? ", 64-bit " : ", 32-bit ") << record.UnpackedSize << " -> "
            << record.PackedSize;
    }
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%08X", plan.loaderHeader.CrcValue);
    out << ", CRC " << crc << " over " << plan.loaderHeader.CrcLength << " bytes\n";
    return kExitSuccess;
}

// Opens the package named by the single positional argument.
Result<std::unique_ptr<io::InputFile>> OpenPackage(const ParsedArguments& parsed) {
    // Success implies exactly one positional argument, which is why the callers can use
    // positional.front() afterwards without testing it. They report each error from here as a
    // usage error.
    if (parsed.positional.empty()) return MakeError("PKG is missing");
    if (parsed.positional.size() > 1) {
        return MakeError("unexpected argument \"" + parsed.positional[1] + "\"");
    }
    return io::InputFile::Open(parsed.positional.front());
}

// Describes a package without judging it through the exit code: the verdict is part of the report,
// so a damaged package still ends with success here. RunVerify is the command whose code reflects
// the verdict.
int RunInspect(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
    static constexpr KnownOption kOptions[] = {{"--json", false}};
    auto parsed = ParseArguments(arguments, kOptions);
    if (!parsed) return UsageError(err, "inspect", parsed.error().message);
    if (parsed->help) {
        out << kInspectHelp << kExitCodesHelp;
        return kExitSuccess;
    }
    auto package = OpenPackage(*parsed);
    if (!package) return UsageError(err, "inspect", package.error().message);
    PackageReport report = InspectPackage(**package);
    const std::string& name = parsed->positional.front();
    // A file that cannot be read to its end still gets its report, with null digests.
    if (parsed->Has("--json")) static_cast<void>(AddDigests(**package, report));
    // Digests are computed for the JSON form alone; the text form is rendered without that call
    // having been made.
    out << (parsed->Has("--json") ? RenderReportJson(name, report)
                                  : RenderReportText(name, report));
    return kExitSuccess;
}

int RunVerify(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
    static constexpr KnownOption kOptions[] = {{"--json", false}};
    auto parsed = ParseArguments(arguments, kOptions);
    if (!parsed) return UsageError(err, "verify", parsed.error().message);
    if (parsed->help) {
        out << kVerifyHelp << kExitCodesHelp;
        return kExitSuccess;
    }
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

int RunExtract(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
    static constexpr KnownOption kOptions[] = {{"--variant", true}, {"--output", true}};
    auto parsed = ParseArguments(arguments, kOptions);
    if (!parsed) return UsageError(err, "extract", parsed.error().message);
    if (parsed->help) {
        out << kExtractHelp << kExitCodesHelp;
        return kExitSuccess;
    }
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

}  // namespace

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
