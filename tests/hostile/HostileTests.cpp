// The filter against downstream peers that do what the interfaces allow but
// the happy path never does: calls back into the filter from the streaming
// thread, last releases there, allocators and samples that fail or grant too
// little, a Receive that fails or blocks. Every row of a table runs under a
// watchdog of its own (a hang ends the process with the row's name instead of
// stalling CTest) and ends by checking that a filter still streams into a
// sane sink.
#include "HostileSink.h"

#include "RVSilenceSource.h"

#include "ComChecks.h"
#include "Elapsed.h"
#include "PeerCalls.h"
#include "Watchdog.h"
#include "WaveFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>
#include <string>
#include <thread>

namespace {

constexpr DWORD kWaitMs = 5000;
constexpr DWORD kWatchdogMs = 30000;
// Far above one sample period, far below "never": a stop that waits for
// itself or for a blocked peer shows as a hang, a slow machine does not.
constexpr double kPromptMs = 1000;

// The filter a constructor made, or NULL (and the object deleted) when it failed.
ComPtr<IBaseFilter> TakeFilter(CUnknown* p, HRESULT hr) {
    ComPtr<IBaseFilter> filter;
    if (p != nullptr && SUCCEEDED(hr)) {
        p->NonDelegatingQueryInterface(IID_IBaseFilter, &filter);
    } else {
        delete p;
    }
    return filter;
}

ComPtr<IBaseFilter> NewSource() {
    HRESULT hr = S_OK;
    CUnknown* p = CRVSilenceSource::CreateInstance(nullptr, &hr);
    return TakeFilter(p, hr);
}

ComPtr<IPin> OutputPin(IBaseFilter* pSource) {
    ComPtr<IPin> pin;
    pSource->FindPin(L"RV Silence Out", &pin);
    return pin;
}

void SetFrames(IBaseFilter* pSource, ULONG_PTR frames) {
    ComPtr<IRuvoFilterInterface> ctl = QueryAs<IRuvoFilterInterface>(pSource, IID_IRuvoFilterInterface);
    ASSERT_TRUE(ctl);
    ASSERT_EQ(ctl->SetParameter(RUVO_PARAM_BUFFER_FRAMES, frames, 0), S_OK);
}

// The filter and a hostile sink in one of Wine's filter graphs.
struct Rig {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEvent> events;
    ComPtr<IBaseFilter> source;
    ComPtr<IBaseFilter> sinkFilter;
    CHostileSink* sink = nullptr;  // sinkFilter's object

    // Builds the graph around `source` (a new filter when empty), through
    // `pOut` (the source's pin by its name when NULL); the connection's
    // result, or the first failure before it.
    HRESULT Build(const HostileScript& script, ComPtr<IBaseFilter> existing = {}, IPin* pOut = nullptr) {
        HRESULT hr =
            CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, &graph);
        if (FAILED(hr))
            return hr;
        control = QueryAs<IMediaControl>(graph.Get(), IID_IMediaControl);
        events = QueryAs<IMediaEvent>(graph.Get(), IID_IMediaEvent);
        source = existing ? std::move(existing) : NewSource();
        sink = CHostileSink::Create(script);
        sinkFilter = Adopt<IBaseFilter>(sink);
        if (!control || !events || !source || !sink)
            return E_UNEXPECTED;
        if (FAILED(hr = graph->AddFilter(source.Get(), L"source")))
            return hr;
        if (FAILED(hr = graph->AddFilter(sinkFilter.Get(), L"sink")))
            return hr;
        return graph->ConnectDirect(pOut != nullptr ? pOut : OutputPin(source.Get()).Get(), sink->Pin(),
                                    nullptr);
    }

    // Builds a new filter's graph and runs it.
    void BuildAndRun(const HostileScript& script) {
        ASSERT_EQ(Build(script), S_OK);
        ASSERT_TRUE(SUCCEEDED(control->Run()));
    }
};

// No graph: `pSource` connected straight to `pSink`, both running on a
// system clock (returned in `pClock`), so that the test's references and the
// peer's are all that keep the filter.
void ConnectAndRunAlone(IBaseFilter* pSource, CHostileSink* pSink, ComPtr<IReferenceClock>* pClock) {
    ComPtr<IReferenceClock>& clock = *pClock;
    ASSERT_EQ(CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock, &clock),
              S_OK);
    ASSERT_EQ(pSource->SetSyncSource(clock.Get()), S_OK);
    ASSERT_EQ(OutputPin(pSource)->Connect(pSink->Pin(), nullptr), S_OK);
    REFERENCE_TIME now = 0;
    clock->GetTime(&now);
    ASSERT_EQ(pSink->Run(now), S_OK);
    ASSERT_EQ(pSource->Run(now), S_OK);
}

// The code of the next EC_ERRORABORT within `ms`, or S_OK when none came.
HRESULT WaitForErrorAbort(IMediaEvent* pEvents, DWORD ms) {
    const LONGLONG t0 = QpcNow();
    while (MsSince(t0) < ms) {
        long code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        // Wine's graph may wake a waiter on an empty queue (E_ABORT at once): ask again.
        if (pEvents->GetEvent(&code, &p1, &p2, 20) != S_OK)
            continue;
        pEvents->FreeEventParams(code, p1, p2);
        if (code == EC_ERRORABORT)
            return static_cast<HRESULT>(p1);
    }
    return S_OK;
}

// No sample arrives for a while: the stream has ended.
bool DeliveryHasStopped(CHostileSink* pSink) {
    Sleep(50);  // a sample already on its way may still land
    const ULONG before = pSink->Snapshot().cReceived;
    Sleep(200);
    return pSink->Snapshot().cReceived == before;
}

// A stream that every PCM consumer accepts: silent, whole frames, stamped by
// the bytes delivered, nothing after end-of-stream.
void ExpectSaneStream(const SinkRecord& r, ULONG cAtLeast) {
    EXPECT_GE(r.cReceived, cAtLeast);
    EXPECT_TRUE(r.bTimeline);
    EXPECT_TRUE(r.bSilent);
    EXPECT_TRUE(r.bWholeFrames);
    EXPECT_FALSE(r.bAfterEndOfStream);
}

// The filter (or, when it is gone, a new one) streams into a sane sink.
void ExpectStreamsIntoASaneSink(ComPtr<IBaseFilter> source = {}) {
    SCOPED_TRACE("afterwards, into a sane sink");
    Rig rig;
    if (source) {
        // Out of the hostile case's graph first.
        FILTER_INFO info = {};
        ASSERT_EQ(source->QueryFilterInfo(&info), S_OK);
        if (info.pGraph != nullptr) {
            const ComPtr<IFilterGraph> old = Adopt(info.pGraph);
            ComPtr<IMediaControl> oldControl = QueryAs<IMediaControl>(old.Get(), IID_IMediaControl);
            if (oldControl) {
                EXPECT_TRUE(SUCCEEDED(oldControl->Stop()));
            }
            EXPECT_EQ(old->RemoveFilter(source.Get()), S_OK);
        }
    }
    ASSERT_EQ(rig.Build(HostileScript{}, std::move(source)), S_OK);
    SetFrames(rig.source.Get(), 480);
    ASSERT_TRUE(SUCCEEDED(rig.control->Run()));
    EXPECT_TRUE(rig.sink->WaitForSamples(20, kWaitMs));
    EXPECT_EQ(rig.control->Stop(), S_OK);
    ExpectSaneStream(rig.sink->Snapshot(), 20);
    EXPECT_EQ(rig.sink->Snapshot().cEndOfStream, 0u);
}

// The graph stops at once from the test's thread; what came before was a sane
// stream of at least `cAtLeast` samples; then the filter streams again.
void StopPromptlyAndStreamAgain(Rig& rig, ULONG cAtLeast) {
    const LONGLONG t0 = QpcNow();
    EXPECT_TRUE(SUCCEEDED(rig.control->Stop()));
    EXPECT_LT(MsSince(t0), kPromptMs);
    ExpectSaneStream(rig.sink->Snapshot(), cAtLeast);
    ExpectStreamsIntoASaneSink(std::move(rig.source));
}

class HostileTest : public testing::Test {
protected:
    void SetUp() override { m_cObjects0 = CBaseObject::ObjectsActive(); }
    void TearDown() override {
        // Every object of the module is gone again (a deferred deletion included).
        EXPECT_TRUE(WaitForObjects(m_cObjects0)) << CBaseObject::ObjectsActive() << " objects left";
    }
    static bool WaitForObjects(LONG count) {
        const LONGLONG t0 = QpcNow();
        while (CBaseObject::ObjectsActive() > count) {
            if (MsSince(t0) > kWaitMs)
                return false;
            Sleep(5);
        }
        return true;
    }
    LONG m_cObjects0 = 0;
};

// ---------------------------------------------------------------------------

TEST_F(HostileTest, StateChangesFromInsideReceiveReturnPromptly) {
    enum class Call { FilterStop, FilterPause, GraphStop, GraphPause, FilterStopThenPause };
    struct Case {
        const char* label;
        Call call;
        bool bStreamEnds;
    };
    const Case cases[] = {
        {"IMediaFilter::Stop on the filter", Call::FilterStop, true},
        {"IMediaFilter::Pause on the filter", Call::FilterPause, false},
        {"IMediaControl::Stop on the graph", Call::GraphStop, true},
        {"IMediaControl::Pause on the graph", Call::GraphPause, false},
        {"Stop, then Pause again, on the filter", Call::FilterStopThenPause, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Watchdog dog(c.label, kWatchdogMs);
        Rig rig;
        HANDLE hCalled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::atomic<HRESULT> hrCall{E_PENDING};
        std::atomic<HRESULT> hrSecond{E_PENDING};
        std::atomic<double> msCall{-1};
        IBaseFilter* pSource = nullptr;
        IMediaControl* pControl = nullptr;
        HostileScript script;
        script.receive = [&](ULONG n, IMediaSample*) {
            if (n != 3)
                return S_OK;
            const LONGLONG t0 = QpcNow();
            switch (c.call) {
            case Call::FilterStop: hrCall = pSource->Stop(); break;
            case Call::FilterPause: hrCall = pSource->Pause(); break;
            case Call::GraphStop: hrCall = pControl->Stop(); break;
            case Call::GraphPause: hrCall = pControl->Pause(); break;
            case Call::FilterStopThenPause:
                hrCall = pSource->Stop();
                hrSecond = pSource->Pause();
                break;
            }
            msCall = MsSince(t0);
            SetEvent(hCalled);
            return S_OK;
        };
        ASSERT_EQ(rig.Build(script), S_OK);
        pSource = rig.source.Get();
        pControl = rig.control.Get();
        ASSERT_TRUE(SUCCEEDED(rig.control->Run()));
        ASSERT_EQ(WaitForSingleObject(hCalled, kWaitMs), WAIT_OBJECT_0) << "sample 3 never came";
        CloseHandle(hCalled);
        EXPECT_TRUE(SUCCEEDED(hrCall.load())) << std::hex << hrCall.load();
        EXPECT_LT(msCall.load(), kPromptMs);
        if (c.call == Call::FilterStopThenPause) {
            EXPECT_EQ(hrSecond.load(), VFW_E_WRONG_STATE) << "the stopped worker is still unwinding";
        }
        FILTER_STATE state = State_Running;
        rig.source->GetState(0, &state);
        if (c.bStreamEnds) {
            EXPECT_EQ(state, State_Stopped);
            EXPECT_TRUE(DeliveryHasStopped(rig.sink));
        } else {
            EXPECT_EQ(state, State_Paused);
        }
        // Other threads keep the usual semantics, and the filter runs again.
        StopPromptlyAndStreamAgain(rig, 4);
    }
}

TEST_F(HostileTest, LastReleaseOnTheStreamingThreadDestroysTheFilter) {
    enum class Whose { Filter, Graph };
    struct Case {
        const char* label;
        Whose whose;
    };
    const Case cases[] = {
        {"the filter's last reference, dropped by the peer inside Receive", Whose::Filter},
        {"the graph's last reference, released inside Receive", Whose::Graph},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Watchdog dog(c.label, kWatchdogMs);
        HANDLE hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        CHostileSink* pSink = nullptr;
        HostileScript script;
        script.receive = [&](ULONG n, IMediaSample*) {
            if (n == 3) {
                if (c.whose == Whose::Filter) {
                    pSink->Pin()->Disconnect();  // its reference on the filter's pin was the last
                } else {
                    pSink->TakeHeld()->Release();  // the graph's last reference
                }
                SetEvent(hDone);
            }
            return S_OK;
        };
        ComPtr<IBaseFilter> sinkFilter;
        if (c.whose == Whose::Filter) {
            // No graph: the peer's hold on the pin is all that keeps the filter.
            ComPtr<IBaseFilter> source = NewSource();
            ASSERT_TRUE(source);
            pSink = CHostileSink::Create(script);
            sinkFilter = Adopt<IBaseFilter>(pSink);
            ComPtr<IReferenceClock> clock;
            ASSERT_NO_FATAL_FAILURE(ConnectAndRunAlone(source.Get(), pSink, &clock));
        } else {
            Rig rig;
            ASSERT_EQ(rig.Build(script), S_OK);
            pSink = rig.sink;
            MoveInto(sinkFilter, rig.sinkFilter);
            ASSERT_TRUE(SUCCEEDED(rig.control->Run()));
            pSink->HoldForReceive(rig.graph.Detach());
        }
        // From here on the test holds nothing of the filter (or of the graph).
        ASSERT_EQ(WaitForSingleObject(hDone, kWaitMs), WAIT_OBJECT_0) << "sample 3 never came";
        CloseHandle(hDone);
        EXPECT_TRUE(WaitForObjects(m_cObjects0)) << "the filter was not destroyed";
        EXPECT_EQ(pSink->Snapshot().cReceived, 4u) << "a sample after the filter's end";
        EXPECT_EQ(ReleaseLast(sinkFilter), 0u) << "the filter left references on the peer";
        ExpectStreamsIntoASaneSink();
    }
}

TEST_F(HostileTest, DeliveryFailuresEndTheStreamVisibly) {
    struct Case {
        const char* label;
        std::function<HRESULT(ULONG)> getBuffer;
        std::function<HRESULT(ULONG, IMediaSample*)> receive;
        HRESULT hrAbort;  // S_OK: no abort; S_FALSE: delivery ends quietly
    };
    auto from5 = [](HRESULT hr) { return [hr](ULONG n) { return n >= 5 ? hr : S_OK; }; };
    auto receiveFrom5 = [](HRESULT hr) {
        return [hr](ULONG n, IMediaSample*) { return n >= 5 ? hr : S_OK; };
    };
    const Case cases[] = {
        {"GetBuffer keeps failing with E_FAIL", from5(E_FAIL), nullptr, E_FAIL},
        {"GetBuffer keeps failing with E_OUTOFMEMORY", from5(E_OUTOFMEMORY), nullptr, E_OUTOFMEMORY},
        {"GetBuffer keeps saying VFW_E_NOT_COMMITTED while committed", from5(VFW_E_NOT_COMMITTED), nullptr,
         VFW_E_NOT_COMMITTED},
        {"GetBuffer fails one call in three", [](ULONG n) { return n % 3 == 1 ? E_FAIL : S_OK; }, nullptr,
         S_OK},
        {"Receive fails with E_FAIL", nullptr, receiveFrom5(E_FAIL), E_FAIL},
        {"Receive fails with VFW_E_RUNTIME_ERROR", nullptr, receiveFrom5(VFW_E_RUNTIME_ERROR),
         VFW_E_RUNTIME_ERROR},
        {"Receive says S_FALSE", nullptr, receiveFrom5(S_FALSE), S_FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Watchdog dog(c.label, kWatchdogMs);
        HostileScript script;
        script.getBuffer = c.getBuffer;
        script.receive = c.receive;
        Rig rig;
        ASSERT_NO_FATAL_FAILURE(rig.BuildAndRun(script));
        if (c.hrAbort == S_OK) {
            EXPECT_TRUE(rig.sink->WaitForSamples(40, kWaitMs)) << "a transient failure stopped the stream";
            EXPECT_EQ(WaitForErrorAbort(rig.events.Get(), 100), S_OK);
            EXPECT_EQ(rig.sink->Snapshot().cEndOfStream, 0u);
        } else if (c.hrAbort == S_FALSE) {
            EXPECT_TRUE(rig.sink->WaitForSamples(6, kWaitMs));
            EXPECT_TRUE(DeliveryHasStopped(rig.sink));
            EXPECT_EQ(WaitForErrorAbort(rig.events.Get(), 100), S_OK) << "S_FALSE is no error";
        } else {
            EXPECT_EQ(WaitForErrorAbort(rig.events.Get(), kWaitMs), c.hrAbort);
            EXPECT_TRUE(rig.sink->WaitForEndOfStream(kWaitMs));
            EXPECT_TRUE(DeliveryHasStopped(rig.sink));
        }
        StopPromptlyAndStreamAgain(rig, 5);
    }
}

// A graph that removes the peer while we stream disconnects the peer's side
// first; a stream that then fails must not send end-of-stream into a pin
// that no longer has us (Wine's Sample Grabber faults on it).
TEST_F(HostileTest, AStreamThatFailsAfterThePeerLetGoSendsItNoEndOfStream) {
    const struct Case {
        const char* label;
        bool bPeerLetsGo;
    } cases[] = {{"the peer still connected", false}, {"the peer disconnected its side", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Watchdog dog(c.label, kWatchdogMs);
        std::atomic<CHostileSink*> pSink{nullptr};
        HostileScript script;
        script.getBuffer = [&pSink, &c](ULONG n) {
            if (n < 5)
                return S_OK;
            CHostileSink* p = pSink.load();
            if (n == 5 && c.bPeerLetsGo && p != nullptr)
                p->Pin()->Disconnect();
            return E_FAIL;
        };
        Rig rig;
        ASSERT_EQ(rig.Build(script), S_OK);
        pSink = rig.sink;
        ASSERT_TRUE(SUCCEEDED(rig.control->Run()));
        EXPECT_EQ(WaitForErrorAbort(rig.events.Get(), kWaitMs), E_FAIL) << "the failure is still reported";
        EXPECT_EQ(rig.sink->WaitForEndOfStream(c.bPeerLetsGo ? 300 : kWaitMs), !c.bPeerLetsGo);
        const LONGLONG t0 = QpcNow();
        EXPECT_TRUE(SUCCEEDED(rig.control->Stop()));
        EXPECT_LT(MsSince(t0), kPromptMs);
        if (c.bPeerLetsGo) {
            EXPECT_EQ(OutputPin(rig.source.Get())->Disconnect(), S_OK);
        }
    }
}

TEST_F(HostileTest, AllocatorsThatCannotCarryTheStreamAreNotUsed) {
    struct Case {
        const char* label;
        long cBuffers;
        long cbBuffer;
        HRESULT hrNotifyForeign;  // the peer insists on its own allocator
        HRESULT hrConnect;
        bool bOwnUsed;
    };
    const Case cases[] = {
        {"grants what is asked", -1, -1, S_OK, S_OK, true},
        {"grants no buffer", 0, -1, S_OK, S_OK, false},
        {"grants zero-length buffers", -1, 0, S_OK, S_OK, false},
        {"grants shorter buffers", -1, 100, S_OK, S_OK, false},
        {"grants no buffer and refuses any other allocator", 0, -1, VFW_E_NO_ALLOCATOR, VFW_E_NO_ALLOCATOR,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Watchdog dog(c.label, kWatchdogMs);
        Rig rig;
        HostileScript script;
        script.cBuffersGranted = c.cBuffers;
        script.cbBufferGranted = c.cbBuffer;
        script.hrNotifyForeign = c.hrNotifyForeign;
        ASSERT_EQ(rig.Build(script), c.hrConnect);
        if (FAILED(c.hrConnect)) {
            ComPtr<IPin> peer;
            EXPECT_EQ(OutputPin(rig.source.Get())->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
            ExpectStreamsIntoASaneSink(std::move(rig.source));
            continue;
        }
        EXPECT_EQ(rig.sink->IsOwnAllocator(rig.sink->NotifiedAllocator()), c.bOwnUsed);
        ASSERT_TRUE(SUCCEEDED(rig.control->Run()));
        EXPECT_TRUE(rig.sink->WaitForSamples(10, kWaitMs)) << "connected onto a stream that does not flow";
        EXPECT_EQ(rig.control->Stop(), S_OK);
        const SinkRecord r = rig.sink->Snapshot();
        ExpectSaneStream(r, 10);
        EXPECT_EQ(r.cbSmallest, 1920);
        EXPECT_EQ(r.cbLargest, 1920);
        ExpectStreamsIntoASaneSink(std::move(rig.source));
    }
}

// The source's own allocator (the sink offers none): samples the peer keeps
// past a stop, hands to other threads, or lets go of only after the graph and
// the filter are gone come back without a hang, a leak or a stale buffer.
TEST_F(HostileTest, SamplesThePeerKeepsOutliveTheStreamTheGraphAndTheFilter) {
    wchar_t value[4] = {};
    if (GetEnvironmentVariableW(L"RV_TEST_PLATFORM_ALLOCATOR", value, 4) == 1 && value[0] == L'1') {
        // Wine's memory allocator frees a kept sample's buffer with the filter:
        // reading it afterwards faults.
        GTEST_SKIP() << "the filter's own allocator only";
    }
    enum class Keep { Every, EveryOtherToAnotherThread, FirstAcrossARestart };
    struct Case {
        const char* label;
        Keep keep;
    };
    const Case cases[] = {
        {"every sample kept: the stream waits for a buffer until Stop", Keep::Every},
        {"every other sample released on another thread", Keep::EveryOtherToAnotherThread},
        {"the first sample kept across a stop and a new run, then released", Keep::FirstAcrossARestart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Watchdog dog(c.label, kWatchdogMs);
        std::mutex lock;
        std::vector<IMediaSample*> kept;
        HostileScript script;
        script.bOfferAllocator = false;
        script.receive = [&](ULONG n, IMediaSample* pSample) {
            if (c.keep == Keep::Every || (c.keep == Keep::EveryOtherToAnotherThread && n % 2 == 0) ||
                (c.keep == Keep::FirstAcrossARestart && n == 0)) {
                pSample->AddRef();
                std::lock_guard<std::mutex> hold(lock);
                kept.push_back(pSample);
            }
            return S_OK;
        };
        auto releaseKept = [&] {
            std::vector<IMediaSample*> now;
            {
                std::lock_guard<std::mutex> hold(lock);
                now.swap(kept);
            }
            for (IMediaSample* p : now) {
                p->Release();
            }
        };
        Rig rig;
        ASSERT_EQ(rig.Build(script), S_OK);
        EXPECT_FALSE(rig.sink->IsOwnAllocator(rig.sink->NotifiedAllocator()));
        ASSERT_TRUE(SUCCEEDED(rig.control->Run()));
        switch (c.keep) {
        case Keep::Every:
            EXPECT_TRUE(rig.sink->WaitForSamples(1, kWaitMs));
            EXPECT_TRUE(DeliveryHasStopped(rig.sink)) << "more samples than buffers";
            break;
        case Keep::EveryOtherToAnotherThread: {
            std::atomic<bool> bDone{false};
            std::thread releaser([&] {
                while (!bDone.load()) {
                    releaseKept();
                    Sleep(3);
                }
            });
            EXPECT_TRUE(rig.sink->WaitForSamples(40, kWaitMs)) << "the stream stalled";
            bDone = true;
            releaser.join();
            break;
        }
        case Keep::FirstAcrossARestart: {
            // The source may have no other buffer: the new run's stream goes on
            // once the kept one is back.
            EXPECT_TRUE(rig.sink->WaitForSamples(1, kWaitMs));
            EXPECT_EQ(rig.control->Stop(), S_OK);
            ASSERT_TRUE(SUCCEEDED(rig.control->Run()));
            const ULONG cBefore = rig.sink->Snapshot().cReceived;
            std::thread(releaseKept).join();
            EXPECT_TRUE(rig.sink->WaitForSamples(cBefore + 10, kWaitMs))
                << "a buffer back in a new run went unused";
            std::lock_guard<std::mutex> hold(lock);
            EXPECT_TRUE(kept.empty());
            break;
        }
        }
        const LONGLONG t0 = QpcNow();
        EXPECT_EQ(rig.control->Stop(), S_OK);
        EXPECT_LT(MsSince(t0), kPromptMs) << "Stop waited for a buffer the peer keeps";
        ExpectSaneStream(rig.sink->Snapshot(), 1);
        // The graph and the filter go first; the samples are still whole.
        rig.control.Reset();
        rig.events.Reset();
        rig.graph.Reset();
        rig.source.Reset();
        ComPtr<IBaseFilter> sinkFilter;
        MoveInto(sinkFilter, rig.sinkFilter);
        std::vector<IMediaSample*> left;
        {
            std::lock_guard<std::mutex> hold(lock);
            left = kept;
        }
        if (c.keep == Keep::Every) {
            EXPECT_FALSE(left.empty());
        }
        for (IMediaSample* p : left) {
            BYTE* pb = nullptr;
            ASSERT_EQ(p->GetPointer(&pb), S_OK);
            const long cb = p->GetActualDataLength();
            ASSERT_GE(cb, 0);
            ASSERT_LE(cb, p->GetSize());
            EXPECT_TRUE(std::all_of(pb, pb + cb, [](BYTE b) { return b == 0; })) << "a kept buffer changed";
        }
        std::thread(releaseKept).join();
        EXPECT_EQ(ReleaseLast(sinkFilter), 0u);
        EXPECT_TRUE(WaitForObjects(m_cObjects0)) << "the allocator outlived its last sample";
        ExpectStreamsIntoASaneSink();
    }
}

TEST_F(HostileTest, SamplesCarryWholeFramesOnly) {
    struct Case {
        const char* label;
        ULONG_PTR frames;   // set before connecting
        long cbSampleSize;  // what the samples' GetSize says (-1: the buffer's)
        HRESULT hrAbort;    // S_OK: streams
        long cbEach;        // the length of every sample that streams
    };
    const Case cases[] = {
        {"7-byte samples", 480, 7, S_OK, 4},
        {"1919-byte samples", 480, 1919, S_OK, 1916},
        {"1-byte samples", 480, 1, VFW_E_BUFFER_OVERFLOW, 0},
        {"0-byte samples", 480, 0, VFW_E_BUFFER_OVERFLOW, 0},
        {"length 0 set before connecting", 0, -1, S_OK, 0},
        {"length 0 and 0-byte samples", 0, 0, S_OK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Watchdog dog(c.label, kWatchdogMs);
        Rig rig;
        HostileScript script;
        script.cbSampleSize = c.cbSampleSize;
        ComPtr<IBaseFilter> source = NewSource();
        ASSERT_TRUE(source);
        SetFrames(source.Get(), c.frames);
        ASSERT_EQ(rig.Build(script, std::move(source)), S_OK);
        const LONGLONG t0 = QpcNow();
        ASSERT_TRUE(SUCCEEDED(rig.control->Run()));
        if (c.hrAbort != S_OK) {
            EXPECT_EQ(WaitForErrorAbort(rig.events.Get(), kWaitMs), c.hrAbort);
            EXPECT_TRUE(rig.sink->WaitForEndOfStream(kWaitMs));
            EXPECT_EQ(rig.sink->Snapshot().cReceived, 0u) << "no flood of empty samples";
        } else {
            EXPECT_TRUE(rig.sink->WaitForSamples(30, kWaitMs));
            const double ms = MsSince(t0);
            const SinkRecord r = rig.sink->Snapshot();
            ExpectSaneStream(r, 30);
            EXPECT_EQ(r.cbSmallest, c.cbEach);
            EXPECT_EQ(r.cbLargest, c.cbEach);
            // Paced: never ahead of real time by the bytes (192 per ms), and
            // an empty sample takes 10 ms.
            if (c.cbEach == 0) {
                EXPECT_LE(r.cReceived, ms / 10 + 5);
            } else {
                EXPECT_LE(static_cast<double>(r.cbTotal), (ms + 20) * 192);
            }
            EXPECT_EQ(WaitForErrorAbort(rig.events.Get(), 50), S_OK);
        }
        EXPECT_TRUE(SUCCEEDED(rig.control->Stop()));
        ExpectStreamsIntoASaneSink(std::move(rig.source));
    }
}

TEST_F(HostileTest, StopReturnsWhileReceiveBlocksOrDecommitFails) {
    enum class How { FilterStop, GraphStop };
    struct Case {
        const char* label;
        HostileScript::Block block;
        HRESULT hrDecommit;
        How how;
        HRESULT hrStop;
    };
    const Case cases[] = {
        {"Receive blocks until flushed; the filter alone is stopped", HostileScript::Block::UntilFlush, S_OK,
         How::FilterStop, S_OK},
        {"Receive blocks until its filter stops; the graph is stopped", HostileScript::Block::UntilStopped,
         S_OK, How::GraphStop, S_OK},
        {"the allocator's Decommit fails", HostileScript::Block::None, E_UNEXPECTED, How::FilterStop,
         E_UNEXPECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Watchdog dog(c.label, kWatchdogMs);
        HostileScript script;
        script.block = c.block;
        script.hrDecommit = c.hrDecommit;
        Rig rig;
        ASSERT_NO_FATAL_FAILURE(rig.BuildAndRun(script));
        ASSERT_TRUE(rig.sink->WaitForSamples(1, kWaitMs));
        Sleep(30);  // well inside the blocking Receive
        const LONGLONG t0 = QpcNow();
        const HRESULT hr = c.how == How::FilterStop ? rig.source->Stop() : rig.control->Stop();
        const double ms = MsSince(t0);
        EXPECT_EQ(hr, c.hrStop);
        EXPECT_LT(ms, kPromptMs);
        std::printf("    %s: Stop returned after %.1f ms\n", c.label, ms);
        EXPECT_TRUE(DeliveryHasStopped(rig.sink)) << "the worker still runs";
        if (c.block == HostileScript::Block::UntilFlush) {
            EXPECT_EQ(rig.sink->Snapshot().cBeginFlush, 1u);
        }
        rig.control->Stop();
        ExpectStreamsIntoASaneSink(std::move(rig.source));
    }
}

// ---------------------------------------------------------------------------
// Nothing waits behind a Stop.

// The filter object behind its IBaseFilter, for a look at its pin's stop.
CRVSilenceSourceOutputPin* SilencePin(IBaseFilter* pSource) {
    return static_cast<CRVSilenceSource*>(static_cast<CSource*>(static_cast<CBaseFilter*>(pSource)))
        ->OutputPin();
}

// Polls `done` every millisecond; false after `ms`.
bool WaitUntil(const std::function<bool()>& done, DWORD ms) {
    const LONGLONG t0 = QpcNow();
    while (!done()) {
        if (MsSince(t0) > ms)
            return false;
        Sleep(1);
    }
    return true;
}

TEST_F(HostileTest, PeerCallsInsideReceiveReturnWhileAnotherThreadWaitsForTheWorker) {
    enum class Other { GraphStop, FilterStop, PauseFromRunning, Disconnect };
    struct Case {
        const char* label;
        Other other;
    };
    const Case cases[] = {
        {"another thread is inside IMediaControl::Stop", Other::GraphStop},
        {"another thread is inside the filter's own Stop", Other::FilterStop},
        {"another thread pauses the running filter", Other::PauseFromRunning},
        {"another thread tries to disconnect the pin", Other::Disconnect},
    };
    struct Answer {
        HRESULT hr;
        double ms;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::atomic<const char*> step{"building the graph"};
        Watchdog dog(c.label, kWatchdogMs, &step);
        Rig rig;
        std::vector<PeerCall> calls;
        std::vector<Answer> answers;
        std::atomic<bool> bOtherReturned{false};
        std::atomic<bool> bEngaged{false};
        HANDLE hInReceive = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE hCallsDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        CRVSilenceSourceOutputPin* pPin = nullptr;
        HostileScript script;
        script.receive = [&](ULONG n, IMediaSample*) {
            if (n != 3)
                return S_OK;
            SetEvent(hInReceive);
            step = "waiting for the other thread to engage";
            // A stop is under way once the pin says so (its stopper then waits
            // for this very Receive); the others do not wait for it at all.
            const bool bStop = c.other == Other::GraphStop || c.other == Other::FilterStop;
            bEngaged =
                WaitUntil([&] { return bStop ? pPin->Stopping() != FALSE : bOtherReturned.load(); }, kWaitMs);
            for (const PeerCall& call : calls) {
                step = call.name;
                const LONGLONG t0 = QpcNow();
                const HRESULT hr = call.call();
                answers.push_back({hr, MsSince(t0)});
            }
            step = "returning from Receive";
            SetEvent(hCallsDone);
            return S_OK;
        };
        ASSERT_EQ(rig.Build(script), S_OK);
        pPin = SilencePin(rig.source.Get());
        calls = PeerCalls(rig.source.Get());
        ASSERT_TRUE(SUCCEEDED(rig.control->Run()));
        ASSERT_EQ(WaitForSingleObject(hInReceive, kWaitMs), WAIT_OBJECT_0) << "sample 3 never came";
        CloseHandle(hInReceive);
        HRESULT hrOther = E_PENDING;
        double msOther = -1;
        std::thread other([&] {
            const LONGLONG t0 = QpcNow();
            switch (c.other) {
            case Other::GraphStop: hrOther = rig.control->Stop(); break;
            case Other::FilterStop: hrOther = rig.source->Stop(); break;
            case Other::PauseFromRunning: hrOther = rig.source->Pause(); break;
            case Other::Disconnect: hrOther = OutputPin(rig.source.Get())->Disconnect(); break;
            }
            msOther = MsSince(t0);
            bOtherReturned = true;
        });
        other.join();
        // A pause or a refused disconnect returns before the Receive does.
        ASSERT_EQ(WaitForSingleObject(hCallsDone, kWaitMs), WAIT_OBJECT_0) << "the calls never ended";
        CloseHandle(hCallsDone);
        step = "checking";
        EXPECT_TRUE(bEngaged.load()) << "the other thread never engaged";
        ASSERT_EQ(answers.size(), calls.size());
        double msCalls = 0;
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_TRUE(AnswersAsExpected(calls[i], answers[i].hr))
                << calls[i].name << " answered 0x" << std::hex << answers[i].hr;
            EXPECT_LT(answers[i].ms, kPromptMs) << calls[i].name;
            msCalls += answers[i].ms;
        }
        // A stop waits for the Receive that made the calls, and no longer.
        EXPECT_LT(msOther, msCalls + kPromptMs);
        FILTER_STATE state = State_Running;
        const HRESULT hrState = rig.source->GetState(0, &state);
        switch (c.other) {
        case Other::GraphStop:
        case Other::FilterStop:
            EXPECT_EQ(hrOther, S_OK);
            EXPECT_EQ(state, State_Stopped);
            EXPECT_TRUE(DeliveryHasStopped(rig.sink)) << "delivered after the stop";
            break;
        case Other::PauseFromRunning:
            EXPECT_EQ(hrOther, S_OK);
            EXPECT_EQ(hrState, VFW_S_CANT_CUE);
            EXPECT_TRUE(DeliveryHasStopped(rig.sink)) << "delivered while paused";
            break;
        case Other::Disconnect: {
            EXPECT_EQ(hrOther, VFW_E_NOT_STOPPED);
            EXPECT_EQ(state, State_Running);
            const ULONG cNow = rig.sink->Snapshot().cReceived;
            EXPECT_TRUE(rig.sink->WaitForSamples(cNow + 5, kWaitMs))
                << "the refused disconnect stopped the stream";
            break;
        }
        }
        step = "streaming again in a new graph";
        StopPromptlyAndStreamAgain(rig, 4);
    }
}

// Several threads query while two others run, pause and stop at random, and
// the streaming thread queries inside every Receive. A call that does not
// return (a lock-order cycle) fails the test naming every thread and the call
// it is in.
TEST_F(HostileTest, RandomQueriesAndStateChangesFromManyThreadsNeverDeadlock) {
    constexpr int kQueryThreads = 4;
    constexpr DWORD kRunMs = 3000;
    constexpr double kStuckMs = 5000;
    struct Slot {
        std::string name;
        std::atomic<const char*> call{"starting"};
        std::atomic<double> since{0};
    };
    const LONGLONG tBase = QpcNow();
    std::vector<std::unique_ptr<Slot>> slots;
    auto addSlot = [&](const std::string& name) {
        slots.push_back(std::make_unique<Slot>());
        slots.back()->name = name;
        return slots.back().get();
    };
    auto enter = [&](Slot* pSlot, const char* call) {
        pSlot->since = MsSince(tBase);
        pSlot->call = call;
    };
    Watchdog dog("random queries and state changes", kWatchdogMs);
    Slot* pStreaming = addSlot("streaming thread (inside Receive)");
    std::vector<PeerCall> calls;
    std::atomic<bool> bStop{false};
    HostileScript script;
    std::minstd_rand streamRandom(7);
    script.receive = [&](ULONG, IMediaSample*) {
        const PeerCall& call = calls[streamRandom() % calls.size()];
        enter(pStreaming, call.name);
        call.call();
        enter(pStreaming, "delivering");
        return S_OK;
    };
    Rig rig;
    ASSERT_EQ(rig.Build(script), S_OK);
    calls = PeerCalls(rig.source.Get());
    // The graph chooses its clock on its first Pause: before the threads start,
    // or a filter run alone first would have none (EC_ERRORABORT, end-of-stream,
    // and a stream again once the graph gives it one).
    ASSERT_TRUE(SUCCEEDED(rig.control->Pause()));
    ASSERT_TRUE(SUCCEEDED(rig.control->Stop()));
    ComPtr<IReferenceClock> clock;
    ASSERT_EQ(rig.source->GetSyncSource(&clock), S_OK);
    ASSERT_TRUE(clock) << "the graph gave the filter no clock";
    std::vector<std::thread> threads;
    for (int i = 0; i < kQueryThreads; ++i) {
        Slot* pSlot = addSlot("query thread " + std::to_string(i));
        threads.emplace_back([&, pSlot, i] {
            std::minstd_rand random(static_cast<unsigned>(100 + i));
            while (!bStop) {
                const PeerCall& call = calls[random() % calls.size()];
                enter(pSlot, call.name);
                call.call();
                enter(pSlot, "between calls");
            }
            enter(pSlot, "finished");
        });
    }
    // One thread drives the graph, the other the filter alone.
    for (int i = 0; i < 2; ++i) {
        Slot* pSlot = addSlot(i == 0 ? "graph state thread" : "filter state thread");
        threads.emplace_back([&, pSlot, i] {
            std::minstd_rand random(static_cast<unsigned>(200 + i));
            while (!bStop) {
                switch (random() % 3) {
                case 0:
                    enter(pSlot, i == 0 ? "IMediaControl::Run" : "IMediaFilter::Run");
                    if (i == 0) {
                        rig.control->Run();
                    } else {
                        REFERENCE_TIME now = 0;
                        if (clock)
                            clock->GetTime(&now);
                        rig.source->Run(now);
                    }
                    break;
                case 1:
                    enter(pSlot, i == 0 ? "IMediaControl::Pause" : "IMediaFilter::Pause");
                    i == 0 ? rig.control->Pause() : rig.source->Pause();
                    break;
                default:
                    enter(pSlot, i == 0 ? "IMediaControl::Stop" : "IMediaFilter::Stop");
                    i == 0 ? rig.control->Stop() : rig.source->Stop();
                    break;
                }
                enter(pSlot, "between state changes");
                Sleep(random() % 30);
            }
            enter(pSlot, "finished");
        });
    }
    // The monitor: every thread's current call must end within kStuckMs, until
    // the run is over and every thread but the streaming one has finished.
    const LONGLONG t0 = QpcNow();
    for (bool bFinished = false; !bFinished;) {
        Sleep(50);
        bStop = MsSince(t0) >= kRunMs;
        const double now = MsSince(tBase);
        bool bStuck = false;
        bFinished = bStop.load();
        for (const auto& pSlot : slots) {
            const std::string call = pSlot->call.load();
            const bool bIdle = call.rfind("between", 0) == 0 || call == "delivering" || call == "finished";
            bStuck = bStuck || (!bIdle && now - pSlot->since.load() > kStuckMs);
            bFinished = bFinished && (pSlot.get() == pStreaming || call == "finished");
        }
        if (bStuck) {
            std::fprintf(stderr, "a call has not returned within %.0f ms; the threads:\n", kStuckMs);
            for (const auto& pSlot : slots) {
                std::fprintf(stderr, "  %s: in %s for %.0f ms\n", pSlot->name.c_str(), pSlot->call.load(),
                             now - pSlot->since.load());
            }
            std::fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 3);  // the stuck threads cannot be joined
        }
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_TRUE(SUCCEEDED(rig.control->Stop()));
    // The filter thread may have left the filter running behind the graph's
    // back, the graph's Stop then being no call of the filter's at all.
    EXPECT_EQ(rig.source->Stop(), S_OK);
    const bool bAfter = rig.sink->Snapshot().bAfterEndOfStream;
    EXPECT_FALSE(bAfter);
    if (bAfter) {
        // What ended the stream: the graph's error events.
        long code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        while (rig.events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
            std::printf("    event %ld (0x%lx, 0x%lx)\n", code, static_cast<unsigned long>(p1),
                        static_cast<unsigned long>(p2));
            rig.events->FreeEventParams(code, p1, p2);
        }
    }
    ExpectStreamsIntoASaneSink(std::move(rig.source));
}

TEST_F(HostileTest, WrongStateFromReceiveWhileRunningAbortsAfterRetrying) {
    std::atomic<double> msFirst{-1};
    const LONGLONG tBase = QpcNow();
    Watchdog dog("VFW_E_WRONG_STATE while running", kWatchdogMs);
    HostileScript script;
    script.receive = [&](ULONG n, IMediaSample*) {
        if (n < 5)
            return S_OK;
        if (msFirst.load() < 0)
            msFirst = MsSince(tBase);
        return VFW_E_WRONG_STATE;  // a sink that stopped on its own
    };
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.BuildAndRun(script));
    EXPECT_EQ(WaitForErrorAbort(rig.events.Get(), kWaitMs), VFW_E_WRONG_STATE);
    const double msAbort = MsSince(tBase) - msFirst.load();
    EXPECT_TRUE(rig.sink->WaitForEndOfStream(kWaitMs));
    // Held and retried for about a second first; 800 ms leaves room for timer steps.
    EXPECT_GE(msAbort, 800.0);
    EXPECT_LT(msAbort, 1000.0 + kPromptMs);
    EXPECT_GT(rig.sink->Snapshot().cReceived, 10u) << "the sample was not retried";
    EXPECT_TRUE(DeliveryHasStopped(rig.sink));
    std::printf("    aborted %.0f ms after the first VFW_E_WRONG_STATE\n", msAbort);
    // The sink counted every try of the held sample: its timeline is not the stream's.
    const LONGLONG t0 = QpcNow();
    EXPECT_TRUE(SUCCEEDED(rig.control->Stop()));
    EXPECT_LT(MsSince(t0), kPromptMs);
    ExpectStreamsIntoASaneSink(std::move(rig.source));
}

TEST_F(HostileTest, WrongStateDuringAGraphStopIsQuietAndDoesNotSlowTheStop) {
    constexpr int kRounds = 5;
    // Far below the one-second retry: a stop that waited for it would show.
    constexpr double kQuickStopMs = 500;
    for (int round = 0; round < kRounds; ++round) {
        const std::string label =
            "graph Stop with a sink that answers VFW_E_WRONG_STATE, round " + std::to_string(round);
        SCOPED_TRACE(label);
        Watchdog dog(label, kWatchdogMs);
        HostileScript script;
        // Each Receive waits until the graph has stopped the sink (downstream first), then refuses.
        script.block = HostileScript::Block::UntilStopped;
        Rig rig;
        ASSERT_NO_FATAL_FAILURE(rig.BuildAndRun(script));
        ASSERT_TRUE(rig.sink->WaitForSamples(1, kWaitMs));
        const LONGLONG t0 = QpcNow();
        EXPECT_EQ(rig.control->Stop(), S_OK);
        const double ms = MsSince(t0);
        EXPECT_LT(ms, kQuickStopMs);
        EXPECT_EQ(WaitForErrorAbort(rig.events.Get(), 300), S_OK) << "an event for an ordinary stop";
        EXPECT_EQ(rig.sink->Snapshot().cEndOfStream, 0u);
        std::printf("    round %d: the graph stopped in %.1f ms\n", round, ms);
    }
}

// The output pin of a filter that does real work per sample: 40 ms, four
// sample periods, before the silence is filled and paced.
class CSlowFillPin final : public CRVSilenceSourceOutputPin {
public:
    using CRVSilenceSourceOutputPin::CRVSilenceSourceOutputPin;

protected:
    HRESULT FillBuffer(IMediaSample* pSample) override {
        Sleep(40);
        return CRVSilenceSourceOutputPin::FillBuffer(pSample);
    }
};

// The filter with a slow pin of its own beside its usual one.
class CSlowFillSource final : public CRVSilenceSource {
public:
    static ComPtr<IBaseFilter> Create() {
        HRESULT hr = S_OK;
        CSource* p = new (std::nothrow) CSlowFillSource(&hr);
        return TakeFilter(p, hr);
    }
    static IPin* SlowPin(IBaseFilter* pFilter) {
        return &static_cast<CSlowFillSource*>(static_cast<CBaseFilter*>(pFilter))->m_SlowPin;
    }

private:
    explicit CSlowFillSource(HRESULT* phr) : CRVSilenceSource(nullptr, phr), m_SlowPin(phr, this) {}
    CSlowFillPin m_SlowPin;
};

TEST_F(HostileTest, StopReturnsWhenASlowFillIsFollowedByAReceiveThatBlocksUntilFlushed) {
    constexpr int kRounds = 6;
    for (int round = 0; round < kRounds; ++round) {
        const std::string label =
            "40 ms FillBuffer, then a Receive that blocks until flushed, round " + std::to_string(round);
        SCOPED_TRACE(label);
        Watchdog dog(label, kWatchdogMs);
        HANDLE hFlushed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HostileScript script;
        script.beginFlush = [&] { SetEvent(hFlushed); };
        script.receive = [&](ULONG n, IMediaSample*) {
            if (n < 1)
                return S_OK;
            WaitForSingleObject(hFlushed, kWatchdogMs);
            return S_FALSE;
        };
        ComPtr<IBaseFilter> source = CSlowFillSource::Create();
        ASSERT_TRUE(source);
        Rig rig;
        ASSERT_EQ(rig.Build(script, source, CSlowFillSource::SlowPin(source.Get())), S_OK);
        source.Reset();
        ASSERT_TRUE(SUCCEEDED(rig.control->Run()));
        ASSERT_TRUE(rig.sink->WaitForSamples(1, kWaitMs));
        // The worker is inside the slow fill of the next sample, at a
        // different point each round.
        Sleep(5 + static_cast<DWORD>(round) * 6);
        const LONGLONG t0 = QpcNow();
        EXPECT_EQ(rig.source->Stop(), S_OK);
        const double ms = MsSince(t0);
        EXPECT_LT(ms, kPromptMs);
        EXPECT_TRUE(DeliveryHasStopped(rig.sink));
        std::printf("    round %d: Stop returned after %.1f ms\n", round, ms);
        EXPECT_TRUE(SUCCEEDED(rig.control->Stop()));
        CloseHandle(hFlushed);
    }
    ExpectStreamsIntoASaneSink();
}

TEST_F(HostileTest, DisconnectIsRefusedWhileTheWorkerStoppedOnItsThreadIsStillInReceive) {
    Watchdog dog("Disconnect after a Stop on the streaming thread", kWatchdogMs);
    HANDLE hStopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE hRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    IBaseFilter* pSource = nullptr;
    std::atomic<HRESULT> hrStop{E_PENDING};
    HostileScript script;
    script.receive = [&](ULONG n, IMediaSample*) {
        if (n != 3)
            return S_OK;
        hrStop = pSource->Stop();
        SetEvent(hStopped);
        WaitForSingleObject(hRelease, kWaitMs);  // still inside the peer's call
        return S_OK;
    };
    Rig rig;
    ASSERT_EQ(rig.Build(script), S_OK);
    pSource = rig.source.Get();
    ASSERT_TRUE(SUCCEEDED(rig.control->Run()));
    ASSERT_EQ(WaitForSingleObject(hStopped, kWaitMs), WAIT_OBJECT_0);
    EXPECT_EQ(hrStop.load(), S_OK);
    FILTER_STATE state = State_Running;
    EXPECT_EQ(rig.source->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
    const ComPtr<IPin> out = OutputPin(rig.source.Get());
    EXPECT_EQ(out->Disconnect(), VFW_E_NOT_STOPPED) << "the peer would be released under the worker";
    ComPtr<IPin> peer;
    EXPECT_EQ(out->ConnectedTo(&peer), S_OK);
    SetEvent(hRelease);
    // Once the worker is out of the call, the pin disconnects.
    HRESULT hr = E_PENDING;
    EXPECT_TRUE(WaitUntil([&] { return (hr = out->Disconnect()) != VFW_E_NOT_STOPPED; }, kWaitMs));
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(rig.sink->Pin()->Disconnect(), S_OK);
    CloseHandle(hStopped);
    CloseHandle(hRelease);
    EXPECT_TRUE(SUCCEEDED(rig.control->Stop()));
    ExpectStreamsIntoASaneSink(std::move(rig.source));
}

// A peer stops the filter from inside Receive (the worker then only ends by
// itself, once back) and holds on to that sample. The next wait for the
// worker, a Pause or the filter's last Release from another thread, returns
// promptly: a flush releases a peer that holds the sample until flushed; a
// peer that no flush releases fails the Pause, and the released filter goes
// once that peer lets go.
TEST_F(HostileTest, AWorkerStoppedInsideReceiveIsWaitedForWithinABound) {
    enum class Then { Pause, LastRelease };
    struct Case {
        const char* label;
        Then then;
        bool bFlushReleases;  // false: the peer holds the sample until the test lets it go
        HRESULT hrPause;
    };
    const Case cases[] = {
        {"Pause; the peer holds the sample until flushed", Then::Pause, true, S_OK},
        {"Pause; the peer holds the sample whatever comes", Then::Pause, false, VFW_E_WRONG_STATE},
        {"last Release; the peer holds the sample until flushed", Then::LastRelease, true, S_OK},
        {"last Release; the peer holds the sample whatever comes", Then::LastRelease, false, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Watchdog dog(c.label, kWatchdogMs);
        HANDLE hStopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE hFlushed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE hLetGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        IBaseFilter* pSource = nullptr;
        std::atomic<HRESULT> hrStop{E_PENDING};
        HostileScript script;
        script.beginFlush = [&] { SetEvent(hFlushed); };
        script.receive = [&](ULONG n, IMediaSample*) {
            if (n != 3)
                return S_OK;
            hrStop = pSource->Stop();
            SetEvent(hStopped);
            // Held beyond the watchdog: a wait for the worker that nothing rescues shows as a hang.
            WaitForSingleObject(c.bFlushReleases ? hFlushed : hLetGo, 2 * kWatchdogMs);
            return c.bFlushReleases ? S_FALSE : S_OK;
        };
        ComPtr<IBaseFilter> source = NewSource();
        ASSERT_TRUE(source);
        pSource = source.Get();
        CHostileSink* pSink = CHostileSink::Create(script);
        ComPtr<IBaseFilter> sinkFilter = Adopt<IBaseFilter>(pSink);
        ComPtr<IReferenceClock> clock;
        ASSERT_NO_FATAL_FAILURE(ConnectAndRunAlone(source.Get(), pSink, &clock));
        ASSERT_EQ(WaitForSingleObject(hStopped, kWaitMs), WAIT_OBJECT_0) << "sample 3 never came";
        EXPECT_EQ(hrStop.load(), S_OK);
        const LONGLONG t0 = QpcNow();
        if (c.then == Then::Pause) {
            EXPECT_EQ(source->Pause(), c.hrPause);
            const double ms = MsSince(t0);
            EXPECT_LT(ms, kPromptMs);
            std::printf("    %s: Pause returned after %.1f ms\n", c.label, ms);
            FILTER_STATE state = State_Running;
            EXPECT_EQ(source->GetState(0, &state), FAILED(c.hrPause) ? S_OK : VFW_S_CANT_CUE);
            EXPECT_EQ(state, FAILED(c.hrPause) ? State_Stopped : State_Paused);
            SetEvent(hLetGo);
            if (FAILED(c.hrPause)) {
                EXPECT_EQ(source->Pause(), S_OK) << "once the peer let go";
            }
            const SinkRecord r = pSink->Snapshot();
            EXPECT_EQ(r.cReceived, 4u) << "a sample after the stop";
            EXPECT_EQ(r.cBeginFlush, 1u);
            EXPECT_EQ(r.cEndFlush, 1u);
            // The peer takes the new stream's samples.
            REFERENCE_TIME now = 0;
            clock->GetTime(&now);
            EXPECT_EQ(source->Run(now), S_OK);
            EXPECT_TRUE(pSink->WaitForSamples(r.cReceived + 5, kWaitMs)) << "the stream did not run again";
            EXPECT_EQ(source->Stop(), S_OK);
            EXPECT_EQ(OutputPin(source.Get())->Disconnect(), S_OK);
            EXPECT_EQ(pSink->Pin()->Disconnect(), S_OK);
            ExpectStreamsIntoASaneSink(std::move(source));
        } else {
            EXPECT_EQ(pSink->Pin()->Disconnect(), S_OK);  // the peer's reference on the pin
            EXPECT_EQ(ReleaseLast(source), 0u);
            const double ms = MsSince(t0);
            EXPECT_LT(ms, kPromptMs);
            std::printf("    %s: Release returned after %.1f ms\n", c.label, ms);
            if (!c.bFlushReleases) {
                EXPECT_GT(CBaseObject::ObjectsActive(), m_cObjects0) << "deleted under its worker";
            }
            SetEvent(hLetGo);
            EXPECT_TRUE(WaitForObjects(m_cObjects0)) << "the filter was not destroyed";
            const SinkRecord r = pSink->Snapshot();
            EXPECT_EQ(r.cReceived, 4u) << "a sample after the stop";
            EXPECT_EQ(r.cBeginFlush, 1u);
            EXPECT_EQ(r.cEndFlush, 1u) << "the peer was left flushing";
            EXPECT_EQ(ReleaseLast(sinkFilter), 0u) << "the filter left references on the peer";
            ExpectStreamsIntoASaneSink();
        }
        CloseHandle(hStopped);
        CloseHandle(hFlushed);
        CloseHandle(hLetGo);
    }
}

TEST_F(HostileTest, StateChangesFromInsideThePeersFlushAreRefused) {
    enum class Call { Stop, Pause, Run };
    struct Case {
        const char* label;
        Call call;
    };
    const Case cases[] = {
        {"BeginFlush calls the filter's Stop", Call::Stop},
        {"BeginFlush calls the filter's Pause", Call::Pause},
        {"BeginFlush calls the filter's Run", Call::Run},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Watchdog dog(c.label, kWatchdogMs);
        IBaseFilter* pSource = nullptr;
        std::atomic<HRESULT> hrNested{E_PENDING};
        HostileScript script;
        script.block = HostileScript::Block::UntilFlush;
        script.beginFlush = [&] {
            switch (c.call) {
            case Call::Stop: hrNested = pSource->Stop(); break;
            case Call::Pause: hrNested = pSource->Pause(); break;
            case Call::Run: hrNested = pSource->Run(0); break;
            }
        };
        Rig rig;
        ASSERT_NO_FATAL_FAILURE(rig.BuildAndRun(script));
        pSource = rig.source.Get();
        ASSERT_TRUE(rig.sink->WaitForSamples(1, kWaitMs));
        Sleep(30);  // well inside the blocking Receive
        const LONGLONG t0 = QpcNow();
        EXPECT_EQ(rig.source->Stop(), S_OK);
        EXPECT_LT(MsSince(t0), kPromptMs);
        EXPECT_EQ(hrNested.load(), VFW_E_WRONG_STATE);
        EXPECT_TRUE(DeliveryHasStopped(rig.sink));
        StopPromptlyAndStreamAgain(rig, 1);
    }
}

TEST_F(HostileTest, PauseAfterRunHoldsTheStreamAndRunGoesOnWhereItLeftOff) {
    // A sample already on its way when the pause came may land; nothing after.
    constexpr DWORD kSettleMs = 100;
    constexpr DWORD kPauseMs = 1000;
    // One period, and a wide margin for a loaded machine: the fault it
    // catches held the stream back for the whole pause.
    constexpr double kFirstAfterRunMs = 10 + 240;
    Watchdog dog("Run, Pause for a second, Run", kWatchdogMs);
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.BuildAndRun(HostileScript{}));
    ASSERT_TRUE(rig.sink->WaitForSamples(20, kWaitMs));
    ASSERT_EQ(rig.control->Pause(), S_OK);
    Sleep(kSettleMs);
    const ULONG cPaused = rig.sink->Snapshot().cReceived;
    FILTER_STATE state = State_Running;
    EXPECT_EQ(rig.source->GetState(0, &state), VFW_S_CANT_CUE);
    EXPECT_EQ(state, State_Paused);
    Sleep(kPauseMs - kSettleMs);
    EXPECT_EQ(rig.sink->Snapshot().cReceived, cPaused) << "delivered while paused";
    const LONGLONG t0 = QpcNow();
    ASSERT_TRUE(SUCCEEDED(rig.control->Run()));
    EXPECT_TRUE(rig.sink->WaitForSamples(cPaused + 1, kWaitMs));
    const double msFirst = MsSince(t0);
    EXPECT_LT(msFirst, kFirstAfterRunMs);
    Sleep(500);
    // 50 samples in half a second at the real-time rate; the stall gave 1.
    EXPECT_GE(rig.sink->Snapshot().cReceived, cPaused + 30);
    std::printf("    first sample %.1f ms after Run\n", msFirst);
    StopPromptlyAndStreamAgain(rig, cPaused + 30);
}

// A peer that takes 48 kHz only: a format it refuses fails and changes
// nothing; one it takes reconnects, and the stream follows it.
TEST_F(HostileTest, SetFormatWhileConnectedFollowsWhatThePeerAccepts) {
    HostileScript script;
    script.accept = [](const AM_MEDIA_TYPE& mt) { return WaveOf(mt).nSamplesPerSec == 48000; };
    Rig rig;
    ASSERT_EQ(rig.Build(script), S_OK);
    const ComPtr<IPin> pin = OutputPin(rig.source.Get());
    ComPtr<IAMStreamConfig> config = QueryAs<IAMStreamConfig>(pin.Get(), IID_IAMStreamConfig);
    ASSERT_TRUE(config);
    auto set = [&](DWORD rate, WORD channels, WORD bits) {
        WAVEFORMATEX wfx = PcmWave(channels, rate, bits);
        AM_MEDIA_TYPE mt = PcmType(&wfx);
        return config->SetFormat(&mt);
    };
    auto connected = [&]() {
        AM_MEDIA_TYPE mt = {};
        EXPECT_EQ(pin->ConnectionMediaType(&mt), S_OK);
        const WAVEFORMATEX wfx = WaveOf(mt);
        CoTaskMemFree(mt.pbFormat);
        return wfx;
    };

    EXPECT_EQ(set(96000, 2, 24), VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_EQ(connected().nSamplesPerSec, 48000u);
    EXPECT_EQ(connected().nChannels, 2);
    AM_MEDIA_TYPE* pNow = nullptr;
    ASSERT_EQ(config->GetFormat(&pNow), S_OK);
    EXPECT_EQ(WaveOf(*pNow).wBitsPerSample, 16) << "the old format stays";
    DeleteMediaType(pNow);

    EXPECT_EQ(set(48000, 1, 16), S_OK);
    EXPECT_EQ(connected().nChannels, 1);
    ASSERT_TRUE(SUCCEEDED(rig.control->Run()));
    EXPECT_TRUE(rig.sink->WaitForSamples(5, kWaitMs));
    EXPECT_EQ(rig.control->Stop(), S_OK);
    const SinkRecord r = rig.sink->Snapshot();
    EXPECT_GE(r.cReceived, 5u);
    EXPECT_EQ(r.cbLargest, 960) << "10 ms of mono";
    EXPECT_EQ(r.cbSmallest, 960);
    EXPECT_TRUE(r.bSilent);
}

// A peer that takes the new format in QueryAccept but then refuses the
// connection or the allocator: the pin is connected again with the old type
// and streams it. A peer that refuses even that: a distinct failure, the pin
// says it is unconnected, and running the graph raises an error.
TEST_F(HostileTest, AFailedFormatChangeLeavesTheGraphAsItWas) {
    const auto is48k = [](const AM_MEDIA_TYPE& mt) { return WaveOf(mt).nSamplesPerSec == 48000; };
    struct Case {
        const char* name;
        std::function<void(HostileScript&, std::atomic<int>& cConnections)> script;
        HRESULT expected;
    };
    const Case cases[] = {
        {"refuses the connection", [&](HostileScript& s, std::atomic<int>&) { s.acceptConnection = is48k; },
         VFW_E_TYPE_NOT_ACCEPTED},
        {"refuses the allocator",
         [](HostileScript& s, std::atomic<int>&) {
             s.notifyAllocator = [](const WAVEFORMATEX& wfx) {
                 return wfx.nSamplesPerSec == 48000 ? S_OK : VFW_E_NO_ALLOCATOR;
             };
         },
         VFW_E_TYPE_NOT_ACCEPTED},
        {"refuses every connection after the first",
         [](HostileScript& s, std::atomic<int>& cConnections) {
             s.acceptConnection = [&cConnections](const AM_MEDIA_TYPE&) { return cConnections++ == 0; };
         },
         VFW_E_NOT_CONNECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Watchdog dog(c.name, kWatchdogMs);
        std::atomic<int> cConnections{0};
        HostileScript script;
        c.script(script, cConnections);
        Rig rig;
        ASSERT_EQ(rig.Build(script), S_OK);
        const ComPtr<IPin> pin = OutputPin(rig.source.Get());
        ComPtr<IAMStreamConfig> config = QueryAs<IAMStreamConfig>(pin.Get(), IID_IAMStreamConfig);
        ASSERT_TRUE(config);
        WAVEFORMATEX wfx = PcmWave(2, 44100, 16);
        AM_MEDIA_TYPE mt = PcmType(&wfx);
        EXPECT_EQ(config->SetFormat(&mt), c.expected);

        AM_MEDIA_TYPE* pNow = nullptr;
        ASSERT_EQ(config->GetFormat(&pNow), S_OK);
        EXPECT_EQ(WaveOf(*pNow).nSamplesPerSec, 48000u) << "the old format stays";
        DeleteMediaType(pNow);
        ComPtr<IPin> peer;
        if (c.expected == VFW_E_NOT_CONNECTED) {
            EXPECT_EQ(pin->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
            ASSERT_TRUE(SUCCEEDED(rig.control->Run()));
            EXPECT_EQ(WaitForErrorAbort(rig.events.Get(), kWaitMs), VFW_E_NOT_CONNECTED)
                << "a graph that cannot stream says so";
            EXPECT_EQ(rig.control->Stop(), S_OK);
            continue;
        }
        ASSERT_EQ(pin->ConnectedTo(&peer), S_OK);
        EXPECT_EQ(peer.Get(), rig.sink->Pin());
        EXPECT_EQ(rig.sink->Format().nSamplesPerSec, 48000u);
        AM_MEDIA_TYPE connected = {};
        ASSERT_EQ(pin->ConnectionMediaType(&connected), S_OK);
        EXPECT_EQ(WaveOf(connected).nSamplesPerSec, 48000u);
        CoTaskMemFree(connected.pbFormat);
        ASSERT_TRUE(SUCCEEDED(rig.control->Run()));
        EXPECT_TRUE(rig.sink->WaitForSamples(10, kWaitMs));
        EXPECT_EQ(rig.control->Stop(), S_OK);
        const SinkRecord r = rig.sink->Snapshot();
        ExpectSaneStream(r, 10);
        EXPECT_EQ(r.cbSmallest, 1920) << "10 ms of the old format";
        EXPECT_EQ(r.cbLargest, 1920);
    }
}

// SetFormat on one thread, a state change on another while the peer's
// QueryAccept is slow: whatever the order, the samples follow the connection's
// type (length, zero, stamps).
TEST_F(HostileTest, SetFormatRacingStateChangesNeverStreamsOtherThanTheConnection) {
    Watchdog dog("SetFormat racing Pause, Run and Stop", 4 * kWatchdogMs);
    HostileScript script;
    script.queryAcceptMs = 20;
    Rig rig;
    ASSERT_EQ(rig.Build(script), S_OK);
    const ComPtr<IPin> pin = OutputPin(rig.source.Get());
    ComPtr<IAMStreamConfig> config = QueryAs<IAMStreamConfig>(pin.Get(), IID_IAMStreamConfig);
    ASSERT_TRUE(config);
    WAVEFORMATEX wfxA = PcmWave(1, 8000, 8);    // 80-byte samples of 0x80
    WAVEFORMATEX wfxB = PcmWave(2, 48000, 16);  // 1920-byte samples of 0
    AM_MEDIA_TYPE mtA = PcmType(&wfxA);
    AM_MEDIA_TYPE mtB = PcmType(&wfxB);
    int cChanged = 0;
    int cRefused = 0;
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        AM_MEDIA_TYPE* pmt = round % 2 == 0 ? &mtA : &mtB;
        std::atomic<HRESULT> hrSet{E_PENDING};
        std::thread setter([&] { hrSet = config->SetFormat(pmt); });
        Sleep(static_cast<DWORD>(round % 4) * 8);  // before, inside or after the peer's answer
        switch (round % 3) {
        case 0: EXPECT_TRUE(SUCCEEDED(rig.control->Pause())); break;
        case 1: EXPECT_TRUE(SUCCEEDED(rig.control->Run())); break;
        case 2: EXPECT_TRUE(SUCCEEDED(rig.control->Stop())); break;
        }
        setter.join();
        // A state change that lands between the check and the graph's
        // reconnection makes the reconnection fail: the old type stays.
        EXPECT_TRUE(hrSet == S_OK || hrSet == VFW_E_NOT_STOPPED || hrSet == VFW_E_TYPE_NOT_ACCEPTED)
            << std::hex << hrSet.load();
        (hrSet == S_OK ? cChanged : cRefused)++;
        EXPECT_TRUE(SUCCEEDED(rig.control->Stop()));

        AM_MEDIA_TYPE connected = {};
        ASSERT_EQ(pin->ConnectionMediaType(&connected), S_OK);
        const WAVEFORMATEX wfx = WaveOf(connected);
        CoTaskMemFree(connected.pbFormat);
        ASSERT_EQ(rig.sink->Format().nSamplesPerSec, wfx.nSamplesPerSec) << "both sides agree";
        const ULONG c0 = rig.sink->Snapshot().cReceived;
        ASSERT_TRUE(SUCCEEDED(rig.control->Run()));
        EXPECT_TRUE(rig.sink->WaitForSamples(c0 + 4, kWaitMs));
        EXPECT_TRUE(SUCCEEDED(rig.control->Stop()));
        const SinkRecord r = rig.sink->Snapshot();
        EXPECT_TRUE(r.bTimeline && r.bSilent && r.bWholeFrames)
            << "stamps, zero and frames of the connection";
        if (!r.bTimeline || !r.bSilent || !r.bWholeFrames) {
            break;  // every later round would report the same first fault
        }
    }
    std::printf("    %d format changes, %d refused as not stopped\n", cChanged, cRefused);
}

}  // namespace
