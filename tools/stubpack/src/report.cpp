#include "report.h"

#include <algorithm>
#include <cstdio>
#include <vector>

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

// --- A small JSON writer: values are appended in order, commas and indentation managed here.

class JsonWriter {
  public:
    std::string Finish() { return std::move(out_) + "\n"; }

    void BeginObject(std::string_view key = {}) { Open(key, '{'); }
    void EndObject() { Close('}'); }
    void BeginArray(std::string_view key = {}) { Open(key, '['); }
    void EndArray() { Close(']'); }

    void Number(std::string_view key, std::uint64_t value) { Raw(key, std::to_string(value)); }
    void Bool(std::string_view key, bool value) { Raw(key, value ? "true" : "false"); }
    void Null(std::string_view key) { Raw(key, "null"); }
    void String(std::string_view key, std::string_view value) { Raw(key, JsonString(value)); }

  private:
    void Separate(std::string_view key) {
        if (!first_.empty()) {
            if (!first_.back()) out_ += ',';
            first_.back() = false;
            out_ += '\n';
            out_.append(first_.size() * 2, ' ');
        }
        if (!key.empty()) out_ += JsonString(key) + ": ";
    }
    void Raw(std::string_view key, std::string_view value) {
        Separate(key);
        out_ += value;
    }
    void Open(std::string_view key, char bracket) {
        Separate(key);
        out_ += bracket;
        first_.push_back(true);
    }
    void Close(char bracket) {
        const bool empty = first_.back();
        first_.pop_back();
        if (!empty) {
            out_ += '\n';
            out_.append(first_.size() * 2, ' ');
        }
        out_ += bracket;
    }

    std::string out_;
    std::vector<bool> first_;  // per open container: nothing written into it yet
};

void WriteVariant(JsonWriter& json, std::string_view key, const package::VariantRecord& record,
                  bool is64Bit) {
    json.BeginObject(key);
    json.Number("Offset", record.Offset);
    json.Number("PackedSize", record.PackedSize);
    json.Number("UnpackedSize", record.UnpackedSize);
    json.String("state", VariantState(record, is64Bit));
    json.EndObject();
}

void WriteMessage(JsonWriter& json, std::string_view key, const package::MessageRecord& record,
                  const std::optional<std::u16string>& text) {
    json.BeginObject(key);
    json.Number("TextOffset", record.TextOffset);
    json.Number("TextLength", record.TextLength);
    if (text) {
        json.String("text", Utf16ToUtf8(*text));
    } else {
        json.Null("text");
    }
    json.EndObject();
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

void WriteChecks(JsonWriter& json, const PackageReport& report) {
    json.BeginArray("checks");
    for (const CheckResult& check : report.checks) {
        json.BeginObject();
        json.String("name", check.name);
        json.String("state", CheckStateName(check.state));
        json.String("detail", check.detail);
        json.String("onFailure", VerdictName(check.onFailure));
        json.EndObject();
    }
    json.EndArray();
    json.String("verdict", VerdictName(report.verdict));
    json.String("loaderMessage", LoaderMessage(report.verdict));
    if (report.notAPackageReason.empty()) {
        json.Null("notAPackage");
    } else {
        json.String("notAPackage", report.notAPackageReason);
    }
    if (report.hint.empty()) {
        json.Null("hint");
    } else {
        json.String("hint", report.hint);
    }
}

// Every document says which schema its fields follow (docs/stubpack.md lists them; a new
// schema number whenever a field changes its meaning or goes) and which stubpack wrote it.
void WriteDocumentVersion(JsonWriter& json) {
    json.Number("schema", kJsonSchema);
    json.String("stubpack", STUBPACK_VERSION);
}

void Digest(JsonWriter& json, const std::string& sha256) {
    if (sha256.empty()) {
        json.Null("sha256");
    } else {
        json.String("sha256", sha256);
    }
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
    const std::string utf8 = RepairUtf8(text);  // valid UTF-8 whatever came in
    std::string out = "\"";
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", byte);
                    out += escape;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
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
    text.Line("LzmaProperties",
              HexBytes(header.LzmaProperties.data(), header.LzmaProperties.size(), " ") + " (lc " +
                  std::to_string(lzma.lc) + ", lp " + std::to_string(lzma.lp) + ", pb " +
                  std::to_string(lzma.pb) + ", dictionary " + std::to_string(lzma.dictionarySize) +
                  " bytes)");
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

// Everything inspect shows; the checks and the verdict only `withChecks`.
std::string RenderJson(std::string_view name, const PackageReport& report, bool withChecks) {
    JsonWriter json;
    json.BeginObject();
    WriteDocumentVersion(json);
    json.String("file", name);
    json.Number("fileSize", report.fileSize);
    Digest(json, report.sha256);

    if (report.loaderHeader) {
        const package::LoaderHeader& loader = *report.loaderHeader;
        json.BeginObject("loaderHeader");
        json.Number("PackageOffset", loader.PackageOffset);
        json.Number("CrcLength", loader.CrcLength);
        json.Number("CrcValue", loader.CrcValue);
        json.Number("FileSizeLow", loader.FileSizeLow);
        json.Number("FileSizeHigh", loader.FileSizeHigh);
        json.Number("DetachedFileSize", loader.DetachedFileSize);
        json.EndObject();
        json.Number("minimumFileSize", package::MinimumFileSize(loader));
        json.Bool("detached", loader.DetachedFileSize != 0);
    } else {
        json.Null("loaderHeader");
    }

    if (report.packageHeader) {
        const package::PackageHeader& header = *report.packageHeader;
        const package::LzmaSettings lzma = package::DecodeLzmaProperties(header.LzmaProperties);
        json.BeginObject("packageHeader");
        json.BeginObject("LzmaProperties");
        json.String("bytes",
                    HexBytes(header.LzmaProperties.data(), header.LzmaProperties.size(), ""));
        json.Number("lc", lzma.lc);
        json.Number("lp", lzma.lp);
        json.Number("pb", lzma.pb);
        json.Number("dictionarySize", lzma.dictionarySize);
        json.EndObject();
        json.BeginObject("SupportedSystems");
        const auto systems = SystemsBytes(header.SupportedSystems);
        json.String("bytes", HexBytes(systems.data(), systems.size(), ""));
        json.String("value", Hex(header.SupportedSystems, 16));
        json.BeginArray("systems");
        for (const std::string& system : SystemNames(header.SupportedSystems)) {
            json.String({}, system);
        }
        json.EndArray();
        json.EndObject();
        json.Number("MinWin10Release", header.MinWin10Release);
        json.Number("MaxWin10Release", header.MaxWin10Release);
        json.Number("ElevationMode", header.ElevationMode);
        if (const ElevationModeInfo* mode = FindElevationMode(header.ElevationMode)) {
            json.String("ElevationModeName", mode->name);
        } else {
            json.Null("ElevationModeName");
        }
        WriteVariant(json, "Setup32", header.Setup32, false);
        WriteVariant(json, "Setup64", header.Setup64, true);
        json.Number("LoaderDataEnd", header.LoaderDataEnd);
        json.String("Reserved", HexBytes(header.Reserved.data(), header.Reserved.size(), ""));
        WriteMessage(json, "WrongArchitectureMessage", header.WrongArchitectureMessage,
                     report.wrongArchitectureText);
        WriteMessage(json, "UnsupportedSystemMessage", header.UnsupportedSystemMessage,
                     report.unsupportedSystemText);
        json.EndObject();
    } else {
        json.Null("packageHeader");
    }

    if (report.imageFileSize) {
        json.BeginObject("loaderImage");
        json.Number("size", *report.imageFileSize);
        if (report.sizeOfImage) {
            json.Number("SizeOfImage", *report.sizeOfImage);
        } else {
            json.Null("SizeOfImage");
        }
        json.EndObject();
    } else {
        json.Null("loaderImage");
    }

    json.BeginArray("layout");
    for (std::size_t i = 0; i < report.layout.size(); ++i) {
        const LayoutRow& row = report.layout[i];
        json.BeginObject();
        json.Number("offset", row.offset);
        json.Number("length", row.length);
        json.String("content", row.content);
        Digest(json, i < report.layoutSha256.size() ? report.layoutSha256[i] : std::string());
        json.EndObject();
    }
    json.EndArray();

    if (report.identity) {
        const Identity& identity = *report.identity;
        json.BeginObject("identity");
        if (identity.version) {
            const VersionInfo& version = *identity.version;
            json.BeginObject("versionInfo");
            json.BeginObject("strings");
            for (const auto& [key, value] : version.strings) {
                if (key.empty()) continue;  // a JSON key of its own is not possible
                json.String(Utf16ToUtf8(key), Utf16ToUtf8(value));
            }
            json.EndObject();
            if (version.fixed) {
                json.String("fileVersion", FormatNumericVersion(version.fixed->fileVersionMs,
                                                                version.fixed->fileVersionLs));
                json.String("productVersion",
                            FormatNumericVersion(version.fixed->productVersionMs,
                                                 version.fixed->productVersionLs));
            } else {
                json.Null("fileVersion");
                json.Null("productVersion");
            }
            json.String("stringTable", Utf16ToUtf8(version.tableKey));
            json.BeginArray("translations");
            for (const std::uint32_t translation : version.translations) {
                json.BeginObject();
                json.Number("language", translation & 0xFFFF);
                json.Number("codePage", translation >> 16);
                json.EndObject();
            }
            json.EndArray();
            json.EndObject();
        } else {
            json.Null("versionInfo");
        }
        if (identity.icon) {
            json.BeginArray("icon");
            for (const IconImage& image : *identity.icon) {
                const IconImageFacts facts = DescribeIconImage(image);
                json.BeginObject();
                json.Number("width", facts.width);
                json.Number("height", facts.height);
                json.Number("bitCount", facts.bitCount);
                json.String("format", facts.png ? "PNG" : "BMP");
                json.Number("bytes", image.data.size());
                json.EndObject();
            }
            json.EndArray();
        } else {
            json.Null("icon");
        }
        json.EndObject();
    } else {
        json.Null("identity");
    }
    if (!report.identityProblem.empty()) json.String("identityProblem", report.identityProblem);

    if (withChecks) WriteChecks(json, report);
    json.EndObject();
    return json.Finish();
}

}  // namespace

std::string RenderReportJson(std::string_view name, const PackageReport& report) {
    return RenderJson(name, report, true);
}

std::string RenderWrittenJson(std::string_view name, const PackageReport& report) {
    return RenderJson(name, report, false);
}

std::string RenderChecksJson(std::string_view name, const PackageReport& report) {
    JsonWriter json;
    json.BeginObject();
    WriteDocumentVersion(json);
    json.String("file", name);
    json.Number("fileSize", report.fileSize);
    WriteChecks(json, report);
    json.EndObject();
    return json.Finish();
}

}  // namespace stubpack
