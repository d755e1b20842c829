// A refusal in the package author's own words: a text stored in the package, with the
// name of the running Windows in place of its placeholders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "package/package_layout.h"
#include "platform/platform.h"
#include "runtime/outcome.h"

namespace checks {

inline constexpr std::u16string_view kUpperPlaceholder = u"%USER%";
inline constexpr std::u16string_view kLowerPlaceholder = u"%user%";

// Puts `systemName` in place of every "%USER%", then of every "%user%". Each placeholder is
// replaced in one left-to-right pass that goes on behind the name it inserted, so a name that
// itself holds a placeholder is inserted as it is and the replacement always comes to an end.
std::u16string ReplacePlaceholders(std::u16string text, std::u16string_view systemName);

// Reads the text of `record` from the package file (positioning it itself), or takes
// `builtInText` where the record's text is empty, replaces the placeholders when a system name is
// given (an empty name counts as none), puts it in `text`, and returns the stop that shows it and
// ends the run with `exitCode`. A text that cannot be read in full gives the read-error message
// instead.
runtime::Stop PackageMessage(platform::Handle packageFile, const package::MessageRecord& record,
                             std::optional<std::u16string_view> systemName, std::uint32_t exitCode,
                             std::u16string_view builtInText, std::u16string& text);

}  // namespace checks
