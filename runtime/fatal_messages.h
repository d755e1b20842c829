// The texts of the loader's built-in fatal messages, shared with stubpack's verify, which
// reports what a user of the loader would see. Sentences are separated by two blanks.
#pragma once

#include <string_view>

namespace runtime {

inline constexpr std::u16string_view kReadErrorText =
    u"An error occurred while trying to read the setup package.  It has most likely been "
    u"damaged.  Please obtain a new copy from the vendor.";
inline constexpr std::u16string_view kTruncationText =
    u"The setup package has been truncated.  You most likely have an incomplete download.  Try "
    u"downloading it again.";
inline constexpr std::u16string_view kTemporaryCopyText =
    u"An error occurred while trying to create a temporary copy of the setup package.  Please "
    u"make sure that you have sufficient access rights to this computer to install software and "
    u"that the Windows TEMP folder can be written to.  You can make this installer use a "
    u"different folder for its temporary files using the /temp command line parameter followed "
    u"by the path to a folder you can write to and run applications from.";
inline constexpr std::u16string_view kStartFailureText =
    u"The temporary copy of the setup package could not be executed.  Your system may have a "
    u"software restriction policy in place that blocks executables in the temporary files "
    u"folder.  You can make this installer use a different folder for its temporary files using "
    u"the /temp command line parameter followed by the path to a folder you can write to and run "
    u"applications from.";

// The loader's own texts for the two refusals, shown where the package has none of its own (its
// TextLength is 0): a refusal is never an empty box. The unsupported-system text names the
// running Windows as a package's own text does, in place of "%USER%".
inline constexpr std::u16string_view kNeeds64BitWindowsText =
    u"This program needs a 64-bit version of Windows.";
inline constexpr std::u16string_view kNeeds32BitWindowsText =
    u"This program needs a 32-bit version of Windows.";
inline constexpr std::u16string_view kUnsupportedSystemText =
    u"This program does not run on %USER%.";

}  // namespace runtime
