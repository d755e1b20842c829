// The progress lines of a build: what a compression prints depends on its size and the work done,
// never on the clock.
#include "cli_progress.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace stubpack {
namespace {

constexpr std::uint64_t kLarge = ProgressLine::kMinimumReportedSize;

struct Step {
    const char* label;
    std::uint64_t consumed;
    std::uint64_t total;
};

struct ProgressCase {
    const char* name;
    ProgressLine::Mode mode;
    std::vector<Step> steps;
    const char* expected;
};

TEST(ProgressLineTest, PrintsWhatTheWorkDoneSays) {
    const char* const kA = "32-bit setup program";
    const char* const kB = "64-bit setup program";
    const ProgressCase cases[] = {
        {"a log: each tenth once, a tenth jumped over not printed",
         ProgressLine::Mode::kLines,
         {{kA, 0, kLarge},
          {kA, kLarge / 20, kLarge},
          {kA, kLarge / 10, kLarge},
          {kA, kLarge / 10 + 1, kLarge},
          {kA, kLarge * 35 / 100, kLarge},
          {kA, kLarge, kLarge}},
         "stubpack: compressing the 32-bit setup program: 10%\n"
         "stubpack: compressing the 32-bit setup program: 30%\n"
         "stubpack: compressing the 32-bit setup program: 100%\n"},
        {"a log: the next compression counts its tenths anew",
         ProgressLine::Mode::kLines,
         {{kA, kLarge, kLarge}, {kB, kLarge / 2, kLarge}},
         "stubpack: compressing the 32-bit setup program: 100%\n"
         "stubpack: compressing the 64-bit setup program: 50%\n"},
        {"a compression just below the size reports nothing, however long it takes",
         ProgressLine::Mode::kLines,
         {{kA, 0, kLarge - 1}, {kA, kLarge / 2, kLarge - 1}, {kA, kLarge - 1, kLarge - 1}},
         ""},
        {"a terminal: one line rewritten, ended when the next compression starts",
         ProgressLine::Mode::kTerminal,
         {{kA, kLarge / 4, kLarge}, {kA, kLarge, kLarge}, {kB, 0, kLarge}},
         "\rstubpack: compressing the 32-bit setup program: 25%"
         "\rstubpack: compressing the 32-bit setup program: 100%"
         "\rstubpack: compressing the 32-bit setup program: done\n"
         "\rstubpack: compressing the 64-bit setup program: 0%"
         "\rstubpack: compressing the 64-bit setup program: done\n"},
        {"--quiet", ProgressLine::Mode::kOff, {{kA, kLarge, kLarge}}, ""},
    };
    for (const ProgressCase& c : cases) {
        std::ostringstream err;
        {
            ProgressLine progress(err, c.mode);
            for (const Step& step : c.steps) progress.Report(step.label, step.consumed, step.total);
        }
        EXPECT_EQ(err.str(), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace stubpack
