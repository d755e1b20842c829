// The mark of what this loader reads, for the package builder (package/loader_capabilities.h).
// Each reading that goes beyond the format's first form adds its bit here, in the same change as
// the code that reads it.
#pragma once

#include <cstdint>

#include "package/loader_capabilities.h"

namespace loader {

inline constexpr std::uint32_t kLoaderCapabilities =
    package::kReadsExtensionTable | package::kReadsLzma2;

}  // namespace loader

// The mark in the image's read-only data; the link keeps it although no code refers to it.
extern "C" const std::uint8_t loaderCapabilityMark[package::kCapabilityMarkSize];
