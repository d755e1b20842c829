#include "extract/temporary_copy.h"

#include <algorithm>

#include "platform/platform.h"
#include "runtime/memory.h"

namespace extract {
namespace {

constexpr std::uint32_t kTempPathCapacity = 256;
constexpr std::uint32_t kProofPieceSize = 256 * 1024;

runtime::Stop Fail() {
    return runtime::Fatal(runtime::FatalMessage::kTemporaryCopy);
}

// Reads the whole copy through `guard` into a digest: exactly `unpackedSize` bytes, and nothing
// behind them. False when the content cannot be proven the one written.
bool ReadsBackAs(platform::Handle guard, CopyProof& proof, std::uint32_t unpackedSize,
                 runtime::WorkProgress& progress, bool& cancelled) {
    const std::uint32_t pieceSize = std::clamp<std::uint32_t>(unpackedSize, 1, kProofPieceSize);
    auto* buffer = static_cast<std::uint8_t*>(runtime::AllocateBlock(pieceSize));
    bool same = true;
    for (std::uint32_t left = unpackedSize; left != 0 && same;) {
        const std::uint32_t piece = std::min(left, pieceSize);
        same = platform::ReadFile(guard, buffer, piece) == piece;
        if (same) proof.AddReadBack(buffer, piece);
        left -= piece;
        if (same && !progress.Advance(piece)) {
            cancelled = true;
            same = false;
        }
    }
    // A copy that grew behind the loader's back is not the one written either.
    if (same) same = platform::ReadFile(guard, buffer, 1) == 0;
    runtime::FreeBlock(buffer);
    return same && proof.Matches();
}

}  // namespace

runtime::Outcome<std::u16string> ChooseTemporaryFolder(const handoff::CommandLine& commandLine) {
    const int count = commandLine.ParameterCount();
    std::u16string folder;
    if (handoff::SameSwitch(commandLine.ParameterAt(count), u"/temp")) {
        folder = handoff::FolderOf(commandLine.OwnPath());
    } else {
        bool named = false;
        for (int i = count - 1; i >= 1 && !named; --i) {
            named = handoff::SameSwitch(commandLine.ParameterAt(i), u"/temp");
            if (named) folder = commandLine.ParameterAt(i + 1);
        }
        if (!named) {
            // Asked only where no "/temp" names a folder; a folder not had whole is not had.
            platform::TempPathAnswer temp = platform::GetTempPath(kTempPathCapacity);
            if (temp.path.empty()) {
                return runtime::FailedCall(runtime::FatalMessage::kTemporaryCopy, 0, temp.error);
            }
            folder = std::move(temp.path);
        }
    }
    if (folder.empty() || folder.back() != u'\\') folder.push_back(u'\\');
    return folder;
}

runtime::Outcome<CopyWriter> CreateTemporaryCopy(platform::Handle folder,
                                                 const std::u16string& folderPath,
                                                 const std::u16string& ownPath) {
    // The folder is new and the loader's own: a name already taken there was planted, and is
    // never opened.
    const std::u16string name = handoff::FileNameOf(ownPath);
    const platform::CreateAnswer created = platform::CreateFileIn(folder, name);
    if (created.file == platform::kInvalidHandle) {
        return runtime::FailedCall(runtime::FatalMessage::kTemporaryCopy, 0, created.error);
    }
    return CopyWriter{folderPath + name, folder, platform::OwnedFile(created.file)};
}

bool WriteToCopy(CopyWriter& copy, const void* bytes, std::uint32_t count) {
    return platform::WriteFile(copy.file.get(), bytes, count) == count;
}

void DiscardTemporaryCopy(CopyWriter& copy) {
    copy.file.Close();  // the copy cannot be deleted while it is open
    platform::DeleteFile(copy.path);
}

runtime::Outcome<TemporaryCopy> ProveTemporaryCopy(CopyWriter& copy, CopyProof& proof,
                                                   std::uint32_t unpackedSize,
                                                   runtime::WorkProgress& progress) {
    // The writer must go before the hold can deny writers. Between the two, someone else may
    // open the copy for writing: then either the hold cannot be had (they still have it open),
    // or what they wrote does not read back as what the loader wrote.
    copy.file.Close();
    platform::OwnedFile guard(
        platform::HoldFileIn(copy.folder, copy.path.substr(copy.path.rfind(u'\\') + 1)));
    if (!guard.IsOpen()) {
        platform::DeleteFile(copy.path);
        return Fail();
    }
    bool cancelled = false;
    if (!ReadsBackAs(guard.get(), proof, unpackedSize, progress, cancelled)) {
        guard.Close();  // the hold denies the deletion
        platform::DeleteFile(copy.path);
        if (cancelled) return runtime::Cancelled();
        return Fail();
    }
    return TemporaryCopy{copy.path, std::move(guard)};
}

}  // namespace extract
