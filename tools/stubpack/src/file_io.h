// Every file-system call of stubpack, behind one header, so that the rest of the tool is plain
// logic over byte buffers and ByteSource. Paths are UTF-8 strings; file_io.cpp is the POSIX
// implementation, and a Windows build swaps in its own with the same functions, converting
// paths to UTF-16 at each call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "byte_source.h"
#include "result.h"

namespace stubpack::io {

// Which file a name stands for: device and inode on POSIX, volume serial number and file index
// on Windows. Two names with the same identity are one file (hard links, symbolic links, other
// spellings of the same path).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file `path` names, links followed; nullopt when there is none (or it
// cannot be looked at, in which case it cannot be one of the inputs either).
std::optional<FileIdentity> IdentityOf(const std::string& path);

// The size of the regular file at `path`. Errors: "PATH: <reason>".
Result<std::uint64_t> FileSize(const std::string& path);

// The whole content of the regular file at `path`, refused when it is larger than `maxSize`.
// Errors: "PATH: <reason>".
Result<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path, std::uint64_t maxSize);

// True when `path` names an existing regular file.
bool IsRegularFile(const std::string& path);

// Whether an output may be written as `path`: nothing there yet, or a regular file, which the
// finished output replaces. Anything else is refused and left as it is: a folder, a device, a
// FIFO, a socket (a rename would put a file in place of /dev/null, say), and a symbolic link,
// which is neither followed (the file it points to may be anywhere) nor replaced (the link is
// the user's). On Windows a reserved device name (NUL, CON, COM1, ...) in any folder and with
// any extension, a \\.\ device path and a reparse point are refused as well. Errors:
// "PATH: <why>".
Status CheckOutputPath(const std::string& path);

// The reserved Windows device name that `path` stands for ("NUL" for "out\\nul.exe"), or ""
// when it names a file. Portable, so that its rules are tested everywhere.
std::string WindowsDeviceName(std::string_view path);

// The folder holding the running stubpack executable, or "" when it cannot be found.
std::string ExecutableDirectory();

// True when the standard error output goes to a terminal.
bool IsErrorOutputTerminal();

// A regular file opened for reading. Anything else (a folder, a FIFO, a device, a socket) is
// refused at once, without blocking on it: "PATH: not a regular file (a FIFO)".
class InputFile final : public ByteSource {
  public:
    static Result<std::unique_ptr<InputFile>> Open(const std::string& path);
    ~InputFile() override;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::uint64_t Size() const override;
    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* buffer,
                       std::size_t count) const override;
    const FileIdentity& Identity() const { return identity_; }

  private:
    InputFile(std::intptr_t handle, std::uint64_t size, FileIdentity identity)
        : handle_(handle), size_(size), identity_(identity) {}
    std::intptr_t handle_;  // a descriptor, or a HANDLE on Windows
    std::uint64_t size_;
    FileIdentity identity_;
};

// A new file that appears at its final path only when complete. On Linux, where the final
// path's file system has O_TMPFILE, the bytes go into a file without a name in that folder,
// which Commit links in as the final path (nothing there) or links to a fresh temporary name and
// renames over the final path (a regular file there): a temporary name exists only for that
// instant, where only SIGKILL can end the process (and leave the whole new file under it), so
// whatever ends the process otherwise (SIGKILL, SIGSEGV, a CPU time limit) leaves nothing
// behind. Elsewhere (file systems without it, Windows) the bytes go into a named temporary file
// in that folder, renamed over the final path by Commit. Until then an existing file at the
// final path stays as it was; a file that is never committed (an error, the object destroyed,
// the process interrupted: see RemoveTemporaryFilesOnInterrupt) is removed.
class OutputFile {
  public:
    // Errors: the folder is missing or not writable, CheckOutputPath refuses `finalPath`.
    static Result<std::unique_ptr<OutputFile>> Create(const std::string& finalPath);
    // A scratch file beside `besidePath` (in its folder, named like Create's temporary files),
    // written and read back, never committed: always removed in the end.
    static Result<std::unique_ptr<OutputFile>> CreateScratch(const std::string& besidePath);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Appends `bytes` at the end.
    Status Write(std::span<const std::uint8_t> bytes);
    // Overwrites bytes already written, at `offset`.
    Status WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // Reads back bytes already written; returns how many were read.
    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) const;
    // Flushes and gives the file its final path, after checking that path once more.
    Status Commit();

  private:
    OutputFile(std::intptr_t handle, std::string temporaryPath, std::string finalPath);
    Error Failure(const std::string& what) const;
    std::intptr_t handle_;       // a descriptor, or a HANDLE on Windows
    std::string temporaryPath_;  // "" for a file without a name
    std::string finalPath_;
    bool committed_ = false;
    int interruptSlot_;  // where an interruption finds the temporary file; -1: nowhere
};

// From now on an interruption (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM; on
// Windows Ctrl+C, Ctrl+Break and the console closing) removes every temporary file of an
// OutputFile not yet committed, then ends the process with 128 + the signal number (Windows:
// 130 for Ctrl+C and Ctrl+Break, 129 for the console closing, logoff or shutdown). SIGPIPE and
// SIGXFSZ are ignored: the write that met a closed pipe or the file size limit fails instead,
// and the build ends on its ordinary failure path, which removes what it wrote.
void RemoveTemporaryFilesOnInterrupt();

// Writes `bytes` as the file `path` through an OutputFile.
Status WriteWholeFile(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace stubpack::io
