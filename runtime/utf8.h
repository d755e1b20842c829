// UTF-8 from the loader's UTF-16 texts, for standard error where it is a file or a pipe. It is
// encoded in pieces into a buffer the caller holds, without taking memory: the run-time error of
// exhausted memory is written this way too.
#pragma once

#include <cstddef>
#include <string_view>

namespace runtime {

// The most bytes one character takes in UTF-8.
inline constexpr std::size_t kLongestUtf8Character = 4;

// Encodes `text` from `*at` on into `buffer`, as many whole characters as fit in its `capacity`
// bytes (at least kLongestUtf8Character, or the next character may not fit at all), and moves
// `*at` past them; returns the bytes written. A surrogate pair is one character; a surrogate
// that is not part of a pair becomes U+FFFD.
std::size_t EncodeUtf8(std::u16string_view text, std::size_t* at, char* buffer,
                       std::size_t capacity);

}  // namespace runtime
