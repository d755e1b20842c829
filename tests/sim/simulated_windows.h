// A simulated Windows behind the platform layer, for the unit tests: an in-memory file system
// with Windows path rules, handles with positions, scripted system answers, injectable faults,
// and a log of everything the loader showed, started, waited for and deleted.
//
// The loader's stages return their outcome, and the main sequence returns the exit code: nothing
// in a run calls ExitProcess but the run-time error of memory exhaustion, which cannot return to
// its caller (an allocation that must not give null). There alone ExitProcess throws ProcessExit,
// which unwinds back to the test (see RunLoader below); every call is recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace sim {

using Bytes = std::vector<std::uint8_t>;

// Thrown by platform::ExitProcess, the one way a simulated process ends without returning.
struct ProcessExit {
    std::uint32_t exitCode;
};

struct MessageBoxRecord {
    std::u16string text;
    std::u16string caption;
    std::uint32_t style = 0;
    bool ansi = false;  // MessageBoxA
};

struct StartRecord {
    bool direct = false;  // CreateProcessW; otherwise ShellExecuteExW
    std::u16string commandLine;
    std::u16string currentFolder;
    std::u16string verb;
    std::u16string file;
    std::u16string parameters;
    std::vector<std::u16string> openForReading;  // files the loader held open during the start
    std::vector<std::u16string> foldersHeld;     // folders the loader held during the start
    bool suspended = false;                      // a direct start, suspended until resumed
};

// Compares paths as Windows does: ASCII letters without case, '/' as '\'.
struct PathLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const;
};

// Every handle the loader holds is one of these: a file, a registry key, or a started program's
// process or thread. Registry keys close only with RegCloseKey, the others only with CloseHandle.
enum class HandleKind { kFile, kRegistryKey, kProcess, kThread, kFolder };

struct OpenFile {
    std::u16string path;
    std::int64_t position = 0;
    bool writable = false;
    bool sharesDelete = false;  // another process's handle that lets the file be deleted
    HandleKind kind = HandleKind::kFile;
    bool deleteOnClose = false;  // a folder marked for deletion through its handle
};

struct Windows {
    // --- The machine --------------------------------------------------------------------
    std::map<std::u16string, Bytes, PathLess> files;
    std::set<std::u16string, PathLess> folders;
    std::u16string commandLine;
    std::u16string modulePath = u"C:\\Downloads\\pkg.exe";
    std::vector<std::uint32_t> exitProcessCalls;  // the exit code of every ExitProcess
    std::u16string tempPath = u"C:\\Temp\\";
    bool tempPathFails = false;  // GetTempPathW gives nothing

    platform::VersionAnswer version{true, 2, 10, 0};
    platform::ExtendedVersionAnswer extendedVersion{true, 0};
    bool registryKeyOpens = true;
    std::map<std::u16string, Bytes> registryValues;  // under the one key the loader reads
    platform::Wow64Answer wow64{true, true, true};
    platform::AdministratorAnswer administrator{true, true, true, false};
    // GetDriveTypeW by upper-case drive letter; a letter not listed has no root folder.
    std::map<char16_t, std::uint32_t> driveTypes{{u'C', platform::kDriveFixed},
                                                 {u'D', platform::kDriveFixed},
                                                 {u'Z', platform::kDriveRemote}};
    std::map<std::u16string, platform::UniversalNameAnswer, PathLess> universalNames;
    platform::StartAnswer directStartAnswer{true, 0, 0};
    platform::StartAnswer shellStartAnswer{true, 0, 0};
    std::uint32_t setupExitCode = 0;
    bool exitCodeAvailable = true;

    // --- Faults -------------------------------------------------------------------------
    std::map<int, std::uint32_t> readCaps;  // n-th ReadFile call (0-based) reads at most this
    std::optional<std::uint32_t> writeCap;  // every WriteFile writes at most this
    bool diskFull = false;                  // WriteFile writes nothing
    bool openFails = false;                 // OpenFileForReading fails
    bool createFails = false;               // CreateNewFile fails (access denied)
    std::set<std::u16string, PathLess> plantBeforeCreate;  // taken by someone else just in time
    std::size_t allocationLimit = SIZE_MAX;                // larger allocations fail
    std::set<int> failingOpens;        // these OpenFileForReading calls (0-based) fail
    bool fileSizeFails = false;        // GetFileSize fails: INVALID_FILE_SIZE, high half 0
    bool deleteFails = false;          // DeleteFileW removes nothing
    bool moduleFileNameFails = false;  // GetModuleFileNameW reports no characters
    // Memory runs out in GetModuleFileNameW, as a failing new would while the own path is taken
    // for the command line: the new handler is called.
    bool memoryRunsOutForTheOwnPath = false;
    bool messageBoxFails = false;  // MessageBoxW/A show nothing and return 0 (still logged)
    std::set<std::u16string>
        failingRegistryValues;  // RegQueryValueExW: access denied, even when present
    // WaitForSingleObject comes back while the program still runs: its exit code reads
    // STILL_ACTIVE (259), and its file cannot be deleted (it is in use).
    bool waitReturnsEarly = false;
    // Someone else in the moment between the copy's last write and the loader's hold on it: the
    // copy's content is replaced by these bytes as its writer is closed...
    std::optional<Bytes> swapCopyOnClose;
    // ...or they keep it open for writing, so that no handle denying writers can be had.
    bool copyHeldOpenOnClose = false;

    // --- The copy's private folder -----------------------------------------------------
    std::u16string currentFolder = u"C:\\Work\\";  // what GetFullPathNameW resolves against
    bool fullPathFails = false;
    bool randomFails = false;
    std::uint64_t nextRandom = 0x0123456789abcdefull;  // each draw takes it, then adds 1
    std::optional<std::uint32_t> privateFolderError;   // NtCreateFile fails with this error
    // The access list of each private folder as created, then each one set on it.
    std::map<std::u16string, std::vector<platform::AccessList>, PathLess> accessLists;
    bool accessListFails = false;                    // SetKernelObjectSecurity fails
    bool volumeKeepsLists = true;                    // FILE_PERSISTENT_ACLS (false: FAT)
    std::set<std::u16string, PathLess> failingPins;  // someone holds these open with delete
    // Junctions, mount points and symbolic links to folders: a pin on one of these paths finds
    // a link.
    std::set<std::u16string, PathLess> links;
    bool listingFails = false;
    bool listingWithoutIndex = false;  // the listing names no file index (Windows 2000)
    // Dropped beside the copy by someone else while it is written (at its first write).
    std::vector<std::u16string> droppedWhileWriting;
    // ProcessImageFileMapping is unknown (before Windows 7, under wine): the image is named.
    bool imageMappingMissing = false;
    bool imageQueryMissing = false;  // QueryFullProcessImageNameW is missing (before Vista)
    bool imageUnknown = false;       // it fails
    bool imageIsAnother = false;     // the started image is not the held file
    // The started image was another file, and its path has been renamed back since, so that it
    // leads to the held copy now: only the image's section still tells.
    bool imageRenamedBack = false;
    // The started image is a file on another volume whose file index is the held copy's.
    bool imageOnOtherVolume = false;
    // The one file the listing finds in the private folder is not the held copy (its index is
    // another), where someone put a file of the same name in its place.
    bool listedFileIsAnother = false;
    bool resumeFails = false;
    // Someone else of the same user tries to add these files to the private folder at the
    // moment of the start: the folder's access list as the loader last set it decides, as
    // Windows would (on a volume that keeps lists).
    std::vector<std::u16string> droppedAtStart;
    // Other programs that run while the loader waits, as a process listing shows them: the file
    // each was started from, whether the loader may open and ask it, and for how many listings
    // (the first one after the setup program's end included) it still runs.
    struct RunningProcess {
        std::u16string image;
        bool opens = true;
        int listings = 1;
    };
    std::vector<RunningProcess> processes;
    bool processListFails = false;  // CreateToolhelp32Snapshot fails
    std::map<std::u16string, std::uint64_t, PathLess> fileIndexes;
    std::uint64_t nextFileIndex = 1000;

    // --- Who can see the loader --------------------------------------------------------
    platform::WindowStationAnswer windowStation{true, true};  // a user's desktop
    bool standardErrorValid = false;  // a program started from Explorer has none
    std::uint32_t session =
        1;  // a user's; services run in 0 (platform::kUnknownSession: not known)
    // FormatMessageW's texts; an error not listed has none.
    std::map<std::uint32_t, std::u16string> systemErrorTexts{
        {3, u"The system cannot find the path specified."},
        {5, u"Access is denied."},
        {206, u"The filename or extension is too long."},
        {1223, u"The operation was canceled by the user."}};

    // --- The clock and the progress window --------------------------------------------
    std::uint32_t tickCount = 5000;    // GetTickCount
    std::uint32_t tickStep = 0;        // added to the clock after every GetTickCount
    bool progressWindowFails = false;  // OpenProgressWindow shows nothing
    // This PumpProgressWindow call (0-based) and every later one report a cancel, while the
    // window takes input; StopProgressWindowInput counts as the last of them.
    std::optional<int> cancelAtPump;
    // The image's own version information, as words (GetOwnVersionResource); none when unset.
    std::optional<std::u16string> versionResource;

    // --- What happened ------------------------------------------------------------------
    std::map<platform::Handle, OpenFile> handles;
    std::vector<MessageBoxRecord> messageBoxes;
    int windowStationAsks = 0;
    std::vector<std::u16string> eventRecords;  // the one string of each ReportEventW
    std::vector<std::uint16_t> eventTypes;     // the type of each: 1 error, 4 information
    int sessionAsks = 0;
    std::vector<std::u16string> standardErrorLines;  // each line written, without its CR LF
    std::vector<StartRecord> starts;
    std::vector<platform::Handle> waits;
    std::vector<std::u16string> heldDuringWaits;  // files the loader held open while waiting
    std::vector<std::u16string> deletes;
    std::vector<platform::Handle> closes;
    std::vector<Bytes> writtenCopies;  // the content of each written file when it was closed
    std::vector<std::u16string> removedFolders;  // folders that went, by handle or by name
    std::vector<std::u16string> refusedDrops;    // files of droppedAtStart the list refused
    // The folders the loader held as it created each private folder, and the folder each pin,
    // private folder, copy and hold was opened in (its path; "" for a whole path).
    std::vector<std::vector<std::u16string>> heldAtPrivateFolderCreation;
    std::vector<std::u16string> openedIn;
    int processListings = 0;
    // At each listing: every file and folder the loader held.
    std::vector<std::vector<std::u16string>> heldAtListings;
    std::vector<std::uint32_t> pauses;  // the milliseconds of each Sleep
    // SetDllDirectoryW(L""): for each call, how many programs had been started before it.
    std::vector<std::size_t> currentFolderLeftOutAtStarts;
    int resumes = 0;
    std::vector<std::uint32_t> endedProcesses;  // the exit code of each TerminateProcess
    std::vector<std::u16string> registryQueries;
    std::vector<std::uint32_t> moduleNameCapacities;
    int readCalls = 0;
    int openCalls = 0;
    bool dllSearchRestrictionAvailable = true;
    int dllSearchRestrictions = 0;
    int dllSearchRestrictedAtCall = -1;  // how many other calls had been made by then
    int wow64Asks = 0;
    int universalNameAsks = 0;
    std::vector<std::uint32_t> universalNameBuffers;  // the bytes each query was given
    int administratorAsks = 0;
    int versionAsks = 0;
    int extendedVersionAsks = 0;
    int commandLineReads = 0;
    std::size_t largestAllocation = 0;
    std::size_t largestRequest = 0;  // the largest block asked for, granted or refused
    int refusedAllocations = 0;      // requests refused by allocationLimit
    std::size_t liveBytes = 0;
    struct WindowRecord {
        std::u16string title;
        std::u16string text;
    };
    std::vector<WindowRecord> progressWindows;  // every window opened
    bool progressWindowOpen = false;
    std::vector<std::uint32_t> progressPositions;
    int pumps = 0;
    int progressWindowCloses = 0;           // closes of an open window
    bool progressInputStopped = false;      // StopProgressWindowInput on the open window
    std::vector<bool> inputStoppedAtClose;  // for each close of an open window: had it?
    std::vector<bool> windowOpenAtStart;    // for each start: was the progress window open?
    std::vector<bool> windowOpenAtBox;      // for each message box: was it?
    std::vector<std::uint32_t> readSizes;   // the count asked for by every ReadFile
    std::vector<std::uint32_t> writeSizes;  // the count asked for by every WriteFile

    std::size_t peakLiveBytes = 0;
    platform::Handle nextHandle = 0x100;
};

// The one simulated machine; Reset() gives a fresh one (64-bit Windows 10, a standard user).
Windows& State();
void Reset();

// Puts a file (and its folders) on the simulated disk.
void AddFile(const std::u16string& path, Bytes content);
void AddFolder(const std::u16string& path);
bool FileExists(const std::u16string& path);
const Bytes& FileContent(const std::u16string& path);
// Sets the command line that GetCommandLineW reports (program name included), as for a new
// process.
void SetCommandLine(const std::u16string& commandLine);
// Blocks the simulated heap hands out, still to be freed.
std::size_t LiveAllocations();
// Frees every block the simulated heap still holds, of this run and earlier ones, as the end of
// a process returns its memory; returns how many there were. For drivers that run the loader
// many times in one process (the fuzzers), where a fatal path's blocks would pile up.
std::size_t ReleaseAbandonedBlocks();

// How a run of the loader ended: the exit code the main sequence returned (or ExitProcess's,
// for the run-time error).
struct Outcome {
    std::uint32_t exitCode = 0;
    bool returned = false;  // the main sequence ran to its end: no stage stopped it
};
// Every run of the loader, however it ended (its own end, a stop, or the run-time error's
// ExitProcess, unwound back to here), must have closed every handle it opened: the stages return
// their stops to the main sequence, whose owners close what is left as the run ends, after the
// message. Each handle still open after a run is noted, and so is every close, anywhere, of a
// handle that is not open (closed twice, or never opened), kept across Reset so that every run
// of a test counts, for the test fixture to report.
Outcome RunLoader();
std::vector<std::string>& HandleFaults();

}  // namespace sim
