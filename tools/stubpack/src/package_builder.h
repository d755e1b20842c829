// Making a package: the loader's image with its loader header filled in, followed by the package
// header, the compressed setup programs, the message texts and the appended data, in this order.
// The layout is planned from sizes alone (PlanPackage), so every limit can be checked, and
// tested, without the data.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "byte_source.h"
#include "compression.h"
#include "identity.h"
#include "options.h"
#include "package/package_layout.h"
#include "result.h"

namespace stubpack {

// A loader image can take a package when it is a PE executable whose PE header starts at offset
// 152 or later, whose bytes 128 to 151, where the loader header goes, are all zero (nonzero
// bytes there mean it is already a package), and that Windows can map (pe::CheckImageLayout:
// no section cut off, headers that fit, SizeOfImage that holds the sections). Errors name the
// problem.
Status CheckLoaderImage(std::span<const std::uint8_t> image);

// A package text from UTF-8: refused when it is not UTF-8, holds a NUL (the loader's box would
// end the text there) or is longer than 65,535 UTF-16 code units; errors start with `option`.
Result<std::u16string> PackageText(std::string_view utf8, std::string_view option);

// The setup program's own parameters for unattended runs, from UTF-8: refused when it is not
// UTF-8, holds a NUL or is longer than package::kMaxInstallerParametersLength UTF-16 code
// units; errors start with `option`.
Result<std::u16string> InstallerParametersText(std::string_view utf8, std::string_view option);

// What a setup program must be unless --allow-any-setup is given: a PE executable, not empty and
// not a DLL; in the 32-bit slot a PE32 image (the 64-bit slot takes PE32 too, for example a
// program that runs on either). Errors say what the file is instead.
Status CheckSetupProgram(const ByteSource& program, bool for64BitSlot);

// How far the CRC reaches, counted from the package header.
struct CrcCover {
    enum class Kind { kLoaderData, kAll, kBytes };
    Kind kind = Kind::kLoaderData;  // kLoaderData: to LoaderDataEnd; kAll: to the end of the
    std::uint64_t bytes = 0;        // appended data; kBytes: exactly `bytes` bytes
};
// "loader", "all" or a byte count.
Result<CrcCover> ParseCrcCover(std::string_view text);

struct VariantSizes {
    std::uint64_t packed = 0;
    std::uint64_t unpacked = 0;
};

struct LayoutRequest {
    std::uint64_t loaderSize = 0;
    std::optional<VariantSizes> setup32;
    std::optional<VariantSizes> setup64;
    bool refuse64Bit = false;                  // Setup64.Offset = 0xFFFFFFFF; needs setup32
    std::uint64_t wrongArchitectureUnits = 0;  // text lengths in UTF-16 code units
    std::uint64_t unsupportedSystemUnits = 0;
    std::uint64_t appendedSize = 0;
    CrcCover crcCover;
    bool detached = false;
    // The extension table's bytes (0: none). It goes right behind the package header, and the
    // covered region always reaches at least to its end, whatever crcCover says.
    std::uint64_t extensionTableSize = 0;
};

struct PackagePlan {
    // Everything but CrcValue, which needs the data.
    package::LoaderHeader loaderHeader;
    // The variant records, the message records and LoaderDataEnd; the other fields are zero.
    package::PackageHeader packageHeader;
    std::uint64_t minimumFileSize = 0;
    // Zero bytes that end the package data, behind the appended data, so that the file's length
    // is even: 0 or 1. Counted in the minimum file size and, with --crc-cover all, covered.
    std::uint64_t paddingSize = 0;
};

// The package's extension table for `request`: an entry of silent parameters where they are not
// empty; one of passive parameters where they are given and there is something for them to
// differ from (a passive run takes the silent ones without it). Empty: the package needs none.
std::vector<std::uint8_t> EncodeExtensionTable(const std::optional<std::u16string>& silent,
                                               const std::optional<std::u16string>& passive);

// Places every part behind the loader's image without gaps and fills in the records. Refuses a
// layout that puts a position at or beyond 2^31, a compressed or decoded setup program above
// 2,147,352,576 bytes, a covered region of 2^31 bytes or more or one longer than the package
// data, a detached package of 4 GiB or more, and 64-bit refusal together with a 64-bit program.
Result<PackagePlan> PlanPackage(const LayoutRequest& request);

struct BuildRequest {
    std::string outputPath;
    std::optional<std::string> loaderPath;  // none: the loader built into stubpack
    std::optional<std::string> setup32Path;
    std::optional<std::string> setup64Path;
    bool refuse64Bit = false;
    std::uint64_t supportedSystems = kDefaultSupportedSystems;
    Win10Releases win10Releases;
    std::uint8_t elevationMode = 2;
    std::u16string wrongArchitectureText;
    std::u16string unsupportedSystemText;
    // The parameters the loader puts before the run's own where nobody watches the run
    // (--silent-parameters), and instead of them in a /passive run (--passive-parameters; none:
    // a passive run takes the silent ones). None: not given; an empty text: given empty, so the
    // package carries no parameters of that kind. Either given, the package has an extension
    // table, which its loader image must be able to read.
    std::optional<std::u16string> silentParameters;
    std::optional<std::u16string> passiveParameters;
    std::optional<std::string> appendPath;
    CrcCover crcCover;
    bool detached = false;
    bool allowAnySetup = false;  // skips CheckSetupProgram
    LzmaRequest lzma;
    // Compress the two setup programs at the same time (the second into a scratch file beside
    // the output); the bytes are the same either way.
    bool parallel = true;
    IdentityEdit identity;  // the package's icon and version information; empty: the loader's
    // Asked once the package is complete, right before it appears: an error abandons it (the
    // command line's report can no longer be written, say). None: always wanted.
    std::function<Status()> stillWanted;
};

struct BuildSummary {
    PackagePlan plan;  // with CrcValue filled in
    package::PackageHeader packageHeader;
    std::string notice;  // what the build set on its own, for the user; "" when nothing
};

// Called while the setup programs are compressed, with the input bytes consumed so far and in all:
// the label names the program ("32-bit setup program"), or "setup programs" while both are
// compressed at once. Never called from two threads at the same time.
using BuildProgress =
    std::function<void(std::string_view label, std::uint64_t consumed, std::uint64_t total)>;

// Builds the package and writes it as request.outputPath, through a temporary file in its folder
// that is renamed when complete: on any error no output file is left behind, and a file that
// was there before stays untouched. The same request gives the same bytes. Inputs and output
// are streamed: memory holds the loader image, the texts and the encoders, whatever the sizes.
Result<BuildSummary> BuildPackage(const BuildRequest& request, const BuildProgress& progress);

}  // namespace stubpack
