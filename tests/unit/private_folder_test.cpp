#include "extract/private_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/sim/stubpack_package.h"
#include "tests/unit/sim_fixture.h"

namespace {

using platform::Trustee;

constexpr char16_t kPackage[] = u"C:\\Downloads\\pkg.exe";
constexpr char16_t kPrivateFolder[] = u"C:\\Temp\\pkg.exe-0123456789abcdef";
constexpr char16_t kCopy[] = u"C:\\Temp\\pkg.exe-0123456789abcdef\\pkg.exe";

const sim::StubpackPackage& Package() {
    static const sim::StubpackPackage package = sim::MakeStubpackPackage({});
    return package;
}

std::set<std::u16string, sim::PathLess> AsSet(const std::vector<std::u16string>& paths) {
    return {paths.begin(), paths.end()};
}

class PrivateFolderTest : public SimulatedWindowsTest {
  protected:
    void SetUp() override {
        SimulatedWindowsTest::SetUp();
        sim::AddFile(kPackage, Package().file);
        windows().setupExitCode = 3010;
    }
};

TEST_F(PrivateFolderTest, NamesRootsAndThePlainFormsOfAFolder) {
    EXPECT_EQ(extract::PrivateFolderName(u"pkg.exe", 0x0123456789abcdefull),
              u"pkg.exe-0123456789abcdef");
    EXPECT_EQ(extract::PrivateFolderName(u"Setup", 0), u"Setup-0000000000000000");
    EXPECT_EQ(extract::PrivateFolderName(u"a", ~0ull), u"a-ffffffffffffffff");
    // At most 8 characters of the package's name, never half a surrogate pair.
    EXPECT_EQ(extract::PrivateFolderName(u"setup-with-a-long-name.exe", 1),
              u"setup-wi-0000000000000001");
    EXPECT_EQ(extract::PrivateFolderName(u"abcdefg\U0001F600.exe", 1), u"abcdefg-0000000000000001");
    EXPECT_EQ(extract::PrivateFolderName(u"abcdef\U0001F600.exe", 1),
              u"abcdef\U0001F600-0000000000000001");

    struct Case {
        std::u16string folder;
        std::u16string absolute;  // "" where it is refused
    };
    const Case cases[] = {
        {u"D:\\Work", u"D:\\Work\\"},
        {u"sub", u"C:\\Work\\sub\\"},
        {u"\\\\?\\D:\\Work", u"D:\\Work\\"},
        {u"\\\\.\\D:\\Work\\", u"D:\\Work\\"},
        {u"\\\\?\\UNC\\server\\share\\x", u"\\\\server\\share\\x\\"},
        {u"\\\\?\\unc\\server\\share", u"\\\\server\\share\\"},
        {u"\\\\server\\share\\x", u"\\\\server\\share\\x\\"},
        {u"\\\\?\\Volume{12345678-0000-0000-0000-000000000000}\\x", u""},
        {u"\\\\.\\pipe\\x", u""},
        {u"\\\\server", u""},
        {u"\\\\server\\", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.folder));
        EXPECT_EQ(Narrow(extract::AbsoluteFolder(c.folder)), Narrow(c.absolute));
    }
    EXPECT_EQ(extract::RootLength(u"C:\\Temp\\"), 3u);
    EXPECT_EQ(extract::RootLength(u"\\\\server\\share\\x\\"), 15u);
    EXPECT_EQ(extract::RootLength(u"\\\\server\\share"), 14u);
    EXPECT_EQ(extract::RootLength(u"C:Temp"), 0u);
    EXPECT_EQ(extract::RootLength(u"\\\\\\x\\y"), 0u);
}

TEST_F(PrivateFolderTest, TheAccessListEntryByEntry) {
    struct Entry {
        Trustee trustee;
        std::uint32_t mask;
        std::uint8_t inheritance;
    };
    constexpr std::uint8_t kBoth = platform::kInheritToFiles | platform::kInheritToFolders;
    constexpr std::uint8_t kFilesOnly = platform::kInheritToFiles | platform::kInheritOnly;
    // Listing, traversing, reading and running (FILE_GENERIC_READ | FILE_GENERIC_EXECUTE).
    constexpr std::uint32_t kRead = 0x001200A9;
    const auto expect = [](const platform::AccessList& list, const std::vector<Entry>& want) {
        ASSERT_EQ(list.count, want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(list.entries[i].trustee, want[i].trustee);
            EXPECT_EQ(list.entries[i].mask, want[i].mask);
            EXPECT_EQ(list.entries[i].inheritance, want[i].inheritance);
        }
    };
    const std::vector<Entry> common = {
        {Trustee::kSystem, 0x001F01FF, kBoth},          // FILE_ALL_ACCESS
        {Trustee::kAdministrators, 0x001F01FF, kBoth},  // FILE_ALL_ACCESS
    };
    std::vector<Entry> open = common;
    open.push_back({Trustee::kCurrentUser, kRead | 0x0002, 0});               // and FILE_ADD_FILE
    open.push_back({Trustee::kCurrentUser, kRead | 0x00010000, kFilesOnly});  // and DELETE
    open.push_back({Trustee::kOwnerRights, 0x00020000, kBoth});               // READ_CONTROL only
    std::vector<Entry> sealed = open;
    sealed[2].mask = kRead;
    expect(extract::PrivateFolderAccessList(false), open);
    expect(extract::PrivateFolderAccessList(true), sealed);

    // A run: the folder is created with the open list, in the same call, and sealed before the
    // start. The user never gets the right to write, to change the list or to delete the folder.
    ASSERT_EQ(sim::RunLoader().exitCode, 3010u);
    const auto& lists = windows().accessLists.at(kPrivateFolder);
    ASSERT_EQ(lists.size(), 2u);
    expect(lists[0], open);
    expect(lists[1], sealed);
    for (const platform::AccessList& list : lists) {
        for (std::uint32_t i = 0; i < list.count; ++i) {
            if (list.entries[i].trustee != Trustee::kCurrentUser) continue;
            EXPECT_EQ(list.entries[i].mask & 0x000C0154u, 0u)
                << "append or add folders, write extended attributes or attributes, delete "
                   "children, WRITE_DAC or WRITE_OWNER";
            if (&list == &lists[1]) {
                EXPECT_EQ(list.entries[i].mask & 0x0002u, 0u) << "sealed";
            }
        }
    }
}

TEST_F(PrivateFolderTest, EveryFolderFromTheRootIsPinnedByNameBeforeTheFolderIsCreated) {
    struct Case {
        const char* why;
        std::u16string commandLine;
        std::u16string copy;
        std::vector<std::u16string> pinned;  // from the root down to the chosen folder
    };
    sim::AddFolder(u"D:\\Work\\deep\\er");
    sim::AddFolder(u"\\\\server\\share\\x");
    const Case cases[] = {
        {"the temporary folder", u"pkg.exe", kCopy, {u"C:\\", u"C:\\Temp"}},
        {"a /temp folder",
         u"pkg.exe /temp D:\\Work\\deep\\er",
         u"D:\\Work\\deep\\er\\pkg.exe-0123456789abcdef\\pkg.exe",
         {u"D:\\", u"D:\\Work", u"D:\\Work\\deep", u"D:\\Work\\deep\\er"}},
        {"a drive's root",
         u"pkg.exe /temp D:\\",
         u"D:\\pkg.exe-0123456789abcdef\\pkg.exe",
         {u"D:\\"}},
        {"a \\\\?\\ form",
         u"pkg.exe /temp \\\\?\\D:\\Work",
         u"D:\\Work\\pkg.exe-0123456789abcdef\\pkg.exe",
         {u"D:\\", u"D:\\Work"}},
        {"a \\\\.\\ form",
         u"pkg.exe /temp \\\\.\\D:\\Work\\",
         u"D:\\Work\\pkg.exe-0123456789abcdef\\pkg.exe",
         {u"D:\\", u"D:\\Work"}},
        {"a share in its \\\\?\\UNC\\ form",
         u"pkg.exe /temp \\\\?\\UNC\\server\\share\\x",
         u"\\\\server\\share\\x\\pkg.exe-0123456789abcdef\\pkg.exe",
         {u"\\\\server\\share\\", u"\\\\server\\share\\x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::SetCommandLine(c.commandLine);
        windows().starts.clear();
        windows().removedFolders.clear();
        windows().heldAtPrivateFolderCreation.clear();
        windows().openedIn.clear();
        windows().nextRandom = 0x0123456789abcdefull;
        ASSERT_EQ(sim::RunLoader().exitCode, 3010u);
        ASSERT_EQ(windows().starts.size(), 1u);
        const sim::StartRecord& start = windows().starts[0];
        EXPECT_EQ(Narrow(start.file), Narrow(c.copy));
        const std::u16string privateFolder = c.copy.substr(0, c.copy.rfind(u'\\'));
        // Every pin is had before the folder is created, and each was opened by its name in the
        // one above, the root alone by its path; the folder, the copy and its hold likewise.
        // The package's folders, held for the run from its start, are pinned the same way.
        std::vector<std::u16string> pinned = c.pinned;
        pinned.insert(pinned.end(), {u"C:\\", u"C:\\Downloads"});
        ASSERT_EQ(windows().heldAtPrivateFolderCreation.size(), 1u);
        EXPECT_EQ(AsSet(windows().heldAtPrivateFolderCreation[0]), AsSet(pinned));
        std::vector<std::u16string> openedIn{u"", u"C:\\", u""};
        openedIn.insert(openedIn.end(), c.pinned.begin(), c.pinned.end());
        openedIn.push_back(privateFolder);  // the copy
        openedIn.push_back(privateFolder);  // its hold
        EXPECT_EQ(windows().openedIn, openedIn);
        std::vector<std::u16string> held = pinned;
        held.push_back(privateFolder);
        EXPECT_EQ(AsSet(start.foldersHeld), AsSet(held));
        EXPECT_EQ(windows().heldDuringWaits.back(), c.copy);
        // Afterwards: the copy and its folder gone, every pin let go (the fixture's ledger).
        EXPECT_FALSE(sim::FileExists(c.copy));
        EXPECT_EQ(windows().removedFolders, std::vector<std::u16string>{privateFolder});
        EXPECT_TRUE(windows().handles.empty());
    }
}

TEST_F(PrivateFolderTest, ThePackageAndEveryFolderAboveItAreHeldUntilTheWaitEnds) {
    // The setup program may read the package: open it, sharing reading only, from before the
    // copy exists to the end of the wait for the last process of the copy; and its folders
    // pinned, so that nobody can write, replace or rename it or them meanwhile.
    sim::AddFile(u"C:\\Users\\Ann\\Downloads\\pkg.exe", Package().file);
    sim::SetCommandLine(u"\"C:\\Users\\Ann\\Downloads\\pkg.exe\"");
    windows().modulePath = u"C:\\Users\\Ann\\Downloads\\pkg.exe";
    windows().processes = {{kCopy, true, 2}};
    ASSERT_EQ(sim::RunLoader().exitCode, 3010u);
    ASSERT_EQ(windows().starts.size(), 1u);
    const std::vector<std::u16string> folders{u"C:\\Users", u"C:\\Users\\Ann",
                                              u"C:\\Users\\Ann\\Downloads"};
    for (const std::u16string& folder : folders) {
        EXPECT_EQ(AsSet(windows().starts[0].foldersHeld).count(folder), 1u) << Narrow(folder);
    }
    EXPECT_EQ(AsSet(windows().starts[0].openForReading).count(windows().modulePath), 1u);
    ASSERT_EQ(windows().heldAtListings.size(), 3u);
    for (const std::vector<std::u16string>& held : windows().heldAtListings) {
        for (const std::u16string& path : folders) EXPECT_EQ(AsSet(held).count(path), 1u);
        EXPECT_EQ(AsSet(held).count(windows().modulePath), 1u) << "the package went early";
    }

    // A folder above the package that cannot be pinned (someone holds it open for delete, in
    // the middle of renaming it): the run stops before anything is created.
    sim::Reset();
    sim::AddFile(kPackage, Package().file);
    windows().failingPins = {u"C:\\Downloads"};
    EXPECT_EQ(sim::RunLoader().exitCode, 1620u);
    EXPECT_TRUE(windows().accessLists.empty()) << "a private folder was created";
    EXPECT_TRUE(windows().starts.empty());
    ASSERT_EQ(windows().messageBoxes.size(), 1u);
    EXPECT_EQ(windows().messageBoxes[0].text,
              runtime::FatalMessageText(runtime::FatalMessage::kReadError));
}

TEST_F(PrivateFolderTest, AFileDroppedAfterTheSealIsRefusedWhereTheVolumeKeepsLists) {
    windows().droppedAtStart = {u"version.dll"};
    EXPECT_EQ(sim::RunLoader().exitCode, 3010u);
    EXPECT_EQ(windows().refusedDrops, std::vector<std::u16string>{u"version.dll"});

    // FAT keeps no lists: the drop lands, and the clean-up still takes it away with the folder.
    sim::Reset();
    sim::AddFile(kPackage, Package().file);
    windows().volumeKeepsLists = false;
    windows().droppedAtStart = {u"version.dll"};
    EXPECT_EQ(sim::RunLoader().exitCode, 0u);
    EXPECT_TRUE(windows().refusedDrops.empty());
    EXPECT_FALSE(sim::FileExists(std::u16string(kPrivateFolder) + u"\\version.dll"));
    EXPECT_EQ(windows().removedFolders, std::vector<std::u16string>{kPrivateFolder});
}

TEST_F(PrivateFolderTest, ARunStoppedBeforeItsSealSealsTheFolderBeforeEmptyingIt) {
    // The disk fills while the copy is written: the folder is sealed before its content goes, so
    // that nobody can add a file in the meantime that would keep it; it is then removed.
    windows().diskFull = true;
    EXPECT_EQ(sim::RunLoader().exitCode, 1632u);
    const auto& lists = windows().accessLists.at(kPrivateFolder);
    ASSERT_EQ(lists.size(), 2u);
    for (std::uint32_t i = 0; i < lists[1].count; ++i) {
        if (lists[1].entries[i].trustee != platform::Trustee::kCurrentUser) continue;
        EXPECT_EQ(lists[1].entries[i].mask & 0x0002u, 0u) << "the user still adds files";
    }
    EXPECT_EQ(windows().removedFolders, std::vector<std::u16string>{kPrivateFolder});
}

// Refused with 1632 and its cause in the run's record, before anything is created: nothing
// written, no folder made, nothing started, every pin let go.
void ExpectRefusedBeforeAnythingIsCreated(sim::Outcome outcome, std::uint32_t cause) {
    EXPECT_EQ(outcome.exitCode, 1632u);
    EXPECT_TRUE(sim::State().accessLists.empty()) << "a private folder was created";
    EXPECT_TRUE(sim::State().writtenCopies.empty());
    EXPECT_TRUE(sim::State().starts.empty());
    EXPECT_TRUE(sim::State().handles.empty());
    ASSERT_EQ(sim::State().eventRecords.size(), 1u);
    const std::u16string& record = sim::State().eventRecords[0];
    const std::string number = std::to_string(cause);
    const std::u16string causeLine =
        u"Cause: error " + std::u16string(number.begin(), number.end());
    EXPECT_EQ(record.find(cause != 0 ? causeLine : u"Cause:") != std::u16string::npos, cause != 0)
        << Narrow(record);
}

TEST_F(PrivateFolderTest, ALinkOnTheWayIsRefusedBeforeAnythingIsCreated) {
    // A junction, a mount point or a symbolic link, at any depth: what it leads to is not held
    // by the name the start would use.
    sim::AddFolder(u"D:\\Work\\deep\\er");
    const std::u16string links[] = {u"C:\\", u"C:\\Temp", u"D:\\Work", u"D:\\Work\\deep\\er"};
    for (const std::u16string& link : links) {
        SCOPED_TRACE(Narrow(link));
        sim::Reset();
        sim::AddFile(kPackage, Package().file);
        sim::AddFolder(u"D:\\Work\\deep\\er");
        windows().links.insert(link);
        sim::SetCommandLine(link[0] == u'D' ? u"pkg.exe /temp D:\\Work\\deep\\er /s"
                                            : u"pkg.exe /s");
        ExpectRefusedBeforeAnythingIsCreated(sim::RunLoader(), 4395);
    }
}

TEST_F(PrivateFolderTest, ACopyPathLongerThanAStartTakesIsRefusedBeforeAnythingIsCreated) {
    // The copy's path: the folder, the private folder's name (at most 8 characters of the
    // package's name, a hyphen, 16 digits), a backslash and the package's name.
    const auto folderOfLength = [](std::size_t length) {
        std::u16string folder = u"D:\\";
        while (folder.size() + 1 < length) {
            folder.append(
                std::u16string(std::min<std::size_t>(length - folder.size() - 1, 100), u'f'));
            folder.push_back(u'\\');
        }
        return folder;
    };
    for (const std::size_t copyLength : {259u, 260u}) {
        SCOPED_TRACE(copyLength);
        sim::Reset();
        sim::AddFile(kPackage, Package().file);
        windows().setupExitCode = 3010;
        // "pkg.exe-" and 16 digits, a backslash, "pkg.exe".
        const std::u16string folder = folderOfLength(copyLength - 24 - 1 - 7);
        sim::AddFolder(folder);
        sim::SetCommandLine(u"pkg.exe /temp " + folder + u" /s");
        const sim::Outcome outcome = sim::RunLoader();
        if (copyLength == 259) {
            EXPECT_EQ(outcome.exitCode, 3010u);
            ASSERT_EQ(windows().starts.size(), 1u);
            EXPECT_EQ(windows().starts[0].file.size(), 259u);
        } else {
            ExpectRefusedBeforeAnythingIsCreated(outcome, 206);
        }
    }
    // A package name of 200 characters under a usual temporary folder: its copy's path stays
    // under 259 characters, as the private folder takes 8 of them.
    sim::Reset();
    const std::u16string name = std::u16string(196, u'n') + u".exe";
    windows().modulePath = u"C:\\Downloads\\" + name;
    sim::AddFile(windows().modulePath, Package().file);
    sim::SetCommandLine(u"\"" + windows().modulePath + u"\"");
    windows().setupExitCode = 3010;
    windows().tempPath = u"C:\\Users\\Ann\\AppData\\Local\\Temp\\";
    sim::AddFolder(windows().tempPath);
    EXPECT_EQ(sim::RunLoader().exitCode, 3010u);
    ASSERT_EQ(windows().starts.size(), 1u);
    EXPECT_EQ(windows().starts[0].file, windows().tempPath + u"nnnnnnnn-0123456789abcdef\\" + name);
}

TEST_F(PrivateFolderTest, ATemporaryFolderNotHadWholeIsRefusedNeverGuessed) {
    for (const bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "the query fails" : "the folder does not fit 256 characters");
        sim::Reset();
        sim::AddFile(kPackage, Package().file);
        sim::SetCommandLine(u"pkg.exe /s");
        if (fails) {
            windows().tempPathFails = true;
        } else {
            windows().tempPath = u"C:\\" + std::u16string(252, u't') + u"\\";  // 256 characters
            sim::AddFolder(windows().tempPath);
        }
        ExpectRefusedBeforeAnythingIsCreated(sim::RunLoader(), fails ? 0 : 206);
        EXPECT_FALSE(sim::State().folders.count(u"C:\\pkg.exe-0123456789abcdef"));
    }
    // A "/temp" folder needs no temporary folder of the system's.
    sim::Reset();
    sim::AddFile(kPackage, Package().file);
    windows().setupExitCode = 3010;
    windows().tempPathFails = true;
    sim::AddFolder(u"D:\\Work");
    sim::SetCommandLine(u"pkg.exe /temp D:\\Work");
    EXPECT_EQ(sim::RunLoader().exitCode, 3010u);
}

TEST_F(PrivateFolderTest, ATakenNameIsNeverOpenedAndTheDrawsAreBounded) {
    // Every name the random source gives is taken: the loader gives up, having opened none.
    for (std::uint64_t draw = 0; draw < 16; ++draw) {
        sim::AddFolder(std::u16string(u"C:\\Temp\\") +
                       extract::PrivateFolderName(u"pkg.exe", 0x0123456789abcdefull + draw));
    }
    EXPECT_EQ(sim::RunLoader().exitCode, 1632u);
    EXPECT_TRUE(windows().starts.empty());
    EXPECT_EQ(windows().nextRandom, 0x0123456789abcdefull + 16);
    EXPECT_TRUE(windows().accessLists.empty()) << "a folder that was there got a list";

    // One free name among them: taken.
    sim::Reset();
    sim::AddFile(kPackage, Package().file);
    for (std::uint64_t draw = 0; draw < 15; ++draw) {
        sim::AddFolder(std::u16string(u"C:\\Temp\\") +
                       extract::PrivateFolderName(u"pkg.exe", 0x0123456789abcdefull + draw));
    }
    EXPECT_EQ(sim::RunLoader().exitCode, 0u);
    EXPECT_EQ(windows().starts.at(0).file, u"C:\\Temp\\pkg.exe-0123456789abcdfe\\pkg.exe");
}

}  // namespace
