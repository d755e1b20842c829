// What a loader image reads beyond the format's first form, from the mark it carries
// (package/loader_capabilities.h).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace stubpack {

// The capability bits of `image`'s mark; 0 where the image has no mark (an image older than the
// mark reads the first form only) or carries it more than once (a mark that cannot be told from
// data is no mark).
std::uint32_t ReadLoaderCapabilities(std::span<const std::uint8_t> image);

// What a package needs of its loader, named for the build's refusal: "the extension table".
std::string_view CapabilityName(std::uint32_t capability);

}  // namespace stubpack
