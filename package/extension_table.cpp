#include "package/extension_table.h"

#include "package/package_layout.h"

namespace package {

bool ExtensionCursor::Next(ExtensionEntry& entry) {
    if (damaged_ || position_ == length_) return false;
    const std::size_t left = length_ - position_;
    if (left < kExtensionEntryHeaderSize) {
        damaged_ = true;
        return false;
    }
    const std::uint8_t* header = table_ + position_;
    const std::uint16_t valueLength = ReadUint16(header + 2);
    if (valueLength > left - kExtensionEntryHeaderSize) {
        damaged_ = true;
        return false;
    }
    entry.kind = ReadUint16(header);
    entry.length = valueLength;
    entry.value = header + kExtensionEntryHeaderSize;
    position_ += kExtensionEntryHeaderSize + valueLength;
    return true;
}

bool IsSoundParametersEntry(const ExtensionEntry& entry) {
    if (entry.length % 2 != 0 || entry.length / 2 > kMaxInstallerParametersLength) return false;
    for (std::size_t i = 0; i < entry.length; i += 2) {
        if (ReadUint16(entry.value + i) == 0) return false;
    }
    return true;
}

bool FindInstallerParameters(const std::uint8_t* table, std::size_t length,
                             ExtensionEntry (&parameters)[kParametersKinds]) {
    ExtensionCursor cursor(table, length);
    ExtensionEntry entry;
    while (cursor.Next(entry)) {
        if (entry.kind != kSilentParameters && entry.kind != kPassiveParameters) continue;
        ExtensionEntry& found = parameters[entry.kind];
        if (found.value != nullptr || !IsSoundParametersEntry(entry)) return false;
        found = entry;
    }
    return !cursor.Damaged();
}

void EncodeExtensionEntryHeader(std::uint16_t kind, std::uint16_t length, std::uint8_t* bytes) {
    WriteUint16(bytes, kind);
    WriteUint16(bytes + 2, length);
}

}  // namespace package
