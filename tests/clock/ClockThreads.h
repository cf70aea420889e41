// GetTime called from many threads at once, every reading kept and checked once
// the threads are done. One atomic sequence orders the readings: a call takes
// its ticket after it returns, and notes before it begins how many tickets were
// taken, so a reading whose call began after another had returned knows it.
#pragma once

#include <gtest/gtest.h>

#include <strmif.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

struct ClockReading {
    long begun;   // tickets taken when the call began
    long ticket;  // this reading's own, taken once the call returned
    REFERENCE_TIME rt;
    HRESULT hr;
};

struct ClockReadings {
    std::vector<std::vector<ClockReading>> perThread;  // in each thread's own order

    long Count(HRESULT hr) const {
        long n = 0;
        for (const auto& readings : perThread) {
            n += static_cast<long>(std::count_if(readings.begin(), readings.end(),
                                                 [hr](const ClockReading& r) { return r.hr == hr; }));
        }
        return n;
    }
};

inline ClockReadings ReadFromThreads(IReferenceClock* pClock, int cThreads, int cCalls) {
    ClockReadings result;
    result.perThread.resize(static_cast<size_t>(cThreads));
    std::atomic<long> cTickets{0};
    std::atomic<int> cReady{0};
    auto body = [&](int t) {
        std::vector<ClockReading>& mine = result.perThread[static_cast<size_t>(t)];
        mine.reserve(static_cast<size_t>(cCalls));
        ++cReady;
        while (cReady.load() < cThreads) {
            std::this_thread::yield();  // start together, so the calls overlap
        }
        for (int i = 0; i < cCalls; ++i) {
            ClockReading r = {cTickets.load(), 0, 0, E_FAIL};
            r.hr = pClock->GetTime(&r.rt);
            r.ticket = cTickets++;
            mine.push_back(r);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < cThreads; ++t) {
        threads.emplace_back(body, t);
    }
    for (std::thread& th : threads) {
        th.join();
    }
    return result;
}

// Readings below the same thread's reading before.
inline long CountOwnGoingBack(const ClockReadings& readings) {
    long n = 0;
    for (const auto& mine : readings.perThread) {
        for (size_t i = 1; i < mine.size(); ++i) {
            n += mine[i].rt < mine[i - 1].rt ? 1 : 0;
        }
    }
    return n;
}

// Readings below one whose call had returned before theirs began.
inline long CountBehindAnEarlierReading(const ClockReadings& readings) {
    std::vector<REFERENCE_TIME> byTicket;
    for (const auto& mine : readings.perThread) {
        for (const ClockReading& r : mine) {
            if (static_cast<size_t>(r.ticket) >= byTicket.size()) {
                byTicket.resize(static_cast<size_t>(r.ticket) + 1, -0x7FFFFFFFFFFFFFFFLL);
            }
            byTicket[static_cast<size_t>(r.ticket)] = r.rt;
        }
    }
    // latestBefore[k]: the largest time of tickets 0 .. k-1.
    std::vector<REFERENCE_TIME> latestBefore(byTicket.size() + 1, -0x7FFFFFFFFFFFFFFFLL);
    for (size_t k = 0; k < byTicket.size(); ++k) {
        latestBefore[k + 1] = std::max(latestBefore[k], byTicket[k]);
    }
    long n = 0;
    for (const auto& mine : readings.perThread) {
        for (const ClockReading& r : mine) {
            n += r.rt < latestBefore[static_cast<size_t>(r.begun)] ? 1 : 0;
        }
    }
    return n;
}

// S_OK means a time that no call had given yet: no two calls give S_OK for one time.
inline long CountRepeatedOk(const ClockReadings& readings) {
    std::vector<REFERENCE_TIME> ok;
    for (const auto& mine : readings.perThread) {
        for (const ClockReading& r : mine) {
            if (r.hr == S_OK) {
                ok.push_back(r.rt);
            }
        }
    }
    std::sort(ok.begin(), ok.end());
    return static_cast<long>(ok.size() - static_cast<size_t>(std::unique(ok.begin(), ok.end()) - ok.begin()));
}

// What every clock owes its readers, however many read it at once.
inline void ExpectNoReadingGoesBack(const ClockReadings& readings, long cCalls) {
    EXPECT_EQ(readings.Count(S_OK) + readings.Count(S_FALSE), cCalls) << "GetTime failed";
    EXPECT_EQ(CountOwnGoingBack(readings), 0) << "a thread saw the time go back";
    EXPECT_EQ(CountBehindAnEarlierReading(readings), 0)
        << "a reading was earlier than one that had returned before it began";
    EXPECT_EQ(CountRepeatedOk(readings), 0) << "two calls gave S_OK for one time";
}
