// The stubpack binary itself: command line, files on disk, exit codes and messages.
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "package/crc32.h"
#include "package/loader_capabilities.h"
#include "package/package_layout.h"
#include "pe_resources.h"
#include "test_support.h"
#include "tests/sim/stand_in_image.h"

namespace stubpack {
namespace {

using nlohmann::json;
using testing::Bytes;
using testing::ReadFile;
using testing::RunProgram;
using testing::RunResult;
using testing::RunStubpack;
using testing::ScratchFolder;
using testing::WriteFile;

constexpr std::string_view kReadErrorMessage =
    "An error occurred while trying to read the setup package.  It has most likely been "
    "damaged.  Please obtain a new copy from the vendor.";
constexpr std::string_view kTruncationMessage =
    "The setup package has been truncated.  You most likely have an incomplete download.  Try "
    "downloading it again.";

std::string Describe(const RunResult& run) {
    return "exit " + std::to_string(run.exitCode) + "\nstdout: " + run.out + "\nstderr: " + run.err;
}

class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WriteFile(Path("loader.exe"), loader_);
        WriteFile(Path("setup32.exe"), setup32_);
        WriteFile(Path("setup64.exe"), setup64_);
        WriteFile(Path("data.bin"), appended_);
    }

    std::string Path(const std::string& name) const { return folder_.Path(name); }

    // build with the synthetic loader and both programs, plus `extra`.
    RunResult Build(const std::string& out, std::vector<std::string> extra = {},
                    const std::string& loader = "loader.exe") const {
        std::vector<std::string> arguments = {"build",
                                              "-o",
                                              Path(out),
                                              "--loader",
                                              Path(loader),
                                              "--setup32",
                                              Path("setup32.exe"),
                                              "--setup64",
                                              Path("setup64.exe"),
                                              "--preset",
                                              "1"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return RunStubpack(arguments);
    }

    json Inspect(const std::string& name) const {
        const RunResult run = RunStubpack({"inspect", Path(name), "--json"});
        EXPECT_EQ(run.exitCode, 0) << Describe(run);
        return json::parse(run.out);
    }

    static std::vector<std::string> LayoutContents(const json& report) {
        std::vector<std::string> contents;
        for (const json& row : report["layout"]) {
            const std::string content = row["content"];
            contents.push_back(content.substr(0, content.find(" (")));
        }
        return contents;
    }

    ScratchFolder folder_;
    const Bytes loader_ = testing::SyntheticLoader(2048);
    const Bytes setup32_ = testing::SampleProgram(150000, 32);
    const Bytes setup64_ = testing::SampleProgram(260000, 64);
    const Bytes appended_ = testing::SampleProgram(10000, 7);
};

TEST_F(CliTest, RoundTripThroughInspectAndExtract) {
    // A text file with a byte-order mark, non-ASCII text and a line break.
    WriteFile(Path("unsupported.txt"),
              testing::BytesOf("\xEF\xBB\xBFThis needs Windows 7.\r\nYou run %USER% \xE2\x9C\x97"));
    const RunResult built =
        Build("package.exe",
              {"--systems", "win7,win8,win81,win10", "--win10-releases", "1809-2004", "--elevation",
               "1", "--wrong-arch-text", "Only for \"64-bit\" Windows", "--unsupported-text",
               "@" + Path("unsupported.txt"), "--append", Path("data.bin")});
    ASSERT_EQ(built.exitCode, 0) << Describe(built);
    EXPECT_EQ(built.err, testing::kUnrecognisedBoth) << "no progress line without a terminal";

    const json report = Inspect("package.exe");
    const Bytes package = ReadFile(Path("package.exe"));
    EXPECT_EQ(report["fileSize"], package.size());
    EXPECT_EQ(report["minimumFileSize"], package.size());
    EXPECT_EQ(report["loaderHeader"]["PackageOffset"], loader_.size());
    EXPECT_EQ(report["loaderHeader"]["FileSizeLow"], package.size());
    EXPECT_EQ(report["loaderHeader"]["DetachedFileSize"], 0);
    const json& header = report["packageHeader"];
    EXPECT_EQ(header["LzmaProperties"]["bytes"], "ff00001000");  // LZMA2, preset 1: 1 MiB
    EXPECT_EQ(header["LzmaProperties"]["form"], "lzma2");
    EXPECT_EQ(header["SupportedSystems"]["bytes"], "8007000000000000");
    EXPECT_EQ(header["SupportedSystems"]["systems"],
              json::array({"win7", "win8", "win81", "win10"}));
    EXPECT_EQ(header["MinWin10Release"], 1809);
    EXPECT_EQ(header["MaxWin10Release"], 2004);
    EXPECT_EQ(header["ElevationMode"], 1);
    EXPECT_EQ(header["Setup32"]["Offset"], loader_.size() + 70);
    EXPECT_EQ(header["Setup32"]["UnpackedSize"], setup32_.size());
    EXPECT_EQ(header["Setup64"]["UnpackedSize"], setup64_.size());
    EXPECT_EQ(header["Setup64"]["state"], "present");
    EXPECT_EQ(header["Reserved"], std::string(12, '0'));
    EXPECT_EQ(header["WrongArchitectureMessage"]["text"], "Only for \"64-bit\" Windows");
    EXPECT_EQ(header["UnsupportedSystemMessage"]["text"],
              "This needs Windows 7.\r\nYou run %USER% \xE2\x9C\x97");
    EXPECT_EQ(header["UnsupportedSystemMessage"]["TextLength"], 39);
    // The appended data, then a zero byte where the length would otherwise be odd.
    const std::size_t loaderDataEnd = header["LoaderDataEnd"];
    const std::size_t padding = package.size() - appended_.size() - loaderDataEnd;
    EXPECT_LE(padding, 1u);
    EXPECT_EQ(package.size() % 2, 0u);
    EXPECT_EQ(package.back() == 0 || padding == 0, true);
    EXPECT_EQ(report["verdict"], "accepted");
    EXPECT_EQ(
        LayoutContents(report),
        (std::vector<std::string>{
            "loader executable", "package header", "compressed 32-bit setup program",
            "compressed 64-bit setup program", "wrong-architecture text", "unsupported-system text",
            "data the loader never reads, up to the minimum file size"}));
    // The appended data is stored as it is.
    EXPECT_TRUE(
        std::equal(appended_.begin(), appended_.end(),
                   package.end() - static_cast<std::ptrdiff_t>(appended_.size() + padding)));

    for (const auto& [variant, expected] : {std::pair{"32", &setup32_}, {"64", &setup64_}}) {
        const std::string out = Path(std::string("extracted") + variant);
        const RunResult run =
            RunStubpack({"extract", Path("package.exe"), "--variant", variant, "-o", out});
        ASSERT_EQ(run.exitCode, 0) << Describe(run);
        EXPECT_EQ(ReadFile(out), *expected) << variant;
    }
    const RunResult verified = RunStubpack({"verify", Path("package.exe")});
    EXPECT_EQ(verified.exitCode, 0) << Describe(verified);

    // The readable report names the same facts.
    const RunResult text = RunStubpack({"inspect", Path("package.exe")});
    ASSERT_EQ(text.exitCode, 0);
    for (const char* expected :
         {"releases 1809 to 2004; Windows 11 counts as a Windows 10 release", "Windows 8.1",
          "80 07 00 00 00 00 00 00", "the loader accepts the package", "%USER%"}) {
        EXPECT_NE(text.out.find(expected), std::string::npos) << expected << "\n" << text.out;
    }
}

TEST_F(CliTest, TheSameInputsGiveTheSameBytes) {
    const std::vector<std::string> options = {
        "--append", Path("data.bin"), "--unsupported-text", "Not on %USER%", "--crc-cover", "all"};
    ASSERT_EQ(Build("first.exe", options).exitCode, 0);
    ASSERT_EQ(Build("second.exe", options).exitCode, 0);
    const Bytes first = ReadFile(Path("first.exe"));
    EXPECT_EQ(first, ReadFile(Path("second.exe")));
    // A different setting changes the bytes: the comparison above can fail.
    ASSERT_EQ(Build("third.exe", {"--append", Path("data.bin"), "--unsupported-text",
                                  "Not on %user%", "--crc-cover", "all"})
                  .exitCode,
              0);
    EXPECT_NE(first, ReadFile(Path("third.exe")));
}

TEST_F(CliTest, RefusedBuildsWriteNothing) {
    WriteFile(Path("old.exe"), testing::BytesOf("previous package"));
    WriteFile(Path("not-utf8.txt"), Bytes{'a', 0xC3, 0x28});
    WriteFile(Path("long.txt"), Bytes(65536, 'x'));
    WriteFile(Path("plain.bin"), testing::BytesOf("no executable"));
    Bytes early = testing::SyntheticLoader();
    early[60] = 144, early[61] = 0, early[144] = 'P', early[145] = 'E';
    WriteFile(Path("early.exe"), early);
    ASSERT_EQ(Build("package.exe").exitCode, 0);
    std::filesystem::create_directory(Path("folder"));
    WriteFile(Path("empty.exe"), {});
    WriteFile(Path("nul.txt"), testing::BytesOf(std::string("before\0after", 12)));
    Bytes program64 = testing::SampleProgram(4096, 7);
    testing::StampProgramHeaders(program64, true);
    WriteFile(Path("program64.exe"), program64);
    Bytes library = testing::SampleProgram(4096, 8);
    library[64 + 23] = 0x20;  // IMAGE_FILE_DLL
    WriteFile(Path("library.dll"), library);
    // A FIFO nobody writes to: reading it would wait for ever.
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);

    const struct {
        std::vector<std::string> arguments;
        std::string named;
    } kCases[] = {
        {{"--loader", Path("plain.bin")}, "not a PE executable"},
        {{"--loader", Path("package.exe")}, "already a package"},
        {{"--loader", Path("early.exe")}, "before offset 152"},
        {{"--loader", Path("missing.exe")}, "missing.exe: No such file"},
        {{"--setup32", Path("missing.exe")}, "--setup32"},
        {{"--setup64", Path("folder")}, "is a folder"},
        {{"--append", Path("missing.bin")}, "--append"},
        {{"--wrong-arch-text", "@" + Path("not-utf8.txt")}, "not valid UTF-8"},
        {{"--unsupported-text", "@" + Path("long.txt")}, "65536 UTF-16 code units"},
        {{"--unsupported-text", "@" + Path("missing.txt")}, "missing.txt"},
        {{"--wrong-arch-text", "caf\xE9"}, "not valid UTF-8"},
        {{"--wrong-arch-text", "@" + Path("nul.txt")}, "NUL character at byte 6"},
        {{"--passive-parameters", std::string(8192, 'p')},
         "--passive-parameters: the text is 8192"},
        {{"--silent-parameters", "/D=caf\xE9"}, "--silent-parameters: not valid UTF-8"},
        {{"--setup32", Path("empty.exe")}, "is empty"},
        {{"--setup32", Path("plain.bin")}, "is not a PE executable (no MZ header)"},
        {{"--setup64", Path("long.txt")}, "is not a PE executable"},
        {{"--setup32", Path("program64.exe")}, "64-bit (PE32+) program"},
        {{"--setup64", Path("library.dll")}, "is a DLL"},
        {{"--setup32", Path("fifo")}, "not a regular file (a FIFO)"},
        {{"--append", "/dev/null"}, "not a regular file (a character device)"},
        {{"--unsupported-text", "@" + Path("fifo")}, "not a regular file (a FIFO)"},
        {{"--systems", "winxp,win11"}, "unknown system name \"win11\""},
        {{"--win10-releases", "2004-1809"}, "MIN 2004 is above MAX 1809"},
        {{"--elevation", "3"}, "--elevation"},
        {{"--elevation", "admin"}, "not 0, 1, 2, none, runas or noadmin"},
        {{"--refuse-64bit"}, "exclude each other"},
        {{"--lc", "3", "--lp", "2"}, "lc + lp"},
        {{"--pb", "5"}, "--pb"},
        {{"--dict", "1K"}, "--dict"},
        {{"--preset", "10"}, "--preset"},
        {{"--crc-cover", "some"}, "--crc-cover"},
        {{"--crc-cover", "99999999"}, "the package data is only"},
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"--preset", "1"}, "--preset is given more than once"},
        {{"-o", Path("other.exe")}, "--output is given more than once"},
    };
    for (const auto& c : kCases) {
        // The loader and both programs as in Build(), unless the case gives its own.
        std::vector<std::string> arguments = {"build", "-o", Path("old.exe"), "--preset", "1"};
        for (const char* input : {"--loader", "--setup32", "--setup64"}) {
            if (std::find(c.arguments.begin(), c.arguments.end(), input) == c.arguments.end()) {
                arguments.push_back(input);
                arguments.push_back(Path(std::string(input) == "--loader"    ? "loader.exe"
                                         : std::string(input) == "--setup32" ? "setup32.exe"
                                                                             : "setup64.exe"));
            }
        }
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const RunResult run = RunStubpack(arguments);
        EXPECT_EQ(run.exitCode, 2) << c.named << "\n" << Describe(run);
        const std::string firstLine = run.err.substr(0, run.err.find('\n'));
        EXPECT_EQ(firstLine.rfind("stubpack build: ", 0), 0u) << run.err;
        EXPECT_NE(firstLine.find(c.named), std::string::npos) << c.named << "\n" << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(ReadFile(Path("old.exe")), testing::BytesOf("previous package")) << c.named;
    }
    // Nothing new in the folder: no output, no temporary file left behind.
    EXPECT_EQ(folder_.Entries(),
              (std::vector<std::string>{"data.bin", "early.exe", "empty.exe", "fifo", "folder",
                                        "library.dll", "loader.exe", "long.txt", "not-utf8.txt",
                                        "nul.txt", "old.exe", "package.exe", "plain.bin",
                                        "program64.exe", "setup32.exe", "setup64.exe"}));

    // Refusals that need other inputs than the defaults above.
    const struct {
        std::vector<std::string> arguments;
        std::string named;
    } kOthers[] = {
        {{"build", "-o", Path("new.exe"), "--loader", Path("loader.exe")}, "no setup program"},
        {{"build", "--loader", Path("loader.exe"), "--setup32", Path("setup32.exe")},
         "-o OUT is missing"},
        {{"build", "-o", Path("new.exe"), "--loader", Path("loader.exe"), "--setup64",
          Path("setup64.exe"), "--refuse-64bit"},
         "exclude each other"},
        {{"build", "-o", Path("no-such-folder/new.exe"), "--loader", Path("loader.exe"),
          "--setup32", Path("setup32.exe")},
         "no-such-folder"},
        {{"build", "-o", Path("folder"), "--loader", Path("loader.exe"), "--setup32",
          Path("setup32.exe")},
         "is a folder"},
        // The output is one of the inputs, by the same name, a hard link or a symbolic link.
        {{"build", "-o", Path("setup32.exe"), "--loader", Path("loader.exe"), "--setup32",
          Path("setup32.exe")},
         "is the same file as --setup32"},
        {{"build", "-o", Path("loader-link.exe"), "--loader", Path("loader.exe"), "--setup32",
          Path("setup32.exe")},
         "is the same file as --loader"},
        {{"build", "-o", Path("data-symlink.bin"), "--loader", Path("loader.exe"), "--setup64",
          Path("setup64.exe"), "--append", Path("data.bin")},
         "is the same file as --append"},
        {{"build", "-o", Path("text.txt"), "--loader", Path("loader.exe"), "--setup32",
          Path("setup32.exe"), "--wrong-arch-text", "@" + Path("text.txt")},
         "is the same file as --wrong-arch-text"},
    };
    WriteFile(Path("text.txt"), testing::BytesOf("Needs 64-bit Windows."));
    std::filesystem::create_hard_link(Path("loader.exe"), Path("loader-link.exe"));
    std::filesystem::create_symlink(Path("data.bin"), Path("data-symlink.bin"));
    for (const auto& c : kOthers) {
        const RunResult run = RunStubpack(c.arguments);
        EXPECT_EQ(run.exitCode, 2) << c.named << "\n" << Describe(run);
        EXPECT_NE(run.err.find(c.named), std::string::npos) << c.named << "\n" << run.err;
    }
    EXPECT_EQ(ReadFile(Path("setup32.exe")), setup32_);
    EXPECT_EQ(ReadFile(Path("loader.exe")), loader_);
    EXPECT_EQ(ReadFile(Path("data.bin")), appended_);
    EXPECT_EQ(ReadFile(Path("text.txt")), testing::BytesOf("Needs 64-bit Windows."));
    EXPECT_FALSE(std::filesystem::exists(Path("new.exe")));
    EXPECT_TRUE(std::filesystem::is_empty(Path("folder")));
}

// The setup program's own parameters go into the extension table right behind the package
// header, always covered by the CRC; inspect and verify show them; a loader image that cannot
// read them is refused.
TEST_F(CliTest, InstallerParametersGoIntoACoveredTableThatInspectAndVerifyShow) {
    WriteFile(Path("reads-table.exe"), testing::SyntheticLoader(2048));
    const auto build = [&](const std::string& name, std::vector<std::string> extra) {
        return Build(name, extra, "reads-table.exe");
    };
    // Each entry: kind, length, UTF-16LE value.
    const auto entry = [](std::uint16_t kind, const std::u16string& text) {
        Bytes bytes = {static_cast<std::uint8_t>(kind), 0,
                       static_cast<std::uint8_t>(text.size() * 2), 0};
        for (const char16_t c : text) {
            bytes.push_back(static_cast<std::uint8_t>(c));
            bytes.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        return bytes;
    };
    const struct {
        std::vector<std::string> options;
        Bytes table;  // empty: none
        json silent, passive;
    } kCases[] = {
        {{"--silent-parameters", "/S /NCRC"}, entry(1, u"/S /NCRC"), "/S /NCRC", nullptr},
        {{"--silent-parameters", "/VERYSILENT", "--passive-parameters", "/SILENT /D=\"C:\\A B\""},
         [&] {
             Bytes both = entry(1, u"/VERYSILENT");
             const Bytes passive = entry(2, u"/SILENT /D=\"C:\\A B\"");
             both.insert(both.end(), passive.begin(), passive.end());
             return both;
         }(),
         "/VERYSILENT",
         "/SILENT /D=\"C:\\A B\""},
        // A passive run takes the silent parameters unless the package has its own, even empty.
        {{"--silent-parameters", "/S", "--passive-parameters", ""},
         [&] {
             Bytes both = entry(1, u"/S");
             const Bytes passive = entry(2, u"");
             both.insert(both.end(), passive.begin(), passive.end());
             return both;
         }(),
         "/S",
         ""},
        {{"--passive-parameters", "/P"}, entry(2, u"/P"), nullptr, "/P"},
        // Given empty, they need no table.
        {{"--silent-parameters", ""}, {}, nullptr, nullptr},
        {{"--silent-parameters", "", "--passive-parameters", ""}, {}, nullptr, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        const RunResult built = build("params.exe", c.options);
        ASSERT_EQ(built.exitCode, 0) << Describe(built);
        const Bytes package = ReadFile(Path("params.exe"));
        const json report = Inspect("params.exe");
        const json& table = report["packageHeader"]["ExtensionTable"];
        const std::size_t behindHeader = loader_.size() + 70;
        if (c.table.empty()) {
            EXPECT_EQ(table["TableOffset"], 0);
            EXPECT_EQ(table["TableLength"], 0);
            EXPECT_EQ(report["packageHeader"]["Setup32"]["Offset"], behindHeader);
            continue;
        }
        EXPECT_EQ(table["TableOffset"], behindHeader);
        EXPECT_EQ(table["TableLength"], c.table.size());
        EXPECT_TRUE(std::equal(c.table.begin(), c.table.end(), package.begin() + behindHeader));
        EXPECT_EQ(report["packageHeader"]["Setup32"]["Offset"], behindHeader + c.table.size());
        EXPECT_EQ(table["silentParameters"], c.silent);
        EXPECT_EQ(table["passiveParameters"], c.passive);
        EXPECT_EQ(table["unknownKinds"], json::array());
        EXPECT_EQ(LayoutContents(report)[2], "extension table");
        const RunResult verified = RunStubpack({"verify", Path("params.exe")});
        EXPECT_EQ(verified.exitCode, 0) << Describe(verified);
        const std::string shown = c.silent.is_string() ? c.silent.dump() : c.passive.dump();
        EXPECT_NE(verified.out.find("passed  extension table: " + std::to_string(c.table.size()) +
                                    " bytes at " + std::to_string(behindHeader)),
                  std::string::npos)
            << verified.out;
        EXPECT_NE(verified.out.find(shown), std::string::npos) << shown << "\n" << verified.out;
        const RunResult text = RunStubpack({"inspect", Path("params.exe")});
        EXPECT_NE(text.out.find(" parameters"), std::string::npos) << text.out;
        EXPECT_NE(text.out.find(shown + " (before the run's own") == std::string::npos
                      ? text.out.find(shown + " (instead of them")
                      : 0,
                  std::string::npos)
            << text.out;
    }

    // Covered whatever --crc-cover says, and build says so.
    const RunResult small = build("small.exe", {"--silent-parameters", "/S", "--crc-cover", "10"});
    ASSERT_EQ(small.exitCode, 0) << Describe(small);
    EXPECT_EQ(Inspect("small.exe")["loaderHeader"]["CrcLength"], 70 + 8);
    EXPECT_NE(small.err.find("--crc-cover 10: the CRC covers 78 bytes, to the end of the "
                             "extension table"),
              std::string::npos)
        << small.err;

    // A loader image without the mark of a reader of the table: refused, nothing written.
    Bytes older = testing::SyntheticLoader(2048);  // reads LZMA2 programs, but no table
    sim::WriteCapabilityMark(older, sim::kStandInMarkOffset, package::kReadsLzma2);
    WriteFile(Path("loader.exe"), older);
    const RunResult old = Build("old-loader.exe", {"--silent-parameters", "/S"});
    EXPECT_EQ(old.exitCode, 2) << Describe(old);
    EXPECT_NE(old.err.find("stubpack build: --silent-parameters: the loader image " +
                           Path("loader.exe") + " does not read the extension table"),
              std::string::npos)
        << old.err;
    EXPECT_FALSE(std::filesystem::exists(Path("old-loader.exe")));
    EXPECT_EQ(Build("old-loader.exe", {"--silent-parameters", ""}).exitCode, 0)
        << "no table: any loader";
}

// verify and inspect judge a table as the loader does: a kind it does not know is reported by
// number and skipped, anything the loader refuses is its read-error message.
TEST_F(CliTest, VerifyJudgesTheExtensionTableAsTheLoaderDoes) {
    WriteFile(Path("reads-table.exe"), testing::SyntheticLoader(2048));
    ASSERT_EQ(Build("params.exe", {"--silent-parameters", "/S /NCRC"}, "reads-table.exe").exitCode,
              0);
    const Bytes original = ReadFile(Path("params.exe"));
    const std::size_t table = loader_.size() + 70;  // 4 + 16 bytes: kind 1, "/S /NCRC"
    const auto withCrc = [&](Bytes bytes) {
        package::LoaderHeader header = package::DecodeLoaderHeader(bytes.data() + 128);
        header.CrcValue = package::CalcCrc32(bytes.data() + header.PackageOffset, header.CrcLength);
        package::EncodeLoaderHeader(header, bytes.data() + 128);
        return bytes;
    };
    const auto changed = [&](std::size_t at, std::uint8_t value) {
        Bytes bytes = original;
        bytes[at] = value;
        return withCrc(bytes);
    };
    Bytes twice = original;  // "/S " and "/N " in two entries of kind 1, in the same 20 bytes
    for (const char letter : {'S', 'N'}) {
        const Bytes entry = {1, 0, 6, 0, '/', 0, static_cast<std::uint8_t>(letter), 0, ' ', 0};
        std::copy(entry.begin(), entry.end(), twice.begin() + table + (letter == 'S' ? 0 : 10));
    }
    twice = withCrc(twice);
    Bytes outside = original;  // the record moved before the package
    package::WriteUint32(outside.data() + loader_.size() + 46, 200);
    const struct {
        std::string name;
        Bytes bytes;
        int exitCode;
        std::string detail;
    } kCases[] = {
        {"unknown.exe", changed(table, 9), 0,
         "kind 9, 16 bytes, not known here: the loader skips it"},
        {"long.exe", changed(table + 2, 18), 1, "its entries do not end at its end"},
        {"odd.exe", changed(table + 2, 15), 1, "have an odd length, 15 bytes"},
        {"nul.exe", changed(table + 4 + 2, 0), 1, "the silent parameters (kind 1) have a NUL"},
        {"outside.exe", withCrc(outside), 1, "lie outside the covered region"},
        {"twice.exe", twice, 1, "the silent parameters (kind 1) come more than once"},
    };
    for (const auto& c : kCases) {
        WriteFile(Path(c.name), c.bytes);
        const RunResult run = RunStubpack({"verify", Path(c.name)});
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << Describe(run);
        EXPECT_NE((run.out + run.err).find(c.detail), std::string::npos) << c.name << "\n"
                                                                         << Describe(run);
        const json inspected = Inspect(c.name);
        EXPECT_EQ(inspected["verdict"], c.exitCode == 0 ? "accepted" : "read error") << c.name;
        if (c.name == "unknown.exe") {
            EXPECT_EQ(inspected["packageHeader"]["ExtensionTable"]["unknownKinds"],
                      json::array({9}));
        }
    }
}

TEST_F(CliTest, ElevationModesByNumberOrName) {
    const struct {
        std::vector<std::string> option;
        int mode;
        std::string name;
    } kCases[] = {
        {{}, 2, "noadmin"},
        {{"--elevation", "0"}, 0, "none"},
        {{"--elevation", "None"}, 0, "none"},
        {{"--elevation", "RUNAS"}, 1, "runas"},
        {{"--elevation", "noadmin"}, 2, "noadmin"},
    };
    for (const auto& c : kCases) {
        const RunResult built = Build("package.exe", c.option);
        ASSERT_EQ(built.exitCode, 0) << Describe(built);
        const json header = Inspect("package.exe")["packageHeader"];
        EXPECT_EQ(header["ElevationMode"], c.mode) << c.name;
        EXPECT_EQ(header["ElevationModeName"], c.name);
        const RunResult text = RunStubpack({"inspect", Path("package.exe")});
        const std::string expected = std::to_string(c.mode) + " (" + c.name + ": ";
        EXPECT_NE(text.out.find("ElevationMode             " + expected), std::string::npos)
            << text.out;
    }
    // A byte without a name, as a package may hold it.
    Bytes package = ReadFile(Path("package.exe"));
    package[loader_.size() + package::package_field::kElevationMode] = 7;
    const std::uint32_t crcLength = Inspect("package.exe")["loaderHeader"]["CrcLength"];
    package::WriteUint32(
        package.data() + package::kLoaderHeaderOffset + package::loader_field::kCrcValue,
        package::CalcCrc32(package.data() + loader_.size(), crcLength));
    WriteFile(Path("mode7.exe"), package);
    const json report = Inspect("mode7.exe");
    EXPECT_EQ(report["verdict"], "accepted");
    EXPECT_EQ(report["packageHeader"]["ElevationMode"], 7);
    EXPECT_TRUE(report["packageHeader"]["ElevationModeName"].is_null());
}

TEST_F(CliTest, CrcCoverDecidesWhichDamageIsCaught) {
    const struct {
        std::string cover;
        std::uint64_t coveredAppended;  // how much of the appended data is covered
    } kCases[] = {
        {"loader", 0},
        {"all", 10000},
        {"BYTES", 4000},  // the loader's data and 4000 appended bytes
    };
    for (const auto& c : kCases) {
        std::string cover = c.cover;
        if (cover == "BYTES") {
            // Learn the loader's data length from a package without the option.
            ASSERT_EQ(Build("probe.exe", {"--append", Path("data.bin")}).exitCode, 0);
            const json probe = Inspect("probe.exe");
            cover = std::to_string(probe["loaderHeader"]["CrcLength"].get<std::uint64_t>() +
                                   c.coveredAppended);
        }
        const std::string name = "cover-" + c.cover + ".exe";
        const RunResult built = Build(name, {"--append", Path("data.bin"), "--crc-cover", cover});
        ASSERT_EQ(built.exitCode, 0) << Describe(built);
        const json report = Inspect(name);
        const std::uint64_t loaderDataEnd = report["packageHeader"]["LoaderDataEnd"];
        const std::uint64_t crcLength = report["loaderHeader"]["CrcLength"];
        // `all` covers the zero byte behind the appended data too, where the file has one.
        const std::uint64_t padding =
            c.cover == "all"
                ? report["minimumFileSize"].get<std::uint64_t>() - loaderDataEnd - appended_.size()
                : 0;
        EXPECT_EQ(crcLength, loaderDataEnd - loader_.size() + c.coveredAppended + padding)
            << c.cover;
        ASSERT_EQ(RunStubpack({"verify", Path(name)}).exitCode, 0) << c.cover;

        // Damage just inside and just outside the covered region.
        const Bytes original = ReadFile(Path(name));
        const std::uint64_t coveredEnd = loader_.size() + crcLength;
        for (const std::uint64_t offset : {coveredEnd - 1, coveredEnd}) {
            if (offset >= original.size()) continue;
            Bytes damaged = original;
            damaged[offset] ^= 0x40;
            WriteFile(Path("damaged.exe"), damaged);
            const RunResult run = RunStubpack({"verify", Path("damaged.exe")});
            EXPECT_EQ(run.exitCode, offset < coveredEnd ? 1 : 0)
                << c.cover << " byte " << offset << "\n"
                << Describe(run);
        }
    }
}

TEST_F(CliTest, DetachedPackagesStoreTheirSizeIn32Bits) {
    ASSERT_EQ(Build("detached.exe", {"--detached", "--append", Path("data.bin")}).exitCode, 0);
    const json report = Inspect("detached.exe");
    const Bytes package = ReadFile(Path("detached.exe"));
    EXPECT_EQ(report["loaderHeader"]["DetachedFileSize"], package.size());
    EXPECT_EQ(report["loaderHeader"]["FileSizeLow"], 0);
    EXPECT_EQ(report["loaderHeader"]["FileSizeHigh"], 0);
    EXPECT_EQ(report["detached"], true);
    EXPECT_EQ(RunStubpack({"verify", Path("detached.exe")}).exitCode, 0);

    WriteFile(Path("short.exe"), Bytes(package.begin(), package.end() - 1));
    const RunResult run = RunStubpack({"verify", Path("short.exe")});
    EXPECT_EQ(run.exitCode, 3) << Describe(run);
    EXPECT_NE(run.err.find(kTruncationMessage), std::string::npos) << run.err;
}

// Decodes a stream that must end with an end marker: the .lzma decoder told "size unknown".
bool EndsWithEndMarker(const Bytes& package, const json& header, const json& variant) {
    Bytes file(13, 0xFF);
    const std::string properties = header["LzmaProperties"]["bytes"];
    for (std::size_t i = 0; i < 5; ++i) {
        file[i] = static_cast<std::uint8_t>(std::stoi(properties.substr(2 * i, 2), nullptr, 16));
    }
    const std::size_t offset = variant["Offset"];
    const std::size_t packed = variant["PackedSize"];
    file.insert(file.end(), package.begin() + offset, package.begin() + offset + packed);
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&stream, UINT64_MAX) != LZMA_OK) return false;
    Bytes out(variant["UnpackedSize"].get<std::size_t>() + 16);
    stream.next_in = file.data();
    stream.avail_in = file.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
    const bool ended = ret == LZMA_STREAM_END && stream.total_out == variant["UnpackedSize"];
    lzma_end(&stream);
    return ended;
}

// An LZMA2 package needs a loader that reads LZMA2: behind an image whose mark lacks the bit, or
// that has no mark (every image before the mark), the build is refused before anything is
// written, in one line that names what is missing; the same image takes LZMA1.
TEST_F(CliTest, Lzma2NeedsALoaderThatReadsIt) {
    Bytes older = testing::SyntheticLoader(2048);
    sim::WriteCapabilityMark(older, sim::kStandInMarkOffset, 0);
    Bytes unmarked = testing::SyntheticLoader(2048);
    std::fill_n(unmarked.begin() + static_cast<std::ptrdiff_t>(sim::kStandInMarkOffset),
                package::kCapabilityMarkSize, 0);
    Bytes reads = testing::SyntheticLoader(2048);
    sim::WriteCapabilityMark(reads, sim::kStandInMarkOffset, package::kReadsLzma2);
    const struct {
        const char* why;
        const Bytes* image;
        bool takesLzma2;
    } kCases[] = {
        {"a mark without the bit", &older, false},
        {"no mark", &unmarked, false},
        {"a mark with the bit", &reads, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.why);
        WriteFile(Path("loader.exe"), *c.image);
        for (const char* form : {"lzma2", "lzma1"}) {
            SCOPED_TRACE(form);
            std::filesystem::remove(Path("marked.exe"));
            const RunResult built = Build("marked.exe", {"--format", form});
            const bool takes = c.takesLzma2 || std::string(form) == "lzma1";
            EXPECT_EQ(built.exitCode, takes ? 0 : 2) << Describe(built);
            EXPECT_EQ(std::filesystem::exists(Path("marked.exe")), takes);
            if (takes) {
                EXPECT_EQ(Inspect("marked.exe")["packageHeader"]["LzmaProperties"]["form"], form);
                continue;
            }
            EXPECT_EQ(built.err, "stubpack build: --loader " + Path("loader.exe") +
                                     ": this loader cannot read LZMA2 programs (build with "
                                     "--format lzma1, or with a newer loader)\n");
        }
    }
}

TEST_F(CliTest, EndMarkerBothWaysDecodesToUnpackedSize) {
    for (const bool endMarker : {false, true}) {
        const std::string name = endMarker ? "with-marker.exe" : "without-marker.exe";
        std::vector<std::string> options = {"--format", "lzma1", "--lc", "1",      "--lp",
                                            "2",        "--pb",  "0",    "--dict", "64K"};
        if (endMarker) options.push_back("--end-marker");
        const RunResult built = Build(name, options);
        ASSERT_EQ(built.exitCode, 0) << Describe(built);
        const json report = Inspect(name);
        const json& header = report["packageHeader"];
        // (0 * 5 + 2) * 9 + 1 = 19; 64 KiB little-endian.
        EXPECT_EQ(header["LzmaProperties"]["bytes"], "1300000100");
        const Bytes package = ReadFile(Path(name));
        for (const char* variant : {"Setup32", "Setup64"}) {
            EXPECT_EQ(EndsWithEndMarker(package, header, header[variant]), endMarker) << variant;
        }
        const RunResult verified = RunStubpack({"verify", Path(name)});
        EXPECT_EQ(verified.exitCode, 0) << Describe(verified);
        EXPECT_NE(verified.out.find("decode 64-bit setup program: "), std::string::npos);
        const RunResult extracted =
            RunStubpack({"extract", Path(name), "--variant", "64", "-o", Path("out64")});
        ASSERT_EQ(extracted.exitCode, 0) << Describe(extracted);
        EXPECT_EQ(ReadFile(Path("out64")), setup64_);
    }
}

// An existing output that is not a regular file stays what it is: a rename would put a file in
// place of a device or a FIFO. A symbolic link is neither followed nor replaced.
TEST_F(CliTest, AnOutputThatIsNotARegularFileIsRefusedAndLeftAlone) {
    ASSERT_EQ(Build("package.exe").exitCode, 0);
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(Path("folder"));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = Path("socket");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    WriteFile(Path("target.exe"), testing::BytesOf("the link's target"));
    std::filesystem::create_symlink(Path("target.exe"), Path("link.exe"));
    std::filesystem::create_symlink(Path("nowhere.exe"), Path("dangling.exe"));
    struct Case {
        std::string output;
        std::string named;
        mode_t type;  // what the output must still be afterwards
    };
    std::vector<Case> cases = {
        {Path("fifo"), "fifo: not a regular file (a FIFO)", S_IFIFO},
        {Path("socket"), "socket: not a regular file (a socket)", S_IFSOCK},
        {Path("folder"), "folder: is a folder", S_IFDIR},
        {Path("link.exe"), "link.exe: is a symbolic link", S_IFLNK},
        {Path("dangling.exe"), "dangling.exe: is a symbolic link", S_IFLNK},
    };
    // The null device, made here rather than /dev/null itself (which a fault would replace for
    // the whole machine); only root may make one.
    if (::mknod(Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        cases.push_back({Path("null"), "null: not a regular file (a character device)", S_IFCHR});
    }
    const std::vector<std::string> before = folder_.Entries();
    for (const Case& c : cases) {
        for (const bool extract : {false, true}) {
            const RunResult run = extract ? RunStubpack({"extract", Path("package.exe"),
                                                         "--variant", "32", "-o", c.output})
                                          : Build(c.output);
            EXPECT_EQ(run.exitCode, 2) << c.output << "\n" << Describe(run);
            EXPECT_EQ(run.out, "");
            const std::string prefix = extract ? "stubpack extract: " : "stubpack build: ";
            EXPECT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
            EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            struct stat info {};
            ASSERT_EQ(::lstat(c.output.c_str(), &info), 0) << c.output;
            EXPECT_EQ(info.st_mode & S_IFMT, c.type) << c.output;
        }
    }
    ::close(listener);
    EXPECT_EQ(folder_.Entries(), before) << "a temporary file was left behind";
    EXPECT_EQ(ReadFile(Path("target.exe")), testing::BytesOf("the link's target"));
    EXPECT_EQ(std::filesystem::read_symlink(Path("link.exe")), Path("target.exe"));
    EXPECT_FALSE(std::filesystem::exists(Path("nowhere.exe")));
    EXPECT_TRUE(std::filesystem::is_empty(Path("folder")));
}

// SIGXFSZ and SIGPIPE do not end the tool: the write fails, and the failure leaves nothing.
TEST_F(CliTest, AFileSizeLimitOrAClosedPipeFailsTheBuildCleanly) {
    WriteFile(Path("big32.exe"), testing::SampleProgram(3 << 20, 5));
    const std::vector<std::string> before = folder_.Entries();
    // bash runs the tool with a file size limit of 200 KiB: the package is larger.
    const RunResult limited =
        RunProgram("bash", {"-c", "ulimit -f 200; exec \"$0\" \"$@\"", STUBPACK_BINARY, "build",
                            "-o", Path("package.exe"), "--loader", Path("loader.exe"), "--setup32",
                            Path("big32.exe"), "--preset", "0", "--quiet"});
    EXPECT_EQ(limited.exitCode, 2) << Describe(limited);
    EXPECT_NE(limited.err.find("package.exe: write failed: File too large"), std::string::npos)
        << limited.err;
    EXPECT_EQ(std::count(limited.err.begin(), limited.err.end(), '\n'), 1) << limited.err;
    EXPECT_EQ(folder_.Entries(), before);

    // Standard output a pipe nobody reads: the package is whole, the report is lost, and the
    // exit code says so.
    const RunResult closed = RunProgram(
        "bash", {"-c", "\"$0\" \"$@\" | true; echo \"${PIPESTATUS[0]}\"", STUBPACK_BINARY, "build",
                 "-o", Path("package.exe"), "--loader", Path("loader.exe"), "--setup32",
                 Path("big32.exe"), "--preset", "0", "--json"});
    EXPECT_EQ(closed.out, "2\n") << Describe(closed);
    EXPECT_NE(closed.err.find("stubpack: standard output cannot be written"), std::string::npos)
        << closed.err;
    EXPECT_EQ(RunStubpack({"verify", Path("package.exe")}).exitCode, 0);
}

TEST_F(CliTest, VerifyReportsWhatTheLoaderWouldShow) {
    ASSERT_EQ(Build("package.exe", {"--append", Path("data.bin")}).exitCode, 0);
    const Bytes original = ReadFile(Path("package.exe"));
    const json report = Inspect("package.exe");
    const std::size_t setup64 = report["packageHeader"]["Setup64"]["Offset"];

    Bytes flipped = original;
    flipped[setup64 + 100] ^= 0x01;  // inside the covered region
    Bytes unpackedSize = original;   // the CRC check comes first
    unpackedSize[loader_.size() + 30 + 8] ^= 0x01;
    const Bytes truncated(original.begin(), original.begin() + setup64 + 10);
    Bytes noPackage = original;
    std::fill(noPackage.begin() + 128, noPackage.begin() + 152, 0);
    const struct {
        std::string name;
        Bytes bytes;
        int exitCode;
        std::string_view message;
        std::string failedCheck;
    } kCases[] = {
        {"flipped.exe", flipped, 1, kReadErrorMessage, "CRC: "},
        {"size.exe", unpackedSize, 1, kReadErrorMessage, "CRC: "},
        {"truncated.exe", truncated, 3, kTruncationMessage, "file size: "},
        {"tiny.exe", Bytes(original.begin(), original.begin() + 100), 1, kReadErrorMessage,
         "loader header: "},
        {"no-package.exe", noPackage, 1, kReadErrorMessage,
         "loader header: not a package: no loader header at offset 128"},
    };
    for (const auto& c : kCases) {
        WriteFile(Path(c.name), c.bytes);
        const RunResult run = RunStubpack({"verify", Path(c.name)});
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << Describe(run);
        EXPECT_NE(run.err.find(std::string(c.message)), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.failedCheck), std::string::npos) << run.err;
        // inspect still reports, and shows the same verdict.
        const json inspected = Inspect(c.name);
        EXPECT_EQ(inspected["loaderMessage"], c.message) << c.name;

        const RunResult extract =
            RunStubpack({"extract", Path(c.name), "--variant", "32", "-o", Path("never")});
        EXPECT_EQ(extract.exitCode, c.exitCode) << c.name << "\n" << Describe(extract);
        EXPECT_FALSE(std::filesystem::exists(Path("never")));
    }
}

// A package that can refuse and has no text for it: build warns, verify names the loader's own
// text; a package with its text, or one that cannot refuse, gets neither.
TEST_F(CliTest, ARefusalWithoutATextIsWarnedOfAndVerifyNamesTheLoadersOwnText) {
    const std::string needs64 =
        "the loader shows its own text where it refuses, \"This program needs a 64-bit version "
        "of Windows.\"";
    const std::string needs32 =
        "the loader shows its own text where it refuses, \"This program needs a 32-bit version "
        "of Windows.\"";
    const std::string unsupported =
        "the loader shows its own text where it refuses, \"This program does not run on "
        "%USER%.\"";
    const std::string warn32 =
        "stubpack build: warning: the package refuses 32-bit Windows and has no "
        "--wrong-arch-text: the loader shows its own, \"This program needs a 64-bit version of "
        "Windows.\"\n";
    const std::string warn64 =
        "stubpack build: warning: the package refuses 64-bit Windows and has no "
        "--wrong-arch-text: the loader shows its own, \"This program needs a 32-bit version of "
        "Windows.\"\n";
    const std::string warnSystem =
        "stubpack build: warning: the package refuses some versions of Windows and has no "
        "--unsupported-text: the loader shows its own, \"This program does not run on "
        "%USER%.\"\n";
    const std::string s32 = Path("setup32.exe"), s64 = Path("setup64.exe");
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string warnings;
        std::string wrongArchitecture, unsupportedSystem;  // the checks' details
    } cases[] = {
        {"64-bit only", {"--setup64", s64}, warn32, "empty: " + needs64, "empty"},
        {"64-bit only, with a text",
         {"--setup64", s64, "--wrong-arch-text", "64 only"},
         "",
         "7 characters",
         "empty"},
        {"32-bit only, refusing 64-bit Windows",
         {"--setup32", s32, "--refuse-64bit"},
         warn64,
         "empty: " + needs32,
         "empty"},
        {"32-bit only", {"--setup32", s32}, "", "empty", "empty"},
        {"both, the default systems", {"--setup32", s32, "--setup64", s64}, "", "empty", "empty"},
        {"both, Windows 10 only",
         {"--setup32", s32, "--setup64", s64, "--systems", "win10"},
         warnSystem,
         "empty",
         "empty: " + unsupported},
        {"both, Windows 10 from 1607",
         {"--setup32", s32, "--setup64", s64, "--win10-releases", "1607-9999"},
         warnSystem,
         "empty",
         "empty: " + unsupported},
        {"both, Windows 10 up to 2004",
         {"--setup32", s32, "--setup64", s64, "--win10-releases", "1507-2004"},
         warnSystem,
         "empty",
         "empty: " + unsupported},
        // Windows 2000 without a 9x system is refused before its Service Pack 4.
        {"both, Windows 2000 and later",
         {"--setup32", s32, "--setup64", s64, "--systems",
          "win2000,winxp,winvista,win7,win8,win81,win10,winlater"},
         warnSystem,
         "empty",
         "empty: " + unsupported},
        {"both, every system",
         {"--setup32", s32, "--setup64", s64, "--systems",
          "win95,win98,winme,winnt4,win2000,winxp,winvista,win7,win8,win81,win10,winlater"},
         "",
         "empty",
         "empty"},
        {"64-bit only, Windows 10 only, with both texts",
         {"--setup64", s64, "--systems", "win10", "--wrong-arch-text", "a", "--unsupported-text",
          "b"},
         "",
         "1 characters",
         "1 characters"},
        {"64-bit only, Windows 10 only",
         {"--setup64", s64, "--systems", "win10"},
         warn32 + warnSystem,
         "empty: " + needs64,
         "empty: " + unsupported},
    };
    // A loader image of the loader's own texts: one that reads the extension table.
    WriteFile(Path("marked.exe"), testing::SyntheticLoader(2048));
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {
            "build", "-o", Path("pkg.exe"), "--loader", Path("marked.exe"), "--preset", "0"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const RunResult build = RunStubpack(arguments);
        ASSERT_EQ(build.exitCode, 0) << c.name << "\n" << Describe(build);
        const bool both = std::count(c.options.begin(), c.options.end(), s32) +
                              std::count(c.options.begin(), c.options.end(), s64) ==
                          2;
        const std::string_view unrecognised = both ? testing::kUnrecognisedBoth
                                              : std::count(c.options.begin(), c.options.end(), s32)
                                                  ? testing::kUnrecognised32
                                                  : testing::kUnrecognised64;
        EXPECT_EQ(build.err, std::string(unrecognised) + c.warnings) << c.name;
        const RunResult verify = RunStubpack({"verify", Path("pkg.exe")});
        EXPECT_EQ(verify.exitCode, 0) << c.name << "\n" << Describe(verify);
        EXPECT_NE(
            verify.out.find("  passed  wrong-architecture text: " + c.wrongArchitecture + "\n"),
            std::string::npos)
            << c.name << "\n"
            << verify.out;
        EXPECT_NE(
            verify.out.find("  passed  unsupported-system text: " + c.unsupportedSystem + "\n"),
            std::string::npos)
            << c.name << "\n"
            << verify.out;
        std::filesystem::remove(Path("pkg.exe"));
    }

    // An older loader image (it reads LZMA2 programs, but has no texts of its own) shows an
    // empty box, and both say so.
    Bytes older = testing::SyntheticLoader(2048);
    sim::WriteCapabilityMark(older, sim::kStandInMarkOffset, package::kReadsLzma2);
    WriteFile(Path("older.exe"), older);
    const RunResult old = RunStubpack({"build", "-o", Path("pkg.exe"), "--loader",
                                       Path("older.exe"), "--preset", "0", "--setup64", s64});
    ASSERT_EQ(old.exitCode, 0) << Describe(old);
    EXPECT_EQ(old.err, std::string(testing::kUnrecognised64) +
                           "stubpack build: warning: the package refuses 32-bit Windows and has "
                           "no --wrong-arch-text: the loader image is older than the loader's own "
                           "texts: a refusal shows an empty box\n");
    EXPECT_NE(RunStubpack({"verify", Path("pkg.exe")})
                  .out.find("  passed  wrong-architecture text: empty: this loader image is older "
                            "than the loader's own texts, a refusal shows an empty box\n"),
              std::string::npos);
}

// Files that cannot be packages are named so, where the loader would read its header from bytes
// that are something else; any other file keeps the loader's verdict, with a hint where its
// PackageOffset lies beyond the end of the file.
TEST_F(CliTest, AFileThatCannotBeAPackageIsNamedSo) {
    ASSERT_EQ(Build("package.exe").exitCode, 0);
    const Bytes original = ReadFile(Path("package.exe"));
    const auto withOffset = [&](std::uint32_t packageOffset) {
        Bytes bytes = original;
        package::WriteUint32(bytes.data() + 128, packageOffset);
        return bytes;
    };
    // An executable of another kind, its PE header at 128 as small programs have it.
    Bytes early = testing::SyntheticLoader(2048);
    std::copy(early.begin() + 256, early.begin() + 256 + 24 + 144 + 40, early.begin() + 128);
    early[60] = 128, early[61] = 0;
    Bytes zero = original;
    std::fill(zero.begin() + 128, zero.begin() + 152, 0);
    const std::string kNotAPackage = "not a package: no loader header at offset 128";
    const std::string kHint = "the file may not be a package at all";
    const struct {
        std::string name;
        Bytes bytes;
        int exitCode;
        std::string detail;  // what the failed check says; "" for the loader's own verdict
        bool hint;
    } kCases[] = {
        {"early.exe", early, 1, "its PE header starts at offset 128, before offset 152", false},
        {"zero.exe", zero, 1, "bytes 128 to 151 are all zero", false},
        {"inside.exe", withOffset(600), 1,
         "PackageOffset 600 lies inside its PE image, which ends at 2048", false},
        // PackageOffset right behind the image, at its end, and far beyond the end of the file.
        {"behind.exe", withOffset(2048 + 70), 1, "", false},
        {"beyond.exe", withOffset(0x7F000000), 1, "", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        WriteFile(Path(c.name), c.bytes);
        const RunResult run = RunStubpack({"verify", Path(c.name)});
        EXPECT_EQ(run.exitCode, c.exitCode) << Describe(run);
        const json report = Inspect(c.name);
        const json verified = json::parse(RunStubpack({"verify", Path(c.name), "--json"}).out);
        for (const json& document : {report, verified}) {
            EXPECT_EQ(document["notAPackage"], c.detail.empty() ? json(nullptr) : json(c.detail));
            EXPECT_EQ(document["hint"].is_string(), c.hint) << document["hint"];
        }
        if (!c.detail.empty()) {
            EXPECT_NE(run.err.find("stubpack verify: " + Path(c.name) +
                                   ": loader header: " + kNotAPackage + " (" + c.detail + ")\n"),
                      std::string::npos)
                << run.err;
            EXPECT_EQ(report["loaderHeader"], nullptr) << "its bytes are no loader header";
            EXPECT_EQ(report["checks"].size(), 1u) << report["checks"];
        } else {
            EXPECT_EQ(run.err.find(kNotAPackage), std::string::npos) << run.err;
            EXPECT_EQ(report["loaderHeader"]["PackageOffset"],
                      package::ReadUint32(c.bytes.data() + 128));
        }
        EXPECT_EQ(run.err.find(kHint) != std::string::npos, c.hint) << run.err;
        const RunResult text = RunStubpack({"inspect", Path(c.name)});
        EXPECT_EQ(text.out.find(kNotAPackage) != std::string::npos, !c.detail.empty()) << text.out;
        EXPECT_EQ(text.out.find("Hint: ") != std::string::npos, c.hint) << text.out;
    }
}

// A package whose loader image is damaged does not start: build refuses such a loader, and
// verify and inspect say what is wrong, with an exit code of its own.
TEST_F(CliTest, ADamagedLoaderImageIsReported) {
    ASSERT_EQ(Build("package.exe").exitCode, 0);
    // A sound one, with its size in the file and in memory.
    EXPECT_EQ(Inspect("package.exe")["loaderImage"], json::parse(R"({"size": 2048,
        "SizeOfImage": 8192})"));
    EXPECT_NE(RunStubpack({"inspect", Path("package.exe")})
                  .out.find("\nLoader image\n  size in the file"),
              std::string::npos);
    Bytes damaged = ReadFile(Path("package.exe"));
    // SizeOfImage one page, too small for the section at 0x1000.
    constexpr std::size_t kSizeOfImage = 256 + 24 + 56;
    package::WriteUint32(damaged.data() + kSizeOfImage, 0x1000);
    WriteFile(Path("damaged.exe"), damaged);
    const RunResult run = RunStubpack({"verify", Path("damaged.exe")});
    EXPECT_EQ(run.exitCode, 5) << Describe(run);
    EXPECT_EQ(run.err,
              "stubpack verify: " + Path("damaged.exe") +
                  ": loader image: damaged, Windows does not start it: SizeOfImage 4096 does not "
                  "hold the sections, which end at 8192 (the image: the file's first 2048 bytes, "
                  "up to PackageOffset)\n"
                  "stubpack verify: Windows does not start the package: its loader image is "
                  "damaged\n");
    const json report = Inspect("damaged.exe");
    EXPECT_EQ(report["verdict"], "not startable");
    ASSERT_GE(report["checks"].size(), 3u) << report["checks"];
    EXPECT_EQ(report["checks"].at(1)["name"], "loader image");
    EXPECT_EQ(report["checks"].at(1)["state"], "failed");
    EXPECT_EQ(report["checks"].at(2)["state"], "passed") << "the loader's own checks still run";
    const RunResult text = RunStubpack({"inspect", Path("damaged.exe")});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_NE(text.out.find("Windows does not start the package: its loader image is damaged"),
              std::string::npos)
        << text.out;

    // The real loader cut off inside its resources: Windows refuses to start what is made of it.
    const Bytes real = ReadFile(STUB32_EXE);
    const auto layout = pe::ReadPeLayout(real);
    ASSERT_TRUE(layout.ok());
    const auto rsrc = std::find_if(layout->sections.begin(), layout->sections.end(),
                                   [](const pe::Section& s) { return s.name == ".rsrc"; });
    ASSERT_NE(rsrc, layout->sections.end());
    WriteFile(Path("cut-rsrc.exe"),
              Bytes(real.begin(), real.begin() + rsrc->rawOffset + rsrc->rawSize / 2));
    const RunResult cutRsrc = RunStubpack({"build", "-o", Path("new.exe"), "--loader",
                                           Path("cut-rsrc.exe"), "--setup32", Path("setup32.exe")});
    EXPECT_EQ(cutRsrc.exitCode, 2) << Describe(cutRsrc);
    EXPECT_NE(cutRsrc.err.find("the image is damaged: section .rsrc reaches beyond the end"),
              std::string::npos)
        << cutRsrc.err;

    // The same loader cut short, and given to build, is refused.
    WriteFile(Path("cut.exe"), Bytes(loader_.begin(), loader_.begin() + 1500));
    const RunResult built = RunStubpack({"build", "-o", Path("new.exe"), "--loader",
                                         Path("cut.exe"), "--setup32", Path("setup32.exe")});
    EXPECT_EQ(built.exitCode, 2) << Describe(built);
    EXPECT_EQ(built.err, "stubpack build: --loader " + Path("cut.exe") +
                             ": the image is damaged: section .data reaches beyond the end of the "
                             "file\n");
    EXPECT_FALSE(std::filesystem::exists(Path("new.exe")));
}

// An unknown option, command or system name is met with the nearest valid one, where one is
// near, and the list of all, in one line.
TEST_F(CliTest, UnknownNamesGetTheNearestValidOneAndTheList) {
    const struct {
        std::vector<std::string> arguments;
        std::string firstLine;
    } kCases[] = {
        {{"build", "-o", Path("x.exe"), "--setup32", Path("setup32.exe"), "--sytems", "win10"},
         "stubpack build: unknown option --sytems (did you mean --systems?); the options are: "},
        {{"build", "-o", Path("x.exe"), "--setup32", Path("setup32.exe"), "--systems",
          "winxp,win12"},
         "stubpack build: --systems: unknown system name \"win12\" (did you mean win10?); the "
         "names are: win95, win98, winme, winnt4, win2000, winxp, winvista, win7, win8, win81, "
         "win10, winlater"},
        {{"build", "-o", Path("x.exe"), "--setup32", Path("setup32.exe"), "--systems", "dos"},
         "stubpack build: --systems: unknown system name \"dos\"; the names are: win95, "},
        {{"inspect", Path("setup32.exe"), "--jsno"},
         "stubpack inspect: unknown option --jsno (did you mean --json?); the options are: --json, "
         "--help"},
        {{"verfiy", Path("setup32.exe")},
         "stubpack: unknown command \"verfiy\" (did you mean verify?); the commands are: build, "
         "inspect, verify, extract"},
        {{"unpack"},
         "stubpack: unknown command \"unpack\"; the commands are: build, inspect, verify, "
         "extract"},
    };
    for (const auto& c : kCases) {
        const RunResult run = RunStubpack(c.arguments);
        EXPECT_EQ(run.exitCode, 2) << Describe(run);
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')).substr(0, c.firstLine.size()), c.firstLine)
            << run.err;
        EXPECT_EQ(run.out, "");
    }
    const RunResult option = RunStubpack(kCases[0].arguments);
    for (const char* name : {"--output", "--loader", "--setup64", "--version-info", "--quiet"}) {
        EXPECT_NE(option.err.substr(0, option.err.find('\n')).find(name), std::string::npos)
            << name << " is not listed: " << option.err;
    }
    EXPECT_FALSE(std::filesystem::exists(Path("x.exe")));
}

// Every JSON document says which schema its fields follow and which stubpack wrote it.
TEST_F(CliTest, EveryJsonDocumentNamesItsSchemaAndTheTool) {
    const RunResult built = Build("package.exe", {"--json"});
    ASSERT_EQ(built.exitCode, 0) << Describe(built);
    const std::string version = RunStubpack({"--version"}).out;
    ASSERT_TRUE(version.starts_with("stubpack ")) << version;
    const std::string tool = version.substr(9, version.size() - 10);
    EXPECT_FALSE(tool.empty());
    const std::string documents[] = {built.out,
                                     RunStubpack({"inspect", Path("package.exe"), "--json"}).out,
                                     RunStubpack({"verify", Path("package.exe"), "--json"}).out};
    for (const std::string& text : documents) {
        const json document = json::parse(text);
        EXPECT_EQ(document["schema"], 1) << text;
        EXPECT_EQ(document["stubpack"], tool) << text;
    }
}

// The digests sha256sum gives for `paths`, in the same order.
std::vector<std::string> Sha256Sums(const std::vector<std::string>& paths) {
    const RunResult run = RunProgram("sha256sum", paths);
    EXPECT_EQ(run.exitCode, 0) << Describe(run);
    std::vector<std::string> digests;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) digests.push_back(line.substr(0, 64));
    return digests;
}

TEST_F(CliTest, BuildJsonDescribesTheWrittenFileAsInspectDoes) {
    const RunResult built =
        Build("package.exe", {"--append", Path("data.bin"), "--wrong-arch-text", "64-bit only",
                              "--unsupported-text", "Not on %USER%", "--json"});
    ASSERT_EQ(built.exitCode, 0) << Describe(built);
    const json written = json::parse(built.out);
    const json inspected = Inspect("package.exe");
    // Every field build prints is inspect's, with the same value; only the checks are inspect's
    // own.
    for (const auto& [key, value] : written.items()) {
        EXPECT_EQ(value, inspected[key]) << key;
    }
    for (const auto& [key, value] : inspected.items()) {
        EXPECT_EQ(written.contains(key), key != "checks" && key != "verdict" &&
                                             key != "loaderMessage" && key != "notAPackage" &&
                                             key != "hint")
            << key;
    }

    // The digests against sha256sum: of the file, and of each part written out by itself.
    const Bytes package = ReadFile(Path("package.exe"));
    std::vector<std::string> files = {Path("package.exe")};
    std::uint64_t position = 0;
    for (const json& row : written["layout"]) {
        const std::uint64_t offset = row["offset"], length = row["length"];
        EXPECT_EQ(offset, position) << "the parts follow each other without gaps";
        position = offset + length;
        ASSERT_LE(position, package.size());
        files.push_back(Path("part" + std::to_string(files.size())));
        WriteFile(files.back(), Bytes(package.begin() + offset, package.begin() + position));
    }
    EXPECT_EQ(position, package.size());
    ASSERT_EQ(
        LayoutContents(written),
        (std::vector<std::string>{
            "loader executable", "package header", "compressed 32-bit setup program",
            "compressed 64-bit setup program", "wrong-architecture text", "unsupported-system text",
            "data the loader never reads, up to the minimum file size"}));
    const std::vector<std::string> sums = Sha256Sums(files);
    ASSERT_EQ(sums.size(), files.size());
    EXPECT_EQ(written["sha256"], sums[0]);
    for (std::size_t i = 0; i < written["layout"].size(); ++i) {
        EXPECT_EQ(written["layout"][i]["sha256"], sums[i + 1]) << written["layout"][i]["content"];
    }
    // The appended data is stored as it is, so its part has the input's digest (with the zero
    // byte that makes the file's length even, where there is one).
    Bytes appended = appended_;
    if (written["layout"].back()["length"] == appended_.size() + 1) appended.push_back(0);
    WriteFile(Path("appended-as-stored"), appended);
    EXPECT_EQ(written["layout"].back()["sha256"], Sha256Sums({Path("appended-as-stored")}).at(0));
}

TEST_F(CliTest, VerifyJsonGivesTheVerdictAndEachCheck) {
    ASSERT_EQ(Build("package.exe").exitCode, 0);
    const Bytes original = ReadFile(Path("package.exe"));
    const std::size_t setup32 = Inspect("package.exe")["packageHeader"]["Setup32"]["Offset"];
    Bytes flipped = original;
    flipped[setup32 + 100] ^= 0x01;
    WriteFile(Path("flipped.exe"), flipped);
    WriteFile(Path("truncated.exe"), Bytes(original.begin(), original.end() - 1));

    const struct {
        std::string name;
        int exitCode;
        std::string verdict;
        std::string failedCheck;  // "" when none fails
        std::string_view message;
    } kCases[] = {
        {"package.exe", 0, "accepted", "", ""},
        {"flipped.exe", 1, "read error", "CRC", kReadErrorMessage},
        {"truncated.exe", 3, "truncated", "file size", kTruncationMessage},
    };
    for (const auto& c : kCases) {
        const RunResult run = RunStubpack({"verify", Path(c.name), "--json"});
        EXPECT_EQ(run.exitCode, c.exitCode) << Describe(run);
        const json report = json::parse(run.out);  // standard output holds the object alone
        EXPECT_EQ(report["file"], Path(c.name));
        EXPECT_EQ(report["verdict"], c.verdict) << c.name;
        EXPECT_EQ(report["loaderMessage"], c.message) << c.name;
        std::vector<std::string> failed;
        for (const json& check : report["checks"]) {
            EXPECT_FALSE(check["detail"].get<std::string>().empty()) << check;
            if (check["state"] == "failed") failed.push_back(check["name"]);
        }
        EXPECT_EQ(failed.empty() ? "" : failed.front(), c.failedCheck) << report.dump(2);

        // inspect's checks come first, named and judged alike; then the decoding of each program.
        const json inspected = Inspect(c.name);
        const json& checks = report["checks"];
        ASSERT_EQ(checks.size(), inspected["checks"].size() + 2) << report.dump(2);
        for (std::size_t i = 0; i < inspected["checks"].size(); ++i) {
            EXPECT_EQ(checks[i], inspected["checks"][i]);
        }
        EXPECT_EQ(checks[checks.size() - 2]["name"], "decode 32-bit setup program");
        EXPECT_EQ(checks.back()["name"], "decode 64-bit setup program");
    }
}

TEST_F(CliTest, ExtractAndReadCommandsRefuseBadArguments) {
    ASSERT_EQ(Build("package.exe", {"--refuse-64bit"}).exitCode, 2);  // with --setup64: refused
    const RunResult only32 =
        RunStubpack({"build", "-o", Path("only32.exe"), "--loader", Path("loader.exe"), "--setup32",
                     Path("setup32.exe"), "--refuse-64bit"});
    ASSERT_EQ(only32.exitCode, 0) << Describe(only32);
    EXPECT_EQ(Inspect("only32.exe")["packageHeader"]["Setup64"]["Offset"], 0xFFFFFFFFu);
    const Bytes only32Bytes = ReadFile(Path("only32.exe"));
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);

    const struct {
        std::vector<std::string> arguments;
        int exitCode;
        std::string named;
    } kCases[] = {
        {{"extract", Path("only32.exe"), "--variant", "64", "-o", Path("x")},
         4,
         "no 64-bit setup program"},
        {{"extract", Path("only32.exe"), "--variant", "86", "-o", Path("x")}, 2, "32 or 64"},
        {{"extract", Path("only32.exe"), "-o", Path("x")}, 2, "--variant"},
        {{"extract", Path("only32.exe"), "--variant", "32"}, 2, "-o FILE"},
        {{"verify", Path("missing.exe")}, 2, "missing.exe"},
        {{"verify"}, 2, "PKG is missing"},
        {{"inspect", Path("only32.exe"), Path("x")}, 2, "unexpected argument"},
        {{"inspect", Path("only32.exe"), "--xml"}, 2, "unknown option --xml"},
        {{"extract", Path("only32.exe"), "--variant", "32", "-o", Path("only32.exe")},
         2,
         "is the same file as PKG"},
        {{"inspect", Path("fifo")}, 2, "not a regular file (a FIFO)"},
        {{"verify", Path("fifo")}, 2, "not a regular file (a FIFO)"},
        {{"extract", Path("fifo"), "--variant", "32", "-o", Path("x")}, 2, "(a FIFO)"},
        {{"inspect", "/dev/zero"}, 2, "not a regular file (a character device)"},
        {{"unpack"}, 2, "unknown command"},
        {{}, 2, "Usage: stubpack COMMAND"},
    };
    for (const auto& c : kCases) {
        const RunResult run = RunStubpack(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.named << "\n" << Describe(run);
        EXPECT_NE(run.err.find(c.named), std::string::npos) << c.named << "\n" << run.err;
    }
    EXPECT_FALSE(std::filesystem::exists(Path("x")));
    EXPECT_EQ(ReadFile(Path("only32.exe")), only32Bytes);
}

TEST_F(CliTest, HelpAndVersion) {
    for (const char* command : {"build", "inspect", "verify", "extract"}) {
        const RunResult run = RunStubpack({command, "--help"});
        EXPECT_EQ(run.exitCode, 0) << command;
        EXPECT_EQ(run.out.rfind(std::string("Usage: stubpack ") + command, 0), 0u) << run.out;
        EXPECT_NE(run.out.find("Exit codes:"), std::string::npos) << command;
    }
    const RunResult build = RunStubpack({"build", "--help"});
    EXPECT_NE(build.out.find("%USER% and %user%"), std::string::npos);
    const RunResult version = RunStubpack({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("stubpack ", 0), 0u);
}

// Without --loader the package is made from the loader built into the tool: a copy of the tool
// alone in an empty folder, started there, needs no loader file anywhere.
TEST_F(CliTest, ACopiedToolBuildsWithItsBuiltInLoader) {
    ASSERT_TRUE(std::filesystem::exists(EMBEDDED_LOADER)) << EMBEDDED_LOADER << " is missing";
    std::filesystem::create_directory(Path("alone"));
    std::filesystem::copy_file(STUBPACK_BINARY, Path("alone/stubpack"));
    std::filesystem::permissions(Path("alone/stubpack"), std::filesystem::perms::owner_all);
    const auto build = [&](const std::string& program, std::vector<std::string> arguments) {
        for (const char* option : {"--setup32", "--setup64"}) {
            arguments.push_back(option);
            arguments.push_back(Path(std::string(option).substr(2) + ".exe"));
        }
        arguments.push_back("--preset=1");
        return RunProgram(program, arguments);
    };
    // env -C: started in the empty folder, where a relative build/stub32.exe is nowhere.
    const RunResult run = build(
        "env", {"-C", Path("alone"), Path("alone/stubpack"), "build", "-o", Path("built-in.exe")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    const RunResult reference =
        build(STUBPACK_BINARY, {"build", "-o", Path("explicit.exe"), "--loader", EMBEDDED_LOADER});
    ASSERT_EQ(reference.exitCode, 0) << Describe(reference);
    EXPECT_EQ(ReadFile(Path("built-in.exe")), ReadFile(Path("explicit.exe")));
    const RunResult verified = RunStubpack({"verify", Path("built-in.exe")});
    EXPECT_EQ(verified.exitCode, 0) << Describe(verified);
}

// A package made from the real loader, signed with a throwaway certificate, is still accepted,
// and the signature shows up behind the minimum file size.
TEST_F(CliTest, SignedPackagePassesVerify) {
    ASSERT_TRUE(std::filesystem::exists(STUB32_EXE))
        << STUB32_EXE << " is missing: build the loader first (make win32)";
    const RunResult certificate = RunProgram(
        "openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", Path("key.pem"),
                    "-out", Path("cert.pem"), "-days", "2", "-subj", "/CN=stubpack test"});
    ASSERT_EQ(certificate.exitCode, 0) << Describe(certificate);

    const RunResult built =
        RunStubpack({"build", "-o", Path("package.exe"), "--loader", STUB32_EXE, "--setup32",
                     Path("setup32.exe"), "--setup64", Path("setup64.exe"), "--append",
                     Path("data.bin"), "--unsupported-text", "Not on %USER%", "--preset", "1"});
    ASSERT_EQ(built.exitCode, 0) << Describe(built);
    // Unsigned, it fails for want of a signature, but not for its checksum, which covers the
    // whole file; so also where the parts add up to an odd length (appended data one byte
    // longer), which osslsigncode and CheckSumMappedFile would sum differently.
    WriteFile(Path("odd.bin"), testing::SampleProgram(appended_.size() + 1, 7));
    for (const char* appendix : {"data.bin", "odd.bin"}) {
        const std::string name = std::string("unsigned-") + appendix + ".exe";
        ASSERT_EQ(RunStubpack({"build", "-o", Path(name), "--loader", STUB32_EXE, "--setup32",
                               Path("setup32.exe"), "--append", Path(appendix), "--preset", "1"})
                      .exitCode,
                  0);
        EXPECT_EQ(ReadFile(Path(name)).size() % 2, 0u) << name;
        const RunResult unsignedRun = RunProgram("osslsigncode", {"verify", "-in", Path(name)});
        EXPECT_NE(unsignedRun.exitCode, 0) << Describe(unsignedRun);
        EXPECT_EQ((unsignedRun.out + unsignedRun.err).find("invalid PE checksum"),
                  std::string::npos)
            << name << "\n"
            << Describe(unsignedRun);
    }
    const RunResult signedRun =
        RunProgram("osslsigncode", {"sign", "-certs", Path("cert.pem"), "-key", Path("key.pem"),
                                    "-in", Path("package.exe"), "-out", Path("signed.exe")});
    ASSERT_EQ(signedRun.exitCode, 0) << Describe(signedRun);
    const RunResult checked = RunProgram(
        "osslsigncode", {"verify", "-CAfile", Path("cert.pem"), "-in", Path("signed.exe")});
    EXPECT_EQ(checked.exitCode, 0) << Describe(checked);

    const RunResult verified = RunStubpack({"verify", Path("signed.exe")});
    EXPECT_EQ(verified.exitCode, 0) << Describe(verified);
    const json report = Inspect("signed.exe");
    const std::uint64_t minimum = report["minimumFileSize"];
    EXPECT_EQ(minimum, ReadFile(Path("package.exe")).size());
    EXPECT_GT(report["fileSize"].get<std::uint64_t>(), minimum);
    const json& last = report["layout"].back();
    EXPECT_GE(last["offset"].get<std::uint64_t>(), minimum);
    EXPECT_NE(last["content"].get<std::string>().find("signature table"), std::string::npos)
        << report["layout"].dump(2);
    EXPECT_EQ(last["offset"].get<std::uint64_t>() + last["length"].get<std::uint64_t>(),
              report["fileSize"]);
    const RunResult extracted =
        RunStubpack({"extract", Path("signed.exe"), "--variant", "32", "-o", Path("out32")});
    ASSERT_EQ(extracted.exitCode, 0) << Describe(extracted);
    EXPECT_EQ(ReadFile(Path("out32")), setup32_);
}

}  // namespace
}  // namespace stubpack
