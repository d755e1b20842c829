// The loader's parameters, switch matching and path splitting. The main sequence splits the
// command line once, at the start of the run, and hands the split value to the stages that read
// it: splitting again at every query made a run with 16,000 parameters take seconds.
//
// Splitting differs from the usual Windows convention on purpose: a backslash never escapes a
// double quote, an empty quoted parameter vanishes, and every control character (U+0001 to
// U+0020) separates parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace handoff {

struct ParameterRead {
    std::u16string text;  // empty only at the end of the command line
    std::size_t end = 0;  // position just after the parameter
};

// Reads one parameter of `commandLine` starting at `position`: skips whitespace and pairs of
// double quotes, then takes code units above U+0020, quoted sections without their quotes.
ParameterRead NextParameter(std::u16string_view commandLine, std::size_t position);

// What the switches say about who watches the run (letters folded, any position). Unattended:
// "/silent", "/s", "/quiet", "/q", "/qn", "/verysilent" or "/suppressmsgboxes", as deployment
// tools pass them: no box, no window. Passive: "/passive" and none of those: no box, but the
// progress window still shows. Either way the run leaves a record in the event log.
enum class Attendance : std::uint8_t { kAttended, kPassive, kUnattended };

// The command line of a run, split: the own path and every parameter after the program name.
class CommandLine {
  public:
    // `commandLine` split, its program name dropped, with `ownPath` in its place.
    CommandLine(std::u16string ownPath, std::u16string_view commandLine);

    // The full path of the running executable (index 0).
    const std::u16string& OwnPath() const { return parameters_[0]; }
    // Number of parameters after the program name.
    int ParameterCount() const { return static_cast<int>(parameters_.size()) - 1; }
    // Index 0: the own path. 1..ParameterCount(): that parameter, never empty. Any other index:
    // the empty string.
    const std::u16string& ParameterAt(int index) const;
    // The own path and the parameters.
    const std::vector<std::u16string>& Parameters() const { return parameters_; }

    // True when some parameter, from the last to the first, is "/silent" or "/s" (letters
    // folded). The elevation rules know these two only.
    bool HasSilentSwitch() const;
    Attendance SwitchedAttendance() const;

  private:
    // The lowest place among the attendance switches of one that some parameter is.
    std::size_t LowestAttendanceSwitch() const;

    std::vector<std::u16string> parameters_;
};

// The running loader's command line, split: the system's command line and its own path.
CommandLine ReadCommandLine();

// The own path from the system, however long: asked with room for 261 characters first, and
// again with more room while the answer fills the buffer (up to 32,767 characters).
std::u16string AskOwnPath();

// True when `a` and `b` are equal with the letters a to z folded to A to Z (nothing else folded).
bool SameSwitch(std::u16string_view a, std::u16string_view b);

// The part of `path` up to and including its last backslash; empty when it has none.
std::u16string FolderOf(std::u16string_view path);
// The part of `path` after its last backslash; the whole path when it has none.
std::u16string FileNameOf(std::u16string_view path);

}  // namespace handoff
