#include "runtime/utf8.h"

#include <cstdint>

namespace runtime {
namespace {

constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

bool IsHighSurrogate(std::uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(std::uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

std::size_t EncodedLength(std::uint32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

}  // namespace

std::size_t EncodeUtf8(std::u16string_view text, std::size_t* at, char* buffer,
                       std::size_t capacity) {
    std::size_t used = 0;
    std::size_t i = *at;
    while (i < text.size()) {
        std::uint32_t c = text[i];
        std::size_t units = 1;
        if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            units = 2;
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            c = kReplacementCharacter;
        }
        const std::size_t length = EncodedLength(c);
        if (used + length > capacity) break;
        if (length == 1) {
            buffer[used] = static_cast<char>(c);
        } else {
            // The lead byte: as many high bits as bytes, then the code point's top bits; each
            // continuation byte 10xxxxxx carries six more.
            const std::uint32_t lead = (0xF00u >> length) & 0xFFu;
            buffer[used] = static_cast<char>(lead | (c >> (6 * (length - 1))));
            for (std::size_t k = 1; k < length; ++k) {
                buffer[used + k] = static_cast<char>(0x80 | ((c >> (6 * (length - 1 - k))) & 0x3F));
            }
        }
        used += length;
        i += units;
    }
    *at = i;
    return used;
}

}  // namespace runtime
