#include "handoff/launch.h"

#include <gtest/gtest.h>

#include "loader/fatal_error.h"
#include "tests/unit/sim_fixture.h"

namespace {

using handoff::LaunchSetupProgram;

constexpr char16_t kCopy[] = u"C:\\Temp\\pkg.exe";

class LaunchTest : public SimulatedWindowsTest {
  protected:
    // The base SetUp runs first, so that the copy is added to the state it prepares.
    void SetUp() override {
        SimulatedWindowsTest::SetUp();
        sim::AddFile(kCopy, {'M', 'Z'});
    }

    std::uint32_t Launch(std::uint32_t major, std::uint8_t elevationMode,
                         std::uint32_t detached = 0) {
        platform::OwnedFile guard(platform::OpenFileForReading(kCopy));
        const runtime::Outcome<std::uint32_t> launch =
            LaunchSetupProgram(handoff::ReadCommandLine(), added, kCopy, std::move(guard), major,
                               elevationMode, detached, copyStays);
        if (!launch.stop) return launch.value;
        const std::uint32_t exitCode = EndOfStage(launch.stop);
        const runtime::FatalMessage expected = exitCode == 1632
                                                   ? runtime::FatalMessage::kTemporaryCopy
                                                   : runtime::FatalMessage::kStartFailure;
        EXPECT_EQ(windows().messageBoxes.at(0).text, runtime::FatalMessageText(expected));
        EXPECT_EQ(windows().messageBoxes.at(0).style, 0x10u);
        failedStart = exitCode != 1632;
        return exitCode;
    }

    bool failedStart = false;
    bool copyStays = false;
    std::u16string added;  // the package's parameters the launch puts before the run's
};

TEST_F(LaunchTest, ParametersAreThePackagePathAndEveryParameterRequotedWhereItWouldSplit) {
    struct Case {
        std::u16string parameters;
        std::u16string setupParameters;
    };
    const Case cases[] = {
        {u"", u"\"C:\\Downloads\\pkg.exe\""},
        {u"/s \"C:\\My Files\"", u"\"C:\\Downloads\\pkg.exe\" /s \"C:\\My Files\""},
        {u"/temp D:\\x /32 /silent", u"\"C:\\Downloads\\pkg.exe\" /temp D:\\x /32 /silent"},
        {u"\"\" x\"y z\"", u"\"C:\\Downloads\\pkg.exe\" \"xy z\""},
        // A tab or any other control character separates as a space does.
        {u"\"a\tb\"", u"\"C:\\Downloads\\pkg.exe\" \"a\tb\""},
        {u"\"a\x01\" \"\x1F\" \"a\r\nb\"",
         u"\"C:\\Downloads\\pkg.exe\" \"a\x01\" \"\x1F\" \"a\r\nb\""},
        {u"a\u00A0b", u"\"C:\\Downloads\\pkg.exe\" a\u00A0b"},  // an ordinary character
        // Backslashes stay as they are, a trailing one before the closing quote included.
        {u"C:\\dir\\ \"C:\\My Files\\\"",
         u"\"C:\\Downloads\\pkg.exe\" C:\\dir\\ \"C:\\My Files\\\""},
        {u"\\\\server\\x\\\\", u"\"C:\\Downloads\\pkg.exe\" \\\\server\\x\\\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.parameters));
        sim::SetCommandLine(u"\"C:\\Downloads\\pkg.exe\" " + c.parameters);
        EXPECT_EQ(handoff::BuildSetupParameters(handoff::ReadCommandLine()), c.setupParameters);
    }
}

TEST_F(LaunchTest, ALineLongerThanWindowsTakesIsNeverStarted) {
    // The new process's line: "COPY" and a blank, then the parameters; for the shell start
    // those it passes on, " /noadmin" included. With its NUL it may take 32,767 characters.
    const std::u16string packagePath = u"\"C:\\Downloads\\pkg.exe\" ";
    // The prefix is 18 characters for the quoted copy and its blank plus 23 for the quoted package
    // path and its blank, 41 in all.
    const std::u16string linePrefix = u"\"" + std::u16string(kCopy) + u"\" " + packagePath;
    struct Case {
        const char* why;
        bool direct;
        std::size_t lineLength;
        bool starts;
    };
    const Case cases[] = {
        {"direct, at the limit", true, 32766, true},
        {"direct, one over", true, 32767, false},
        {"shell, at the limit", false, 32766, true},
        {"shell, one over, by \" /noadmin\" too", false, 32767, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        sim::AddFile(kCopy, {'M', 'Z'});
        const std::size_t appended = c.direct ? 0 : std::u16string_view(u" /noadmin").size();
        // Pads the line to the exact length wanted. At the limit a direct start gets 32766 - 41 =
        // 32725 fill characters; a shell start gets 9 fewer, because " /noadmin" is added later
        // and has to fit too.
        const std::size_t fill = c.lineLength - linePrefix.size() - appended;
        sim::SetCommandLine(packagePath + std::u16string(fill, u'x'));
        failedStart = false;
        // Major version 5 leads to a direct start and 10, without administrator rights, to a shell
        // start.
        const std::uint32_t exitCode = Launch(c.direct ? 5 : 10, 2);
        if (c.starts) {
            ASSERT_EQ(windows().starts.size(), 1u);
            const sim::StartRecord& start = windows().starts[0];
            // A shell start records file and parameters separately, so 3 is added for the two
            // quotes around the file and the blank behind it.
            EXPECT_EQ(c.direct ? start.commandLine.size()
                               : 3 + start.file.size() + start.parameters.size(),
                      c.lineLength);
            EXPECT_EQ(exitCode, 0u);
        } else {
            EXPECT_TRUE(failedStart);
            EXPECT_EQ(exitCode, 206u);  // ERROR_FILENAME_EXCED_RANGE
            // The length is checked before anything is started, and the copy stays on disk.
            EXPECT_TRUE(windows().starts.empty());
            EXPECT_TRUE(sim::FileExists(kCopy));
            EXPECT_TRUE(windows().handles.empty()) << "the copy is still held open";
        }
    }
}

TEST_F(LaunchTest, ThePackagePathOnAMappedDriveIsPassedInNetworkForm) {
    windows().modulePath = u"Z:\\pkg.exe";
    windows().universalNames[u"Z:\\pkg.exe"] = {0, u"\\\\server\\share\\pkg.exe"};
    sim::SetCommandLine(u"pkg.exe /x");
    EXPECT_EQ(Launch(5, 0), 0u);
    ASSERT_EQ(windows().starts.size(), 1u);
    EXPECT_EQ(windows().starts[0].commandLine,
              u"\"C:\\Temp\\pkg.exe\" \"\\\\server\\share\\pkg.exe\" /x");
    // Only the parameter changes to the network form; the current folder is still taken from the
    // path as the loader was started.
    EXPECT_EQ(windows().starts[0].currentFolder, u"Z:\\");  // the drive-letter form

    // No drive letter, or a failed query: the path unchanged.
    EXPECT_EQ(handoff::UniversalPathOf(u"\\\\s\\share\\pkg.exe"), u"\\\\s\\share\\pkg.exe");
    EXPECT_EQ(handoff::UniversalPathOf(u"C:\\local\\pkg.exe"), u"C:\\local\\pkg.exe");
    // A single character has no colon to look at, so it must be returned without reading further.
    EXPECT_EQ(handoff::UniversalPathOf(u"Z"), u"Z");
}

// The query is skipped only for the four types known to be local: removable, fixed, CD-ROM and RAM
// disk. Anything else, an unknown value such as 7 included, is asked about.
TEST_F(LaunchTest, AsksForTheNetworkFormOnlyWhereTheDriveIsNotLocal) {
    struct Case {
        std::uint32_t driveType;
        bool asked;
    };
    const Case cases[] = {
        {platform::kDriveUnknown, true},    {platform::kDriveNoRootFolder, true},
        {platform::kDriveRemovable, false}, {platform::kDriveFixed, false},
        {platform::kDriveRemote, true},     {platform::kDriveCdRom, false},
        {platform::kDriveRamDisk, false},   {7, true},  // a type this loader does not know
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driveType);
        windows().universalNames.clear();
        // This loop does not reset the simulation, so the counter has to be cleared by hand for
        // each case.
        windows().universalNameAsks = 0;
        // The type is stored under the capital letter while the path uses a small one, so the case
        // of the drive letter must not matter.
        windows().driveTypes[u'Y'] = c.driveType;
        windows().universalNames[u"y:\\pkg.exe"] = {0, u"\\\\server\\share\\pkg.exe"};
        EXPECT_EQ(handoff::UniversalPathOf(u"y:\\pkg.exe"),
                  c.asked ? u"\\\\server\\share\\pkg.exe" : u"y:\\pkg.exe");
        EXPECT_EQ(windows().universalNameAsks, c.asked ? 1 : 0);
    }
}

TEST_F(LaunchTest, TheNetworkFormIsAskedInto2000BytesAndOneLongerLeavesTheDriveLetterPath) {
    // 2,000 bytes hold the record's pointer and a name of 997 code units with its NUL.
    const std::u16string fits = u"\\\\server\\" + std::u16string(997 - 9, u'a');
    const std::u16string tooLong = fits + u"a";
    ASSERT_EQ(fits.size(), 997u);
    windows().driveTypes[u'Z'] = platform::kDriveRemote;
    windows().universalNames[u"Z:\\fits.exe"] = {0, fits};
    windows().universalNames[u"Z:\\long.exe"] = {0, tooLong};
    EXPECT_EQ(handoff::UniversalPathOf(u"Z:\\fits.exe"), fits);
    EXPECT_EQ(handoff::UniversalPathOf(u"Z:\\long.exe"), u"Z:\\long.exe");
    EXPECT_EQ(windows().universalNameBuffers, (std::vector<std::uint32_t>{2000, 2000}));
}

TEST_F(LaunchTest, ChoosesTheStartByVersionRightsSilentSwitchAndElevationMode) {
    struct Case {
        const char* why;
        std::uint32_t major;
        bool administrator;
        const char16_t* parameters;
        std::uint8_t elevationMode;
        bool direct;
        const char16_t* verb;
        bool noAdmin;
        int administratorAsks;
    };
    const Case cases[] = {
        {"XP, administrator", 5, true, u"", 1, true, u"", false, 0},
        {"XP, standard user, silent", 5, false, u"/s", 1, true, u"", false, 0},
        {"version query failed", 0, false, u"", 2, true, u"", false, 0},
        {"Vista+, elevated", 6, true, u"", 2, true, u"", false, 1},
        {"Vista+, elevated, silent", 10, true, u"/silent", 1, true, u"", false, 1},
        {"not elevated, not silent, mode 0", 10, false, u"", 0, false, u"open", true, 1},
        {"not elevated, not silent, mode 1", 10, false, u"", 1, false, u"open", true, 1},
        {"not elevated, not silent, mode 2", 6, false, u"", 2, false, u"open", true, 1},
        {"not elevated, /S, mode 1", 10, false, u"/S", 1, false, u"runas", false, 1},
        {"not elevated, /SILENT, mode 2", 10, false, u"x /SILENT", 2, false, u"open", true, 1},
        {"not elevated, /s, mode 0", 10, false, u"/s y", 0, false, u"open", false, 1},
        {"not elevated, /s, mode 3", 10, false, u"/s", 3, false, u"open", false, 1},
        {"not elevated, /s, mode 255", 10, false, u"/s", 255, false, u"open", false, 1},
        {"/silent:yes is no switch", 10, false, u"/silent:yes", 1, false, u"open", true, 1},
        {"-s is no switch", 10, false, u"-s", 1, false, u"open", true, 1},
        {"/s with a blank is no switch", 10, false, u"\"/s \"", 1, false, u"open", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        sim::AddFile(kCopy, {'M', 'Z'});
        windows().administrator.isMember = c.administrator;
        sim::SetCommandLine(u"\"C:\\Downloads\\pkg.exe\" " + std::u16string(c.parameters));
        const std::u16string setupParameters =
            handoff::BuildSetupParameters(handoff::ReadCommandLine());
        EXPECT_EQ(Launch(c.major, c.elevationMode), 0u);
        ASSERT_EQ(windows().starts.size(), 1u);
        const sim::StartRecord& start = windows().starts[0];
        EXPECT_EQ(start.direct, c.direct);
        EXPECT_EQ(windows().administratorAsks, c.administratorAsks);
        if (c.direct) {
            EXPECT_EQ(start.commandLine, u"\"C:\\Temp\\pkg.exe\" " + setupParameters);
            EXPECT_EQ(start.currentFolder, u"C:\\Downloads\\");
        } else {
            EXPECT_EQ(start.verb, c.verb);
            EXPECT_EQ(start.file, u"C:\\Temp\\pkg.exe");
            EXPECT_EQ(start.parameters, setupParameters + (c.noAdmin ? u" /noadmin" : u""));
        }
        // Held open against writers during the start, then released; waited for and deleted;
        // the program's handles (process, and the direct start's thread) are closed.
        EXPECT_EQ(start.openForReading, std::vector<std::u16string>{kCopy});
        EXPECT_TRUE(windows().handles.empty());
        EXPECT_EQ(windows().waits.size(), 1u);
        EXPECT_EQ(windows().deletes, std::vector<std::u16string>{kCopy});
        EXPECT_FALSE(sim::FileExists(kCopy));
        EXPECT_FALSE(copyStays);
        EXPECT_EQ(windows().closes.size(), c.direct ? 3u : 2u);
        // The hold stays while the program runs, so that nobody can swap the file it may
        // start again; a direct start runs only once resumed.
        EXPECT_EQ(windows().heldDuringWaits, std::vector<std::u16string>{kCopy});
        EXPECT_EQ(start.suspended, c.direct);
        EXPECT_EQ(windows().resumes, c.direct ? 1 : 0);
    }
}

// Each answer has a different one of its four flags false. One false flag is enough for a no, so a
// failed query can never count as administrator rights.
TEST_F(LaunchTest, AnyFailureOfTheMembershipTestCountsAsNoAdministrator) {
    const platform::AdministratorAnswer answers[] = {{false, true, true, true},
                                                     {true, false, true, true},
                                                     {true, true, false, true},
                                                     {true, true, true, false}};
    for (const auto& answer : answers) {
        sim::Reset();
        windows().administrator = answer;
        EXPECT_FALSE(handoff::IsAdministrator());
    }
    windows().administrator = {true, true, true, true};
    EXPECT_TRUE(handoff::IsAdministrator());
}

TEST_F(LaunchTest, TheLoaderEndsWithTheSetupProgramsExitCode) {
    for (bool direct : {true, false}) {
        sim::Reset();
        sim::AddFile(kCopy, {'M', 'Z'});
        windows().setupExitCode = 7;
        EXPECT_EQ(Launch(direct ? 5 : 10, 2), 7u);
        EXPECT_FALSE(sim::FileExists(kCopy)) << "the copy was not deleted after a failure code";
    }
    sim::Reset();
    sim::AddFile(kCopy, {'M', 'Z'});
    // The program did run, but its exit code can't be read, so 1603 stands in for it, as it does
    // for a failed start without an error code.
    windows().exitCodeAvailable = false;
    EXPECT_EQ(Launch(10, 2), 1603u);
}

TEST_F(LaunchTest, ADetachedPackageReturnsRightAfterTheStartAndLeavesTheCopy) {
    for (std::uint32_t major : {5u, 10u}) {
        sim::Reset();
        sim::AddFile(kCopy, {'M', 'Z'});
        windows().setupExitCode = 9;
        EXPECT_EQ(Launch(major, 2, 123456), 0u);
        EXPECT_EQ(windows().starts.size(), 1u);
        EXPECT_TRUE(windows().handles.empty()) << "the program's handles are still open";
        EXPECT_TRUE(windows().waits.empty());
        EXPECT_TRUE(windows().deletes.empty());
        EXPECT_TRUE(sim::FileExists(kCopy));
        EXPECT_TRUE(copyStays);
    }
}

TEST_F(LaunchTest, AFailedStartShowsTheMessageEndsWithItsErrorAndKeepsTheCopy) {
    struct Case {
        const char* why;
        std::uint32_t major;
        std::uint32_t error;
        std::uint32_t exitCode;
    };
    const Case cases[] = {
        {"direct, access denied", 5, 5, 5},
        {"shell, elevation declined", 10, 1223, 1223},
        {"shell, no error given", 10, 0, 1603},
        {"direct, no error given", 5, 0, 1603},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        sim::AddFile(kCopy, {'M', 'Z'});
        windows().directStartAnswer = {false, 0, c.error};
        windows().shellStartAnswer = {false, 0, c.error};
        failedStart = false;
        EXPECT_EQ(Launch(c.major, 1), c.exitCode);
        EXPECT_TRUE(failedStart);
        EXPECT_TRUE(sim::FileExists(kCopy));
        EXPECT_TRUE(copyStays);
        EXPECT_TRUE(windows().waits.empty());
        EXPECT_TRUE(windows().handles.empty()) << "the copy is still held open";
    }
}

TEST_F(LaunchTest, ADirectStartRunsOnlyWhenItsImageIsTheHeldFile) {
    struct Case {
        const char* why;
        void (*inject)(sim::Windows&);
        std::uint32_t exitCode;
    };
    const Case cases[] = {
        {"the held file", [](sim::Windows&) {}, 7},
        {"another file by that path", [](sim::Windows& w) { w.imageIsAnother = true; }, 1632},
        {"another file by that path, its path renamed back since",
         [](sim::Windows& w) { w.imageRenamedBack = true; }, 1632},
        // Before Windows 7 the image is named, and the file at that name compared: its volume
        // too, as files of two volumes may have the same index.
        {"by its name: the held file", [](sim::Windows& w) { w.imageMappingMissing = true; }, 7},
        {"by its name: another file",
         [](sim::Windows& w) {
             w.imageMappingMissing = true;
             w.imageIsAnother = true;
         },
         1632},
        {"by its name: the held copy's index on another volume",
         [](sim::Windows& w) {
             w.imageMappingMissing = true;
             w.imageOnOtherVolume = true;
         },
         1632},
        {"by its name: an image that cannot be named",
         [](sim::Windows& w) {
             w.imageMappingMissing = true;
             w.imageUnknown = true;
         },
         1632},
        // Before Vista nothing names a process's image: the pins alone are the proof.
        {"no call to ask",
         [](sim::Windows& w) {
             w.imageMappingMissing = true;
             w.imageQueryMissing = true;
         },
         7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        sim::AddFile(kCopy, {'M', 'Z'});
        windows().setupExitCode = 7;
        c.inject(windows());
        EXPECT_EQ(Launch(5, 2), c.exitCode);
        ASSERT_EQ(windows().starts.size(), 1u);
        EXPECT_TRUE(windows().starts[0].suspended);
        const bool runs = c.exitCode == 7;
        EXPECT_EQ(windows().resumes, runs ? 1 : 0);
        EXPECT_EQ(windows().endedProcesses,
                  runs ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{1632});
        EXPECT_EQ(windows().waits.size(), runs ? 1u : 0u);
        EXPECT_FALSE(sim::FileExists(kCopy)) << "a copy that did not prove itself is deleted";
        EXPECT_FALSE(copyStays);
        EXPECT_TRUE(windows().handles.empty());
    }
    // A thread that cannot be resumed: the program is ended and the start has failed.
    sim::Reset();
    sim::AddFile(kCopy, {'M', 'Z'});
    windows().resumeFails = true;
    failedStart = false;
    EXPECT_EQ(Launch(5, 2), 1603u);
    EXPECT_TRUE(failedStart);
    EXPECT_EQ(windows().endedProcesses.size(), 1u);
    EXPECT_TRUE(copyStays);
    EXPECT_TRUE(windows().handles.empty());
}

TEST_F(LaunchTest, TheCopysOwnProcessesAreWaitedForWithTheHoldAndOthersAreNot) {
    using Running = sim::Windows::RunningProcess;
    struct Case {
        const char* why;
        std::vector<Running> processes;
        bool imageQueryMissing;
        std::size_t pauses;  // of kCopyProcessPollMs each, until none runs the copy
    };
    const Case cases[] = {
        {"none", {}, false, 0},
        // The setup program started its own file again and ended: the second runs on.
        {"the copy started again", {{kCopy, true, 3}}, false, 3},
        {"one ending as the next starts", {{kCopy, true, 2}, {kCopy, true, 4}}, false, 4},
        // Started by the elevation service for another account, say: it cannot be asked.
        {"one of its name that cannot be asked", {{u"C:\\Other\\PKG.EXE", false, 2}}, false, 2},
        // Before Vista no process's image can be named: every one of its name counts.
        {"no call to name an image", {{u"C:\\Other\\pkg.exe", true, 2}}, true, 2},
        {"another file of its name", {{u"C:\\Other\\pkg.exe", true, 5}}, false, 0},
        {"another program", {{u"C:\\Program Files\\App\\app.exe", true, 5}}, false, 0},
        {"more of its name than one listing names",
         std::vector<Running>(platform::kNamedProcessCapacity + 1,
                              {u"C:\\Other\\pkg.exe", true, 1}),
         false, 1},
    };
    for (const bool direct : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.why) + (direct ? ", direct" : ", shell"));
            sim::Reset();
            sim::AddFile(kCopy, {'M', 'Z'});
            sim::AddFile(u"C:\\Other\\pkg.exe", {'M', 'Z'});
            windows().setupExitCode = 7;
            windows().processes = c.processes;
            windows().imageQueryMissing = c.imageQueryMissing;
            // The exit code is the first process's, whatever runs after it.
            EXPECT_EQ(Launch(direct ? 5 : 10, 2), 7u);
            EXPECT_EQ(windows().pauses, std::vector<std::uint32_t>(c.pauses, 100));
            ASSERT_EQ(windows().heldAtListings.size(), c.pauses + 1);
            for (const std::vector<std::u16string>& held : windows().heldAtListings) {
                EXPECT_EQ(held, std::vector<std::u16string>{kCopy}) << "the hold went early";
            }
            EXPECT_FALSE(sim::FileExists(kCopy));
            EXPECT_FALSE(copyStays);
        }
    }
    // Without a process list nothing is known to run the copy: the wait ends as the first
    // process does.
    sim::Reset();
    sim::AddFile(kCopy, {'M', 'Z'});
    windows().processListFails = true;
    windows().processes = {{kCopy, true, 3}};
    EXPECT_EQ(Launch(5, 2), 0u);
    EXPECT_EQ(windows().processListings, 1);
    EXPECT_TRUE(windows().pauses.empty());
    // A detached start looks for none: the loader ends right after the start, as it did.
    sim::Reset();
    sim::AddFile(kCopy, {'M', 'Z'});
    windows().processes = {{kCopy, true, 3}};
    EXPECT_EQ(Launch(10, 2, 123456), 0u);
    EXPECT_EQ(windows().processListings, 0);
    EXPECT_TRUE(copyStays);
}

TEST_F(LaunchTest, TheCurrentFolderIsTheSetupProgramsAndTakenOutOfItsDllSearchBeforeTheStart) {
    for (const std::uint32_t major : {5u, 10u}) {
        SCOPED_TRACE(major);
        sim::Reset();
        sim::AddFile(kCopy, {'M', 'Z'});
        EXPECT_EQ(Launch(major, 2), 0u);
        ASSERT_EQ(windows().starts.size(), 1u);
        // Asked once, before the one start, whichever start it is.
        EXPECT_EQ(windows().currentFolderLeftOutAtStarts, std::vector<std::size_t>{0});
        if (major == 5) {
            EXPECT_EQ(windows().starts[0].currentFolder, u"C:\\Downloads\\");
        }
    }
}

}  // namespace
