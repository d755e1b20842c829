#include "loader_capabilities.h"

#include <algorithm>

#include "package/loader_capabilities.h"
#include "package/package_layout.h"

namespace stubpack {

std::uint32_t ReadLoaderCapabilities(std::span<const std::uint8_t> image) {
    const auto& magic = package::kCapabilityMarkMagic;
    const auto found = std::search(image.begin(), image.end(), magic.begin(), magic.end());
    if (found == image.end()) return 0;
    const auto valueAt = found + magic.size();
    if (image.end() - valueAt < 4) return 0;
    if (std::search(found + 1, image.end(), magic.begin(), magic.end()) != image.end()) return 0;
    return package::ReadUint32(&*valueAt);
}

std::string_view CapabilityName(std::uint32_t capability) {
    switch (capability) {
        case package::kReadsExtensionTable:
            return "the extension table (installer parameters)";
        case package::kReadsLzma2:
            return "LZMA2 programs";
        case package::kReadsBlockIndex:
            return "programs in independent blocks";
        default:
            return "a feature of a newer format";
    }
}

}  // namespace stubpack
