// Reliability of RVSilenceSourceFilter.dll as hosts use it: rapid state
// changes, many graphs, teardown while streaming, unload, concurrent control
// calls and a long run. Every case checks that nothing leaked: handles,
// threads, the module's objects (DllCanUnloadNow).
#include <gtest/gtest.h>

#include <windows.h>
#include <dshow.h>
#include <qedit.h>
#include <tlhelp32.h>

#include "RuvoFilterInterface.h"

#include "GrabberGraph.h"

#include <atomic>
#include <chrono>
#include <cstdint>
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

// GetProcessHandleCount where the platform answers it (Wine's reports 0);
// else this process's entries in the system handle table.
DWORD HandleCount() {
    DWORD n = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &n) && n != 0) {
        return n;
    }
    struct Entry {
        ULONG pid;
        BYTE type;
        BYTE flags;
        USHORT handle;
        PVOID object;
        ACCESS_MASK access;
    };
    using PfnQuery = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
    auto query = reinterpret_cast<PfnQuery>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) return 0;
    std::vector<BYTE> buf(1 << 20);
    LONG status;
    while ((status = query(16 /* SystemHandleInformation */, buf.data(), static_cast<ULONG>(buf.size()), nullptr)) ==
           static_cast<LONG>(0xC0000004L) /* STATUS_INFO_LENGTH_MISMATCH */) {
        buf.resize(buf.size() * 2);
    }
    if (status != 0) return 0;
    const ULONG count = *reinterpret_cast<const ULONG*>(buf.data());
    const auto* entries = reinterpret_cast<const Entry*>(buf.data() + sizeof(ULONG_PTR));
    const DWORD pid = GetCurrentProcessId();
    for (ULONG i = 0; i < count; ++i) {
        if (entries[i].pid == pid) ++n;
    }
    return n;
}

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
        if (timed) m_lastStart = a;
        if (m_keepStarts) m_starts.push_back(a);
        ++m_count;
        return S_OK;
    }

    void Reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_count = 0;
        m_bad = 0;
        m_backwards = 0;
        m_lastStart = 0;
        m_starts.clear();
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
};

// filter -> Sample Grabber -> Null Renderer, with the filter from the DLL.
struct Graph : GrabberGraph {
    ComPtr<IBaseFilter> source;

    void Build(IClassFactory* factory, ISampleGrabberCB* sink) {
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, source.put_void()), S_OK);
        ASSERT_NO_FATAL_FAILURE(GrabberGraph::Build(source.get(), L"RV Silence Filter", sink));
    }
    // Runs at a start time of now, not the graph's usual lead of a few hundred ms.
    HRESULT RunNow() {
        const HRESULT hr = control->Pause();
        if (FAILED(hr)) return hr;
        REFERENCE_TIME now = 0;
        ComPtr<IReferenceClock> clock;
        if (SUCCEEDED(mediaFilter->GetSyncSource(clock.put())) && clock) {
            clock->GetTime(&now);
        }
        return mediaFilter->Run(now);
    }
    void Release() {
        if (control) control->Stop();
        if (grabber) grabber->SetCallback(nullptr, 0);
        GrabberGraph::Release();
        source.Reset();
    }
};

// Loads the DLL fresh for each test and checks on the way out that the
// module can unload and that handles and threads are back where they were.
class StressTest : public ::testing::Test {
protected:
    void SetUp() override {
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
        auto get = reinterpret_cast<PfnGetClassObject>(reinterpret_cast<void*>(GetProcAddress(m_hDll, "DllGetClassObject")));
        m_canUnload = reinterpret_cast<PfnCanUnloadNow>(reinterpret_cast<void*>(GetProcAddress(m_hDll, "DllCanUnloadNow")));
        ASSERT_NE(get, nullptr);
        ASSERT_NE(m_canUnload, nullptr);
        ASSERT_EQ(get(kClsidSilence, IID_IClassFactory, reinterpret_cast<void**>(&m_factory)), S_OK);
    }

    void TearDown() override {
        if (m_factory) m_factory->Release();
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
        if (done) return;
        done = true;
        for (int i = 0; i < 2; ++i) {
            IGraphBuilder* g = nullptr;
            IBaseFilter* s = nullptr;
            IBaseFilter* n = nullptr;
            IReferenceClock* c = nullptr;
            CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, reinterpret_cast<void**>(&g));
            CoCreateInstance(kClsidSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&s));
            CoCreateInstance(kClsidNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&n));
            CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock, reinterpret_cast<void**>(&c));
            for (IUnknown* u : {static_cast<IUnknown*>(g), static_cast<IUnknown*>(s), static_cast<IUnknown*>(n), static_cast<IUnknown*>(c)})
                if (u) u->Release();
        }
    }

    template <class F>
    static bool WaitFor(F cond, DWORD ms) {
        const DWORD t0 = GetTickCount();
        while (!cond()) {
            if (GetTickCount() - t0 > ms) return false;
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
            IGraphBuilder* g = nullptr;
            if (SUCCEEDED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                           reinterpret_cast<void**>(&g)))) {
                g->Release();
            }
        }
        const DWORD after = HandleCount();
        const DWORD leaked = after > before ? after - before : 0;
        m_handles0 += leaked;        // those are in the count from now on
        m_platformAllowance += leaked;  // and the test's own graphs may cost as much again
    }

    static constexpr DWORD kHandleSlack = 4;  // the platform's lazily made caches
    DWORD m_platformAllowance = 0;
    HMODULE m_hDll = nullptr;
    PfnCanUnloadNow m_canUnload = nullptr;
    IClassFactory* m_factory = nullptr;
    DWORD m_threads0 = 0;
    DWORD m_handles0 = 0;
};

double MsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

constexpr double kStopMarginMs = 10.0 + 60.0;  // one sample period plus a margin for Wine's scheduling

TEST_F(StressTest, FiveHundredPauseRunStopCycles) {
    AllowForPlatformGraphs(1);
    CCheckingSink sink;
    Graph g;
    ASSERT_NO_FATAL_FAILURE(g.Build(m_factory, &sink));
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> gap(0, 6);
    double worstStopMs = 0;
    for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(SUCCEEDED(g.control->Pause())) << "cycle " << i;
        Sleep(static_cast<DWORD>(gap(rng)));
        ASSERT_TRUE(SUCCEEDED(g.control->Run())) << "cycle " << i;
        Sleep(static_cast<DWORD>(gap(rng)));
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(g.control->Stop(), S_OK) << "cycle " << i;
        worstStopMs = std::max(worstStopMs, MsSince(t0));
    }
    EXPECT_LT(worstStopMs, kStopMarginMs) << "a Stop waited longer than one sample";
    EXPECT_EQ(sink.m_bad, 0u);
    g.Release();
}

TEST_F(StressTest, TwoHundredGraphsBuiltRunAndReleased) {
    AllowForPlatformGraphs(200);
    for (int i = 0; i < 200; ++i) {
        CCheckingSink sink;
        Graph g;
        ASSERT_NO_FATAL_FAILURE(g.Build(m_factory, &sink)) << "graph " << i;
        ASSERT_TRUE(SUCCEEDED(g.RunNow())) << "graph " << i;
        WaitFor([&] { return sink.Count() >= 2; }, 1000);
        EXPECT_GE(sink.Count(), 1u) << "graph " << i;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(g.control->Stop(), S_OK);
        EXPECT_LT(MsSince(t0), kStopMarginMs) << "graph " << i;
        EXPECT_EQ(sink.m_bad, 0u);
        g.Release();
    }
}

// The three ways a host tears a streaming filter down.
TEST_F(StressTest, TeardownWhileStreaming) {
    enum class How { ReleaseGraph, RemoveFilter, Disconnect };
    AllowForPlatformGraphs(12);
    for (How how : {How::ReleaseGraph, How::RemoveFilter, How::Disconnect}) {
        for (int delayMs : {0, 3, 7, 25}) {  // in the sleep, around delivery, later
            SCOPED_TRACE(testing::Message() << "how " << static_cast<int>(how) << " delay " << delayMs);
            CCheckingSink sink;
            Graph g;
            ASSERT_NO_FATAL_FAILURE(g.Build(m_factory, &sink));
            ASSERT_TRUE(SUCCEEDED(g.control->Run()));
            Sleep(static_cast<DWORD>(delayMs));
            if (how == How::RemoveFilter) {
                // The graph may refuse while running; either way nothing breaks.
                const HRESULT hr = g.builder->RemoveFilter(g.source.get());
                EXPECT_TRUE(SUCCEEDED(hr) || hr == VFW_E_NOT_STOPPED) << std::hex << hr;
            } else if (how == How::Disconnect) {
                const ComPtr<IPin> out = FirstPin(g.source.get(), PINDIR_OUTPUT);
                ASSERT_TRUE(out);
                // A running pin refuses; the graph's own Disconnect must not hang or crash.
                const HRESULT hr = g.builder->Disconnect(out.get());
                EXPECT_TRUE(hr == VFW_E_NOT_STOPPED || SUCCEEDED(hr)) << std::hex << hr;
            }
            // Releasing the graph while it still runs stops it inside its destructor.
            if (g.grabber) g.grabber->SetCallback(nullptr, 0);
            g.GrabberGraph::Release();
            EXPECT_EQ(g.source.ReleaseLast(), 0u) << "the filter outlived its graph";
        }
    }
}

TEST_F(StressTest, ConcurrentControlCallsKeepTheStreamSoundAndPaced) {
    AllowForPlatformGraphs(1);
    CCheckingSink sink;
    Graph g;
    ASSERT_NO_FATAL_FAILURE(g.Build(m_factory, &sink));
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            IRuvoFilterInterface* ctl = nullptr;
            g.source->QueryInterface(IID_IRuvoFilterInterface, reinterpret_cast<void**>(&ctl));
            if (ctl == nullptr) return;
            std::mt19937 rng(static_cast<unsigned>(t) * 7919u);
            const ULONG_PTR extremes[] = {0, 1, 240, 480, 960, 134217728, 0xffffffffu};
            while (!stop.load()) {
                const ULONG_PTR v = (rng() % 4 == 0) ? extremes[rng() % 7] : (rng() % 2000);
                ctl->SetParameter(RUVO_PARAM_BUFFER_FRAMES, v, 0);
                Sleep(1);
            }
            ctl->SetParameter(RUVO_PARAM_BUFFER_FRAMES, 480, 0);
            ctl->Release();
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                IUnknown* p = nullptr;
                if (SUCCEEDED(g.source->QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&p)))) p->Release();
                if (SUCCEEDED(g.source->QueryInterface(IID_IRuvoFilterInterface, reinterpret_cast<void**>(&p)))) p->Release();
            }
        });
    }
    const auto t0 = std::chrono::steady_clock::now();
    Sleep(1500);
    stop = true;
    for (auto& th : threads) th.join();
    const double seconds = MsSince(t0) / 1000.0;
    const size_t n = sink.Count();
    // Paced: one sample per 10 ms whatever the length (0 included), never a flood.
    EXPECT_GT(n, static_cast<size_t>(seconds * 100 * 0.6));
    EXPECT_LT(n, static_cast<size_t>(seconds * 100 * 1.4) + 10);
    EXPECT_EQ(sink.m_bad, 0u) << "a sample declared more than its buffer or a wrong stop time";
    g.Release();
}

// After the last object goes, the module unloads and nothing of it still runs:
// the filter's clock (with an advise still pending) took its thread with it.
TEST_F(StressTest, UnloadsCleanlyAfterUseWithAnAdvisePending) {
    AllowForPlatformGraphs(1);
    {
        CCheckingSink sink;
        Graph g;
        ASSERT_NO_FATAL_FAILURE(g.Build(m_factory, &sink));
        IReferenceClock* clock = nullptr;
        ASSERT_EQ(g.source->QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&clock)), S_OK);
        IMediaFilter* mf = nullptr;
        ASSERT_EQ(g.builder->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&mf)), S_OK);
        EXPECT_EQ(mf->SetSyncSource(clock), S_OK);
        mf->Release();
        HANDLE sem = CreateSemaphoreW(nullptr, 0, 1000, nullptr);
        REFERENCE_TIME now = 0;
        clock->GetTime(&now);
        DWORD_PTR cookie = 0;
        EXPECT_EQ(clock->AdvisePeriodic(now + 10000, 100000, reinterpret_cast<HSEMAPHORE>(sem), &cookie), S_OK);
        ASSERT_TRUE(SUCCEEDED(g.RunNow()));
        ASSERT_TRUE(WaitFor([&] { return sink.Count() >= 20; }, 3000));
        EXPECT_EQ(WaitForSingleObject(sem, 1000), WAIT_OBJECT_0) << "the advise never fired";
        clock->Release();
        g.Release();  // the advise is still registered
        CloseHandle(sem);
    }
    m_factory->Release();
    m_factory = nullptr;
    EXPECT_EQ(m_canUnload(), S_OK);
    const std::wstring path = DllPath();
    EXPECT_TRUE(FreeLibrary(m_hDll));
    m_hDll = nullptr;
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr) << "the DLL is still mapped";
    WaitFor([&] { return ThreadCount() <= m_threads0; }, 3000);
    EXPECT_LE(ThreadCount(), m_threads0) << "a thread of the module outlived it";
    EXPECT_LE(HandleCount(), m_handles0 + m_platformAllowance + kHandleSlack);
}

// Sixty seconds of 10 ms samples: exactly k*100,000, no gap, no drift.
TEST_F(StressTest, SixtySecondsDeliverSixThousandSamplesWithoutDrift) {
    AllowForPlatformGraphs(1);
    CCheckingSink sink;
    sink.m_keepStarts = true;
    Graph g;
    ASSERT_NO_FATAL_FAILURE(g.Build(m_factory, &sink));
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    ASSERT_TRUE(WaitFor([&] { return sink.Count() >= 6000; }, 75000)) << "only " << sink.Count();
    g.control->Stop();
    std::lock_guard<std::mutex> lock(sink.m_mutex);
    ASSERT_GE(sink.m_starts.size(), 6000u);
    for (size_t k = 0; k < 6000; ++k) {
        ASSERT_EQ(sink.m_starts[k], static_cast<REFERENCE_TIME>(k) * 100000) << "sample " << k;
    }
    EXPECT_EQ(sink.m_bad, 0u);
    g.Release();
}

}  // namespace
