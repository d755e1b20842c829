// Reading a package: its records, texts and layout, and the loader's checks on it, in the
// loader's order and with the loader's outcomes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "byte_source.h"
#include "compression.h"
#include "identity.h"
#include "package/package_layout.h"
#include "result.h"

namespace stubpack {

// What the loader would do with the package, as far as its contents decide.
enum class LoaderVerdict {
    kAccepted,      // goes on to start a setup program
    kReadError,     // the read-error message
    kTruncated,     // the truncation message
    kNotStartable,  // the loader never runs: Windows cannot map its damaged image
};
// The message the loader shows for `verdict` ("" for kAccepted and kNotStartable).
std::string_view LoaderMessage(LoaderVerdict verdict);

enum class CheckState { kPassed, kFailed, kSkipped };

// Where a check stands in the loader's run: Windows mapping the loader's image before it runs,
// the integrity checks on every start, the reading of a text when the package is refused, the
// decoding of the chosen setup program.
enum class CheckStage { kIntegrity, kRequirements, kDecoding, kStart };

// The detail of the failed loader-header check of a file that cannot be a package: its PE header
// starts before offset 152, its loader header is all zero, or its PackageOffset lies inside its
// own PE image (an executable of another kind, whose bytes at 128 are something else).
inline constexpr std::string_view kNotAPackage = "not a package: no loader header at offset 128";

struct CheckResult {
    std::string name;  // "loader header", "file size", "CRC", ...
    CheckState state = CheckState::kSkipped;
    std::string detail;  // what was found
    LoaderVerdict onFailure = LoaderVerdict::kReadError;
    CheckStage stage = CheckStage::kIntegrity;
};

struct LayoutRow {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string content;
};

struct PackageReport {
    std::uint64_t fileSize = 0;
    std::optional<package::LoaderHeader> loaderHeader;    // the file holds 152 bytes or more
    std::optional<package::PackageHeader> packageHeader;  // 70 bytes at PackageOffset could be read
    // The texts, when their records point inside the file.
    std::optional<std::u16string> wrongArchitectureText;
    std::optional<std::u16string> unsupportedSystemText;
    // The extension table's parameters for the setup program, where the table holds them and is
    // sound, and the kinds it holds that this stubpack does not know (the loader skips them).
    std::optional<std::u16string> silentParameters;
    std::optional<std::u16string> passiveParameters;
    std::vector<std::uint16_t> unknownExtensionKinds;
    std::vector<LayoutRow> layout;  // in file order, gaps and the bytes behind the data included
    // In the loader's order: loader header, loader image (what Windows checks before the loader
    // runs), file size, CRC, package header, extension table, setup programs, the two texts, and
    // (VerifyPackage only) decoding of each present setup program. Every check that can run does,
    // also behind a failed one; checks without their input are kSkipped.
    std::vector<CheckResult> checks;
    LoaderVerdict verdict = LoaderVerdict::kAccepted;  // the outcome of the first failed check
    // Set by AddDigests, in lowercase hex: the SHA-256 of the whole file, and of each layout row
    // (same index; empty for a row that reaches past the end of the file).
    std::string sha256;
    std::vector<std::string> layoutSha256;
    // Why the file cannot be a package (see kNotAPackage), or "".
    std::string notAPackageReason;
    // Said beside the loader's verdict where the records hint that the file is no package at
    // all (PackageOffset beyond the end of the file), or "".
    std::string hint;
    // The loader image (the bytes before PackageOffset): its size in the file and SizeOfImage,
    // when its headers can be read.
    std::optional<std::uint64_t> imageFileSize;
    std::optional<std::uint32_t> sizeOfImage;
    // The capability bits of the loader image's mark (0 without one, or where the image cannot
    // be read).
    std::uint32_t loaderCapabilities = 0;
    // The icon and version information of the loader image, or why they cannot be read.
    std::optional<Identity> identity;
    std::string identityProblem;
};

// True when the record stands for a setup program that the loader may decode (Offset is neither
// 0 nor, for Setup64, the 64-bit refusal marker).
bool IsPresent(const package::VariantRecord& record, bool is64Bit);

// The refusals a package's records make possible, for the texts they show. The architecture: a
// package with only a 64-bit program, or one that refuses 64-bit Windows. The system: a Windows
// of XP or later that SupportedSystems leaves out, a Windows 10 release outside the range, or
// Windows 2000 before Service Pack 4 where Windows 2000 is supported (the systems before XP, which
// the default list leaves out, do not count).
bool CanRefuseArchitecture(const package::PackageHeader& header);
bool CanRefuseSystem(const package::PackageHeader& header);
// The loader's own text for a refusal where the package's text is empty.
std::u16string_view BuiltInWrongArchitectureText(const package::PackageHeader& header);
// Whether a loader image of these capability bits shows its own text for an empty one: the
// images that read the extension table came with the texts, the older ones show an empty box.
bool ShowsBuiltInTexts(std::uint32_t loaderCapabilities);

// Reads the records and texts and runs every check except decoding.
PackageReport InspectPackage(const ByteSource& package);
// InspectPackage, then decodes each present setup program to exactly its UnpackedSize.
PackageReport VerifyPackage(const ByteSource& package);
// Sets the SHA-256 of the whole file and of each layout row inside it, read in one pass.
// Errors: the file could not be read to its end (the report then holds no digests).
Status AddDigests(const ByteSource& package, PackageReport& report);

struct Extraction {
    // kNotWritten: the sink refused a piece.
    enum class Outcome { kExtracted, kAbsent, kRefused, kNotWritten };
    Outcome outcome = Outcome::kRefused;
    LoaderVerdict verdict = LoaderVerdict::kAccepted;  // kRefused: the loader's outcome
    std::string problem;     // kAbsent, kRefused, kNotWritten: what is wrong
    std::uint64_t size = 0;  // the bytes the sink took
};
// Runs the loader's integrity checks (loader header, size, CRC, package header), then decodes
// the 32-bit (`is64Bit` false) or 64-bit setup program, handing it to `sink` in pieces as it is
// decoded: nothing is held whole, and a decoding that fails has handed on only what came before.
// `sink` is not called for a package the checks refuse or without that program.
Extraction ExtractSetupProgram(const ByteSource& package, bool is64Bit, const ByteSink& sink);

}  // namespace stubpack
