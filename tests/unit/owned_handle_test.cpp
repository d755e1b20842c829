#include "platform/owned_handle.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tests/unit/sim_fixture.h"

namespace {

using Handles = std::vector<platform::Handle>;

class OwnedHandleTest : public SimulatedWindowsTest {
  protected:
    void SetUp() override {
        SimulatedWindowsTest::SetUp();
        sim::AddFile(u"C:\\a.bin", {1});
        sim::AddFile(u"C:\\b.bin", {2});
    }
};

TEST_F(OwnedHandleTest, AHandleIsClosedOnceByWhicheverOwnerHoldsItLast) {
    platform::Handle a = platform::kInvalidHandle;
    platform::Handle b = platform::kInvalidHandle;
    {
        platform::OwnedFile first(platform::OpenFileForReading(u"C:\\a.bin"));
        a = first.get();
        platform::OwnedFile second(std::move(first));
        EXPECT_FALSE(first.IsOpen());
        EXPECT_EQ(second.get(), a);

        platform::OwnedFile third(platform::OpenFileForReading(u"C:\\b.bin"));
        b = third.get();
        third = std::move(second);  // what `third` held goes now
        EXPECT_EQ(windows().closes, Handles{b});
        platform::OwnedFile& same = third;
        third = std::move(same);  // moved onto itself: kept, not closed
        EXPECT_EQ(third.get(), a);
        EXPECT_EQ(windows().closes, Handles{b});

        third.Close();
        third.Close();  // closes nothing the second time
        EXPECT_EQ(windows().closes, (Handles{b, a}));
    }
    EXPECT_EQ(windows().closes, (Handles{b, a})) << "a moved-from or closed owner closed again";
    EXPECT_TRUE(windows().handles.empty());
}

TEST_F(OwnedHandleTest, EachKindClosesWithItsOwnCall) {
    // The simulated Windows refuses a registry key closed with CloseHandle, and anything else
    // closed with RegCloseKey.
    {
        const platform::RegistryKeyAnswer opened =
            platform::OpenLocalMachineKey(u"Software\\Microsoft\\Windows NT\\CurrentVersion");
        ASSERT_EQ(opened.result, 0);
        const platform::OwnedRegistryKey key(opened.key);
        const platform::StartAnswer started =
            platform::StartDirectlySuspended(u"\"C:\\a.bin\"", u"C:\\");
        ASSERT_TRUE(started.succeeded);
        const platform::OwnedProcess process(started.process);
        const platform::OwnedThread thread(started.thread);
        const platform::OwnedFolder pin(
            platform::PinFolder(platform::kNoHandle, u"C:\\Temp").folder);
        EXPECT_EQ(windows().handles.size(), 4u);
    }
    EXPECT_TRUE(windows().handles.empty());
    // Owners of nothing close nothing.
    windows().closes.clear();
    { const platform::OwnedRegistryKey none, alsoNone{}; }
    { const platform::OwnedProcess none; }
    EXPECT_TRUE(windows().closes.empty());
}

// The leak check of every test is only as good as its ledger: a second close of one handle is
// a fault the fixture reports.
TEST_F(OwnedHandleTest, TheLedgerNotesAHandleClosedTwice) {
    const platform::Handle file = platform::OpenFileForReading(u"C:\\a.bin");
    platform::CloseHandle(file);
    EXPECT_TRUE(sim::HandleFaults().empty());
    platform::CloseHandle(file);
    EXPECT_EQ(sim::HandleFaults().size(), 1u);
    sim::HandleFaults().clear();
}

}  // namespace
