#include "package/crc32.h"

#include <zlib.h>

namespace package {

std::uint32_t CalcCrc32(const void* buffer, std::uint32_t length) {
    if (length == 0) return 0;
    return static_cast<std::uint32_t>(
        crc32(0, static_cast<const Bytef*>(buffer), static_cast<uInt>(length)));
}

}  // namespace package
