// The Stop loop both stream benchmarks time, so that the floor and the filter
// are stopped the same way: each cycle runs for a random 20-44 ms (the worker
// caught mid-sleep, mid-delivery or between), then times one Stop.
#pragma once

#include <windows.h>

#include <algorithm>
#include <vector>

// `run()` starts the graphs (false ends the loop early), `stop()` stops them.
// Returns the Stops' times in milliseconds, sorted.
template <class Run, class Stop>
std::vector<double> TimeStops(long cStops, Run run, Stop stop) {
    std::vector<double> ms;
    ms.reserve(static_cast<size_t>(cStops));
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    unsigned seed = 12345;
    for (long i = 0; i < cStops; ++i) {
        seed = seed * 1103515245u + 12345u;
        if (!run()) {
            break;
        }
        Sleep(20 + (seed >> 16) % 25);
        QueryPerformanceCounter(&a);
        stop();
        QueryPerformanceCounter(&b);
        ms.push_back(static_cast<double>(b.QuadPart - a.QuadPart) * 1000.0 / static_cast<double>(f.QuadPart));
    }
    std::sort(ms.begin(), ms.end());
    return ms;
}

// The q-quantile of sorted times (the nearest rank at or below); 0 when there are none.
inline double Quantile(const std::vector<double>& sorted, double q) {
    return sorted.empty() ? 0.0 : sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))];
}
