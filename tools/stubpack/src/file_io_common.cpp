// The parts of the file layer that only use its own classes, for both platforms.
#include <array>

#include "file_io.h"
#include "temporary_file_slots.h"

namespace stubpack::io {

// Claims its interrupt slot at once, so that a signal from here on removes the temporary file;
// a file without a name needs none.
OutputFile::OutputFile(std::intptr_t handle, std::string temporaryPath, std::string finalPath)
    : handle_(handle),
      temporaryPath_(std::move(temporaryPath)),
      finalPath_(std::move(finalPath)),
      interruptSlot_(temporaryPath_.empty() ? -1 : ClaimTemporaryFileSlot(temporaryPath_)) {}

std::string WindowsDeviceName(std::string_view path) {
    // The device namespace itself: \\.\COM1, \\.\PhysicalDrive0.
    if (path.size() >= 4 && (path[0] == '\\' || path[0] == '/') &&
        (path[1] == '\\' || path[1] == '/') && path[2] == '.' &&
        (path[3] == '\\' || path[3] == '/')) {
        return std::string(path.substr(4));
    }
    const std::size_t slash = path.find_last_of("\\/");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.size() >= 2 && name[1] == ':') name.remove_prefix(2);  // "C:nul"
    // Windows finds the device in "nul.exe", "NUL .txt" and "nul:": the name up to the first
    // dot or colon, trailing blanks dropped, letters in any case.
    name = name.substr(0, name.find_first_of(".:"));
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    std::string upper(name);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                               "NUL", "CONIN$", "CONOUT$"};
    for (const std::string_view device : kPlain) {
        if (upper == device) return upper;
    }
    // COM0 to COM9 and LPT0 to LPT9, and with a superscript 1, 2 or 3 (UTF-8: C2 B9, C2 B2,
    // C2 B3) in place of the digit.
    if (upper.size() >= 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
        const std::string_view digit = std::string_view(upper).substr(3);
        if ((digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" ||
            digit == "\xC2\xB2" || digit == "\xC2\xB3") {
            return upper;
        }
    }
    return "";
}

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
