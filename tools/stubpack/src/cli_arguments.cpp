#include "cli_arguments.h"

#include "text.h"

namespace stubpack {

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

}  // namespace stubpack
