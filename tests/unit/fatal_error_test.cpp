#include "loader/fatal_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "checks/package_message.h"
#include "handoff/command_line/command_line.h"
#include "runtime/exit_codes.h"
#include "runtime/memory.h"
#include "tests/sim/event_record.h"
#include "tests/sim/test_package.h"
#include "tests/unit/sim_fixture.h"

namespace {

using runtime::FatalMessage;

class FatalErrorTest : public SimulatedWindowsTest {};

// The exit code an action ends with: returned, as the main sequence does, or passed to
// ExitProcess, as the run-time error does.
std::uint32_t ExitCodeOf(std::uint32_t (*action)()) {
    try {
        return action();
    } catch (const sim::ProcessExit& exit) {
        // The simulated ExitProcess cannot end the test program, so it throws; catching it here
        // lets the same expectation serve both ways of ending.
        return exit.exitCode;
    }
}

// The run-time error as the memory layer raises it for a request the heap refuses, shown as from
// a fixed code location, in a run whose command line is split (as it is from the start of the
// main sequence on).
std::uint32_t RunOutOfMemoryAt0040A1FC() {
    static std::optional<handoff::CommandLine> commandLine;
    commandLine = handoff::ReadCommandLine();
    runtime::SetOutOfMemoryReport(
        [](std::uintptr_t, const void* context) { loader::ShowRuntimeError(0x0040A1FC, context); });
    runtime::SetOutOfMemoryContext(&*commandLine);
    sim::State().allocationLimit = 0;
    runtime::AllocateBlock(1);
    ADD_FAILURE() << "a refused allocation returned";
    return 0;
}

TEST_F(FatalErrorTest, EachMessageShowsItsTextCaptionedWithTheOwnPathAndEndsWithItsCode) {
    struct Case {
        FatalMessage message;
        std::u16string text;
        std::uint32_t exitCode;
    };
    const Case cases[] = {
        {FatalMessage::kReadError,
         u"An error occurred while trying to read the setup package.  It has most likely been "
         u"damaged.  Please obtain a new copy from the vendor.",
         1620},
        {FatalMessage::kTruncated,
         u"The setup package has been truncated.  You most likely have an incomplete download.  "
         u"Try downloading it again.",
         38},
        {FatalMessage::kTemporaryCopy,
         u"An error occurred while trying to create a temporary copy of the setup package.  "
         u"Please make sure that you have sufficient access rights to this computer to install "
         u"software and that the Windows TEMP folder can be written to.  You can make this "
         u"installer use a different folder for its temporary files using the /temp command "
         u"line parameter followed by the path to a folder you can write to and run "
         u"applications from.",
         1632},
        {FatalMessage::kStartFailure,
         u"The temporary copy of the setup package could not be executed.  Your system may have "
         u"a software restriction policy in place that blocks executables in the temporary "
         u"files folder.  You can make this installer use a different folder for its temporary "
         u"files using the /temp command line parameter followed by the path to a folder you "
         u"can write to and run applications from.",
         1603},
    };
    // The blank in the folder name shows that the caption is the whole path, neither quoted nor
    // cut at the blank.
    windows().modulePath = u"C:\\Users\\Ann\\Down loads\\pkg.exe";
    for (const Case& c : cases) {
        // The state is not reset between cases, so without this the second case would find two
        // boxes and fail the count below.
        windows().messageBoxes.clear();
        EXPECT_EQ(EndOfStage(runtime::Fatal(c.message)), c.exitCode);
        ASSERT_EQ(windows().messageBoxes.size(), 1u);
        const sim::MessageBoxRecord& box = windows().messageBoxes[0];
        EXPECT_EQ(box.text, c.text);
        EXPECT_EQ(box.caption, u"C:\\Users\\Ann\\Down loads\\pkg.exe");
        EXPECT_EQ(box.style, 0x10u);  // MB_ICONERROR | MB_OK
        // These boxes carry UTF-16 text; the run-time error box is the one expected to be ANSI.
        EXPECT_FALSE(box.ansi);
    }
}

TEST_F(FatalErrorTest, WhereNobodyCanAnswerABoxEachMessageGoesToTheEventLogAndStandardError) {
    constexpr char16_t kOwnPath[] = u"C:\\Users\\Ann\\Down loads\\pkg.exe";
    struct Kind {
        const char* name;
        std::uint32_t (*show)();
        std::u16string text;  // as the box shows it
        std::uint32_t exitCode;
        bool ansi;
    };
    const Kind kinds[] = {
        {"built-in", [] { return EndOfStage(runtime::Fatal(FatalMessage::kTruncated)); },
         std::u16string(runtime::FatalMessageText(FatalMessage::kTruncated)), 38, false},
        {"package text",
         [] {
             sim::TestPackage package;
             const std::u16string stored = u"Not on %USER%.\r\nSorry.";
             package.data = sim::Utf16Bytes(stored);
             package.header.UnsupportedSystemMessage = {package.DataOffset(),
                                                        static_cast<std::uint16_t>(stored.size())};
             sim::AddFile(sim::State().modulePath, package.Build());
             const platform::Handle file = platform::OpenFileForReading(sim::State().modulePath);
             std::u16string text;
             const runtime::Stop stop =
                 checks::PackageMessage(file, package.header.UnsupportedSystemMessage,
                                        u"Windows 98", 1654, u"unused", text);
             return EndOfStage(stop, text);
         },
         u"Not on Windows 98.\r\nSorry.", 1654, false},
        {"run-time error", &RunOutOfMemoryAt0040A1FC, u"Runtime error 203 at 0040A1FC", 203, true},
    };
    struct Situation {
        const char* why;
        const char16_t* parameters;
        platform::WindowStationAnswer station;
        bool box;
        int stationAsks;  // a silent switch decides before user32 is needed
    };
    const Situation situations[] = {
        {"a user's desktop", u"/x", {true, true}, true, 1},
        {"session 0", u"/x", {true, false}, false, 1},
        {"window station unknown", u"", {false, false}, true, 1},
        {"/silent", u"/silent", {true, true}, false, 0},
        {"/S among others", u"/S /x", {true, true}, false, 0},
        {"/s in session 0", u"/s", {true, false}, false, 0},
        {"/silent:yes is no switch", u"/silent:yes", {true, true}, true, 1},
    };
    for (const Kind& kind : kinds) {
        for (const Situation& situation : situations) {
            for (bool standardError : {false, true}) {
                SCOPED_TRACE(std::string(kind.name) + ", " + situation.why +
                             (standardError ? ", standard error" : ""));
                sim::Reset();
                windows().modulePath = kOwnPath;
                sim::SetCommandLine(u"pkg.exe " + std::u16string(situation.parameters));
                windows().windowStation = situation.station;
                windows().standardErrorValid = standardError;
                EXPECT_EQ(ExitCodeOf(kind.show), kind.exitCode);
                EXPECT_EQ(windows().windowStationAsks, situation.stationAsks);
                if (situation.box) {
                    ASSERT_EQ(windows().messageBoxes.size(), 1u);
                    EXPECT_EQ(windows().messageBoxes[0].text, kind.text);
                    EXPECT_EQ(windows().messageBoxes[0].ansi, kind.ansi);
                    EXPECT_TRUE(windows().eventRecords.empty());
                    EXPECT_TRUE(windows().standardErrorLines.empty());
                    continue;
                }
                EXPECT_TRUE(windows().messageBoxes.empty());
                sim::WantedRecord want;
                // One first line: the text's line breaks as blanks, in the record as on
                // standard error; the fields follow it, line by line.
                want.firstLine = std::u16string(kOwnPath) + u": " + kind.text;
                std::replace(want.firstLine.begin(), want.firstLine.end(), u'\r', u' ');
                std::replace(want.firstLine.begin(), want.firstLine.end(), u'\n', u' ');
                want.exitCode = kind.exitCode;
                EXPECT_EQ(sim::OnlyRecordMismatch(want), "");
            }
        }
    }
}

// Without a second argument the same message ends with 1603, as the first test shows; the code
// given here replaces it.
TEST_F(FatalErrorTest, AStartFailureEndsWithTheCodeItIsGiven) {
    EXPECT_EQ(EndOfStage(runtime::Fatal(FatalMessage::kStartFailure, 1223)), 1223u);
    EXPECT_EQ(windows().messageBoxes.at(0).text.substr(0, 30), u"The temporary copy of the setu");
}

// The address is padded to eight digits: 0x0040A1FC keeps its two leading zeros.
TEST_F(FatalErrorTest, TheRuntimeErrorBoxNamesTheCodeLocationInUpperCaseHex) {
    EXPECT_EQ(ExitCodeOf(&RunOutOfMemoryAt0040A1FC), 203u);
    ASSERT_EQ(windows().messageBoxes.size(), 1u);
    EXPECT_EQ(windows().messageBoxes[0].text, u"Runtime error 203 at 0040A1FC");
    EXPECT_EQ(windows().messageBoxes[0].caption, u"Error");
    EXPECT_EQ(windows().messageBoxes[0].style, 0x00u);  // MB_OK, no icon
    EXPECT_TRUE(windows().messageBoxes[0].ansi);
}

TEST_F(FatalErrorTest, MemoryThatCannotBeHadEndsInTheRuntimeErrorBox) {
    windows().allocationLimit = 1000;
    runtime::SetOutOfMemoryReport(&loader::ShowRuntimeError);  // as the loader's entry does
    EXPECT_EQ(ExitCodeOf([]() -> std::uint32_t {
                  runtime::AllocateBlock(1001);
                  return 0;
              }),
              203u);
    void* block = runtime::AllocateBlock(600);  // within the limit
    runtime::FreeBlock(block);
    ASSERT_EQ(windows().messageBoxes.size(), 1u);
    EXPECT_EQ(windows().messageBoxes[0].text.substr(0, 21), u"Runtime error 203 at ");
    EXPECT_EQ(windows().messageBoxes[0].text.size(), 29u);
}

// Memory may run out in a run while the command line is being split. The report then knows no
// switch and no own path: only the window station decides, and the command line is not split
// again for it.
TEST_F(FatalErrorTest, ARuntimeErrorWhileTheCommandLineIsSplitKnowsNoSwitch) {
    struct Case {
        const char* why;
        platform::WindowStationAnswer station;
        bool box;
    };
    const Case cases[] = {
        {"a user's desktop", {true, true}, true},
        {"session 0", {true, false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        sim::SetCommandLine(u"pkg.exe /s");
        windows().windowStation = c.station;
        windows().memoryRunsOutForTheOwnPath = true;
        const sim::Outcome outcome = sim::RunLoader();
        EXPECT_EQ(outcome.exitCode, 203u);
        EXPECT_FALSE(outcome.returned);
        EXPECT_EQ(windows().commandLineReads, 1);
        EXPECT_EQ(windows().moduleNameCapacities.size(), 1u);
        EXPECT_EQ(windows().windowStationAsks, 1);
        if (c.box) {
            ASSERT_EQ(windows().messageBoxes.size(), 1u);
            EXPECT_EQ(windows().messageBoxes[0].text.substr(0, 21), u"Runtime error 203 at ");
            EXPECT_TRUE(windows().eventRecords.empty());
        } else {
            EXPECT_TRUE(windows().messageBoxes.empty());
            ASSERT_EQ(windows().eventRecords.size(), 1u);
            EXPECT_EQ(windows().eventRecords[0].substr(0, 21), u"Runtime error 203 at ");
        }
    }
}

TEST_F(FatalErrorTest, AFailingNewEndsInTheRuntimeErrorBoxOnceTheHandlerIsInstalled) {
    // What the run time calls when operator new finds no memory for a text or a container.
    std::set_new_handler(nullptr);
    // The report is set before the handler is installed, so that the handler has a box to end in
    // when it is called.
    runtime::SetOutOfMemoryReport(&loader::ShowRuntimeError);
    runtime::InstallOutOfMemoryHandler();
    std::new_handler handler = std::get_new_handler();
    ASSERT_NE(handler, nullptr);
    // Taken out again before the call, so that the simulated handler does not stay in place for
    // the allocations of the test program itself.
    std::set_new_handler(nullptr);
    try {
        handler();
        // A new handler that returns makes operator new try again, which would loop for as long as
        // memory stays short; it has to leave by ending the process.
        ADD_FAILURE() << "the handler returned";
    } catch (const sim::ProcessExit& exit) {
        EXPECT_EQ(exit.exitCode, 203u);
    }
    ASSERT_EQ(windows().messageBoxes.size(), 1u);
    EXPECT_EQ(windows().messageBoxes[0].caption, u"Error");
    EXPECT_EQ(windows().exitProcessCalls, std::vector<std::uint32_t>{203u});
}

TEST_F(FatalErrorTest, ACancelShowsNothingClosesTheWindowAndEndsWith1602) {
    // Watched, nothing is recorded; a passive run, which shows the window too, records the
    // cancel as information.
    for (const char16_t* parameters : {u"", u"/passive"}) {
        SCOPED_TRACE(Narrow(parameters));
        sim::Reset();
        sim::SetCommandLine(u"pkg.exe " + std::u16string(parameters));
        ASSERT_TRUE(platform::OpenProgressWindow(u"pkg.exe", u"Preparing setup..."));
        EXPECT_EQ(EndOfStage(runtime::Cancelled()), 1602u);
        EXPECT_TRUE(windows().messageBoxes.empty());
        EXPECT_FALSE(windows().progressWindowOpen);
        if (*parameters == u'\0') {
            EXPECT_TRUE(windows().eventRecords.empty());
            continue;
        }
        sim::WantedRecord want;
        want.type = sim::kInformationEvent;
        want.firstLine = windows().modulePath + u": The run was cancelled.";
        want.exitCode = 1602;
        EXPECT_EQ(sim::OnlyRecordMismatch(want), "");
    }
}

// The event log takes at most 31,839 characters in one string. A longer record loses the end of
// its first line, never half a surrogate pair and never a field, and the cut is marked; standard
// error gets the whole text. The text is the longest a package holds, its line breaks and a
// pair placed around the cut.
TEST_F(FatalErrorTest, ARecordTooLongForTheEventLogIsCutWithAMarkAndStandardErrorKeepsItAll) {
    constexpr std::size_t kLimit = 31839;
    const std::u16string kMark = u"[...]";
    const auto runWith = [&](const std::u16string& text) {
        sim::Reset();
        sim::SetCommandLine(u"pkg.exe /quiet");
        windows().standardErrorValid = true;
        EXPECT_EQ(EndOfStage(runtime::PackageText(1654), text), 1654u);
        EXPECT_TRUE(windows().messageBoxes.empty());
        EXPECT_EQ(windows().eventRecords.size(), 1u);
    };
    const std::u16string prefix = windows().modulePath + u": ";
    // The record's fields, as a short text has them: the same after any cut.
    runWith(u"short");
    const std::u16string fields = windows().eventRecords.at(0).substr(prefix.size() + 5);
    ASSERT_EQ(sim::ReadBack(windows().eventRecords[0]).fields.size(), 2u);
    // The longest first line that fits whole.
    const std::size_t fitting = kLimit - fields.size() - prefix.size();

    struct Case {
        const char* why;
        std::size_t length;
        std::size_t highSurrogateAt;  // npos: none
        std::size_t kept;             // how much of the text the event keeps; npos: all
    };
    constexpr std::size_t kAll = std::u16string::npos;
    const std::size_t cutAt = fitting - kMark.size();
    const Case cases[] = {
        {"a text that just fits", fitting, kAll, kAll},
        {"one unit more", fitting + 1, kAll, cutAt},
        {"the longest text", 65535, kAll, cutAt},
        {"a pair across the cut", 65535, cutAt - 1, cutAt - 1},
        {"a pair right before the cut", 65535, cutAt - 2, cutAt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::u16string text(c.length, u'x');
        for (std::size_t i = 0; i < c.length; i += 1000) text[i] = i % 2000 == 0 ? u'\r' : u'\n';
        for (std::size_t i = 1; i < c.length; i += 997)
            text[i] = static_cast<char16_t>(u'a' + i % 26);
        if (c.highSurrogateAt != kAll) {
            text[c.highSurrogateAt] = 0xD83D;
            text[c.highSurrogateAt + 1] = 0xDE00;
        }
        runWith(text);
        std::u16string oneLine = text;
        std::replace(oneLine.begin(), oneLine.end(), u'\r', u' ');
        std::replace(oneLine.begin(), oneLine.end(), u'\n', u' ');
        const std::u16string& record = windows().eventRecords.at(0);
        const std::u16string kept = c.kept == kAll ? oneLine : oneLine.substr(0, c.kept) + kMark;
        EXPECT_EQ(record.size(), prefix.size() + kept.size() + fields.size());
        EXPECT_LE(record.size(), kLimit);
        EXPECT_TRUE(record == prefix + kept + fields) << "the record is not the text's start, "
                                                         "the mark and the fields";
        // Standard error: the whole first line, then the same fields.
        ASSERT_FALSE(windows().standardErrorLines.empty());
        EXPECT_TRUE(windows().standardErrorLines[0] == prefix + oneLine);
        sim::WantedRecord want;
        want.type = sim::kErrorEvent;
        want.firstLine = prefix + kept;
        want.exitCode = 1654;
        want.standardErrorFirstLine = prefix + oneLine;
        EXPECT_EQ(sim::OnlyRecordMismatch(want), "");
    }
}

}  // namespace
