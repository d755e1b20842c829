// The standard CRC-32 (reflected polynomial 0xEDB88320; the one of zlib, PNG and IEEE 802.3).
#pragma once

#include <cstdint>

namespace package {

// CRC-32 of `length` bytes at `buffer`, in one call; a length of 0 yields 0.
std::uint32_t CalcCrc32(const void* buffer, std::uint32_t length);

}  // namespace package
