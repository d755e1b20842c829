#include "loader/main_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "compression.h"
#include "loader/fatal_error.h"
#include "package/crc32.h"
#include "platform/platform.h"
#include "tests/sim/test_package.h"
#include "tests/unit/sim_fixture.h"

namespace {

const std::u16string kCopy = u"C:\\Temp\\pkg.exe-0123456789abcdef\\pkg.exe";

// A package with a 32-bit and a 64-bit "setup program" (any bytes do in the simulation).
struct TwoBuildPackage {
    sim::Bytes setup32 = Program('3', 70000);
    sim::Bytes setup64;
    sim::Bytes file;

    // The file with one byte of the 64-bit build's compressed bytes changed, and the CRC made to
    // match again: only decoding can tell.
    sim::Bytes WithDamagedProgram() const {
        sim::Bytes damaged = file;
        damaged[damaged.size() - 50] ^= 0xFF;
        package::LoaderHeader header =
            package::DecodeLoaderHeader(damaged.data() + package::kLoaderHeaderOffset);
        header.CrcValue =
            package::CalcCrc32(damaged.data() + header.PackageOffset, header.CrcLength);
        package::EncodeLoaderHeader(header, damaged.data() + package::kLoaderHeaderOffset);
        return damaged;
    }

    static sim::Bytes Program(char tag, std::size_t size) {
        sim::Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(tag + i % 13);
        return bytes;
    }

    explicit TwoBuildPackage(std::uint32_t detached = 0, std::size_t size64 = 90000)
        : setup64(Program('6', size64)) {
        const package::LzmaSettings settings{3, 0, 2, 1u << 16};
        stubpack::LzmaRequest request;
        const sim::Bytes packed32 = *stubpack::CompressPayload(setup32, request, settings, nullptr);
        const sim::Bytes packed64 = *stubpack::CompressPayload(setup64, request, settings, nullptr);
        sim::TestPackage package;
        package.header.LzmaProperties = package::EncodeLzmaProperties(settings);
        package.header.Setup32 = {package.DataOffset(), static_cast<std::uint32_t>(packed32.size()),
                                  static_cast<std::uint32_t>(setup32.size())};
        package.header.Setup64 = {
            package.DataOffset() + static_cast<std::uint32_t>(packed32.size()),
            static_cast<std::uint32_t>(packed64.size()),
            static_cast<std::uint32_t>(setup64.size())};
        package.data = packed32;
        package.data.insert(package.data.end(), packed64.begin(), packed64.end());
        file = package.Build();
        if (detached != 0) {
            package.loaderHeader.DetachedFileSize = static_cast<std::uint32_t>(file.size());
            package::EncodeLoaderHeader(package.loaderHeader,
                                        file.data() + package::kLoaderHeaderOffset);
        }
    }
};

class MainSequenceTest : public SimulatedWindowsTest {};

TEST_F(MainSequenceTest, TheBareLoaderShowsTheReadErrorOrRecordsItWhenSilent) {
    for (const char16_t* parameters : {u"", u" /silent", u" /s", u" /S /SILENT"}) {
        SCOPED_TRACE(Narrow(parameters));
        sim::Reset();
        windows().modulePath = u"C:\\Users\\Public\\pkg dir\\pkg.exe";
        sim::SetCommandLine(u"pkg.exe" + std::u16string(parameters));
        sim::Bytes bareLoader(40000, 0);  // an image whose loader header is all zero
        bareLoader[0] = 'M';
        bareLoader[1] = 'Z';
        sim::AddFile(windows().modulePath, bareLoader);
        const std::u16string text(runtime::FatalMessageText(runtime::FatalMessage::kReadError));

        sim::Outcome outcome = sim::RunLoader();
        EXPECT_FALSE(outcome.returned);
        EXPECT_EQ(outcome.exitCode, 1620u);
        // The exit code comes back to the entry point, which alone ends the process.
        EXPECT_TRUE(windows().exitProcessCalls.empty());
        EXPECT_TRUE(windows().starts.empty());
        if (*parameters == u'\0') {
            ASSERT_EQ(windows().messageBoxes.size(), 1u);
            EXPECT_EQ(windows().messageBoxes[0].text, text);
            EXPECT_EQ(windows().messageBoxes[0].caption, u"C:\\Users\\Public\\pkg dir\\pkg.exe");
            EXPECT_EQ(windows().messageBoxes[0].style, 0x10u);
        } else {
            EXPECT_TRUE(windows().messageBoxes.empty());
            EXPECT_EQ(windows().eventRecords,
                      std::vector<std::u16string>{u"C:\\Users\\Public\\pkg dir\\pkg.exe: " + text});
        }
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
    EXPECT_EQ(windows().starts[0].file, kCopy);
    EXPECT_EQ(windows().starts[0].parameters, u"\"C:\\Downloads\\pkg.exe\" /noadmin");
    EXPECT_EQ(windows().deletes, std::vector<std::u16string>{kCopy});
    EXPECT_FALSE(sim::FileExists(kCopy));
    // Everything the run held is released: files, streams, the decoder.
    EXPECT_TRUE(windows().handles.empty());
    EXPECT_EQ(sim::LiveAllocations(), 0u);
    // The command line and the own path were asked for once, whatever asked for a parameter.
    EXPECT_EQ(windows().commandLineReads, 1);
    EXPECT_EQ(windows().moduleNameCapacities.size(), 1u);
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
                  u"\"" + kCopy + u"\" \"C:\\Downloads\\pkg.exe\"" + std::u16string(c.parameters));
        EXPECT_EQ(windows().starts[0].currentFolder, u"C:\\Downloads\\");
        EXPECT_EQ(windows().deletes, std::vector<std::u16string>{kCopy});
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
    EXPECT_TRUE(sim::FileExists(kCopy));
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
    EXPECT_FALSE(sim::FileExists(kCopy));
    EXPECT_TRUE(windows().starts.empty());
}

TEST_F(MainSequenceTest, ADamagedProgramIsRefusedOnlyOnceItsCopyCouldBeMade) {
    const sim::Bytes damaged = TwoBuildPackage().WithDamagedProgram();
    for (bool createFails : {false, true}) {
        SCOPED_TRACE(createFails ? "the copy cannot be created either" : "the copy can be created");
        sim::Reset();
        sim::AddFile(windows().modulePath, damaged);
        windows().createFails = createFails;
        const sim::Outcome outcome = sim::RunLoader();
        ASSERT_EQ(windows().messageBoxes.size(), 1u);
        const auto message =
            createFails ? runtime::FatalMessage::kTemporaryCopy : runtime::FatalMessage::kReadError;
        EXPECT_EQ(windows().messageBoxes[0].text, runtime::FatalMessageText(message));
        EXPECT_EQ(outcome.exitCode, createFails ? 1632u : 1620u);
        EXPECT_FALSE(sim::FileExists(kCopy));
        EXPECT_TRUE(windows().starts.empty());
    }
}

// The progress window, on a package whose 64-bit build decodes in three pieces.
class ProgressWindowTest : public SimulatedWindowsTest {
  protected:
    void SetUp() override {
        SimulatedWindowsTest::SetUp();
        sim::AddFile(windows().modulePath, Package().file);
    }
    static const TwoBuildPackage& Package() {
        static const TwoBuildPackage package(0, 600000);
        return package;
    }
};

TEST_F(ProgressWindowTest, OpensOnlyForALongRunThatIsNotSilentAndClosesBeforeTheStart) {
    struct Case {
        const char* why;
        const char16_t* parameters;
        std::uint32_t tickStep;  // milliseconds the clock moves at every look
        bool windowFails;
        bool opens;
    };
    const Case cases[] = {
        {"a run within the second", u"", 0, false, false},
        {"a run just short of a second", u"", 100, false, false},
        {"a long run", u"", 1000, false, true},
        {"a long run, the clock wrapping", u"", 1000, false, true},
        {"a long silent run", u" /silent", 1000, false, false},
        {"a long run with /S", u" /S", 1000, false, false},
        {"a long run where no window can be shown", u"", 1000, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        sim::AddFile(windows().modulePath, Package().file);
        sim::SetCommandLine(u"pkg.exe" + std::u16string(c.parameters));
        windows().tickStep = c.tickStep;
        if (std::string(c.why).find("wrapping") != std::string::npos) {
            windows().tickCount = 0xFFFFFFFFu - 500;
        }
        windows().progressWindowFails = c.windowFails;
        windows().setupExitCode = 9;
        EXPECT_EQ(sim::RunLoader().exitCode, 9u);
        ASSERT_EQ(windows().starts.size(), 1u);
        EXPECT_EQ(windows().writtenCopies.back(), Package().setup64);
        EXPECT_EQ(windows().windowOpenAtStart, std::vector<bool>{false}) << "shown at the start";
        const bool asked = c.opens || c.windowFails;
        ASSERT_EQ(windows().progressWindows.size(), asked ? 1u : 0u) << "asked once at most";
        if (!asked) {
            EXPECT_EQ(windows().pumps, 0);
            continue;
        }
        EXPECT_EQ(windows().progressWindows[0].title, u"pkg.exe");
        EXPECT_EQ(windows().progressWindows[0].text, u"Preparing setup...");
        if (!c.opens) {
            EXPECT_EQ(windows().pumps, 0);
            continue;
        }
        EXPECT_EQ(windows().progressWindowCloses, 1);
        // The bar only moves forward, and ends full once the copy is proven.
        const std::vector<std::uint32_t>& positions = windows().progressPositions;
        ASSERT_FALSE(positions.empty());
        EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
        EXPECT_EQ(positions.back(), platform::kProgressBarRange);
        EXPECT_GE(windows().pumps, 6) << "the messages are handled between every piece";
    }
}

TEST_F(ProgressWindowTest, CancelAtAnyPieceStopsTheRunWithNoCopyAndNothingStarted) {
    struct Case {
        const char* why;
        int pump;  // the first pump that reports the cancel
        bool copyMade;
    };
    // Pumps: one per piece of the covered region, then three decoded pieces, then three read back.
    const Case cases[] = {
        {"while the CRC is checked", 0, false},   {"at the first decoded piece", 1, true},
        {"at the last decoded piece", 3, true},   {"while the copy is read back", 4, true},
        {"at the last piece read back", 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        sim::AddFile(windows().modulePath, Package().file);
        windows().tickStep = 1000;
        windows().cancelAtPump = c.pump;
        const sim::Outcome outcome = sim::RunLoader();
        EXPECT_FALSE(outcome.returned);
        EXPECT_EQ(outcome.exitCode, 1602u);
        EXPECT_EQ(windows().pumps, c.pump + 1) << "the run stopped at once";
        EXPECT_TRUE(windows().messageBoxes.empty());
        EXPECT_TRUE(windows().starts.empty());
        EXPECT_FALSE(windows().progressWindowOpen);
        EXPECT_FALSE(sim::FileExists(kCopy));
        EXPECT_EQ(windows().writtenCopies.size(), c.copyMade ? 1u : 0u);
    }
}

TEST_F(ProgressWindowTest, AFailureCloseTheWindowBeforeItsBox) {
    windows().files[windows().modulePath] = Package().WithDamagedProgram();
    windows().tickStep = 1000;
    EXPECT_EQ(sim::RunLoader().exitCode, 1620u);
    ASSERT_EQ(windows().progressWindows.size(), 1u);
    EXPECT_EQ(windows().windowOpenAtBox, std::vector<bool>{false});
}

}  // namespace
