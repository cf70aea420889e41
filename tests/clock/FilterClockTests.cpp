// The filter's own clock as its users meet it: through the filter's interfaces, as
// the sync source of Wine's filter graph, and through the probe.
#include "LogTestSupport.h"
#include "RVSilenceSource.h"

#include "ComChecks.h"
#include "GrabberGraph.h"
#include "Pacing.h"
#include "Quantile.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr REFERENCE_TIME kMs = 10000;
constexpr REFERENCE_TIME kSecond = 1000 * kMs;

std::wstring BuildPath(const wchar_t* pwszFromTestDir) {
    const std::wstring relative = logtest::ModuleDirectory() + pwszFromTestDir;
    wchar_t wszFull[MAX_PATH];
    const DWORD cch = GetFullPathNameW(relative.c_str(), MAX_PATH, wszFull, nullptr);
    return cch > 0 && cch < MAX_PATH ? std::wstring(wszFull, cch) : relative;
}

// The built module and probe, in the build tree next to this test's directory.
std::wstring FilterDllPath() { return BuildPath(L"..\\..\\filter\\RVSilenceSourceFilter.dll"); }
std::wstring ProbePath() { return BuildPath(L"..\\..\\tools\\probe\\RVSilenceProbe.exe"); }

std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) {
        s += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return s;
}

// A filter of this test's own copy of the module, held by its controlling IUnknown.
ComPtr<IUnknown> CreateFilter(LPFNGETCLASSOBJECT pfnGetClassObject = &DllGetClassObject) {
    ComPtr<IClassFactory> factory;
    ComPtr<IUnknown> filter;
    if (SUCCEEDED(pfnGetClassObject(CLSID_RVSilenceSource, IID_IClassFactory, &factory))) {
        factory->CreateInstance(nullptr, IID_IUnknown, &filter);
    }
    return filter;
}

// The C++ object behind a filter's controlling IUnknown from this copy of the module.
CRVSilenceSource* FilterObject(IUnknown* pUnk) {
    auto* pNonDelegating = reinterpret_cast<INonDelegatingUnknown*>(pUnk);
    return static_cast<CRVSilenceSource*>(static_cast<CUnknown*>(pNonDelegating));
}

// ---------------------------------------------------------------------------
// Each query for the clock: the same clock, a reference on the filter, a log line

// The log reads its configuration once per module load, and this process's copy
// of the module may already have read it: the case loads the built DLL afresh.
TEST(FilterClockLog, EachQueryGivesTheSameClockAReferenceAndALogLine) {
    logtest::CLogConfig config;  // puts the user's values back at the end
    config.Set({logtest::Dword(L"LogEnable", 1), logtest::Dword(L"LogOutputDebugString", 0)});
    logtest::CTestPipeServer server;
    ASSERT_TRUE(server.Start()) << "the log pipe is served by someone else";

    const std::wstring dll = FilterDllPath();
    const HMODULE hDll = LoadLibraryW(dll.c_str());
    ASSERT_NE(hDll, nullptr) << Narrow(dll) << " error " << GetLastError();
    const auto pfnGetClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(
        reinterpret_cast<void (*)()>(GetProcAddress(hDll, "DllGetClassObject")));
    const auto pfnCanUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(
        reinterpret_cast<void (*)()>(GetProcAddress(hDll, "DllCanUnloadNow")));
    ASSERT_TRUE(pfnGetClassObject != nullptr && pfnCanUnloadNow != nullptr);
    {
        ComPtr<IUnknown> filter = CreateFilter(pfnGetClassObject);
        ASSERT_TRUE(filter);
        // Creation writes its own lines; count from there.
        const size_t cBefore = server.SettledMessages().size();
        ASSERT_GT(cBefore, 0u) << "the log did not reach the pipe";
        const ULONG cRefs = RefCount(filter.Get());

        ComPtr<IReferenceClock> first;
        ComPtr<IReferenceClock> second;
        ASSERT_EQ(filter->QueryInterface(IID_IReferenceClock, &first), S_OK);
        ASSERT_EQ(filter->QueryInterface(IID_IReferenceClock, &second), S_OK);
        EXPECT_EQ(first.Get(), second.Get());
        EXPECT_EQ(RefCount(filter.Get()), cRefs + 2);

        server.WaitForMessages(cBefore + 2);
        const std::vector<logtest::PipeMessage> messages = server.SettledMessages();
        ASSERT_EQ(messages.size(), cBefore + 2);
        for (size_t i = cBefore; i < messages.size(); ++i) {
            const std::string& line = messages[i].text;
            const logtest::LineHead head = logtest::ParseHead(line);
            EXPECT_EQ(head.tid, logtest::Hex(GetCurrentThreadId())) << line;
            EXPECT_EQ(line.substr(head.head.size()),
                      " AudioSrc:: NonDelegatingQueryInterface(IID_IReferenceClock)." +
                          logtest::Suffix(6, "MODULE", "RVSilenceSource", 182));
        }

        first.Reset();
        second.Reset();
        EXPECT_EQ(RefCount(filter.Get()), cRefs);
        EXPECT_EQ(filter.Detach()->Release(), 0u);
    }
    EXPECT_EQ(pfnCanUnloadNow(), S_OK) << "an object of the module outlived its last reference";
    FreeLibrary(hDll);
}

// ---------------------------------------------------------------------------
// The clock's identity and lifetime are the filter's

// While one lives, what its thread deletes is zeroed and kept instead of freed, so
// that a write to an object after its destruction shows (and cannot hit a reused block).
thread_local std::vector<std::pair<void*, size_t>>* t_pQuarantine = nullptr;

class CFreedMemoryWatch {
public:
    CFreedMemoryWatch() {
        m_blocks.reserve(64);
        t_pQuarantine = &m_blocks;
    }
    ~CFreedMemoryWatch() {
        t_pQuarantine = nullptr;
        for (const auto& block : m_blocks) {
            std::free(block.first);
        }
    }
    CFreedMemoryWatch(const CFreedMemoryWatch&) = delete;
    CFreedMemoryWatch& operator=(const CFreedMemoryWatch&) = delete;

    size_t Blocks() const { return m_blocks.size(); }
    // The number of freed blocks written to since they were freed.
    size_t Touched() const {
        size_t c = 0;
        for (const auto& block : m_blocks) {
            const auto* p = static_cast<const unsigned char*>(block.first);
            c += std::any_of(p, p + block.second, [](unsigned char b) { return b != 0; }) ? 1 : 0;
        }
        return c;
    }

private:
    std::vector<std::pair<void*, size_t>> m_blocks;
};

class FilterClockTest : public testing::Test {
protected:
    void SetUp() override {
        m_cObjectsAtStart = CBaseObject::ObjectsActive();
        m_unk = CreateFilter();
        ASSERT_TRUE(m_unk);
        m_filter = QueryAs<IBaseFilter>(m_unk.Get(), IID_IBaseFilter);
        m_clock = QueryAs<IReferenceClock>(m_unk.Get(), IID_IReferenceClock);
        ASSERT_TRUE(m_filter && m_clock);
    }
    void TearDown() override {
        m_clock.Reset();
        m_filter.Reset();
        m_unk.Reset();
        EXPECT_EQ(CBaseObject::ObjectsActive(), m_cObjectsAtStart) << "objects left alive";
    }

    LONG m_cObjectsAtStart = 0;
    ComPtr<IUnknown> m_unk;
    ComPtr<IBaseFilter> m_filter;
    ComPtr<IReferenceClock> m_clock;
};

TEST_F(FilterClockTest, ClockAnswersAsItsFilter) {
    const ULONG cRefs = RefCount(m_unk.Get());
    struct Row {
        const char* label;
        IUnknown* pAsked;
        IID iid;
        HRESULT hr;
        IUnknown* pExpected;  // the face the answer must be
    } rows[] = {
        {"clock: IUnknown", m_clock.Get(), IID_IUnknown, S_OK, m_unk.Get()},
        {"clock: IBaseFilter", m_clock.Get(), IID_IBaseFilter, S_OK, m_filter.Get()},
        {"clock: IReferenceClock", m_clock.Get(), IID_IReferenceClock, S_OK, m_clock.Get()},
        {"clock: IReferenceClockTimerControl", m_clock.Get(), __uuidof(IReferenceClockTimerControl),
         E_NOINTERFACE, nullptr},
        {"filter: IReferenceClockTimerControl", m_filter.Get(), __uuidof(IReferenceClockTimerControl),
         E_NOINTERFACE, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        void* pv = reinterpret_cast<void*>(static_cast<ULONG_PTR>(0xdeadbeef));
        EXPECT_EQ(row.pAsked->QueryInterface(row.iid, &pv), row.hr);
        EXPECT_EQ(pv, static_cast<void*>(row.pExpected));
        if (SUCCEEDED(row.hr) && pv != nullptr) {
            static_cast<IUnknown*>(pv)->Release();
        }
    }
    EXPECT_EQ(RefCount(m_unk.Get()), cRefs);
}

TEST_F(FilterClockTest, LastReleaseThroughTheClockDestroysTheFilter) {
    IReferenceClock* pClock = m_clock.Detach();
    m_filter.Reset();
    m_unk.Reset();
    EXPECT_GT(CBaseObject::ObjectsActive(), m_cObjectsAtStart)
        << "the clock's reference did not hold the filter";
    REFERENCE_TIME t = 0;
    EXPECT_TRUE(SUCCEEDED(pClock->GetTime(&t)));
    EXPECT_EQ(pClock->Release(), 0u);
    EXPECT_EQ(CBaseObject::ObjectsActive(), m_cObjectsAtStart);
}

TEST_F(FilterClockTest, OwnClockAsSyncSourceKeepsTheFilterUntilCleared) {
    ASSERT_EQ(m_filter->SetSyncSource(m_clock.Get()), S_OK);
    ComPtr<IReferenceClock> sync;
    ASSERT_EQ(m_filter->GetSyncSource(&sync), S_OK);
    EXPECT_EQ(sync.Get(), m_clock.Get());
    sync.Reset();

    // From here the filter holds itself through its clock; this pointer holds nothing.
    IBaseFilter* pFilter = m_filter.Get();
    m_clock.Reset();
    m_filter.Reset();
    m_unk.Reset();
    ASSERT_GT(CBaseObject::ObjectsActive(), m_cObjectsAtStart)
        << "the filter died while its clock was in use";
    FILTER_STATE state = State_Running;
    EXPECT_EQ(pFilter->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);

    {
        // The filter goes away inside its own SetSyncSource: nothing may touch it after that.
        CFreedMemoryWatch watch;
        EXPECT_EQ(pFilter->SetSyncSource(nullptr), S_OK);
        EXPECT_EQ(CBaseObject::ObjectsActive(), m_cObjectsAtStart)
            << "clearing the sync source kept the filter";
        EXPECT_GT(watch.Blocks(), 0u);
        EXPECT_EQ(watch.Touched(), 0u) << "the filter was written to after it was freed";
    }
}

// Reads the clock back to back for `ms`; returns how many readings it took.
// Every reading must be at or after the one before, S_OK exactly when it advanced.
int ReadBackToBack(IReferenceClock* pClock, DWORD ms) {
    int cReadings = 0;
    REFERENCE_TIME prev = 0;
    EXPECT_TRUE(SUCCEEDED(pClock->GetTime(&prev)));
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < ms) {
        for (int i = 0; i < 1000; ++i) {
            REFERENCE_TIME t = 0;
            const HRESULT hr = pClock->GetTime(&t);
            ++cReadings;
            if (t < prev) {
                ADD_FAILURE() << "went back from " << prev << " to " << t;
                return cReadings;
            }
            if (hr != (t == prev ? S_FALSE : S_OK)) {
                ADD_FAILURE() << "hr 0x" << std::hex << hr << std::dec << " for " << prev << " -> " << t;
                return cReadings;
            }
            prev = t;
        }
    }
    return cReadings;
}

TEST_F(FilterClockTest, GetTimeNeverGoesBack) {
    EXPECT_EQ(m_clock->GetTime(nullptr), E_POINTER);
    EXPECT_GT(ReadBackToBack(m_clock.Get(), 100), 1000);
}

// Steers the frequency the filter's clock converts its counter by (a protected
// field, reached the way a derived class may): the only way to hold the time
// of a clock that reads the real counter.
class CClockFrequency final : public CPerfCounterClock {
public:
    CClockFrequency() = delete;

    static void Set(IReferenceClock* pClock, LONGLONG frequency) {
        auto* pPerf = static_cast<CPerfCounterClock*>(static_cast<CBaseReferenceClock*>(pClock));
        CAutoLock lock(static_cast<CCritSec*>(pPerf));
        (pPerf->*(&CClockFrequency::m_liFrequency)).QuadPart = frequency;
    }
};

TEST_F(FilterClockTest, GetTimeGivesSFalseWithNoAdvance) {
    LARGE_INTEGER real = {};
    ASSERT_TRUE(QueryPerformanceFrequency(&real));
    // At the highest frequency there is, the time steps once a day of counts:
    // of four readings back to back, at least two repeat the one before.
    CClockFrequency::Set(m_clock.Get(), LLONG_MAX);
    REFERENCE_TIME prev = 0;  // the fresh clock has given no time yet
    int cSame = 0;
    for (int i = 0; i < 4; ++i) {
        REFERENCE_TIME t = -1;
        const HRESULT hr = m_clock->GetTime(&t);
        SCOPED_TRACE(testing::Message() << "reading " << i << ": " << prev << " -> " << t);
        ASSERT_GE(t, prev);
        EXPECT_EQ(hr, t == prev ? S_FALSE : S_OK);
        cSame += i > 0 && t == prev ? 1 : 0;
        prev = t;
    }
    EXPECT_GE(cSame, 2);

    // The real frequency: the time runs, far ahead of the coarse one.
    CClockFrequency::Set(m_clock.Get(), real.QuadPart);
    REFERENCE_TIME t = 0;
    EXPECT_EQ(m_clock->GetTime(&t), S_OK);
    EXPECT_GT(t, prev);
    // The coarse one again: the counter's time is behind what was given, which holds.
    CClockFrequency::Set(m_clock.Get(), LLONG_MAX);
    REFERENCE_TIME held = 0;
    EXPECT_EQ(m_clock->GetTime(&held), S_FALSE);
    EXPECT_EQ(held, t);
    CClockFrequency::Set(m_clock.Get(), real.QuadPart);
}

// ---------------------------------------------------------------------------
// In Wine's filter graph, with the filter's clock as the graph's sync source

struct Arrival {
    REFERENCE_TIME start;   // the sample's start time
    REFERENCE_TIME stream;  // the clock's stream time when the grabber saw it
};

// Keeps the start time and arrival of every sample the grabber sees.
class CArrivals final : public CSampleRecorder<Arrival> {
public:
    // The clock and run start that arrivals are measured on (set before the run).
    void MeasureOn(IReferenceClock* pClock, REFERENCE_TIME rtRunStart) {
        m_pClock = pClock;
        m_rtRunStart = rtRunStart;
    }

protected:
    Arrival Read(IMediaSample* pSample) override {
        REFERENCE_TIME now = 0;
        m_pClock.load()->GetTime(&now);
        Arrival a = {-1, now - m_rtRunStart.load()};
        REFERENCE_TIME stop = 0;
        if (FAILED(pSample->GetTime(&a.start, &stop))) {
            a.start = -1;
        }
        return a;
    }

private:
    std::atomic<IReferenceClock*> m_pClock{nullptr};
    std::atomic<REFERENCE_TIME> m_rtRunStart{0};
};

class FilterClockGraphTest : public FilterClockTest {
protected:
    void SetUp() override {
        FilterClockTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_NO_FATAL_FAILURE(Build());
    }
    void TearDown() override {
        if (m_graph.control) {
            m_graph.control->Stop();
        }
        if (m_graph.grabber) {
            m_graph.grabber->SetCallback(nullptr, 0);
        }
        m_graph.Release();
        EXPECT_EQ(m_arrivals.References(), 0) << "the grabber kept the callback";
        FilterClockTest::TearDown();
    }

    void Build() {
        ASSERT_NO_FATAL_FAILURE(m_graph.Build(m_filter.Get(), L"RV Silence Filter", &m_arrivals));
        ASSERT_EQ(m_graph.mediaFilter->SetSyncSource(m_clock.Get()), S_OK);
    }

    // Runs the graph from a start time of its own on the filter's clock, so that
    // stream time on that clock is known exactly.
    void Run() {
        ASSERT_TRUE(SUCCEEDED(m_graph.control->Pause()));
        ASSERT_TRUE(SUCCEEDED(m_clock->GetTime(&m_rtRunStart)));
        m_rtRunStart += 20 * kMs;
        m_arrivals.MeasureOn(m_clock.Get(), m_rtRunStart);
        ASSERT_TRUE(SUCCEEDED(m_graph.mediaFilter->Run(m_rtRunStart)));
    }

    REFERENCE_TIME StreamNow() {
        REFERENCE_TIME t = 0;
        m_clock->GetTime(&t);
        return t - m_rtRunStart;
    }

    CArrivals m_arrivals;
    GrabberGraph m_graph;
    REFERENCE_TIME m_rtRunStart = 0;
};

TEST_F(FilterClockGraphTest, PinPacesAgainstTheFiltersClock) {
    ComPtr<IReferenceClock> sync;
    ASSERT_EQ(m_graph.mediaFilter->GetSyncSource(&sync), S_OK);
    EXPECT_EQ(sync.Get(), m_clock.Get());
    ComPtr<IReferenceClock> pinClock;
    ASSERT_EQ(FilterObject(m_unk.Get())->GetClockForStreaming(&pinClock), S_OK);
    EXPECT_EQ(pinClock.Get(), m_clock.Get()) << "the pin would read another clock";
    pinClock.Reset();

    ASSERT_NO_FATAL_FAILURE(Run());
    Sleep(600);
    // Sample k is due at k * 10 ms: all that are due by now, and no more.
    const long aheadMid = pacing::MiddleOfReadings(5, 97, [&] {
        const long delivered = static_cast<long>(m_arrivals.Count());
        return delivered - static_cast<long>(StreamNow() / (10 * kMs) + 1);
    });
    const std::vector<Arrival> arrivals = m_arrivals.Snapshot();
    ASSERT_EQ(m_graph.control->Stop(), S_OK);

    ASSERT_GE(arrivals.size(), 50u) << "the stream stalled";
    pacing::ExpectCountKeepsToTheClock(aheadMid);
    std::vector<LONGLONG> late;
    for (size_t k = 0; k < arrivals.size(); ++k) {
        ASSERT_EQ(arrivals[k].start, static_cast<REFERENCE_TIME>(k) * 10 * kMs) << "sample " << k;
        late.push_back(arrivals[k].stream - arrivals[k].start);
    }
    pacing::ExpectOnTime(late, 3 * kMs);
}

// One tick of the system clock located on the filter's clock.
struct Tick {
    REFERENCE_TIME sys = 0;    // the system clock's new value
    REFERENCE_TIME perf = 0;   // the filter's clock at that moment: the middle of the bracket
    REFERENCE_TIME width = 0;  // the bracket on the filter's clock that holds the tick
    REFERENCE_TIME step = 0;   // how far the system clock moved at the tick
};

// Waits for the system clock to tick over, `cTicks` times, and returns the tick
// most tightly bracketed by readings of the filter's clock.
bool TightestTick(IReferenceClock* pSys, IReferenceClock* pPerf, int cTicks, Tick* pBest) {
    struct Reading {
        REFERENCE_TIME perfBefore, sys, perfAfter;
    };
    auto read = [&] {
        Reading r;
        pPerf->GetTime(&r.perfBefore);
        pSys->GetTime(&r.sys);
        pPerf->GetTime(&r.perfAfter);
        return r;
    };
    pBest->width = MAX_TIME;
    Reading prev = read();
    const DWORD start = GetTickCount();
    for (int c = 0; c < cTicks;) {
        if (GetTickCount() - start > 500) {
            return false;
        }
        const Reading r = read();
        if (r.sys != prev.sys) {
            // The tick came after the previous system reading and before this one.
            const REFERENCE_TIME width = r.perfAfter - prev.perfBefore;
            if (width < pBest->width) {
                *pBest = {r.sys, prev.perfBefore + width / 2, width, r.sys - prev.sys};
            }
            ++c;
        }
        prev = r;
    }
    return true;
}

// The rate is compared at two ticks of the system clock about 2 s apart, each
// located on the filter's clock between a reading just before and one just after
// the system clock changed value. A tick is the moment the system clock's value
// becomes exact, so its millisecond resolution costs nothing; what remains is the
// bracket's width (a few microseconds, the tightest of several ticks taken),
// i.e. a few ppm over 2 s, well inside the 100 ppm allowed. The graph streams
// meanwhile, so the clock is measured at its real work.
TEST_F(FilterClockGraphTest, RunsAtTheSystemClocksRate) {
    ComPtr<IReferenceClock> system;
    ASSERT_EQ(
        CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock, &system),
        S_OK);
    ASSERT_NO_FATAL_FAILURE(Run());

    Tick first;
    Tick last;
    ASSERT_TRUE(TightestTick(system.Get(), m_clock.Get(), 5, &first)) << "the system clock does not tick";
    REFERENCE_TIME now = 0;
    m_clock->GetTime(&now);
    Sleep(static_cast<DWORD>(std::max<REFERENCE_TIME>(0, first.perf + 2 * kSecond - now) / kMs));
    ASSERT_TRUE(TightestTick(system.Get(), m_clock.Get(), 5, &last)) << "the system clock does not tick";
    EXPECT_FALSE(m_arrivals.Snapshot().empty()) << "the graph did not stream meanwhile";

    const double sysSpan = static_cast<double>(last.sys - first.sys);
    const double perfSpan = static_cast<double>(last.perf - first.perf);
    ASSERT_GE(sysSpan, 1.9 * kSecond);
    const double ppm = (perfSpan - sysSpan) / sysSpan * 1e6;
    const double uncertainty = static_cast<double>(first.width + last.width) / 2 / sysSpan * 1e6;
    std::printf(
        "filter clock against the system clock over %.3f s: %+.2f ppm (+/- %.2f ppm; "
        "system clock steps of %.1f ms)\n",
        sysSpan / kSecond, ppm, uncertainty, static_cast<double>(last.step) / kMs);
    EXPECT_LE(uncertainty, 20.0) << "the ticks could not be located closely enough";
    EXPECT_LE(ppm, 100.0);
    EXPECT_GE(ppm, -100.0);
}

TEST_F(FilterClockGraphTest, AdviseTimeFiresOnTime) {
    ASSERT_NO_FATAL_FAILURE(Run());
    HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(hEvent, nullptr);
    // As a renderer asks: the run's start plus a stream time a little ahead. Never
    // early; within a few ms mostly, and a loaded machine delays the odd wake-up
    // (two: the clock's thread and this one). A wait rounded to a timer tick or
    // a period is late every time; a wake-up lost to a timeout, by seconds.
    std::vector<REFERENCE_TIME> late;
    for (int i = 0; i < 30; ++i) {
        const REFERENCE_TIME ahead = i % 10 == 9 ? 100 * kMs : 15 * kMs;
        SCOPED_TRACE(testing::Message() << "ahead " << ahead / kMs << " ms, advise " << late.size());
        ResetEvent(hEvent);
        const REFERENCE_TIME due = StreamNow() + ahead;
        DWORD_PTR cookie = 0;
        ASSERT_EQ(m_clock->AdviseTime(m_rtRunStart, due, reinterpret_cast<HEVENT>(hEvent), &cookie), S_OK);
        EXPECT_NE(cookie, 0u);
        ASSERT_EQ(WaitForSingleObject(hEvent, 2000), WAIT_OBJECT_0);
        const REFERENCE_TIME fired = StreamNow();
        EXPECT_GE(fired, due) << "fired before its time";
        late.push_back(fired - due);
    }
    CloseHandle(hEvent);
    std::printf("advise lateness: p50 %.2f ms, p90 %.2f ms, max %.2f ms\n",
                static_cast<double>(Quantile(late, 0.5)) / kMs,
                static_cast<double>(Quantile(late, 0.9)) / kMs,
                static_cast<double>(Quantile(late, 1.0)) / kMs);
    EXPECT_LE(Quantile(late, 0.5), 8 * kMs) << "fired late";
    EXPECT_LE(Quantile(late, 0.9), 20 * kMs) << "fired late";
    EXPECT_LE(Quantile(late, 1.0), 1000 * kMs) << "a wake-up was lost";
}

// ---------------------------------------------------------------------------
// The probe reports the clock it ran on

TEST(FilterClockProbe, ReportsTheClockItRanOn) {
    struct Row {
        const wchar_t* clock;
        bool ok;
        std::vector<const char*> lines;
    } rows[] = {
        {L"filter", true, {"clock      : filter", "result     : OK"}},
        {L"none", false, {"clock      : none", "errors     : 1: EC_ERRORABORT", "result     : PROBLEM"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Narrow(row.clock));
        logtest::CChildProcess probe;
        ASSERT_TRUE(probe.Start(L"\"" + ProbePath() + L"\" --clock " + row.clock +
                                    L" --seconds 1 --quiet --dll \"" + FilterDllPath() + L"\"",
                                CREATE_NO_WINDOW))
            << Narrow(ProbePath());
        const long rc = probe.Wait(30000);
        // The last line may still be on its way through the pipe when the process has ended.
        for (const DWORD start = GetTickCount();
             probe.Out().find("result     : ") == std::string::npos && GetTickCount() - start < 2000;) {
            Sleep(10);
        }
        const std::string out = probe.Out() + probe.Err();
        ASSERT_NE(rc, -1) << "the probe did not end\n" << out;
        EXPECT_EQ(rc == 0, row.ok) << "exit code " << rc << "\n" << out;
        for (const char* pszLine : row.lines) {
            EXPECT_NE(out.find(pszLine), std::string::npos) << pszLine << " missing in\n" << out;
        }
    }
}

}  // namespace

// Every delete of this process comes here (the runtime is linked statically), so
// that CFreedMemoryWatch can keep what its thread frees.
void operator delete(void* p) noexcept {
    if (p == nullptr) {
        return;
    }
    if (t_pQuarantine != nullptr) {
        const size_t cb = _msize(p);
        std::memset(p, 0, cb);
        // The list's own growth frees its old buffer the ordinary way.
        auto* pList = std::exchange(t_pQuarantine, nullptr);
        pList->emplace_back(p, cb);
        t_pQuarantine = pList;
        return;
    }
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
