#include "runtime/progress.h"

#include <utility>

#include "platform/platform.h"
#include "runtime/window_title.h"

namespace runtime {
namespace {

// done * kProgressBarRange / total, rounded down, for done <= total. The quotient has ten bits
// at most, found one by one: the 32-bit image then needs no 64-bit division routine.
static_assert(platform::kProgressBarRange < 1024);
std::uint32_t BarPosition(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 0;
    std::uint64_t rest = done * platform::kProgressBarRange;
    std::uint64_t part = total << 9;
    std::uint32_t position = 0;
    for (std::uint32_t bit = 1u << 9; bit != 0; bit >>= 1, part >>= 1) {
        if (rest >= part) {
            rest -= part;
            position |= bit;
        }
    }
    return position;
}

}  // namespace

WorkProgress::WorkProgress(bool windowAllowed, std::u16string fileName, std::uint32_t startTick)
    : windowAllowed_(windowAllowed), fileName_(std::move(fileName)), startTick_(startTick) {}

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
        if (!platform::OpenProgressWindow(ChooseWindowTitle(fileName_), kProgressText)) return true;
        windowOpen_ = true;
        position_ = 0;
    }
    const std::uint32_t position = BarPosition(done_ < total_ ? done_ : total_, total_);
    if (position != position_) {
        position_ = position;
        platform::SetProgressPosition(position);
    }
    if (platform::PumpProgressWindow()) cancelled_ = true;
    return !cancelled_;
}

bool WorkProgress::DecideStart() {
    if (cancelled_) return false;
    if (!windowOpen_) return true;
    // A Cancel given since the last piece is waiting here, unread: it still counts, and so does
    // one given up to the moment the window stops taking input.
    if (platform::PumpProgressWindow() || platform::StopProgressWindowInput()) {
        cancelled_ = true;
        return false;
    }
    Close();
    return true;
}

void WorkProgress::Close() {
    if (!windowOpen_) return;
    windowOpen_ = false;
    platform::CloseProgressWindow();
}

}  // namespace runtime
