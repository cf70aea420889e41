#include "PerfCounterClock.h"

#include <mmsystem.h>

namespace {

constexpr LONGLONG kScale = 1000000;
// The largest counter whose product with kScale fits in 64 bits.
constexpr LONGLONG kLargestExactProduct = MAX_TIME / kScale;  // 9,223,372,036,854

// floor(u * kScale / d) for u of any size, without overflow; saturates at MAX_TIME.
LONGLONG ScaleByParts(ULONGLONG u, ULONGLONG d) {
    // u = q * d + r with r < d, so u * kScale / d = q * kScale + r * kScale / d.
    const ULONGLONG q = u / d;
    ULONGLONG r = u % d;
    // r * kScale / d by long division one decimal digit at a time: r < d <= MAX_TIME / 10
    // keeps r * 10 within 64 bits.
    ULONGLONG frac = 0;
    for (LONGLONG k = 1; k < kScale; k *= 10) {
        r *= 10;
        frac = frac * 10 + r / d;
        r %= d;
    }
    const ULONGLONG limit = static_cast<ULONGLONG>(MAX_TIME);
    if (q > (limit - frac) / kScale) {
        return MAX_TIME;
    }
    return static_cast<LONGLONG>(q * kScale + frac);
}

}  // namespace

REFERENCE_TIME PerfCounterToRefTime(LONGLONG counter, LONGLONG frequency) {
    if (!PerfCounterUsable(frequency)) {
        return 0;
    }
    const LONGLONG d = frequency / 10;
    // A 10 MHz counter (the usual one) already counts in 100 ns units:
    // counter * kScale / kScale is the counter itself, whatever its size, except
    // that the result is held at -MAX_TIME like every other.
    if (d == kScale) {
        return counter < -MAX_TIME ? -MAX_TIME : counter;
    }
    if (counter <= kLargestExactProduct && counter >= -kLargestExactProduct) {
        const LONGLONG p = counter * kScale;
        return p / d;
    }
    // Truncation toward zero makes the negative side the mirror of the positive one.
    if (counter < 0) {
        const ULONGLONG magnitude = 0 - static_cast<ULONGLONG>(counter);
        return -ScaleByParts(magnitude, static_cast<ULONGLONG>(d));
    }
    return ScaleByParts(static_cast<ULONGLONG>(counter), static_cast<ULONGLONG>(d));
}

CPerfCounterClock::CPerfCounterClock(LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseReferenceClock(nullptr, pUnk, phr, nullptr), m_liFrequency{}, m_liCounter{} {
    // A failed call leaves the frequency 0, which GetPrivateTime recognises.
    QueryPerformanceFrequency(&m_liFrequency);
    timeBeginPeriod(1);
}

CPerfCounterClock::~CPerfCounterClock() {
    timeEndPeriod(1);
    // Joined here rather than in the base so that the thread never calls
    // GetPrivateTime on a clock that is no longer a CPerfCounterClock.
    StopAdviseThread();
}

REFERENCE_TIME CPerfCounterClock::GetPrivateTime() {
    CAutoLock lock(static_cast<CCritSec*>(this));
    if (!PerfCounterUsable(m_liFrequency.QuadPart)) {
        return CBaseReferenceClock::GetPrivateTime();
    }
    QueryPerformanceCounter(&m_liCounter);
    return PerfCounterToRefTime(m_liCounter.QuadPart, m_liFrequency.QuadPart);
}
