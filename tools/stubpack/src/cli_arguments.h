// stubpack's option parser: long options with a value after a blank or an "=", flags, "-o"
// for "--output", "--" before positional arguments that start with "-", and --help anywhere.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace stubpack {

struct KnownOption {
    std::string_view name;  // "--setup32"; "-o" is an alias of "--output"
    bool takesValue;
    bool repeatable = false;  // every value is kept, in order, in ParsedArguments::lists
};

struct ParsedArguments {
    std::map<std::string, std::string, std::less<>> options;             // flags map to ""
    std::map<std::string, std::vector<std::string>, std::less<>> lists;  // repeatable options
    std::vector<std::string> positional;
    bool help = false;

    bool Has(std::string_view name) const { return options.find(name) != options.end(); }
    std::optional<std::string> Get(std::string_view name) const {
        const auto found = options.find(name);
        if (found == options.end()) return std::nullopt;
        return found->second;
    }
};

// Errors name the option: unknown (with the nearest known name), given twice, a value missing or
// given to a flag.
Result<ParsedArguments> ParseArguments(std::span<const std::string> arguments,
                                       std::span<const KnownOption> knownOptions);

}  // namespace stubpack
