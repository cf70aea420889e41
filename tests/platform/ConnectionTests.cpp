// Connecting the output pin to a hand-written input pin: media types, errors,
// allocator negotiation, and the worker's stream ends, without a filter graph.
#include "ComChecks.h"
#include "Elapsed.h"
#include "ModuleFixture.h"
#include "TestSink.h"

#include <cstring>
#include <functional>

namespace {

// An upper limit for waiting on events. A wait returns as soon as its event is signalled, so the
// full time is spent only when a test is failing.
constexpr DWORD kWaitMs = 3000;
constexpr HRESULT kFillFailure = E_ACCESSDENIED;

class ConnectionTest : public ModuleTest {
protected:
    // A fresh test source and its output pin.
    struct Source {
        ComPtr<IBaseFilter> filter;
        ComPtr<IPin> out;
        // Borrowed from the filter and holding no reference, so it must not be used once the
        // filter has been released.
        CTestStream* pStream = nullptr;
    };
    static void MakeSource(Source& s) {
        ASSERT_EQ(CreateTestSource(nullptr, IID_IBaseFilter, &s.filter), S_OK);
        ASSERT_EQ(s.filter->FindPin(kTestPinName, &s.out), S_OK);
        s.pStream = CTestSource::FromFilter(s.filter.Get())->Stream();
    }
    // The pin goes first because its reference is counted on the filter. In the other order the
    // filter's count would end at 1 instead of 0.
    static void Release(Source& s) {
        s.out.Reset();
        EXPECT_EQ(ReleaseLast(s.filter), 0u);
    }
};

TEST_F(ConnectionTest, ConnectsWithItsOwnTypeAndDisconnects) {
    CMediaType exact;
    GetTestMediaType(&exact);
    CMediaType partialAudio;
    // Only the major type is set. The subtype and format stay GUID_NULL, which marks the type as
    // partial and lets those parts match whatever the pin offers.
    partialAudio.SetType(&MEDIATYPE_Audio);

    struct Case {
        const char* label;
        const AM_MEDIA_TYPE* pmt;
    };
    const Case cases[] = {
        {"no type given", nullptr},
        {"its exact type", &exact},
        {"a partial type it matches", &partialAudio},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Source s;
        MakeSource(s);
        // The sink lives on the stack, so the output pin must have given up its references before
        // the end of the loop body. The References check below makes sure of it.
        CTestInputPin sink({});
        ASSERT_EQ(s.out->Connect(&sink, c.pmt), S_OK);
        EXPECT_EQ(sink.Connector(), s.out.Get());

        ComPtr<IPin> peer;
        EXPECT_EQ(s.out->ConnectedTo(&peer), S_OK);
        EXPECT_EQ(peer.Get(), static_cast<IPin*>(&sink));
        // This pointer holds a reference on the sink as well and would spoil the count of 0
        // expected below.
        peer.Reset();
        CMediaType connected;
        EXPECT_EQ(s.out->ConnectionMediaType(&connected), S_OK);
        // Whether the caller gave nothing, a partial type or the full one, the connection must end
        // up with the same complete type.
        EXPECT_TRUE(connected == exact);

        // Disconnect ends one pin's side of the connection. The sink still has its own side to
        // end, so it gets a separate call further down.
        EXPECT_EQ(s.out->Disconnect(), S_OK);
        IPin* pPeer = static_cast<IPin*>(RV_POISON);
        EXPECT_EQ(s.out->ConnectedTo(&pPeer), VFW_E_NOT_CONNECTED);
        EXPECT_EQ(pPeer, nullptr);
        EXPECT_EQ(sink.Disconnect(), S_OK);
        EXPECT_EQ(sink.References(), 0u) << "the output pin kept a reference";
        Release(s);
    }
}

TEST_F(ConnectionTest, ConnectionCallsReportTheirErrors) {
    CMediaType video;
    GetTestMediaType(&video);
    // This type has its format filled in, so Connect tries it as it stands and reports
    // VFW_E_TYPE_NOT_ACCEPTED. The partial one below merely narrows the types on offer, and when
    // none is left the error is VFW_E_NO_ACCEPTABLE_TYPES.
    video.SetType(&MEDIATYPE_Video);
    CMediaType partialVideo;
    partialVideo.SetType(&MEDIATYPE_Video);

    CTestInputPin::Options asOutput;
    asOutput.direction = PINDIR_OUTPUT;
    // The three sinks are shared by all the cases, unlike the source, which is new for each. Every
    // pass must therefore leave them disconnected and without references.
    CTestInputPin sink({});
    CTestInputPin other({});
    CTestInputPin outputPin(asOutput);

    // The state the source is brought into before the call. The paused variants matter because the
    // pin refuses to connect or disconnect unless the filter is stopped.
    enum class Setup { Unconnected, UnconnectedPaused, Connected, ConnectedPaused };
    struct Case {
        const char* label;
        Setup setup;
        std::function<HRESULT(IPin*)> call;
        HRESULT expected;
    };
    // label, state before the call, the call, expected
    const Case cases[] = {
        {"Connect to nothing", Setup::Unconnected, [&](IPin* out) { return out->Connect(nullptr, nullptr); },
         E_POINTER},
        {"Connect with a type it does not offer", Setup::Unconnected,
         [&](IPin* out) { return out->Connect(&sink, &video); }, VFW_E_TYPE_NOT_ACCEPTED},
        {"Connect with a partial type it does not match", Setup::Unconnected,
         [&](IPin* out) { return out->Connect(&sink, &partialVideo); }, VFW_E_NO_ACCEPTABLE_TYPES},
        {"Connect to another output pin", Setup::Unconnected,
         [&](IPin* out) { return out->Connect(&outputPin, nullptr); }, VFW_E_INVALID_DIRECTION},
        {"Connect while paused", Setup::UnconnectedPaused,
         [&](IPin* out) { return out->Connect(&sink, nullptr); }, VFW_E_NOT_STOPPED},
        {"ConnectedTo while unconnected", Setup::Unconnected,
         [&](IPin* out) {
             IPin* pPeer = static_cast<IPin*>(RV_POISON);
             const HRESULT hr = out->ConnectedTo(&pPeer);
             EXPECT_EQ(pPeer, nullptr);
             return hr;
         },
         VFW_E_NOT_CONNECTED},
        {"ConnectionMediaType while unconnected", Setup::Unconnected,
         [&](IPin* out) {
             AM_MEDIA_TYPE mt;
             // Filled with a byte pattern so that cleared fields can be told from untouched ones.
             // The three fields checked are those a caller would act on when freeing the type, so
             // stale values there would make it free garbage.
             std::memset(&mt, 0xcc, sizeof(mt));
             const HRESULT hr = out->ConnectionMediaType(&mt);
             EXPECT_EQ(mt.pbFormat, nullptr);
             EXPECT_EQ(mt.cbFormat, 0u);
             EXPECT_EQ(mt.pUnk, nullptr);
             return hr;
         },
         VFW_E_NOT_CONNECTED},
        {"Disconnect while unconnected", Setup::Unconnected, [&](IPin* out) { return out->Disconnect(); },
         S_FALSE},
        {"Connect when connected", Setup::Connected, [&](IPin* out) { return out->Connect(&other, nullptr); },
         VFW_E_ALREADY_CONNECTED},
        {"Connect when connected and paused", Setup::ConnectedPaused,
         [&](IPin* out) { return out->Connect(&other, nullptr); }, VFW_E_ALREADY_CONNECTED},
        {"Disconnect while paused", Setup::ConnectedPaused, [&](IPin* out) { return out->Disconnect(); },
         VFW_E_NOT_STOPPED},
        {"ConnectedTo without a result pointer", Setup::Connected,
         [&](IPin* out) { return out->ConnectedTo(nullptr); }, E_POINTER},
        {"ConnectionMediaType without a result pointer", Setup::Connected,
         [&](IPin* out) { return out->ConnectionMediaType(nullptr); }, E_POINTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Source s;
        MakeSource(s);
        // The connection is made before the pause. In the other order Connect would be refused
        // with VFW_E_NOT_STOPPED.
        if (c.setup == Setup::Connected || c.setup == Setup::ConnectedPaused) {
            ASSERT_EQ(s.out->Connect(&sink, nullptr), S_OK);
        }
        if (c.setup == Setup::UnconnectedPaused || c.setup == Setup::ConnectedPaused) {
            ASSERT_EQ(s.filter->Pause(), S_OK);
        }
        EXPECT_EQ(c.call(s.out.Get()), c.expected);
        // The failed call changed no connection.
        const bool bConnected = c.setup == Setup::Connected || c.setup == Setup::ConnectedPaused;
        EXPECT_EQ(sink.Connector(), bConnected ? s.out.Get() : nullptr);
        EXPECT_EQ(other.Connector(), nullptr);
        EXPECT_EQ(outputPin.Connector(), nullptr);

        // Stop has to come before Disconnect, which is refused while the filter is paused. The
        // results of the two Disconnect calls are ignored, since in the unconnected cases there is
        // nothing to end and S_FALSE is the normal answer.
        EXPECT_EQ(s.filter->Stop(), S_OK);
        s.out->Disconnect();
        sink.Disconnect();
        for (CTestInputPin* pPin : {&sink, &other, &outputPin}) {
            EXPECT_EQ(pPin->References(), 0u) << "the output pin kept a reference";
        }
        Release(s);
    }
}

TEST_F(ConnectionTest, AllocatorFallsBackToItsOwnWhenTheSinksGrantsLess) {
    ALLOCATOR_PROPERTIES requirements = {};
    // The sink asks for 3 buffers of 4000 bytes. The caps in the table are chosen around that
    // size: 1 << 20 is ample and 1000 is too small.
    requirements.cBuffers = 3;
    requirements.cbBuffer = 4000;
    requirements.cbAlign = 1;

    struct Case {
        const char* label;
        long cbSinkCap;  // 0: the sink offers no allocator
        HRESULT hrNotify;
        HRESULT expected;
        bool bSinksAllocatorUsed;
        // Counts the allocators tried in turn. With a cap of 1000 the sink's allocator is offered
        // first and falls short of 4000, then the pin's own is offered, making 2. With no
        // allocator from the sink the pin's own is the only one, making 1.
        size_t cOffered;
    };
    // label, sink allocator's cap, sink's answer to NotifyAllocator, Connect's result,
    // sink's allocator used, allocators offered to DecideBufferSize
    const Case cases[] = {
        {"the sink's allocator grants what is asked", 1 << 20, S_OK, S_OK, true, 1},
        {"the sink's allocator grants less", 1000, S_OK, S_OK, false, 2},
        {"the sink has no allocator", 0, S_OK, S_OK, false, 1},
        {"the sink refuses every allocator", 1 << 20, VFW_E_BADALIGN, VFW_E_BADALIGN, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ComPtr<IMemAllocator> sinksAllocator;
        if (c.cbSinkCap != 0) {
            // The creation reference passes to the ComPtr, which is declared before the sink and
            // so outlives it. The options carry just the raw pointer.
            sinksAllocator = Adopt<IMemAllocator>(CClippingAllocator::Create(c.cbSinkCap));
            ASSERT_TRUE(sinksAllocator);
        }
        CTestInputPin::Options options;
        options.pAllocator = sinksAllocator.Get();
        options.hrNotifyAllocator = c.hrNotify;
        options.requirements = requirements;
        CTestInputPin sink(options);
        Source s;
        MakeSource(s);
        CMediaType mt;
        GetTestMediaType(&mt);

        // When the sink turns down both allocators, its own error from NotifyAllocator must come
        // back as the result of Connect.
        EXPECT_EQ(s.out->Connect(&sink, &mt), c.expected);
        const std::vector<IMemAllocator*>& offered = s.pStream->OfferedAllocators();
        EXPECT_EQ(offered.size(), c.cOffered);
        if (c.cbSinkCap != 0 && !offered.empty()) {
            EXPECT_EQ(offered[0], sinksAllocator.Get()) << "the sink's allocator comes first";
        }
        EXPECT_EQ(s.pStream->LastRequest().cbBuffer, requirements.cbBuffer)
            << "the sink's requirements reach DecideBufferSize";

        if (SUCCEEDED(c.expected)) {
            IMemAllocator* pUsed = s.pStream->CurrentAllocator();
            ASSERT_NE(pUsed, nullptr);
            // The sink must have been told of the same allocator the pin settled on, or the two
            // would be working with different buffers.
            EXPECT_EQ(sink.NotifiedAllocator(), pUsed);
            EXPECT_EQ(pUsed == sinksAllocator.Get(), c.bSinksAllocatorUsed);
            ALLOCATOR_PROPERTIES props = {};
            ASSERT_EQ(pUsed->GetProperties(&props), S_OK);
            // An allocator may grant more than was asked, so these are lower bounds rather than
            // exact values.
            EXPECT_GE(props.cBuffers, requirements.cBuffers);
            EXPECT_GE(props.cbBuffer, requirements.cbBuffer);

            // Samples flow through the chosen allocator.
            ASSERT_EQ(s.filter->Pause(), S_OK);
            EXPECT_TRUE(WaitSignalled(sink.SamplesEvent(), kWaitMs));
            // Stopped before the snapshot is taken, so the worker has ended and the record can no
            // longer change.
            EXPECT_EQ(s.filter->Stop(), S_OK);
            const CTestInputPin::Record r = sink.Snapshot();
            EXPECT_GE(r.cReceived, 5u);
            EXPECT_TRUE(r.bInOrder);
            EXPECT_TRUE(r.bTimesMatch);
            EXPECT_GE(r.cbSmallestBuffer, requirements.cbBuffer);
            EXPECT_EQ(s.out->Disconnect(), S_OK);
        } else {
            // The failure came late, after the pins had agreed on a type. Everything done up to
            // then has to be undone on both sides: the allocator, the sink's connector and the
            // output pin's peer.
            EXPECT_EQ(s.pStream->CurrentAllocator(), nullptr);
            EXPECT_EQ(sink.NotifiedAllocator(), nullptr);
            EXPECT_EQ(sink.Connector(), nullptr) << "the sink was told to disconnect";
            ComPtr<IPin> peer;
            EXPECT_EQ(s.out->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
        }
        sink.Clear();
        EXPECT_EQ(sink.References(), 0u);
        Release(s);
    }
}

TEST_F(ConnectionTest, WorkerEndsTheStreamWhenFillBufferStops) {
    struct Case {
        const char* label;
        HRESULT hrFill;
    };
    const Case cases[] = {
        {"FillBuffer ends the stream", S_FALSE},
        {"FillBuffer fails", kFillFailure},
    };
    // Samples 0, 1 and 2 are delivered and the attempt at sample 3 returns hrFill, so the sink
    // must receive exactly 3.
    constexpr ULONG kSamples = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CTestInputPin sink({});
        Source s;
        MakeSource(s);
        ASSERT_EQ(s.out->Connect(&sink, nullptr), S_OK);
        // Set before Pause, because Pause starts the worker and it begins filling buffers at once.
        s.pStream->FailFrom(kSamples, c.hrFill);

        ASSERT_EQ(s.filter->Pause(), S_OK);
        EXPECT_TRUE(s.pStream->ThreadExists());
        // Both cases must deliver the end of the stream. After a failing FillBuffer the sink would
        // otherwise go on waiting for samples that do not come.
        EXPECT_TRUE(WaitSignalled(sink.EndOfStreamEvent(), kWaitMs));
        // The worker waits for the stop; Stop still ends it.
        const LONGLONG tBefore = QpcNow();
        EXPECT_EQ(s.filter->Stop(), S_OK);
        EXPECT_LT(MsSince(tBefore), 1000.0);
        EXPECT_FALSE(s.pStream->ThreadExists());

        const CTestInputPin::Record r = sink.Snapshot();
        EXPECT_EQ(r.cReceived, kSamples);
        EXPECT_TRUE(r.bInOrder);
        EXPECT_TRUE(r.bEndOfStream);
        EXPECT_FALSE(r.bAfterEndOfStream);
        // The worker that ended the stream is the one that waited for the stop. A count of 2 would
        // mean that another had been started in between.
        EXPECT_EQ(s.pStream->ThreadsCreated(), 1);

        EXPECT_EQ(s.out->Disconnect(), S_OK);
        sink.Clear();
        Release(s);
    }
}

// The worker's sleeps are what a Stop would otherwise wait out; a sleep far
// longer than the bound below shows whether the stop ends it or outlasts it.
TEST_F(ConnectionTest, AStopEndsTheWorkersSleep) {
    // Without this function a stop cannot wake the worker. Stop would then wait out the whole
    // 20-second sleep and miss the 5-second bound, so the test is skipped.
    if (GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "WaitOnAddress") == nullptr) {
        GTEST_SKIP() << "no WaitOnAddress on this system: the sleep is a plain Sleep";
    }
    EXPECT_TRUE(CSourceStream::StopEndsSleep());
    // Four times the stop bound, so the measured time leaves no doubt: a sleep that was cut short
    // ends far below 5 seconds and one that was not ends far above.
    constexpr DWORD kLongSleepMs = 20000;
    constexpr DWORD kShortSleepMs = 30;
    constexpr double kStopBoundMs = 5000.0;
    CTestInputPin sink({});
    Source s;
    MakeSource(s);
    ASSERT_EQ(s.out->Connect(&sink, nullptr), S_OK);

    // Sample 0 goes at once; the worker then sleeps in sample 1 until stopped.
    s.pStream->SleepFrom(1, kLongSleepMs);
    ASSERT_EQ(s.filter->Pause(), S_OK);
    ASSERT_TRUE(WaitSignalled(s.pStream->SleepBeganEvent(), kWaitMs));
    // Inside the wait by then, past the look for a stop made before it.
    Sleep(100);
    const LONGLONG tBefore = QpcNow();
    EXPECT_EQ(s.filter->Stop(), S_OK);
    EXPECT_LT(MsSince(tBefore), kStopBoundMs);
    // One sleep, or more if the stop's request came late; none ran its time.
    CTestStream::SleepRecord r = s.pStream->Sleeps();
    EXPECT_GE(r.cSleeps, 1);
    // No sleep ran out, which together with the elapsed time shows that the stop ended the sleep.
    EXPECT_EQ(r.cRanOut, 0);
    // The sample whose sleep was cut short is dropped, not sent early.
    EXPECT_EQ(sink.Snapshot().cReceived, 1u);

    // Until the next start a stop stays begun: no sleep at all.
    const LONGLONG tAfter = QpcNow();
    // Called from the test's own thread, with the filter stopped. False means that the sleep was
    // given up, and the time check confirms that it returned early.
    EXPECT_FALSE(s.pStream->SleepUnlessStopping(kLongSleepMs));
    EXPECT_LT(MsSince(tAfter), kStopBoundMs);

    // Started again, a sleep with no stop runs its whole time.
    sink.Clear();
    s.pStream->SleepFrom(1, kShortSleepMs);
    // The first run may have left the event signalled. Cleared before Pause, it can then be set
    // only by sleeps of the new run.
    ResetEvent(s.pStream->SleepBeganEvent());
    ASSERT_EQ(s.filter->Pause(), S_OK);
    // A worker that begins its third sleep has finished two, which is where the lower bound of 2
    // below comes from. The third may still be cut short by the stop.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(WaitSignalled(s.pStream->SleepBeganEvent(), kWaitMs));
    }
    EXPECT_EQ(s.filter->Stop(), S_OK);
    r = s.pStream->Sleeps();
    EXPECT_GE(r.cRanOut, 2);
    // Half a millisecond is allowed for timer rounding, so a 30 ms sleep passes from 29.5 ms
    // upwards.
    EXPECT_GE(r.dShortestMs, kShortSleepMs - 0.5);

    EXPECT_EQ(s.out->Disconnect(), S_OK);
    sink.Clear();
    Release(s);
}

TEST_F(ConnectionTest, EachRunHandsItsStartToTheConnectedPin) {
    CTestInputPin sink({});
    Source s;
    MakeSource(s);
    ASSERT_EQ(s.out->Connect(&sink, nullptr), S_OK);
    const struct {
        const char* label;
        // In units of 100 ns, so the two starts are 2 s and 3.5 s. They differ so that a value
        // left over from the first run cannot pass for the second.
        REFERENCE_TIME tStart;
    } runs[] = {{"run from stopped", 20000000}, {"run after a pause", 35000000}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.label);
        ASSERT_EQ(s.filter->Run(run.tStart), S_OK);
        EXPECT_EQ(s.pStream->LastRunStart(), run.tStart);
        // Leaves the filter paused rather than stopped, which makes the next pass a run after a
        // pause.
        ASSERT_EQ(s.filter->Pause(), S_OK);
    }
    EXPECT_EQ(s.filter->Stop(), S_OK);
    EXPECT_EQ(s.out->Disconnect(), S_OK);
    sink.Clear();
    Release(s);
}

}  // namespace
