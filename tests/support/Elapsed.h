// Elapsed time for the tests' own timing, on the performance counter: Wine's
// tick count moves in coarse, uneven steps.
#pragma once

#include <windows.h>

// A counter reading to measure from.
inline LONGLONG QpcNow() {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart;
}

inline LONGLONG QpcFrequency() {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
}

// Milliseconds since the reading `from`.
inline double MsSince(LONGLONG from) {
    return static_cast<double>(QpcNow() - from) * 1000.0 / static_cast<double>(QpcFrequency());
}

// 100 ns units (REFERENCE_TIME's) since the reading `from`.
inline LONGLONG UnitsSince(LONGLONG from) {
    const LONGLONG f = QpcFrequency();
    const LONGLONG d = QpcNow() - from;
    // By whole seconds and the rest: d * 10^7 alone overflows after 10 days at 10 MHz.
    return d / f * 10000000 + d % f * 10000000 / f;
}
