// The first five stages of the main sequence: the package file is opened, and the loader makes
// sure it is readable, complete and undamaged before trusting anything in it. Each operation
// returns its result (the headers into the caller's record) or the fatal message that ends the
// run; none shows anything itself.
#pragma once

#include <string>

#include "package/extension_table.h"
#include "package/package_layout.h"
#include "platform/owned_handle.h"
#include "platform/platform.h"
#include "runtime/outcome.h"
#include "runtime/progress.h"

namespace package {

// Opens `ownPath` read-only, sharing with readers only; the main sequence owns the handle from
// here on. Failure: read-error message.
runtime::Outcome<platform::OwnedFile> OpenPackageFile(const std::u16string& ownPath);

// Reads the 24-byte loader header at offset 128. A short read or PackageOffset 0 (a loader with
// no package behind it): read-error message.
runtime::Stop ReadLoaderHeader(platform::Handle packageFile, LoaderHeader& header);

// The file must be at least the minimum file size: FileSizeHigh:FileSizeLow compared as signed
// 64-bit numbers, or, for a detached package, DetachedFileSize against the low 32 bits only.
// Too small: truncation message.
runtime::Stop CheckPackageSize(platform::Handle packageFile, const LoaderHeader& loaderHeader);

// Reads the CrcLength bytes from PackageOffset piece by piece through one fixed buffer of
// kCrcPieceSize bytes (whatever CrcLength says) and compares their CRC-32 with CrcValue. A region
// that cannot lie inside the file, a short read or a mismatch: read-error message. Lets
// `progress` handle its window between pieces; a cancel there stops the run (nothing has been
// created yet).
inline constexpr std::uint32_t kCrcPieceSize = 256 * 1024;
runtime::Stop CheckPackageCrc(platform::Handle packageFile, const LoaderHeader& loaderHeader,
                              runtime::WorkProgress& progress);

// Reads the 70-byte package header at PackageOffset (again: the CRC read moved the position).
// A short read, or a PackageOffset the file cannot be positioned at: read-error message.
runtime::Stop ReadPackageHeader(platform::Handle packageFile, const LoaderHeader& loaderHeader,
                                PackageHeader& header);

// Reads and checks the extension table, where the package header points at one (a record of
// zeros: none, and nothing is read), and puts the parameters of `kind` into `parameters`:
// kSilentParameters, or kPassiveParameters, which takes the silent ones where the package has
// no passive ones; 0 for none (the table is checked all the same). `parameters` stays empty where
// the package has none of them. A table that does not lie inside the covered region, cannot be
// read in full or is damaged (package/extension_table.h): read-error message, as the CRC check
// has passed over that region alone.
runtime::Stop ReadInstallerParameters(platform::Handle packageFile,
                                      const LoaderHeader& loaderHeader, const PackageHeader& header,
                                      std::uint16_t kind, std::u16string& parameters);

}  // namespace package
