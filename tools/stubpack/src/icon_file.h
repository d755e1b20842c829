// Icons: the images of an .ico file, and the group-icon resource (RT_GROUP_ICON) that lists the
// RT_ICON resources of one icon. Both describe each image the same way; only the last field
// differs (the image's file offset in an .ico, its RT_ICON ID in a group).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "result.h"

namespace stubpack {

struct IconImage {
    std::uint8_t width = 0;  // 0 stands for 256
    std::uint8_t height = 0;
    std::uint8_t colorCount = 0;
    std::uint8_t reserved = 0;
    std::uint16_t planes = 0;
    std::uint16_t bitCount = 0;
    std::vector<std::uint8_t> data;  // a PNG file, or a DIB without its file header
};

// The images of an .ico file, in file order. Refuses a bad ICONDIR (reserved field or type
// wrong, cut short), a file without images, an image that is empty or reaches outside the file,
// and one that is neither PNG nor a DIB.
Result<std::vector<IconImage>> ParseIconFile(std::span<const std::uint8_t> file);

struct GroupIconEntry {
    IconImage image;  // without data
    std::uint16_t id = 0;
};
Result<std::vector<GroupIconEntry>> ParseGroupIcon(std::span<const std::uint8_t> data);
// The group-icon resource for `images`, the i-th held by the RT_ICON resource `ids[i]`.
std::vector<std::uint8_t> BuildGroupIcon(std::span<const IconImage> images,
                                         std::span<const std::uint16_t> ids);

// What an image is, read from the image itself where it says (PNG header, DIB header), else
// from its directory entry.
struct IconImageFacts {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bitCount = 0;
    bool png = false;
};
IconImageFacts DescribeIconImage(const IconImage& image);

}  // namespace stubpack
