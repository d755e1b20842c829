// The progress bar's position: the work done so far as a share of the whole, rounded down, on
// the bar's range, for every size of work the loader meets (a few bytes to far beyond 4 GiB).
#include "runtime/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "tests/unit/sim_fixture.h"

namespace {

class ProgressBarTest : public SimulatedWindowsTest {};

// The exact position, by 128-bit arithmetic.
std::uint32_t Exact(std::uint64_t done, std::uint64_t total) {
    if (done > total) done = total;
    return static_cast<std::uint32_t>(static_cast<unsigned __int128>(done) *
                                      platform::kProgressBarRange / total);
}

TEST_F(ProgressBarTest, PositionIsTheShareDoneRoundedDown) {
    struct Case {
        std::uint64_t total;
        std::vector<std::uint64_t> steps;  // the bytes of each Advance
    };
    const std::uint64_t kGiB = std::uint64_t{1} << 30;
    const Case cases[] = {
        {1, {1}},
        {3, {1, 1, 1}},
        {999, {1, 1, 997}},
        {1000, {1, 998, 1}},
        {1001, {1, 1, 1, 997, 1}},
        {1024, {1, 1023}},
        // Just short of a step of the bar, then onto it, then past the end (clamped).
        {7000, {6, 1, 6992, 1, 5000}},
        {4 * kGiB + 1, {4 * kGiB / 1000 - 1, 1, 2 * kGiB, 2 * kGiB - 4 * kGiB / 1000, 1}},
        {(std::uint64_t{1} << 40) + 7, {std::uint64_t{1} << 39, (std::uint64_t{1} << 39) + 6, 1}},
        // As large as done * range still fits in 64 bits.
        {(std::uint64_t{1} << 53) - 1, {(std::uint64_t{1} << 52) - 1, 1, std::uint64_t{1} << 52}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        sim::Reset();
        // Started at tick 0, the clock at 5000: the window opens at the first step.
        runtime::WorkProgress progress(true, u"pkg.exe", 0);
        progress.AddWork(c.total);
        std::vector<std::uint32_t> expected;
        std::uint64_t done = 0;
        std::uint32_t shown = 0;
        for (const std::uint64_t step : c.steps) {
            done += step;
            ASSERT_TRUE(progress.Advance(step));
            const std::uint32_t position = Exact(done, c.total);
            if (position != shown) expected.push_back(position);
            shown = position;
        }
        progress.Close();
        ASSERT_EQ(windows().progressWindows.size(), 1u);
        EXPECT_EQ(windows().progressPositions, expected);
        EXPECT_EQ(windows().progressPositions.back(), platform::kProgressBarRange);
    }
}

}  // namespace
