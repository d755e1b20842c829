#include "loader/capability_mark.h"

namespace {

using package::kCapabilityMarkMagic;

constexpr std::uint8_t CapabilityByte(int index) {
    return static_cast<std::uint8_t>(loader::kLoaderCapabilities >> (8 * index));
}

}  // namespace

// Spelled out element by element: a plain array of constants is what every compiler and the
// link-time optimizer put in read-only data as they are.
extern "C" const std::uint8_t loaderCapabilityMark[package::kCapabilityMarkSize] = {
    kCapabilityMarkMagic[0], kCapabilityMarkMagic[1],  kCapabilityMarkMagic[2],
    kCapabilityMarkMagic[3], kCapabilityMarkMagic[4],  kCapabilityMarkMagic[5],
    kCapabilityMarkMagic[6], kCapabilityMarkMagic[7],  kCapabilityMarkMagic[8],
    kCapabilityMarkMagic[9], kCapabilityMarkMagic[10], kCapabilityMarkMagic[11],
    CapabilityByte(0),       CapabilityByte(1),        CapabilityByte(2),
    CapabilityByte(3)};
