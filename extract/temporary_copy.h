// The temporary copy: the decoded setup program on disk under the package's own file name, in a
// private folder of the run's inside the temporary-files folder or the folder named with "/temp".
// It is created empty before decoding, filled piece by piece, and then proven: held against writers
// and deletion, read back through that hold and compared with what was written, before anything
// starts it.
#pragma once

#include <cstdint>
#include <string>

#include "extract/copy_proof.h"
#include "handoff/command_line/command_line.h"
#include "platform/owned_handle.h"
#include "platform/platform.h"
#include "runtime/outcome.h"
#include "runtime/progress.h"

namespace extract {

// The folder the run's private folder goes into, as given (a "/temp" folder may be relative),
// always ending with a backslash: the package's own folder when the last parameter is "/temp",
// else the system's temporary-files folder, unless an earlier "/temp" is followed by a folder,
// in which case the last such wins. A temporary-files folder the system cannot give whole (it
// does not fit 256 characters) stops the run with the temporary-copy message and error 206; one
// it gives none stops it too, with the call's error: the folder is never guessed.
runtime::Outcome<std::u16string> ChooseTemporaryFolder(const handoff::CommandLine& commandLine);

// The copy while it is being written: its path, the private folder it is in (held by the
// caller) and the handle it was created with (writing, shared with readers only).
struct CopyWriter {
    std::u16string path;
    platform::Handle folder = platform::kNoHandle;
    platform::OwnedFile file;
};

// The proven copy, ready to start.
struct TemporaryCopy {
    std::u16string path;
    // The copy, open for reading with sharing that denies writers and deletion, from before it
    // was read back until the setup program has ended: what starts is what was proven, and it
    // stays so while it runs. Moved on to the launch, which closes it.
    platform::OwnedFile guard;
};

// Creates the copy, empty, in the run's private folder (held through `folder`, its path
// `folderPath` ending with a backslash) under the file name of `ownPath`, by that name in the
// folder held. It is created only where nothing is, so nothing planted there is ever opened or
// overwritten. A copy that cannot be created: temporary-copy message.
runtime::Outcome<CopyWriter> CreateTemporaryCopy(platform::Handle folder,
                                                 const std::u16string& folderPath,
                                                 const std::u16string& ownPath);

// Writes `count` bytes to the copy. False when fewer were written.
bool WriteToCopy(CopyWriter& copy, const void* bytes, std::uint32_t count);

// Closes the copy's handle and deletes it (its result is not examined): for a run that ends
// before the copy is complete.
void DiscardTemporaryCopy(CopyWriter& copy);

// Closes the writer, holds the copy (by its name in the private folder) through a handle that
// denies writers and deletion, reads it
// back through that handle piece by piece (reported to `progress`) and compares it with what
// `proof` holds of the `unpackedSize` bytes written. Where the hold cannot be had,
// or the content differs, the copy is deleted where possible and the run stops with the
// temporary-copy message; a cancel deletes it and stops the run with 1602.
runtime::Outcome<TemporaryCopy> ProveTemporaryCopy(CopyWriter& copy, CopyProof& proof,
                                                   std::uint32_t unpackedSize,
                                                   runtime::WorkProgress& progress);

}  // namespace extract
