/*
 * Implements the scripted fakes, the filter creation and the allocation-failure switch used by the
 * filter tests. The fakes answer from public fields that a test sets beforehand, and they count
 * calls and keep arguments for it to check afterwards. Clock readings and NowMs both scale the
 * performance counter by one cached frequency. The nothrow operator new replacements apply to the
 * whole program, but their trigger is kept per thread.
 */
#include "FilterTestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

namespace {
LONGLONG QpcFrequency() {
    static const LONGLONG freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    return freq;
}
}  // namespace

// ---------------------------------------------------------------------------
// Fakes

STDMETHODIMP CFakeClock::GetTime(REFERENCE_TIME* pTime) {
    if (pTime == nullptr) {
        return E_POINTER;
    }
    ++m_cGetTime;
    if (m_onNextGetTime) {
        // The hook is moved out and cleared before it runs, so it can read this clock itself or
        // install a successor without recursing.
        const std::function<void()> f = std::move(m_onNextGetTime);
        m_onNextGetTime = nullptr;
        f();
    }
    if (FAILED(m_hrGetTime)) {
        return m_hrGetTime;
    }
    REFERENCE_TIME rt = m_rtNow.load();
    const double rate = m_rate.load();
    if (rate != 0.0) {
        LARGE_INTEGER c;
        QueryPerformanceCounter(&c);
        // Elapsed ticks become 100 ns units, then scale by the rate: 50000 ticks at 10 MHz are 5
        // ms, so rate 2.0 adds 100000 units (10 ms).
        rt += static_cast<REFERENCE_TIME>(static_cast<double>(c.QuadPart - m_qpcFrom.load()) * 1e7 /
                                          static_cast<double>(QpcFrequency()) * rate);
    }
    *pTime = rt;
    return S_OK;
}

void CFakeClock::RunFrom(REFERENCE_TIME rt, double rate) {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    // These are separate stores, and a concurrent GetTime could pair the old m_rtNow with the new
    // rate. Hence no other thread may read meanwhile.
    m_rate = 0.0;
    m_rtNow = rt;
    m_qpcFrom = c.QuadPart;
    m_rate = rate;
}

STDMETHODIMP CFakeSample::GetPointer(BYTE** ppBuffer) {
    if (ppBuffer == nullptr) {
        return E_POINTER;
    }
    if (FAILED(m_hrGetPointer)) {
        return m_hrGetPointer;
    }
    *ppBuffer = m_buffer.data();
    return S_OK;
}

STDMETHODIMP CFakeSample::GetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) {
    if (pStart == nullptr || pEnd == nullptr) {
        return E_POINTER;
    }
    // The call count decides whether times exist, not the -1 values; Recycle resets it.
    if (m_cSetTime == 0) {
        return VFW_E_SAMPLE_TIME_NOT_SET;
    }
    *pStart = m_rtStart;
    *pEnd = m_rtStop;
    return S_OK;
}

STDMETHODIMP CFakeSample::SetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) {
    ++m_cSetTime;
    m_rtStart = pStart != nullptr ? *pStart : -1;
    m_rtStop = pEnd != nullptr ? *pEnd : -1;
    return S_OK;
}

STDMETHODIMP CFakeSample::SetActualDataLength(long cb) {
    // Refused lengths count too, but leave m_cbActual as it was. A length equal to m_cbSize is
    // accepted.
    ++m_cSetActual;
    if (cb < 0 || cb > m_cbSize) {
        return VFW_E_BUFFER_OVERFLOW;
    }
    m_cbActual = cb;
    return S_OK;
}

STDMETHODIMP CFakeSample::GetMediaType(AM_MEDIA_TYPE** ppType) {
    if (ppType == nullptr) {
        return E_POINTER;
    }
    *ppType = nullptr;
    return S_FALSE;
}

void CFakeSample::Recycle() {
    std::fill(m_buffer.begin(), m_buffer.end(), kGuard);
    m_cbActual = -1;
    m_cSetActual = 0;
    m_cSetTime = 0;
    m_rtStart = m_rtStop = -1;
}

bool CFakeSample::AllZero(long cb) const {
    return std::all_of(m_buffer.begin(), m_buffer.begin() + cb, [](BYTE b) { return b == 0; });
}

// With 1920 usable and 64 guard bytes, offset 1920 checks just the guard; a smaller offset also
// proves that the tail of the usable part was left unwritten.
bool CFakeSample::GuardIntactFrom(long offset) const {
    return std::all_of(m_buffer.begin() + offset, m_buffer.end(), [](BYTE b) { return b == kGuard; });
}

STDMETHODIMP CFakeAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
    if (pRequest == nullptr || pActual == nullptr) {
        return E_POINTER;
    }
    ++m_cSetProperties;
    // Stored before the scripted failure, so a test can inspect a refused request too; *pActual
    // stays untouched then.
    m_request = *pRequest;
    if (FAILED(m_hrSetProperties)) {
        return m_hrSetProperties;
    }
    *pActual = *pRequest;
    pActual->cbBuffer = m_cbGranted;
    return S_OK;
}

STDMETHODIMP CFakeOuter::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    // An aggregate has one identity, so IUnknown must come from the outer object and never from
    // m_pInner.
    if (riid == IID_IUnknown) {
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    if (m_pInner == nullptr) {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    return m_pInner->QueryInterface(riid, ppv);
}

// ---------------------------------------------------------------------------
// Creation

CreatedFilter CreateThroughFactory(IUnknown* pOuter) {
    CreatedFilter out;
    ComPtr<IClassFactory> factory;
    out.hr = DllGetClassObject(CLSID_RVSilenceSource, IID_IClassFactory, &factory);
    if (FAILED(out.hr)) {
        return out;
    }
    // COM requires IID_IUnknown when an outer object is passed; it yields the non-delegating
    // pointer FilterObject needs.
    out.hr = factory->CreateInstance(pOuter, IID_IUnknown, &out.inner);
    if (SUCCEEDED(out.hr)) {
        out.filter = FilterObject(out.inner.Get());
    }
    return out;
}

CRVSilenceSource* FilterObject(IUnknown* pInner) {
    // The factory hands out the non-delegating IUnknown, which is the CUnknown base.
    auto* pNonDelegating = reinterpret_cast<INonDelegatingUnknown*>(pInner);
    // The static_casts adjust the address from base to derived, so a pointer to any other
    // interface would give a wrong object.
    return static_cast<CRVSilenceSource*>(static_cast<CUnknown*>(pNonDelegating));
}

// ---------------------------------------------------------------------------
// Time and paths

double NowMs() {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) * 1000.0 / static_cast<double>(QpcFrequency());
}

// ---------------------------------------------------------------------------
// Allocation failures: the module allocates with `new (std::nothrow)`; these
// replacements let a test make the Nth such allocation on its thread fail.

namespace {
thread_local int t_failAt = 0;
thread_local int t_count = 0;

bool FailThisOne() {
    if (t_failAt == 0) {
        return false;
    }
    // Equality fails a single allocation: armed with 2, the first succeeds, the second returns
    // null and the third succeeds. Disarmed, nothing is counted.
    return ++t_count == t_failAt;
}
}  // namespace

void ArmAllocationFailure(int nth) {
    t_failAt = nth;
    t_count = 0;
}

int AllocationsSinceArm() { return t_count; }

void* operator new(std::size_t cb, const std::nothrow_t&) noexcept {
    if (FailThisOne()) {
        return nullptr;
    }
    try {
        // The throwing form supplies the memory, so ordinary delete matches it and this
        // replacement isn't re-entered.
        return ::operator new(cb);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t cb, const std::nothrow_t&) noexcept {
    // Array and single allocations share one count, so N covers both in the order they occur.
    if (FailThisOne()) {
        return nullptr;
    }
    try {
        return ::operator new[](cb);
    } catch (...) {
        return nullptr;
    }
}
