// Every file-system call of stubpack, behind one header, so that the rest of the tool is plain
// logic over byte buffers and ByteSource. This implementation is POSIX; a Windows build swaps in
// its own file_io.cpp with the same functions.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "byte_source.h"
#include "result.h"

namespace stubpack::io {

// The size of the regular file at `path`. Errors: "PATH: <reason>".
Result<std::uint64_t> FileSize(const std::string& path);

// The whole content of the regular file at `path`, refused when it is larger than `maxSize`.
// Errors: "PATH: <reason>".
Result<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path, std::uint64_t maxSize);

// True when `path` names an existing regular file.
bool IsRegularFile(const std::string& path);

// The folder holding the running stubpack executable, or "" when it cannot be found.
std::string ExecutableDirectory();

// True when the standard error output goes to a terminal.
bool IsErrorOutputTerminal();

// A regular file opened for reading.
class InputFile final : public ByteSource {
  public:
    static Result<std::unique_ptr<InputFile>> Open(const std::string& path);
    ~InputFile() override;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::uint64_t Size() const override;
    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* buffer,
                       std::size_t count) const override;

  private:
    InputFile(int descriptor, std::uint64_t size) : descriptor_(descriptor), size_(size) {}
    int descriptor_;
    std::uint64_t size_;
};

// A new file that appears at its final path only when complete: the bytes go into a temporary
// file in the final path's folder, which Commit renames over the final path. Until then an
// existing file at the final path stays as it was; a file that is never committed (an error,
// the object destroyed) is removed.
class OutputFile {
  public:
    // Errors: the folder is missing or not writable, `finalPath` is a folder.
    static Result<std::unique_ptr<OutputFile>> Create(const std::string& finalPath);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Appends `bytes` at the end.
    Status Write(std::span<const std::uint8_t> bytes);
    // Overwrites bytes already written, at `offset`.
    Status WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // Flushes, closes and renames the temporary file to the final path.
    Status Commit();

  private:
    OutputFile(int descriptor, std::string temporaryPath, std::string finalPath);
    Error Failure(const std::string& what) const;
    int descriptor_;
    std::string temporaryPath_;
    std::string finalPath_;
    bool committed_ = false;
};

// Writes `bytes` as the file `path` through an OutputFile.
Status WriteWholeFile(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace stubpack::io
