// Conversions between the UTF-8 that stubpack reads and prints and the UTF-16LE that packages
// store (no byte-order mark, no terminator).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace stubpack {

// Strict UTF-8 to UTF-16: refuses truncated or overlong sequences, encoded surrogates and code
// points above U+10FFFF, naming the byte offset of the first bad sequence. Code points above
// U+FFFF become surrogate pairs.
Result<std::u16string> Utf8ToUtf16(std::string_view utf8);

// `text` with every byte that does not belong to a well-formed UTF-8 sequence replaced by U+FFFD.
std::string RepairUtf8(std::string_view text);

// UTF-16 to UTF-8 for display; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);

// The text as stored in a package: two bytes per code unit, low byte first.
std::vector<std::uint8_t> EncodeUtf16Le(std::u16string_view text);
// The inverse; an odd trailing byte is ignored.
std::u16string DecodeUtf16Le(const std::uint8_t* bytes, std::size_t byteCount);

// For a name that is not one of `names`: " (did you mean NEAREST?); WHAT: A, B, C", where
// NEAREST is the name fewest edits away (letters in any case; a swap of two neighbours is one
// edit), left out when even that one takes more than a third of the longer name's length (at
// least 2) to reach.
std::string SuggestName(std::string_view given, std::span<const std::string_view> names,
                        std::string_view what);

}  // namespace stubpack
