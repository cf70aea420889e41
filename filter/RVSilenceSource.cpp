#include "RVSilenceSource.h"

#include "Log.h"

#include <new>

// {4F1C8A2B-7D3E-4B9A-A1C6-2E5D9B0F7C34}
const CLSID CLSID_RVSilenceSource = {
    0x4f1c8a2b, 0x7d3e, 0x4b9a, {0xa1, 0xc6, 0x2e, 0x5d, 0x9b, 0x0f, 0x7c, 0x34}};

// A constructor failure is reported through phr with the object still returned; the class factory
// then deletes it.
CUnknown* WINAPI CRVSilenceSource::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    auto* pFilter = new (std::nothrow) CRVSilenceSource(pUnk, phr);
    if (pFilter == nullptr) {
        if (phr != nullptr) {
            *phr = E_OUTOFMEMORY;
        }
        return nullptr;
    }
    return static_cast<CSource*>(pFilter);
}

// The clock is given the filter as its owner, so references to the clock count on the filter and
// keep both alive.
CRVSilenceSource::CRVSilenceSource(LPUNKNOWN pUnk, HRESULT* phr)
    : CSource(nullptr, pUnk, CLSID_RVSilenceSource), CRuvoFilterInterface(),
      m_Clock(static_cast<IBaseFilter*>(this), phr), m_Pin(phr, this) {}

STDMETHODIMP CRVSilenceSource::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IReferenceClock) {
        LogPrintW("RVSilenceSource", 182, "MODULE",
                  L"AudioSrc:: NonDelegatingQueryInterface(IID_IReferenceClock).");
        return GetInterface(static_cast<IReferenceClock*>(&m_Clock), ppv);
    }
    if (riid == IID_IRuvoFilterInterface) {
        return GetInterface(static_cast<IRuvoFilterInterface*>(this), ppv);
    }
    if (riid == IID_IAMFilterMiscFlags) {
        return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
    }
    return CSource::NonDelegatingQueryInterface(riid, ppv);
}

// VFW_S_CANT_CUE tells the graph not to wait for a first sample while paused. Other results, such
// as an unfinished transition, pass through unchanged.
STDMETHODIMP CRVSilenceSource::GetState(DWORD dwMSecs, FILTER_STATE* State) {
    const HRESULT hr = CSource::GetState(dwMSecs, State);
    if (hr == S_OK && *State == State_Paused) {
        return VFW_S_CANT_CUE;
    }
    return hr;
}

STDMETHODIMP CRVSilenceSource::Pause() {
    const bool bFromStopped = IsStopped();
    const HRESULT hr = CSource::Pause();
    if (SUCCEEDED(hr) && bFromStopped) {
        m_Pin.ReportLostConnection();
    }
    return hr;
}

// For an unknown parameter *pnValue is left untouched.
STDMETHODIMP CRVSilenceSource::GetParameter(INT32 nParam, INT32* pnValue, ULONG_PTR /*reserved*/) {
    if (pnValue == nullptr) {
        return E_POINTER;
    }
    INT32 value = 0;
    switch (nParam) {
    case RUVO_PARAM_FIXED_0: value = 2; break;
    case RUVO_PARAM_FIXED_1: value = 1; break;
    default: return S_FALSE;
    }
    *pnValue = value;
    return S_OK;
}

STDMETHODIMP CRVSilenceSource::SetParameter(INT32 nParam, ULONG_PTR value, ULONG_PTR /*reserved*/) {
    if (nParam != RUVO_PARAM_BUFFER_FRAMES) {
        return S_FALSE;
    }
    // Frames to bytes of the current format (2 channels of 16 bits in the
    // default), wrapping as 32-bit arithmetic does.
    const uint32_t frames = static_cast<uint32_t>(value & 0xffffffffu);
    // With 32 bits per frame, 480 frames give 480 * 32 / 8 = 1,920 bytes.
    const uint32_t cb = frames * m_Pin.BitsPerFrame() / 8u;
    m_Pin.m_cbBuffer.store(cb, std::memory_order_relaxed);
    return S_OK;
}

STDMETHODIMP_(ULONG) CRVSilenceSource::GetMiscFlags() {
    m_Pin.NoteCaptureHost();
    return AM_FILTER_MISC_FLAGS_IS_SOURCE;
}
