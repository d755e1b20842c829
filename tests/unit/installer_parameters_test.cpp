// The setup program's own parameters that a package carries in its extension table: given before
// the run's own parameters where nobody watches the run, never twice, never to an interactive
// run, never a say in the elevation; and a table the loader cannot trust refused as damage.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "compression.h"
#include "package/crc32.h"
#include "package/extension_table.h"
#include "tests/sim/event_record.h"
#include "tests/sim/stubpack_package.h"
#include "tests/sim/test_package.h"
#include "tests/unit/sim_fixture.h"

namespace {

constexpr char16_t kPackage[] = u"\"C:\\Downloads\\pkg.exe\"";
constexpr char16_t kCopy[] = u"C:\\Temp\\pkg.exe-0123456789abcdef\\pkg.exe";

// What a package says about its setup program's parameters.
struct Declared {
    const char* name;
    std::optional<std::u16string> silent;
    std::optional<std::u16string> passive;
};
const Declared kNone{"no parameters", std::nullopt, std::nullopt};
const Declared kSilent{"silent /S /NCRC", u"/S /NCRC", std::nullopt};
const Declared kBoth{"silent /S /NCRC, passive with a quoted folder", u"/S /NCRC",
                     u"/SP-  \"/LOG=C:\\My Logs\\setup.log\""};
const Declared kPassiveOnly{"passive /P only", u"", u"/P"};
const Declared kPassiveEmpty{"silent /S, passive given empty", u"/S", u""};

const sim::Bytes& PackageFor(const Declared& declared) {
    static std::map<const Declared*, sim::Bytes> made;
    auto found = made.find(&declared);
    if (found != made.end()) return found->second;
    sim::StubpackOptions options;
    options.elevationMode = package::kElevationRunAs;
    options.silentParameters = declared.silent;
    options.passiveParameters = declared.passive;
    return made[&declared] = sim::MakeStubpackPackage(options).file;
}

class InstallerParametersTest : public SimulatedWindowsTest {
  protected:
    // Runs the package on 64-bit Windows 10 as a standard user (the shell start), with
    // `parameters`, and returns its exit code.
    std::uint32_t Run(const Declared& declared, const std::u16string& parameters) {
        sim::AddFile(windows().modulePath, PackageFor(declared));
        sim::SetCommandLine(u"pkg.exe " + parameters);
        windows().setupExitCode = 3010;
        return sim::RunLoader().exitCode;
    }

    // The "Parameters added" field of the run's one record; nullopt without a record or field.
    std::optional<std::u16string> ParametersAddedField() {
        if (windows().eventRecords.size() != 1) return std::nullopt;
        for (const sim::RecordField& field : sim::ReadBack(windows().eventRecords[0]).fields) {
            if (field.name == u"Parameters added") return field.value;
        }
        return std::nullopt;
    }
};

TEST_F(InstallerParametersTest, OnlyARunNobodyWatchesGetsThemBeforeItsOwnAndNeverTwice) {
    enum class Seen { kUser, kServiceUnseen, kUserUnseen, kServiceSeen };
    struct Case {
        const Declared* declared;
        const char16_t* parameters;
        Seen seen;
        // The setup program's parameters behind the package's path, and the verb.
        const char16_t* expected;
        const char16_t* verb;
        // The record's "Parameters added" (nullptr: no such field, or no record at all).
        const char16_t* field;
    };
    const Case cases[] = {
        // Interactive runs get nothing added.
        {&kSilent, u"", Seen::kUser, u" /noadmin", u"open", nullptr},
        {&kBoth, u"/x", Seen::kUser, u" /x /noadmin", u"open", nullptr},
        {&kSilent, u"/quiet:yes", Seen::kUser, u" /quiet:yes /noadmin", u"open", nullptr},
        {&kSilent, u"\"/q \"", Seen::kUser, u" \"/q \" /noadmin", u"open", nullptr},
        // A window station nobody sees in a service's session is a run nobody watches; one in a
        // user's session is taken as seen (the station is not even asked), as is a visible one.
        {&kSilent, u"", Seen::kServiceUnseen, u" /S /NCRC /noadmin", u"open", u"/S /NCRC"},
        {&kSilent, u"", Seen::kUserUnseen, u" /noadmin", u"open", nullptr},
        {&kSilent, u"", Seen::kServiceSeen, u" /noadmin", u"open", nullptr},
        // Each unattended switch: the silent parameters first, the run's own after them, so that
        // NSIS's /D= stays last before " /noadmin". The package's /S brings no "runas".
        {&kNone, u"/quiet", Seen::kUser, u" /quiet /noadmin", u"open", nullptr},
        {&kSilent, u"/quiet", Seen::kUser, u" /S /NCRC /quiet /noadmin", u"open", u"/S /NCRC"},
        {&kSilent, u"/QN /D=C:\\App", Seen::kUser, u" /S /NCRC /QN /D=C:\\App /noadmin", u"open",
         u"/S /NCRC"},
        {&kSilent, u"/q", Seen::kUser, u" /S /NCRC /q /noadmin", u"open", u"/S /NCRC"},
        {&kSilent, u"/verysilent", Seen::kUser, u" /S /NCRC /verysilent /noadmin", u"open",
         u"/S /NCRC"},
        {&kSilent, u"/suppressmsgboxes", Seen::kUser, u" /S /NCRC /suppressmsgboxes /noadmin",
         u"open", u"/S /NCRC"},
        {&kBoth, u"/quiet", Seen::kUser, u" /S /NCRC /quiet /noadmin", u"open", u"/S /NCRC"},
        // The run's own /S or /silent decides the elevation, as always; a parameter the run has
        // (letters in any case) is not given twice.
        {&kSilent, u"/S", Seen::kUser, u" /NCRC /S", u"runas", u"/NCRC"},
        {&kSilent, u"/silent /ncrc", Seen::kUser, u" /S /silent /ncrc", u"runas", u"/S"},
        {&kSilent, u"/s /NCRC", Seen::kUser, u" /s /NCRC", u"runas", nullptr},
        // /passive: the passive parameters where the package has them (even empty), else the
        // silent ones; with an unattended switch too, the run is unattended.
        {&kSilent, u"/passive", Seen::kUser, u" /S /NCRC /passive /noadmin", u"open", u"/S /NCRC"},
        {&kBoth, u"/passive", Seen::kUser,
         u" /SP- \"/LOG=C:\\My Logs\\setup.log\" /passive /noadmin", u"open",
         u"/SP- \"/LOG=C:\\My Logs\\setup.log\""},
        {&kBoth, u"/passive /quiet", Seen::kUser, u" /S /NCRC /passive /quiet /noadmin", u"open",
         u"/S /NCRC"},
        {&kPassiveEmpty, u"/passive", Seen::kUser, u" /passive /noadmin", u"open", nullptr},
        {&kPassiveEmpty, u"/qn", Seen::kUser, u" /S /qn /noadmin", u"open", u"/S"},
        {&kPassiveOnly, u"/passive", Seen::kUser, u" /P /passive /noadmin", u"open", u"/P"},
        {&kPassiveOnly, u"/quiet", Seen::kUser, u" /quiet /noadmin", u"open", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.declared->name) + ", run with \"" + Narrow(c.parameters) +
                     "\", seen " + std::to_string(static_cast<int>(c.seen)));
        sim::Reset();
        const bool service = c.seen == Seen::kServiceUnseen || c.seen == Seen::kServiceSeen;
        windows().session = service ? 0 : 1;
        windows().windowStation.visible = c.seen == Seen::kUser || c.seen == Seen::kServiceSeen;
        EXPECT_EQ(Run(*c.declared, c.parameters), 3010u);
        ASSERT_EQ(windows().starts.size(), 1u);
        const sim::StartRecord& start = windows().starts[0];
        EXPECT_FALSE(start.direct);
        EXPECT_EQ(Narrow(start.parameters), Narrow(kPackage + std::u16string(c.expected)));
        EXPECT_EQ(start.verb, c.verb);
        const std::optional<std::u16string> field = ParametersAddedField();
        EXPECT_EQ(field, c.field ? std::optional<std::u16string>(c.field) : std::nullopt)
            << (field ? Narrow(*field) : "no field");
    }
}

// The record as a whole, with the field in its place.
TEST_F(InstallerParametersTest, TheRecordNamesTheParametersAddedInItsPlace) {
    struct Case {
        const Declared* declared;
        const char16_t* parameters;
        bool elevated;  // runas, for the run's own /S
        const char16_t* field;
    };
    const Case cases[] = {
        {&kSilent, u"/quiet", false, u"/S /NCRC"},
        {&kSilent, u"/S", true, u"/NCRC"},
        {&kSilent, u"/s /ncrc", true, u""},  // nothing left to add: no field
        {&kNone, u"/quiet", false, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.parameters));
        sim::Reset();
        EXPECT_EQ(Run(*c.declared, c.parameters), 3010u);
        sim::WantedRecord want;
        want.type = sim::kInformationEvent;
        want.firstLine = windows().modulePath + u": The setup program has ended.";
        want.exitCode = 3010;
        want.program64 = true;
        want.elevated = c.elevated;
        want.parametersAdded = c.field;
        EXPECT_EQ(sim::OnlyRecordMismatch(want), "");
    }
}

TEST_F(InstallerParametersTest, ADirectStartGetsThemTooAndThePackageOfNoneAsksNothing) {
    // Elevated already: started directly, nothing appended.
    windows().administrator.isMember = true;
    EXPECT_EQ(Run(kSilent, u"/qn"), 3010u);
    ASSERT_EQ(windows().starts.size(), 1u);
    EXPECT_TRUE(windows().starts[0].direct);
    EXPECT_EQ(windows().starts[0].commandLine,
              u"\"" + std::u16string(kCopy) + u"\" " + kPackage + u" /S /NCRC /qn");

    // A package without parameters in a service's session: nobody asks about the window station
    // for them (it binds the windowing library); the record still does, as before.
    sim::Reset();
    windows().session = 0;
    EXPECT_EQ(Run(kNone, u""), 3010u);
    EXPECT_EQ(windows().windowStationAsks, 1);
    sim::Reset();
    windows().session = 0;
    EXPECT_EQ(Run(kSilent, u""), 3010u);
    EXPECT_EQ(windows().windowStationAsks, 2);
}

TEST_F(InstallerParametersTest, TheAddedParametersCountInTheLongestLineWindowsStarts) {
    // Shell start: "COPY" PARAMETERS with its NUL in 32,767 characters. The run's own parameter
    // fills the line so that it fits exactly without the package's parameters.
    const std::u16string copyAndPackage = u"\"" + std::u16string(kCopy) + u"\" " + kPackage;
    const std::size_t room = 32766 - copyAndPackage.size() - std::u16string(u" /noadmin").size();
    const std::u16string own = u"/quiet " + std::u16string(room - 8, u'x');
    EXPECT_EQ(Run(kNone, own), 3010u);
    ASSERT_EQ(windows().starts.size(), 1u);
    EXPECT_EQ(3 + windows().starts[0].file.size() + windows().starts[0].parameters.size(), 32766u);

    sim::Reset();
    EXPECT_EQ(Run(kSilent, own), 206u);
    EXPECT_TRUE(windows().starts.empty());
    EXPECT_EQ(ParametersAddedField(), u"/S /NCRC");
}

// A table is refused, as any damage, wherever the loader could not trust it: outside the CRC's
// protection, entries that do not end at its end, parameters the loader does not take, a kind
// it reads given twice. A kind it does not know is skipped, and so is an empty table.
TEST_F(InstallerParametersTest, ATableTheLoaderCannotTrustIsTheReadError) {
    const auto entry = [](std::uint16_t kind, const sim::Bytes& value,
                          std::optional<std::uint16_t> length = std::nullopt) {
        sim::Bytes bytes(4);
        package::EncodeExtensionEntryHeader(
            kind, length.value_or(static_cast<std::uint16_t>(value.size())), bytes.data());
        bytes.insert(bytes.end(), value.begin(), value.end());
        return bytes;
    };
    const auto join = [](std::initializer_list<sim::Bytes> parts) {
        sim::Bytes joined;
        for (const sim::Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
        return joined;
    };
    const sim::Bytes s = sim::Utf16Bytes(u"/S");
    sim::Bytes withNul = sim::Utf16Bytes(u"/S /X");
    withNul[4] = withNul[5] = 0;
    const sim::Bytes longest = sim::Utf16Bytes(std::u16string(8191, u'a'));
    const sim::Bytes tooLong = sim::Utf16Bytes(std::u16string(8192, u'a'));
    enum Place { kBehindHeader, kBeforePackage, kPastCover, kOffsetOnly };
    struct Case {
        const char* why;
        sim::Bytes table;
        Place place;
        bool refused;
        const char16_t* added = nullptr;  // to a /quiet run, where it is accepted
    };
    const Case cases[] = {
        {"silent /S", entry(1, s), kBehindHeader, false, u" /S"},
        {"an unknown kind before it, skipped", join({entry(7, {1, 2, 3}), entry(1, s)}),
         kBehindHeader, false, u" /S"},
        {"8,191 code units", entry(1, longest), kBehindHeader, false, nullptr},
        {"an empty table", {}, kBehindHeader, false, u""},
        {"an empty table's offset alone", {}, kOffsetOnly, false, u""},
        {"outside the covered region, before the package", entry(1, s), kBeforePackage, true},
        {"reaching past the covered region", entry(1, s), kPastCover, true},
        {"an entry longer than the table", entry(1, s, 6), kBehindHeader, true},
        {"bytes behind the last entry", join({entry(1, s), {0, 0}}), kBehindHeader, true},
        {"an odd length", entry(1, {'/', 0, 'S'}), kBehindHeader, true},
        {"a NUL in the text", entry(2, withNul), kBehindHeader, true},
        {"8,192 code units", entry(1, tooLong), kBehindHeader, true},
        {"the silent parameters twice", join({entry(1, s), entry(1, s)}), kBehindHeader, true},
        {"an odd length of an unknown kind", join({entry(9, {1}), entry(1, s)}), kBehindHeader,
         false, u" /S"},
    };
    for (const Case& c : cases) {
        for (const char16_t* parameters : {u"", u"/quiet"}) {
            SCOPED_TRACE(std::string(c.why) + ", run with \"" + Narrow(parameters) + "\"");
            sim::Reset();
            sim::TestPackage package;
            package.data = c.table;
            const sim::Bytes program(100, 'p');
            const package::LzmaSettings settings{3, 0, 2, 1u << 16};
            const stubpack::LzmaRequest request;
            const sim::Bytes packed =
                *stubpack::CompressPayload(program, request, settings, nullptr);
            const std::uint32_t programAt =
                package.DataOffset() + static_cast<std::uint32_t>(c.table.size());
            package.header.Setup32 = {programAt, static_cast<std::uint32_t>(packed.size()),
                                      static_cast<std::uint32_t>(program.size())};
            package.header.LzmaProperties = stubpack::PackageProperties(request.form, settings);
            package.data.insert(package.data.end(), packed.begin(), packed.end());
            const auto tableLength = static_cast<std::uint16_t>(c.table.size());
            package.header.Extensions = {package.DataOffset(), tableLength};
            if (c.place == kBeforePackage) package.header.Extensions.TableOffset = 200;
            if (c.place == kOffsetOnly) package.header.Extensions.TableOffset = programAt;
            sim::Bytes file = package.Build();
            if (c.place == kPastCover) {
                // The CRC covers the header and the table but its last byte.
                package.loaderHeader.CrcLength = package::kPackageHeaderSize + tableLength - 1;
                package.loaderHeader.CrcValue = package::CalcCrc32(
                    file.data() + package.PackageOffset(), package.loaderHeader.CrcLength);
                package::EncodeLoaderHeader(package.loaderHeader,
                                            file.data() + package::kLoaderHeaderOffset);
            }
            sim::AddFile(windows().modulePath, file);
            sim::SetCommandLine(u"pkg.exe " + std::u16string(parameters));
            windows().setupExitCode = 3010;
            const std::uint32_t exitCode = sim::RunLoader().exitCode;
            if (c.refused) {
                EXPECT_EQ(exitCode, 1620u);
                EXPECT_TRUE(windows().starts.empty());
                // Before anything is written: the copy's folder was never made.
                EXPECT_TRUE(windows().writtenCopies.empty());
                continue;
            }
            EXPECT_EQ(exitCode, 3010u);
            ASSERT_EQ(windows().starts.size(), 1u);
            if (*parameters == u'\0' || c.added == nullptr) continue;
            EXPECT_EQ(Narrow(windows().starts[0].parameters),
                      Narrow(kPackage + std::u16string(c.added) + u" /quiet /noadmin"));
        }
    }
}

}  // namespace
