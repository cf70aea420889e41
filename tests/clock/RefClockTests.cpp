// CBaseReferenceClock and CAMSchedule: time keeping, advise timing, argument
// errors, thread lifetime, COM identities and aggregation.
#include <gtest/gtest.h>

#include <RefClock.h>

#include "ClockThreads.h"
#include "ComChecks.h"
#include "Elapsed.h"
#include "Quantile.h"

#include <windows.h>
#include <mmsystem.h>
#include <tlhelp32.h>

#include <atomic>
#include <new>
#include <vector>

namespace {

// REFERENCE_TIME counts units of 100 ns, so 10000 of them make one millisecond. The times and
// margins in these tests are built from this unit.
constexpr REFERENCE_TIME kMs = 10000;
constexpr REFERENCE_TIME kSecond = 1000 * kMs;
// How late an advise comes, the middle of several: a wake-up takes well under a
// millisecond, a loaded machine delays the odd one by tens; a wait for the
// wrong time or for a poll instead of a wake-up is late every time.
constexpr REFERENCE_TIME kLateMargin = 40 * kMs;
// An odd count leaves one middle value: with five samples, two delayed wake-ups do not move it,
// three do.
constexpr int kRepeats = 5;
// No single one waits for a timeout.
constexpr REFERENCE_TIME kHangMargin = 1000 * kMs;
constexpr DWORD kWaitMs = 2000;  // a wait that must succeed
// Put into out parameters before a call, so that a pointer the callee left untouched can be told
// from one it set to null.
void* const kPoison = reinterpret_cast<void*>(static_cast<ULONG_PTR>(0xdeadbeef));
// The same for advise cookies: a successful call must replace it with something that is neither
// this value nor 0, a rejected one must write 0.
constexpr DWORD_PTR kPoisonCookie = 0xdeadbeef;

// Owns a kernel handle.
class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : m_h(h) {}
    ~Handle() {
        if (m_h != nullptr) {
            CloseHandle(m_h);
        }
    }
    // Two copies would close the same kernel handle twice, so a Handle can be neither copied nor
    // assigned.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return m_h; }
    HEVENT ev() const { return reinterpret_cast<HEVENT>(m_h); }
    HSEMAPHORE sem() const { return reinterpret_cast<HSEMAPHORE>(m_h); }

private:
    HANDLE m_h;
};

// Manual reset and initially clear. A wait does not consume the signal, so a test may look at the
// event repeatedly, and has to call ResetEvent before it can detect a second firing.
HANDLE NewEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }
// The count starts at 0, so every count taken out later comes from a release. The default maximum
// is the largest LONG; a test passes a small one to make a release overflow.
HANDLE NewSemaphore(LONG lMax = 0x7FFFFFFF) { return CreateSemaphoreW(nullptr, 0, lMax, nullptr); }

// With ms at 0 this only polls. On a semaphore a successful wait takes one count, so calling it
// there changes what Drain finds afterwards.
bool IsSignalled(HANDLE h, DWORD ms = 0) { return WaitForSingleObject(h, ms) == WAIT_OBJECT_0; }

// Takes every count the semaphore holds.
int Drain(HANDLE hSem) {
    int n = 0;
    while (WaitForSingleObject(hSem, 0) == WAIT_OBJECT_0) {
        ++n;
    }
    return n;
}

int ThreadsOfThisProcess() {
    // A thread snapshot covers the whole system whatever process id is passed, which is why the
    // loop has to compare the owner of each entry.
    Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (snap.get() == INVALID_HANDLE_VALUE) {
        // The snapshot call reports failure as INVALID_HANDLE_VALUE, not null. The -1 cannot be
        // mistaken for a count, since a running process has at least one thread.
        return -1;
    }
    THREADENTRY32 te = {};
    // Thread32First fails unless the structure's size has been filled in beforehand.
    te.dwSize = sizeof(te);
    int n = 0;
    for (BOOL ok = Thread32First(snap.get(), &te); ok; ok = Thread32Next(snap.get(), &te)) {
        if (te.th32OwnerProcessID == GetCurrentProcessId()) {
            ++n;
        }
    }
    return n;
}

// A clock whose time is what the test sets.
class CFakeTimeClock final : public CBaseReferenceClock {
public:
    // With pSched null the clock runs its own schedule and advise thread. With a schedule given
    // there is no thread, and whoever owns the schedule has to call its Advise.
    CFakeTimeClock(LPUNKNOWN pUnk, HRESULT* phr, CAMSchedule* pSched = nullptr)
        : CBaseReferenceClock(L"Fake time clock", pUnk, phr, pSched) {}
    // The advise thread calls the virtual GetPrivateTime, which reads this class's members. It has
    // to stop here, while they still exist; in the base destructor the override and both atomics
    // would already be gone.
    ~CFakeTimeClock() override { StopAdviseThread(); }

    // Counts only reads by the advise thread, so a test can tell whether that thread woke up
    // without its own GetTime and AdviseTime calls disturbing the number.
    REFERENCE_TIME GetPrivateTime() override {
        if (GetCurrentThreadId() == AdviseThreadId()) {
            ++m_cThreadReads;
        }
        return m_rtNow.load();
    }
    void SetTime(REFERENCE_TIME rt) {
        // The time is stored before the thread is woken. In the other order the thread could read
        // the old time, find nothing due and go back to sleep.
        m_rtNow.store(rt);
        TriggerThread();
    }

    std::atomic<LONG> m_cThreadReads{0};  // GetPrivateTime calls made by the advise thread

private:
    // Atomic because the test thread sets it while the advise thread may be reading it.
    std::atomic<REFERENCE_TIME> m_rtNow{0};
};

// A source that steps forward per reading but jumps back and forth by up to 63
// units, so that readings of racing threads land out of order.
class CJitterClock final : public CBaseReferenceClock {
public:
    CJitterClock(LPUNKNOWN pUnk, HRESULT* phr) : CBaseReferenceClock(L"Jitter clock", pUnk, phr) {}
    // Stops the thread while m_cReads and the override it calls still exist, as in CFakeTimeClock.
    ~CJitterClock() override { StopAdviseThread(); }

    REFERENCE_TIME GetPrivateTime() override {
        // The atomic increment gives each caller its own n, so racing threads never compute from
        // the same step.
        const REFERENCE_TIME n = m_cReads++;
        // The remainder scatters the readings around a slow climb. For n = 0, 1, 2 it is 0, 47 and
        // 30, giving 968, 1016 and 1000: the third reading lies 16 units behind the second.
        return 1000 + n + (n * 7919) % 64 - 32;
    }

private:
    std::atomic<REFERENCE_TIME> m_cReads{0};
};

// The default time source, exposed unchanged.
class CDefaultClock final : public CBaseReferenceClock {
public:
    // Needs no destructor of its own: it adds no member and no override that the advise thread
    // could reach while the object is being destroyed.
    CDefaultClock(LPUNKNOWN pUnk, HRESULT* phr) : CBaseReferenceClock(L"Default clock", pUnk, phr) {}
};

// Creates a clock and hands back its IReferenceClock holding the only reference.
template <class T, class... Args>
IReferenceClock* MakeClock(T** ppImpl, Args... args) {
    // Starts as S_OK because a successful construction leaves the status as it found it; the check
    // further down therefore sees only what a failing constructor wrote.
    HRESULT hr = S_OK;
    T* p = new (std::nothrow) T(nullptr, &hr, args...);
    if (p == nullptr) {
        return nullptr;
    }
    EXPECT_EQ(hr, S_OK);
    // Holds the object during the query. The matching release then leaves a count of 1, the
    // reference in pClock, and the caller's final Release is expected to return 0.
    p->NonDelegatingAddRef();
    IReferenceClock* pClock = nullptr;
    EXPECT_EQ(p->NonDelegatingQueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&pClock)), S_OK);
    p->NonDelegatingRelease();
    *ppImpl = p;
    return pClock;
}

// Every test ends with no reference and no object left.
class ClockTest : public ::testing::Test {
protected:
    // Taken before the test creates anything, so objects that other tests or statics keep alive do
    // not count against this one.
    void SetUp() override { m_cObjectsAtStart = CBaseObject::ObjectsActive(); }
    void TearDown() override {
        if (m_pClock != nullptr) {
            // A test that stores its clock in m_pClock leaves the release to this line. Any result
            // but 0 means the test, or the clock itself, kept an extra reference.
            EXPECT_EQ(m_pClock->Release(), 0u);
        }
        EXPECT_EQ(CBaseObject::ObjectsActive(), m_cObjectsAtStart);
    }

    void MakeFake() {
        m_pClock = MakeClock(&m_pFake);
        ASSERT_NE(m_pClock, nullptr);
    }

    // Sets the fake time and returns once everything due by then has been served:
    // a sentinel due at that time has fired (served at once, together with all
    // else that is due, or by the advise thread), and the schedule's lock, held
    // for the whole pass, has been free again.
    void Settle(REFERENCE_TIME rt) {
        m_pFake->SetTime(rt);
        Handle sentinel(NewEvent());
        DWORD_PTR cookie = 0;
        // rt must lie above 0 and below MAX_TIME, or the clock rejects the sentinel with
        // E_INVALIDARG. The fake clock starts at time 0, so tests settle on a positive time first.
        ASSERT_EQ(m_pClock->AdviseTime(rt, 0, sentinel.ev(), &cookie), S_OK);
        ASSERT_TRUE(IsSignalled(sentinel.get(), kWaitMs)) << "advise thread did not serve " << rt;
        // The count is thrown away; the call is made for the lock. The sentinel can be set before
        // other events of the same pass, and a test that looked at once could miss those.
        m_pFake->GetSchedule()->GetAdviseCount();
    }

    // Returns the advise thread's reads once it has finished the passes it was
    // woken for: no read for 200 ms.
    LONG Quiet() {
        LONG cReads = m_pFake->m_cThreadReads.load();
        // Two counters run here. quiet falls back to 0 whenever a new read shows up, so 20
        // unchanged polls in a row are needed. waited caps the loop at a nominal 20 seconds in
        // case the thread never comes to rest.
        for (DWORD quiet = 0, waited = 0; quiet < 200 && waited < 10 * kWaitMs; waited += 10) {
            Sleep(10);
            const LONG cNow = m_pFake->m_cThreadReads.load();
            quiet = cNow == cReads ? quiet + 10 : 0;
            cReads = cNow;
        }
        return cReads;
    }

    // Holds the test's one reference to the clock. Tests that check the final Release themselves
    // use a local pointer and leave this null.
    IReferenceClock* m_pClock = nullptr;
    // The same object as m_pClock, without a reference of its own, so it is valid only as long as
    // m_pClock is.
    CFakeTimeClock* m_pFake = nullptr;
    LONG m_cObjectsAtStart = 0;
};

// ---------------------------------------------------------------------------
// GetTime

using ClockTimeTest = ClockTest;

TEST_F(ClockTimeTest, NeverGoesBackAndSaysWhenItDidNotAdvance) {
    MakeFake();
    // The reported time is the highest the source has given so far. After 2500 a source at 1500
    // still reports 2500 with S_FALSE, and 2501 counts as progress again, so a single unit is
    // enough for S_OK.
    struct Step {
        REFERENCE_TIME rtPrivate;
        HRESULT hr;
        REFERENCE_TIME rtReported;
    } steps[] = {
        {1000, S_OK, 1000},    {1000, S_FALSE, 1000},
        {2500, S_OK, 2500},    {1500, S_FALSE, 2500},  // the source went back
        {2500, S_FALSE, 2500}, {2501, S_OK, 2501},
        {-7, S_FALSE, 2501},   {5 * kSecond, S_OK, 5 * kSecond},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.rtPrivate);
        m_pFake->SetTime(s.rtPrivate);
        // The -1 shows up in the comparison below if GetTime returns without writing a time, which
        // matters most for the S_FALSE steps.
        REFERENCE_TIME rt = -1;
        EXPECT_EQ(m_pClock->GetTime(&rt), s.hr);
        EXPECT_EQ(rt, s.rtReported);
    }
    EXPECT_EQ(m_pClock->GetTime(nullptr), E_POINTER);
}

TEST_F(ClockTimeTest, ManyThreadsNeverSeeTheTimeGoBack) {
    CJitterClock* pJitter = nullptr;
    m_pClock = MakeClock(&pJitter);
    ASSERT_NE(m_pClock, nullptr);
    const ClockReadings r = ReadFromThreads(m_pClock, 8, 20000);
    // Eight threads with 20000 readings each have to give 160000, so a thread that stopped early
    // is noticed too.
    ExpectNoReadingGoesBack(r, 8 * 20000);
    // Without one S_FALSE the source never ran backwards from the clock's point of view, and the
    // check above would have proved nothing.
    EXPECT_GT(r.Count(S_FALSE), 0) << "the source's backward jumps give S_FALSE";
}

TEST_F(ClockTimeTest, DefaultSourceIsMonotonicAndRunsInRealTime) {
    CDefaultClock* pImpl = nullptr;
    m_pClock = MakeClock(&pImpl);
    ASSERT_NE(m_pClock, nullptr);

    REFERENCE_TIME prev = 0;
    ASSERT_EQ(m_pClock->GetTime(&prev), S_OK);
    int cNoAdvance = 0;
    for (int i = 0; i < 20000; ++i) {
        REFERENCE_TIME rt = 0;
        const HRESULT hr = m_pClock->GetTime(&rt);
        ASSERT_GE(rt, prev);
        // The result code and the time must agree: S_OK exactly when the time moved, S_FALSE when
        // it repeated.
        ASSERT_EQ(hr, rt > prev ? S_OK : S_FALSE);
        cNoAdvance += hr == S_FALSE ? 1 : 0;
        prev = rt;
    }
    EXPECT_GT(cNoAdvance, 0) << "a millisecond source repeats between calls this close";

    // The rate agrees with the performance counter: within 3 ms over 200 ms. A
    // thread preempted between the two readings of a window skews that window
    // alone, so the middle of five windows counts.
    std::vector<REFERENCE_TIME> offBy;
    for (int i = 0; i < 5; ++i) {
        REFERENCE_TIME rtStart = 0;
        m_pClock->GetTime(&rtStart);
        const LONGLONG qpcStart = QpcNow();
        Sleep(200);
        REFERENCE_TIME rtEnd = 0;
        m_pClock->GetTime(&rtEnd);
        const REFERENCE_TIME rtReal = UnitsSince(qpcStart);
        // The absolute difference between the two elapsed times. If the clock advanced 2010000
        // units while the counter measured 2000000, the window is off by 10000, one millisecond,
        // and within the limit of 30000.
        offBy.push_back(rtEnd - rtStart > rtReal ? rtEnd - rtStart - rtReal : rtReal - (rtEnd - rtStart));
    }
    EXPECT_LE(Quantile(offBy, 0.5), 3 * kMs);
}

// ---------------------------------------------------------------------------
// Advise on the fake clock: exact times, no sleeps

using ClockAdviseTest = ClockTest;

// The middle and the worst of the wake-ups measured.
void ExpectPromptWakeUps(const std::vector<REFERENCE_TIME>& wake, const char* what) {
    // The middle must stay below 40 ms and the slowest below one second. The waits allow two
    // seconds, so a wake-up that arrives after 1.5 seconds passes the wait and fails here.
    EXPECT_LT(Quantile(wake, 0.5), kLateMargin) << what;
    EXPECT_LT(Quantile(wake, 1.0), kHangMargin) << what;
}

TEST_F(ClockAdviseTest, AdviseTimeFiresOnceAtItsTimeNotBefore) {
    MakeFake();
    std::vector<REFERENCE_TIME> wake;
    for (int r = 0; r < kRepeats; ++r) {
        SCOPED_TRACE(r);
        // Rounds start at 10, 12, 14, 16 and 18 seconds. Each one ends 1.5 seconds after its base,
        // so the fake time only moves forward from round to round.
        const REFERENCE_TIME rtBase = (10 + 2 * r) * kSecond;
        const REFERENCE_TIME rtDue = rtBase + 500 * kMs;
        Settle(rtBase);
        Handle ev(NewEvent());
        DWORD_PTR cookie = kPoisonCookie;
        ASSERT_EQ(m_pClock->AdviseTime(rtBase, 500 * kMs, ev.ev(), &cookie), S_OK);
        EXPECT_NE(cookie, 0u);
        EXPECT_NE(cookie, kPoisonCookie);

        // One unit short of the due time, the closest point at which firing would still be wrong.
        Settle(rtDue - 1);
        EXPECT_FALSE(IsSignalled(ev.get())) << "fired before its time";

        const LONGLONG qpc = QpcNow();
        m_pFake->SetTime(rtDue);
        ASSERT_TRUE(IsSignalled(ev.get(), kWaitMs));
        wake.push_back(UnitsSince(qpc));

        // Single shot: gone from the schedule and never set again.
        ResetEvent(ev.get());
        Settle(rtDue + kSecond);
        EXPECT_FALSE(IsSignalled(ev.get()));
        EXPECT_EQ(m_pFake->GetSchedule()->GetAdviseCount(), 0u);
        // The advise left the schedule when it fired, so its cookie is no longer known. Unadvise
        // says so with S_FALSE, not with an error code.
        EXPECT_EQ(m_pClock->Unadvise(cookie), S_FALSE);
    }
    ExpectPromptWakeUps(wake, "the thread was not woken by the change");
}

TEST_F(ClockAdviseTest, TimeAlreadyPastFiresAtOnce) {
    MakeFake();
    m_pFake->SetTime(kSecond);
    std::vector<REFERENCE_TIME> wake;
    for (int r = 0; r < kRepeats; ++r) {
        Handle ev(NewEvent());
        DWORD_PTR cookie = 0;
        // Measured from before the call, because the call may set the event itself, before it
        // returns.
        const LONGLONG qpc = QpcNow();
        ASSERT_EQ(m_pClock->AdviseTime(kSecond / 2, 0, ev.ev(), &cookie), S_OK);
        ASSERT_TRUE(IsSignalled(ev.get(), kWaitMs));
        wake.push_back(UnitsSince(qpc));
    }
    ExpectPromptWakeUps(wake, "a time already past waits");
}

TEST_F(ClockAdviseTest, SeveralFireInDueOrderWhateverTheOrderAdded) {
    MakeFake();
    const REFERENCE_TIME t0 = kSecond;
    Settle(t0);
    // The order covers the insertions that matter: a first entry, one that goes in front of it,
    // one that goes between the two, and one with the same time as an entry already there.
    const REFERENCE_TIME offsets[] = {300 * kMs, 100 * kMs, 200 * kMs, 200 * kMs};
    // Each temporary initialises its element directly, by the guaranteed copy elision of C++17.
    // That is needed here, as a Handle can be neither copied nor moved.
    Handle ev[4] = {Handle(NewEvent()), Handle(NewEvent()), Handle(NewEvent()), Handle(NewEvent())};
    for (int i = 0; i < 4; ++i) {
        DWORD_PTR cookie = 0;
        ASSERT_EQ(m_pClock->AdviseTime(t0, offsets[i], ev[i].ev(), &cookie), S_OK);
    }
    // The events stay set once fired, so each row lists all that have fired so far. At 150 ms only
    // the second advise has; at 250 ms both 200 ms ones have joined it.
    struct Step {
        REFERENCE_TIME rt;
        bool fired[4];
    } steps[] = {
        {t0 + 99 * kMs, {false, false, false, false}},     {t0 + 150 * kMs, {false, true, false, false}},
        {t0 + 200 * kMs - 1, {false, true, false, false}}, {t0 + 250 * kMs, {false, true, true, true}},
        {t0 + 300 * kMs, {true, true, true, true}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.rt);
        Settle(s.rt);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(IsSignalled(ev[i].get()), s.fired[i]) << "advise " << i;
        }
    }
}

TEST_F(ClockAdviseTest, PeriodicReleasesOncePerPeriodUntilUnadvised) {
    MakeFake();
    const REFERENCE_TIME t0 = 20 * kSecond;
    const REFERENCE_TIME period = 100 * kMs;
    Settle(t0);
    Handle sem(NewSemaphore());
    DWORD_PTR cookie = kPoisonCookie;
    ASSERT_EQ(m_pClock->AdvisePeriodic(t0 + period, period, sem.sem(), &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    // Drain empties the semaphore at every step, so releases counts only what came since the row
    // before. From 2 to 6.5 periods the times 3, 4, 5 and 6 fall due, hence 4.
    struct Step {
        REFERENCE_TIME rt;
        int releases;
    } steps[] = {
        {t0 + period - 1, 0},
        {t0 + period, 1},
        {t0 + period + 50 * kMs, 0},
        {t0 + 2 * period, 1},
        {t0 + 6 * period + 50 * kMs, 4},  // a late wake still counts every period
        {t0 + 7 * period - 1, 0},
        {t0 + 7 * period, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.rt);
        Settle(s.rt);
        EXPECT_EQ(Drain(sem.get()), s.releases);
    }

    EXPECT_EQ(m_pClock->Unadvise(cookie), S_OK);
    EXPECT_EQ(m_pClock->Unadvise(cookie), S_FALSE);
    // Moves on from period 7 to period 20. Had the request survived, 13 releases would be waiting
    // in the semaphore.
    Settle(t0 + 20 * period);
    EXPECT_EQ(Drain(sem.get()), 0) << "released after Unadvise";
}

TEST_F(ClockAdviseTest, UnadviseBeforeTheTimeKeepsTheEventClear) {
    MakeFake();
    Settle(kSecond);
    Handle ev(NewEvent());
    DWORD_PTR cookie = 0;
    ASSERT_EQ(m_pClock->AdviseTime(2 * kSecond, 0, ev.ev(), &cookie), S_OK);
    EXPECT_EQ(m_pClock->Unadvise(cookie), S_OK);
    Settle(3 * kSecond);
    EXPECT_FALSE(IsSignalled(ev.get()));
    // Neither 0 nor a number that was never handed out is treated as an error; both get the same
    // S_FALSE as a cookie already used up.
    EXPECT_EQ(m_pClock->Unadvise(0), S_FALSE);
    EXPECT_EQ(m_pClock->Unadvise(cookie + 1000), S_FALSE);
}

TEST_F(ClockAdviseTest, AdviseThreadNeverWaitsForTheClockLock) {
    MakeFake();
    m_pFake->SetTime(kSecond);
    Handle ev(NewEvent());
    DWORD_PTR cookie = 0;
    // The test keeps the clock's lock while it waits. If the advise thread needed that lock to
    // serve the request, the wait would run out.
    m_pFake->Lock();
    const HRESULT hr = m_pClock->AdviseTime(kSecond, 0, ev.ev(), &cookie);
    const bool bFired = IsSignalled(ev.get(), kWaitMs);
    // The lock is given back before any result is checked, so the results are kept in locals until
    // then. A failure must not leave the lock held, since the thread has to be stopped later.
    m_pFake->Unlock();
    EXPECT_EQ(hr, S_OK);
    EXPECT_TRUE(bFired);

    // The same when the thread, not the call, serves the advise.
    ResetEvent(ev.get());
    m_pFake->Lock();
    const HRESULT hrLater = m_pClock->AdviseTime(2 * kSecond, 0, ev.ev(), &cookie);
    // Read before the time is moved, to show that the call did not serve the request and that the
    // later signal comes from the thread.
    const bool bEarly = IsSignalled(ev.get());
    m_pFake->SetTime(2 * kSecond);
    const bool bFiredLater = IsSignalled(ev.get(), kWaitMs);
    m_pFake->Unlock();
    EXPECT_EQ(hrLater, S_OK);
    EXPECT_FALSE(bEarly);
    EXPECT_TRUE(bFiredLater);
}

// What each kind of request costs the advise thread and when it fires: a request
// already due is served at once without waking the thread; one earlier than the
// thread's next look wakes it; one it would reach by itself (later than the head,
// or later than a head cancelled meanwhile) does not. Times are 10 s apart and
// more, so that no wait of the thread ends during a case.
TEST_F(ClockAdviseTest, EachRequestFiresOnTimeAndWakesTheThreadOnlyWhenItMust) {
    enum Kind { kOnce, kPeriodic };
    struct Case {
        const char* name;
        REFERENCE_TIME head;  // an earlier request at now + head, 0 for none
        bool cancelHead;      // the earlier request is cancelled before the new one
        Kind kind;
        REFERENCE_TIME due;  // the new request at now + due
        REFERENCE_TIME period;
        bool cancel;  // the new request is cancelled before its time
        int atOnce;   // events set / releases made by the call itself
        bool wakes;   // the call wakes the advise thread
        int atDue;    // set / released when the time reaches now + due (later, past)
    };
    constexpr REFERENCE_TIME s = kSecond;
    const Case cases[] = {
        {"due now", 0, false, kOnce, 0, 0, false, 1, false, 0},
        {"due in the past", 0, false, kOnce, -5 * s, 0, false, 1, false, 0},
        {"due now behind a later head", 20 * s, false, kOnce, 0, 0, false, 1, false, 0},
        {"first, nothing pending", 0, false, kOnce, 10 * s, 0, false, 0, true, 1},
        {"earlier than the head", 30 * s, false, kOnce, 10 * s, 0, false, 0, true, 1},
        {"later than the head", 10 * s, false, kOnce, 30 * s, 0, false, 0, false, 1},
        {"same time as the head", 10 * s, false, kOnce, 10 * s, 0, false, 0, false, 1},
        {"later than a cancelled head", 10 * s, true, kOnce, 30 * s, 0, false, 0, false, 1},
        {"earlier than a cancelled head", 30 * s, true, kOnce, 10 * s, 0, false, 0, true, 1},
        {"cancelled before due", 0, false, kOnce, 10 * s, 0, true, 0, true, 0},
        {"periodic, first due now", 0, false, kPeriodic, 0, 10 * s, false, 1, true, 1},
        {"periodic, three periods past", 0, false, kPeriodic, -25 * s, 10 * s, false, 3, true, 1},
        {"periodic, first later", 0, false, kPeriodic, 10 * s, 10 * s, false, 0, true, 1},
        {"periodic, later than the head", 10 * s, false, kPeriodic, 20 * s, 10 * s, false, 0, false, 1},
        {"periodic, cancelled before due", 0, false, kPeriodic, 10 * s, 10 * s, true, 0, true, 0},
    };
    REFERENCE_TIME t0 = 100 * s;
    MakeFake();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Steps 1000 seconds per case. The furthest a case moves is 30 seconds past its t0, so the
        // fake time keeps moving forward and no case reaches into the next.
        t0 += 1000 * s;
        Settle(t0);
        Handle head(NewEvent());
        DWORD_PTR headCookie = 0;
        if (c.head != 0) {
            ASSERT_EQ(m_pClock->AdviseTime(t0, c.head, head.ev(), &headCookie), S_OK);
            if (c.cancelHead) {
                // Cancelled once the thread waits for it, so that its next look stays there.
                Quiet();
                ASSERT_EQ(m_pClock->Unadvise(headCookie), S_OK);
            }
        }
        // The baseline for deciding whether the new request wakes the thread. It is taken once the
        // thread has gone quiet, or reads caused by Settle or by the head would be counted as a
        // wake-up.
        const LONG cReads = Quiet();

        Handle h(c.kind == kOnce ? NewEvent() : NewSemaphore());
        DWORD_PTR cookie = kPoisonCookie;
        // The two calls take the time differently: AdviseTime a base and an offset, AdvisePeriodic
        // an absolute start. Both come to t0 + due.
        const HRESULT hr = c.kind == kOnce ? m_pClock->AdviseTime(t0, c.due, h.ev(), &cookie)
                                           : m_pClock->AdvisePeriodic(t0 + c.due, c.period, h.sem(), &cookie);
        ASSERT_EQ(hr, S_OK);
        EXPECT_NE(cookie, 0u);
        EXPECT_NE(cookie, kPoisonCookie);
        // Looked at straight after the call, while the fake time stands still. A start 25 s back
        // with a 10 s period has its times at -25, -15 and -5 s, which gives the 3 releases in the
        // table.
        const int atOnce = c.kind == kOnce ? (IsSignalled(h.get()) ? 1 : 0) : Drain(h.get());
        EXPECT_EQ(atOnce, c.atOnce) << "served by the call";
        if (c.wakes) {
            for (DWORD waited = 0; m_pFake->m_cThreadReads.load() == cReads && waited < kWaitMs;
                 waited += 5) {
                Sleep(5);
            }
            EXPECT_GT(m_pFake->m_cThreadReads.load(), cReads) << "the thread was not woken";
        } else {
            // That nothing happens cannot be waited for, so an unwanted wake-up gets 100 ms to
            // show itself as a read.
            Sleep(100);
            EXPECT_EQ(m_pFake->m_cThreadReads.load(), cReads) << "the thread was woken for nothing";
        }
        if (c.cancel) {
            EXPECT_EQ(m_pClock->Unadvise(cookie), S_OK);
        }

        if (c.due > 0) {
            Settle(t0 + c.due - 1);
            const int early = c.kind == kOnce ? (IsSignalled(h.get()) ? 1 : 0) : Drain(h.get());
            EXPECT_EQ(early, 0) << "fired before its time";
            // The head fires at its own time whatever was added after it.
            if (c.head != 0 && c.head < c.due) {
                // The time now stands just before due and so at or past the head's own time. The
                // head must have fired, unless it was cancelled, in which case its event must
                // still be clear.
                EXPECT_EQ(IsSignalled(head.get()), !c.cancelHead) << "the head";
            }
        }
        if (c.kind == kPeriodic && c.due <= 0) {
            // The next period after those already served.
            Settle(t0 + c.due + c.atOnce * c.period - 1);
            EXPECT_EQ(Drain(h.get()), 0) << "released before the next period";
            // Moves to the next point on the period's grid. With a start 25 s back, a 10 s period
            // and 3 releases already made, that is t0 - 25 + 30, or 5 s after t0.
            Settle(t0 + c.due + c.atOnce * c.period);
        } else if (c.due > 0) {
            Settle(t0 + c.due);
        }
        const int atDue = c.kind == kOnce ? (IsSignalled(h.get()) ? 1 : 0) : Drain(h.get());
        if (c.kind == kOnce && c.due <= 0) {
            // The event is manual reset and was not cleared after the first look, so it still
            // reads as set although the table's atDue is 0 for these cases.
            EXPECT_EQ(atDue, 1) << "an event set at once stays set";
        } else {
            EXPECT_EQ(atDue, c.atDue) << "at its time";
        }
        const HRESULT hrUnadvise = m_pClock->Unadvise(cookie);
        // Only a periodic request that was not cancelled is still in the schedule by now. This
        // call also removes it, which the count of zero at the end of the case depends on.
        EXPECT_EQ(hrUnadvise, c.kind == kPeriodic && !c.cancel ? S_OK : S_FALSE) << "still pending";
        if (c.head != 0 && !c.cancelHead) {
            // A head due after the new request has not had its time yet. One that is due earlier
            // or at the same time was already passed above.
            if (c.head > c.due) {
                Settle(t0 + c.head);
            }
            EXPECT_TRUE(IsSignalled(head.get())) << "the head";
        }
        EXPECT_EQ(m_pFake->GetSchedule()->GetAdviseCount(), 0u);
    }
}

TEST_F(ClockAdviseTest, AdviseThreadSleepsUntilTheNextDueTime) {
    MakeFake();
    Settle(kSecond);
    Handle ev(NewEvent());
    DWORD_PTR cookie = 0;
    ASSERT_EQ(m_pClock->AdviseTime(kSecond, 10 * kSecond, ev.ev(), &cookie), S_OK);
    // Lets the thread finish the pass that the new advise woke it for, so that this read is not
    // taken for polling.
    Sleep(20);
    const LONG cReads = m_pFake->m_cThreadReads.load();
    Sleep(300);
    EXPECT_EQ(m_pFake->m_cThreadReads.load(), cReads) << "the thread polls while nothing is due";
    EXPECT_FALSE(IsSignalled(ev.get()));
}

TEST_F(ClockAdviseTest, BadArgumentsGiveTheDocumentedCodes) {
    MakeFake();
    Handle ev(NewEvent());
    Handle sem(NewSemaphore());
    enum Kind { kTime, kPeriodic };
    enum Target { kValid, kNull, kInvalid };
    // The rows fix the limits: a one-shot's sum, or a periodic start, must lie strictly between 0
    // and MAX_TIME, a period must be positive, and a null cookie pointer is reported ahead of
    // other errors. The overflow rows matter because plain 64-bit wrapping turns -MAX_TIME -
    // MAX_TIME into 2, which would look like a valid time.
    struct Case {
        const char* label;
        Kind kind;
        REFERENCE_TIME a;  // base time / start time
        REFERENCE_TIME b;  // stream time / period
        Target handle;
        bool bNullCookie;
        HRESULT hr;
    } cases[] = {
        {"time: null cookie", kTime, kSecond, 0, kValid, true, E_POINTER},
        {"time: null cookie before a bad time", kTime, 0, 0, kValid, true, E_POINTER},
        {"time: null event", kTime, kSecond, 0, kNull, false, E_INVALIDARG},
        {"time: invalid handle value", kTime, kSecond, 0, kInvalid, false, E_INVALIDARG},
        {"time: sum zero", kTime, 0, 0, kValid, false, E_INVALIDARG},
        {"time: sum zero from opposite signs", kTime, kSecond, -kSecond, kValid, false, E_INVALIDARG},
        {"time: sum negative", kTime, -kSecond, kMs, kValid, false, E_INVALIDARG},
        {"time: sum MAX_TIME", kTime, MAX_TIME - 1, 1, kValid, false, E_INVALIDARG},
        {"time: base MAX_TIME", kTime, MAX_TIME, 0, kValid, false, E_INVALIDARG},
        {"time: sum overflows", kTime, MAX_TIME, MAX_TIME, kValid, false, E_INVALIDARG},
        {"time: sum underflows", kTime, -MAX_TIME, -MAX_TIME, kValid, false, E_INVALIDARG},
        {"time: negative base, positive sum", kTime, -kSecond, 2 * kSecond, kValid, false, S_OK},
        {"time: sum just below MAX_TIME", kTime, MAX_TIME - 2, 1, kValid, false, S_OK},
        {"time: sum 1", kTime, 1, 0, kValid, false, S_OK},
        {"periodic: null cookie", kPeriodic, kSecond, kMs, kValid, true, E_POINTER},
        {"periodic: null semaphore", kPeriodic, kSecond, kMs, kNull, false, E_INVALIDARG},
        {"periodic: invalid handle value", kPeriodic, kSecond, kMs, kInvalid, false, E_INVALIDARG},
        {"periodic: start zero", kPeriodic, 0, kMs, kValid, false, E_INVALIDARG},
        {"periodic: start negative", kPeriodic, -1, kMs, kValid, false, E_INVALIDARG},
        {"periodic: start MAX_TIME", kPeriodic, MAX_TIME, kMs, kValid, false, E_INVALIDARG},
        {"periodic: period zero", kPeriodic, kSecond, 0, kValid, false, E_INVALIDARG},
        {"periodic: period negative", kPeriodic, kSecond, -kMs, kValid, false, E_INVALIDARG},
        {"periodic: latest start, period 1", kPeriodic, MAX_TIME - 1, 1, kValid, false, S_OK},
        {"periodic: largest start and period", kPeriodic, MAX_TIME - 1, MAX_TIME, kValid, false, S_OK},
    };
    // The fake time stays at 0, before every valid time: nothing fires while the table runs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const HANDLE hTarget = c.kind == kTime ? ev.get() : sem.get();
        const HANDLE h = c.handle == kValid ? hTarget : c.handle == kNull ? nullptr : INVALID_HANDLE_VALUE;
        DWORD_PTR cookie = kPoisonCookie;
        DWORD_PTR* pCookie = c.bNullCookie ? nullptr : &cookie;
        const HRESULT hr = c.kind == kTime
                               ? m_pClock->AdviseTime(c.a, c.b, reinterpret_cast<HEVENT>(h), pCookie)
                               : m_pClock->AdvisePeriodic(c.a, c.b, reinterpret_cast<HSEMAPHORE>(h), pCookie);
        EXPECT_EQ(hr, c.hr);
        if (c.bNullCookie) {
            continue;
        }
        if (SUCCEEDED(c.hr)) {
            EXPECT_NE(cookie, 0u);
            EXPECT_NE(cookie, kPoisonCookie);
            // Shows that the accepted request really was in the schedule, and takes it out so that
            // the count after the loop can be 0.
            EXPECT_EQ(m_pClock->Unadvise(cookie), S_OK);
        } else {
            // A rejected call has to overwrite the poison value with 0, so the caller is not left
            // with something that looks like a cookie.
            EXPECT_EQ(cookie, 0u);
        }
    }
    EXPECT_EQ(m_pFake->GetSchedule()->GetAdviseCount(), 0u);
}

// ---------------------------------------------------------------------------
// Advise on the default (real) time source: tolerance windows

using ClockRealTimeTest = ClockTest;

TEST_F(ClockRealTimeTest, AdviseTimeFiresOnTime) {
    CDefaultClock* pImpl = nullptr;
    m_pClock = MakeClock(&pImpl);
    ASSERT_NE(m_pClock, nullptr);
    for (REFERENCE_TIME delay : {REFERENCE_TIME{0}, 10 * kMs, 55 * kMs, 120 * kMs}) {
        SCOPED_TRACE(delay);
        std::vector<REFERENCE_TIME> late;
        for (int r = 0; r < kRepeats; ++r) {
            Handle ev(NewEvent());
            REFERENCE_TIME rtNow = 0;
            m_pClock->GetTime(&rtNow);
            const LONGLONG qpc = QpcNow();
            DWORD_PTR cookie = 0;
            ASSERT_EQ(m_pClock->AdviseTime(rtNow, delay, ev.ev(), &cookie), S_OK);
            ASSERT_TRUE(IsSignalled(ev.get(), kWaitMs));
            const REFERENCE_TIME rtReal = UnitsSince(qpc);
            REFERENCE_TIME rtFired = 0;
            m_pClock->GetTime(&rtFired);
            EXPECT_GE(rtFired, rtNow + delay) << "fired before its time";
            // The clock moves in steps of a millisecond, so rtNow can already be a little old when
            // it is read and the real wait slightly shorter than the delay. Two milliseconds of
            // tolerance cover that.
            EXPECT_GT(rtReal, delay - 2 * kMs) << "fired early by the real clock";
            late.push_back(rtReal - delay);
        }
        ExpectPromptWakeUps(late, "fired late");
    }
}

TEST_F(ClockRealTimeTest, AdvisePeriodicFiresEachPeriodOnTime) {
    CDefaultClock* pImpl = nullptr;
    m_pClock = MakeClock(&pImpl);
    ASSERT_NE(m_pClock, nullptr);
    const REFERENCE_TIME period = 25 * kMs;
    Handle sem(NewSemaphore());
    REFERENCE_TIME rtNow = 0;
    m_pClock->GetTime(&rtNow);
    const LONGLONG qpc = QpcNow();
    const REFERENCE_TIME rtStart = rtNow + period;
    DWORD_PTR cookie = 0;
    ASSERT_EQ(m_pClock->AdvisePeriodic(rtStart, period, sem.sem(), &cookie), S_OK);
    std::vector<REFERENCE_TIME> late;
    for (int k = 0; k < 12; ++k) {
        SCOPED_TRACE(k);
        // Each successful wait takes one count, so pass k matches release k even when several have
        // piled up.
        ASSERT_TRUE(IsSignalled(sem.get(), kWaitMs));
        const REFERENCE_TIME rtReal = UnitsSince(qpc);
        REFERENCE_TIME rt = 0;
        m_pClock->GetTime(&rt);
        EXPECT_GE(rt, rtStart + k * period) << "released before its period";
        // Release k is due k + 1 periods after rtNow: 25 ms for the first, 300 ms for the twelfth.
        late.push_back(rtReal - (k + 1) * period);
    }
    ExpectPromptWakeUps(late, "released late");
    EXPECT_EQ(m_pClock->Unadvise(cookie), S_OK);
    // Throws away releases made between the last wait and Unadvise. Only those made after it may
    // fail the test.
    Drain(sem.get());
    Sleep(static_cast<DWORD>(3 * period / kMs));
    EXPECT_EQ(Drain(sem.get()), 0) << "released after Unadvise";
}

// ---------------------------------------------------------------------------
// Thread lifetime and schedules given by the caller

using ClockLifetimeTest = ClockTest;

TEST_F(ClockLifetimeTest, DestructionJoinsTheAdviseThread) {
    const int cThreadsBefore = ThreadsOfThisProcess();
    ASSERT_GT(cThreadsBefore, 0);
    CDefaultClock* pImpl = nullptr;
    // Kept in a local pointer, not in m_pClock, because the test itself has to make the final
    // Release and look at the thread right after it.
    IReferenceClock* pClock = MakeClock(&pImpl);
    ASSERT_NE(pClock, nullptr);
    EXPECT_EQ(pImpl->InitResult(), S_OK);
    const DWORD dwThreadId = pImpl->AdviseThreadId();
    ASSERT_NE(dwThreadId, 0u);
    // Opened while the thread is running: a thread's id may be reused once it has ended, but this
    // handle keeps referring to the same thread and becomes signalled when it exits.
    Handle thread(OpenThread(SYNCHRONIZE, FALSE, dwThreadId));
    ASSERT_NE(thread.get(), nullptr);
    EXPECT_EQ(ThreadsOfThisProcess(), cThreadsBefore + 1);

    // Busy with a periodic advise when it is told to stop.
    Handle sem(NewSemaphore());
    REFERENCE_TIME rt = 0;
    pClock->GetTime(&rt);
    DWORD_PTR cookie = 0;
    ASSERT_EQ(pClock->AdvisePeriodic(rt + kMs, kMs, sem.sem(), &cookie), S_OK);
    ASSERT_TRUE(IsSignalled(sem.get(), kWaitMs));
    EXPECT_FALSE(IsSignalled(thread.get()));

    // Released while sem is still open, so the periodic advise never releases a closed semaphore.
    EXPECT_EQ(pClock->Release(), 0u);
    // A poll without waiting: the thread must have ended by the time Release returns, not merely
    // have been told to stop.
    EXPECT_TRUE(IsSignalled(thread.get())) << "the thread outlived the clock";
    EXPECT_EQ(ThreadsOfThisProcess(), cThreadsBefore);
}

TEST_F(ClockLifetimeTest, SuccessfulConstructionLeavesTheStatusAlone) {
    // The constructor must not write S_OK over an earlier status, so a failure recorded before it,
    // here E_ABORT, is still there afterwards.
    for (HRESULT hrBefore : {S_OK, S_FALSE, E_ABORT}) {
        HRESULT hr = hrBefore;
        auto* p = new (std::nothrow) CDefaultClock(nullptr, &hr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(hr, hrBefore);
        // Deleted directly, since no reference was ever taken on the object.
        delete p;
    }
    // A null status pointer is accepted, and the clock still starts its advise thread.
    auto* p = new (std::nothrow) CDefaultClock(nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->AdviseThreadId(), 0u);
    delete p;
}

TEST_F(ClockLifetimeTest, GivenScheduleIsDrivenByItsOwnerAndOutlivesTheClock) {
    CAMSchedule* pSched = new (std::nothrow) CAMSchedule();
    ASSERT_NE(pSched, nullptr);
    ASSERT_TRUE(pSched->IsValid());
    const int cThreadsBefore = ThreadsOfThisProcess();
    CFakeTimeClock* pImpl = nullptr;
    IReferenceClock* pClock = MakeClock(&pImpl, pSched);
    ASSERT_NE(pClock, nullptr);
    EXPECT_EQ(pImpl->AdviseThreadId(), 0u);
    EXPECT_EQ(pImpl->InitResult(), S_OK);
    EXPECT_EQ(ThreadsOfThisProcess(), cThreadsBefore);
    EXPECT_EQ(pImpl->GetSchedule(), pSched);

    Handle ev(NewEvent());
    DWORD_PTR cookie = 0;
    ASSERT_EQ(pClock->AdviseTime(kSecond, 0, ev.ev(), &cookie), S_OK);
    // With no advise thread, this event is how the schedule's owner learns that an earlier time
    // was added and Advise has to be called sooner.
    EXPECT_TRUE(IsSignalled(pSched->GetEvent())) << "the owner was not told of the earlier time";
    EXPECT_EQ(pSched->GetNextAdviseTime(), kSecond);
    // Advise takes the current time, serves what is due and returns the next due time. One unit
    // early it fires nothing and returns kSecond; at kSecond it sets the event and returns
    // MAX_TIME, meaning nothing is left.
    EXPECT_EQ(pSched->Advise(kSecond - 1), kSecond);
    EXPECT_FALSE(IsSignalled(ev.get()));
    EXPECT_EQ(pSched->Advise(kSecond), MAX_TIME);
    EXPECT_TRUE(IsSignalled(ev.get()));

    // Left pending on purpose: the count after the clock's release shows that the clock neither
    // frees nor empties a schedule it was given.
    ASSERT_EQ(pClock->AdviseTime(2 * kSecond, 0, ev.ev(), &cookie), S_OK);
    EXPECT_EQ(pClock->Release(), 0u);
    EXPECT_EQ(pSched->GetAdviseCount(), 1u);
    delete pSched;
}

// The schedule on its own: catching up, a full semaphore, the end of time.
TEST(AdviseSchedule, PeriodicEdgeCases) {
    const LONG cObjects = CBaseObject::ObjectsActive();
    {
        CAMSchedule sched;
        ASSERT_TRUE(sched.IsValid());
        Handle semSmall(NewSemaphore(2));
        Handle semEnd(NewSemaphore());
        Handle ev(NewEvent());
        DWORD_PTR c1 = 0, c2 = 0, c3 = 0;
        // The second argument is the period; 0, as for the event below, makes a one-shot. This
        // packet falls due at 1000, 1100, 1200 and so on.
        ASSERT_EQ(sched.AddAdvisePacket(1000, 100, semSmall.get(), &c1), S_OK);
        ASSERT_EQ(sched.AddAdvisePacket(MAX_TIME - 10, 7, semEnd.get(), &c2), S_OK);
        ASSERT_EQ(sched.AddAdvisePacket(5000, 0, ev.get(), &c3), S_OK);
        EXPECT_EQ(sched.GetAdviseCount(), 3u);
        EXPECT_TRUE(c1 != c2 && c2 != c3 && c1 != c3);

        // Ten periods at once overflow a semaphore of maximum 2: one still arrives,
        // and the next time stays on the grid.
        EXPECT_EQ(sched.Advise(1950), 2000);
        EXPECT_EQ(Drain(semSmall.get()), 1);
        EXPECT_EQ(sched.Advise(2000), 2100);
        EXPECT_EQ(Drain(semSmall.get()), 1);
        // A late call does not move the grid: the release due at 2100 is made at 2150, and the
        // next is 2200, not 2250.
        EXPECT_EQ(sched.Advise(2150), 2200);
        EXPECT_EQ(Drain(semSmall.get()), 1);
        EXPECT_EQ(sched.Unadvise(c1), S_OK);
        EXPECT_EQ(sched.Advise(4999), 5000);
        EXPECT_EQ(sched.Advise(5000), MAX_TIME - 10);
        EXPECT_TRUE(IsSignalled(ev.get()));

        // A period whose next time would pass MAX_TIME ends the request.
        EXPECT_EQ(sched.Advise(MAX_TIME - 10), MAX_TIME - 3);
        EXPECT_EQ(Drain(semEnd.get()), 1);
        EXPECT_EQ(sched.Advise(MAX_TIME - 3), MAX_TIME);
        EXPECT_EQ(Drain(semEnd.get()), 1);
        EXPECT_EQ(sched.GetAdviseCount(), 0u);
        EXPECT_EQ(sched.Unadvise(c2), S_FALSE);

        DWORD_PTR cookie = kPoisonCookie;
        EXPECT_EQ(sched.AddAdvisePacket(1, 0, nullptr, &cookie), E_INVALIDARG);
        EXPECT_EQ(cookie, 0u);
        EXPECT_EQ(sched.AddAdvisePacket(1, 0, ev.get(), nullptr), E_POINTER);
        // Packets still pending are freed with the schedule.
        EXPECT_EQ(sched.AddAdvisePacket(1 << 30, 0, ev.get(), &cookie), S_OK);
    }
    EXPECT_EQ(CBaseObject::ObjectsActive(), cObjects);
}

// ---------------------------------------------------------------------------
// IReferenceClockTimerControl

using ClockTimerControlTest = ClockTest;

TEST_F(ClockTimerControlTest, RequestsWholeMillisecondsWithinTheTimersRange) {
    MakeFake();
    ComPtr<IReferenceClockTimerControl> timer;
    ASSERT_EQ(m_pClock->QueryInterface(__uuidof(IReferenceClockTimerControl), &timer), S_OK);
    IReferenceClockTimerControl* const pTimer = timer.Get();
    TIMECAPS tc = {};
    ASSERT_EQ(timeGetDevCaps(&tc, sizeof(tc)), static_cast<MMRESULT>(TIMERR_NOERROR));
    const REFERENCE_TIME rtMin = static_cast<REFERENCE_TIME>(tc.wPeriodMin) * kMs;
    // Cuts down to whole milliseconds, then raises the result to the device's minimum. With a
    // minimum of 1 ms, 25000 becomes 20000, and 5000 is cut to 0 and raised to 10000.
    auto clampMs = [&](REFERENCE_TIME rt) { return rt / kMs * kMs < rtMin ? rtMin : rt / kMs * kMs; };

    REFERENCE_TIME rt = -1;
    EXPECT_EQ(pTimer->GetDefaultTimerResolution(&rt), S_OK);
    EXPECT_EQ(rt, 0) << "a clock asks for no period until told to";

    // The rows build on each other. The rejected -1 has to leave the 16 ms of the row before in
    // force, and the second 0 clears a request that is already cleared.
    struct Case {
        REFERENCE_TIME rtSet;
        HRESULT hr;
        REFERENCE_TIME rtGet;
    } cases[] = {
        {0, S_OK, 0},
        {25000, S_OK, clampMs(25000)},
        {kMs / 2, S_OK, clampMs(kMs / 2)},
        {16 * kMs, S_OK, clampMs(16 * kMs)},
        {-1, E_INVALIDARG, clampMs(16 * kMs)},
        {0, S_OK, 0},
        {0, S_OK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rtSet);
        EXPECT_EQ(pTimer->SetDefaultTimerResolution(c.rtSet), c.hr);
        rt = -1;
        EXPECT_EQ(pTimer->GetDefaultTimerResolution(&rt), S_OK);
        EXPECT_EQ(rt, c.rtGet);
    }
    EXPECT_EQ(pTimer->GetDefaultTimerResolution(nullptr), E_POINTER);
}

// ---------------------------------------------------------------------------
// COM identities and aggregation

using ClockComTest = ClockTest;

TEST_F(ClockComTest, AnswersItsTwoInterfacesAndNoOthers) {
    MakeFake();
    CHECK_INTERFACES(
        m_pClock, {IID_IUnknown, IID_IReferenceClock, __uuidof(IReferenceClockTimerControl)},
        {IID_IBaseFilter, IID_IMediaFilter, IID_IPersist, IID_IReferenceClock2, IID_IMediaSeeking});
    EXPECT_EQ(m_pClock->QueryInterface(IID_IReferenceClock, nullptr), E_POINTER);
    IUnknown* pUnk = nullptr;
    ASSERT_EQ(m_pClock->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnk)), S_OK);
    // A clock that is not aggregated has its non-delegating interface as its COM identity. The
    // cast works because both interfaces have the same three methods in the same order.
    EXPECT_EQ(pUnk, reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(m_pFake)));
    // The fixture's reference and pUnk already make two, so this is the third.
    EXPECT_EQ(m_pClock->AddRef(), 3u);
    EXPECT_EQ(m_pClock->Release(), 2u);
    pUnk->Release();
}

// An outer object that aggregates a clock and exposes its interfaces.
class COuter final : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        // Asks the inner object's non-delegating query; the ordinary one would come straight back
        // here. Other interfaces of the clock stay hidden, which the timer control check relies
        // on.
        if (riid == IID_IReferenceClock && m_pInner != nullptr) {
            return m_pInner->NonDelegatingQueryInterface(riid, ppv);
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_cRef); }
    // Only counts and deletes nothing, because the object lives on the test's stack.
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--m_cRef); }

    std::atomic<LONG> m_cRef{1};
    INonDelegatingUnknown* m_pInner = nullptr;
};

TEST_F(ClockComTest, AggregatedClockCountsOnItsOuterObject) {
    COuter outer;
    HRESULT hr = S_OK;
    auto* pImpl = new (std::nothrow) CFakeTimeClock(&outer, &hr);
    ASSERT_NE(pImpl, nullptr);
    ASSERT_EQ(hr, S_OK);
    outer.m_pInner = pImpl;
    // The outer object's own hold on the clock, and the only reference counted on the clock
    // itself. It keeps the clock alive until the end of the test.
    pImpl->NonDelegatingAddRef();

    IReferenceClock* pClock = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&pClock)), S_OK);
    EXPECT_EQ(outer.m_cRef.load(), 2);
    EXPECT_EQ(pClock->AddRef(), 3u);
    EXPECT_EQ(outer.m_cRef.load(), 3);
    // Going from 1 to 2 shows that the two references taken through pClock never reached the
    // clock's own count. The release that follows undoes this probe.
    EXPECT_EQ(pImpl->NonDelegatingAddRef(), 2u) << "references on the face count on the outer object only";
    pImpl->NonDelegatingRelease();

    // QueryInterface through the clock goes to the outer object.
    IUnknown* pUnk = nullptr;
    ASSERT_EQ(pClock->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnk)), S_OK);
    EXPECT_EQ(pUnk, static_cast<IUnknown*>(&outer));
    pUnk->Release();
    // Poisoned so that the check below shows the failed query wrote null and did not just leave
    // the pointer alone.
    void* pv = kPoison;
    EXPECT_EQ(pClock->QueryInterface(__uuidof(IReferenceClockTimerControl), &pv), E_NOINTERFACE)
        << "the outer object decides what it exposes";
    EXPECT_EQ(pv, nullptr);

    EXPECT_EQ(pClock->Release(), 2u);
    EXPECT_EQ(pClock->Release(), 1u);
    EXPECT_EQ(outer.m_cRef.load(), 1);
    // Cleared before the clock goes, so that the outer object cannot forward a query to a
    // destroyed one. The last release must then return 0.
    outer.m_pInner = nullptr;
    EXPECT_EQ(pImpl->NonDelegatingRelease(), 0u);
}

}  // namespace
