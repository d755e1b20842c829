// The whole loader on the simulated Windows, with the fuzzer's bytes as the package file.
//
// Input: four bytes that set up the machine, then the package file.
//   byte 0  bit 0  CrcValue recomputed over the covered region (after the size fix below), so
//                  that changes get past the CRC check
//           bit 1  the minimum file size set to the file's length (DetachedFileSize when it is
//                  nonzero, FileSizeLow and FileSizeHigh otherwise)
//           bit 2  the disk is full             bit 3  the copy cannot be created
//           bit 4  the start is declined (1223) bit 5  the start fails without an error
//           bit 6  an old copy occupies C:\Temp\pkg.exe
//           bit 7  the temporary-folder query fails
//   byte 1  bits 0-3 the Windows version (kVersions)
//           bit 4  64-bit Windows   bit 5  IsWow64Process missing   bit 6  administrator
//           bit 7  Windows 2000 has Service Pack 4 (else 2)
//   byte 2  bits 0-2 the command line (kCommandLines)   bits 3-5 the registry (kRegistries)
//           bit 6  the setup program's exit code cannot be had
//           bit 7  the package lies on Z:, mapped to \\server\share
//   byte 3  the setup program's exit code
//
// Every run must end exactly as tests/sim/expected_outcome.h works out from the bytes, and no
// block the loader asks for may be larger than the file and its headers justify.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/fuzz/fuzz_check.h"
#include "tests/sim/expected_outcome.h"
#include "tests/sim/simulated_windows.h"

namespace {

namespace ex = sim::expected;

constexpr std::size_t kControlBytes = 4;
// The simulated heap gives no larger block: beyond it the run-time error box is a defined end.
constexpr std::size_t kHeapLimit = 16 * 1024 * 1024;

const platform::VersionAnswer kVersions[16] = {
    {false, 2, 10, 0},                                                        // query fails
    {true, 1, 4, 0},   {true, 1, 4, 10}, {true, 1, 4, 90}, {true, 2, 4, 0},   // 95 98 ME NT4
    {true, 2, 5, 0},   {true, 2, 5, 1},  {true, 2, 5, 2},                     // 2000 XP 2003
    {true, 2, 6, 0},   {true, 2, 6, 1},  {true, 2, 6, 2},  {true, 2, 6, 3},   // Vista 7 8 8.1
    {true, 2, 6, 4},   {true, 2, 10, 0}, {true, 2, 10, 1}, {true, 2, 11, 0},  // 6.4 10 10.1 11
};

enum class Folder { kTemporary, kOwn, kWork, kMissing };
struct CommandLine {
    const char16_t* text;
    std::vector<std::u16string> parameters;  // as it must split
    Folder folder;                           // where the copy must go
};
const CommandLine kCommandLines[8] = {
    {u"\"C:\\Downloads\\pkg.exe\"", {}, Folder::kTemporary},
    {u"pkg.exe /32", {u"/32"}, Folder::kTemporary},
    {u"pkg.exe /S", {u"/S"}, Folder::kTemporary},
    {u"pkg.exe /silent /temp D:\\Work", {u"/silent", u"/temp", u"D:\\Work"}, Folder::kWork},
    {u"pkg.exe /temp", {u"/temp"}, Folder::kOwn},
    {u"\"pkg.exe\" /s \"C:\\My Files\" /32", {u"/s", u"C:\\My Files", u"/32"}, Folder::kTemporary},
    {u"pkg.exe /TEMP D:\\Missing x", {u"/TEMP", u"D:\\Missing", u"x"}, Folder::kMissing},
    {u"pkg.exe x\ty \"/32 \" \"\"", {u"x", u"y", u"/32 "}, Folder::kTemporary},
};

sim::Bytes Text(const std::u16string& text) {
    sim::Bytes bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return bytes;
}

void SetRegistry(sim::Windows& w, unsigned choice) {
    switch (choice) {
        case 0:
            break;
        case 1:
            w.registryValues[u"DisplayVersion"] = Text(u"20H2");
            break;
        case 2:
            w.registryValues[u"DisplayVersion"] = Text(u"21H1");
            break;
        case 3:
            w.registryValues[u"DisplayVersion"] = Text(u"22H2");
            break;
        case 4:
            w.registryValues[u"ReleaseId"] = Text(u"1709");
            break;
        case 5:
            w.registryValues[u"ReleaseId"] = Text(u"2004");
            w.registryValues[u"DisplayVersion"] = Text(u"2004");
            w.failingRegistryValues.insert(u"DisplayVersion");
            break;
        case 6:
            w.registryValues[u"DisplayVersion"] = Text(u"20H2");
            w.registryKeyOpens = false;
            break;
        default:
            w.registryValues[u"DisplayVersion"] = sim::Bytes(130, '2');  // longer than the buffer
            w.registryValues[u"ReleaseId"] = Text(u"17a9");
            break;
    }
}

void PutU32(sim::Bytes& file, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The size and CRC fix-ups of control byte 0.
void FixUp(sim::Bytes& file, std::uint8_t control) {
    if (file.size() < 152) return;
    if (control & 0x02) {
        if (ex::U32(file, 148) != 0) {
            PutU32(file, 148, static_cast<std::uint32_t>(file.size()));
        } else {
            PutU32(file, 140, static_cast<std::uint32_t>(file.size()));
            PutU32(file, 144, static_cast<std::uint32_t>(std::uint64_t{file.size()} >> 32));
        }
    }
    if (control & 0x01) {
        const std::uint64_t offset = ex::U32(file, 128), length = ex::U32(file, 132);
        if (offset + length <= file.size() && length < 0x80000000u) {
            PutU32(file, 136,
                   static_cast<std::uint32_t>(
                       crc32(0, file.data() + offset, static_cast<uInt>(length))));
        }
    }
}

// The largest block a run may ask for: a piece of 256 KiB (covered region, compressed and
// decoded bytes, the read-back), a text's 65,535 code units, and the decoder's window, which is
// never larger than a decoded program the header declares; with room for the decoder's state.
// Nothing the file's own size says sizes a block.
std::size_t JustifiedBlock(const sim::Bytes& file) {
    std::uint64_t largest = std::max<std::uint64_t>(256 * 1024, 2 * 65535);
    if (file.size() >= 152) {
        const std::uint64_t header = ex::U32(file, 128);
        if (header + 70 <= file.size()) {
            largest = std::max<std::uint64_t>(largest, ex::U32(file, header + 26));
            largest = std::max<std::uint64_t>(largest, ex::U32(file, header + 38));
        }
    }
    return static_cast<std::size_t>(largest) + 64 * 1024;
}

// With STUB32_FUZZ_TALLY set, each run prints how it ended ("outcome: " and the rule that
// decided it) to standard error, for counting: see docs/reliability.md.
void Tally(const ex::Expected& expected, const sim::Outcome& outcome) {
    static const bool enabled = std::getenv("STUB32_FUZZ_TALLY") != nullptr;
    if (!enabled) return;
    const bool outOfMemory =
        expected.orOutOfMemory && !outcome.returned && outcome.exitCode == ex::kExitRuntimeError;
    const std::string why = expected.why.substr(0, expected.why.find(':'));
    const std::string end = outOfMemory       ? "203  run-time error box (" + why + ")"
                            : expected.waited ? "the setup program's code  " + why
                                              : std::to_string(expected.exitCode) + "  " + why;
    std::fprintf(stderr, "outcome: %s\n", end.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kControlBytes) return 0;
    const std::uint8_t c0 = data[0], c1 = data[1], c2 = data[2], c3 = data[3];
    sim::Bytes file(data + kControlBytes, data + size);
    FixUp(file, c0);

    sim::Reset();
    sim::Windows& w = sim::State();
    w.allocationLimit = kHeapLimit;
    const bool mapped = (c2 & 0x80) != 0;
    if (mapped) {
        w.modulePath = u"Z:\\pkg.exe";
        w.universalNames[w.modulePath] = {0, u"\\\\server\\share\\pkg.exe"};
        // A drive reported as local is not asked about, whatever its network answer would be.
        if (c3 & 0x80) w.driveTypes[u'Z'] = platform::kDriveFixed;
    }
    sim::AddFile(w.modulePath, file);
    sim::AddFolder(u"D:\\Work");
    const CommandLine& commandLine = kCommandLines[c2 & 0x07];
    sim::SetCommandLine(commandLine.text);
    w.diskFull = (c0 & 0x04) != 0;
    w.createFails = (c0 & 0x08) != 0;
    if (c0 & 0x30) {
        const platform::StartAnswer failed{false, 0, (c0 & 0x10) ? 1223u : 0u};
        w.directStartAnswer = failed;
        w.shellStartAnswer = failed;
    }
    const bool oldCopy = (c0 & 0x40) != 0;
    if (oldCopy) sim::AddFile(u"C:\\Temp\\pkg.exe", {'o', 'l', 'd'});
    w.tempPathFails = (c0 & 0x80) != 0;
    w.version = kVersions[c1 & 0x0F];
    w.wow64 = {(c1 & 0x20) == 0, true, (c1 & 0x10) != 0};
    w.administrator.isMember = (c1 & 0x40) != 0;
    w.extendedVersion = {true, static_cast<std::uint16_t>((c1 & 0x80) ? 4 : 2)};
    SetRegistry(w, (c2 >> 3) & 0x07);
    w.exitCodeAvailable = (c2 & 0x40) == 0;
    w.setupExitCode = c3;

    const std::u16string kPrivateCopy =
        std::u16string(u"pkg.exe") + ex::kPrivateFolderSuffix + u"\\pkg.exe";
    ex::RunSetting setting;
    setting.parameters = commandLine.parameters;
    const std::u16string ownFolder = mapped ? u"Z:\\" : u"C:\\Downloads\\";
    switch (commandLine.folder) {
        case Folder::kTemporary:
            // An old copy in the temporary folder is never touched: the copy has a folder of
            // its own.
            // A temporary-files folder the system does not give is refused.
            setting.temporaryCopy = w.tempPathFails ? u"" : u"C:\\Temp\\" + kPrivateCopy;
            setting.noFolderError = 0;
            break;
        case Folder::kOwn:
            setting.temporaryCopy = ownFolder + kPrivateCopy;
            break;
        case Folder::kWork:
            setting.temporaryCopy = u"D:\\Work\\" + kPrivateCopy;
            break;
        case Folder::kMissing:
            setting.temporaryCopy.clear();
            break;
    }

    const ex::Expected expected = ex::Predict(setting);
    const ex::PathSet before = ex::FilesOnDisk();
    const sim::Outcome outcome = sim::RunLoader();
    const std::string mismatch = ex::Mismatch(expected, outcome, before);
    FUZZ_CHECK(mismatch.empty(), mismatch);
    Tally(expected, outcome);
    const std::size_t justified = JustifiedBlock(file);
    FUZZ_CHECK(w.largestRequest <= justified,
               "asked for a block of " + std::to_string(w.largestRequest) +
                   " bytes; the file and its headers justify " + std::to_string(justified));
    sim::ReleaseAbandonedBlocks();
    return 0;
}
