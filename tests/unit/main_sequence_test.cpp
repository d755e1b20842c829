#include "loader/main_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compression.h"
#include "loader/fatal_error.h"
#include "package/crc32.h"
#include "platform/platform.h"
#include "tests/sim/event_record.h"
#include "tests/sim/test_package.h"
#include "tests/unit/sim_fixture.h"
#include "version_info.h"

namespace {

const std::u16string kCopy = u"C:\\Temp\\pkg.exe-0123456789abcdef\\pkg.exe";

// A package with a 32-bit and a 64-bit "setup program" (any bytes do in the simulation).
struct TwoBuildPackage {
    // Length and tag both differ from the 64-bit build, so a comparison with the written copy
    // cannot confuse the two.
    sim::Bytes setup32 = Program('3', 70000);
    sim::Bytes setup64;
    sim::Bytes file;

    // The file with one byte of the 64-bit build's compressed bytes changed, and the CRC made to
    // match again: only decoding can tell.
    sim::Bytes WithDamagedProgram() const {
        // Works on a copy of file, so the package itself stays intact and can be shared between
        // tests.
        sim::Bytes damaged = file;
        damaged[damaged.size() - 50] ^= 0xFF;
        package::LoaderHeader header =
            package::DecodeLoaderHeader(damaged.data() + package::kLoaderHeaderOffset);
        // Must follow the byte change, because the CRC is taken over the CrcLength bytes from
        // PackageOffset as they now stand. With the old value the run would already fail at the
        // CRC check and never reach the decoder.
        header.CrcValue =
            package::CalcCrc32(damaged.data() + header.PackageOffset, header.CrcLength);
        package::EncodeLoaderHeader(header, damaged.data() + package::kLoaderHeaderOffset);
        return damaged;
    }

    static sim::Bytes Program(char tag, std::size_t size) {
        sim::Bytes bytes(size);
        // Repeats every 13 bytes, which compresses well. Tag '3' gives the byte values 51 to 63
        // and tag '6' gives 54 to 66, so the builds differ from their first byte on.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(tag + i % 13);
        return bytes;
    }

    explicit TwoBuildPackage(std::uint32_t detached = 0, std::size_t size64 = 90000,
                             std::uint8_t elevationMode = package::kElevationNoAdmin)
        : setup64(Program('6', size64)) {
        const package::LzmaSettings settings{3, 0, 2, 1u << 16};
        stubpack::LzmaRequest request;
        const sim::Bytes packed32 = *stubpack::CompressPayload(setup32, request, settings, nullptr);
        const sim::Bytes packed64 = *stubpack::CompressPayload(setup64, request, settings, nullptr);
        sim::TestPackage package;
        package.header.ElevationMode = elevationMode;
        package.header.LzmaProperties = stubpack::PackageProperties(request.form, settings);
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
            sim::WantedRecord want;
            want.firstLine = u"C:\\Users\\Public\\pkg dir\\pkg.exe: " + text;
            want.exitCode = 1620;
            want.milliseconds = 0;  // the clock stands still here
            EXPECT_EQ(sim::OnlyRecordMismatch(want), "");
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

// Who watches a run decides between a box and a record, never how the program starts: the
// elevation rules know "/silent" and "/s" alone. Each switch in several spellings, on a damaged
// package and on one whose program runs (64-bit Windows 10, a standard user, elevation mode
// runas, so that the two silent switches alone bring "runas").
TEST_F(MainSequenceTest, EachSwitchDecidesBoxOrRecordAndNeverTheElevation) {
    enum class Watch { kAttended, kPassive, kUnattended, kSilent };
    struct Case {
        const char16_t* parameters;
        Watch watch;
    };
    const Case cases[] = {
        {u"", Watch::kAttended},
        {u"/x", Watch::kAttended},
        {u"/quiet", Watch::kUnattended},
        {u"/QUIET", Watch::kUnattended},
        {u"/Quiet /x", Watch::kUnattended},
        {u"/q", Watch::kUnattended},
        {u"/Q", Watch::kUnattended},
        {u"/qn", Watch::kUnattended},
        {u"/qN", Watch::kUnattended},
        {u"/verysilent", Watch::kUnattended},
        {u"/VerySilent", Watch::kUnattended},
        {u"/suppressmsgboxes", Watch::kUnattended},
        {u"/SUPPRESSMSGBOXES", Watch::kUnattended},
        {u"/x /passive", Watch::kPassive},
        {u"/PASSIVE", Watch::kPassive},
        {u"/passive /qn", Watch::kUnattended},
        {u"/silent", Watch::kSilent},
        {u"/SiLeNt", Watch::kSilent},
        {u"/s", Watch::kSilent},
        {u"/S /quiet", Watch::kSilent},
        {u"/quiet:yes", Watch::kAttended},
        {u"-q", Watch::kAttended},
        {u"/qb", Watch::kAttended},
        {u"/qn+", Watch::kAttended},
        {u"quiet", Watch::kAttended},
        {u"\"/q \"", Watch::kAttended},
        {u"/passive:yes", Watch::kAttended},
    };
    const TwoBuildPackage package(0, 90000, package::kElevationRunAs);
    sim::Bytes damaged = package.file;
    damaged[damaged.size() - 50] ^= 0xFF;  // the CRC no longer matches
    for (const Case& c : cases) {
        for (bool fails : {true, false}) {
            for (bool standardError : {false, true}) {
                SCOPED_TRACE(Narrow(c.parameters) + (fails ? ", damaged" : ", intact") +
                             (standardError ? ", standard error" : ""));
                sim::Reset();
                sim::AddFile(windows().modulePath, fails ? damaged : package.file);
                sim::SetCommandLine(u"pkg.exe " + std::u16string(c.parameters));
                windows().standardErrorValid = standardError;
                windows().setupExitCode = 3010;
                const sim::Outcome outcome = sim::RunLoader();
                EXPECT_EQ(outcome.exitCode, fails ? 1620u : 3010u);
                const bool box = c.watch == Watch::kAttended;
                sim::WantedRecord want;
                if (fails) {
                    EXPECT_TRUE(windows().starts.empty());
                    const std::u16string text(
                        runtime::FatalMessageText(runtime::FatalMessage::kReadError));
                    ASSERT_EQ(windows().messageBoxes.size(), box ? 1u : 0u);
                    if (box) {
                        EXPECT_EQ(windows().messageBoxes[0].text, text);
                    }
                    want.firstLine = windows().modulePath + u": " + text;
                    want.exitCode = 1620;
                } else {
                    EXPECT_TRUE(windows().messageBoxes.empty());
                    ASSERT_EQ(windows().starts.size(), 1u);
                    const sim::StartRecord& start = windows().starts[0];
                    const bool silent = c.watch == Watch::kSilent;
                    EXPECT_FALSE(start.direct);
                    EXPECT_EQ(start.verb, silent ? u"runas" : u"open");
                    // Every parameter passed on as given, the record's switches included.
                    std::u16string given = u"\"C:\\Downloads\\pkg.exe\"";
                    if (*c.parameters != u'\0') given += u" " + std::u16string(c.parameters);
                    EXPECT_EQ(start.parameters, given + (silent ? u"" : u" /noadmin"));
                    want.type = sim::kInformationEvent;
                    want.firstLine = windows().modulePath + u": The setup program has ended.";
                    want.exitCode = 3010;
                    want.program64 = true;
                    want.elevated = silent;
                }
                if (box || (!fails && c.watch == Watch::kAttended)) {
                    EXPECT_TRUE(windows().eventRecords.empty());
                    EXPECT_TRUE(windows().standardErrorLines.empty());
                } else {
                    EXPECT_EQ(sim::OnlyRecordMismatch(want), "");
                }
            }
        }
    }
}

// The record's fields name the build that ran and how it was started; "Time taken" counts from
// the loader's start, over a clock that may wrap.
TEST_F(MainSequenceTest, TheRecordNamesTheBuildTheElevationAndTheTimeTaken) {
    struct Case {
        const char* why;
        bool windows64;
        std::uint32_t major;
        bool administrator;
        const char16_t* parameters;
        std::uint32_t detached;
        bool program64;
        bool elevated;
        const char16_t* text;
    };
    constexpr const char16_t* kEnded = u"The setup program has ended.";
    constexpr const char16_t* kDetached =
        u"The setup program has started (a detached package: not waited for).";
    const Case cases[] = {
        {"Windows 10, elevated: a direct start", true, 10, true, u"/q", 0, true, true, kEnded},
        {"Windows 10, /32, runas", true, 10, false, u"/s /32", 0, false, true, kEnded},
        {"Windows 10, a standard user", true, 10, false, u"/qn", 0, true, false, kEnded},
        {"32-bit Windows 7, a standard user", false, 6, false, u"/verysilent", 0, false, false,
         kEnded},
        {"XP: nothing is elevated", false, 5, true, u"/quiet", 0, false, false, kEnded},
        {"a detached package", true, 10, false, u"/passive", 1, true, false, kDetached},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        const TwoBuildPackage package(c.detached, 90000, package::kElevationRunAs);
        sim::AddFile(windows().modulePath, package.file);
        sim::SetCommandLine(u"pkg.exe " + std::u16string(c.parameters));
        windows().wow64.isWow64 = c.windows64;
        windows().version = {true, 2, c.major, c.major == 10 ? 0u : 1u};  // 10, 7 or XP
        windows().administrator.isMember = c.administrator;
        windows().setupExitCode = 1641;
        windows().tickCount = 0xFFFFFFFFu - 10;
        windows().tickStep = 7;
        const sim::Outcome outcome = sim::RunLoader();
        const std::uint32_t exitCode = c.detached != 0 ? 0u : 1641u;
        EXPECT_EQ(outcome.exitCode, exitCode);
        ASSERT_EQ(windows().starts.size(), 1u);
        ASSERT_EQ(windows().eventRecords.size(), 1u);
        sim::WantedRecord want;
        want.type = sim::kInformationEvent;
        want.firstLine = windows().modulePath + u": " + c.text;
        want.exitCode = exitCode;
        want.program64 = c.program64;
        want.elevated = c.elevated;
        // The clock, read at the start and again for the record, moves 7 ms at each look and
        // wraps during the run: the time taken is a few looks, never most of 49 days.
        const sim::ReadRecord record = sim::ReadBack(windows().eventRecords[0]);
        ASSERT_FALSE(record.fields.empty());
        const std::u16string& taken = record.fields.back().value;
        const unsigned long milliseconds = std::stoul(std::string(taken.begin(), taken.end()));
        EXPECT_GT(milliseconds, 0u);
        EXPECT_LT(milliseconds, 10000u);
        EXPECT_EQ(milliseconds % 7, 0u);
        EXPECT_EQ(sim::OnlyRecordMismatch(want), "");
    }
}

// A failed call's record carries its Windows error and the system's text for it; the box and
// the exit code stay as they are.
TEST_F(MainSequenceTest, AFailedCallsRecordCarriesItsWindowsErrorAndTheBoxDoesNot) {
    struct Case {
        const char* why;
        platform::StartAnswer start;
        std::uint32_t exitCode;
        const char16_t* cause;
    };
    const Case cases[] = {
        {"access denied", {false, 0, 5}, 5, u"error 5: Access is denied."},
        {"elevation declined",
         {false, 0, 1223},
         1223,
         u"error 1223: The operation was canceled by the user."},
        {"an error the system has no text for", {false, 0, 14099}, 14099, u"error 14099"},
        {"no error given", {false, 0, 0}, 1603, nullptr},
    };
    const TwoBuildPackage package;
    const std::u16string text(runtime::FatalMessageText(runtime::FatalMessage::kStartFailure));
    for (const Case& c : cases) {
        for (const char16_t* parameters : {u"", u"/quiet"}) {
            SCOPED_TRACE(std::string(c.why) + ", " + Narrow(parameters));
            sim::Reset();
            sim::AddFile(windows().modulePath, package.file);
            sim::SetCommandLine(u"pkg.exe " + std::u16string(parameters));
            windows().shellStartAnswer = c.start;
            windows().standardErrorValid = true;
            EXPECT_EQ(sim::RunLoader().exitCode, c.exitCode);
            if (*parameters == u'\0') {
                ASSERT_EQ(windows().messageBoxes.size(), 1u);
                EXPECT_EQ(windows().messageBoxes[0].text, text);
                EXPECT_TRUE(windows().eventRecords.empty());
                continue;
            }
            EXPECT_TRUE(windows().messageBoxes.empty());
            ASSERT_EQ(windows().eventRecords.size(), 1u);
            const sim::ReadRecord record = sim::ReadBack(windows().eventRecords[0]);
            EXPECT_EQ(record.firstLine, windows().modulePath + u": " + text);
            ASSERT_FALSE(record.fields.empty());
            if (c.cause == nullptr) {
                EXPECT_NE(record.fields[0].name, u"Cause");
            } else {
                EXPECT_EQ(record.fields[0].name, u"Cause");
                EXPECT_EQ(record.fields[0].value, c.cause);
            }
            sim::WantedRecord want;
            want.firstLine = record.firstLine;
            want.exitCode = c.exitCode;
            if (c.start.error != 0) want.windowsError = c.start.error;
            EXPECT_EQ(sim::OnlyRecordMismatch(want), "");
        }
    }
}

TEST_F(MainSequenceTest, TheDllSearchIsRestrictedBeforeAnythingElseAndItsAbsenceIsNoError) {
    for (bool available : {true, false}) {
        sim::Reset();
        windows().dllSearchRestrictionAvailable = available;
        TwoBuildPackage package;
        sim::AddFile(windows().modulePath, package.file);
        EXPECT_EQ(sim::RunLoader().exitCode, 0u);
        // The restriction is attempted once even where the system does not offer it; the run then
        // goes on as usual.
        EXPECT_EQ(windows().dllSearchRestrictions, 1);
        // The index of the simulated call at which the restriction was requested. 0 means that no
        // recorded call came before it.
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

// The progress window, on a package whose 64-bit build decodes in one call (it is kept whole,
// and its compressed bytes fit one piece) and reads back in three pieces.
class ProgressWindowTest : public SimulatedWindowsTest {
  protected:
    void SetUp() override {
        // The base class goes first, since it prepares the simulation that the file is then added
        // to.
        SimulatedWindowsTest::SetUp();
        sim::AddFile(windows().modulePath, Package().file);
    }
    static const TwoBuildPackage& Package() {
        // Built on first use and then shared by the tests of this fixture, which saves compressing
        // 600000 bytes for every case. It is const because a change would leak into later tests.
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
        {"a long run with /Quiet", u" /Quiet", 1000, false, false},
        {"a long run with /qn", u" /qn", 1000, false, false},
        {"a long passive run: the window shows", u" /passive", 1000, false, true},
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
        EXPECT_EQ(windows().inputStoppedAtClose, std::vector<bool>{true})
            << "the window still took input as it went";
        // The bar only moves forward, and ends full once the copy is proven.
        const std::vector<std::uint32_t>& positions = windows().progressPositions;
        ASSERT_FALSE(positions.empty());
        EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
        EXPECT_EQ(positions.back(), platform::kProgressBarRange);
        EXPECT_GE(windows().pumps, 5) << "the messages are handled between every piece";
    }
}

TEST_F(ProgressWindowTest, CancelAtAnyPieceStopsTheRunWithNoCopyAndNothingStarted) {
    struct Case {
        const char* why;
        int pump;  // the first pump that reports the cancel
        bool copyMade;
    };
    // Pumps: one per piece of the covered region, then the decoding, then three read back, then
    // one as the start is decided and one as the window stops taking input: a Cancel given after
    // the last piece is still waiting there.
    const Case cases[] = {
        {"while the CRC is checked", 0, false},   {"once the program is decoded", 1, true},
        {"while the copy is read back", 2, true}, {"at the last piece read back", 4, true},
        {"after the last piece", 5, true},        {"as the window stops taking input", 6, true},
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

// The own version information as stubpack writes it, with these strings.
std::u16string VersionResourceWith(std::vector<std::pair<std::u16string, std::u16string>> strings) {
    stubpack::VersionInfo info;
    info.fixed = stubpack::FixedFileInfo{};
    info.strings = std::move(strings);
    const auto built = stubpack::BuildVersionInfo(info);
    EXPECT_TRUE(built.ok());
    std::u16string words;
    for (std::size_t i = 0; i + 1 < built.value().size(); i += 2) {
        words.push_back(static_cast<char16_t>(built.value()[i] | built.value()[i + 1] << 8));
    }
    return words;
}

TEST_F(ProgressWindowTest, TheTitleIsTheAuthorsProductNameElseTheFileName) {
    struct Case {
        const char* why;
        std::optional<std::u16string> versionResource;
        std::u16string title;
    };
    const Case cases[] = {
        {"the author's product name",
         VersionResourceWith({{u"CompanyName", u"Acme"}, {u"ProductName", u"Acme Big Setup"}}),
         u"Acme Big Setup"},
        {"the loader's own version information",
         VersionResourceWith({{u"CompanyName", u"stub32 project"}, {u"ProductName", u"stub32"}}),
         u"pkg.exe"},
        {"version information without a product name",
         VersionResourceWith({{u"CompanyName", u"Acme"}}), u"pkg.exe"},
        {"a product name of spaces", VersionResourceWith({{u"ProductName", u"  "}}), u"pkg.exe"},
        {"a product name that only starts like the loader's",
         VersionResourceWith({{u"ProductName", u"stub32 tools"}}), u"stub32 tools"},
        {"no version information", std::nullopt, u"pkg.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        sim::AddFile(windows().modulePath, Package().file);
        windows().tickStep = 1000;
        windows().versionResource = c.versionResource;
        EXPECT_EQ(sim::RunLoader().exitCode, 0u);
        ASSERT_EQ(windows().progressWindows.size(), 1u);
        EXPECT_EQ(Narrow(windows().progressWindows[0].title), Narrow(c.title));
        EXPECT_EQ(windows().progressWindows[0].text, u"Preparing setup...");
    }
}

TEST_F(ProgressWindowTest, AFailureCloseTheWindowBeforeItsBox) {
    // Replaces the good package that SetUp placed at the same path. The damage shows only while
    // decoding, when the window is already open, so the error has a window to close.
    windows().files[windows().modulePath] = Package().WithDamagedProgram();
    windows().tickStep = 1000;
    EXPECT_EQ(sim::RunLoader().exitCode, 1620u);
    ASSERT_EQ(windows().progressWindows.size(), 1u);
    EXPECT_EQ(windows().windowOpenAtBox, std::vector<bool>{false});
}

}  // namespace
