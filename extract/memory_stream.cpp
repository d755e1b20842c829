#include "extract/memory_stream.h"

#include <cstring>

#include "loader/memory.h"

namespace extract {
namespace {

constexpr std::int64_t kLargestInt32 = 0x7FFFFFFF;

// Signed 32-bit addition that wraps, as the stream's positions do.
std::int32_t WrappingAdd(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

TStream::~TStream() { Clear(); }

std::int32_t TStream::Read(void* destination, std::int32_t count) {
    if (position_ < 0 || count < 0) return 0;
    std::int64_t n = std::int64_t{size_} - position_;
    if (n <= 0) return 0;
    if (count < n) n = count;
    std::memcpy(destination, memory_ + position_, static_cast<std::size_t>(n));
    position_ += static_cast<std::int32_t>(n);
    return static_cast<std::int32_t>(n);
}

std::int32_t TStream::Write(const void* source, std::int32_t count) {
    if (position_ < 0 || count < 0) return 0;
    const std::int64_t end = std::int64_t{position_} + count;
    if (end <= 0 || end > kLargestInt32) return 0;
    if (end > size_) {
        if (end > capacity_) SetCapacity(static_cast<std::int32_t>(end));
        size_ = static_cast<std::int32_t>(end);
    }
    if (count > 0) std::memcpy(memory_ + position_, source, static_cast<std::size_t>(count));
    position_ = static_cast<std::int32_t>(end);
    return count;
}

std::int32_t TStream::Seek(std::int32_t offset, std::uint8_t origin) {
    switch (origin) {
        case kFromStart:
            position_ = offset;
            break;
        case kFromCurrent:
            position_ = WrappingAdd(position_, offset);
            break;
        case kFromEnd:
            position_ = WrappingAdd(size_, offset);
            break;
        default:
            break;
    }
    return position_;
}

std::int32_t TStream::GetSize() {
    const std::int32_t position = Seek(0, kFromCurrent);
    const std::int32_t size = Seek(0, kFromEnd);
    Seek(position, kFromStart);
    return size;
}

void TStream::SetSize(std::int32_t newSize) {
    const std::int32_t oldPosition = position_;
    // Size still holds the old size here, so a request equal to it is not rounded up.
    SetCapacity(newSize);
    size_ = newSize;
    if (newSize < oldPosition) Seek(0, kFromEnd);
}

void TStream::SetCapacity(std::int32_t requested) {
    std::int64_t capacity = requested;
    if (capacity > 0 && capacity != size_) {
        capacity = (capacity + kStreamGrowthStep - 1) & ~std::int64_t{kStreamGrowthStep - 1};
    }
    // Beyond the largest capacity (or below zero) no block can be had.
    if (capacity < 0 || capacity > kLargestStreamCapacity) loader::ReportOutOfMemory();
    if (capacity != capacity_) {
        if (capacity == 0) {
            loader::FreeBlock(memory_);
            memory_ = nullptr;
        } else if (capacity_ == 0) {
            memory_ = static_cast<std::uint8_t*>(loader::AllocateBlock(static_cast<std::size_t>(capacity)));
        } else {
            memory_ = static_cast<std::uint8_t*>(
                loader::ResizeBlock(memory_, static_cast<std::size_t>(capacity)));
        }
    }
    capacity_ = static_cast<std::int32_t>(capacity);
}

void TStream::Clear() {
    SetCapacity(0);
    size_ = 0;
    position_ = 0;
}

}  // namespace extract
