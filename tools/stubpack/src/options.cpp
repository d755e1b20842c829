#include "options.h"

#include <array>
#include <cctype>
#include <vector>

#include "text.h"

namespace stubpack {
namespace {

constexpr std::array<SystemFlag, 12> kSystemFlags{{
    {"win95", package::kWin95, "Windows 95"},
    {"win98", package::kWin98, "Windows 98"},
    {"winme", package::kWinME, "Windows ME"},
    {"winnt4", package::kWinNT4, "Windows NT 4"},
    {"win2000", package::kWin2000, "Windows 2000"},
    {"winxp", package::kWinXP, "Windows XP"},
    {"winvista", package::kWinVista, "Windows Vista"},
    {"win7", package::kWin7, "Windows 7"},
    {"win8", package::kWin8, "Windows 8"},
    {"win81", package::kWin81, "Windows 8.1"},
    {"win10", package::kWin10, "Windows 10"},
    {"winlater", package::kWinLater, "later Windows versions"},
}};

constexpr std::array<ElevationModeInfo, package::kLastElevationMode + 1> kElevationModes{{
    {package::kElevationNone, "none",
     "Vista and later, not elevated: \"open\" with the user's rights; \" /noadmin\" appended "
     "only without /silent or /s"},
    {package::kElevationRunAs, "runas",
     "Vista and later, not elevated: with /silent or /s \"runas\" (the elevation prompt), "
     "nothing appended; without them \"open\", \" /noadmin\" appended"},
    {package::kElevationNoAdmin, "noadmin",
     "Vista and later, not elevated: \"open\" with the user's rights, \" /noadmin\" appended, "
     "with or without /silent or /s"},
}};

std::string_view Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::span<const SystemFlag> SystemFlags() {
    return kSystemFlags;
}

Result<std::uint64_t> ParseSystems(std::string_view list) {
    if (Trim(list).empty()) return MakeError("--systems: the list of systems is empty");
    std::uint64_t systems = 0;
    while (true) {
        const std::size_t comma = list.find(',');
        const std::string name = Lower(Trim(list.substr(0, comma)));
        if (name.empty()) return MakeError("--systems: empty name in the list");
        bool known = false;
        for (const SystemFlag& flag : kSystemFlags) {
            if (flag.name == name) {
                systems |= std::uint64_t{1} << flag.bit;
                known = true;
            }
        }
        if (!known) {
            std::vector<std::string_view> names;
            for (const SystemFlag& flag : kSystemFlags) names.push_back(flag.name);
            return MakeError("--systems: unknown system name \"" + name + "\"" +
                             SuggestName(name, names, "the names are"));
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return systems;
}

std::vector<std::string> SystemNames(std::uint64_t systems) {
    std::vector<std::string> names;
    for (unsigned bit = 0; bit < 64; ++bit) {
        if ((systems >> bit & 1) == 0) continue;
        std::string name = "bit" + std::to_string(bit);
        for (const SystemFlag& flag : kSystemFlags) {
            if (flag.bit == bit) name = flag.name;
        }
        names.push_back(name);
    }
    return names;
}

std::span<const ElevationModeInfo> ElevationModes() {
    return kElevationModes;
}

Result<std::uint8_t> ParseElevationMode(std::string_view text) {
    const std::string name = Lower(Trim(text));
    for (const ElevationModeInfo& info : kElevationModes) {
        if (name == info.name) return info.mode;
    }
    if (auto number = ParseNumber(name, package::kLastElevationMode, "--elevation")) {
        return static_cast<std::uint8_t>(*number);
    }
    return MakeError("--elevation: \"" + std::string(text) +
                     "\" is not 0, 1, 2, none, runas or noadmin");
}

const ElevationModeInfo* FindElevationMode(std::uint8_t mode) {
    for (const ElevationModeInfo& info : kElevationModes) {
        if (info.mode == mode) return &info;
    }
    return nullptr;
}

Result<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t max, std::string_view what) {
    const std::string shown(text);
    if (text.empty()) return MakeError(std::string(what) + ": a number is missing");
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return MakeError(std::string(what) + ": \"" + shown + "\" is not a number");
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > max) {
            return MakeError(std::string(what) + ": " + shown + " is above " + std::to_string(max));
        }
    }
    return value;
}

Result<std::uint64_t> ParseSize(std::string_view text, std::uint64_t max, std::string_view what) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    const std::string suffix = Lower(text.substr(digits));
    unsigned shift = 0;
    if (suffix == "k" || suffix == "kib") {
        shift = 10;
    } else if (suffix == "m" || suffix == "mib") {
        shift = 20;
    } else if (suffix == "g" || suffix == "gib") {
        shift = 30;
    } else if (!suffix.empty()) {
        return MakeError(std::string(what) + ": \"" + std::string(text) +
                         "\" is not a size (use a number, optionally with K, M or G)");
    }
    auto number = ParseNumber(text.substr(0, digits), max >> shift, what);
    if (!number) {
        if (digits == 0) return number.error();
        return MakeError(std::string(what) + ": " + std::string(text) + " is above " +
                         std::to_string(max) + " bytes");
    }
    return *number << shift;
}

Result<Win10Releases> ParseWin10Releases(std::string_view text) {
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        return MakeError("--win10-releases: \"" + std::string(text) + "\" is not MIN-MAX");
    }
    auto min = ParseNumber(text.substr(0, dash), 0xFFFF, "--win10-releases");
    if (!min) return min.error();
    auto max = ParseNumber(text.substr(dash + 1), 0xFFFF, "--win10-releases");
    if (!max) return max.error();
    if (*min > *max) {
        return MakeError("--win10-releases: MIN " + std::to_string(*min) + " is above MAX " +
                         std::to_string(*max));
    }
    return Win10Releases{static_cast<std::uint16_t>(*min), static_cast<std::uint16_t>(*max)};
}

Result<LzmaPreset> ParsePreset(std::string_view text) {
    const std::string shown(text);
    LzmaPreset preset;
    if (text.size() == 2 && (text[1] == 'e' || text[1] == 'E')) {
        preset.extreme = true;
        text.remove_suffix(1);
    }
    if (text.size() != 1 || text[0] < '0' || text[0] > '9') {
        return MakeError("--preset: \"" + shown + "\" is not 0 to 9, optionally with e");
    }
    preset.level = static_cast<std::uint32_t>(text[0] - '0');
    return preset;
}

}  // namespace stubpack
