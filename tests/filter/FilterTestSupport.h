// Helpers of the filter tests: hand-written fakes for what the platform cannot
// be made to do on cue, timing and paths.
#pragma once

#include "RVSilenceSource.h"

#include "ComChecks.h"
#include "Process.h"
#include "TestOwnedCom.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

// Base of the fakes: the test's own reference is the first one counted.
template <class I>
class CFakeCom : public CTestOwnedCom<I> {
public:
    CFakeCom() : CTestOwnedCom<I>(1) {}
};

// A clock that says what the test tells it to: m_rtNow, standing still, or
// running from it at a multiple of the performance counter's pace.
class CFakeClock final : public CFakeCom<IReferenceClock> {
public:
    STDMETHODIMP GetTime(REFERENCE_TIME* pTime) override;
    // From this moment the time runs from `rt`, `rate` times as fast as real
    // time (0: it stands at `rt`). Not while another thread reads the clock.
    void RunFrom(REFERENCE_TIME rt, double rate);
    // The pin paces itself on GetTime alone.
    STDMETHODIMP AdviseTime(REFERENCE_TIME, REFERENCE_TIME, HEVENT, DWORD_PTR*) override {
        return UnexpectedCall("CFakeClock::AdviseTime");
    }
    STDMETHODIMP AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR*) override {
        return UnexpectedCall("CFakeClock::AdvisePeriodic");
    }
    STDMETHODIMP Unadvise(DWORD_PTR) override { return UnexpectedCall("CFakeClock::Unadvise"); }

    std::atomic<REFERENCE_TIME> m_rtNow{0};
    HRESULT m_hrGetTime = S_OK;  // a failure is returned without writing the time
    std::atomic<int> m_cGetTime{0};
    // Called once, inside the next GetTime and before the time is read, on the
    // caller's thread; set it on the thread that then reads the clock.
    std::function<void()> m_onNextGetTime;

private:
    std::atomic<double> m_rate{0.0};
    std::atomic<LONGLONG> m_qpcFrom{0};
};

// A sample over a buffer of its own; bytes past GetSize are guard bytes.
class CFakeSample final : public CFakeCom<IMediaSample> {
public:
    static constexpr BYTE kGuard = 0xCD;
    explicit CFakeSample(long cbSize, long cbGuard = 64)
        : m_buffer(static_cast<size_t>(cbSize + cbGuard), kGuard), m_cbSize(cbSize) {}

    STDMETHODIMP GetPointer(BYTE** ppBuffer) override;
    STDMETHODIMP_(long) GetSize() override { return m_cbSize; }
    STDMETHODIMP GetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) override;
    STDMETHODIMP SetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) override;
    STDMETHODIMP IsSyncPoint() override { return S_OK; }
    STDMETHODIMP SetSyncPoint(BOOL) override { return S_OK; }
    STDMETHODIMP IsPreroll() override { return S_FALSE; }
    STDMETHODIMP SetPreroll(BOOL) override { return S_OK; }
    STDMETHODIMP_(long) GetActualDataLength() override { return m_cbActual; }
    STDMETHODIMP SetActualDataLength(long cb) override;
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** ppType) override;
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE*) override { return UnexpectedCall("CFakeSample::SetMediaType"); }
    STDMETHODIMP IsDiscontinuity() override { return S_FALSE; }
    STDMETHODIMP SetDiscontinuity(BOOL) override { return S_OK; }
    STDMETHODIMP GetMediaTime(LONGLONG*, LONGLONG*) override { return VFW_E_MEDIA_TIME_NOT_SET; }
    STDMETHODIMP SetMediaTime(LONGLONG*, LONGLONG*) override {
        return UnexpectedCall("CFakeSample::SetMediaTime");
    }

    // Makes the sample look unused again (guard pattern, no length, no times).
    void Recycle();
    bool AllZero(long cb) const;
    bool GuardIntactFrom(long offset) const;

    std::vector<BYTE> m_buffer;
    long m_cbSize;
    HRESULT m_hrGetPointer = S_OK;
    long m_cbActual = -1;
    int m_cSetActual = 0;
    int m_cSetTime = 0;
    REFERENCE_TIME m_rtStart = -1;
    REFERENCE_TIME m_rtStop = -1;
};

// An allocator that grants a chosen buffer size, or refuses.
class CFakeAllocator final : public CFakeCom<IMemAllocator> {
public:
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
    // Only the negotiation: the tests hand the pin their own samples.
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES*) override {
        return UnexpectedCall("CFakeAllocator::GetProperties");
    }
    STDMETHODIMP Commit() override { return UnexpectedCall("CFakeAllocator::Commit"); }
    STDMETHODIMP Decommit() override { return UnexpectedCall("CFakeAllocator::Decommit"); }
    STDMETHODIMP GetBuffer(IMediaSample**, REFERENCE_TIME*, REFERENCE_TIME*, DWORD) override {
        return UnexpectedCall("CFakeAllocator::GetBuffer");
    }
    STDMETHODIMP ReleaseBuffer(IMediaSample*) override {
        return UnexpectedCall("CFakeAllocator::ReleaseBuffer");
    }

    long m_cbGranted = 0;
    HRESULT m_hrSetProperties = S_OK;
    ALLOCATOR_PROPERTIES m_request = {};
    int m_cSetProperties = 0;
};

// The outer object of an aggregate: its own count, everything else from the inner object.
class CFakeOuter final : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_cRef); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--m_cRef); }
    LONG References() const { return m_cRef.load(); }

    IUnknown* m_pInner = nullptr;  // the inner object's non-delegating IUnknown

private:
    std::atomic<LONG> m_cRef{1};
};

// One filter made by the module's class factory, held by its non-delegating IUnknown.
struct CreatedFilter {
    HRESULT hr = E_FAIL;
    ComPtr<IUnknown> inner;
    CRVSilenceSource* filter = nullptr;  // valid while `inner` is held and hr succeeded
};
CreatedFilter CreateThroughFactory(IUnknown* pOuter = nullptr);

// The C++ object behind a filter's non-delegating IUnknown from this module.
CRVSilenceSource* FilterObject(IUnknown* pInner);

// Calls into the pin's worker hooks, which only its base class calls otherwise.
// (Never instantiated: it only grants access.)
struct PinHooks : CRVSilenceSourceOutputPin {
    PinHooks() = delete;
    static HRESULT Fill(CRVSilenceSourceOutputPin* p, IMediaSample* s) {
        return (p->*(&PinHooks::FillBuffer))(s);
    }
    static HRESULT ThreadCreate(CRVSilenceSourceOutputPin* p) { return (p->*(&PinHooks::OnThreadCreate))(); }
    static HRESULT ThreadDestroy(CRVSilenceSourceOutputPin* p) {
        return (p->*(&PinHooks::OnThreadDestroy))();
    }
};

// Milliseconds on the performance counter.
double NowMs();

// Every test starts and ends with the same number of the module's live objects.
class ModuleTest : public testing::Test {
protected:
    void SetUp() override { m_cObjectsAtStart = CBaseObject::ObjectsActive(); }
    void TearDown() override { EXPECT_EQ(CBaseObject::ObjectsActive(), m_cObjectsAtStart); }

    LONG m_cObjectsAtStart = 0;
};

// Fails the Nth `new (std::nothrow)` on the calling thread (0: none), counting from Arm.
void ArmAllocationFailure(int nth);
int AllocationsSinceArm();
