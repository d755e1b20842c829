#include "file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace stubpack::io {
namespace {

// Bounds the search for a free temporary name; each attempt that fails with EEXIST means another
// writer holds that name, so a handful of attempts is plenty.
constexpr int kTemporaryNameAttempts = 100;

Error SystemError(const std::string& path) {
    return MakeError(path + ": " + std::strerror(errno));
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

Result<std::uint64_t> RegularFileSize(int descriptor, const std::string& path) {
    struct stat info {};
    if (fstat(descriptor, &info) != 0) return SystemError(path);
    if (S_ISDIR(info.st_mode)) return MakeError(path + ": is a folder, not a file");
    if (!S_ISREG(info.st_mode)) return MakeError(path + ": not a regular file");
    return static_cast<std::uint64_t>(info.st_size);
}

bool WriteFully(int descriptor, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t written = ::write(descriptor, bytes, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

Result<std::uint64_t> FileSize(const std::string& path) {
    auto file = InputFile::Open(path);
    if (!file) return file.error();
    return (*file)->Size();
}

Result<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path, std::uint64_t maxSize) {
    auto opened = InputFile::Open(path);
    if (!opened) return opened.error();
    const InputFile& file = **opened;
    if (file.Size() > maxSize) {
        return MakeError(path + ": " + std::to_string(file.Size()) + " bytes is more than " +
                         std::to_string(maxSize));
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.Size()));
    if (file.ReadAt(0, bytes.data(), bytes.size()) != bytes.size()) {
        return MakeError(path + ": could not read the whole file");
    }
    return bytes;
}

bool IsRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string ExecutableDirectory() {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return "";
    return FolderOf(std::string(buffer, static_cast<std::size_t>(length)));
}

bool IsErrorOutputTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

// --- InputFile ---------------------------------------------------------------------------

Result<std::unique_ptr<InputFile>> InputFile::Open(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return SystemError(path);
    auto size = RegularFileSize(descriptor, path);
    if (!size) {
        ::close(descriptor);
        return size.error();
    }
    return std::unique_ptr<InputFile>(new InputFile(descriptor, *size));
}

InputFile::~InputFile() {
    ::close(descriptor_);
}

std::uint64_t InputFile::Size() const {
    return size_;
}

std::size_t InputFile::ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) const {
    std::size_t total = 0;
    while (total < count) {
        const ssize_t got =
            ::pread(descriptor_, buffer + total, count - total, static_cast<off_t>(offset + total));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        total += static_cast<std::size_t>(got);
    }
    return total;
}

// --- OutputFile --------------------------------------------------------------------------

Result<std::unique_ptr<OutputFile>> OutputFile::Create(const std::string& finalPath) {
    struct stat info {};
    if (::stat(finalPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return MakeError(finalPath + ": is a folder");
    }
    const std::string stem = finalPath + ".tmp-" + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        const std::string temporaryPath = stem + std::to_string(attempt);
        const int descriptor =
            ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor >= 0) {
            return std::unique_ptr<OutputFile>(
                new OutputFile(descriptor, temporaryPath, finalPath));
        }
        if (errno != EEXIST) {
            return MakeError("cannot create a file in " + FolderOf(finalPath) + ": " +
                             std::strerror(errno));
        }
    }
    return MakeError("cannot create a file in " + FolderOf(finalPath) + ": no free temporary name");
}

OutputFile::OutputFile(int descriptor, std::string temporaryPath, std::string finalPath)
    : descriptor_(descriptor),
      temporaryPath_(std::move(temporaryPath)),
      finalPath_(std::move(finalPath)) {}

OutputFile::~OutputFile() {
    if (committed_) return;
    if (descriptor_ >= 0) ::close(descriptor_);
    ::unlink(temporaryPath_.c_str());
}

Error OutputFile::Failure(const std::string& what) const {
    return MakeError(finalPath_ + ": " + what + ": " + std::strerror(errno));
}

Status OutputFile::Write(std::span<const std::uint8_t> bytes) {
    if (!WriteFully(descriptor_, bytes.data(), bytes.size())) return Failure("write failed");
    return Success();
}

Status OutputFile::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    const off_t end = ::lseek(descriptor_, 0, SEEK_CUR);
    if (end < 0 || ::lseek(descriptor_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return Failure("seek failed");
    }
    if (!WriteFully(descriptor_, bytes.data(), bytes.size())) return Failure("write failed");
    if (::lseek(descriptor_, end, SEEK_SET) < 0) return Failure("seek failed");
    return Success();
}

Status OutputFile::Commit() {
    if (::fsync(descriptor_) != 0) return Failure("flush failed");
    const int descriptor = descriptor_;
    descriptor_ = -1;
    if (::close(descriptor) != 0) return Failure("close failed");
    if (::rename(temporaryPath_.c_str(), finalPath_.c_str()) != 0) return Failure("rename failed");
    committed_ = true;
    return Success();
}

Status WriteWholeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    auto file = OutputFile::Create(path);
    if (!file) return file.error();
    if (auto written = (*file)->Write(bytes); !written) return written;
    return (*file)->Commit();
}

}  // namespace stubpack::io
