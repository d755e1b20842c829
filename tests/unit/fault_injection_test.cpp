// Injected faults: every platform call the loader makes that can fail fails, once, in a whole
// run of a package made by stubpack. Each row states by hand how that run must end: the box and
// its exit code, what was started, and what is left on disk.
#include <gtest/gtest.h>

#include <functional>

#include "tests/sim/expected_outcome.h"
#include "tests/sim/stubpack_package.h"
#include "tests/sim/test_package.h"
#include "tests/unit/sim_fixture.h"

namespace {

namespace ex = sim::expected;

constexpr std::uint32_t kSetupExitCode = 3010;
constexpr char16_t kPackage[] = u"C:\\Downloads\\pkg.exe";
constexpr char16_t kPrivateFolder[] = u"C:\\Temp\\pkg.exe-0123456789abcdef";
constexpr char16_t kCopy[] = u"C:\\Temp\\pkg.exe-0123456789abcdef\\pkg.exe";
constexpr char16_t kShellParameters[] = u"\"C:\\Downloads\\pkg.exe\" /noadmin";
constexpr char16_t kDirectCommandLine[] =
    u"\"C:\\Temp\\pkg.exe-0123456789abcdef\\pkg.exe\" \"C:\\Downloads\\pkg.exe\"";

// The read calls of a run, in order.
enum ReadCall { kLoaderHeaderRead, kCoveredRegionRead, kPackageHeaderRead, kFourthRead };

const sim::StubpackPackage& BothBuilds() {
    // Made once, on first use, and shared by the rows that name it. It is const because a row may
    // damage only the simulated file, never this master.
    static const sim::StubpackPackage package = sim::MakeStubpackPackage({});
    return package;
}

// Windows 2000 and XP, Windows 10 releases 1507 to 2004 only.
const sim::StubpackPackage& OlderSystems() {
    static const sim::StubpackPackage package = [] {
        // The unsupported-system text stays at its default, so kUnsupportedTemplate also holds for
        // this package.
        sim::StubpackOptions options;
        options.supportedSystems = 0x80000000000007F0ull;  // Windows 2000 added, no 95/98/ME
        options.maxRelease = 2004;
        return sim::MakeStubpackPackage(options);
    }();
    return package;
}

const sim::StubpackPackage& RefusesWindows64() {
    static const sim::StubpackPackage package = [] {
        sim::StubpackOptions options;
        // With no 64-bit build and 64-bit Windows refused, this package runs only where the loader
        // takes the system for a 32-bit one.
        options.setup64Size = 0;
        options.refuse64Bit = true;
        return sim::MakeStubpackPackage(options);
    }();
    return package;
}

// kNone also stands for a run that reached the setup: the test then expects the loader to return
// and to have waited once. The other values expect the process to be ended after a box and no
// wait.
enum class Box { kNone, kReadError, kTemporaryCopy, kStartFailure, kRuntime, kUnsupported };

// The defaults describe a run that started nothing and left nothing behind, so a row for an early
// failure needs only its box and exit code.
struct Want {
    Box box;
    std::uint32_t exitCode;
    // Compared with the written bytes only when startedFile is set; in rows without a start it is
    // not checked.
    int build = 0;                          // the copy written: 32, 64, or 0 for none
    const char16_t* startedFile = nullptr;  // the copy started (direct or through the shell)
    bool direct = false;
    std::u16string parameters = {};  // shell: lpParameters; direct: the whole command line
    std::vector<std::u16string> leftOnDisk = {};  // besides the package and what was there before
    std::u16string packageText = {};              // Box::kUnsupported: the text shown
};

struct Row {
    const char* fault;
    // A function instead of a package, so that building the table does not build the packages and
    // the call happens after the row's reset.
    const sim::StubpackPackage& (*package)();
    // Runs after the package file has been added, so it may cut or damage that file as well as set
    // a failing answer.
    std::function<void(sim::Windows&)> inject;
    Want want;
};

// The packages here are all made with the default text, so one template serves for each of them.
const std::u16string kUnsupportedTemplate = sim::StubpackOptions{}.unsupportedSystemText;

std::u16string Unsupported(const std::u16string& name) {
    return ex::WithSystemName(kUnsupportedTemplate, name);
}

std::u16string BoxText(Box box) {
    switch (box) {
        case Box::kReadError:
            return ex::kReadError;
        case Box::kTemporaryCopy:
            return ex::kTemporaryCopy;
        case Box::kStartFailure:
            return ex::kStartFailure;
        // The remaining values have no fixed text: kNone shows no box, kRuntime is checked by its
        // beginning, and kUnsupported takes its text from the row.
        default:
            return {};
    }
}

// A 32-bit Windows 2000 with Service Pack 4 and without IsWow64Process. BothBuilds refuses it,
// while OlderSystems accepts it.
void Windows2000(sim::Windows& w) {
    w.version = {true, 2, 5, 0};
    w.extendedVersion = {true, 4};
    w.wow64 = {false, false, false};
}

std::uint32_t PackedSize(const sim::StubpackPackage& p, int build) {
    return build == 64 ? p.summary.packageHeader.Setup64.PackedSize
                       : p.summary.packageHeader.Setup32.PackedSize;
}

std::vector<Row> Rows() {
    const Want kRuns64 = {Box::kNone, kSetupExitCode, 64, kCopy, false, kShellParameters};
    const Want kRuns32 = {Box::kNone, kSetupExitCode, 32, kCopy, false, kShellParameters};
    const Want kRuns32Direct = {Box::kNone, kSetupExitCode, 32, kCopy, true, kDirectCommandLine};
    const Want kRuns64Direct = {Box::kNone, kSetupExitCode, 64, kCopy, true, kDirectCommandLine};
    const Want kReadError = {Box::kReadError, 1620};
    const Want kTemporaryCopy = {Box::kTemporaryCopy, 1632, 0};
    return {
        // --- The package file ---
        {"the package cannot be opened", BothBuilds, [](sim::Windows& w) { w.openFails = true; },
         kReadError},
        {"the loader header is read short", BothBuilds,
         [](sim::Windows& w) { w.readCaps[kLoaderHeaderRead] = 23; }, kReadError},
        {"the covered region is read short", BothBuilds,
         [](sim::Windows& w) {
             w.readCaps[kCoveredRegionRead] = BothBuilds().summary.plan.loaderHeader.CrcLength - 1;
         },
         kReadError},
        {"the package header is read short", BothBuilds,
         [](sim::Windows& w) { w.readCaps[kPackageHeaderRead] = 69; }, kReadError},
        {"the compressed program is read short", BothBuilds,
         [](sim::Windows& w) { w.readCaps[kFourthRead] = PackedSize(BothBuilds(), 64) - 1; },
         kReadError},
        {"the refusal's text is read short", BothBuilds,
         [](sim::Windows& w) {
             Windows2000(w);
             w.readCaps[kFourthRead] =
                 2 * static_cast<std::uint32_t>(kUnsupportedTemplate.size()) - 1;
         },
         kReadError},
        {"the size query fails: the package runs all the same", BothBuilds,
         [](sim::Windows& w) { w.fileSizeFails = true; }, kRuns64},
        {"the size query fails on a package cut inside its covered region: the read fails",
         BothBuilds,
         [](sim::Windows& w) {
             w.fileSizeFails = true;
             w.files[kPackage].resize(BothBuilds().summary.plan.loaderHeader.PackageOffset + 500);
         },
         kReadError},
        {"the own path cannot be had: nothing can be opened, the box has no caption", BothBuilds,
         [](sim::Windows& w) { w.moduleFileNameFails = true; }, kReadError},
        {"the box cannot be shown: the process ends with its code all the same", BothBuilds,
         [](sim::Windows& w) {
             w.messageBoxFails = true;
             w.files[kPackage][BothBuilds().summary.plan.loaderHeader.PackageOffset + 100] ^= 1;
         },
         kReadError},

        // --- The version gate ---
        {"the version query fails: no gate, and major version 0 starts directly", BothBuilds,
         [](sim::Windows& w) {
             w.version = {false, 2, 10, 0};
         },
         kRuns64Direct},
        {"the extended query fails on Windows 2000: the service pack counts as enough",
         OlderSystems,
         [](sim::Windows& w) {
             Windows2000(w);
             w.extendedVersion = {false, 0};
         },
         kRuns32Direct},
        {"(contrast) Windows 2000 with Service Pack 3 is refused",
         OlderSystems,
         [](sim::Windows& w) {
             Windows2000(w);
             w.extendedVersion = {true, 3};
         },
         {Box::kUnsupported,
          1654,
          0,
          nullptr,
          false,
          u"",
          {},
          Unsupported(u"Windows 2000 Service Pack 3")}},
        {"the registry key cannot be opened: the release counts as accepted", OlderSystems,
         [](sim::Windows& w) {
             w.registryValues[u"ReleaseId"] = sim::Utf16Bytes(u"2009");
             w.registryKeyOpens = false;
         },
         kRuns64},
        {"DisplayVersion cannot be read: ReleaseId decides", OlderSystems,
         [](sim::Windows& w) {
             w.registryValues[u"DisplayVersion"] = sim::Utf16Bytes(u"20H2");
             w.registryValues[u"ReleaseId"] = sim::Utf16Bytes(u"1909");
             w.failingRegistryValues.insert(u"DisplayVersion");
         },
         kRuns64},
        {"(contrast) DisplayVersion 20H2 read: refused",
         OlderSystems,
         [](sim::Windows& w) {
             w.registryValues[u"DisplayVersion"] = sim::Utf16Bytes(u"20H2");
             w.registryValues[u"ReleaseId"] = sim::Utf16Bytes(u"1909");
         },
         {Box::kUnsupported,
          1654,
          0,
          nullptr,
          false,
          u"",
          {},
          Unsupported(u"Windows 10 20H2 (October 2020 Update)")}},
        {"DisplayVersion longer than the buffer: ReleaseId decides", OlderSystems,
         [](sim::Windows& w) {
             w.registryValues[u"DisplayVersion"] = sim::Bytes(130, 'x');
             w.registryValues[u"ReleaseId"] = sim::Utf16Bytes(u"1909");
         },
         kRuns64},
        {"neither value can be read: the release counts as accepted", OlderSystems,
         [](sim::Windows& w) {
             w.registryValues[u"DisplayVersion"] = sim::Utf16Bytes(u"20H2");
             w.registryValues[u"ReleaseId"] = sim::Utf16Bytes(u"2009");
             w.failingRegistryValues = {u"DisplayVersion", u"ReleaseId"};
         },
         kRuns64},

        // --- The architecture ---
        {"IsWow64Process is missing: 32-bit Windows, the 32-bit build", BothBuilds,
         [](sim::Windows& w) {
             w.wow64 = {false, false, true};
         },
         kRuns32},
        {"IsWow64Process fails: 32-bit Windows, the 32-bit build", BothBuilds,
         [](sim::Windows& w) {
             w.wow64 = {true, false, true};
         },
         kRuns32},
        {"IsWow64Process fails: a package refusing 64-bit Windows runs on it", RefusesWindows64,
         [](sim::Windows& w) {
             w.wow64 = {true, false, true};
         },
         kRuns32},

        // --- The temporary copy ---
        // A temporary folder that cannot be had whole is never guessed at.
        {"the temporary-folder query fails: refused", BothBuilds,
         [](sim::Windows& w) { w.tempPathFails = true; }, kTemporaryCopy},
        {"the temporary folder does not fit the buffer: refused (206)", BothBuilds,
         [](sim::Windows& w) { w.tempPath = u"C:\\" + std::u16string(300, u'x') + u"\\"; },
         kTemporaryCopy},
        {"an old copy in the temporary folder: untouched, the copy goes in its own folder",
         BothBuilds,
         [](sim::Windows&) {
             sim::AddFile(u"C:\\Temp\\pkg.exe", {'o', 'l', 'd'});
         },
         kRuns64},

        // --- The copy's private folder ---
        {"the folder cannot be made absolute", BothBuilds,
         [](sim::Windows& w) { w.fullPathFails = true; }, kTemporaryCopy},
        {"no random name can be had", BothBuilds, [](sim::Windows& w) { w.randomFails = true; },
         kTemporaryCopy},
        {"the private folder cannot be created", BothBuilds,
         [](sim::Windows& w) { w.privateFolderError = 5; }, kTemporaryCopy},
        {"the first name is taken: another is drawn, what is there stays untouched",
         BothBuilds,
         [](sim::Windows&) { sim::AddFile(std::u16string(kPrivateFolder) + u"\\x.dll", {'x'}); },
         {Box::kNone, kSetupExitCode, 64, u"C:\\Temp\\pkg.exe-0123456789abcdf0\\pkg.exe", false,
          kShellParameters}},
        {"a folder above cannot be pinned: refused before anything is written",
         BothBuilds,
         [](sim::Windows& w) { w.failingPins.insert(u"C:\\Temp"); },
         {Box::kTemporaryCopy, 1632, 0}},
        {"the drive's root cannot be pinned: refused before anything is written",
         BothBuilds,
         [](sim::Windows& w) {
             sim::AddFolder(u"D:\\Work");
             sim::SetCommandLine(u"pkg.exe /temp D:\\Work");
             w.failingPins.insert(u"D:\\");
         },
         {Box::kTemporaryCopy, 1632, 0}},
        {"a junction on the way: refused before anything is written",
         BothBuilds,
         [](sim::Windows& w) {
             sim::AddFolder(u"D:\\Real\\Temp");
             w.links.insert(u"C:\\Temp");
         },
         {Box::kTemporaryCopy, 1632, 0}},
        {"the seal fails: refused, the copy deleted", BothBuilds,
         [](sim::Windows& w) { w.accessListFails = true; }, kTemporaryCopy},
        {"a volume without access lists (FAT): unsealed, listed, run", BothBuilds,
         [](sim::Windows& w) { w.volumeKeepsLists = false; }, kRuns64},
        {"the listing fails: refused", BothBuilds, [](sim::Windows& w) { w.listingFails = true; },
         kTemporaryCopy},
        {"a DLL dropped beside the copy while it is written: refused, both deleted", BothBuilds,
         [](sim::Windows& w) { w.droppedWhileWriting = {u"version.dll"}; }, kTemporaryCopy},
        {"the one file listed is not the held copy: refused", BothBuilds,
         [](sim::Windows& w) { w.listedFileIsAnother = true; }, kTemporaryCopy},
        {"a listing without file indexes (Windows 2000): the one file is the held copy, run",
         BothBuilds, [](sim::Windows& w) { w.listingWithoutIndex = true; }, kRuns64},
        {"a listing without file indexes, a DLL dropped beside the copy: refused", BothBuilds,
         [](sim::Windows& w) {
             w.listingWithoutIndex = true;
             w.droppedWhileWriting = {u"version.dll"};
         },
         kTemporaryCopy},

        // --- The suspended direct start ---
        {"the started image is another file: ended before it runs, the copy deleted",
         BothBuilds,
         [](sim::Windows& w) {
             w.administrator.isMember = true;
             w.imageIsAnother = true;
         },
         {Box::kTemporaryCopy, 1632, 64, kCopy, true, kDirectCommandLine}},
        {"the started image was another, its path renamed back since: the section tells",
         BothBuilds,
         [](sim::Windows& w) {
             w.administrator.isMember = true;
             w.imageRenamedBack = true;
         },
         {Box::kTemporaryCopy, 1632, 64, kCopy, true, kDirectCommandLine}},
        {"no image section to ask (Vista): by the image's name, on another volume, same index",
         BothBuilds,
         [](sim::Windows& w) {
             w.administrator.isMember = true;
             w.imageMappingMissing = true;
             w.imageOnOtherVolume = true;
         },
         {Box::kTemporaryCopy, 1632, 64, kCopy, true, kDirectCommandLine}},
        {"no image section to ask, the image by its name is the held copy: run", BothBuilds,
         [](sim::Windows& w) {
             w.administrator.isMember = true;
             w.imageMappingMissing = true;
         },
         kRuns64Direct},
        {"the started image cannot be named: ended, the copy deleted",
         BothBuilds,
         [](sim::Windows& w) {
             w.administrator.isMember = true;
             w.imageMappingMissing = true;
             w.imageUnknown = true;
         },
         {Box::kTemporaryCopy, 1632, 64, kCopy, true, kDirectCommandLine}},
        {"no call names the image (before Vista): resumed unchecked", BothBuilds,
         [](sim::Windows& w) {
             w.administrator.isMember = true;
             w.imageMappingMissing = true;
             w.imageQueryMissing = true;
         },
         kRuns64Direct},
        {"the first thread cannot be resumed: ended, 1603, the copy stays",
         BothBuilds,
         [](sim::Windows& w) {
             w.administrator.isMember = true;
             w.resumeFails = true;
         },
         {Box::kStartFailure, 1603, 64, kCopy, true, kDirectCommandLine, {kCopy}}},
        {"the copy cannot be created", BothBuilds, [](sim::Windows& w) { w.createFails = true; },
         kTemporaryCopy},
        {"the copy is written short: it is deleted", BothBuilds,
         [](sim::Windows& w) { w.writeCap = 1000; }, kTemporaryCopy},
        {"the disk is full", BothBuilds, [](sim::Windows& w) { w.diskFull = true; },
         kTemporaryCopy},
        {"written short and the delete fails: the part stays",
         BothBuilds,
         [](sim::Windows& w) {
             w.writeCap = 1000;
             w.deleteFails = true;
         },
         {Box::kTemporaryCopy, 1632, 0, nullptr, false, u"", {kCopy}}},

        // Between the copy's last write and the loader's hold on it, someone else steps in.
        {"the copy cannot be held open against writers: refused, deleted", BothBuilds,
         [](sim::Windows& w) { w.failingOpens.insert(1); },  // the package was open 0
         kTemporaryCopy},
        {"the copy cannot be held and cannot be deleted: refused, it stays",
         BothBuilds,
         [](sim::Windows& w) {
             w.failingOpens.insert(1);
             w.deleteFails = true;
         },
         {Box::kTemporaryCopy, 1632, 0, nullptr, false, u"", {kCopy}}},
        {"someone keeps the copy open for writing: refused", BothBuilds,
         [](sim::Windows& w) { w.copyHeldOpenOnClose = true; }, kTemporaryCopy},
        {"someone writes another program over the copy: refused", BothBuilds,
         [](sim::Windows& w) { w.swapCopyOnClose = sim::Bytes(9000, 'X'); }, kTemporaryCopy},
        {"the copy is read back short: refused", BothBuilds,
         // Reads: loader header, covered region, package header, one compressed piece, then
         // the first piece of the copy read back.
         [](sim::Windows& w) { w.readCaps[4] = 100; }, kTemporaryCopy},

        // --- The start ---
        {"CheckTokenMembership is missing: the shell start", BothBuilds,
         [](sim::Windows& w) {
             w.administrator = {true, false, true, true};
         },
         kRuns64},
        {"CheckTokenMembership fails: the shell start", BothBuilds,
         [](sim::Windows& w) {
             w.administrator = {true, true, false, true};
         },
         kRuns64},
        {"the SID cannot be made: the shell start", BothBuilds,
         [](sim::Windows& w) {
             w.administrator = {false, true, true, true};
         },
         kRuns64},
        {"the universal-name query fails: the drive-letter path goes on",
         BothBuilds,
         [](sim::Windows& w) {
             w.files[u"Z:\\pkg.exe"] = w.files[kPackage];
             w.modulePath = u"Z:\\pkg.exe";
             w.universalNames[u"Z:\\pkg.exe"] = {1222 /* ERROR_NO_NETWORK */, u"\\\\s\\x\\pkg.exe"};
         },
         {Box::kNone, kSetupExitCode, 64, kCopy, false, u"\"Z:\\pkg.exe\" /noadmin"}},
        {"the direct start fails with an error: its code, the copy stays",
         BothBuilds,
         [](sim::Windows& w) {
             w.administrator.isMember = true;
             w.directStartAnswer = {false, 0, 5};
         },
         {Box::kStartFailure, 5, 64, kCopy, true, kDirectCommandLine, {kCopy}}},
        {"the direct start fails without an error: 1603",
         BothBuilds,
         [](sim::Windows& w) {
             w.administrator.isMember = true;
             w.directStartAnswer = {false, 0, 0};
         },
         {Box::kStartFailure, 1603, 64, kCopy, true, kDirectCommandLine, {kCopy}}},
        {"the shell start is declined: 1223, the copy stays",
         BothBuilds,
         [](sim::Windows& w) {
             w.shellStartAnswer = {false, 0, 1223};
         },
         {Box::kStartFailure, 1223, 64, kCopy, false, kShellParameters, {kCopy}}},
        {"the shell start fails without an error: 1603",
         BothBuilds,
         [](sim::Windows& w) {
             w.shellStartAnswer = {false, 0, 0};
         },
         {Box::kStartFailure, 1603, 64, kCopy, false, kShellParameters, {kCopy}}},
        {"the wait comes back early: STILL_ACTIVE passes as the exit code, the copy is in use",
         BothBuilds,
         [](sim::Windows& w) { w.waitReturnsEarly = true; },
         {Box::kNone, 259, 64, kCopy, false, kShellParameters, {kCopy}}},
        {"the exit code cannot be had: 1603, the copy is deleted",
         BothBuilds,
         [](sim::Windows& w) { w.exitCodeAvailable = false; },
         {Box::kNone, 1603, 64, kCopy, false, kShellParameters}},
        {"the delete after the wait fails: the copy stays",
         BothBuilds,
         [](sim::Windows& w) { w.deleteFails = true; },
         {Box::kNone, kSetupExitCode, 64, kCopy, false, kShellParameters, {kCopy}}},

        // --- Memory ---
        {"no memory for the covered region",
         BothBuilds,
         [](sim::Windows& w) {
             w.allocationLimit = BothBuilds().summary.plan.loaderHeader.CrcLength - 1;
         },
         {Box::kRuntime, 203}},
        {"no memory for decoding",
         BothBuilds,
         // The covered region (5,583 bytes) and the texts fit; the window and the decoded piece
         // take the program's size (9,000 bytes) each.
         [](sim::Windows& w) { w.allocationLimit = 8000; },
         {Box::kRuntime, 203}},
    };
}

class FaultInjectionTest : public SimulatedWindowsTest {};

TEST_F(FaultInjectionTest, EveryFailingCallEndsAsDefined) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.fault);
        sim::Reset();
        const sim::StubpackPackage& package = row.package();
        sim::AddFile(kPackage, package.file);
        windows().setupExitCode = kSetupExitCode;
        row.inject(windows());
        const ex::PathSet before = ex::FilesOnDisk();
        const sim::Bytes oldContent =
            sim::FileExists(kCopy) ? sim::FileContent(kCopy) : sim::Bytes{};

        const sim::Outcome outcome = sim::RunLoader();
        const Want& want = row.want;
        EXPECT_EQ(outcome.exitCode, want.exitCode);
        EXPECT_EQ(outcome.returned, want.box == Box::kNone);

        // The box.
        if (want.box == Box::kNone) {
            EXPECT_TRUE(windows().messageBoxes.empty());
        } else if (windows().messageBoxes.size() != 1) {
            ADD_FAILURE() << windows().messageBoxes.size() << " boxes";
        } else {
            const sim::MessageBoxRecord& box = windows().messageBoxes[0];
            if (want.box == Box::kRuntime) {
                EXPECT_TRUE(box.ansi);
                EXPECT_EQ(box.caption, u"Error");
                EXPECT_EQ(box.text.rfind(u"Runtime error 203 at ", 0), 0u) << Narrow(box.text);
            } else {
                EXPECT_EQ(box.text,
                          want.box == Box::kUnsupported ? want.packageText : BoxText(want.box));
                EXPECT_EQ(box.caption, windows().moduleFileNameFails ? u"" : windows().modulePath);
                EXPECT_EQ(box.style, 0x10u);
            }
        }

        // The start, and the copy it started.
        if (want.startedFile == nullptr) {
            EXPECT_TRUE(windows().starts.empty());
        } else if (windows().starts.size() != 1) {
            ADD_FAILURE() << windows().starts.size() << " starts";
        } else {
            const sim::StartRecord& start = windows().starts[0];
            EXPECT_EQ(start.direct, want.direct);
            if (want.direct) {
                EXPECT_EQ(start.commandLine, want.parameters);
                EXPECT_EQ(start.currentFolder, u"C:\\Downloads\\");
            } else {
                EXPECT_EQ(start.file, want.startedFile);
                EXPECT_EQ(start.parameters, want.parameters);
                EXPECT_EQ(start.verb, u"open");
            }
            ASSERT_FALSE(windows().writtenCopies.empty());
            EXPECT_EQ(windows().writtenCopies.back(),
                      want.build == 64 ? package.setup64 : package.setup32);
        }
        EXPECT_EQ(windows().waits.size(), want.box == Box::kNone ? 1u : 0u);

        // What is left on disk.
        ex::PathSet expected = before;
        expected.insert(want.leftOnDisk.begin(), want.leftOnDisk.end());
        EXPECT_EQ(ex::FilesOnDisk(), expected);
        if (before.count(kCopy) != 0) {
            EXPECT_EQ(sim::FileContent(kCopy), oldContent) << "what was there stays untouched";
        }
        // The private folder goes with the copy, and stays where it does (or where someone
        // else's file is in it).
        ex::PathSet folders;
        for (const std::u16string& left : expected) {
            const std::u16string folder = left.substr(0, left.rfind(u'\\'));
            if (ex::PrivateFoldersOnDisk().count(folder) != 0) folders.insert(folder);
        }
        EXPECT_EQ(ex::PrivateFoldersOnDisk(), folders);
        // A program that was started but not proven was ended before it ran.
        if (windows().imageIsAnother || windows().imageUnknown || windows().imageRenamedBack ||
            windows().imageOnOtherVolume || windows().resumeFails) {
            EXPECT_EQ(windows().endedProcesses.size(), 1u);
            EXPECT_EQ(windows().resumes, 0);
        } else {
            EXPECT_TRUE(windows().endedProcesses.empty());
            EXPECT_EQ(windows().resumes, want.direct && want.box == Box::kNone ? 1 : 0);
        }
        // Every fault was met: the call it is on was made.
        for (int call : windows().failingOpens) EXPECT_LT(call, windows().openCalls);
        for (const auto& [call, cap] : windows().readCaps) EXPECT_LT(call, windows().readCalls);
        // The memory rows must have been refused for real, not by accident of the sizes.
        EXPECT_EQ(windows().refusedAllocations > 0, want.box == Box::kRuntime);
        sim::ReleaseAbandonedBlocks();
    }
}

}  // namespace
