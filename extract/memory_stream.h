// TStream: a growable in-memory byte buffer with a current position. The loader keeps the
// compressed and the decoded setup program in two of them; the package read and the copy write
// work on Memory directly. Sizes, positions and capacities are signed 32-bit, as the package's
// own counts are; out-of-range arguments make Read and Write return 0 and change nothing. A
// block that cannot be had ends the process in the run-time error box.
#pragma once

#include <cstdint>

namespace extract {

inline constexpr std::int32_t kStreamGrowthStep = 131072;  // 128 KiB
inline constexpr std::int32_t kLargestStreamCapacity = 2147352576;  // largest step multiple < 2^31

enum SeekOrigin : std::uint8_t { kFromStart = 0, kFromCurrent = 1, kFromEnd = 2 };

class TStream {
public:
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;
    virtual ~TStream();

    // Copies up to `count` bytes at Position to `destination`; returns the count copied.
    std::int32_t Read(void* destination, std::int32_t count);
    // Copies `count` bytes to Position, growing the stream; returns `count`, or 0 when Position or
    // count is negative or the end would leave the signed 32-bit range.
    std::int32_t Write(const void* source, std::int32_t count);
    // Moves Position without bounds; an unknown origin leaves it. Returns the new Position.
    std::int32_t Seek(std::int32_t offset, std::uint8_t origin);
    // Size, with Position left where it was.
    std::int32_t GetSize();
    // Resizes the block to hold `newSize` bytes and sets Size; pulls Position back to the new end
    // when it lay beyond it.
    void SetSize(std::int32_t newSize);
    // Adjusts the block; any capacity the stream chooses itself is a multiple of 128 KiB.
    void SetCapacity(std::int32_t requested);
    // Releases the block; Size and Position become 0.
    void Clear();

    std::uint8_t* Memory() const { return memory_; }
    std::int32_t Size() const { return size_; }
    std::int32_t Position() const { return position_; }
    std::int32_t Capacity() const { return capacity_; }

private:
    std::uint8_t* memory_ = nullptr;
    std::int32_t size_ = 0;
    std::int32_t position_ = 0;
    std::int32_t capacity_ = 0;
};

}  // namespace extract
