#include "installer_recognition.h"

#include <algorithm>
#include <array>
#include <vector>

#include "pe_format.h"
#include "text.h"

namespace stubpack {
namespace {

constexpr std::uint64_t kNsisAlignment = 512;
// NSIS's first header: flags (4 bytes), then these 16.
constexpr std::array<std::uint8_t, 16> kNsisSignature = {
    0xEF, 0xBE, 0xAD, 0xDE, 'N', 'u', 'l', 'l', 's', 'o', 'f', 't', 'I', 'n', 's', 't'};
constexpr std::string_view kInnoSetupId = "Inno Setup Setup Data (";
// How far behind the sections each mark is looked for: NSIS's header lies right behind them
// (the slack is for a stub with an alignment of its own); Inno Setup's data follows its
// compressed setup program, a few MiB.
constexpr std::uint64_t kNsisReach = 64 << 10;
constexpr std::uint64_t kInnoSetupReach = 64 << 20;
constexpr std::size_t kPieceSize = 1 << 20;

// Where the PE image's sections end in the file; nullopt for a file that is no PE image.
std::optional<std::uint64_t> EndOfSections(const ByteSource& program) {
    const auto dos = pe::ReadDosHeader(program);
    if (!dos || !dos->hasMagic) return std::nullopt;
    const auto nt = pe::ReadNtHeaders(program, dos->e_lfanew);
    if (!nt || !nt->hasSignature) return std::nullopt;
    const auto sections = pe::ReadSectionTable(program, *nt);
    if (!sections) return std::nullopt;
    std::uint64_t end = nt->SectionTableOffset() + 40 * std::uint64_t{nt->numberOfSections};
    for (const pe::Section& section : *sections) {
        if (section.rawSize == 0) continue;
        end = std::max(end, std::uint64_t{section.rawOffset} + section.rawSize);
    }
    return end;
}

bool HasNsisHeader(const ByteSource& program, std::uint64_t imageEnd) {
    const std::uint64_t first = (imageEnd + kNsisAlignment - 1) / kNsisAlignment * kNsisAlignment;
    for (std::uint64_t at = first; at <= imageEnd + kNsisReach; at += kNsisAlignment) {
        std::array<std::uint8_t, 4 + kNsisSignature.size()> bytes{};
        if (program.ReadAt(at, bytes.data(), bytes.size()) != bytes.size()) return false;
        if (std::equal(kNsisSignature.begin(), kNsisSignature.end(), bytes.begin() + 4)) {
            return true;
        }
    }
    return false;
}

// Whether `text` occurs in [from, from + reach) of the program, read in pieces.
bool Contains(const ByteSource& program, std::uint64_t from, std::uint64_t reach,
              std::string_view text) {
    std::vector<std::uint8_t> piece(kPieceSize + text.size());
    const std::uint64_t end = std::min(program.Size(), from + reach);
    for (std::uint64_t at = from; at < end; at += kPieceSize) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), end - at));
        const std::size_t got = program.ReadAt(at, piece.data(), want);
        if (std::search(piece.begin(), piece.begin() + got, text.begin(), text.end()) !=
            piece.begin() + got) {
            return true;
        }
        if (got < want) return false;
    }
    return false;
}

}  // namespace

InstallerKind RecogniseInstaller(const ByteSource& program) {
    const auto imageEnd = EndOfSections(program);
    if (!imageEnd || *imageEnd >= program.Size()) return InstallerKind::kUnknown;
    if (HasNsisHeader(program, *imageEnd)) return InstallerKind::kNsis;
    if (Contains(program, *imageEnd, kInnoSetupReach, kInnoSetupId)) {
        return InstallerKind::kInnoSetup;
    }
    return InstallerKind::kUnknown;
}

std::string_view InstallerName(InstallerKind kind) {
    switch (kind) {
        case InstallerKind::kNsis:
            return "an NSIS installer";
        case InstallerKind::kInnoSetup:
            return "an Inno Setup installer";
        case InstallerKind::kUnknown:
            break;
    }
    return "not an installer stubpack recognises";
}

std::u16string_view UnattendedParameters(InstallerKind kind) {
    switch (kind) {
        case InstallerKind::kNsis:
            return u"/S";
        case InstallerKind::kInnoSetup:
            return u"/VERYSILENT /SUPPRESSMSGBOXES /NORESTART";
        case InstallerKind::kUnknown:
            break;
    }
    return u"";
}

Result<SilentParametersChoice> ChooseSilentParameters(std::span<const LabelledProgram> programs) {
    std::vector<InstallerKind> kinds;
    for (const LabelledProgram& program : programs) {
        kinds.push_back(RecogniseInstaller(*program.program));
    }
    if (kinds.size() == 2 && kinds[0] != kinds[1]) {
        return MakeError("the " + std::string(programs[0].label) + " is " +
                         std::string(InstallerName(kinds[0])) + " and the " +
                         std::string(programs[1].label) + " is " +
                         std::string(InstallerName(kinds[1])) +
                         ": give the parameters both take with --silent-parameters TEXT (or none "
                         "with --silent-parameters \"\")");
    }
    SilentParametersChoice choice;
    if (kinds.empty() || kinds.front() == InstallerKind::kUnknown) {
        choice.line = (programs.size() == 2
                           ? std::string("neither setup program is an installer stubpack "
                                         "recognises: under /quiet the package passes only the "
                                         "run's own parameters to them")
                           : "the " + std::string(programs.front().label) +
                                 " is not an installer stubpack recognises: under /quiet the "
                                 "package passes only the run's own parameters to it") +
                      " (--silent-parameters TEXT gives the parameters it needs)";
        return choice;
    }
    const std::string which = programs.size() == 2
                                  ? "both setup programs are"
                                  : "the " + std::string(programs.front().label) + " is";
    const std::u16string_view parameters = UnattendedParameters(kinds.front());
    std::string name(InstallerName(kinds.front()));
    if (programs.size() == 2) name = name.substr(name.find(' ') + 1) + "s";  // "NSIS installers"
    choice.parameters = std::u16string(parameters);
    choice.line = which + " " + name + ": the package gives " +
                  (programs.size() == 2 ? "them" : "it") + " \"" + Utf16ToUtf8(parameters) +
                  "\" where nobody watches the run (--silent-parameters \"\" turns this off)";
    return choice;
}

}  // namespace stubpack
