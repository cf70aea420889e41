#include "Filter.h"
#include "Pin.h"
#include "SourceStream.h"

#include <cwchar>
#include <new>
#include <utility>

using Microsoft::WRL::ComPtr;

namespace {

// IEnumPins over a filter's pins; out of sync once the filter's pin set changes.
class CEnumPins final : public CSingleInterfaceObject<IEnumPins> {
public:
    CEnumPins(CBaseFilter* pFilter, int position, LONG version)
        : CSingleInterfaceObject(L"Pin enumerator"), m_pFilter(pFilter), m_Position(position),
          m_Version(version) {}

    STDMETHODIMP Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override {
        if (ppPins == nullptr) {
            return E_POINTER;
        }
        // Without pcFetched a caller could not learn how many pins a short fetch returned, so null
        // is accepted only for a request of one, where S_OK or S_FALSE tells it.
        if (pcFetched == nullptr && cPins != 1) {
            return E_INVALIDARG;
        }
        if (pcFetched != nullptr) {
            *pcFetched = 0;
        }
        if (OutOfSync()) {
            return VFW_E_ENUM_OUT_OF_SYNC;
        }
        ULONG fetched = 0;
        const int count = m_pFilter->GetPinCount();
        while (fetched < cPins && m_Position < count) {
            CBasePin* pPin = m_pFilter->GetPin(m_Position);
            if (pPin == nullptr) {
                break;
            }
            ppPins[fetched] = static_cast<IPin*>(pPin);
            ppPins[fetched]->AddRef();
            ++fetched;
            ++m_Position;
        }
        if (pcFetched != nullptr) {
            *pcFetched = fetched;
        }
        return fetched == cPins ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG cPins) override {
        if (OutOfSync()) {
            return VFW_E_ENUM_OUT_OF_SYNC;
        }
        const int count = m_pFilter->GetPinCount();
        // With three pins and the position at 1, two are left: Skip(2) moves to 3 and returns
        // S_OK, while Skip(3) also ends at 3 but returns S_FALSE.
        const ULONG left = m_Position < count ? static_cast<ULONG>(count - m_Position) : 0;
        if (cPins > left) {
            // Like every IEnumXXXX::Skip: skip what there is, end up at the end.
            m_Position = count;
            return S_FALSE;
        }
        m_Position += static_cast<int>(cPins);
        return S_OK;
    }
    // Adopting the current version makes a stale enumerator usable again, which is why this method
    // does not check OutOfSync.
    STDMETHODIMP Reset() override {
        m_Version = m_pFilter->GetPinVersion();
        m_Position = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumPins** ppEnum) override {
        if (ppEnum == nullptr) {
            return E_POINTER;
        }
        *ppEnum = nullptr;
        if (OutOfSync()) {
            return VFW_E_ENUM_OUT_OF_SYNC;
        }
        auto* p = new (std::nothrow) CEnumPins(m_pFilter.Get(), m_Position, m_Version);
        if (p == nullptr) {
            return E_OUTOFMEMORY;
        }
        p->AddRef();
        *ppEnum = p;
        return S_OK;
    }

private:
    bool OutOfSync() const { return m_Version != m_pFilter->GetPinVersion(); }

    // The reference keeps the filter alive for as long as an enumerator on it exists.
    ComPtr<CBaseFilter> m_pFilter;
    int m_Position;
    LONG m_Version;
};

}  // namespace

// ---------------------------------------------------------------------------
// CBaseFilter

CBaseFilter::CBaseFilter(LPCWSTR pName, LPUNKNOWN pUnk, REFCLSID clsid)
    : CUnknown(pName, pUnk), m_clsid(clsid) {}

CBaseFilter::~CBaseFilter() = default;

STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist) {
        return GetInterface(static_cast<IBaseFilter*>(this), ppv);
    }
    if (riid == IID_IAMovieSetup) {
        return GetInterface(static_cast<IAMovieSetup*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID* pClsID) {
    if (pClsID == nullptr) {
        return E_POINTER;
    }
    *pClsID = m_clsid;
    return S_OK;
}

// The timeout is ignored because this never waits: the state is stored at the end of a change, so
// a query during one still gets the earlier state.
STDMETHODIMP CBaseFilter::GetState(DWORD /*dwMSecs*/, FILTER_STATE* State) {
    if (State == nullptr) {
        return E_POINTER;
    }
    *State = m_State.load(std::memory_order_acquire);
    return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock* pClock) {
    ComPtr<IReferenceClock> pOld(pClock);  // referenced before the locks
    {
        CAutoLock lock(&m_csFilter);
        CAutoLock clockLock(&m_csClock);
        pOld.Swap(m_pClock);
    }
    // Outside the locks: when the old clock is the filter's own and nobody else
    // holds the filter, this is its last reference and the filter (with its
    // locks) is gone once it returns.
    pOld.Reset();
    return S_OK;
}

STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock** pClock) {
    // No clock is no failure here: the answer is NULL.
    const HRESULT hr = GetClockForStreaming(pClock);
    return hr == VFW_E_NO_CLOCK ? S_OK : hr;
}

HRESULT CBaseFilter::GetClockForStreaming(IReferenceClock** ppClock) {
    if (ppClock == nullptr) {
        return E_POINTER;
    }
    CAutoLock lock(&m_csClock);
    // The copy takes its reference under the lock; otherwise SetSyncSource could release the clock
    // between reading the pointer and adding the reference. Detach then passes that reference to
    // the caller.
    ComPtr<IReferenceClock> pCopy = m_pClock;
    *ppClock = pCopy.Detach();
    return *ppClock != nullptr ? S_OK : VFW_E_NO_CLOCK;
}

BOOL CBaseFilter::BeginStateChange() {
    // A peer called from inside our own state change (a flush that the stop
    // sends, say) calling back into one: nesting it would wait for ourselves.
    if (m_dwChangingThread.load(std::memory_order_acquire) == GetCurrentThreadId()) {
        return FALSE;
    }
    m_csStateChange.Lock();
    // Stored only once the lock is held. A thread can find its own ID here only if it stored it
    // itself, so the unlocked check above cannot mistake another thread's change for its own.
    m_dwChangingThread.store(GetCurrentThreadId(), std::memory_order_release);
    return TRUE;
}

BOOL CBaseFilter::LockForConnection() {
    // A Stop on another thread may hold the lock while it waits for this streaming thread, so
    // waiting here could deadlock. No thread ID is recorded, which is why UnlockForConnection
    // releases the lock without clearing one.
    if (OnStreamingThread()) {
        return m_csStateChange.TryLock();
    }
    m_csStateChange.Lock();
    return TRUE;
}

void CBaseFilter::EndStateChange() {
    // Cleared before unlocking: after the unlock another thread may already have stored its own
    // ID, and a late clear would erase it.
    m_dwChangingThread.store(0, std::memory_order_release);
    m_csStateChange.Unlock();
}

STDMETHODIMP CBaseFilter::Stop() { return ChangeState(State_Stopped, 0); }

STDMETHODIMP CBaseFilter::Pause() { return ChangeState(State_Paused, 0); }

STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME tStart) { return ChangeState(State_Running, tStart); }

HRESULT CBaseFilter::ChangeState(FILTER_STATE target, REFERENCE_TIME tStart) {
    if (!BeginStateChange()) {
        return VFW_E_WRONG_STATE;
    }
    HRESULT hr = S_OK;
    switch (target) {
    case State_Stopped: hr = StopLocked(); break;
    case State_Paused: hr = PauseLocked(); break;
    case State_Running: hr = RunLocked(tStart); break;
    }
    EndStateChange();
    return hr;
}

// Tells every connected pin to stop even after one fails, and ends in State_Stopped whatever they
// return; the caller gets the first error. If pin 0 fails and pin 1 succeeds, pin 1 is still
// stopped and pin 0's error comes back.
HRESULT CBaseFilter::StopLocked() {
    HRESULT hrFirst = S_OK;
    if (m_State.load(std::memory_order_relaxed) != State_Stopped) {
        const int count = GetPinCount();
        for (int i = 0; i < count; ++i) {
            CBasePin* pPin = GetPin(i);
            if (pPin != nullptr && pPin->IsConnected()) {
                const HRESULT hr = pPin->Inactive();
                if (FAILED(hr) && SUCCEEDED(hrFirst)) {
                    hrFirst = hr;
                }
            }
        }
    }
    m_State.store(State_Stopped, std::memory_order_release);
    return hrFirst;
}

// Coming from Stopped, a connected pin is started with Active; coming from Running, it gets
// PauseFromRunning instead. A filter that is already paused touches no pin.
HRESULT CBaseFilter::PauseLocked() {
    const FILTER_STATE state = m_State.load(std::memory_order_relaxed);
    if (state != State_Paused) {
        const int count = GetPinCount();
        for (int i = 0; i < count; ++i) {
            CBasePin* pPin = GetPin(i);
            if (pPin != nullptr && pPin->IsConnected()) {
                const HRESULT hr = state == State_Stopped ? pPin->Active() : pPin->PauseFromRunning();
                if (FAILED(hr)) {
                    return hr;
                }
            }
        }
    }
    m_State.store(State_Paused, std::memory_order_release);
    return S_OK;
}

// The start time is stored first so that StreamTime already uses the new run when the pins are
// told of it. From Stopped the filter passes through PauseLocked, so each connected pin gets
// Active before Run. When already running, the pins get Run again with the new start.
HRESULT CBaseFilter::RunLocked(REFERENCE_TIME tStart) {
    m_tStart.store(tStart, std::memory_order_release);
    if (m_State.load(std::memory_order_relaxed) == State_Stopped) {
        const HRESULT hr = PauseLocked();
        if (FAILED(hr)) {
            return hr;
        }
    }
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
        CBasePin* pPin = GetPin(i);
        if (pPin != nullptr && pPin->IsConnected()) {
            const HRESULT hr = pPin->Run(tStart);
            if (FAILED(hr)) {
                return hr;
            }
        }
    }
    m_State.store(State_Running, std::memory_order_release);
    return S_OK;
}

HRESULT CBaseFilter::StreamTime(REFERENCE_TIME& rtStream) {
    ComPtr<IReferenceClock> pClock;
    const HRESULT hrClock = GetClockForStreaming(&pClock);
    if (FAILED(hrClock)) {
        return hrClock;
    }
    REFERENCE_TIME now = 0;
    const HRESULT hr = pClock->GetTime(&now);
    if (FAILED(hr)) {
        return hr;
    }
    // Units are 100 ns: a clock at 50,000,000 and a run started at 30,000,000 give 20,000,000, or
    // two seconds. The result is negative while the clock has not reached the start time.
    rtStream = now - m_tStart.load(std::memory_order_acquire);
    return S_OK;
}

LONG CBaseFilter::GetPinVersion() { return m_PinVersion.load(std::memory_order_acquire); }

BOOL CBaseFilter::IsActive() const { return m_State.load(std::memory_order_acquire) != State_Stopped; }

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins** ppEnum) {
    if (ppEnum == nullptr) {
        return E_POINTER;
    }
    auto* p = new (std::nothrow) CEnumPins(this, 0, GetPinVersion());
    if (p == nullptr) {
        *ppEnum = nullptr;
        return E_OUTOFMEMORY;
    }
    p->AddRef();
    *ppEnum = p;
    return S_OK;
}

STDMETHODIMP CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
    if (Id == nullptr || ppPin == nullptr) {
        return E_POINTER;
    }
    CAutoLock lock(&m_csFilter);
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
        CBasePin* pPin = GetPin(i);
        if (pPin != nullptr && pPin->Name() != nullptr && wcscmp(pPin->Name(), Id) == 0) {
            *ppPin = static_cast<IPin*>(pPin);
            (*ppPin)->AddRef();
            return S_OK;
        }
    }
    *ppPin = nullptr;
    return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
    if (pInfo == nullptr) {
        return E_POINTER;
    }
    CAutoLock lock(&m_csFilter);
    pInfo->achName[0] = L'\0';
    if (m_pName != nullptr) {
        wcsncpy(pInfo->achName, m_pName.get(), MAX_FILTER_NAME - 1);
        pInfo->achName[MAX_FILTER_NAME - 1] = L'\0';
    }
    pInfo->pGraph = m_pGraph;
    if (m_pGraph != nullptr) {
        m_pGraph->AddRef();
    }
    return S_OK;
}

STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
    // Neither the graph nor its event sink is referenced: the graph holds us.
    // Asked before the lock: no call into the graph under it.
    IMediaEventSink* pSink = nullptr;
    if (pGraph != nullptr &&
        SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&pSink)))) {
        pSink->Release();
    }
    CAutoLock lock(&m_csFilter);
    std::unique_ptr<WCHAR[]> pNewName;
    if (pGraph != nullptr && pName != nullptr) {
        const size_t cch = wcslen(pName) + 1;
        pNewName.reset(new (std::nothrow) WCHAR[cch]);
        if (pNewName == nullptr) {
            return E_OUTOFMEMORY;
        }
        wcscpy(pNewName.get(), pName);
    }
    m_pName = std::move(pNewName);
    m_pGraph = pGraph;
    m_pSink = pGraph != nullptr ? pSink : nullptr;
    return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR* pVendorInfo) {
    if (pVendorInfo == nullptr) {
        return E_POINTER;
    }
    *pVendorInfo = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP CBaseFilter::Register() {
    const AMOVIESETUP_FILTER* pSetup = GetSetupData();
    if (pSetup == nullptr) {
        return S_FALSE;
    }
    return RegisterFilterWithMapper(pSetup, TRUE);
}

STDMETHODIMP CBaseFilter::Unregister() {
    const AMOVIESETUP_FILTER* pSetup = GetSetupData();
    if (pSetup == nullptr) {
        return S_FALSE;
    }
    return RegisterFilterWithMapper(pSetup, FALSE);
}

HRESULT CBaseFilter::NotifyEvent(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
    IMediaEventSink* pSink = m_pSink;
    if (pSink == nullptr) {
        return E_NOTIMPL;
    }
    // For EC_COMPLETE the second parameter names the filter that finished, so whatever the caller
    // passed is replaced with this filter's IBaseFilter.
    if (EventCode == EC_COMPLETE) {
        EventParam2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
    }
    return pSink->Notify(EventCode, EventParam1, EventParam2);
}

// ---------------------------------------------------------------------------
// CSource

CSource::CSource(LPCWSTR pName, LPUNKNOWN lpunk, CLSID clsid) : CBaseFilter(pName, lpunk, clsid) {}

CSource::~CSource() {
    // Each pin's destructor removes it from the list.
    while (m_iPins > 0) {
        delete m_paStreams[m_iPins - 1];
    }
}

void CSource::Deleter::operator()(CSource* pFilter) const {
    for (int i = 0; i < pFilter->m_iPins; ++i) {
        pFilter->m_paStreams[i]->StopStreaming();
    }
    // A worker that did not end in time is inside a peer's call that no flush
    // released: deleting now would destroy the pin it returns into.
    for (int i = 0; i < pFilter->m_iPins; ++i) {
        CSourceStream* pPin = pFilter->m_paStreams[i];
        if (pPin->ThreadExists() && !pPin->IsWorkerThread()) {
            if (pPin->DeleteOnThreadExit(pFilter)) {
                return;
            }
            pPin->StopStreaming();  // refused: it has just ended, and so does its flush
        }
    }
    delete pFilter;
}

CSourceStream* CSource::OwnWorker() const {
    // Read without the filter lock: the pin set changes only while the filter
    // is built or destroyed.
    for (int i = 0; i < m_iPins; ++i) {
        if (m_paStreams[i]->IsWorkerThread()) {
            return m_paStreams[i];
        }
    }
    return nullptr;
}

BOOL CSource::BeginStateChange() {
    CSourceStream* pWorker = OwnWorker();
    if (pWorker == nullptr) {
        return CBaseFilter::BeginStateChange();
    }
    // Another thread that holds the lock for a stop waits for this worker, so blocking on the lock
    // would deadlock. The loop tries the lock, gives up once a stop is requested, and otherwise
    // sleeps up to 1 ms on the request event, which wakes it early when a request arrives.
    while (!m_csStateChange.TryLock()) {
        if (pWorker->StopRequested()) {
            return FALSE;
        }
        WaitForSingleObject(pWorker->GetRequestHandle(), 1);
    }
    m_dwChangingThread.store(GetCurrentThreadId(), std::memory_order_release);
    return TRUE;
}

STDMETHODIMP_(ULONG) CSource::NonDelegatingRelease() {
    const LONG cRef = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (cRef != 0) {
        return static_cast<ULONG>(cRef > 0 ? cRef : 0);
    }
    // A count above zero while the destructor runs keeps an AddRef/Release
    // pair made during teardown from deleting the object a second time.
    m_cRef.store(1, std::memory_order_relaxed);
    // On a worker's thread, deleting here would destroy the pin whose code the
    // downstream call returns into: the worker deletes the filter once it is back.
    CSourceStream* pWorker = OwnWorker();
    if (pWorker == nullptr || !pWorker->DeleteOnThreadExit(this)) {
        Deleter()(this);
    }
    return 0;
}

STDMETHODIMP CSource::Stop() {
    const HRESULT hr = CBaseFilter::Stop();
    // Refused on a worker's thread: another thread is stopping the stream already.
    return hr == VFW_E_WRONG_STATE && OwnWorker() != nullptr ? S_OK : hr;
}

int CSource::GetPinCount() {
    CAutoLock lock(&m_csFilter);
    return m_iPins;
}

CBasePin* CSource::GetPin(int n) {
    CAutoLock lock(&m_csFilter);
    if (n < 0 || n >= m_iPins) {
        return nullptr;
    }
    return m_paStreams[n];
}

HRESULT CSource::AddPin(CSourceStream* pStream) {
    if (pStream == nullptr) {
        return E_POINTER;
    }
    CAutoLock lock(&m_csFilter);
    std::unique_ptr<CSourceStream*[]> paNew(new (std::nothrow)
                                                CSourceStream*[static_cast<size_t>(m_iPins) + 1]);
    if (paNew == nullptr) {
        return E_OUTOFMEMORY;
    }
    for (int i = 0; i < m_iPins; ++i) {
        paNew[i] = m_paStreams[i];
    }
    paNew[m_iPins] = pStream;
    m_paStreams = std::move(paNew);
    ++m_iPins;
    IncrementPinVersion();
    return S_OK;
}

HRESULT CSource::RemovePin(CSourceStream* pStream) {
    CAutoLock lock(&m_csFilter);
    for (int i = 0; i < m_iPins; ++i) {
        if (m_paStreams[i] == pStream) {
            for (int j = i + 1; j < m_iPins; ++j) {
                m_paStreams[j - 1] = m_paStreams[j];
            }
            --m_iPins;
            if (m_iPins == 0) {
                m_paStreams.reset();
            }
            IncrementPinVersion();
            return S_OK;
        }
    }
    return S_FALSE;
}
