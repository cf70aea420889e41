/*
 * Plays the receiving end of a DirectShow audio connection, misbehaving where a script tells it
 * to, and records what arrives. A source connects through the pin, which keeps the wave format,
 * then agrees on an allocator and delivers samples; OnReceive checks each accepted one against
 * that format and the expected timeline before the script's hook decides the answer. The pin and
 * the allocator pass their reference counts on to the filter, and a sample in use holds a
 * reference too, so all of them live and die with it. The filter's lock guards the record, and its
 * condition variable wakes blocked deliveries as well as waiting tests.
 */
#include "HostileSink.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace {

// In units of 100 ns. An empty sample moves the expected timeline on by this much, and a sample
// with data may give this as its length even when it is shorter.
constexpr REFERENCE_TIME kSampleDuration = 100000;  // 10 ms

// The pointer is stored as it comes, so the caller must first cast it to the interface that was
// asked for; on a class with two interface bases another cast would hand out the wrong vtable.
// `ppv` must not be null.
template <class I>
HRESULT Hand(I* p, void** ppv) {
    p->AddRef();
    *ppv = p;
    return S_OK;
}

// QueryInterface of an object with one interface besides IUnknown.
template <class I>
HRESULT AnswerOne(I* p, REFIID riid, void** ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == __uuidof(I))
        return Hand(p, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// IEnumPins over one pin.
class CEnumOnePin final : public IEnumPins {
public:
    // The count starts at 0 and Make adds the caller's reference. The reference taken on the pin
    // lasts until the destructor and, because pins count on their filter, keeps the whole sink
    // alive as long as the enumerator.
    explicit CEnumOnePin(IPin* pPin, ULONG pos = 0) : m_pPin(pPin), m_Pos(pos) { m_pPin->AddRef(); }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        return AnswerOne(static_cast<IEnumPins*>(this), riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override {
        // The count is copied first because the object, and m_cRef with it, may be gone by the
        // return.
        const ULONG c = --m_cRef;
        if (c == 0)
            delete this;
        return c;
    }
    STDMETHODIMP Next(ULONG c, IPin** pp, ULONG* pFetched) override {
        if (pp == nullptr)
            return E_POINTER;
        ULONG n = 0;
        // At most one pin can be handed out, so a request for 3 from the start yields 1 and
        // S_FALSE, and a request for 0 yields S_OK without moving the position.
        if (c > 0 && m_Pos == 0) {
            pp[0] = m_pPin;
            m_pPin->AddRef();
            m_Pos = 1;
            n = 1;
        }
        if (pFetched != nullptr)
            *pFetched = n;
        return n == c ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG c) override {
        const bool ok = m_Pos + c <= 1;
        m_Pos = std::min<ULONG>(1, m_Pos + c);
        return ok ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() override {
        m_Pos = 0;
        return S_OK;
    }
    // The clone begins at this enumerator's position and takes its own reference on the pin, so
    // the two move and end independently.
    STDMETHODIMP Clone(IEnumPins** pp) override { return Make(m_pPin, m_Pos, pp); }

    // A new enumerator at `pos`, with the caller's reference.
    static HRESULT Make(IPin* pPin, ULONG pos, IEnumPins** pp) {
        if (pp == nullptr)
            return E_POINTER;
        *pp = new (std::nothrow) CEnumOnePin(pPin, pos);
        if (*pp == nullptr)
            return E_OUTOFMEMORY;
        (*pp)->AddRef();
        return S_OK;
    }

private:
    ~CEnumOnePin() { m_pPin->Release(); }
    std::atomic<ULONG> m_cRef{0};
    IPin* m_pPin;
    ULONG m_Pos;
};

}  // namespace

// ---------------------------------------------------------------------------
// Samples and the allocator. Both count on the sink for their lifetime; a
// sample whose count drops to zero goes back to the allocator's free list.

class CHostileSink::CSample final : public IMediaSample {
public:
    // The buffer fits the larger of the two sizes, so a sample that reports more than the
    // allocator agreed to still has that memory behind it. The extra byte keeps the vector from
    // being empty when both sizes are 0.
    CSample(CAllocator* pAllocator, long cbBuffer, long cbReported)
        : m_pAllocator(pAllocator), m_Buffer(static_cast<size_t>(std::max(cbBuffer, cbReported)) + 1),
          m_cbReported(cbReported) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        return AnswerOne(static_cast<IMediaSample*>(this), riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    // Defined after CAllocator, because it calls a member of that class, which is still incomplete
    // here.
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP GetPointer(BYTE** pp) override {
        if (pp == nullptr)
            return E_POINTER;
        *pp = m_Buffer.data();
        return S_OK;
    }
    STDMETHODIMP_(long) GetSize() override { return m_cbReported; }
    STDMETHODIMP GetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) override {
        if (pStart == nullptr || pEnd == nullptr)
            return E_POINTER;
        // A sample that was never stamped ends up here, and OnReceive counts that as a break in
        // the timeline.
        if (!m_bTime)
            return VFW_E_SAMPLE_TIME_NOT_SET;
        *pStart = m_rtStart;
        *pEnd = m_rtStop;
        return S_OK;
    }
    STDMETHODIMP SetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) override {
        // A null for either time clears the stamps.
        m_bTime = pStart != nullptr && pEnd != nullptr;
        if (m_bTime) {
            m_rtStart = *pStart;
            m_rtStop = *pEnd;
        }
        return S_OK;
    }
    STDMETHODIMP IsSyncPoint() override { return S_OK; }
    STDMETHODIMP SetSyncPoint(BOOL) override { return S_OK; }
    STDMETHODIMP IsPreroll() override { return S_FALSE; }
    STDMETHODIMP SetPreroll(BOOL) override { return S_OK; }
    STDMETHODIMP_(long) GetActualDataLength() override { return m_cbActual; }
    STDMETHODIMP SetActualDataLength(long cb) override {
        // The limit is the reported size, not the memory allocated. With 1764 bytes agreed and 100
        // reported, a length of 1764 is refused.
        if (cb < 0 || cb > m_cbReported)
            return VFW_E_BUFFER_OVERFLOW;
        m_cbActual = cb;
        return S_OK;
    }
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** ppType) override {
        if (ppType == nullptr)
            return E_POINTER;
        *ppType = nullptr;
        return S_FALSE;
    }
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE*) override { return S_OK; }
    STDMETHODIMP IsDiscontinuity() override { return S_FALSE; }
    STDMETHODIMP SetDiscontinuity(BOOL) override { return S_OK; }
    STDMETHODIMP GetMediaTime(LONGLONG*, LONGLONG*) override { return VFW_E_MEDIA_TIME_NOT_SET; }
    STDMETHODIMP SetMediaTime(LONGLONG*, LONGLONG*) override { return S_OK; }

    // GetBuffer calls this while it holds the allocator's lock. The count is set to 1 directly:
    // that is the reference the caller of GetBuffer receives.
    void Reset() {
        m_cRef = 1;
        m_bTime = false;
        m_cbActual = 0;
        // 0xcd differs from both 0 and 0x80, the two byte values OnReceive accepts as silence, so
        // a buffer sent without being written clears bSilent.
        std::fill(m_Buffer.begin(), m_Buffer.end(), BYTE{0xcd});  // never silent by accident
    }

private:
    std::atomic<ULONG> m_cRef{0};
    CAllocator* m_pAllocator;
    std::vector<BYTE> m_Buffer;
    long m_cbReported;
    long m_cbActual = 0;
    bool m_bTime = false;
    REFERENCE_TIME m_rtStart = 0;
    REFERENCE_TIME m_rtStop = 0;
};

class CHostileSink::CAllocator final : public IMemAllocator {
public:
    explicit CAllocator(CHostileSink* pSink) : m_pSink(pSink) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        return AnswerOne(static_cast<IMemAllocator*>(this), riid, ppv);
    }
    // A reference on the allocator is a reference on the sink, whose destructor deletes the
    // allocator; a source that still holds the allocator therefore keeps both alive.
    STDMETHODIMP_(ULONG) AddRef() override { return m_pSink->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return m_pSink->Release(); }

    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override {
        if (pRequest == nullptr || pActual == nullptr)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_bCommitted)
            return VFW_E_ALREADY_COMMITTED;
        // A negative value in the script grants what was asked. Otherwise the answer is still S_OK
        // with other numbers: a request for 4 buffers with 2 granted succeeds, and the difference
        // shows only in `pActual`.
        const HostileScript& s = m_pSink->m_Script;
        m_Props = *pRequest;
        if (s.cBuffersGranted >= 0)
            m_Props.cBuffers = s.cBuffersGranted;
        if (s.cbBufferGranted >= 0)
            m_Props.cbBuffer = s.cbBufferGranted;
        *pActual = m_Props;
        return S_OK;
    }
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override {
        if (pProps == nullptr)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(m_Lock);
        *pProps = m_Props;
        return S_OK;
    }
    STDMETHODIMP Commit() override {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_bCommitted)
            return S_OK;
        // The samples stay in m_Samples after a decommit and later commits use them again, so one
        // that a source still holds across a stop remains valid.
        if (m_Samples.empty()) {
            // Changes only what GetSize says and SetActualDataLength allows; the properties keep
            // reporting the agreed size.
            const long cbReported =
                m_pSink->m_Script.cbSampleSize >= 0 ? m_pSink->m_Script.cbSampleSize : m_Props.cbBuffer;
            for (long i = 0; i < m_Props.cBuffers; ++i) {
                m_Samples.push_back(std::make_unique<CSample>(this, m_Props.cbBuffer, cbReported));
                m_Free.push_back(m_Samples.back().get());
            }
        }
        m_bCommitted = true;
        return S_OK;
    }
    STDMETHODIMP Decommit() override {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_bCommitted = false;
        // Wakes any GetBuffer waiting for a free sample, which then returns VFW_E_NOT_COMMITTED.
        m_Changed.notify_all();
        // The decommit has already taken effect, whatever code the script returns here.
        return m_pSink->m_Script.hrDecommit;
    }
    STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME*, REFERENCE_TIME*, DWORD) override {
        if (ppBuffer == nullptr)
            return E_POINTER;
        *ppBuffer = nullptr;
        const ULONG n = m_cGetBuffer++;
        const HostileScript& s = m_pSink->m_Script;
        // The hook runs before the lock is taken, so it can block without holding up Decommit or
        // ReleaseBuffer. Any result but S_OK goes straight to the caller with a null buffer,
        // success codes such as S_FALSE included.
        if (s.getBuffer) {
            const HRESULT hr = s.getBuffer(n);
            if (hr != S_OK)
                return hr;
        }
        std::unique_lock<std::mutex> lock(m_Lock);
        // With no buffers granted the free list never fills, so this wait ends only when the
        // allocator is decommitted.
        m_Changed.wait(lock, [&] { return !m_bCommitted || !m_Free.empty(); });
        // Checked before the free list is used: after a decommit no sample goes out, even if some
        // are free.
        if (!m_bCommitted)
            return VFW_E_NOT_COMMITTED;
        CSample* p = m_Free.back();
        m_Free.pop_back();
        p->Reset();
        *ppBuffer = p;
        m_pSink->AddRef();  // a sample out keeps the sink
        return S_OK;
    }
    STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override {
        if (pBuffer == nullptr)
            return E_POINTER;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Free.push_back(static_cast<CSample*>(pBuffer));
            m_Changed.notify_all();
        }
        // Must come after the lock is released: this may be the last reference, and then the sink
        // deletes this allocator together with its mutex.
        m_pSink->Release();
        return S_OK;
    }

private:
    // A plain pointer without a reference: the sink owns the allocator, and counting back on it
    // would keep both alive for good.
    CHostileSink* m_pSink;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    ALLOCATOR_PROPERTIES m_Props = {};
    bool m_bCommitted = false;
    std::vector<std::unique_ptr<CSample>> m_Samples;
    // The samples not handed out, pointing into m_Samples, which owns them. The one returned last
    // goes out first.
    std::vector<CSample*> m_Free;
    std::atomic<ULONG> m_cGetBuffer{0};
};

// At zero the sample goes back to the allocator instead of being deleted. That call may drop the
// last reference on the sink and destroy this sample too, so only the local copy of the count is
// used afterwards.
STDMETHODIMP_(ULONG) CHostileSink::CSample::Release() {
    const ULONG c = --m_cRef;
    if (c == 0)
        m_pAllocator->ReleaseBuffer(this);
    return c;
}

// ---------------------------------------------------------------------------
// The input pin

class CHostileSink::CInputPin final : public IPin, public IMemInputPin {
public:
    explicit CInputPin(CHostileSink* pSink) : m_pSink(pSink) {}
    // Gives back the reference on the connected pin if the graph never disconnected; otherwise
    // Disconnect finds null and does nothing.
    ~CInputPin() { Disconnect(); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr)
            return E_POINTER;
        // The class has two bases that each derive from IUnknown. Answering IUnknown always
        // through IPin gives every caller the same pointer, which COM uses to tell whether two
        // interfaces belong to one object.
        if (riid == IID_IUnknown || riid == IID_IPin)
            return Hand(static_cast<IPin*>(this), ppv);
        if (riid == IID_IMemInputPin)
            return Hand(static_cast<IMemInputPin*>(this), ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return m_pSink->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return m_pSink->Release(); }

    // Connect is called on the output pin of a pair; this one is connected through
    // ReceiveConnection.
    STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    bool Accepts(const AM_MEDIA_TYPE& mt) const {
        return mt.majortype == MEDIATYPE_Audio && (!m_pSink->m_Script.accept || m_pSink->m_Script.accept(mt));
    }
    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override {
        if (pConnector == nullptr || pmt == nullptr)
            return E_POINTER;
        // Held while the script's accept hooks run, and the mutex is not recursive, so a hook must
        // not call back into ConnectedTo or Disconnect on this pin.
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_pConnector != nullptr)
            return VFW_E_ALREADY_CONNECTED;
        // acceptConnection is asked only here, so a script can agree to a type in QueryAccept and
        // still refuse it when the connection is made. The refusal comes before anything is stored
        // and leaves the pin unconnected.
        if (!Accepts(*pmt) ||
            (m_pSink->m_Script.acceptConnection && !m_pSink->m_Script.acceptConnection(*pmt)))
            return VFW_E_TYPE_NOT_ACCEPTED;
        // Takes the sink's lock while the pin's is held. Code that needs both must keep this
        // order, or two threads can deadlock.
        m_pSink->TakeFormat(*pmt);
        m_pConnector = pConnector;
        m_pConnector->AddRef();
        m_mt = *pmt;
        // The format block belongs to the caller, so the copy keeps no pointer to it; TakeFormat
        // has already saved the part the sink uses.
        m_mt.pUnk = nullptr;
        m_mt.pbFormat = nullptr;
        m_mt.cbFormat = 0;
        return S_OK;
    }
    STDMETHODIMP Disconnect() override {
        IPin* p = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            // The pointer is taken out under the lock but released outside it, because Release can
            // run the other pin's code. The exchange also lets only one of two concurrent calls do
            // the release.
            p = std::exchange(m_pConnector, nullptr);
        }
        if (p == nullptr)
            return S_FALSE;
        p->Release();
        return S_OK;
    }
    STDMETHODIMP ConnectedTo(IPin** pp) override {
        if (pp == nullptr)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(m_Lock);
        *pp = m_pConnector;
        if (m_pConnector == nullptr)
            return VFW_E_NOT_CONNECTED;
        m_pConnector->AddRef();
        return S_OK;
    }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override {
        if (pmt == nullptr)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(m_Lock);
        *pmt = m_mt;
        return m_pConnector != nullptr ? S_OK : VFW_E_NOT_CONNECTED;
    }
    STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override {
        if (pInfo == nullptr)
            return E_POINTER;
        pInfo->pFilter = m_pSink;
        // The caller owns this reference on the filter and has to release it.
        m_pSink->AddRef();
        wcscpy(pInfo->achName, L"In");
        pInfo->dir = PINDIR_INPUT;
        return S_OK;
    }
    STDMETHODIMP QueryDirection(PIN_DIRECTION* pDir) override {
        if (pDir == nullptr)
            return E_POINTER;
        *pDir = PINDIR_INPUT;
        return S_OK;
    }
    STDMETHODIMP QueryId(LPWSTR* pId) override {
        if (pId == nullptr)
            return E_POINTER;
        *pId = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(L"In")));
        if (*pId == nullptr)
            return E_OUTOFMEMORY;
        wcscpy(*pId, L"In");
        return S_OK;
    }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override {
        if (pmt == nullptr)
            return E_POINTER;
        if (m_pSink->m_Script.queryAcceptMs != 0)
            Sleep(m_pSink->m_Script.queryAcceptMs);
        return Accepts(*pmt) ? S_OK : S_FALSE;
    }
    // Offers no types of its own: a legal answer that leaves the choice to the source.
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** pp) override {
        if (pp == nullptr)
            return E_POINTER;
        *pp = nullptr;
        return E_NOTIMPL;
    }
    // The documented answer of a pin that connects to every pin of its filter.
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override {
        m_pSink->OnEndOfStream();
        return S_OK;
    }
    STDMETHODIMP BeginFlush() override {
        // Runs before the sink is marked as flushing, so a delivery blocked until a flush is still
        // blocked while the hook runs.
        if (m_pSink->m_Script.beginFlush)
            m_pSink->m_Script.beginFlush();
        m_pSink->OnFlush(true);
        return S_OK;
    }
    STDMETHODIMP EndFlush() override {
        m_pSink->OnFlush(false);
        return S_OK;
    }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

    STDMETHODIMP GetAllocator(IMemAllocator** pp) override {
        if (pp == nullptr)
            return E_POINTER;
        *pp = nullptr;
        if (!m_pSink->m_Script.bOfferAllocator)
            return VFW_E_NO_ALLOCATOR;
        // The cast to IMemAllocator comes first because Hand stores the address unchanged behind a
        // `void**`.
        return Hand(static_cast<IMemAllocator*>(m_pSink->m_pAllocator), reinterpret_cast<void**>(pp));
    }
    STDMETHODIMP NotifyAllocator(IMemAllocator* p, BOOL) override {
        if (p == nullptr)
            return E_POINTER;
        // A foreign allocator is judged first, then the hook sees the connected format; a refusal
        // from either leaves m_pNotified as it was. Format takes the sink's lock itself, so the
        // hook has to run before that lock is taken below.
        if (!m_pSink->IsOwnAllocator(p) && m_pSink->m_Script.hrNotifyForeign != S_OK) {
            return m_pSink->m_Script.hrNotifyForeign;
        }
        if (m_pSink->m_Script.notifyAllocator) {
            const HRESULT hr = m_pSink->m_Script.notifyAllocator(m_pSink->Format());
            if (hr != S_OK)
                return hr;
        }
        std::lock_guard<std::mutex> lock(m_pSink->m_Lock);
        m_pSink->m_pNotified = p;
        return S_OK;
    }
    // The documented answer of a pin without requirements.
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
    STDMETHODIMP Receive(IMediaSample* pSample) override {
        if (pSample == nullptr)
            return E_POINTER;
        return m_pSink->OnReceive(pSample);
    }
    STDMETHODIMP ReceiveMultiple(IMediaSample** pp, long n, long* pDone) override {
        if (pp == nullptr || pDone == nullptr)
            return E_POINTER;
        *pDone = 0;
        for (long i = 0; i < n; ++i) {
            // Stops at the first result other than S_OK, S_FALSE included, and that sample is not
            // counted: if the second of three gives S_FALSE, `*pDone` is 1.
            const HRESULT hr = Receive(pp[i]);
            if (hr != S_OK)
                return hr;
            ++*pDone;
        }
        return S_OK;
    }
    STDMETHODIMP ReceiveCanBlock() override { return S_OK; }

private:
    CHostileSink* m_pSink;
    std::mutex m_Lock;
    IPin* m_pConnector = nullptr;
    AM_MEDIA_TYPE m_mt = {};
};

// ---------------------------------------------------------------------------
// The filter

CHostileSink* CHostileSink::Create(const HostileScript& script) {
    return new (std::nothrow) CHostileSink(script);
}

CHostileSink::CHostileSink(const HostileScript& script)
    : m_Script(script), m_pPin(new CInputPin(this)), m_pAllocator(new CAllocator(this)) {}

// Runs once the count is zero, so no reference on the pin, the allocator or a sample is
// outstanding. Deleting the pin disconnects it, and deleting the allocator frees its samples. An
// object held for the receive hook but never taken is released here.
CHostileSink::~CHostileSink() {
    delete m_pPin;
    delete m_pAllocator;
    if (m_pHeld != nullptr)
        m_pHeld->Release();
}

STDMETHODIMP CHostileSink::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    // These four interfaces form a single line of inheritance, so one pointer serves them all.
    if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IMediaFilter || riid == IID_IBaseFilter) {
        return Hand(static_cast<IBaseFilter*>(this), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CHostileSink::AddRef() { return static_cast<ULONG>(++m_cRef); }

STDMETHODIMP_(ULONG) CHostileSink::Release() {
    const LONG c = --m_cRef;
    if (c == 0)
        delete this;
    return static_cast<ULONG>(c);
}

STDMETHODIMP CHostileSink::GetClassID(CLSID* p) {
    if (p == nullptr)
        return E_POINTER;
    *p = GUID_NULL;
    return S_OK;
}

STDMETHODIMP CHostileSink::Stop() {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_State = State_Stopped;
    // Ends a delivery that the script blocks until the filter stops.
    m_Changed.notify_all();
    return S_OK;
}

STDMETHODIMP CHostileSink::Pause() {
    Enter(State_Paused);
    return S_OK;
}

STDMETHODIMP CHostileSink::Run(REFERENCE_TIME) {
    Enter(State_Running);
    return S_OK;
}

void CHostileSink::Enter(FILTER_STATE state) {
    std::lock_guard<std::mutex> lock(m_Lock);
    // Only leaving the stopped state starts a new timeline; going from paused to running keeps the
    // totals. The record itself is not cleared, so its counts run on from one run to the next.
    if (m_State == State_Stopped) {
        // Each run's stamps start again from 0.
        m_cbTotal = 0;
        m_cEmpty = 0;
    }
    m_State = state;
}

STDMETHODIMP CHostileSink::GetState(DWORD, FILTER_STATE* pState) {
    if (pState == nullptr)
        return E_POINTER;
    *pState = m_State;
    return S_OK;
}

STDMETHODIMP CHostileSink::SetSyncSource(IReferenceClock*) { return S_OK; }

STDMETHODIMP CHostileSink::GetSyncSource(IReferenceClock** pp) {
    if (pp == nullptr)
        return E_POINTER;
    *pp = nullptr;
    return S_OK;
}

STDMETHODIMP CHostileSink::EnumPins(IEnumPins** pp) { return CEnumOnePin::Make(m_pPin, 0, pp); }

STDMETHODIMP CHostileSink::FindPin(LPCWSTR id, IPin** pp) {
    if (id == nullptr || pp == nullptr)
        return E_POINTER;
    *pp = nullptr;
    if (wcscmp(id, L"In") != 0)
        return VFW_E_NOT_FOUND;
    return Hand(static_cast<IPin*>(m_pPin), reinterpret_cast<void**>(pp));
}

STDMETHODIMP CHostileSink::QueryFilterInfo(FILTER_INFO* pInfo) {
    if (pInfo == nullptr)
        return E_POINTER;
    wcscpy(pInfo->achName, L"Hostile sink");
    pInfo->pGraph = m_pGraph;
    // The caller receives a reference of its own on the graph; outside a graph the pointer is null
    // and nothing is counted.
    if (m_pGraph != nullptr)
        m_pGraph->AddRef();
    return S_OK;
}

STDMETHODIMP CHostileSink::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR) {
    m_pGraph = pGraph;
    return S_OK;
}

STDMETHODIMP CHostileSink::QueryVendorInfo(LPWSTR* p) {
    if (p == nullptr)
        return E_POINTER;
    *p = nullptr;
    return E_NOTIMPL;  // the documented answer of a filter without vendor information
}

IPin* CHostileSink::Pin() { return m_pPin; }

void CHostileSink::TakeFormat(const AM_MEDIA_TYPE& mt) {
    std::lock_guard<std::mutex> lock(m_Lock);
    // Cleared first, so a type without a usable WAVEFORMATEX leaves zeros instead of the previous
    // connection's values. Only the fixed part is copied, not any extension that follows it.
    m_wfx = WAVEFORMATEX{};
    if (mt.formattype == FORMAT_WaveFormatEx && mt.pbFormat != nullptr && mt.cbFormat >= sizeof(WAVEFORMATEX))
        std::memcpy(&m_wfx, mt.pbFormat, sizeof(WAVEFORMATEX));
}

WAVEFORMATEX CHostileSink::Format() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_wfx;
}

bool CHostileSink::IsOwnAllocator(IMemAllocator* p) const {
    return p == static_cast<IMemAllocator*>(m_pAllocator);
}

HRESULT CHostileSink::OnReceive(IMediaSample* pSample) {
    ULONG n = 0;
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        // A sample turned away here or by the flush check below is not counted and does not move
        // the timeline.
        if (m_State == State_Stopped)
            return VFW_E_WRONG_STATE;
        if (m_bFlushing)
            return S_FALSE;
        SinkRecord& r = m_Record;
        n = r.cReceived++;
        if (r.cEndOfStream > 0)
            r.bAfterEndOfStream = true;
        const long cb = pSample->GetActualDataLength();
        const long size = pSample->GetSize();
        r.cbSmallest = std::min(r.cbSmallest, cb);
        r.cbLargest = std::max(r.cbLargest, cb);
        // The floor of 1 avoids a division by zero when no wave format was taken. With 4-byte
        // frames, 1764 bytes pass and 1763 do not.
        const long cbFrame = std::max<long>(m_wfx.nBlockAlign, 1);
        if (cb < 0 || cb > size || cb % cbFrame != 0)
            r.bWholeFrames = false;
        // Unsigned 8-bit PCM's zero is the middle of its range.
        const BYTE zero = m_wfx.wBitsPerSample == 8 ? 0x80 : 0;
        BYTE* p = nullptr;
        // An empty sample has no bytes to compare and leaves bSilent as it was; a missing pointer
        // counts as not silent.
        if (FAILED(pSample->GetPointer(&p)) || p == nullptr ||
            !std::all_of(p, p + std::max(cb, 0L), [zero](BYTE b) { return b == zero; })) {
            r.bSilent = false;
        }
        REFERENCE_TIME start = 0, stop = 0;
        const uint64_t perSecond = std::max<uint64_t>(m_wfx.nAvgBytesPerSec, 1);
        // The stamp is worked out from the bytes so far rather than by adding up durations, so
        // rounding does not build up. At 176400 bytes per second, 3528 bytes and one empty sample
        // give 200000 + 100000 = 300000, or 30 ms.
        const REFERENCE_TIME expected =
            static_cast<REFERENCE_TIME>(m_cbTotal * 10000000 / perSecond + m_cEmpty * kSampleDuration);
        const REFERENCE_TIME next = static_cast<REFERENCE_TIME>(
            (m_cbTotal + static_cast<uint64_t>(std::max(cb, 0L))) * 10000000 / perSecond +
            m_cEmpty * kSampleDuration);
        // The end may be the nominal 10 ms after the start or the point where the data runs out.
        // At 176400 bytes per second an 882-byte sample may end 50000 or 100000 units after its
        // start.
        if (pSample->GetTime(&start, &stop) != S_OK || start != expected ||
            (stop != start + kSampleDuration && stop != next)) {
            r.bTimeline = false;
        }
        // Added only after the comparison, because the expected start covers the data before this
        // sample.
        m_cbTotal += static_cast<uint64_t>(std::max(cb, 0L));
        m_cEmpty += cb == 0 ? 1 : 0;
        IMemAllocator* pOwn = m_pAllocator;
        if (m_pNotified == pOwn)
            r.bOwnAllocatorUsed = true;
        // Comes before the blocking waits, so a test in WaitForSamples sees the sample while the
        // source is still held in Receive.
        m_Changed.notify_all();
        switch (m_Script.block) {
        case HostileScript::Block::UntilFlush:
            // Waiting gives up the lock, which lets OnFlush and Stop in. A stop alone wakes this
            // wait but does not end it; in the same way a flush does not end the one below.
            m_Changed.wait(lock, [&] { return m_bFlushing; });
            return S_FALSE;
        case HostileScript::Block::UntilStopped:
            m_Changed.wait(lock, [&] { return m_State == State_Stopped; });
            return VFW_E_WRONG_STATE;
        case HostileScript::Block::None: break;
        }
    }
    // The lock is already released, so the hook may block or call back into the sink. It gets the
    // sample's index, counted from 0, and its result goes to the source unchanged.
    return m_Script.receive ? m_Script.receive(n, pSample) : S_OK;
}

void CHostileSink::OnEndOfStream() {
    std::lock_guard<std::mutex> lock(m_Lock);
    ++m_Record.cEndOfStream;
    m_Changed.notify_all();
}

void CHostileSink::OnFlush(bool bBegin) {
    std::lock_guard<std::mutex> lock(m_Lock);
    // Until EndFlush clears this, OnReceive answers S_FALSE in any state but stopped.
    m_bFlushing = bBegin;
    ++(bBegin ? m_Record.cBeginFlush : m_Record.cEndFlush);
    m_Changed.notify_all();
}

SinkRecord CHostileSink::Snapshot() {
    std::lock_guard<std::mutex> lock(m_Lock);
    SinkRecord r = m_Record;
    // The bytes since the filter last left the stopped state, whereas the other fields cover the
    // sink's whole life.
    r.cbTotal = m_cbTotal;
    return r;
}

bool CHostileSink::WaitForSamples(ULONG count, DWORD ms) {
    std::unique_lock<std::mutex> lock(m_Lock);
    // Returns at once if enough samples have already arrived, and false if the time runs out
    // first.
    return m_Changed.wait_for(lock, std::chrono::milliseconds(ms),
                              [&] { return m_Record.cReceived >= count; });
}

bool CHostileSink::WaitForEndOfStream(DWORD ms) {
    std::unique_lock<std::mutex> lock(m_Lock);
    return m_Changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_Record.cEndOfStream > 0; });
}

IMemAllocator* CHostileSink::NotifiedAllocator() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_pNotified;
}

void CHostileSink::HoldForReceive(IUnknown* p) {
    std::lock_guard<std::mutex> lock(m_Lock);
    // The sink now answers for the reference: its destructor releases the object unless TakeHeld
    // has handed it on.
    m_pHeld = p;
}

IUnknown* CHostileSink::TakeHeld() {
    std::lock_guard<std::mutex> lock(m_Lock);
    // Passes the reference to the caller and clears the field under the lock, so a second call
    // gets null and the object is not released twice.
    return std::exchange(m_pHeld, nullptr);
}
