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

TEST_F(PrivateFolderTest, NamesAndTheFoldersAboveThatArePinned) {
    EXPECT_EQ(extract::PrivateFolderName(u"pkg.exe", 0x0123456789abcdefull),
              u"pkg.exe-0123456789abcdef");
    EXPECT_EQ(extract::PrivateFolderName(u"Setup", 0), u"Setup-0000000000000000");
    EXPECT_EQ(extract::PrivateFolderName(u"a", ~0ull), u"a-ffffffffffffffff");

    struct Case {
        std::u16string folder;
        std::vector<std::u16string> above;
    };
    const Case cases[] = {
        {u"C:\\pkg-1", {}},  // the root itself cannot be renamed
        {u"C:\\Temp\\pkg-1", {u"C:\\Temp"}},
        {u"C:\\Users\\Ann\\AppData\\Local\\Temp\\pkg-1",
         {u"C:\\Users", u"C:\\Users\\Ann", u"C:\\Users\\Ann\\AppData",
          u"C:\\Users\\Ann\\AppData\\Local", u"C:\\Users\\Ann\\AppData\\Local\\Temp"}},
        {u"\\\\server\\share\\pkg-1", {}},
        {u"\\\\server\\share\\x\\y\\pkg-1", {u"\\\\server\\share\\x", u"\\\\server\\share\\x\\y"}},
        {u"\\\\server", {}},
        {u"pkg-1", {}},
        {u"C:\\Temp\\pkg-1\\", {u"C:\\Temp"}},  // a trailing backslash names no folder
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.folder));
        std::vector<std::u16string> above;
        for (std::size_t at = 0; (at = extract::NextFolderAbove(c.folder, at)) != 0;) {
            above.push_back(c.folder.substr(0, at));
        }
        EXPECT_EQ(above, c.above);
    }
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

TEST_F(PrivateFolderTest, EveryFolderOnTheCopysPathIsHeldFromCreationToTheEnd) {
    struct Case {
        const char* why;
        std::u16string commandLine;
        std::u16string copy;
        std::vector<std::u16string> held;
    };
    sim::AddFolder(u"D:\\Work\\deep\\er");
    const Case cases[] = {
        {"the temporary folder", u"pkg.exe", kCopy, {u"C:\\Temp", kPrivateFolder}},
        {"a /temp folder",
         u"pkg.exe /temp D:\\Work\\deep\\er",
         u"D:\\Work\\deep\\er\\pkg.exe-0123456789abcdef\\pkg.exe",
         {u"D:\\Work", u"D:\\Work\\deep", u"D:\\Work\\deep\\er",
          u"D:\\Work\\deep\\er\\pkg.exe-0123456789abcdef"}},
        {"a drive's root",
         u"pkg.exe /temp D:\\",
         u"D:\\pkg.exe-0123456789abcdef\\pkg.exe",
         {u"D:\\pkg.exe-0123456789abcdef"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        sim::SetCommandLine(c.commandLine);
        windows().starts.clear();
        windows().removedFolders.clear();
        windows().nextRandom = 0x0123456789abcdefull;
        ASSERT_EQ(sim::RunLoader().exitCode, 3010u);
        ASSERT_EQ(windows().starts.size(), 1u);
        const sim::StartRecord& start = windows().starts[0];
        EXPECT_EQ(start.file, c.copy);
        // With them the folder of the package, which the run holds too.
        std::vector<std::u16string> held = c.held;
        held.push_back(u"C:\\Downloads");
        EXPECT_EQ(AsSet(start.foldersHeld), AsSet(held));
        EXPECT_EQ(windows().heldDuringWaits.back(), c.copy);
        // Afterwards: the copy and its folder gone, every pin let go (the fixture's ledger).
        EXPECT_FALSE(sim::FileExists(c.copy));
        EXPECT_EQ(windows().removedFolders, std::vector<std::u16string>{c.held.back()});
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

TEST_F(PrivateFolderTest, ThroughAJunctionTheFinalPathIsPinnedAndStarted) {
    sim::AddFolder(u"D:\\Real\\Temp");
    windows().junctions[u"C:\\Temp"] = u"D:\\Real\\Temp";
    EXPECT_EQ(sim::RunLoader().exitCode, 3010u);
    ASSERT_EQ(windows().starts.size(), 1u);
    const std::u16string copy = u"D:\\Real\\Temp\\pkg.exe-0123456789abcdef\\pkg.exe";
    EXPECT_EQ(windows().starts[0].file, copy);
    EXPECT_EQ(AsSet(windows().starts[0].foldersHeld),
              AsSet({u"D:\\Real", u"D:\\Real\\Temp", u"D:\\Real\\Temp\\pkg.exe-0123456789abcdef",
                     u"C:\\Downloads"}));
    EXPECT_FALSE(sim::FileExists(copy));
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
