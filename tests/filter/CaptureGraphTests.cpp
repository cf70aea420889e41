// The capture faces in Wine's real graph: a format set while connected (a peer
// that refuses it: the hostile tests' sink), while running, a buffer suggested before and after the
// connection, and the capture graph builder finding and rendering the pin.
#include "FilterTestSupport.h"

#include "RecordingClient.h"
#include "WaveFormat.h"

namespace {

// Fixture that owns one filter made through the factory, the faces queried from it and its pin,
// and a grabber graph that each test builds only when it needs one. Samples reach m_log through
// the graph's grabber, so tests stop the graph before they judge a snapshot.
class CaptureGraph : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        m_created = CreateThroughFactory();
        ASSERT_EQ(m_created.hr, S_OK);
        m_source = QueryAs<IBaseFilter>(m_created.inner.Get(), IID_IBaseFilter);
        // The cast to IPin* picks one base of the pin object before the query. The other two faces
        // are then asked of the pin, not of the filter, which does not answer them.
        m_pin = QueryAs<IPin>(static_cast<IPin*>(m_created.filter->OutputPin()), IID_IPin);
        m_config = QueryAs<IAMStreamConfig>(m_pin.Get(), IID_IAMStreamConfig);
        m_buffers = QueryAs<IAMBufferNegotiation>(m_pin.Get(), IID_IAMBufferNegotiation);
        ASSERT_TRUE(m_source && m_pin && m_config && m_buffers);
    }
    // The order matters. Streaming stops before the callback is cleared, so no sample is on its
    // way to the log. Then the faces, the filter and the graph are let go, and only after that can
    // the log's reference count be expected to be 0. The null checks cover tests that never built
    // a graph or failed while building it.
    void TearDown() override {
        if (m_graph.control) {
            m_graph.control->Stop();
        }
        if (m_graph.grabber) {
            m_graph.grabber->SetCallback(nullptr, 0);
        }
        m_config.Reset();
        m_buffers.Reset();
        m_pin.Reset();
        m_source.Reset();
        m_created = CreatedFilter();
        m_graph.Release();
        EXPECT_EQ(m_log.References(), 0);
        ModuleTest::TearDown();
    }

    // The format of the live connection. CMediaType owns the format block that the pin allocates
    // into it and frees it when destroyed. Call it only while connected, because the result is
    // expected to be S_OK.
    CMediaType Connection() {
        CMediaType mt;
        EXPECT_EQ(m_pin->ConnectionMediaType(&mt), S_OK);
        return mt;
    }

    CreatedFilter m_created;
    ComPtr<IBaseFilter> m_source;
    ComPtr<IPin> m_pin;
    ComPtr<IAMStreamConfig> m_config;
    ComPtr<IAMBufferNegotiation> m_buffers;
    CRecordedLog m_log;
    GrabberGraph m_graph;
};

TEST_F(CaptureGraph, SetFormatWhileConnectedReconnectsWhenThePeerAccepts) {
    ASSERT_NO_FATAL_FAILURE(m_graph.Build(m_source.Get(), L"RV Silence Filter", &m_log));
    // Mono 16-bit at 44.1 kHz is 2 bytes a frame, so 10 ms are 441 frames or 882 bytes, the length
    // expected of the samples below.
    WAVEFORMATEX wfx = PcmWave(1, 44100, 16);
    AM_MEDIA_TYPE mt = PcmType(&wfx);
    ASSERT_EQ(m_config->SetFormat(&mt), S_OK);
    const CMediaType connected = Connection();
    EXPECT_TRUE(connected == CMediaType(mt)) << "reconnected with the new format";

    // SUCCEEDED rather than S_OK, because Run and Pause may return S_FALSE while the change of
    // state is still under way.
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitForCount(10, 5000));
    EXPECT_EQ(m_graph.control->Stop(), S_OK);
    // Taken after Stop, and it may hold more than the 10 samples waited for; the loop checks all
    // of them, the first at stamp 0.
    const std::vector<RecordedSample> samples = m_log.Snapshot();
    for (size_t k = 0; k < samples.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "sample " << k);
        EXPECT_EQ(samples[k].length, 882);
        EXPECT_EQ(samples[k].start, static_cast<REFERENCE_TIME>(k) * 100000);
        EXPECT_EQ(samples[k].stop, samples[k].start + 100000);
        EXPECT_TRUE(samples[k].silent);
    }
}

TEST_F(CaptureGraph, SetFormatWhilePausedOrRunningIsRefused) {
    ASSERT_NO_FATAL_FAILURE(m_graph.Build(m_source.Get(), L"RV Silence Filter", &m_log));
    const CMediaType before = Connection();
    WAVEFORMATEX wfx = PcmWave(1, 8000, 8);
    AM_MEDIA_TYPE mt = PcmType(&wfx);
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Pause()));
    EXPECT_EQ(m_config->SetFormat(&mt), VFW_E_NOT_STOPPED);
    // Null normally means back to the default, but the state is checked for it as well.
    EXPECT_EQ(m_config->SetFormat(nullptr), VFW_E_NOT_STOPPED);
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitForCount(2, 5000));
    EXPECT_EQ(m_config->SetFormat(&mt), VFW_E_NOT_STOPPED);
    EXPECT_TRUE(Connection() == before);
    ALLOCATOR_PROPERTIES prop = {2, 3840, -1, -1};
    // A buffer suggestion is refused because the pin is connected, whatever the state of the
    // graph, hence the different error code.
    EXPECT_EQ(m_buffers->SuggestAllocatorProperties(&prop), VFW_E_ALREADY_CONNECTED);
    EXPECT_EQ(m_graph.control->Stop(), S_OK);
    for (const RecordedSample& s : m_log.Snapshot()) {
        // 1920 bytes are 10 ms of the default format at 192,000 bytes a second: the refused 8 kHz
        // format left no trace in the stream.
        EXPECT_EQ(s.length, 1920);
    }
}

TEST_F(CaptureGraph, SuggestedBufferIsWhatTheConnectionNegotiates) {
    ALLOCATOR_PROPERTIES before = {};
    EXPECT_EQ(m_buffers->GetAllocatorProperties(&before), VFW_E_NOT_CONNECTED);
    // 7681 is cut to whole 4-byte frames: 7681 / 4 = 1920 frames, or 7680 bytes. The two -1 fields
    // state no preference for alignment and prefix.
    const ALLOCATOR_PROPERTIES prop = {3, 7681, -1, -1};  // 40 ms and one byte
    ASSERT_EQ(m_buffers->SuggestAllocatorProperties(&prop), S_OK);
    ASSERT_NO_FATAL_FAILURE(m_graph.Build(m_source.Get(), L"RV Silence Filter", &m_log));
    ALLOCATOR_PROPERTIES got = {};
    ASSERT_EQ(m_buffers->GetAllocatorProperties(&got), S_OK);
    // Lower bounds, since an allocator may grant more than it was asked for; the sample lengths
    // below are exact.
    EXPECT_GE(got.cBuffers, 3);
    EXPECT_GE(got.cbBuffer, 7680);
    const ALLOCATOR_PROPERTIES after = {1, 1920, -1, -1};
    EXPECT_EQ(m_buffers->SuggestAllocatorProperties(&after), VFW_E_ALREADY_CONNECTED);
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitForCount(4, 5000));
    EXPECT_EQ(m_graph.control->Stop(), S_OK);
    const std::vector<RecordedSample> samples = m_log.Snapshot();
    for (size_t k = 0; k < samples.size(); ++k) {
        EXPECT_EQ(samples[k].length, 7680) << "sample " << k;
        // 40 ms are 400,000 units of 100 ns, so the stamps follow the suggested length and not the
        // 10 ms default.
        EXPECT_EQ(samples[k].start, static_cast<REFERENCE_TIME>(k) * 400000) << "sample " << k;
    }
}

// The steps of a recording program on the filter created directly: the
// capture graph builder finds the pin by its category and renders it.
TEST_F(CaptureGraph, CaptureGraphBuilderFindsAndRendersTheCapturePin) {
    // cbBuffer is 20 ms in bytes: 8000 / 50 = 160 frames of 1 byte, and 44100 / 50 = 882 frames of
    // 4 bytes, which is 3528.
    const struct {
        const char* name;
        WAVEFORMATEX wfx;
        long cbBuffer;
        BYTE silence;
    } cases[] = {
        {"8-bit mono 8 kHz, 20 ms", PcmWave(1, 8000, 8), 160, 0x80},
        {"16-bit stereo 44.1 kHz, 20 ms", PcmWave(2, 44100, 16), 3528, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new filter for each case, so that neither the format nor the suggested length carries
        // over from the case before. The fixture's own filter and graph are not used here.
        CreatedFilter created = CreateThroughFactory();
        ASSERT_EQ(created.hr, S_OK);
        ComPtr<IBaseFilter> source = QueryAs<IBaseFilter>(created.inner.Get(), IID_IBaseFilter);
        WAVEFORMATEX wfx = c.wfx;
        AM_MEDIA_TYPE mt = PcmType(&wfx);
        RecordingRequest request;
        request.pFormat = &mt;
        request.cbBuffer = c.cbBuffer;
        request.cSamples = 10;
        Recording rec;
        ASSERT_NO_FATAL_FAILURE(RecordFrom(source.Get(), request, &rec));
        EXPECT_GT(rec.cCaps, 1);
        EXPECT_TRUE(rec.connected == CMediaType(mt));
        EXPECT_EQ(rec.allocator.cbBuffer, c.cbBuffer);
        // A fatal check, so that a recording that came up short does not pass through the loop
        // below with few or no samples to look at.
        ASSERT_GE(rec.samples.size(), 10u);
        for (size_t k = 0; k < rec.samples.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "sample " << k);
            EXPECT_EQ(rec.samples[k].length, c.cbBuffer);
            EXPECT_EQ(rec.samples[k].start, static_cast<REFERENCE_TIME>(k) * 200000);
            EXPECT_EQ(rec.samples[k].stop, rec.samples[k].start + 200000);
            EXPECT_TRUE(rec.samples[k].silent) << "the format's zero throughout";
        }
    }
}

// Built as recorders build (a Smart Tee behind the pin), a format change while
// connected reconnects the branch behind the tee too: the next run streams
// the new format. A format the branch cannot take leaves the old stream whole.
TEST_F(CaptureGraph, AFormatChangeThroughASmartTeeStreams) {
    const struct {
        const char* name;
        WAVEFORMATEX wfx;
        long cbSample;
    } cases[] = {
        {"16-bit mono 44.1 kHz", PcmWave(1, 44100, 16), 882},
        {"8-bit mono 8 kHz", PcmWave(1, 8000, 8), 80},
        {"16-bit stereo 96 kHz", PcmWave(2, 96000, 16), 3840},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CreatedFilter created = CreateThroughFactory();
        ASSERT_EQ(created.hr, S_OK);
        ComPtr<IBaseFilter> source = QueryAs<IBaseFilter>(created.inner.Get(), IID_IBaseFilter);
        WAVEFORMATEX wfx = c.wfx;
        AM_MEDIA_TYPE mt = PcmType(&wfx);
        RecordingRequest request;
        request.pFormatAfterRender = &mt;
        request.cSamples = 10;
        Recording rec;
        ASSERT_NO_FATAL_FAILURE(RecordFrom(source.Get(), request, &rec));
        const bool bChanged = rec.hrSetAfterRender == S_OK;
        EXPECT_TRUE(bChanged || rec.hrSetAfterRender == VFW_E_TYPE_NOT_ACCEPTED)
            << std::hex << rec.hrSetAfterRender;
        EXPECT_EQ(rec.connected == CMediaType(mt), bChanged);
        const long cbSample = bChanged ? c.cbSample : 1920;
        ASSERT_GE(rec.samples.size(), 10u) << "the graph streams";
        for (size_t k = 0; k < rec.samples.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "sample " << k);
            EXPECT_EQ(rec.samples[k].length, cbSample);
            EXPECT_EQ(rec.samples[k].start, static_cast<REFERENCE_TIME>(k) * 100000);
            EXPECT_TRUE(rec.samples[k].silent);
        }
    }
}

// The first of a stream-control event of `code` within `ms`, its parameters
// in *pParam1 and *pParam2; false when none came.
bool WaitForEvent(IMediaEventEx* pEvents, long code, DWORD ms, LONG_PTR* pParam1, LONG_PTR* pParam2) {
    const double t0 = NowMs();
    while (NowMs() - t0 < ms) {
        long got = 0;
        LONG_PTR p1 = 0;
        LONG_PTR p2 = 0;
        if (pEvents->GetEvent(&got, &p1, &p2, 20) != S_OK) {
            continue;  // Wine may wake a waiter on an empty queue
        }
        pEvents->FreeEventParams(got, p1, p2);
        if (got == code) {
            *pParam1 = p1;
            *pParam2 = p2;
            return true;
        }
    }
    return false;
}

// "Don't capture quite yet": the window closed before Run, nothing for a
// second of running, then a window of 500 ms from now: that much is
// delivered, its first sample a discontinuity stamped where the bytes put
// it, one event for each edge with its cookie, and the graph runs on.
TEST_F(CaptureGraph, StreamControlRecordsTheWindowItIsGiven) {
    ASSERT_NO_FATAL_FAILURE(m_graph.Build(m_source.Get(), L"RV Silence Filter", &m_log));
    ComPtr<IAMStreamControl> control = QueryAs<IAMStreamControl>(m_pin.Get(), IID_IAMStreamControl);
    ASSERT_TRUE(control);
    const REFERENCE_TIME never = MAXLONGLONG;
    ASSERT_EQ(control->StopAt(nullptr, FALSE, 0), S_OK);
    ASSERT_EQ(control->StartAt(&never, 0), S_OK);
    ComPtr<IReferenceClock> clock;
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_EQ(m_graph.mediaFilter->GetSyncSource(&clock), S_OK);
    ASSERT_TRUE(clock);
    Sleep(1000);
    EXPECT_EQ(m_log.Count(), 0u) << "nothing before the window opens";

    REFERENCE_TIME now = 0;
    ASSERT_TRUE(SUCCEEDED(clock->GetTime(&now)));
    const REFERENCE_TIME stop = now + REFERENCE_TIME{500} * 10000;
    ASSERT_EQ(control->StartAt(&now, 0x51), S_OK);
    ASSERT_EQ(control->StopAt(&stop, FALSE, 0x52), S_OK);
    AM_STREAM_INFO info = {};
    ASSERT_EQ(control->GetInfo(&info), S_OK);
    EXPECT_EQ(info.tStop, stop);
    EXPECT_EQ(info.dwStopCookie, 0x52u);
    EXPECT_TRUE(info.dwFlags & AM_STREAM_INFO_STOP_DEFINED);

    LONG_PTR p1 = 0;
    LONG_PTR p2 = 0;
    ASSERT_TRUE(WaitForEvent(m_graph.events.Get(), EC_STREAM_CONTROL_STARTED, 3000, &p1, &p2));
    EXPECT_EQ(p1, reinterpret_cast<LONG_PTR>(m_pin.Get()));
    EXPECT_EQ(p2, 0x51);
    ASSERT_TRUE(WaitForEvent(m_graph.events.Get(), EC_STREAM_CONTROL_STOPPED, 3000, &p1, &p2));
    EXPECT_EQ(p1, reinterpret_cast<LONG_PTR>(m_pin.Get()));
    EXPECT_EQ(p2, 0x52);
    Sleep(200);
    FILTER_STATE state = State_Stopped;
    EXPECT_TRUE(SUCCEEDED(m_graph.mediaFilter->GetState(0, &state)));
    EXPECT_EQ(state, State_Running) << "the graph runs on";
    const std::vector<RecordedSample> samples = m_log.Snapshot();
    EXPECT_EQ(m_graph.control->Stop(), S_OK);

    ASSERT_GE(samples.size(), 49u);
    EXPECT_LE(samples.size(), 52u) << "500 ms of 10 ms samples, one either side";
    EXPECT_TRUE(samples.front().discontinuity) << "a new stretch of the time line";
    // Stamped where the bytes paced since Run put it: the sample that reaches
    // the window's start on the reference clock (or the next, when the worker
    // had judged that one just before the call).
    const REFERENCE_TIME firstAt = samples.front().start + m_created.filter->OutputPin()->RunStart();
    EXPECT_GT(firstAt, now - 100000);
    EXPECT_LE(firstAt, now + 100000);
    for (size_t k = 1; k < samples.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "sample " << k);
        EXPECT_FALSE(samples[k].discontinuity);
        EXPECT_EQ(samples[k].start, samples[k - 1].start + 100000) << "continuous inside the window";
        EXPECT_TRUE(samples[k].silent);
    }
    ASSERT_EQ(control->GetInfo(&info), S_OK);
    EXPECT_EQ(info.dwFlags, static_cast<DWORD>(AM_STREAM_INFO_DISCARDING));
}

// A stop still ahead when the graph stops takes effect then, with its
// event; a start without a time opens the next run again.
TEST_F(CaptureGraph, APendingStopMeetsTheGraphStoppingAndARestartFlows) {
    ASSERT_NO_FATAL_FAILURE(m_graph.Build(m_source.Get(), L"RV Silence Filter", &m_log));
    ComPtr<IAMStreamControl> control = QueryAs<IAMStreamControl>(m_pin.Get(), IID_IAMStreamControl);
    ASSERT_TRUE(control);
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ComPtr<IReferenceClock> clock;
    ASSERT_EQ(m_graph.mediaFilter->GetSyncSource(&clock), S_OK);
    REFERENCE_TIME now = 0;
    ASSERT_TRUE(SUCCEEDED(clock->GetTime(&now)));
    const REFERENCE_TIME later = now + 60 * 10000000LL;
    ASSERT_EQ(control->StopAt(&later, FALSE, 0x99), S_OK);
    ASSERT_TRUE(m_log.WaitForCount(10, 5000));
    EXPECT_EQ(m_graph.control->Stop(), S_OK);
    LONG_PTR p1 = 0;
    LONG_PTR p2 = 0;
    ASSERT_TRUE(WaitForEvent(m_graph.events.Get(), EC_STREAM_CONTROL_STOPPED, 3000, &p1, &p2));
    EXPECT_EQ(p2, 0x99);
    AM_STREAM_INFO info = {};
    ASSERT_EQ(control->GetInfo(&info), S_OK);
    EXPECT_EQ(info.dwFlags, static_cast<DWORD>(AM_STREAM_INFO_DISCARDING));

    m_log.Clear();
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    Sleep(300);
    EXPECT_EQ(m_log.Count(), 0u) << "stopped by the window, the next run discards";
    ASSERT_TRUE(SUCCEEDED(clock->GetTime(&now)));
    ASSERT_EQ(control->StartAt(nullptr, 0), S_OK);
    ASSERT_TRUE(m_log.WaitForCount(5, 5000));
    EXPECT_EQ(m_graph.control->Stop(), S_OK);
    const std::vector<RecordedSample> samples = m_log.Snapshot();
    EXPECT_TRUE(samples.front().discontinuity);
    EXPECT_GT(samples.front().start + m_created.filter->OutputPin()->RunStart(), now - 100000)
        << "the stamps went on while discarding";
}

}  // namespace
