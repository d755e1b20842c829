#include "checks/windows_version.h"

#include "checks/package_message.h"
#include "platform/owned_handle.h"
#include "runtime/exit_codes.h"
#include "runtime/fatal_messages.h"

namespace checks {
namespace {

struct ReleaseName {
    std::uint32_t number;
    const char16_t* name;
};
constexpr ReleaseName kReleaseNames[] = {
    {1507, u"Windows 10 1507 (Original Release)"},
    {1511, u"Windows 10 1511 (November Update)"},
    {1607, u"Windows 10 1607 (Anniversary Update)"},
    {1703, u"Windows 10 1703 (Creators Update)"},
    {1709, u"Windows 10 1709 (Fall Creators Update)"},
    {1803, u"Windows 10 1803 (April 2018 Update)"},
    {1809, u"Windows 10 1809 (October 2018 Update)"},
    {1903, u"Windows 10 1903 (May 2019 Update)"},
    {1909, u"Windows 10 1909 (November 2019 Update)"},
    {2004, u"Windows 10 2004 (May 2020 Update)"},
};
constexpr std::uint16_t kRelease20H2 = 2009;
constexpr std::uint16_t kRelease21H1 = 2105;

bool Has(std::uint64_t supportedSystems, SystemBit bit) {
    return ((supportedSystems >> bit) & 1) != 0;
}

// A digit as the version query's number gives it: the code unit 48 + value, whatever the value.
char16_t Digit(std::uint32_t value) {
    return static_cast<char16_t>(48 + value);
}

VersionVerdict Refuse(std::u16string name) {
    return {VersionVerdict::kRefuse, std::move(name)};
}

VersionVerdict PassWhen(bool supported, const char16_t* name) {
    return supported ? VersionVerdict{} : Refuse(name);
}

// The text in the buffer up to its first zero code unit, at most 64 code units.
std::u16string BufferText(const ReleaseBuffer& buffer) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < buffer.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(package::ReadUint16(buffer.data() + i));
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

bool InRange(std::uint32_t release, std::uint16_t minRelease, std::uint16_t maxRelease) {
    const auto number = static_cast<std::uint16_t>(release);
    return minRelease <= number && number <= maxRelease;
}

}  // namespace

VersionVerdict JudgeVersion(const platform::VersionAnswer& version,
                            std::uint64_t supportedSystems) {
    const std::uint32_t major = version.majorVersion;
    const std::uint32_t minor = version.minorVersion;
    const std::uint64_t bits = supportedSystems;
    switch (major) {
        case 4:
            if (version.platformId == kPlatformWin32Nt)
                return PassWhen(Has(bits, kWinNT4), u"Windows NT 4");
            if (minor <= 3) return PassWhen(Has(bits, kWin95), u"Windows 95");
            if (minor == 10) return PassWhen(Has(bits, kWin98), u"Windows 98");
            return PassWhen(Has(bits, kWinME), u"Windows ME");
        case 5:
            if (minor >= 1) return PassWhen(Has(bits, kWinXP), u"Windows XP");
            if (!Has(bits, kWin2000)) return Refuse(u"Windows 2000");
            if (Has(bits, kWin95) || Has(bits, kWin98) || Has(bits, kWinME)) return {};
            return {VersionVerdict::kCheckServicePack, {}};
        case 6:
            switch (minor) {
                case 0:
                    return PassWhen(Has(bits, kWinVista), u"Windows Vista");
                case 1:
                    return PassWhen(Has(bits, kWin7), u"Windows 7");
                case 2:
                    return PassWhen(Has(bits, kWin8), u"Windows 8");
                case 3:
                    return PassWhen(Has(bits, kWin81), u"Windows 8.1");
                default:
                    // No bit stands for 6.4 and later, not even the one for later versions.
                    return Refuse(std::u16string(u"Windows 6.") + Digit(minor));
            }
        case 10:
            if (minor >= 1) {
                if (Has(bits, kWinLater)) return {};
                return Refuse(std::u16string(u"Windows 10.") + Digit(minor));
            }
            if (!Has(bits, kWin10)) {
                return Refuse(IsWindows11(version) ? u"Windows 11" : u"Windows 10");
            }
            return {VersionVerdict::kCheckWindows10Release, {}};
        default:
            if (Has(bits, kWinLater)) return {};
            return Refuse(std::u16string(u"Windows ") + Digit(major / 10) + Digit(major % 10) +
                          u'.' + Digit(minor));
    }
}

std::optional<std::u16string> JudgeServicePack(const platform::ExtendedVersionAnswer& answer) {
    if (!answer.succeeded) return std::nullopt;
    if (answer.servicePackMajor == 0) return u"Windows 2000 (no Service Pack)";
    if (answer.servicePackMajor <= 3) {
        return std::u16string(u"Windows 2000 Service Pack ") + Digit(answer.servicePackMajor);
    }
    return std::nullopt;
}

bool IsWindows11(const platform::VersionAnswer& version) {
    return version.majorVersion == 10 && version.minorVersion == 0 &&
           version.buildNumber >= kFirstWindows11Build;
}

std::optional<std::u16string> JudgeDisplayVersion(const ReleaseBuffer& buffer,
                                                  std::uint16_t minRelease,
                                                  std::uint16_t maxRelease, bool windows11) {
    const std::u16string text = BufferText(buffer);
    // The named updates are Windows 10's; Windows 11 is named by its display version alone.
    if (text == u"20H2") {
        if (InRange(kRelease20H2, minRelease, maxRelease)) return std::nullopt;
        return windows11 ? u"Windows 11 20H2" : u"Windows 10 20H2 (October 2020 Update)";
    }
    if (text == u"21H1") {
        if (InRange(kRelease21H1, minRelease, maxRelease)) return std::nullopt;
        return windows11 ? u"Windows 11 21H1" : u"Windows 10 21H1 (May 2021 Update)";
    }
    if (maxRelease >= package::kOpenEndedWin10Release) return std::nullopt;
    return (windows11 ? u"Windows 11 " : u"Windows 10 ") + text;
}

std::optional<std::u16string> JudgeReleaseId(const ReleaseBuffer& buffer, std::uint32_t bytesStored,
                                             std::uint16_t minRelease, std::uint16_t maxRelease,
                                             bool windows11) {
    const std::uint32_t count = bytesStored / 2;
    std::uint32_t number = 0;
    for (std::uint32_t i = 0; i < count && 2 * i + 1 < buffer.size(); ++i) {
        const std::uint16_t c = package::ReadUint16(buffer.data() + 2 * i);
        if (c < u'0' || c > u'9') break;
        number = number * 10 + (c - u'0');
    }
    if (InRange(number, minRelease, maxRelease)) return std::nullopt;
    if (windows11) return u"Windows 11 " + BufferText(buffer);
    for (const ReleaseName& release : kReleaseNames) {
        if (release.number == number) return release.name;
    }
    return u"Windows 10 " + BufferText(buffer);
}

namespace {

runtime::Stop RefuseSystem(platform::Handle packageFile, const package::PackageHeader& header,
                           const std::u16string& systemName, std::u16string& packageText) {
    return PackageMessage(packageFile, header.UnsupportedSystemMessage, systemName,
                          runtime::kExitSystemRejected, runtime::kUnsupportedSystemText,
                          packageText);
}

runtime::Stop CheckWindows10Release(platform::Handle packageFile,
                                    const package::PackageHeader& header, bool windows11,
                                    std::u16string& packageText) {
    const platform::RegistryKeyAnswer opened = platform::OpenLocalMachineKey(kCurrentVersionKey);
    if (opened.result != 0) return {};
    platform::OwnedRegistryKey key(opened.key);
    ReleaseBuffer buffer{};  // zero-filled once, before the first read
    std::uint32_t size = kReleaseBufferBytes;
    std::optional<std::u16string> refusal;
    if (platform::QueryRegistryValue(key.get(), u"DisplayVersion", buffer.data(), &size) == 0) {
        refusal =
            JudgeDisplayVersion(buffer, header.MinWin10Release, header.MaxWin10Release, windows11);
    } else {
        size = kReleaseBufferBytes;
        // Without either value nothing is known about the release: it counts as accepted.
        if (platform::QueryRegistryValue(key.get(), u"ReleaseId", buffer.data(), &size) == 0) {
            refusal = JudgeReleaseId(buffer, size, header.MinWin10Release, header.MaxWin10Release,
                                     windows11);
        }
    }
    // Closed on every path, before a refusal is built: the values are read.
    key.Close();
    if (refusal) return RefuseSystem(packageFile, header, *refusal, packageText);
    return {};
}

}  // namespace

runtime::Stop CheckWindows2000ServicePack(platform::Handle packageFile,
                                          const package::PackageHeader& header,
                                          std::u16string& packageText) {
    std::optional<std::u16string> refusal = JudgeServicePack(platform::GetVersionExtended());
    if (refusal) return RefuseSystem(packageFile, header, *refusal, packageText);
    return {};
}

runtime::Outcome<std::uint32_t> CheckWindowsVersion(platform::Handle packageFile,
                                                    const package::PackageHeader& header,
                                                    std::u16string& packageText) {
    const platform::VersionAnswer version = platform::GetVersion();
    if (!version.succeeded) return 0u;
    const VersionVerdict verdict = JudgeVersion(version, header.SupportedSystems);
    runtime::Stop stop;
    switch (verdict.kind) {
        case VersionVerdict::kPass:
            break;
        case VersionVerdict::kRefuse:
            stop = RefuseSystem(packageFile, header, verdict.systemName, packageText);
            break;
        case VersionVerdict::kCheckServicePack:
            stop = CheckWindows2000ServicePack(packageFile, header, packageText);
            break;
        case VersionVerdict::kCheckWindows10Release:
            stop = CheckWindows10Release(packageFile, header, IsWindows11(version), packageText);
            break;
    }
    if (stop) return stop;
    return version.majorVersion;
}

}  // namespace checks
