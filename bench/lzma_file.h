// The classic .lzma file that the benchmarks decode: the five LzmaProperties bytes, the decoded
// size as a 64-bit little-endian number, then exactly the raw stream that a package stores. 7-Zip
// and xz read the same file, so every decoder measured gets the same bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "package/package_layout.h"

namespace bench {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kLzmaFileHeaderSize = 13;

struct LzmaFile {
    std::array<std::uint8_t, package::kLzmaPropertiesSize> properties{};
    std::uint32_t unpackedSize = 0;
    Bytes stream;  // the raw stream behind the header
};

inline std::optional<Bytes> ReadWholeFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    Bytes bytes;
    std::uint8_t buffer[1 << 16];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return std::nullopt;
    return bytes;
}

inline bool WriteWholeFile(const std::string& path, const Bytes& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

// Null when the file cannot be read, is shorter than its header or claims 4 GiB or more.
inline std::optional<LzmaFile> ReadLzmaFile(const std::string& path) {
    std::optional<Bytes> bytes = ReadWholeFile(path);
    if (!bytes || bytes->size() < kLzmaFileHeaderSize) return std::nullopt;
    const std::uint64_t size = package::ReadUint64(bytes->data() + 5);
    if (size > UINT32_MAX) return std::nullopt;
    LzmaFile file;
    std::copy(bytes->begin(), bytes->begin() + package::kLzmaPropertiesSize,
              file.properties.begin());
    file.unpackedSize = static_cast<std::uint32_t>(size);
    file.stream.assign(bytes->begin() + kLzmaFileHeaderSize, bytes->end());
    return file;
}

inline Bytes LzmaFileBytes(const LzmaFile& file) {
    Bytes bytes(kLzmaFileHeaderSize + file.stream.size());
    std::copy(file.properties.begin(), file.properties.end(), bytes.begin());
    package::WriteUint64(bytes.data() + 5, file.unpackedSize);
    std::copy(file.stream.begin(), file.stream.end(), bytes.begin() + kLzmaFileHeaderSize);
    return bytes;
}

}  // namespace bench
