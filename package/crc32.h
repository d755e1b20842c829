// The standard CRC-32 (reflected polynomial 0xEDB88320; the one of zlib, PNG and IEEE 802.3).
#pragma once

#include <cstdint>

namespace package {

// CRC-32 of `length` bytes at `buffer`, in one call; a length of 0 yields 0.
std::uint32_t CalcCrc32(const void* buffer, std::uint32_t length);

// The CRC-32 of everything so far followed by `length` more bytes at `buffer`: start from 0, feed
// the pieces in order, and the result is CalcCrc32 of them all.
std::uint32_t UpdateCrc32(std::uint32_t crc, const void* buffer, std::uint32_t length);

}  // namespace package
