#include "runtime/progress.h"

#include <utility>

#include "platform/platform.h"

namespace runtime {

WorkProgress::WorkProgress(bool windowAllowed, std::u16string title, std::uint32_t startTick)
    : windowAllowed_(windowAllowed), title_(std::move(title)), startTick_(startTick) {}

void WorkProgress::AddWork(std::uint64_t bytes) {
    total_ += bytes;
}

bool WorkProgress::Advance(std::uint64_t bytes) {
    if (cancelled_) return false;
    done_ += bytes;
    if (!windowOpen_) {
        // Unsigned difference: right across the tick count's wrap as well.
        if (!windowAllowed_ || platform::GetTickCount() - startTick_ < kProgressWindowDelayMs) {
            return true;
        }
        // One try only: where no window can be shown, the work goes on without one.
        windowAllowed_ = false;
        if (!platform::OpenProgressWindow(title_, kProgressText)) return true;
        windowOpen_ = true;
        position_ = 0;
    }
    const std::uint64_t done = done_ < total_ ? done_ : total_;
    const auto position =
        total_ == 0 ? 0 : static_cast<std::uint32_t>(done * platform::kProgressBarRange / total_);
    if (position != position_) {
        position_ = position;
        platform::SetProgressPosition(position);
    }
    if (platform::PumpProgressWindow()) cancelled_ = true;
    return !cancelled_;
}

void WorkProgress::Close() {
    if (!windowOpen_) return;
    windowOpen_ = false;
    platform::CloseProgressWindow();
}

}  // namespace runtime
