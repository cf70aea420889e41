// CPerfCounterClock: the counter conversion on a table of (counter, frequency)
// pairs, and the clock itself on the real performance counter.
#include <gtest/gtest.h>

#include <PerfCounterClock.h>

#include "ClockThreads.h"
#include "ComChecks.h"
#include "Elapsed.h"
#include "Quantile.h"

#include <windows.h>
#include <mmsystem.h>

#include <atomic>
#include <climits>
#include <new>
#include <vector>

namespace {

// REFERENCE_TIME counts units of 100 ns, so 10000 of them make a millisecond.
constexpr REFERENCE_TIME kMs = 10000;
// The product is counter * 1000000: kB gives 9223372036854000000, just under LLONG_MAX, while kB +
// 1 gives 9223372036855000000, which no longer fits in 64 bits.
constexpr LONGLONG kB = 9223372036854LL;  // the largest counter whose product fits
// The conversion divides by frequency / 10, here 1000000, 357954, 214843 and 2400000. That covers
// a quotient of exactly one unit per count, two that leave a remainder, and one below a unit per
// count.
const LONGLONG kFrequencies[] = {10000000, 3579545, 2148437, 24000000};

// ---------------------------------------------------------------------------
// The conversion

TEST(PerfCounterConversion, Table) {
    // Each expected time is counter * 1000000 / (frequency / 10), truncated toward zero and held
    // within +/-MAX_TIME. For counter 7 at 3579545 that is 7000000 / 357954 = 19.55, so 19; for
    // counter -1 it is -2.79, so -2. The divisor loses its own fraction first, which shows at
    // large counters, so the expected values must not be worked out from the full frequency.
    struct Row {
        LONGLONG counter;
        LONGLONG frequency;
        REFERENCE_TIME t;
    } rows[] = {
        {0LL, 10000000, 0LL},
        {1LL, 10000000, 1LL},
        {7LL, 10000000, 7LL},
        {123456789LL, 10000000, 123456789LL},
        {kB - 1, 10000000, kB - 1},
        {kB, 10000000, kB},
        {kB + 1, 10000000, kB + 1},
        {18446744073709LL, 10000000, 18446744073709LL},
        {10000000000000003LL, 10000000, 10000000000000003LL},
        {4611686018427387904LL, 10000000, 4611686018427387904LL},
        {MAX_TIME - 1, 10000000, MAX_TIME - 1},
        {MAX_TIME, 10000000, MAX_TIME},
        {0LL, 3579545, 0LL},
        {1LL, 3579545, 2LL},
        {7LL, 3579545, 19LL},
        {123456789LL, 3579545, 344895682LL},
        {kB - 1, 3579545, 25766919874768LL},
        {kB, 3579545, 25766919874771LL},
        {kB + 1, 3579545, 25766919874774LL},
        {18446744073709LL, 3579545, 51533839749546LL},
        {10000000000000003LL, 3579545, 27936550506489669LL},
        {4611686018427387904LL, 3579545, MAX_TIME},
        {MAX_TIME - 1, 3579545, MAX_TIME},
        {MAX_TIME, 3579545, MAX_TIME},
        {0LL, 2148437, 0LL},
        {1LL, 2148437, 4LL},
        {7LL, 2148437, 32LL},
        {123456789LL, 2148437, 574637242LL},
        {kB - 1, 2148437, 42930754257076LL},
        {kB, 2148437, 42930754257080LL},
        {kB + 1, 2148437, 42930754257085LL},
        {18446744073709LL, 2148437, 85861508514166LL},
        {10000000000000003LL, 2148437, 46545617031972198LL},
        {4611686018427387904LL, 2148437, MAX_TIME},
        {MAX_TIME - 1, 2148437, MAX_TIME},
        {MAX_TIME, 2148437, MAX_TIME},
        {0LL, 24000000, 0LL},
        {1LL, 24000000, 0LL},
        {7LL, 24000000, 2LL},
        {123456789LL, 24000000, 51440328LL},
        {kB - 1, 24000000, 3843071682022LL},
        {kB, 24000000, 3843071682022LL},
        {kB + 1, 24000000, 3843071682022LL},
        {18446744073709LL, 24000000, 7686143364045LL},
        {10000000000000003LL, 24000000, 4166666666666667LL},
        {4611686018427387904LL, 24000000, 1921535841011411626LL},
        {MAX_TIME - 1, 24000000, 3843071682022823252LL},
        {MAX_TIME, 24000000, 3843071682022823252LL},
        {kB, 10, 9223372036854000000LL},
        {kB + 1, 10, MAX_TIME},
        {12345LL, 10, 12345000000LL},
        {-1LL, 3579545, -2LL},
        {-kB, 3579545, -25766919874771LL},
        {-(kB + 1), 3579545, -25766919874774LL},
        {LLONG_MIN, 10000000, -MAX_TIME},
        {LLONG_MIN, 3579545, -MAX_TIME},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "counter " << r.counter << ", frequency " << r.frequency);
        EXPECT_EQ(PerfCounterToRefTime(r.counter, r.frequency), r.t);
    }
}

// Frequencies 0 to 9 and -1 give 0 when divided by 10. The larger negative ones give a nonzero
// divisor but must be refused all the same, so a check of the divisor against zero alone would not
// pass.
TEST(PerfCounterConversion, LowFrequencyNeverDividesByZero) {
    for (LONGLONG frequency : {9LL, 5LL, 1LL, 0LL, -1LL, -10000000LL, LLONG_MIN}) {
        SCOPED_TRACE(frequency);
        EXPECT_FALSE(PerfCounterUsable(frequency));
        // An unusable frequency gives time 0 whatever the counter, including counters whose
        // product would overflow.
        for (LONGLONG counter : {0LL, 1LL, kB, kB + 1, LLONG_MAX, LLONG_MIN}) {
            EXPECT_EQ(PerfCounterToRefTime(counter, frequency), 0);
        }
    }
    // 10 is the lowest usable frequency: its tenth is 1.
    EXPECT_TRUE(PerfCounterUsable(10));
}

// Up to the boundary the result is the formula's own; across it the clock goes on
// in steps of one tick, never back.
TEST(PerfCounterConversion, ContinuousAcrossTheOverflowPoint) {
    for (LONGLONG frequency : kFrequencies) {
        SCOPED_TRACE(frequency);
        const LONGLONG d = frequency / 10;
        // One more count adds 1000000 / d units, and truncation makes that either the quotient or
        // one more. At 3579545 the exact step is 2.79, so each step is 2 or 3; at 10000000 there
        // is no remainder and each step is exactly 1.
        const LONGLONG stepMin = 1000000 / d;
        const LONGLONG stepMax = stepMin + (1000000 % d != 0 ? 1 : 0);
        // The reading just before the loop's first counter, so that the first pass has a step to
        // check too.
        REFERENCE_TIME prev = PerfCounterToRefTime(kB - 5000, frequency);
        for (LONGLONG c = kB - 4999; c <= kB + 5000; ++c) {
            const REFERENCE_TIME t = PerfCounterToRefTime(c, frequency);
            // The plain 64-bit formula can serve as the expected value only up to kB; beyond it
            // the product here would overflow, and the step bounds below take over.
            if (c <= kB) {
                ASSERT_EQ(t, c * 1000000 / d) << c;
            }
            ASSERT_GE(t - prev, stepMin) << c;
            ASSERT_LE(t - prev, stepMax) << c;
            prev = t;
        }
    }
}

#if defined(__SIZEOF_INT128__)
// Against 128-bit arithmetic over the whole counter range.
TEST(PerfCounterConversion, ExactOverTheWholeRange) {
    // A fixed seed makes every run test the same counters. The sequence is not restarted per
    // frequency, so each frequency gets counters of its own.
    unsigned long long x = 0x9E3779B97F4A7C15ULL;
    for (LONGLONG frequency :
         {10LL, 11LL, 999LL, 3579545LL, 2148437LL, 10000000LL, 24000000LL, 3000000000LL, LLONG_MAX}) {
        SCOPED_TRACE(frequency);
        // Integer division again: 10 and 11 both give a divisor of 1, and 999 gives 99.
        const __int128 d = frequency / 10;
        for (int i = 0; i < 20000; ++i) {
            // Unsigned arithmetic, so the overflow wraps by definition. The counter made from it
            // below loses the top bit and then 0 to 60 more, which keeps it non-negative.
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            // Spread over every magnitude, not just the top of the range.
            const LONGLONG c = static_cast<LONGLONG>((x >> 1) >> (x % 61));
            // The counter is below 2^63 and 1000000 below 2^20, so the product stays below 2^83
            // and cannot overflow here.
            __int128 t = static_cast<__int128>(c) * 1000000 / d;
            // Only the upper limit needs holding, as no counter in this test is negative.
            if (t > MAX_TIME) {
                t = MAX_TIME;
            }
            ASSERT_EQ(PerfCounterToRefTime(c, frequency), static_cast<REFERENCE_TIME>(t)) << c;
        }
    }
}
#endif

// ---------------------------------------------------------------------------
// The clock

// Lets a test see the clock's fields and steer its frequency.
class CTestPerfClock final : public CPerfCounterClock {
public:
    CTestPerfClock(LPUNKNOWN pUnk, HRESULT* phr) : CPerfCounterClock(pUnk, phr) {}
    LONGLONG Frequency() const { return m_liFrequency.QuadPart; }
    LONGLONG Counter() const { return m_liCounter.QuadPart; }
    // As if the counter were missing or slow.
    void SetFrequency(LONGLONG frequency) {
        // The clock is its own critical section. Its advise thread is already running, so the
        // field is changed under that lock.
        CAutoLock lock(this);
        m_liFrequency.QuadPart = frequency;
    }
};

// An owner in the way the filter owns its clock: everything about identity and
// lifetime is decided here.
class COwner final : public IUnknown {
public:
    // The clock passes its QueryInterface calls here, and the IID is noted before anything else so
    // that a test can prove the call arrived.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        m_LastIid = riid;
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == IID_IBaseFilter) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        if (riid == IID_IReferenceClock && m_pClock != nullptr) {
            // This must be the non-delegating call: the clock's ordinary QueryInterface comes back
            // to this method and would recurse without end.
            return m_pClock->NonDelegatingQueryInterface(riid, ppv);
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_cRef); }
    // Reaching zero deletes nothing, since the owner is a member of the fixture; the count is
    // there for the tests to compare.
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--m_cRef); }

    // Starts at 1 for the fixture's own hold, so a balanced test ends at 1.
    std::atomic<LONG> m_cRef{1};
    IID m_LastIid = GUID_NULL;
    // Not a counted reference. While it is null the owner refuses IID_IReferenceClock.
    CPerfCounterClock* m_pClock = nullptr;
};

class PerfClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_cObjectsAtStart = CBaseObject::ObjectsActive();
        HRESULT hr = S_OK;
        m_pImpl = new (std::nothrow) CTestPerfClock(&m_Owner, &hr);
        ASSERT_NE(m_pImpl, nullptr);
        ASSERT_EQ(hr, S_OK);
        m_Owner.m_pClock = m_pImpl;
        // A new object starts with a count of zero. This reference is the fixture's hold on the
        // clock itself, apart from the owner's count, and giving it up is what deletes the clock.
        m_pImpl->NonDelegatingAddRef();
        // Needs m_Owner.m_pClock set above. The reference it adds is counted on the owner, which
        // goes from 1 to 2.
        ASSERT_EQ(m_Owner.QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&m_pClock)), S_OK);
    }
    void TearDown() override {
        // A test that destroys the clock itself sets both pointers to null, and the releases here
        // are then skipped.
        if (m_pClock != nullptr) {
            m_pClock->Release();
        }
        EXPECT_EQ(m_Owner.m_cRef.load(), 1) << "references left on the owner";
        if (m_pImpl != nullptr) {
            m_Owner.m_pClock = nullptr;
            // Zero means this was the last reference and the clock is gone; anything else means
            // one was leaked on the inner count.
            EXPECT_EQ(m_pImpl->NonDelegatingRelease(), 0u);
        }
        // Compared with the count at the start rather than with zero, so objects alive before the
        // test do not matter.
        EXPECT_EQ(CBaseObject::ObjectsActive(), m_cObjectsAtStart);
    }

    COwner m_Owner;
    CTestPerfClock* m_pImpl = nullptr;
    IReferenceClock* m_pClock = nullptr;
    LONG m_cObjectsAtStart = 0;
};

TEST_F(PerfClockTest, ReadsThePerformanceCounterThroughTheConversion) {
    ASSERT_EQ(m_pImpl->Frequency(), QpcFrequency());
    ASSERT_TRUE(PerfCounterUsable(m_pImpl->Frequency()));
    for (int i = 0; i < 1000; ++i) {
        const LONGLONG before = QpcNow();
        const REFERENCE_TIME t = m_pImpl->GetPrivateTime();
        const LONGLONG after = QpcNow();
        // GetPrivateTime leaves the raw count it read in the clock's field. Having that very count
        // allows an exact comparison with the conversion, where two outside readings could only
        // give a range.
        const LONGLONG counter = m_pImpl->Counter();
        ASSERT_GE(counter, before);
        ASSERT_LE(counter, after);
        ASSERT_EQ(t, PerfCounterToRefTime(counter, m_pImpl->Frequency()));
    }
}

TEST_F(PerfClockTest, GetTimeNeverGoesBackAndSaysWhenItDidNotAdvance) {
    REFERENCE_TIME prev = 0;
    ASSERT_EQ(m_pClock->GetTime(&prev), S_OK);
    EXPECT_GT(prev, 0) << "the time counts from the counter's own zero";
    for (int i = 0; i < 20000; ++i) {
        REFERENCE_TIME t = 0;
        const HRESULT hr = m_pClock->GetTime(&t);
        ASSERT_GE(t, prev);
        ASSERT_EQ(hr, t > prev ? S_OK : S_FALSE);
        prev = t;
    }
    EXPECT_EQ(m_pClock->GetTime(nullptr), E_POINTER);
}

TEST_F(PerfClockTest, ManyThreadsNeverSeeTheTimeGoBack) {
    const ClockReadings r = ReadFromThreads(m_pClock, 8, 20000);
    ExpectNoReadingGoesBack(r, 8 * 20000);
    // A clock stuck at one value would also never go back, so at least one reading must have
    // advanced.
    EXPECT_GT(r.Count(S_OK), 0) << "the counter stood still";
}

TEST_F(PerfClockTest, SlowOrMissingCounterFallsBackToTimeGetTime) {
    for (LONGLONG frequency : {9LL, 0LL, -1LL}) {
        SCOPED_TRACE(frequency);
        m_pImpl->SetFrequency(frequency);
        int cNoAdvance = 0;
        REFERENCE_TIME prev = 0;
        m_pClock->GetTime(&prev);
        for (int i = 0; i < 2000; ++i) {
            const DWORD msBefore = timeGetTime();
            // The range is checked on GetPrivateTime because GetTime holds the latest time it gave
            // and may differ from the source. With timeGetTime at 5000 before and 5001 after, the
            // time must lie from 50000000 to 50010000.
            const REFERENCE_TIME t = m_pImpl->GetPrivateTime();
            const DWORD msAfter = timeGetTime();
            ASSERT_GE(t, static_cast<REFERENCE_TIME>(msBefore) * kMs);
            ASSERT_LE(t, static_cast<REFERENCE_TIME>(msAfter) * kMs);
            REFERENCE_TIME rt = 0;
            const HRESULT hr = m_pClock->GetTime(&rt);
            ASSERT_GE(rt, prev);
            cNoAdvance += hr == S_FALSE ? 1 : 0;
            prev = rt;
        }
        EXPECT_GT(cNoAdvance, 0) << "millisecond steps repeat between calls this close";
    }
}

TEST_F(PerfClockTest, OwnerReceivesIdentityAndReferences) {
    // One for the fixture's hold and one for m_pClock. The counts returned below are the owner's,
    // which shows that the clock passes AddRef and Release on.
    EXPECT_EQ(m_Owner.m_cRef.load(), 2);
    EXPECT_EQ(m_pClock->AddRef(), 3u);
    EXPECT_EQ(m_pClock->Release(), 2u);

    void* pv = nullptr;
    ASSERT_EQ(m_pClock->QueryInterface(IID_IBaseFilter, &pv), S_OK);
    EXPECT_TRUE(IsEqualIID(m_Owner.m_LastIid, IID_IBaseFilter));
    EXPECT_EQ(pv, static_cast<IUnknown*>(&m_Owner));
    static_cast<IUnknown*>(pv)->Release();

    ComPtr<IReferenceClock> again;
    ASSERT_EQ(m_pClock->QueryInterface(IID_IReferenceClock, &again), S_OK);
    EXPECT_EQ(again.Get(), m_pClock);
    again.Reset();

    // A junk value, so that the null check below proves the failed query cleared the pointer.
    pv = reinterpret_cast<void*>(static_cast<ULONG_PTR>(0xdeadbeef));
    EXPECT_EQ(m_pClock->QueryInterface(__uuidof(IReferenceClockTimerControl), &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    // Every successful query was released and the refused one added nothing.
    EXPECT_EQ(m_Owner.m_cRef.load(), 2);
}

TEST_F(PerfClockTest, AdviseTimeFiresOnTime) {
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(ev, nullptr);
    // Late by well under a millisecond mostly; a loaded machine delays the odd
    // one by tens, a wait for the wrong time is late every time.
    for (REFERENCE_TIME delay : {10 * kMs, 50 * kMs}) {
        SCOPED_TRACE(delay);
        std::vector<REFERENCE_TIME> late;
        for (int r = 0; r < 5; ++r) {
            // The event is manual-reset and stays signalled from the round before; without this
            // the wait would return at once.
            ResetEvent(ev);
            REFERENCE_TIME rtNow = 0;
            m_pClock->GetTime(&rtNow);
            DWORD_PTR cookie = 0;
            // The due time is the sum of the first two arguments, rtNow + delay.
            ASSERT_EQ(m_pClock->AdviseTime(rtNow, delay, reinterpret_cast<HEVENT>(ev), &cookie), S_OK);
            ASSERT_EQ(WaitForSingleObject(ev, 2000), WAIT_OBJECT_0);
            REFERENCE_TIME rtFired = 0;
            m_pClock->GetTime(&rtFired);
            EXPECT_GE(rtFired, rtNow + delay) << "fired before its time";
            // Lateness past the due time: asked at 1000000 with a delay of 100000 and seen at
            // 1103000, it is 3000, or 0.3 ms. It includes the time this thread took to wake.
            late.push_back(rtFired - rtNow - delay);
        }
        EXPECT_LT(Quantile(late, 0.5), 40 * kMs) << "fired late";
        EXPECT_LT(Quantile(late, 1.0), 1000 * kMs) << "a wake-up was lost";
    }
    CloseHandle(ev);
}

TEST_F(PerfClockTest, DestructionJoinsTheAdviseThread) {
    // Opened while the clock lives: the handle stays valid to wait on after the thread has ended,
    // when its id may no longer be used.
    HANDLE hThread = OpenThread(SYNCHRONIZE, FALSE, m_pImpl->AdviseThreadId());
    ASSERT_NE(hThread, nullptr);
    // A zero wait that times out shows the thread is still running, without which the last check
    // would prove nothing.
    EXPECT_EQ(WaitForSingleObject(hThread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // Only lowers the owner's count from 2 to 1; the clock lives until the non-delegating release
    // below.
    m_pClock->Release();
    m_pClock = nullptr;
    m_Owner.m_pClock = nullptr;
    EXPECT_EQ(m_pImpl->NonDelegatingRelease(), 0u);
    // Keeps TearDown from releasing the deleted clock again.
    m_pImpl = nullptr;
    // The zero timeout is the point: the thread must have ended by the time the release returned,
    // not some time later.
    EXPECT_EQ(WaitForSingleObject(hThread, 0), WAIT_OBJECT_0) << "the thread outlived the clock";
    CloseHandle(hThread);
}

}  // namespace
