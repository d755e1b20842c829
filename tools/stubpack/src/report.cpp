#include "report.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "compression.h"
#include "options.h"
#include "text.h"

#ifndef STUBPACK_VERSION
#define STUBPACK_VERSION "0.0.0"
#endif

namespace stubpack {
namespace {

std::string Hex(std::uint64_t value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

std::string HexBytes(const std::uint8_t* bytes, std::size_t count, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        char text[4];
        std::snprintf(text, sizeof text, "%02x", bytes[i]);
        if (i != 0) out += separator;
        out += text;
    }
    return out;
}

std::vector<std::uint8_t> SystemsBytes(std::uint64_t systems) {
    std::vector<std::uint8_t> bytes(8);
    package::WriteUint64(bytes.data(), systems);
    return bytes;
}

std::string VariantState(const package::VariantRecord& record, bool is64Bit) {
    if (IsPresent(record, is64Bit)) return "present";
    if (is64Bit && record.Offset == package::kRefuse64BitWindows) return "refuse-64bit";
    return "absent";
}

std::string Win10Note(std::uint16_t max) {
    return max >= package::kOpenEndedWin10Release
               ? " (also admits every release named by another display version, such as 22H2)"
               : "";
}

std::string ElevationNote(std::uint8_t mode) {
    if (const ElevationModeInfo* info = FindElevationMode(mode)) {
        return std::to_string(mode) + " (" + std::string(info->name) + ": " +
               std::string(info->meaning) + ")";
    }
    return std::to_string(mode) + " (not 0, 1 or 2: the loader treats it as 0, none)";
}

std::string TextLine(const std::optional<std::u16string>& text) {
    if (!text) return "(cannot be read)";
    if (text->empty()) return "(empty)";
    return JsonString(Utf16ToUtf8(*text));
}

using Json = nlohmann::ordered_json;

// Strings go into the documents as valid UTF-8 whatever came in.
Json Text(std::string_view text) {
    return RepairUtf8(text);
}

Json TextOrNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Text(text);
}

// nlohmann/json writes backspace and form feed as \b and \f and DEL as it is; stubpack's
// documents have always spelled every control character as \u00XX. Outside strings a JSON
// text holds no backslash and no DEL, so the rewrite touches string contents only.
std::string SpellControlsAsUnicode(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '\x7F') {
            out += "\\u007f";
        } else if (c == '\\' && i + 1 < json.size()) {
            const char escaped = json[++i];
            out += escaped == 'b'   ? "\\u0008"
                   : escaped == 'f' ? "\\u000c"
                                    : std::string{c, escaped};
        } else {
            out += c;
        }
    }
    return out;
}

// One layout of every document: two spaces an indent, non-ASCII text as it is.
std::string Dump(const Json& document) {
    return SpellControlsAsUnicode(document.dump(2, ' ', false)) + "\n";
}

Json VariantJson(const package::VariantRecord& record, bool is64Bit) {
    return Json{{"Offset", record.Offset},
                {"PackedSize", record.PackedSize},
                {"UnpackedSize", record.UnpackedSize},
                {"state", VariantState(record, is64Bit)}};
}

Json MessageJson(const package::MessageRecord& record, const std::optional<std::u16string>& text) {
    return Json{{"TextOffset", record.TextOffset},
                {"TextLength", record.TextLength},
                {"text", text ? Text(Utf16ToUtf8(*text)) : Json(nullptr)}};
}

std::string TranslationText(std::uint32_t translation) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X %04X", translation & 0xFFFF, translation >> 16);
    return text;
}

std::string ImageText(const IconImage& image) {
    const IconImageFacts facts = DescribeIconImage(image);
    return std::to_string(facts.width) + "x" + std::to_string(facts.height) + ", " +
           std::to_string(facts.bitCount) + " bits, " + (facts.png ? "PNG" : "BMP") + ", " +
           std::to_string(image.data.size()) + " bytes";
}

void AddChecks(Json& document, const PackageReport& report) {
    Json checks = Json::array();
    for (const CheckResult& check : report.checks) {
        checks.push_back(Json{{"name", Text(check.name)},
                              {"state", CheckStateName(check.state)},
                              {"detail", Text(check.detail)},
                              {"onFailure", VerdictName(check.onFailure)}});
    }
    document["checks"] = std::move(checks);
    document["verdict"] = VerdictName(report.verdict);
    document["loaderMessage"] = Text(LoaderMessage(report.verdict));
    document["notAPackage"] = TextOrNull(report.notAPackageReason);
    document["hint"] = TextOrNull(report.hint);
}

// Every document says which schema its fields follow (docs/stubpack.md lists them; a new
// schema number whenever a field changes its meaning or goes) and which stubpack wrote it.
Json DocumentStart(std::string_view name, const PackageReport& report) {
    return Json{{"schema", kJsonSchema},
                {"stubpack", STUBPACK_VERSION},
                {"file", Text(name)},
                {"fileSize", report.fileSize}};
}

}  // namespace

std::string_view VerdictName(LoaderVerdict verdict) {
    switch (verdict) {
        case LoaderVerdict::kAccepted:
            return "accepted";
        case LoaderVerdict::kReadError:
            return "read error";
        case LoaderVerdict::kTruncated:
            return "truncated";
        case LoaderVerdict::kNotStartable:
            return "not startable";
    }
    return "";
}

std::string_view CheckStateName(CheckState state) {
    switch (state) {
        case CheckState::kPassed:
            return "passed";
        case CheckState::kFailed:
            return "failed";
        case CheckState::kSkipped:
            return "skipped";
    }
    return "";
}

std::string JsonString(std::string_view text) {
    return SpellControlsAsUnicode(Text(text).dump(-1, ' ', false));
}

namespace {

// The text report, a section at a time: each label padded to one column.
struct TextReport {
    std::string out;
    void Line(std::string_view label, const std::string& value) {
        out += "  ";
        out += label;
        out.append(label.size() < 26 ? 26 - label.size() : 1, ' ');
        out += value;
        out += '\n';
    }
};

void WriteLoaderHeaderText(TextReport& text, const package::LoaderHeader& loader) {
    text.out += "\nLoader header (file offset 128)\n";
    text.Line("PackageOffset", std::to_string(loader.PackageOffset));
    text.Line("CrcLength", std::to_string(loader.CrcLength));
    text.Line("CrcValue", Hex(loader.CrcValue, 8));
    text.Line("FileSizeLow", std::to_string(loader.FileSizeLow));
    text.Line("FileSizeHigh", std::to_string(loader.FileSizeHigh));
    text.Line("DetachedFileSize",
              std::to_string(loader.DetachedFileSize) +
                  (loader.DetachedFileSize != 0
                       ? " (detached: the loader starts the setup program and ends)"
                       : " (the loader waits for the setup program, then deletes it)"));
    text.Line("minimum file size", std::to_string(package::MinimumFileSize(loader)));
}

void WritePackageHeaderText(TextReport& text, const PackageReport& report) {
    const package::PackageHeader& header = *report.packageHeader;
    const package::LzmaSettings lzma = package::DecodeLzmaProperties(header.LzmaProperties);
    text.out += "\nPackage header (file offset " +
                std::to_string(report.loaderHeader->PackageOffset) + ")\n";
    // An LZMA2 stream's chunks carry lc, lp and pb; the properties give only the dictionary.
    const std::string bits =
        package::StreamFormOf(header.LzmaProperties) == package::StreamForm::kLzma2
            ? ""
            : "lc " + std::to_string(lzma.lc) + ", lp " + std::to_string(lzma.lp) + ", pb " +
                  std::to_string(lzma.pb) + ", ";
    text.Line("LzmaProperties",
              HexBytes(header.LzmaProperties.data(), header.LzmaProperties.size(), " ") + " (" +
                  StreamFormName(package::StreamFormOf(header.LzmaProperties)) + ": " + bits +
                  "dictionary " + std::to_string(lzma.dictionarySize) + " bytes)");
    const auto systems = SystemsBytes(header.SupportedSystems);
    std::string names;
    for (const std::string& system : SystemNames(header.SupportedSystems)) {
        names += " " + system;
    }
    text.Line("SupportedSystems", HexBytes(systems.data(), systems.size(), " ") + ":" +
                                      (names.empty() ? std::string(" none") : names));
    text.Line("MinWin10Release", std::to_string(header.MinWin10Release));
    text.Line("MaxWin10Release",
              std::to_string(header.MaxWin10Release) + Win10Note(header.MaxWin10Release));
    text.Line("ElevationMode", ElevationNote(header.ElevationMode));
    for (const bool is64Bit : {false, true}) {
        const package::VariantRecord& record = is64Bit ? header.Setup64 : header.Setup32;
        std::string value = "Offset " + std::to_string(record.Offset) + ", PackedSize " +
                            std::to_string(record.PackedSize) + ", UnpackedSize " +
                            std::to_string(record.UnpackedSize);
        const std::string state = VariantState(record, is64Bit);
        if (state == "absent") value += " (absent)";
        if (state == "refuse-64bit") value += " (marker: refused on 64-bit Windows)";
        text.Line(is64Bit ? "Setup64" : "Setup32", value);
    }
    text.Line("LoaderDataEnd", std::to_string(header.LoaderDataEnd));
    text.Line("ExtensionTable", "{" + std::to_string(header.Extensions.TableOffset) + ", " +
                                    std::to_string(header.Extensions.TableLength) + "}" +
                                    (header.Extensions.IsEmpty() ? " (none)" : ""));
    if (report.silentParameters) {
        text.Line("  silent parameters", TextLine(report.silentParameters) +
                                             " (before the run's own, when nobody watches it)");
    }
    if (report.passiveParameters) {
        text.Line("  passive parameters",
                  TextLine(report.passiveParameters) + " (instead of them in a /passive run)");
    }
    for (const std::uint16_t kind : report.unknownExtensionKinds) {
        text.Line("  kind " + std::to_string(kind),
                  "not known to this stubpack; the loader skips it");
    }
    const bool reservedZero = std::all_of(header.Reserved.begin(), header.Reserved.end(),
                                          [](std::uint8_t b) { return b == 0; });
    text.Line("reserved", reservedZero
                              ? std::string("all zero")
                              : HexBytes(header.Reserved.data(), header.Reserved.size(), " "));
    const std::pair<const package::MessageRecord*, const std::optional<std::u16string>*>
        messages[] = {{&header.WrongArchitectureMessage, &report.wrongArchitectureText},
                      {&header.UnsupportedSystemMessage, &report.unsupportedSystemText}};
    for (const auto& [record, message] : messages) {
        text.Line(record == &header.WrongArchitectureMessage ? "WrongArchitectureMessage"
                                                             : "UnsupportedSystemMessage",
                  "{" + std::to_string(record->TextOffset) + ", " +
                      std::to_string(record->TextLength) + "} " + TextLine(*message));
    }
}

void WriteSupportedSystemsText(TextReport& text, const package::PackageHeader& header) {
    text.out += "\nSupported systems\n";
    bool any = false;
    for (const SystemFlag& flag : SystemFlags()) {
        if ((header.SupportedSystems >> flag.bit & 1) == 0) continue;
        any = true;
        std::string value(flag.windowsName);
        if (flag.bit == package::kWin10) {
            value += ", releases " + std::to_string(header.MinWin10Release) + " to " +
                     std::to_string(header.MaxWin10Release) + Win10Note(header.MaxWin10Release) +
                     "; Windows 11 counts as a Windows 10 release";
        }
        text.Line(flag.name, value);
    }
    if (!any) text.out += "  none\n";
}

void WriteLayoutText(TextReport& text, const PackageReport& report) {
    text.out += "\nLayout\n";
    char heading[80];
    std::snprintf(heading, sizeof heading, "  %12s %12s  %s\n", "offset", "length", "content");
    text.out += heading;
    for (const LayoutRow& row : report.layout) {
        char numbers[40];
        std::snprintf(numbers, sizeof numbers, "  %12llu %12llu  ",
                      static_cast<unsigned long long>(row.offset),
                      static_cast<unsigned long long>(row.length));
        text.out += numbers + row.content + "\n";
    }
    if (report.loaderHeader && report.loaderHeader->PackageOffset != 0) {
        const package::LoaderHeader& loader = *report.loaderHeader;
        text.out += "  covered by the CRC: " + std::to_string(loader.CrcLength) + " bytes from " +
                    std::to_string(loader.PackageOffset) + " to " +
                    std::to_string(std::uint64_t{loader.PackageOffset} + loader.CrcLength) + "\n";
    }
}

void WriteIdentityText(TextReport& text, const PackageReport& report) {
    if (report.identity || !report.identityProblem.empty()) {
        text.out += "\nIdentity (the loader image's icon and version information)\n";
        if (!report.identity) text.Line("problem", report.identityProblem);
    }
    if (report.identity) {
        const Identity& identity = *report.identity;
        if (!identity.version) text.Line("version information", "none");
        if (identity.version) {
            const VersionInfo& version = *identity.version;
            for (const auto& [key, value] : version.strings) {
                text.Line(Utf16ToUtf8(key), JsonString(Utf16ToUtf8(value)));
            }
            if (version.fixed) {
                text.Line("FileVersion (numbers)",
                          FormatNumericVersion(version.fixed->fileVersionMs,
                                               version.fixed->fileVersionLs));
                text.Line("ProductVersion (numbers)",
                          FormatNumericVersion(version.fixed->productVersionMs,
                                               version.fixed->productVersionLs));
            }
            std::string translations;
            for (const std::uint32_t translation : version.translations) {
                translations += ", " + TranslationText(translation);
            }
            text.Line("string table",
                      Utf16ToUtf8(version.tableKey) + " (translation" +
                          (translations.empty() ? std::string(" none") : translations.substr(1)) +
                          ")");
        }
        if (!identity.icon) text.Line("icon", "none");
        if (identity.icon) {
            text.Line("icon", std::to_string(identity.icon->size()) +
                                  (identity.icon->size() == 1 ? " image" : " images"));
            for (std::size_t i = 0; i < identity.icon->size(); ++i) {
                text.Line("  image " + std::to_string(i + 1), ImageText((*identity.icon)[i]));
            }
        }
    }
}

void WriteChecksText(TextReport& text, const PackageReport& report) {
    text.out += "\nChecks\n";
    for (const CheckResult& check : report.checks) {
        text.Line(check.name, std::string(CheckStateName(check.state)) + ": " + check.detail);
    }
    text.out += "\nVerdict: ";
    if (report.verdict == LoaderVerdict::kAccepted) {
        text.out += "the loader accepts the package\n";
    } else if (report.verdict == LoaderVerdict::kNotStartable) {
        text.out += "Windows does not start the package: its loader image is damaged\n";
    } else {
        text.out += "the loader refuses the package with the " +
                    std::string(VerdictName(report.verdict)) + " message:\n  " +
                    std::string(LoaderMessage(report.verdict)) + "\n";
    }
    if (!report.hint.empty()) text.out += "Hint: " + report.hint + "\n";
}

}  // namespace

std::string RenderReportText(std::string_view name, const PackageReport& report) {
    TextReport text;
    text.out +=
        "Package " + std::string(name) + ", " + std::to_string(report.fileSize) + " bytes\n";
    if (report.loaderHeader) WriteLoaderHeaderText(text, *report.loaderHeader);
    if (report.packageHeader) {
        WritePackageHeaderText(text, report);
        WriteSupportedSystemsText(text, *report.packageHeader);
    }
    if (!report.layout.empty()) WriteLayoutText(text, report);
    if (report.imageFileSize) {
        text.out += "\nLoader image\n";
        text.Line("size in the file", std::to_string(*report.imageFileSize) + " bytes");
        if (report.sizeOfImage) {
            text.Line("SizeOfImage", std::to_string(*report.sizeOfImage) + " bytes in memory");
        }
    }
    WriteIdentityText(text, report);
    WriteChecksText(text, report);
    return text.out;
}

namespace {

void AddLoaderHeader(Json& document, const std::optional<package::LoaderHeader>& header) {
    if (!header) {
        document["loaderHeader"] = nullptr;
        return;
    }
    const package::LoaderHeader& loader = *header;
    document["loaderHeader"] = Json{
        {"PackageOffset", loader.PackageOffset}, {"CrcLength", loader.CrcLength},
        {"CrcValue", loader.CrcValue},           {"FileSizeLow", loader.FileSizeLow},
        {"FileSizeHigh", loader.FileSizeHigh},   {"DetachedFileSize", loader.DetachedFileSize}};
    document["minimumFileSize"] = package::MinimumFileSize(loader);
    document["detached"] = loader.DetachedFileSize != 0;
}

Json LzmaPropertiesJson(const package::PackageHeader& header) {
    const package::LzmaSettings lzma = package::DecodeLzmaProperties(header.LzmaProperties);
    Json properties{
        {"bytes", HexBytes(header.LzmaProperties.data(), header.LzmaProperties.size(), "")},
        {"form", package::StreamFormOf(header.LzmaProperties) == package::StreamForm::kLzma2
                     ? "lzma2"
                     : "lzma1"},
        {"dictionarySize", lzma.dictionarySize}};
    // An LZMA2 stream's chunks carry lc, lp and pb.
    if (properties["form"] == "lzma1") {
        properties["lc"] = lzma.lc;
        properties["lp"] = lzma.lp;
        properties["pb"] = lzma.pb;
    }
    return properties;
}

Json SupportedSystemsJson(std::uint64_t supportedSystems) {
    const auto systems = SystemsBytes(supportedSystems);
    Json names = Json::array();
    for (const std::string& system : SystemNames(supportedSystems)) names.push_back(system);
    return Json{{"bytes", HexBytes(systems.data(), systems.size(), "")},
                {"value", Hex(supportedSystems, 16)},
                {"systems", std::move(names)}};
}

Json ExtensionTableJson(const PackageReport& report) {
    const package::ExtensionRecord& record = report.packageHeader->Extensions;
    const auto text = [](const std::optional<std::u16string>& value) {
        return value ? Text(Utf16ToUtf8(*value)) : Json(nullptr);
    };
    return Json{{"TableOffset", record.TableOffset},
                {"TableLength", record.TableLength},
                {"silentParameters", text(report.silentParameters)},
                {"passiveParameters", text(report.passiveParameters)},
                {"unknownKinds", report.unknownExtensionKinds}};
}

Json PackageHeaderJson(const PackageReport& report) {
    if (!report.packageHeader) return nullptr;
    const package::PackageHeader& header = *report.packageHeader;
    const ElevationModeInfo* mode = FindElevationMode(header.ElevationMode);
    return Json{{"LzmaProperties", LzmaPropertiesJson(header)},
                {"SupportedSystems", SupportedSystemsJson(header.SupportedSystems)},
                {"MinWin10Release", header.MinWin10Release},
                {"MaxWin10Release", header.MaxWin10Release},
                {"ElevationMode", header.ElevationMode},
                {"ElevationModeName", mode ? Json(mode->name) : Json(nullptr)},
                {"Setup32", VariantJson(header.Setup32, false)},
                {"Setup64", VariantJson(header.Setup64, true)},
                {"LoaderDataEnd", header.LoaderDataEnd},
                {"ExtensionTable", ExtensionTableJson(report)},
                {"Reserved", HexBytes(header.Reserved.data(), header.Reserved.size(), "")},
                {"WrongArchitectureMessage",
                 MessageJson(header.WrongArchitectureMessage, report.wrongArchitectureText)},
                {"UnsupportedSystemMessage",
                 MessageJson(header.UnsupportedSystemMessage, report.unsupportedSystemText)}};
}

Json LoaderImageJson(const PackageReport& report) {
    if (!report.imageFileSize) return nullptr;
    return Json{{"size", *report.imageFileSize},
                {"SizeOfImage", report.sizeOfImage ? Json(*report.sizeOfImage) : Json(nullptr)}};
}

Json LayoutJson(const PackageReport& report) {
    Json rows = Json::array();
    for (std::size_t i = 0; i < report.layout.size(); ++i) {
        const LayoutRow& row = report.layout[i];
        rows.push_back(
            Json{{"offset", row.offset},
                 {"length", row.length},
                 {"content", Text(row.content)},
                 {"sha256", i < report.layoutSha256.size() ? TextOrNull(report.layoutSha256[i])
                                                           : Json(nullptr)}});
    }
    return rows;
}

Json VersionInfoJson(const std::optional<VersionInfo>& info) {
    if (!info) return nullptr;
    const VersionInfo& version = *info;
    Json strings = Json::object();
    for (const auto& [key, value] : version.strings) {
        if (key.empty()) continue;  // a JSON key of its own is not possible
        strings[RepairUtf8(Utf16ToUtf8(key))] = Text(Utf16ToUtf8(value));
    }
    Json translations = Json::array();
    for (const std::uint32_t translation : version.translations) {
        translations.push_back(
            Json{{"language", translation & 0xFFFF}, {"codePage", translation >> 16}});
    }
    const auto& fixed = version.fixed;
    return Json{{"strings", std::move(strings)},
                {"fileVersion",
                 fixed ? Json(FormatNumericVersion(fixed->fileVersionMs, fixed->fileVersionLs))
                       : Json(nullptr)},
                {"productVersion", fixed ? Json(FormatNumericVersion(fixed->productVersionMs,
                                                                     fixed->productVersionLs))
                                         : Json(nullptr)},
                {"stringTable", Text(Utf16ToUtf8(version.tableKey))},
                {"translations", std::move(translations)}};
}

Json IconJson(const std::optional<std::vector<IconImage>>& icon) {
    if (!icon) return nullptr;
    Json images = Json::array();
    for (const IconImage& image : *icon) {
        const IconImageFacts facts = DescribeIconImage(image);
        images.push_back(Json{{"width", facts.width},
                              {"height", facts.height},
                              {"bitCount", facts.bitCount},
                              {"format", facts.png ? "PNG" : "BMP"},
                              {"bytes", image.data.size()}});
    }
    return images;
}

Json IdentityJson(const PackageReport& report) {
    if (!report.identity) return nullptr;
    return Json{{"versionInfo", VersionInfoJson(report.identity->version)},
                {"icon", IconJson(report.identity->icon)}};
}

// Everything inspect shows; the checks and the verdict only `withChecks`.
std::string RenderJson(std::string_view name, const PackageReport& report, bool withChecks) {
    Json document = DocumentStart(name, report);
    document["sha256"] = TextOrNull(report.sha256);
    AddLoaderHeader(document, report.loaderHeader);
    document["packageHeader"] = PackageHeaderJson(report);
    document["loaderImage"] = LoaderImageJson(report);
    document["layout"] = LayoutJson(report);
    document["identity"] = IdentityJson(report);
    if (!report.identityProblem.empty()) document["identityProblem"] = Text(report.identityProblem);
    if (withChecks) AddChecks(document, report);
    return Dump(document);
}

}  // namespace

std::string RenderReportJson(std::string_view name, const PackageReport& report) {
    return RenderJson(name, report, true);
}

std::string RenderWrittenJson(std::string_view name, const PackageReport& report) {
    return RenderJson(name, report, false);
}

std::string RenderChecksJson(std::string_view name, const PackageReport& report) {
    Json document = DocumentStart(name, report);
    AddChecks(document, report);
    return Dump(document);
}

}  // namespace stubpack
