// Timing for the i686 benchmarks: QueryPerformanceCounter, the median and the best of n runs,
// and one result line per measurement on standard output:
//
//   <what> key=value key=value ...
//
// which bench/run.py reads.
#pragma once

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <vector>

namespace bench {

inline double Seconds() {
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / frequency;
}

struct Timings {
    double median = 0;
    double best = 0;
    std::vector<double> rounds;  // seconds of each round, in order
};

inline Timings Summary(std::vector<double> seconds) {
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    return {sorted[sorted.size() / 2], sorted.front(), std::move(seconds)};
}

// The median over the rounds of a's time over b's in the same round: on a machine whose speed
// drifts (a shared virtual machine), the pairs cancel the drift that separate medians keep.
inline double PairedRatio(const Timings& a, const Timings& b) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.rounds.size() && i < b.rounds.size(); ++i) {
        ratios.push_back(a.rounds[i] / b.rounds[i]);
    }
    std::sort(ratios.begin(), ratios.end());
    return ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

// Times `runs` rounds of `bodies`, each body once per round in turn (after one untimed round),
// so that a machine that speeds up or slows down meanwhile weighs on all of them alike.
template <std::size_t kCount, typename Body>
std::array<Timings, kCount> TimeInterleaved(int runs, const std::array<Body, kCount>& bodies) {
    for (const Body& body : bodies) body();
    std::array<std::vector<double>, kCount> seconds;
    for (int run = 0; run < runs; ++run) {
        for (std::size_t i = 0; i < kCount; ++i) {
            const double start = Seconds();
            bodies[i]();
            seconds[i].push_back(Seconds() - start);
        }
    }
    std::array<Timings, kCount> timings;
    for (std::size_t i = 0; i < kCount; ++i) timings[i] = Summary(seconds[i]);
    return timings;
}

}  // namespace bench
