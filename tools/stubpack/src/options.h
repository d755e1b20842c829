// Parsing of the values that stubpack's options take, as plain functions: system names, the
// Windows 10 release range, numbers and sizes, LZMA presets.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "package/package_layout.h"
#include "result.h"

namespace stubpack {

// One flag of SupportedSystems: its name on the command line, its bit, the Windows it stands for.
struct SystemFlag {
    std::string_view name;  // e.g. "winxp"
    package::SystemBit bit;
    std::string_view windowsName;  // e.g. "Windows XP"
};
std::span<const SystemFlag> SystemFlags();

// Windows XP to Windows 10 and every later version: bytes e0 07 00 00 00 00 00 80.
inline constexpr std::uint64_t kDefaultSupportedSystems = 0x80000000000007E0ull;

// "winxp,win7,winlater" (names case-insensitive, blanks around names ignored) to the set of bits.
// Refuses an empty list, empty items and unknown names, naming the first unknown name.
Result<std::uint64_t> ParseSystems(std::string_view list);
// The names of the set bits, lowest first; a bit that stands for nothing is named "bitN".
std::vector<std::string> SystemNames(std::uint64_t systems);

struct Win10Releases {
    std::uint16_t min = 1507;
    std::uint16_t max = package::kOpenEndedWin10Release;
};
// "MIN-MAX", both decimal numbers from 0 to 65535, MIN not above MAX.
Result<Win10Releases> ParseWin10Releases(std::string_view text);

// The ways the loader can start the setup program (ElevationMode), by number and by name. They
// differ only on Windows Vista and later when the loader does not run elevated.
struct ElevationModeInfo {
    std::uint8_t mode;
    std::string_view name;     // "none", "runas", "noadmin"
    std::string_view meaning;  // one line: the start and what is appended
};
std::span<const ElevationModeInfo> ElevationModes();
// "0", "1", "2" or a mode's name (case-insensitive, blanks around it ignored).
Result<std::uint8_t> ParseElevationMode(std::string_view text);
// The mode's entry, or nullptr for 3 to 255 (which the loader treats as 0).
const ElevationModeInfo* FindElevationMode(std::uint8_t mode);

// A decimal number from 0 to `max`; errors name `what`.
Result<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t max, std::string_view what);

// A byte count: a decimal number, optionally followed by K, KiB, M, MiB, G or GiB (binary
// multiples, case-insensitive); refused above `max`.
Result<std::uint64_t> ParseSize(std::string_view text, std::uint64_t max, std::string_view what);

struct LzmaPreset {
    std::uint32_t level = 6;
    bool extreme = false;
};
// "0".."9", optionally followed by "e".
Result<LzmaPreset> ParsePreset(std::string_view text);

}  // namespace stubpack
