#include "icon_file.h"

#include <algorithm>
#include <array>

#include "byte_writer.h"
#include "package/package_layout.h"

namespace stubpack {
namespace {

using package::ReadUint16;
using package::ReadUint32;

constexpr std::size_t kIconDirSize = 6;
constexpr std::size_t kIconFileEntrySize = 16;
constexpr std::size_t kGroupEntrySize = 14;
constexpr std::uint16_t kIconType = 1;
constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t kPngHeaderEnd = 26;  // signature, IHDR length and type, width .. colour type

bool IsPng(std::span<const std::uint8_t> data) {
    return data.size() >= kPngHeaderEnd &&
           std::equal(kPngSignature.begin(), kPngSignature.end(), data.begin());
}

// A BITMAPINFOHEADER or one of its longer successors.
bool IsDib(std::span<const std::uint8_t> data) {
    if (data.size() < 40) return false;
    const std::uint32_t headerSize = ReadUint32(data.data());
    return (headerSize == 40 || headerSize == 52 || headerSize == 56 || headerSize == 108 ||
            headerSize == 124) &&
           data.size() >= headerSize;
}

std::uint32_t ReadBigEndian32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
           std::uint32_t{bytes[2]} << 8 | bytes[3];
}

IconImage ReadEntry(const std::uint8_t* entry) {
    IconImage image;
    image.width = entry[0];
    image.height = entry[1];
    image.colorCount = entry[2];
    image.reserved = entry[3];
    image.planes = ReadUint16(entry + 4);
    image.bitCount = ReadUint16(entry + 6);
    return image;
}

// ICONDIR and GRPICONDIR start alike: reserved 0, type 1, the number of images.
Result<std::size_t> ReadDirectory(std::span<const std::uint8_t> bytes, std::size_t entrySize,
                                  const char* what) {
    if (bytes.size() < kIconDirSize) {
        return MakeError(std::string(what) + " is cut short: " + std::to_string(bytes.size()) +
                         " bytes");
    }
    if (ReadUint16(bytes.data()) != 0 || ReadUint16(bytes.data() + 2) != kIconType) {
        return MakeError(std::string(what) + " is not an icon directory (reserved 0, type 1)");
    }
    const std::size_t count = ReadUint16(bytes.data() + 4);
    if (count == 0) return MakeError(std::string(what) + " holds no images");
    if ((bytes.size() - kIconDirSize) / entrySize < count) {
        return MakeError(std::string(what) + " is cut short: its directory lists " +
                         std::to_string(count) + " images");
    }
    return count;
}

}  // namespace

Result<std::vector<IconImage>> ParseIconFile(std::span<const std::uint8_t> file) {
    auto count = ReadDirectory(file, kIconFileEntrySize, "the icon file");
    if (!count) return count.error();
    std::vector<IconImage> images;
    for (std::size_t i = 0; i < *count; ++i) {
        const std::uint8_t* entry = file.data() + kIconDirSize + i * kIconFileEntrySize;
        IconImage image = ReadEntry(entry);
        const std::uint32_t size = ReadUint32(entry + 8);
        const std::uint32_t offset = ReadUint32(entry + 12);
        const std::string which = "image " + std::to_string(i + 1);
        if (size == 0) return MakeError(which + " of the icon file is empty");
        if (offset > file.size() || file.size() - offset < size) {
            return MakeError(which + " of the icon file (" + std::to_string(size) +
                             " bytes at offset " + std::to_string(offset) +
                             ") reaches outside the file");
        }
        const auto data = file.subspan(offset, size);
        if (!IsPng(data) && !IsDib(data)) {
            return MakeError(which + " of the icon file is neither PNG nor a bitmap (DIB)");
        }
        image.data.assign(data.begin(), data.end());
        images.push_back(std::move(image));
    }
    return images;
}

Result<std::vector<GroupIconEntry>> ParseGroupIcon(std::span<const std::uint8_t> data) {
    auto count = ReadDirectory(data, kGroupEntrySize, "the group icon");
    if (!count) return count.error();
    std::vector<GroupIconEntry> entries;
    for (std::size_t i = 0; i < *count; ++i) {
        const std::uint8_t* entry = data.data() + kIconDirSize + i * kGroupEntrySize;
        entries.push_back({ReadEntry(entry), ReadUint16(entry + 12)});
    }
    return entries;
}

std::vector<std::uint8_t> BuildGroupIcon(std::span<const IconImage> images,
                                         std::span<const std::uint16_t> ids) {
    std::vector<std::uint8_t> out;
    Append16(out, 0);
    Append16(out, kIconType);
    Append16(out, static_cast<std::uint16_t>(images.size()));
    for (std::size_t i = 0; i < images.size(); ++i) {
        const IconImage& image = images[i];
        out.insert(out.end(), {image.width, image.height, image.colorCount, image.reserved});
        Append16(out, image.planes);
        Append16(out, image.bitCount);
        const auto size = static_cast<std::uint32_t>(image.data.size());
        Append16(out, static_cast<std::uint16_t>(size));
        Append16(out, static_cast<std::uint16_t>(size >> 16));
        Append16(out, ids[i]);
    }
    return out;
}

IconImageFacts DescribeIconImage(const IconImage& image) {
    IconImageFacts facts;
    facts.width = image.width == 0 ? 256 : image.width;
    facts.height = image.height == 0 ? 256 : image.height;
    facts.bitCount = image.bitCount;
    const std::span<const std::uint8_t> data = image.data;
    if (IsPng(data)) {
        facts.png = true;
        facts.width = ReadBigEndian32(data.data() + 16);
        facts.height = ReadBigEndian32(data.data() + 20);
        const std::uint32_t depth = data[24];
        static constexpr std::uint32_t kChannels[] = {1, 0, 3, 1, 2, 0, 4};  // by colour type
        const std::uint8_t colourType = data[25];
        if (colourType < std::size(kChannels) && kChannels[colourType] != 0) {
            facts.bitCount = depth * kChannels[colourType];
        }
    } else if (IsDib(data)) {
        // The height counts the colour bitmap and the mask below it.
        facts.width = ReadUint32(data.data() + 4);
        facts.height = ReadUint32(data.data() + 8) / 2;
        facts.bitCount = ReadUint16(data.data() + 14);
    }
    return facts;
}

}  // namespace stubpack
