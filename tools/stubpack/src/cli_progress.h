// The progress of a build's compressions on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace stubpack {

// Progress of compressions that run longer than a second: on a terminal one line rewritten in
// place; elsewhere (a CI log) a line at every 10 %.
class ProgressLine {
  public:
    enum class Mode { kOff, kTerminal, kLines };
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
    std::chrono::steady_clock::time_point started_;
};

}  // namespace stubpack
