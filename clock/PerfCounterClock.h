// The filter's reference clock, read from the performance counter.
//
// Threading: GetPrivateTime runs on any thread that calls GetTime (which then
// already holds the clock's lock) and on the advise thread (which does not); it
// takes the clock's lock itself because it writes m_liCounter.
#pragma once

#include <RefClock.h>

// Counter reading in 100 ns units: p = counter * 1,000,000; d = frequency / 10;
// t = p / d, truncated toward zero, in that order. Where the product would not fit
// in 64 bits the same quotient is computed exactly by parts, so the result is
// continuous and monotonic for every counter; a result beyond the 64-bit range is
// held at MAX_TIME (or -MAX_TIME). For a frequency below 10 (d would be 0) the
// result is 0: such a counter is not a usable time source.
REFERENCE_TIME PerfCounterToRefTime(LONGLONG counter, LONGLONG frequency);

// True when the counter's frequency gives a working time source.
inline bool PerfCounterUsable(LONGLONG frequency) { return frequency >= 10; }

class CPerfCounterClock : public CBaseReferenceClock {
public:
    // pUnk is the owner that receives QueryInterface, AddRef and Release.
    CPerfCounterClock(LPUNKNOWN pUnk, HRESULT* phr);
    ~CPerfCounterClock() override;

    // From the performance counter; with a counter missing or slower than 10
    // counts per second, from the base clock's timeGetTime source instead.
    REFERENCE_TIME GetPrivateTime() override;

protected:
    LARGE_INTEGER m_liFrequency;  // counts per second, read once by the constructor
    LARGE_INTEGER m_liCounter;    // the latest reading; written under the clock's lock
};
