// The few facts about the PE executable format that stubpack needs: where the PE header is, and
// where the certificate table that code signing appends is recorded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace stubpack::pe {

inline constexpr std::size_t kDosHeaderSize = 64;
inline constexpr std::size_t kPeOffsetField = 60;  // e_lfanew: file offset of the PE signature
inline constexpr std::array<std::uint8_t, 4> kPeSignature{'P', 'E', 0, 0};
// The optional header follows the signature and the 20-byte file header.
inline constexpr std::size_t kOptionalHeaderOffset = 24;
// File header Characteristics (the 16 bits at 22 from the signature).
inline constexpr std::uint16_t kImageFileExecutableImage = 0x0002;
inline constexpr std::uint16_t kImageFileDll = 0x2000;
inline constexpr std::uint16_t kPe32Magic = 0x10B;
inline constexpr std::uint16_t kPe32PlusMagic = 0x20B;
// Data directory 4, the certificate table: a file offset and a size, 8 bytes.
inline constexpr std::size_t kPe32CertificateEntry = 96 + 4 * 8;
inline constexpr std::size_t kPe32PlusCertificateEntry = 112 + 4 * 8;

}  // namespace stubpack::pe
