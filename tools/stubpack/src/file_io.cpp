#include "file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "temporary_file_slots.h"

namespace stubpack::io {
namespace {

// Bounds the search for a free temporary name; each attempt that fails with EEXIST means another
// writer holds that name, so a handful of attempts is plenty.
constexpr int kTemporaryNameAttempts = 100;

// Reads errno, so it must run straight after the failing call, before another call can overwrite
// it.
Error SystemError(const std::string& path) {
    return MakeError(path + ": " + std::strerror(errno));
}

// The temporary files not yet committed, where the signal handler finds them.
TemporaryFileSlots<char, PATH_MAX> temporaryFiles;

}  // namespace

int ClaimTemporaryFileSlot(const std::string& path) {
    return temporaryFiles.Claim(path);
}

void ReleaseTemporaryFileSlot(int slot) {
    temporaryFiles.Release(slot);
}

namespace {

// Runs inside a signal handler, where only async-signal-safe calls are allowed: unlink and _exit
// are, whereas exit would run destructors and exit handlers in the middle of interrupted work.
// SIGINT, number 2, ends the process with 130.
extern "C" void RemoveTemporaryFilesAndExit(int signalNumber) {
    temporaryFiles.ForEachClaimed([](const char* path) { ::unlink(path); });
    ::_exit(128 + signalNumber);
}

// Folders and regular files are ruled out before this is called, so they have no branch here.
std::string_view KindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

// Works on the text alone: "a.exe" gives ".", "/a.exe" gives "/", and "out/a.exe" gives "out".
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The temporary names beside `finalPath`: "OUT.tmp-PID-" and a number.
std::string TemporaryStem(const std::string& finalPath) {
    return finalPath + ".tmp-" + std::to_string(::getpid()) + "-";
}

std::string ProcessPathOf(int descriptor) {
    return "/proc/self/fd/" + std::to_string(descriptor);
}

// Asks about the open descriptor rather than the path, so the answer holds for the very file that
// will be read even if the name is replaced meanwhile.
Result<struct stat> RegularFileStatus(int descriptor, const std::string& path) {
    struct stat info {};
    if (fstat(descriptor, &info) != 0) return SystemError(path);
    if (S_ISDIR(info.st_mode)) return MakeError(path + ": is a folder, not a file");
    if (!S_ISREG(info.st_mode)) {
        return MakeError(path + ": not a regular file (" + std::string(KindOf(info.st_mode)) + ")");
    }
    return info;
}

// Reads until `count` bytes are in or the file ends; returns how many were read.
std::size_t ReadFully(int descriptor, std::uint64_t offset, std::uint8_t* buffer,
                      std::size_t count) {
    std::size_t total = 0;
    while (total < count) {
        // pread leaves the descriptor's own position alone, so reading back from an OutputFile
        // does not move the place where the next Write appends.
        const ssize_t got =
            ::pread(descriptor, buffer + total, count - total, static_cast<off_t>(offset + total));
        // A signal arriving before any byte was transferred is no failure; the same range is asked
        // for again.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        total += static_cast<std::size_t>(got);
    }
    return total;
}

// One write call may take fewer bytes than asked, so the loop goes on from where it stopped. On
// false, part of the bytes may already be in the file.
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

std::optional<FileIdentity> IdentityOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino)};
}

bool IsRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string ExecutableDirectory() {
    char buffer[PATH_MAX];
    // readlink adds no terminating null, so the string is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return "";
    return FolderOf(std::string(buffer, static_cast<std::size_t>(length)));
}

bool IsErrorOutputTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

// --- InputFile ---------------------------------------------------------------------------

Result<std::unique_ptr<InputFile>> InputFile::Open(const std::string& path) {
    // O_NONBLOCK: opening a FIFO that has no writer would otherwise wait for one.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return SystemError(path);
    auto status = RegularFileStatus(descriptor, path);
    if (!status) {
        ::close(descriptor);
        return status.error();
    }
    // Size and identity are recorded once, at opening; Size() does not follow later growth or
    // truncation.
    const FileIdentity identity{static_cast<std::uint64_t>(status->st_dev),
                                static_cast<std::uint64_t>(status->st_ino)};
    return std::unique_ptr<InputFile>(
        new InputFile(descriptor, static_cast<std::uint64_t>(status->st_size), identity));
}

InputFile::~InputFile() {
    ::close(static_cast<int>(handle_));
}

std::uint64_t InputFile::Size() const {
    return size_;
}

std::size_t InputFile::ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) const {
    return ReadFully(static_cast<int>(handle_), offset, buffer, count);
}

// --- OutputFile --------------------------------------------------------------------------

namespace {

// What is at an output path now: nothing, or a regular file that the output may replace;
// anything else is refused with its reason.
enum class OutputPath { kAbsent, kRegularFile };

Result<OutputPath> OutputPathState(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return OutputPath::kAbsent;
        return SystemError(path);
    }
    if (S_ISREG(info.st_mode)) return OutputPath::kRegularFile;
    if (S_ISLNK(info.st_mode)) {
        return MakeError(path +
                         ": is a symbolic link, which stubpack neither follows nor replaces: "
                         "name the file itself, or remove the link");
    }
    if (S_ISDIR(info.st_mode)) return MakeError(path + ": is a folder");
    return MakeError(path + ": not a regular file (" + std::string(KindOf(info.st_mode)) +
                     "): stubpack replaces only a regular file");
}

// A file in `folder` that has no name: O_TMPFILE, on file systems that have it (ext4, XFS,
// Btrfs, tmpfs among them). Whatever ends the process, even SIGKILL, takes such a file with it.
// Linked in through /proc/self/fd, which needs no privilege; -1 where either is missing.
int CreateUnnamedFile(const std::string& folder) {
    const int descriptor = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (descriptor < 0) return -1;
    struct stat info {};
    if (::stat(ProcessPathOf(descriptor).c_str(), &info) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// Gives the unnamed file behind `descriptor` the name `path`; fails (EEXIST) rather than
// replace anything there.
bool LinkUnnamedFile(int descriptor, const std::string& path) {
    return ::linkat(AT_FDCWD, ProcessPathOf(descriptor).c_str(), AT_FDCWD, path.c_str(),
                    AT_SYMLINK_FOLLOW) == 0;
}

Error LinkFailure(const std::string& finalPath, const char* what) {
    const int error = errno;
    return MakeError(finalPath + ": " + what + ": " + std::strerror(error));
}

// Gives the unnamed file behind `descriptor` the name `finalPath`: a link there where nothing is
// (a link never replaces), else a link to a fresh temporary name renamed over the regular file
// there, the one instant a temporary name exists.
Status LinkInPlace(int descriptor, const std::string& finalPath) {
    const std::string stem = TemporaryStem(finalPath);
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        // Once more right before the link or the rename, which would put the file in place of
        // whatever is there now: what came since Create is refused too.
        auto found = OutputPathState(finalPath);
        if (!found) return found.error();
        if (*found == OutputPath::kAbsent) {
            if (LinkUnnamedFile(descriptor, finalPath)) return Success();
            if (errno == EEXIST) continue;  // something came since the check: judged again
            return LinkFailure(finalPath, "link failed");
        }
        const std::string temporaryPath = stem + std::to_string(attempt);
        if (!LinkUnnamedFile(descriptor, temporaryPath)) {
            if (errno == EEXIST) continue;
            return LinkFailure(finalPath, "link failed");
        }
        if (::rename(temporaryPath.c_str(), finalPath.c_str()) != 0) {
            const Error failed = LinkFailure(finalPath, "rename failed");
            ::unlink(temporaryPath.c_str());
            return failed;
        }
        return Success();
    }
    return MakeError(finalPath + ": no free temporary name");
}

}  // namespace

Status CheckOutputPath(const std::string& path) {
    auto found = OutputPathState(path);
    if (!found) return found.error();
    return Success();
}

Result<std::unique_ptr<OutputFile>> OutputFile::Create(const std::string& finalPath) {
    if (auto ok = CheckOutputPath(finalPath); !ok) return ok.error();
    return CreateScratch(finalPath);
}

Result<std::unique_ptr<OutputFile>> OutputFile::CreateScratch(const std::string& besidePath) {
    const std::string& finalPath = besidePath;
    if (const int descriptor = CreateUnnamedFile(FolderOf(finalPath)); descriptor >= 0) {
        return std::unique_ptr<OutputFile>(new OutputFile(descriptor, "", finalPath));
    }
    // Without O_TMPFILE (or where it fails for any other reason, which the named file then
    // reports), a temporary name beside the final path, removed by its owner or an interruption.
    const std::string stem = TemporaryStem(finalPath);
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        const std::string temporaryPath = stem + std::to_string(attempt);
        const int descriptor =
            ::open(temporaryPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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

OutputFile::~OutputFile() {
    if (committed_) return;
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    if (!temporaryPath_.empty()) ::unlink(temporaryPath_.c_str());
    ReleaseTemporaryFileSlot(interruptSlot_);
}

Error OutputFile::Failure(const std::string& what) const {
    return MakeError(finalPath_ + ": " + what + ": " + std::strerror(errno));
}

Status OutputFile::Write(std::span<const std::uint8_t> bytes) {
    if (!WriteFully(static_cast<int>(handle_), bytes.data(), bytes.size())) {
        return Failure("write failed");
    }
    return Success();
}

Status OutputFile::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    const int descriptor = static_cast<int>(handle_);
    // Write appends at the descriptor's position, so it is saved here and restored below. With 100
    // bytes written, patching 4 bytes at offset 8 leaves the position at 12; without the seek back
    // to 100, the next Write would overwrite earlier data.
    const off_t end = ::lseek(descriptor, 0, SEEK_CUR);
    if (end < 0 || ::lseek(descriptor, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return Failure("seek failed");
    }
    if (!WriteFully(descriptor, bytes.data(), bytes.size())) return Failure("write failed");
    if (::lseek(descriptor, end, SEEK_SET) < 0) return Failure("seek failed");
    return Success();
}

std::size_t OutputFile::ReadAt(std::uint64_t offset, std::uint8_t* buffer,
                               std::size_t count) const {
    return ReadFully(static_cast<int>(handle_), offset, buffer, count);
}

Status OutputFile::Commit() {
    const int descriptor = static_cast<int>(handle_);
    if (::fsync(descriptor) != 0) return Failure("flush failed");
    if (temporaryPath_.empty()) {
        // Every signal that can be held waits meanwhile, so that only SIGKILL can end the
        // process between a link and its rename. Every other thread has ended by now.
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &before);
        const Status linked = LinkInPlace(descriptor, finalPath_);
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (!linked) return linked;
        committed_ = true;
        handle_ = -1;
        ::close(descriptor);  // flushed above: the file is in place whatever close says
        return Success();
    }
    handle_ = -1;
    if (::close(descriptor) != 0) return Failure("close failed");
    // Once more right before the rename, which would put the file in place of whatever is there
    // now: what came since Create is refused too.
    if (auto ok = CheckOutputPath(finalPath_); !ok) return ok;
    if (::rename(temporaryPath_.c_str(), finalPath_.c_str()) != 0) return Failure("rename failed");
    committed_ = true;
    ReleaseTemporaryFileSlot(interruptSlot_);
    return Success();
}

void RemoveTemporaryFilesOnInterrupt() {
    // Each signal whose default would end the process and that a program can catch.
    static constexpr int kInterruptions[] = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT,
                                             SIGUSR1, SIGUSR2, SIGALRM};
    struct sigaction action {};
    action.sa_handler = RemoveTemporaryFilesAndExit;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : kInterruptions) sigaddset(&action.sa_mask, signalNumber);
    for (const int signalNumber : kInterruptions) ::sigaction(signalNumber, &action, nullptr);
    // A closed pipe and the file size limit make the write fail (EPIPE, EFBIG) instead.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const int signalNumber : {SIGPIPE, SIGXFSZ}) ::sigaction(signalNumber, &ignore, nullptr);
}

}  // namespace stubpack::io
