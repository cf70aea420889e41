// GetTime called from many threads at once: no caller may see a time below one
// that any call finished before it began had given, and S_OK means a time no
// call had given yet.
#pragma once

#include <gtest/gtest.h>

#include <strmif.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

struct ClockThreadsResult {
    long cOk = 0;
    long cNotAdvanced = 0;
};

inline ClockThreadsResult CheckGetTimeFromThreads(IReferenceClock* pClock, int cThreads, int cCalls) {
    // The largest time any finished call has given.
    std::atomic<REFERENCE_TIME> rtGiven{-0x7FFFFFFFFFFFFFFFLL};
    std::atomic<long> cFailures{0};
    std::vector<std::vector<REFERENCE_TIME>> okTimes(static_cast<size_t>(cThreads));
    std::vector<long> notAdvanced(static_cast<size_t>(cThreads), 0);
    std::atomic<int> cReady{0};

    auto body = [&](int t) {
        std::vector<REFERENCE_TIME>& mine = okTimes[static_cast<size_t>(t)];
        ++cReady;
        while (cReady.load() < cThreads) {
            std::this_thread::yield();  // start together, so the calls overlap
        }
        REFERENCE_TIME rtPrev = rtGiven.load();
        for (int i = 0; i < cCalls; ++i) {
            const REFERENCE_TIME rtBefore = rtGiven.load();
            REFERENCE_TIME rt = 0;
            const HRESULT hr = pClock->GetTime(&rt);
            const bool bOk = hr == S_OK;
            if ((hr != S_OK && hr != S_FALSE) || rt < rtBefore || rt < rtPrev ||
                (bOk && (rt <= rtBefore || rt <= rtPrev))) {
                if (cFailures++ < 5) {
                    ADD_FAILURE() << "thread " << t << " call " << i << ": hr 0x" << std::hex
                                  << static_cast<unsigned long>(hr) << std::dec << ", time " << rt
                                  << " after " << rtPrev << " (own) and " << rtBefore << " (any)";
                }
            }
            if (bOk) {
                mine.push_back(rt);
            } else {
                ++notAdvanced[static_cast<size_t>(t)];
            }
            REFERENCE_TIME rtMax = rtGiven.load();
            while (rt > rtMax && !rtGiven.compare_exchange_weak(rtMax, rt)) {
            }
            rtPrev = rt;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < cThreads; ++t) {
        threads.emplace_back(body, t);
    }
    for (std::thread& th : threads) {
        th.join();
    }

    ClockThreadsResult r;
    std::vector<REFERENCE_TIME> all;
    for (int t = 0; t < cThreads; ++t) {
        all.insert(all.end(), okTimes[static_cast<size_t>(t)].begin(), okTimes[static_cast<size_t>(t)].end());
        r.cNotAdvanced += notAdvanced[static_cast<size_t>(t)];
    }
    r.cOk = static_cast<long>(all.size());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "two calls gave S_OK for one time";
    REFERENCE_TIME rtLast = 0;
    pClock->GetTime(&rtLast);
    EXPECT_GE(rtLast, rtGiven.load());
    return r;
}
