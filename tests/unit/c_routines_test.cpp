// The image's own C routines (platform/win32/c_routines.h) against the host's C library, which
// stands for the standard: every size from 0 to past the word loop's tails and some long ones,
// every alignment of source and destination, overlaps either way round, and the bytes around
// the destination untouched.
#include "platform/win32/c_routines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using platform::win32::CompareBytes;
using platform::win32::CopyBytes;
using platform::win32::FillBytes;
using platform::win32::MoveBytes;

// Every short size (each tail of the four-byte loop, more than once), then sizes around powers
// of two and one long odd size.
std::vector<std::size_t> Sizes() {
    std::vector<std::size_t> sizes;
    for (std::size_t size = 0; size <= 40; ++size) sizes.push_back(size);
    for (std::size_t size : {63u, 64u, 65u, 255u, 256u, 257u, 4095u, 4096u, 4097u, 70001u}) {
        sizes.push_back(size);
    }
    return sizes;
}

// Room for the largest case at any offset, with guard bytes on both sides.
constexpr std::size_t kGuard = 64;

std::vector<std::uint8_t> Pattern(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t state = 0x9E3779B9u * (seed + 1);
    for (std::uint8_t& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

int Sign(int value) {
    return (value > 0) - (value < 0);
}

TEST(CRoutines, CopyAndMoveOfSeparateRangesAtEveryAlignment) {
    for (const std::size_t size : Sizes()) {
        const std::size_t total = size + 2 * kGuard + 8;
        const std::vector<std::uint8_t> source = Pattern(total, 1);
        for (std::size_t from = 0; from < 4; ++from) {
            for (std::size_t to = 0; to < 4; ++to) {
                std::vector<std::uint8_t> expected = Pattern(total, 2);
                std::memcpy(expected.data() + kGuard + to, source.data() + kGuard + from, size);
                for (const bool move : {false, true}) {
                    std::vector<std::uint8_t> target = Pattern(total, 2);
                    std::uint8_t* at = target.data() + kGuard + to;
                    const std::uint8_t* in = source.data() + kGuard + from;
                    void* result = move ? MoveBytes(at, in, size) : CopyBytes(at, in, size);
                    ASSERT_EQ(result, at);
                    ASSERT_EQ(target, expected) << (move ? "move" : "copy") << " of " << size
                                                << " bytes from offset " << from << " to " << to;
                }
            }
        }
    }
}

// Source and destination in one buffer, `distance` bytes apart either way round, and on top of
// each other: the result is what the standard's memmove gives, with the bytes around untouched.
TEST(CRoutines, MoveOfOverlappingRanges) {
    for (const std::size_t size : Sizes()) {
        if (size > 5000) continue;
        for (const std::size_t distance : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 15u, 16u, 17u, 64u}) {
            for (const bool towardsTheStart : {false, true}) {
                const std::size_t total = size + distance + 2 * kGuard;
                const std::size_t from = towardsTheStart ? kGuard + distance : kGuard;
                const std::size_t to = towardsTheStart ? kGuard : kGuard + distance;
                std::vector<std::uint8_t> expected = Pattern(total, 3);
                std::memmove(expected.data() + to, expected.data() + from, size);
                std::vector<std::uint8_t> buffer = Pattern(total, 3);
                ASSERT_EQ(MoveBytes(buffer.data() + to, buffer.data() + from, size),
                          buffer.data() + to);
                ASSERT_EQ(buffer, expected)
                    << size << " bytes moved " << distance << " bytes towards the "
                    << (towardsTheStart ? "start" : "end");
            }
        }
    }
}

TEST(CRoutines, FillStoresTheLowByteOfTheValue) {
    for (const std::size_t size : Sizes()) {
        for (std::size_t to = 0; to < 4; ++to) {
            for (const int value : {0, 0xA5, 0x1FF, -1, -0x5B}) {
                const std::size_t total = size + 2 * kGuard + 4;
                std::vector<std::uint8_t> expected = Pattern(total, 4);
                std::memset(expected.data() + kGuard + to, value, size);
                std::vector<std::uint8_t> target = Pattern(total, 4);
                ASSERT_EQ(FillBytes(target.data() + kGuard + to, value, size),
                          target.data() + kGuard + to);
                ASSERT_EQ(target, expected) << size << " bytes of " << value << " at offset " << to;
            }
        }
    }
}

// Equal ranges compare equal however the bytes behind them differ; otherwise the first differing
// byte decides, as an unsigned byte, whatever differs after it.
TEST(CRoutines, CompareOrdersByTheFirstDifferingByteAsUnsigned) {
    for (const std::size_t size : Sizes()) {
        for (std::size_t offset = 0; offset < 4; ++offset) {
            std::vector<std::uint8_t> a = Pattern(size + 8, 5);
            std::vector<std::uint8_t> b(3 - offset, 0x11);
            b.insert(b.end(), a.begin(), a.begin() + static_cast<std::ptrdiff_t>(size));
            a.insert(a.begin(), offset, 0x22);
            a[offset + size] = 0x00;
            b.push_back(0xFF);
            ASSERT_EQ(CompareBytes(a.data() + offset, b.data() + (3 - offset), size), 0)
                << size << " equal bytes at offsets " << offset << " and " << 3 - offset;
        }
        for (std::size_t at = 0; at < size; at += (at < 70 ? 1 : size / 7 + 1)) {
            std::vector<std::uint8_t> low = Pattern(size, 6);
            std::vector<std::uint8_t> high = low;
            low[at] = 0x7F;  // as signed bytes, 0x80 would order below 0x7F
            high[at] = 0x80;
            if (at + 1 < size) {
                low[at + 1] = 0xFF;
                high[at + 1] = 0x00;
            }
            ASSERT_EQ(Sign(std::memcmp(low.data(), high.data(), size)), -1);
            ASSERT_EQ(Sign(CompareBytes(low.data(), high.data(), size)), -1)
                << size << " bytes, first difference at " << at;
            ASSERT_EQ(Sign(CompareBytes(high.data(), low.data(), size)), 1)
                << size << " bytes, first difference at " << at;
            ASSERT_EQ(CompareBytes(low.data(), high.data(), at), 0) << "the bytes before it";
        }
    }
}

}  // namespace
