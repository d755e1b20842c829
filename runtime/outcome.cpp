#include "runtime/outcome.h"

#include "runtime/fatal_messages.h"

namespace runtime {
namespace {

// Made on first use and never destroyed: a static object would bring in the run time's
// guarded initialisation and exit-time destruction, several times the size of all of this.
std::u16string* keptText = nullptr;

}  // namespace

std::u16string& StopText() {
    if (keptText == nullptr) keptText = new std::u16string;
    return *keptText;
}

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
