// Which installer a setup program is, from the marks its own tools write, and what build does
// with it where --silent-parameters is not given.
#include "installer_recognition.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "package/loader_capabilities.h"
#include "test_support.h"
#include "tests/sim/stand_in_image.h"

namespace stubpack {
namespace {

using testing::Bytes;
using testing::ReadFile;
using testing::RunResult;
using testing::RunStubpack;
using testing::ScratchFolder;
using testing::WriteFile;

constexpr std::size_t kImageEnd = 0x400;  // headers up to 0x200, one section of 0x200 bytes
constexpr std::uint8_t kNsisFirstHeader[] = {
    0x00, 0x00, 0x00, 0x00,                                             // flags
    0xEF, 0xBE, 0xAD, 0xDE,                                             // 0xDEADBEEF
    'N',  'u',  'l',  'l',  's',  'o',  'f',  't', 'I', 'n', 's', 't',  // "NullsoftInst"
    0x10, 0x20, 0x00, 0x00, 0x30, 0x40, 0x00, 0x00};                    // the header's lengths
constexpr std::string_view kInnoSetupData = "Inno Setup Setup Data (6.2.2) (u)";

// A 32-bit program of one section (0x200 to 0x400) and `behind` bytes of zeros behind it, with
// `mark` written at `at` (anywhere in the file).
Bytes ProgramWith(std::size_t behind, std::span<const std::uint8_t> mark, std::size_t at) {
    Bytes program(kImageEnd + behind, 0);
    testing::StampProgramHeaders(program, false);
    program[64 + 6] = 1;                         // one section
    program[64 + 20] = 0xE0;                     // SizeOfOptionalHeader
    const std::size_t section = 64 + 24 + 0xE0;  // its header
    std::memcpy(&program[section], ".text", 5);
    program[section + 16 + 1] = 0x02;  // SizeOfRawData 0x200
    program[section + 20 + 1] = 0x02;  // PointerToRawData 0x200
    if (!mark.empty()) std::copy(mark.begin(), mark.end(), program.begin() + at);
    return program;
}

std::span<const std::uint8_t> Text(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Bytes Cut(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

InstallerKind Recognise(const Bytes& program) {
    return RecogniseInstaller(MemorySource(program));
}

TEST(RecogniseInstaller, FindsEachMarkWhereItsToolPutsItAndNowhereElse) {
    using enum InstallerKind;
    const std::size_t kMiB = 1 << 20;
    const struct {
        const char* name;
        Bytes program;
        InstallerKind kind;
    } cases[] = {
        {"NSIS: the first header right behind the sections",
         ProgramWith(4096, kNsisFirstHeader, kImageEnd), kNsis},
        {"NSIS: at a later 512-byte boundary",
         ProgramWith(8192, kNsisFirstHeader, kImageEnd + 3 * 512), kNsis},
        {"NSIS: off a 512-byte boundary", ProgramWith(4096, kNsisFirstHeader, kImageEnd + 4),
         kUnknown},
        {"NSIS: inside the sections (a program that holds the constant)",
         ProgramWith(4096, kNsisFirstHeader, 0x200), kUnknown},
        {"NSIS: the header cut short by the end of the file",
         Cut(ProgramWith(4096, kNsisFirstHeader, kImageEnd), kImageEnd + 12), kUnknown},
        {"Inno Setup: its setup data right behind the sections",
         ProgramWith(4096, Text(kInnoSetupData), kImageEnd), kInnoSetup},
        {"Inno Setup: behind a compressed program of 3 MiB",
         ProgramWith(4 * kMiB, Text(kInnoSetupData), kImageEnd + 3 * kMiB + 17), kInnoSetup},
        {"Inno Setup: across the edge of a piece read",
         ProgramWith(2 * kMiB, Text(kInnoSetupData), kImageEnd + kMiB - 5), kInnoSetup},
        {"Inno Setup: inside the sections", ProgramWith(4096, Text(kInnoSetupData), 0x210),
         kUnknown},
        {"nothing behind the sections", ProgramWith(0, {}, 0), kUnknown},
        {"zeros behind the sections", ProgramWith(65536, {}, 0), kUnknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Recognise(c.program), c.kind) << c.name;
    }
    // No PE image: the marks alone do not count.
    Bytes notPe = ProgramWith(4096, kNsisFirstHeader, kImageEnd);
    notPe[0] = 'X';
    EXPECT_EQ(Recognise(notPe), kUnknown);
}

TEST(ChooseSilentParameters, TheRecognisedInstallersParametersForOneOrBothPrograms) {
    const Bytes nsis = ProgramWith(4096, kNsisFirstHeader, kImageEnd);
    const Bytes inno = ProgramWith(4096, Text(kInnoSetupData), kImageEnd);
    const Bytes plain = ProgramWith(4096, {}, 0);
    const MemorySource nsisSource(nsis), innoSource(inno), plainSource(plain);
    const auto program32 = [](const ByteSource& source) {
        return LabelledProgram{"32-bit setup program", &source};
    };
    const auto program64 = [](const ByteSource& source) {
        return LabelledProgram{"64-bit setup program", &source};
    };
    const struct {
        const char* name;
        std::vector<LabelledProgram> programs;
        std::optional<std::u16string> parameters;
        std::string lineOrError;
    } cases[] = {
        {"NSIS",
         {program32(nsisSource)},
         u"/S",
         "the 32-bit setup program is an NSIS installer: the package gives it \"/S\" where nobody "
         "watches the run (--silent-parameters \"\" turns this off)"},
        {"Inno Setup, both builds",
         {program32(innoSource), program64(innoSource)},
         u"/VERYSILENT /SUPPRESSMSGBOXES /NORESTART",
         "both setup programs are Inno Setup installers: the package gives them \"/VERYSILENT "
         "/SUPPRESSMSGBOXES /NORESTART\" where nobody watches the run (--silent-parameters \"\" "
         "turns this off)"},
        {"neither recognised",
         {program32(plainSource), program64(plainSource)},
         std::nullopt,
         "neither setup program is an installer stubpack recognises: under /quiet the package "
         "passes only the run's own parameters to them (--silent-parameters TEXT gives the "
         "parameters it needs)"},
        {"two kinds",
         {program32(nsisSource), program64(innoSource)},
         std::nullopt,
         "error: the 32-bit setup program is an NSIS installer and the 64-bit setup program is an "
         "Inno Setup installer: give the parameters both take with --silent-parameters TEXT (or "
         "none with --silent-parameters \"\")"},
        {"one recognised, one not",
         {program32(plainSource), program64(nsisSource)},
         std::nullopt,
         "error: the 32-bit setup program is not an installer stubpack recognises and the 64-bit "
         "setup program is an NSIS installer: give the parameters both take with "
         "--silent-parameters TEXT (or none with --silent-parameters \"\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto choice = ChooseSilentParameters(c.programs);
        if (c.lineOrError.starts_with("error: ")) {
            ASSERT_FALSE(choice.ok());
            EXPECT_EQ(choice.error().message, c.lineOrError.substr(7));
            continue;
        }
        ASSERT_TRUE(choice.ok()) << choice.error().message;
        EXPECT_EQ(choice->parameters, c.parameters);
        EXPECT_EQ(choice->line, c.lineOrError);
    }
}

// A real installer, built by makensis; what build does with it.
class RecognisedBuildTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { nsis_ = new Bytes(MakeNsisInstaller()); }
    static void TearDownTestSuite() {
        delete nsis_;
        nsis_ = nullptr;
    }

    static Bytes MakeNsisInstaller() {
        ScratchFolder folder;
        std::ofstream(folder.Path("setup.nsi")) << "Name \"Recognised\"\n"
                                                   "OutFile \"setup.exe\"\n"
                                                   "RequestExecutionLevel user\n"
                                                   "Section\nSetErrorLevel 7\nSectionEnd\n";
        const RunResult made = testing::RunProgram("makensis", {"-V1", folder.Path("setup.nsi")});
        EXPECT_EQ(made.exitCode, 0) << made.out << made.err;
        return ReadFile(folder.Path("setup.exe"));
    }

    RunResult Build(std::vector<std::string> extra) const {
        std::vector<std::string> arguments = {"build", "-o", folder_.Path("pkg.exe"), "--preset",
                                              "0"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return RunStubpack(arguments);
    }

    void SetUp() override {
        ASSERT_FALSE(nsis_->empty()) << "makensis made nothing";
        WriteFile(folder_.Path("nsis.exe"), *nsis_);
        WriteFile(folder_.Path("plain.exe"), testing::SampleProgram(20000, 64));
    }

    static Bytes* nsis_;
    ScratchFolder folder_;
};
Bytes* RecognisedBuildTest::nsis_ = nullptr;

TEST_F(RecognisedBuildTest, ARealNsisInstallerIsRecognisedAndGetsSlashS) {
    EXPECT_EQ(Recognise(ReadFile(folder_.Path("nsis.exe"))), InstallerKind::kNsis);

    const RunResult built = Build({"--setup32", folder_.Path("nsis.exe")});
    ASSERT_EQ(built.exitCode, 0) << built.err;
    EXPECT_EQ(built.err,
              "stubpack build: the 32-bit setup program is an NSIS installer: the package gives it "
              "\"/S\" where nobody watches the run (--silent-parameters \"\" turns this off)\n");
    const RunResult inspected = RunStubpack({"inspect", folder_.Path("pkg.exe")});
    EXPECT_NE(inspected.out.find("silent parameters       \"/S\""), std::string::npos)
        << inspected.out;

    // Turned off: no table, no line.
    const RunResult off = Build({"--setup32", folder_.Path("nsis.exe"), "--silent-parameters", ""});
    ASSERT_EQ(off.exitCode, 0) << off.err;
    EXPECT_EQ(off.err, "");
    EXPECT_EQ(RunStubpack({"inspect", folder_.Path("pkg.exe")}).out.find("silent parameters"),
              std::string::npos);

    // The author's own parameters win, with nothing said.
    const RunResult own =
        Build({"--setup32", folder_.Path("nsis.exe"), "--silent-parameters", "/S /NCRC"});
    ASSERT_EQ(own.exitCode, 0) << own.err;
    EXPECT_EQ(own.err, "");
    EXPECT_NE(RunStubpack({"inspect", folder_.Path("pkg.exe")}).out.find("\"/S /NCRC\""),
              std::string::npos);
}

TEST_F(RecognisedBuildTest, BothBuildsMustAgreeOrTheAuthorSays) {
    const std::vector<std::string> both = {"--setup32", folder_.Path("nsis.exe"), "--setup64",
                                           folder_.Path("plain.exe")};
    const RunResult refused = Build(both);
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.err,
              "stubpack build: the 32-bit setup program is an NSIS installer and the 64-bit setup "
              "program is not an installer stubpack recognises: give the parameters both take "
              "with --silent-parameters TEXT (or none with --silent-parameters \"\")\n");
    EXPECT_FALSE(std::filesystem::exists(folder_.Path("pkg.exe")));

    std::vector<std::string> said = both;
    said.insert(said.end(), {"--silent-parameters", "/S"});
    EXPECT_EQ(Build(said).exitCode, 0);
}

// A loader image that does not read the parameters gets none: the build says so and goes on.
TEST_F(RecognisedBuildTest, ALoaderThatCannotReadTheParametersGetsNone) {
    testing::Bytes older = testing::SyntheticLoader(2048);  // reads LZMA2 programs, no table
    sim::WriteCapabilityMark(older, sim::kStandInMarkOffset, package::kReadsLzma2);
    WriteFile(folder_.Path("old-loader.exe"), older);
    const RunResult built =
        Build({"--setup32", folder_.Path("nsis.exe"), "--loader", folder_.Path("old-loader.exe")});
    ASSERT_EQ(built.exitCode, 0) << built.err;
    EXPECT_EQ(built.err,
              "stubpack build: the 32-bit setup program is an NSIS installer, but the "
              "loader image " +
                  folder_.Path("old-loader.exe") +
                  " does not read the installer's parameters: under /quiet the "
                  "package passes only the run's own parameters to the setup "
                  "program\n");
    EXPECT_EQ(RunStubpack({"inspect", folder_.Path("pkg.exe")}).out.find("silent parameters"),
              std::string::npos);
    // One that does gets them.
    WriteFile(folder_.Path("new-loader.exe"), testing::SyntheticLoader(2048));
    const RunResult withTable =
        Build({"--setup32", folder_.Path("nsis.exe"), "--loader", folder_.Path("new-loader.exe")});
    ASSERT_EQ(withTable.exitCode, 0) << withTable.err;
    EXPECT_NE(RunStubpack({"inspect", folder_.Path("pkg.exe")}).out.find("silent parameters"),
              std::string::npos);
}

}  // namespace
}  // namespace stubpack
