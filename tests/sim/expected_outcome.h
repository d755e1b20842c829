// What a run of the loader must end in, worked out from the package's bytes and the simulated
// machine by the loader's documented rules alone (README, docs/package-format.md), never by
// calling the loader's own decisions: the package records are read here byte by byte, the CRC
// is zlib's, the variant table, the version gate, the texts, the temporary copy and the start
// are written out again in their plainest form. Only the LZMA decoding is shared in kind: it is
// stubpack's decoder, set up on its own. The damaged-package tests and the main-sequence fuzzer
// judge every run by it.
//
// Header only: the unit tests and the fuzzers include it; both link stubpack's library.
#pragma once

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sim/event_record.h"
#include "tests/sim/simulated_windows.h"

namespace sim::expected {

// Box texts, as the README and the loader's users read them.
inline const std::u16string kReadError =
    u"An error occurred while trying to read the setup package.  It has most likely been "
    u"damaged.  Please obtain a new copy from the vendor.";
inline const std::u16string kTruncated =
    u"The setup package has been truncated.  You most likely have an incomplete download.  Try "
    u"downloading it again.";
inline const std::u16string kTemporaryCopy =
    u"An error occurred while trying to create a temporary copy of the setup package.  Please "
    u"make sure that you have sufficient access rights to this computer to install software and "
    u"that the Windows TEMP folder can be written to.  You can make this installer use a "
    u"different folder for its temporary files using the /temp command line parameter followed "
    u"by the path to a folder you can write to and run applications from.";
inline const std::u16string kStartFailure =
    u"The temporary copy of the setup package could not be executed.  Your system may have a "
    u"software restriction policy in place that blocks executables in the temporary files "
    u"folder.  You can make this installer use a different folder for its temporary files using "
    u"the /temp command line parameter followed by the path to a folder you can write to and run "
    u"applications from.";

// Exit codes (README).
inline constexpr std::uint32_t kExitReadError = 1620;
inline constexpr std::uint32_t kExitTruncated = 38;
inline constexpr std::uint32_t kExitTemporaryCopy = 1632;
inline constexpr std::uint32_t kExitStartFailure = 1603;
inline constexpr std::uint32_t kExitWrongArchitecture = 1633;
inline constexpr std::uint32_t kExitUnsupportedSystem = 1654;
inline constexpr std::uint32_t kExitRuntimeError = 203;
inline constexpr std::uint32_t kStillActive = 259;
inline constexpr std::uint32_t kExitCommandLineTooLong = 206;  // ERROR_FILENAME_EXCED_RANGE

// What a run is told beyond the simulated machine: the parameters as the command line must split
// into, and where the temporary copy must go (empty: it cannot be created there): inside a
// private folder of its own, named after the package with the simulated machine's first random
// draw.
inline constexpr char16_t kPrivateFolderSuffix[] = u"-0123456789abcdef";
struct RunSetting {
    std::vector<std::u16string> parameters;
    std::u16string temporaryCopy = u"C:\\Temp\\pkg.exe-0123456789abcdef\\pkg.exe";
    // Where the copy cannot be created: the cause, 3 for a folder that is not there, 0 for a
    // temporary-files folder the system does not give.
    std::uint32_t noFolderError = 3;
};

struct Expected {
    enum class End { kBox, kStarted };
    End end = End::kBox;
    std::u16string boxText;
    std::uint32_t exitCode = 0;
    // The run may end in the run-time error box instead: a block this path needs is larger than
    // the simulated heap gives.
    bool orOutOfMemory = false;
    std::optional<StartRecord> start;  // the one start, when one is made
    std::u16string copyPath;
    Bytes copy;  // the content of the temporary copy, once written
    bool waited = false;
    bool copyLeft = false;     // the copy is still on disk when the run is over
    bool copyPartial = false;  // what is left of it is some part of the program
    // The run may end in the temporary-copy message (1632) instead of the one above.
    bool orTemporaryCopyMessage = false;
    std::string why;  // the rule that decided
    // Nobody can answer a box (an unattended or passive switch, a window station nobody sees):
    // each message goes to the event log as the first line "OWN PATH: TEXT" of the run's record
    // and, where there is one, to standard error.
    bool unattended = false;
    // A run that started its program leaves an information record: a switch asked for it, or
    // the window station is not visible in session 0 (or in a session not known).
    bool recorded = false;
    bool program64 = false;          // the 64-bit build was chosen
    bool elevated = false;           // the start had administrator rights, or asked for them
    std::uint32_t windowsError = 0;  // the failed call's error, in the record's cause
    std::u16string parametersAdded;  // the package's parameters on the setup program's line
};

// --- The records, read byte by byte -------------------------------------------------------

inline std::uint32_t U16(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8);
}
inline std::uint32_t U32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

struct Variant {
    std::uint32_t offset, packed, unpacked;
};
struct Message {
    std::uint32_t offset, length;
};
struct Header {  // the 70 bytes at PackageOffset
    std::array<std::uint8_t, 5> lzma;
    std::uint64_t systems;
    std::uint32_t minRelease, maxRelease, elevation;
    Variant setup32, setup64;
    Message wrongArchitecture, unsupportedSystem;
    std::uint32_t tableOffset, tableLength;  // the extension record
};

// The setup program decoded apart from the loader's decoder: liblzma's raw decoder in one call,
// with the properties of `lzma` (its window already in them), to exactly `unpacked` bytes with
// a clean end. LZMA1 (byte 0 below 225): an end marker right behind them or none, the bytes
// behind not looked at. LZMA2 (byte 0 255): the end byte right behind them, and no byte of
// `packed` left. Nothing, with why, when liblzma refuses the properties or the stream.
struct Decoded {
    std::optional<Bytes> bytes;
    std::string why;
};
inline Decoded DecodeWithLiblzma(std::span<const std::uint8_t> packed,
                                 const std::array<std::uint8_t, 5>& lzma, std::uint32_t unpacked) {
    const bool lzma2 = lzma[0] == 0xFF;
    lzma_options_lzma options{};
    std::uint32_t byte = lzma[0];
    options.lc = byte % 9;
    byte /= 9;
    options.lp = byte % 5;
    options.pb = byte / 5;
    options.dict_size = lzma[1] | lzma[2] << 8 | lzma[3] << 16 | std::uint32_t{lzma[4]} << 24;
    if (lzma2) {
        options.lc = options.lp = options.pb = 0;  // the chunks carry them
    } else {
        options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        options.ext_size_low = unpacked;
        if (options.pb > 4 || options.lc + options.lp > LZMA_LCLP_MAX) return {{}, "properties"};
        if (unpacked == 0) return {Bytes{}, ""};
    }
    const lzma_filter filters[] = {{lzma2 ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1EXT, &options},
                                   {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK) return {{}, "the decoder cannot start"};
    // The output grows as it is decoded: a header may claim far more than its stream yields.
    // One byte more than `unpacked` is room enough to see a stream that runs past it.
    constexpr std::size_t kGrowth = 1 << 20;
    Bytes out;
    stream.next_in = packed.data();
    stream.avail_in = packed.size();
    lzma_ret ret = LZMA_OK;
    while (ret == LZMA_OK) {
        if (stream.avail_out == 0) {
            const std::size_t done = out.size();
            if (done > unpacked) break;
            out.resize(done + std::min<std::size_t>(kGrowth, unpacked - done + 1));
            stream.next_out = out.data() + done;
            stream.avail_out = out.size() - done;
        }
        ret = lzma_code(&stream, LZMA_FINISH);
    }
    const std::uint64_t produced = stream.total_out;
    const std::size_t left = stream.avail_in;
    out.resize(produced);
    lzma_end(&stream);
    if (ret != LZMA_STREAM_END || produced != unpacked) {
        return {{},
                "liblzma error " + std::to_string(static_cast<int>(ret)) + " after " +
                    std::to_string(produced) + " bytes"};
    }
    if (lzma2 && left != 0) return {{}, std::to_string(left) + " bytes behind the end byte"};
    return {std::move(out), ""};
}

inline Header ReadHeader(const Bytes& file, std::size_t at) {
    Header h;
    for (int i = 0; i < 5; ++i) h.lzma[i] = file[at + i];
    h.systems = U32(file, at + 5) | (static_cast<std::uint64_t>(U32(file, at + 9)) << 32);
    h.minRelease = U16(file, at + 13);
    h.maxRelease = U16(file, at + 15);
    h.elevation = file[at + 17];
    h.setup32 = {U32(file, at + 18), U32(file, at + 22), U32(file, at + 26)};
    h.setup64 = {U32(file, at + 30), U32(file, at + 34), U32(file, at + 38)};
    h.wrongArchitecture = {U32(file, at + 58), U16(file, at + 62)};
    h.unsupportedSystem = {U32(file, at + 64), U16(file, at + 68)};
    h.tableOffset = U32(file, at + 46);
    h.tableLength = U16(file, at + 50);
    return h;
}

// --- The version gate ----------------------------------------------------------------------

inline std::u16string Digit(std::uint32_t value) {
    return std::u16string(1, static_cast<char16_t>(48 + value));
}

// The 128-byte buffer both registry values are read into, zero-filled once.
struct ReleaseBuffer {
    std::array<std::uint8_t, 128> bytes{};
    // Up to the first zero code unit, at most 64.
    std::u16string Text() const {
        std::u16string text;
        for (std::size_t i = 0; i < 64; ++i) {
            const char16_t c = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
            if (c == 0) break;
            text.push_back(c);
        }
        return text;
    }
};

// A registry read as the machine answers it: true with the bytes in `buffer` and their count.
inline bool ReadRegistryValue(const Windows& w, const std::u16string& name, ReleaseBuffer& buffer,
                              std::uint32_t& stored) {
    if (w.failingRegistryValues.count(name) != 0) return false;
    auto it = w.registryValues.find(name);
    if (it == w.registryValues.end() || it->second.size() > buffer.bytes.size()) return false;
    std::copy(it->second.begin(), it->second.end(), buffer.bytes.begin());
    stored = static_cast<std::uint32_t>(it->second.size());
    return true;
}

inline bool InReleaseRange(std::uint32_t number, const Header& h) {
    const std::uint32_t low = number & 0xFFFF;
    return h.minRelease <= low && low <= h.maxRelease;
}

// Windows 11 reports 10.0 with a build of 22000 or more; it is judged as a Windows 10 release and
// named "Windows 11" and its display version (or its ReleaseId's text), never by an update name.
inline bool IsWindows11(const Windows& w) {
    return w.version.buildNumber >= 22000;
}

inline std::optional<std::u16string> Windows10Refusal(const Windows& w, const Header& h) {
    if (!w.registryKeyOpens) return std::nullopt;
    ReleaseBuffer buffer;
    std::uint32_t stored = 0;
    if (ReadRegistryValue(w, u"DisplayVersion", buffer, stored)) {
        const std::u16string text = buffer.Text();
        if (text == u"20H2" || text == u"21H1") {
            if (InReleaseRange(text == u"20H2" ? 2009 : 2105, h)) return std::nullopt;
            if (IsWindows11(w)) return u"Windows 11 " + text;
            return text == u"20H2" ? u"Windows 10 20H2 (October 2020 Update)"
                                   : u"Windows 10 21H1 (May 2021 Update)";
        }
        if (h.maxRelease >= 9999) return std::nullopt;
        return (IsWindows11(w) ? u"Windows 11 " : u"Windows 10 ") + text;
    }
    if (!ReadRegistryValue(w, u"ReleaseId", buffer, stored)) return std::nullopt;
    std::uint32_t number = 0;
    for (std::uint32_t i = 0; i < stored / 2; ++i) {
        const std::uint32_t c = buffer.bytes[2 * i] | (buffer.bytes[2 * i + 1] << 8);
        if (c < '0' || c > '9') break;
        number = number * 10 + (c - '0');
    }
    if (InReleaseRange(number, h)) return std::nullopt;
    if (IsWindows11(w)) return u"Windows 11 " + buffer.Text();
    static const std::pair<std::uint32_t, const char16_t*> kNames[] = {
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
    for (const auto& [release, name] : kNames) {
        if (release == number) return name;
    }
    return u"Windows 10 " + buffer.Text();
}

// The system name the gate refuses with, or none when it lets the run go on.
inline std::optional<std::u16string> VersionRefusal(const Windows& w, const Header& h) {
    const platform::VersionAnswer& v = w.version;
    if (!v.succeeded) return std::nullopt;
    const auto bit = [&](unsigned n) { return ((h.systems >> n) & 1) != 0; };
    const auto unless = [](bool supported, const char16_t* name) -> std::optional<std::u16string> {
        if (supported) return std::nullopt;
        return name;
    };
    const std::uint32_t major = v.majorVersion, minor = v.minorVersion;
    if (major == 4) {
        if (v.platformId == 2) return unless(bit(3), u"Windows NT 4");
        if (minor <= 3) return unless(bit(0), u"Windows 95");
        if (minor == 10) return unless(bit(1), u"Windows 98");
        return unless(bit(2), u"Windows ME");
    }
    if (major == 5 && minor == 0) {
        if (!bit(4)) return u"Windows 2000";
        if (bit(0) || bit(1) || bit(2)) return std::nullopt;
        const platform::ExtendedVersionAnswer& x = w.extendedVersion;
        if (!x.succeeded || x.servicePackMajor >= 4) return std::nullopt;
        if (x.servicePackMajor == 0) return u"Windows 2000 (no Service Pack)";
        return u"Windows 2000 Service Pack " + Digit(x.servicePackMajor);
    }
    if (major == 5) return unless(bit(5), u"Windows XP");
    if (major == 6) {
        if (minor == 0) return unless(bit(6), u"Windows Vista");
        if (minor == 1) return unless(bit(7), u"Windows 7");
        if (minor == 2) return unless(bit(8), u"Windows 8");
        if (minor == 3) return unless(bit(9), u"Windows 8.1");
        return u"Windows 6." + Digit(minor);
    }
    if (major == 10 && minor == 0) {
        if (!bit(10)) return IsWindows11(w) ? u"Windows 11" : u"Windows 10";
        return Windows10Refusal(w, h);
    }
    if (bit(63)) return std::nullopt;
    if (major == 10) return u"Windows 10." + Digit(minor);
    return u"Windows " + Digit(major / 10) + Digit(major % 10) + u"." + Digit(minor);
}

// Every "%USER%", then every "%user%", replaced in one pass each that goes on behind the name.
inline std::u16string WithSystemName(std::u16string text, const std::u16string& name) {
    for (const std::u16string placeholder : {u"%USER%", u"%user%"}) {
        std::u16string out;
        std::size_t i = 0;
        while (i < text.size()) {
            if (text.compare(i, placeholder.size(), placeholder) == 0) {
                out += name;
                i += placeholder.size();
            } else {
                out.push_back(text[i++]);
            }
        }
        text = std::move(out);
    }
    return text;
}

// --- The run --------------------------------------------------------------------------------

// The splitting rules, in their plainest form: skip whitespace (U+0001 to U+0020) and pairs of
// quotes; a parameter runs on over code units above U+0020, a quote opening a section that runs,
// whitespace and all, to the next quote or the end; the text ends at U+0000. Every parameter
// found, the first (a command line's program name) included.
inline std::vector<std::u16string> SplitByTheRules(std::u16string text) {
    const auto isWhitespace = [](char16_t c) { return c >= 0x01 && c <= 0x20; };
    text = text.substr(0, text.find(u'\0'));
    std::vector<std::u16string> parameters;
    std::size_t i = 0;
    for (;;) {
        for (;;) {
            while (i < text.size() && isWhitespace(text[i])) ++i;
            if (i + 1 < text.size() && text[i] == u'"' && text[i + 1] == u'"') {
                i += 2;
                continue;
            }
            break;
        }
        std::u16string parameter;
        while (i < text.size() && !isWhitespace(text[i])) {
            if (text[i] != u'"') {
                parameter.push_back(text[i++]);
                continue;
            }
            for (++i; i < text.size() && text[i] != u'"'; ++i) parameter.push_back(text[i]);
            if (i < text.size()) ++i;
        }
        if (parameter.empty()) return parameters;
        parameters.push_back(parameter);
    }
}

inline bool SameSwitchText(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

inline bool IsUnattendedSwitch(const std::u16string& p) {
    for (const char16_t* unattended : {u"/silent", u"/s", u"/quiet", u"/q", u"/qn", u"/verysilent",
                                       u"/suppressmsgboxes", u"/passive"}) {
        if (SameSwitchText(p, unattended)) return true;
    }
    return false;
}

inline bool SameStart(const StartRecord& a, const StartRecord& b) {
    return a.direct == b.direct && a.commandLine == b.commandLine &&
           a.currentFolder == b.currentFolder && a.verb == b.verb && a.file == b.file &&
           a.parameters == b.parameters;
}

// Whether two expectations describe the same end of a run.
inline bool SameEnd(const Expected& a, const Expected& b) {
    return a.end == b.end && a.boxText == b.boxText && a.exitCode == b.exitCode &&
           a.start.has_value() == b.start.has_value() &&
           (!a.start || SameStart(*a.start, *b.start)) && a.copy == b.copy &&
           a.waited == b.waited && a.copyLeft == b.copyLeft &&
           (!a.copyLeft || a.copyPath == b.copyPath);
}

// A drive the simulated machine reports as fixed, removable, CD-ROM or RAM disk: no network
// form is looked for.
inline bool OnLocalDrive(const std::u16string& path) {
    const std::uint32_t type = platform::GetDriveType(path.substr(0, 2) + u"\\");
    return type == platform::kDriveFixed || type == platform::kDriveRemovable ||
           type == platform::kDriveCdRom || type == platform::kDriveRamDisk;
}

inline Expected Box(const std::u16string& text, std::uint32_t exitCode, std::string why) {
    Expected e;
    e.boxText = text;
    e.exitCode = exitCode;
    e.why = std::move(why);
    return e;
}

// The whole run, on the machine as State() holds it now (call before RunLoader). The package is
// the file at the module path.
inline Expected PredictEnd(const RunSetting& setting);
inline Expected Predict(const RunSetting& setting) {
    Expected e = PredictEnd(setting);
    bool switched = false;
    for (const std::u16string& p : setting.parameters) switched = switched || IsUnattendedSwitch(p);
    const platform::WindowStationAnswer& station = State().windowStation;
    const bool unseen = station.known && !station.visible;
    const std::uint32_t session = State().session;
    e.unattended = switched || unseen;
    e.recorded = switched || (unseen && (session == 0 || session == platform::kUnknownSession));
    return e;
}

// What the stages before the hand-off have found out, for the stages after them.
struct PackageRun {
    const Bytes* file = nullptr;
    std::uint64_t actual = 0;    // the file's size
    std::uint64_t reported = 0;  // the size GetFileSize gives
    std::uint32_t detached = 0;  // DetachedFileSize
    Header header;
    Variant chosen;
    bool chosen64 = false;    // the chosen one is Setup64
    std::uint32_t major = 0;  // the major version the gate reports
    // The setup program's own parameters from the extension table, as stored.
    std::u16string silentParameters;
    std::optional<std::u16string> passiveParameters;
};

// The extension table, read right after the package header: where the record is not all zero
// the table lies inside the covered region, its entries (a 16-bit kind, a 16-bit length, the
// value) end exactly at its end, and each entry of kind 1 (silent parameters) or 2 (passive) is
// there at most once, of an even length of at most 8,191 UTF-16 code units, none of them NUL.
// Any other kind is skipped. False where the table breaks a rule.
inline bool ReadExtensionTable(const Bytes& file, std::uint32_t packageOffset,
                               std::uint32_t crcLength, PackageRun& run) {
    const Header& h = run.header;
    if (h.tableOffset == 0 && h.tableLength == 0) return true;
    if (h.tableOffset < packageOffset ||
        std::uint64_t{h.tableOffset} + h.tableLength > std::uint64_t{packageOffset} + crcLength ||
        h.tableOffset >= 0x80000000u) {
        return false;
    }
    std::set<std::uint32_t> seen;
    std::uint64_t at = h.tableOffset;
    const std::uint64_t end = std::uint64_t{h.tableOffset} + h.tableLength;
    while (at < end) {
        if (end - at < 4) return false;
        const std::uint32_t kind = U16(file, at), length = U16(file, at + 2);
        if (length > end - at - 4) return false;
        if (kind == 1 || kind == 2) {
            if (!seen.insert(kind).second || length % 2 != 0 || length / 2 > 8191) return false;
            std::u16string text;
            for (std::uint32_t i = 0; i < length; i += 2) {
                const char16_t c = static_cast<char16_t>(U16(file, at + 4 + i));
                if (c == 0) return false;
                text.push_back(c);
            }
            if (kind == 1) run.silentParameters = text;
            if (kind == 2) run.passiveParameters = text;
        }
        at += 4 + length;
    }
    return true;
}

// Package checks: the file opened, its loader header, size, CRC and package header. The end of
// the run when one of them fails.
inline std::optional<Expected> PredictPackageChecks(const Windows& w, PackageRun& run) {
    auto found = w.files.find(w.modulePath);
    if (w.openFails || found == w.files.end()) return Box(kReadError, kExitReadError, "open");
    const Bytes& file = found->second;
    run.file = &file;
    const std::uint64_t actual = file.size();
    const std::uint64_t reported = w.fileSizeFails ? 0xFFFFFFFFu : actual;
    run.actual = actual;
    run.reported = reported;
    const std::uint32_t reportedLow = static_cast<std::uint32_t>(reported);
    const auto reportedHigh = static_cast<std::int32_t>(reported >> 32);

    if (actual < 152) return Box(kReadError, kExitReadError, "no room for the loader header");
    const std::uint32_t packageOffset = U32(file, 128), crcLength = U32(file, 132),
                        crcValue = U32(file, 136), sizeLow = U32(file, 140),
                        sizeHigh = U32(file, 144), detached = U32(file, 148);
    run.detached = detached;
    if (packageOffset == 0) return Box(kReadError, kExitReadError, "PackageOffset 0");
    const bool longEnough = detached != 0 ? detached <= reportedLow
                            : static_cast<std::int32_t>(sizeHigh) != reportedHigh
                                ? static_cast<std::int32_t>(sizeHigh) < reportedHigh
                                : sizeLow <= reportedLow;
    if (!longEnough) return Box(kTruncated, kExitTruncated, "shorter than the minimum file size");
    const std::uint64_t regionEnd = std::uint64_t{packageOffset} + crcLength;
    if (packageOffset >= 0x80000000u || crcLength >= 0x80000000u || regionEnd > reported ||
        (crcLength != 0 && regionEnd > actual)) {
        return Box(kReadError, kExitReadError, "covered region not in the file");
    }
    if (std::min<std::size_t>(crcLength, 256 * 1024) > w.allocationLimit) {
        Expected e = Box(kReadError, kExitReadError, "covered region larger than the heap gives");
        e.orOutOfMemory = true;
        return e;
    }
    const std::uint32_t crc =
        crcLength == 0
            ? 0
            : static_cast<std::uint32_t>(crc32(0, file.data() + packageOffset, crcLength));
    if (crc != crcValue) return Box(kReadError, kExitReadError, "CRC mismatch");
    if (std::uint64_t{packageOffset} + 70 > actual) {
        return Box(kReadError, kExitReadError, "package header not in the file");
    }
    run.header = ReadHeader(file, packageOffset);
    if (!ReadExtensionTable(file, packageOffset, crcLength, run)) {
        return Box(kReadError, kExitReadError, "extension table damaged or not covered");
    }
    return std::nullopt;
}

// The package's own text `m` shown with `exitCode`, with `name` in place of its placeholders;
// the loader's own text `builtIn` where the package's is empty.
inline Expected PackageTextBox(const PackageRun& run, const Message& m,
                               const std::optional<std::u16string>& name, std::uint32_t exitCode,
                               std::u16string builtIn, std::string why) {
    const Bytes& file = *run.file;
    if (m.length == 0) {
        if (name && !name->empty()) builtIn = WithSystemName(std::move(builtIn), *name);
        return Box(builtIn, exitCode, why + ", empty text");
    }
    if (m.offset >= 0x80000000u || std::uint64_t{m.offset} + 2 * m.length > run.actual) {
        return Box(kReadError, kExitReadError, why + ", text not in the file");
    }
    std::u16string t;
    for (std::uint32_t i = 0; i < m.length; ++i) {
        t.push_back(static_cast<char16_t>(U16(file, m.offset + 2 * i)));
    }
    if (name && !name->empty()) t = WithSystemName(std::move(t), *name);
    return Box(t, exitCode, why);
}

// Requirement checks: the variant for the running architecture, the Windows version gate.
inline std::optional<Expected> PredictRequirementChecks(const RunSetting& setting, const Windows& w,
                                                        PackageRun& run) {
    const bool windows64 = w.wow64.functionFound && w.wow64.callSucceeded && w.wow64.isWow64;
    bool has32 = false;
    for (const std::u16string& p : setting.parameters) has32 = has32 || p == u"/32";
    const Header& h = run.header;
    Variant& chosen = run.chosen;
    chosen = h.setup32;
    if (h.setup32.offset == 0) {
        if (!windows64) {
            return PackageTextBox(run, h.wrongArchitecture, std::nullopt, kExitWrongArchitecture,
                                  u"This program needs a 64-bit version of Windows.",
                                  "64-bit only");
        }
        chosen = h.setup64;
        run.chosen64 = true;
    } else if (h.setup64.offset == 0xFFFFFFFFu) {
        if (windows64) {
            return PackageTextBox(run, h.wrongArchitecture, std::nullopt, kExitWrongArchitecture,
                                  u"This program needs a 32-bit version of Windows.",
                                  "refuses 64-bit Windows");
        }
    } else if (h.setup64.offset != 0 && !has32 && windows64) {
        chosen = h.setup64;
        run.chosen64 = true;
    }
    if (const auto refusal = VersionRefusal(w, h)) {
        return PackageTextBox(run, h.unsupportedSystem, refusal, kExitUnsupportedSystem,
                              u"This program does not run on %USER%.", "version gate");
    }
    run.major = w.version.succeeded ? w.version.majorVersion : 0;
    return std::nullopt;
}

// Extraction: the chosen program judged, decoded into the copy and written; `e` gets the copy.
inline std::optional<Expected> PredictExtraction(const RunSetting& setting, const Windows& w,
                                                 const PackageRun& run, Expected& e) {
    const Header& h = run.header;
    const Variant& chosen = run.chosen;
    const Bytes& file = *run.file;
    const std::uint64_t actual = run.actual, reported = run.reported;
    constexpr std::uint32_t kMaxStream = 2147352576;
    const std::uint64_t packedEnd = std::uint64_t{chosen.offset} + chosen.packed;
    if (chosen.offset >= 0x80000000u || chosen.packed > kMaxStream ||
        chosen.unpacked > kMaxStream || packedEnd > reported ||
        (chosen.packed != 0 && packedEnd > actual)) {
        return Box(kReadError, kExitReadError, "compressed bytes not in the file");
    }
    const std::uint32_t dictionary = U32(Bytes(h.lzma.begin(), h.lzma.end()), 1);
    const unsigned lc = h.lzma[0] % 9;
    const unsigned lp = (h.lzma[0] / 9) % 5;
    // 255 marks LZMA2, whose chunks carry lc, lp and pb.
    const bool lzma2 = h.lzma[0] == 0xFF;
    if ((!lzma2 && (h.lzma[0] >= 225 || lc + lp > 4)) || dictionary >= 0x80000000u) {
        return Box(kReadError, kExitReadError, "LzmaProperties refused");
    }
    // Before the copy exists, the decoder takes its window (the dictionary, or the program's
    // size when that is smaller, at least 4 KiB) beside some 30 KB of state, and a piece of at
    // most 256 KiB each for compressed and decoded bytes, and a program of at most 4 MiB is kept
    // whole for the proof of its copy. Near the heap's limit the run may end
    // in the run-time error box, with nothing on disk.
    constexpr std::size_t kDecoderState = 64 * 1024;
    constexpr std::size_t kPiece = 256 * 1024;
    constexpr std::size_t kWholeProof = 4 * 1024 * 1024;  // a program kept whole for its proof
    const std::uint32_t window = std::max(std::min(dictionary, chosen.unpacked), 4096u);
    // An empty LZMA1 program takes nothing; an LZMA2 stream is decoded to its end byte whatever
    // its size.
    const bool mayRunOutOfMemory =
        (chosen.unpacked != 0 || lzma2) &&
        std::max<std::size_t>({window, std::min<std::size_t>(chosen.packed, kPiece),
                               std::min<std::size_t>(chosen.unpacked, kPiece),
                               chosen.unpacked <= kWholeProof ? chosen.unpacked : 0}) +
                kDecoderState >
            w.allocationLimit;
    const auto mayEndInTheRuntimeBox = [&](Expected e) {
        e.orOutOfMemory = e.orOutOfMemory || mayRunOutOfMemory;
        return e;
    };
    if (setting.temporaryCopy.empty() || w.createFails) {
        Expected failed = Box(kTemporaryCopy, kExitTemporaryCopy, "copy cannot be created");
        failed.copyPath = setting.temporaryCopy;
        // Access denied, or as the folder's absence says.
        failed.windowsError = setting.temporaryCopy.empty() ? setting.noFolderError : 5;
        return mayEndInTheRuntimeBox(failed);
    }
    // A dictionary larger than the program decodes it as one the size of the program does.
    std::array<std::uint8_t, 5> lzma = h.lzma;
    for (int i = 0; i < 4; ++i) lzma[1 + i] = static_cast<std::uint8_t>(window >> (8 * i));
    auto decoded =
        DecodeWithLiblzma(std::span<const std::uint8_t>(file.data() + chosen.offset, chosen.packed),
                          lzma, chosen.unpacked);
    // A cap on every write below a whole piece (or the whole program, when that is smaller)
    // cuts the first write short.
    const bool writesFail = w.diskFull || w.writeCap.value_or(SIZE_MAX) <
                                              std::min<std::size_t>(chosen.unpacked, kPiece);
    if (!decoded.bytes) {
        // Decoded pieces are written as they come: a write that fails before the stream shows
        // its damage gives the temporary-copy message instead. Either way the part goes.
        Expected failed = Box(kReadError, kExitReadError, "decoding: " + decoded.why);
        failed.orTemporaryCopyMessage = writesFail;
        failed.copyPath = setting.temporaryCopy;
        failed.copyLeft = w.deleteFails;
        failed.copyPartial = true;
        return mayEndInTheRuntimeBox(failed);
    }

    e.copyPath = setting.temporaryCopy;
    e.copy = std::move(*decoded.bytes);
    if (writesFail && !e.copy.empty()) {
        Expected failed = Box(kTemporaryCopy, kExitTemporaryCopy, "copy written short");
        failed.copyPath = setting.temporaryCopy;
        failed.copyLeft = w.deleteFails;
        failed.copyPartial = true;
        return mayEndInTheRuntimeBox(failed);
    }
    if (mayRunOutOfMemory) e.orOutOfMemory = true;
    return std::nullopt;
}

// Hand-off: the copy started, directly or through the shell, and waited for.
inline Expected PredictHandOff(const RunSetting& setting, const Windows& w, const PackageRun& run,
                               Expected e) {
    const Header& h = run.header;
    const std::uint32_t major = run.major, detached = run.detached;
    std::u16string own = w.modulePath;
    if (own.size() >= 2 && own[1] == u':' && !OnLocalDrive(own)) {
        auto mapped = w.universalNames.find(own);
        if (mapped != w.universalNames.end() && mapped->second.result == 0) {
            own = mapped->second.universalName;
        }
    }
    std::u16string parameters = u"\"" + own + u"\"";
    const auto append = [&](const std::u16string& p) {
        const bool separates =
            std::any_of(p.begin(), p.end(), [](char16_t c) { return c <= 0x20; });
        parameters += separates ? u" \"" + p + u"\"" : u" " + p;
    };
    // Where nobody watches the run (as for its record), the package's parameters come first:
    // the passive ones in a run whose only attendance switch is /passive, where the package has
    // them, else the silent ones; each that the run does not have already (letters a to z
    // folded).
    bool unattendedSwitch = false, passiveSwitch = false;
    for (const std::u16string& p : setting.parameters) {
        if (IsUnattendedSwitch(p)) {
            (SameSwitchText(p, u"/passive") ? passiveSwitch : unattendedSwitch) = true;
        }
    }
    const platform::WindowStationAnswer& station = w.windowStation;
    const bool nobodyWatches = unattendedSwitch || passiveSwitch ||
                               (station.known && !station.visible &&
                                (w.session == 0 || w.session == platform::kUnknownSession));
    std::u16string added;
    if (nobodyWatches) {
        const bool passive = passiveSwitch && !unattendedSwitch && run.passiveParameters;
        for (const std::u16string& p :
             SplitByTheRules(passive ? *run.passiveParameters : run.silentParameters)) {
            if (std::none_of(
                    setting.parameters.begin(), setting.parameters.end(),
                    [&](const std::u16string& given) { return SameSwitchText(p, given); })) {
                append(p);
            }
        }
    }
    e.parametersAdded = parameters.substr(std::min(parameters.size(), own.size() + 3));
    bool silent = false;
    for (const std::u16string& p : setting.parameters) {
        append(p);
        silent = silent || SameSwitchText(p, u"/silent") || SameSwitchText(p, u"/s");
    }
    const platform::AdministratorAnswer& a = w.administrator;
    const bool administrator = a.sidAllocated && a.functionFound && a.callSucceeded && a.isMember;
    StartRecord start;
    platform::StartAnswer answer;
    if (major < 6 || administrator) {
        start.direct = true;
        start.commandLine = u"\"" + setting.temporaryCopy + u"\" " + parameters;
        start.currentFolder = w.modulePath.substr(0, w.modulePath.rfind(u'\\') + 1);
        answer = w.directStartAnswer;
    } else {
        const bool noAdmin = !silent || h.elevation == 2;
        start.verb = !noAdmin && h.elevation == 1 ? u"runas" : u"open";
        start.file = setting.temporaryCopy;
        start.parameters = parameters + (noAdmin ? u" /noadmin" : u"");
        answer = w.shellStartAnswer;
    }
    // The line the new process gets, "COPY" PARAMETERS, must fit in 32,767 characters with its
    // NUL; a longer one is never started.
    const std::size_t line =
        start.direct ? start.commandLine.size() : 3 + start.file.size() + start.parameters.size();
    if (line + 1 > 32767) {
        Expected tooLong = Box(kStartFailure, kExitCommandLineTooLong, "command line too long");
        tooLong.copyPath = setting.temporaryCopy;
        tooLong.copy = std::move(e.copy);
        tooLong.copyLeft = true;
        tooLong.windowsError = kExitCommandLineTooLong;
        tooLong.parametersAdded = e.parametersAdded;
        return tooLong;
    }
    e.start = start;
    if (!answer.succeeded) {
        e.boxText = kStartFailure;
        e.exitCode = answer.error != 0 ? answer.error : kExitStartFailure;
        e.windowsError = answer.error;
        e.copyLeft = true;
        e.why = "start failed";
        return e;
    }
    e.end = Expected::End::kStarted;
    e.program64 = run.chosen64;
    e.elevated = start.direct ? major >= 6 : start.verb == u"runas";
    if (detached != 0) {
        e.exitCode = 0;
        e.copyLeft = true;
        e.why = "detached package started";
        return e;
    }
    e.waited = true;
    e.exitCode = w.waitReturnsEarly    ? kStillActive
                 : w.exitCodeAvailable ? w.setupExitCode
                                       : kExitStartFailure;
    e.copyLeft = w.deleteFails || w.waitReturnsEarly;
    e.why = "started and waited for";
    return e;
}

inline Expected PredictEnd(const RunSetting& setting) {
    const Windows& w = State();
    PackageRun run;
    if (auto end = PredictPackageChecks(w, run)) return *end;
    if (auto end = PredictRequirementChecks(setting, w, run)) return *end;
    Expected e;
    if (auto end = PredictExtraction(setting, w, run, e)) return *end;
    return PredictHandOff(setting, w, run, std::move(e));
}

// --- Judging a run ------------------------------------------------------------------------------

using PathSet = std::set<std::u16string, PathLess>;

inline PathSet FilesOnDisk() {
    PathSet paths;
    for (const auto& [path, content] : State().files) paths.insert(path);
    return paths;
}

// The private folders on disk: every folder whose name ends in a hyphen and 16 hexadecimal
// digits.
inline PathSet PrivateFoldersOnDisk() {
    PathSet paths;
    for (const std::u16string& path : State().folders) {
        const std::size_t hyphen = path.rfind(u'-');
        if (hyphen == std::u16string::npos || path.size() - hyphen != 17 ||
            path.find(u'\\', hyphen) != std::u16string::npos) {
            continue;
        }
        if (std::all_of(path.begin() + hyphen + 1, path.end(), [](char16_t c) {
                return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
            })) {
            paths.insert(path);
        }
    }
    return paths;
}

inline std::string Narrow(const std::u16string& text) {
    std::string narrow;
    for (char16_t c : text) narrow.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    return narrow;
}

// The handles of the loader's still open; another process's do not count.
inline std::size_t HandlesOpen() {
    std::size_t count = 0;
    for (const auto& [handle, open] : State().handles) count += open.sharesDelete ? 0 : 1;
    return count;
}

// How the run just made differs from `e`; empty when it ends exactly so. `before` holds the
// files that were on disk before the run.
inline std::string Mismatch(const Expected& e, const Outcome& outcome, const PathSet& before) {
    const Windows& w = State();
    std::ostringstream problems;
    const auto problem = [&](const std::string& what) { problems << what << "; "; };
    const PathSet after = FilesOnDisk();

    if (outcome.exitCode == kExitRuntimeError && !outcome.returned && e.orOutOfMemory) {
        if (w.refusedAllocations == 0) problem("run-time error box without a refused allocation");
        if (e.unattended) {
            if (!w.messageBoxes.empty()) problem("a box where nobody can answer it");
            if (w.eventRecords.size() != 1 ||
                w.eventRecords[0].rfind(w.modulePath + u": Runtime error 203 at ", 0) != 0) {
                problem("the run-time error is not the only event record");
            }
        } else if (w.messageBoxes.size() != 1 || !w.messageBoxes[0].ansi ||
                   w.messageBoxes[0].caption != u"Error" ||
                   w.messageBoxes[0].text.rfind(u"Runtime error 203 at ", 0) != 0) {
            problem("the run-time error box is not the only box");
        }
        if (!w.starts.empty()) problem("a start after the run-time error box");
        if (after != before) problem("files changed on disk");
        if (HandlesOpen() != 0) problem("handles left open");
        const std::string found = problems.str();
        return found.empty() ? found : "[" + e.why + "] " + found;
    }

    if (e.orTemporaryCopyMessage && outcome.exitCode == kExitTemporaryCopy) {
        Expected instead = e;
        instead.boxText = kTemporaryCopy;
        instead.exitCode = kExitTemporaryCopy;
        instead.orTemporaryCopyMessage = false;
        return Mismatch(instead, outcome, before);
    }
    if (outcome.exitCode != e.exitCode) {
        problem("exit code " + std::to_string(outcome.exitCode) + ", expected " +
                std::to_string(e.exitCode));
    }
    const bool started = e.end == Expected::End::kStarted;
    if (outcome.returned != started)
        problem(started ? "the run did not return" : "the run returned");
    if (started || e.unattended) {
        if (!w.messageBoxes.empty()) problem("a box: " + Narrow(w.messageBoxes[0].text));
    }
    if (started && !e.recorded) {
        if (!w.eventRecords.empty()) problem("an event record: " + Narrow(w.eventRecords[0]));
        if (!w.standardErrorLines.empty()) problem("lines on standard error");
    } else if (started) {
        WantedRecord want;
        want.type = kInformationEvent;
        want.firstLine = w.modulePath + (e.waited ? u": The setup program has ended."
                                                  : u": The setup program has started (a "
                                                    u"detached package: not waited for).");
        want.exitCode = e.exitCode;
        want.program64 = e.program64;
        want.elevated = e.elevated;
        want.parametersAdded = e.parametersAdded;
        const std::string found = OnlyRecordMismatch(want);
        if (!found.empty()) problem("the run's record: " + found);
    } else if (e.unattended) {
        WantedRecord want;
        // Up to a NUL the text may hold, as a box would show it.
        want.firstLine = w.modulePath + u": " + e.boxText;
        want.firstLine = want.firstLine.substr(0, want.firstLine.find(u'\0'));
        for (char16_t& c : want.firstLine) c = c == u'\r' || c == u'\n' ? u' ' : c;
        want.exitCode = e.exitCode;
        if (e.windowsError != 0) want.windowsError = e.windowsError;
        want.parametersAdded = e.parametersAdded;
        const std::string found = OnlyRecordMismatch(want);
        if (!found.empty()) problem("the record of " + Narrow(want.firstLine) + ": " + found);
    } else if (w.messageBoxes.size() != 1) {
        problem(std::to_string(w.messageBoxes.size()) + " boxes, expected 1: " + Narrow(e.boxText));
    } else {
        const MessageBoxRecord& box = w.messageBoxes[0];
        if (box.text != e.boxText) {
            problem("box text \"" + Narrow(box.text) + "\", expected \"" + Narrow(e.boxText) +
                    "\"");
        }
        if (box.caption != w.modulePath) problem("box caption " + Narrow(box.caption));
        if (box.style != 0x10 || box.ansi) problem("box style");
    }
    if (e.start) {
        if (w.starts.size() != 1) {
            problem(std::to_string(w.starts.size()) + " starts, expected 1");
        } else {
            const StartRecord& s = w.starts[0];
            if (!SameStart(s, *e.start)) {
                problem("start " + std::string(s.direct ? "direct " : "shell ") +
                        Narrow(s.commandLine + s.verb + u" " + s.file + u" " + s.parameters) +
                        ", expected " +
                        Narrow(e.start->commandLine + e.start->verb + u" " + e.start->file + u" " +
                               e.start->parameters));
            }
        }
        if (w.writtenCopies.empty() || w.writtenCopies.back() != e.copy) {
            problem("the copy written is not the decoded setup program");
        }
    } else if (!w.starts.empty()) {
        problem("something was started");
    }
    if (w.waits.size() != (e.waited ? 1u : 0u)) problem(std::to_string(w.waits.size()) + " waits");
    PathSet expectedFiles = before;
    if (e.copyLeft) expectedFiles.insert(e.copyPath);
    if (after != expectedFiles) {
        std::string listed;
        for (const auto& path : after) listed += Narrow(path) + " ";
        problem("on disk: " + listed);
    } else if (e.copyLeft && !e.copyPartial && before.count(e.copyPath) == 0 &&
               w.files.at(e.copyPath) != e.copy) {
        problem("the copy left on disk is not the one written");
    }
    // The copy's private folder goes with it; it stays only where the copy does.
    PathSet expectedFolders;
    if (e.copyLeft) expectedFolders.insert(e.copyPath.substr(0, e.copyPath.rfind(u'\\')));
    if (PrivateFoldersOnDisk() != expectedFolders) problem("a private folder left on disk");
    // Every run closes every handle it opened, a stopped one included; a run that returns has
    // also given back every block of the heap.
    if (HandlesOpen() != 0) problem("handles left open");
    if (outcome.returned && LiveAllocations() != 0) {
        problem(std::to_string(LiveAllocations()) + " blocks still held");
    }
    const std::string found = problems.str();
    return found.empty() ? found : "[" + e.why + "] " + found;
}

}  // namespace sim::expected
