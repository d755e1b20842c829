// The fixture of every unit test that runs loader code: a fresh simulated Windows per test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/sim/simulated_windows.h"

class SimulatedWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Reset();
        sim::HandlesLeftOpenByRuns().clear();
    }
    // Every run of the loader that got to its end closed what it opened.
    void TearDown() override {
        for (const std::string& handle : sim::HandlesLeftOpenByRuns()) {
            ADD_FAILURE() << "a run that returned left a " << handle << " open";
        }
    }
    sim::Windows& windows() { return sim::State(); }
};

// Readable UTF-16 in failure messages.
inline std::string Narrow(const std::u16string& text) {
    std::string narrow;
    for (char16_t c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return narrow;
}
