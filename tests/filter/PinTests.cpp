// The output pin against hand-written fakes: buffer negotiation, the media
// type, the push-source values and FillBuffer's stamps, sleeps and failures.
#include "FilterTestSupport.h"
#include "Handle.h"
#include "Quantile.h"
#include "WaveFormat.h"

#include <cstdio>
#include <thread>

namespace {

constexpr REFERENCE_TIME kMs = 10000;
constexpr REFERENCE_TIME kRunStart = 12345678;  // any start time; stream time is relative to it
constexpr HRESULT kPointerFailure = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x1234);
constexpr HRESULT kClockFailure = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x1235);

class PinUnit : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        m_created = CreateThroughFactory();
        ASSERT_EQ(m_created.hr, S_OK);
        m_pFilter = m_created.filter;
        m_pPin = m_pFilter->OutputPin();
        ASSERT_NE(m_pPin, nullptr);
        ASSERT_EQ(m_pFilter->SetSyncSource(&m_clock), S_OK);
        ASSERT_EQ(m_pPin->Run(kRunStart), S_OK);
        SetStreamTime(10000 * kMs);  // far ahead of every stamp: no sleeping
    }
    void TearDown() override {
        if (m_pPin != nullptr) {
            EXPECT_EQ(PinHooks::ThreadDestroy(m_pPin), S_OK);
        }
        m_created = CreatedFilter();
        EXPECT_EQ(m_clock.References(), 1) << "the filter or the pin kept the clock";
        ModuleTest::TearDown();
    }

    // The clock stands at stream time `rt` of the run started at kRunStart.
    void SetStreamTime(REFERENCE_TIME rt) { m_clock.RunFrom(kRunStart + rt, 0.0); }
    // The stream time now, as the pin paces it: the clock less the current run's start.
    REFERENCE_TIME StreamNow() {
        REFERENCE_TIME now = 0;
        EXPECT_EQ(m_clock.GetTime(&now), S_OK);
        return now - m_pPin->RunStart();
    }
    HRESULT Fill(CFakeSample& s) { return PinHooks::Fill(m_pPin, &s); }
    // Fills and checks one sample of a buffer large enough for it.
    void FillOk(CFakeSample& s) {
        s.Recycle();
        ASSERT_EQ(Fill(s), S_OK);
    }

    CFakeClock m_clock;
    CreatedFilter m_created;
    CRVSilenceSource* m_pFilter = nullptr;
    CRVSilenceSourceOutputPin* m_pPin = nullptr;
};

// ---------------------------------------------------------------------------
// DecideBufferSize

struct BufferCase {
    const char* name;
    uint32_t cbBuffer;  // the pin's length
    long cbGranted;
    HRESULT hrSetProperties;
    HRESULT expected;
};

const BufferCase kBufferCases[] = {
    {"grants one byte less", 1920, 1919, S_OK, E_FAIL},
    {"grants exactly", 1920, 1920, S_OK, S_OK},
    {"grants more", 1920, 4096, S_OK, S_OK},
    {"refuses", 1920, 0, VFW_E_ALREADY_COMMITTED, VFW_E_ALREADY_COMMITTED},
    {"changed length, grants less", 3840, 3839, S_OK, E_FAIL},
    {"changed length, grants it", 3840, 3840, S_OK, S_OK},
};

TEST_F(PinUnit, DecideBufferSizeAsksForOneBufferOfTheLengthAndChecksTheGrant) {
    for (const BufferCase& c : kBufferCases) {
        SCOPED_TRACE(c.name);
        m_pPin->m_cbBuffer = c.cbBuffer;
        CFakeAllocator alloc;
        alloc.m_cbGranted = c.cbGranted;
        alloc.m_hrSetProperties = c.hrSetProperties;
        ALLOCATOR_PROPERTIES request = {7, 10, 16, 8};  // cBuffers, cbBuffer, cbAlign, cbPrefix
        EXPECT_EQ(m_pPin->DecideBufferSize(&alloc, &request), c.expected);
        ASSERT_EQ(alloc.m_cSetProperties, 1);
        EXPECT_EQ(alloc.m_request.cBuffers, 1);
        EXPECT_EQ(alloc.m_request.cbAlign, 1);
        EXPECT_EQ(alloc.m_request.cbBuffer, static_cast<long>(c.cbBuffer));
        EXPECT_EQ(alloc.m_request.cbPrefix, 8) << "the requested prefix is kept";
        EXPECT_EQ(alloc.m_request.cbBuffer, request.cbBuffer);
        EXPECT_EQ(alloc.m_request.cbPrefix, request.cbPrefix);
        EXPECT_EQ(alloc.References(), 1);
    }
}

TEST_F(PinUnit, DecideBufferSizeNullArguments) {
    CFakeAllocator alloc;
    ALLOCATOR_PROPERTIES request = {};
    EXPECT_EQ(m_pPin->DecideBufferSize(nullptr, &request), E_POINTER);
    EXPECT_EQ(m_pPin->DecideBufferSize(&alloc, nullptr), E_POINTER);
    EXPECT_EQ(alloc.m_cSetProperties, 0);
}

// ---------------------------------------------------------------------------
// Media type

CMediaType OfferedType(CRVSilenceSourceOutputPin* pPin) {
    CMediaType mt;
    EXPECT_EQ(pPin->GetMediaType(0, &mt), S_OK);
    return mt;
}

TEST_F(PinUnit, OffersOneTypeOf48kStereo16BitPcm) {
    const CMediaType mt = OfferedType(m_pPin);
    EXPECT_EQ(mt.majortype, MEDIATYPE_Audio);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_PCM);
    EXPECT_EQ(mt.formattype, FORMAT_WaveFormatEx);
    ASSERT_EQ(mt.cbFormat, 18u);
    ASSERT_NE(mt.pbFormat, nullptr);
    const WAVEFORMATEX wfx = WaveOf(mt);
    EXPECT_EQ(wfx.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(wfx.nChannels, 2);
    EXPECT_EQ(wfx.nSamplesPerSec, 48000u);
    EXPECT_EQ(wfx.wBitsPerSample, 16);
    EXPECT_EQ(wfx.nBlockAlign, 4);
    EXPECT_EQ(wfx.nAvgBytesPerSec, 192000u);
    EXPECT_EQ(wfx.cbSize, 0);

    CMediaType next;
    EXPECT_EQ(m_pPin->GetMediaType(1, &next), VFW_S_NO_MORE_ITEMS);
    EXPECT_EQ(m_pPin->GetMediaType(static_cast<CMediaType*>(nullptr)), E_POINTER);

    ComPtr<IEnumMediaTypes> types;
    ASSERT_EQ(static_cast<IPin*>(m_pPin)->EnumMediaTypes(&types), S_OK);
    AM_MEDIA_TYPE* got[2] = {};
    ULONG fetched = 0;
    EXPECT_EQ(types->Next(2, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_TRUE(CMediaType(*got[0]) == mt);
    DeleteMediaType(got[0]);
}

TEST_F(PinUnit, AcceptsOnlyItsOwnType) {
    IPin* pIPin = m_pPin;
    const CMediaType offered = OfferedType(m_pPin);
    EXPECT_EQ(pIPin->QueryAccept(&offered), S_OK);

    for (ULONG i = 0; i < offered.cbFormat; ++i) {
        SCOPED_TRACE(testing::Message() << "format byte " << i);
        CMediaType changed(offered);
        changed.pbFormat[i] ^= 0x01;
        EXPECT_NE(pIPin->QueryAccept(&changed), S_OK);
    }
    CMediaType otherSubtype(offered);
    otherSubtype.subtype = MEDIASUBTYPE_IEEE_FLOAT;
    EXPECT_NE(pIPin->QueryAccept(&otherSubtype), S_OK);
    CMediaType shorter(offered);
    shorter.cbFormat = 16;
    EXPECT_NE(pIPin->QueryAccept(&shorter), S_OK);
}

// Makes task-memory allocations of one chosen size fail, through COM's own
// allocator hook: the format block is the only thing that GetMediaType allocates.
class CFailingMallocSpy final : public IMallocSpy {
public:
    explicit CFailingMallocSpy(SIZE_T cbFail) : m_cbFail(cbFail) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == IID_IMallocSpy) {
            *ppv = static_cast<IMallocSpy*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }  // lives on the test's stack
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // Returning 0 makes the allocation fail.
    STDMETHODIMP_(SIZE_T) PreAlloc(SIZE_T cbRequest) override {
        if (cbRequest == m_cbFail) {
            ++m_cFailed;
            return 0;
        }
        return cbRequest;
    }
    STDMETHODIMP_(void*) PostAlloc(void* pActual) override { return pActual; }
    STDMETHODIMP_(void*) PreFree(void* pRequest, BOOL) override { return pRequest; }
    STDMETHODIMP_(void) PostFree(BOOL) override {}
    STDMETHODIMP_(SIZE_T) PreRealloc(void* pRequest, SIZE_T cbRequest, void** ppNewRequest, BOOL) override {
        *ppNewRequest = pRequest;
        return cbRequest;
    }
    STDMETHODIMP_(void*) PostRealloc(void* pActual, BOOL) override { return pActual; }
    STDMETHODIMP_(void*) PreGetSize(void* pRequest, BOOL) override { return pRequest; }
    STDMETHODIMP_(SIZE_T) PostGetSize(SIZE_T cbActual, BOOL) override { return cbActual; }
    STDMETHODIMP_(void*) PreDidAlloc(void* pRequest, BOOL) override { return pRequest; }
    STDMETHODIMP_(int) PostDidAlloc(void*, BOOL, int fActual) override { return fActual; }
    STDMETHODIMP_(void) PreHeapMinimize() override {}
    STDMETHODIMP_(void) PostHeapMinimize() override {}

    int m_cFailed = 0;

private:
    SIZE_T m_cbFail;
};

TEST_F(PinUnit, GetMediaTypeReportsAFormatBlockThatCannotBeStored) {
    CFailingMallocSpy spy(sizeof(WAVEFORMATEX));
    ASSERT_EQ(CoRegisterMallocSpy(&spy), S_OK);
    CMediaType mt;
    const HRESULT hr = m_pPin->GetMediaType(&mt);
    CoRevokeMallocSpy();
    ASSERT_GE(spy.m_cFailed, 1) << "the format block was not allocated through task memory";
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    EXPECT_EQ(mt.cbFormat, 0u);
}

// ---------------------------------------------------------------------------
// IAMPushSource

TEST_F(PinUnit, PushSourceValues) {
    ComPtr<IAMPushSource> push = QueryAs<IAMPushSource>(static_cast<IPin*>(m_pPin), IID_IAMPushSource);
    ASSERT_TRUE(push);
    // The setters are accepted and change nothing that the getters report.
    EXPECT_EQ(push->SetPushSourceFlags(0x1234), S_OK);
    EXPECT_EQ(push->SetStreamOffset(5 * kMs), S_OK);
    EXPECT_EQ(push->SetMaxStreamOffset(7 * kMs), S_OK);

    struct TimeGetter {
        const char* name;
        HRESULT (STDMETHODCALLTYPE IAMPushSource::*get)(REFERENCE_TIME*);
        REFERENCE_TIME expected;
    };
    const TimeGetter getters[] = {
        {"GetLatency", &IAMPushSource::GetLatency, 100000},
        {"GetStreamOffset", &IAMPushSource::GetStreamOffset, 0},
        {"GetMaxStreamOffset", &IAMPushSource::GetMaxStreamOffset, 0},
    };
    for (const TimeGetter& g : getters) {
        SCOPED_TRACE(g.name);
        REFERENCE_TIME rt = -77;
        EXPECT_EQ((push.Get()->*g.get)(&rt), S_OK);
        EXPECT_EQ(rt, g.expected);
        EXPECT_EQ((push.Get()->*g.get)(nullptr), E_POINTER);
    }
    ULONG flags = 0;
    EXPECT_EQ(push->GetPushSourceFlags(&flags), S_OK);
    EXPECT_EQ(flags, static_cast<ULONG>(AM_PUSHSOURCEREQS_USE_STREAM_CLOCK));
    EXPECT_EQ(flags, 0x10000u);
    EXPECT_EQ(push->GetPushSourceFlags(nullptr), E_POINTER);
}

// ---------------------------------------------------------------------------
// Time arithmetic

TEST(PinTime, StartTimesAtTheDefaultRate) {
    struct Case {
        uint64_t cbTotal;
        REFERENCE_TIME expected;
    };
    const Case cases[] = {
        {0, 0},
        {1000, 52083},
        {1920, 100000},
        {2000, 104166},
        {3000, 156250},
        {192000, 10000000},
        {0xFFFFFFFFu, 223696213281},  // needs 64 bits: 4294967295 * 10^7 / 192000
        // Past 2^32 bytes (6.2 hours) the stamps go on instead of wrapping back.
        {0x100000000ull, 223696213333},
        {0x100000000ull + 1920, 223696313333},
        // Far beyond where count * 10^7 would overflow 64 bits.
        {(1ull << 50) + 12345, 58640620148696302},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StartTimeAtRate(c.cbTotal, 192000), c.expected) << c.cbTotal;
    }
}

// ---------------------------------------------------------------------------
// FillBuffer

struct StampCase {
    uint32_t cbBuffer;
    REFERENCE_TIME starts[4];
};
const StampCase kStampCases[] = {
    {1920, {0, 100000, 200000, 300000}},
    {3840, {0, 200000, 400000, 600000}},
    {1000, {0, 52083, 104166, 156250}},
    {0, {0, 100000, 200000, 300000}},  // empty samples still take 10 ms each
};

TEST_F(PinUnit, StampsFollowTheBytesProduced) {
    for (const StampCase& c : kStampCases) {
        SCOPED_TRACE(testing::Message() << "m_cbBuffer " << c.cbBuffer);
        ASSERT_EQ(PinHooks::ThreadCreate(m_pPin), S_OK);  // a new run counts from 0
        ASSERT_EQ(m_pPin->Run(kRunStart), S_OK);
        m_pPin->m_cbBuffer = c.cbBuffer;
        CFakeSample s(4096);
        for (REFERENCE_TIME start : c.starts) {
            FillOk(s);
            EXPECT_EQ(s.m_rtStart, start);
            EXPECT_EQ(s.m_rtStop, start + 100000);
            EXPECT_EQ(s.m_cbActual, static_cast<long>(c.cbBuffer));
            EXPECT_TRUE(s.AllZero(static_cast<long>(c.cbBuffer)));
            EXPECT_TRUE(s.GuardIntactFrom(static_cast<long>(c.cbBuffer)));
        }
    }
}

TEST_F(PinUnit, SampleSmallerThanTheLengthIsFilledAndCountedToItsSize) {
    CFakeSample small(1000);
    FillOk(small);
    EXPECT_EQ(small.m_cbActual, 1000);
    EXPECT_TRUE(small.AllZero(1000));
    EXPECT_TRUE(small.GuardIntactFrom(1000));
    EXPECT_EQ(small.m_rtStart, 0);
    EXPECT_EQ(small.m_rtStop, 100000);

    CFakeSample next(4096);
    FillOk(next);
    EXPECT_EQ(next.m_rtStart, 52083) << "only the 1000 bytes delivered count";
    EXPECT_EQ(next.m_cbActual, 1920);
}

// A Fill that should not sleep: most of them return well within a millisecond
// sleep's length even on a loaded machine; one that sleeps when it should not
// takes at least a millisecond every time, a sample period when it waits for
// the next slice.
constexpr double kNoSleepP90Ms = 1.0;
constexpr double kYieldP90Ms = 10.0;  // a yield gives the processor away for a while under load
// Of twenty yields two slow ones move the p90 past a scheduler slice; one that
// became a sleep to the next period takes 10 ms every time.
constexpr double kFewYieldsP50Ms = 8.0;
constexpr double kFewYieldsP90Ms = 20.0;
constexpr double kHangMs = 500.0;

// The wait's rule: whole milliseconds, truncated, so a sample goes at most
// 1 ms before its start on the clock, never sooner.
constexpr REFERENCE_TIME kEarlyAtMost = 1 * kMs;

TEST_F(PinUnit, SleepsUntilTheStreamReachesTheStart) {
    struct Case {
        REFERENCE_TIME rtStream;  // where the clock starts, running at real time
        double p50Ms;             // half the time (0: not checked)
        double p90Ms;             // most of the time
        int repeats;
    };
    // The fifth sample is due at 40 ms.
    const Case cases[] = {
        {0, 0.0, 1000.0, 1},  // several slices
        {35 * kMs, 0.0, 1000.0, 3},
        {395000, kFewYieldsP50Ms, kFewYieldsP90Ms, 20},  // under a millisecond early: a yield, no sleep
        {40 * kMs, 0.0, kNoSleepP90Ms, 20},
        {60 * kMs, 0.0, kNoSleepP90Ms, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stream time " << c.rtStream);
        std::vector<double> elapsed;
        for (int r = 0; r < c.repeats; ++r) {
            ASSERT_EQ(PinHooks::ThreadCreate(m_pPin), S_OK);
            ASSERT_EQ(m_pPin->Run(kRunStart), S_OK);
            SetStreamTime(10000 * kMs);
            CFakeSample s(1920);
            for (int i = 0; i < 4; ++i) {
                FillOk(s);
            }
            m_clock.RunFrom(kRunStart + c.rtStream, 1.0);
            s.Recycle();
            const double t0 = NowMs();
            ASSERT_EQ(Fill(s), S_OK);
            elapsed.push_back(NowMs() - t0);
            EXPECT_GE(StreamNow(), 40 * kMs - kEarlyAtMost) << "went before the stream reached the start";
            EXPECT_EQ(s.m_rtStart, 40 * kMs);
        }
        if (c.p50Ms > 0) {
            EXPECT_LE(Quantile(elapsed, 0.5), c.p50Ms);
        }
        EXPECT_LE(Quantile(elapsed, 0.9), c.p90Ms);
        EXPECT_LE(Quantile(elapsed, 1.0), c.p90Ms > kHangMs ? c.p90Ms : kHangMs);
    }
}

// One-second samples against a clock that runs half again as fast as the
// sleeps: every slice falls short of the clock, as an overshooting sleep runs
// past it, only more. Summed slices would send each sample hundreds of
// milliseconds late on the clock; each goes within moments of its start.
TEST_F(PinUnit, LongSamplesGoOutOnTheClockWhateverTheirSlicesAddUpTo) {
    constexpr REFERENCE_TIME kSecond = 1000 * kMs;
    constexpr uint32_t kSecondBytes = 192000;
    m_pPin->m_cbBuffer = kSecondBytes;
    CFakeSample s(kSecondBytes);
    m_clock.RunFrom(kRunStart, 1.5);
    std::vector<REFERENCE_TIME> late;
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(testing::Message() << "sample " << k);
        FillOk(s);
        const REFERENCE_TIME stream = StreamNow();
        ASSERT_EQ(s.m_rtStart, k * kSecond);
        ASSERT_EQ(s.m_cbActual, static_cast<long>(kSecondBytes));
        late.push_back(stream - s.m_rtStart);
        EXPECT_GE(late.back(), -kEarlyAtMost) << "went before its start";
        // A loaded machine may hold the last slice's sleep some tens of ms.
        EXPECT_LE(late.back(), 100 * kMs);
    }
    EXPECT_LE(Quantile(late, 0.5), 5 * kMs);
}

// A pause that comes as soon as the pin has read the clock for a sample due
// within one slice, and the Run that follows it: the sample goes on the new
// run's stream time, which the pause set back, and is counted once.
TEST_F(PinUnit, APauseAndRunDuringTheWaitMoveTheSampleToTheNewRun) {
    struct Case {
        const char* name;
        REFERENCE_TIME rtPaused;  // the new run starts this much later: stream time stood still
        DWORD runAfterMs;         // the Run, after the Pause
    };
    const Case cases[] = {
        {"paused 5 ms, run within the slice", 5 * kMs, 1},
        {"paused 100 ms, run within the slice", 100 * kMs, 1},
        {"paused 100 ms, run after the slice", 100 * kMs, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(PinHooks::ThreadCreate(m_pPin), S_OK);
        ASSERT_EQ(m_pPin->Run(kRunStart), S_OK);
        SetStreamTime(10000 * kMs);
        CFakeSample s(1920);
        for (int i = 0; i < 4; ++i) {
            FillOk(s);
        }
        // The fifth sample is due at 40 ms, 9 ms after the clock: one slice.
        CHandle hPaused(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_TRUE(hPaused);
        m_clock.RunFrom(kRunStart + 31 * kMs, 1.0);
        m_clock.m_onNextGetTime = [&] {
            m_pPin->PauseFromRunning();
            SetEvent(hPaused.get());
        };
        std::thread resume([&] {
            if (WaitForSingleObject(hPaused.get(), 5000) == WAIT_OBJECT_0) {
                Sleep(c.runAfterMs);
                m_pPin->Run(kRunStart + c.rtPaused);
            }
        });
        s.Recycle();
        const double t0 = NowMs();
        const HRESULT hr = Fill(s);
        const double elapsed = NowMs() - t0;
        const REFERENCE_TIME stream = StreamNow();
        resume.join();
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(s.m_rtStart, 40 * kMs);
        EXPECT_GE(stream, 40 * kMs - kEarlyAtMost) << "went on the old run's time";
        EXPECT_LE(elapsed, kHangMs);

        SetStreamTime(10000 * kMs);
        FillOk(s);
        EXPECT_EQ(s.m_rtStart, 50 * kMs) << "the sample was counted once";
    }
}

// A minute of stream (6,000 samples) against the fake clock, which stands on
// time, late, a fraction of a millisecond early or some milliseconds early for
// each: every stamp follows the bytes delivered, whatever the clock says; each
// sample reads the clock once and sleeps as that reading asks.
TEST_F(PinUnit, SixThousandSamplesAgainstTheClock) {
    constexpr int kSamples = 6000;
    enum Kind { NoSleep, Yield, Sleep2, Sleep10 };
    struct Standing {
        Kind kind;
        REFERENCE_TIME offset;  // the clock's stream time minus the sample's start
    };
    const auto standingFor = [](int k) -> Standing {
        if (k % 1000 == 500)
            return {Sleep10, -105000};  // sleeps 10 ms
        if (k % 500 == 250)
            return {Sleep2, -25000};  // sleeps 2 ms
        switch (k % 10) {
        case 0: return {NoSleep, 0};                // exactly on time
        case 4: return {Yield, -5000};              // half a millisecond early
        case 7: return {NoSleep, 30 * kMs};         // far behind
        default: return {NoSleep, (k % 10) * kMs};  // a few ms late
        }
    };
    std::vector<double> elapsed[4];
    CFakeSample s(1920);
    for (int k = 0; k < kSamples; ++k) {
        const REFERENCE_TIME start = static_cast<REFERENCE_TIME>(k) * 100000;
        const Standing st = standingFor(k);
        SetStreamTime(start + st.offset);
        const int cReads = m_clock.m_cGetTime.load();
        s.Recycle();
        const double t0 = NowMs();
        ASSERT_EQ(Fill(s), S_OK) << "sample " << k;
        elapsed[st.kind].push_back(NowMs() - t0);
        ASSERT_EQ(s.m_rtStart, start) << "sample " << k;
        ASSERT_EQ(s.m_rtStop, start + 100000) << "sample " << k;
        ASSERT_EQ(s.m_cbActual, 1920) << "sample " << k;
        ASSERT_TRUE(s.AllZero(1920)) << "sample " << k;
        ASSERT_TRUE(s.GuardIntactFrom(1920)) << "sample " << k;
        ASSERT_EQ(m_clock.m_cGetTime.load(), cReads + 1)
            << "sample " << k << ": one clock reading per sample";
    }
    const double minMs[4] = {0.0, 0.0, 1.5, 9.5};
    const double p90Ms[4] = {kNoSleepP90Ms, kYieldP90Ms, 2.0 + 10.0, 10.0 + 10.0};
    const char* names[4] = {"on time or late", "under 1 ms early", "2.5 ms early", "10.5 ms early"};
    for (int kind = 0; kind < 4; ++kind) {
        SCOPED_TRACE(names[kind]);
        const std::vector<double>& e = elapsed[kind];
        ASSERT_FALSE(e.empty());
        std::printf("%-16s %4zu samples: Fill p50 %.3f ms, p90 %.3f ms, max %.3f ms\n", names[kind], e.size(),
                    Quantile(e, 0.5), Quantile(e, 0.9), Quantile(e, 1.0));
        EXPECT_GE(Quantile(e, 0.0), minMs[kind]) << "woke up before the clock reached the start";
        EXPECT_LE(Quantile(e, 0.9), p90Ms[kind]);
        EXPECT_LE(Quantile(e, 1.0), kHangMs);
    }
}

TEST_F(PinUnit, FailingSampleOrClockCallsFailTheSampleWithTheirCode) {
    struct Case {
        const char* name;
        HRESULT hrGetPointer;
        HRESULT hrGetTime;
    };
    const Case cases[] = {
        {"GetPointer", kPointerFailure, S_OK},
        {"GetTime", S_OK, kClockFailure},
    };
    // A sleep from an unread time (0) would last over a second.
    ASSERT_EQ(m_pPin->Run(10000000 + 10000000), S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeSample s(1920);
        s.m_hrGetPointer = c.hrGetPointer;
        m_clock.m_hrGetTime = c.hrGetTime;
        const double t0 = NowMs();
        EXPECT_EQ(Fill(s), FAILED(c.hrGetPointer) ? c.hrGetPointer : c.hrGetTime);
        EXPECT_LT(NowMs() - t0, 500.0);
        EXPECT_EQ(s.m_cSetTime, 0);
        if (FAILED(c.hrGetPointer)) {
            EXPECT_TRUE(s.GuardIntactFrom(0)) << "nothing written without a buffer pointer";
            EXPECT_EQ(s.m_cSetActual, 0);
        }
        m_clock.m_hrGetTime = S_OK;
    }
    // The failed samples were never delivered, so they were not counted.
    ASSERT_EQ(m_pPin->Run(kRunStart), S_OK);
    CFakeSample s(1920);
    FillOk(s);
    EXPECT_EQ(s.m_rtStart, 0);
}

TEST_F(PinUnit, WithoutAGraphClockTheSampleFails) {
    ASSERT_EQ(m_pFilter->SetSyncSource(nullptr), S_OK);
    CFakeSample s(1920);
    EXPECT_EQ(Fill(s), E_FAIL);
    EXPECT_EQ(s.m_cSetTime, 0);
    EXPECT_EQ(m_clock.References(), 1);
}

TEST_F(PinUnit, TheFirstSampleGetsTheClockWhileAnotherThreadHoldsTheFilterLock) {
    // A thread holds the filter lock while the worker starts; the worker's
    // first sample must get the graph's clock all the same.
    HANDLE hLocked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(hLocked != nullptr && hDone != nullptr);
    std::thread holder([&] {
        CAutoLock lock(m_pFilter->FilterLock());
        SetEvent(hLocked);
        WaitForSingleObject(hDone, 2000);  // let a blocked worker go in the end
    });
    WaitForSingleObject(hLocked, INFINITE);
    CFakeSample s(1920);
    const double t0 = NowMs();
    const HRESULT hr = Fill(s);
    const double elapsed = NowMs() - t0;
    SetEvent(hDone);
    holder.join();
    CloseHandle(hDone);
    CloseHandle(hLocked);
    EXPECT_EQ(hr, S_OK);
    EXPECT_LT(elapsed, 1000.0) << "the worker waited for the state lock";
}

TEST_F(PinUnit, TheRunHoldsOneClockReferenceUntilItsThreadEnds) {
    const LONG before = m_clock.References();
    CFakeSample s(1920);
    FillOk(s);
    FillOk(s);
    EXPECT_EQ(m_clock.References(), before + 1);
    EXPECT_EQ(PinHooks::ThreadDestroy(m_pPin), S_OK);
    EXPECT_EQ(m_clock.References(), before);
}

TEST_F(PinUnit, ANewRunRestartsTheStamps) {
    CFakeSample s(1920);
    for (int i = 0; i < 3; ++i) {
        FillOk(s);
    }
    EXPECT_EQ(s.m_rtStart, 200000);
    ASSERT_EQ(PinHooks::ThreadCreate(m_pPin), S_OK);
    ASSERT_EQ(m_pPin->Run(kRunStart), S_OK);
    FillOk(s);
    EXPECT_EQ(s.m_rtStart, 0);

    // Pause and Run without a new thread continue the count.
    ASSERT_EQ(m_pPin->Run(kRunStart), S_OK);
    FillOk(s);
    EXPECT_EQ(s.m_rtStart, 100000);
}

}  // namespace
