#include "loader/main_sequence.h"

#include <gtest/gtest.h>

#include "loader/fatal_error.h"
#include "tests/sim/test_package.h"
#include "tests/unit/sim_fixture.h"

namespace {

class MainSequenceTest : public SimulatedWindowsTest {};

TEST_F(MainSequenceTest, TheBareLoaderShowsTheReadErrorWhateverTheSwitches) {
    for (const char16_t* parameters : {u"", u" /silent", u" /s", u" /S /SILENT"}) {
        SCOPED_TRACE(Narrow(parameters));
        sim::Reset();
        windows().modulePath = u"C:\\Users\\Public\\pkg dir\\pkg.exe";
        sim::SetCommandLine(u"pkg.exe" + std::u16string(parameters));
        sim::Bytes bareLoader(40000, 0);  // an image whose loader header is all zero
        bareLoader[0] = 'M';
        bareLoader[1] = 'Z';
        sim::AddFile(windows().modulePath, bareLoader);

        sim::Outcome outcome = sim::RunLoader();
        EXPECT_FALSE(outcome.returned);
        EXPECT_EQ(outcome.exitCode, 1620u);
        ASSERT_EQ(windows().messageBoxes.size(), 1u);
        EXPECT_EQ(windows().messageBoxes[0].text,
                  loader::FatalMessageText(loader::FatalMessage::kReadError));
        EXPECT_EQ(windows().messageBoxes[0].caption, u"C:\\Users\\Public\\pkg dir\\pkg.exe");
        EXPECT_EQ(windows().messageBoxes[0].style, 0x10u);
        EXPECT_TRUE(windows().starts.empty());
    }
}

TEST_F(MainSequenceTest, AnIntactPackageClosesItsFileAndEndsQuietly) {
    sim::TestPackage package;
    package.data.assign(100, 0x42);
    sim::AddFile(windows().modulePath, package.Build());

    sim::Outcome outcome = sim::RunLoader();
    EXPECT_TRUE(outcome.returned);
    EXPECT_EQ(outcome.exitCode, 0u);
    EXPECT_TRUE(windows().messageBoxes.empty());
    EXPECT_TRUE(windows().handles.empty()) << "the package file is still open";
    EXPECT_EQ(windows().closes.size(), 1u);
}

}  // namespace
