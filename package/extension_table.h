// The package's extension table: the room later features of the format take without moving any
// record of the package header. The header's extension record points at it; a package without
// one has the record {0, 0}. The table is a run of entries, back to back, each a 16-bit kind, a
// 16-bit length in bytes and the value; the entries tile the table's length exactly. A reader
// skips the kinds it does not know, so a table may carry more than a given loader reads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace package {

inline constexpr std::uint32_t kExtensionEntryHeaderSize = 4;
inline constexpr std::uint32_t kMaxExtensionTableLength = 0xFFFF;  // the record's 16-bit length

enum ExtensionKind : std::uint16_t {
    // What the setup program is given, before the run's own parameters, when nobody watches the
    // run (kSilentParameters) or when it runs with progress only (kPassiveParameters). UTF-16LE
    // without NUL, at most kMaxInstallerParametersLength code units.
    kSilentParameters = 1,
    kPassiveParameters = 2,
};
inline constexpr std::uint32_t kMaxInstallerParametersLength = 8191;

struct ExtensionEntry {
    std::uint16_t kind = 0;
    std::uint16_t length = 0;             // bytes of the value
    const std::uint8_t* value = nullptr;  // inside the table it was read from
};

// Walks a table's `length` bytes entry by entry. Next() gives each entry in turn and false at
// the end of the table or at the first entry that does not fit in what is left, which
// Damaged() then tells apart: a table is sound only when Next() reaches its end exactly.
class ExtensionCursor {
  public:
    ExtensionCursor(const std::uint8_t* table, std::size_t length)
        : table_(table), length_(length) {}

    bool Next(ExtensionEntry& entry);
    bool Damaged() const { return damaged_; }

  private:
    const std::uint8_t* table_;
    std::size_t length_;
    std::size_t position_ = 0;
    bool damaged_ = false;
};

// Whether a parameters entry holds a text the loader takes: an even length of at most
// kMaxInstallerParametersLength code units, none of them NUL.
bool IsSoundParametersEntry(const ExtensionEntry& entry);

// Checks a table of `length` bytes as the loader takes it and finds its parameters:
// `parameters[kind]` becomes the entry of that kind (kSilentParameters, kPassiveParameters),
// and keeps a null value where the table has none. False where the table is damaged: its entries
// do not tile it, a parameters entry is not sound, or a kind the loader reads comes twice. Kinds
// it does not know are skipped.
inline constexpr std::size_t kParametersKinds = 3;  // indexed by kind: 1 and 2
bool FindInstallerParameters(const std::uint8_t* table, std::size_t length,
                             ExtensionEntry (&parameters)[kParametersKinds]);

// Writes one entry's kind and length at `bytes` (kExtensionEntryHeaderSize bytes); the value
// follows it.
void EncodeExtensionEntryHeader(std::uint16_t kind, std::uint16_t length, std::uint8_t* bytes);

}  // namespace package
