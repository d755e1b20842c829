/*
 * Checks where the temporary copy of the setup program goes, what it is called and when it is
 * refused. Write runs the whole path: choose the folder from the command line, create the copy
 * under a free name, write the bytes, prove that the file still holds them. It gives the copy's
 * path, or a marker after checking the error box. The simulated disk, its faults and the command
 * line are set before Write, and its records of files, handles and deletes are read afterwards.
 */
#include "extract/temporary_copy.h"

#include <gtest/gtest.h>

#include <optional>

#include "handoff/command_line.h"
#include "loader/fatal_error.h"
#include "tests/unit/sim_fixture.h"

namespace {

const sim::Bytes kSetup{'s', 'e', 't', 'u', 'p', ' ', 'p', 'r', 'o', 'g', 'r', 'a', 'm'};

class TemporaryCopyTest : public SimulatedWindowsTest {
  protected:
    void SetUp() override {
        // The base must come first: its reset would wipe the files and folders added below.
        // Creating a copy fails in a folder that does not exist, so the ones the cases name are
        // set up here.
        SimulatedWindowsTest::SetUp();
        sim::AddFile(u"C:\\Downloads\\pkg.exe", {'M', 'Z'});
        sim::AddFolder(u"D:\\Work");
        sim::AddFolder(u"D:\\A");
        sim::AddFolder(u"D:\\B");
        sim::AddFolder(u"C:\\My Files");
        sim::AddFolder(u"C:\\Temp\\/silent");
    }

    // Creates the copy, writes `setup` into it (as the decoding does, failing as it does on a
    // short write) and proves it; returns its path, or "<message>" with the box's exit code
    // checked.
    std::u16string Write(const sim::Bytes& setup = kSetup) {
        const runtime::Stop stop = WriteAndProve(setup);
        if (!stop) return copyPath;
        EXPECT_EQ(EndOfStage(stop), 1632u);
        EXPECT_EQ(windows().messageBoxes.at(0).text,
                  runtime::FatalMessageText(runtime::FatalMessage::kTemporaryCopy));
        return u"<message>";
    }

    // Runs the stages in the order create, write, prove, and stops at the first that fails. The
    // path is kept in copyPath only on success.
    runtime::Stop WriteAndProve(const sim::Bytes& setup) {
        runtime::Outcome<extract::CopyWriter> writer =
            extract::CreateTemporaryCopy(extract::ChooseTemporaryFolder(), handoff::ParameterAt(0));
        if (writer.stop) return writer.stop;
        const auto size = static_cast<std::uint32_t>(setup.size());
        if (size != 0 && !extract::WriteToCopy(writer.value, setup.data(), size)) {
            // A failed write leaves a file that is open and incomplete. It has to be discarded
            // here, since only this writer still knows it.
            extract::DiscardTemporaryCopy(writer.value);
            return runtime::Fatal(runtime::FatalMessage::kTemporaryCopy);
        }
        extract::CopyProof proof(size);
        // The proof is fed from memory, not from the file, so that the later comparison shows what
        // has happened to the file in the meantime.
        proof.AddWritten(setup.data(), size);
        runtime::WorkProgress progress(false, u"pkg.exe", 0);
        const runtime::Outcome<extract::TemporaryCopy> proven =
            extract::ProveTemporaryCopy(writer.value, proof, size, progress);
        if (proven.stop) return proven.stop;
        const extract::TemporaryCopy& copy = proven.value;
        // Held open for reading until the launch closes it.
        EXPECT_NE(copy.guard, platform::kInvalidHandle);
        EXPECT_EQ(windows().handles.at(copy.guard).path, copy.path);
        EXPECT_FALSE(windows().handles.at(copy.guard).writable);
        // No launch follows in these tests, so the handle is closed by hand.
        platform::CloseHandle(copy.guard);
        copyPath = copy.path;
        return {};
    }

    std::u16string copyPath;
};

TEST_F(TemporaryCopyTest, ChoosesTheFolderByTheParameters) {
    struct Case {
        std::u16string parameters;
        std::u16string copy;
    };
    // The last /temp wins, and whatever follows it is the folder, even something like /silent. A
    // /temp with nothing behind it means the package's own folder, where pkg.exe is the package
    // itself, hence pkg2.exe. A parameter that merely starts with /temp does not count.
    const Case cases[] = {
        {u"", u"C:\\Temp\\pkg.exe"},
        {u"/temp D:\\Work", u"D:\\Work\\pkg.exe"},
        {u"/temp D:\\Work\\", u"D:\\Work\\pkg.exe"},
        {u"/TEMP D:\\Work", u"D:\\Work\\pkg.exe"},
        {u"/temp", u"C:\\Downloads\\pkg2.exe"},
        {u"/s /temp", u"C:\\Downloads\\pkg2.exe"},
        {u"/temp D:\\A /temp D:\\B", u"D:\\B\\pkg.exe"},
        {u"/temp D:\\A /temp", u"C:\\Downloads\\pkg2.exe"},
        {u"/temp /silent", u"/silent\\pkg.exe"},
        {u"/s /temp \"C:\\My Files\"", u"C:\\My Files\\pkg.exe"},
        {u"/temp D:\\A x", u"D:\\A\\pkg.exe"},
        {u"/tempD:\\A", u"C:\\Temp\\pkg.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.parameters));
        // The disk is not reset between cases, so the copies of earlier ones must go; otherwise
        // the second D:\\Work case would get pkg2.exe. The package in C:\\Downloads stays, because
        // two cases depend on its name being taken.
        windows().files.erase(u"D:\\Work\\pkg.exe");
        windows().files.erase(u"D:\\B\\pkg.exe");
        windows().files.erase(u"C:\\Temp\\pkg.exe");
        windows().files.erase(u"C:\\Downloads\\pkg2.exe");
        windows().files.erase(u"D:\\A\\pkg.exe");
        windows().files.erase(u"C:\\My Files\\pkg.exe");
        sim::SetCommandLine(u"\"C:\\Downloads\\pkg.exe\" " + c.parameters);
        if (c.copy == u"/silent\\pkg.exe") {
            // A relative folder: the simulated disk has no current folder, so only the choice
            // is checked.
            EXPECT_EQ(extract::ChooseTemporaryFolder(), u"/silent\\");
            continue;
        }
        EXPECT_EQ(Narrow(Write()), Narrow(c.copy));
        EXPECT_EQ(sim::FileContent(c.copy), kSetup);
    }
}

TEST_F(TemporaryCopyTest, ATakenNameGetsTheFirstFreeNumber) {
    struct Case {
        std::vector<std::u16string> taken;
        std::u16string copy;
    };
    // The plain name is tried first and numbering starts at 2. In the second case pkg2.exe is
    // taken but pkg.exe is free, so no number is used.
    const Case cases[] = {
        {{u"C:\\Temp\\pkg.exe", u"C:\\Temp\\pkg2.exe"}, u"C:\\Temp\\pkg3.exe"},
        {{u"C:\\Temp\\pkg2.exe"}, u"C:\\Temp\\pkg.exe"},
        {{u"C:\\Temp\\PKG.EXE"}, u"C:\\Temp\\pkg2.exe"},  // names compare without case
        {{u"C:\\Temp\\pkg.exe", u"C:\\Temp\\pkg2.exe", u"C:\\Temp\\pkg3.exe", u"C:\\Temp\\pkg4.exe",
          u"C:\\Temp\\pkg5.exe", u"C:\\Temp\\pkg6.exe", u"C:\\Temp\\pkg7.exe",
          u"C:\\Temp\\pkg8.exe", u"C:\\Temp\\pkg9.exe"},
         u"C:\\Temp\\pkg10.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.copy));
        sim::Reset();
        sim::AddFile(u"C:\\Downloads\\pkg.exe", {'M', 'Z'});
        for (const auto& taken : c.taken) sim::AddFile(taken, {1});
        EXPECT_EQ(Narrow(Write()), Narrow(c.copy));
    }

    sim::Reset();
    sim::AddFolder(u"C:\\Temp\\pkg.exe");  // a folder occupies the name like a file
    EXPECT_EQ(Narrow(Write()), "C:\\Temp\\pkg2.exe");
}

// The position is counted from the end and no dot is looked for: installer becomes insta, 2, ller.
// A path of just four characters gets the number at its very front. The value 4294967296 is 2^32
// and shows that the number is not cut to 32 bits.
TEST_F(TemporaryCopyTest, TheNumberGoesInFrontOfTheLastFourCharacters) {
    EXPECT_EQ(extract::NumberedPath(u"C:\\Temp\\installer", 2), u"C:\\Temp\\insta2ller");
    EXPECT_EQ(extract::NumberedPath(u"C:\\Temp\\pkg.exe", 12), u"C:\\Temp\\pkg12.exe");
    EXPECT_EQ(extract::NumberedPath(u"a.ex", 3), u"3a.ex");
    EXPECT_EQ(extract::NumberedPath(u"abcde", 4294967296ull), u"a4294967296bcde");

    windows().modulePath = u"C:\\Downloads\\installer";
    sim::AddFile(u"C:\\Temp\\installer", {1});
    EXPECT_EQ(Narrow(Write()), "C:\\Temp\\insta2ller");
}

TEST_F(TemporaryCopyTest, AFailedOrTooLongTempQueryGivesTheRootOfC) {
    for (bool fails : {true, false}) {
        sim::Reset();
        if (fails) {
            windows().tempPathFails = true;
        } else {
            windows().tempPath = u"C:\\" + std::u16string(253, u't') + u"\\";  // 258 characters
        }
        EXPECT_EQ(Narrow(Write()), "C:\\pkg.exe");
    }
    // A path of 255 characters and its terminator still fit.
    sim::Reset();
    // Two characters shorter than the folder refused above, which puts this one on the accepted
    // side of the limit.
    windows().tempPath = u"C:\\" + std::u16string(251, u't') + u"\\";
    sim::AddFolder(windows().tempPath);
    EXPECT_EQ(Write(), windows().tempPath + u"pkg.exe");
}

TEST_F(TemporaryCopyTest, FailuresEndInTheTemporaryCopyMessageAndLeaveNothing) {
    // A folder that was asked for but does not exist is an error; the copy does not quietly go to
    // the usual temporary folder instead.
    sim::SetCommandLine(u"pkg.exe /temp D:\\Missing");
    EXPECT_EQ(Write(), u"<message>");
    EXPECT_FALSE(sim::FileExists(u"D:\\Missing\\pkg.exe"));

    for (bool diskFull : {true, false}) {
        sim::Reset();
        if (diskFull) {
            windows().diskFull = true;
        } else {
            // One byte less than the 13 of kSetup, so the write falls short by the smallest
            // amount.
            windows().writeCap = 12;
        }
        EXPECT_EQ(Write(), u"<message>");
        EXPECT_FALSE(sim::FileExists(u"C:\\Temp\\pkg.exe")) << "the partial copy is still there";
        EXPECT_EQ(windows().deletes, std::vector<std::u16string>{u"C:\\Temp\\pkg.exe"});
        EXPECT_TRUE(windows().handles.empty()) << "the copy was not closed";
    }
}

TEST_F(TemporaryCopyTest, AnEmptySetupProgramGivesAnEmptyFile) {
    // WriteToCopy is skipped for a size of 0, so the file stays as it was created, and a proof
    // over no bytes must accept it.
    EXPECT_EQ(Write({}), u"C:\\Temp\\pkg.exe");
    EXPECT_TRUE(sim::FileContent(u"C:\\Temp\\pkg.exe").empty());
}

TEST_F(TemporaryCopyTest, ACopyChangedOrHeldBeforeTheHoldIsRefusedAndRemoved) {
    struct Case {
        const char* why;
        std::optional<sim::Bytes> swap;
        bool heldOpen = false;
    };
    // The same length with one letter changed can only be caught by comparing contents. The longer
    // one starts with all the right bytes, so it is caught only if the end of the file is checked
    // too.
    sim::Bytes sameLength = kSetup;
    sameLength[0] = 'S';
    sim::Bytes longer = kSetup;
    longer.push_back('!');
    const Case cases[] = {
        {"another program of the same length", sameLength},
        {"the program with a byte more", longer},
        {"an empty file", sim::Bytes{}},
        {"someone keeps it open for writing", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Reset();
        sim::AddFile(u"C:\\Downloads\\pkg.exe", {'M', 'Z'});
        // The swap happens when the copy is closed after writing, the moment before it is opened
        // again for reading. An unset value leaves the contents alone.
        windows().swapCopyOnClose = c.swap;
        windows().copyHeldOpenOnClose = c.heldOpen;
        EXPECT_EQ(Write(), u"<message>");
        EXPECT_EQ(windows().deletes, std::vector<std::u16string>{u"C:\\Temp\\pkg.exe"});
        EXPECT_FALSE(sim::FileExists(u"C:\\Temp\\pkg.exe")) << "the copy is still there";
    }
    // The same bytes written again pass: only a difference refuses.
    sim::Reset();
    sim::AddFile(u"C:\\Downloads\\pkg.exe", {'M', 'Z'});
    windows().swapCopyOnClose = kSetup;
    EXPECT_EQ(Write(), u"C:\\Temp\\pkg.exe");
}

TEST_F(TemporaryCopyTest, ANameTakenBetweenTheLookAndTheCreateIsLeftAloneForTheNextNumber) {
    // The copy is created only where nothing is: what was planted is neither opened nor changed.
    windows().plantBeforeCreate = {u"C:\\Temp\\pkg.exe", u"C:\\Temp\\pkg2.exe"};
    EXPECT_EQ(Narrow(Write()), "C:\\Temp\\pkg3.exe");
    for (const char16_t* planted : {u"C:\\Temp\\pkg.exe", u"C:\\Temp\\pkg2.exe"}) {
        EXPECT_EQ(sim::FileContent(planted), (sim::Bytes{'p', 'l', 'a', 'n', 't', 'e', 'd'}));
    }
    // Exactly one file was written, so neither planted name received any bytes along the way.
    EXPECT_EQ(windows().writtenCopies.size(), 1u);
}

}  // namespace
