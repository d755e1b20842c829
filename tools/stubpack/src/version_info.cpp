#include "version_info.h"

#include <algorithm>

#include "byte_writer.h"
#include "package/package_layout.h"
#include "text.h"

namespace stubpack {
namespace {

using package::ReadUint16;
using package::ReadUint32;

constexpr std::uint32_t kFixedSignature = 0xFEEF04BD;
constexpr std::size_t kFixedSize = 52;
constexpr std::size_t kNodeHeaderSize = 6;
constexpr std::uint16_t kBinary = 0;
constexpr std::uint16_t kText = 1;

std::size_t Align4(std::size_t offset) {
    return (offset + 3) & ~std::size_t{3};
}

Error Malformed(const std::string& what) {
    return MakeError("malformed version information: " + what);
}

// One node of the VS_VERSIONINFO tree: length, value length, type, key, value, children, with
// every part on a 4-byte boundary from the start of the resource.
struct Node {
    std::u16string key;
    std::uint16_t type = 0;
    std::span<const std::uint8_t> value;  // up to the end of the node for text values
    std::vector<Node> children;

    const Node* Child(std::u16string_view name) const {
        for (const Node& child : children) {
            if (child.key == name) return &child;
        }
        return nullptr;
    }
    // A text value up to its terminator.
    std::u16string Text() const {
        std::u16string text = DecodeUtf16Le(value.data(), value.size());
        return text.substr(0, text.find(u'\0'));
    }
};

Result<Node> ParseNode(std::span<const std::uint8_t> data, std::size_t offset, int depth) {
    if (depth > 4) return Malformed("nested too deeply");
    if (offset > data.size() || data.size() - offset < kNodeHeaderSize) {
        return Malformed("a block is cut short");
    }
    const std::size_t length = ReadUint16(data.data() + offset);
    const std::size_t valueLength = ReadUint16(data.data() + offset + 2);
    Node node;
    node.type = ReadUint16(data.data() + offset + 4);
    if (length < kNodeHeaderSize || length > data.size() - offset) {
        return Malformed("a block's length reaches outside the resource");
    }
    const std::size_t end = offset + length;
    std::size_t at = offset + kNodeHeaderSize;
    for (;; at += 2) {
        if (at + 2 > end) return Malformed("a block's name has no terminator");
        const char16_t c = static_cast<char16_t>(ReadUint16(data.data() + at));
        if (c == 0) break;
        node.key += c;
    }
    at = std::min(Align4(at + 2), end);
    // Text values are counted in characters, by some writers in bytes, and some writers mark
    // the strings of a string table (depth 3) as binary: a text value runs to the end of its
    // block, and only a block without a value has children.
    const bool text = node.type == kText || depth == 3;
    if (text && valueLength != 0) {
        node.value = data.subspan(at, end - at);
        return node;
    }
    const std::size_t valueBytes = text ? 0 : std::min(valueLength, end - at);
    node.value = data.subspan(at, valueBytes);
    at = std::min(Align4(at + valueBytes), end);
    while (at + kNodeHeaderSize <= end) {
        if (ReadUint16(data.data() + at) == 0) break;  // padding
        auto child = ParseNode(data.first(end), at, depth + 1);
        if (!child) return child.error();
        at = Align4(at + ReadUint16(data.data() + at));
        node.children.push_back(std::move(*child));
    }
    return node;
}

void Pad4(std::vector<std::uint8_t>& out) {
    out.resize(Align4(out.size()), 0);
}

// A node with its children; `valueLength` as the field counts it (characters or bytes).
Result<std::vector<std::uint8_t>> MakeNode(std::u16string_view key, std::uint16_t type,
                                           std::span<const std::uint8_t> value,
                                           std::uint16_t valueLength,
                                           const std::vector<std::vector<std::uint8_t>>& children) {
    std::vector<std::uint8_t> out(kNodeHeaderSize, 0);
    for (const char16_t c : key) Append16(out, c);
    Append16(out, 0);
    Pad4(out);
    out.insert(out.end(), value.begin(), value.end());
    for (const auto& child : children) {
        Pad4(out);
        out.insert(out.end(), child.begin(), child.end());
    }
    if (out.size() > 0xFFFF) {
        return MakeError("the version information would be larger than 65535 bytes");
    }
    out[0] = static_cast<std::uint8_t>(out.size());
    out[1] = static_cast<std::uint8_t>(out.size() >> 8);
    out[2] = static_cast<std::uint8_t>(valueLength);
    out[3] = static_cast<std::uint8_t>(valueLength >> 8);
    out[4] = static_cast<std::uint8_t>(type);
    out[5] = static_cast<std::uint8_t>(type >> 8);
    return out;
}

std::uint32_t TranslationOf(std::u16string_view tableKey) {
    std::uint32_t value = 0;
    for (const char16_t c : tableKey.substr(0, 8)) {
        const int digit = c >= u'0' && c <= u'9'   ? c - u'0'
                          : c >= u'a' && c <= u'f' ? c - u'a' + 10
                          : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                                   : 0;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return value >> 16 | (value & 0xFFFF) << 16;  // "LLLLCCCC" to language low, code page high
}

}  // namespace

std::optional<std::u16string> VersionInfo::Get(std::u16string_view key) const {
    for (const auto& [name, value] : strings) {
        if (name == key) return value;
    }
    return std::nullopt;
}

void VersionInfo::Set(const std::u16string& key, const std::u16string& value) {
    for (auto& [name, old] : strings) {
        if (name == key) {
            old = value;
            return;
        }
    }
    strings.emplace_back(key, value);
}

Result<VersionInfo> ParseVersionInfo(std::span<const std::uint8_t> data) {
    auto root = ParseNode(data, 0, 0);
    if (!root) return root.error();
    if (root->key != u"VS_VERSION_INFO") return Malformed("the root block is not VS_VERSION_INFO");
    VersionInfo info;
    info.tableKey.clear();
    if (root->value.size() >= kFixedSize) {
        const std::uint8_t* v = root->value.data();
        if (ReadUint32(v) != kFixedSignature) return Malformed("the fixed part has no signature");
        FixedFileInfo& fixed = info.fixed.emplace();
        std::uint32_t* fields[] = {
            &fixed.structVersion,    &fixed.fileVersionMs,    &fixed.fileVersionLs,
            &fixed.productVersionMs, &fixed.productVersionLs, &fixed.fileFlagsMask,
            &fixed.fileFlags,        &fixed.fileOs,           &fixed.fileType,
            &fixed.fileSubtype,      &fixed.fileDateMs,       &fixed.fileDateLs};
        for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = ReadUint32(v + 4 + 4 * i);
    }
    if (const Node* strings = root->Child(u"StringFileInfo");
        strings != nullptr && !strings->children.empty()) {
        const Node& table = strings->children.front();
        info.tableKey = table.key;
        for (const Node& entry : table.children) info.strings.emplace_back(entry.key, entry.Text());
    }
    if (const Node* variables = root->Child(u"VarFileInfo")) {
        if (const Node* translation = variables->Child(u"Translation")) {
            for (std::size_t i = 0; i + 4 <= translation->value.size(); i += 4) {
                info.translations.push_back(ReadUint32(translation->value.data() + i));
            }
        }
    }
    if (info.translations.empty() && !info.tableKey.empty()) {
        info.translations.push_back(TranslationOf(info.tableKey));
    }
    return info;
}

Result<std::vector<std::uint8_t>> BuildVersionInfo(const VersionInfo& info) {
    std::vector<std::vector<std::uint8_t>> entries;
    for (const auto& [key, value] : info.strings) {
        std::vector<std::uint8_t> text;
        for (const char16_t c : value) Append16(text, c);
        Append16(text, 0);
        if (value.size() + 1 > 0xFFFF) {
            return MakeError("the version information would be larger than 65535 bytes");
        }
        auto node = MakeNode(key, kText, text, static_cast<std::uint16_t>(value.size() + 1), {});
        if (!node) return node.error();
        entries.push_back(std::move(*node));
    }
    const std::u16string tableKey = info.tableKey.empty() ? u"040904B0" : info.tableKey;
    auto table = MakeNode(tableKey, kText, {}, 0, entries);
    if (!table) return table.error();
    auto stringInfo = MakeNode(u"StringFileInfo", kText, {}, 0, {*table});
    if (!stringInfo) return stringInfo.error();

    std::vector<std::uint8_t> translations;
    for (const std::uint32_t translation : info.translations) Append32(translations, translation);
    if (translations.empty()) Append32(translations, TranslationOf(tableKey));
    auto translation = MakeNode(u"Translation", kBinary, translations,
                                static_cast<std::uint16_t>(translations.size()), {});
    if (!translation) return translation.error();
    auto variables = MakeNode(u"VarFileInfo", kText, {}, 0, {*translation});
    if (!variables) return variables.error();

    std::vector<std::uint8_t> fixedBytes;
    const FixedFileInfo fixed = info.fixed.value_or(FixedFileInfo{});
    for (const std::uint32_t field :
         {kFixedSignature, fixed.structVersion, fixed.fileVersionMs, fixed.fileVersionLs,
          fixed.productVersionMs, fixed.productVersionLs, fixed.fileFlagsMask, fixed.fileFlags,
          fixed.fileOs, fixed.fileType, fixed.fileSubtype, fixed.fileDateMs, fixed.fileDateLs}) {
        Append32(fixedBytes, field);
    }
    return MakeNode(u"VS_VERSION_INFO", kBinary, fixedBytes, kFixedSize, {*stringInfo, *variables});
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> ParseNumericVersion(
    std::u16string_view text) {
    std::uint32_t parts[4] = {0, 0, 0, 0};
    std::size_t count = 0;
    std::size_t at = 0;
    while (true) {
        if (count == 4 || at >= text.size() || text[at] < u'0' || text[at] > u'9') {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at) {
            value = value * 10 + static_cast<std::uint32_t>(text[at] - u'0');
            if (value > 0xFFFF) return std::nullopt;
        }
        parts[count++] = value;
        if (at == text.size()) break;
        if (text[at] != u'.') return std::nullopt;
        ++at;
    }
    return std::pair{parts[0] << 16 | parts[1], parts[2] << 16 | parts[3]};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> LeadingNumericVersion(
    std::u16string_view text) {
    const auto digit = [&](std::size_t at) {
        return at < text.size() && text[at] >= u'0' && text[at] <= u'9';
    };
    std::size_t end = 0;
    for (int parts = 0; parts < 4 && digit(end == 0 ? 0 : end + 1); ++parts) {
        std::size_t at = end == 0 ? 0 : end + 1;
        while (digit(at)) ++at;
        // A number too large for its 16 bits is no version number: nothing of it is taken.
        if (!ParseNumericVersion(text.substr(0, at))) break;
        end = at;
    }
    if (end == 0) return std::nullopt;
    return ParseNumericVersion(text.substr(0, end));
}

std::string FormatNumericVersion(std::uint32_t ms, std::uint32_t ls) {
    return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." +
           std::to_string(ls >> 16) + "." + std::to_string(ls & 0xFFFF);
}

}  // namespace stubpack
