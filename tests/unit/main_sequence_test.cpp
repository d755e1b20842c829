#include "loader/main_sequence.h"

#include <gtest/gtest.h>

#include "compression.h"
#include "loader/fatal_error.h"
#include "tests/sim/test_package.h"
#include "tests/unit/sim_fixture.h"

namespace {

// A package with a 32-bit and a 64-bit "setup program" (any bytes do in the simulation).
struct TwoBuildPackage {
    sim::Bytes setup32 = Program('3', 70000);
    sim::Bytes setup64 = Program('6', 90000);
    sim::Bytes file;

    static sim::Bytes Program(char tag, std::size_t size) {
        sim::Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(tag + i % 13);
        return bytes;
    }

    explicit TwoBuildPackage(std::uint32_t detached = 0) {
        const package::LzmaSettings settings{3, 0, 2, 1u << 16};
        stubpack::LzmaRequest request;
        const sim::Bytes packed32 = *stubpack::CompressPayload(setup32, request, settings, nullptr);
        const sim::Bytes packed64 = *stubpack::CompressPayload(setup64, request, settings, nullptr);
        sim::TestPackage package;
        package.header.LzmaProperties = package::EncodeLzmaProperties(settings);
        package.header.Setup32 = {package.DataOffset(), static_cast<std::uint32_t>(packed32.size()),
                                  static_cast<std::uint32_t>(setup32.size())};
        package.header.Setup64 = {package.DataOffset() + static_cast<std::uint32_t>(packed32.size()),
                                  static_cast<std::uint32_t>(packed64.size()),
                                  static_cast<std::uint32_t>(setup64.size())};
        package.data = packed32;
        package.data.insert(package.data.end(), packed64.begin(), packed64.end());
        file = package.Build();
        if (detached != 0) {
            package.loaderHeader.DetachedFileSize = static_cast<std::uint32_t>(file.size());
            package::EncodeLoaderHeader(package.loaderHeader, file.data() + package::kLoaderHeaderOffset);
        }
    }
};

class MainSequenceTest : public SimulatedWindowsTest {};

TEST_F(MainSequenceTest, TheBareLoaderShowsTheReadErrorWhateverTheSwitches) {
    for (const char16_t* parameters : {u"", u" /silent", u" /s", u" /S /SILENT"}) {
        SCOPED_TRACE(Narrow(parameters));
        sim::Reset();
        windows().modulePath = u"C:\\Users\\Public\\pkg dir\\pkg.exe";
        sim::SetCommandLine(u"pkg.exe" + std::u16string(parameters));
        sim::Bytes bareLoader(40000, 0);  // an image whose loader header is all zero
        bareLoader[0] = 'M';
        bareLoader[1] = 'Z';
        sim::AddFile(windows().modulePath, bareLoader);

        sim::Outcome outcome = sim::RunLoader();
        EXPECT_FALSE(outcome.returned);
        EXPECT_EQ(outcome.exitCode, 1620u);
        ASSERT_EQ(windows().messageBoxes.size(), 1u);
        EXPECT_EQ(windows().messageBoxes[0].text,
                  loader::FatalMessageText(loader::FatalMessage::kReadError));
        EXPECT_EQ(windows().messageBoxes[0].caption, u"C:\\Users\\Public\\pkg dir\\pkg.exe");
        EXPECT_EQ(windows().messageBoxes[0].style, 0x10u);
        EXPECT_TRUE(windows().starts.empty());
    }
}

TEST_F(MainSequenceTest, AStandardUserOn64BitWindows10RunsThe64BitBuildThroughTheShell) {
    TwoBuildPackage package;
    sim::AddFile(windows().modulePath, package.file);
    sim::SetCommandLine(u"\"C:\\Downloads\\pkg.exe\"");
    windows().setupExitCode = 0;

    const sim::Outcome outcome = sim::RunLoader();
    EXPECT_TRUE(outcome.returned);
    EXPECT_EQ(outcome.exitCode, 0u);
    EXPECT_TRUE(windows().messageBoxes.empty());
    ASSERT_EQ(windows().starts.size(), 1u);
    EXPECT_FALSE(windows().starts[0].direct);
    EXPECT_EQ(windows().starts[0].verb, u"open");
    EXPECT_EQ(windows().starts[0].file, u"C:\\Temp\\pkg.exe");
    EXPECT_EQ(windows().starts[0].parameters, u"\"C:\\Downloads\\pkg.exe\" /noadmin");
    EXPECT_EQ(windows().deletes, std::vector<std::u16string>{u"C:\\Temp\\pkg.exe"});
    EXPECT_FALSE(sim::FileExists(u"C:\\Temp\\pkg.exe"));
    // Everything the run held is released: files, streams, the decoder.
    EXPECT_TRUE(windows().handles.empty());
    EXPECT_EQ(sim::LiveAllocations(), 0u);
}

TEST_F(MainSequenceTest, TheCopyHoldsTheChosenBuildAndTheLoaderEndsWithItsExitCode) {
    struct Case {
        const char* why;
        bool windows64;
        const char16_t* parameters;
        char build;
    };
    const Case cases[] = {
        {"64-bit Windows", true, u"", '6'},
        {"64-bit Windows with /32", true, u" /32", '3'},
        {"32-bit Windows", false, u"", '3'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        TwoBuildPackage package;
        sim::AddFile(windows().modulePath, package.file);
        sim::SetCommandLine(u"pkg.exe" + std::u16string(c.parameters));
        windows().wow64.isWow64 = c.windows64;
        windows().version = {true, 2, 5, 1};  // XP: a direct start, so the copy can be read
        windows().setupExitCode = 7;
        const sim::Outcome outcome = sim::RunLoader();
        EXPECT_EQ(outcome.exitCode, 7u);
        ASSERT_EQ(windows().starts.size(), 1u);
        EXPECT_EQ(windows().starts[0].commandLine,
                  u"\"C:\\Temp\\pkg.exe\" \"C:\\Downloads\\pkg.exe\"" + std::u16string(c.parameters));
        EXPECT_EQ(windows().starts[0].currentFolder, u"C:\\Downloads\\");
        EXPECT_EQ(windows().deletes, std::vector<std::u16string>{u"C:\\Temp\\pkg.exe"});
        ASSERT_EQ(windows().writtenCopies.size(), 1u);
        EXPECT_EQ(windows().writtenCopies[0], c.build == '6' ? package.setup64 : package.setup32);
    }
}

TEST_F(MainSequenceTest, ADetachedPackageEndsWithZeroRightAfterTheStart) {
    TwoBuildPackage package(/*detached=*/1);
    sim::AddFile(windows().modulePath, package.file);
    windows().setupExitCode = 5;
    const sim::Outcome outcome = sim::RunLoader();
    EXPECT_EQ(outcome.exitCode, 0u);
    EXPECT_TRUE(windows().waits.empty());
    EXPECT_TRUE(sim::FileExists(u"C:\\Temp\\pkg.exe"));
}

TEST_F(MainSequenceTest, TheDllSearchIsRestrictedBeforeAnythingElseAndItsAbsenceIsNoError) {
    for (bool available : {true, false}) {
        sim::Reset();
        windows().dllSearchRestrictionAvailable = available;
        TwoBuildPackage package;
        sim::AddFile(windows().modulePath, package.file);
        EXPECT_EQ(sim::RunLoader().exitCode, 0u);
        EXPECT_EQ(windows().dllSearchRestrictions, 1);
        EXPECT_EQ(windows().dllSearchRestrictedAtCall, 0);
        EXPECT_EQ(windows().starts.size(), 1u);
    }
}

TEST_F(MainSequenceTest, TheStagesRunInTheirFixedOrder) {
    // A package refused by the architecture gate never asks the version; one refused by the
    // version gate never writes anything.
    TwoBuildPackage package;
    sim::Bytes file = package.file;
    sim::AddFile(windows().modulePath, file);
    windows().version = {true, 2, 6, 4};  // no bit stands for 6.4: always refused
    const sim::Outcome outcome = sim::RunLoader();
    EXPECT_EQ(outcome.exitCode, 1654u);
    EXPECT_EQ(windows().wow64Asks, 1);
    EXPECT_EQ(windows().versionAsks, 1);
    EXPECT_FALSE(sim::FileExists(u"C:\\Temp\\pkg.exe"));
    EXPECT_TRUE(windows().starts.empty());
}

}  // namespace
