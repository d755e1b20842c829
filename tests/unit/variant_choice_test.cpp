#include "checks/variant_choice.h"

#include <gtest/gtest.h>

#include "tests/sim/test_package.h"
#include "tests/unit/sim_fixture.h"

namespace {

using package::VariantRecord;

// The three numbers differ from record to record, so comparing a whole record shows which one
// ChooseVariant returned.
constexpr VariantRecord kSetup32{2000, 300, 900};
constexpr VariantRecord kSetup64{3000, 400, 1200};
// Records without a build, told apart by their sizes so the test sees which was copied.
constexpr VariantRecord kNone32{0, 5, 6};
constexpr VariantRecord kNone64{0, 7, 8};
// The offset 0xFFFFFFFF marks a package that refuses 64-bit Windows even though it has a 32-bit
// build. An offset of 0 instead lets 64-bit Windows fall back to the 32-bit build.
constexpr VariantRecord kRefuse64{0xFFFFFFFF, 0, 0};

enum class Result { k32, k64, kRefused };

class VariantChoiceTest : public SimulatedWindowsTest {
  protected:
    // Runs ChooseVariant on a package with these records; the refusal text is "wrong arch".
    Result Choose(VariantRecord setup32, VariantRecord setup64, bool windows64,
                  const std::u16string& parameters) {
        sim::TestPackage package;
        package.header.Setup32 = setup32;
        package.header.Setup64 = setup64;
        package.data = sim::Utf16Bytes(u"wrong arch %USER%");
        package.header.WrongArchitectureMessage = {package.DataOffset(), 17};
        sim::AddFile(windows().modulePath, package.Build());
        sim::SetCommandLine(u"pkg.exe " + parameters);
        windows().wow64.isWow64 = windows64;
        const platform::Handle file = platform::OpenFileForReading(windows().modulePath);
        std::u16string text;
        const runtime::Outcome<VariantRecord> choice =
            checks::ChooseVariant(file, package.header, handoff::ReadCommandLine(), text);
        if (!choice.stop) {
            const VariantRecord& chosen = choice.value;
            EXPECT_TRUE(windows().messageBoxes.empty());
            if (chosen == setup32) return Result::k32;
            EXPECT_EQ(chosen, setup64);
            return Result::k64;
        }
        EXPECT_EQ(EndOfStage(choice.stop, text), 1633u);
        EXPECT_EQ(windows().messageBoxes.at(0).text, u"wrong arch %USER%");
        EXPECT_EQ(windows().messageBoxes.at(0).style, 0x10u);
        return Result::kRefused;
    }
};

TEST_F(VariantChoiceTest, FollowsTheDecisionTableAskingThe64BitAnswerOnlyWhereNeeded) {
    struct Case {
        const char* row;
        VariantRecord setup32, setup64;
        bool windows64;
        const char16_t* parameters;
        Result result;
        // How often the bitness of Windows is asked for. It is 0 where the records and parameters
        // settle the choice: a 32-bit build with /32, or one beside a 64-bit offset of 0.
        int wow64Asks;
    };
    const Case cases[] = {
        {"64-bit only on 64-bit", kNone32, kSetup64, true, u"", Result::k64, 1},
        {"64-bit only on 64-bit, /32 has no effect", kNone32, kSetup64, true, u"/32", Result::k64,
         1},
        {"64-bit only on 32-bit", kNone32, kSetup64, false, u"", Result::kRefused, 1},
        {"64-bit only on 32-bit with /32", kNone32, kSetup64, false, u"/32", Result::kRefused, 1},
        {"both offsets 0 on 64-bit", kNone32, kNone64, true, u"", Result::k64, 1},
        {"both offsets 0 on 32-bit", kNone32, kNone64, false, u"", Result::kRefused, 1},
        {"32-bit only on 32-bit", kSetup32, kRefuse64, false, u"", Result::k32, 1},
        {"32-bit only on 64-bit", kSetup32, kRefuse64, true, u"", Result::kRefused, 1},
        {"32-bit only on 64-bit with /32", kSetup32, kRefuse64, true, u"/32", Result::kRefused, 1},
        {"no 64-bit build on 64-bit", kSetup32, kNone64, true, u"", Result::k32, 0},
        {"no 64-bit build on 32-bit", kSetup32, kNone64, false, u"", Result::k32, 0},
        {"both builds, /32", kSetup32, kSetup64, true, u"/32", Result::k32, 0},
        {"both builds on 64-bit", kSetup32, kSetup64, true, u"", Result::k64, 1},
        {"both builds on 32-bit", kSetup32, kSetup64, false, u"", Result::k32, 1},
        {"both builds on 32-bit, /32", kSetup32, kSetup64, false, u"/32", Result::k32, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        // The fixture is set up once per test, not per row. Without the reset, the box of a
        // refused row would fail the next accepted one, and wow64Asks would keep growing.
        sim::Reset();
        EXPECT_EQ(Choose(c.setup32, c.setup64, c.windows64, c.parameters), c.result);
        EXPECT_EQ(windows().wow64Asks, c.wow64Asks);
    }
}

TEST_F(VariantChoiceTest, OnlyAParameterThatIsExactlySlash32Counts) {
    struct Case {
        const char16_t* parameters;
        Result result;
    };
    // With both builds on 64-bit Windows, k32 can come only from a recognised /32. Position and
    // repetition do not matter, but the whole argument must match: "/32 " in quotes keeps its
    // space and gives k64.
    const Case cases[] = {
        {u"/32 /s x", Result::k32},
        {u"/s /32 x", Result::k32},
        {u"/s x /32", Result::k32},
        {u"/32 /32", Result::k32},
        {u"\"/32\"", Result::k32},  // the quotes are gone after
                                    // splitting
        {u"\"/32 \"", Result::k64},
        {u"-32", Result::k64},
        {u"/032", Result::k64},
        {u"/32x", Result::k64},
        {u"/3", Result::k64},
        {u"", Result::k64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.parameters));
        sim::Reset();
        EXPECT_EQ(Choose(kSetup32, kSetup64, true, c.parameters), c.result);
    }
}

TEST_F(VariantChoiceTest, AMissingOrFailingIsWow64ProcessMeans32BitWindows) {
    // The last member is true in both rows, so code that read the answer without checking that the
    // function exists and succeeded would report 64-bit Windows.
    const platform::Wow64Answer answers[] = {
        {false, false, true},  // function not there
        {true, false, true},   // the call failed
    };
    for (const platform::Wow64Answer& answer : answers) {
        sim::Reset();
        windows().wow64 = answer;
        EXPECT_FALSE(checks::IsWindows64Bit());
    }
    // The counterpart: the same positive answer counts once the function exists and the call
    // succeeds.
    sim::Reset();
    windows().wow64 = {true, true, true};
    EXPECT_TRUE(checks::IsWindows64Bit());
}

TEST_F(VariantChoiceTest, WithoutATextTheRefusalSaysWhichWindowsTheProgramNeeds) {
    struct Case {
        const char* row;
        VariantRecord setup32, setup64;
        bool windows64;
        const char16_t* shown;
    };
    const Case cases[] = {
        {"64-bit only on 32-bit", kNone32, kSetup64, false,
         u"This program needs a 64-bit version of Windows."},
        {"32-bit only on 64-bit", kSetup32, kRefuse64, true,
         u"This program needs a 32-bit version of Windows."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        sim::Reset();
        sim::TestPackage package;
        package.header.Setup32 = c.setup32;
        package.header.Setup64 = c.setup64;
        package.header.WrongArchitectureMessage = {package.DataOffset(), 0};
        sim::AddFile(windows().modulePath, package.Build());
        windows().wow64.isWow64 = c.windows64;
        const platform::Handle file = platform::OpenFileForReading(windows().modulePath);
        std::u16string text;
        const runtime::Outcome<VariantRecord> choice =
            checks::ChooseVariant(file, package.header, handoff::ReadCommandLine(), text);
        ASSERT_TRUE(choice.stop);
        EXPECT_EQ(EndOfStage(choice.stop, text), 1633u);
        EXPECT_EQ(windows().messageBoxes.at(0).text, c.shown);
    }
}

TEST_F(VariantChoiceTest, TheRecordIsCopiedWhole) {
    sim::TestPackage package;
    package.header.Setup32 = {0, 11, 22};  // a zero offset, but sizes that must not be mixed in
    package.header.Setup64 = {33, 44, 55};
    sim::AddFile(windows().modulePath, package.Build());
    const platform::Handle file = platform::OpenFileForReading(windows().modulePath);
    std::u16string text;
    EXPECT_EQ(checks::ChooseVariant(file, package.header, handoff::ReadCommandLine(), text).value,
              (VariantRecord{33, 44, 55}));
}

}  // namespace
