#include "package_reader.h"

#include <algorithm>
#include <cstdio>
#include <span>

#include "compression.h"
#include "extract/core/sha256.h"
#include "loader_capabilities.h"
#include "options.h"
#include "package/crc32.h"
#include "package/extension_table.h"
#include "package/loader_capabilities.h"
#include "pe_format.h"
#include "pe_resources.h"
#include "report.h"
#include "runtime/fatal_messages.h"
#include "text.h"

namespace stubpack {
namespace {

using package::kLoaderHeaderOffset;
using package::kLoaderHeaderSize;
using package::kPackageHeaderSize;

constexpr std::size_t kDigestPieceSize = 1 << 20;

std::string Number(std::uint64_t value) {
    return std::to_string(value);
}

// The vector has `count` bytes even after a short read, so callers must look at `complete` before
// they trust the contents. The buffer is allocated before reading, which is why callers with a
// length taken from the file check it against the file size first.
std::vector<std::uint8_t> ReadExactly(const ByteSource& source, std::uint64_t offset,
                                      std::size_t count, bool& complete) {
    std::vector<std::uint8_t> bytes(count);
    complete = source.ReadAt(offset, bytes.data(), count) == count;
    return bytes;
}

// The CRC-32 of `length` bytes at `offset`, read in pieces as the loader reads them, so that a
// large covered region is never held whole; `complete` is false after a short read.
std::uint32_t CrcOfRegion(const ByteSource& source, std::uint64_t offset, std::uint32_t length,
                          bool& complete) {
    std::vector<std::uint8_t> piece(std::min<std::uint32_t>(length, kDigestPieceSize));
    std::uint32_t crc = 0;
    complete = true;
    for (std::uint32_t done = 0; done < length;) {
        const auto count =
            static_cast<std::uint32_t>(std::min<std::size_t>(length - done, piece.size()));
        if (source.ReadAt(offset + done, piece.data(), count) != count) {
            complete = false;
            break;
        }
        crc = package::UpdateCrc32(crc, piece.data(), count);
        done += count;
    }
    return crc;
}

// Why the loader cannot position at `offset` and read `length` bytes there, or "" when it can.
std::string FitProblem(package::Fit fit, std::uint64_t offset, std::uint64_t length) {
    switch (fit) {
        case package::Fit::kBeyondPositionLimit:
            return "offset " + Number(offset) +
                   " is at or beyond 2^31, where the loader cannot read";
        case package::Fit::kPastEndOfFile:
            return Number(length) + " bytes at " + Number(offset) +
                   " reach past the end of the file";
        // An oversized stream yields the empty string, the same as a fit. A caller that can meet
        // this case has to test for it before asking here, as DecodeVariant does.
        case package::Fit::kStreamTooLarge:
        case package::Fit::kFits:
            break;
    }
    return "";
}

std::string ReadProblem(std::uint64_t offset, std::uint64_t length, std::uint64_t fileSize) {
    return FitProblem(package::RegionFit(offset, length, fileSize), offset, length);
}

// Even a passed check carries the verdict its failure would have brought. SetVerdict ignores it
// unless the state is kFailed.
CheckResult Passed(std::string name, std::string detail,
                   LoaderVerdict onFailure = LoaderVerdict::kReadError) {
    return {std::move(name), CheckState::kPassed, std::move(detail), onFailure};
}
CheckResult Failed(std::string name, std::string detail,
                   LoaderVerdict onFailure = LoaderVerdict::kReadError) {
    return {std::move(name), CheckState::kFailed, std::move(detail), onFailure};
}
CheckResult Skipped(std::string name, std::string detail) {
    return {std::move(name), CheckState::kSkipped, std::move(detail), LoaderVerdict::kReadError};
}

const char* VariantName(bool is64Bit) {
    return is64Bit ? "64-bit setup program" : "32-bit setup program";
}

// `builtInText`: what the loader shows in its place where the text is empty and a refusal can
// show it; empty where no refusal can. `builtInShown`: the loader image has such texts.
CheckResult CheckText(const ByteSource& source, const package::MessageRecord& record,
                      std::string name, std::u16string_view builtInText, bool builtInShown,
                      std::optional<std::u16string>& text) {
    if (record.TextLength == 0) {
        text = std::u16string();
        if (builtInText.empty()) return Passed(std::move(name), "empty");
        if (!builtInShown) {
            return Passed(std::move(name),
                          "empty: this loader image is older than the loader's own texts, a "
                          "refusal shows an empty box");
        }
        return Passed(std::move(name), "empty: the loader shows its own text where it refuses, \"" +
                                           Utf16ToUtf8(builtInText) + "\"");
    }
    const std::uint64_t bytes = std::uint64_t{record.TextLength} * 2;
    if (const std::string problem =
            FitProblem(package::TextFit(record, source.Size()), record.TextOffset, bytes);
        !problem.empty()) {
        return Failed(std::move(name),
                      problem + "; the read-error message is shown in place of the text");
    }
    bool complete = false;
    const auto raw = ReadExactly(source, record.TextOffset, bytes, complete);
    if (!complete) return Failed(std::move(name), "could not be read");
    text = DecodeUtf16Le(raw.data(), raw.size());
    return Passed(std::move(name), Number(record.TextLength) + " characters");
}

// The certificate table that code signing appends, when the PE header points at one behind
// `after`; {0, 0} otherwise.
LayoutRow FindSignatureTable(const ByteSource& source, std::uint64_t after) {
    const auto dos = pe::ReadDosHeader(source);
    const auto nt = dos ? pe::ReadNtHeaders(source, dos->e_lfanew) : std::nullopt;
    const auto magic = nt ? pe::ReadOptionalMagic(source, *nt) : std::nullopt;
    const auto directory =
        magic ? pe::ReadDataDirectory(source, *nt, *magic, pe::kCertificateDirectory)
              : std::nullopt;
    if (!directory) return {};
    const std::uint32_t offset = directory->address;
    const std::uint32_t size = directory->size;
    if (size == 0 || offset < after || offset > source.Size() || size > source.Size() - offset) {
        return {};
    }
    return {offset, size, "signature table (code signing)"};
}

// The parts the headers name: the loader, the package header, the programs and the texts, in
// file order.
std::vector<LayoutRow> NamedParts(const PackageReport& report) {
    std::vector<LayoutRow> regions;
    const package::LoaderHeader& loader = *report.loaderHeader;
    regions.push_back({0, loader.PackageOffset, "loader executable (loader header at 128)"});
    if (report.packageHeader) {
        const package::PackageHeader& header = *report.packageHeader;
        regions.push_back({loader.PackageOffset, kPackageHeaderSize, "package header"});
        if (!header.Extensions.IsEmpty()) {
            regions.push_back({header.Extensions.TableOffset, header.Extensions.TableLength,
                               "extension table (the setup program's parameters)"});
        }
        for (const bool is64Bit : {false, true}) {
            const package::VariantRecord& record = is64Bit ? header.Setup64 : header.Setup32;
            if (!IsPresent(record, is64Bit)) continue;
            regions.push_back({record.Offset, record.PackedSize,
                               std::string("compressed ") + VariantName(is64Bit) + " (decodes to " +
                                   Number(record.UnpackedSize) + " bytes)"});
        }
        const std::pair<const package::MessageRecord*, const char*> texts[] = {
            {&header.WrongArchitectureMessage, "wrong-architecture text"},
            {&header.UnsupportedSystemMessage, "unsupported-system text"},
        };
        for (const auto& [record, name] : texts) {
            if (record->TextLength == 0) continue;
            regions.push_back(
                {record->TextOffset, std::uint64_t{record->TextLength} * 2,
                 std::string(name) + " (" + Number(record->TextLength) + " characters)"});
        }
    }
    std::stable_sort(regions.begin(), regions.end(),
                     [](const LayoutRow& a, const LayoutRow& b) { return a.offset < b.offset; });
    return regions;
}

// What lies behind the parts: up to the minimum file size, then behind it (a signature, say).
void AddTrailingRegions(const ByteSource& source, const package::LoaderHeader& loader,
                        std::uint64_t loaderDataEnd, std::vector<LayoutRow>& regions) {
    const std::uint64_t minimumFileSize = package::MinimumFileSize(loader);
    const std::uint64_t fileSize = source.Size();
    if (minimumFileSize > loaderDataEnd) {
        regions.push_back({loaderDataEnd, minimumFileSize - loaderDataEnd,
                           "data the loader never reads, up to the minimum file size"});
    }
    const std::uint64_t dataEnd = std::max(minimumFileSize, loaderDataEnd);
    if (fileSize <= dataEnd) return;
    const LayoutRow signature = FindSignatureTable(source, dataEnd);
    if (signature.length == 0) {
        regions.push_back(
            {dataEnd, fileSize - dataEnd, "behind the minimum file size (e.g. a signature)"});
        return;
    }
    if (signature.offset > dataEnd) {
        regions.push_back(
            {dataEnd, signature.offset - dataEnd, "behind the minimum file size: padding"});
    }
    regions.push_back(
        {signature.offset, signature.length, "behind the minimum file size: " + signature.content});
    const std::uint64_t signatureEnd = signature.offset + signature.length;
    if (fileSize > signatureEnd) {
        regions.push_back({signatureEnd, fileSize - signatureEnd, "behind the minimum file size"});
    }
}

std::vector<LayoutRow> BuildLayout(const ByteSource& source, const PackageReport& report) {
    std::vector<LayoutRow> regions = NamedParts(report);
    std::uint64_t loaderDataEnd = std::uint64_t{report.loaderHeader->PackageOffset};
    for (const LayoutRow& region : regions) {
        loaderDataEnd = std::max(loaderDataEnd, region.offset + region.length);
    }
    AddTrailingRegions(source, *report.loaderHeader, loaderDataEnd, regions);

    // Gaps and overlaps are shown, since a package builder places the parts without either.
    std::vector<LayoutRow> rows;
    std::uint64_t position = 0;
    for (LayoutRow region : regions) {
        if (region.offset > position) {
            rows.push_back({position, region.offset - position, "unused"});
        } else if (region.offset < position) {
            region.content += " (overlaps the part before)";
        }
        if (!package::LiesInFile(region.offset, region.length, source.Size())) {
            region.content += " (reaches past the end of the file)";
        }
        position = std::max(position, region.offset + region.length);
        rows.push_back(std::move(region));
    }
    return rows;
}

// Loader images are a few hundred KiB; anything far larger is not read for the report.
constexpr std::uint64_t kMaxIdentityImage = 64 << 20;

// Reads the loader image once: what Windows checks before it runs the loader, then its icon and
// version information.
CheckResult ReadLoaderImage(const ByteSource& source, std::uint32_t packageOffset,
                            PackageReport& report) {
    const std::uint64_t inFile = std::min<std::uint64_t>(packageOffset, source.Size());
    if (inFile > kMaxIdentityImage) {
        report.identityProblem =
            "the loader image (" + Number(packageOffset) + " bytes) is not read: too large";
        return Skipped("loader image",
                       "not read: more than " + Number(kMaxIdentityImage) + " bytes");
    }
    bool complete = false;
    const auto image = ReadExactly(source, 0, static_cast<std::size_t>(inFile), complete);
    if (!complete) {
        report.identityProblem = "cannot be read";
        return Failed("loader image", "could not be read", LoaderVerdict::kNotStartable);
    }
    report.imageFileSize = inFile;
    auto layout = pe::ReadPeLayout(image);
    Status mappable = layout ? pe::CheckImageLayout(image, *layout) : Status(layout.error());
    if (layout) report.sizeOfImage = layout->sizeOfImage;
    if (!mappable) {
        report.identityProblem = "the loader image is damaged";
        // "The file" of the messages is the image: the bytes before PackageOffset.
        return Failed("loader image",
                      "damaged, Windows does not start it: " + mappable.error().message +
                          " (the image: the file's first " + Number(inFile) +
                          " bytes, up to PackageOffset)",
                      LoaderVerdict::kNotStartable);
    }
    report.loaderCapabilities = ReadLoaderCapabilities(image);
    auto identity = ReadIdentity(image);
    if (identity) {
        report.identity = std::move(*identity);
    } else {
        report.identityProblem = identity.error().message;
    }
    return Passed("loader image",
                  Number(inFile) + " bytes, SizeOfImage " + Number(layout->sizeOfImage),
                  LoaderVerdict::kNotStartable);
}

// Why the file cannot be a package, or "" (see kNotAPackage).
std::string NotAPackageReason(const ByteSource& source, const package::LoaderHeader& loader,
                              std::span<const std::uint8_t> loaderBytes) {
    const auto dos = pe::ReadDosHeader(source);
    const bool mz = dos && dos->hasMagic;
    const std::uint32_t peOffset = mz ? dos->e_lfanew : 0;
    if (mz && peOffset < package::kLoaderHeaderEnd) {
        return "its PE header starts at offset " + Number(peOffset) + ", before offset 152";
    }
    if (std::all_of(loaderBytes.begin(), loaderBytes.end(),
                    [](std::uint8_t b) { return b == 0; })) {
        return "bytes 128 to 151 are all zero";
    }
    if (!mz) return "";
    // The end of the PE image's file data: its headers and every section's raw data.
    const auto nt = pe::ReadNtHeaders(source, peOffset);
    if (!nt || !nt->hasSignature) return "";
    const auto sections = pe::ReadSectionTable(source, *nt);
    if (!sections) return "";
    std::uint64_t imageEnd =
        nt->SectionTableOffset() + sections->size() * pe::section_header::kSize;
    for (const pe::Section& section : *sections) {
        if (section.rawSize != 0) {
            imageEnd = std::max<std::uint64_t>(imageEnd,
                                               std::uint64_t{section.rawOffset} + section.rawSize);
        }
    }
    if (loader.PackageOffset < imageEnd) {
        return "PackageOffset " + Number(loader.PackageOffset) +
               " lies inside its PE image, which ends at " + Number(imageEnd);
    }
    return "";
}

// The verdict is rebuilt from scratch on each call, so it can be called again after checks were
// added. If both the file size and the CRC fail, the result is kTruncated, because the file size
// check stands earlier in the list.
void SetVerdict(PackageReport& report) {
    report.verdict = LoaderVerdict::kAccepted;
    for (const CheckResult& check : report.checks) {
        if (check.state == CheckState::kFailed) {
            report.verdict = check.onFailure;
            return;
        }
    }
}

std::string HexDigest(const extract::Sha256Digest& digest) {
    std::string out;
    for (const std::uint8_t byte : digest) {
        // Two digits and the terminating NUL need three bytes. The fixed width matters: byte 0x0A
        // must give "0a", or digests would vary in length.
        char text[4];
        std::snprintf(text, sizeof text, "%02x", byte);
        out += text;
    }
    return out;
}

// The setup program of `record`, decoded as the loader does and handed to `sink` in pieces, or
// what stops it.
Status DecodeVariant(const ByteSource& source, const package::PackageHeader& header,
                     const package::VariantRecord& record, const ByteSink& sink) {
    const package::Fit fit = package::VariantFit(record, source.Size());
    if (fit == package::Fit::kStreamTooLarge) {
        return MakeError("PackedSize " + Number(record.PackedSize) + " or UnpackedSize " +
                         Number(record.UnpackedSize) + " is above " +
                         Number(package::kMaxStreamSize));
    }
    if (const std::string problem = FitProblem(fit, record.Offset, record.PackedSize);
        !problem.empty()) {
        return MakeError("compressed bytes: " + problem);
    }
    return DecodeStream(source, record.Offset, record.PackedSize, header.LzmaProperties,
                        record.UnpackedSize, sink);
}

}  // namespace

std::string_view LoaderMessage(LoaderVerdict verdict) {
    switch (verdict) {
        case LoaderVerdict::kReadError: {
            static const std::string text = Utf16ToUtf8(runtime::kReadErrorText);
            return text;
        }
        case LoaderVerdict::kTruncated: {
            static const std::string text = Utf16ToUtf8(runtime::kTruncationText);
            return text;
        }
        case LoaderVerdict::kAccepted:
        case LoaderVerdict::kNotStartable:
            break;
    }
    return "";
}

bool IsPresent(const package::VariantRecord& record, bool is64Bit) {
    if (record.Offset == package::kNoVariant) return false;
    // The refusal marker has its meaning only in the 64-bit slot. In the 32-bit slot the same
    // value counts as an ordinary offset, so the program is treated as present and the checks on
    // its position apply.
    return !(is64Bit && record.Offset == package::kRefuse64BitWindows);
}

namespace {

// The loader header, when the file is a package at all; otherwise the failed check, the row
// of the layout that says why, and the verdict: the report is then complete.
bool ReadLoaderHeader(const ByteSource& source, PackageReport& report) {
    const std::uint64_t fileSize = report.fileSize;
    bool complete = false;
    const auto loaderBytes = ReadExactly(source, kLoaderHeaderOffset, kLoaderHeaderSize, complete);
    const auto stop = [&](std::string detail, std::optional<std::string> layout) {
        report.checks.push_back(Failed("loader header", std::move(detail)));
        if (layout) report.layout.push_back({0, fileSize, std::move(*layout)});
        SetVerdict(report);
        return false;
    };
    if (!complete) {
        return stop("the file has " + Number(fileSize) + " bytes, fewer than 152", std::nullopt);
    }
    const package::LoaderHeader loader = package::DecodeLoaderHeader(loaderBytes.data());
    report.notAPackageReason = NotAPackageReason(source, loader, loaderBytes);
    if (!report.notAPackageReason.empty()) {
        // The bytes there are something else: no loader header is reported.
        return stop(std::string(kNotAPackage) + " (" + report.notAPackageReason + ")",
                    "not a package: " + report.notAPackageReason);
    }
    report.loaderHeader = loader;
    if (loader.PackageOffset == package::kNoPackage) {
        return stop("PackageOffset is 0: no package behind the loader",
                    "loader executable without a package");
    }
    report.checks.push_back(
        Passed("loader header", "PackageOffset " + Number(loader.PackageOffset)));
    if (loader.PackageOffset > fileSize) {
        report.hint = "PackageOffset " + Number(loader.PackageOffset) +
                      " lies beyond the end of the file (" + Number(fileSize) +
                      " bytes): the file may not be a package at all";
    }
    return true;
}

CheckResult CheckFileSize(const package::LoaderHeader& loader, std::uint64_t fileSize) {
    const auto low = static_cast<std::uint32_t>(fileSize);
    const auto high = static_cast<std::uint32_t>(fileSize >> 32);
    const std::string sizes =
        "file " + Number(fileSize) + " bytes, minimum " + Number(package::MinimumFileSize(loader)) +
        (loader.DetachedFileSize != 0 ? " (detached: low 32 bits compared)" : "");
    return package::IsLongEnough(loader, low, high)
               ? Passed("file size", sizes, LoaderVerdict::kTruncated)
               : Failed("file size", sizes, LoaderVerdict::kTruncated);
}

CheckResult CheckCoveredRegion(const ByteSource& source, const package::LoaderHeader& loader) {
    const std::uint64_t fileSize = source.Size();
    if (!package::CoveredRegionFits(loader, fileSize)) {
        return Failed("CRC", loader.CrcLength >= package::kCrcLengthLimit
                                 ? "CrcLength " + Number(loader.CrcLength) + " is 2^31 or more"
                                 : "covered region: " + ReadProblem(loader.PackageOffset,
                                                                    loader.CrcLength, fileSize));
    }
    bool complete = false;
    const std::uint32_t crc = CrcOfRegion(source, loader.PackageOffset, loader.CrcLength, complete);
    char text[64];
    std::snprintf(text, sizeof text, "0x%08X over %u bytes", crc, loader.CrcLength);
    if (!complete) return Failed("CRC", "the covered region could not be read");
    if (crc != loader.CrcValue) {
        char expected[16];
        std::snprintf(expected, sizeof expected, "0x%08X", loader.CrcValue);
        return Failed("CRC", std::string(text) + ", but CrcValue is " + expected);
    }
    return Passed("CRC", text);
}

CheckResult ReadPackageHeader(const ByteSource& source, const package::LoaderHeader& loader,
                              PackageReport& report) {
    if (const std::string problem =
            ReadProblem(loader.PackageOffset, kPackageHeaderSize, source.Size());
        !problem.empty()) {
        return Failed("package header", problem);
    }
    bool complete = false;
    const auto headerBytes =
        ReadExactly(source, loader.PackageOffset, kPackageHeaderSize, complete);
    report.packageHeader = package::DecodePackageHeader(headerBytes.data());
    return Passed("package header", "70 bytes");
}

std::string KindName(std::uint16_t kind) {
    return kind == package::kSilentParameters    ? "silent parameters (kind 1)"
           : kind == package::kPassiveParameters ? "passive parameters (kind 2)"
                                                 : "kind " + Number(kind);
}

// Why a parameters entry is not one the loader takes, or "".
std::string ParametersEntryProblem(const package::ExtensionEntry& entry) {
    if (package::IsSoundParametersEntry(entry)) return "";
    if (entry.length % 2 != 0) return "an odd length, " + Number(entry.length) + " bytes";
    if (entry.length / 2 > package::kMaxInstallerParametersLength) {
        return Number(entry.length / 2) + " code units, more than " +
               Number(package::kMaxInstallerParametersLength);
    }
    return "a NUL character";
}

// The extension table, read as the loader reads it right behind the package header: inside the
// covered region, entries that tile it, parameters the loader takes, each kind it reads once.
CheckResult CheckExtensionTable(const ByteSource& source, const package::LoaderHeader& loader,
                                PackageReport& report) {
    const package::ExtensionRecord& record = report.packageHeader->Extensions;
    if (record.IsEmpty()) return Passed("extension table", "none");
    const std::string where =
        Number(record.TableLength) + " bytes at " + Number(record.TableOffset);
    if (!package::ExtensionTableIsCovered(loader, record)) {
        return Failed("extension table",
                      where + " lie outside the covered region (" + Number(loader.CrcLength) +
                          " bytes from " + Number(loader.PackageOffset) +
                          "): the loader refuses a table the CRC does not protect");
    }
    if (const std::string problem =
            ReadProblem(record.TableOffset, record.TableLength, source.Size());
        !problem.empty()) {
        return Failed("extension table", problem);
    }
    bool complete = false;
    const auto table = ReadExactly(source, record.TableOffset, record.TableLength, complete);
    if (!complete) return Failed("extension table", "could not be read");
    package::ExtensionCursor cursor(table.data(), table.size());
    package::ExtensionEntry entry;
    std::vector<std::string> contents;
    std::vector<std::uint16_t> kinds;
    while (cursor.Next(entry)) {
        const bool read =
            entry.kind == package::kSilentParameters || entry.kind == package::kPassiveParameters;
        if (!read) {
            report.unknownExtensionKinds.push_back(entry.kind);
            contents.push_back(KindName(entry.kind) + ", " + Number(entry.length) +
                               " bytes, not known here: the loader skips it");
            continue;
        }
        if (std::find(kinds.begin(), kinds.end(), entry.kind) != kinds.end()) {
            return Failed("extension table",
                          where + ": the " + KindName(entry.kind) + " come more than once");
        }
        kinds.push_back(entry.kind);
        if (const std::string problem = ParametersEntryProblem(entry); !problem.empty()) {
            return Failed("extension table",
                          where + ": the " + KindName(entry.kind) + " have " + problem);
        }
        const std::u16string text = DecodeUtf16Le(entry.value, entry.length);
        (entry.kind == package::kSilentParameters ? report.silentParameters
                                                  : report.passiveParameters) = text;
        contents.push_back(KindName(entry.kind) + " " + JsonString(Utf16ToUtf8(text)));
    }
    if (cursor.Damaged()) {
        return Failed("extension table", where + ": its entries do not end at its end");
    }
    std::string detail = where;
    for (std::size_t i = 0; i < contents.size(); ++i)
        detail += (i == 0 ? ": " : "; ") + contents[i];
    if (contents.empty()) detail += ", no entries";
    return Passed("extension table", detail);
}

// Without either setup program, no Windows gets one.
CheckResult CheckSetupPrograms(const package::PackageHeader& header) {
    const bool has32 = IsPresent(header.Setup32, false);
    const bool has64 = IsPresent(header.Setup64, true);
    if (!has32 && !has64) return Failed("setup programs", "neither is present");
    std::string which = has32 && has64 ? "32-bit and 64-bit" : has32 ? "32-bit" : "64-bit";
    if (header.Setup64.Offset == package::kRefuse64BitWindows) {
        which += ", refused on 64-bit Windows";
    }
    return Passed("setup programs", which);
}

// The checks of the records behind the integrity checks; the texts are read only when a refusal
// shows them.
void CheckRequirements(const ByteSource& source, PackageReport& report) {
    const std::size_t first = report.checks.size();
    if (report.packageHeader) {
        const package::PackageHeader& header = *report.packageHeader;
        report.checks.push_back(CheckSetupPrograms(header));
        report.checks.push_back(
            CheckText(source, header.WrongArchitectureMessage, "wrong-architecture text",
                      CanRefuseArchitecture(header) ? BuiltInWrongArchitectureText(header) : u"",
                      ShowsBuiltInTexts(report.loaderCapabilities), report.wrongArchitectureText));
        report.checks.push_back(
            CheckText(source, header.UnsupportedSystemMessage, "unsupported-system text",
                      CanRefuseSystem(header) ? runtime::kUnsupportedSystemText : u"",
                      ShowsBuiltInTexts(report.loaderCapabilities), report.unsupportedSystemText));
    } else {
        for (const char* name :
             {"setup programs", "wrong-architecture text", "unsupported-system text"}) {
            report.checks.push_back(Skipped(name, "no package header"));
        }
    }
    for (std::size_t i = first; i < report.checks.size(); ++i) {
        report.checks[i].stage = CheckStage::kRequirements;
    }
}

}  // namespace

bool CanRefuseArchitecture(const package::PackageHeader& header) {
    return header.Setup32.Offset == package::kNoVariant ||
           header.Setup64.Offset == package::kRefuse64BitWindows;
}

bool CanRefuseSystem(const package::PackageHeader& header) {
    const auto has = [&](package::SystemBit bit) { return (header.SupportedSystems >> bit) & 1; };
    for (const package::SystemBit bit :
         {package::kWinXP, package::kWinVista, package::kWin7, package::kWin8, package::kWin81,
          package::kWin10, package::kWinLater}) {
        if (!has(bit)) return true;
    }
    if (header.MinWin10Release > Win10Releases{}.min ||
        header.MaxWin10Release < package::kOpenEndedWin10Release) {
        return true;
    }
    return has(package::kWin2000) && !has(package::kWin95) && !has(package::kWin98) &&
           !has(package::kWinME);
}

std::u16string_view BuiltInWrongArchitectureText(const package::PackageHeader& header) {
    return header.Setup32.Offset == package::kNoVariant ? runtime::kNeeds64BitWindowsText
                                                        : runtime::kNeeds32BitWindowsText;
}

bool ShowsBuiltInTexts(std::uint32_t loaderCapabilities) {
    return (loaderCapabilities & package::kReadsExtensionTable) != 0;
}

PackageReport InspectPackage(const ByteSource& source) {
    PackageReport report;
    report.fileSize = source.Size();
    if (!ReadLoaderHeader(source, report)) return report;
    const package::LoaderHeader& loader = *report.loaderHeader;
    CheckResult image = ReadLoaderImage(source, loader.PackageOffset, report);
    image.stage = CheckStage::kStart;
    report.checks.push_back(std::move(image));
    report.checks.push_back(CheckFileSize(loader, report.fileSize));
    report.checks.push_back(CheckCoveredRegion(source, loader));
    report.checks.push_back(ReadPackageHeader(source, loader, report));
    report.checks.push_back(report.packageHeader ? CheckExtensionTable(source, loader, report)
                                                 : Skipped("extension table", "no package header"));
    CheckRequirements(source, report);
    report.layout = BuildLayout(source, report);
    SetVerdict(report);
    return report;
}

PackageReport VerifyPackage(const ByteSource& source) {
    PackageReport report = InspectPackage(source);
    for (const bool is64Bit : {false, true}) {
        const std::string name = std::string("decode ") + VariantName(is64Bit);
        CheckResult check;
        if (!report.packageHeader) {
            if (!report.loaderHeader || report.loaderHeader->PackageOffset == 0) continue;
            check = Skipped(name, "no package header");
        } else {
            const package::PackageHeader& header = *report.packageHeader;
            const package::VariantRecord& record = is64Bit ? header.Setup64 : header.Setup32;
            if (!IsPresent(record, is64Bit)) {
                check = Skipped(name, "not in the package");
            } else if (auto decoded =
                           DecodeVariant(source, header, record,
                                         [](std::span<const std::uint8_t>) { return Success(); })) {
                check = Passed(
                    name, Number(record.PackedSize) + " bytes to " + Number(record.UnpackedSize));
            } else {
                check = Failed(name, decoded.error().message);
            }
        }
        check.stage = CheckStage::kDecoding;
        report.checks.push_back(std::move(check));
    }
    SetVerdict(report);
    return report;
}

Status AddDigests(const ByteSource& source, PackageReport& report) {
    const std::uint64_t fileSize = source.Size();
    extract::Sha256 whole;
    // Rows may overlap in a damaged package, so each has its own digest, fed from the same pass.
    std::vector<std::optional<extract::Sha256>> parts(report.layout.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const LayoutRow& row = report.layout[i];
        // A row that reaches past the end of the file gets no hasher, because a digest over part
        // of it would look like a complete one. Its entry in layoutSha256 stays an empty string.
        if (package::LiesInFile(row.offset, row.length, fileSize)) parts[i].emplace();
    }
    std::vector<std::uint8_t> buffer(kDigestPieceSize);
    for (std::uint64_t position = 0; position < fileSize;) {
        const auto count = static_cast<std::size_t>(
            std::min<std::uint64_t>(kDigestPieceSize, fileSize - position));
        if (source.ReadAt(position, buffer.data(), count) != count) {
            return MakeError("the file could not be read at offset " + Number(position));
        }
        whole.Add(buffer.data(), count);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (!parts[i]) continue;
            const LayoutRow& row = report.layout[i];
            // Only the overlap of the row with the current piece is added. A row of 1,000 bytes at
            // 1,048,000 crosses the first piece's end at 1,048,576: the first pass adds 576 bytes
            // and the second 424 from the start of the buffer. A row that does not touch the piece
            // gives begin >= end.
            const std::uint64_t begin = std::max(row.offset, position);
            const std::uint64_t end = std::min(row.offset + row.length, position + count);
            if (begin < end) parts[i]->Add(buffer.data() + (begin - position), end - begin);
        }
        position += count;
    }
    // The report is changed only after the whole file has been read, so a read error leaves its
    // digest fields as they were.
    report.sha256 = HexDigest(whole.Finish());
    report.layoutSha256.assign(parts.size(), "");
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i]) report.layoutSha256[i] = HexDigest(parts[i]->Finish());
    }
    return Success();
}

Extraction ExtractSetupProgram(const ByteSource& source, bool is64Bit, const ByteSink& sink) {
    Extraction extraction;
    const PackageReport report = InspectPackage(source);
    for (const CheckResult& check : report.checks) {
        // The texts do not stand in the way of extraction.
        if (check.stage == CheckStage::kIntegrity && check.state == CheckState::kFailed) {
            extraction.verdict = check.onFailure;
            extraction.problem = check.name + ": " + check.detail;
            return extraction;
        }
    }
    const package::PackageHeader& header = *report.packageHeader;
    const package::VariantRecord& record = is64Bit ? header.Setup64 : header.Setup32;
    if (!IsPresent(record, is64Bit)) {
        extraction.outcome = Extraction::Outcome::kAbsent;
        extraction.problem = std::string("the package has no ") + VariantName(is64Bit);
        return extraction;
    }
    // The sink's own error is told apart from the decoder's.
    std::optional<Error> notWritten;
    auto decoded = DecodeVariant(source, header, record, [&](std::span<const std::uint8_t> piece) {
        Status ok = sink(piece);
        if (!ok) notWritten = ok.error();
        extraction.size += ok ? piece.size() : 0;
        return ok;
    });
    if (notWritten) {
        extraction.outcome = Extraction::Outcome::kNotWritten;
        extraction.problem = notWritten->message;
        return extraction;
    }
    if (!decoded) {
        extraction.verdict = LoaderVerdict::kReadError;
        extraction.problem =
            std::string("decode ") + VariantName(is64Bit) + ": " + decoded.error().message;
        return extraction;
    }
    extraction.outcome = Extraction::Outcome::kExtracted;
    return extraction;
}

}  // namespace stubpack
