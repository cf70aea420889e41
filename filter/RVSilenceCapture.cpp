// The output pin's capture faces: the pin category, the formats a recording
// program may choose and the buffer it may suggest.
#include "RVSilenceSource.h"

#include <ks.h>
#include <ksmedia.h>

#include <cstring>
#include <new>
#include <utility>

namespace {

using Microsoft::WRL::ComPtr;

constexpr long kMaxBuffers = 256;  // more would only risk the allocator's size arithmetic
constexpr long kCaptureBuffers = 4;
// How far behind the peer the branch that carries the stream is followed.
constexpr int kMaxBranchDepth = 8;

// Same major type, subtype, format type and format block: what a pass-through
// pin copies of its input's type.
bool SameFormat(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b) {
    return a.majortype == b.majortype && a.subtype == b.subtype && a.formattype == b.formattype &&
           a.cbFormat == b.cbFormat &&
           (a.cbFormat == 0 || (a.pbFormat != nullptr && b.pbFormat != nullptr &&
                                std::memcmp(a.pbFormat, b.pbFormat, a.cbFormat) == 0));
}

// The connection's type of `pPin`, or FALSE when it has none.
bool ConnectionType(IPin* pPin, CMediaType* pmt) {
    AM_MEDIA_TYPE mt = {};
    if (pPin->ConnectionMediaType(&mt) != S_OK) {
        return false;
    }
    const bool ok = SUCCEEDED(pmt->Set(mt));
    FreeMediaType(mt);
    return ok;
}

// Both sides name each other, and `pPin` has the type `mt`.
bool IsConnectedWith(IPin* pPin, IPin* pPeer, const CMediaType& mt) {
    ComPtr<IPin> pTo;
    ComPtr<IPin> pBack;
    if (pPin->ConnectedTo(&pTo) != S_OK || pTo.Get() != pPeer || pPeer->ConnectedTo(&pBack) != S_OK ||
        pBack.Get() != pPin) {
        return false;
    }
    CMediaType now;
    return ConnectionType(pPin, &now) && SameFormat(now, mt);
}

// The connected output pins of the filter that owns `pInput` whose type is
// `mtOld`: a tee or a pass-through filter, whose outputs copy the input's type.
// Up to kMaxOutputs of them, into `aOut`; their count into *pcOut.
constexpr ULONG kMaxOutputs = 16;
HRESULT PassThroughOutputs(IPin* pInput, const CMediaType& mtOld, ComPtr<IPin> (&aOut)[kMaxOutputs],
                           ULONG* pcOut) {
    *pcOut = 0;
    PIN_INFO info = {};
    HRESULT hr = pInput->QueryPinInfo(&info);
    if (FAILED(hr)) {
        return hr;
    }
    // Taken over as it is: MinGW-w64's ComPtr::Attach adds a reference.
    ComPtr<IBaseFilter> filter;
    *filter.GetAddressOf() = info.pFilter;
    if (filter == nullptr) {
        return S_OK;
    }
    ComPtr<IEnumPins> pins;
    hr = filter->EnumPins(&pins);
    if (FAILED(hr) || pins == nullptr) {
        static_cast<void>(pins.Detach());
        return FAILED(hr) ? hr : E_POINTER;
    }
    while (*pcOut < kMaxOutputs) {
        ComPtr<IPin> pin;
        ULONG fetched = 0;
        if (pins->Next(1, pin.GetAddressOf(), &fetched) != S_OK || fetched != 1 || pin == nullptr) {
            break;
        }
        PIN_DIRECTION dir = PINDIR_INPUT;
        CMediaType mt;
        if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == PINDIR_OUTPUT && ConnectionType(pin.Get(), &mt) &&
            SameFormat(mt, mtOld)) {
            aOut[(*pcOut)++] = std::move(pin);
        }
    }
    return S_OK;
}

// Reconnects the branch behind `pInput` that carried `mtOld` with `mtNew`,
// depth first, so that a tee's outputs follow its input.
HRESULT ReconnectBranch(IFilterGraph2* pGraph, IPin* pInput, const CMediaType& mtOld, const CMediaType& mtNew,
                        int depth) {
    if (depth >= kMaxBranchDepth) {
        return S_OK;
    }
    ComPtr<IPin> outputs[kMaxOutputs];
    ULONG cOutputs = 0;
    HRESULT hr = PassThroughOutputs(pInput, mtOld, outputs, &cOutputs);
    for (ULONG i = 0; SUCCEEDED(hr) && i < cOutputs; ++i) {
        ComPtr<IPin> next;
        hr = outputs[i]->ConnectedTo(&next);
        if (SUCCEEDED(hr)) {
            hr = pGraph->ReconnectEx(outputs[i].Get(), &mtNew);
        }
        if (SUCCEEDED(hr) && !IsConnectedWith(outputs[i].Get(), next.Get(), mtNew)) {
            hr = VFW_E_TYPE_NOT_ACCEPTED;
        }
        if (SUCCEEDED(hr)) {
            hr = ReconnectBranch(pGraph, next.Get(), mtOld, mtNew, depth + 1);
        }
    }
    return hr;
}

}  // namespace

long CRVSilenceSourceOutputPin::BufferCount() const {
    if (m_cBuffersWanted > 0) {
        return m_cBuffersWanted;
    }
    return m_bCaptureConnection ? kCaptureBuffers : 1;
}

// Rescales the suggested length to the same duration in `layout`, in whole frames between about 1
// ms and 1 s. For example, 17,640 bytes suggested at 176,400 bytes per second are 100 ms; at
// 96,000 bytes per second with 2-byte frames that gives 9,600 bytes, or 4,800 frames.
uint32_t CRVSilenceSourceOutputPin::BufferBytesFor(const SilenceLayout& layout) const {
    if (m_cbWantedPerSecond == 0) {
        return DefaultBufferBytes(layout);
    }
    const uint32_t cbFrame = layout.cbBlockAlign == 0 ? 1 : layout.cbBlockAlign;
    const uint64_t rate = layout.cbPerSecond / cbFrame;
    // At most 1 s of any format: the product stays far inside 64 bits.
    const uint64_t cbWanted = m_cbWanted < m_cbWantedPerSecond ? m_cbWanted : m_cbWantedPerSecond;
    // Multiplying before dividing keeps the precision, and the last division drops a partial
    // frame, so the result is a multiple of the block size.
    uint64_t frames = cbWanted * layout.cbPerSecond / m_cbWantedPerSecond / cbFrame;
    // At 48,000 frames per second the floor is 48 frames. A suggestion of 0 bytes ends up here
    // too, and rates below 1,000 still get one frame.
    const uint64_t minFrames = rate / 1000 == 0 ? 1 : rate / 1000;
    if (frames < minFrames) {
        frames = minFrames;
    }
    if (frames > rate) {
        frames = rate;
    }
    return static_cast<uint32_t>(frames * cbFrame);
}

void CRVSilenceSourceOutputPin::ResetBufferLength() {
    m_cbBuffer.store(BufferBytesFor(LayoutOf(m_mtFormat)), std::memory_order_relaxed);
}

HRESULT CRVSilenceSourceOutputPin::StoreFormat(const CMediaType& mt) {
    // Copied aside first: a copy that fails keeps the format the pin had
    // (Set frees the old one before it copies).
    CMediaType mtCopy;
    if (FAILED(mtCopy.Set(mt))) {
        return E_OUTOFMEMORY;
    }
    std::swap(static_cast<AM_MEDIA_TYPE&>(m_mtFormat), static_cast<AM_MEDIA_TYPE&>(mtCopy));
    m_nBitsPerFrame.store(LayoutOf(m_mtFormat).cbBlockAlign * 8u, std::memory_order_relaxed);
    ResetBufferLength();
    IncrementTypeVersion();
    return S_OK;
}

STDMETHODIMP CRVSilenceSourceOutputPin::SetFormat(AM_MEDIA_TYPE* pmt) {
    NoteCaptureHost();
    CMediaType mtNew;
    const HRESULT hrNew = pmt != nullptr ? NormaliseSilenceFormat(*pmt, &mtNew)
                                         : (BuildDefaultType(&mtNew) ? S_OK : E_OUTOFMEMORY);
    if (FAILED(hrNew)) {
        return hrNew;
    }
    ComPtr<IPin> peer;
    CMediaType mtOld;
    HRESULT hr = S_OK;
    // The check and the change are ordered with the state changes; a
    // streaming thread of our own (from inside Receive) never waits for it.
    if (!Source()->LockForConnection()) {
        return VFW_E_NOT_STOPPED;
    }
    if (!IsStopped()) {
        hr = VFW_E_NOT_STOPPED;
    } else if (!IsConnected()) {
        CAutoLock lock(FilterLock());
        hr = StoreFormat(mtNew);
    } else {
        peer = GetConnected();
        CAutoLock lock(FilterLock());
        if (FAILED(mtOld.Set(CurrentMediaType()))) {
            hr = E_OUTOFMEMORY;
        }
    }
    Source()->UnlockForConnection();
    if (FAILED(hr) || peer == nullptr) {
        return hr;
    }
    return ChangeConnectedFormat(peer.Get(), mtOld, mtNew);
}

HRESULT CRVSilenceSourceOutputPin::ChangeConnectedFormat(IPin* pPeer, const CMediaType& mtOld,
                                                         const CMediaType& mtNew) {
    if (SameFormat(mtOld, mtNew)) {
        return S_OK;
    }
    IFilterGraph* pGraph = m_pFilter->GetFilterGraph();
    if (pGraph == nullptr) {
        return VFW_E_NOT_IN_GRAPH;
    }
    // No lock across the peer's call: its QueryAccept may query us.
    if (pPeer->QueryAccept(&mtNew) != S_OK) {
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    ComPtr<IFilterGraph> graph(pGraph);  // a reference of our own for the calls below
    HRESULT hr = S_OK;
    if (!Source()->LockForConnection()) {
        return VFW_E_NOT_STOPPED;
    }
    if (!IsStopped()) {
        hr = VFW_E_NOT_STOPPED;
    } else if (GetConnected() != pPeer) {
        hr = VFW_E_WRONG_STATE;  // another thread reconnected the pin meanwhile
    } else {
        CAutoLock lock(FilterLock());
        hr = StoreFormat(mtNew);
    }
    Source()->UnlockForConnection();
    if (FAILED(hr)) {
        return hr;
    }
    // Not under the state-change lock: the graph takes its own lock and then ours.
    hr = ReconnectWith(graph.Get(), pPeer, mtOld, mtNew);
    if (SUCCEEDED(hr)) {
        return S_OK;
    }
    {
        CAutoLock lock(FilterLock());
        StoreFormat(mtOld);  // the copy that held it before: room enough
    }
    if (SUCCEEDED(ReconnectWith(graph.Get(), pPeer, mtNew, mtOld))) {
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    m_bConnectionLost.store(!IsConnected(), std::memory_order_release);
    return VFW_E_NOT_CONNECTED;
}

HRESULT CRVSilenceSourceOutputPin::ReconnectWith(IFilterGraph* pGraph, IPin* pPeer, const CMediaType& mtFrom,
                                                 const CMediaType& mtTo) {
    ComPtr<IFilterGraph2> graph2;
    if (FAILED(pGraph->QueryInterface(IID_IFilterGraph2, reinterpret_cast<void**>(graph2.GetAddressOf()))) ||
        graph2 == nullptr) {
        static_cast<void>(graph2.Detach());
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    IPin* pThis = static_cast<IPin*>(this);
    HRESULT hr = S_OK;
    if (IsConnectedWith(pThis, pPeer, mtTo)) {
        hr = S_OK;  // a failed reconnection may leave the old one in place
    } else if (IsConnected()) {
        hr = graph2->ReconnectEx(pThis, &mtTo);
    } else {
        // The graph broke the connection and could not make it again.
        ComPtr<IPin> back;
        if (pPeer->ConnectedTo(&back) == S_OK && back.Get() == pThis) {
            graph2->Disconnect(pPeer);
        }
        hr = graph2->ConnectDirect(pThis, pPeer, &mtTo);
    }
    if (SUCCEEDED(hr) && !IsConnectedWith(pThis, pPeer, mtTo)) {
        hr = VFW_E_TYPE_NOT_ACCEPTED;
    }
    // A tee or pass-through filter behind the peer: its outputs carry the
    // old type until they are reconnected too.
    if (SUCCEEDED(hr)) {
        hr = ReconnectBranch(graph2.Get(), pPeer, mtFrom, mtTo, 0);
    }
    return hr;
}

STDMETHODIMP CRVSilenceSourceOutputPin::GetFormat(AM_MEDIA_TYPE** ppmt) {
    NoteCaptureHost();
    if (ppmt == nullptr) {
        return E_POINTER;
    }
    *ppmt = nullptr;
    CMediaType mt;
    {
        CAutoLock lock(FilterLock());
        if (FAILED(mt.Set(m_mtFormat))) {
            return E_OUTOFMEMORY;
        }
    }
    *ppmt = CreateMediaType(&mt);
    return *ppmt == nullptr ? E_OUTOFMEMORY : S_OK;
}

STDMETHODIMP CRVSilenceSourceOutputPin::GetNumberOfCapabilities(int* piCount, int* piSize) {
    NoteCaptureHost();
    if (piCount == nullptr || piSize == nullptr) {
        return E_POINTER;
    }
    *piCount = SilenceCapCount();
    *piSize = static_cast<int>(sizeof(AUDIO_STREAM_CONFIG_CAPS));
    return S_OK;
}

STDMETHODIMP CRVSilenceSourceOutputPin::GetStreamCaps(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC) {
    NoteCaptureHost();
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
    NoteCaptureHost();
    // The pin category is read-only.
    return guidPropSet == AMPROPSETID_Pin ? E_PROP_ID_UNSUPPORTED : E_PROP_SET_UNSUPPORTED;
}

STDMETHODIMP CRVSilenceSourceOutputPin::Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID /*pInstanceData*/,
                                            DWORD /*cbInstanceData*/, LPVOID pPropData, DWORD cbPropData,
                                            DWORD* pcbReturned) {
    NoteCaptureHost();
    if (guidPropSet != AMPROPSETID_Pin) {
        return E_PROP_SET_UNSUPPORTED;
    }
    if (dwPropID != AMPROPERTY_PIN_CATEGORY) {
        return E_PROP_ID_UNSUPPORTED;
    }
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
    NoteCaptureHost();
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
    NoteCaptureHost();
    CAutoLock lock(FilterLock());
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
        m_cbWantedPerSecond = LayoutOf(m_mtFormat).cbPerSecond;
        ResetBufferLength();
    }
    if (pprop->cBuffers > 0) {
        m_cBuffersWanted = pprop->cBuffers;
    }
    return S_OK;
}

STDMETHODIMP CRVSilenceSourceOutputPin::GetAllocatorProperties(ALLOCATOR_PROPERTIES* pprop) {
    NoteCaptureHost();
    if (pprop == nullptr) {
        return E_POINTER;
    }
    CAutoLock lock(FilterLock());
    if (!IsConnected() || m_propsConnected.cBuffers == 0) {
        return VFW_E_NOT_CONNECTED;
    }
    *pprop = m_propsConnected;
    return S_OK;
}
