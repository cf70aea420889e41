// The test source in Wine's real filter graph, feeding its Sample Grabber and
// Null Renderer.
#include "ComChecks.h"
#include "ModuleFixture.h"

#include <control.h>
#include <evcode.h>
#include <qedit.h>

#include <mutex>
#include <vector>

namespace {

// {C1F400A0-3F08-11d3-9F0B-006008039E37}
const CLSID kClsidSampleGrabber = {
    0xc1f400a0, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
// {C1F400A4-3F08-11d3-9F0B-006008039E37}
const CLSID kClsidNullRenderer = {
    0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};

constexpr DWORD kWaitMs = 3000;
constexpr ULONGLONG kPromptMs = 1000;
constexpr HRESULT kFillFailure = E_ACCESSDENIED;

// Sees every sample the grabber passes on (on the source's worker thread) and
// signals once the expected number has arrived.
class CGrabberCallback final : public ISampleGrabberCB {
public:
    CGrabberCallback() : m_hArrived(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~CGrabberCallback() { CloseHandle(m_hArrived); }
    CGrabberCallback(const CGrabberCallback&) = delete;
    CGrabberCallback& operator=(const CGrabberCallback&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == __uuidof(ISampleGrabberCB)) {
            *ppv = static_cast<ISampleGrabberCB*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Owned by the test; the count only checks that the grabber lets go.
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }
    ULONG References() const { return m_cRef.load(); }

    STDMETHODIMP SampleCB(double, IMediaSample* pSample) override {
        if (pSample == nullptr) {
            return E_POINTER;
        }
        const ULONG n = SampleNumber(pSample);
        REFERENCE_TIME tStart = -1;
        REFERENCE_TIME tStop = -1;
        const HRESULT hrTime = pSample->GetTime(&tStart, &tStop);
        bool bSignal = false;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Numbers.push_back(n);
            if (hrTime != S_OK || tStart != static_cast<REFERENCE_TIME>(n) * kSampleDuration ||
                tStop != tStart + kSampleDuration) {
                m_bTimesMatch = false;
            }
            bSignal = m_Numbers.size() >= m_cExpected;
        }
        if (bSignal) {
            SetEvent(m_hArrived);
        }
        return S_OK;
    }
    STDMETHODIMP BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }

    // Starts a new count; Arrived() is signalled once `cExpected` samples came.
    void Expect(size_t cExpected) {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Numbers.clear();
        m_bTimesMatch = true;
        m_cExpected = cExpected;
        ResetEvent(m_hArrived);
    }
    HANDLE Arrived() const { return m_hArrived; }
    std::vector<ULONG> Numbers() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Numbers;
    }
    bool TimesMatch() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_bTimesMatch;
    }

private:
    std::atomic<ULONG> m_cRef{0};
    HANDLE m_hArrived;
    std::mutex m_Lock;
    std::vector<ULONG> m_Numbers;
    bool m_bTimesMatch = true;
    size_t m_cExpected = ~size_t{0};
};

// The first `count` numbers are 0, 1, 2, ...: nothing lost, repeated or reordered.
::testing::AssertionResult CountsFromZero(const std::vector<ULONG>& numbers, size_t count) {
    if (numbers.size() < count) {
        return ::testing::AssertionFailure() << "only " << numbers.size() << " samples";
    }
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (numbers[i] != i) {
            return ::testing::AssertionFailure() << "sample " << i << " carries " << numbers[i];
        }
    }
    return ::testing::AssertionSuccess();
}

CComRef<IPin> PinOf(IBaseFilter* pFilter, PIN_DIRECTION dir) {
    CComRef<IEnumPins> pins;
    CComRef<IPin> found;
    if (FAILED(pFilter->EnumPins(pins.put()))) {
        return found;
    }
    IPin* pPin = nullptr;
    while (!found && pins->Next(1, &pPin, nullptr) == S_OK) {
        PIN_DIRECTION d;
        if (SUCCEEDED(pPin->QueryDirection(&d)) && d == dir) {
            found = CComRef<IPin>(pPin);
        } else {
            pPin->Release();
        }
    }
    return found;
}

class GraphTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IGraphBuilder, m_Graph.put_void()),
                  S_OK);
        ASSERT_EQ(CreateTestSource(nullptr, IID_IBaseFilter, m_Source.put_void()), S_OK);
        m_pStream = CTestSource::FromFilter(m_Source.get())->Stream();
        ASSERT_EQ(CoCreateInstance(kClsidSampleGrabber, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IBaseFilter, m_Grabber.put_void()),
                  S_OK);
        ASSERT_EQ(CoCreateInstance(kClsidNullRenderer, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IBaseFilter, m_Renderer.put_void()),
                  S_OK);
        ASSERT_EQ(m_Graph->AddFilter(m_Source.get(), L"Source"), S_OK);
        ASSERT_EQ(m_Graph->AddFilter(m_Grabber.get(), L"Grabber"), S_OK);
        ASSERT_EQ(m_Graph->AddFilter(m_Renderer.get(), L"Renderer"), S_OK);

        CComRef<ISampleGrabber> grabber;
        ASSERT_EQ(m_Grabber->QueryInterface(__uuidof(ISampleGrabber), grabber.put_void()), S_OK);
        ASSERT_EQ(grabber->SetBufferSamples(FALSE), S_OK);
        ASSERT_EQ(grabber->SetOneShot(FALSE), S_OK);
        ASSERT_EQ(grabber->SetCallback(&m_Callback, 0), S_OK);

        CComRef<IPin> sourceOut = PinOf(m_Source.get(), PINDIR_OUTPUT);
        CComRef<IPin> grabberIn = PinOf(m_Grabber.get(), PINDIR_INPUT);
        CComRef<IPin> grabberOut = PinOf(m_Grabber.get(), PINDIR_OUTPUT);
        CComRef<IPin> rendererIn = PinOf(m_Renderer.get(), PINDIR_INPUT);
        ASSERT_TRUE(sourceOut && grabberIn && grabberOut && rendererIn);
        ASSERT_EQ(m_Graph->ConnectDirect(sourceOut.get(), grabberIn.get(), nullptr), S_OK);
        ASSERT_EQ(m_Graph->ConnectDirect(grabberOut.get(), rendererIn.get(), nullptr), S_OK);

        ASSERT_EQ(m_Graph->QueryInterface(IID_IMediaControl, m_Control.put_void()), S_OK);
        ASSERT_EQ(m_Graph->QueryInterface(IID_IMediaEventEx, m_Events.put_void()), S_OK);
    }

    void TearDown() override {
        if (m_Control) {
            EXPECT_EQ(m_Control->Stop(), S_OK);
        }
        m_Control.Reset();
        m_Events.Reset();
        m_Renderer.Reset();
        m_Grabber.Reset();
        m_Source.Reset();
        m_pStream = nullptr;
        if (m_Graph) {
            EXPECT_EQ(m_Graph.ReleaseLast(), 0u);
        }
        // Releasing the graph destroyed the filter (checked by ModuleTest) and the grabber.
        EXPECT_EQ(m_Callback.References(), 0u);
        ModuleTest::TearDown();
    }

    // The graph's state once it settled, within kWaitMs.
    FILTER_STATE SettledState() {
        OAFilterState state = -1;
        EXPECT_EQ(m_Control->GetState(kWaitMs, &state), S_OK);
        return static_cast<FILTER_STATE>(state);
    }
    FILTER_STATE SourceState() {
        FILTER_STATE state = static_cast<FILTER_STATE>(-1);
        EXPECT_EQ(m_Source->GetState(0, &state), S_OK);
        return state;
    }

    // Takes events off the graph's queue until `code` comes or kWaitMs pass.
    bool WaitForEvent(long code, LONG_PTR* pParam1) {
        const ULONGLONG tEnd = GetTickCount64() + kWaitMs;
        for (;;) {
            const ULONGLONG tNow = GetTickCount64();
            if (tNow >= tEnd) {
                return false;
            }
            long evCode = 0;
            LONG_PTR p1 = 0;
            LONG_PTR p2 = 0;
            const HRESULT hrGet =
                m_Events->GetEvent(&evCode, &p1, &p2, static_cast<long>(tEnd - tNow));
            if (hrGet == E_ABORT) {
                continue;  // nothing yet (Wine may also say so early)
            }
            if (hrGet != S_OK) {
                return false;
            }
            m_Events->FreeEventParams(evCode, p1, p2);
            if (evCode == code) {
                *pParam1 = p1;
                return true;
            }
        }
    }

    // Stops the graph and reports how long that took.
    ULONGLONG TimedStop() {
        const ULONGLONG tBefore = GetTickCount64();
        EXPECT_EQ(m_Control->Stop(), S_OK);
        return GetTickCount64() - tBefore;
    }

    CGrabberCallback m_Callback;  // outlives the graph, which references it
    CComRef<IGraphBuilder> m_Graph;
    CComRef<IBaseFilter> m_Source;
    CComRef<IBaseFilter> m_Grabber;
    CComRef<IBaseFilter> m_Renderer;
    CComRef<IMediaControl> m_Control;
    CComRef<IMediaEventEx> m_Events;
    CTestStream* m_pStream = nullptr;
};

TEST_F(GraphTest, StreamsInOrderThroughPauseRunStopAndRunAgain) {
    constexpr size_t kSamples = 10;
    FILTER_INFO info = {};
    ASSERT_EQ(m_Source->QueryFilterInfo(&info), S_OK);
    CComRef<IFilterGraph> joined(info.pGraph);
    EXPECT_STREQ(info.achName, L"Source");
    ASSERT_TRUE(joined);
    CComRef<IUnknown> joinedId(IdentityOf(joined.get()));
    CComRef<IUnknown> graphId(IdentityOf(m_Graph.get()));
    EXPECT_EQ(joinedId.get(), graphId.get());
    joinedId.Reset();
    graphId.Reset();
    joined.Reset();

    m_Callback.Expect(kSamples);

    // Stop from Paused, with the worker held up by the renderer's first sample.
    m_Callback.Expect(1);
    const HRESULT hrFirstPause = m_Control->Pause();
    EXPECT_TRUE(hrFirstPause == S_OK || hrFirstPause == S_FALSE) << hrFirstPause;
    EXPECT_EQ(SettledState(), State_Paused);
    EXPECT_TRUE(WaitSignalled(m_Callback.Arrived(), kWaitMs));
    EXPECT_LT(TimedStop(), kPromptMs);
    EXPECT_EQ(SourceState(), State_Stopped);
    EXPECT_FALSE(m_pStream->ThreadExists()) << "the worker outlived Stop";

    // Paused, the source delivers until the renderer holds a sample.
    m_Callback.Expect(kSamples);
    const HRESULT hrPause = m_Control->Pause();
    EXPECT_TRUE(hrPause == S_OK || hrPause == S_FALSE) << hrPause;
    EXPECT_EQ(SettledState(), State_Paused);
    EXPECT_EQ(SourceState(), State_Paused);
    EXPECT_TRUE(m_pStream->ThreadExists());
    EXPECT_GE(m_Callback.Numbers().size(), 1u);

    const HRESULT hrRun = m_Control->Run();
    EXPECT_TRUE(hrRun == S_OK || hrRun == S_FALSE) << hrRun;
    EXPECT_EQ(SettledState(), State_Running);
    EXPECT_EQ(SourceState(), State_Running);
    EXPECT_TRUE(WaitSignalled(m_Callback.Arrived(), kWaitMs));

    EXPECT_LT(TimedStop(), kPromptMs);
    EXPECT_EQ(SourceState(), State_Stopped);
    EXPECT_FALSE(m_pStream->ThreadExists()) << "the worker outlived Stop";
    EXPECT_TRUE(CountsFromZero(m_Callback.Numbers(), kSamples));
    EXPECT_TRUE(m_Callback.TimesMatch());

    // Run straight from Stopped: a new worker starts counting again.
    m_Callback.Expect(kSamples);
    const HRESULT hrRunAgain = m_Control->Run();
    EXPECT_TRUE(hrRunAgain == S_OK || hrRunAgain == S_FALSE) << hrRunAgain;
    EXPECT_EQ(SettledState(), State_Running);
    EXPECT_TRUE(WaitSignalled(m_Callback.Arrived(), kWaitMs));
    EXPECT_LT(TimedStop(), kPromptMs);
    EXPECT_EQ(SourceState(), State_Stopped);
    EXPECT_TRUE(CountsFromZero(m_Callback.Numbers(), kSamples));
    EXPECT_TRUE(m_Callback.TimesMatch());
    EXPECT_EQ(m_pStream->ThreadsCreated(), 3);
}

TEST_F(GraphTest, FillBufferFailureEndsTheStreamWithErrorAbort) {
    constexpr ULONG kSamples = 3;
    m_pStream->FailFrom(kSamples, kFillFailure);
    m_Callback.Expect(kSamples);

    const HRESULT hrRun = m_Control->Run();
    EXPECT_TRUE(hrRun == S_OK || hrRun == S_FALSE) << hrRun;
    LONG_PTR hrReported = 0;
    ASSERT_TRUE(WaitForEvent(EC_ERRORABORT, &hrReported));
    EXPECT_EQ(static_cast<HRESULT>(hrReported), kFillFailure);

    // The worker waits for the stop; Stop ends it at once.
    EXPECT_LT(TimedStop(), kPromptMs);
    EXPECT_FALSE(m_pStream->ThreadExists());
    const std::vector<ULONG> numbers = m_Callback.Numbers();
    EXPECT_TRUE(CountsFromZero(numbers, kSamples));
    EXPECT_EQ(numbers.size(), kSamples) << "samples after the failure";
}

}  // namespace
