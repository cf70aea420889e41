/*
 * Implements a push source whose samples identify themselves: the buffer starts with the sample's
 * number and the time stamps are computed from it. The class factory reaches CreateInstance
 * through the template table, and a one-shot mode there can make the next creation fail. While
 * connecting, DecideBufferSize records and sizes the allocator it is offered. While streaming,
 * FillBuffer runs on the worker thread, obeys the fail and sleep switches first, and advances the
 * number only once a sample is complete.
 */
#include "TestSource.h"

#include "Elapsed.h"
#include "PcmMediaType.h"

#include <mmreg.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstring>
#include <new>

// {BE6E76CB-1BCC-4D21-AB55-72243545972F}
const CLSID CLSID_PlatformTestSource = {
    0xbe6e76cb, 0x1bcc, 0x4d21, {0xab, 0x55, 0x72, 0x24, 0x35, 0x45, 0x97, 0x2f}};
const WCHAR kTestSourceName[] = L"RV Platform Test Source";
const WCHAR kTestPinName[] = L"Out";

namespace {

WCHAR g_szSetupPinName[] = L"Out";

const AMOVIESETUP_MEDIATYPE g_SetupTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};

const AMOVIESETUP_PIN g_SetupPins[] = {{
    g_szSetupPinName,
    FALSE,  // bRendered
    TRUE,   // bOutput
    FALSE,  // bZero
    FALSE,  // bMany
    &CLSID_NULL,
    nullptr,
    1,
    g_SetupTypes,
}};

const AMOVIESETUP_FILTER g_SetupFilter = {&CLSID_PlatformTestSource, kTestSourceName, MERIT_DO_NOT_USE, 1,
                                          g_SetupPins};

}  // namespace

// DllGetClassObject in the base classes finds the filter through this table and its count, so both
// need external linkage and exactly these names.
CFactoryTemplate g_Templates[] = {
    {kTestSourceName, &CLSID_PlatformTestSource, CTestSource::CreateInstance, nullptr, &g_SetupFilter},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

void GetTestMediaType(CMediaType* pmt) { SetPcmMediaType(pmt); }

HRESULT CreateTestSource(LPUNKNOWN pOuter, REFIID riid, void** ppv) {
    Microsoft::WRL::ComPtr<IClassFactory> factory;
    const HRESULT hr = DllGetClassObject(CLSID_PlatformTestSource, IID_IClassFactory, &factory);
    if (FAILED(hr)) {
        return hr;
    }
    return factory->CreateInstance(pOuter, riid, ppv);
}

ULONG SampleNumber(IMediaSample* pSample) {
    BYTE* p = nullptr;
    if (FAILED(pSample->GetPointer(&p)) || p == nullptr || pSample->GetActualDataLength() < 4) {
        return ~0ul;
    }
    ULONG n = 0;
    std::memcpy(&n, p, sizeof(n));
    return n;
}

// ---------------------------------------------------------------------------

CTestStream::CTestStream(HRESULT* phr, CSource* pFilter, LPCWSTR pName)
    : CSourceStream(L"Test stream", phr, pFilter, pName) {}

// The result is stored before the threshold because FillBuffer reads the threshold first; a worker
// that sees the new threshold then also finds its result. SleepFrom keeps the same order.
void CTestStream::FailFrom(ULONG n, HRESULT hr) {
    m_hrFail.store(hr);
    m_iFailFrom.store(n);
}

void CTestStream::SleepFrom(ULONG n, DWORD ms) {
    m_SleepMs.store(ms);
    m_iSleepFrom.store(n);
}

HRESULT CTestStream::GetMediaType(CMediaType* pmt) {
    if (pmt == nullptr) {
        return E_POINTER;
    }
    GetTestMediaType(pmt);
    return S_OK;
}

HRESULT CTestStream::Run(REFERENCE_TIME tStart) {
    m_tRunStart.store(tStart);
    return CSourceStream::Run(tStart);
}

// Numbering restarts with each worker thread, so a new run of the stream begins again at sample 0
// and time 0.
HRESULT CTestStream::OnThreadCreate() {
    m_iNext = 0;
    m_cThreadsCreated.fetch_add(1);
    return S_OK;
}

HRESULT CTestStream::FillBuffer(IMediaSample* pSample) {
    const ULONG n = m_iNext;
    if (n >= m_iFailFrom.load()) {
        return m_hrFail.load();
    }
    if (n >= m_iSleepFrom.load()) {
        const DWORD ms = m_SleepMs.load();
        SetEvent(m_hSleepBegan.get());
        const LONGLONG t0 = QpcNow();
        const BOOL bRanOut = SleepUnlessStopping(ms);
        const double took = MsSince(t0);
        if (bRanOut) {
            m_cRanOut.fetch_add(1);
            m_dShortestMs.store(std::min(m_dShortestMs.load(), took));
        }
        // Counted last: Sleeps loads this counter first, so a reader that sees this sleep counted
        // also sees its effect on the other two figures.
        m_cSleeps.fetch_add(1);
        if (!bRanOut) {
            return VFW_E_WRONG_STATE;
        }
    }
    BYTE* p = nullptr;
    HRESULT hr = pSample->GetPointer(&p);
    if (FAILED(hr)) {
        return hr;
    }
    const long cb = pSample->GetSize();
    if (cb < static_cast<long>(sizeof(n))) {
        return E_UNEXPECTED;
    }
    std::memset(p, 0, static_cast<size_t>(cb));
    std::memcpy(p, &n, sizeof(n));
    // The data length is capped at 1920 bytes however large the granted buffer: 4096 bytes carry
    // 1920, while 1000 carry 1000.
    hr = pSample->SetActualDataLength(cb < kTestBufferBytes ? cb : kTestBufferBytes);
    if (FAILED(hr)) {
        return hr;
    }
    REFERENCE_TIME tStart = static_cast<REFERENCE_TIME>(n) * kSampleDuration;
    REFERENCE_TIME tStop = tStart + kSampleDuration;
    hr = pSample->SetTime(&tStart, &tStop);
    if (FAILED(hr)) {
        return hr;
    }
    m_iNext = n + 1;
    return S_OK;
}

// Raises the request to at least 2 buffers of 1920 bytes and keeps anything larger, so 1 buffer of
// 4096 becomes 2 of 4096. The offer is recorded before SetProperties, so refused allocators are
// listed too.
HRESULT CTestStream::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) {
    if (pAlloc == nullptr || pRequest == nullptr) {
        return E_POINTER;
    }
    m_Offered.push_back(pAlloc);
    m_LastRequest = *pRequest;
    ALLOCATOR_PROPERTIES want = *pRequest;
    if (want.cBuffers < kTestBuffers) {
        want.cBuffers = kTestBuffers;
    }
    if (want.cbBuffer < kTestBufferBytes) {
        want.cbBuffer = kTestBufferBytes;
    }
    ALLOCATOR_PROPERTIES actual = {};
    const HRESULT hr = pAlloc->SetProperties(&want, &actual);
    if (FAILED(hr)) {
        return hr;
    }
    // An allocator that grants less than asked is of no use to us.
    if (actual.cbBuffer < want.cbBuffer || actual.cBuffers < want.cBuffers) {
        return E_FAIL;
    }
    return S_OK;
}

// ---------------------------------------------------------------------------

std::atomic<CTestSource::Creation> CTestSource::s_NextCreation{CTestSource::Creation::Normal};

CTestSource::CTestSource(LPUNKNOWN pUnk, HRESULT* phr)
    : CSource(L"Test source", pUnk, CLSID_PlatformTestSource), m_Stream(phr, this, kTestPinName) {}

// Taking the mode resets it to Normal, so it affects one creation only. FailStatus still returns
// the object along with a failing status, whereas NoObject returns null and leaves the status
// untouched.
CUnknown* CALLBACK CTestSource::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    const Creation mode = s_NextCreation.exchange(Creation::Normal);
    if (mode == Creation::NoObject) {
        return nullptr;
    }
    auto* p = new (std::nothrow) CTestSource(pUnk, phr);
    if (p != nullptr && mode == Creation::FailStatus && phr != nullptr) {
        *phr = kCreationFailure;
    }
    return p;
}

std::unique_ptr<CTestStream> CTestSource::AddStream(LPCWSTR pName) {
    HRESULT hr = S_OK;
    std::unique_ptr<CTestStream> p(new (std::nothrow) CTestStream(&hr, this, pName));
    if (FAILED(hr)) {
        p.reset();
    }
    return p;
}
