// Version information (the RT_VERSION resource, VS_VERSIONINFO): the fixed part with the numeric
// versions, one string table and its translation. Read from any image, written the way a
// resource compiler writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "result.h"

namespace stubpack {

// VS_FIXEDFILEINFO without its signature.
struct FixedFileInfo {
    std::uint32_t structVersion = 0x00010000;
    std::uint32_t fileVersionMs = 0;  // major << 16 | minor
    std::uint32_t fileVersionLs = 0;  // build << 16 | revision
    std::uint32_t productVersionMs = 0;
    std::uint32_t productVersionLs = 0;
    std::uint32_t fileFlagsMask = 0x3F;
    std::uint32_t fileFlags = 0;
    std::uint32_t fileOs = 0x00040004;  // VOS_NT_WINDOWS32
    std::uint32_t fileType = 1;         // VFT_APP
    std::uint32_t fileSubtype = 0;
    std::uint32_t fileDateMs = 0;
    std::uint32_t fileDateLs = 0;
    bool operator==(const FixedFileInfo&) const = default;
};

struct VersionInfo {
    std::optional<FixedFileInfo> fixed;
    // The string table's name: language and code page as 8 hex digits, e.g. "040904B0".
    std::u16string tableKey = u"040904B0";
    std::vector<std::pair<std::u16string, std::u16string>> strings;  // in table order
    // VarFileInfo\Translation: language in the low 16 bits, code page in the high 16.
    std::vector<std::uint32_t> translations;

    // The value of `key`, or nullopt.
    std::optional<std::u16string> Get(std::u16string_view key) const;
    // Replaces the value of `key`, or appends it.
    void Set(const std::u16string& key, const std::u16string& value);
};

// The fixed part, the first string table and the translation of an RT_VERSION resource.
// Errors: "malformed version information: ...".
Result<VersionInfo> ParseVersionInfo(std::span<const std::uint8_t> data);
// Errors: the resource would exceed the 65,535 bytes its length field can count.
Result<std::vector<std::uint8_t>> BuildVersionInfo(const VersionInfo& info);

// "1", "1.2", "1.2.3" or "1.2.3.4" with each part 0 to 65535 (missing parts 0), as the two
// 32-bit halves of a fixed-info version; nullopt for anything else.
std::optional<std::pair<std::uint32_t, std::uint32_t>> ParseNumericVersion(
    std::u16string_view text);
std::string FormatNumericVersion(std::uint32_t ms, std::uint32_t ls);  // "1.2.3.4"

// The numbers `text` starts with, as ParseNumericVersion takes them: one to four numbers of 0 to
// 65535 joined by dots, up to the first character that continues none ("1.2 beta" and
// "1.2.3.4.5" give 1.2 and 1.2.3.4, "0x10" gives 0); nullopt when it does not start with one.
std::optional<std::pair<std::uint32_t, std::uint32_t>> LeadingNumericVersion(
    std::u16string_view text);

}  // namespace stubpack
