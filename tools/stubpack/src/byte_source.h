// Read access to a package, wherever its bytes are: a file (file_io.h) or memory (tests, and
// checks on a package that has just been assembled).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace stubpack {

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // The current size in bytes.
    virtual std::uint64_t Size() const = 0;
    // Reads up to `count` bytes at `offset` into `buffer` and returns how many were read: fewer
    // at the end of the data or on a read failure, 0 at or beyond the end.
    virtual std::size_t ReadAt(std::uint64_t offset, std::uint8_t* buffer,
                               std::size_t count) const = 0;
};

class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* buffer,
                       std::size_t count) const override {
        if (offset >= bytes_.size()) return 0;
        const std::size_t available = bytes_.size() - static_cast<std::size_t>(offset);
        const std::size_t n = count < available ? count : available;
        if (n != 0) std::memcpy(buffer, bytes_.data() + offset, n);
        return n;
    }

  private:
    std::span<const std::uint8_t> bytes_;
};

}  // namespace stubpack
