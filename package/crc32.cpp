/*
 * Computes CRC-32 values with zlib, whole or piece by piece.
 */
#include "package/crc32.h"

#include <zlib.h>

namespace package {

std::uint32_t CalcCrc32(const void* buffer, std::uint32_t length) {
    return UpdateCrc32(0, buffer, length);
}

std::uint32_t UpdateCrc32(std::uint32_t crc, const void* buffer, std::uint32_t length) {
    // Given a null buffer, zlib returns 0, which would lose the running value.
    if (length == 0) return crc;
    return static_cast<std::uint32_t>(
        crc32(crc, static_cast<const Bytef*>(buffer), static_cast<uInt>(length)));
}

}  // namespace package
