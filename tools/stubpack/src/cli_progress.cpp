#include "cli_progress.h"

namespace stubpack {

void ProgressLine::Report(std::string_view label, std::uint64_t consumed, std::uint64_t total) {
    if (mode_ == Mode::kOff || total < kMinimumReportedSize) return;
    if (label != label_) {
        Finish();
        label_ = label;
        lastTenth_ = 0;
    }
    const unsigned percent = static_cast<unsigned>(consumed * 100 / total);
    if (mode_ == Mode::kTerminal) {
        err_ << "\rstubpack: compressing the " << label_ << ": " << percent << "%" << std::flush;
    } else {
        if (percent / 10 <= lastTenth_) return;
        lastTenth_ = percent / 10;
        err_ << "stubpack: compressing the " << label_ << ": " << lastTenth_ * 10 << "%\n"
             << std::flush;
    }
    shown_ = true;
}

void ProgressLine::Finish() {
    if (shown_ && mode_ == Mode::kTerminal) {
        err_ << "\rstubpack: compressing the " << label_ << ": done\n" << std::flush;
    }
    shown_ = false;
    label_.clear();
}

}  // namespace stubpack
