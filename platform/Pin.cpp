/*
 * Negotiates and holds the connection between two DirectShow pins and, for an output pin, the
 * transport and allocator that carry samples across it. Connect, ReceiveConnection and Disconnect
 * run their work under the filter's connection lock, so a filter that is changing state refuses
 * them. A connecting pin walks the candidate types, checks each one, records the peer and type,
 * and then lets the peer do the same through ReceiveConnection; a failure after that point undoes
 * both records. The peer and type are written under the filter lock, but calls out to the peer are
 * made without it. The output pin gets its transport interface while checking the peer, its
 * allocator while completing the connection, and drops both in BreakConnect.
 */
#include "Pin.h"

#include "MemAllocator.h"

#include <cwchar>
#include <initializer_list>
#include <new>

using Microsoft::WRL::ComPtr;

namespace {

// IEnumMediaTypes over a pin's GetMediaType positions; out of sync once the
// pin's type version changes.
class CEnumMediaTypes final : public CSingleInterfaceObject<IEnumMediaTypes> {
public:
    CEnumMediaTypes(CBasePin* pPin, int position, LONG version)
        : CSingleInterfaceObject(L"Media type enumerator"), m_pPin(pPin), m_Position(position),
          m_Version(version) {}

    // Hands out copies that the caller frees. With three types and the position at 1, a request
    // for 4 yields 2, sets the position to 3 and returns S_FALSE.
    STDMETHODIMP Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) override {
        if (ppMediaTypes == nullptr) {
            return E_POINTER;
        }
        // Without a count the caller could not tell how many entries were filled, so a null
        // pcFetched is accepted for a request of exactly one.
        if (pcFetched == nullptr && cMediaTypes != 1) {
            return E_INVALIDARG;
        }
        if (pcFetched != nullptr) {
            *pcFetched = 0;
        }
        if (OutOfSync()) {
            return VFW_E_ENUM_OUT_OF_SYNC;
        }
        ULONG fetched = 0;
        HRESULT hrFail = S_OK;
        while (fetched < cMediaTypes) {
            CMediaType mt;
            // A result other than S_OK, failure codes included, counts as the end of the list,
            // because VFW_S_NO_MORE_ITEMS is itself a success code.
            if (m_pPin->GetMediaType(m_Position, &mt) != S_OK) {
                break;
            }
            AM_MEDIA_TYPE* pmt = CreateMediaType(&mt);
            if (pmt == nullptr) {
                hrFail = E_OUTOFMEMORY;
                break;
            }
            ppMediaTypes[fetched++] = pmt;
            ++m_Position;
        }
        // Running out of memory is all or nothing: the copies made so far are freed and the
        // position goes back. Starting at 2 and failing after three copies, it returns from 5 to
        // 2, so the same call can be repeated.
        if (FAILED(hrFail)) {
            for (ULONG i = 0; i < fetched; ++i) {
                DeleteMediaType(ppMediaTypes[i]);
                ppMediaTypes[i] = nullptr;
            }
            m_Position -= static_cast<int>(fetched);
            return hrFail;
        }
        if (pcFetched != nullptr) {
            *pcFetched = fetched;
        }
        return fetched == cMediaTypes ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG cMediaTypes) override {
        if (OutOfSync()) {
            return VFW_E_ENUM_OUT_OF_SYNC;
        }
        if (cMediaTypes == 0) {
            return S_OK;
        }
        // Skipping past the last type leaves the position at the end.
        int position = m_Position;
        // The pin has no count of its types, so each position is probed. With three types and the
        // position at 1, Skip(2) returns S_OK and Skip(5) returns S_FALSE; both leave the position
        // at 3.
        for (ULONG i = 0; i < cMediaTypes; ++i) {
            CMediaType mt;
            if (m_pPin->GetMediaType(position, &mt) != S_OK) {
                m_Position = position;
                return S_FALSE;
            }
            ++position;
        }
        m_Position = position;
        return S_OK;
    }
    STDMETHODIMP Reset() override {
        // Taking the pin's current version is what brings an out-of-sync enumerator back into use;
        // the position must restart with it, since the old one belonged to another list.
        m_Version = m_pPin->GetMediaTypeVersion();
        m_Position = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumMediaTypes** ppEnum) override {
        if (ppEnum == nullptr) {
            return E_POINTER;
        }
        *ppEnum = nullptr;
        if (OutOfSync()) {
            return VFW_E_ENUM_OUT_OF_SYNC;
        }
        // The clone gets this enumerator's version rather than a fresh one, so a type change
        // between the check above and this line still shows up in the clone.
        auto* p = new (std::nothrow) CEnumMediaTypes(m_pPin.Get(), m_Position, m_Version);
        if (p == nullptr) {
            return E_OUTOFMEMORY;
        }
        p->AddRef();
        *ppEnum = p;
        return S_OK;
    }

private:
    bool OutOfSync() const { return m_Version != m_pPin->GetMediaTypeVersion(); }

    ComPtr<CBasePin> m_pPin;
    int m_Position;
    // The pin's type version at creation or at the last Reset.
    LONG m_Version;
};

// Returns null both for a null name and for a failed allocation; the CBasePin constructor tells
// the two apart by looking at its own argument.
std::unique_ptr<WCHAR[]> CopyName(LPCWSTR pName) {
    if (pName == nullptr) {
        return nullptr;
    }
    const size_t cch = wcslen(pName) + 1;
    std::unique_ptr<WCHAR[]> p(new (std::nothrow) WCHAR[cch]);
    if (p != nullptr) {
        wcscpy(p.get(), pName);
    }
    return p;
}

// COM identity: the same object whatever interface each pointer is.
bool IsSameObject(IUnknown* pA, IUnknown* pB) {
    // Two null pointers count as the same object, one null pointer does not.
    if (pA == pB) {
        return true;
    }
    if (pA == nullptr || pB == nullptr) {
        return false;
    }
    // One object can have a different address for each interface, but COM requires its IUnknown
    // pointer to be the same on every query, so those are compared. A failed query counts as a
    // different object.
    ComPtr<IUnknown> pUnkA;
    ComPtr<IUnknown> pUnkB;
    return SUCCEEDED(pA->QueryInterface(IID_PPV_ARGS(&pUnkA))) &&
           SUCCEEDED(pB->QueryInterface(IID_PPV_ARGS(&pUnkB))) && pUnkA == pUnkB;
}

}  // namespace

// ---------------------------------------------------------------------------
// CBasePin

CBasePin::CBasePin(LPCWSTR pObjectName, CBaseFilter* pFilter, HRESULT* phr, LPCWSTR pName, PIN_DIRECTION dir)
    : CUnknown(pObjectName, nullptr), m_pName(CopyName(pName)), m_dir(dir), m_pFilter(pFilter) {
    // A failure already stored in *phr is kept, so the first error is the one reported.
    if (pName != nullptr && m_pName == nullptr && phr != nullptr && SUCCEEDED(*phr)) {
        *phr = E_OUTOFMEMORY;
    }
}

CBasePin::~CBasePin() = default;

// Clears the peer and the type in one locked step, so ConnectedTo and ConnectionMediaType agree
// with each other. Calling it with no connection does no harm.
void CBasePin::ReleaseConnection() {
    ComPtr<IPin> pPeer;
    {
        CAutoLock lock(FilterLock());
        pPeer.Swap(m_Connected);
        m_mt.Set(CMediaType());
    }
    // The peer's reference goes outside the lock: its Release may do anything.
    pPeer.Reset();
}

// Runs f with the filter's connection lock held and passes on its result; when the lock is
// refused, f is not run at all. f must report failure through its HRESULT, since the unlock is a
// plain call that an exception would skip.
template <class F>
HRESULT CBasePin::UnderConnectionLock(F&& f) {
    // Another thread changes the filter's state (it may be stopping the very
    // worker that calls): the connection stays as it is.
    if (!m_pFilter->LockForConnection()) {
        return VFW_E_NOT_STOPPED;
    }
    const HRESULT hr = f();
    m_pFilter->UnlockForConnection();
    return hr;
}

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IPin) {
        return GetInterface(static_cast<IPin*>(this), ppv);
    }
    if (riid == IID_IQualityControl) {
        return GetInterface(static_cast<IQualityControl*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A pin keeps no count of its own: a reference to the pin is a reference to its filter, which
// therefore stays alive as long as someone holds one of its pins.
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingAddRef() { return m_pFilter->AddRef(); }

STDMETHODIMP_(ULONG) CBasePin::NonDelegatingRelease() { return m_pFilter->Release(); }

STDMETHODIMP CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
    if (pReceivePin == nullptr) {
        return E_POINTER;
    }
    return UnderConnectionLock([&] { return ConnectLocked(pReceivePin, pmt); });
}

HRESULT CBasePin::CanConnect() const {
    // Checked before the state, so a connected pin on a running filter reports
    // VFW_E_ALREADY_CONNECTED.
    if (m_Connected != nullptr) {
        return VFW_E_ALREADY_CONNECTED;
    }
    return IsStopped() ? S_OK : VFW_E_NOT_STOPPED;
}

HRESULT CBasePin::ConnectLocked(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
    HRESULT hr = CanConnect();
    if (FAILED(hr)) {
        return hr;
    }
    // A null type means that the caller leaves the choice wholly to the two pins.
    if (pmt == nullptr) {
        return AgreeMediaType(pReceivePin, nullptr);
    }
    const CMediaType mt(*pmt, &hr);
    return FAILED(hr) ? hr : AgreeMediaType(pReceivePin, &mt);
}

// Finds a type both pins take and connects with it. A null or partial pmt acts as a filter over
// the enumerated types. A side whose EnumMediaTypes fails is passed over. If the peer's types end
// in VFW_E_NO_TRANSPORT and ours in VFW_E_NO_ACCEPTABLE_TYPES, the caller gets VFW_E_NO_TRANSPORT.
HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt) {
    // A fully specified type is tried as it is.
    if (pmt != nullptr && !pmt->IsPartiallySpecified()) {
        return AttemptConnection(pReceivePin, pmt);
    }
    // The peer's types first, then ours.
    HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
    for (const bool mine : {false, true}) {
        // Raw, released only on success: a failed call's out-value is not ours.
        IEnumMediaTypes* pEnum = nullptr;
        HRESULT hr = mine ? EnumMediaTypes(&pEnum) : pReceivePin->EnumMediaTypes(&pEnum);
        if (SUCCEEDED(hr) && pEnum != nullptr) {
            hr = TryMediaTypes(pReceivePin, pmt, pEnum);
            pEnum->Release();
            if (SUCCEEDED(hr)) {
                return S_OK;
            }
            // Keep the most telling reason: a specific refusal over "no types".
            if (hr != VFW_E_NO_ACCEPTABLE_TYPES && hr != E_FAIL) {
                hrFailure = hr;
            }
        }
    }
    return hrFailure;
}

// Tries the enumerator's types in order until one connects. The last refusal other than
// VFW_E_TYPE_NOT_ACCEPTED is returned: refusals of TYPE_NOT_ACCEPTED, NO_ALLOCATOR,
// TYPE_NOT_ACCEPTED give VFW_E_NO_ALLOCATOR.
HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum) {
    HRESULT hr = pEnum->Reset();
    if (FAILED(hr)) {
        return hr;
    }
    HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
    for (;;) {
        AM_MEDIA_TYPE* pMediaType = nullptr;
        ULONG fetched = 0;
        hr = pEnum->Next(1, &pMediaType, &fetched);
        // A failing Next, for example one that has gone out of sync, ends the search just as the
        // end of the list does.
        if (hr != S_OK || fetched != 1 || pMediaType == nullptr) {
            return hrFailure;
        }
        // The type is copied so that the enumerator's allocation can be freed at once, before any
        // of the ways out below.
        CMediaType mt(*pMediaType, &hr);
        DeleteMediaType(pMediaType);
        if (FAILED(hr)) {
            return hr;
        }
        if (pmt == nullptr || mt.MatchesPartial(pmt)) {
            // The enumerated type is tried, not pmt, which may have parts left open.
            hr = AttemptConnection(pReceivePin, &mt);
            if (SUCCEEDED(hr)) {
                return S_OK;
            }
            if (hr != VFW_E_TYPE_NOT_ACCEPTED) {
                hrFailure = hr;
            }
        }
    }
}

// Turns the general refusals (S_FALSE, E_FAIL, E_INVALIDARG) into VFW_E_TYPE_NOT_ACCEPTED, which
// TryMediaTypes does not record as a reason. Other codes, such as E_OUTOFMEMORY, pass through and
// can reach the caller of Connect.
HRESULT CBasePin::CheckConnectionType(const CMediaType* pmt) {
    const HRESULT hr = CheckMediaType(pmt);
    if (hr == S_OK) {
        return S_OK;
    }
    return (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) ? VFW_E_TYPE_NOT_ACCEPTED : hr;
}

// Records the peer and type, then runs `complete` for the remaining steps. The record comes first
// so that a peer asking ConnectedTo or ConnectionMediaType during those steps already sees this
// connection. If SetMediaType or `complete` fails, the record is cleared and BreakConnect drops
// what CheckConnect and CompleteConnect acquired.
template <class F>
HRESULT CBasePin::TakeConnection(IPin* pPeer, const CMediaType* pmt, F&& complete) {
    HRESULT hr = S_OK;
    {
        CAutoLock lock(FilterLock());
        m_Connected = pPeer;
        hr = SetMediaType(pmt);
    }
    // The peer's calls are made without the filter lock, which its queries take.
    if (SUCCEEDED(hr)) {
        hr = complete();
    }
    if (FAILED(hr)) {
        ReleaseConnection();
        BreakConnect();
        return hr;
    }
    return S_OK;
}

// The connecting side of one attempt with one type. CheckConnect may already have acquired
// something, as the output pin does with its transport interface, so a refused type also goes
// through BreakConnect.
HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt) {
    HRESULT hr = CheckConnect(pReceivePin);
    if (SUCCEEDED(hr)) {
        hr = CheckConnectionType(pmt);
    }
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    return TakeConnection(pReceivePin, pmt, [&] {
        HRESULT hrPeer = pReceivePin->ReceiveConnection(static_cast<IPin*>(this), pmt);
        if (SUCCEEDED(hrPeer)) {
            hrPeer = CompleteConnect(pReceivePin);
            // The peer has accepted and considers itself connected by now, so it must be told to
            // disconnect; TakeConnection then undoes our side.
            if (FAILED(hrPeer)) {
                pReceivePin->Disconnect();
            }
        }
        return hrPeer;
    });
}

STDMETHODIMP CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
    if (pConnector == nullptr || pmt == nullptr) {
        return E_POINTER;
    }
    return UnderConnectionLock([&] { return ReceiveConnectionLocked(pConnector, pmt); });
}

HRESULT CBasePin::ReceiveConnectionLocked(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
    HRESULT hr = CanConnect();
    // Returns without BreakConnect: nothing has been acquired yet, and on a pin that is already
    // connected it would tear down the live connection.
    if (FAILED(hr)) {
        return hr;
    }
    hr = CheckConnect(pConnector);
    CMediaType mt;
    if (SUCCEEDED(hr)) {
        hr = mt.Set(*pmt);
    }
    if (SUCCEEDED(hr)) {
        hr = CheckConnectionType(&mt);
    }
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    // The peer started this attempt and finishes its own side after we return, so only our
    // CompleteConnect is left to run here.
    return TakeConnection(pConnector, &mt, [&] { return CompleteConnect(pConnector); });
}

STDMETHODIMP CBasePin::Disconnect() {
    return UnderConnectionLock([&] { return DisconnectLocked(); });
}

// Undoes this side alone; the peer needs its own Disconnect. An unconnected pin gives S_FALSE,
// which is still a success code.
HRESULT CBasePin::DisconnectLocked() {
    if (!IsStopped()) {
        return VFW_E_NOT_STOPPED;
    }
    if (m_Connected == nullptr) {
        return S_FALSE;
    }
    // Runs while the peer is still recorded, and a failure leaves the connection in place.
    const HRESULT hr = BreakConnect();
    if (FAILED(hr)) {
        return hr;
    }
    ReleaseConnection();
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectedTo(IPin** pPin) {
    if (pPin == nullptr) {
        return E_POINTER;
    }
    CAutoLock lock(FilterLock());
    // The copy adds the reference that Detach passes to the caller, who releases it. Without a
    // connection the caller's pointer becomes null.
    ComPtr<IPin> pCopy = m_Connected;
    *pPin = pCopy.Detach();
    return *pPin != nullptr ? S_OK : VFW_E_NOT_CONNECTED;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
    if (pmt == nullptr) {
        return E_POINTER;
    }
    CAutoLock lock(FilterLock());
    if (m_Connected == nullptr) {
        // The caller gets a blank type. The format and pUnk fields are cleared by hand so that
        // nothing in it refers to memory owned by `empty`, which is destroyed on return.
        CMediaType empty;
        *pmt = empty;
        pmt->cbFormat = 0;
        pmt->pbFormat = nullptr;
        pmt->pUnk = nullptr;
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(pmt, &m_mt);
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO* pInfo) {
    if (pInfo == nullptr) {
        return E_POINTER;
    }
    pInfo->pFilter = static_cast<IBaseFilter*>(m_pFilter);
    if (m_pFilter != nullptr) {
        // This reference goes to the caller with pFilter and is the caller's to release.
        m_pFilter->AddRef();
    }
    pInfo->achName[0] = L'\0';
    if (m_pName != nullptr) {
        // wcsncpy writes no terminator when it cuts a name short, hence the explicit one.
        // MAX_PIN_NAME is 128, so a name of 200 characters keeps its first 127.
        wcsncpy(pInfo->achName, m_pName.get(), MAX_PIN_NAME - 1);
        pInfo->achName[MAX_PIN_NAME - 1] = L'\0';
    }
    pInfo->dir = m_dir;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION* pPinDir) {
    if (pPinDir == nullptr) {
        return E_POINTER;
    }
    *pPinDir = m_dir;
    return S_OK;
}

// The id is the pin's name, or an empty string for a pin without one. It is allocated with
// CoTaskMemAlloc because the caller frees it with CoTaskMemFree; "Out" takes (3 + 1) * 2 = 8
// bytes.
STDMETHODIMP CBasePin::QueryId(LPWSTR* Id) {
    if (Id == nullptr) {
        return E_POINTER;
    }
    const LPCWSTR name = m_pName != nullptr ? m_pName.get() : L"";
    const size_t cb = (wcslen(name) + 1) * sizeof(WCHAR);
    *Id = static_cast<LPWSTR>(CoTaskMemAlloc(cb));
    if (*Id == nullptr) {
        return E_OUTOFMEMORY;
    }
    wcscpy(*Id, name);
    return S_OK;
}

STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
    if (pmt == nullptr) {
        return E_POINTER;
    }
    HRESULT hr = S_OK;
    CMediaType mt(*pmt, &hr);
    if (FAILED(hr)) {
        return hr;
    }
    hr = CheckMediaType(&mt);
    // Every refusal by CheckMediaType, failure codes included, becomes S_FALSE, so callers must
    // compare with S_OK instead of using SUCCEEDED. An error code comes back for a null pointer or
    // a type that could not be copied.
    return hr == S_OK ? S_OK : S_FALSE;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
    if (ppEnum == nullptr) {
        return E_POINTER;
    }
    auto* p = new (std::nothrow) CEnumMediaTypes(this, 0, GetMediaTypeVersion());
    if (p == nullptr) {
        *ppEnum = nullptr;
        return E_OUTOFMEMORY;
    }
    p->AddRef();
    *ppEnum = p;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin** /*apPin*/, ULONG* /*nPin*/) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::EndOfStream() { return S_OK; }
STDMETHODIMP CBasePin::BeginFlush() { return S_OK; }
STDMETHODIMP CBasePin::EndFlush() { return S_OK; }

STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME /*tStart*/, REFERENCE_TIME /*tStop*/, double /*dRate*/) {
    return S_OK;
}

STDMETHODIMP CBasePin::Notify(IBaseFilter* /*pSender*/, Quality /*q*/) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::SetSink(IQualityControl* /*piqc*/) { return S_OK; }

LONG CBasePin::GetMediaTypeVersion() { return m_TypeVersion.load(std::memory_order_acquire); }

HRESULT CBasePin::Active() { return S_OK; }

HRESULT CBasePin::Inactive() { return S_OK; }

HRESULT CBasePin::Run(REFERENCE_TIME /*tStart*/) { return S_OK; }

// TakeConnection calls this with the filter lock held, and a failure undoes the connection.
HRESULT CBasePin::SetMediaType(const CMediaType* pmt) {
    if (pmt == nullptr) {
        return E_POINTER;
    }
    return m_mt.Set(*pmt);
}

// Two pins of the same direction cannot connect: an output pin offered another output pin returns
// VFW_E_INVALID_DIRECTION.
HRESULT CBasePin::CheckConnect(IPin* pPin) {
    PIN_DIRECTION pd;
    const HRESULT hr = pPin->QueryDirection(&pd);
    if (FAILED(hr)) {
        return hr;
    }
    return pd == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

HRESULT CBasePin::BreakConnect() { return S_OK; }

HRESULT CBasePin::CompleteConnect(IPin* /*pReceivePin*/) { return S_OK; }

// The base pin offers no types of its own, so position 0 is already past the end.
HRESULT CBasePin::GetMediaType(int iPosition, CMediaType* /*pMediaType*/) {
    return iPosition < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
}

// ---------------------------------------------------------------------------
// CBaseOutputPin

CBaseOutputPin::CBaseOutputPin(LPCWSTR pObjectName, CBaseFilter* pFilter, HRESULT* phr, LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, phr, pName, PINDIR_OUTPUT) {}

// The class is named because a virtual call made in a destructor does not reach a derived class
// anyway. It decommits and releases an allocator that is still held.
CBaseOutputPin::~CBaseOutputPin() { CBaseOutputPin::BreakConnect(); }

// Besides checking, this stores the peer's IMemInputPin, which CompleteConnect and Deliver rely
// on. BreakConnect lets it go if the attempt fails later.
HRESULT CBaseOutputPin::CheckConnect(IPin* pPin) {
    HRESULT hr = CBasePin::CheckConnect(pPin);
    if (FAILED(hr)) {
        return hr;
    }
    ComPtr<IMemInputPin> pInput;
    hr = pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(pInput.GetAddressOf()));
    if (FAILED(hr) || pInput == nullptr) {
        static_cast<void>(pInput.Detach());  // what a failed call left there is not ours to release
        return VFW_E_NO_TRANSPORT;
    }
    m_pInputPin = std::move(pInput);
    return S_OK;
}

HRESULT CBaseOutputPin::CompleteConnect(IPin* /*pReceivePin*/) {
    // DecideAllocator lets go of any allocator held before.
    return DecideAllocator(m_pInputPin.Get(), m_pAllocator.GetAddressOf());
}

// Can be called repeatedly and with nothing acquired, as happens after a refused attempt and again
// in the destructor. Decommit comes before the release because samples still out may keep the
// allocator alive, and a thread waiting in GetBuffer must be let go.
HRESULT CBaseOutputPin::BreakConnect() {
    if (m_pAllocator != nullptr) {
        m_pAllocator->Decommit();
        m_pAllocator.Reset();
    }
    m_pInputPin.Reset();
    return S_OK;
}

// Our own pool: the system's allocator costs Wine-server requests per sample.
HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** ppAlloc) { return CreateOutputAllocator(ppAlloc); }

// Settles on an allocator, trying the downstream pin's first and our own second. On entry *ppAlloc
// must be null or a reference this call may release; on success it holds one reference, and once
// both offers are refused it is null.
HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
    if (pPin == nullptr || ppAlloc == nullptr) {
        return E_POINTER;
    }
    if (*ppAlloc != nullptr) {
        (*ppAlloc)->Release();
        *ppAlloc = nullptr;
    }
    ALLOCATOR_PROPERTIES required = {};
    if (FAILED(pPin->GetAllocatorRequirements(&required))) {
        // A pin that states no requirements is treated as having none; whatever the failed call
        // wrote is discarded.
        required = ALLOCATOR_PROPERTIES{};
    }
    // An alignment of 1 accepts any address, which is what a request of 0 amounts to.
    if (required.cbAlign == 0) {
        required.cbAlign = 1;
    }

    // Offers one allocator to DecideBufferSize, then to the downstream pin;
    // a refused one is let go.
    auto tryAllocator = [&](HRESULT hrGot) -> HRESULT {
        HRESULT hr = hrGot;
        if (SUCCEEDED(hr) && *ppAlloc == nullptr) {
            hr = VFW_E_NO_ALLOCATOR;
        }
        if (SUCCEEDED(hr)) {
            // Each offer starts from a fresh copy, so changes DecideBufferSize makes for a refused
            // allocator do not carry over to the next one.
            ALLOCATOR_PROPERTIES prop = required;
            hr = DecideBufferSize(*ppAlloc, &prop);
            if (SUCCEEDED(hr)) {
                // An allocator that ends up with no buffer would connect a
                // stream that can never flow.
                ALLOCATOR_PROPERTIES actual = {};
                hr = (*ppAlloc)->GetProperties(&actual);
                if (SUCCEEDED(hr) && (actual.cBuffers < 1 || actual.cbBuffer < 1)) {
                    hr = VFW_E_SIZENOTSET;
                }
            }
            if (SUCCEEDED(hr)) {
                // Comes last, so the peer is told of an allocator after its buffers have been
                // settled. FALSE says that the samples are not read-only.
                hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
            }
        }
        if (FAILED(hr) && *ppAlloc != nullptr) {
            (*ppAlloc)->Release();
            *ppAlloc = nullptr;
        }
        return hr;
    };
    if (SUCCEEDED(tryAllocator(pPin->GetAllocator(ppAlloc)))) {
        return S_OK;
    }
    // When both offers fail, the result for our own allocator is the one returned.
    const HRESULT hr = tryAllocator(InitAllocator(ppAlloc));
    return SUCCEEDED(hr) ? S_OK : hr;
}

// On success the sample carries a reference that the caller releases. Unless dwFlags says
// otherwise, GetBuffer may block until a sample comes back or the allocator is decommitted.
HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                          REFERENCE_TIME* pEndTime, DWORD dwFlags) {
    if (ppSample == nullptr) {
        return E_POINTER;
    }
    *ppSample = nullptr;
    if (m_pAllocator == nullptr) {
        return VFW_E_NO_ALLOCATOR;
    }
    return m_pAllocator->GetBuffer(ppSample, pStartTime, pEndTime, dwFlags);
}

// Each call holds its own reference to the peer: whatever the peer does
// meanwhile (a release of its graph, say), it is not destroyed under the call.
HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample) {
    const ComPtr<IMemInputPin> pInput = m_pInputPin;
    // The peer's result goes back unchanged: S_FALSE from Receive means that it wants no more
    // samples, so a caller must not test with SUCCEEDED alone.
    return pInput != nullptr ? pInput->Receive(pSample) : VFW_E_NOT_CONNECTED;
}

// Only to a peer that still counts us as its connection: a graph that removes
// the peer while we stream disconnects its side first, and a pin left that
// way need not survive the call.
HRESULT CBaseOutputPin::DeliverEndOfStream() {
    const ComPtr<IPin> pPeer = m_Connected;
    if (pPeer == nullptr) {
        return VFW_E_NOT_CONNECTED;
    }
    ComPtr<IPin> pBack;
    // The peer may return any of our interface pointers, so the objects are compared rather than
    // the addresses.
    if (pPeer->ConnectedTo(&pBack) != S_OK || !IsSameObject(pBack.Get(), static_cast<IPin*>(this))) {
        return VFW_E_NOT_CONNECTED;
    }
    return pPeer->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
    const ComPtr<IPin> pPeer = m_Connected;
    return pPeer != nullptr ? pPeer->BeginFlush() : VFW_E_NOT_CONNECTED;
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
    const ComPtr<IPin> pPeer = m_Connected;
    return pPeer != nullptr ? pPeer->EndFlush() : VFW_E_NOT_CONNECTED;
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
    const ComPtr<IPin> pPeer = m_Connected;
    return pPeer != nullptr ? pPeer->NewSegment(tStart, tStop, dRate) : VFW_E_NOT_CONNECTED;
}

// Commit makes the buffers available, so it has to succeed before GetDeliveryBuffer can supply
// samples. A pin without an allocator, such as an unconnected one, reports VFW_E_NO_ALLOCATOR.
HRESULT CBaseOutputPin::Active() {
    if (m_pAllocator == nullptr) {
        return VFW_E_NO_ALLOCATOR;
    }
    return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive() {
    if (m_pAllocator == nullptr) {
        return VFW_E_NO_ALLOCATOR;
    }
    // Makes GetBuffer fail from here on, including calls already waiting, so a streaming thread
    // blocked there can finish. The allocator itself stays with the pin for the next Active.
    return m_pAllocator->Decommit();
}

// End of stream and flushes travel downstream into input pins. An output pin sends them through
// its Deliver methods, so receiving one is a caller's error, unlike the base class's S_OK.
STDMETHODIMP CBaseOutputPin::EndOfStream() { return E_UNEXPECTED; }
STDMETHODIMP CBaseOutputPin::BeginFlush() { return E_UNEXPECTED; }
STDMETHODIMP CBaseOutputPin::EndFlush() { return E_UNEXPECTED; }
