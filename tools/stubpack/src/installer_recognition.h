// The installers stubpack recognises in a setup program, from the marks their own tools write,
// and the parameters each needs to run without anyone watching.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "byte_source.h"
#include "result.h"

namespace stubpack {

enum class InstallerKind { kUnknown, kNsis, kInnoSetup };

// What `program` is. NSIS: its first header (flags, 0xDEADBEEF, "NullsoftInst") at a 512-byte
// boundary behind the sections of the PE image, where makensis puts it and its loader looks for
// it. Inno Setup: the identification its setup data begins with ("Inno Setup Setup Data (") in
// the data behind the sections. A file that is no PE image, or has nothing behind its sections,
// is kUnknown.
InstallerKind RecogniseInstaller(const ByteSource& program);

// "an NSIS installer", "an Inno Setup installer".
std::string_view InstallerName(InstallerKind kind);
// The parameters that make it run without a window or a question: NSIS "/S", Inno Setup
// "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART"; empty for kUnknown.
std::u16string_view UnattendedParameters(InstallerKind kind);

// The build's choice of silent parameters where --silent-parameters is not given: the
// recognised installer's own, the same for both setup programs, and the one line that says what
// was recognised and set (or that nothing was). Errors: the two setup programs are different
// installers, or one is recognised and the other is not.
struct SilentParametersChoice {
    std::optional<std::u16string> parameters;  // none where nothing is recognised
    std::string line;
};
// `programs` are the present setup programs with their labels ("32-bit setup program").
struct LabelledProgram {
    std::string_view label;
    const ByteSource* program;
};
Result<SilentParametersChoice> ChooseSilentParameters(std::span<const LabelledProgram> programs);

}  // namespace stubpack
