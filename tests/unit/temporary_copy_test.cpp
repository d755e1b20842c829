#include "extract/temporary_copy.h"

#include <gtest/gtest.h>

#include <optional>

#include "extract/private_folder.h"
#include "handoff/command_line/command_line.h"
#include "loader/fatal_error.h"
#include "tests/unit/sim_fixture.h"

namespace {

const std::u16string kCopy = u"C:\\Temp\\pkg.exe-0123456789abcdef\\pkg.exe";

const sim::Bytes kSetup{'s', 'e', 't', 'u', 'p', ' ', 'p', 'r', 'o', 'g', 'r', 'a', 'm'};

// Where the copy of pkg.exe goes inside `folder` (ending with a backslash): a private folder
// named with the simulated machine's first random draw.
std::u16string CopyIn(const std::u16string& folder, const std::u16string& name = u"pkg.exe") {
    return folder + name.substr(0, 8) + u"-0123456789abcdef\\" + name;
}

class TemporaryCopyTest : public SimulatedWindowsTest {
  protected:
    void SetUp() override {
        SimulatedWindowsTest::SetUp();
        sim::AddFile(u"C:\\Downloads\\pkg.exe", {'M', 'Z'});
        sim::AddFolder(u"D:\\Work");
        sim::AddFolder(u"D:\\A");
        sim::AddFolder(u"D:\\B");
        sim::AddFolder(u"C:\\My Files");
        sim::AddFolder(u"C:\\silent");
        sim::AddFolder(u"C:\\Work\\sub");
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

    // As the main sequence does: the private folder, the copy in it, and the folder released at
    // the end (keeping a proven copy, for the test to look at).
    runtime::Stop WriteAndProve(const sim::Bytes& setup) {
        const auto chosen = extract::ChooseTemporaryFolder(handoff::ReadCommandLine());
        if (chosen.stop) return chosen.stop;
        extract::PrivateFolder folder;
        if (runtime::Stop stop =
                extract::CreatePrivateFolder(chosen.value, handoff::AskOwnPath(), folder)) {
            return stop;
        }
        const runtime::Stop stop = WriteAndProveIn(folder, setup);
        extract::ClearPrivateFolder(folder, !stop);
        return stop;
    }

    runtime::Stop WriteAndProveIn(extract::PrivateFolder& folder, const sim::Bytes& setup) {
        runtime::Outcome<extract::CopyWriter> writer =
            extract::CreateTemporaryCopy(folder.folder.get(), folder.path, handoff::AskOwnPath());
        if (writer.stop) return writer.stop;
        const auto size = static_cast<std::uint32_t>(setup.size());
        if (size != 0 && !extract::WriteToCopy(writer.value, setup.data(), size)) {
            extract::DiscardTemporaryCopy(writer.value);
            return runtime::Fatal(runtime::FatalMessage::kTemporaryCopy);
        }
        extract::CopyProof proof(size);
        proof.AddWritten(setup.data(), size);
        runtime::WorkProgress progress(false, u"pkg.exe", 0);
        runtime::Outcome<extract::TemporaryCopy> proven =
            extract::ProveTemporaryCopy(writer.value, proof, size, progress);
        if (proven.stop) return proven.stop;
        extract::TemporaryCopy& copy = proven.value;
        if (runtime::Stop stop = extract::SealPrivateFolder(folder, copy.path, copy.guard))
            return stop;
        // Held open for reading until the launch closes it.
        EXPECT_TRUE(copy.guard.IsOpen());
        EXPECT_EQ(windows().handles.at(copy.guard.get()).path, copy.path);
        EXPECT_FALSE(windows().handles.at(copy.guard.get()).writable);
        copyPath = copy.path;
        return {};
    }

    std::u16string copyPath;
};

TEST_F(TemporaryCopyTest, ChoosesTheFolderByTheParameters) {
    struct Case {
        std::u16string parameters;
        std::u16string folder;
    };
    const Case cases[] = {
        {u"", u"C:\\Temp\\"},
        {u"/temp D:\\Work", u"D:\\Work\\"},
        {u"/temp D:\\Work\\", u"D:\\Work\\"},
        {u"/TEMP D:\\Work", u"D:\\Work\\"},
        // The package's own folder: the copy no longer needs a number beside it.
        {u"/temp", u"C:\\Downloads\\"},
        {u"/s /temp", u"C:\\Downloads\\"},
        {u"/temp D:\\A /temp D:\\B", u"D:\\B\\"},
        {u"/temp D:\\A /temp", u"C:\\Downloads\\"},
        // Relative folders are taken against the current folder (C:\\Work\\), once, and the
        // copy's path is absolute from then on.
        {u"/temp sub", u"C:\\Work\\sub\\"},
        {u"/temp sub\\", u"C:\\Work\\sub\\"},
        {u"/temp .\\sub\\..\\sub", u"C:\\Work\\sub\\"},
        {u"/temp /silent", u"C:\\silent\\"},  // on the current drive's root
        {u"/s /temp \"C:\\My Files\"", u"C:\\My Files\\"},
        {u"/temp D:\\A x", u"D:\\A\\"},
        {u"/tempD:\\A", u"C:\\Temp\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.parameters));
        sim::Reset();
        SetUp();
        sim::SetCommandLine(u"\"C:\\Downloads\\pkg.exe\" " + c.parameters);
        EXPECT_EQ(Narrow(Write()), Narrow(CopyIn(c.folder)));
        EXPECT_EQ(sim::FileContent(CopyIn(c.folder)), kSetup);
    }
}

TEST_F(TemporaryCopyTest, ACopyOfTheSameNameAlreadyThereIsNeitherOpenedNorNumbered) {
    sim::AddFile(u"C:\\Temp\\pkg.exe", {'o', 'l', 'd'});
    sim::AddFile(u"C:\\Temp\\pkg2.exe", {'o', 'l', 'd'});
    EXPECT_EQ(Write(), CopyIn(u"C:\\Temp\\"));
    EXPECT_EQ(sim::FileContent(u"C:\\Temp\\pkg.exe"), (sim::Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(windows().writtenCopies.size(), 1u);

    // The name is the package's, whatever it is.
    sim::Reset();
    windows().modulePath = u"C:\\Downloads\\installer";
    sim::AddFile(u"C:\\Downloads\\installer", {'M', 'Z'});
    sim::SetCommandLine(u"C:\\Downloads\\installer");
    EXPECT_EQ(Write(), CopyIn(u"C:\\Temp\\", u"installer"));
}

TEST_F(TemporaryCopyTest, ATemporaryFolderOf255CharactersStillFits) {
    // A path of 255 characters and its terminator fit the query's buffer (a longer one, or a
    // failed query, is refused: private_folder_test).
    windows().tempPath = u"C:\\" + std::u16string(251, u't') + u"\\";
    sim::AddFolder(windows().tempPath);
    const std::u16string folder = extract::ChooseTemporaryFolder(handoff::ReadCommandLine()).value;
    EXPECT_EQ(folder, windows().tempPath);
}

TEST_F(TemporaryCopyTest, FailuresEndInTheTemporaryCopyMessageAndLeaveNothing) {
    sim::SetCommandLine(u"pkg.exe /temp D:\\Missing");
    EXPECT_EQ(Write(), u"<message>");
    EXPECT_FALSE(sim::FileExists(u"D:\\Missing\\pkg.exe"));

    for (bool diskFull : {true, false}) {
        sim::Reset();
        if (diskFull) {
            windows().diskFull = true;
        } else {
            windows().writeCap = 12;
        }
        EXPECT_EQ(Write(), u"<message>");
        EXPECT_FALSE(sim::FileExists(kCopy)) << "the partial copy is still there";
        EXPECT_EQ(windows().deletes, std::vector<std::u16string>{kCopy});
        EXPECT_TRUE(windows().handles.empty()) << "the copy was not closed";
    }
}

TEST_F(TemporaryCopyTest, AnEmptySetupProgramGivesAnEmptyFile) {
    EXPECT_EQ(Write({}), kCopy);
    EXPECT_TRUE(sim::FileContent(kCopy).empty());
}

TEST_F(TemporaryCopyTest, ACopyChangedOrHeldBeforeTheHoldIsRefusedAndRemoved) {
    struct Case {
        const char* why;
        std::optional<sim::Bytes> swap;
        bool heldOpen = false;
    };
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
        windows().swapCopyOnClose = c.swap;
        windows().copyHeldOpenOnClose = c.heldOpen;
        EXPECT_EQ(Write(), u"<message>");
        EXPECT_EQ(windows().deletes, std::vector<std::u16string>{kCopy});
        EXPECT_FALSE(sim::FileExists(kCopy)) << "the copy is still there";
    }
    // The same bytes written again pass: only a difference refuses.
    sim::Reset();
    sim::AddFile(u"C:\\Downloads\\pkg.exe", {'M', 'Z'});
    windows().swapCopyOnClose = kSetup;
    EXPECT_EQ(Write(), kCopy);
}

TEST_F(TemporaryCopyTest, ANameTakenInThePrivateFolderBeforeTheCreateIsRefused) {
    // Someone who could add to the folder before the copy was created: what they put there is
    // never opened or written, and the run stops.
    windows().plantBeforeCreate = {CopyIn(u"C:\\Temp\\")};
    EXPECT_EQ(Write(), u"<message>");
    EXPECT_TRUE(windows().writtenCopies.empty());
    EXPECT_FALSE(sim::FileExists(CopyIn(u"C:\\Temp\\"))) << "what was planted is removed";
}

}  // namespace
