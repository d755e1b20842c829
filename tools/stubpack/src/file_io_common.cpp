// The parts of the file layer that only use its own classes, for both platforms.
#include "file_io.h"

namespace stubpack::io {

// Opens the file to measure it, so it needs read permission and refuses whatever InputFile::Open
// refuses.
Result<std::uint64_t> FileSize(const std::string& path) {
    auto file = InputFile::Open(path);
    if (!file) return file.error();
    return (*file)->Size();
}

Result<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path, std::uint64_t maxSize) {
    auto opened = InputFile::Open(path);
    if (!opened) return opened.error();
    const InputFile& file = **opened;
    // Checked before the buffer is allocated, so an oversized file costs no memory. A size equal
    // to the limit is accepted.
    if (file.Size() > maxSize) {
        return MakeError(path + ": " + std::to_string(file.Size()) + " bytes is more than " +
                         std::to_string(maxSize));
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.Size()));
    // Fails on a read error or when the file shrank after opening; an empty file passes with 0 of
    // 0 bytes.
    if (file.ReadAt(0, bytes.data(), bytes.size()) != bytes.size()) {
        return MakeError(path + ": could not read the whole file");
    }
    return bytes;
}

Status WriteWholeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    auto file = OutputFile::Create(path);
    if (!file) return file.error();
    // Returning early destroys the uncommitted OutputFile, which removes the temporary file and
    // leaves an existing target as it was.
    if (auto written = (*file)->Write(bytes); !written) return written;
    return (*file)->Commit();
}

}  // namespace stubpack::io
