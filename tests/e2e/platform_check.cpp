// e2e-platform-check: the loader's Win32 platform layer itself, the very sources stub32.exe is
// linked from, under wine, where the run of a package cannot show what it did:
//
//   e2e-platform-check.exe access-list FOLDER
//     The security descriptor the layer builds for the loader's open and sealed access lists,
//     as SDDL (advapi32's own conversion, in this process; wine keeps no lists on files, so
//     none could be read back from a folder). Prints "user SID", "open SDDL" and "sealed SDDL".
//     Then creates the private folder "access-list-check" in FOLDER with the open list, seals
//     it and removes it, through the layer's own calls.
//
//   e2e-platform-check.exe image FOLDER
//     FOLDER holds genuine\image.exe and impostor\image.exe (copies of two different programs).
//     Holds genuine\image.exe as the loader holds its copy, and for each start below compares
//     the started (suspended) process's image with the held file as the launch does: by its
//     section ("mapping": not-asked, same or other) and by the file at its name now ("identity":
//     same or other). Prints one line per start, then ends each process:
//       genuine    genuine\image.exe itself
//       impostor   impostor\image.exe
//       renamed    genuine is renamed to genuine.real and impostor to genuine; genuine\image.exe
//                  (the impostor) is started; then both folders are renamed back, as a racer
//                  would before the check
//
// Exit code 0 when every step could be taken, 1 otherwise (with a line saying which).
#include <windows.h>
// sddl.h needs windows.h before it.
#include <sddl.h>

#include <cstdio>
#include <string>

#include "extract/private_folder.h"
#include "platform/platform.h"
#include "platform/win32/security_descriptor.h"

namespace {

std::u16string Text(const wchar_t* text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text));
}

const wchar_t* Wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

int Fail(const char* what) {
    std::printf("failed %s (error %lu)\n", what, GetLastError());
    return 1;
}

// The descriptor the layer builds for `list`, as SDDL.
std::string Sddl(const platform::AccessList& list) {
    platform::win32::SecurityDescriptor descriptor(list);
    LPSTR text = nullptr;
    if (descriptor.get() == nullptr ||
        !ConvertSecurityDescriptorToStringSecurityDescriptorA(
            descriptor.get(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        return "(unconvertible)";
    }
    std::string sddl = text;
    LocalFree(text);
    return sddl;
}

std::string UserSid() {
    HANDLE token = nullptr;
    BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD needed = 0;
    LPSTR text = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) ||
        !GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &needed) ||
        !ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
        return "(unknown)";
    }
    CloseHandle(token);
    std::string sid = text;
    LocalFree(text);
    return sid;
}

int AccessList(const std::u16string& folder) {
    std::printf("user %s\nopen %s\nsealed %s\n", UserSid().c_str(),
                Sddl(extract::PrivateFolderAccessList(false)).c_str(),
                Sddl(extract::PrivateFolderAccessList(true)).c_str());
    // And the layer's own calls with them: created, sealed, removed.
    const platform::FolderAnswer pin = platform::PinFolder(platform::kNoHandle, folder);
    if (pin.folder == platform::kInvalidHandle) return Fail("pin");
    const platform::FolderAnswer created = platform::CreatePrivateFolder(
        pin.folder, u"access-list-check", extract::PrivateFolderAccessList(false));
    if (created.folder == platform::kInvalidHandle) return Fail("create");
    const bool sealed =
        platform::SetFolderAccessList(created.folder, extract::PrivateFolderAccessList(true))
            .succeeded;
    platform::DeleteThroughHandle(created.folder);
    platform::CloseHandle(created.folder);
    platform::CloseHandle(pin.folder);
    return sealed ? 0 : Fail("seal");
}

const char* MappingName(platform::ImageMapping mapping) {
    switch (mapping) {
        case platform::ImageMapping::kSameFile:
            return "same";
        case platform::ImageMapping::kOtherFile:
            return "other";
        default:
            return "not-asked";
    }
}

// Starts `image` suspended and compares it with `held`, as the launch does; ends it.
bool CompareStart(const char* label, const std::u16string& image, platform::Handle held,
                  void (*beforeCheck)(const std::u16string& folder), const std::u16string& folder) {
    const platform::StartAnswer started =
        platform::StartDirectlySuspended(u"\"" + image + u"\"", folder);
    if (!started.succeeded) return false;
    if (beforeCheck != nullptr) beforeCheck(folder);
    const platform::ImageMapping mapping = platform::CompareImageWithFile(started.process, held);
    const platform::ImageAnswer named = platform::ProcessImageIdentity(started.process);
    const platform::FileIdentity identity = platform::IdentityOf(held);
    const bool same = named.known && identity.known && named.identity.volume == identity.volume &&
                      named.identity.index == identity.index;
    std::printf("%s mapping %s identity %s volume %s\n", label, MappingName(mapping),
                named.available && named.known ? (same ? "same" : "other") : "unknown",
                identity.volume != 0 ? "known" : "zero");
    platform::EndProcess(started.process, 1);
    platform::CloseHandle(started.thread);
    platform::CloseHandle(started.process);
    return true;
}

void RenameBack(const std::u16string& folder) {
    MoveFileExW(Wide(folder + u"\\genuine"), Wide(folder + u"\\impostor"), 0);
    MoveFileExW(Wide(folder + u"\\genuine.real"), Wide(folder + u"\\genuine"), 0);
}

int Image(const std::u16string& folder) {
    const platform::FolderAnswer genuine =
        platform::PinFolder(platform::kNoHandle, folder + u"\\genuine");
    if (genuine.folder == platform::kInvalidHandle) return Fail("open genuine");
    const platform::Handle held = platform::HoldFileIn(genuine.folder, u"image.exe");
    // The folder is let go again: the renames below must be possible.
    platform::CloseHandle(genuine.folder);
    if (held == platform::kInvalidHandle) return Fail("hold");
    const std::u16string image = folder + u"\\genuine\\image.exe";
    if (!CompareStart("genuine", image, held, nullptr, folder) ||
        !CompareStart("impostor", folder + u"\\impostor\\image.exe", held, nullptr, folder)) {
        return Fail("start");
    }
    if (!MoveFileExW(Wide(folder + u"\\genuine"), Wide(folder + u"\\genuine.real"), 0) ||
        !MoveFileExW(Wide(folder + u"\\impostor"), Wide(folder + u"\\genuine"), 0)) {
        return Fail("rename");
    }
    if (!CompareStart("renamed", image, held, RenameBack, folder)) return Fail("start renamed");
    platform::CloseHandle(held);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && Text(argv[1]) == u"access-list") return AccessList(Text(argv[2]));
    if (argc == 3 && Text(argv[1]) == u"image") return Image(Text(argv[2]));
    std::printf("usage: e2e-platform-check.exe access-list FOLDER | image FOLDER\n");
    return 2;
}
