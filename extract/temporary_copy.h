// The temporary copy: the decoded setup program written to disk under the package's own file
// name, in the temporary-files folder or the folder named with "/temp".
#pragma once

#include <cstdint>
#include <string>

#include "extract/memory_stream.h"
#include "platform/platform.h"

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

struct TemporaryCopy {
    std::u16string path;
    // The copy, open for reading with sharing that denies writers and deletion, so that nobody
    // can change or replace it before it has been started; kInvalidHandle when it could not be
    // opened so. The launch closes it right after the start.
    platform::Handle guard = platform::kInvalidHandle;
};

// Writes the first `unpackedSize` bytes of `decoded` as the temporary copy under the first free
// name and returns it. The file is created only where nothing is (a name taken between the look
// and the creation moves on to the next number), so nothing planted there is ever opened or
// overwritten. A copy that cannot be created, or that is written short (it is then deleted),
// ends in the temporary-copy message.
TemporaryCopy WriteTemporaryCopy(const TStream& decoded, std::uint32_t unpackedSize);

}  // namespace extract
