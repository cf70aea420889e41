// The output pin's capture faces: the pin category, the formats a recording
// program may choose and the buffer it may suggest.
#include "RVSilenceSource.h"

#include <ks.h>
#include <ksmedia.h>

#include <cstring>
#include <new>

namespace {

constexpr long kMaxBuffers = 256;  // more would only risk the allocator's size arithmetic
constexpr long kCaptureBuffers = 4;

// Disconnects and reconnects `pPin` with `mt` through the graph, so that the
// graph knows of the new connection.
HRESULT ReconnectThroughGraph(IFilterGraph* pGraph, IPin* pPin, const AM_MEDIA_TYPE& mt) {
    Microsoft::WRL::ComPtr<IFilterGraph2> graph2;
    if (SUCCEEDED(
            pGraph->QueryInterface(IID_IFilterGraph2, reinterpret_cast<void**>(graph2.GetAddressOf())))) {
        return graph2->ReconnectEx(pPin, &mt);
    }
    return VFW_E_TYPE_NOT_ACCEPTED;
}

}  // namespace

HRESULT CRVSilenceSourceOutputPin::CurrentType(CMediaType* pmt) {
    if (m_mtSet.IsValid()) {
        return SUCCEEDED(pmt->Set(m_mtSet)) ? S_OK : E_OUTOFMEMORY;
    }
    return BuildDefaultType(pmt) ? S_OK : E_OUTOFMEMORY;
}

long CRVSilenceSourceOutputPin::BufferCount() const {
    if (m_cBuffersWanted > 0) {
        return m_cBuffersWanted;
    }
    return m_bCaptureHost.load(std::memory_order_relaxed) ? kCaptureBuffers : 1;
}

uint32_t CRVSilenceSourceOutputPin::BufferBytesFor(const SilenceLayout& layout) const {
    if (m_cbWantedPerSecond == 0) {
        return DefaultBufferBytes(layout);
    }
    const uint32_t cbFrame = layout.cbBlockAlign == 0 ? 1 : layout.cbBlockAlign;
    const uint64_t rate = layout.cbPerSecond / cbFrame;
    // At most 1 s of any format: the product stays far inside 64 bits.
    const uint64_t cbWanted = m_cbWanted < m_cbWantedPerSecond ? m_cbWanted : m_cbWantedPerSecond;
    uint64_t frames = cbWanted * layout.cbPerSecond / m_cbWantedPerSecond / cbFrame;
    const uint64_t minFrames = rate / 1000 == 0 ? 1 : rate / 1000;
    if (frames < minFrames) {
        frames = minFrames;
    }
    if (frames > rate) {
        frames = rate;
    }
    return static_cast<uint32_t>(frames * cbFrame);
}

HRESULT CRVSilenceSourceOutputPin::ApplyFormat(const CMediaType& mt) {
    if (mt.IsValid()) {
        if (FAILED(m_mtSet.Set(mt))) {
            m_mtSet = CMediaType();
            return E_OUTOFMEMORY;
        }
    } else {
        m_mtSet = CMediaType();
    }
    m_Layout = m_mtSet.IsValid() ? LayoutOf(m_mtSet) : SilenceLayout();
    m_nBitsPerFrame.store(m_Layout.cbBlockAlign * 8u, std::memory_order_relaxed);
    m_cbBuffer.store(BufferBytesFor(m_Layout), std::memory_order_relaxed);
    return S_OK;
}

STDMETHODIMP CRVSilenceSourceOutputPin::SetFormat(AM_MEDIA_TYPE* pmt) {
    m_bCaptureHost.store(true, std::memory_order_relaxed);
    CMediaType mtNew;  // no major type: back to the default
    if (pmt != nullptr) {
        const HRESULT hr = NormaliseSilenceFormat(*pmt, &mtNew);
        if (FAILED(hr)) {
            return hr;
        }
    }
    Microsoft::WRL::ComPtr<IFilterGraph> graph;
    CMediaType mtOld;
    CMediaType mtFull;
    {
        CAutoLock lock(Source()->pStateLock());
        if (!IsStopped()) {
            return VFW_E_NOT_STOPPED;
        }
        if (!IsConnected()) {
            return ApplyFormat(mtNew);
        }
        if (mtNew.IsValid()) {
            if (FAILED(mtFull.Set(mtNew))) {
                return E_OUTOFMEMORY;
            }
        } else if (!BuildDefaultType(&mtFull)) {
            return E_OUTOFMEMORY;
        }
        graph = m_pFilter->GetFilterGraph();  // a reference of our own for the call below
        if (graph == nullptr) {
            return VFW_E_NOT_IN_GRAPH;
        }
        if (GetConnected()->QueryAccept(&mtFull) != S_OK) {
            return VFW_E_TYPE_NOT_ACCEPTED;
        }
        if (m_mtSet.IsValid() && FAILED(mtOld.Set(m_mtSet))) {
            return E_OUTOFMEMORY;
        }
        HRESULT hr = ApplyFormat(mtNew);
        if (FAILED(hr)) {
            ApplyFormat(mtOld);
            return hr;
        }
    }
    // Not under the state lock: the graph takes its own lock, and then ours.
    const HRESULT hr = ReconnectThroughGraph(graph.Get(), static_cast<IPin*>(this), mtFull);
    if (FAILED(hr)) {
        CAutoLock lock(Source()->pStateLock());
        ApplyFormat(mtOld);
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    return S_OK;
}

STDMETHODIMP CRVSilenceSourceOutputPin::GetFormat(AM_MEDIA_TYPE** ppmt) {
    m_bCaptureHost.store(true, std::memory_order_relaxed);
    if (ppmt == nullptr) {
        return E_POINTER;
    }
    *ppmt = nullptr;
    CMediaType mt;
    {
        CAutoLock lock(Source()->pStateLock());
        if (FAILED(CurrentType(&mt))) {
            return E_OUTOFMEMORY;
        }
    }
    *ppmt = CreateMediaType(&mt);
    return *ppmt == nullptr ? E_OUTOFMEMORY : S_OK;
}

STDMETHODIMP CRVSilenceSourceOutputPin::GetNumberOfCapabilities(int* piCount, int* piSize) {
    if (piCount == nullptr || piSize == nullptr) {
        return E_POINTER;
    }
    *piCount = SilenceCapCount();
    *piSize = static_cast<int>(sizeof(AUDIO_STREAM_CONFIG_CAPS));
    return S_OK;
}

STDMETHODIMP CRVSilenceSourceOutputPin::GetStreamCaps(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC) {
    m_bCaptureHost.store(true, std::memory_order_relaxed);
    if (ppmt == nullptr || pSCC == nullptr) {
        return E_POINTER;
    }
    *ppmt = nullptr;
    if (iIndex < 0) {
        return E_INVALIDARG;
    }
    CMediaType mt;
    const HRESULT hr = SilenceCap(iIndex, &mt);
    if (hr != S_OK) {
        return hr;  // S_FALSE past the end, or E_OUTOFMEMORY
    }
    // Plain or extensible, the entry starts with its WAVEFORMATEX.
    WAVEFORMATEX wfx;
    std::memcpy(&wfx, mt.pbFormat, sizeof(wfx));
    AM_MEDIA_TYPE* pmt = CreateMediaType(&mt);
    if (pmt == nullptr) {
        return E_OUTOFMEMORY;
    }
    // One concrete format per entry: every range is a single value.
    AUDIO_STREAM_CONFIG_CAPS caps;
    std::memset(&caps, 0, sizeof(caps));
    caps.guid = MEDIATYPE_Audio;
    caps.MinimumChannels = caps.MaximumChannels = wfx.nChannels;
    caps.ChannelsGranularity = 1;
    caps.MinimumBitsPerSample = caps.MaximumBitsPerSample = wfx.wBitsPerSample;
    caps.BitsPerSampleGranularity = 1;
    caps.MinimumSampleFrequency = caps.MaximumSampleFrequency = wfx.nSamplesPerSec;
    caps.SampleFrequencyGranularity = 1;
    std::memcpy(pSCC, &caps, sizeof(caps));
    *ppmt = pmt;
    return S_OK;
}

STDMETHODIMP CRVSilenceSourceOutputPin::Set(REFGUID guidPropSet, DWORD /*dwPropID*/, LPVOID /*pInstanceData*/,
                                            DWORD /*cbInstanceData*/, LPVOID /*pPropData*/,
                                            DWORD /*cbPropData*/) {
    // The pin category is read-only.
    return guidPropSet == AMPROPSETID_Pin ? E_PROP_ID_UNSUPPORTED : E_PROP_SET_UNSUPPORTED;
}

STDMETHODIMP CRVSilenceSourceOutputPin::Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID /*pInstanceData*/,
                                            DWORD /*cbInstanceData*/, LPVOID pPropData, DWORD cbPropData,
                                            DWORD* pcbReturned) {
    if (guidPropSet != AMPROPSETID_Pin) {
        return E_PROP_SET_UNSUPPORTED;
    }
    if (dwPropID != AMPROPERTY_PIN_CATEGORY) {
        return E_PROP_ID_UNSUPPORTED;
    }
    m_bCaptureHost.store(true, std::memory_order_relaxed);
    if (pPropData == nullptr && pcbReturned == nullptr) {
        return E_POINTER;
    }
    if (pcbReturned != nullptr) {
        *pcbReturned = sizeof(GUID);
    }
    // No buffer: the caller asked for the size only.
    if (pPropData == nullptr) {
        return S_OK;
    }
    if (cbPropData < sizeof(GUID)) {
        return E_UNEXPECTED;
    }
    std::memcpy(pPropData, &PIN_CATEGORY_CAPTURE, sizeof(GUID));
    return S_OK;
}

STDMETHODIMP CRVSilenceSourceOutputPin::QuerySupported(REFGUID guidPropSet, DWORD dwPropID,
                                                       DWORD* pTypeSupport) {
    if (guidPropSet != AMPROPSETID_Pin) {
        return E_PROP_SET_UNSUPPORTED;
    }
    if (dwPropID != AMPROPERTY_PIN_CATEGORY) {
        return E_PROP_ID_UNSUPPORTED;
    }
    if (pTypeSupport != nullptr) {
        *pTypeSupport = KSPROPERTY_SUPPORT_GET;
    }
    return S_OK;
}

STDMETHODIMP CRVSilenceSourceOutputPin::SuggestAllocatorProperties(const ALLOCATOR_PROPERTIES* pprop) {
    if (pprop == nullptr) {
        return E_POINTER;
    }
    m_bCaptureHost.store(true, std::memory_order_relaxed);
    CAutoLock lock(Source()->pStateLock());
    if (IsConnected()) {
        return VFW_E_ALREADY_CONNECTED;
    }
    if (pprop->cBuffers > kMaxBuffers) {
        return E_INVALIDARG;
    }
    // Negative fields: no preference. The length is kept with the rate it
    // was given at, so that it means the same duration in a format set later.
    if (pprop->cbBuffer >= 0) {
        m_cbWanted = static_cast<uint64_t>(pprop->cbBuffer);
        m_cbWantedPerSecond = m_Layout.cbPerSecond;
        m_cbBuffer.store(BufferBytesFor(m_Layout), std::memory_order_relaxed);
    }
    if (pprop->cBuffers > 0) {
        m_cBuffersWanted = pprop->cBuffers;
    }
    return S_OK;
}

STDMETHODIMP CRVSilenceSourceOutputPin::GetAllocatorProperties(ALLOCATOR_PROPERTIES* pprop) {
    if (pprop == nullptr) {
        return E_POINTER;
    }
    CAutoLock lock(Source()->pStateLock());
    if (!IsConnected() || m_pAllocator == nullptr) {
        return VFW_E_NOT_CONNECTED;
    }
    return m_pAllocator->GetProperties(pprop);
}
