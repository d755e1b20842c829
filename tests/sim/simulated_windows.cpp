#include "tests/sim/simulated_windows.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "loader/main_sequence.h"
#include "runtime/memory.h"
#include "runtime/outcome.h"
#include "runtime/run_facts.h"

namespace sim {
namespace {

constexpr std::int32_t kErrorSuccess = 0;
constexpr std::int32_t kErrorFileNotFound = 2;
constexpr std::int32_t kErrorAccessDenied = 5;
constexpr std::int32_t kErrorMoreData = 234;
constexpr std::uint32_t kStillActive = 259;
constexpr std::uint32_t kVolumeSerial = 0x5A5A1234;  // C:'s; every other volume's is another
constexpr char16_t kVersionKey[] = u"Software\\Microsoft\\Windows NT\\CurrentVersion";

// Folds ASCII letters only ('a' 0x61 becomes 'A' 0x41); an accented letter still differs between
// its two cases.
char16_t FoldPathUnit(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
    if (c == u'/') return u'\\';
    return c;
}

// Equality comes from PathLess itself, so it agrees with the look-ups in files and folders.
// Nothing else is normalised: a trailing backslash makes two paths differ.
bool SamePath(const std::u16string& a, const std::u16string& b) {
    return !PathLess{}(a, b) && !PathLess{}(b, a);
}

// "C:\Temp\a.exe" gives "C:\Temp", and "C:\a.exe" gives "C:" without its backslash, a form
// FolderExists and AddFolder both take as a drive root. A path without a separator, or with its
// last one at the front, gives an empty string.
std::u16string ParentFolder(const std::u16string& path) {
    std::size_t slash = path.find_last_of(u"\\/");
    if (slash == std::u16string::npos || slash == 0) return {};
    return path.substr(0, slash);
}

// The limit of three characters keeps "C:\" whole, while "C:\Temp\" becomes "C:\Temp", the form in
// which folders are stored.
std::u16string WithoutTrailingSlash(std::u16string path) {
    while (path.size() > 3 && (path.back() == u'\\' || path.back() == u'/')) path.pop_back();
    return path;
}

bool FolderExists(const std::u16string& path) {
    const std::u16string folder = WithoutTrailingSlash(path);
    // Roots are not in folders, because AddFolder stops before them, so they are recognised by
    // shape. The letter is not checked against driveTypes.
    if (folder.size() == 2 && folder[1] == u':') return true;  // a drive root
    if (folder.size() == 3 && folder[1] == u':') return true;
    return State().folders.count(folder) != 0;
}

// Whether anything lies directly inside `folder`.
bool HoldsAnything(const std::u16string& folder) {
    for (const auto& [path, content] : State().files) {
        if (SamePath(ParentFolder(path), folder)) return true;
    }
    for (const std::u16string& path : State().folders) {
        if (SamePath(ParentFolder(path), folder)) return true;
    }
    return false;
}

// A folder goes only when empty, as on Windows.
void RemoveEmptyFolder(const std::u16string& folder) {
    if (State().folders.count(folder) == 0 || HoldsAnything(folder)) return;
    State().folders.erase(folder);
    State().removedFolders.push_back(folder);
}

// The pointer leads into the handle map: it stays good while other handles come and go, but not
// after this handle is erased or the machine is reset.
OpenFile* Find(platform::Handle handle) {
    auto it = State().handles.find(handle);
    return it == State().handles.end() ? nullptr : &it->second;
}

// File calls on a handle that is no file fail, as they do on Windows.
OpenFile* FindFile(platform::Handle handle) {
    OpenFile* open = Find(handle);
    return open != nullptr && open->kind == HandleKind::kFile ? open : nullptr;
}

// `name` in the folder `folder` holds, or the whole path `name` for kNoHandle, as the loader's
// native opens name what they open.
std::u16string PathIn(platform::Handle folder, const std::u16string& name) {
    if (folder == platform::kNoHandle) {
        State().openedIn.push_back({});
        return name;
    }
    const OpenFile* open = Find(folder);
    if (open == nullptr || open->kind != HandleKind::kFolder) {
        throw std::logic_error("opening in something that is no open folder");
    }
    State().openedIn.push_back(open->path);
    if (name.find(u'\\') != std::u16string::npos) {
        throw std::logic_error("a name in a folder that is a path");
    }
    return open->path.back() == u'\\' ? open->path + name : open->path + u"\\" + name;
}

// The serial number of the volume `path` is on: C:'s, or one of another drive's or share's.
std::uint32_t VolumeOf(const std::u16string& path) {
    return path.size() >= 2 && FoldPathUnit(path[0]) == u'C' && path[1] == u':'
               ? kVolumeSerial
               : kVolumeSerial + 0x100 + FoldPathUnit(path[0]);
}

// A thread handle is refused as well, and so is a process handle that has already been closed.
void RequireProgramHandle(platform::Handle handle) {
    const OpenFile* open = Find(handle);
    if (open == nullptr || open->kind != HandleKind::kProcess) {
        throw std::logic_error("waiting on something that is no open process handle");
    }
}

// The addition comes before the return, so the first handle after Reset is 0x104, then 0x108.
// Numbers are not reused within a run, so a closed handle finds no entry instead of someone
// else's.
platform::Handle NewHandle() {
    return State().nextHandle += 4;
}

// While a started program runs, the file it was started from is in use and cannot be deleted.
bool IsRunningImage(const std::u16string& path) {
    // waitReturnsEarly is what stands for a program still running; without it, started programs
    // count as ended and do not block a delete.
    if (!State().waitReturnsEarly) return false;
    for (const StartRecord& start : State().starts) {
        // A direct start has its program in quotes at the head of the command line, so the path is
        // quoted too and compared with just that many leading characters. The closing quote keeps
        // C:\Temp\a from matching "C:\Temp\ab".
        const std::u16string image = start.direct ? u"\"" + path + u"\"" : path;
        const std::u16string& started = start.direct ? start.commandLine : start.file;
        if (started.size() >= image.size() && SamePath(started.substr(0, image.size()), image)) {
            return true;
        }
    }
    return false;
}

// Every block the simulated heap handed out and that is not yet freed, with the run (counted by
// Reset) it was taken in. Blocks a fatal path leaves behind stay reachable here, as a real
// process's memory stays until its end.
struct Block {
    std::size_t size;
    unsigned run;
};
std::map<void*, Block>& Blocks() {
    static auto* blocks = new std::map<void*, Block>;  // never destroyed: outlives the leak check
    return *blocks;
}
// Kept outside Windows because Reset replaces that object whole, while this count must go on
// rising for blocks of earlier runs to be told apart.
unsigned currentRun = 0;

}  // namespace

// Folding happens in the comparison, not in the keys: a stored path keeps the spelling it was
// first added with, and a look-up in another case still finds it.
bool PathLess::operator()(const std::u16string& a, const std::u16string& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](char16_t x, char16_t y) { return FoldPathUnit(x) < FoldPathUnit(y); });
}

// Reset assigns to this same object, so the reference stays valid across runs; pointers and
// iterators into its maps do not.
Windows& State() {
    static Windows windows;
    return windows;
}

void Reset() {
    ++currentRun;
    State() = Windows{};
    // A new process: nothing is installed for memory that runs out until the loader does it.
    runtime::SetOutOfMemoryReport(nullptr);
    runtime::SetOutOfMemoryContext(nullptr);
    runtime::CurrentRun() = {};
    SetCommandLine(u"\"C:\\Downloads\\pkg.exe\"");
    AddFolder(u"C:\\Temp");
    AddFolder(u"C:\\Downloads");
}

void AddFolder(const std::u16string& path) {
    std::u16string folder = WithoutTrailingSlash(path);
    // Climbs from the folder to its root, adding each level: "C:\A\B" adds "C:\A\B" and "C:\A",
    // then stops at "C:". The test for empty ends the climb for a path without a drive.
    while (!folder.empty() && !(folder.size() <= 3 && folder[1] == u':')) {
        State().folders.insert(folder);
        folder = ParentFolder(folder);
    }
}

void AddFile(const std::u16string& path, Bytes content) {
    AddFolder(ParentFolder(path));
    State().files[path] = std::move(content);
    State().fileIndexes[path] = State().nextFileIndex++;
}

bool FileExists(const std::u16string& path) {
    return State().files.count(path) != 0;
}

// The reference points into the machine and ends with the file or the next Reset. A missing file
// throws, where indexing the map would quietly create an empty one.
const Bytes& FileContent(const std::u16string& path) {
    auto it = State().files.find(path);
    if (it == State().files.end()) throw std::runtime_error("no such simulated file");
    return it->second;
}

void SetCommandLine(const std::u16string& commandLine) {
    State().commandLine = commandLine;
}

// Counts the current run's blocks only, so what a fatal path left behind in an earlier run does
// not show up as a leak of this one.
std::size_t LiveAllocations() {
    std::size_t live = 0;
    for (const auto& [address, block] : Blocks()) live += block.run == currentRun ? 1 : 0;
    return live;
}

// Belongs between runs: a pointer the loader still keeps dangles afterwards, and FreeMemory on it
// throws because its entry is gone.
std::size_t ReleaseAbandonedBlocks() {
    const std::size_t count = Blocks().size();
    for (const auto& [address, block] : Blocks()) std::free(address);
    Blocks().clear();
    State().liveBytes = 0;
    return count;
}

std::vector<std::string>& HandleFaults() {
    static std::vector<std::string> faults;
    return faults;
}

namespace {

constexpr const char* kKindNames[] = {"file", "registry key", "process", "thread", "folder"};

std::string Described(platform::Handle handle, HandleKind kind) {
    return std::string(kKindNames[static_cast<int>(kind)]) + " handle " + std::to_string(handle);
}

// Every handle of the loader's still open: each one is a fault of the run that just ended.
void NoteHandlesLeftOpen() {
    for (const auto& [handle, open] : State().handles) {
        if (open.sharesDelete) continue;  // another process's, not the loader's
        HandleFaults().push_back("left a " + Described(handle, open.kind) + " open");
    }
}

// A close of what is not open: closed twice, or never opened. On Windows it may close a handle
// that something else has been given in the meantime.
void NoteStaleClose(platform::Handle handle) {
    HandleFaults().push_back("closed handle " + std::to_string(handle) + ", which is not open");
}

}  // namespace

Outcome RunLoader() {
    Outcome outcome;
    try {
        const loader::RunEnd end = loader::RunLoader();
        outcome = Outcome{end.exitCode, !end.stopped};
    } catch (const ProcessExit& exit) {
        // Unwound here, where the real process would have ended inside the run: every handle
        // still open must have had an owner to close it on the way.
        outcome = Outcome{exit.exitCode, false};
    }
    NoteHandlesLeftOpen();
    return outcome;
}

}  // namespace sim

// --- The platform layer, simulated -------------------------------------------------------

namespace platform {

using sim::State;

Handle OpenFileForReading(const std::u16string& path) {
    // Counted before any check, so failed opens take a number too and failingOpens can name the
    // n-th attempt.
    const int call = State().openCalls++;
    if (State().openFails || State().failingOpens.count(call) != 0 || !sim::FileExists(path)) {
        return kInvalidHandle;
    }
    // Sharing with readers only: refused while anyone has the file open for writing.
    for (const auto& [handle, open] : State().handles) {
        // Handles from CreateNewFile count here, and so does the foreign one CloseHandle plants
        // for copyHeldOpenOnClose. Other readers do not get in the way.
        if (open.writable && sim::SamePath(open.path, path)) return kInvalidHandle;
    }
    Handle handle = sim::NewHandle();
    State().handles[handle] = sim::OpenFile{path, 0, false};
    return handle;
}

// A position beyond the end is accepted; ReadFile then finds nothing available and returns 0.
void PositionFile(Handle file, std::int32_t distance) {
    sim::OpenFile* open = sim::FindFile(file);
    // A negative distance from the start fails and leaves the position where it was.
    if (open != nullptr && distance >= 0) open->position = distance;
}

std::uint32_t ReadFile(Handle file, void* buffer, std::uint32_t count) {
    // The call is counted and its size logged even if it reads nothing, so the keys of readCaps
    // number all calls across all files.
    const int call = State().readCalls++;
    State().readSizes.push_back(count);
    sim::OpenFile* open = sim::FindFile(file);
    if (open == nullptr || open->writable) return 0;
    const sim::Bytes& content = State().files[open->path];
    // Signed, so that a position past the end gives a negative number instead of wrapping to a
    // huge one.
    std::int64_t available = static_cast<std::int64_t>(content.size()) - open->position;
    if (available <= 0) return 0;
    // With 100 bytes in the file, position 90 and a count of 64, n is 10; a cap of 4 for this call
    // makes it 4 and leaves the position at 94.
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::int64_t>(available, count));
    auto cap = State().readCaps.find(call);
    if (cap != State().readCaps.end()) n = std::min(n, cap->second);
    if (n > 0) std::memcpy(buffer, content.data() + open->position, n);
    open->position += n;
    return n;
}

FileSize GetFileSize(Handle file) {
    sim::OpenFile* open = sim::FindFile(file);
    if (open == nullptr || State().fileSizeFails) return {0xFFFFFFFF, 0};
    const std::uint64_t size = State().files[open->path].size();
    // Low half first: a size of 0x100000010 gives {0x10, 1}.
    return {static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(size >> 32)};
}

CreateAnswer CreateNewFile(const std::u16string& path) {
    constexpr std::uint32_t kErrorPathNotFound = 3;
    constexpr std::uint32_t kErrorAccessDenied = 5;
    if (State().createFails) return {kInvalidHandle, kErrorAccessDenied};
    if (!sim::FolderExists(sim::ParentFolder(path))) return {kInvalidHandle, kErrorPathNotFound};
    if (sim::FolderExists(path)) return {kInvalidHandle, kErrorAccessDenied};
    if (State().plantBeforeCreate.count(path) != 0) {
        // Someone else takes the name between the loader's look and its create.
        State().plantBeforeCreate.erase(path);
        State().files[path] = {'p', 'l', 'a', 'n', 't', 'e', 'd'};
    }
    if (sim::FileExists(path)) return {kInvalidHandle, kErrorFileExists};
    State().files[path] = {};
    State().fileIndexes[path] = State().nextFileIndex++;
    Handle handle = sim::NewHandle();
    State().handles[handle] = sim::OpenFile{path, 0, true};
    return {handle, 0};
}

std::uint32_t WriteFile(Handle file, const void* buffer, std::uint32_t count) {
    State().writeSizes.push_back(count);
    sim::OpenFile* open = sim::FindFile(file);
    if (open == nullptr || !open->writable || State().diskFull) return 0;
    // Someone else drops files beside the copy while the loader writes it.
    for (const std::u16string& name : State().droppedWhileWriting) {
        sim::AddFile(sim::ParentFolder(open->path) + u"\\" + name, {'d', 'l', 'l'});
    }
    State().droppedWhileWriting.clear();
    open = sim::FindFile(file);
    std::uint32_t n = State().writeCap ? std::min(count, *State().writeCap) : count;
    sim::Bytes& content = State().files[open->path];
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    if (content.size() < static_cast<std::size_t>(open->position) + n) {
        content.resize(open->position + n);
    }
    std::copy(bytes, bytes + n, content.begin() + open->position);
    open->position += n;
    return n;
}

void CloseHandle(Handle handle) {
    State().closes.push_back(handle);
    if (sim::OpenFile* open = sim::Find(handle);
        open != nullptr && open->kind == sim::HandleKind::kRegistryKey) {
        throw std::logic_error("CloseHandle of a registry key");
    }
    if (sim::Find(handle) == nullptr) {
        sim::NoteStaleClose(handle);
        return;
    }
    std::u16string closedWriter;
    if (sim::OpenFile* open = sim::Find(handle); open != nullptr && open->writable) {
        State().writtenCopies.push_back(State().files[open->path]);
        closedWriter = open->path;
    }
    if (sim::OpenFile* open = sim::Find(handle);
        open != nullptr && open->kind == sim::HandleKind::kFolder && open->deleteOnClose) {
        const std::u16string folder = open->path;
        State().handles.erase(handle);
        sim::RemoveEmptyFolder(folder);
        return;
    }
    State().handles.erase(handle);
    if (closedWriter.empty()) return;
    if (State().swapCopyOnClose) {
        State().files[closedWriter] = *State().swapCopyOnClose;
        State().swapCopyOnClose.reset();
    }
    if (State().copyHeldOpenOnClose) {
        // Another process's handle: it denies the loader's hold, and stays for the whole run.
        State().copyHeldOpenOnClose = false;
        State().handles[sim::NewHandle()] = sim::OpenFile{closedWriter, 0, true, true};
    }
}

void DeleteFile(const std::u16string& path) {
    // Logged before the checks, so deletes lists attempts, including those that removed nothing.
    // The caller gets no answer either way.
    State().deletes.push_back(path);
    if (State().deleteFails || sim::IsRunningImage(path)) return;
    // A file open without FILE_SHARE_DELETE (every handle the loader opens) cannot be deleted.
    for (const auto& [handle, open] : State().handles) {
        if (sim::SamePath(open.path, path) && !open.sharesDelete) return;
    }
    State().files.erase(path);
}

TempPathAnswer GetTempPath(std::uint32_t capacity) {
    if (State().tempPathFails) return {};
    if (State().tempPath.size() + 1 > capacity) return {{}, 206};
    return {State().tempPath, 0};
}

std::u16string GetFullPathName(const std::u16string& path) {
    if (State().fullPathFails || path.empty()) return {};
    std::u16string given = path;
    std::replace(given.begin(), given.end(), u'/', u'\\');
    std::u16string full;
    if (given.size() >= 2 && given[1] == u':') {
        // "C:\x" stays; "C:x" is taken against that drive's root (the simulated machine keeps
        // no current folder per drive).
        full = given.size() >= 3 && (given[2] == u'\\' || given[2] == u'/')
                   ? given
                   : given.substr(0, 2) + u"\\" + given.substr(2);
    } else if (given.rfind(u"\\\\", 0) == 0) {
        full = given;
    } else if (given[0] == u'\\' || given[0] == u'/') {
        full = State().currentFolder.substr(0, 2) + given;
    } else {
        full = State().currentFolder + given;
    }
    // "." and ".." as Windows takes them, never above the root.
    const std::size_t root = full.rfind(u"\\\\", 0) == 0 ? 2 : 3;
    std::u16string result = full.substr(0, root);
    std::size_t at = root;
    while (at <= full.size()) {
        std::size_t next = full.find_first_of(u"\\/", at);
        if (next == std::u16string::npos) next = full.size();
        const std::u16string part = full.substr(at, next - at);
        if (part == u"..") {
            const std::size_t cut = result.find_last_of(u'\\', result.size() - 2);
            if (result.size() > root && cut != std::u16string::npos && cut + 1 >= root) {
                result.erase(cut + 1);
            }
        } else if (!part.empty() && part != u".") {
            result += part;
            if (next < full.size()) result.push_back(u'\\');
        } else if (part.empty() && next == full.size() && !result.empty() &&
                   result.back() != u'\\') {
            result.push_back(u'\\');
        }
        at = next + 1;
    }
    return result;
}

bool GenerateRandom(void* buffer, std::uint32_t count) {
    if (State().randomFails) return false;
    const std::uint64_t random = State().nextRandom++;
    std::memset(buffer, 0, count);
    std::memcpy(buffer, &random, std::min<std::size_t>(count, sizeof(random)));
    return true;
}

FolderAnswer CreatePrivateFolder(Handle folder, const std::u16string& name,
                                 const AccessList& list) {
    constexpr std::uint32_t kErrorPathNotFound = 3;
    const std::u16string path = sim::PathIn(folder, name);
    std::vector<std::u16string> held;
    for (const auto& [handle, open] : State().handles) {
        if (open.kind == sim::HandleKind::kFolder) held.push_back(open.path);
    }
    State().heldAtPrivateFolderCreation.push_back(held);
    if (State().privateFolderError) return {kInvalidHandle, *State().privateFolderError};
    if (!sim::FolderExists(sim::ParentFolder(path))) return {kInvalidHandle, kErrorPathNotFound};
    if (sim::FolderExists(path) || sim::FileExists(path)) {
        return {kInvalidHandle, kErrorAlreadyExists};
    }
    State().folders.insert(path);
    State().accessLists[path].push_back(list);
    const Handle handle = sim::NewHandle();
    State().handles[handle] = sim::OpenFile{path, 0, false, false, sim::HandleKind::kFolder};
    return {handle, 0};
}

CreateAnswer CreateFileIn(Handle folder, const std::u16string& name) {
    return CreateNewFile(sim::PathIn(folder, name));
}

Handle HoldFileIn(Handle folder, const std::u16string& name) {
    return OpenFileForReading(sim::PathIn(folder, name));
}

AccessListAnswer SetFolderAccessList(Handle folder, const AccessList& list) {
    constexpr std::uint32_t kErrorNotSupported = 50;
    const sim::OpenFile* open = sim::Find(folder);
    if (open == nullptr || open->kind != sim::HandleKind::kFolder) {
        throw std::logic_error("setting the access list of something that is no open folder");
    }
    if (!State().volumeKeepsLists) return {false, false, kErrorNotSupported};
    if (State().accessListFails) return {false, true, sim::kErrorAccessDenied};
    State().accessLists[open->path].push_back(list);
    return {true, true, 0};
}

FolderAnswer PinFolder(Handle folder, const std::u16string& name) {
    constexpr std::uint32_t kErrorPathNotFound = 3;
    constexpr std::uint32_t kErrorSharingViolation = 32;
    const std::u16string path = sim::PathIn(folder, name);
    if (!sim::FolderExists(path)) return {kInvalidHandle, kErrorPathNotFound};
    if (State().failingPins.count(path) != 0) return {kInvalidHandle, kErrorSharingViolation};
    const Handle handle = sim::NewHandle();
    State().handles[handle] = sim::OpenFile{path, 0, false, false, sim::HandleKind::kFolder};
    return {handle, 0, State().links.count(path) != 0};
}

FileIdentity IdentityOf(Handle file) {
    const sim::OpenFile* open = sim::FindFile(file);
    if (open == nullptr) return {};
    const auto index = State().fileIndexes.find(open->path);
    if (index == State().fileIndexes.end()) return {};
    return {true, sim::VolumeOf(open->path), index->second};
}

// The entries directly in a held folder, by their full paths: files, then folders.
std::vector<std::u16string> EntriesOf(Handle folder) {
    const sim::OpenFile* open = sim::Find(folder);
    if (open == nullptr || open->kind != sim::HandleKind::kFolder) {
        throw std::logic_error("listing something that is no open folder");
    }
    std::vector<std::u16string> entries;
    for (const auto& [path, content] : State().files) {
        if (sim::SamePath(sim::ParentFolder(path), open->path)) entries.push_back(path);
    }
    for (const std::u16string& path : State().folders) {
        if (sim::SamePath(sim::ParentFolder(path), open->path)) entries.push_back(path);
    }
    return entries;
}

FolderListing ListFolder(Handle folder) {
    const std::vector<std::u16string> entries = EntriesOf(folder);
    if (State().listingFails) return {};
    FolderListing listing{true, static_cast<std::uint32_t>(entries.size()), {}};
    if (!entries.empty()) {
        const auto index = State().fileIndexes.find(entries[0]);
        listing.first = {index == State().fileIndexes.end() ? 0 : index->second,
                         sim::FolderExists(entries[0]), !State().listingWithoutIndex};
        if (State().listedFileIsAnother) listing.first.index += 1;
        if (State().listingWithoutIndex) listing.first.index = 0;
    }
    return listing;
}

void DeleteFolderContent(Handle folder, const std::u16string& path) {
    for (const std::u16string& entry : EntriesOf(folder)) {
        const std::u16string byName = path + entry.substr(entry.rfind(u'\\') + 1);
        if (sim::FolderExists(entry)) {
            RemoveFolder(byName);
        } else {
            DeleteFile(byName);
        }
    }
}

void DeleteThroughHandle(Handle handle) {
    sim::OpenFile* open = sim::Find(handle);
    if (open == nullptr || open->kind != sim::HandleKind::kFolder) {
        throw std::logic_error("deleting through something that is no open folder");
    }
    open->deleteOnClose = true;
}

void RemoveFolder(const std::u16string& path) {
    for (const auto& [handle, open] : State().handles) {
        if (sim::SamePath(open.path, path)) return;  // held without delete sharing
    }
    sim::RemoveEmptyFolder(path);
}

std::u16string GetCommandLine() {
    ++State().commandLineReads;
    return State().commandLine;
}

std::u16string GetModuleFileName(std::uint32_t capacity) {
    State().moduleNameCapacities.push_back(capacity);
    if (State().memoryRunsOutForTheOwnPath) {
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
    if (State().moduleFileNameFails) return {};
    return State().modulePath.substr(0, capacity);
}

int MessageBox(const std::u16string& text, const std::u16string& caption, std::uint32_t style) {
    State().messageBoxes.push_back({text, caption, style, false});
    // Added in step with messageBoxes, here and in MessageBoxAnsi, so the same index in both lists
    // means the same box.
    State().windowOpenAtBox.push_back(State().progressWindowOpen);
    return State().messageBoxFails ? 0 : 1;
}

int MessageBoxAnsi(const char* text, const char* caption, std::uint32_t style) {
    // Widens char by char with no code page, which is right for ASCII text only.
    std::u16string wideText(text, text + std::strlen(text));
    std::u16string wideCaption(caption, caption + std::strlen(caption));
    State().messageBoxes.push_back({wideText, wideCaption, style, true});
    State().windowOpenAtBox.push_back(State().progressWindowOpen);
    return State().messageBoxFails ? 0 : 1;
}

WindowStationAnswer AskWindowStation() {
    ++State().windowStationAsks;
    return State().windowStation;
}

void ReportEvent(std::uint16_t type, const char16_t* text) {
    State().eventRecords.emplace_back(text);
    State().eventTypes.push_back(type);
}

std::size_t SystemErrorText(std::uint32_t error, char16_t* buffer, std::size_t capacity) {
    const auto it = State().systemErrorTexts.find(error);
    if (it == State().systemErrorTexts.end()) return 0;
    const std::size_t length = std::min(it->second.size(), capacity);
    std::copy(it->second.begin(), it->second.begin() + length, buffer);
    return length;
}

std::uint32_t AskSession() {
    ++State().sessionAsks;
    return State().session;
}

void WriteStandardErrorLine(std::u16string_view line) {
    if (!State().standardErrorValid) return;
    // As a reader of the stream sees it: one line per CR LF the text holds, and the last.
    for (std::size_t at = 0;;) {
        const std::size_t end = line.find(u"\r\n", at);
        State().standardErrorLines.emplace_back(line.substr(at, end - at));
        if (end == std::u16string_view::npos) break;
        at = end + 2;
    }
}

void ExitProcess(std::uint32_t exitCode) {
    // Recorded before the throw, so the call is on the log however the exception ends. It must be
    // able to unwind through its callers: a noexcept function on the way would end the test
    // program.
    State().exitProcessCalls.push_back(exitCode);
    throw sim::ProcessExit{exitCode};
}

void* AllocateMemory(std::size_t size) {
    State().largestRequest = std::max(State().largestRequest, size);
    // The limit applies to one block, not to the total in use. largestRequest is updated first, so
    // it includes refused sizes.
    if (size > State().allocationLimit) {
        ++State().refusedAllocations;
        return nullptr;
    }
    void* block = std::malloc(size);
    if (block == nullptr) return nullptr;
    sim::Blocks()[block] = {size, sim::currentRun};
    State().largestAllocation = std::max(State().largestAllocation, size);
    State().liveBytes += size;
    State().peakLiveBytes = std::max(State().peakLiveBytes, State().liveBytes);
    return block;
}

// A null pointer throws too, as does a second free of the same block, since neither is in the
// list.
void FreeMemory(void* block) {
    auto it = sim::Blocks().find(block);
    if (it == sim::Blocks().end()) throw std::logic_error("freeing a block the heap never gave");
    if (it->second.run == sim::currentRun) State().liveBytes -= it->second.size;
    sim::Blocks().erase(it);
    std::free(block);
}

VersionAnswer GetVersion() {
    ++State().versionAsks;
    return State().version;
}

ExtendedVersionAnswer GetVersionExtended() {
    ++State().extendedVersionAsks;
    return State().extendedVersion;
}

RegistryKeyAnswer OpenLocalMachineKey(const std::u16string& subKey) {
    if (!State().registryKeyOpens || !sim::SamePath(subKey, sim::kVersionKey)) {
        return {sim::kErrorFileNotFound, kNoHandle};
    }
    const Handle key = sim::NewHandle();
    // The empty path keeps this entry from matching a file in the sharing and delete checks; its
    // kind decides which call may close it.
    State().handles[key] = sim::OpenFile{{}, 0, false, false, sim::HandleKind::kRegistryKey};
    return {sim::kErrorSuccess, key};
}

std::int32_t QueryRegistryValue(Handle, const std::u16string& name, void* buffer,
                                std::uint32_t* size) {
    State().registryQueries.push_back(name);
    if (State().failingRegistryValues.count(name) != 0) return sim::kErrorAccessDenied;
    auto it = State().registryValues.find(name);
    if (it == State().registryValues.end()) return sim::kErrorFileNotFound;
    if (it->second.size() > *size) {
        // As Windows answers: the buffer untouched, and the size the value needs.
        *size = static_cast<std::uint32_t>(it->second.size());
        return sim::kErrorMoreData;
    }
    std::copy(it->second.begin(), it->second.end(), static_cast<std::uint8_t*>(buffer));
    *size = static_cast<std::uint32_t>(it->second.size());
    return sim::kErrorSuccess;
}

void CloseRegistryKey(Handle handle) {
    State().closes.push_back(handle);
    const sim::OpenFile* open = sim::Find(handle);
    if (open == nullptr) {
        sim::NoteStaleClose(handle);
        return;
    }
    if (open->kind != sim::HandleKind::kRegistryKey) {
        throw std::logic_error("RegCloseKey of something that is no open registry key");
    }
    State().handles.erase(handle);
}

bool RestrictDllSearchToSystemFolder() {
    // A sum of 0 shows that the restriction came before the first command-line read, file read and
    // message box. A later call overwrites it.
    State().dllSearchRestrictedAtCall = State().commandLineReads + State().readCalls +
                                        static_cast<int>(State().messageBoxes.size());
    ++State().dllSearchRestrictions;
    return State().dllSearchRestrictionAvailable;
}

Wow64Answer AskWow64() {
    ++State().wow64Asks;
    return State().wow64;
}

AdministratorAnswer AskAdministratorMembership() {
    ++State().administratorAsks;
    return State().administrator;
}

std::uint32_t GetDriveType(const std::u16string& rootFolder) {
    // Only the full form "C:\" is accepted, not "C:" or "C:/". The letter is folded below because
    // driveTypes has upper-case keys.
    if (rootFolder.size() != 3 || rootFolder[1] != u':' || rootFolder[2] != u'\\') {
        return kDriveNoRootFolder;
    }
    const auto it = State().driveTypes.find(sim::FoldPathUnit(rootFolder[0]));
    return it == State().driveTypes.end() ? kDriveNoRootFolder : it->second;
}

UniversalNameAnswer GetUniversalName(const std::u16string& path, std::uint32_t bufferBytes) {
    ++State().universalNameAsks;
    State().universalNameBuffers.push_back(bufferBytes);
    auto it = State().universalNames.find(path);
    if (it == State().universalNames.end()) return {2250 /* ERROR_NOT_CONNECTED */, {}};
    // The buffer holds the record (one pointer of the 32-bit loader) and the name behind it,
    // with its NUL; for less, Windows answers that it needs more.
    const std::size_t needed = 4 + 2 * (it->second.universalName.size() + 1);
    if (it->second.result == 0 && needed > bufferBytes) return {234 /* ERROR_MORE_DATA */, {}};
    return it->second;
}

// StartRecord keeps this list to show which files were held against change and deletion at the
// moment of the start.
std::vector<std::u16string> PathsOpenForReading() {
    std::vector<std::u16string> paths;
    for (const auto& [handle, open] : State().handles) {
        if (open.kind == sim::HandleKind::kFile && !open.writable) paths.push_back(open.path);
    }
    return paths;
}

// A started program's handle, held by the loader until it closes it.
Handle NewProgramHandle(sim::HandleKind kind) {
    const Handle handle = sim::NewHandle();
    State().handles[handle] = sim::OpenFile{{}, 0, false, false, kind};
    return handle;
}

// Windows starts no program with a line longer than 32,767 characters with its NUL (the shell's
// line being "FILE" PARAMETERS); the loader must never ask it to.
void RequireLineThatFits(std::size_t length) {
    // A length of 32,766 just passes, as its NUL makes 32,767.
    if (length + 1 > 32767) throw std::logic_error("a command line longer than Windows takes");
}

// Someone else tries to add files to the private folder at the start: a volume that keeps
// access lists lets them in only while the folder's list (the last one set) gives the user the
// right to add files.
void DropIntoPrivateFolderAtStart() {
    for (const std::u16string& name : State().droppedAtStart) {
        for (const auto& [folder, lists] : State().accessLists) {
            if (!sim::FolderExists(folder)) continue;
            bool mayAdd = !State().volumeKeepsLists;
            for (std::uint32_t i = 0; i < lists.back().count; ++i) {
                const AccessEntry& entry = lists.back().entries[i];
                if (entry.trustee == Trustee::kCurrentUser &&
                    (entry.inheritance & kInheritOnly) == 0 &&
                    (entry.mask & 0x0002 /* FILE_ADD_FILE */) != 0) {
                    mayAdd = true;
                }
            }
            if (mayAdd) {
                sim::AddFile(folder + u"\\" + name, {'d', 'l', 'l'});
            } else {
                State().refusedDrops.push_back(name);
            }
        }
    }
    State().droppedAtStart.clear();
}

std::vector<std::u16string> FoldersHeld() {
    std::vector<std::u16string> paths;
    for (const auto& [handle, open] : State().handles) {
        if (open.kind == sim::HandleKind::kFolder) paths.push_back(open.path);
    }
    return paths;
}

StartAnswer StartDirectlySuspended(const std::u16string& commandLine,
                                   const std::u16string& currentFolder) {
    RequireLineThatFits(commandLine.size());
    State().windowOpenAtStart.push_back(State().progressWindowOpen);
    State().starts.push_back(
        {true, commandLine, currentFolder, {}, {}, {}, PathsOpenForReading(), FoldersHeld(), true});
    DropIntoPrivateFolderAtStart();
    StartAnswer answer = State().directStartAnswer;
    if (answer.succeeded) {
        answer.process = NewProgramHandle(sim::HandleKind::kProcess);
        answer.thread = NewProgramHandle(sim::HandleKind::kThread);
    }
    return answer;
}

// The file the last direct start's command line names first: the image started.
std::u16string StartedImage() {
    const std::u16string& line = State().starts.back().commandLine;
    return line.substr(1, line.find(u'"', 1) - 1);
}

ImageMapping CompareImageWithFile(Handle process, Handle file) {
    sim::RequireProgramHandle(process);
    const sim::OpenFile* held = sim::FindFile(file);
    if (held == nullptr) throw std::logic_error("comparing an image with no open file");
    if (State().imageMappingMissing) return ImageMapping::kNotAsked;
    const bool another = State().imageIsAnother || State().imageRenamedBack ||
                         State().imageOnOtherVolume || !sim::SamePath(StartedImage(), held->path);
    return another ? ImageMapping::kOtherFile : ImageMapping::kSameFile;
}

ImageAnswer ProcessImageIdentity(Handle process) {
    sim::RequireProgramHandle(process);
    if (State().imageQueryMissing) return {};
    if (State().imageUnknown) return {true, false, {}};
    const std::u16string image = StartedImage();
    const auto index = State().fileIndexes.find(image);
    if (!sim::FileExists(image) || index == State().fileIndexes.end()) return {true, false, {}};
    // Another file, but for the renamed-back one, which the path leads to again by now.
    const std::uint64_t other = State().imageIsAnother ? 1 : 0;
    const std::uint32_t volume =
        State().imageOnOtherVolume ? sim::VolumeOf(u"D:\\") : sim::VolumeOf(image);
    return {true, true, {true, volume, index->second + other}};
}

NamedProcesses FindProcessesNamed(const std::u16string& fileName) {
    ++State().processListings;
    std::vector<std::u16string> held;
    for (const auto& [handle, open] : State().handles) {
        if (!open.path.empty() && !open.sharesDelete) held.push_back(open.path);
    }
    State().heldAtListings.push_back(held);
    if (State().processListFails) return {};
    NamedProcesses found;
    found.listed = true;
    for (sim::Windows::RunningProcess& process : State().processes) {
        if (process.listings <= 0) continue;
        --process.listings;
        const std::u16string& image = process.image;
        if (!sim::SamePath(image.substr(image.find_last_of(u'\\') + 1), fileName)) continue;
        if (found.count < kNamedProcessCapacity && process.opens) {
            const auto index = State().fileIndexes.find(image);
            if (State().imageQueryMissing) {
                found.images[found.count] = {};
            } else if (index == State().fileIndexes.end()) {
                found.images[found.count] = {true, false, {}};
            } else {
                found.images[found.count] = {true, true, {true, sim::kVolumeSerial, index->second}};
            }
        }
        ++found.count;
    }
    return found;
}

void Pause(std::uint32_t milliseconds) {
    State().pauses.push_back(milliseconds);
}

void RemoveCurrentFolderFromDllSearch() {
    State().currentFolderLeftOutAtStarts.push_back(State().starts.size());
}

bool ResumeThread(Handle thread) {
    const sim::OpenFile* open = sim::Find(thread);
    if (open == nullptr || open->kind != sim::HandleKind::kThread) {
        throw std::logic_error("resuming something that is no open thread handle");
    }
    if (State().resumeFails) return false;
    ++State().resumes;
    return true;
}

void EndProcess(Handle process, std::uint32_t exitCode) {
    sim::RequireProgramHandle(process);
    State().endedProcesses.push_back(exitCode);
}

StartAnswer StartThroughShell(const std::u16string& verb, const std::u16string& file,
                              const std::u16string& parameters) {
    RequireLineThatFits(1 + file.size() + 2 + parameters.size());
    State().windowOpenAtStart.push_back(State().progressWindowOpen);
    State().starts.push_back(
        {false, {}, {}, verb, file, parameters, PathsOpenForReading(), FoldersHeld(), false});
    DropIntoPrivateFolderAtStart();
    StartAnswer answer = State().shellStartAnswer;
    if (answer.succeeded) answer.process = NewProgramHandle(sim::HandleKind::kProcess);
    return answer;
}

void WaitForProcess(Handle process) {
    sim::RequireProgramHandle(process);
    State().waits.push_back(process);
    for (const std::u16string& path : PathsOpenForReading()) {
        State().heldDuringWaits.push_back(path);
    }
}

ExitCodeAnswer GetProcessExitCode(Handle process) {
    sim::RequireProgramHandle(process);
    // Takes precedence over exitCodeAvailable: the query succeeds, and its code says the program
    // is still running.
    if (State().waitReturnsEarly) return {true, sim::kStillActive};
    return {State().exitCodeAvailable, State().setupExitCode};
}

// Gives the time before the step: with a tickStep of 100 the first calls return 5000 and 5100. The
// unsigned sum wraps to 0 past its maximum, as the Windows counter does.
std::uint32_t GetTickCount() {
    const std::uint32_t now = State().tickCount;
    State().tickCount += State().tickStep;
    return now;
}

bool OpenProgressWindow(const char16_t* title, const char16_t* text) {
    State().progressWindows.push_back({title, text});
    if (State().progressWindowFails) return false;
    State().progressWindowOpen = true;
    return true;
}

void SetProgressPosition(std::uint32_t position) {
    if (!State().progressWindowOpen) throw std::logic_error("moving the bar of no window");
    if (position > kProgressBarRange) throw std::logic_error("the bar beyond its range");
    State().progressPositions.push_back(position);
}

bool PumpProgressWindow() {
    const int call = State().pumps++;
    return State().progressWindowOpen && !State().progressInputStopped && State().cancelAtPump &&
           call >= *State().cancelAtPump;
}

// The messages still waiting then count as one more pump.
bool StopProgressWindowInput() {
    if (!State().progressWindowOpen) throw std::logic_error("stopping the input of no window");
    State().progressInputStopped = true;
    const int call = State().pumps++;
    return State().cancelAtPump && call >= *State().cancelAtPump;
}

void CloseProgressWindow() {
    if (!State().progressWindowOpen) return;
    State().progressWindowOpen = false;
    State().inputStoppedAtClose.push_back(State().progressInputStopped);
    State().progressInputStopped = false;
    ++State().progressWindowCloses;
}

VersionResource GetOwnVersionResource() {
    const std::optional<std::u16string>& resource = State().versionResource;
    if (!resource) return {};
    return {resource->data(), static_cast<std::uint32_t>(resource->size())};
}

}  // namespace platform
