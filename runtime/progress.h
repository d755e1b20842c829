// Progress of the loader's long stages (the CRC check, the decoding, the proof of the copy), and
// the window that shows it. A run that ends within about a second shows nothing and binds no
// windowing library; a longer one opens the progress window, unless the command line asks for a
// silent run. Everything stays on the loader's one thread: the stages report between their
// pieces, and each report handles the window's waiting messages.
#pragma once

#include <cstdint>
#include <string>

namespace runtime {

// How long a run goes on before the window opens.
inline constexpr std::uint32_t kProgressWindowDelayMs = 1000;
inline constexpr char16_t kProgressText[] = u"Preparing setup...";

class WorkProgress {
  public:
    // `windowAllowed` false: never a window (a silent run). `fileName` is the package's, the
    // window's caption where the package names no product of its own (ChooseWindowTitle);
    // `startTick` the tick count at which the loader started.
    WorkProgress(bool windowAllowed, std::u16string fileName, std::uint32_t startTick);
    WorkProgress(const WorkProgress&) = delete;
    WorkProgress& operator=(const WorkProgress&) = delete;

    // `bytes` more work that the bar counts.
    void AddWork(std::uint64_t bytes);
    // `bytes` of that work done. Opens the window once the run has taken long enough, moves its
    // bar and handles its messages. Returns false once the user has asked to stop; the caller
    // then cleans up after itself and returns runtime::Cancelled().
    [[nodiscard]] bool Advance(std::uint64_t bytes);
    // The decision to start the setup program: every message still waiting for the window is
    // handled, and false where one of them (or an earlier one) asked to stop; the caller then
    // cleans up and returns runtime::Cancelled(). Otherwise the window takes no more input and
    // goes, and true: a Cancel from here on comes after the start was decided.
    [[nodiscard]] bool DecideStart();
    // Closes the window, if one is open (before a box).
    void Close();

  private:
    bool windowAllowed_;
    bool windowOpen_ = false;
    bool cancelled_ = false;
    std::u16string fileName_;
    std::uint32_t startTick_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    std::uint32_t position_ = 0;
};

}  // namespace runtime
