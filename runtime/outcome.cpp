#include "runtime/outcome.h"

#include "runtime/fatal_messages.h"

namespace runtime {

// By FatalMessage.
constexpr std::u16string_view kTexts[] = {kReadErrorText, kTruncationText, kTemporaryCopyText,
                                          kStartFailureText};
constexpr std::uint32_t kExitCodes[] = {kExitPackageInvalid, kExitHandleEof, kExitTempUnwritable,
                                        kExitInstallFailure};

std::u16string_view FatalMessageText(FatalMessage message) {
    return kTexts[static_cast<std::size_t>(message)];
}

std::uint32_t FatalMessageExitCode(FatalMessage message) {
    return kExitCodes[static_cast<std::size_t>(message)];
}

}  // namespace runtime
