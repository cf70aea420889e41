// The output pin's own allocator and its samples against the documented
// IMemAllocator / IMediaSample / IMediaSample2 contracts, and against callers
// that wait, decommit and release from several threads at once. Every case
// ends with the module's object count where it began (ModuleTest).
#include "ComChecks.h"
#include "ModuleFixture.h"
#include "Watchdog.h"

#include <MemAllocator.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

// Builds pool allocators with CPoolAllocator::Create, drives them through the COM interfaces and
// compares the HRESULTs, fields and reference counts that come back. NewAllocator, Committed and
// Take lead up to the usual starting states: created, sized and committed, one sample out. Call
// puts a blocking GetBuffer on its own thread, so a test can tell waiting from returning. Samples
// go back to the pool when their last reference drops, so the scope of a ComPtr is part of a
// test's logic. The last test mixes these steps from several threads under a Watchdog.
constexpr DWORD kWaitMs = 5000;

ComPtr<IMemAllocator> NewAllocator() {
    ComPtr<IMemAllocator> p;
    EXPECT_EQ(CPoolAllocator::Create(&p), S_OK);
    return p;
}

// An allocator with `count` buffers of `cb` bytes, committed.
ComPtr<IMemAllocator> Committed(long count, long cb = 100) {
    ComPtr<IMemAllocator> p = NewAllocator();
    // The fields are count, length, alignment and prefix. Alignment 1 and no prefix mean nothing
    // is rounded up, so cb = 100 gives buffers of exactly 100 bytes; later tests rely on that when
    // they expect length 101 to be refused.
    ALLOCATOR_PROPERTIES want = {count, cb, 1, 0}, got = {};
    EXPECT_EQ(p->SetProperties(&want, &got), S_OK);
    EXPECT_EQ(p->Commit(), S_OK);
    return p;
}

// The AM_GBF_NOWAIT default turns an empty pool into a failed expectation instead of a hang. A
// failure still returns, with a null pointer, so a caller that goes on to use the sample should
// assert it first.
ComPtr<IMediaSample> Take(IMemAllocator* p, DWORD dwFlags = AM_GBF_NOWAIT) {
    ComPtr<IMediaSample> s;
    EXPECT_EQ(p->GetBuffer(&s, nullptr, nullptr, dwFlags), S_OK);
    return s;
}

// A call on a thread of its own, whose end the test can wait for (std::async
// does not link with every toolchain of the build).
template <class T>
class Call {
public:
    // The event is manual-reset and starts unsignalled, so StillWaiting and Done can both look at
    // it, in turn and repeatedly, without using up the signal.
    template <class F>
    explicit Call(F f) : m_hDone(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        // The thread starts in the constructor body, once the members exist, because it writes
        // m_Result and signals m_hDone through this.
        m_Thread = std::thread([this, f] {
            m_Result = f();
            SetEvent(m_hDone.get());
        });
    }
    // Destroying a joinable std::thread terminates the process, so an early exit from a test has
    // to join here. The join also keeps locals captured by reference alive until f is done with
    // them. It has no time limit: the call needs a way to end before this object goes out of
    // scope.
    ~Call() {
        if (m_Thread.joinable()) {
            m_Thread.join();
        }
    }
    // The running thread holds this, so the object must stay at one address. Deleting the copies
    // also suppresses the implicit moves, which is why a vector of calls has to hold pointers.
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    // True when the call is still running after a while, i.e. it waits.
    bool StillWaiting() { return WaitForSingleObject(m_hDone.get(), 200) == WAIT_TIMEOUT; }
    bool Done() { return WaitForSingleObject(m_hDone.get(), kWaitMs) == WAIT_OBJECT_0; }
    // Valid once only, since joining a thread a second time throws. Without a successful Done
    // first it blocks for as long as the call runs.
    T Get() {
        m_Thread.join();
        return m_Result;
    }

private:
    CHandle m_hDone;
    T m_Result{};
    std::thread m_Thread;
};

class AllocatorTest : public ModuleTest {};

TEST_F(AllocatorTest, GrantsAlignedPrefixedBuffersOfEveryAskedShape) {
    struct Case {
        long cBuffers, cbBuffer, cbAlign, cbPrefix;
    };
    // Prefix and buffer together are rounded up to the alignment. For {4, 1000, 64, 8}, 8 + 1000 =
    // 1008 becomes 1024, so cbBuffer is granted as 1016. For {2, 1, 16, 13}, 14 becomes 16 and the
    // one byte asked for grows to 3.
    const Case cases[] = {
        {1, 1920, 1, 0}, {3, 100, 16, 0}, {4, 1000, 64, 8}, {2, 1, 16, 13},
        {8, 64, 64, 0},  {5, 7, 1, 3},    {16, 33, 16, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cBuffers << " x " << c.cbBuffer << " align " << c.cbAlign
                                        << " prefix " << c.cbPrefix);
        ComPtr<IMemAllocator> alloc = NewAllocator();
        ALLOCATOR_PROPERTIES want = {c.cBuffers, c.cbBuffer, c.cbAlign, c.cbPrefix}, got = {};
        ASSERT_EQ(alloc->SetProperties(&want, &got), S_OK);
        EXPECT_EQ(got.cBuffers, c.cBuffers);
        EXPECT_EQ(got.cbAlign, c.cbAlign);
        EXPECT_EQ(got.cbPrefix, c.cbPrefix);
        // These two bounds leave a window of cbAlign consecutive lengths, and the remainder check
        // after them fits just one length in it. Together they pin the granted size to the
        // smallest that works.
        EXPECT_GE(got.cbBuffer, c.cbBuffer);
        EXPECT_LT(got.cbBuffer, c.cbBuffer + c.cbAlign);
        EXPECT_EQ((got.cbPrefix + got.cbBuffer) % c.cbAlign, 0);
        ALLOCATOR_PROPERTIES reported = {};
        ASSERT_EQ(alloc->GetProperties(&reported), S_OK);
        EXPECT_EQ(std::memcmp(&reported, &got, sizeof(got)), 0);
        ASSERT_EQ(alloc->Commit(), S_OK);

        // Every buffer, its prefix included, is the sample's alone.
        std::vector<ComPtr<IMediaSample>> samples;
        for (long i = 0; i < c.cBuffers; ++i) {
            samples.push_back(Take(alloc.Get()));
            ASSERT_TRUE(samples.back());
            BYTE* p = nullptr;
            ASSERT_EQ(samples.back()->GetPointer(&p), S_OK);
            // The alignment holds for the pointer GetPointer returns, not for the start of the
            // prefix, which lies cbPrefix bytes below it.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % static_cast<uintptr_t>(c.cbAlign), 0u);
            EXPECT_EQ(samples.back()->GetSize(), got.cbBuffer);
            // Fills prefix and buffer with a value of the sample's own. Counting from 1 keeps the
            // pattern distinct from zeroed memory, and the largest count here, 16, fits in a byte.
            std::memset(p - c.cbPrefix, static_cast<int>(i + 1),
                        static_cast<size_t>(c.cbPrefix + got.cbBuffer));
        }
        ComPtr<IMediaSample> extra;
        // With cBuffers samples out the pool must be empty: it grants the count asked for and does
        // not grow.
        EXPECT_EQ(alloc->GetBuffer(&extra, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);
        EXPECT_EQ(extra, nullptr);
        // The patterns are compared only after the last one is written, so a later buffer that
        // runs into an earlier one shows up as well as the reverse.
        for (long i = 0; i < c.cBuffers; ++i) {
            BYTE* p = nullptr;
            samples[static_cast<size_t>(i)]->GetPointer(&p);
            const std::vector<BYTE> want(static_cast<size_t>(c.cbPrefix + got.cbBuffer),
                                         static_cast<BYTE>(i + 1));
            EXPECT_EQ(std::memcmp(p - c.cbPrefix, want.data(), want.size()), 0)
                << "buffer " << i << " overlaps";
        }
        samples.clear();
        EXPECT_EQ(alloc->Decommit(), S_OK);
    }
}

TEST_F(AllocatorTest, RefusesPropertiesItCannotGrantAndKeepsTheLastGranted) {
    struct Case {
        const char* label;
        ALLOCATOR_PROPERTIES want;
        HRESULT hr;
    };
    // Each row spoils one thing in an otherwise good request, so the code returned belongs to that
    // field. A bad alignment, negative ones included, has its own code. In the last row the parts
    // are valid alone, but LONG_MAX plus a prefix of 64 no longer fits in a long.
    const Case cases[] = {
        {"alignment 0", {2, 100, 0, 0}, VFW_E_BADALIGN},
        {"alignment 3", {2, 100, 3, 0}, VFW_E_BADALIGN},
        {"alignment 48", {2, 100, 48, 0}, VFW_E_BADALIGN},
        {"negative alignment", {2, 100, -16, 0}, VFW_E_BADALIGN},
        {"negative count", {-1, 100, 1, 0}, E_INVALIDARG},
        {"negative length", {2, -100, 1, 0}, E_INVALIDARG},
        {"negative prefix", {2, 100, 1, -4}, E_INVALIDARG},
        {"a buffer longer than a long", {2, LONG_MAX, 64, 64}, E_INVALIDARG},
    };
    ComPtr<IMemAllocator> alloc = NewAllocator();
    // The length 200 is rounded up to 208 for alignment 16, so the loop compares with what was
    // granted, not with what was asked.
    ALLOCATOR_PROPERTIES first = {3, 200, 16, 0}, granted = {};
    ASSERT_EQ(alloc->SetProperties(&first, &granted), S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ALLOCATOR_PROPERTIES want = c.want, got = {};
        EXPECT_EQ(alloc->SetProperties(&want, &got), c.hr);
        ALLOCATOR_PROPERTIES now = {};
        ASSERT_EQ(alloc->GetProperties(&now), S_OK);
        EXPECT_EQ(std::memcmp(&now, &granted, sizeof(now)), 0);
    }
    EXPECT_EQ(alloc->SetProperties(nullptr, &granted), E_POINTER);
    EXPECT_EQ(alloc->SetProperties(&first, nullptr), E_POINTER);
    EXPECT_EQ(alloc->GetProperties(nullptr), E_POINTER);

    // The same structure for both: the request is read before the answer lands.
    ALLOCATOR_PROPERTIES both = {2, 10, 16, 0};
    // Clearing the answer before reading the request would turn this into alignment 0 and fail
    // with VFW_E_BADALIGN. Read in the right order, length 10 is rounded up to 16.
    EXPECT_EQ(alloc->SetProperties(&both, &both), S_OK);
    EXPECT_EQ(both.cBuffers, 2);
    EXPECT_EQ(both.cbBuffer, 16);

    // Not while committed, nor while a sample of the last commit is out.
    ASSERT_EQ(alloc->Commit(), S_OK);
    ALLOCATOR_PROPERTIES got = {};
    EXPECT_EQ(alloc->SetProperties(&first, &got), VFW_E_ALREADY_COMMITTED);
    ComPtr<IMediaSample> held = Take(alloc.Get());
    // Decommit succeeds at once with a sample still out; it is the next SetProperties that reports
    // the outstanding buffer.
    ASSERT_EQ(alloc->Decommit(), S_OK);
    EXPECT_EQ(alloc->SetProperties(&first, &got), VFW_E_BUFFERS_OUTSTANDING);
    held.Reset();
    EXPECT_EQ(alloc->SetProperties(&first, &got), S_OK);
}

// Each step's call and its result, in order, on one allocator of two buffers.
TEST_F(AllocatorTest, CommitAndDecommitInAnyOrder) {
    // kTake asks without waiting and kTakeWaiting passes no flags. The latter is usable only where
    // GetBuffer must fail at once, because this single thread could never release a sample to end
    // a real wait. kDropOne releases the sample taken last, and its hr is not looked at.
    enum Op { kSet, kCommit, kDecommit, kTake, kTakeWaiting, kDropOne };
    struct Step {
        Op op;
        HRESULT hr;
    };
    struct Case {
        const char* label;
        std::vector<Step> steps;
    };
    // In the held-sample case one of the two buffers stays out across Decommit and Commit and
    // still counts against the pool. The next kTake gets the second buffer, the one after it times
    // out, and kDropOne makes a buffer available again.
    const Case cases[] = {
        {"commit before any properties", {{kCommit, VFW_E_SIZENOTSET}, {kTake, VFW_E_NOT_COMMITTED}}},
        {"buffers before a commit",
         {{kSet, S_OK}, {kTake, VFW_E_NOT_COMMITTED}, {kTakeWaiting, VFW_E_NOT_COMMITTED}}},
        {"commit twice, decommit twice",
         {{kSet, S_OK},
          {kCommit, S_OK},
          {kCommit, S_OK},
          {kTake, S_OK},
          {kDecommit, S_OK},
          {kDecommit, S_OK},
          {kTake, VFW_E_NOT_COMMITTED}}},
        {"decommit before any commit", {{kDecommit, S_OK}, {kSet, S_OK}, {kCommit, S_OK}, {kTake, S_OK}}},
        {"a sample held across decommit and commit",
         {{kSet, S_OK},
          {kCommit, S_OK},
          {kTake, S_OK},
          {kDecommit, S_OK},
          {kSet, VFW_E_BUFFERS_OUTSTANDING},
          {kCommit, S_OK},
          {kTake, S_OK},
          {kTake, VFW_E_TIMEOUT},
          {kDropOne, S_OK},
          {kTake, S_OK}}},
        {"new properties once the last sample is back",
         {{kSet, S_OK},
          {kCommit, S_OK},
          {kTake, S_OK},
          {kTake, S_OK},
          {kDecommit, S_OK},
          {kDropOne, S_OK},
          {kSet, VFW_E_BUFFERS_OUTSTANDING},
          {kDropOne, S_OK},
          {kSet, S_OK},
          {kCommit, S_OK},
          {kTake, S_OK}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ComPtr<IMemAllocator> alloc = NewAllocator();
        std::vector<ComPtr<IMediaSample>> held;
        int i = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(testing::Message() << "step " << i++);
            ALLOCATOR_PROPERTIES want = {2, 64, 1, 0}, got = {};
            // This reference ends with the step, leaving the copy in held as the sample's only
            // one. That is what makes pop_back a return to the pool.
            ComPtr<IMediaSample> sample;
            switch (s.op) {
            case kSet: EXPECT_EQ(alloc->SetProperties(&want, &got), s.hr); break;
            case kCommit: EXPECT_EQ(alloc->Commit(), s.hr); break;
            case kDecommit: EXPECT_EQ(alloc->Decommit(), s.hr); break;
            case kTake:
            case kTakeWaiting:
                EXPECT_EQ(alloc->GetBuffer(&sample, nullptr, nullptr, s.op == kTake ? AM_GBF_NOWAIT : 0),
                          s.hr);
                // A refused GetBuffer must leave the out-pointer null.
                EXPECT_EQ(sample != nullptr, SUCCEEDED(s.hr));
                if (sample) {
                    held.push_back(sample);
                }
                break;
            case kDropOne:
                ASSERT_FALSE(held.empty());
                held.pop_back();
                break;
            }
        }
    }
}

// A pool of one buffer makes the wait certain: while first is out, another GetBuffer has nothing
// to hand over. The hint flags and times must change neither that nor the result.
TEST_F(AllocatorTest, GetBufferWaitsForASampleToComeBackAndTakesTheHintsItIsGiven) {
    const DWORD flags[] = {0, AM_GBF_PREVFRAMESKIPPED, AM_GBF_NOTASYNCPOINT, AM_GBF_NODDSURFACELOCK,
                           AM_GBF_PREVFRAMESKIPPED | AM_GBF_NOTASYNCPOINT};
    ComPtr<IMemAllocator> alloc = Committed(1);
    for (const DWORD f : flags) {
        SCOPED_TRACE(testing::Message() << "flags " << f);
        REFERENCE_TIME tStart = 100, tStop = 200;
        ComPtr<IMediaSample> first;
        ASSERT_EQ(alloc->GetBuffer(&first, &tStart, &tStop, f), S_OK);
        ComPtr<IMediaSample> none;
        // Adding AM_GBF_NOWAIT to the same hints must turn the wait into an immediate
        // VFW_E_TIMEOUT.
        EXPECT_EQ(alloc->GetBuffer(&none, &tStart, &tStop, f | AM_GBF_NOWAIT), VFW_E_TIMEOUT);
        IMediaSample* const pFirst = first.Get();
        // Returns a raw pointer that carries the reference GetBuffer gave out, so the test has to
        // release it after Get.
        Call<IMediaSample*> waiter([&]() -> IMediaSample* {
            IMediaSample* p = nullptr;
            return alloc->GetBuffer(&p, nullptr, nullptr, f) == S_OK ? p : nullptr;
        });
        EXPECT_TRUE(waiter.StillWaiting()) << "GetBuffer returned while every sample was out";
        first.Reset();  // from this thread: the waiter's comes back
        ASSERT_TRUE(waiter.Done()) << "a sample came back and the waiter slept on";
        IMediaSample* p = waiter.Get();
        EXPECT_EQ(p, pFirst);
        // Without this Release the only buffer would stay out, and the first GetBuffer of the next
        // round would wait forever.
        if (p != nullptr) {
            p->Release();
        }
    }
    ComPtr<IMediaSample> s;
    EXPECT_EQ(alloc->GetBuffer(nullptr, nullptr, nullptr, 0), E_POINTER);
    EXPECT_EQ(alloc->ReleaseBuffer(nullptr), E_POINTER);
    EXPECT_EQ(alloc->Decommit(), S_OK);
}

TEST_F(AllocatorTest, DecommitWakesEveryWaiterAndTheBuffersGoWithTheLastSample) {
    ComPtr<IMemAllocator> alloc = Committed(1);
    ComPtr<IMediaSample> held = Take(alloc.Get());
    std::vector<std::unique_ptr<Call<HRESULT>>> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.push_back(std::make_unique<Call<HRESULT>>([&] {
            ComPtr<IMediaSample> s;
            return alloc->GetBuffer(&s, nullptr, nullptr, 0);
        }));
    }
    for (auto& w : waiters) {
        EXPECT_TRUE(w->StillWaiting());
    }
    // Decommit runs on a thread that is neither a waiter nor the sample's holder. The join returns
    // only if Decommit does not wait for the held sample.
    std::thread([&] { EXPECT_EQ(alloc->Decommit(), S_OK); }).join();
    for (auto& w : waiters) {
        ASSERT_TRUE(w->Done()) << "a GetBuffer slept through Decommit";
        EXPECT_EQ(w->Get(), VFW_E_NOT_COMMITTED);
    }
    // The held sample's buffer stays until it comes back, on another thread,
    // after the allocator's last outside reference is gone.
    BYTE* p = nullptr;
    ASSERT_EQ(held->GetPointer(&p), S_OK);
    std::memset(p, 0x5a, static_cast<size_t>(held->GetSize()));
    const LONG cObjectsWithAllocator = CBaseObject::ObjectsActive();
    // The one reference left belongs to the sample that is out. The unchanged object count after
    // it shows that the allocator was really kept alive, not just that Release returned 1.
    EXPECT_EQ(ReleaseLast(alloc), 1u) << "the sample out holds no reference on its allocator";
    EXPECT_EQ(CBaseObject::ObjectsActive(), cObjectsWithAllocator);
    EXPECT_EQ(p[0], 0x5a);
    // Detach hands the reference to the raw pointer, so the Release on the other thread is the
    // last one. It returns the sample and with it lets the allocator go, which the object count at
    // the end of the test depends on.
    IMediaSample* pLast = held.Detach();
    std::thread([pLast] { EXPECT_EQ(pLast->Release(), 0u); }).join();
}

TEST_F(AllocatorTest, SampleFieldsFollowTheirContractAndRefuseWhatTheyCannotHold) {
    ComPtr<IMemAllocator> alloc = Committed(1, 100);
    ComPtr<IMediaSample> s = Take(alloc.Get());
    ASSERT_TRUE(s);
    ComPtr<IMediaSample2> s2 = QueryAs<IMediaSample2>(s.Get(), IID_IMediaSample2);
    EXPECT_TRUE(s2);

    // Stream times: none, a start alone, both, cleared by a missing start.
    struct TimeCase {
        const char* label;
        bool bStart, bStop;
        HRESULT hrGet;
        REFERENCE_TIME tStopSeen;
    };
    // The rows share one sample, so each SetTime must also replace what the row before left
    // behind. A start alone reports a stop one unit later, 1000 + 1 = 1001, with a success code.
    // When no time is set, the outputs keep their initial -1.
    const TimeCase times[] = {
        {"start and stop", true, true, S_OK, 2000},
        {"start alone", true, false, VFW_S_NO_STOP_TIME, 1001},
        {"neither", false, false, VFW_E_SAMPLE_TIME_NOT_SET, -1},
        {"a stop without a start", false, true, VFW_E_SAMPLE_TIME_NOT_SET, -1},
    };
    for (const TimeCase& c : times) {
        SCOPED_TRACE(c.label);
        REFERENCE_TIME tStart = 1000, tStop = 2000;
        EXPECT_EQ(s->SetTime(c.bStart ? &tStart : nullptr, c.bStop ? &tStop : nullptr), S_OK);
        REFERENCE_TIME a = -1, b = -1;
        EXPECT_EQ(s->GetTime(&a, &b), c.hrGet);
        EXPECT_EQ(b, c.tStopSeen);
        EXPECT_EQ(a, SUCCEEDED(c.hrGet) ? 1000 : -1);
    }
    REFERENCE_TIME t = 0;
    EXPECT_EQ(s->GetTime(nullptr, &t), E_POINTER);
    EXPECT_EQ(s->GetTime(&t, nullptr), E_POINTER);

    LONGLONG m0 = -1, m1 = -1;
    EXPECT_EQ(s->GetMediaTime(&m0, &m1), VFW_E_MEDIA_TIME_NOT_SET);
    LONGLONG mStart = 5, mStop = 9;
    // Half a pair is refused, and the media time must stay unset rather than become partly set.
    EXPECT_EQ(s->SetMediaTime(&mStart, nullptr), E_POINTER);
    EXPECT_EQ(s->GetMediaTime(&m0, &m1), VFW_E_MEDIA_TIME_NOT_SET);
    EXPECT_EQ(s->SetMediaTime(&mStart, &mStop), S_OK);
    EXPECT_EQ(s->GetMediaTime(&m0, &m1), S_OK);
    EXPECT_EQ(m0, 5);
    EXPECT_EQ(m1, 9);
    EXPECT_EQ(s->SetMediaTime(nullptr, nullptr), S_OK);
    EXPECT_EQ(s->GetMediaTime(&m0, &m1), VFW_E_MEDIA_TIME_NOT_SET);

    // Each flag on its own: setting one leaves the others as they were.
    struct Flag {
        const char* label;
        HRESULT (STDMETHODCALLTYPE IMediaSample::*is)();
        HRESULT (STDMETHODCALLTYPE IMediaSample::*set)(BOOL);
    };
    const Flag flags[] = {
        {"sync point", &IMediaSample::IsSyncPoint, &IMediaSample::SetSyncPoint},
        {"preroll", &IMediaSample::IsPreroll, &IMediaSample::SetPreroll},
        {"discontinuity", &IMediaSample::IsDiscontinuity, &IMediaSample::SetDiscontinuity},
    };
    // Each round ends with its flag back at FALSE, so the next one starts with the three flags
    // clear, as its S_FALSE checks need.
    for (const Flag& f : flags) {
        SCOPED_TRACE(f.label);
        EXPECT_EQ((s.Get()->*f.is)(), S_FALSE);
        EXPECT_EQ((s.Get()->*f.set)(TRUE), S_OK);
        EXPECT_EQ((s.Get()->*f.is)(), S_OK);
        for (const Flag& other : flags) {
            if (&other != &f) {
                EXPECT_EQ((s.Get()->*other.is)(), S_FALSE) << other.label;
            }
        }
        EXPECT_EQ((s.Get()->*f.set)(FALSE), S_OK);
        EXPECT_EQ((s.Get()->*f.is)(), S_FALSE);
    }

    struct LengthCase {
        long len;
        HRESULT hr;
    };
    const LengthCase lengths[] = {{0, S_OK},
                                  {100, S_OK},
                                  {37, S_OK},
                                  {101, VFW_E_BUFFER_OVERFLOW},
                                  {LONG_MAX, VFW_E_BUFFER_OVERFLOW},
                                  {-1, E_INVALIDARG}};
    // Holds the last accepted length, because a refusal must not change it. After 0, 100 and 37
    // are accepted, the three refused values must all leave 37 in place.
    long last = s->GetActualDataLength();
    for (const LengthCase& c : lengths) {
        SCOPED_TRACE(testing::Message() << "length " << c.len);
        EXPECT_EQ(s->SetActualDataLength(c.len), c.hr);
        last = SUCCEEDED(c.hr) ? c.len : last;
        EXPECT_EQ(s->GetActualDataLength(), last);
    }
    BYTE* p = nullptr;
    EXPECT_EQ(s->GetPointer(nullptr), E_POINTER);
    EXPECT_EQ(s->GetPointer(&p), S_OK);
    EXPECT_NE(p, nullptr);

    // The media type: a copy kept, a copy handed out, NULL clears.
    AM_MEDIA_TYPE* pmt = reinterpret_cast<AM_MEDIA_TYPE*>(1);
    EXPECT_EQ(s->GetMediaType(nullptr), E_POINTER);
    EXPECT_EQ(s->GetMediaType(&pmt), S_FALSE);
    EXPECT_EQ(pmt, nullptr);
    WAVEFORMATEX wfx = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    AM_MEDIA_TYPE mt = {};
    mt.majortype = MEDIATYPE_Audio;
    mt.subtype = MEDIASUBTYPE_PCM;
    mt.formattype = FORMAT_WaveFormatEx;
    mt.cbFormat = sizeof(wfx);
    mt.pbFormat = reinterpret_cast<BYTE*>(&wfx);
    ASSERT_EQ(s->SetMediaType(&mt), S_OK);
    wfx.nChannels = 7;  // the sample kept its own copy
    AM_MEDIA_TYPE* pA = nullptr;
    AM_MEDIA_TYPE* pB = nullptr;
    ASSERT_EQ(s->GetMediaType(&pA), S_OK);
    ASSERT_EQ(s->GetMediaType(&pB), S_OK);
    ASSERT_NE(pA, nullptr);
    ASSERT_NE(pB, nullptr);
    // Both the structure and its format block must be separate copies, since DeleteMediaType frees
    // the two for each caller.
    EXPECT_NE(pA, pB);
    EXPECT_NE(pA->pbFormat, pB->pbFormat);
    EXPECT_EQ(pA->majortype, MEDIATYPE_Audio);
    ASSERT_EQ(pA->cbFormat, sizeof(wfx));
    EXPECT_EQ(reinterpret_cast<WAVEFORMATEX*>(pA->pbFormat)->nChannels, 2);
    DeleteMediaType(pA);
    DeleteMediaType(pB);
    EXPECT_EQ(s->SetMediaType(nullptr), S_OK);
    EXPECT_EQ(s->GetMediaType(&pmt), S_FALSE);
    EXPECT_EQ(pmt, nullptr);
}

TEST_F(AllocatorTest, ASampleComesBackFromThePoolAsNew) {
    ComPtr<IMemAllocator> alloc = Committed(1, 100);
    IMediaSample* pFirst = nullptr;
    {
        ComPtr<IMediaSample> s = Take(alloc.Get());
        ASSERT_TRUE(s);
        pFirst = s.Get();
        REFERENCE_TIME t0 = 1, t1 = 2;
        LONGLONG m0 = 3, m1 = 4;
        AM_MEDIA_TYPE mt = {};
        mt.majortype = MEDIATYPE_Audio;
        EXPECT_EQ(s->SetTime(&t0, &t1), S_OK);
        EXPECT_EQ(s->SetMediaTime(&m0, &m1), S_OK);
        EXPECT_EQ(s->SetSyncPoint(TRUE), S_OK);
        EXPECT_EQ(s->SetPreroll(TRUE), S_OK);
        EXPECT_EQ(s->SetDiscontinuity(TRUE), S_OK);
        EXPECT_EQ(s->SetActualDataLength(10), S_OK);
        EXPECT_EQ(s->SetMediaType(&mt), S_OK);
        // While s still holds a reference, this pair must leave the count at 1 and the sample out
        // of the pool; it goes back when the block ends.
        s->AddRef();  // more references: only the last one returns it
        EXPECT_EQ(s->Release(), 1u);
    }
    ComPtr<IMediaSample> s = Take(alloc.Get());
    // The pool has one sample, so this must be the same object that was filled above. On a
    // different one the checks below would prove nothing.
    ASSERT_EQ(s.Get(), pFirst);
    REFERENCE_TIME t0 = 0, t1 = 0;
    LONGLONG m0 = 0, m1 = 0;
    AM_MEDIA_TYPE* pmt = nullptr;
    EXPECT_EQ(s->GetTime(&t0, &t1), VFW_E_SAMPLE_TIME_NOT_SET);
    EXPECT_EQ(s->GetMediaTime(&m0, &m1), VFW_E_MEDIA_TIME_NOT_SET);
    EXPECT_EQ(s->IsSyncPoint(), S_FALSE);
    EXPECT_EQ(s->IsPreroll(), S_FALSE);
    EXPECT_EQ(s->IsDiscontinuity(), S_FALSE);
    // A fresh sample reports its whole buffer as data: 100 here, not the 10 set before and not 0.
    EXPECT_EQ(s->GetActualDataLength(), s->GetSize());
    EXPECT_EQ(s->GetMediaType(&pmt), S_FALSE);
    EXPECT_EQ(alloc->ReleaseBuffer(s.Get()), S_OK);  // a no-op: the last Release returns it
    ComPtr<IMediaSample> none;
    EXPECT_EQ(alloc->GetBuffer(&none, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);
}

TEST_F(AllocatorTest, Sample2PropertiesAgreeWithTheSingleCalls) {
    ComPtr<IMemAllocator> alloc = Committed(1, 100);
    ComPtr<IMediaSample> s = Take(alloc.Get());
    ComPtr<IMediaSample2> s2 = QueryAs<IMediaSample2>(s.Get(), IID_IMediaSample2);
    ASSERT_TRUE(s2);
    BYTE* pBuffer = nullptr;
    s->GetPointer(&pBuffer);
    REFERENCE_TIME t0 = 10, t1 = 20;
    s->SetTime(&t0, &t1);
    s->SetSyncPoint(TRUE);
    s->SetActualDataLength(40);

    // Only the bytes asked for are written.
    struct Sized {
        AM_SAMPLE2_PROPERTIES props;
        BYTE guard[8];
    };
    // The sizes cut the structure at field boundaries. The bytes behind the cut must keep the 0xcc
    // fill, and for the full size it is the guard that catches an overrun. cbData reports the
    // length asked for, not the size of the structure.
    const DWORD sizes[] = {sizeof(DWORD), offsetof(AM_SAMPLE2_PROPERTIES, lActual),
                           offsetof(AM_SAMPLE2_PROPERTIES, pMediaType), sizeof(AM_SAMPLE2_PROPERTIES)};
    for (const DWORD cb : sizes) {
        SCOPED_TRACE(testing::Message() << cb << " bytes");
        Sized out;
        std::memset(&out, 0xcc, sizeof(out));
        ASSERT_EQ(s2->GetProperties(cb, reinterpret_cast<BYTE*>(&out)), S_OK);
        EXPECT_EQ(out.props.cbData, cb);
        const BYTE* after = reinterpret_cast<const BYTE*>(&out) + cb;
        EXPECT_TRUE(
            std::all_of(after, reinterpret_cast<const BYTE*>(&out + 1), [](BYTE b) { return b == 0xcc; }));
    }
    AM_SAMPLE2_PROPERTIES props = {};
    ASSERT_EQ(s2->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props)), S_OK);
    // Each bit comes from a single call above: SetSyncPoint gives the splice point, and SetTime
    // with both times gives the two valid bits.
    EXPECT_EQ(props.dwSampleFlags, DWORD{AM_SAMPLE_SPLICEPOINT | AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID});
    EXPECT_EQ(props.lActual, 40);
    EXPECT_EQ(props.tStart, 10);
    EXPECT_EQ(props.tStop, 20);
    EXPECT_EQ(props.pbBuffer, pBuffer);
    EXPECT_EQ(props.cbBuffer, 100);
    EXPECT_EQ(props.pMediaType, nullptr);
    EXPECT_EQ(s2->GetProperties(sizeof(props), nullptr), E_POINTER);

    AM_MEDIA_TYPE mt = {};
    mt.majortype = MEDIATYPE_Audio;
    struct SetCase {
        const char* label;
        void (*edit)(AM_SAMPLE2_PROPERTIES& p);
        DWORD cb;
        HRESULT hr;
    };
    // Each row edits a copy of the properties the sample itself reported, so only the named change
    // can cause the refusal.
    const SetCase cases[] = {
        {"cbData that is not the length", [](AM_SAMPLE2_PROPERTIES& p) { p.cbData = 8; }, sizeof(props),
         E_INVALIDARG},
        {"more than the structure", [](AM_SAMPLE2_PROPERTIES&) {}, sizeof(props) + 4, E_INVALIDARG},
        {"a length above the buffer", [](AM_SAMPLE2_PROPERTIES& p) { p.lActual = 101; }, sizeof(props),
         E_INVALIDARG},
        {"another buffer", [](AM_SAMPLE2_PROPERTIES& p) { p.pbBuffer += 1; }, sizeof(props), E_INVALIDARG},
        {"another buffer size", [](AM_SAMPLE2_PROPERTIES& p) { p.cbBuffer = 50; }, sizeof(props),
         E_INVALIDARG},
        {"a changed type without one",
         [](AM_SAMPLE2_PROPERTIES& p) {
             p.dwSampleFlags |= AM_SAMPLE_TYPECHANGED;
             p.pMediaType = nullptr;
         },
         sizeof(props), E_INVALIDARG},
        {"unknown flags", [](AM_SAMPLE2_PROPERTIES& p) { p.dwSampleFlags |= 0x10000; }, sizeof(props),
         E_INVALIDARG},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The tail gives the row that passes four bytes too many real memory to be read from.
        struct {
            AM_SAMPLE2_PROPERTIES p;
            BYTE tail[8];
        } in = {props, {}};
        // Set before the edit, so cbData matches the length passed except in the row that
        // overwrites it with 8.
        in.p.cbData = c.cb;
        c.edit(in.p);
        EXPECT_EQ(s2->SetProperties(c.cb, reinterpret_cast<const BYTE*>(&in)), c.hr);
        EXPECT_EQ(s->GetActualDataLength(), 40) << "a refused call changed the sample";
        EXPECT_EQ(s->IsSyncPoint(), S_OK);
    }
    EXPECT_EQ(s2->SetProperties(sizeof(props), nullptr), E_POINTER);

    AM_SAMPLE2_PROPERTIES in = props;
    // The flags replace the old set as a whole. Leaving out AM_SAMPLE_STOPVALID drops the stop
    // time although tStop still holds 20, and leaving out the splice point clears the sync point.
    // The buffer pointer and size stay as reported, since a change to either is refused.
    in.dwSampleFlags = AM_SAMPLE_PREROLL | AM_SAMPLE_TIMEVALID | AM_SAMPLE_TYPECHANGED;
    in.lActual = 60;
    in.tStart = 70;
    in.pMediaType = &mt;
    ASSERT_EQ(s2->SetProperties(sizeof(in), reinterpret_cast<const BYTE*>(&in)), S_OK);
    REFERENCE_TIME a = 0, b = 0;
    EXPECT_EQ(s->GetTime(&a, &b), VFW_S_NO_STOP_TIME);
    EXPECT_EQ(a, 70);
    EXPECT_EQ(s->IsSyncPoint(), S_FALSE);
    EXPECT_EQ(s->IsPreroll(), S_OK);
    EXPECT_EQ(s->GetActualDataLength(), 60);
    AM_MEDIA_TYPE* pmt = nullptr;
    ASSERT_EQ(s->GetMediaType(&pmt), S_OK);
    EXPECT_NE(pmt, &mt);
    DeleteMediaType(pmt);
    AM_SAMPLE2_PROPERTIES back = {};
    ASSERT_EQ(s2->GetProperties(sizeof(back), reinterpret_cast<BYTE*>(&back)), S_OK);
    // The sample must report a type of its own, not the caller's pointer. Unlike the copy from
    // GetMediaType, this one is not freed here.
    EXPECT_NE(back.pMediaType, nullptr);
    EXPECT_NE(back.pMediaType, &mt);
}

// Threads that take, hold, hand on and release samples while another commits
// and decommits: every sample handed out is held by one owner only, every
// GetBuffer answers, and nothing is left behind.
TEST_F(AllocatorTest, ConcurrentGetBufferReleaseAndDecommitNeitherHangNorShare) {
    Watchdog dog("concurrent GetBuffer, Release and Decommit", 60000);
    ComPtr<IMemAllocator> alloc = NewAllocator();
    // Three buffers for four workers mean the pool can run dry and some calls have to wait. Length
    // 64 is already a multiple of 16, so the buffers hold exactly the 64 bytes each worker writes.
    ALLOCATOR_PROPERTIES want = {3, 64, 16, 0}, got = {};
    ASSERT_EQ(alloc->SetProperties(&want, &got), S_OK);
    ASSERT_EQ(alloc->Commit(), S_OK);
    std::atomic<bool> bStop{false};
    std::atomic<unsigned> cShared{0}, cOdd{0}, cTaken{0};
    // One slot where a sample goes to be released by whichever thread comes next.
    std::atomic<IMediaSample*> handOver{nullptr};
    auto worker = [&](unsigned id) {
        // Seeding with the id gives each worker its own repeatable run of choices; only the
        // interleaving of the threads varies.
        std::mt19937 rng(id);
        while (!bStop.load()) {
            IMediaSample* p = nullptr;
            const DWORD f = (rng() % 4 == 0) ? AM_GBF_NOWAIT : 0;
            const HRESULT hr = alloc->GetBuffer(&p, nullptr, nullptr, f);
            // Both answers are normal here: the pool is decommitted at the moment, or it is empty
            // and this call did not wait. Any other failure, or success without a sample, is
            // counted in cOdd.
            if (hr == VFW_E_NOT_COMMITTED || hr == VFW_E_TIMEOUT) {
                std::this_thread::yield();
                continue;
            }
            if (hr != S_OK || p == nullptr) {
                ++cOdd;
                continue;
            }
            ++cTaken;
            BYTE* b = nullptr;
            p->GetPointer(&b);
            // Ids run from 1 to 4, so a byte with another value means a second owner wrote to this
            // buffer. The yield in about half the rounds gives such an owner time to do so before
            // the check.
            std::memset(b, static_cast<int>(id), 64);
            if (rng() % 2 == 0) {
                std::this_thread::yield();
            }
            if (std::any_of(b, b + 64, [id](BYTE x) { return x != static_cast<BYTE>(id); })) {
                ++cShared;
            }
            if (rng() % 3 == 0) {
                // The exchange is atomic, so a sample is either in the slot or with one thread,
                // never both. The thread leaves its own sample and must release the one it gets
                // back, often taken by another worker, or nothing if the slot was empty.
                p = handOver.exchange(p);  // someone else's, or none
            }
            if (p != nullptr) {
                p->Release();
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 1; i <= 4; ++i) {
        threads.emplace_back(worker, i);
    }
    const DWORD t0 = GetTickCount();
    std::mt19937 rng(99);
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to 0x00000100 it
    // gives 0x200, or 512 ms.
    while (GetTickCount() - t0 < 2000) {
        Sleep(rng() % 3);
        EXPECT_EQ(alloc->Decommit(), S_OK);
        Sleep(rng() % 2);
        EXPECT_EQ(alloc->Commit(), S_OK);
    }
    bStop = true;
    // The loop above ends committed, so a worker may still be blocked in GetBuffer. No Commit
    // follows this call, so that worker is answered, finds bStop set and leaves its loop.
    EXPECT_EQ(alloc->Decommit(), S_OK);  // wakes whoever still waits
    for (std::thread& t : threads) {
        t.join();
    }
    // The slot may still hold the last reference to a sample. It can be emptied for good only
    // after the joins, and without this Release the SetProperties below would report an
    // outstanding buffer.
    if (IMediaSample* p = handOver.exchange(nullptr)) {
        p->Release();
    }
    // Without at least one sample taken, the two zero counts below would hold trivially.
    EXPECT_GT(cTaken.load(), 0u);
    EXPECT_EQ(cShared.load(), 0u) << "one buffer handed to two owners";
    EXPECT_EQ(cOdd.load(), 0u);
    ALLOCATOR_PROPERTIES again = {1, 8, 1, 0};
    EXPECT_EQ(alloc->SetProperties(&again, &got), S_OK) << "a sample never came back";
}

}  // namespace
