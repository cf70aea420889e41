// Checks of a stream paced against a clock that hold on a loaded machine: each
// sample against its own start, and the count delivered against the count the
// clock has made due, read several times.
#pragma once

#include "Quantile.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <vector>

namespace pacing {

constexpr LONGLONG kMs = 10000;  // 100 ns units
// The pin sleeps whole milliseconds, so a sample may come up to one early.
constexpr LONGLONG kEarlyMargin = 1 * kMs;
// Most samples come within a moment of their start (a loaded machine's moment
// is a few ms); a sample held a period too long (10 ms) or to the next timer
// tick (15.6 ms) is late every time.
constexpr LONGLONG kLateMedian = 5 * kMs;
// A loaded machine delays a few by tens of milliseconds (one delay makes the
// samples queued behind it late too); a stream that drifts or stalls is late
// by more for many more than one in twenty.
constexpr LONGLONG kLateP95 = 40 * kMs;
// Delivered minus due, the middle of several readings: a pace off by a
// fraction of a percent runs ahead of or behind the clock by more.
constexpr long kCountMargin = 2;

// The middle of `n` readings taken `gapMs` apart: one reading taken in a moment
// of scheduling delay says little, the middle of five does.
template <class Read>
auto MiddleOfReadings(int n, DWORD gapMs, Read read) -> decltype(read()) {
    std::vector<decltype(read())> values;
    for (int i = 0; i < n; ++i) {
        if (i > 0) {
            Sleep(gapMs);
        }
        values.push_back(read());
    }
    return Quantile(values, 0.5);
}

// Each sample's lateness (arrival minus start on the clock it is paced on):
// never early beyond the sleep's truncation, on time nearly always.
inline void ExpectOnTime(const std::vector<LONGLONG>& late, LONGLONG medianMargin = kLateMedian) {
    ASSERT_FALSE(late.empty());
    for (size_t k = 0; k < late.size(); ++k) {
        ASSERT_GE(late[k], -kEarlyMargin) << "sample " << k << " came before its start";
    }
    const LONGLONG p50 = Quantile(late, 0.5);
    const LONGLONG p95 = Quantile(late, 0.95);
    std::printf("%zu samples: lateness p50 %.2f ms, p95 %.2f ms, max %.2f ms\n", late.size(),
                static_cast<double>(p50) / kMs, static_cast<double>(p95) / kMs,
                static_cast<double>(Quantile(late, 1.0)) / kMs);
    EXPECT_LE(p50, medianMargin) << "samples are held past their start";
    EXPECT_LE(p95, kLateP95) << "samples come late on the clock";
}

// Delivered minus due, the middle of several readings, within the margin.
inline void ExpectCountKeepsToTheClock(long aheadMid) {
    std::printf("delivered - due: %ld\n", aheadMid);
    EXPECT_LE(aheadMid, kCountMargin) << "more samples than the clock has made due";
    EXPECT_GE(aheadMid, -kCountMargin) << "fewer samples than the clock has made due";
}

}  // namespace pacing
