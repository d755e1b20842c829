// The command-line splitter and the parameter string for the setup program, with the fuzzer's
// bytes as the UTF-16LE command line (an odd last byte is dropped; U+0000 may occur anywhere).
//
// The parameters must be those of the splitting rules, written out here once more in their
// plainest form; the switches found and the folder of the temporary copy must follow from them;
// and SetupParameters, split again, must give back the package path and every parameter.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "checks/variant_choice.h"
#include "extract/temporary_copy.h"
#include "handoff/command_line/command_line.h"
#include "handoff/launch.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/sim/expected_outcome.h"
#include "tests/sim/simulated_windows.h"

namespace {

namespace ex = sim::expected;

constexpr char16_t kOwnPath[] = u"C:\\Downloads\\pkg.exe";

// The rules (skip whitespace and pairs of quotes, quoted sections, U+0000 ends the text), as
// the tests' plain form writes them; the first parameter is the program name.
std::vector<std::u16string> Split(const std::u16string& text) {
    return ex::SplitByTheRules(text);
}

bool IsWhitespace(char16_t c) {
    return c >= 0x01 && c <= 0x20;
}

std::string Show(const std::u16string& text) {
    return "\"" + ex::Narrow(text) + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string commandLine;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        commandLine.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
    sim::Reset();
    sim::State().modulePath = kOwnPath;
    sim::SetCommandLine(commandLine);

    std::vector<std::u16string> parameters = Split(commandLine);
    if (!parameters.empty()) parameters.erase(parameters.begin());  // the program name
    const int count = static_cast<int>(parameters.size());

    const handoff::CommandLine split = handoff::ReadCommandLine();
    FUZZ_CHECK(split.ParameterCount() == count,
               "ParameterCount " + std::to_string(split.ParameterCount()) + ", expected " +
                   std::to_string(count) + " in " + Show(commandLine));
    FUZZ_CHECK(split.ParameterAt(0) == kOwnPath && split.OwnPath() == kOwnPath, "the own path");
    FUZZ_CHECK(split.ParameterAt(-1).empty() && split.ParameterAt(count + 1).empty(),
               "a parameter beyond the list");
    bool silent = false, has32 = false;
    std::u16string setupParameters = u"\"" + std::u16string(kOwnPath) + u"\"";
    for (int i = 1; i <= count; ++i) {
        const std::u16string& p = parameters[i - 1];
        const std::u16string at = split.ParameterAt(i);
        FUZZ_CHECK(at == p, "parameter " + std::to_string(i) + " " + Show(at) + ", expected " +
                                Show(p) + " in " + Show(commandLine));
        FUZZ_CHECK(!p.empty() && p.find(u'"') == std::u16string::npos &&
                       p.find(u'\0') == std::u16string::npos,
                   "a parameter empty or holding a quote or U+0000");
        silent = silent || ex::SameSwitchText(p, u"/silent") || ex::SameSwitchText(p, u"/s");
        has32 = has32 || p == u"/32";
        bool separates = false;
        for (char16_t c : p) separates = separates || IsWhitespace(c);
        setupParameters += separates ? u" \"" + p + u"\"" : u" " + p;
    }
    FUZZ_CHECK(split.HasSilentSwitch() == silent, "the silent switch");
    FUZZ_CHECK(checks::HasSwitch32(split) == has32, "the /32 switch");

    // The folder of the temporary copy: a last "/temp" names the package's own folder; else the
    // last "/temp" with something after it names that; else the temporary-files folder.
    std::u16string folder = u"C:\\Temp\\";
    if (count >= 1 && ex::SameSwitchText(parameters[count - 1], u"/temp")) {
        folder = u"C:\\Downloads\\";
    } else {
        for (int i = count - 1; i >= 1; --i) {
            if (ex::SameSwitchText(parameters[i - 1], u"/temp")) {
                folder = parameters[i];
                if (folder.back() != u'\\') folder.push_back(u'\\');
                break;
            }
        }
    }
    const std::u16string chosenFolder = extract::ChooseTemporaryFolder(split).value;
    FUZZ_CHECK(chosenFolder == folder,
               "temporary folder " + Show(chosenFolder) + ", expected " + Show(folder));

    const std::u16string built = handoff::BuildSetupParameters(split);
    FUZZ_CHECK(built == setupParameters, "SetupParameters " + Show(built));
    // Split again, as the setup program's own command line, by the same rules: every parameter
    // comes back as it was.
    std::vector<std::u16string> again = Split(u"setup.exe " + built);
    std::vector<std::u16string> want = {u"setup.exe", kOwnPath};
    want.insert(want.end(), parameters.begin(), parameters.end());
    FUZZ_CHECK(again == want, "SetupParameters do not split back: " + Show(built));

    // The same text as a package's parameters, split by the same rules with no program name:
    // against a run without parameters every one is added and splits back as it was; against
    // this run, only those it does not have (letters a to z folded), between the package's path
    // and the run's own parameters.
    const std::vector<std::u16string> words = Split(commandLine);
    const handoff::CommandLine bare(kOwnPath, u"setup.exe");
    std::u16string added;
    handoff::BuildSetupParameters(bare, commandLine, &added);
    std::vector<std::u16string> addedBack = Split(u"setup.exe" + added);
    addedBack.erase(addedBack.begin());
    FUZZ_CHECK(addedBack == words, "added parameters do not split back: " + Show(added));
    std::vector<std::u16string> missing;
    for (const std::u16string& word : words) {
        if (std::none_of(parameters.begin(), parameters.end(),
                         [&](const std::u16string& p) { return ex::SameSwitchText(p, word); })) {
            missing.push_back(word);
        }
    }
    std::u16string addedToRun;
    const std::u16string withAdded = handoff::BuildSetupParameters(split, commandLine, &addedToRun);
    std::vector<std::u16string> addedToRunBack = Split(u"setup.exe" + addedToRun);
    addedToRunBack.erase(addedToRunBack.begin());
    FUZZ_CHECK(addedToRunBack == missing, "a parameter the run has is added again");
    FUZZ_CHECK(withAdded == u"\"" + std::u16string(kOwnPath) + u"\"" + addedToRun +
                                setupParameters.substr(std::u16string(kOwnPath).size() + 2),
               "added parameters not between the package path and the run's");
    return 0;
}
