#include "handoff/command_line/command_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/sim_fixture.h"

namespace {

using handoff::CommandLine;
using handoff::FileNameOf;
using handoff::FolderOf;
using handoff::SameSwitch;

constexpr char16_t kOwnPath[] = u"C:\\Downloads\\pkg.exe";

class CommandLineTest : public SimulatedWindowsTest {};

// The parameters after the program name, read one by one.
std::vector<std::u16string> ParametersOf(const CommandLine& commandLine) {
    std::vector<std::u16string> parameters;
    const int count = commandLine.ParameterCount();
    for (int i = 1; i <= count; ++i) parameters.push_back(commandLine.ParameterAt(i));
    return parameters;
}

// The program name test reuses this with the whole command line, program name included, in
// afterProgramName.
struct SplitCase {
    std::u16string afterProgramName;
    std::vector<std::u16string> parameters;
};

TEST(CommandLineSplit, SplitsByTheLoadersOwnRules) {
    const SplitCase cases[] = {
        {u"/s /temp \"C:\\My Files\"", {u"/s", u"/temp", u"C:\\My Files"}},
        {u"\"C:\\dir\\\" /s", {u"C:\\dir\\", u"/s"}},  // a backslash escapes nothing
        {u"a\"b c\"d", {u"ab cd"}},
        {u"a\"\"b", {u"ab"}},
        {u"\"\" /s \"\"", {u"/s"}},                              // empty quoted parameters vanish
        {u"/temp \"C:\\My Files", {u"/temp", u"C:\\My Files"}},  // an open quote runs to the end
        {u"x \"", {u"x"}},
        {u"x\ty", {u"x", u"y"}},
        {u"\"x\ty\"", {u"x\ty"}},
        {u"", {}},
        {u" \t\r\n ", {}},
        {u"a\x01"
         u"b\x1F"
         u"c",
         {u"a", u"b", u"c"}},          // every control character separates
        {u"a\u00A0b", {u"a\u00A0b"}},  // a no-break space is an ordinary character
        {u"\"\"\"\"x", {u"x"}},
        {u"  \"\"  \"\"  ", {}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(Narrow(c.afterProgramName));
        const CommandLine split(kOwnPath, u"\"C:\\Downloads\\pkg.exe\" " + c.afterProgramName);
        EXPECT_EQ(split.ParameterCount(), static_cast<int>(c.parameters.size()));
        EXPECT_EQ(ParametersOf(split), c.parameters);
        EXPECT_EQ(split.Parameters().size(), c.parameters.size() + 1);
        EXPECT_EQ(split.ParameterAt(static_cast<int>(c.parameters.size()) + 1), u"");
        EXPECT_EQ(split.ParameterAt(-1), u"");
    }
}

TEST(CommandLineSplit, TheProgramNameIsReadByTheSameRulesAndDropped) {
    const SplitCase cases[] = {
        // Unquoted with a space: the part after the space becomes parameter 1.
        {u"C:\\Program Files\\pkg.exe /s", {u"Files\\pkg.exe", u"/s"}},
        // Quoted and followed directly by text: the text belongs to the program name.
        {u"\"C:\\dir\\setup.exe\"/s", {}},
        {u"pkg.exe", {}},
        {u"", {}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(Narrow(c.afterProgramName));
        const CommandLine split(kOwnPath, c.afterProgramName);
        EXPECT_EQ(ParametersOf(split), c.parameters);
        EXPECT_EQ(split.OwnPath(), kOwnPath);
    }
}

TEST_F(CommandLineTest, IsReadFromTheSystemOnceAndKeptWhole) {
    std::u16string many = u"pkg.exe";
    for (int i = 0; i < 16000; ++i) many += u" x";
    sim::SetCommandLine(many + u" /s");
    const CommandLine commandLine = handoff::ReadCommandLine();
    EXPECT_EQ(commandLine.ParameterCount(), 16001);
    EXPECT_EQ(commandLine.ParameterAt(16001), u"/s");
    EXPECT_TRUE(commandLine.HasSilentSwitch());
    EXPECT_EQ(commandLine.SwitchedAttendance(), handoff::Attendance::kUnattended);
    EXPECT_EQ(commandLine.OwnPath(), windows().modulePath);
    // What the system reports later is not read again: every query answers from the value.
    windows().commandLine = u"pkg.exe /b";
    windows().modulePath = u"C:\\elsewhere.exe";
    EXPECT_EQ(commandLine.ParameterAt(1), u"x");
    EXPECT_TRUE(commandLine.HasSilentSwitch());
    EXPECT_EQ(commandLine.OwnPath(), u"C:\\Downloads\\pkg.exe");
    EXPECT_EQ(windows().commandLineReads, 1);
    EXPECT_EQ(windows().moduleNameCapacities.size(), 1u);
}

TEST_F(CommandLineTest, IndexZeroIsTheOwnPathNotTheProgramName) {
    windows().modulePath = u"C:\\Some Folder\\pkg.exe";
    for (const char16_t* commandLine : {u"pkg.exe /s", u"..\\x\\pkg", u""}) {
        sim::SetCommandLine(commandLine);
        EXPECT_EQ(handoff::ReadCommandLine().ParameterAt(0), u"C:\\Some Folder\\pkg.exe");
    }
    EXPECT_EQ(windows().moduleNameCapacities.front(), 261u);
}

TEST_F(CommandLineTest, AnOwnPathLongerThan260CharactersIsTakenWhole) {
    for (std::size_t length : {259u, 260u, 261u, 262u, 600u, 5000u, 32767u}) {
        SCOPED_TRACE(length);
        windows().modulePath = u"C:\\" + std::u16string(length - 3 - 8, u'd') + u"\\pkg.exe";
        ASSERT_EQ(windows().modulePath.size(), length);
        EXPECT_EQ(handoff::AskOwnPath(), windows().modulePath);
    }
}

TEST(SameSwitch, FoldsOnlyTheLettersAToZ) {
    struct Case {
        std::u16string a, b;
        bool same;
    };
    const Case cases[] = {
        {u"/silent", u"/SILENT", true},
        {u"/silent", u"/Silent", true},
        {u"/temp", u"/TEMP", true},
        {u"/s", u"/S", true},
        {u"", u"", true},
        {u"/s", u"/s ", false},
        {u"/s", u"/silent", false},
        {u"/temp", u"/temp2", false},
        {u"/\u00E4", u"/\u00C4", false},  // non-ASCII letters are not folded
        {u"/[", u"/{", false},            // nor punctuation 0x20 apart
        {u"/32", u"/32", true},
        {u"-s", u"/s", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.a) + " vs " + Narrow(c.b));
        EXPECT_EQ(SameSwitch(c.a, c.b), c.same);
        // The comparison must not depend on which side holds the capitals.
        EXPECT_EQ(SameSwitch(c.b, c.a), c.same);
    }
}

TEST(PathSplitting, CutsAtTheLastBackslashOnly) {
    struct Case {
        std::u16string path, folder, fileName;
    };
    const Case cases[] = {
        {u"C:\\dir\\x.exe", u"C:\\dir\\", u"x.exe"},
        {u"x.exe", u"", u"x.exe"},
        {u"C:\\dir\\", u"C:\\dir\\", u""},
        {u"\\\\server\\share\\x.exe", u"\\\\server\\share\\", u"x.exe"},
        {u"C:/dir/x.exe", u"", u"C:/dir/x.exe"},
        {u"C:x.exe", u"", u"C:x.exe"},
        {u"", u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.path));
        // The folder keeps its trailing backslash, so in each case folder and file name joined
        // give the path again.
        EXPECT_EQ(FolderOf(c.path), c.folder);
        EXPECT_EQ(FileNameOf(c.path), c.fileName);
    }
}

}  // namespace
