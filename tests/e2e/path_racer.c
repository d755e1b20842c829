/* e2e-path-racer: a same-user program that races the loader for the path of its temporary copy:
 * the folders on the way to the copy, the copy's name, the folder beside it, and the place a
 * relative path would be resolved from.
 *
 *   e2e-path-racer.exe --race COPY SIZE ATTACK READY STOP REPORT TIMEOUT-MS [ARGUMENTS]
 *
 * Race mode. COPY is a copy pattern (see find_copy.h), SIZE the copy's full size in bytes. The
 * racer does not know the copy's path before the run: it looks for it as fast as it can and
 * keeps the first path found. It creates the file READY once it is polling. Then it carries out
 * one ATTACK, at its moment:
 *
 *   folder     once the copy has SIZE bytes: rename the copy's folder to FOLDER.aside, make a
 *              folder under the old name and put the racer's own image at the copy's path
 *   parent     the same with the folder above the copy's folder
 *   folder-started  ARGUMENTS: START. The folder attack once the copy has SIZE bytes and the
 *              file START exists
 *   run-copy   ARGUMENTS: START REPORT SLEEP-MS. No attack: once the copy has SIZE bytes and
 *              START exists, the racer starts the copy itself (CreateProcessW, not waited for),
 *              as any program of the user may, the probe reporting to REPORT and sleeping
 *              SLEEP-MS; "ranCopy" in the report is 1 where it started
 *   rename     ARGUMENTS: START. Once the copy has SIZE bytes and the file START exists (the
 *              setup program has begun, say): rename the copy to COPY.aside and put the racer's
 *              image under its name
 *   drop       ARGUMENTS: SOURCE NAME. As soon as the copy exists and has fewer than SIZE bytes
 *              (it is still being written): make the file NAME in the copy's folder with the
 *              bytes of the file SOURCE, and close it
 *   drop-hold  the same, and keep the file open, sharing read only (so no one can delete it),
 *              until the race ends
 *   mirror     ARGUMENTS: MIRROR. As soon as the copy is found: put the racer's image at
 *              MIRROR\<the copy's folder's name>\<the copy's name>, where a start that resolved
 *              the copy's path from MIRROR would find it
 *   early      as soon as the copy is found (while it is still being written): rename the
 *              folder the private folder lies in to FOLDER.aside, make a folder under the old
 *              name with a private folder of the same name in it, and put the racer's image at
 *              the copy's path (what a loader that pinned its folders by path after creating
 *              them would then pin and start)
 *   root       ARGUMENTS: ROOT DRIVE. ROOT is the folder that is the drive DRIVE's root (as
 *              "D:\"), by another path (under wine, through Z:). As soon as the copy is found:
 *              rename ROOT to ROOT.aside, make ROOT and the folders down to the copy's again in
 *              it, and put the racer's image at the copy's path
 *
 * Where the rename and folder-started attacks find the copy gone once START exists (the loader
 * deleted it while a program started from it may still run and start its own path again), the
 * racer makes the path anew, folders and all, with its own image at the copy's path.
 *
 * A refused rename or drop is tried again on the next round. A rename that went through but
 * moved aside a folder without the copy in it (the loader had cleaned up in the meantime) is put
 * back and counts as undone: it won nothing. Once the copy's path no longer exists, the racer
 * stops attacking: the loader has removed the copy. It keeps on until the file STOP exists or
 * TIMEOUT-MS have passed, and then writes one JSON object to REPORT:
 *
 *   attack          as given
 *   copy            the copy's path as found ("" when never)
 *   rounds          rounds polled
 *   firstSeenMs     milliseconds from the start until the copy was found (-1: never)
 *   attempts        attempts of the attack, each at its moment (a rename or a drop)
 *   refused         attempts refused with the copy still there
 *   sharing         of those, refused with ERROR_SHARING_VIOLATION (32)
 *   lastOther       the last error of a refusal with any other error (0: none)
 *   gone            1 when the copy was found gone before the attack went through
 *   swapped         1 when the racer's image was put at the copy's path (or the mirror's)
 *   undone          1 when a rename moved nothing of the loader's and was put back
 *   dropped         1 when NAME was made in the copy's folder
 *   droppedWhileWriting  1 when the copy still had fewer than SIZE bytes after the drop
 *   tooLate         1 when a drop attack first found the copy whole already
 *
 * Exit codes in race mode: 0 after the report, 2 wrong usage, 3 its own image (or SOURCE)
 * could not be read, 4 READY or REPORT could not be written.
 *
 *   e2e-path-racer.exe --replace PACKAGE SOURCE START DONE READY STOP REPORT TIMEOUT-MS
 *
 * Replace mode: the racer goes for the package itself while its setup program reads it. It
 * creates READY, waits for the file START (the setup program has begun, say), and then, round
 * after round until one goes through or the file DONE exists (the setup program has read what
 * it reads), tries each way to put the bytes of the file SOURCE where
 * PACKAGE is: writing them over it (GENERIC_WRITE, OPEN_EXISTING), moving a file with them over
 * it (MOVEFILE_REPLACE_EXISTING), renaming it aside and making a file with them under its name,
 * and renaming its folder aside and making a folder with such a file under the old name. Until
 * STOP exists or TIMEOUT-MS have passed; then one JSON object to REPORT: attempts, refused,
 * sharing (refused with ERROR_SHARING_VIOLATION), lastOther, and replaced (0, or 1 to 4: the way
 * that went through, in the order above). Exit codes as in race mode.
 *
 * Impostor mode (any other command line): what runs where an attack succeeded and the loader
 * (or the setup program) then started the racer's image. It writes its command line into the
 * file named by the variable STUB32_RACER_MARKER and ends with exit code 86. */
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

#include "find_copy.h"
#include "impostor.h"

#define STOP_CHECK_EVERY 16
#define LONGEST_PATH COPY_PATH_CAPACITY

static const wchar_t kAside[] = L".aside";

typedef enum {
    kFolder,
    kParent,
    kRename,
    kDrop,
    kDropHold,
    kMirror,
    kFolderStarted,
    kEarly,
    kRoot,
    kRunCopy
} Attack;
static const char* const kAttackNames[] = {"folder",    "parent",  "rename",         "drop",
                                           "drop-hold", "mirror",  "folder-started", "early",
                                           "root",      "run-copy"};
/* The arguments after TIMEOUT-MS that each attack takes. */
static const int kExtraArguments[] = {0, 0, 1, 2, 2, 1, 1, 0, 2, 3};

typedef struct {
    unsigned long rounds;
    long firstSeenMs;
    unsigned long attempts;
    unsigned long refused;
    unsigned long sharing;
    unsigned long lastOther;
    int gone;
    int swapped;
    int undone;
    int dropped;
    int droppedWhileWriting;
    int tooLate;
    int ranCopy;
} Tally;

typedef struct {
    const BYTE* data;
    DWORD size;
} Bytes;

/* The whole content of the file at `path`, or {NULL, 0}. */
static Bytes ReadWholeFile(const wchar_t* path) {
    Bytes bytes = {NULL, 0};
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    LARGE_INTEGER size;
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < 64 * 1024 * 1024) {
        BYTE* data = (BYTE*)HeapAlloc(GetProcessHeap(), 0, (SIZE_T)size.QuadPart);
        DWORD read = 0;
        if (data != NULL && ReadFile(file, data, (DWORD)size.QuadPart, &read, NULL) &&
            read == (DWORD)size.QuadPart) {
            bytes.data = data;
            bytes.size = read;
        }
    }
    CloseHandle(file);
    return bytes;
}

static BOOL Missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

static BOOL Join(wchar_t* out, const wchar_t* first, const wchar_t* second) {
    if (wcslen(first) + 1 + wcslen(second) >= LONGEST_PATH) return FALSE;
    swprintf(out, LONGEST_PATH, L"%ls\\%ls", first, second);
    return TRUE;
}

/* Cuts `path` at its last backslash: `path` becomes the folder, the result is what followed. */
static const wchar_t* SplitLast(wchar_t* path) {
    wchar_t* last = wcsrchr(path, L'\\');
    if (last == NULL) return L"";
    *last = 0;
    return last + 1;
}

static BOOL CreateWith(const wchar_t* path, Bytes bytes, DWORD share, HANDLE* kept) {
    HANDLE file =
        CreateFileW(path, GENERIC_WRITE, share, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return FALSE;
    BOOL wrote = WriteWhole(file, bytes.data, bytes.size);
    if (kept != NULL && wrote) {
        *kept = file;
        return TRUE;
    }
    return CloseHandle(file) && wrote;
}

static void NoteRefusal(Tally* tally, DWORD error) {
    tally->refused += 1;
    if (error == ERROR_SHARING_VIOLATION) {
        tally->sharing += 1;
    } else {
        tally->lastOther = error;
    }
}

/* The folder, parent or rename attack, one attempt at its moment. TRUE when it is over. */
static BOOL TryRename(Attack attack, const wchar_t* copy, Bytes own, Tally* tally) {
    /* target: what is renamed; below: the path from target down to the copy. */
    wchar_t target[LONGEST_PATH];
    wchar_t below[LONGEST_PATH] = L"";
    wcscpy(target, copy);
    if (attack != kRename) {
        wcscpy(below, SplitLast(target));
        if (attack == kParent || attack == kEarly) {
            wchar_t deeper[LONGEST_PATH];
            swprintf(deeper, LONGEST_PATH, L"%ls\\%ls", SplitLast(target), below);
            wcscpy(below, deeper);
        }
    }
    wchar_t aside[LONGEST_PATH];
    swprintf(aside, LONGEST_PATH, L"%ls%ls", target, kAside);
    tally->attempts += 1;
    if (!MoveFileExW(target, aside, 0)) {
        const DWORD error = GetLastError();
        if (Missing(error)) {
            tally->gone = 1;
            return TRUE;
        }
        NoteRefusal(tally, error);
        return FALSE;
    }
    if (attack != kRename) {
        /* Only a rename that took the loader's copy with it can win anything. */
        wchar_t movedCopy[LONGEST_PATH];
        if (!Join(movedCopy, aside, below) || !IsFileWithSize(movedCopy, NULL)) {
            MoveFileExW(aside, target, 0);
            tally->undone = 1;
            return TRUE;
        }
        CreateDirectoryW(target, NULL);
        if (attack == kParent || attack == kEarly) {
            wchar_t folder[LONGEST_PATH];
            wcscpy(folder, copy);
            SplitLast(folder);
            CreateDirectoryW(folder, NULL);
        }
    }
    tally->swapped = CreateWith(copy, own, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL);
    return TRUE;
}

/* The root attack, one attempt: ROOT (the drive's root by another path) renamed aside, made
 * again with the folders down to the copy's, and the racer's image at the copy's path. TRUE when
 * it is over. */
static BOOL TryRoot(const wchar_t* copy, const wchar_t* root, const wchar_t* drive, Bytes own,
                    Tally* tally) {
    wchar_t aside[LONGEST_PATH];
    swprintf(aside, LONGEST_PATH, L"%ls%ls", root, kAside);
    const size_t driveLength = wcslen(drive);
    if (_wcsnicmp(copy, drive, driveLength) != 0) return TRUE;
    tally->attempts += 1;
    if (!MoveFileExW(root, aside, 0)) {
        NoteRefusal(tally, GetLastError());
        return FALSE;
    }
    /* The copy's path with ROOT in place of the drive's root, made folder by folder. */
    wchar_t path[LONGEST_PATH];
    if (!Join(path, root, copy + driveLength)) return TRUE;
    CreateDirectoryW(root, NULL);
    for (wchar_t* at = path + wcslen(root) + 1; (at = wcschr(at, L'\\')) != NULL; ++at) {
        *at = 0;
        CreateDirectoryW(path, NULL);
        *at = L'\\';
    }
    tally->swapped = CreateWith(path, own, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL);
    return TRUE;
}

/* The drop attack, one attempt. TRUE when it is over. */
static BOOL TryDrop(Attack attack, const wchar_t* copy, ULONGLONG fullSize, Bytes dropped,
                    const wchar_t* dropName, HANDLE* kept, Tally* tally) {
    wchar_t folder[LONGEST_PATH];
    wchar_t target[LONGEST_PATH];
    wcscpy(folder, copy);
    SplitLast(folder);
    if (!Join(target, folder, dropName)) return TRUE;
    tally->attempts += 1;
    const BOOL hold = attack == kDropHold;
    if (!CreateWith(target, dropped,
                    hold ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    hold ? kept : NULL)) {
        const DWORD error = GetLastError();
        if (Missing(error)) {
            tally->gone = 1;
            return TRUE;
        }
        NoteRefusal(tally, error);
        return FALSE;
    }
    tally->dropped = 1;
    ULONGLONG size = 0;
    tally->droppedWhileWriting = IsFileWithSize(copy, &size) && size < fullSize;
    return TRUE;
}

/* The mirror attack: MIRROR\<the copy's folder's name>\<the copy's name>, once. */
static void Mirror(const wchar_t* copy, const wchar_t* mirror, Bytes own, Tally* tally) {
    wchar_t folder[LONGEST_PATH];
    wcscpy(folder, copy);
    wchar_t name[LONGEST_PATH];
    wcscpy(name, SplitLast(folder));
    wchar_t mirrored[LONGEST_PATH];
    wchar_t mirroredCopy[LONGEST_PATH];
    tally->attempts += 1;
    if (!Join(mirrored, mirror, SplitLast(folder)) || !Join(mirroredCopy, mirrored, name)) return;
    CreateDirectoryW(mirrored, NULL);
    tally->swapped = CreateWith(mirroredCopy, own, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL);
    if (!tally->swapped) NoteRefusal(tally, GetLastError());
}

/* One round of the replace mode: each way once, until one goes through. Returns the way (1 to
 * 4), or 0. */
static int ReplaceOnce(const wchar_t* package, Bytes source, Tally* tally) {
    wchar_t aside[LONGEST_PATH];
    wchar_t fresh[LONGEST_PATH];
    swprintf(aside, LONGEST_PATH, L"%ls%ls", package, kAside);
    swprintf(fresh, LONGEST_PATH, L"%ls.new", package);
    tally->attempts += 1;
    HANDLE file =
        CreateFileW(package, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file != INVALID_HANDLE_VALUE) {
        const BOOL wrote = WriteWhole(file, source.data, source.size);
        CloseHandle(file);
        if (wrote) return 1;
    }
    NoteRefusal(tally, GetLastError());
    DeleteFileW(fresh);
    if (CreateWith(fresh, source, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL)) {
        if (MoveFileExW(fresh, package, MOVEFILE_REPLACE_EXISTING)) return 2;
        NoteRefusal(tally, GetLastError());
        DeleteFileW(fresh);
    }
    if (MoveFileExW(package, aside, 0)) {
        return CreateWith(package, source, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL) ? 3 : 0;
    }
    NoteRefusal(tally, GetLastError());
    wchar_t folder[LONGEST_PATH];
    wchar_t folderAside[LONGEST_PATH];
    wcscpy(folder, package);
    SplitLast(folder);
    swprintf(folderAside, LONGEST_PATH, L"%ls%ls", folder, kAside);
    if (MoveFileExW(folder, folderAside, 0)) {
        CreateDirectoryW(folder, NULL);
        return CreateWith(package, source, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL) ? 4 : 0;
    }
    NoteRefusal(tally, GetLastError());
    return 0;
}

static int Replace(const wchar_t* package, const wchar_t* sourcePath, const wchar_t* startFile,
                   const wchar_t* doneFile, const wchar_t* ready, const wchar_t* stop,
                   const wchar_t* reportPath, DWORD timeoutMs) {
    const Bytes source = ReadWholeFile(sourcePath);
    if (source.data == NULL) return 3;
    if (!WriteTextFile(ready, "ready\n")) return 4;
    Tally tally = {0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    int replaced = 0;
    const DWORD started = GetTickCount();
    BOOL ended = FALSE;
    for (;;) {
        tally.rounds += 1;
        ended = ended || GetFileAttributesW(doneFile) != INVALID_FILE_ATTRIBUTES;
        if (!ended && replaced == 0 && GetFileAttributesW(startFile) != INVALID_FILE_ATTRIBUTES) {
            replaced = ReplaceOnce(package, source, &tally);
        } else {
            Sleep(1);
        }
        if (tally.rounds % STOP_CHECK_EVERY == 0 &&
            (GetFileAttributesW(stop) != INVALID_FILE_ATTRIBUTES ||
             GetTickCount() - started > timeoutMs)) {
            break;
        }
    }
    char report[256];
    snprintf(report, sizeof(report),
             "{\"attempts\": %lu, \"refused\": %lu, \"sharing\": %lu, \"lastOther\": %lu, "
             "\"replaced\": %d}\n",
             tally.attempts, tally.refused, tally.sharing, tally.lastOther, replaced);
    return WriteTextFile(reportPath, report) ? 0 : 4;
}

/* The run-copy action: starts the copy itself, as any program of the user may, with the probe's
 * report going to `report` and its sleep `sleepMs`, and does not wait for it. TRUE when it
 * started. */
static BOOL RunCopy(const wchar_t* copy, const wchar_t* report, const wchar_t* sleepMs) {
    SetEnvironmentVariableW(L"STUB32_PROBE_REPORT", report);
    SetEnvironmentVariableW(L"STUB32_PROBE_SLEEP_MS", sleepMs);
    wchar_t commandLine[LONGEST_PATH + 2];
    swprintf(commandLine, LONGEST_PATH + 2, L"\"%ls\"", copy);
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process;
    if (!CreateProcessW(copy, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        return FALSE;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return TRUE;
}

static int AttackNamed(const wchar_t* name) {
    for (int i = 0; i < (int)(sizeof(kAttackNames) / sizeof(kAttackNames[0])); ++i) {
        wchar_t wide[16];
        swprintf(wide, 16, L"%hs", kAttackNames[i]);
        if (wcscmp(name, wide) == 0) return i;
    }
    return -1;
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR commandLine, int show) {
    (void)instance;
    (void)previous;
    (void)commandLine;
    (void)show;
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv != NULL && argc == 10 && wcscmp(argv[1], L"--replace") == 0) {
        return Replace(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7], argv[8],
                       (DWORD)wcstoul(argv[9], NULL, 10));
    }
    if (argv == NULL || argc < 2 || wcscmp(argv[1], L"--race") != 0) return Impostor();
    if (argc < 9) return 2;
    const wchar_t* pattern = argv[2];
    const ULONGLONG fullSize = wcstoull(argv[3], NULL, 10);
    const int attack = AttackNamed(argv[4]);
    const wchar_t* ready = argv[5];
    const wchar_t* stop = argv[6];
    const wchar_t* reportPath = argv[7];
    const DWORD timeoutMs = (DWORD)wcstoul(argv[8], NULL, 10);
    if (attack < 0 || argc != 9 + kExtraArguments[attack] || wcslen(pattern) > MAX_PATH) return 2;
    const BOOL drops = attack == kDrop || attack == kDropHold;

    wchar_t module[LONGEST_PATH];
    DWORD length = GetModuleFileNameW(NULL, module, LONGEST_PATH);
    if (length == 0 || length >= LONGEST_PATH) return 3;
    const Bytes own = ReadWholeFile(module);
    const Bytes dropped = drops ? ReadWholeFile(argv[9]) : own;
    if (own.data == NULL || dropped.data == NULL) return 3;
    const wchar_t* dropName = drops ? argv[10] : L"";
    const wchar_t* mirror = attack == kMirror ? argv[9] : L"";
    const wchar_t* startFile =
        attack == kRename || attack == kFolderStarted || attack == kRunCopy ? argv[9] : NULL;
    const wchar_t* root = attack == kRoot ? argv[9] : L"";
    const wchar_t* drive = attack == kRoot ? argv[10] : L"";
    if (!WriteTextFile(ready, "ready\n")) return 4;

    static wchar_t copy[LONGEST_PATH] = L"";
    BOOL found = FALSE;
    BOOL over = FALSE;
    HANDLE kept = INVALID_HANDLE_VALUE;
    Tally tally = {0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const DWORD started = GetTickCount();
    for (;;) {
        tally.rounds += 1;
        ULONGLONG size = 0;
        if (!found) {
            found = FindCopy(pattern, copy);
            if (found) tally.firstSeenMs = (long)(GetTickCount() - started);
        } else if (over) {
            Sleep(1); /* nothing left to race for */
        } else if (!IsFileWithSize(copy, &size)) {
            tally.gone = 1;
            over = TRUE;
            if (startFile != NULL && GetFileAttributesW(startFile) != INVALID_FILE_ATTRIBUTES) {
                wchar_t folder[LONGEST_PATH];
                wcscpy(folder, copy);
                SplitLast(folder);
                CreateDirectoryW(folder, NULL);
                tally.swapped = CreateWith(copy, own, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL);
            }
        } else if (attack == kMirror) {
            Mirror(copy, mirror, own, &tally);
            over = TRUE;
        } else if (attack == kEarly) {
            over = TryRename(attack, copy, own, &tally);
        } else if (attack == kRoot) {
            over = TryRoot(copy, root, drive, own, &tally);
        } else if (attack == kRunCopy) {
            if (size >= fullSize && GetFileAttributesW(startFile) != INVALID_FILE_ATTRIBUTES) {
                tally.ranCopy = RunCopy(copy, argv[10], argv[11]);
                over = TRUE;
            }
        } else if (drops) {
            if (size >= fullSize && tally.attempts == 0) {
                tally.tooLate = 1;
                over = TRUE;
            } else {
                over = TryDrop(attack, copy, fullSize, dropped, dropName, &kept, &tally);
            }
        } else if (size >= fullSize && (startFile == NULL ||
                                        GetFileAttributesW(startFile) != INVALID_FILE_ATTRIBUTES)) {
            over = TryRename(attack, copy, own, &tally);
        }
        if (tally.rounds % STOP_CHECK_EVERY == 0 &&
            (GetFileAttributesW(stop) != INVALID_FILE_ATTRIBUTES ||
             GetTickCount() - started > timeoutMs)) {
            break;
        }
    }
    if (kept != INVALID_HANDLE_VALUE) CloseHandle(kept);

    char escaped[8 * LONGEST_PATH];
    JsonPath(copy, escaped, sizeof(escaped));
    char report[sizeof(escaped) + 512];
    snprintf(report, sizeof(report),
             "{\"attack\": \"%s\", \"copy\": \"%s\", \"rounds\": %lu, \"firstSeenMs\": %ld, "
             "\"attempts\": %lu, \"refused\": %lu, \"sharing\": %lu, \"lastOther\": %lu, "
             "\"gone\": %d, \"swapped\": %d, \"undone\": %d, \"dropped\": %d, "
             "\"droppedWhileWriting\": %d, \"tooLate\": %d, \"ranCopy\": %d}\n",
             kAttackNames[attack], escaped, tally.rounds, tally.firstSeenMs, tally.attempts,
             tally.refused, tally.sharing, tally.lastOther, tally.gone, tally.swapped, tally.undone,
             tally.dropped, tally.droppedWhileWriting, tally.tooLate, tally.ranCopy);
    return WriteTextFile(reportPath, report) ? 0 : 4;
}
