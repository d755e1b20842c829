#include "checks/package_message.h"

#include "runtime/memory.h"

namespace checks {
namespace {

std::u16string ReplaceEach(std::u16string text, std::u16string_view placeholder,
                           std::u16string_view systemName) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(placeholder, from);
        if (at == std::u16string::npos) return text;
        text.replace(at, placeholder.size(), systemName);
        from = at + systemName.size();
    }
}

}  // namespace

std::u16string ReplacePlaceholders(std::u16string text, std::u16string_view systemName) {
    text = ReplaceEach(std::move(text), kUpperPlaceholder, systemName);
    return ReplaceEach(std::move(text), kLowerPlaceholder, systemName);
}

runtime::Stop PackageMessage(platform::Handle packageFile, const package::MessageRecord& record,
                             std::optional<std::u16string_view> systemName, std::uint32_t exitCode,
                             std::u16string_view builtInText, std::u16string& text) {
    const std::uint32_t byteCount = std::uint32_t{record.TextLength} * 2;
    if (byteCount == 0) {
        // An empty box would tell the user nothing.
        text = builtInText;
    } else {
        // An offset of 2^31 or more cannot be positioned at: the read would start wherever the
        // file happened to be and show the wrong bytes.
        if (!package::CanPositionAt(record.TextOffset)) {
            return runtime::Fatal(runtime::FatalMessage::kReadError);
        }
        auto* bytes = static_cast<std::uint8_t*>(runtime::AllocateBlock(byteCount));
        platform::PositionFile(packageFile, static_cast<std::int32_t>(record.TextOffset));
        if (platform::ReadFile(packageFile, bytes, byteCount) != byteCount) {
            runtime::FreeBlock(bytes);
            return runtime::Fatal(runtime::FatalMessage::kReadError);
        }
        text.resize(record.TextLength);
        for (std::size_t i = 0; i < record.TextLength; ++i) {
            text[i] = static_cast<char16_t>(package::ReadUint16(bytes + 2 * i));
        }
        runtime::FreeBlock(bytes);
    }
    if (systemName && !systemName->empty())
        text = ReplacePlaceholders(std::move(text), *systemName);
    return runtime::PackageText(exitCode);
}

}  // namespace checks
