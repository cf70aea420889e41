// The test source in Wine's real filter graph, feeding its Sample Grabber and
// Null Renderer.
#include "ComChecks.h"
#include "Elapsed.h"
#include "ModuleFixture.h"

#include "GrabberGraph.h"

#include <mutex>
#include <vector>

namespace {

constexpr DWORD kWaitMs = 3000;
constexpr double kPromptMs = 1000;
constexpr HRESULT kFillFailure = E_ACCESSDENIED;

// Sees every sample the grabber passes on (on the source's worker thread) and
// signals once the expected number has arrived.
class CGrabberCallback final : public CSampleCallback {
public:
    CGrabberCallback() : m_hArrived(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~CGrabberCallback() override { CloseHandle(m_hArrived); }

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

class GraphTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        ASSERT_EQ(CreateTestSource(nullptr, IID_IBaseFilter, &m_Source), S_OK);
        m_pStream = CTestSource::FromFilter(m_Source.Get())->Stream();
        ASSERT_NO_FATAL_FAILURE(m_Graph.Build(m_Source.Get(), L"Source", &m_Callback));
    }

    void TearDown() override {
        if (m_Graph.control) {
            EXPECT_EQ(m_Graph.control->Stop(), S_OK);
        }
        m_Source.Reset();
        m_pStream = nullptr;
        if (m_Graph.builder) {
            EXPECT_EQ(m_Graph.Release(), 0u);
        }
        // Releasing the graph destroyed the filter (checked by ModuleTest) and the grabber.
        EXPECT_EQ(m_Callback.References(), 0);
        ModuleTest::TearDown();
    }

    // The graph's state once it settled, within kWaitMs.
    FILTER_STATE SettledState() {
        OAFilterState state = -1;
        EXPECT_EQ(m_Graph.control->GetState(kWaitMs, &state), S_OK);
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
            const HRESULT hrGet = m_Graph.events->GetEvent(&evCode, &p1, &p2, static_cast<long>(tEnd - tNow));
            if (hrGet == E_ABORT) {
                continue;  // nothing yet (Wine may also say so early)
            }
            if (hrGet != S_OK) {
                return false;
            }
            m_Graph.events->FreeEventParams(evCode, p1, p2);
            if (evCode == code) {
                *pParam1 = p1;
                return true;
            }
        }
    }

    // Stops the graph and reports how long that took.
    double TimedStop() {
        const LONGLONG tBefore = QpcNow();
        EXPECT_EQ(m_Graph.control->Stop(), S_OK);
        return MsSince(tBefore);
    }

    CGrabberCallback m_Callback;  // outlives the graph, which references it
    GrabberGraph m_Graph;
    ComPtr<IBaseFilter> m_Source;
    CTestStream* m_pStream = nullptr;
};

TEST_F(GraphTest, StreamsInOrderThroughPauseRunStopAndRunAgain) {
    constexpr size_t kSamples = 10;
    FILTER_INFO info = {};
    ASSERT_EQ(m_Source->QueryFilterInfo(&info), S_OK);
    ComPtr<IFilterGraph> joined = Adopt(info.pGraph);
    EXPECT_STREQ(info.achName, L"Source");
    ASSERT_TRUE(joined);
    ComPtr<IUnknown> joinedId(IdentityOf(joined.Get()));
    ComPtr<IUnknown> graphId(IdentityOf(m_Graph.builder.Get()));
    EXPECT_EQ(joinedId.Get(), graphId.Get());
    joinedId.Reset();
    graphId.Reset();
    joined.Reset();

    m_Callback.Expect(kSamples);

    // Stop from Paused, with the worker held up by the renderer's first sample.
    m_Callback.Expect(1);
    const HRESULT hrFirstPause = m_Graph.control->Pause();
    EXPECT_TRUE(hrFirstPause == S_OK || hrFirstPause == S_FALSE) << hrFirstPause;
    EXPECT_EQ(SettledState(), State_Paused);
    EXPECT_TRUE(WaitSignalled(m_Callback.Arrived(), kWaitMs));
    EXPECT_LT(TimedStop(), kPromptMs);
    EXPECT_EQ(SourceState(), State_Stopped);
    EXPECT_FALSE(m_pStream->ThreadExists()) << "the worker outlived Stop";

    // Paused, the source delivers until the renderer holds a sample.
    m_Callback.Expect(kSamples);
    const HRESULT hrPause = m_Graph.control->Pause();
    EXPECT_TRUE(hrPause == S_OK || hrPause == S_FALSE) << hrPause;
    EXPECT_EQ(SettledState(), State_Paused);
    EXPECT_EQ(SourceState(), State_Paused);
    EXPECT_TRUE(m_pStream->ThreadExists());
    EXPECT_GE(m_Callback.Numbers().size(), 1u);

    const HRESULT hrRun = m_Graph.control->Run();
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
    const HRESULT hrRunAgain = m_Graph.control->Run();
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

    const HRESULT hrRun = m_Graph.control->Run();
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
