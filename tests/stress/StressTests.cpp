// Reliability of RVSilenceSourceFilter.dll as hosts use it: rapid state
// changes, many graphs, teardown while streaming, unload, concurrent control
// calls, and arrival against the graph clock (a few seconds here; a minute in
// StressLong, a test of its own that the default run leaves out). Every case
// checks that nothing leaked: handles, threads, the module's objects
// (DllCanUnloadNow).
#include <gtest/gtest.h>

#include <windows.h>
#include <dshow.h>
#include <qedit.h>
#include <tlhelp32.h>

#include "RuvoFilterInterface.h"

#include "Elapsed.h"
#include "GrabberGraph.h"
#include "HandleCount.h"

#include <psapi.h>
#include "PrivateUserKey.h"
#include "Quantile.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const CLSID kClsidSilence = {0x4f1c8a2b, 0x7d3e, 0x4b9a, {0xa1, 0xc6, 0x2e, 0x5d, 0x9b, 0x0f, 0x7c, 0x34}};

using PfnGetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using PfnCanUnloadNow = HRESULT(STDAPICALLTYPE*)();

std::wstring DllPath() {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self, n);
    // build/<arch>/tests/stress/stress_tests.exe -> build/<arch>/filter/
    for (int i = 0; i < 3; ++i) {
        dir = dir.substr(0, dir.find_last_of(L"\\/"));
    }
    return dir + L"\\filter\\RVSilenceSourceFilter.dll";
}

DWORD ThreadCount() {
    const DWORD pid = GetCurrentProcessId();
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) {
        return 0;
    }
    THREADENTRY32 te = {};
    te.dwSize = sizeof(te);
    DWORD count = 0;
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
        if (te.th32OwnerProcessID == pid) {
            ++count;
        }
    }
    CloseHandle(snap);
    return count;
}

DWORD HandleCount() { return ProcessHandleCount(GetCurrentProcess()); }

// Counts samples and checks each against what the filter promises.
class CCheckingSink final : public CSampleCallback {
public:
    STDMETHODIMP SampleCB(double, IMediaSample* s) override {
        REFERENCE_TIME a = 0, b = 0;
        const bool timed = SUCCEEDED(s->GetTime(&a, &b));
        const long len = s->GetActualDataLength();
        const long size = s->GetSize();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!timed || b != a + 100000 || len < 0 || len > size) {
            ++m_bad;
        }
        if (m_count > 0 && timed && a < m_lastStart) {
            ++m_backwards;
        }
        if (timed)
            m_lastStart = a;
        if (m_keepStarts) {
            m_starts.push_back(a);
            m_lengths.push_back(len);
        }
        if (m_pClock) {
            REFERENCE_TIME now = 0;
            m_pClock->GetTime(&now);
            m_arrivals.push_back(now - m_rtRunStart);
        }
        ++m_count;
        m_streamThread.store(GetCurrentThreadId());
        return S_OK;
    }

    void Reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_count = 0;
        m_bad = 0;
        m_backwards = 0;
        m_lastStart = 0;
        m_starts.clear();
        m_lengths.clear();
        m_arrivals.clear();
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

    std::mutex m_mutex;
    size_t m_count = 0;
    size_t m_bad = 0;
    size_t m_backwards = 0;
    REFERENCE_TIME m_lastStart = 0;
    bool m_keepStarts = false;
    std::vector<REFERENCE_TIME> m_starts;
    std::vector<long> m_lengths;
    // With a clock: each sample's arrival in stream time (clock time - m_rtRunStart).
    ComPtr<IReferenceClock> m_pClock;
    REFERENCE_TIME m_rtRunStart = 0;
    std::vector<REFERENCE_TIME> m_arrivals;
    std::atomic<DWORD> m_streamThread{0};  // the thread of the latest sample
};

// filter -> Sample Grabber -> Null Renderer, with the filter from the DLL.
struct Graph : GrabberGraph {
    ComPtr<IBaseFilter> source;

    void Build(IClassFactory* factory, ISampleGrabberCB* sink) {
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, &source), S_OK);
        ASSERT_NO_FATAL_FAILURE(GrabberGraph::Build(source.Get(), L"RV Silence Filter", sink));
    }
    // Runs at a start time of now, not the graph's usual lead of a few hundred
    // ms; `sink`, when given, times each arrival on the graph clock from there.
    HRESULT RunNow(CCheckingSink* sink = nullptr) {
        const HRESULT hr = control->Pause();
        if (FAILED(hr))
            return hr;
        REFERENCE_TIME now = 0;
        ComPtr<IReferenceClock> clock;
        if (SUCCEEDED(mediaFilter->GetSyncSource(&clock)) && clock) {
            clock->GetTime(&now);
        }
        if (sink != nullptr) {
            if (!clock)
                return E_UNEXPECTED;
            std::lock_guard<std::mutex> lock(sink->m_mutex);
            sink->m_pClock = clock;
            sink->m_rtRunStart = now;
        }
        return mediaFilter->Run(now);
    }
    void Release() {
        if (control)
            control->Stop();
        if (grabber)
            grabber->SetCallback(nullptr, 0);
        GrabberGraph::Release();
        source.Reset();
    }
};

// Loads the DLL fresh for each test and checks on the way out that the
// module can unload and that handles and threads are back where they were.
class StressTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Before the DLL's first log message: its log never follows a log test's switch.
        ASSERT_TRUE(UsePrivateUserKey());
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        WarmUpPlatform();
        {
            // GoogleTest starts a watcher thread for the first trace on a thread.
            SCOPED_TRACE("baseline");
        }
        m_threads0 = ThreadCount();
        m_handles0 = HandleCount();
        ASSERT_GT(m_handles0, 0u) << "no way to count this process's handles";
        m_hDll = LoadLibraryW(DllPath().c_str());
        ASSERT_NE(m_hDll, nullptr) << "cannot load the filter DLL";
        auto get = reinterpret_cast<PfnGetClassObject>(
            reinterpret_cast<void*>(GetProcAddress(m_hDll, "DllGetClassObject")));
        m_canUnload = reinterpret_cast<PfnCanUnloadNow>(
            reinterpret_cast<void*>(GetProcAddress(m_hDll, "DllCanUnloadNow")));
        ASSERT_NE(get, nullptr);
        ASSERT_NE(m_canUnload, nullptr);
        ASSERT_EQ(get(kClsidSilence, IID_IClassFactory, &m_factory), S_OK);
    }

    void TearDown() override {
        m_factory.Reset();
        if (m_hDll != nullptr) {
            EXPECT_EQ(m_canUnload(), S_OK) << "objects of the module still alive";
            EXPECT_TRUE(FreeLibrary(m_hDll));
            // The graph's own worker threads wind down asynchronously in Wine.
            WaitFor([&] { return ThreadCount() <= m_threads0; }, 3000);
            EXPECT_LE(ThreadCount(), m_threads0) << "threads left behind";
            EXPECT_LE(HandleCount(), m_handles0 + m_platformAllowance + kHandleSlack) << "handles leaked";
        }
        CoUninitialize();
    }

    // The platform's graph components load their DLLs and caches on first use;
    // do that before the counts are taken.
    static void WarmUpPlatform() {
        static bool done = false;
        if (done)
            return;
        done = true;
        for (int i = 0; i < 2; ++i) {
            ComPtr<IGraphBuilder> g;
            ComPtr<IBaseFilter> s;
            ComPtr<IBaseFilter> n;
            ComPtr<IReferenceClock> c;
            CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, &g);
            CoCreateInstance(kClsidSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, &s);
            CoCreateInstance(kClsidNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, &n);
            CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock, &c);
        }
    }

    template <class F>
    static bool WaitFor(F cond, DWORD ms) {
        const DWORD t0 = GetTickCount();
        while (!cond()) {
            if (GetTickCount() - t0 > ms)
                return false;
            Sleep(10);
        }
        return true;
    }

    // Wine's filter graph manager keeps a handle for every graph ever made; a
    // test that makes n graphs first measures that with n bare graphs and is
    // allowed as much, so only what our filter leaks on top of it counts.
    void AllowForPlatformGraphs(int n) {
        const DWORD before = HandleCount();
        for (int i = 0; i < n; ++i) {
            ComPtr<IGraphBuilder> g;
            CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, &g);
        }
        const DWORD after = HandleCount();
        const DWORD leaked = after > before ? after - before : 0;
        m_handles0 += leaked;           // those are in the count from now on
        m_platformAllowance += leaked;  // and the test's own graphs may cost as much again
    }

    static constexpr DWORD kHandleSlack = 4;  // the platform's lazily made caches
    DWORD m_platformAllowance = 0;
    HMODULE m_hDll = nullptr;
    PfnCanUnloadNow m_canUnload = nullptr;
    ComPtr<IClassFactory> m_factory;
    DWORD m_threads0 = 0;
    DWORD m_handles0 = 0;
};

// Arrival against the graph clock (100 ns units of stream time). The pin sleeps
// whole milliseconds, so a sample may come up to one early; a loaded machine
// delays some, a pace that is off by a fraction of a percent shows as a count
// that runs ahead of or behind the clock.
constexpr REFERENCE_TIME kMs = 10000;
constexpr REFERENCE_TIME kEarlyMargin = 2 * kMs;
constexpr REFERENCE_TIME kLateP99Margin = 40 * kMs;
constexpr long kCountMargin = 2;
// A stream that keeps up has its last start within a period (and a moment of
// scheduling) of the clock; one that stalled is behind by the stall.
constexpr REFERENCE_TIME kStallMargin = 500 * kMs;

// How long Stop takes: the filter sees a stop between sleeps of at most one
// sample period, so nearly every Stop returns within that and Wine's own
// work; a loaded machine delays a few, a fault (a missed wake-up, a wait for
// the next sample or for a timeout) delays many or one for long.
constexpr double kStopP90Ms = 10.0 + 30.0;  // one sample period plus Wine's scheduling
constexpr double kStopP99Ms = 100.0;
constexpr double kStopWorstMs = 1000.0;  // no Stop ever waits for a timeout

void ExpectPromptStops(const std::vector<double>& stopMs) {
    const double p90 = Quantile(stopMs, 0.90);
    const double p99 = Quantile(stopMs, 0.99);
    const double worst = Quantile(stopMs, 1.0);
    std::printf("Stop of %zu: p90 %.1f ms, p99 %.1f ms, worst %.1f ms\n", stopMs.size(), p90, p99, worst);
    EXPECT_LT(p90, kStopP90Ms) << "Stops wait longer than one sample";
    EXPECT_LT(p99, kStopP99Ms);
    EXPECT_LT(worst, kStopWorstMs) << "a Stop waited for a timeout";
}

TEST_F(StressTest, FiveHundredPauseRunStopCycles) {
    AllowForPlatformGraphs(1);
    CCheckingSink sink;
    Graph g;
    ASSERT_NO_FATAL_FAILURE(g.Build(m_factory.Get(), &sink));
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> gap(0, 6);
    std::vector<double> stopMs;
    for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(SUCCEEDED(g.control->Pause())) << "cycle " << i;
        Sleep(static_cast<DWORD>(gap(rng)));
        ASSERT_TRUE(SUCCEEDED(g.control->Run())) << "cycle " << i;
        Sleep(static_cast<DWORD>(gap(rng)));
        const LONGLONG t0 = QpcNow();
        ASSERT_EQ(g.control->Stop(), S_OK) << "cycle " << i;
        stopMs.push_back(MsSince(t0));
    }
    ExpectPromptStops(stopMs);
    EXPECT_EQ(sink.m_bad, 0u);
    g.Release();
}

TEST_F(StressTest, TwoHundredGraphsBuiltRunAndReleased) {
    AllowForPlatformGraphs(200);
    std::vector<double> stopMs;
    for (int i = 0; i < 200; ++i) {
        CCheckingSink sink;
        Graph g;
        ASSERT_NO_FATAL_FAILURE(g.Build(m_factory.Get(), &sink)) << "graph " << i;
        ASSERT_TRUE(SUCCEEDED(g.RunNow())) << "graph " << i;
        WaitFor([&] { return sink.Count() >= 2; }, 1000);
        EXPECT_GE(sink.Count(), 1u) << "graph " << i;
        const LONGLONG t0 = QpcNow();
        EXPECT_EQ(g.control->Stop(), S_OK);
        stopMs.push_back(MsSince(t0));
        EXPECT_EQ(sink.m_bad, 0u);
        g.Release();
    }
    ExpectPromptStops(stopMs);
}

// The process's committed private bytes (Wine leaves PrivateUsage 0 and
// reports them as PagefileUsage), or 0 when they cannot be read.
SIZE_T PrivateBytes() {
    PROCESS_MEMORY_COUNTERS_EX pmc = {};
    pmc.cb = sizeof(pmc);
    return K32GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc),
                                   sizeof(pmc))
               ? (pmc.PrivateUsage != 0 ? pmc.PrivateUsage : pmc.PagefileUsage)
               : 0;
}

// Connect, pause, run, stop and disconnect, 10,000 times in one graph: each
// connection makes a new allocator of the pin's own and each run a worker;
// neither handles nor private bytes may grow once the first thousand have
// settled the platform's caches.
TEST_F(StressTest, TenThousandConnectRunStopCyclesLeaveHandlesAndMemoryFlat) {
    AllowForPlatformGraphs(1);
    CCheckingSink sink;
    Graph g;
    ASSERT_NO_FATAL_FAILURE(g.Build(m_factory.Get(), &sink));
    ComPtr<IFilterGraph2> graph2;
    ASSERT_EQ(g.builder->QueryInterface(IID_IFilterGraph2, &graph2), S_OK);
    ComPtr<IPin> grabberIn = FirstPin(g.grabberFilter.Get(), PINDIR_INPUT);
    ASSERT_TRUE(grabberIn);
    constexpr int kCycles = 10000;
    constexpr int kSettled = 1000;
    DWORD handlesSettled = 0;
    SIZE_T bytesSettled = 0;
    for (int i = 0; i < kCycles; ++i) {
        if (i == kSettled) {
            handlesSettled = HandleCount();
            bytesSettled = PrivateBytes();
        }
        ASSERT_EQ(graph2->Disconnect(g.sourceOut.Get()), S_OK) << "cycle " << i;
        ASSERT_EQ(graph2->Disconnect(grabberIn.Get()), S_OK) << "cycle " << i;
        ASSERT_EQ(graph2->ConnectDirect(g.sourceOut.Get(), grabberIn.Get(), nullptr), S_OK) << "cycle " << i;
        ASSERT_TRUE(SUCCEEDED(g.control->Pause())) << "cycle " << i;
        ASSERT_TRUE(SUCCEEDED(g.control->Run())) << "cycle " << i;
        ASSERT_EQ(g.control->Stop(), S_OK) << "cycle " << i;
    }
    const DWORD handles = HandleCount();
    const SIZE_T bytes = PrivateBytes();
    std::printf("    after %d cycles: %lu handles (%lu after %d), %lu KiB private (%lu KiB after %d)\n",
                kCycles, static_cast<unsigned long>(handles), static_cast<unsigned long>(handlesSettled),
                kSettled, static_cast<unsigned long>(bytes / 1024),
                static_cast<unsigned long>(bytesSettled / 1024), kSettled);
    EXPECT_LE(handles, handlesSettled + kHandleSlack) << "handles grew with the cycles";
    ASSERT_GT(bytesSettled, 0u) << "no way to read the private bytes";
    EXPECT_LE(bytes, bytesSettled + SIZE_T{1024} * 1024) << "memory grew with the cycles";
    EXPECT_EQ(sink.m_bad, 0u);
    grabberIn.Reset();
    graph2.Reset();
    g.Release();
}

// True once the thread `tid` has ended (or is gone altogether).
bool ThreadEnded(DWORD tid) {
    const HANDLE h = OpenThread(SYNCHRONIZE, FALSE, tid);
    if (h == nullptr) {
        return true;
    }
    const bool bEnded = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return bEnded;
}

// The three ways a host tears a streaming filter down. Wine's graph refuses to
// remove a running filter or to disconnect its pin, and the stream goes on;
// releasing the graph stops the filter inside the graph's destructor, which
// ends its stream, disconnects it and lets it go.
TEST_F(StressTest, TeardownWhileStreaming) {
    const struct {
        const char* name;
        HRESULT (*refused)(Graph&, IPin*);  // tried first; null: none
    } ways[] = {
        {"release the graph", nullptr},
        {"remove the filter", [](Graph& g, IPin*) { return g.builder->RemoveFilter(g.source.Get()); }},
        {"disconnect its pin", [](Graph& g, IPin* pOut) { return g.builder->Disconnect(pOut); }},
    };
    AllowForPlatformGraphs(12);
    for (const auto& way : ways) {
        for (int delayMs : {0, 3, 7, 25}) {  // after a delivery: in the sleep, around the next, later
            SCOPED_TRACE(testing::Message() << way.name << ", " << delayMs << " ms after a delivery");
            CCheckingSink sink;
            Graph g;
            ASSERT_NO_FATAL_FAILURE(g.Build(m_factory.Get(), &sink));
            // At a start of now: the graph's usual lead would leave nothing streaming yet.
            ASSERT_TRUE(SUCCEEDED(g.RunNow()));
            ASSERT_TRUE(WaitFor([&] { return sink.Count() >= 2; }, 2000)) << "the stream did not start";
            Sleep(static_cast<DWORD>(delayMs));
            const DWORD tid = sink.m_streamThread.load();
            ASSERT_NE(tid, 0u);
            ComPtr<IPin> out = FirstPin(g.source.Get(), PINDIR_OUTPUT);
            ASSERT_TRUE(out);
            ComPtr<IPin> peer;
            FILTER_STATE state = State_Stopped;
            if (way.refused != nullptr) {
                EXPECT_EQ(way.refused(g, out.Get()), VFW_E_NOT_STOPPED);
                EXPECT_EQ(g.source->GetState(0, &state), S_OK);
                EXPECT_EQ(state, State_Running);
                EXPECT_EQ(out->ConnectedTo(&peer), S_OK);
                peer.Reset();
                const size_t cRefused = sink.Count();
                EXPECT_TRUE(WaitFor([&] { return sink.Count() >= cRefused + 2; }, 2000))
                    << "the stream stalled";
                EXPECT_FALSE(ThreadEnded(tid));
            }

            EXPECT_EQ(g.GrabberGraph::Release(), 0u) << "the graph outlived its last reference";
            EXPECT_TRUE(ThreadEnded(tid)) << "the stream outlived the graph";
            EXPECT_EQ(g.source->GetState(0, &state), S_OK);
            EXPECT_EQ(state, State_Stopped);
            EXPECT_EQ(out->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
            EXPECT_EQ(sink.References(), 0) << "the grabber kept the callback";
            EXPECT_EQ(sink.m_bad, 0u);
            out.Reset();
            EXPECT_EQ(ReleaseLast(g.source), 0u) << "the filter outlived its graph";
        }
    }
}

// The filter's pacing rule: a sample's start is the stream time of the bytes
// delivered before it (bytes x 10^7 / 192,000, truncated), plus one sample
// period for each empty sample before it; each sample is held until the
// stream time reaches its own start. While other threads set lengths from 0
// to far above the buffer, samples of one frame are due every 21 us and
// empty ones every 10 ms: the count says nothing, the rule says everything.
TEST_F(StressTest, ConcurrentControlCallsKeepTheStreamSoundAndPaced) {
    AllowForPlatformGraphs(1);
    CCheckingSink sink;
    sink.m_keepStarts = true;
    Graph g;
    ASSERT_NO_FATAL_FAILURE(g.Build(m_factory.Get(), &sink));
    ASSERT_TRUE(SUCCEEDED(g.RunNow(&sink)));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            ComPtr<IRuvoFilterInterface> ctl;
            g.source->QueryInterface(IID_IRuvoFilterInterface, &ctl);
            if (!ctl)
                return;
            std::mt19937 rng(static_cast<unsigned>(t) * 7919u);
            const ULONG_PTR extremes[] = {0, 1, 240, 480, 960, 134217728, 0xffffffffu};
            while (!stop.load()) {
                const ULONG_PTR v = (rng() % 4 == 0) ? extremes[rng() % 7] : (rng() % 2000);
                ctl->SetParameter(RUVO_PARAM_BUFFER_FRAMES, v, 0);
                Sleep(1);
            }
            ctl->SetParameter(RUVO_PARAM_BUFFER_FRAMES, 480, 0);
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                ComPtr<IUnknown> p;
                g.source->QueryInterface(IID_IReferenceClock, &p);
                g.source->QueryInterface(IID_IRuvoFilterInterface, &p);
            }
        });
    }
    Sleep(1500);
    stop = true;
    for (auto& th : threads)
        th.join();
    // The clock and the run's start were set before Run and stay; the sink's
    // lock is taken only once the graph has stopped, since SampleCB takes it
    // on the streaming thread that Stop waits for.
    REFERENCE_TIME now = 0;
    ASSERT_EQ(sink.m_pClock->GetTime(&now), S_OK);
    const REFERENCE_TIME streamNow = now - sink.m_rtRunStart;
    EXPECT_EQ(g.control->Stop(), S_OK);
    std::lock_guard<std::mutex> lock(sink.m_mutex);
    const size_t n = sink.m_starts.size();
    ASSERT_GE(n, 10u) << "the stream stalled";
    ASSERT_EQ(sink.m_arrivals.size(), n);
    uint64_t bytes = 0;
    REFERENCE_TIME empties = 0;
    std::vector<REFERENCE_TIME> late;
    for (size_t k = 0; k < n; ++k) {
        const REFERENCE_TIME due =
            static_cast<REFERENCE_TIME>(bytes / 192000 * 10000000 + bytes % 192000 * 10000000 / 192000) +
            empties * 100000;
        ASSERT_EQ(sink.m_starts[k], due) << "sample " << k << ": the start does not follow the bytes";
        ASSERT_GE(sink.m_arrivals[k] - sink.m_starts[k], -kEarlyMargin)
            << "sample " << k << " came before its start";
        late.push_back(sink.m_arrivals[k] - sink.m_starts[k]);
        bytes += static_cast<uint64_t>(sink.m_lengths[k]);
        if (sink.m_lengths[k] == 0)
            empties += 1;
    }
    const REFERENCE_TIME p99 = Quantile(late, 0.99);
    std::printf("%zu samples, %llu bytes, %lld empty: lateness p50 %.2f ms, p99 %.2f ms\n", n,
                static_cast<unsigned long long>(bytes), static_cast<long long>(empties),
                static_cast<double>(Quantile(late, 0.5)) / kMs, static_cast<double>(p99) / kMs);
    EXPECT_LE(p99, kLateP99Margin) << "samples are held past their start";
    // A stream that stopped delivering shows as a last start far behind the clock.
    EXPECT_LE(streamNow - sink.m_starts.back(), kStallMargin) << "the stream fell behind the clock";
    EXPECT_EQ(sink.m_bad, 0u) << "a sample declared more than its buffer or a wrong stop time";
    EXPECT_EQ(sink.m_backwards, 0u);
    sink.m_pClock.Reset();
    g.Release();
}

// After the last object goes, the module unloads and nothing of it still runs:
// the filter's clock (with an advise still pending) took its thread with it.
TEST_F(StressTest, UnloadsCleanlyAfterUseWithAnAdvisePending) {
    AllowForPlatformGraphs(1);
    {
        CCheckingSink sink;
        Graph g;
        ASSERT_NO_FATAL_FAILURE(g.Build(m_factory.Get(), &sink));
        ComPtr<IReferenceClock> clock;
        ASSERT_EQ(g.source->QueryInterface(IID_IReferenceClock, &clock), S_OK);
        EXPECT_EQ(g.mediaFilter->SetSyncSource(clock.Get()), S_OK);
        HANDLE sem = CreateSemaphoreW(nullptr, 0, 1000, nullptr);
        REFERENCE_TIME now = 0;
        clock->GetTime(&now);
        DWORD_PTR cookie = 0;
        EXPECT_EQ(clock->AdvisePeriodic(now + 10000, 100000, reinterpret_cast<HSEMAPHORE>(sem), &cookie),
                  S_OK);
        ASSERT_TRUE(SUCCEEDED(g.RunNow()));
        ASSERT_TRUE(WaitFor([&] { return sink.Count() >= 20; }, 3000));
        EXPECT_EQ(WaitForSingleObject(sem, 1000), WAIT_OBJECT_0) << "the advise never fired";
        clock.Reset();
        g.Release();  // the advise is still registered
        CloseHandle(sem);
    }
    m_factory.Reset();
    EXPECT_EQ(m_canUnload(), S_OK);
    const std::wstring path = DllPath();
    EXPECT_TRUE(FreeLibrary(m_hDll));
    m_hDll = nullptr;
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr) << "the DLL is still mapped";
    WaitFor([&] { return ThreadCount() <= m_threads0; }, 3000);
    EXPECT_LE(ThreadCount(), m_threads0) << "a thread of the module outlived it";
    EXPECT_LE(HandleCount(), m_handles0 + m_platformAllowance + kHandleSlack);
}

// Streams for `ms` from a start time of now and compares, on the graph clock,
// each sample's arrival with its start, and the samples due by the clock with
// those delivered.
void ExpectArrivalKeepsToTheGraphClock(IClassFactory* factory, DWORD ms) {
    CCheckingSink sink;
    sink.m_keepStarts = true;
    Graph g;
    ASSERT_NO_FATAL_FAILURE(g.Build(factory, &sink));
    ASSERT_TRUE(SUCCEEDED(g.RunNow(&sink)));
    Sleep(ms);
    // Due: the samples whose start the stream time has reached. One count taken
    // in a moment of scheduling delay says little; the middle of five does.
    std::vector<long> aheadBy;  // delivered - due
    for (int i = 0; i < 5; ++i) {
        {
            std::lock_guard<std::mutex> lock(sink.m_mutex);
            REFERENCE_TIME now = 0;
            sink.m_pClock->GetTime(&now);
            const long due = static_cast<long>((now - sink.m_rtRunStart) / (10 * kMs)) + 1;
            aheadBy.push_back(static_cast<long>(sink.m_count) - due);
        }
        Sleep(97);
    }
    g.control->Stop();
    std::lock_guard<std::mutex> lock(sink.m_mutex);
    const size_t n = sink.m_starts.size();
    ASSERT_GE(n, static_cast<size_t>(ms / 10 / 2)) << "the stream stalled";
    ASSERT_EQ(sink.m_arrivals.size(), n);
    std::vector<REFERENCE_TIME> late;
    for (size_t k = 0; k < n; ++k) {
        ASSERT_EQ(sink.m_starts[k], static_cast<REFERENCE_TIME>(k) * 100000) << "sample " << k;
        ASSERT_GE(sink.m_arrivals[k] - sink.m_starts[k], -kEarlyMargin)
            << "sample " << k << " came before its time";
        late.push_back(sink.m_arrivals[k] - sink.m_starts[k]);
    }
    const REFERENCE_TIME p50 = Quantile(late, 0.50);
    const REFERENCE_TIME p99 = Quantile(late, 0.99);
    const long aheadMid = Quantile(aheadBy, 0.5);
    std::printf(
        "%zu samples: lateness p50 %.2f ms, p99 %.2f ms, max %.2f ms; delivered - due: %ld (of %ld..%ld)\n",
        n, static_cast<double>(p50) / kMs, static_cast<double>(p99) / kMs,
        static_cast<double>(Quantile(late, 1.0)) / kMs, aheadMid, Quantile(aheadBy, 0.0),
        Quantile(aheadBy, 1.0));
    EXPECT_LE(p99, kLateP99Margin) << "samples come late on the graph clock";
    EXPECT_LE(aheadMid, kCountMargin) << "more samples than the clock has made due";
    EXPECT_GE(aheadMid, -kCountMargin) << "fewer samples than the clock has made due";
    EXPECT_EQ(sink.m_bad, 0u);
    EXPECT_EQ(sink.m_backwards, 0u);
    sink.m_pClock.Reset();
    g.Release();
}

TEST_F(StressTest, ArrivalKeepsToTheGraphClockForThreeSeconds) {
    AllowForPlatformGraphs(1);
    ExpectArrivalKeepsToTheGraphClock(m_factory.Get(), 3000);
}

// A minute of it: a test of its own (label "long"), left out of the default run.
using StressLong = StressTest;

TEST_F(StressLong, ArrivalKeepsToTheGraphClockForAMinute) {
    AllowForPlatformGraphs(1);
    ExpectArrivalKeepsToTheGraphClock(m_factory.Get(), 60000);
}

}  // namespace
