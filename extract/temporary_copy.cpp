#include "extract/temporary_copy.h"

#include "handoff/command_line.h"
#include "loader/fatal_error.h"
#include "platform/platform.h"

namespace extract {
namespace {

constexpr std::uint32_t kTempPathCapacity = 256;
constexpr char16_t kFallbackFolder[] = u"C:\\";
constexpr std::size_t kNumberedTail = 4;  // the number goes in front of ".exe"

[[noreturn]] void Fail() { loader::ShowFatalError(loader::FatalMessage::kTemporaryCopy); }

}  // namespace

bool PathExists(const std::u16string& path) { return platform::FindFirstFile(path); }

std::u16string ChooseTemporaryFolder() {
    const int count = handoff::ParameterCount();
    std::u16string folder;
    if (handoff::SameSwitch(handoff::ParameterAt(count), u"/temp")) {
        folder = handoff::FolderOf(handoff::ParameterAt(0));
    } else {
        folder = platform::GetTempPath(kTempPathCapacity);
        if (folder.empty()) folder = kFallbackFolder;
        for (int i = count - 1; i >= 1; --i) {
            if (handoff::SameSwitch(handoff::ParameterAt(i), u"/temp")) {
                folder = handoff::ParameterAt(i + 1);
                break;
            }
        }
    }
    if (folder.empty() || folder.back() != u'\\') folder.push_back(u'\\');
    return folder;
}

std::u16string NumberedPath(const std::u16string& path, std::uint64_t number) {
    const std::size_t at = path.size() > kNumberedTail ? path.size() - kNumberedTail : 0;
    std::u16string digits;
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + number % 10));
        number /= 10;
    } while (number != 0);
    std::u16string numbered = path;
    numbered.insert(at, digits);
    return numbered;
}

TemporaryCopy WriteTemporaryCopy(const TStream& decoded, std::uint32_t unpackedSize) {
    const std::u16string unnumbered =
        ChooseTemporaryFolder() + handoff::FileNameOf(handoff::ParameterAt(0));
    std::u16string path = unnumbered;
    std::uint64_t number = 2;
    platform::CreateAnswer created;
    // No upper bound: the file system's answers end both searches, as a folder holds only
    // finitely many names and a create fails for good on anything but a taken name.
    for (;;) {
        for (; PathExists(path); ++number) path = NumberedPath(unnumbered, number);
        created = platform::CreateNewFile(path);
        if (created.file != platform::kInvalidHandle) break;
        if (created.error != platform::kErrorFileExists &&
            created.error != platform::kErrorAlreadyExists) {
            Fail();
        }
        path = NumberedPath(unnumbered, number++);
    }
    const std::uint32_t written = platform::WriteFile(created.file, decoded.Memory(), unpackedSize);
    platform::CloseHandle(created.file);
    if (written != unpackedSize) {
        platform::DeleteFile(path);
        Fail();
    }
    return TemporaryCopy{path, platform::OpenFileForReading(path)};
}

}  // namespace extract
