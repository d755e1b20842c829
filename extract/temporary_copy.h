// The temporary copy: the decoded setup program on disk under the package's own file name, in
// the temporary-files folder or the folder named with "/temp". It is created empty before
// decoding, filled piece by piece, and then proven: held against writers and deletion, read back
// through that hold and compared with what was written, before anything starts it.
#pragma once

#include <cstdint>
#include <string>

#include "extract/copy_proof.h"
#include "platform/platform.h"
#include "runtime/outcome.h"
#include "runtime/progress.h"

namespace extract {

// True when something (a file or a folder) exists at `path`.
bool PathExists(const std::u16string& path);

// The folder the copy goes into, always ending with a backslash: the package's own folder when
// the last parameter is "/temp", else the system's temporary-files folder ("C:\" when it cannot
// be had), unless an earlier "/temp" is followed by a folder, in which case the last such wins.
std::u16string ChooseTemporaryFolder();

// `path` with the decimal `number` in front of its last four characters (at its very start when
// it has four characters or fewer): pkg.exe gives pkg2.exe.
std::u16string NumberedPath(const std::u16string& path, std::uint64_t number);

// The copy while it is being written: its path and the handle it was created with (writing,
// shared with readers only).
struct CopyWriter {
    std::u16string path;
    platform::Handle file = platform::kInvalidHandle;
};

// The proven copy, ready to start.
struct TemporaryCopy {
    std::u16string path;
    // The copy, open for reading with sharing that denies writers and deletion, from before it
    // was read back until the start: what starts is what was proven. The launch closes it once
    // the start has succeeded or failed.
    platform::Handle guard = platform::kInvalidHandle;
};

// Creates the copy, empty, in `folder` (as ChooseTemporaryFolder gives it) under the file name of
// `ownPath` or the first free numbered one. It is created only where nothing is (a name taken
// between the look and the creation moves on to the next number), so nothing planted there is
// ever opened or overwritten. A copy that cannot be created: temporary-copy message.
runtime::Outcome<CopyWriter> CreateTemporaryCopy(const std::u16string& folder,
                                                 const std::u16string& ownPath);

// Writes `count` bytes to the copy. False when fewer were written.
bool WriteToCopy(CopyWriter& copy, const void* bytes, std::uint32_t count);

// Closes the copy's handle and deletes it (its result is not examined): for a run that ends
// before the copy is complete.
void DiscardTemporaryCopy(CopyWriter& copy);

// Closes the writer, holds the copy through a handle that denies writers and deletion, reads it
// back through that handle piece by piece (reported to `progress`) and compares it with what
// `proof` holds of the `unpackedSize` bytes written. Where the hold cannot be had,
// or the content differs, the copy is deleted where possible and the run stops with the
// temporary-copy message; a cancel deletes it and stops the run with 1602.
runtime::Outcome<TemporaryCopy> ProveTemporaryCopy(CopyWriter& copy, CopyProof& proof,
                                                   std::uint32_t unpackedSize,
                                                   runtime::WorkProgress& progress);

}  // namespace extract
