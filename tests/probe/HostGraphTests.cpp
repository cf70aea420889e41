// The filter in graphs built the way host applications build them, loaded from
// its DLL as a host loads it: ICaptureGraphBuilder2::RenderStream through a
// grabber, and two sources in one graph.
#include "GrabberGraph.h"
#include "Pacing.h"
#include "ProbeTestSupport.h"

#include <gtest/gtest.h>

#include <dshow.h>

#include <cstdio>

namespace {

// {4F1C8A2B-7D3E-4B9A-A1C6-2E5D9B0F7C34}
const CLSID kClsidRVSilenceSource = {
    0x4f1c8a2b, 0x7d3e, 0x4b9a, {0xa1, 0xc6, 0x2e, 0x5d, 0x9b, 0x0f, 0x7c, 0x34}};

// A new filter from the built DLL, which stays loaded for the whole run.
ComPtr<IBaseFilter> NewFilter() {
    // The static makes one load serve every call, and it remembers a failed one: later calls then
    // report the failure again and return null.
    static const HMODULE h = LoadLibraryW(FilterDll().c_str());
    ComPtr<IBaseFilter> f;
    if (h == nullptr) {
        ADD_FAILURE() << "cannot load " << Narrow(FilterDll());
        return f;
    }
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    // Asking the DLL for its factory directly means the filter needs no registration, unlike the
    // filters that Create gets from COM.
    const auto pfn =
        reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(h, "DllGetClassObject")));
    ComPtr<IClassFactory> factory;
    if (pfn == nullptr || FAILED(pfn(kClsidRVSilenceSource, IID_IClassFactory, &factory))) {
        ADD_FAILURE() << "no class factory";
        return f;
    }
    // EXPECT rather than ASSERT, since the fatal form cannot be used in a function that returns a
    // value. Callers must therefore check the pointer for null.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, &f), S_OK);
    return f;
}

struct Stamp {
    bool hasTime;
    REFERENCE_TIME start, stop;
    long length;
    REFERENCE_TIME arrival;  // stream time on the graph clock, when measured
};

class CStampRecorder final : public CSampleRecorder<Stamp> {
public:
    // The clock and run start that time each arrival (set before the graph runs).
    void MeasureOn(IReferenceClock* pClock, REFERENCE_TIME rtRunStart) {
        m_pClock = pClock;
        m_rtRunStart = rtRunStart;
    }

protected:
    // The clock is read first, so the work of reading the sample does not count as lateness.
    // Subtracting the run start gives stream time: a clock at 5230000 with a start of 5000000
    // gives 230000, or 23 ms. With no clock set, arrival stays 0.
    Stamp Read(IMediaSample* p) override {
        Stamp s{};
        if (m_pClock != nullptr && SUCCEEDED(m_pClock->GetTime(&s.arrival))) {
            s.arrival -= m_rtRunStart;
        }
        s.hasTime = SUCCEEDED(p->GetTime(&s.start, &s.stop));
        s.length = p->GetActualDataLength();
        return s;
    }

private:
    IReferenceClock* m_pClock = nullptr;  // the graph's, which outlives the run
    REFERENCE_TIME m_rtRunStart = 0;
};

// Default-length samples: start k * 10 ms, stop 10 ms later, 1920 bytes.
void ExpectContinuous(const std::vector<Stamp>& stamps) {
    ASSERT_FALSE(stamps.empty());
    // The expected start comes from the position in the list, so one lost or repeated sample also
    // shifts the samples after it and makes them fail. Entry 3 must run from 300000 to 400000.
    for (size_t i = 0; i < stamps.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "sample " << i);
        ASSERT_TRUE(stamps[i].hasTime);
        EXPECT_EQ(stamps[i].start, static_cast<REFERENCE_TIME>(i) * 100000);
        EXPECT_EQ(stamps[i].stop, stamps[i].start + 100000);
        EXPECT_EQ(stamps[i].length, 1920);
    }
}

ComPtr<IBaseFilter> Create(const CLSID& clsid) {
    ComPtr<IBaseFilter> f;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, &f), S_OK);
    return f;
}

TEST(HostGraph, CaptureGraphBuilderRendersTheStreamThroughAGrabber) {
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, &graph),
              S_OK);
    ComPtr<ICaptureGraphBuilder2> cgb;
    ASSERT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICaptureGraphBuilder2, &cgb),
              S_OK);
    ASSERT_EQ(cgb->SetFiltergraph(graph.Get()), S_OK);
    ComPtr<IBaseFilter> source = NewFilter();
    ComPtr<IBaseFilter> grabberFilter = Create(kClsidSampleGrabber);
    ComPtr<IBaseFilter> renderer = Create(kClsidNullRenderer);
    ASSERT_TRUE(source && grabberFilter && renderer);
    ASSERT_EQ(graph->AddFilter(source.Get(), L"RV Silence Filter"), S_OK);
    ASSERT_EQ(graph->AddFilter(grabberFilter.Get(), L"Sample Grabber"), S_OK);
    ASSERT_EQ(graph->AddFilter(renderer.Get(), L"Null Renderer"), S_OK);
    ComPtr<ISampleGrabber> grabber = QueryAs<ISampleGrabber>(grabberFilter.Get(), IID_ISampleGrabber);
    ASSERT_TRUE(grabber);
    CStampRecorder rec;
    // 0 selects SampleCB, which passes the media sample itself with its time stamps; the other
    // method passes only a sample time and the raw buffer.
    ASSERT_EQ(grabber->SetCallback(&rec, 0), S_OK);

    ASSERT_EQ(cgb->RenderStream(nullptr, &MEDIATYPE_Audio, source.Get(), grabberFilter.Get(), renderer.Get()),
              S_OK);
    ComPtr<IPin> to;
    ASSERT_EQ(FirstPin(source.Get(), PINDIR_OUTPUT)->ConnectedTo(&to), S_OK) << "the source was connected";

    ComPtr<IMediaControl> control = QueryAs<IMediaControl>(graph.Get(), IID_IMediaControl);
    // Run may return S_FALSE while the filters are still changing state, so any success code is
    // accepted.
    ASSERT_EQ(SUCCEEDED(control->Run()), true);
    EXPECT_TRUE(rec.WaitForCount(50, 5000)) << rec.Count() << " samples";
    EXPECT_EQ(control->Stop(), S_OK);
    // The recorder is a local declared after the grabber and so destroyed before it. Detaching it
    // here, once the graph has stopped, keeps the grabber from being left with a dangling pointer.
    grabber->SetCallback(nullptr, 0);
    ExpectContinuous(rec.Snapshot());
}

TEST(HostGraph, TwoSourcesInOneGraphBothStreamAtTheRealTimeRate) {
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, &graph),
              S_OK);
    struct Branch {
        ComPtr<IBaseFilter> source, grabberFilter, renderer;
        ComPtr<ISampleGrabber> grabber;
        CStampRecorder rec;
    } branches[2];
    int n = 0;
    for (Branch& b : branches) {
        // Distinct names matter: AddFilter answers a repeated name with a success code other than
        // S_OK, which the assertions would reject.
        const std::wstring suffix = std::to_wstring(++n);
        b.source = NewFilter();
        b.grabberFilter = Create(kClsidSampleGrabber);
        b.renderer = Create(kClsidNullRenderer);
        ASSERT_TRUE(b.source && b.grabberFilter && b.renderer);
        ASSERT_EQ(graph->AddFilter(b.source.Get(), (L"RV Silence Filter " + suffix).c_str()), S_OK);
        ASSERT_EQ(graph->AddFilter(b.grabberFilter.Get(), (L"Sample Grabber " + suffix).c_str()), S_OK);
        ASSERT_EQ(graph->AddFilter(b.renderer.Get(), (L"Null Renderer " + suffix).c_str()), S_OK);
        b.grabber = QueryAs<ISampleGrabber>(b.grabberFilter.Get(), IID_ISampleGrabber);
        ASSERT_TRUE(b.grabber);
        ASSERT_EQ(b.grabber->SetCallback(&b.rec, 0), S_OK);
        ASSERT_EQ(graph->ConnectDirect(FirstPin(b.source.Get(), PINDIR_OUTPUT).Get(),
                                       FirstPin(b.grabberFilter.Get(), PINDIR_INPUT).Get(), nullptr),
                  S_OK);
        ASSERT_EQ(graph->ConnectDirect(FirstPin(b.grabberFilter.Get(), PINDIR_OUTPUT).Get(),
                                       FirstPin(b.renderer.Get(), PINDIR_INPUT).Get(), nullptr),
                  S_OK);
    }
    ComPtr<IMediaControl> control = QueryAs<IMediaControl>(graph.Get(), IID_IMediaControl);
    ComPtr<IMediaFilter> mediaFilter = QueryAs<IMediaFilter>(graph.Get(), IID_IMediaFilter);
    ASSERT_TRUE(mediaFilter);
    // Run from a start time of its own on the graph clock, so that stream time
    // on that clock is known exactly.
    ASSERT_TRUE(SUCCEEDED(control->Pause()));
    // Pausing made the graph choose a clock if it had none, which is why the clock is asked for
    // only now.
    ComPtr<IReferenceClock> clock;
    ASSERT_EQ(mediaFilter->GetSyncSource(&clock), S_OK);
    ASSERT_TRUE(clock);
    REFERENCE_TIME rtRunStart = 0;
    ASSERT_EQ(clock->GetTime(&rtRunStart), S_OK);
    // Puts stream time zero slightly ahead, so that the run command can reach the filters before
    // sample 0 is due.
    rtRunStart += 20 * pacing::kMs;
    for (Branch& b : branches) {
        b.rec.MeasureOn(clock.Get(), rtRunStart);
    }
    ASSERT_TRUE(SUCCEEDED(mediaFilter->Run(rtRunStart)));
    // Less the 20 ms lead, this leaves about 580 ms of streaming, or some 58 samples, above the 50
    // required below.
    Sleep(600);
    // Both are paced by the one graph clock: sample k of each is due at k * 10 ms.
    long aheadMid[2] = {};
    // Taken while the graph still runs, because after Stop the clock goes on while the counts
    // stand still.
    for (int i = 0; i < 2; ++i) {
        aheadMid[i] = pacing::MiddleOfReadings(5, 97, [&] {
            // The result is samples delivered minus samples due. The 1 added is for sample 0, due
            // at time 0: at 5870000 elapsed, 58 + 1 = 59 are due, so 58 delivered gives -1.
            // Counting before reading the clock means a sample arriving in between cannot make the
            // stream look ahead.
            const long delivered = static_cast<long>(branches[i].rec.Count());
            REFERENCE_TIME now = 0;
            clock->GetTime(&now);
            return delivered - static_cast<long>((now - rtRunStart) / 100000 + 1);
        });
    }
    EXPECT_EQ(control->Stop(), S_OK);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(testing::Message() << "source " << i + 1);
        Branch& b = branches[i];
        b.grabber->SetCallback(nullptr, 0);
        const std::vector<Stamp> stamps = b.rec.Snapshot();
        ASSERT_GE(stamps.size(), 50u) << "the stream stalled";
        ExpectContinuous(stamps);
        pacing::ExpectCountKeepsToTheClock(aheadMid[i]);
        std::vector<LONGLONG> late;
        for (const Stamp& st : stamps) {
            // Positive means late and negative early, in 100 ns units: sample 7 starts at 700000,
            // so an arrival at 712000 is 12000, or 1.2 ms, late.
            late.push_back(st.arrival - st.start);
        }
        pacing::ExpectOnTime(late);
    }
}

}  // namespace

namespace {

// What a host that records to AVI gets: the source offered to Wine's AVI Mux
// and ACM Wrapper. Records what happened; it asserts only that the offer ends
// with a clear answer and leaves the source unconnected when refused.
TEST(HostGraph, AviMuxAndAcmWrapperAnswerThePcmOffer) {
    struct Target {
        const char* name;
        CLSID clsid;
    };
    const Target targets[] = {{"AVI Mux", CLSID_AviDest}, {"ACM Wrapper", CLSID_ACMWrapper}};
    for (const Target& t : targets) {
        SCOPED_TRACE(t.name);
        ComPtr<IGraphBuilder> graph;
        // Each target gets a fresh graph and source, so the outcome with one cannot affect the
        // other.
        ASSERT_EQ(
            CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, &graph),
            S_OK);
        ComPtr<IBaseFilter> source = NewFilter();
        ComPtr<IBaseFilter> target;
        const HRESULT hrCreate =
            CoCreateInstance(t.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, &target);
        // A target that cannot be created is reported and skipped, so the test can pass without
        // having tried it.
        if (FAILED(hrCreate)) {
            std::printf("%s: not available (0x%08lx)\n", t.name, static_cast<unsigned long>(hrCreate));
            continue;
        }
        ASSERT_EQ(graph->AddFilter(source.Get(), L"RV Silence Filter"), S_OK);
        ASSERT_EQ(graph->AddFilter(target.Get(), L"target"), S_OK);
        const ComPtr<IPin> out = FirstPin(source.Get(), PINDIR_OUTPUT);
        const ComPtr<IPin> in = FirstPin(target.Get(), PINDIR_INPUT);
        ASSERT_TRUE(out && in);
        const HRESULT hr = graph->ConnectDirect(out.Get(), in.Get(), nullptr);
        std::printf("%s: ConnectDirect from the filter's PCM pin: 0x%08lx\n", t.name,
                    static_cast<unsigned long>(hr));
        ComPtr<IPin> to;
        // Either outcome is accepted, but the two must agree: ConnectedTo fails on an unconnected
        // pin, so a refusal that left the source connected would show up here.
        EXPECT_EQ(SUCCEEDED(out->ConnectedTo(&to)), SUCCEEDED(hr));
    }
}

}  // namespace
