// The fixture of every unit test that runs loader code: a fresh simulated Windows per test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "handoff/command_line/command_line.h"
#include "loader/fatal_error.h"
#include "runtime/outcome.h"
#include "tests/sim/simulated_windows.h"

class SimulatedWindowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Reset();
        sim::HandleFaults().clear();
    }
    // Every run of the loader closed what it opened, stopped runs included, and nothing closed a
    // handle twice.
    void TearDown() override {
        for (const std::string& fault : sim::HandleFaults())
            ADD_FAILURE() << "the loader " << fault;
    }
    sim::Windows& windows() { return sim::State(); }
};

// Ends a stage's stop as the main sequence does (its message shown, `packageText` for the
// package's own, captioned with the own path) and returns the exit code; 0 when the stage did not
// stop.
inline std::uint32_t EndOfStage(const runtime::Stop& stop, std::u16string_view packageText = {}) {
    return stop ? loader::EndStoppedRun(stop, packageText, handoff::ReadCommandLine()) : 0;
}

// Readable UTF-16 in failure messages.
inline std::string Narrow(const std::u16string& text) {
    std::string narrow;
    for (char16_t c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return narrow;
}
