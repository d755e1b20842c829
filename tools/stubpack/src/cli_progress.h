// The progress of a build's compressions on standard error.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace stubpack {

// Progress of compressions of large inputs: on a terminal one line rewritten in place; elsewhere
// (a CI log) a line at every 10 %. Whether a compression reports depends on its size alone, never
// on the time it takes, so the same build prints the same lines on every machine.
class ProgressLine {
  public:
    enum class Mode { kOff, kTerminal, kLines };
    // The smallest compression that reports: at the fastest preset it takes about a second.
    static constexpr std::uint64_t kMinimumReportedSize = std::uint64_t{32} << 20;

    ProgressLine(std::ostream& err, Mode mode) : err_(err), mode_(mode) {}
    ~ProgressLine() { Finish(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // `consumed` of `total` bytes of the compression called `label`.
    void Report(std::string_view label, std::uint64_t consumed, std::uint64_t total);
    // Ends the line of a compression shown in place.
    void Finish();

  private:
    std::ostream& err_;
    Mode mode_;
    bool shown_ = false;
    unsigned lastTenth_ = 0;
    std::string label_;
};

}  // namespace stubpack
