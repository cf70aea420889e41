// IRuvoFilterInterface end to end: the filter streams through Wine's Sample
// Grabber into its Null Renderer while the tests change the buffer length.
#include "TestFilter.h"

#include "Elapsed.h"
#include "GrabberGraph.h"
#include "Pacing.h"
#include "ProcessCpu.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kWaitMs = 5000;
constexpr REFERENCE_TIME kSampleDuration = 100000;

struct SampleInfo {
    long cbActual;
    long cbSize;
    REFERENCE_TIME rtStart;
    REFERENCE_TIME rtStop;
    HRESULT hrTime;
    bool bSilent;
    REFERENCE_TIME rtArrival;  // stream time on the graph clock when the grabber saw it
};

// Records every sample that passes the grabber. Lives longer than the graph
// that holds it, so its reference count only guards against misuse.
class SampleRecorder final : public CSampleRecorder<SampleInfo> {
public:
    ~SampleRecorder() override { EXPECT_EQ(References(), 0) << "the graph still holds the recorder"; }

    // True once `count` samples in all have arrived, false after the timeout.
    bool WaitForCount(size_t count, DWORD ms = kWaitMs) { return CSampleRecorder::WaitForCount(count, ms); }

    // The clock and run start that time each arrival (set before the graph runs).
    void MeasureOn(IReferenceClock* pClock, REFERENCE_TIME rtRunStart) {
        m_pClock = pClock;
        m_rtRunStart = rtRunStart;
    }

protected:
    SampleInfo Read(IMediaSample* pSample) override {
        SampleInfo info = {};
        if (m_pClock != nullptr && SUCCEEDED(m_pClock->GetTime(&info.rtArrival))) {
            info.rtArrival -= m_rtRunStart;
        }
        info.cbActual = pSample->GetActualDataLength();
        info.cbSize = pSample->GetSize();
        info.hrTime = pSample->GetTime(&info.rtStart, &info.rtStop);
        BYTE* pData = nullptr;
        info.bSilent = SUCCEEDED(pSample->GetPointer(&pData)) && pData != nullptr &&
                       std::all_of(pData, pData + std::max(info.cbActual, 0L), [](BYTE b) { return b == 0; });
        return info;
    }

private:
    IReferenceClock* m_pClock = nullptr;  // the graph's, which outlives the run
    REFERENCE_TIME m_rtRunStart = 0;
};

// Start time of a sample after `cbTotal` bytes and `cEmpty` empty samples: the
// stream runs at 192,000 bytes per second, an empty sample takes 10 ms.
REFERENCE_TIME ExpectedStart(uint64_t cbTotal, uint64_t cEmpty) {
    return static_cast<REFERENCE_TIME>(cbTotal * 10000000 / 192000 + cEmpty * kSampleDuration);
}

// Every recorded sample is silent, within its buffer and stamped after the
// samples before it (the recorder saw the run from its first sample).
void ExpectSoundTimeline(const std::vector<SampleInfo>& samples) {
    uint64_t cbTotal = 0;
    uint64_t cEmpty = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const SampleInfo& s = samples[i];
        SCOPED_TRACE("sample " + std::to_string(i));
        ASSERT_EQ(s.hrTime, S_OK);
        ASSERT_GE(s.cbActual, 0);
        ASSERT_LE(s.cbActual, s.cbSize);
        ASSERT_TRUE(s.bSilent);
        ASSERT_EQ(s.rtStart, ExpectedStart(cbTotal, cEmpty));
        ASSERT_EQ(s.rtStop, s.rtStart + kSampleDuration);
        cbTotal += static_cast<uint64_t>(s.cbActual);
        cEmpty += s.cbActual == 0 ? 1 : 0;
    }
}

// Filter -> Sample Grabber -> Null Renderer in a filter graph of Wine's.
class StreamingTest : public testing::Test {
protected:
    void TearDown() override {
        if (m_graph.control) {
            EXPECT_EQ(m_graph.control->Stop(), S_OK);
        }
        if (m_graph.grabber) {
            m_graph.grabber->SetCallback(nullptr, 0);
        }
        m_clock.Reset();
        m_graph.Release();
    }

    HRESULT SetFrames(ULONG_PTR frames) {
        return m_filter.Control()->SetParameter(RUVO_PARAM_BUFFER_FRAMES, frames, 0);
    }

    // Builds and connects the graph, starts it and waits for `cSamples`.
    void StartGraph(size_t cSamples) {
        ASSERT_TRUE(m_filter.Valid());
        ASSERT_EQ(m_filter.Control()->SetCallback(&m_callback), S_OK);
        AM_MEDIA_TYPE mt = {};
        mt.majortype = MEDIATYPE_Audio;
        mt.subtype = MEDIASUBTYPE_PCM;
        ASSERT_NO_FATAL_FAILURE(m_graph.Build(m_filter.Filter(), L"RV Silence Filter", &m_recorder, &mt));
        // Run from a start time of its own on the graph clock, so that stream
        // time on that clock is known exactly.
        ASSERT_TRUE(SUCCEEDED(m_graph.control->Pause()));
        ASSERT_EQ(m_graph.mediaFilter->GetSyncSource(&m_clock), S_OK);
        ASSERT_TRUE(m_clock);
        ASSERT_EQ(m_clock->GetTime(&m_rtRunStart), S_OK);
        m_rtRunStart += 20 * pacing::kMs;
        m_recorder.MeasureOn(m_clock.Get(), m_rtRunStart);
        ASSERT_TRUE(SUCCEEDED(m_graph.mediaFilter->Run(m_rtRunStart)));
        ASSERT_TRUE(m_recorder.WaitForCount(cSamples)) << m_recorder.Count() << " samples";
    }

    REFERENCE_TIME StreamNow() {
        REFERENCE_TIME t = 0;
        EXPECT_EQ(m_clock->GetTime(&t), S_OK);
        return t - m_rtRunStart;
    }

    // Samples delivered minus those due by now, while every sample from the
    // last one on takes 10 ms: the delivered ones not yet due, less the periods
    // since the last start that have no sample yet.
    long AheadOfTheClock() {
        const std::vector<SampleInfo> samples = m_recorder.Snapshot();
        const REFERENCE_TIME now = StreamNow();
        long ahead = 0;
        for (const SampleInfo& s : samples) {
            ahead += s.rtStart > now ? 1 : 0;
        }
        if (!samples.empty() && now > samples.back().rtStart) {
            ahead -= static_cast<long>((now - samples.back().rtStart) / kSampleDuration);
        }
        return ahead;
    }

    // Sets a new length while running; returns the index of the first sample
    // that must have it (the one in flight may still have the old one).
    // The index of the first sample sure to carry the new length: the length
    // is read when a sample is filled, before its pacing sleep, so the one in
    // the peer's Receive while we counted and the one already filled after it
    // may both carry the old one.
    size_t ChangeFramesWhileRunning(ULONG_PTR frames) {
        const size_t cSeen = m_recorder.Count();
        EXPECT_EQ(SetFrames(frames), S_OK);
        return cSeen + 2;
    }

    FailingCallback m_callback;
    SampleRecorder m_recorder;  // outlives the graph
    ComPtr<IReferenceClock> m_clock;
    REFERENCE_TIME m_rtRunStart = 0;
    TestFilter m_filter;
    GrabberGraph m_graph;
};

TEST_F(StreamingTest, LengthSetBeforeConnectingSizesTheBuffersAndTheTimeStamps) {
    ASSERT_EQ(SetFrames(960), S_OK);
    ASSERT_NO_FATAL_FAILURE(StartGraph(10));
    const std::vector<SampleInfo> samples = m_recorder.Snapshot();
    ExpectSoundTimeline(samples);
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE("sample " + std::to_string(i));
        EXPECT_EQ(samples[i].cbSize, 3840);
        EXPECT_EQ(samples[i].cbActual, 3840);
        EXPECT_EQ(samples[i].rtStart, static_cast<REFERENCE_TIME>(i) * 200000);
    }
}

TEST_F(StreamingTest, LengthChangedWhileRunningAppliesFromTheNextSample) {
    ASSERT_NO_FATAL_FAILURE(StartGraph(5));
    const size_t iFirst = ChangeFramesWhileRunning(240);
    ASSERT_TRUE(m_recorder.WaitForCount(iFirst + 10));
    const std::vector<SampleInfo> samples = m_recorder.Snapshot();
    ExpectSoundTimeline(samples);
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE("sample " + std::to_string(i));
        EXPECT_EQ(samples[i].cbSize, 1920);
        if (i + 2 < iFirst) {  // counted before the change: the old length
            EXPECT_EQ(samples[i].cbActual, 1920);
        } else if (i >= iFirst) {
            EXPECT_EQ(samples[i].cbActual, 960);
            if (i > iFirst) {
                EXPECT_EQ(samples[i].rtStart - samples[i - 1].rtStart, 50000);
            }
        }
    }
}

struct LengthStep {
    const char* name;
    ULONG_PTR frames;
    long cbExpected;  // with the default 1920-byte buffers
};

TEST_F(StreamingTest, LengthsBeyondTheBufferAreClampedAndHighBitsIgnored) {
    std::vector<LengthStep> steps = {
        {"half a buffer", 240, 960},
        {"twice the buffer", 960, 1920},
        {"2^27 - 1 frames, the largest length", 134217727, 1920},
        {"2^32 - 1 frames", 0xffffffffu, 1920},
        {"one frame", 1, 4},
    };
    if (sizeof(ULONG_PTR) > 4) {
        steps.push_back({"2^32 + 480", PointerSized((uint64_t{1} << 32) + 480), 1920});
    }
    ASSERT_NO_FATAL_FAILURE(StartGraph(3));
    for (const LengthStep& step : steps) {
        SCOPED_TRACE(step.name);
        const size_t iFirst = ChangeFramesWhileRunning(step.frames);
        ASSERT_TRUE(m_recorder.WaitForCount(iFirst + 3));
        const std::vector<SampleInfo> samples = m_recorder.Snapshot();
        for (size_t i = iFirst; i < samples.size(); ++i) {
            EXPECT_EQ(samples[i].cbSize, 1920);
            EXPECT_EQ(samples[i].cbActual, step.cbExpected);
        }
    }
    ExpectSoundTimeline(m_recorder.Snapshot());
}

// The process's CPU share (of one processor) over `ms` of wall time.
double CpuShareOver(DWORD ms) {
    const LONGLONG t0 = QpcNow();
    const LONGLONG cpu0 = ProcessCpu100ns();
    Sleep(ms);
    return static_cast<double>(ProcessCpu100ns() - cpu0) / static_cast<double>(UnitsSince(t0));
}

class EmptyLengthTest : public StreamingTest, public testing::WithParamInterface<ULONG_PTR> {};

TEST_P(EmptyLengthTest, EmptySamplesStayPacedAndTheProcessCalm) {
    ASSERT_NO_FATAL_FAILURE(StartGraph(3));
    const size_t iFirst = ChangeFramesWhileRunning(GetParam());
    ASSERT_TRUE(m_recorder.WaitForCount(iFirst + 2));
    const double dCpuShare = CpuShareOver(500);
    const long aheadMid = pacing::MiddleOfReadings(5, 97, [&] { return AheadOfTheClock(); });
    EXPECT_LT(dCpuShare, 0.25) << "of one processor";
    RecordProperty("cpu", std::to_string(dCpuShare));
    pacing::ExpectCountKeepsToTheClock(aheadMid);

    const std::vector<SampleInfo> samples = m_recorder.Snapshot();
    ASSERT_GE(samples.size(), iFirst + 50) << "the stream stalled";
    ExpectSoundTimeline(samples);
    std::vector<LONGLONG> late;
    for (size_t i = 0; i < samples.size(); ++i) {
        late.push_back(samples[i].rtArrival - samples[i].rtStart);
        if (i >= iFirst) {
            ASSERT_EQ(samples[i].cbActual, 0) << "sample " << i;
        }
    }
    pacing::ExpectOnTime(late);
}

INSTANTIATE_TEST_SUITE_P(ZeroAndWrapped, EmptyLengthTest,
                         testing::Values(ULONG_PTR{0}, ULONG_PTR{134217728}));

TEST_F(StreamingTest, ChangesFromAnotherThreadNeverTearASample) {
    // 3840-byte buffers; every length below fits but the last, whose low half
    // (8 bytes) would show up if a sample ever saw half of a store.
    const ULONG_PTR frames[] = {240, 480, 720, 960, 0x4002};
    const std::set<long> allowed = {960, 1920, 2880, 3840};
    ASSERT_EQ(SetFrames(960), S_OK);
    ASSERT_NO_FATAL_FAILURE(StartGraph(2));

    std::atomic<bool> bStop{false};
    std::atomic<long> cStores{0};
    std::thread changer([&] {
        for (size_t i = 0; !bStop.load(); ++i) {
            if (SetFrames(frames[i % (sizeof(frames) / sizeof(frames[0]))]) != S_OK) {
                break;
            }
            ++cStores;
            if (i % 64 == 0) {
                Sleep(0);
            }
        }
    });
    const bool bArrived = m_recorder.WaitForCount(m_recorder.Count() + 60);
    bStop = true;
    changer.join();
    ASSERT_TRUE(bArrived);
    EXPECT_GT(cStores.load(), 1000);

    const std::vector<SampleInfo> samples = m_recorder.Snapshot();
    ExpectSoundTimeline(samples);
    std::set<long> seen;
    for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(samples[i].cbSize, 3840);
        EXPECT_EQ(allowed.count(samples[i].cbActual), 1u)
            << "sample " << i << " has " << samples[i].cbActual << " bytes";
        seen.insert(samples[i].cbActual);
    }
    EXPECT_GE(seen.size(), 3u) << "the changes hardly reached the stream";
}

}  // namespace
