// The loader image built into stubpack: the bytes of stub32.exe as they were when stubpack was
// built. A package is made from it when no --loader is given, so a copied stubpack needs no file
// beside it.
#pragma once

#include <cstdint>
#include <span>

namespace stubpack {

std::span<const std::uint8_t> EmbeddedLoaderImage();

}  // namespace stubpack
