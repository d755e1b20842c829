// The Windows version gate, with the fuzzer's bytes as everything it reads: the version numbers,
// the service pack, the registry's DisplayVersion and ReleaseId bytes, SupportedSystems, the
// release range and the package's text.
//
// Input (little-endian):
//   0-3 dwPlatformId   4-7 dwMajorVersion   8-11 dwMinorVersion   12-13 wServicePackMajor
//   14  bit 0 the version query fails          bit 1 the extended query fails
//       bit 2 the registry key cannot be opened
//       bit 3 DisplayVersion is there           bit 4 ReleaseId is there
//       bit 5 DisplayVersion cannot be read     bit 6 ReleaseId cannot be read
//   15-22 SupportedSystems   23-24 MinWin10Release   25-26 MaxWin10Release
//   27 length of DisplayVersion in bytes   28 length of ReleaseId in bytes
//   then the bytes of DisplayVersion, then those of ReleaseId, then the package's
//   UnsupportedSystemMessage text (UTF-16LE; an odd last byte is dropped).
//
// The gate must pass, or refuse with the text and the system name, exactly as the rules say
// (tests/sim/expected_outcome.h), and report the major version it was told.
#include <cstdint>
#include <cstring>

#include "checks/windows_version.h"
#include "handoff/command_line/command_line.h"
#include "loader/fatal_error.h"
#include "package/package_layout.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/sim/expected_outcome.h"
#include "tests/sim/simulated_windows.h"

namespace {

namespace ex = sim::expected;

constexpr std::size_t kFixedBytes = 29;
constexpr std::uint32_t kTextOffset = 16;  // where the text lies in the package file

std::uint32_t U32At(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kFixedBytes) return 0;
    const std::uint8_t flags = data[14];
    const std::size_t displayLength = data[27], releaseLength = data[28];
    if (size < kFixedBytes + displayLength + releaseLength) return 0;
    const std::uint8_t* display = data + kFixedBytes;
    const std::uint8_t* release = display + displayLength;
    const std::uint8_t* text = release + releaseLength;
    const std::size_t textUnits = std::min<std::size_t>((data + size - text) / 2, 65535);

    sim::Reset();
    sim::Windows& w = sim::State();
    w.version = {(flags & 0x01) == 0, U32At(data), U32At(data + 4), U32At(data + 8)};
    w.extendedVersion = {(flags & 0x02) == 0,
                         static_cast<std::uint16_t>(data[12] | (data[13] << 8))};
    w.registryKeyOpens = (flags & 0x04) == 0;
    if (flags & 0x08)
        w.registryValues[u"DisplayVersion"] = sim::Bytes(display, display + displayLength);
    if (flags & 0x10) w.registryValues[u"ReleaseId"] = sim::Bytes(release, release + releaseLength);
    if (flags & 0x20) w.failingRegistryValues.insert(u"DisplayVersion");
    if (flags & 0x40) w.failingRegistryValues.insert(u"ReleaseId");

    // The package header: SupportedSystems, the release range and the text's record; the rest
    // is zero, as the gate does not read it.
    sim::Bytes header(package::kPackageHeaderSize, 0);
    std::memcpy(header.data() + 5, data + 15, 12);
    package::WriteUint32(header.data() + 64, kTextOffset);
    package::WriteUint16(header.data() + 68, static_cast<std::uint16_t>(textUnits));
    sim::Bytes file(kTextOffset, 0);
    file.insert(file.end(), text, text + 2 * textUnits);
    sim::AddFile(w.modulePath, file);

    const std::optional<std::u16string> refusal = ex::VersionRefusal(w, ex::ReadHeader(header, 0));
    // Without a text of the package's own, the loader's.
    std::u16string shown = textUnits == 0 ? u"This program does not run on %USER%." : u"";
    for (std::size_t i = 0; i < textUnits; ++i) {
        shown.push_back(static_cast<char16_t>(text[2 * i] | (text[2 * i + 1] << 8)));
    }
    if (refusal) shown = ex::WithSystemName(shown, *refusal);

    const platform::Handle packageFile = platform::OpenFileForReading(w.modulePath);
    std::u16string packageText;
    const runtime::Outcome<std::uint32_t> gate = checks::CheckWindowsVersion(
        packageFile, package::DecodePackageHeader(header.data()), packageText);
    if (!gate.stop) {
        const std::uint32_t major = gate.value;
        FUZZ_CHECK(!refusal, "passed, but the rules refuse with " + ex::Narrow(*refusal));
        FUZZ_CHECK(major == (w.version.succeeded ? w.version.majorVersion : 0), "major version");
        FUZZ_CHECK(w.messageBoxes.empty(), "a box although the gate passed");
    } else {
        const std::uint32_t exitCode =
            loader::EndStoppedRun(gate.stop, packageText, handoff::ReadCommandLine());
        FUZZ_CHECK(refusal, "refused, but the rules let it pass");
        FUZZ_CHECK(exitCode == ex::kExitUnsupportedSystem, "exit code");
        FUZZ_CHECK(w.messageBoxes.size() == 1, "one box");
        FUZZ_CHECK(w.messageBoxes[0].text == shown,
                   "shown \"" + ex::Narrow(w.messageBoxes[0].text) + "\", expected \"" +
                       ex::Narrow(shown) + "\" (" + ex::Narrow(*refusal) + ")");
    }
    sim::ReleaseAbandonedBlocks();
    return 0;
}
