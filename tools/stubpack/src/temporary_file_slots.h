// Where an interruption handler finds the temporary files not yet committed: fixed slots, each
// claimed and released with an atomic flag, so a handler (a signal handler, or a console handler
// on a thread of its own) reads only finished paths and never allocates.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

namespace stubpack::io {

template <typename Char, std::size_t kPathLength, int kSlots = 8>
class TemporaryFileSlots {
  public:
    // The slot now holding `path`, or -1 when the path is too long or every slot is taken (the
    // file is then not removed on an interruption, only by its owner).
    int Claim(std::basic_string_view<Char> path) {
        if (path.size() >= kPathLength) return -1;
        for (int i = 0; i < kSlots; ++i) {
            int expected = 0;
            // 2: claimed, path being written; 1: the handler may remove it.
            if (!slots_[i].used.compare_exchange_strong(expected, 2)) continue;
            path.copy(slots_[i].path, path.size());
            slots_[i].path[path.size()] = Char{};
            slots_[i].used.store(1);
            return i;
        }
        return -1;
    }

    void Release(int slot) {
        if (slot >= 0) slots_[slot].used.store(0);
    }

    // Calls `remove(path)` for every claimed slot; safe in a signal handler.
    template <typename Remove>
    void ForEachClaimed(Remove&& remove) {
        for (Slot& slot : slots_) {
            if (slot.used.load() == 1) remove(slot.path);
        }
    }

  private:
    struct Slot {
        std::atomic<int> used{0};
        Char path[kPathLength] = {};
    };
    Slot slots_[kSlots];
};

// The slots of this platform's file layer: the one a temporary file not yet committed holds (-1
// when none was free), and its release once the file is committed or removed.
int ClaimTemporaryFileSlot(const std::string& path);
void ReleaseTemporaryFileSlot(int slot);

}  // namespace stubpack::io
