/*
 * Checks TStream, a memory stream with a Size, a Capacity and a Position, on the simulated heap.
 * Writing and SetSize obtain memory in steps of 128 KiB, while Seek accepts positions outside the
 * data and leaves it to the next Read or Write to deal with them. Refused reads and writes return
 * 0 and change nothing, but memory that cannot be had ends the process, which the simulation turns
 * into a sim::ProcessExit exception.
 */
#include "extract/memory_stream.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/sim_fixture.h"

namespace {

using extract::TStream;

class MemoryStreamTest : public SimulatedWindowsTest {};

std::vector<std::uint8_t> Pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    // The factor 31 is odd, so the values repeat only after 256 bytes and bytes moved by a smaller
    // distance do not compare equal.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return bytes;
}

TEST_F(MemoryStreamTest, GrowsInSteps128KiBAndSizesExactlyWhenAskedForTheCurrentSize) {
    struct Case {
        const char* why;
        std::int32_t setSize;
        std::int32_t capacity;
    };
    // Capacity is the size rounded up to whole steps of 131072: 509137 needs four, which makes
    // 524288. The largest stream is 2^31 - 131072, the last whole step a signed 32-bit count can
    // hold.
    const Case cases[] = {
        {"a package's compressed build", 509137, 524288},
        {"one byte", 1, 131072},
        {"exactly one step", 131072, 131072},
        {"one past a step", 131073, 262144},
        {"the largest stream", 2147352576, 2147352576},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        windows().allocationLimit = 4096 * 1024;  // no real 2 GiB block for this test
        TStream stream;
        if (c.capacity > 4096 * 1024) {
            // Too large for the test's heap: the run-time error box, not a wrong capacity.
            EXPECT_THROW(stream.SetSize(c.setSize), sim::ProcessExit);
            // The refused request is not counted as an allocation.
            EXPECT_EQ(windows().largestAllocation, 0u);
            EXPECT_EQ(windows().messageBoxes.at(0).caption, u"Error");
            continue;
        }
        stream.SetSize(c.setSize);
        EXPECT_EQ(stream.Capacity(), c.capacity);
        EXPECT_EQ(stream.Size(), c.setSize);
        EXPECT_EQ(stream.Position(), 0);
    }
}

// 1551880 bytes need twelve steps, 12 * 131072 = 1572864, obtained in a single growth.
TEST_F(MemoryStreamTest, OneLargeWriteRoundsTheCapacityUp) {
    TStream stream;
    const auto data = Pattern(1551880);
    EXPECT_EQ(stream.Write(data.data(), 1551880), 1551880);
    EXPECT_EQ(stream.Capacity(), 1572864);
    EXPECT_EQ(stream.Size(), 1551880);
    EXPECT_EQ(stream.Position(), 1551880);
    EXPECT_EQ(std::vector<std::uint8_t>(stream.Memory(), stream.Memory() + stream.Size()), data);
}

TEST_F(MemoryStreamTest, SuccessiveWritesKeepTheirBytesAcrossEveryGrowth) {
    TStream stream;
    const auto data = Pattern(700000);
    // Blocks of 1000 do not divide the step, so growth happens in the middle of a write's range:
    // the one at 131000 ends at 132000 and crosses the first step at 131072. The final comparison
    // would show bytes lost in any move.
    for (std::size_t at = 0; at < data.size(); at += 1000) {
        ASSERT_EQ(stream.Write(data.data() + at, 1000), 1000);
        EXPECT_EQ(stream.Capacity() % extract::kStreamGrowthStep, 0);
    }
    EXPECT_EQ(std::vector<std::uint8_t>(stream.Memory(), stream.Memory() + stream.Size()), data);
}

TEST_F(MemoryStreamTest, SizeZeroAndWritesOfNothingAllocateNothing) {
    TStream stream;
    stream.SetSize(0);
    EXPECT_EQ(stream.Memory(), nullptr);
    EXPECT_EQ(stream.Write("x", 0), 0);
    EXPECT_EQ(stream.Memory(), nullptr);
    EXPECT_EQ(windows().largestAllocation, 0u);

    // A write of nothing beyond the end raises Size to Position.
    stream.Seek(10, extract::kFromStart);
    EXPECT_EQ(stream.Write("x", 0), 0);
    EXPECT_EQ(stream.Size(), 10);
    // Raising Size to 10 needs memory behind it, so even this empty write allocates one step.
    EXPECT_EQ(stream.Capacity(), 131072);
}

TEST_F(MemoryStreamTest, SetSizeToTheCurrentSizeShrinksTheBlockToFit) {
    TStream stream;
    const auto data = Pattern(1000);
    stream.Write(data.data(), 1000);
    ASSERT_EQ(stream.Capacity(), 131072);
    // Asking for the size the stream already has is the one request that is not rounded: the block
    // goes from 131072 to 1000 bytes and keeps its content.
    stream.SetSize(1000);
    EXPECT_EQ(stream.Capacity(), 1000);
    EXPECT_EQ(std::vector<std::uint8_t>(stream.Memory(), stream.Memory() + 1000), data);
}

TEST_F(MemoryStreamTest, SetSizePullsPositionBackOnlyWhenItLiesBeyondTheNewEnd) {
    TStream stream;
    stream.SetSize(5000);
    stream.Seek(4000, extract::kFromStart);
    // Growing leaves Position at 4000. Shrinking to 3000 puts it beyond the end, so it moves to
    // 3000, and repeating the call changes nothing more.
    stream.SetSize(6000);
    EXPECT_EQ(stream.Position(), 4000);
    stream.SetSize(3000);
    EXPECT_EQ(stream.Position(), 3000);
    stream.SetSize(3000);
    EXPECT_EQ(stream.Position(), 3000);
}

TEST_F(MemoryStreamTest, ReadsWhatIsLeftAndNothingAtOrBeyondTheEnd) {
    TStream stream;
    const auto data = Pattern(100);
    stream.Write(data.data(), 100);
    std::uint8_t buffer[200] = {};
    stream.Seek(60, extract::kFromStart);
    // Of 100 bytes 40 remain after position 60, so the request for 200 is cut short and not
    // refused.
    EXPECT_EQ(stream.Read(buffer, 200), 40);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 40),
              std::vector<std::uint8_t>(data.begin() + 60, data.end()));
    EXPECT_EQ(stream.Position(), 100);
    EXPECT_EQ(stream.Read(buffer, 1), 0);
    stream.Seek(500, extract::kFromStart);
    EXPECT_EQ(stream.Read(buffer, 1), 0);
    stream.Seek(0, extract::kFromStart);
    EXPECT_EQ(stream.Read(buffer, -1), 0);
    EXPECT_EQ(stream.Read(buffer, 10), 10);
}

TEST_F(MemoryStreamTest, NegativePositionsAndOverflowingWritesChangeNothing) {
    TStream stream;
    stream.Write("abcdef", 6);
    // Seek itself takes the negative position and returns it; the read and the write are what
    // refuse to work there.
    EXPECT_EQ(stream.Seek(-5, extract::kFromStart), -5);
    std::uint8_t buffer[4];
    EXPECT_EQ(stream.Read(buffer, 4), 0);
    EXPECT_EQ(stream.Write("xy", 2), 0);
    EXPECT_EQ(stream.GetSize(), 6);
    EXPECT_EQ(stream.Position(), -5);

    stream.Seek(0x7FFFFFF0, extract::kFromStart);
    EXPECT_EQ(stream.Write("0123456789abcdefg", 17), 0);  // the end would pass 2^31 - 1
    EXPECT_EQ(stream.Size(), 6);
    EXPECT_EQ(stream.Capacity(), 131072);
    EXPECT_EQ(stream.Write("x", -1), 0);
}

TEST_F(MemoryStreamTest, SeekKnowsThreeOriginsAndGetSizeLeavesThePosition) {
    TStream stream;
    stream.SetSize(100);
    EXPECT_EQ(stream.Seek(10, extract::kFromStart), 10);
    EXPECT_EQ(stream.Seek(5, extract::kFromCurrent), 15);
    EXPECT_EQ(stream.Seek(-20, extract::kFromEnd), 80);
    // 3 is none of the three origins, so the call moves nothing and returns the current position.
    EXPECT_EQ(stream.Seek(1234, 3), 80);
    EXPECT_EQ(stream.GetSize(), 100);
    EXPECT_EQ(stream.Position(), 80);
    stream.Seek(0x7FFFFFFF, extract::kFromStart);
    EXPECT_EQ(stream.Seek(1, extract::kFromCurrent), INT32_MIN);  // wraps like a 32-bit count
}

TEST_F(MemoryStreamTest, ClearAndDestructionReturnTheBlock) {
    {
        TStream stream;
        stream.SetSize(300000);
        stream.Clear();
        EXPECT_EQ(stream.Memory(), nullptr);
        EXPECT_EQ(stream.Size(), 0);
        EXPECT_EQ(stream.Position(), 0);
        EXPECT_EQ(stream.Capacity(), 0);
        // Gives the destructor a block of its own to return and shows that a cleared stream can be
        // used again. The inner scope ends the stream before the allocations are counted.
        stream.Write("abc", 3);
    }
    EXPECT_EQ(sim::LiveAllocations(), 0u);
}

TEST_F(MemoryStreamTest, AGrowthThatCannotBeHadEndsInTheRuntimeErrorBox) {
    TStream stream;
    stream.Write("abc", 3);
    // Set only after the first write has its 131072 bytes. The next one needs room for 300003
    // bytes, three steps or 393216, which is over the limit.
    windows().allocationLimit = 200000;
    const auto data = Pattern(300000);
    try {
        stream.Write(data.data(), 300000);
        ADD_FAILURE() << "the write returned";
    } catch (const sim::ProcessExit& exit) {
        EXPECT_EQ(exit.exitCode, 203u);
    }
    // Compares only the fixed start of the text, as what follows "at " is not part of this check.
    EXPECT_EQ(windows().messageBoxes.at(0).text.substr(0, 21), u"Runtime error 203 at ");
}

}  // namespace
